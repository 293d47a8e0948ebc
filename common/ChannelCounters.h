// The counters page of one started API object: a 4096-byte shared-memory
// file that the object's receive thread alone writes, with plain stores, and
// that tools (vexo-card-status) map read-only. Little-endian, native layout;
// the layout version changes with any change below.
//
// Written in this order at creation: every field, then `magic` (release), so
// a reader that sees the magic sees the identity fields. The counters are
// relaxed atomics written as load-then-store by their one writer: a plain
// move, no locked instruction; a reader may see them a little behind.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexo {

const uint64_t kCountersMagic = 0x31544e43584556ULL;  // "VEXCNT1"
const uint32_t kCountersLayout = 1;
const uint32_t kCountersPageSize = 4096;
// The page's name in its directory: the prefix, then "card<N>_ch<M>_<pid>"
// (a suffix "-<n>" when that name is taken), then ".page".
const char kCountersPrefix[] = "vexo_counters_";

enum class ChannelState : uint32_t { Starting = 1, BringingUp = 2, Receiving = 3, Stopped = 4, Failed = 5 };
// The bring-up step while the state is BringingUp (and the step last reached when it failed).
enum class BringUpStep : uint32_t {
    None = 0,
    TrafficSample = 1,  // the two samples of the card's counters before deciding to bring it up
    MemoryWait = 2,     // reset, then the wait for the card's memory
    Snapshot = 3,       // routes and groups programmed, waiting for every feed's snapshot
    VersionCheck = 4,
    Subscriptions = 5,
    Start = 6,  // the last registers and the logical start
};
// DMA events by kind; one event may count under several kinds.
enum EventKind : uint32_t {
    kEventMemoryReady,
    kEventLost,
    kEventPriceError,
    kEventTimeout,
    kEventOther,
    kEventKinds
};

using Counter = std::atomic<uint64_t>;
static_assert(Counter::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "a counter is one plain move");

struct alignas(64) ChannelCounters {
    std::atomic<uint64_t> magic;
    uint32_t layout;
    uint32_t size;
    int32_t card;
    int32_t channel;
    int32_t pid;
    uint32_t mode;  // EUserDataType: 0 callback, 1 buffer-fetch
    // The process's start time in clock ticks since boot (/proc/<pid>/stat
    // field 22): with the pid, tells the page's process from a later one.
    uint64_t process_start_ticks;
    int64_t created_wall_ns;
    std::atomic<uint32_t> state;  // ChannelState
    std::atomic<uint32_t> step;   // BringUpStep

    // The receive path's, written per quote or per poll. On their own line.
    alignas(64) Counter quotes_received;  // quote messages the channel took from its stream
    Counter quotes_delivered;             // handed to the callback or copied into the caller's record
    Counter drops_queue_full;
    Counter drops_no_record;
    Counter drops_short;         // messages shorter than their kind needs
    Counter last_quote_wall_ns;  // coarse wall clock of the last poll that brought a quote

    alignas(64) Counter events[kEventKinds];
    Counter reinits;  // bring-ups a receive call ran after an event
    Counter last_reinit_start_wall_ns;
    Counter last_reinit_duration_ns;  // 0 while it runs
};
static_assert(sizeof(ChannelCounters) <= kCountersPageSize, "one page");

// One writer's increment: no read-modify-write instruction.
inline void Bump(Counter& c, uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace vexo
