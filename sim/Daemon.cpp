#include "sim/Daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace vexosim {

namespace {

template <typename T>
void StoreRelease(T& v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELEASE);
}

// Messages the card has produced on all rings, kept or dropped: a step that
// leaves this unchanged moved nothing.
uint64_t Produced(const CardState& state) {
    uint64_t n = 0;
    for (const A2cRing& ring : state.a2c) {
        n += __atomic_load_n(&ring.msg_head, __ATOMIC_RELAXED) +
             __atomic_load_n(&ring.dropped, __ATOMIC_RELAXED);
    }
    return n;
}

bool SameFile(int fd, const std::string& name) {
    const int other = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0) return false;
    struct stat a, b;
    const bool same =
        fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(other);
    return same;
}

// What stands at the name when creating failed with EEXIST. Returns true
// when it was removed (stale) and creating may be tried again; false with
// `error` when it must be left alone, or `wait` when a daemon is starting
// or stopping there.
bool ClearStale(int index, const std::string& name, std::string& replaced, bool& wait, std::string& error) {
    wait = false;
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT) return true;  // removed meanwhile
        error = name + ": " + std::strerror(errno) + " (another user's segment? remove it)";
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        error = name + " belongs to another user; remove it";
        return false;
    }
    SegmentHeader header;
    std::memset(&header, 0, sizeof header);
    if (static_cast<size_t>(st.st_size) >= sizeof header) {
        if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            std::memset(&header, 0, sizeof header);
        }
    }
    // A living daemon holds the segment's lock for its whole life.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    const SegmentCheck check = CheckHeader(header, index, MonotonicNowNs());
    if (held) {
        if (check == SegmentCheck::Live) {
            close(fd);
            error = "card " + std::to_string(index) + " is already served by vexo-card-sim pid " +
                    std::to_string(header.daemon_pid) + " (" + name + ")";
            return false;
        }
        if (check == SegmentCheck::Invalid) {
            close(fd);
            error = "card " + std::to_string(index) +
                    " is held by a running vexo-card-sim of another build (" + name + "); stop it first";
            return false;
        }
        if (check == SegmentCheck::Starting || check == SegmentCheck::Stopping) {
            close(fd);
            wait = true;
            error = "another vexo-card-sim is " +
                    std::string(check == SegmentCheck::Starting ? "starting" : "stopping") + " on card " +
                    std::to_string(index) + " (" + name + ")";
            return false;
        }
    }
    replaced = name + " (" + Describe(check) +
               (header.daemon_pid > 0 ? ", daemon pid " + std::to_string(header.daemon_pid) : "") + ")";
    const bool removed = shm_unlink(name.c_str()) == 0 || errno == ENOENT;
    close(fd);
    if (!removed) error = "cannot remove the stale " + name + ": " + std::strerror(errno);
    return removed;
}

}  // namespace

// The card as the daemon runs it for the hosts' requests: the segment's
// state under the daemon's own model lock; the advance thread moves it.
class ServedCard final : public HostedCard {
  public:
    ServedCard(CardSegment* segment, uint32_t* model_lock, ExchangeFrames& frames)
        : HostedCard(&segment->state, model_lock, &segment->header.core_lease), m_frames(frames) {}

    void SetUniverse(const Universe& universe) override {
        SpinGuard g(ModelLock());
        m_frames.SetUniverse(universe);
    }
    Universe GetUniverse() const override {
        SpinGuard g(ModelLock());
        return m_frames.CurrentUniverse();
    }
    void SetReplayFrames(EMDQPDataType feed, const std::vector<Frame>& frames) override {
        if (!ValidFeed(feed)) return;
        SpinGuard g(ModelLock());
        m_frames.SetReplay(feed, frames);
    }
    void ClearReplayFrames(EMDQPDataType feed) override {
        if (!ValidFeed(feed)) return;
        SpinGuard g(ModelLock());
        m_frames.ClearReplay(feed);
    }
    int DaemonPid() const override { return static_cast<int>(getpid()); }
    bool Hosting(char* text, size_t size) const override {
        std::snprintf(text, size, "the daemon's own card");
        return false;
    }

