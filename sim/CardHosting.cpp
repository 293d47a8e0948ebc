#include "sim/CardHosting.h"

#include <iterator>

#include "common/FpgaRegisterCommon.h"

namespace vexosim {

namespace {

constexpr size_t kMaxQueuedC2a = 4096;

}  // namespace

FeedEndpoint EndpointFor(const CardOptions& options, EMDQPDataType feed) {
    FeedEndpoint endpoint = DefaultEndpoint(feed);
    endpoint.server_port = options.snap_port[feed];
    endpoint.topic_id = options.topic_id[feed];
    endpoint.card_port = static_cast<uint16_t>(kCardPortBase + kCardPortStride * feed);
    return endpoint;
}

// ---- ExchangeFrames -----------------------------------------------------------

const std::vector<Frame>& ExchangeFrames::SnapshotFrames(EMDQPDataType feed) {
    if (m_replaySet[feed]) return m_replay[feed];
    if (!m_builtValid[feed]) {
        const CardOptions& options = m_state.options;
        m_built[feed] =
            BuildSnapshotFrames(CurrentUniverse(), feed, EndpointFor(options, feed), options.snapshot[feed]);
        m_builtValid[feed] = true;
    }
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
    Invalidate();
}

void ExchangeFrames::SetReplay(EMDQPDataType feed, const std::vector<Frame>& frames) {
    m_replay[feed] = frames;
    m_replaySet[feed] = true;
}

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

// ---- HostedCard: control interface ---------------------------------------------

void HostedCard::Configure(const CardOptions& options) {
    SpinGuard g(m_state->model_lock);
    Model().SetOptions(options);
    OptionsChangedHeld();
}

CardOptions HostedCard::Options() const {
    SpinGuard g(m_state->model_lock);
    return m_state->options;
}

void HostedCard::PowerCycle() {
    {
        SpinGuard g(m_state->model_lock);
        const CardOptions options = m_state->options;
        Model().PowerOn(options, SharedState());
        m_accesses.clear();
    }
    std::lock_guard<std::mutex> lock(m_c2aMutex);
    for (auto& queue : m_c2a) queue.clear();
}

bool HostedCard::InjectA2c(int channel, const void* msg, size_t len) {
    if (msg == nullptr) return false;
    SpinGuard g(m_state->model_lock);
    if (len > m_state->options.a2c_mtu) return false;
    return Model().PushA2c(channel, msg, len);
}

size_t HostedCard::PendingA2c(int channel) const { return Model().PendingA2c(channel); }

std::vector<std::vector<uint8_t>> HostedCard::TakeC2a(int channel) {
    std::vector<std::vector<uint8_t>> out;
    if (channel < 0 || channel >= kCardChannels) return out;
    std::lock_guard<std::mutex> lock(m_c2aMutex);
    out.assign(std::make_move_iterator(m_c2a[channel].begin()),
               std::make_move_iterator(m_c2a[channel].end()));
    m_c2a[channel].clear();
    return out;
}

uint64_t HostedCard::MessagesSent(int channel) const { return Model().SentA2c(channel); }

uint64_t HostedCard::DroppedA2c(int channel) const { return Model().DroppedA2c(channel); }

void HostedCard::SetPollBatch(int messages) {
    SpinGuard g(m_state->model_lock);
    m_state->options.poll_batch = messages < 1 ? 1 : messages;
}

uint32_t HostedCard::Reg(uint32_t reg) const {
    const int64_t now = ModelClock().MonotonicNs();
    SpinGuard g(m_state->model_lock);
    return Model().Peek(reg, now);
}

void HostedCard::SetReg(uint32_t reg, uint32_t value) {
    SpinGuard g(m_state->model_lock);
    Model().Poke(reg, value);
}

uint32_t HostedCard::WrittenReg(uint32_t reg) const {
    SpinGuard g(m_state->model_lock);
    return Model().Stored(reg);
}

bool HostedCard::CoreLocked() const { return __atomic_load_n(&m_state->core_lock, __ATOMIC_ACQUIRE) != 0; }

void HostedCard::RecordAccesses(bool on) {
    SpinGuard g(m_state->model_lock);
    m_record = on;
}

std::vector<Card::RegAccess> HostedCard::Accesses() const {
    SpinGuard g(m_state->model_lock);
    return m_accesses;
}

void HostedCard::ClearAccesses() {
    SpinGuard g(m_state->model_lock);
    m_accesses.clear();
}

uint64_t HostedCard::RegisterAccessCount() const {
    SpinGuard g(m_state->model_lock);
    return m_state->register_accesses;
}

SInstTableType HostedCard::ContractRow(EMDQPDataType feed, uint32_t row) const {
    SpinGuard g(m_state->model_lock);
    return Model().Row(feed, row);
}

bool HostedCard::TableDone(EMDQPDataType feed) const {
    if (!ValidFeed(feed)) return false;
    SpinGuard g(m_state->model_lock);
    return Model().TableDone(feed);
}

void HostedCard::RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel) {
    SpinGuard g(m_state->model_lock);
    Model().RaiseEvent(d0, d1, d2, d3, channel);
}

