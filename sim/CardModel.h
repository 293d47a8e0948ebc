// The simulated card as pure logic: one fixed, pointer-free, trivially
// copyable state (CardState) and the operations on it (CardModel). No
// threads, no allocation, no clock of its own: the hosting process passes the
// time in and keeps the exchange-side data (snapshot frames) outside the
// state, so that the same state can later sit in a shared-memory segment used
// by a daemon and the consumer processes.
//
// Concurrency: every CardModel operation except the ring consumer side
// (ConsumeA2c, PendingA2c, SentA2c) must run with `model_lock` held (see
// SpinLock). Each a2c ring is single-producer (the card, under the model
// lock) single-consumer (the one host thread polling that channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/FpgaDataType.h"
#include "common/FpgaStructCommon.h"
#include "include/Clock.h"
#include "interface/VexoShfeMdStruct.h"
#include "platform/enyx_hw.h"
#include "sim/QuoteReplay.h"
#include "sim/SimControl.h"

namespace vexosim {

constexpr int kCardChannels = CHANNEL_SIZE;
constexpr size_t kA2cRingBytes = size_t{1} << 20;
// Longest a2c message a ring takes, envelope included.
constexpr size_t kA2cMaxMessage = kA2cRingBytes / 4;
constexpr uint32_t kGlobalRegCount = 0x4000;     // 0x0000..0x3FFF
constexpr uint32_t kRateBlockRegCount = 0x3000;  // 0x1xxxx/0x2xxxx up to +0x2FFF
constexpr int kSparseRegCount = 256;             // anything outside those blocks
// Bounds the work of one Advance, so that a poll after a long clock jump
// returns promptly; the backlog beyond it is dropped, as a real card would.
constexpr uint32_t kMaxQuotesPerAdvance = 1024;
constexpr uint32_t kMaxFramesPerAdvance = 4096;

// A word used as a lock by threads of one process or of several processes
// sharing the state; it holds the holder's process id (0: free).
// Uncontended cost: one compare-and-swap. A waiter that finds the holding
// process gone (exited, killed, or a zombie) takes the lock over, so a
// process that dies holding it blocks the others only for a few
// milliseconds. What the dead holder guarded may be half-updated; every
// field of the state stays in range, so the card carries on.
void SpinLock(uint32_t& word);
bool SpinTryLock(uint32_t& word);
void SpinUnlock(uint32_t& word);
// This process's id as the lock words hold it.
uint32_t LockOwnerId();
// Whether process `pid` has ended (gone, or a zombie not yet reaped). False
// when that cannot be told (another user's process, no /proc).
bool ProcessGone(uint32_t pid);

class SpinGuard {
  public:
    explicit SpinGuard(uint32_t& word) : m_word(word) { SpinLock(m_word); }
    ~SpinGuard() { SpinUnlock(m_word); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

  private:
    uint32_t& m_word;
};

// One card-to-host ring: a byte ring of records, each an 8-byte header and
// the message; records are 8-aligned unless the card's options ask for
// unaligned messages. The header holds the message length, then the
// record's sequence number (the low 28 bits of msg_head when it was
// pushed) above 4 bits of padding after the message. A record that would
// straddle the end is preceded by a pad header (length kPadMarker, the next
// record's sequence number) and starts at offset 0, so a message is always
// contiguous and handed to the host in place. Indices are free-running
// counts, read and written with atomic operations.
//
// Each side keeps its own line: the producer caches the consumer's indices
// and reads them again only when the ring looks full; the consumer keeps
// its indices privately (A2cCursor) and publishes them once per poll. A
// consumer never takes its own indices back from the ring, so a damaged
// word of the ring can make it skip records but never hand one out twice.
struct alignas(64) A2cRing {
    uint64_t next_head;      // producer: bytes written, published or not
    uint64_t next_msg;       // producer: messages written, published or not
    uint64_t dropped;        // producer: messages refused for lack of room
    uint64_t shortfall;      // producer: quotes for this channel the card did not produce in time
    uint64_t tail_seen;      // producer: the consumer's tail as last read
    uint64_t msg_tail_seen;  // producer: the consumer's msg_tail as last read
    uint64_t streamed;       // producer: streaming stores since the last publication
    uint8_t pad0[8];
    // Stored once per Advance (or per message pushed outside one), read by
    // the consumer at every poll.
    uint64_t head;      // producer: bytes published
    uint64_t msg_head;  // producer: messages published
    uint8_t pad1[48];
    uint64_t tail;       // consumer: bytes released
    uint64_t msg_tail;   // consumer: messages released
    uint64_t sent;       // consumer: messages handed to the host
    uint64_t discarded;  // consumer: polls whose ring did not validate (their messages dropped)
    uint8_t pad2[32];
    uint8_t data[kA2cRingBytes];
};
static_assert(offsetof(A2cRing, head) == 64 && offsetof(A2cRing, tail) == 128,
              "the producer's own words, the published head and the consumer's words have a line each");

// The consumer's own copy of its ring indices, in its process's memory.
struct A2cCursor {
    uint64_t tail = 0;
    uint64_t msg_tail = 0;
    uint64_t sent = 0;
    uint64_t discarded = 0;
    bool ready = false;    // false: taken from the ring's published words at the next poll
    bool resync = false;   // after a discard: the next record's sequence number is taken as given
    bool damaged = false;  // the last poll found the ring damaged (a run of violations)
};

struct SparseReg {
    uint32_t reg;
    uint32_t value;
    uint32_t used;
};

// Latches of one feed's contract-table access registers.
struct TableAccess {
    uint32_t write_data;
    uint32_t read_addr;
    uint32_t done;           // INST_TABLE_DONE received since the last reset
    uint32_t bad_writes;     // addresses outside the table, or DONE without data 1
    uint32_t data_pending;   // WRITE_DATA written and not yet stored by WRITE_ADDR
    uint32_t read_addr_set;  // READ_ADDR written since the last reset
    uint32_t stores;         // words stored since the last reset
    uint32_t reserved;
};

struct SnapshotFeedState {
    uint32_t active;      // forwarding allowed (GLOBAL_DMA_DIRECT bit of the feed)
    uint32_t next_frame;  // index of the next frame to forward
    uint32_t finished;    // the whole frame list was forwarded since the last start
    uint32_t oversize;    // frames skipped: longer than the a2c MTU
};

struct QuoteGenState {
    uint32_t running;      // some feed has been started since the last reset
    uint32_t cursor_feed;  // next candidate row, in (feed, row) order
    uint32_t cursor_row;
    uint32_t replay_skipped;  // replayed records whose row held another instrument, since started_ns
    int64_t started_ns;       // monotonic time the rate is measured from
    uint64_t emitted;         // quotes accounted since started_ns (a replay: the tape's next quote)
    int64_t wall_minus_mono;  // wall clock minus monotonic clock, taken at start
};

struct CardState {
    uint32_t model_lock;  // guards everything below except the rings' consumer side
    uint32_t core_lock;   // the host's enyx_hw_core_lock
    uint64_t register_accesses;
    CardOptions options;

