// The hardware access C API over the simulated cards. Handles are small heap
// objects that name a card by accelerator index (and a channel for streams);
// every call resolves the card afresh, so a handle outlives ResetCards
// safely. Accelerator handles are process-wide, one per index, and are never
// freed, as the caller expects.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/FpgaDataType.h"
#include "include/Clock.h"
#include "platform/enyx_hw.h"
#include "sim/CardBackend.h"
#include "sim/CardFaults.h"

using vexosim::Backend;
using vexosim::Call;
using vexosim::EnterCall;
using vexosim::ForcedCount;
using vexosim::kMaxCards;

struct enyx_hw_filter {
    bool has_index;
    uint64_t index;
    bool has_name;
    char name[128];
};

struct enyx_hw_accelerator_descriptor {
    int index;
};
struct enyx_hw_accelerator {
    int index;
};
struct enyx_hw_mmio_descriptor {
    int index;
};
struct enyx_hw_mmio {
    int index;
};
struct enyx_hw_core {
    int index;
    bool registers;       // the market-data core; the root holds no registers
    enyx_hw_core* child;  // the root's one child
};
struct enyx_hw_core_tree {
    enyx_hw_core root;
    enyx_hw_core md;
};
struct enyx_hw_a2c_stream_descriptor {
    int index;
    int channel;
};
struct enyx_hw_a2c_stream {
    int index;
    int channel;
    bool claimed;  // this process consumes the channel's ring (released on destroy)
};
struct enyx_hw_c2a_stream_descriptor {
    int index;
    int channel;
};
struct enyx_hw_c2a_stream {
    int index;
    int channel;
};

namespace {

enyx_hw_accelerator g_accelerators[kMaxCards] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};

// This thread's hold on each card's core lock (0: none); a second lock on
// the same thread would never return. An access made while holding the
// lock carries it, so that one whose hold was taken over is refused.
thread_local uint64_t t_holds[kMaxCards] = {};

template <typename T>
T Fail(int err, T result) {
    errno = err;
    return result;
}

bool FilterAdmitsIndex(const enyx_hw_filter* filter, uint64_t index) {
    return filter == nullptr || !filter->has_index || filter->index == index;
}

void StreamName(int channel, char (&out)[32]) {
    std::snprintf(out, sizeof out, "CUSTOM_CHAN%d_DATA", channel);
}

// Streams of the card that the filter selects, in channel order; fills at
// most `capacity` descriptors. `Desc` is the a2c or c2a descriptor type.
template <typename Desc>
ssize_t EnumerateStreams(Call call, enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter,
                         Desc** descriptors, size_t capacity) {
    if (EnterCall(call)) return -1;
    long forced;
    if (ForcedCount(call, forced)) return forced;
    if (accelerator == nullptr || (descriptors == nullptr && capacity != 0)) return Fail(EINVAL, ssize_t{-1});
    const uint16_t mask = Backend(accelerator->index).ChannelMask();
    ssize_t found = 0;
    for (int channel = 0; channel < CHANNEL_SIZE; ++channel) {
        if (((mask >> channel) & 1u) == 0) continue;
        if (filter != nullptr && filter->has_name) {
            char name[32];
            StreamName(channel, name);
            if (std::strcmp(name, filter->name) != 0) continue;
        }
        if (static_cast<size_t>(found) < capacity) {
            Desc* desc = new (std::nothrow) Desc{accelerator->index, channel};
            if (desc == nullptr) {
                for (ssize_t i = 0; i < found; ++i) {
                    delete descriptors[i];
                    descriptors[i] = nullptr;
                }
                return Fail(ENOMEM, ssize_t{-1});
            }
            descriptors[found] = desc;
        }
        ++found;
    }
    return found;
}

template <typename Desc>
void FreeDescriptors(Desc** descriptors, size_t count) {
    if (descriptors == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        delete descriptors[i];
        descriptors[i] = nullptr;
    }
}

