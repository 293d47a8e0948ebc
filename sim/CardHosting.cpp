/*
 * Implements the card behaviour that does not depend on where the card's state lives. Host
 * register accesses take the model lock, check the caller's core-lock token, let the model act on
 * the state, then record the access in a process-local log with its own mutex. Two locks are
 * involved: the model lock guards single operations on the state, while the core lock is a lease
 * word that a caller holds across several accesses. Polling advances time under the model lock but
 * hands messages over after releasing it. Snapshot frames are encoded lazily and cached until the
 * options or the universe change.
 */
#include "sim/CardHosting.h"

#include <cstdio>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "common/FpgaRegisterCommon.h"
#include "sim/CardShared.h"

namespace vexosim {

namespace {

// Limit per channel, not per card: once this many messages wait, SendC2a returns false until
// TakeC2a or ClearC2a empties the queue.
constexpr size_t kMaxQueuedC2a = 4096;

}  // namespace

// Starts from the feed's default endpoint and overrides ports and topic. The card port grows by
// one stride per feed, so with a stride of 16 feed 2 gets kCardPortBase + 32.
FeedEndpoint EndpointFor(const CardOptions& options, EMDQPDataType feed) {
    FeedEndpoint endpoint = DefaultEndpoint(feed);
    endpoint.server_port = options.snap_port[feed];
    endpoint.topic_id = options.topic_id[feed];
    endpoint.card_port = static_cast<uint16_t>(kCardPortBase + kCardPortStride * feed);
    return endpoint;
}

// ---- ExchangeFrames -----------------------------------------------------------

const std::vector<Frame>& ExchangeFrames::SnapshotFrames(EMDQPDataType feed) {
    // The flag decides, not the vector's contents, so a replay set to an empty list serves no
    // frames instead of falling back to encoded ones.
    if (m_replaySet[feed]) return m_replay[feed];
    if (!m_builtValid[feed]) {
        const CardOptions options = CopyOptions(m_state.options);
        m_built[feed] =
            BuildSnapshotFrames(CurrentUniverse(), feed, EndpointFor(options, feed), options.snapshot[feed]);
        m_builtValid[feed] = true;
    }
    // The reference points into the cache: SetUniverse or Invalidate empties the vector behind it,
    // so use it within the same hold of the model lock.
    return m_built[feed];
}

const Universe& ExchangeFrames::CurrentUniverse() {
    if (!m_universeSet) {
        m_universe = Universe::BuiltIn();
        m_universeSet = true;
    }
    return m_universe;
}

void ExchangeFrames::SetUniverse(const Universe& universe) {
    m_universe = universe;
    m_universeSet = true;
    // Cached frames encode the previous universe and must go. Replays are left alone and still
    // take precedence.
    Invalidate();
}

void ExchangeFrames::SetReplay(EMDQPDataType feed, const std::vector<Frame>& frames) {
    m_replay[feed] = frames;
    m_replaySet[feed] = true;
}

// Frames encoded before the replay was set stay cached, so they are served again without a rebuild
// if still valid.
void ExchangeFrames::ClearReplay(EMDQPDataType feed) {
    m_replay[feed].clear();
    m_replaySet[feed] = false;
}

void ExchangeFrames::Invalidate() {
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        m_builtValid[feed] = false;
        m_built[feed].clear();
    }
}

// ---- the lease lock ------------------------------------------------------------

namespace {

// Relaxed order is enough, because only the uniqueness of the number matters and no other data is
// published through it.
std::atomic<uint32_t> g_leaseSeq{0};

// The owner id fills the upper 32 bits and the sequence number the lower: owner 0x1234 with
// sequence 5 gives 0x0000123400000005. Sequence 0 is skipped when the counter wraps, so a token
// can never equal 0, the value of a free lock.
uint64_t NewToken() {
    uint32_t seq = g_leaseSeq.fetch_add(1, std::memory_order_relaxed) + 1;
    if (seq == 0) seq = g_leaseSeq.fetch_add(1, std::memory_order_relaxed) + 1;
    return (static_cast<uint64_t>(LockOwnerId()) << 32) | seq;
}

// Pauses the waiter; false when a signal handler ran meanwhile, which ends
// the wait so that the caller's exit flag is seen.
bool Pause(long ns) {
    // The seconds field is fixed at 0, so ns must stay below 1000000000.
    const timespec pause = {0, ns};
    return nanosleep(&pause, nullptr) == 0 || errno != EINTR;
}

}  // namespace

