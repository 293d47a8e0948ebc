// What the hardware stand-in (sim/hw/enyx_hw_sim.cpp) needs of a card
// beyond the control interface: the host's register accesses, the core lock,
// the streams. Internal to libenyx_hw_sim.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/enyx_hw.h"
#include "sim/SimControl.h"

namespace vexosim {

// Accelerator indices that have a card.
constexpr int kMaxCards = 8;

// The core lock is a lease: a holder that keeps it this long without
// releasing it (stopped, in a debugger, or its word overwritten) loses it
// to the next waiter, and its later accesses are refused (ENOLCK).
constexpr int64_t kCoreLeaseNs = 1000000000;
// A lock or a request to the daemon that cannot complete within this fails
// (ETIMEDOUT); a signal delivered to the waiting thread ends it at once (EINTR).
constexpr int64_t kHostWaitNs = 5000000000;

class CardBackend : public Card {
  public:
    // The host's accesses: 0, or an errno value. `token` is the calling
    // thread's hold on the core lock (0: none); an access whose hold was
    // taken over is refused with ENOLCK. One counted access each (recorded
    // when recording is on).
    virtual int HostRead(uint32_t reg, uint64_t token, uint32_t& value) = 0;
    virtual int HostWrite(uint32_t reg, uint64_t token, uint32_t value) = 0;
    // The card's core lock: bounded and interruptible; 0 with `token` set, or
    // ETIMEDOUT / EINTR. Not re-entrant (the C API checks that).
    virtual int LockCore(uint64_t& token) = 0;
    // 0, or EPERM when the hold was taken over meanwhile.
    virtual int UnlockCore(uint64_t token) = 0;
    // Hands at most the poll batch of the channel's messages to `handler`,
    // in place (an in-process card is first advanced to the simulator
    // clock's now). Returns how many, or -1 with errno set: a channel outside
    // 0..15 (EINVAL), or the daemon serving the card has ended (ENODEV),
    // been replaced (ESTALE) or stopped answering (ETIMEDOUT).
    virtual int Poll(int channel, enyx_hw_a2c_handler handler, void* opaque) = 0;
    // Keeps a copy for TakeC2a; false when the channel's queue is full.
    virtual bool SendC2a(int channel, const void* data, uint32_t size) = 0;
    virtual uint32_t A2cMtu() const = 0;
    virtual uint32_t C2aMtu() const = 0;
    virtual uint16_t ChannelMask() const = 0;
    // CardOptions::mmio_read_ns or mmio_write_ns, read without the model
    // lock: it is consulted on every access.
    virtual uint32_t AccessCostNs(bool write) const = 0;
    // This process opens (claims) or closes (releases) the a2c stream of a
    // channel, counted per process. A claim fails while another live process
    // consumes that channel's ring; an in-process card never refuses.
    virtual bool ClaimChannel(int /*channel*/) { return true; }
    virtual void ReleaseChannel(int /*channel*/) {}
    // How this process's card is hosted, one line for the operator; true
    // when it is a private card standing in for a shared one (no daemon, or
    // one that could not be attached).
    virtual bool Hosting(char* text, size_t size) const = 0;
};

// The card of an accelerator index, 0 to kMaxCards - 1, created on first use.
// Callers resolve it on every call and keep no pointer: ResetCards may
// replace it.
CardBackend& Backend(int accelerator_index);
// The card of an index if this process has chosen it already, else null.
CardBackend* ChosenBackend(int accelerator_index);

// The lease lock over one 64-bit word (0 free, else the holder's token:
// process id and a sequence number). Used by both hostings.
// `taken_from`, when given, receives the hold taken over (0: the lock was free).
int LeaseAcquire(uint64_t& word, uint64_t& token, uint64_t* taken_from = nullptr);
// False when the word no longer holds `token`.
bool LeaseRelease(uint64_t& word, uint64_t token);

}  // namespace vexosim