// A register access: 32 bits wide, at a 4-byte-aligned offset of the
// market-data core. Returns the register number, or -1 (errno EINVAL).
int64_t RegisterNumber(const enyx_hw_core* core, const enyx_hw_register_description* reg) {
    if (core == nullptr || reg == nullptr || !core->registers || reg->bit_width != 32 ||
        reg->bit_offset != 0 || reg->byte_offset % 4 != 0 || reg->byte_offset / 4 > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int64_t>(reg->byte_offset / 4);
}

// The time a register access takes on the bus, spent after the card has
// done it: on a virtual clock as one step, on the system clock as a busy
// wait (a sleep cannot be this short).
void ChargeAccess(const vexosim::CardBackend& card, bool write) {
    const uint32_t ns = card.AccessCostNs(write);
    if (ns == 0) return;
    vexo::IClock& clock = vexosim::Clock();
    if (vexo::VirtualClock* virtualClock = dynamic_cast<vexo::VirtualClock*>(&clock)) {
        virtualClock->Advance(ns);
        return;
    }
    const int64_t until = clock.MonotonicNs() + ns;
    while (clock.MonotonicNs() < until) {
    }
}

}  // namespace

extern "C" {

// ---- filters -------------------------------------------------------------------

enyx_hw_filter* enyx_hw_filter_create(void) {
    if (EnterCall(Call::FilterCreate)) return nullptr;
    enyx_hw_filter* filter = new (std::nothrow) enyx_hw_filter();
    if (filter == nullptr) errno = ENOMEM;
    return filter;
}

void enyx_hw_filter_destroy(enyx_hw_filter* filter) { delete filter; }

int enyx_hw_filter_set_index(enyx_hw_filter* filter, uint64_t index) {
    if (EnterCall(Call::FilterSetIndex)) return -1;
    if (filter == nullptr) return Fail(EINVAL, -1);
    filter->has_index = true;
    filter->index = index;
    return 0;
}

int enyx_hw_filter_set_name(enyx_hw_filter* filter, const char* name) {
    if (EnterCall(Call::FilterSetName)) return -1;
    if (filter == nullptr || name == nullptr) return Fail(EINVAL, -1);
    const size_t len = std::strlen(name);
    if (len >= sizeof filter->name) return Fail(ENAMETOOLONG, -1);
    std::memcpy(filter->name, name, len + 1);
    filter->has_name = true;
    return 0;
}

// ---- accelerators ----------------------------------------------------------------

ssize_t enyx_hw_enumerate_accelerators(const enyx_hw_filter* filter,
                                       enyx_hw_accelerator_descriptor** descriptors, size_t capacity) {
    if (EnterCall(Call::EnumerateAccelerators)) return -1;
    long forced;
    if (ForcedCount(Call::EnumerateAccelerators, forced)) return forced;
    if (descriptors == nullptr && capacity != 0) return Fail(EINVAL, ssize_t{-1});
    ssize_t found = 0;
    for (int index = 0; index < kMaxCards; ++index) {
        if (!FilterAdmitsIndex(filter, static_cast<uint64_t>(index))) continue;
        if (static_cast<size_t>(found) < capacity) {
            enyx_hw_accelerator_descriptor* desc = new (std::nothrow) enyx_hw_accelerator_descriptor{index};
            if (desc == nullptr) {
                FreeDescriptors(descriptors, static_cast<size_t>(found));
                return Fail(ENOMEM, ssize_t{-1});
            }
            descriptors[found] = desc;
        }
        ++found;
    }
    // None at that index: the caller's message has a reason, not a stale errno.
    if (found == 0) errno = ENODEV;
    return found;
}

void enyx_hw_free_accelerator_descriptors(enyx_hw_accelerator_descriptor** descriptors, size_t count) {
    FreeDescriptors(descriptors, count);
}

enyx_hw_accelerator* enyx_hw_accelerator_get(const enyx_hw_accelerator_descriptor* descriptor) {
    if (EnterCall(Call::AcceleratorGet)) return nullptr;
    if (descriptor == nullptr || descriptor->index < 0 || descriptor->index >= kMaxCards) {
        return Fail(EINVAL, static_cast<enyx_hw_accelerator*>(nullptr));
    }
    // The lookup is where the process chooses its card: the daemon's, when
    // one serves this index, or a card of its own.
    Backend(descriptor->index);
    return &g_accelerators[descriptor->index];
}

int enyx_hw_sim_describe_accelerator(enyx_hw_accelerator* accelerator, char* text, size_t size) {
    if (accelerator == nullptr || text == nullptr || size == 0) return Fail(EINVAL, -1);
    return Backend(accelerator->index).Hosting(text, size) ? 1 : 0;
}

int enyx_hw_sim_channel_figures(enyx_hw_accelerator* accelerator, int channel, uint64_t* sent, uint64_t* lost,
                                uint64_t* shortfall) {
    if (accelerator == nullptr || channel < 0 || channel >= CHANNEL_SIZE || sent == nullptr ||
        lost == nullptr || shortfall == nullptr) {
        return Fail(EINVAL, -1);
    }
    const auto& card = Backend(accelerator->index);
    *sent = card.MessagesSent(channel);
    *lost = card.DroppedA2c(channel);
    *shortfall = card.ShortfallA2c(channel);
    return 0;
}

// ---- MMIO and cores --------------------------------------------------------------

ssize_t enyx_hw_accelerator_enumerate_mmios(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter,
                                            enyx_hw_mmio_descriptor** descriptors, size_t capacity) {
    if (EnterCall(Call::EnumerateMmios)) return -1;
    long forced;
    if (ForcedCount(Call::EnumerateMmios, forced)) return forced;
    if (accelerator == nullptr || (descriptors == nullptr && capacity != 0)) return Fail(EINVAL, ssize_t{-1});
    // One MMIO space, index 0.
    if (!FilterAdmitsIndex(filter, 0)) return 0;
    if (capacity != 0) {
        descriptors[0] = new (std::nothrow) enyx_hw_mmio_descriptor{accelerator->index};
        if (descriptors[0] == nullptr) return Fail(ENOMEM, ssize_t{-1});
    }
    return 1;
}

void enyx_hw_free_mmio_descriptors(enyx_hw_mmio_descriptor** descriptors, size_t count) {
    FreeDescriptors(descriptors, count);
}

enyx_hw_mmio* enyx_hw_mmio_create(const enyx_hw_mmio_descriptor* descriptor) {
    if (EnterCall(Call::MmioCreate)) return nullptr;
    if (descriptor == nullptr) return Fail(EINVAL, static_cast<enyx_hw_mmio*>(nullptr));
    enyx_hw_mmio* mmio = new (std::nothrow) enyx_hw_mmio{descriptor->index};
    if (mmio == nullptr) errno = ENOMEM;
    return mmio;
}

void enyx_hw_mmio_destroy(enyx_hw_mmio* mmio) { delete mmio; }

enyx_hw_core_tree* enyx_hw_enumerate_cores(enyx_hw_mmio* mmio) {
    if (EnterCall(Call::EnumerateCores)) return nullptr;
    if (mmio == nullptr) return Fail(EINVAL, static_cast<enyx_hw_core_tree*>(nullptr));
    enyx_hw_core_tree* tree = new (std::nothrow) enyx_hw_core_tree();
    if (tree == nullptr) return Fail(ENOMEM, static_cast<enyx_hw_core_tree*>(nullptr));
    tree->md = enyx_hw_core{mmio->index, true, nullptr};
    tree->root = enyx_hw_core{mmio->index, false, &tree->md};
    return tree;
}

void enyx_hw_destroy_tree(enyx_hw_core_tree* tree) { delete tree; }

enyx_hw_core* enyx_hw_core_tree_get_root(enyx_hw_core_tree* tree) {
    if (EnterCall(Call::CoreTreeGetRoot)) return nullptr;
    if (tree == nullptr) return Fail(EINVAL, static_cast<enyx_hw_core*>(nullptr));
    return &tree->root;
}

// The access state of a core is this thread's hold on its lock; the card's
// tables and streams are untouched.
int enyx_hw_core_reset(enyx_hw_core* core) {
    if (EnterCall(Call::CoreReset)) return -1;
    if (core == nullptr) return Fail(EINVAL, -1);
    uint64_t& hold = t_holds[core->index];
    if (hold != 0) {
        (void)Backend(core->index).UnlockCore(hold);
        hold = 0;
    }
    return 0;
}

ssize_t enyx_hw_core_enumerate(enyx_hw_core* root, uint16_t hardware_id, enyx_hw_core** cores,
                               size_t capacity) {
    if (EnterCall(Call::CoreEnumerate)) return -1;
    long forced;
    if (ForcedCount(Call::CoreEnumerate, forced)) return forced;
    if (root == nullptr || (cores == nullptr && capacity != 0)) return Fail(EINVAL, ssize_t{-1});
    if (root->child == nullptr || hardware_id != CORE_ID) return 0;
    if (capacity != 0) cores[0] = root->child;
    return 1;
}

// Bounded: a lock that cannot be had in kHostWaitNs fails with ETIMEDOUT,
// and a signal handled meanwhile ends the wait with EINTR.
int enyx_hw_core_lock(enyx_hw_core* core) {
    if (EnterCall(Call::CoreLock)) return -1;
    if (core == nullptr) return Fail(EINVAL, -1);
    uint64_t& hold = t_holds[core->index];
    if (hold != 0) return Fail(EDEADLK, -1);
    uint64_t token = 0;
    const int err = Backend(core->index).LockCore(token);
    if (err != 0) return Fail(err, -1);
    hold = token;
    return 0;
}

// EPERM when this thread holds no lock, or its hold was taken over.
int enyx_hw_core_unlock(enyx_hw_core* core) {
    if (EnterCall(Call::CoreUnlock)) return -1;
    if (core == nullptr) return Fail(EINVAL, -1);
    uint64_t& hold = t_holds[core->index];
    if (hold == 0) return Fail(EPERM, -1);
    const uint64_t token = hold;
    hold = 0;
    const int err = Backend(core->index).UnlockCore(token);
    return err == 0 ? 0 : Fail(err, -1);
}

int enyx_hw_write(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t value) {
    if (EnterCall(Call::Write)) return -1;
    const int64_t number = RegisterNumber(core, reg);
    if (number < 0) return -1;
    if (value > UINT32_MAX) return Fail(EINVAL, -1);
    vexosim::CardBackend& card = Backend(core->index);
    const int err =
        card.HostWrite(static_cast<uint32_t>(number), t_holds[core->index], static_cast<uint32_t>(value));
    if (err != 0) return Fail(err, -1);
    ChargeAccess(card, true);
    return 0;
}

int enyx_hw_read(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t* value) {
    if (EnterCall(Call::Read)) return -1;
    const int64_t number = RegisterNumber(core, reg);
    if (number < 0) return -1;
    if (value == nullptr) return Fail(EINVAL, -1);
    vexosim::CardBackend& card = Backend(core->index);
    uint32_t word = 0;
    const int err = card.HostRead(static_cast<uint32_t>(number), t_holds[core->index], word);
    if (err != 0) return Fail(err, -1);
    *value = word;
    ChargeAccess(card, false);
    return 0;
}

// ---- streams -------------------------------------------------------------------

ssize_t enyx_hw_accelerator_enumerate_a2c_streams(enyx_hw_accelerator* accelerator,
                                                  const enyx_hw_filter* filter,
                                                  enyx_hw_a2c_stream_descriptor** descriptors,
                                                  size_t capacity) {
    return EnumerateStreams(Call::EnumerateA2c, accelerator, filter, descriptors, capacity);
}

void enyx_hw_free_a2c_stream_descriptors(enyx_hw_a2c_stream_descriptor** descriptors, size_t count) {
    FreeDescriptors(descriptors, count);
}

enyx_hw_a2c_stream* enyx_hw_a2c_stream_create(const enyx_hw_a2c_stream_descriptor* descriptor,
                                              const void* /*config*/) {
    if (EnterCall(Call::A2cCreate)) return nullptr;
    if (descriptor == nullptr) return Fail(EINVAL, static_cast<enyx_hw_a2c_stream*>(nullptr));
    enyx_hw_a2c_stream* stream =
        new (std::nothrow) enyx_hw_a2c_stream{descriptor->index, descriptor->channel, false};
    if (stream == nullptr) return Fail(ENOMEM, static_cast<enyx_hw_a2c_stream*>(nullptr));
    // A ring has one consumer: another live process polling this channel of
    // a shared card makes the open fail with EBUSY.
    if (!Backend(stream->index).ClaimChannel(stream->channel)) {
        delete stream;
        return Fail(EBUSY, static_cast<enyx_hw_a2c_stream*>(nullptr));
    }
    stream->claimed = true;
    return stream;
}

void enyx_hw_a2c_stream_destroy(enyx_hw_a2c_stream* stream) {
    if (stream == nullptr) return;
    // A card dropped by ResetCards since has released its claims already.
    if (stream->claimed) {
        vexosim::CardBackend* card = vexosim::ChosenBackend(stream->index);
        if (card != nullptr) card->ReleaseChannel(stream->channel);
    }
    delete stream;
}

int enyx_hw_a2c_stream_get_mtu(enyx_hw_a2c_stream* stream, uint32_t* mtu) {
    if (EnterCall(Call::A2cGetMtu)) return -1;
    if (stream == nullptr || mtu == nullptr) return Fail(EINVAL, -1);
    *mtu = Backend(stream->index).A2cMtu();
    return 0;
}

// -1 with errno when the card's daemon has ended (ENODEV), been replaced
// (ESTALE) or stopped answering (ETIMEDOUT); messages it left are handed
// over first.
int enyx_hw_a2c_stream_poll_once(enyx_hw_a2c_stream* stream, enyx_hw_a2c_handler handler, void* opaque) {
    if (EnterCall(Call::Poll)) return -1;
    if (stream == nullptr || handler == nullptr) return Fail(EINVAL, -1);
    return Backend(stream->index).Poll(stream->channel, handler, opaque);
}

ssize_t enyx_hw_accelerator_enumerate_c2a_streams(enyx_hw_accelerator* accelerator,
                                                  const enyx_hw_filter* filter,
                                                  enyx_hw_c2a_stream_descriptor** descriptors,
                                                  size_t capacity) {
    return EnumerateStreams(Call::EnumerateC2a, accelerator, filter, descriptors, capacity);
}

void enyx_hw_free_c2a_stream_descriptors(enyx_hw_c2a_stream_descriptor** descriptors, size_t count) {
    FreeDescriptors(descriptors, count);
}

enyx_hw_c2a_stream* enyx_hw_c2a_stream_create(const enyx_hw_c2a_stream_descriptor* descriptor,
                                              const void* /*config*/) {
    if (EnterCall(Call::C2aCreate)) return nullptr;
    if (descriptor == nullptr) return Fail(EINVAL, static_cast<enyx_hw_c2a_stream*>(nullptr));
    enyx_hw_c2a_stream* stream =
        new (std::nothrow) enyx_hw_c2a_stream{descriptor->index, descriptor->channel};
    if (stream == nullptr) errno = ENOMEM;
    return stream;
}

void enyx_hw_c2a_stream_destroy(enyx_hw_c2a_stream* stream) { delete stream; }

int enyx_hw_c2a_stream_get_mtu(enyx_hw_c2a_stream* stream, uint32_t* mtu) {
    if (EnterCall(Call::C2aGetMtu)) return -1;
    if (stream == nullptr || mtu == nullptr) return Fail(EINVAL, -1);
    *mtu = Backend(stream->index).C2aMtu();
    return 0;
}

int enyx_hw_c2a_stream_send(enyx_hw_c2a_stream* stream, const void* data, uint32_t size) {
    if (EnterCall(Call::C2aSend)) return -1;
    if (stream == nullptr || (data == nullptr && size != 0)) return Fail(EINVAL, -1);
    vexosim::CardBackend& card = Backend(stream->index);
    if (size > card.C2aMtu()) return Fail(EMSGSIZE, -1);
    if (!card.SendC2a(stream->channel, data, size)) return Fail(EAGAIN, -1);
    return 0;
}

}  // extern "C"
