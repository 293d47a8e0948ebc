// What the two hostings of the card model share: the exchange-side frame
// source, and a CardBackend over a CardState wherever it lives (private
// memory, or a shared-memory segment served by vexo-card-sim). Internal to
// libenyx_hw_sim.
#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/CardBackend.h"
#include "sim/CardModel.h"

namespace vexosim {

// Where each feed's snapshot connection runs: the configured service port and
// topic, one server address per feed, and card ports 16 apart, because a
// connection that the fault plan resets comes back on the next card port and
// must not land on another feed's.
FeedEndpoint EndpointFor(const CardOptions& options, EMDQPDataType feed);

// The snapshot frames a hosting process serves: replayed frames where set,
// else frames encoded from the universe (built-in unless set) with the
// card's options, built on first need. Called with the model lock held, like
// every operation here; `state` is read for its options only.
class ExchangeFrames final : public IFrameSource {
  public:
    explicit ExchangeFrames(const CardState& state) : m_state(state) {}

    const std::vector<Frame>& SnapshotFrames(EMDQPDataType feed) override;
    const QuoteTape* Tape() override { return m_tape.get(); }
    // Quotes to replay from now on (null: made-up quotes again).
    void SetTape(std::shared_ptr<const QuoteTape> tape) { m_tape = std::move(tape); }
    const Universe& CurrentUniverse();
    void SetUniverse(const Universe& universe);
    void SetReplay(EMDQPDataType feed, const std::vector<Frame>& frames);
    void ClearReplay(EMDQPDataType feed);
    // The options changed: encoded frames are built again on next need.
    void Invalidate();

  private:
    const CardState& m_state;
    Universe m_universe;
    bool m_universeSet = false;
    std::vector<Frame> m_replay[FEED_COUNT];
    bool m_replaySet[FEED_COUNT] = {false, false, false, false};
    std::vector<Frame> m_built[FEED_COUNT];
    bool m_builtValid[FEED_COUNT] = {false, false, false, false};
    std::shared_ptr<const QuoteTape> m_tape;
};

// What belongs to the process whatever the hosting: the c2a queues it sent
// into and the record of its own register accesses. Thread-safe.
class ProcessSide {
  public:
    bool SendC2a(int channel, const void* data, uint32_t size);
    std::vector<std::vector<uint8_t>> TakeC2a(int channel);
    void ClearC2a();

    void Record(bool on);
    // Adds the access when recording is on: one relaxed load when it is off.
    void Add(uint32_t reg, uint32_t value, bool write) {
        if (m_record.load(std::memory_order_relaxed)) AddLocked(reg, value, write);
    }
    std::vector<Card::RegAccess> Accesses() const;
    void ClearAccesses();

  private:
    void AddLocked(uint32_t reg, uint32_t value, bool write);

    mutable std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_c2a[kCardChannels];
    std::atomic<bool> m_record{false};
    std::vector<Card::RegAccess> m_accesses;
};

// A card whose state the caller placed somewhere and whose model runs in
// this process, under `model_lock` (a word of the caller's: the state's own
// for an in-process card, a private one of the daemon that serves a shared
// card). The derived hosting says who moves the card in time and who holds
// the exchange side.
class HostedCard : public CardBackend {
  public:
    void Configure(const CardOptions& options) override;
    CardOptions Options() const override;
    void PowerCycle() override;

    bool InjectA2c(int channel, const void* msg, size_t len) override;
    size_t PendingA2c(int channel) const override;
    std::vector<std::vector<uint8_t>> TakeC2a(int channel) override;
    uint64_t MessagesSent(int channel) const override;
    uint64_t DroppedA2c(int channel) const override;
    uint64_t ShortfallA2c(int channel) const override;
    void SetPollBatch(int messages) override;

    uint32_t Reg(uint32_t reg) const override;
    void SetReg(uint32_t reg, uint32_t value) override;
    uint32_t WrittenReg(uint32_t reg) const override;
    bool CoreLocked() const override;
    void RecordAccesses(bool on) override;
    std::vector<RegAccess> Accesses() const override;
    void ClearAccesses() override;
    uint64_t RegisterAccessCount() const override;
    AccessViolations Violations() const override;

    SInstTableType ContractRow(EMDQPDataType feed, uint32_t row) const override;
    bool TableDone(EMDQPDataType feed) const override;

    void RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel) override;
    void RaiseTimeout(int64_t wall_seconds) override;
    void Advance() override;

    int HostRead(uint32_t reg, uint64_t token, uint32_t& value) override;
    int HostWrite(uint32_t reg, uint64_t token, uint32_t value) override;
    int LockCore(uint64_t& token) override;
    int UnlockCore(uint64_t token) override;
    int Poll(int channel, enyx_hw_a2c_handler handler, void* opaque) override;
    bool SendC2a(int channel, const void* data, uint32_t size) override;
    uint32_t A2cMtu() const override;
    uint32_t C2aMtu() const override;
    uint16_t ChannelMask() const override;
    uint32_t AccessCostNs(bool write) const override;

  protected:
    HostedCard(CardState* state, uint32_t* model_lock, uint64_t* core_lease)
        : m_state(state), m_modelLock(model_lock), m_coreLease(core_lease) {}

    static bool ValidFeed(int feed) { return feed >= 0 && feed < FEED_COUNT; }
    CardModel Model() const { return CardModel(*m_state); }
    CardState& State() const { return *m_state; }
    uint32_t& ModelLock() const { return *m_modelLock; }

    // The clock the model's time-dependent registers and writes read.
    virtual vexo::IClock& ModelClock() const = 0;
    // Whether this process moves the card in time on polls, on Advance and
    // on host samples of registers that move by themselves.
    virtual bool AdvancesHere() const = 0;
    // Moves the card to `mono_now`; called with the model lock held, and
    // only when AdvancesHere().
    virtual void AdvanceHeld(int64_t mono_now) = 0;
    // Called with the model lock held after the options changed.
    virtual void OptionsChangedHeld() = 0;
    // Whether other processes share the state: a power cycle then keeps the
    // lock words and the rings, whose other ends they hold.
    virtual bool SharedState() const = 0;

  private:
    // Registers a card running on its own keeps moving between polls; a host
    // that samples them without polling (the start-up traffic check) must
    // see them move here too.
    static bool MovesWithTime(uint32_t reg);
    // Whether an access with `token` may go ahead: no hold claimed, or the
    // hold is still the lock's.
    bool HoldValid(uint64_t token) const;

    CardState* m_state;
    uint32_t* m_modelLock;
    uint64_t* m_coreLease;
    ProcessSide m_process;
    // The consumer side of each ring, used by the one thread polling that
    // channel; taken afresh from the ring after a power cycle cleared it.
    A2cCursor m_cursors[kCardChannels];
    uint32_t m_cursorEpoch[kCardChannels] = {};
    std::atomic<uint32_t> m_ringEpoch{0};
};

}  // namespace vexosim