    uint32_t reset_seen;          // GLOBAL_RST written since power-on
    uint32_t hbm2_event_pending;  // the memory-ready event is still to be sent
    int64_t reset_mono_ns;        // time of the last GLOBAL_RST
    uint32_t soft_version_written;
    uint32_t sparse_overflow;  // writes lost: the sparse register table was full
    AccessViolations violations;

    uint32_t global_regs[kGlobalRegCount];
    uint32_t rate_regs[2][kRateBlockRegCount];
    SparseReg sparse[kSparseRegCount];

    TableAccess table_access[FEED_COUNT];
    SnapshotFeedState snapshot[FEED_COUNT];
    QuoteGenState quotes;
    int64_t plan_origin_ns;                        // first logical start since power-on (0: none yet)
    uint32_t plan_fired;                           // bit i: planned event i raised
    uint32_t silent_feeds;                         // bit f: feed f went silent by plan, until the next reset
    uint32_t quote_seq[FEED_COUNT][SHFE_MAX_CNT];  // quotes produced per row since the reset

    uint32_t shfe_tables[2][SHFE_MAX_CNT * 64];  // SHFE_2PS, SHFE_4PS
    uint32_t ine_tables[2][INE_MAX_CNT * 64];    // INE_2PS, INE_4PS

    A2cRing a2c[kCardChannels];
};
static_assert(std::is_trivially_copyable<CardState>::value, "the card state must be copyable as bytes");
static_assert(std::is_standard_layout<CardState>::value, "the card state must have a fixed layout");

// The exchange-side data the card forwards during the snapshot phase; held by
// the hosting process, outside CardState. Called with the model lock held.
class IFrameSource {
  public:
    virtual ~IFrameSource() = default;
    virtual const std::vector<Frame>& SnapshotFrames(EMDQPDataType feed) = 0;
    // Quotes to replay in place of made-up ones (null: none).
    virtual const QuoteTape* Tape() { return nullptr; }
};

// Rows of a feed's contract table.
constexpr uint32_t FeedRows(int feed) {
    return (feed == SHFE_2PS || feed == SHFE_4PS) ? static_cast<uint32_t>(SHFE_MAX_CNT)
                                                  : static_cast<uint32_t>(INE_MAX_CNT);
}

// Options as plain bytes, every flag made 0 or 1 and every count brought
// within range: options come from a request of another process, or from a
// segment that may have been damaged.
void SanitizeOptions(CardOptions& options);
CardOptions CopyOptions(const CardOptions& options);

class CardModel {
  public:
    // `streaming`: ring records are written with streaming stores, for a
    // card whose rings other processes consume (the daemon's thread).
    explicit CardModel(CardState& state, bool streaming = false) : m_s(state), m_streaming(streaming) {}