// Waits in three stages: 128 quick spins without reading the clock, then yielding for the first
// millisecond, then sleeps of 100 microseconds. Only the sleeping stage notices a signal. Token is
// written on success only.
int LeaseAcquire(uint64_t& word, uint64_t& token, uint64_t* taken_from) {
    const uint64_t mine = NewToken();
    if (taken_from != nullptr) *taken_from = 0;
    int64_t start = 0, seenSince = 0, lastGoneCheck = 0;
    uint64_t seen = 0;
    for (unsigned spins = 0;; ++spins) {
        uint64_t holder = __atomic_load_n(&word, __ATOMIC_RELAXED);
        if (holder == 0) {
            // Acquire order pairs with the release in LeaseRelease, so the new holder sees what
            // the previous one wrote before releasing.
            if (__atomic_compare_exchange_n(&word, &holder, mine, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED)) {
                token = mine;
                return 0;
            }
            continue;
        }
        if (spins < 128) {
            __builtin_ia32_pause();
            continue;
        }
        const int64_t now = MonotonicNowNs();
        if (start == 0) start = seenSince = lastGoneCheck = now;
        // Each hold has its own token, so a changed value means a new hold, even by the same
        // process, and the lease time starts again. The age is measured from when this waiter
        // first saw the token, not from when the hold began.
        if (holder != seen) {
            seen = holder;
            seenSince = now;
        }
        // A hold kept past the lease, or one of a process that has ended, is
        // taken over: nobody, nor any value in the word, freezes the card.
        bool takeOver = now - seenSince >= kCoreLeaseNs;
        // Asking whether the process still exists is limited to once every 10 ms per waiter. The
        // upper half of the token is the owner id to ask about.
        if (!takeOver && now - lastGoneCheck >= 10000000) {
            lastGoneCheck = now;
            takeOver = ProcessGone(static_cast<uint32_t>(holder >> 32));
        }
        const uint64_t old = holder;
        // The exchange succeeds only if the word still holds the token judged stale. If it was
        // released or taken by another waiter meanwhile, the loop carries on.
        if (takeOver &&
            __atomic_compare_exchange_n(&word, &holder, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            token = mine;
            if (taken_from != nullptr) *taken_from = old;
            return 0;
        }
        if (now - start >= kHostWaitNs) return ETIMEDOUT;
        if (now - start < 1000000) {
            sched_yield();
        } else if (!Pause(100000)) {
            return EINTR;
        }
    }
}

bool LeaseRelease(uint64_t& word, uint64_t token) {
    uint64_t expected = token;
    // The word is cleared only while it still holds this token, so a late release cannot free a
    // successor's hold. Without the zero test, releasing token 0 on a free lock would match and
    // report success.
    return token != 0 && __atomic_compare_exchange_n(&word, &expected, uint64_t{0}, false, __ATOMIC_RELEASE,
                                                     __ATOMIC_RELAXED);
}

// ---- ProcessSide ---------------------------------------------------------------

bool ProcessSide::SendC2a(int channel, const void* data, uint32_t size) {
    if (channel < 0 || channel >= kCardChannels) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_c2a[channel].size() >= kMaxQueuedC2a) return false;
    // The bytes are copied, so the caller may reuse its buffer on return.
    m_c2a[channel].emplace_back(bytes, bytes + size);
    return true;
}

std::vector<std::vector<uint8_t>> ProcessSide::TakeC2a(int channel) {
    std::vector<std::vector<uint8_t>> out;
    if (channel < 0 || channel >= kCardChannels) return out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out.assign(std::make_move_iterator(m_c2a[channel].begin()),
               std::make_move_iterator(m_c2a[channel].end()));
    // Moving the messages out leaves emptied elements in the deque; without the clear they would
    // count towards the limit and be returned again.
    m_c2a[channel].clear();
    return out;
}

void ProcessSide::ClearC2a() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& queue : m_c2a) queue.clear();
}

void ProcessSide::Record(bool on) { m_record.store(on, std::memory_order_relaxed); }

// Takes the mutex itself, so the caller must not hold it.
void ProcessSide::AddLocked(uint32_t reg, uint32_t value, bool write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accesses.push_back(Card::RegAccess{reg, value, write});
}

std::vector<Card::RegAccess> ProcessSide::Accesses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accesses;
}

void ProcessSide::ClearAccesses() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accesses.clear();
}

// ---- HostedCard: control interface ---------------------------------------------