    // Answers one request; any content is served without harm.
    void Answer(RequestSlot& slot) {
        const uint32_t op = slot.op;
        const uint32_t* arg = slot.arg;
        const uint32_t length = slot.length < kRequestPayload ? slot.length : kRequestPayload;
        int error = 0;
        uint64_t result = 0;
        uint32_t out = 0;
        switch (op) {
            case kOpHostRead: {
                uint32_t value = 0;
                error = HostRead(arg[0], slot.token, value);
                result = value;
                break;
            }
            case kOpHostWrite:
                error = HostWrite(arg[0], slot.token, arg[1]);
                break;
            case kOpPeek:
                result = Reg(arg[0]);
                break;
            case kOpPoke:
                SetReg(arg[0], arg[1]);
                break;
            case kOpStored:
                result = WrittenReg(arg[0]);
                break;
            case kOpConfigure:
                if (length == sizeof(CardOptions)) {
                    CardOptions options;
                    std::memcpy(static_cast<void*>(&options), slot.payload, sizeof options);
                    Configure(CopyOptions(options));
                } else {
                    error = EINVAL;
                }
                break;
            case kOpOptions: {
                const CardOptions options = Options();
                std::memcpy(slot.payload, &options, sizeof options);
                out = sizeof options;
                break;
            }
            case kOpPowerCycle:
                PowerCycle();
                break;
            case kOpInject:
                result = InjectA2c(static_cast<int>(arg[0]), slot.payload, length) ? 1 : 0;
                break;
            case kOpPollBatch:
                SetPollBatch(static_cast<int>(arg[0]));
                break;
            case kOpContractRow:
                if (ValidFeed(static_cast<int>(arg[0])) && arg[1] < FeedRows(static_cast<int>(arg[0]))) {
                    const SInstTableType row = ContractRow(static_cast<EMDQPDataType>(arg[0]), arg[1]);
                    std::memcpy(slot.payload, &row, sizeof row);
                    out = sizeof row;
                } else {
                    error = EINVAL;
                }
                break;
            case kOpTableDone:
                result = TableDone(static_cast<EMDQPDataType>(arg[0])) ? 1 : 0;
                break;
            case kOpViolations: {
                const AccessViolations v = Violations();
                std::memcpy(slot.payload, &v, sizeof v);
                out = sizeof v;
                break;
            }
            case kOpRaiseEvent:
                RaiseEvent(arg[0], arg[1], arg[2], arg[3], static_cast<int>(arg[4]));
                break;
            case kOpRaiseTimeout:
                RaiseTimeout(static_cast<int64_t>((static_cast<uint64_t>(arg[1]) << 32) | arg[0]));
                break;
            case kOpFlush:
                break;
            default:
                error = ENOSYS;
                break;
        }
        slot.error = error;
        slot.result = result;
        slot.length = out;
    }

    // A posted write, with the model lock held: made while its hold was the
    // lease's, unless a waiter has taken that hold over since (then it is
    // refused).
    bool ApplyPostedHeld(const PostedWrite& write, const SegmentHeader& header) {
        for (const uint64_t& revoked : header.revoked) {
            if (write.token != 0 && __atomic_load_n(&revoked, __ATOMIC_ACQUIRE) == write.token) return false;
        }
        Model().HostWrite(write.reg, write.value, m_clock);
        return true;
    }

  protected:
    vexo::IClock& ModelClock() const override { return m_clock; }
    bool AdvancesHere() const override { return false; }
    void AdvanceHeld(int64_t /*mono_now*/) override {}
    void OptionsChangedHeld() override { m_frames.Invalidate(); }
    bool SharedState() const override { return true; }

  private:
    ExchangeFrames& m_frames;
    mutable vexo::SystemClock m_clock;
};

