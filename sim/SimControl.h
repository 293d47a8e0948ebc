// The control interface of the simulated card: what tests, tools and the
// vexo-card-sim daemon use to set a card up, drive it and look inside it.
// The library itself never includes this header; it only sees the hardware
// C API of platform/enyx_hw.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "common/FpgaStructCommon.h"
#include "include/Clock.h"
#include "sim/Exchange.h"

namespace vexosim {

struct QuoteTape;  // sim/QuoteReplay.h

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
    CoreReset,
    CoreLock,
    CoreUnlock,
    Count_
};
// The next `times` calls of `call` fail the way that call reports failure
// (NULL, -1 or non-zero), with errno set to `err`. A failed call has no
// other effect (a failed CoreLock takes no lock).
void FailNext(Call call, int times = 1, int err = EIO);
// The same, once the next `after` calls of `call` have succeeded: the
// failure lands on one chosen access of a longer sequence.
void FailAfter(Call call, long after, int times = 1, int err = EIO);
// The next `times` calls of an enumeration return `count` (0, 2, ...) instead,
// and fill no descriptor, so there is nothing to free.
void ForceCount(Call call, long count, int times = 1);
void ClearFaults();
// How often `call` was made since the last ResetCallCounts.
long CallCount(Call call);
void ResetCallCounts();

// ---- the card --------------------------------------------------------------
// Behaviour the register map leaves to the card:
// - GLOBAL_RST (any non-zero value) clears the contract tables and their
//   INST_TABLE_DONE marks, SHFE_INST_CNT/INE_INST_CNT, LOGICAL_START_*,
//   GLOBAL_DMA_DIRECT (the snapshot phase), the multicast group and packet
//   number registers, and starts the HBM2 timer. Everything else keeps its
//   value: CONFIG_CRC (the configuration the card was brought up with), the
//   routes, the modes, the packet and event counters, the last-update times.
//   At power-on the memory counts as ready (unless hbm2_ready_after_us < 0)
//   and no memory-ready event is sent.
// - Access directions follow the register map. A host read of a write-only
//   register returns 0 (the card drives nothing back), a host write to a
//   read-only register changes nothing; both are counted (AccessViolations).
//   Registers the map does not name read back what was written. The
//   observers (Reg, WrittenReg) still show the stored values.
// - VERSION_CHECK_RESULT: 0 until SOFT_VERSION is written after power-on or
//   GLOBAL_RST; then 2 when the word written is below min_soft_version, else
//   1 (forced_verdict >= 0 replaces that verdict).
// - GLOBAL_DMA_DIRECT: bit f (EMDQPDataType order) lets feed f's snapshot
//   through while the feed has a usable multicast group (address neither 0
//   nor 255.255.255.255, port not 0; group A or B) and all four network
//   routes have usable destination and source addresses and ports; a set
//   bit restarts that feed's frames from the first. 15 opens the phase for
//   all, 0 closes it. Frames wait for room on channel 0; none is lost.
// - Snapshot frames come from SetReplayFrames, or from BuildSnapshotFrames
//   with the card's universe (Universe::BuiltIn() unless set) and an
//   endpoint: DefaultEndpoint(feed) with server_port snap_port[feed],
//   topic_id topic_id[feed] and card_port kCardPortBase + kCardPortStride *
//   feed (a reset connection comes back one port higher).
// - The contract-table access protocol: a store is WRITE_DATA then
//   WRITE_ADDR, a read READ_ADDR then READ_DATA, a load ends with
//   WRITE_DATA = 1 then INST_TABLE_DONE. Table addresses beyond the table are
//   ignored (a read there gives 0). Every departure is counted: see
//   AccessViolations.
// - Quotes: once a rate is started, for each of its feeds whose table load
//   was closed by INST_TABLE_DONE since the last reset and which has a usable
//   multicast group, every row below its feed's count register whose inst_id
//   is not empty, round-robin in feed then row order,
//   at quote_rate per second in all (at most 1024 per Advance; a backlog
//   beyond that is dropped, and counted for each of its channels:
//   ShortfallA2c). A quote goes to every channel n of channel_mask
//   whose bit n is set in word 0 together with bit 31; a full ring loses it
//   (DroppedA2c). With quote_rate 0 a quote that no subscribed ring can take
//   ends the Advance and its row is passed over. Record fields: inst_no the
//   row, update_time wall seconds, update_milli_sec their milliseconds, type
//   the feed (EMDQPDataType), change_no the row's plus the quotes so far,
//   last_px the row's last price (or mid, or limit middle) moving by whole
//   ticks within the limit prices, bids and asks one tick apart around it,
//   volume and turnover growing, max_inst_no the feed's MAX_INST_NO register,
//   last_tick_flag set on the quote of the feed's last instrument of each
//   round, for the channels whose bit is set in LAST_TICK_CHANNEL. Each quote
//   adds 1 to the feed's packet counter (subscribed or not) and sets the
//   feed's last-update register to update_time.
// - In-process the card moves to the clock's now on every poll, on Advance,
//   and on host reads of the packet counters and last-update registers (a
//   host samples those without polling, as at start-up). The observers
//   (PendingA2c, Reg, ...) do not move it: a test that moves the clock and
//   then looks without polling calls Advance first. A card served by a
//   daemon moves on its own (see below).
// - EVENT_CNT counts the events raised through RaiseEvent/RaiseTimeout, not
//   the memory-ready notice. Price-error bits of event_data1 whose bit is
//   clear in PRICE_PROTECT_EVENT_MASK (0 until written) are removed; an event
//   left without any bit is neither sent nor counted.
// Departures from the register map's directions and from the contract-table
// access protocol, counted since power-on (GLOBAL_RST keeps them). A host
// that brings the card up correctly makes none.
struct AccessViolations {
    uint64_t read_of_write_only;    // a host read of a register the map marks W
    uint64_t write_to_read_only;    // a host write to a register the map marks R
    uint64_t store_without_data;    // WRITE_ADDR with no WRITE_DATA since the last store
    uint64_t data_without_address;  // WRITE_DATA left unstored when the next table read or a start came
    uint64_t write_outside_table;   // a WRITE_ADDR beyond the table that is not INST_TABLE_DONE
    uint64_t read_outside_table;    // a READ_ADDR beyond the table
    uint64_t read_without_address;  // READ_DATA with no READ_ADDR since the reset
    uint64_t done_without_data1;    // INST_TABLE_DONE after a WRITE_DATA other than 1
    uint64_t load_without_end;      // a rate started while a feed's loaded table lacks INST_TABLE_DONE
    uint64_t Total() const {
        return read_of_write_only + write_to_read_only + store_without_data + data_without_address +
               write_outside_table + read_outside_table + read_without_address + done_without_data1 +
               load_without_end;
    }
};

