// The control interface of the simulated card: what tests, tools and the
// vexo-card-sim daemon use to set a card up, drive it and look inside it.
// The library itself never includes this header; it only sees the hardware
// C API of platform/enyx_hw.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "common/FpgaStructCommon.h"
#include "include/Clock.h"
#include "sim/Exchange.h"

namespace vexosim {

// ---- time: the simulator's clock (system clock by default) -----------------
void SetClock(vexo::IClock* clock);
vexo::IClock& Clock();

// ---- failure injection in the hardware C API -------------------------------
enum class Call : int {
    FilterCreate,
    FilterSetIndex,
    FilterSetName,
    EnumerateAccelerators,
    AcceleratorGet,
    EnumerateMmios,
    MmioCreate,
    EnumerateCores,
    CoreTreeGetRoot,
    CoreEnumerate,
    Write,
    Read,
    EnumerateA2c,
    A2cCreate,
    EnumerateC2a,
    C2aCreate,
    A2cGetMtu,
    C2aGetMtu,
    C2aSend,
    Poll,
    Count_
};
// The next `times` calls of `call` fail the way that call reports failure
// (NULL, -1 or non-zero), with errno set to `err`.
void FailNext(Call call, int times = 1, int err = EIO);
// The next `times` calls of an enumeration return `count` (0, 2, ...) instead.
void ForceCount(Call call, long count, int times = 1);
void ClearFaults();
// How often `call` was made since the last ResetCallCounts.
long CallCount(Call call);
void ResetCallCounts();

// ---- the card --------------------------------------------------------------
struct CardOptions {
    uint32_t compile_date = 0x20260430;
    uint32_t compile_ver = 0x01010121;
    uint32_t hw_version = 0x20260420;  // read at EVENT_MODEL_SEL
    uint32_t version_verdict = 1;      // VERSION_CHECK_RESULT after a SOFT_VERSION write
    int64_t hbm2_ready_after_us = 1000000;  // after GLOBAL_RST; negative: never ready
    uint32_t hbm2_not_ready_value = 2;
    bool send_hbm2_event = true;       // a DMA_EVENT with event_data2 bit 0 on channel 0 once ready
    int poll_batch = 1;                // messages a poll hands over at most
    uint32_t a2c_mtu = 65536;
    uint32_t c2a_mtu = 4096;
    uint16_t channel_mask = 0xFFFF;    // channels that have a stream pair
    size_t ring_slots = 4096;          // messages each a2c ring holds
    // The exchange's snapshot service, per feed (EMDQPDataType order).
    uint16_t snap_port[4] = {33022, 22000, 33022, 22000};
    int16_t topic_id[4] = {1000, 1101, 5000, 5101};
    SnapshotOptions snapshot[4];
    double quote_rate = 1000;          // quotes per second once started; 0: as fast as the rings take
};

class Card {
public:
    virtual ~Card() = default;

    virtual void Configure(const CardOptions& options) = 0;
    virtual CardOptions Options() const = 0;
    // Power-on state: every register, table and ring cleared, options kept.
    virtual void PowerCycle() = 0;

    // Exchange side.
    virtual void SetUniverse(const Universe& universe) = 0;
    virtual Universe GetUniverse() const = 0;
    // Snapshot frames of a feed come from these instead of the encoder.
    virtual void SetReplayFrames(EMDQPDataType feed, const std::vector<Frame>& frames) = 0;

    // DMA. Messages are whole: envelope included.
    virtual bool InjectA2c(int channel, const void* msg, size_t len) = 0;  // false when the ring is full
    virtual size_t PendingA2c(int channel) const = 0;
    virtual std::vector<std::vector<uint8_t>> TakeC2a(int channel) = 0;
    virtual uint64_t MessagesSent(int channel) const = 0;  // a2c messages handed to the host
    virtual void SetPollBatch(int messages) = 0;

    // Registers, as the host sees them, without side effects.
    virtual uint32_t Reg(uint32_t reg) const = 0;
    // Sets a register's value (counters, last-update times) for a test.
    virtual void SetReg(uint32_t reg, uint32_t value) = 0;
    struct RegAccess {
        uint32_t reg;
        uint32_t value;
        bool write;
    };
    // Host accesses in order, while recording is on (off by default).
    virtual void RecordAccesses(bool on) = 0;
    virtual std::vector<RegAccess> Accesses() const = 0;
    virtual void ClearAccesses() = 0;
    virtual uint64_t RegisterAccessCount() const = 0;  // reads and writes since power-on

    // Contract tables.
    virtual SInstTableType ContractRow(EMDQPDataType feed, uint32_t row) const = 0;
    virtual bool TableDone(EMDQPDataType feed) const = 0;  // INST_TABLE_DONE received since the last reset

    // Events, as DMA_EVENT messages on channel 0 (or another channel).
    virtual void RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel = 0) = 0;
    // Feed silence: set the four last-update registers to `wall_seconds`, then
    // raise the time-out event.
    virtual void RaiseTimeout(int64_t wall_seconds) = 0;

    // Moves the card forward to the clock's now; the in-process poll does this itself.
    virtual void Advance() = 0;
};

// The card of an accelerator index: attached to a running vexo-card-sim
// daemon for that index, or an in-process card created on first use.
Card& GetCard(int accelerator_index = 0);
// Drops every in-process card (tests).
void ResetCards();

}  // namespace vexosim
