/*
 * Gives a channel's counters a file-backed shared mapping that tools can read while it runs, and
 * reads such files back as plain snapshots. Create makes the file, maps it, fills the header and
 * marks it valid last; before that, and after Disable, counting goes to a record inside the
 * object. The mutex covers only the path, so one thread can remove the name while another counts
 * through the mapping. For readers, ReadCounterPages lists a directory and passes each matching
 * name to ReadCounterPage, which copies the file, checks its header and fills a view.
 */
#include "public/counters/CounterPage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "public/log/NewFile.h"

using vexo::ChannelCounters;

namespace {

// A new file of this process, read-write for the mapping: O_EXCL fails on
// anything already at the name (a link, even a dangling one, a FIFO, another
// process's page), and the name is then varied as the log's is. Readable by
// the operator's tools, written by this process alone.
int CreatePageFile(const std::string& name, std::string& opened) {
    // The plain name comes first, then up to 99 varied ones. Only a name already taken leads to
    // the next; any other error ends the search.
    for (int n = 0; n <= 99; ++n) {
        const std::string candidate = n == 0 ? name : vexo::VariedName(name, n);
        const int fd =
            open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            // Set after close, which may change errno: Create prints errno as the reason, and a
            // wrong file type sets none itself.
            errno = EINVAL;
            return -1;
        }
        opened = candidate;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

CCounterPage::CCounterPage() : m_counters(&m_private), m_map(nullptr) {}

CCounterPage::~CCounterPage() { Release(); }

// m_counters points into the removed mapping until the last line, so nothing may count while this
// runs, and a reference taken earlier from Counters() must not be used afterwards. A second call
// finds no path and no mapping and does nothing.
void CCounterPage::Release() {
    Unlink();
    if (m_map != nullptr) {
        munmap(m_map, vexo::kCountersPageSize);
        m_map = nullptr;
    }
    m_counters = &m_private;
}

void CCounterPage::Disable() {
    Release();
    // Rebuilt in place so that counts of an earlier run do not carry over; the atomic members rule
    // out plain assignment.
    new (&m_private) ChannelCounters{};
}

void CCounterPage::Unlink() {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    if (!m_path.empty()) unlink(m_path.c_str());
    // With the path cleared, a repeated call cannot remove a file made later under the same name.
    m_path.clear();
}

std::string CCounterPage::Path() const {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_path;
}

bool CCounterPage::Create(const std::string& dir, int32_t card, int32_t channel, uint32_t mode,
                          std::string& error) {
    // Comes first so that each failure below leaves the object counting into its zeroed own
    // record.
    Disable();
    const int pid = static_cast<int>(getpid());
    // Card 0, channel 2 and pid 4711 give the prefix followed by card0_ch2_4711.page.
    const std::string name = dir + "/" + vexo::kCountersPrefix + "card" + std::to_string(card) + "_ch" +
                             std::to_string(channel) + "_" + std::to_string(pid) + ".page";
    std::string opened;
    const int fd = CreatePageFile(name, opened);
    if (fd < 0) {
        error = name + ": " + strerror(errno);
        return false;
    }
    void* map = MAP_FAILED;
    // The new file is empty, and touching a mapping past the end of its file raises SIGBUS, so the
    // size is set before mapping.
    if (ftruncate(fd, vexo::kCountersPageSize) != 0 ||
        (map = mmap(nullptr, vexo::kCountersPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
            MAP_FAILED) {
        // Built before close and unlink, either of which may change errno.
        error = opened + ": " + strerror(errno);
        close(fd);
        unlink(opened.c_str());
        return false;
    }
    // The mapping stays valid without the descriptor.
    close(fd);
    ChannelCounters* page = new (map) ChannelCounters{};
    page->layout = vexo::kCountersLayout;
    page->size = sizeof(ChannelCounters);
    page->card = card;
    page->channel = channel;
    page->pid = pid;
    page->mode = mode;
    // Lets a reader tell this process from a later one with the same pid; a page holding 0 here is
    // never reported live.
    page->process_start_ticks = vexo::ProcessStartTicks(pid);
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 5 s and 20 ns give 5000000020; the cast makes the product 64-bit.
    page->created_wall_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    page->state.store(static_cast<uint32_t>(vexo::ChannelState::Starting), std::memory_order_relaxed);
    // Stored last, with release ordering, so the header is written before the mark ReadCounterPage
    // demands.
    page->magic.store(vexo::kCountersMagic, std::memory_order_release);
    m_map = map;
    m_counters = page;
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_path = opened;
    return true;
}

namespace vexo {

bool ReadCounterPage(const std::string& path, CounterPageView& view) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Checks the open descriptor, not the path, so the file tested is the one read even if the
    // name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kCountersPageSize)) {
        close(fd);
        return false;
    }
    // A copy, not a mapping: the page's owner may truncate its file, which
    // would fault a reader's mapping.
    alignas(ChannelCounters) unsigned char copy[sizeof(ChannelCounters)];
    const ssize_t got = pread(fd, copy, sizeof copy, 0);
    close(fd);
    // A file cut short since the size check ends here.
    if (got != static_cast<ssize_t>(sizeof copy)) return false;
    const ChannelCounters& c = *reinterpret_cast<const ChannelCounters*>(copy);
    const bool valid = c.magic.load(std::memory_order_acquire) == kCountersMagic &&
                       c.layout == kCountersLayout && c.size == sizeof(ChannelCounters);
    if (valid) {
        // Relaxed is enough on a private copy. The owner may count during the read, so related
        // counters can differ slightly.
        const auto get = [](const Counter& v) { return v.load(std::memory_order_relaxed); };
        view.path = path;
        view.card = c.card;
        view.channel = c.channel;
        view.pid = c.pid;
        view.mode = c.mode;
        view.created_wall_ns = c.created_wall_ns;
        view.state = c.state.load(std::memory_order_relaxed);
        view.step = c.step.load(std::memory_order_relaxed);
        view.quotes_received = get(c.quotes_received);
        view.quotes_delivered = get(c.quotes_delivered);
        view.drops_queue_full = get(c.drops_queue_full);
        view.drops_no_record = get(c.drops_no_record);
        view.drops_short = get(c.drops_short);
        view.last_quote_wall_ns = get(c.last_quote_wall_ns);
        for (uint32_t k = 0; k < kEventKinds; ++k) view.events[k] = get(c.events[k]);
        view.reinits = get(c.reinits);
        view.last_reinit_start_wall_ns = get(c.last_reinit_start_wall_ns);
        view.last_reinit_duration_ns = get(c.last_reinit_duration_ns);
        // A process that is gone, or a later one under the same pid, leaves a stale page.
        view.live = c.process_start_ticks != 0 && ProcessStartTicks(c.pid) == c.process_start_ticks;
    }
    // On false the view is left as the caller passed it.
    return valid;
}

std::vector<CounterPageView> ReadCounterPages(const std::string& dir, int32_t card) {
    std::vector<CounterPageView> pages;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return pages;
    std::vector<std::string> names;
    const size_t prefixLen = strlen(kCountersPrefix);
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefixLen, kCountersPrefix) == 0) names.push_back(name);
    }
    closedir(d);
    // readdir gives no fixed order. Sorting is by text, so card10 comes before card2.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        CounterPageView view;
        if (!ReadCounterPage(dir + "/" + name, view)) continue;
        // Stale pages are kept, with live false, for the caller to judge.
        if (card >= 0 && view.card != card) continue;
        pages.push_back(view);
    }
    return pages;
}