void HostedCard::Configure(const CardOptions& options) {
    SpinGuard g(ModelLock());
    Model().SetOptions(options);
    // Runs under the same hold as SetOptions, so no other holder of the model lock sees new
    // options before the hosting has reacted.
    OptionsChangedHeld();
}

CardOptions HostedCard::Options() const {
    SpinGuard g(ModelLock());
    return CopyOptions(m_state->options);
}

void HostedCard::PowerCycle() {
    {
        SpinGuard g(ModelLock());
        const CardOptions options = m_state->options;
        Model().PowerOn(options, SharedState());
        // For a private card, clearing the lease makes outstanding tokens fail with ENOLCK on
        // access and EPERM on unlock, and the new epoch makes each channel's next Poll renew its
        // cursor.
        if (!SharedState()) {
            __atomic_store_n(m_coreLease, uint64_t{0}, __ATOMIC_RELEASE);
            m_ringEpoch.fetch_add(1, std::memory_order_release);
        }
    }
    m_process.ClearAccesses();
    m_process.ClearC2a();
}

bool HostedCard::InjectA2c(int channel, const void* msg, size_t len) {
    if (msg == nullptr) return false;
    SpinGuard g(ModelLock());
    // A message of exactly a2c_mtu bytes is still accepted.
    if (len > m_state->options.a2c_mtu) return false;
    return Model().PushA2c(channel, msg, len);
}

// Reads without the model lock, as the three message counters below do, so the figure may be
// outdated on return.
size_t HostedCard::PendingA2c(int channel) const { return Model().PendingA2c(channel); }

std::vector<std::vector<uint8_t>> HostedCard::TakeC2a(int channel) { return m_process.TakeC2a(channel); }

uint64_t HostedCard::MessagesSent(int channel) const { return Model().SentA2c(channel); }

uint64_t HostedCard::DroppedA2c(int channel) const { return Model().DroppedA2c(channel); }

uint64_t HostedCard::ShortfallA2c(int channel) const { return Model().ShortfallA2c(channel); }

void HostedCard::SetPollBatch(int messages) {
    SpinGuard g(ModelLock());
    // Zero and negative values become 1.
    m_state->options.poll_batch = messages < 1 ? 1 : messages;
}

uint32_t HostedCard::Reg(uint32_t reg) const {
    const int64_t now = ModelClock().MonotonicNs();
    SpinGuard g(ModelLock());
    // Unlike HostRead, this neither advances the card nor adds to the access record.
    return Model().Peek(reg, now);
}

void HostedCard::SetReg(uint32_t reg, uint32_t value) {
    SpinGuard g(ModelLock());
    Model().Poke(reg, value);
}

uint32_t HostedCard::WrittenReg(uint32_t reg) const {
    SpinGuard g(ModelLock());
    return Model().Stored(reg);
}

bool HostedCard::CoreLocked() const { return __atomic_load_n(m_coreLease, __ATOMIC_ACQUIRE) != 0; }

void HostedCard::RecordAccesses(bool on) { m_process.Record(on); }

std::vector<Card::RegAccess> HostedCard::Accesses() const { return m_process.Accesses(); }

void HostedCard::ClearAccesses() { m_process.ClearAccesses(); }

uint64_t HostedCard::RegisterAccessCount() const {
    SpinGuard g(ModelLock());
    return m_state->register_accesses;
}

AccessViolations HostedCard::Violations() const {
    SpinGuard g(ModelLock());
    return m_state->violations;
}

SInstTableType HostedCard::ContractRow(EMDQPDataType feed, uint32_t row) const {
    SpinGuard g(ModelLock());
    return Model().Row(feed, row);
}

bool HostedCard::TableDone(EMDQPDataType feed) const {
    if (!ValidFeed(feed)) return false;
    SpinGuard g(ModelLock());
    return Model().TableDone(feed);
}

void HostedCard::RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel) {
    SpinGuard g(ModelLock());
    Model().RaiseEvent(d0, d1, d2, d3, channel);
}

void HostedCard::RaiseTimeout(int64_t wall_seconds) {
    SpinGuard g(ModelLock());
    Model().RaiseTimeout(wall_seconds);
}

void HostedCard::Advance() {
    if (!AdvancesHere()) return;
    const int64_t now = ModelClock().MonotonicNs();
    SpinGuard g(ModelLock());
    AdvanceHeld(now);
}

// ---- HostedCard: the host's side ------------------------------------------------