    // Power-on: every register, table, counter and ring cleared; options set.
    // With `shared` (other processes hold the lock words and consume the
    // rings) the lock words and the rings are left as they are.
    void PowerOn(const CardOptions& options, bool shared = false);
    void SetOptions(const CardOptions& options);

    // One host register access, counted. The clock is read only by the
    // registers that depend on time.
    uint32_t HostRead(uint32_t reg, vexo::IClock& clock);
    void HostWrite(uint32_t reg, uint32_t value, vexo::IClock& clock);
    // What a host read would return, without counting it.
    uint32_t Peek(uint32_t reg, int64_t mono_now) const;
    // The stored value, as last written (by the host or by Poke).
    uint32_t Stored(uint32_t reg) const;
    void Poke(uint32_t reg, uint32_t value);

    // Moves the card to `mono_now`: the memory-ready event, snapshot frames,
    // quotes. Bounded work per call.
    void Advance(int64_t mono_now, IFrameSource& frames);

    // Events: a DMA_EVENT message; price-error bits outside
    // PRICE_PROTECT_EVENT_MASK are cleared, and an event left with no bit is
    // not sent. Returns whether it was raised (EVENT_CNT counted).
    bool RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel);
    void RaiseTimeout(int64_t wall_seconds);

    SInstTableType Row(int feed, uint32_t row) const;
    bool TableDone(int feed) const { return m_s.table_access[feed].done != 0; }
    const AccessViolations& Violations() const { return m_s.violations; }

    // Producer side of a ring: the message is two parts laid end to end,
    // published at once.
    bool PushA2c(int channel, const void* a, size_t alen, const void* b = nullptr, size_t blen = 0);
    // Consumer side: hands at most `batch` messages to `handler`, in place,
    // then publishes the cursor's indices. Only whole records are seen: the
    // producer stores the head after the bytes. Whatever the ring holds is
    // checked before use (indices within the ring, each record's header
    // within what is published and in sequence); a ring that fails a check
    // (written by something else than the model) has everything published
    // discarded, counted in `discarded`. `run_started` is set when this
    // poll starts a run of such polls, so that the caller says it once.
    int ConsumeA2c(int channel, int batch, enyx_hw_a2c_handler handler, void* opaque, A2cCursor& cursor,
                   bool* run_started = nullptr);
    size_t PendingA2c(int channel) const;
    uint64_t SentA2c(int channel) const;
    uint64_t DroppedA2c(int channel) const;
    uint64_t ShortfallA2c(int channel) const;
    uint64_t DiscardedA2c(int channel) const;

  private:
    uint32_t* Slot(uint32_t reg);
    const uint32_t* Slot(uint32_t reg) const;
    uint32_t* Table(int feed);
    const uint32_t* Table(int feed) const;
    void GlobalReset(int64_t mono_now);
    void WriteTableAddr(int feed, uint32_t addr);
    void SetSnapshotDirect(uint32_t value);
    void SetLogicalStart(int rate, uint32_t value, vexo::IClock& clock);
    bool Hbm2Ready(int64_t mono_now) const;
    void AdvanceSnapshot(IFrameSource& frames);
    void AdvanceQuotes(int64_t mono_now);
    void ReplayQuotes(int64_t mono_now, const QuoteTape& tape);
    // False when the quote must wait for room (only asked for with `need_room`).
    bool ReplayQuote(const VexoShfeMdType& record, bool need_room);
    bool FeedStarted(int feed) const;
    void AdvancePlan(int64_t mono_now, int64_t wall_now);
    int64_t Hbm2ReadyAfterUs() const;
    // Started, its table load closed, and a multicast group to listen on.
    bool FeedQuotes(int feed) const;
    bool GroupUsable(int feed) const;
    bool RoutesUsable() const;
    uint32_t VersionVerdict() const;
    uint32_t FeedCount(int feed) const;
    bool RowHasInstrument(int feed, uint32_t row) const;
    bool FindRow(uint32_t& feed, uint32_t& row) const;
    size_t RecordStride(size_t pos, size_t len) const;
    bool RingHasRoom(int channel, size_t len);
    // Writes the message without publishing it: Publish does, for a batch.
    bool WriteA2c(int channel, const void* a, size_t alen, const void* b, size_t blen);
    void Publish(int channel);
    bool UnalignedMessages() const;
    // Produces the quote of one row; false when it could reach no ring
    // although it has subscribers (only asked for when `need_room`).
    uint32_t QuoteTargets(uint32_t feed, uint32_t row) const;
    void CountShortfall(uint32_t& feed, uint32_t& row, uint64_t skipped);
    bool EmitQuote(uint32_t feed, uint32_t row, bool last_of_feed, int64_t wall_ns, bool need_room);

    CardState& m_s;
    bool m_streaming;
};

}  // namespace vexosim