std::unique_ptr<CardDaemon> CardDaemon::Start(const DaemonSettings& settings, std::string& error) {
    const int index = settings.accelerator_index;
    if (index < 0 || index >= kMaxCards) {
        error = "no card at accelerator index " + std::to_string(index) + " (0 to " +
                std::to_string(kMaxCards - 1) + ")";
        return nullptr;
    }
    if (settings.universe_source.size() >= sizeof(SegmentHeader::universe)) {
        error = "the universe's file name is longer than " +
                std::to_string(sizeof(SegmentHeader::universe) - 1) + " characters";
        return nullptr;
    }
    const std::string name = SegmentName(index);
    std::string replaced;
    int fd = -1;
    // Each round either creates the segment, removes a stale one, or waits
    // out a daemon that is starting or stopping there.
    for (int round = 0; fd < 0; ++round) {
        if (round == 40) {
            if (error.empty()) error = "cannot create " + name + ": something keeps making it";
            return nullptr;
        }
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno != EEXIST) {
            error = "cannot create " + name + ": " + std::strerror(errno);
            return nullptr;
        }
        bool wait = false;
        if (!ClearStale(index, name, replaced, wait, error)) {
            if (!wait) return nullptr;
            const timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    error.clear();
    // Taken at once: a daemon starting at the same moment sees it held.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fchmod(fd, 0600) != 0 ||
        ftruncate(fd, static_cast<off_t>(sizeof(CardSegment))) != 0) {
        error = "cannot set up " + name + ": " + std::strerror(errno);
        shm_unlink(name.c_str());
        close(fd);
        return nullptr;
    }
    void* mem = mmap(nullptr, sizeof(CardSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        error = "cannot map " + name + ": " + std::strerror(errno);
        shm_unlink(name.c_str());
        close(fd);
        return nullptr;
    }
    CardSegment* segment = static_cast<CardSegment*>(mem);
    SegmentHeader& h = segment->header;
    h.layout_version = kSegmentLayoutVersion;
    h.header_bytes = kSegmentHeaderBytes;
    h.segment_bytes = sizeof(CardSegment);
    h.state_bytes = sizeof(CardState);
    h.accelerator_index = index;
    h.daemon_pid = static_cast<int32_t>(getpid());
    h.daemon_start_ticks = ProcessStartTicks(h.daemon_pid);
    h.heartbeat_ns = MonotonicNowNs();
    h.phase = kPhaseStarting;
    std::memcpy(h.universe, settings.universe_source.c_str(), settings.universe_source.size() + 1);
    CardModel(segment->state).PowerOn(settings.card);

    std::unique_ptr<CardDaemon> daemon(new (std::nothrow) CardDaemon(fd, segment, name));
    if (daemon == nullptr) {
        error = "out of memory";
        munmap(mem, sizeof(CardSegment));
        shm_unlink(name.c_str());
        close(fd);
        return nullptr;
    }
    daemon->m_replaced = replaced;
    // Built before serving, so that opening the snapshot phase does not hold
    // the card's lock while the frames are encoded.
    daemon->m_frames.SetUniverse(settings.universe);
    daemon->m_frames.SetTape(settings.tape);
    for (int feed = 0; feed < FEED_COUNT; ++feed)
        daemon->m_frames.SnapshotFrames(static_cast<EMDQPDataType>(feed));

    daemon->m_card.reset(new (std::nothrow) ServedCard(segment, &daemon->m_modelLock, daemon->m_frames));
    if (daemon->m_card == nullptr) {
        error = "out of memory";
        return nullptr;  // the destructor removes the segment
    }

    StoreRelease(h.magic, kSegmentMagic);
    StoreRelease(h.heartbeat_ns, MonotonicNowNs());
    StoreRelease(h.phase, static_cast<uint32_t>(kPhaseServing));
    const int64_t idle = settings.idle_sleep_us;
    daemon->m_thread = std::thread([d = daemon.get(), idle] { d->Run(idle); });
    daemon->m_server = std::thread([d = daemon.get()] { d->Serve(); });
    return daemon;
}

CardDaemon::CardDaemon(int fd, CardSegment* segment, std::string name)
    : m_fd(fd), m_segment(segment), m_name(std::move(name)), m_frames(segment->state) {}

CardDaemon::~CardDaemon() { Stop(); }

void CardDaemon::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_stop.store(true, std::memory_order_release);
    if (m_thread.joinable()) m_thread.join();
    if (m_server.joinable()) m_server.join();
    StoreRelease(m_segment->header.phase, static_cast<uint32_t>(kPhaseStopping));
    m_removed = SameFile(m_fd, m_name) && shm_unlink(m_name.c_str()) == 0;
    munmap(m_segment, sizeof(CardSegment));
    close(m_fd);
}