const uint16_t kCardPortBase = 50000;
const uint16_t kCardPortStride = 16;

// Events the card raises by itself, by plan. The time of a lost-packet,
// price or time-out event counts from the first logical start since power-on
// (each fires once; a bring-up again does not rearm it); the memory-ready
// time counts from every GLOBAL_RST and replaces hbm2_ready_after_us.
// Event words, feed f in EMDQPDataType order: lost on group A sets
// event_data0 bit 7 + 8f, lost on group B event_data3 bit f, a price error
// the feed's bits (0 to 15, as 0xF << 8f) of event_data1 under the price
// mask, a time-out event_data0 bit 6 + 8f of every silent feed after setting
// each feed's last-update register to its own time.
enum class PlannedKind : uint32_t { LostA, LostB, PriceError, Timeout, MemoryReady };
struct PlannedEvent {
    int64_t at_us = 0;  // after the logical start (MemoryReady: after GLOBAL_RST)
    PlannedKind kind = PlannedKind::LostA;
    uint32_t feed = 0;  // LostA, LostB, PriceError
    uint32_t bits = 0;  // PriceError: which of the feed's four bits
    // Timeout: how long each feed has been silent, seconds before the event
    // (0: not silent), EMDQPDataType order.
    uint32_t silent_s[FEED_COUNT] = {0, 0, 0, 0};
};
constexpr int kMaxPlannedEvents = 16;
struct EventPlan {
    int count = 0;
    PlannedEvent events[kMaxPlannedEvents];
};
// The plan's text, one event a line: "<seconds> <kind> <values>", '#' starts
// a comment. Kinds: "lost-a FEED", "lost-b FEED", "price FEED BITS" (BITS 1
// to 15, hex 0x... or decimal), "timeout S0 S1 S2 S3" (seconds of silence of
// shfe2ps, shfe4ps, ine2ps, ine4ps; 0 for a feed not silent), "memory-ready"
// (seconds after the reset). Seconds may have a fraction (2.5). False, with
// "<line>: <what is wrong>" in `error`, on bad text or too many events.
bool ParseEventPlan(const std::string& text, EventPlan& plan, std::string& error);

