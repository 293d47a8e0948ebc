#include "sim/CardShared.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "sim/CardHosting.h"

namespace vexosim {

namespace {

template <typename T>
T LoadAcquire(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

std::string UniverseOf(const SegmentHeader& header) {
    return std::string(header.universe, strnlen(header.universe, sizeof header.universe));
}

// A card whose state lives in a daemon's segment. The daemon moves it; this
// process only consumes its rings and accesses its registers.
class SharedCard final : public HostedCard {
  public:
    SharedCard(CardSegment* segment, int index)
        : HostedCard(&segment->state), m_segment(segment), m_index(index) {}

    ~SharedCard() override {
        const uint32_t self = LockOwnerId();
        for (int channel = 0; channel < kCardChannels; ++channel) {
            if (m_claims[channel] == 0) continue;
            uint32_t expected = self;
            __atomic_compare_exchange_n(&m_segment->header.consumer_pid[channel], &expected, 0u, false,
                                        __ATOMIC_RELEASE, __ATOMIC_RELAXED);
        }
        munmap(m_segment, sizeof(CardSegment));
    }

    void SetUniverse(const Universe& /*universe*/) override { Refuse("SetUniverse"); }
    Universe GetUniverse() const override {
        Universe universe;
        const std::string source = UniverseOf(m_segment->header);
        if (source == "builtin") return Universe::BuiltIn();
        std::string error;
        if (!Universe::LoadCsv(source, universe, error)) {
            std::fprintf(stderr, "vexosim: card %d: the daemon's universe: %s\n", m_index, error.c_str());
        }
        return universe;
    }
    void SetReplayFrames(EMDQPDataType /*feed*/, const std::vector<Frame>& /*frames*/) override {
        Refuse("SetReplayFrames");
    }
    void ClearReplayFrames(EMDQPDataType /*feed*/) override { Refuse("ClearReplayFrames"); }
    int DaemonPid() const override { return m_segment->header.daemon_pid; }

    bool ClaimChannel(int channel) override {
        if (channel < 0 || channel >= kCardChannels) return false;
        std::lock_guard<std::mutex> lock(m_claimMutex);
        if (m_claims[channel] > 0) {
            ++m_claims[channel];
            return true;
        }
        uint32_t& word = m_segment->header.consumer_pid[channel];
        const uint32_t self = LockOwnerId();
        for (int attempt = 0; attempt < 8; ++attempt) {
            uint32_t owner = LoadAcquire(word);
            if (owner != 0 && owner != self && !ProcessGone(owner)) {
                errno = EBUSY;
                return false;
            }
            if (owner == self ||
                __atomic_compare_exchange_n(&word, &owner, self, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                m_claims[channel] = 1;
                return true;
            }
        }
        errno = EBUSY;
        return false;
    }
    void ReleaseChannel(int channel) override {
        if (channel < 0 || channel >= kCardChannels) return;
        std::lock_guard<std::mutex> lock(m_claimMutex);
        if (m_claims[channel] == 0 || --m_claims[channel] > 0) return;
        uint32_t expected = LockOwnerId();
        __atomic_compare_exchange_n(&m_segment->header.consumer_pid[channel], &expected, 0u, false,
                                    __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    }

  protected:
    // The daemon runs on the system clock, so every process sharing its card does.
    vexo::IClock& ModelClock() const override { return m_clock; }
    bool AdvancesHere() const override { return false; }
    void AdvanceHeld(int64_t /*mono_now*/) override {}
    void OptionsChangedHeld() override {
        __atomic_add_fetch(&m_segment->header.options_generation, 1u, __ATOMIC_RELEASE);
    }
    bool SharedState() const override { return true; }

  private:
    void Refuse(const char* what) const {
        std::fprintf(
            stderr,
            "vexosim: card %d is served by vexo-card-sim (pid %d): %s is not available here; give the "
            "universe and the snapshot on the daemon's command line\n",
            m_index, m_segment->header.daemon_pid, what);
    }

    CardSegment* m_segment;
    const int m_index;
    mutable vexo::SystemClock m_clock;
    std::mutex m_claimMutex;
    int m_claims[kCardChannels] = {};
};

}  // namespace

std::string SegmentName(int accelerator_index) {
    // A namespace lets several builds or CI jobs on one host run their own
    // daemons side by side without attaching to each other's cards.
    const char* ns = getenv("VEXO_SIM_NAMESPACE");
    std::string name = "/vexo_card_sim_";
    if (ns != nullptr && *ns != '\0') {
        for (const char* c = ns; *c != '\0' && name.size() < 64; ++c) {
            name += (isalnum(static_cast<unsigned char>(*c)) != 0) ? *c : '_';
        }
        name += '_';
    }
    return name + std::to_string(accelerator_index);
}

const char* Describe(SegmentCheck check) {
    switch (check) {
        case SegmentCheck::Live:
            return "served by a live daemon";
        case SegmentCheck::Missing:
            return "no segment";
        case SegmentCheck::NotOurs:
            return "owned by another user or open to others";
        case SegmentCheck::Invalid:
            return "not a card segment of this layout";
        case SegmentCheck::Starting:
            return "not serving yet";
        case SegmentCheck::Gone:
            return "its daemon has ended";
        case SegmentCheck::Stale:
            return "its daemon's heartbeat is stale";
        case SegmentCheck::Stopping:
            return "its daemon is stopping";
    }
    return "?";
}

int64_t MonotonicNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t ProcessStartTicks(int pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // Fields after the command name, which may itself hold spaces and ')':
    // state is the 3rd field of the line, starttime the 22nd.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    ++p;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return 0;
    }
    return std::strtoull(p, nullptr, 10);
}

bool ProcessRuns(int pid, uint64_t start_ticks) {
    if (pid <= 0 || ProcessGone(static_cast<uint32_t>(pid))) return false;
    if (start_ticks == 0) return true;
    const uint64_t now = ProcessStartTicks(pid);
    return now == 0 || now == start_ticks;
}

SegmentCheck CheckHeader(const SegmentHeader& h, int index, int64_t now_ns) {
    if (h.magic != kSegmentMagic) return h.magic == 0 ? SegmentCheck::Starting : SegmentCheck::Invalid;
    if (h.layout_version != kSegmentLayoutVersion || h.header_bytes != kSegmentHeaderBytes ||
        h.segment_bytes != sizeof(CardSegment) || h.state_bytes != sizeof(CardState) ||
        h.accelerator_index != index) {
        return SegmentCheck::Invalid;
    }
    if (h.phase == kPhaseStarting) return SegmentCheck::Starting;
    if (h.phase != kPhaseServing)
        return h.phase == kPhaseStopping ? SegmentCheck::Stopping : SegmentCheck::Invalid;
    if (!ProcessRuns(h.daemon_pid, h.daemon_start_ticks)) return SegmentCheck::Gone;
    if (now_ns - h.heartbeat_ns > kDaemonStaleNs) return SegmentCheck::Stale;
    return SegmentCheck::Live;
}

SegmentCheck ProbeSegment(int index, bool writable, int& fd, SegmentHeader& header) {
    fd = -1;
    std::memset(&header, 0, sizeof header);
    const std::string name = SegmentName(index);
    const int f = shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (f < 0) {
        if (errno == ENOENT) return SegmentCheck::Missing;
        return errno == EACCES ? SegmentCheck::NotOurs : SegmentCheck::Invalid;
    }
    struct stat st;
    if (fstat(f, &st) != 0) {
        close(f);
        return SegmentCheck::Invalid;
    }
    // The card's state steers this process: only our own segment, closed to others.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(f);
        return SegmentCheck::NotOurs;
    }
    if (static_cast<uint64_t>(st.st_size) < kSegmentHeaderBytes) {
        close(f);
        return st.st_size == 0 ? SegmentCheck::Starting : SegmentCheck::Invalid;
    }
    void* page = mmap(nullptr, kSegmentHeaderBytes, PROT_READ, MAP_SHARED, f, 0);
    if (page == MAP_FAILED) {
        close(f);
        return SegmentCheck::Invalid;
    }
    const SegmentHeader& mapped = *static_cast<const SegmentHeader*>(page);
    // The magic is stored last: seen, it vouches for the rest.
    header.magic = LoadAcquire(mapped.magic);
    const uint64_t magic = header.magic;
    std::memcpy(&header, &mapped, sizeof header);
    header.magic = magic;
    header.phase = LoadAcquire(mapped.phase);
    header.heartbeat_ns = LoadAcquire(mapped.heartbeat_ns);
    munmap(page, kSegmentHeaderBytes);
    header.universe[sizeof header.universe - 1] = '\0';

    SegmentCheck check = CheckHeader(header, index, MonotonicNowNs());
    if (check == SegmentCheck::Live && static_cast<uint64_t>(st.st_size) != sizeof(CardSegment)) {
        check = SegmentCheck::Invalid;
    }
    if (check != SegmentCheck::Live) {
        close(f);
        return check;
    }
    fd = f;
    return check;
}

CardBackend* AttachDaemonCard(int index) {
    int fd = -1;
    SegmentHeader header;
    const SegmentCheck check = ProbeSegment(index, true, fd, header);
    if (check != SegmentCheck::Live) {
        if (check != SegmentCheck::Missing) {
            std::fprintf(stderr, "vexosim: card %d: %s is not attached (%s); using an in-process card\n",
                         index, SegmentName(index).c_str(), Describe(check));
        }
        return nullptr;
    }
    void* mem = mmap(nullptr, sizeof(CardSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED) {
        std::fprintf(stderr, "vexosim: card %d: cannot map %s: %s; using an in-process card\n", index,
                     SegmentName(index).c_str(), std::strerror(errno));
        return nullptr;
    }
    CardSegment* segment = static_cast<CardSegment*>(mem);
    SharedCard* card = new (std::nothrow) SharedCard(segment, index);
    if (card == nullptr) {
        munmap(mem, sizeof(CardSegment));
        return nullptr;
    }
    std::fprintf(stderr, "vexosim: card %d attached to vexo-card-sim pid %d (%s)\n", index, header.daemon_pid,
                 SegmentName(index).c_str());
    return card;
}

bool FindDaemon(int accelerator_index, DaemonInfo* info) {
    if (accelerator_index < 0 || accelerator_index >= kMaxCards) return false;
    int fd = -1;
    SegmentHeader header;
    if (ProbeSegment(accelerator_index, false, fd, header) != SegmentCheck::Live) return false;
    close(fd);
    if (info != nullptr) {
        info->pid = header.daemon_pid;
        info->segment = SegmentName(accelerator_index);
        info->universe = UniverseOf(header);
    }
    return true;
}

}  // namespace vexosim