uint64_t CardDaemon::MessagesSent(int channel) const {
    if (m_stopped || channel < 0 || channel >= kCardChannels) return 0;
    return CardModel(m_segment->state).SentA2c(channel);
}

uint64_t CardDaemon::WorkNs() const { return m_workNs.load(std::memory_order_relaxed); }
uint64_t CardDaemon::WorkMessages() const { return m_workMessages.load(std::memory_order_relaxed); }

uint64_t CardDaemon::Dropped(int channel) const {
    if (m_stopped || channel < 0 || channel >= kCardChannels) return 0;
    return CardModel(m_segment->state).DroppedA2c(channel);
}

uint64_t CardDaemon::Shortfall(int channel) const {
    if (m_stopped || channel < 0 || channel >= kCardChannels) return 0;
    return CardModel(m_segment->state).ShortfallA2c(channel);
}

QuoteGenState CardDaemon::Quotes() {
    if (m_stopped) return QuoteGenState{};
    SpinGuard g(m_modelLock);
    return m_segment->state.quotes;
}

// The one thread that moves the card: the memory-ready event, the snapshot
// frames and the quotes, on the system clock; a heartbeat every step.
void CardDaemon::Run(int64_t idle_sleep_us) {
    SegmentHeader& h = m_segment->header;
    CardState& state = m_segment->state;
    const timespec idle = {static_cast<time_t>(idle_sleep_us / 1000000),
                           static_cast<long>((idle_sleep_us % 1000000) * 1000)};
    pthread_setname_np(pthread_self(), "vexo-card");  // found by name in a profile or a capacity run
    while (!m_stop.load(std::memory_order_acquire)) {
        const int64_t now = MonotonicNowNs();
        StoreRelease(h.heartbeat_ns, now);
        const uint64_t before = Produced(state);
        bool keepProcessor = false;
        {
            SpinGuard g(m_modelLock);
            CardModel(state, true).Advance(now, m_frames);
            // At a paced rate whose quotes come closer together than the
            // pause, the thread keeps its processor: on a loaded machine a
            // sleeper wakes too late, and the card falls behind its rate.
            keepProcessor = state.quotes.running != 0 &&
                            state.options.quote_rate * static_cast<double>(idle_sleep_us) > 1e6;
        }
        const uint64_t after = Produced(state);
        if (after != before) {
            // What producing costs, for a capacity run: one more clock read per step.
            m_workNs.store(
                m_workNs.load(std::memory_order_relaxed) + static_cast<uint64_t>(MonotonicNowNs() - now),
                std::memory_order_relaxed);
            m_workMessages.store(m_workMessages.load(std::memory_order_relaxed) + (after - before),
                                 std::memory_order_relaxed);
            continue;
        }
        if (keepProcessor) {
            __builtin_ia32_pause();
            continue;
        }
        nanosleep(&idle, nullptr);
    }
}

