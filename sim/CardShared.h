// The shared-memory segment through which a vexo-card-sim daemon serves a
// card, and the attachment of other processes to it (the hosting rules are
// in SimControl.h). Internal to libenyx_hw_sim and the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "include/ProcessStart.h"
#include "sim/CardBackend.h"
#include "sim/CardModel.h"

namespace vexosim {

// "VEXOCSIM", little-endian.
constexpr uint64_t kSegmentMagic = 0x4D4953434F584556ull;
// Any change of SegmentHeader or CardState changes this.
constexpr uint32_t kSegmentLayoutVersion = 4;
constexpr size_t kSegmentHeaderBytes = 4096;

enum SegmentPhase : uint32_t {
    kPhaseStarting = 0,
    kPhaseServing = 1,
    kPhaseStopping = 2,
};

// Written by the daemon (the consumer claims by the processes that open a
// channel's a2c stream, the core lease and the doorbell by the hosts);
// native byte order, one machine.
struct SegmentHeader {
    uint64_t magic;  // stored last when the segment is made
    uint32_t layout_version;
    uint32_t header_bytes;  // offset of the card state
    uint64_t segment_bytes;
    uint64_t state_bytes;
    int32_t accelerator_index;
    int32_t daemon_pid;
    uint64_t daemon_start_ticks;           // the daemon's process start time, against a reused pid
    int64_t heartbeat_ns;                  // CLOCK_MONOTONIC, renewed by the daemon's thread
    uint32_t phase;                        // SegmentPhase
    uint32_t consumer_pid[kCardChannels];  // the process consuming each channel's ring; 0 none
    char universe[256];                    // "builtin" or the CSV file, NUL-terminated
    // Lines of their own: the hosts write the lease's line at every access,
    // the daemon reads the others at every access.
    alignas(64) uint64_t core_lease;       // the hosts' core lock (LeaseAcquire); 0 free
    uint64_t lease_release;                // the last releaser's posted writes: slot << 32 | count
    uint32_t revoked_next;                 // next entry of `revoked` to fill
    alignas(64) uint64_t revoked[4];       // holds taken over by a waiter: their posted writes are refused
    alignas(64) uint32_t server_sleeping;  // the daemon's server waits on the doorbell
    uint32_t doorbell;                     // bumped by a host that posts while the server sleeps
};

// The daemon alone runs the card's model: every other process posts its
// register accesses and control calls into a request slot of its own and
// waits, bounded, for the answer. The rings are read without it.
constexpr int kRequestSlots = 32;
constexpr size_t kRequestPayload = 65536;

enum RequestOp : uint32_t {
    kOpHostRead = 1,
    kOpHostWrite,
    kOpPeek,
    kOpPoke,
    kOpStored,
    kOpConfigure,
    kOpOptions,
    kOpPowerCycle,
    kOpInject,
    kOpPollBatch,
    kOpContractRow,
    kOpTableDone,
    kOpRaiseEvent,
    kOpRaiseTimeout,
    kOpViolations,
    kOpFlush,  // nothing but the posted writes before it
};

// A write the host does not wait for, as a bus posts a card's register
// writes: applied in order before the slot's next request. `after` is what
// must be applied first (the writes of the hold released before this one:
// slot << 32 | count), kNothingBefore if nothing.
constexpr uint32_t kPostedWrites = 256;
constexpr uint64_t kNothingBefore = ~uint64_t{0};
struct PostedWrite {
    uint32_t reg;
    uint32_t value;
    uint64_t token;
    uint64_t after;
};

// One host's slot. The host fills op, token, arg and payload, then stores
// request + 1; the daemon applies the slot's posted writes, answers with
// error, result and payload, then stores response = request. Any value in
// any field is served safely.
struct alignas(64) RequestSlot {
    uint32_t owner_pid;  // the process that took the slot; 0 free
    uint32_t waiting;    // the host sleeps on `response` (a futex word)
    uint32_t request;
    uint32_t response;
    uint32_t op;  // RequestOp
    int32_t error;
    uint64_t token;  // the host thread's hold on the core lease
    uint64_t after;  // as PostedWrite::after
    uint32_t arg[6];
    uint32_t length;  // payload bytes, at most kRequestPayload
    uint32_t pad;
    uint64_t result;
    alignas(64) uint32_t posted;   // writes appended (the host)
    alignas(64) uint32_t applied;  // writes applied (the daemon)
    uint32_t refused;              // posted writes of a hold taken over (the daemon)
    PostedWrite writes[kPostedWrites];
    uint8_t payload[kRequestPayload];
};

struct CardSegment {
    SegmentHeader header;
    uint8_t pad[kSegmentHeaderBytes - sizeof(SegmentHeader)];
    CardState state;
    RequestSlot slots[kRequestSlots];
};
static_assert(sizeof(SegmentHeader) <= kSegmentHeaderBytes, "the header fits its page");
static_assert(offsetof(CardSegment, state) == kSegmentHeaderBytes, "the state starts on the second page");

enum class SegmentCheck {
    Live,      // valid, serving, its daemon alive with a fresh heartbeat
    Missing,   // no segment of that name
    NotOurs,   // another user's, or readable by others
    Invalid,   // wrong size, magic, layout version or index
    Starting,  // not yet serving (or its daemon died before it was)
    Gone,      // its daemon process has ended
    Stale,     // its heartbeat is older than kDaemonStaleNs
    Stopping,  // its daemon is shutting down
};
const char* Describe(SegmentCheck check);

// CLOCK_MONOTONIC in nanoseconds, whichever clock the simulator runs on:
// heartbeats are compared across processes.
int64_t MonotonicNowNs();
// The start time of a process in clock ticks since boot; 0 when unknown.
using vexo::ProcessStartTicks;
// Whether process `pid`, started at `start_ticks` (0: any), still runs.
bool ProcessRuns(int pid, uint64_t start_ticks);

// Checks a header copied out of a segment of `index`.
SegmentCheck CheckHeader(const SegmentHeader& header, int index, int64_t now_ns);
// Opens the segment of `index` (read-write if `writable`) and checks its
// owner, mode, size and header. `header` receives a copy when the size fit.
// On Live, `fd` is the open segment (the caller closes it); otherwise -1.
SegmentCheck ProbeSegment(int index, bool writable, int& fd, SegmentHeader& header);

// The card of `index` served by a live daemon, attached; null with `why` set
// when there is none (a line on stderr too when a segment is there but
// unusable).
CardBackend* AttachDaemonCard(int index, std::string& why);

// FUTEX_WAIT on a word of a shared mapping for at most `ns`; 0 when woken or
// the word no longer held `expected`, else an errno value (ETIMEDOUT, EINTR).
int FutexWait(uint32_t& word, uint32_t expected, int64_t ns);
void FutexWake(uint32_t& word);

}  // namespace vexosim
