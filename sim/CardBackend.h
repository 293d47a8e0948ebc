// What the hardware stand-in (platform/enyx_hw_sim.cpp) needs of a card
// beyond the control interface: the host's register accesses, the core lock,
// the streams. Internal to libenyx_hw_sim.
#pragma once

#include <cstdint>

#include "platform/enyx_hw.h"
#include "sim/SimControl.h"

namespace vexosim {

// Accelerator indices that have a card.
constexpr int kMaxCards = 8;

class CardBackend : public Card {
  public:
    // One counted host access each (recorded when recording is on).
    virtual uint32_t HostRead(uint32_t reg) = 0;
    virtual void HostWrite(uint32_t reg, uint32_t value) = 0;
    // The card's lock word; blocking, not re-entrant.
    virtual void LockCore() = 0;
    virtual void UnlockCore() = 0;
    // Advances the card to the simulator clock's now, then hands at most
    // the poll batch of the channel's messages to `handler`, in place.
    // Returns how many, or -1 for a channel outside 0..15.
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
};

// The card of an accelerator index, 0 to kMaxCards - 1, created on first use.
// Callers resolve it on every call and keep no pointer: ResetCards may
// replace it.
CardBackend& Backend(int accelerator_index);
// The card of an index if this process has chosen it already, else null.
CardBackend* ChosenBackend(int accelerator_index);

}  // namespace vexosim