struct CardOptions {
    uint32_t compile_date = 0x20260430;
    uint32_t compile_ver = 0x01010121;
    uint32_t hw_version = 0x20260420;  // read at EVENT_MODEL_SEL
    // The lowest SOFT_VERSION word (first dotted component in bits 31..24)
    // the card takes: a lower one gets verdict 2, any other verdict 1.
    uint32_t min_soft_version = 0x01010100;
    // VERSION_CHECK_RESULT after a SOFT_VERSION write, forced (negative: the
    // verdict follows from the version written).
    int64_t forced_verdict = -1;
    int64_t hbm2_ready_after_us = 1000000;  // after GLOBAL_RST; negative: never ready
    uint32_t hbm2_not_ready_value = 2;
    bool send_hbm2_event = true;  // a DMA_EVENT with event_data2 bit 0 on channel 0 once ready
    int poll_batch = 16;          // messages a poll hands over at most: several at once, as a card's DMA does
    // Messages at odd addresses in the DMA buffer (packed, not 8-aligned).
    bool unaligned_messages = false;
    uint32_t a2c_mtu = 65536;
    uint32_t c2a_mtu = 4096;
    uint16_t channel_mask = 0xFFFF;  // channels that have a stream pair
    size_t ring_slots = 4096;        // messages each a2c ring holds
    // The exchange's snapshot service, per feed (EMDQPDataType order).
    uint16_t snap_port[4] = {33022, 22000, 33022, 22000};
    int16_t topic_id[4] = {1000, 1101, 5000, 5101};
    SnapshotOptions snapshot[4];
    double quote_rate = 1000;  // quotes per second once started; 0: as fast as the rings take
    EventPlan events;
    // What one host register access costs, in nanoseconds: a read is a round
    // trip over the bus, a posted write much less. The hardware C API charges
    // it to the simulator's clock after each access, under the caller's core
    // lock: a step of a virtual clock, a busy wait on the system clock. 0 (the
    // default) costs nothing. A served card charges every attached process.
    uint32_t mmio_read_ns = 0;
    uint32_t mmio_write_ns = 0;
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
    // Back to the encoder for that feed.
    virtual void ClearReplayFrames(EMDQPDataType feed) = 0;
    // Quotes replayed in place of made-up ones (null: made-up ones again),
    // from the logical start of the next bring-up: set it before one; see
    // QuoteReplay.h. An in-process card only: false for a card served by a
    // daemon, whose --replay-quotes sets it.
    virtual bool SetQuoteTape(std::shared_ptr<const QuoteTape> tape) {
        (void)tape;
        return false;
    }

    // DMA. Messages are whole: envelope included.
    virtual bool InjectA2c(int channel, const void* msg, size_t len) = 0;  // false when the ring is full
    virtual size_t PendingA2c(int channel) const = 0;
    virtual std::vector<std::vector<uint8_t>> TakeC2a(int channel) = 0;
    virtual uint64_t MessagesSent(int channel) const = 0;  // a2c messages handed to the host
    virtual uint64_t DroppedA2c(int channel) const = 0;    // a2c messages lost to a full ring
    // Quotes for the channel that were due at the paced rate and that the
    // card never produced, because it fell behind (more than one Advance's
    // share late).
    virtual uint64_t ShortfallA2c(int channel) const = 0;
    virtual void SetPollBatch(int messages) = 0;

    // Registers, as the host sees them, without side effects.
    virtual uint32_t Reg(uint32_t reg) const = 0;
    // Sets a register's value (counters, last-update times) for a test.
    // Registers whose reads the card computes (COMPILE_*, EVENT_MODEL_SEL,
    // VERSION_CHECK_RESULT, HBM2_STATUS, *_READ_DATA) keep reading that way.
    virtual void SetReg(uint32_t reg, uint32_t value) = 0;
    // The value last written (by the host or SetReg), whatever a read returns.
    virtual uint32_t WrittenReg(uint32_t reg) const = 0;
    // Whether some host holds the card's core lock.
    virtual bool CoreLocked() const = 0;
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
    virtual AccessViolations Violations() const = 0;   // since power-on