bool HostedCard::MovesWithTime(uint32_t reg) {
    // The last test is a range over register numbers, so it includes whatever lies between its two
    // ends.
    return reg == FUTURE2_INST_PKT_CNT || reg == ENERGY2_INST_PKT_CNT || reg == FUTURE4_INST_PKT_CNT ||
           reg == ENERGY4_INST_PKT_CNT || (reg >= SHFE_LAST_TS_2PS && reg <= INE_LAST_TS_4PS);
}

bool HostedCard::HoldValid(uint64_t token) const {
    // Token 0 passes even while another caller holds the core lock; only a claimed hold is
    // checked.
    return token == 0 || __atomic_load_n(m_coreLease, __ATOMIC_ACQUIRE) == token;
}

int HostedCard::HostRead(uint32_t reg, uint64_t token, uint32_t& value) {
    vexo::IClock& clock = ModelClock();
    {
        SpinGuard g(ModelLock());
        // Checked under the model lock and before anything else, so a refused read leaves value
        // untouched and is not recorded.
        if (!HoldValid(token)) return ENOLCK;
        if (AdvancesHere() && MovesWithTime(reg)) AdvanceHeld(clock.MonotonicNs());
        value = Model().HostRead(reg, clock);
    }
    // Recorded after the model lock is released, so with several threads the record's order can
    // differ from the order the model saw.
    m_process.Add(reg, value, false);
    return 0;
}

int HostedCard::HostWrite(uint32_t reg, uint64_t token, uint32_t value) {
    vexo::IClock& clock = ModelClock();
    {
        SpinGuard g(ModelLock());
        if (!HoldValid(token)) return ENOLCK;
        Model().HostWrite(reg, value, clock);
    }
    m_process.Add(reg, value, true);
    return 0;
}

int HostedCard::LockCore(uint64_t& token) { return LeaseAcquire(*m_coreLease, token); }

int HostedCard::UnlockCore(uint64_t token) { return LeaseRelease(*m_coreLease, token) ? 0 : EPERM; }

int HostedCard::Poll(int channel, enyx_hw_a2c_handler handler, void* opaque) {
    int batch;
    // Time moves before the channel is checked, so even a poll refused with EINVAL advances the
    // card.
    if (AdvancesHere()) {
        const int64_t now = ModelClock().MonotonicNs();
        SpinGuard g(ModelLock());
        AdvanceHeld(now);
        batch = m_state->options.poll_batch;
    } else {
        batch = __atomic_load_n(&m_state->options.poll_batch, __ATOMIC_RELAXED);
    }
    if (channel < 0 || channel >= kCardChannels) {
        errno = EINVAL;
        return -1;
    }
    A2cCursor& cursor = m_cursors[channel];
    const uint32_t epoch = m_ringEpoch.load(std::memory_order_acquire);
    // The acquire load pairs with the release in PowerCycle. Marking the cursor not ready keeps
    // positions from before the power cycle from being applied to the cleared ring.
    if (m_cursorEpoch[channel] != epoch) {
        m_cursorEpoch[channel] = epoch;
        cursor.ready = false;
    }
    // Handed over outside the model lock: handlers write registers.
    bool runStarted = false;
    const int n = Model().ConsumeA2c(channel, batch, handler, opaque, cursor, &runStarted);
    if (runStarted) {
        std::fprintf(stderr,
                     "vexosim: channel %d: the a2c ring does not validate (indices or a record header "
                     "damaged); what it held is discarded (%llu times so far)\n",
                     channel, static_cast<unsigned long long>(cursor.discarded));
    }
    return n;
}

bool HostedCard::SendC2a(int channel, const void* data, uint32_t size) {
    return m_process.SendC2a(channel, data, size);
}

uint32_t HostedCard::A2cMtu() const {
    SpinGuard g(ModelLock());
    return m_state->options.a2c_mtu;
}

uint32_t HostedCard::C2aMtu() const {
    SpinGuard g(ModelLock());
    return m_state->options.c2a_mtu;
}

uint16_t HostedCard::ChannelMask() const {
    SpinGuard g(ModelLock());
    return m_state->options.channel_mask;
}

uint32_t HostedCard::AccessCostNs(bool write) const {
    // Binding a reference keeps the atomic load on the state's own field; a plain copy here would
    // be an ordinary read.
    const uint32_t& cost = write ? m_state->options.mmio_write_ns : m_state->options.mmio_read_ns;
    return __atomic_load_n(&cost, __ATOMIC_RELAXED);
}

}  // namespace vexosim