// Takes the raw number from a page, which may match no enumerator and then gives "unknown".
const char* ChannelStateName(uint32_t state) {
    switch (static_cast<ChannelState>(state)) {
        case ChannelState::Starting:
            return "starting";
        case ChannelState::BringingUp:
            return "bringing-up";
        case ChannelState::Receiving:
            return "receiving";
        case ChannelState::Stopped:
            return "stopped";
        case ChannelState::Failed:
            return "failed";
    }
    return "unknown";
}

const char* BringUpStepName(uint32_t step) {
    switch (static_cast<BringUpStep>(step)) {
        case BringUpStep::None:
            return "none";
        case BringUpStep::TrafficSample:
            return "traffic-sample";
        case BringUpStep::MemoryWait:
            return "memory-wait";
        case BringUpStep::Snapshot:
            return "snapshot";
        case BringUpStep::VersionCheck:
            return "version-check";
        case BringUpStep::Subscriptions:
            return "subscriptions";
        case BringUpStep::Start:
            return "start";
    }
    return "unknown";
}

const char* EventKindName(uint32_t kind) {
    // Indexed like the page's events array, so the order must match. If kEventKinds grows without
    // a name added here, the new entry is a null pointer.
    static const char* const names[kEventKinds] = {"memory_ready", "lost", "price_error", "timeout", "other"};
    return kind < kEventKinds ? names[kind] : "unknown";
}

}  // namespace vexo