    // Contract tables.
    virtual SInstTableType ContractRow(EMDQPDataType feed, uint32_t row) const = 0;
    virtual bool TableDone(EMDQPDataType feed) const = 0;  // INST_TABLE_DONE received since the last reset

    // Events, as DMA_EVENT messages on channel 0 (or another channel).
    virtual void RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel = 0) = 0;
    // Feed silence: set the four last-update registers to `wall_seconds`, then
    // raise the time-out event.
    virtual void RaiseTimeout(int64_t wall_seconds) = 0;

    // Moves the card forward to the clock's now; the in-process poll does this
    // itself. Nothing on a card attached to a daemon: the daemon moves it.
    virtual void Advance() = 0;

    // The vexo-card-sim daemon this card is attached to; 0 for an in-process card.
    virtual int DaemonPid() const = 0;
};

// The card of an accelerator index: attached to a running vexo-card-sim
// daemon for that index, or an in-process card created on first use. The
// choice is made once, at the first use of the index in this process (the
// hardware C API's accelerator lookup, or GetCard), and holds until
// ResetCards.
Card& GetCard(int accelerator_index = 0);
// Drops every card of this process: in-process cards are freed, attached
// ones detached (the daemon's card goes on). The next use chooses again.
void ResetCards();

// ---- the vexo-card-sim daemon ---------------------------------------------
// A daemon serves the card of one accelerator index from a POSIX
// shared-memory segment named SegmentName(index), mode 0600: a header (magic,
// layout version, sizes, the daemon's pid and process start time, a
// heartbeat the daemon renews at every step of its thread) and the card's state.
// Hosting of an attached card:
// - the daemon's thread alone moves the card in time: the memory-ready
//   event, the snapshot frames (the exchange side lives in the daemon, which
//   serves the frames of its universe and fault plan when a host opens the
//   snapshot phase) and the quotes, on the system clock;
// - each channel's a2c ring has the card as its one producer (the daemon,
//   or a control call such as InjectA2c or RaiseEvent in any process, always
//   under the card's lock) and the process that opened that channel's a2c
//   stream as its one consumer; a second process opening the same channel is
//   refused (EBUSY) while the first lives. A poll only consumes;
// - the daemon alone runs the model: register accesses and the control
//   calls below are posted to it through a request slot of the calling
//   process and answered, bounded (kHostWaitNs) and interruptible by a
//   signal; a daemon that ended, stopped or was replaced fails them, and
//   the channel's polls, with ENODEV or ESTALE (ETIMEDOUT while its
//   heartbeat is late);
// - the c2a queues (TakeC2a) and access recording (RecordAccesses,
//   Accesses) are per process: each sees its own sends and accesses.
//   RegisterAccessCount counts every process's accesses;
// - SetUniverse, SetReplayFrames and ClearReplayFrames are refused with a
//   message on stderr: the daemon's command line sets its exchange side.
//   GetUniverse loads the universe the daemon named in its header;
// - PowerCycle clears the card but leaves the rings (other processes
//   consume them) and the lock words;
// - the core lock is a lease in the segment's header: a holder that keeps
//   it for kCoreLeaseNs, or that died, is taken over by the next waiter,
//   and the old holder's later accesses are refused (ENOLCK).
// A segment whose header does not validate, whose daemon process is gone,
// or whose heartbeat is older than kDaemonStaleNs is not attached (the
// process gets an in-process card, with a line on stderr), and a new daemon
// for that index replaces it. A process stays attached to the segment it
// mapped: after its daemon stops, its polls fail as said above.
const int64_t kDaemonStaleNs = 2000000000;

// "/vexo_card_sim_<index>", or "/vexo_card_sim_<ns>_<index>" when the
// environment sets VEXO_SIM_NAMESPACE=<ns> (characters other than letters and
// digits become '_'), so that separate builds on one host never share a card.
std::string SegmentName(int accelerator_index);

struct DaemonInfo {
    int pid = 0;
    std::string segment;   // SegmentName(index)
    std::string universe;  // "builtin", or the CSV file the daemon loaded
};
// Whether a live daemon serves the accelerator index now.
bool FindDaemon(int accelerator_index, DaemonInfo* info = nullptr);

}  // namespace vexosim