// The thread that answers the hosts' requests, slot by slot. It keeps
// looking for a while after the last request, because a bring-up posts them
// back to back, then sleeps on the doorbell, waking now and then for Stop.
void CardDaemon::Serve() {
    SegmentHeader& h = m_segment->header;
    constexpr int64_t kKeepLookingNs = 200000;
    int64_t lastServed = MonotonicNowNs();
    while (!m_stop.load(std::memory_order_acquire)) {
        bool served = false;
        for (int index = 0; index < kRequestSlots; ++index) {
            RequestSlot& slot = m_segment->slots[index];
            if (__atomic_load_n(&slot.posted, __ATOMIC_ACQUIRE) !=
                __atomic_load_n(&slot.applied, __ATOMIC_RELAXED)) {
                SpinGuard g(m_modelLock);
                served = Drain(index, __atomic_load_n(&slot.posted, __ATOMIC_ACQUIRE), 0) || served;
            }
            const uint32_t request = __atomic_load_n(&slot.request, __ATOMIC_ACQUIRE);
            if (request == __atomic_load_n(&slot.response, __ATOMIC_RELAXED)) continue;
            {
                // Its posted writes were stored before the request: applied first.
                SpinGuard g(m_modelLock);
                Drain(index, __atomic_load_n(&slot.posted, __ATOMIC_ACQUIRE), 0);
                After(slot.after, 0);
            }
            m_card->Answer(slot);
            __atomic_store_n(&slot.response, request, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&slot.waiting, __ATOMIC_SEQ_CST) != 0) FutexWake(slot.response);
            served = true;
        }
        const int64_t now = MonotonicNowNs();
        if (served) {
            lastServed = now;
            continue;
        }
        if (now - lastServed < kKeepLookingNs) {
            __builtin_ia32_pause();
            continue;
        }
        // The heartbeat also moves while the advance thread is busy.
        StoreRelease(h.heartbeat_ns, now);
        const uint32_t bell = __atomic_load_n(&h.doorbell, __ATOMIC_SEQ_CST);
        __atomic_store_n(&h.server_sleeping, 1u, __ATOMIC_SEQ_CST);
        bool pending = false;
        for (const RequestSlot& slot : m_segment->slots) {
            pending = pending ||
                      __atomic_load_n(&slot.request, __ATOMIC_SEQ_CST) !=
                          __atomic_load_n(&slot.response, __ATOMIC_RELAXED) ||
                      __atomic_load_n(&slot.posted, __ATOMIC_SEQ_CST) !=
                          __atomic_load_n(&slot.applied, __ATOMIC_RELAXED);
        }
        if (!pending) FutexWait(h.doorbell, bell, 20000000);
        __atomic_store_n(&h.server_sleeping, 0u, __ATOMIC_SEQ_CST);
        lastServed = MonotonicNowNs();
    }
}

// With the model lock held: applies the posted writes of slot `index` up to
// count `upto` (no further
// than the host has published), each after what it must come after. Whatever
// the slot holds, the work is bounded: `depth` limits the chain of
// dependencies, and the count is taken before each write is applied so that
// a chain leading back here never applies a write twice.
bool CardDaemon::Drain(int index, uint32_t upto, int depth) {
    RequestSlot& slot = m_segment->slots[index];
    if (static_cast<int32_t>(upto - __atomic_load_n(&slot.applied, __ATOMIC_RELAXED)) <= 0) return false;
    const uint32_t posted = __atomic_load_n(&slot.posted, __ATOMIC_ACQUIRE);
    if (static_cast<int32_t>(upto - posted) > 0) upto = posted;
    bool any = false;
    for (uint32_t applied = __atomic_load_n(&slot.applied, __ATOMIC_RELAXED);
         static_cast<int32_t>(upto - applied) > 0;
         applied = __atomic_load_n(&slot.applied, __ATOMIC_RELAXED)) {
        // The slot may have been handed to another process meanwhile: at most one ring's worth.
        if (posted - applied > kPostedWrites) {
            __atomic_store_n(&slot.applied, posted, __ATOMIC_RELEASE);
            break;
        }
        const PostedWrite write = slot.writes[applied % kPostedWrites];
        __atomic_store_n(&slot.applied, applied + 1, __ATOMIC_RELEASE);
        After(write.after, depth);
        if (!m_card->ApplyPostedHeld(write, m_segment->header)) ++slot.refused;
        any = true;
    }
    return any;
}

void CardDaemon::After(uint64_t after, int depth) {
    if (after == kNothingBefore || depth >= 4) return;
    const uint64_t index = after >> 32;
    if (index < static_cast<uint64_t>(kRequestSlots)) {
        Drain(static_cast<int>(index), static_cast<uint32_t>(after), depth + 1);
    }
}

}  // namespace vexosim
