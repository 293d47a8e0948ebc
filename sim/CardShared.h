// The shared-memory segment through which a vexo-card-sim daemon serves a
// card, and the attachment of other processes to it (the hosting rules are
// in SimControl.h). Internal to libenyx_hw_sim and the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/CardBackend.h"
#include "sim/CardModel.h"

namespace vexosim {

// "VEXOCSIM", little-endian.
constexpr uint64_t kSegmentMagic = 0x4D4953434F584556ull;
// Any change of SegmentHeader or CardState changes this.
constexpr uint32_t kSegmentLayoutVersion = 2;
constexpr size_t kSegmentHeaderBytes = 4096;

enum SegmentPhase : uint32_t {
    kPhaseStarting = 0,
    kPhaseServing = 1,
    kPhaseStopping = 2,
};

// Written by the daemon (the consumer claims by the processes that open a
// channel's a2c stream); native byte order, one machine.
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
    uint32_t options_generation;           // bumped by every Configure: the daemon builds its frames again
    uint32_t consumer_pid[kCardChannels];  // the process consuming each channel's ring; 0 none
    char universe[256];                    // "builtin" or the CSV file, NUL-terminated
};

struct CardSegment {
    SegmentHeader header;
    uint8_t pad[kSegmentHeaderBytes - sizeof(SegmentHeader)];
    CardState state;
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
uint64_t ProcessStartTicks(int pid);
// Whether process `pid`, started at `start_ticks` (0: any), still runs.
bool ProcessRuns(int pid, uint64_t start_ticks);

// Checks a header copied out of a segment of `index`.
SegmentCheck CheckHeader(const SegmentHeader& header, int index, int64_t now_ns);
// Opens the segment of `index` (read-write if `writable`) and checks its
// owner, mode, size and header. `header` receives a copy when the size fit.
// On Live, `fd` is the open segment (the caller closes it); otherwise -1.
SegmentCheck ProbeSegment(int index, bool writable, int& fd, SegmentHeader& header);

// The card of `index` served by a live daemon, attached; null when there is
// none (a line on stderr says why when a segment is there but unusable).
CardBackend* AttachDaemonCard(int index);

}  // namespace vexosim
