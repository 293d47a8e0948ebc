// The in-process hosting of the card model: the state in private memory, the
// exchange-side frames beside it, and the process-wide registry of cards by
// accelerator index.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "common/FpgaRegisterCommon.h"
#include "sim/CardBackend.h"
#include "sim/CardModel.h"

namespace vexosim {

namespace {

// ---- the simulator's clock --------------------------------------------------

std::atomic<vexo::IClock*> g_clock{nullptr};

vexo::IClock& SystemClockInstance() {
    static vexo::SystemClock clock;
    return clock;
}

// Where each feed's snapshot connection runs: the configured service port and
// topic, one server address per feed, and card ports 16 apart, because a
// connection that the fault plan resets comes back on the next card port and
// must not land on another feed's.
FeedEndpoint EndpointFor(const CardOptions& options, EMDQPDataType feed) {
    FeedEndpoint endpoint = DefaultEndpoint(feed);
    endpoint.server_port = options.snap_port[feed];
    endpoint.topic_id = options.topic_id[feed];
    endpoint.card_port = static_cast<uint16_t>(kCardPortBase + kCardPortStride * feed);
    return endpoint;
}

constexpr size_t kMaxQueuedC2a = 4096;

class InProcessCard final : public CardBackend, private IFrameSource {
  public:
    static InProcessCard* Create() {
        void* mem =
            mmap(nullptr, sizeof(CardState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return nullptr;
        CardState* state = new (mem) CardState;
        InProcessCard* card = new (std::nothrow) InProcessCard(state);
        if (card == nullptr) {
            munmap(mem, sizeof(CardState));
            return nullptr;
        }
        CardModel(*state).PowerOn(CardOptions());
        return card;
    }

    ~InProcessCard() override { munmap(m_state, sizeof(CardState)); }

    // ---- Card ----------------------------------------------------------------
    void Configure(const CardOptions& options) override {
        SpinGuard g(m_state->model_lock);
        Model().SetOptions(options);
        InvalidateFrames();
    }
    CardOptions Options() const override {
        SpinGuard g(m_state->model_lock);
        return m_state->options;
    }
    void PowerCycle() override {
        {
            SpinGuard g(m_state->model_lock);
            const CardOptions options = m_state->options;
            Model().PowerOn(options);
            m_accesses.clear();
        }
        std::lock_guard<std::mutex> lock(m_c2aMutex);
        for (auto& queue : m_c2a) queue.clear();
    }

    void SetUniverse(const Universe& universe) override {
        SpinGuard g(m_state->model_lock);
        m_universe = universe;
        m_universeSet = true;
        InvalidateFrames();
    }
    Universe GetUniverse() const override {
        SpinGuard g(m_state->model_lock);
        return const_cast<InProcessCard*>(this)->CurrentUniverse();
    }
    void SetReplayFrames(EMDQPDataType feed, const std::vector<Frame>& frames) override {
        if (!ValidFeed(feed)) return;
        SpinGuard g(m_state->model_lock);
        m_replay[feed] = frames;
        m_replaySet[feed] = true;
    }
    void ClearReplayFrames(EMDQPDataType feed) override {
        if (!ValidFeed(feed)) return;
        SpinGuard g(m_state->model_lock);
        m_replay[feed].clear();
        m_replaySet[feed] = false;
    }

    bool InjectA2c(int channel, const void* msg, size_t len) override {
        if (msg == nullptr) return false;
        SpinGuard g(m_state->model_lock);
        if (len > m_state->options.a2c_mtu) return false;
        return Model().PushA2c(channel, msg, len);
    }
    size_t PendingA2c(int channel) const override { return Model().PendingA2c(channel); }
    std::vector<std::vector<uint8_t>> TakeC2a(int channel) override {
        std::vector<std::vector<uint8_t>> out;
        if (channel < 0 || channel >= kCardChannels) return out;
        std::lock_guard<std::mutex> lock(m_c2aMutex);
        out.assign(std::make_move_iterator(m_c2a[channel].begin()),
                   std::make_move_iterator(m_c2a[channel].end()));
        m_c2a[channel].clear();
        return out;
    }
    uint64_t MessagesSent(int channel) const override { return Model().SentA2c(channel); }
    uint64_t DroppedA2c(int channel) const override { return Model().DroppedA2c(channel); }
    void SetPollBatch(int messages) override {
        SpinGuard g(m_state->model_lock);
        m_state->options.poll_batch = messages < 1 ? 1 : messages;
    }

    uint32_t Reg(uint32_t reg) const override {
        const int64_t now = Clock().MonotonicNs();
        SpinGuard g(m_state->model_lock);
        return Model().Peek(reg, now);
    }
    void SetReg(uint32_t reg, uint32_t value) override {
        SpinGuard g(m_state->model_lock);
        Model().Poke(reg, value);
    }
    uint32_t WrittenReg(uint32_t reg) const override {
        SpinGuard g(m_state->model_lock);
        return Model().Stored(reg);
    }
    bool CoreLocked() const override { return __atomic_load_n(&m_state->core_lock, __ATOMIC_ACQUIRE) != 0; }
    void RecordAccesses(bool on) override {
        SpinGuard g(m_state->model_lock);
        m_record = on;
    }
    std::vector<RegAccess> Accesses() const override {
        SpinGuard g(m_state->model_lock);
        return m_accesses;
    }
    void ClearAccesses() override {
        SpinGuard g(m_state->model_lock);
        m_accesses.clear();
    }
    uint64_t RegisterAccessCount() const override {
        SpinGuard g(m_state->model_lock);
        return m_state->register_accesses;
    }

    SInstTableType ContractRow(EMDQPDataType feed, uint32_t row) const override {
        SpinGuard g(m_state->model_lock);
        return Model().Row(feed, row);
    }
    bool TableDone(EMDQPDataType feed) const override {
        if (!ValidFeed(feed)) return false;
        SpinGuard g(m_state->model_lock);
        return Model().TableDone(feed);
    }

    void RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel) override {
        SpinGuard g(m_state->model_lock);
        Model().RaiseEvent(d0, d1, d2, d3, channel);
    }
    void RaiseTimeout(int64_t wall_seconds) override {
        SpinGuard g(m_state->model_lock);
        Model().RaiseTimeout(wall_seconds);
    }

    void Advance() override {
        const int64_t now = Clock().MonotonicNs();
        SpinGuard g(m_state->model_lock);
        Model().Advance(now, *this);
    }

    // ---- CardBackend ---------------------------------------------------------
    uint32_t HostRead(uint32_t reg) override {
        SpinGuard g(m_state->model_lock);
        if (MovesWithTime(reg)) Model().Advance(Clock().MonotonicNs(), *this);
        const uint32_t value = Model().HostRead(reg, Clock());
        if (m_record) m_accesses.push_back(RegAccess{reg, value, false});
        return value;
    }
    void HostWrite(uint32_t reg, uint32_t value) override {
        SpinGuard g(m_state->model_lock);
        Model().HostWrite(reg, value, Clock());
        if (m_record) m_accesses.push_back(RegAccess{reg, value, true});
    }
    void LockCore() override { SpinLock(m_state->core_lock); }
    void UnlockCore() override { SpinUnlock(m_state->core_lock); }

    int Poll(int channel, enyx_hw_a2c_handler handler, void* opaque) override {
        const int64_t now = Clock().MonotonicNs();
        int batch;
        {
            SpinGuard g(m_state->model_lock);
            Model().Advance(now, *this);
            batch = m_state->options.poll_batch;
        }
        // Handed over outside the model lock: handlers write registers.
        return Model().ConsumeA2c(channel, batch, handler, opaque);
    }
    bool SendC2a(int channel, const void* data, uint32_t size) override {
        if (channel < 0 || channel >= kCardChannels) return false;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> lock(m_c2aMutex);
        if (m_c2a[channel].size() >= kMaxQueuedC2a) return false;
        m_c2a[channel].emplace_back(bytes, bytes + size);
        return true;
    }
    uint32_t A2cMtu() const override {
        SpinGuard g(m_state->model_lock);
        return m_state->options.a2c_mtu;
    }
    uint32_t C2aMtu() const override {
        SpinGuard g(m_state->model_lock);
        return m_state->options.c2a_mtu;
    }
    uint16_t ChannelMask() const override {
        SpinGuard g(m_state->model_lock);
        return m_state->options.channel_mask;
    }

  private:
    explicit InProcessCard(CardState* state) : m_state(state) {}

    static bool ValidFeed(int feed) { return feed >= 0 && feed < FEED_COUNT; }
    // Registers a card running on its own keeps moving between polls; a host
    // that samples them without polling (the start-up traffic check) must
    // see them move here too.
    static bool MovesWithTime(uint32_t reg) {
        return reg == FUTURE2_INST_PKT_CNT || reg == ENERGY2_INST_PKT_CNT || reg == FUTURE4_INST_PKT_CNT ||
               reg == ENERGY4_INST_PKT_CNT || (reg >= SHFE_LAST_TS_2PS && reg <= INE_LAST_TS_4PS);
    }
    CardModel Model() const { return CardModel(*m_state); }

    // Called by the model with the model lock held.
    const std::vector<Frame>& SnapshotFrames(EMDQPDataType feed) override {
        if (m_replaySet[feed]) return m_replay[feed];
        if (!m_builtValid[feed]) {
            const CardOptions& options = m_state->options;
            m_built[feed] = BuildSnapshotFrames(CurrentUniverse(), feed, EndpointFor(options, feed),
                                                options.snapshot[feed]);
            m_builtValid[feed] = true;
        }
        return m_built[feed];
    }
    // The built-in universe unless one was set; built on first need.
    const Universe& CurrentUniverse() {
        if (!m_universeSet) {
            m_universe = Universe::BuiltIn();
            m_universeSet = true;
        }
        return m_universe;
    }
    void InvalidateFrames() {
        for (int feed = 0; feed < FEED_COUNT; ++feed) {
            m_builtValid[feed] = false;
            m_built[feed].clear();
        }
    }

    CardState* m_state;
    // Guarded by the model lock.
    Universe m_universe;
    bool m_universeSet = false;
    std::vector<Frame> m_replay[FEED_COUNT];
    bool m_replaySet[FEED_COUNT] = {false, false, false, false};
    std::vector<Frame> m_built[FEED_COUNT];
    bool m_builtValid[FEED_COUNT] = {false, false, false, false};
    bool m_record = false;
    std::vector<RegAccess> m_accesses;
    // Guarded by m_c2aMutex.
    std::mutex m_c2aMutex;
    std::deque<std::vector<uint8_t>> m_c2a[kCardChannels];
};

// ---- registry ----------------------------------------------------------------

std::atomic<CardBackend*> g_cards[kMaxCards];
std::mutex g_cardsMutex;

// The seam for a card served by a running vexo-card-sim daemon: attach to its
// shared-memory segment for this index. Not there yet, so every card is
// in-process.
CardBackend* AttachDaemonCard(int /*accelerator_index*/) { return nullptr; }

}  // namespace

void SetClock(vexo::IClock* clock) { g_clock.store(clock, std::memory_order_release); }

vexo::IClock& Clock() {
    vexo::IClock* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : SystemClockInstance();
}

CardBackend& Backend(int accelerator_index) {
    if (accelerator_index < 0 || accelerator_index >= kMaxCards) {
        std::fprintf(stderr, "vexosim: no card at accelerator index %d\n", accelerator_index);
        std::abort();
    }
    std::atomic<CardBackend*>& slot = g_cards[accelerator_index];
    if (CardBackend* card = slot.load(std::memory_order_acquire)) return *card;
    std::lock_guard<std::mutex> lock(g_cardsMutex);
    CardBackend* card = slot.load(std::memory_order_relaxed);
    if (card == nullptr) {
        card = AttachDaemonCard(accelerator_index);
        if (card == nullptr) card = InProcessCard::Create();
        if (card == nullptr) {
            std::fprintf(stderr, "vexosim: cannot allocate the card state\n");
            std::abort();
        }
        slot.store(card, std::memory_order_release);
    }
    return *card;
}

Card& GetCard(int accelerator_index) { return Backend(accelerator_index); }

void ResetCards() {
    std::lock_guard<std::mutex> lock(g_cardsMutex);
    for (std::atomic<CardBackend*>& slot : g_cards) delete slot.exchange(nullptr);
}

}  // namespace vexosim