void HostedCard::RaiseTimeout(int64_t wall_seconds) {
    SpinGuard g(m_state->model_lock);
    Model().RaiseTimeout(wall_seconds);
}

void HostedCard::Advance() {
    if (!AdvancesHere()) return;
    const int64_t now = ModelClock().MonotonicNs();
    SpinGuard g(m_state->model_lock);
    AdvanceHeld(now);
}

// ---- HostedCard: the host's side ------------------------------------------------

bool HostedCard::MovesWithTime(uint32_t reg) {
    return reg == FUTURE2_INST_PKT_CNT || reg == ENERGY2_INST_PKT_CNT || reg == FUTURE4_INST_PKT_CNT ||
           reg == ENERGY4_INST_PKT_CNT || (reg >= SHFE_LAST_TS_2PS && reg <= INE_LAST_TS_4PS);
}

uint32_t HostedCard::HostRead(uint32_t reg) {
    vexo::IClock& clock = ModelClock();
    SpinGuard g(m_state->model_lock);
    if (AdvancesHere() && MovesWithTime(reg)) AdvanceHeld(clock.MonotonicNs());
    const uint32_t value = Model().HostRead(reg, clock);
    if (m_record) m_accesses.push_back(RegAccess{reg, value, false});
    return value;
}

void HostedCard::HostWrite(uint32_t reg, uint32_t value) {
    vexo::IClock& clock = ModelClock();
    SpinGuard g(m_state->model_lock);
    Model().HostWrite(reg, value, clock);
    if (m_record) m_accesses.push_back(RegAccess{reg, value, true});
}

void HostedCard::LockCore() { SpinLock(m_state->core_lock); }

void HostedCard::UnlockCore() { SpinUnlock(m_state->core_lock); }

int HostedCard::Poll(int channel, enyx_hw_a2c_handler handler, void* opaque) {
    int batch;
    if (AdvancesHere()) {
        const int64_t now = ModelClock().MonotonicNs();
        SpinGuard g(m_state->model_lock);
        AdvanceHeld(now);
        batch = m_state->options.poll_batch;
    } else {
        // The consumer side takes no lock: another process advances the card.
        batch = __atomic_load_n(&m_state->options.poll_batch, __ATOMIC_RELAXED);
    }
    // Handed over outside the model lock: handlers write registers.
    return Model().ConsumeA2c(channel, batch, handler, opaque);
}

bool HostedCard::SendC2a(int channel, const void* data, uint32_t size) {
    if (channel < 0 || channel >= kCardChannels) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(m_c2aMutex);
    if (m_c2a[channel].size() >= kMaxQueuedC2a) return false;
    m_c2a[channel].emplace_back(bytes, bytes + size);
    return true;
}

uint32_t HostedCard::A2cMtu() const {
    SpinGuard g(m_state->model_lock);
    return m_state->options.a2c_mtu;
}

uint32_t HostedCard::C2aMtu() const {
    SpinGuard g(m_state->model_lock);
    return m_state->options.c2a_mtu;
}

uint16_t HostedCard::ChannelMask() const {
    SpinGuard g(m_state->model_lock);
    return m_state->options.channel_mask;
}

uint32_t HostedCard::AccessCostNs(bool write) const {
    const uint32_t& cost = write ? m_state->options.mmio_write_ns : m_state->options.mmio_read_ns;
    return __atomic_load_n(&cost, __ATOMIC_RELAXED);
}

}  // namespace vexosim
