/*
 * Keeps the whole behaviour of a simulated market-data card in one CardState: host register
 * accesses change it, and Advance turns it into messages. Register writes load the contract tables
 * and open the snapshot and quote phases. Advance then writes snapshot frames, quotes and events
 * into one ring per channel, and ConsumeA2c hands the finished records to the host's handler. Each
 * ring has one producer and one consumer, which meet only through release and acquire accesses to
 * the ring's indices. A typical session runs GLOBAL_RST, table stores each made of a data word and
 * then an address, the end mark, and the logical start; misuse of the table and direction rules is
 * counted in the violations rather than stopped.
 */
#include "sim/CardModel.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/FpgaRegisterCommon.h"

namespace vexosim {

namespace {

// Head and tail are running 64-bit byte counts that are not wrapped at the ring's end. Masking one
// gives the position in the data, and head minus tail gives the bytes in use, even when the ring
// is completely full.
constexpr size_t kRingMask = kA2cRingBytes - 1;
static_assert((kA2cRingBytes & kRingMask) == 0, "ring size is a power of two");
// Stands in a header's length word and tells the consumer to go on at the start of the ring. The
// consumer tests for it before it checks the length.
constexpr uint32_t kPadMarker = 0xFFFFFFFFu;
// The header carries the low 28 bits of the message number, so both sides compare sequence numbers
// modulo 2^28.
constexpr uint32_t kSeqMask = 0x0FFFFFFFu;
// The record header's second word: sequence number and padding.
constexpr uint32_t SeqWord(uint64_t msg, size_t padding) {
    // Message 5 with 3 bytes of padding gives 0x53. The padding must stay below 16 to fit its four
    // bits; RecordStride adds at most 7.
    return static_cast<uint32_t>((msg & kSeqMask) << 4) | static_cast<uint32_t>(padding);
}
// The most messages a ring can hold: every record takes 16 bytes at least.
constexpr uint64_t kMaxRingMessages = kA2cRingBytes / 16;
// The first register of each rate's block; index 0 is 2ps and index 1 is 4ps, as RateOf returns
// them.
constexpr uint32_t kRateBase[2] = {0x10000, 0x20000};

// Per-feed registers, indexed by EMDQPDataType.
constexpr uint32_t kIpAReg[FEED_COUNT] = {SHFE_2PS_IP_A, SHFE_4PS_IP_A, INE_2PS_IP_A, INE_4PS_IP_A};
// Read-only for the host; the model raises the count itself through Poke for each quote it
// produces or replays, whether or not a channel takes it.
constexpr uint32_t kPktCntReg[FEED_COUNT] = {FUTURE2_INST_PKT_CNT, FUTURE4_INST_PKT_CNT, ENERGY2_INST_PKT_CNT,
                                             ENERGY4_INST_PKT_CNT};
constexpr uint32_t kLastTsReg[FEED_COUNT] = {SHFE_LAST_TS_2PS, SHFE_LAST_TS_4PS, INE_LAST_TS_2PS,
                                             INE_LAST_TS_4PS};
constexpr uint32_t kMaxInstNoReg[FEED_COUNT] = {SHFE_2PS_MAX_INST_NO, SHFE_4PS_MAX_INST_NO,
                                                INE_2PS_MAX_INST_NO, INE_4PS_MAX_INST_NO};
// The two rates of an exchange share one count register, so FeedCount cuts the value to the size
// of each feed's own table.
constexpr uint32_t kCountReg[FEED_COUNT] = {SHFE_INST_CNT, SHFE_INST_CNT, INE_INST_CNT, INE_INST_CNT};
// Indexed by rate, not by feed: one register starts the SHFE and the INE feed of its rate
// together.
constexpr uint32_t kStartReg[2] = {LOGICAL_START_2PS, LOGICAL_START_4PS};

// Registers that describe the market-data session and so go with GLOBAL_RST.
constexpr uint32_t kResetRegs[] = {
    SHFE_INST_CNT,   INE_INST_CNT,        GLOBAL_DMA_DIRECT,  LOGICAL_START_2PS,   LOGICAL_START_4PS,
    SHFE_2PS_IP_A,   INE_2PS_IP_A,        SHFE_2PS_PORT_A,    INE_2PS_PORT_A,      SHFE_2PS_IP_B,
    INE_2PS_IP_B,    SHFE_2PS_PORT_B,     INE_2PS_PORT_B,     SHFE_4PS_IP_A,       INE_4PS_IP_A,
    SHFE_4PS_PORT_A, INE_4PS_PORT_A,      SHFE_4PS_IP_B,      INE_4PS_IP_B,        SHFE_4PS_PORT_B,
    INE_4PS_PORT_B,  SHFE_2PS_PKTNO_ADDR, INE_2PS_PKTNO_ADDR, SHFE_4PS_PKTNO_ADDR, INE_4PS_PKTNO_ADDR,
};

constexpr uint32_t kIpBReg[FEED_COUNT] = {SHFE_2PS_IP_B, SHFE_4PS_IP_B, INE_2PS_IP_B, INE_4PS_IP_B};
constexpr uint32_t kPortAReg[FEED_COUNT] = {SHFE_2PS_PORT_A, SHFE_4PS_PORT_A, INE_2PS_PORT_A, INE_4PS_PORT_A};
constexpr uint32_t kPortBReg[FEED_COUNT] = {SHFE_2PS_PORT_B, SHFE_4PS_PORT_B, INE_2PS_PORT_B, INE_4PS_PORT_B};

// Directions of the register map. Registers it marks both ways
// (EVENT_MODEL_SEL, CONFIG_CRC, the two count registers) and those it does
// not name are neither.
constexpr uint32_t kReadOnlyRegs[] = {
    COMPILE_VER,          COMPILE_DATE,         VERSION_CHECK_RESULT, EVENT_CNT,         FUTURE2_INST_PKT_CNT,
    ENERGY2_INST_PKT_CNT, FUTURE4_INST_PKT_CNT, ENERGY4_INST_PKT_CNT, Fiber_STATUS,      DMA_STATUS,
    HBM2_STATUS,          SHFE_LAST_TS_2PS,     INE_LAST_TS_2PS,      SHFE_LAST_TS_4PS,  INE_LAST_TS_4PS,
    SHFE_2PS_READ_DATA,   SHFE_4PS_READ_DATA,   INE_2PS_READ_DATA,    INE_4PS_READ_DATA, MUX0_2PS_PKTS,
    MUX0_4PS_PKTS,        MUX1_2PS_PKTS,        MUX1_4PS_PKTS,
};
// The model still uses several of these through Stored, such as the event mask and the last-tick
// channels. The direction binds HostRead, which counts a violation and returns 0.
constexpr uint32_t kWriteOnlyGlobalRegs[] = {
    GLOBAL_RST,
    MODEL_SEL,
    SOFT_VERSION,
    GLOBAL_DMA_DIRECT,
    SHFE_2PS_MAX_INST_NO,
    SHFE_4PS_MAX_INST_NO,
    INE_2PS_MAX_INST_NO,
    INE_4PS_MAX_INST_NO,
    LAST_TICK_CHANNEL,
    REPEATED_QUOTE_UPLOAD,
    PRICE_PROTECT_EVENT_MASK,
    NET_ROUTE,
};
// Per-rate write-only registers, as offsets in the 2ps block.
constexpr uint32_t kWriteOnlyRateRegs[] = {
    SHFE_2PS_WRITE_ADDR, SHFE_2PS_WRITE_DATA, SHFE_2PS_READ_ADDR, INE_2PS_WRITE_ADDR, INE_2PS_WRITE_DATA,
    INE_2PS_READ_ADDR,   SHFE_2PS_IP_A,       INE_2PS_IP_A,       SHFE_2PS_PORT_A,    INE_2PS_PORT_A,
    SHFE_2PS_IP_B,       INE_2PS_IP_B,        SHFE_2PS_PORT_B,    INE_2PS_PORT_B,     SHFE_2PS_PKTNO_ADDR,
    INE_2PS_PKTNO_ADDR,  DETECT_INTERVAL_2PS, LOGICAL_START_2PS,
};

// HostWrite asks this before anything else, so a refused write changes no register. The model's
// own updates go through Poke, which does not ask.
bool ReadOnly(uint32_t reg) {
    for (uint32_t r : kReadOnlyRegs) {
        if (r == reg) return true;
    }
    return false;
}

// Covers three groups: the listed global registers, a computed range for the routes, and the
// per-rate list, which is matched in both blocks.
bool WriteOnly(uint32_t reg) {
    for (uint32_t r : kWriteOnlyGlobalRegs) {
        if (r == reg) return true;
    }
    // The route registers: fields 1 to 8 of routes 1 to 4.
    if (reg > NET_ROUTE && reg <= NetRouteReg(4, 8) && (reg & 0xF) >= 1 && (reg & 0xF) <= 8) return true;
    for (uint32_t r : kWriteOnlyRateRegs) {
        if (r == reg || r + RATE_4PS_OFFSET == reg) return true;
    }
    return false;
}

// An address or port the card can use: not 0, not all ones (the host's
// conversion of text that is no address).
bool UsableAddress(uint32_t ip) { return ip != 0 && ip != 0xFFFFFFFFu; }
// The low 16 bits decide: 0x10000 counts as port 0 and is unusable, while 0x10001 counts as port
// 1.
bool UsablePort(uint32_t port) { return (port & 0xFFFFu) != 0; }

// Price path of a row, in ticks from its reference price, one step per quote.
constexpr int32_t kWave[8] = {0, 1, 2, 1, 0, -1, -2, -1};

// Gives the index into kStartReg, kRateBase and the rate blocks: 0 for the 2ps feeds, 1 for the
// 4ps feeds.
constexpr int RateOf(int feed) { return (feed == SHFE_4PS || feed == INE_4PS) ? 1 : 0; }
// Rounds up to a multiple of 8: 9 becomes 16, and 16 stays 16.
constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// A flag of the options as a plain byte: the state may sit in a segment
// that another process damaged, and a bool holding anything but 0 or 1 is
// undefined behaviour.
bool Flag(const bool& flag) {
    unsigned char byte;
    std::memcpy(&byte, &flag, 1);
    return byte != 0;
}

// Time arithmetic on words of the state, saturating: a damaged segment may
// hold any value there.
int64_t SatSub(int64_t a, int64_t b) {
    // A subtraction overflows only when the operands differ in sign, so the sign of b alone tells
    // the direction: taking away a negative number overflows upwards.
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
    return out;
}
int64_t SatAdd(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b < 0 ? INT64_MIN : INT64_MAX;
    return out;
}
// Saturates too, so that a huge planned time becomes one that is practically never reached instead
// of wrapping to one already past.
int64_t UsToNs(int64_t us) {
    int64_t out;
    if (__builtin_mul_overflow(us, int64_t{1000}, &out)) return us < 0 ? INT64_MIN : INT64_MAX;
    return out;
}

// Pairs with StoreRelease on the ring indices: whoever reads an index this way also sees the
// record bytes written before that index was stored.
template <typename T>
T LoadAcquire(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
// For counters and for a side's own words, where no other data has to become visible along with
// the value.
template <typename T>
T LoadRelaxed(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
void StoreRelease(T& v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELEASE);
}

#pragma pack(push, 1)
// Precedes a snapshot frame in the ring. dma_len counts these 12 bytes as well as the frame. The
// packing matters because the struct is copied into the ring byte for byte.
struct DmaTcpEnvelope {
    uint32_t dma_type;
    uint32_t dma_len;
    uint32_t reserved;
};
// One quote as the host receives it. dma_len is the size of the whole message, header included.
struct DmaUdpMessage {
    U50DmaHeader header;
    VexoShfeMdType quote;
};
#pragma pack(pop)
static_assert(sizeof(DmaTcpEnvelope) == DMA_TCP_FRAME_OFFSET, "layout");
static_assert(sizeof(DmaUdpMessage) == DMA_UDP_MSG_SIZE, "layout");

}  // namespace

// ---- locks -----------------------------------------------------------------

namespace {

// The value this process writes into a lock word it holds. Zero means free, which works because no
// user process has the id 0.
uint32_t g_lockOwnerId = 0;

// Runs once in the first LockOwnerId call and again in every forked child. Without the second run,
// a child would sign its locks with the parent's id, and waiters would look at the wrong process.
void RefreshLockOwnerId() {
    __atomic_store_n(&g_lockOwnerId, static_cast<uint32_t>(getpid()), __ATOMIC_RELAXED);
}

// How many yields a waiter makes between two looks at the holder's process.
constexpr unsigned kYieldsPerOwnerCheck = 256;

}  // namespace

// The id is the process id, so that a waiter in another process can find out with ProcessGone
// whether the holder still exists. Threads of one process share it.
uint32_t LockOwnerId() {
    // Cached, because a register access takes two locks; a forked child
    // refreshes it before it can take one.
    static const bool hooked = [] {
        RefreshLockOwnerId();
        // The third argument is the handler for the child; the parent keeps its id and needs none.
        pthread_atfork(nullptr, nullptr, &RefreshLockOwnerId);
        return true;
    }();
    (void)hooked;
    return __atomic_load_n(&g_lockOwnerId, __ATOMIC_RELAXED);
}

// Answers true only on evidence that the process has ended, and false in every doubtful case.
// SpinLock takes a lock over on a true answer, so a wrong one would let two holders in at once.
bool ProcessGone(uint32_t pid) {
    // Zero and negative ids address process groups in kill(), so a damaged lock word must not
    // reach it. Values above INT32_MAX would turn negative in the cast.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    // Other errors, such as EPERM, mean that the process exists but belongs to someone else.
    if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    // A killed process whose parent has not reaped it yet still answers kill().
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // Without /proc (it cannot be told), the holder counts as alive.
    if (fd < 0) return errno == ENOENT && access("/proc/self/stat", F_OK) == 0;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name stands in parentheses and may itself hold spaces or a closing one, as in
    // "12 (a) b) S". The state letter therefore follows the last parenthesis, not the first.
    const char* paren = std::strrchr(buf, ')');
    if (paren == nullptr || paren[1] != ' ') return false;
    // Z is a zombie and X a dead process; neither will run again to release a lock.
    return paren[2] == 'Z' || paren[2] == 'X';
}

// Looks with a plain load first, so that a failed try on a held lock does not pull the cache line
// away from its holder. It makes one attempt and does not take a lock over from a dead process.
bool SpinTryLock(uint32_t& word) {
    uint32_t expected = 0;
    return __atomic_load_n(&word, __ATOMIC_RELAXED) == 0 &&
           __atomic_compare_exchange_n(&word, &expected, LockOwnerId(), false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Waits in three stages: 64 short pauses, then yields, and at every 256th spin a look at the
// holder's process. The lock is not recursive: a word holding this process's own id is not taken
// over, so a thread that locks twice waits for itself.
void SpinLock(uint32_t& word) {
    const uint32_t self = LockOwnerId();
    for (unsigned spins = 0;; ++spins) {
        uint32_t owner = __atomic_load_n(&word, __ATOMIC_RELAXED);
        if (owner == 0) {
            // Acquire order makes the previous holder's writes visible. When the exchange fails,
            // another waiter was faster and the loop looks again.
            if (__atomic_compare_exchange_n(&word, &owner, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                return;
            }
            continue;
        }
        if (spins < 64) {
            __builtin_ia32_pause();
            continue;
        }
        // The exchange expects the very owner that was found dead, so of several waiters just one
        // wins, and none wins if the word has changed since. The winner finds the state as the
        // dead holder left it, possibly halfway through a change.
        if (spins % kYieldsPerOwnerCheck == 0 && owner != self && ProcessGone(owner) &&
            __atomic_compare_exchange_n(&word, &owner, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        sched_yield();
    }
}

// The release store makes all changes done under the lock visible to the next one who takes it.
void SpinUnlock(uint32_t& word) { __atomic_store_n(&word, 0u, __ATOMIC_RELEASE); }

// ---- state -----------------------------------------------------------------

void CardModel::PowerOn(const CardOptions& options, bool shared) {
    // The model lock's word keeps its value, so a power-on under a held lock leaves that lock
    // held.
    const uint32_t modelLock = m_s.model_lock;
    const uint32_t coreLock = __atomic_load_n(&m_s.core_lock, __ATOMIC_RELAXED);
    // The lock words lead the state; the rest up to the rings is plain data.
    constexpr size_t kFirst = offsetof(CardState, register_accesses);
    // Besides the registers this returns the model to its state before any reset: with reset_seen
    // at 0 the memory reads as ready at once, and with plan_origin_ns at 0 the event plan waits
    // for a logical start.
    std::memset(reinterpret_cast<unsigned char*>(&m_s) + kFirst, 0, offsetof(CardState, a2c) - kFirst);
    // Shared rings keep their indices, because a consumer in another process may hold a cursor
    // into them. In private rings zeroed indices are enough; the old data bytes lie outside head
    // and tail and are not read.
    if (!shared) {
        for (A2cRing& ring : m_s.a2c) {
            ring.next_head = ring.next_msg = ring.head = ring.msg_head = ring.dropped = ring.shortfall = 0;
            ring.tail_seen = ring.msg_tail_seen = 0;
            ring.tail = ring.msg_tail = ring.sent = ring.discarded = 0;
        }
    }
    m_s.model_lock = modelLock;
    // In a private card a core lock that was held is freed; in a shared card it is left to its
    // holder.
    if (!shared && coreLock != 0) __atomic_store_n(&m_s.core_lock, 0u, __ATOMIC_RELEASE);
    SetOptions(options);
}

// Brings an option set into the ranges the rest of the model relies on, changing it in place. It
// can run on a set already sanitized without altering it.
void SanitizeOptions(CardOptions& options) {
    const auto fix = [](bool& flag) {
        // Reads the flag as a byte and writes back a proper bool, so that a byte of 7 becomes 1.
        const bool value = Flag(flag);
        std::memcpy(&flag, &value, 1);
    };
    fix(options.send_hbm2_event);
    fix(options.unaligned_messages);
    for (SnapshotOptions& snapshot : options.snapshot) {
        FaultPlan& plan = snapshot.faults;
        fix(plan.never_ends);
        fix(plan.handshake);
        fix(plan.tcp_timestamps);
        fix(plan.keepalive);
        fix(plan.no_fin);
    }
    if (options.poll_batch < 1) options.poll_batch = 1;
    // With this limit a frame that no ring record could carry is counted as oversize in
    // AdvanceSnapshot, instead of failing later in WriteA2c.
    if (options.a2c_mtu > kA2cMaxMessage) options.a2c_mtu = static_cast<uint32_t>(kA2cMaxMessage);
    // The count bounds loops over a fixed array, so it is held between 0 and the array's size.
    if (options.events.count < 0) options.events.count = 0;
    if (options.events.count > kMaxPlannedEvents) options.events.count = kMaxPlannedEvents;
}

// Copies the bytes rather than the members: reading a damaged bool as a bool would already be
// undefined, before SanitizeOptions had a chance to repair it.
CardOptions CopyOptions(const CardOptions& in) {
    CardOptions out;
    std::memcpy(static_cast<void*>(&out), &in, sizeof out);
    SanitizeOptions(out);
    return out;
}

// Registers, tables and rings keep their contents; the new options take effect when the next
// access or Advance looks at them.
void CardModel::SetOptions(const CardOptions& options) { m_s.options = CopyOptions(options); }

// Finds where a register is stored: the global array, one of the two rate blocks, or the sparse
// list for all other addresses. An address not seen before claims a sparse entry here. With the
// list full, the result is null and the overflow is counted.
uint32_t* CardModel::Slot(uint32_t reg) {
    if (reg < kGlobalRegCount) return &m_s.global_regs[reg];
    for (int rate = 0; rate < 2; ++rate) {
        if (reg >= kRateBase[rate] && reg < kRateBase[rate] + kRateBlockRegCount) {
            return &m_s.rate_regs[rate][reg - kRateBase[rate]];
        }
    }
    // The first free entry is remembered but claimed only after the whole list has shown no match,
    // so a register cannot end up with two entries.
    SparseReg* freeSlot = nullptr;
    for (SparseReg& s : m_s.sparse) {
        if (s.used != 0 && s.reg == reg) return &s.value;
        if (s.used == 0 && freeSlot == nullptr) freeSlot = &s;
    }
    if (freeSlot == nullptr) {
        ++m_s.sparse_overflow;
        return nullptr;
    }
    freeSlot->used = 1;
    freeSlot->reg = reg;
    freeSlot->value = 0;
    return &freeSlot->value;
}

// Unlike the writable lookup this claims nothing, so reading unknown addresses does not use up the
// sparse list. Null means the register has not been stored.
const uint32_t* CardModel::Slot(uint32_t reg) const {
    if (reg < kGlobalRegCount) return &m_s.global_regs[reg];
    for (int rate = 0; rate < 2; ++rate) {
        if (reg >= kRateBase[rate] && reg < kRateBase[rate] + kRateBlockRegCount) {
            return &m_s.rate_regs[rate][reg - kRateBase[rate]];
        }
    }
    for (const SparseReg& s : m_s.sparse) {
        if (s.used != 0 && s.reg == reg) return &s.value;
    }
    return nullptr;
}

// The raw stored word, without direction checks, counters or computed values. Registers nobody has
// written read as 0.
uint32_t CardModel::Stored(uint32_t reg) const {
    const uint32_t* slot = Slot(reg);
    return slot != nullptr ? *slot : 0;
}

// Stores without direction checks, so the model can update registers that are read-only for the
// host. The value is lost when the sparse list has no entry left.
void CardModel::Poke(uint32_t reg, uint32_t value) {
    if (uint32_t* slot = Slot(reg)) *slot = value;
}

// Returns the feed's table as 32-bit words, 64 to a row. Any number other than the first three
// cases gives the INE 4ps table, so callers must have checked the feed.
uint32_t* CardModel::Table(int feed) {
    switch (feed) {
        case SHFE_2PS:
            return m_s.shfe_tables[0];
        case SHFE_4PS:
            return m_s.shfe_tables[1];
        case INE_2PS:
            return m_s.ine_tables[0];
        default:
            return m_s.ine_tables[1];
    }
}

const uint32_t* CardModel::Table(int feed) const { return const_cast<CardModel*>(this)->Table(feed); }

// A copy of one table row; a feed or row out of range gives a row of zeros. Row 2 begins at word
// 128.
SInstTableType CardModel::Row(int feed, uint32_t row) const {
    SInstTableType out;
    std::memset(&out, 0, sizeof out);
    if (feed >= 0 && feed < FEED_COUNT && row < FeedRows(feed)) {
        std::memcpy(&out, Table(feed) + size_t{row} * 64, sizeof out);
    }
    return out;
}

// ---- host register accesses --------------------------------------------------

bool CardModel::Hbm2Ready(int64_t mono_now) const {
    // A negative delay means that the memory does not become ready at all, not even at power-on.
    const int64_t delayUs = Hbm2ReadyAfterUs();
    if (delayUs < 0) return false;
    // Power-on: the memory has long finished initialising.
    if (m_s.reset_seen == 0) return true;
    // Counted from the last reset. A clock sample from before the reset gives a negative value and
    // reads as not ready.
    const int64_t elapsed = SatSub(mono_now, m_s.reset_mono_ns);
    // Dividing the elapsed time avoids the overflow that multiplying the delay could cause. It
    // rounds down: 1,999 ns count as 1 us, so a delay of 2 us is not over yet.
    return elapsed >= 0 && elapsed / 1000 >= delayUs;
}

// Gives the value the host would see, but counts no access or violation and changes nothing. The
// cases in the switch come from the options or are computed, so a stored value has no effect on
// them: EVENT_MODEL_SEL accepts a write and still reads as hw_version.
uint32_t CardModel::Peek(uint32_t reg, int64_t mono_now) const {
    switch (reg) {
        case COMPILE_VER:
            return m_s.options.compile_ver;
        case COMPILE_DATE:
            return m_s.options.compile_date;
        case EVENT_MODEL_SEL:
            return m_s.options.hw_version;
        case VERSION_CHECK_RESULT:
            return VersionVerdict();
        case HBM2_STATUS:
            return Hbm2Ready(mono_now) ? HBM2_READY : m_s.options.hbm2_not_ready_value;
        default:
            break;
    }
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        if (reg == CONTRACT_TABLE_REGS[feed].readData) {
            // Reading a table takes two accesses: the address is latched by an earlier write, and
            // the data register then shows the word there. An address outside the table reads as
            // 0.
            const uint32_t addr = m_s.table_access[feed].read_addr;
            return addr < FeedRows(feed) * 64 ? Table(feed)[addr] : 0;
        }
    }
    return Stored(reg);
}

// Gives 0 until the host has written its version, then the forced verdict if that is not negative.
// Otherwise, with a minimum of 10, version 9 gives 2 and version 10 gives 1.
uint32_t CardModel::VersionVerdict() const {
    if (m_s.soft_version_written == 0) return 0;
    if (m_s.options.forced_verdict >= 0) return static_cast<uint32_t>(m_s.options.forced_verdict);
    return Stored(SOFT_VERSION) < m_s.options.min_soft_version ? 2u : 1u;
}

// Counts the access, checks the host's use of the table registers, and leaves the value itself to
// Peek.
uint32_t CardModel::HostRead(uint32_t reg, vexo::IClock& clock) {
    ++m_s.register_accesses;
    if (WriteOnly(reg)) {
        ++m_s.violations.read_of_write_only;
        return 0;
    }
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        if (reg != CONTRACT_TABLE_REGS[feed].readData) continue;
        TableAccess& access = m_s.table_access[feed];
        // A global reset clears this mark along with the address, so the host must set a read
        // address again after each reset.
        if (access.read_addr_set == 0) ++m_s.violations.read_without_address;
        // A data word was written and no address followed. It is no longer pending after this, so
        // one mistake is counted once.
        if (access.data_pending != 0) {
            ++m_s.violations.data_without_address;
            access.data_pending = 0;
        }
    }
    // Of the registers in Peek only the memory status depends on time, so the other reads are
    // spared a clock call.
    const int64_t now = reg == HBM2_STATUS ? clock.MonotonicNs() : 0;
    return Peek(reg, now);
}

// Carries out a host write: most registers are just stored, while those in the cases also start
// something. Writes to read-only registers count as accesses but have no other effect.
void CardModel::HostWrite(uint32_t reg, uint32_t value, vexo::IClock& clock) {
    ++m_s.register_accesses;
    if (ReadOnly(reg)) {
        ++m_s.violations.write_to_read_only;
        return;
    }
    switch (reg) {
        case SHFE_2PS_WRITE_DATA:
        case SHFE_4PS_WRITE_DATA:
        case INE_2PS_WRITE_DATA:
        case INE_4PS_WRITE_DATA:
        case SHFE_2PS_WRITE_ADDR:
        case SHFE_4PS_WRITE_ADDR:
        case INE_2PS_WRITE_ADDR:
        case INE_4PS_WRITE_ADDR:
        case SHFE_2PS_READ_ADDR:
        case SHFE_4PS_READ_ADDR:
        case INE_2PS_READ_ADDR:
        case INE_4PS_READ_ADDR:
            Poke(reg, value);
            for (int feed = 0; feed < FEED_COUNT; ++feed) {
                const ContractTableRegs& regs = CONTRACT_TABLE_REGS[feed];
                TableAccess& access = m_s.table_access[feed];
                // The data word is only latched here; the address write that follows is what
                // stores it in the table.
                if (reg == regs.writeData) {
                    access.write_data = value;
                    access.data_pending = 1;
                } else if (reg == regs.writeAddr) {
                    WriteTableAddr(feed, value);
                } else if (reg == regs.readAddr) {
                    if (access.data_pending != 0) {
                        ++m_s.violations.data_without_address;
                        access.data_pending = 0;
                    }
                    // The address is latched even when it is out of range; the read that follows
                    // then gets 0 from Peek.
                    if (value >= FeedRows(feed) * 64) ++m_s.violations.read_outside_table;
                    access.read_addr = value;
                    access.read_addr_set = 1;
                }
            }
            return;
        case GLOBAL_RST:
            Poke(reg, value);
            // Writing 0 stores the register without resetting anything.
            if (value != 0) GlobalReset(clock.MonotonicNs());
            return;
        case GLOBAL_DMA_DIRECT:
            Poke(reg, value);
            SetSnapshotDirect(value);
            return;
        case SOFT_VERSION:
            Poke(reg, value);
            // A separate mark is needed because the stored value cannot tell: SOFT_VERSION keeps
            // its old content over a reset, and 0 is a value the host may write.
            m_s.soft_version_written = 1;
            return;
        case LOGICAL_START_2PS:
            SetLogicalStart(0, value, clock);
            return;
        case LOGICAL_START_4PS:
            SetLogicalStart(1, value, clock);
            return;
        default:
            Poke(reg, value);
            return;
    }
}

// Completes a store: the latched data word goes to this address, or, at the end-mark address, the
// load is declared finished.
void CardModel::WriteTableAddr(int feed, uint32_t addr) {
    TableAccess& access = m_s.table_access[feed];
    // Cleared before any check, so the address write uses up the pending data word even when it is
    // rejected.
    const bool fresh = access.data_pending != 0;
    access.data_pending = 0;
    // Must come before the range check, since the end mark is a command and not a position in the
    // table.
    if (addr == INST_TABLE_DONE) {
        // The end mark counts only with a newly written data word of 1. A 1 left over from an
        // earlier store is counted as a store without data, and a new word of another value as
        // done without 1.
        if (access.write_data == 1 && fresh) {
            access.done = 1;
        } else {
            ++access.bad_writes;
            ++(fresh ? m_s.violations.done_without_data1 : m_s.violations.store_without_data);
        }
        return;
    }
    if (addr >= FeedRows(feed) * 64) {
        ++access.bad_writes;
        ++m_s.violations.write_outside_table;
        return;
    }
    // The data register keeps its value: a store without a new data word
    // stores the old one again, as the latch would.
    if (!fresh) ++m_s.violations.store_without_data;
    Table(feed)[addr] = access.write_data;
    // SetLogicalStart uses this count to tell that a load was begun, and so to notice one that was
    // not ended.
    ++access.stores;
}

// Returns the session to its beginning: tables, feed progress and quote generator are cleared. The
// rings, the options and the progress of the event plan stay, so messages already sent can still
// be read and planned events that have fired do not fire again.
void CardModel::GlobalReset(int64_t mono_now) {
    std::memset(m_s.shfe_tables, 0, sizeof m_s.shfe_tables);
    std::memset(m_s.ine_tables, 0, sizeof m_s.ine_tables);
    std::memset(m_s.table_access, 0, sizeof m_s.table_access);
    std::memset(m_s.snapshot, 0, sizeof m_s.snapshot);
    std::memset(&m_s.quotes, 0, sizeof m_s.quotes);
    std::memset(m_s.quote_seq, 0, sizeof m_s.quote_seq);
    // This also clears both logical starts, so quotes stay off until the host starts a rate again.
    for (uint32_t reg : kResetRegs) Poke(reg, 0);
    // The verdict is the card's answer to a version written since the reset.
    m_s.soft_version_written = 0;
    m_s.reset_seen = 1;
    m_s.reset_mono_ns = mono_now;
    // The ready event is owed only if the memory can become ready; Advance sends it once the delay
    // is over.
    m_s.hbm2_event_pending = (Flag(m_s.options.send_hbm2_event) && Hbm2ReadyAfterUs() >= 0) ? 1 : 0;
    m_s.silent_feeds = 0;
}

// Bit f of the value (EMDQPDataType order) lets feed f's snapshot through; a
// set bit restarts that feed's frames from the first, so 15 opens the phase
// for all feeds afresh and 0 closes it.
void CardModel::SetSnapshotDirect(uint32_t value) {
    // A value of 5 has bits 0 and 2 set: it restarts the SHFE 2ps and INE 2ps feeds and closes
    // both 4ps feeds.
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        SnapshotFeedState& s = m_s.snapshot[feed];
        if ((value >> feed) & 1u) {
            s.active = 1;
            s.next_frame = 0;
            s.finished = 0;
        } else {
            s.active = 0;
        }
    }
}

// Starts or stops the feeds of one rate. A value of exactly 1 starts it and any other stops it.
// The quote generator serves both rates, so it begins with the first one started and ends with the
// last one stopped.
void CardModel::SetLogicalStart(int rate, uint32_t value, vexo::IClock& clock) {
    if (value == 1) {
        for (int feed = 0; feed < FEED_COUNT; ++feed) {
            if (RateOf(feed) != rate) continue;
            TableAccess& access = m_s.table_access[feed];
            // Table words were stored but the end mark never came. The feed then stays silent,
            // since FeedQuotes requires it.
            if (access.stores != 0 && access.done == 0) ++m_s.violations.load_without_end;
            if (access.data_pending != 0) {
                ++m_s.violations.data_without_address;
                access.data_pending = 0;
            }
        }
    }
    // One feed of each rate is enough here, because feeds of the same rate share a start register.
    // The state must be taken before the register changes.
    const bool wasRunning = FeedStarted(SHFE_2PS) || FeedStarted(SHFE_4PS);
    Poke(kStartReg[rate], value);
    const bool running = FeedStarted(SHFE_2PS) || FeedStarted(SHFE_4PS);
    // Starting the second rate while the first runs leaves the time base alone; restarting it
    // would disturb the pace of the quotes.
    if (running && !wasRunning) {
        const int64_t mono = clock.MonotonicNs();
        m_s.quotes.running = 1;
        m_s.quotes.started_ns = mono;
        // For a quote tape this number is also the position in the tape, so a restart from
        // standstill replays it from its first quote.
        m_s.quotes.emitted = 0;
        // Quote times come from the monotonic clock of the poll plus this
        // offset, so that a poll reads the clock only once.
        m_s.quotes.wall_minus_mono = clock.WallNs() - mono;
        // Zero means that no start has happened yet, so a clock reading of 0 is stored as 1. The
        // origin is set once and later starts do not move it.
        if (m_s.plan_origin_ns == 0) m_s.plan_origin_ns = mono != 0 ? mono : 1;
    } else if (!running) {
        m_s.quotes.running = 0;
    }
}

// ---- rings -----------------------------------------------------------------

// Bytes of the record of a `len`-byte message at ring offset `pos`: its
// 8-byte header, the message, and the padding to the next record. Records
// start 8-aligned; in the unaligned mode every next message starts at an
// odd address (3 past a multiple of 8), as a card packing its DMA buffer would.
bool CardModel::UnalignedMessages() const { return Flag(m_s.options.unaligned_messages); }

// The plain case for 5 bytes is 8 + 8 = 16. The result depends on pos only in the unaligned mode,
// so it has to be computed again whenever a record moves to the ring's start.
size_t CardModel::RecordStride(size_t pos, size_t len) const {
    if (!UnalignedMessages()) return 8 + Align8(len);
    // A 48-byte message at position 0 ends at 56 and gets 3 bytes of padding. The next record
    // starts at 59 and its message at 67, which is 3 past a multiple of 8.
    const size_t end = pos + 8 + len;
    return 8 + len + ((8 + 3 + 8 - (end + 8) % 8) % 8);
}

// The consumer's indices are read again only when the cached ones show no
// room, so that the consumer's line stays in its cache meanwhile.
bool CardModel::RingHasRoom(int channel, size_t len) {
    // Tells whether a message of this length would fit now, and writes no record. The producer may
    // call it freely, but it can move the producer's own indices when it finds the shared ones
    // damaged.
    A2cRing& ring = m_s.a2c[channel];
    // A limit of 0 slots means that the bytes alone decide.
    const size_t slots = m_s.options.ring_slots;
    for (int look = 0;; ++look) {
        const uint64_t head = ring.next_head;
        const size_t pos = head & kRingMask;
        size_t total = RecordStride(pos, len);
        // A record does not cross the ring's end, so the skipped rest counts as used too. With 40
        // bytes left, a 48-byte message in the aligned mode needs 40 + 56 = 96 bytes.
        if (kA2cRingBytes - pos < total) total = kA2cRingBytes - pos + RecordStride(0, len);
        const bool bytes = head + total - ring.tail_seen <= kA2cRingBytes;
        const bool count = slots == 0 || ring.next_msg - ring.msg_tail_seen < slots;
        // The first look uses the cached indices and returns only on success; the second uses
        // fresh ones and is final.
        if ((bytes && count) || look == 1) return bytes && count;
        // Acquire order: the consumer has finished with the bytes before this index, so they may
        // now be overwritten.
        ring.tail_seen = LoadAcquire(ring.tail);
        ring.msg_tail_seen = LoadAcquire(ring.msg_tail);
        // No more than a ring's worth can be outstanding: anything else is a
        // damaged word, and the producer goes on from the consumer's index
        // (the consumer then sees records out of sequence and drops them).
        if (head - ring.tail_seen > kA2cRingBytes) ring.next_head = ring.tail_seen;
        if (ring.next_msg - ring.msg_tail_seen > kMaxRingMessages) ring.next_msg = ring.msg_tail_seen;
    }
}

// Sends one message, given in one or two parts, and makes it visible at once. Publish runs even
// after a failure, because the room check may have repaired an index, and it also shows records
// left by earlier WriteA2c calls.
bool CardModel::PushA2c(int channel, const void* a, size_t alen, const void* b, size_t blen) {
    if (channel < 0 || channel >= kCardChannels) return false;
    const bool written = WriteA2c(channel, a, alen, b, blen);
    Publish(channel);
    return written;
}

// Makes all records written so far visible to the consumer. One call can cover a whole batch of
// WriteA2c calls, as AdvanceQuotes does.
void CardModel::Publish(int channel) {
    A2cRing& ring = m_s.a2c[channel];
    // With nothing new the words are left untouched, so the consumer keeps their cache line.
    if (LoadRelaxed(ring.head) == ring.next_head && LoadRelaxed(ring.msg_head) == ring.next_msg) return;
#if defined(__SSE2__) && defined(__x86_64__)
    if (ring.streamed != 0) {
        // Streaming stores are not ordered by a later ordinary store on x86. Without the fence the
        // consumer could see the new head before the record's bytes.
        _mm_sfence();
        ring.streamed = 0;
    }
#endif
    // The message count goes first: a consumer that sees the new head then also sees a count at
    // least as new.
    StoreRelease(ring.msg_head, ring.next_msg);
    StoreRelease(ring.head, ring.next_head);
}

// Puts one record in the ring without showing it to the consumer; Publish must follow. A message
// that is empty, too long or without room is counted as dropped and false is returned.
bool CardModel::WriteA2c(int channel, const void* a, size_t alen, const void* b, size_t blen) {
    A2cRing& ring = m_s.a2c[channel];
    const size_t len = alen + blen;
    if (len == 0 || len > kA2cMaxMessage || !RingHasRoom(channel, len)) {
        // Read without the model lock (DroppedA2c): one writer, an atomic store.
        __atomic_store_n(&ring.dropped, ring.dropped + 1, __ATOMIC_RELAXED);
        return false;
    }
    uint64_t head = ring.next_head;
    const uint64_t msg = ring.next_msg;
    size_t pos = head & kRingMask;
    size_t need = RecordStride(pos, len);
    // The handler receives one pointer to the message, so its bytes must lie together.
    if (kA2cRingBytes - pos < need) {
        // The rest of the ring is skipped: a pad header where it fits, and
        // fewer than 8 bytes before the end are skipped without one.
        if (kA2cRingBytes - pos >= 8) {
            // The pad carries the number of the message that follows it and does not use one up.
            const uint32_t pad[2] = {kPadMarker, SeqWord(msg, 0)};
            std::memcpy(ring.data + pos, pad, sizeof pad);
        }
        head += kA2cRingBytes - pos;
        pos = 0;
        // Computed afresh, since the padding in the unaligned mode depends on where the record
        // starts.
        need = RecordStride(0, len);
    }
    // The padding is what the stride leaves over: a 20-byte message takes 32 bytes, so 32 - 8 - 20
    // = 4.
    const uint32_t header[2] = {static_cast<uint32_t>(len), SeqWord(msg, need - 8 - len)};
#if defined(__SSE2__) && defined(__x86_64__)
    // Streaming stores, as a card's DMA writes memory: the producer does not
    // first fetch lines that the consumer, another process, holds. Publish
    // orders them.
    if (m_streaming && blen == 0 && (pos & 7u) == 0 && (alen & 7u) == 0) {
        // This path needs an aligned position, a single part and a length that is a multiple of 8,
        // because each store writes one whole 8-byte word. The copies through memcpy let the
        // source be unaligned.
        long long* to = reinterpret_cast<long long*>(ring.data + pos);
        long long word;
        std::memcpy(&word, header, sizeof word);
        _mm_stream_si64(to, word);
        const unsigned char* from = static_cast<const unsigned char*>(a);
        for (size_t i = 0; i < alen / 8; ++i) {
            std::memcpy(&word, from + 8 * i, sizeof word);
            _mm_stream_si64(to + 1 + i, word);
        }
        // Tells Publish that a fence is due.
        ring.streamed = 1;
    } else
#endif
    {
        std::memcpy(ring.data + pos, header, sizeof header);
        std::memcpy(ring.data + pos + 8, a, alen);
        if (blen != 0) std::memcpy(ring.data + pos + 8 + alen, b, blen);
    }
    // These are the producer's private indices; the consumer reads only the published copies.
    ring.next_msg = msg + 1;
    ring.next_head = head + need;
    return true;
}

// Hands up to `batch` messages to the handler and returns how many, or -1 for a channel that does
// not exist. The caller's cursor holds the true position between calls, and the ring's tail words
// are copies of it for the producer. Records that fail a check end the poll and drop everything
// published so far.
int CardModel::ConsumeA2c(int channel, int batch, enyx_hw_a2c_handler handler, void* opaque,
                          A2cCursor& cursor, bool* run_started) {
    if (channel < 0 || channel >= kCardChannels) return -1;
    A2cRing& ring = m_s.a2c[channel];
    // A new cursor takes over where the ring's words say the last consumer stopped. It does not
    // trust their message count, so the first record sets the sequence.
    if (!cursor.ready) {
        cursor.tail = LoadAcquire(ring.tail);
        cursor.msg_tail = LoadAcquire(ring.msg_tail);
        cursor.sent = LoadRelaxed(ring.sent);
        cursor.discarded = LoadRelaxed(ring.discarded);
        cursor.ready = true;
        cursor.resync = true;
        const uint64_t head = LoadAcquire(ring.head);
        // A tail further behind than one ring is impossible, so the cursor starts at the head and
        // gives up what lies before it.
        if (head - cursor.tail > kA2cRingBytes) cursor.tail = head;
    }
    uint64_t tail = cursor.tail;
    uint64_t msgTail = cursor.msg_tail;
    uint64_t head = LoadAcquire(ring.head);
    bool damaged = false;
    int handed = 0;
    // The producer cannot be ahead by more than a ring of bytes or of minimal records; a larger
    // distance means damaged indices.
    if (head - tail > kA2cRingBytes || LoadAcquire(ring.msg_head) - msgTail > kMaxRingMessages)
        damaged = true;
    while (!damaged && handed < batch && tail != head) {
        const size_t pos = tail & kRingMask;
        const uint64_t published = head - tail;
        // Mirrors WriteA2c, which skips fewer than 8 bytes before the end without a pad header.
        if (kA2cRingBytes - pos < 8) {
            if (kA2cRingBytes - pos > published) {
                damaged = true;
                break;
            }
            tail += kA2cRingBytes - pos;
            continue;
        }
        uint32_t len;
        uint32_t word;
        std::memcpy(&len, ring.data + pos, sizeof len);
        std::memcpy(&word, ring.data + pos + 4, sizeof word);
        if (cursor.resync) {
            // The sequence the producer goes on with, whatever the count said.
            const uint64_t msgHead = LoadAcquire(ring.msg_head);
            // Extends the 28-bit number to the full count nearest below the head. With a head of
            // 0x10000002 and 0x0FFFFFFF in the record, the distance is 3 and the result
            // 0x0FFFFFFF.
            msgTail = msgHead - ((msgHead - (word >> 4)) & kSeqMask);
            cursor.resync = false;
        }
        if ((word >> 4) != (msgTail & kSeqMask)) {
            damaged = true;
            break;
        }
        if (len == kPadMarker) {
            // The producer starts over at position 0, so a pad found there is damage; following it
            // would skip the whole ring.
            if (pos == 0 || (word & 0xFu) != 0 || kA2cRingBytes - pos > published) {
                damaged = true;
                break;
            }
            tail += kA2cRingBytes - pos;
            continue;
        }
        // The length comes from memory another process may have written, so it is checked against
        // the maximum, the ring's end and the published bytes before the handler sees the record.
        const size_t need = 8 + size_t{len} + (word & 0xFu);
        if (len == 0 || len > kA2cMaxMessage || need > kA2cRingBytes - pos || need > published) {
            damaged = true;
            break;
        }
        // The pointer leads straight into the ring. The tail is released after the loop, so the
        // bytes stay intact during the call, but the handler must copy what it wants to keep.
        handler(ring.data + pos + 8, len, opaque);
        tail += need;
        ++msgTail;
        ++handed;
        // The handler may have made the card send more (an event, say).
        if (tail == head) head = LoadAcquire(ring.head);
    }
    if (damaged) {
        // Everything published is dropped; the next record, pushed after
        // this look at the head, gives the sequence again.
        tail = LoadAcquire(ring.head);
        // This count may be newer than the head just read, since the producer stores it first. The
        // resync takes the number from the next record and so evens that out.
        msgTail = LoadAcquire(ring.msg_head);
        cursor.resync = true;
        ++cursor.discarded;
        __atomic_store_n(&ring.discarded, cursor.discarded, __ATOMIC_RELAXED);
        // Set to true for the first of several damaged polls in a row and to false for the others,
        // so that a caller can report a run once. It is not written when the poll finds no damage.
        if (run_started != nullptr) *run_started = !cursor.damaged;
    }
    cursor.damaged = damaged;
    cursor.sent += static_cast<uint64_t>(handed);
    cursor.tail = tail;
    cursor.msg_tail = msgTail;
    // One store of each word per poll that moved, and a repair of a word
    // damaged meanwhile; the producer reads them only when the ring looks full.
    if (handed != 0 || damaged || LoadRelaxed(ring.tail) != tail || LoadRelaxed(ring.msg_tail) != msgTail) {
        __atomic_store_n(&ring.sent, cursor.sent, __ATOMIC_RELAXED);
        // Stored before the tail, because the producer reads the tail first; one that sees the new
        // tail then also sees this count.
        StoreRelease(ring.msg_tail, msgTail);
        StoreRelease(ring.tail, tail);
    }
    return handed;
}

// Counts published messages not yet released by the consumer. Records written but not published
// are left out.
size_t CardModel::PendingA2c(int channel) const {
    if (channel < 0 || channel >= kCardChannels) return 0;
    const A2cRing& ring = m_s.a2c[channel];
    return static_cast<size_t>(LoadAcquire(ring.msg_head) - LoadAcquire(ring.msg_tail));
}

// Messages handed to a handler over the ring's life, as last stored by a poll.
uint64_t CardModel::SentA2c(int channel) const {
    if (channel < 0 || channel >= kCardChannels) return 0;
    return LoadRelaxed(m_s.a2c[channel].sent);
}

// Messages that were built but refused by WriteA2c. Quotes that were never built are counted in
// ShortfallA2c instead.
uint64_t CardModel::DroppedA2c(int channel) const {
    if (channel < 0 || channel >= kCardChannels) return 0;
    return LoadRelaxed(m_s.a2c[channel].dropped);
}

uint64_t CardModel::ShortfallA2c(int channel) const {
    if (channel < 0 || channel >= kCardChannels) return 0;
    return LoadRelaxed(m_s.a2c[channel].shortfall);
}

// Counts the polls that ended in damage, not the messages lost in them, whose number cannot be
// known.
uint64_t CardModel::DiscardedA2c(int channel) const {
    if (channel < 0 || channel >= kCardChannels) return 0;
    return LoadRelaxed(m_s.a2c[channel].discarded);
}

// ---- events ----------------------------------------------------------------

bool CardModel::RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel) {
    // Sends one event and returns whether it was raised. Both the event plan and RaiseTimeout come
    // through here, so the host's price-error mask applies to either.
    if (channel < 0 || channel >= kCardChannels) return false;
    const uint32_t mask = Stored(PRICE_PROTECT_EVENT_MASK);
    // The mask acts on the price-error bits alone; other bits of this word pass whatever the mask
    // says.
    const uint32_t shown1 = d1 & (mask | ~EVENT1_PRICE_ERROR_BITS);
    // An event that held nothing but masked bits is not raised or counted. An event that was all
    // zeros from the start does go out.
    if ((d0 | d1 | d2 | d3) != 0 && (d0 | shown1 | d2 | d3) == 0) return false;
    const U50Event event = {DMA_EVENT, static_cast<uint32_t>(DMA_EVENT_MSG_SIZE), d0, shown1, d2, d3, 0, 0};
    // Counts events raised, whether or not the ring had room for the message.
    Poke(EVENT_CNT, Stored(EVENT_CNT) + 1);
    PushA2c(channel, &event, sizeof event);
    return true;
}

// The value 0x40 is bit 6, the silence bit of feed 0 in the numbering that AdvancePlan uses. All
// four last-time registers get the given time.
void CardModel::RaiseTimeout(int64_t wall_seconds) {
    for (uint32_t reg : kLastTsReg) Poke(reg, static_cast<uint32_t>(wall_seconds));
    RaiseEvent(0x40, 0, 0, 0, 0);
}

// ---- time ------------------------------------------------------------------

void CardModel::Advance(int64_t mono_now, IFrameSource& frames) {
    // The event stays pending while channel 0 is full and goes out at a later Advance. It is
    // pushed directly, so EVENT_CNT does not count it.
    if (m_s.hbm2_event_pending != 0 && Hbm2Ready(mono_now) && RingHasRoom(0, DMA_EVENT_MSG_SIZE)) {
        const U50Event event = {
            DMA_EVENT, static_cast<uint32_t>(DMA_EVENT_MSG_SIZE), 0, 0, EVENT2_HBM2_READY_BIT, 0, 0, 0};
        PushA2c(0, &event, sizeof event);
        m_s.hbm2_event_pending = 0;
    }
    AdvanceSnapshot(frames);
    const QuoteTape* tape = frames.Tape();
    // A tape replaces the generated quotes entirely; the two share the start time and the count of
    // quotes emitted.
    if (tape != nullptr) {
        ReplayQuotes(mono_now, *tape);
    } else {
        AdvanceQuotes(mono_now);
    }
    // The plan comes after the quotes, so a feed it silences stops with the next Advance. It makes
    // no progress while neither rate is started.
    if (m_s.quotes.running != 0) AdvancePlan(mono_now, SatAdd(mono_now, m_s.quotes.wall_minus_mono));
}

// Frames go out one per programmed feed in turn, as long as channel 0 has
// room; a full ring holds them back rather than losing them.
void CardModel::AdvanceSnapshot(IFrameSource& frames) {
    // A feed takes part while its phase is open, it has frames left and at least one of its two
    // lines has a usable address and port.
    const auto eligible = [this](int feed) {
        const SnapshotFeedState& s = m_s.snapshot[feed];
        return s.active != 0 && s.finished == 0 && GroupUsable(feed);
    };
    bool any = false;
    for (int feed = 0; feed < FEED_COUNT; ++feed) any = any || eligible(feed);
    if (!any || !RoutesUsable()) return;

    uint32_t pushed = 0;
    bool progress = true;
    // The limit is tested once per round over the feeds, so the last round may go past it by up to
    // three frames.
    while (progress && pushed < kMaxFramesPerAdvance) {
        progress = false;
        for (int feed = 0; feed < FEED_COUNT; ++feed) {
            if (!eligible(feed)) continue;
            SnapshotFeedState& s = m_s.snapshot[feed];
            const std::vector<Frame>& list = frames.SnapshotFrames(static_cast<EMDQPDataType>(feed));
            // Frames that are empty or too long for the configured size are passed over and
            // counted. Otherwise one of them would stop its feed for good.
            while (s.next_frame < list.size() &&
                   (list[s.next_frame].empty() ||
                    list[s.next_frame].size() + DMA_TCP_FRAME_OFFSET > m_s.options.a2c_mtu)) {
                ++s.oversize;
                ++s.next_frame;
            }
            if (s.next_frame >= list.size()) {
                s.finished = 1;
                continue;
            }
            const Frame& frame = list[s.next_frame];
            const size_t len = DMA_TCP_FRAME_OFFSET + frame.size();
            // The position has not moved yet, so the next Advance tries the same frame again.
            if (!RingHasRoom(0, len)) return;
            const DmaTcpEnvelope envelope = {DMA_TCP, static_cast<uint32_t>(len), 0};
            PushA2c(0, &envelope, sizeof envelope, frame.data(), frame.size());
            ++pushed;
            progress = true;
            if (++s.next_frame >= list.size()) s.finished = 1;
        }
    }
}

// Only the exact value 1 counts as started, as in SetLogicalStart.
bool CardModel::FeedStarted(int feed) const { return Stored(kStartReg[RateOf(feed)]) == 1; }

// A feed has an A and a B line, and one complete line is enough. An address from A with a port
// from B does not count.
bool CardModel::GroupUsable(int feed) const {
    return (UsableAddress(Stored(kIpAReg[feed])) && UsablePort(Stored(kPortAReg[feed]))) ||
           (UsableAddress(Stored(kIpBReg[feed])) && UsablePort(Stored(kPortBReg[feed])));
}

// Each of the four routes needs both of its address and port pairs, fields 3 and 4 and fields 7
// and 8. One bad field holds back the snapshot of all feeds.
bool CardModel::RoutesUsable() const {
    for (uint32_t route = 1; route <= 4; ++route) {
        if (!UsableAddress(Stored(NetRouteReg(route, 3))) || !UsablePort(Stored(NetRouteReg(route, 4))) ||
            !UsableAddress(Stored(NetRouteReg(route, 7))) || !UsablePort(Stored(NetRouteReg(route, 8)))) {
            return false;
        }
    }
    return true;
}

// A feed gives quotes once its rate is started, its table load was ended properly and a line is
// usable, and as long as no planned timeout has silenced it.
bool CardModel::FeedQuotes(int feed) const {
    return FeedStarted(feed) && m_s.table_access[feed].done != 0 && GroupUsable(feed) &&
           ((m_s.silent_feeds >> feed) & 1u) == 0;
}

// A memory-ready entry in the plan takes precedence over the option, and the first such entry
// wins. Its time counts from the reset, unlike those of the other planned events.
int64_t CardModel::Hbm2ReadyAfterUs() const {
    const EventPlan& plan = m_s.options.events;
    for (int i = 0; i < plan.count && i < kMaxPlannedEvents; ++i) {
        if (plan.events[i].kind == PlannedKind::MemoryReady) return plan.events[i].at_us;
    }
    return m_s.options.hbm2_ready_after_us;
}

// Raises the planned events that are due, each once, counted from the first
// logical start since power-on.
void CardModel::AdvancePlan(int64_t mono_now, int64_t wall_now) {
    const EventPlan& plan = m_s.options.events;
    if (plan.count <= 0 || m_s.plan_origin_ns == 0) return;
    // The count is limited again here because the options may lie in shared memory and change
    // after they were sanitized.
    const int n = std::min(plan.count, kMaxPlannedEvents);
    for (int i = 0; i < n; ++i) {
        const PlannedEvent& e = plan.events[i];
        if (e.kind == PlannedKind::MemoryReady || ((m_s.plan_fired >> i) & 1u) != 0) continue;
        // Entries are tested one by one and not cut off at the first future one, so the plan need
        // not be in order of time.
        if (SatSub(mono_now, m_s.plan_origin_ns) < UsToNs(e.at_us)) continue;
        // Checked before the event is marked as fired, so a full ring delays it rather than losing
        // it.
        if (!RingHasRoom(0, DMA_EVENT_MSG_SIZE)) return;
        m_s.plan_fired |= 1u << i;
        const uint32_t feed = e.feed & 3u;
        switch (e.kind) {
            case PlannedKind::LostA:
                // Each feed owns 8 bits of the first word, and bit 7 of them reports the lost A
                // line: feed 1 gives bit 15.
                RaiseEvent(1u << (7 + 8 * feed), 0, 0, 0, 0);
                break;
            case PlannedKind::LostB:
                // The B lines use the last word, with one bit per feed: feed 2 gives the value 4.
                RaiseEvent(0, 0, 0, 1u << feed, 0);
                break;
            case PlannedKind::PriceError:
                // Each feed has 8 bits here too: bits 5 for feed 1 give 0x500. If the host's mask
                // hides all of them, nothing is sent and the entry still counts as fired.
                RaiseEvent(0, (e.bits & 0xFu) << (8 * feed), 0, 0, 0);
                break;
            case PlannedKind::Timeout: {
                uint32_t d0 = 0;
                const int64_t wallS = wall_now / 1000000000LL;
                for (int f = 0; f < FEED_COUNT; ++f) {
                    // The register shows when the feed was last heard: at second 1000 with a
                    // silence of 30 it becomes 970. A silence of 0 leaves the feed alive at the
                    // current second.
                    Poke(kLastTsReg[f], static_cast<uint32_t>(static_cast<uint64_t>(wallS) - e.silent_s[f]));
                    if (e.silent_s[f] != 0) {
                        d0 |= 1u << (6 + 8 * f);
                        // From now on FeedQuotes keeps this feed quiet; a global reset lets it
                        // speak again.
                        m_s.silent_feeds |= 1u << f;
                    }
                }
                RaiseEvent(d0, 0, 0, 0, 0);
                break;
            }
            case PlannedKind::MemoryReady:
                break;
        }
    }
}

// The host writes the count, so it is cut to the table's size before anything loops over rows with
// it.
uint32_t CardModel::FeedCount(int feed) const { return std::min(Stored(kCountReg[feed]), FeedRows(feed)); }

bool CardModel::RowHasInstrument(int feed, uint32_t row) const {
    // Word 33 holds the first four characters of inst_id, the first in the low byte.
    return (Table(feed)[size_t{row} * 64 + 33] & 0xFFu) != 0;
}

// The next row holding an instrument at or after (feed, row), in feed order
// then row order, wrapping round once.
bool CardModel::FindRow(uint32_t& feed, uint32_t& row) const {
    // Starting at feed 2, row 10, the search goes through feed 2 from row 10, then feeds 3, 0 and
    // 1, and last feed 2 again for rows 0 to 9. When nothing is found, both arguments keep their
    // values.
    const uint32_t startFeed = feed % FEED_COUNT;
    const uint32_t startRow = row;
    for (uint32_t lap = 0; lap <= static_cast<uint32_t>(FEED_COUNT); ++lap) {
        const uint32_t f = (startFeed + lap) % FEED_COUNT;
        if (!FeedQuotes(static_cast<int>(f))) continue;
        const uint32_t begin = lap == 0 ? startRow : 0;
        uint32_t end = FeedCount(static_cast<int>(f));
        // The last lap returns to the starting feed and covers just the rows before the start, so
        // no row is looked at twice.
        if (lap == static_cast<uint32_t>(FEED_COUNT)) end = std::min(end, startRow);
        for (uint32_t r = begin; r < end; ++r) {
            if (RowHasInstrument(static_cast<int>(f), r)) {
                feed = f;
                row = r;
                return true;
            }
        }
    }
    return false;
}

// Generates quotes round-robin over all loaded rows. With a positive rate, elapsed time sets how
// many are due and full rings lose them; otherwise it produces as many as the rings take, up to
// the limit per Advance.
void CardModel::AdvanceQuotes(int64_t mono_now) {
    QuoteGenState& q = m_s.quotes;
    if (q.running == 0) return;
    const double rate = m_s.options.quote_rate;
    const bool paced = rate > 0;
    uint32_t budget = kMaxQuotesPerAdvance;
    uint64_t behind = 0;
    if (paced) {
        const int64_t elapsed = SatSub(mono_now, q.started_ns);
        if (elapsed <= 0) return;
        // Computed from the start and not from the last call, so rounding errors do not add up: at
        // 1,000 quotes a second, 2.5 ms make 2 due, and the half counts later.
        const double dueD = std::floor(static_cast<double>(elapsed) * rate / 1e9);
        // Converting a double beyond the range of the integer is undefined, so it is cut off just
        // below 2^64.
        const uint64_t due = dueD >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(dueD);
        if (due <= q.emitted) return;
        uint64_t n = due - q.emitted;
        if (n > kMaxQuotesPerAdvance) {
            behind = n - kMaxQuotesPerAdvance;
            n = kMaxQuotesPerAdvance;
        }
        // The backlog beyond one Advance's share is dropped, not owed, and
        // counted per channel (CountShortfall).
        q.emitted = due;
        budget = static_cast<uint32_t>(n);
    }
    uint32_t feed = q.cursor_feed;
    uint32_t row = q.cursor_row;
    // In the paced mode the emitted count has already moved on, so quotes that fell due while no
    // row was ready do not come later in a burst.
    if (!FindRow(feed, row)) return;
    const int64_t wallNs = SatAdd(mono_now, q.wall_minus_mono);
    for (uint32_t i = 0; i < budget; ++i) {
        uint32_t nextFeed = feed;
        uint32_t nextRow = row + 1;
        FindRow(nextFeed, nextRow);  // finds the current row again at worst
        // The next row lies in another feed, or the search wrapped round within this one. A single
        // row 5 finds itself again, and 5 <= 5 makes it the last as well.
        const bool lastOfFeed = nextFeed != feed || nextRow <= row;
        const bool emitted = EmitQuote(feed, row, lastOfFeed, wallNs, !paced);
        feed = nextFeed;
        row = nextRow;
        // Unpaced, a quote no ring can take ends this Advance; its row is
        // passed over so that a channel nobody polls cannot stall the others.
        if (!emitted) break;
    }
    // One store of each ring's head for the whole batch: the consumer reads
    // that line at every poll.
    for (int ch = 0; ch < kCardChannels; ++ch) Publish(ch);
    if (behind != 0) CountShortfall(feed, row, behind);
    q.cursor_feed = feed;
    q.cursor_row = row;
}

// The channels that get a row's quotes: the low 16 bits of its first word, if the row is
// subscribed, limited to those the options allow. Zero means that no channel gets it.
uint32_t CardModel::QuoteTargets(uint32_t feed, uint32_t row) const {
    const uint32_t word0 = Table(static_cast<int>(feed))[size_t{row} * 64];
    return (word0 & SUBSCRIBE_VALID_BIT) != 0 ? (word0 & 0xFFFFu & m_s.options.channel_mask) : 0u;
}

// The quotes that were due and never produced are those of the rows the
// round-robin would have gone through: the cursor goes on past them, and
// each of their channels counts them. Bounded whatever `skipped` is (a long
// stall, or a damaged start time): whole rounds are counted at once.
void CardModel::CountShortfall(uint32_t& feed, uint32_t& row, uint64_t skipped) {
    uint64_t perChannel[kCardChannels] = {};
    const auto addTargets = [&perChannel](uint32_t targets, uint64_t times) {
        for (int ch = 0; ch < kCardChannels; ++ch) {
            if (((targets >> ch) & 1u) == 0) continue;
            if (__builtin_add_overflow(perChannel[ch], times, &perChannel[ch])) perChannel[ch] = UINT64_MAX;
        }
    };
    const auto step = [this](uint32_t& f, uint32_t& r) {
        ++r;
        FindRow(f, r);
    };
    constexpr uint64_t kMaxRound = 4 * SHFE_MAX_CNT;
    // A round of 3 rows and 1,000,000 skipped quotes would mean 333,333 full rounds and 1 quote
    // more. Full rounds end at the row where they began, so the cursor is moved only for the
    // remainder.
    if (skipped > kMaxRound) {
        uint64_t round[kCardChannels] = {};
        uint64_t length = 0;
        uint32_t f = feed;
        uint32_t r = row;
        // Walks one round on copies of the cursor to learn its length and how often each channel
        // occurs in it. The loop runs at least once, so the length is not 0 in the division below.
        do {
            const uint32_t targets = QuoteTargets(f, r);
            for (int ch = 0; ch < kCardChannels; ++ch) round[ch] += (targets >> ch) & 1u;
            ++length;
            step(f, r);
        } while ((f != feed || r != row) && length < kMaxRound);
        const uint64_t rounds = skipped / length;
        skipped %= length;
        for (int ch = 0; ch < kCardChannels; ++ch) {
            uint64_t n;
            if (__builtin_mul_overflow(round[ch], rounds, &n)) n = UINT64_MAX;
            addTargets(1u << ch, n);
        }
    }
    // The remainder is stepped row by row, which also leaves the cursor at the row whose turn is
    // next.
    for (uint64_t i = 0; i < skipped; ++i) {
        addTargets(QuoteTargets(feed, row), 1);
        step(feed, row);
    }
    for (int ch = 0; ch < kCardChannels; ++ch) {
        if (perChannel[ch] == 0) continue;
        A2cRing& ring = m_s.a2c[ch];
        uint64_t total;
        if (__builtin_add_overflow(ring.shortfall, perChannel[ch], &total)) total = UINT64_MAX;
        // Stored atomically because ShortfallA2c reads it without a lock; the sum stops at the
        // maximum instead of wrapping.
        __atomic_store_n(&ring.shortfall, total, __ATOMIC_RELAXED);
    }
}

// Plays the tape from q.emitted onwards, to its end and no further. A quote that is not due holds
// back all those after it, so the tape should be in order of time.
void CardModel::ReplayQuotes(int64_t mono_now, const QuoteTape& tape) {
    QuoteGenState& q = m_s.quotes;
    if (q.running == 0) return;
    const double elapsed = static_cast<double>(mono_now - q.started_ns);
    for (uint32_t n = 0; n < kMaxQuotesPerAdvance && q.emitted < tape.quotes.size(); ++n) {
        const TapeQuote& t = tape.quotes[q.emitted];
        // A quote at 10 ms is due after 5 ms at speed 2. A speed of 0 or less drops the timing,
        // and room in the rings sets the pace.
        if (tape.speed > 0 && static_cast<double>(t.at_ns) / tape.speed > elapsed) return;
        // The position stays, so the same quote is tried again at the next Advance.
        if (!ReplayQuote(t.record, tape.speed <= 0)) return;
        ++q.emitted;
    }
}

// Sends one recorded quote to the channels of the row it belongs to. Returns false only when it
// should be tried again for lack of room.
bool CardModel::ReplayQuote(const VexoShfeMdType& record, bool need_room) {
    int feed = -1;
    // The feed named in the record is tried first and the others after it, so a record also finds
    // its instrument if that is loaded in another feed.
    const int first = record.type < FEED_COUNT ? record.type : 0;
    for (int i = 0; i < FEED_COUNT && feed < 0; ++i) {
        const int f = (first + i) % FEED_COUNT;
        if (record.inst_no >= FeedRows(f) || !FeedQuotes(f)) continue;
        // Words 33 to 36: the row's id, NUL-terminated within its 16 bytes.
        const char* id = reinterpret_cast<const char*>(Table(f) + size_t{record.inst_no} * 64 + 33);
        // The row number alone is not enough, since the host may have loaded another instrument
        // there; the ids must agree too.
        if (id[0] != '\0' && strncmp(id, record.inst_id, sizeof record.inst_id) == 0) feed = f;
    }
    // No running feed has this instrument at this row. The result is true so that the tape moves
    // on instead of stopping here.
    if (feed < 0) {
        ++m_s.quotes.replay_skipped;
        return true;
    }
    const uint32_t targets = QuoteTargets(static_cast<uint32_t>(feed), record.inst_no);
    // Every target must have room, so that an unpaced replay reaches all its channels. EmitQuote
    // is content with one.
    if (need_room) {
        for (int ch = 0; ch < kCardChannels; ++ch) {
            if (((targets >> ch) & 1u) != 0 && !RingHasRoom(ch, DMA_UDP_MSG_SIZE)) return false;
        }
    }
    DmaUdpMessage msg;
    std::memset(&msg, 0, sizeof msg);
    msg.header.dma_type = DMA_UDP;
    msg.header.dma_len = static_cast<uint32_t>(DMA_UDP_MSG_SIZE);
    msg.quote = record;
    Poke(kPktCntReg[feed], Stored(kPktCntReg[feed]) + 1);
    // The register shows the recorded time, not the current one.
    Poke(kLastTsReg[feed], record.update_time);
    for (int ch = 0; ch < kCardChannels; ++ch) {
        if (((targets >> ch) & 1u) != 0) PushA2c(ch, &msg, sizeof msg);
    }
    return true;
}

// Makes one quote from a table row and writes it for each target channel, leaving Publish to the
// caller. Returns false, with nothing changed, only if room was demanded and no target had any.
bool CardModel::EmitQuote(uint32_t feed, uint32_t row, bool last_of_feed, int64_t wall_ns, bool need_room) {
    const uint32_t* words = Table(static_cast<int>(feed)) + size_t{row} * 64;
    const uint32_t word0 = words[0];
    const uint32_t targets =
        (word0 & SUBSCRIBE_VALID_BIT) != 0 ? (word0 & 0xFFFFu & m_s.options.channel_mask) : 0u;
    // One channel with room is enough. Rows without targets pass as well; they still advance their
    // sequence and the packet count.
    if (need_room && targets != 0) {
        bool room = false;
        for (int ch = 0; ch < kCardChannels && !room; ++ch) {
            room = ((targets >> ch) & 1u) != 0 && RingHasRoom(ch, DMA_UDP_MSG_SIZE);
        }
        if (!room) return false;
    }

    SInstTableType r;
    std::memcpy(&r, words, sizeof r);
    // The number of quotes this row has had since the reset, starting at 0. It drives the price
    // wave, the volumes and the change number, so a row's prices and volumes repeat exactly in
    // every session.
    const uint32_t n = m_s.quote_seq[feed][row]++;
    const int32_t tick = r.price_tick > 0 ? r.price_tick : 1;
    // Both limits at 0, or a lower one above the upper, mean that the row has no price band.
    const bool limited =
        (r.upper_limit_price != 0 || r.lower_limit_price != 0) && r.lower_limit_price <= r.upper_limit_price;
    const auto inBand = [&](int64_t p) {
        return !limited || (p >= r.lower_limit_price && p <= r.upper_limit_price);
    };
    // The reference price is the first of these the row has: last price, middle of bid and ask,
    // the one side present, middle of the band, or 100 ticks. A bid of 100 and an ask of 104 give
    // 102.
    int64_t base = r.last_price;
    if (base == 0) {
        if (r.bid1_price != 0 && r.ask1_price != 0) {
            base = (static_cast<int64_t>(r.bid1_price) + r.ask1_price) / 2;
        } else if (r.bid1_price != 0 || r.ask1_price != 0) {
            base = r.bid1_price != 0 ? r.bid1_price : r.ask1_price;
        } else if (limited) {
            base = (static_cast<int64_t>(r.upper_limit_price) + r.lower_limit_price) / 2;
        } else {
            base = static_cast<int64_t>(tick) * 100;
        }
    }
    // For a base of 5000, a tick of 5 and the seventh quote (n = 6), the wave gives -2 and the
    // price 4990.
    int64_t last = base + static_cast<int64_t>(kWave[n % 8]) * tick;
    // Keeps the last price within the row's limits, even if its reference price lies outside.
    if (limited) last = std::min<int64_t>(std::max<int64_t>(last, r.lower_limit_price), r.upper_limit_price);

    DmaUdpMessage msg;
    // Fields not set below stay 0, which is how a missing price level appears to the host.
    std::memset(&msg, 0, sizeof msg);
    msg.header.dma_type = DMA_UDP;
    msg.header.dma_len = static_cast<uint32_t>(DMA_UDP_MSG_SIZE);
    VexoShfeMdType& out = msg.quote;
    out.inst_no = row;
    std::memcpy(out.inst_id, r.inst_id, sizeof out.inst_id);
    out.update_time = static_cast<uint32_t>(wall_ns / 1000000000LL);
    out.update_milli_sec = static_cast<uint16_t>((wall_ns / 1000000LL) % 1000);
    out.type = static_cast<uint16_t>(feed);
    out.change_no = r.change_no + n + 1;
    out.last_px = static_cast<int32_t>(last);
    out.volume = r.volume + n + 1;
    const int64_t multiple = r.vol_multiple != 0 ? r.vol_multiple : 1;
    // Saturates: a loaded row may carry a multiple and prices whose running
    // product leaves 64 bits.
    int64_t traded = 0;
    int64_t turnover = 0;
    // Adds the quotes so far times the current price times the multiple to the row's turnover. At
    // n = 2, a price of 5000 and a multiple of 10 add 150,000.
    if (__builtin_mul_overflow(static_cast<int64_t>(n) + 1, last, &traded) ||
        __builtin_mul_overflow(traded, multiple, &traded) ||
        __builtin_add_overflow(static_cast<int64_t>(r.turnover), traded, &turnover)) {
        // The sign of price times multiple tells in which direction the sum left the range.
        turnover = (last < 0) != (multiple < 0) ? INT64_MIN : INT64_MAX;
    }
    out.turnover = turnover;
    out.open_interest = static_cast<int64_t>(r.open_interest);
    const uint32_t bidVol[5] = {r.bid1_vol, r.bid2_vol, r.bid3_vol, r.bid4_vol, r.bid5_vol};
    const uint32_t askVol[5] = {r.ask1_vol, r.ask2_vol, r.ask3_vol, r.ask4_vol, r.ask5_vol};
    int32_t* bidPx[5] = {&out.bid1_px, &out.bid2_px, &out.bid3_px, &out.bid4_px, &out.bid5_px};
    uint32_t* bidOut[5] = {&out.bid1_vol, &out.bid2_vol, &out.bid3_vol, &out.bid4_vol, &out.bid5_vol};
    int32_t* askPx[5] = {&out.ask1_px, &out.ask2_px, &out.ask3_px, &out.ask4_px, &out.ask5_px};
    uint32_t* askOut[5] = {&out.ask1_vol, &out.ask2_vol, &out.ask3_vol, &out.ask4_vol, &out.ask5_vol};
    // Five levels on each side, one tick apart: around 5000 with a tick of 5 the bids run from
    // 4995 to 4975 and the asks from 5005 to 5025.
    for (int k = 0; k < 5; ++k) {
        const int64_t bid = last - static_cast<int64_t>(k + 1) * tick;
        const int64_t ask = last + static_cast<int64_t>(k + 1) * tick;
        // A level outside the band is left out with its volume. So is a price of 0, which would
        // look like a missing level.
        if (inBand(bid) && bid != 0) {
            *bidPx[k] = static_cast<int32_t>(bid);
            *bidOut[k] = (bidVol[k] != 0 ? bidVol[k] : 10) + n % 7;
        }
        if (inBand(ask) && ask != 0) {
            *askPx[k] = static_cast<int32_t>(ask);
            *askOut[k] = (askVol[k] != 0 ? askVol[k] : 10) + n % 5;
        }
    }
    out.bid_volume = r.bid_volume;
    out.bid_amount = r.bid_amount;
    out.ask_volume = r.ask_volume;
    out.ask_amount = r.ask_amount;
    // A 0 in the row means that it has no high or low yet, so the current price stands in.
    out.high_price = static_cast<int32_t>(r.high_price != 0 ? std::max<int64_t>(r.high_price, last) : last);
    out.low_price = static_cast<int32_t>(r.low_price != 0 ? std::min<int64_t>(r.low_price, last) : last);
    out.max_inst_no = Stored(kMaxInstNoReg[feed]);

    Poke(kPktCntReg[feed], Stored(kPktCntReg[feed]) + 1);
    Poke(kLastTsReg[feed], out.update_time);

    const uint32_t lastTickChannels = Stored(LAST_TICK_CHANNEL);
    for (int ch = 0; ch < kCardChannels; ++ch) {
        if (((targets >> ch) & 1u) == 0) continue;
        // The same message goes to all channels, so this flag is set anew before each copy: only
        // channels chosen by the host get the mark at a feed's last row.
        out.last_tick_flag = last_of_feed && ((lastTickChannels >> ch) & 1u) != 0;
        // A full ring drops its copy and counts it there, while the other channels still get
        // theirs.
        WriteA2c(ch, &msg, sizeof msg, nullptr, 0);
    }
    return true;
}

// ---- event plans ------------------------------------------------------------

namespace {

// Reads a decimal number of seconds in whole digits, without floating point: "1.5" gives 1 *
// 1,000,000 + 5 * 100,000 = 1,500,000 us. Signs and exponents are refused.
bool ParsePlanSeconds(const std::string& text, int64_t& us) {
    if (text.empty() || text.size() > 16) return false;
    int64_t whole = 0, frac = 0, scale = 1000000;
    size_t i = 0;
    for (; i < text.size() && text[i] != '.'; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        whole = whole * 10 + (text[i] - '0');
    }
    // A digit must come before the point, so ".5" is refused; the next check refuses "5." as well.
    if (i == 0) return false;
    if (i < text.size()) {
        if (++i == text.size()) return false;
        for (; i < text.size(); ++i) {
            // The scale reaches 1 after six decimals, so a seventh is refused rather than silently
            // cut off.
            if (text[i] < '0' || text[i] > '9' || scale == 1) return false;
            scale /= 10;
            frac += (text[i] - '0') * scale;
        }
    }
    us = whole * 1000000 + frac;
    return true;
}

// Reads an unsigned number of at most `max`, leaving `value` alone on failure.
bool ParsePlanWord(const std::string& text, uint32_t max, uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    errno = 0;
    // The base is chosen here and not by strtoul, so a leading zero does not mean octal: "010" is
    // 10, and "0x10" is 16.
    const unsigned long v = std::strtoul(text.c_str(), &end, text.size() > 2 && text[1] == 'x' ? 16 : 10);
    // strtoul accepts a sign and turns "-1" into a huge number, so signs are refused by hand.
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || v > max) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParsePlanFeed(const std::string& name, uint32_t& feed) {
    EMDQPDataType f;
    if (!ParseFeedName(name, f)) return false;
    feed = static_cast<uint32_t>(f);
    return true;
}

}  // namespace

// Reads one event per line: a time, a kind and the kind's values, as in "1.5 price ine2ps 3". The
// first mistake ends the reading with a message that names the line.
bool ParseEventPlan(const std::string& text, EventPlan& plan, std::string& error) {
    // Filled separately and copied out at the end, so the caller's plan stays as it was when any
    // line fails.
    EventPlan out;
    size_t start = 0;
    // The line number also counts empty and comment lines, so that it matches what an editor
    // shows.
    for (int number = 1; start <= text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::vector<std::string> words;
        for (size_t at = 0; at < line.size();) {
            const size_t first = line.find_first_not_of(" \t\r", at);
            if (first == std::string::npos) break;
            const size_t last = line.find_first_of(" \t\r", first);
            words.push_back(line.substr(first, last == std::string::npos ? std::string::npos : last - first));
            at = last == std::string::npos ? line.size() : last;
        }
        if (words.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        PlannedEvent e;
        if (!ParsePlanSeconds(words[0], e.at_us)) {
            error = where + "\"" + words[0] + "\" is not a time in seconds";
            return false;
        }
        const std::string kind = words.size() > 1 ? words[1] : "";
        // The number of words the line must have, with the time and the kind included.
        size_t want = 0;
        if (kind == "lost-a" || kind == "lost-b") {
            e.kind = kind == "lost-a" ? PlannedKind::LostA : PlannedKind::LostB;
            want = 3;
            // Values are read only when the number of words is right; otherwise the common check
            // below reports how many the kind takes.
            if (words.size() == want && !ParsePlanFeed(words[2], e.feed)) {
                error = where + "\"" + words[2] + "\" is not a feed (shfe2ps, shfe4ps, ine2ps, ine4ps)";
                return false;
            }
        } else if (kind == "price") {
            e.kind = PlannedKind::PriceError;
            want = 4;
            // The limit of 15 keeps the bits within the four that AdvancePlan uses. Zero is
            // refused, since such an event would report nothing.
            if (words.size() == want &&
                (!ParsePlanFeed(words[2], e.feed) || !ParsePlanWord(words[3], 15, e.bits) || e.bits == 0)) {
                error = where + "price takes a feed and bits 1 to 15";
                return false;
            }
        } else if (kind == "timeout") {
            e.kind = PlannedKind::Timeout;
            want = 6;
            // Six words are the time, the kind and four silences in feed order; a silence of 0
            // leaves its feed running.
            for (size_t k = 0; words.size() == want && k < FEED_COUNT; ++k) {
                if (!ParsePlanWord(words[2 + k], 100000000, e.silent_s[k])) {
                    error = where + "timeout takes four silences in seconds";
                    return false;
                }
            }
        } else if (kind == "memory-ready") {
            e.kind = PlannedKind::MemoryReady;
            want = 2;
        } else {
            error = where + "\"" + kind + "\" is not lost-a, lost-b, price, timeout or memory-ready";
            return false;
        }
        if (words.size() != want) {
            error = where + kind + " takes " + std::to_string(want - 2) + " value(s)";
            return false;
        }
        // Must come before the entry is stored, as the array has a fixed size.
        if (out.count >= kMaxPlannedEvents) {
            error = where + "more than " + std::to_string(kMaxPlannedEvents) + " events";
            return false;
        }
        out.events[out.count++] = e;
    }
    plan = out;
    return true;
}

}  // namespace vexosim
