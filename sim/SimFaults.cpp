#include <atomic>
#include <cerrno>

#include "sim/CardFaults.h"

namespace vexosim {

namespace {

constexpr int kCallCount = static_cast<int>(Call::Count_);

struct CallSlot {
    std::atomic<long> calls{0};
    std::atomic<int> failLeft{0};
    std::atomic<long> succeedFirst{0};  // calls that still succeed before failLeft applies
    std::atomic<int> failErrno{EIO};
    std::atomic<int> forceLeft{0};
    std::atomic<long> forceCount{0};
};

CallSlot g_slots[kCallCount];

bool Valid(Call call) { return static_cast<int>(call) >= 0 && static_cast<int>(call) < kCallCount; }

// Takes one unit from `left` if any is left.
template <typename T>
bool TakeOne(std::atomic<T>& left) {
    T n = left.load(std::memory_order_relaxed);
    while (n > 0) {
        if (left.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool EnterCall(Call call) {
    CallSlot& slot = g_slots[static_cast<int>(call)];
    slot.calls.fetch_add(1, std::memory_order_relaxed);
    if (slot.failLeft.load(std::memory_order_relaxed) <= 0) return false;
    if (slot.succeedFirst.load(std::memory_order_relaxed) > 0 && TakeOne(slot.succeedFirst)) return false;
    if (!TakeOne(slot.failLeft)) return false;
    errno = slot.failErrno.load(std::memory_order_relaxed);
    return true;
}

bool ForcedCount(Call call, long& count) {
    CallSlot& slot = g_slots[static_cast<int>(call)];
    if (slot.forceLeft.load(std::memory_order_relaxed) <= 0) return false;
    // Read the count before giving up the unit, so that a concurrent
    // ForceCount cannot hand this call a half-updated pair.
    const long forced = slot.forceCount.load(std::memory_order_acquire);
    if (!TakeOne(slot.forceLeft)) return false;
    count = forced;
    return true;
}

void FailNext(Call call, int times, int err) { FailAfter(call, 0, times, err); }

void FailAfter(Call call, long after, int times, int err) {
    if (!Valid(call)) return;
    CallSlot& slot = g_slots[static_cast<int>(call)];
    slot.failErrno.store(err, std::memory_order_relaxed);
    slot.succeedFirst.store(after > 0 ? after : 0, std::memory_order_relaxed);
    slot.failLeft.store(times > 0 ? times : 0, std::memory_order_release);
}

void ForceCount(Call call, long count, int times) {
    if (!Valid(call)) return;
    CallSlot& slot = g_slots[static_cast<int>(call)];
    slot.forceCount.store(count, std::memory_order_release);
    slot.forceLeft.store(times > 0 ? times : 0, std::memory_order_release);
}

void ClearFaults() {
    for (CallSlot& slot : g_slots) {
        slot.failLeft.store(0);
        slot.succeedFirst.store(0);
        slot.forceLeft.store(0);
    }
}

long CallCount(Call call) {
    return Valid(call) ? g_slots[static_cast<int>(call)].calls.load(std::memory_order_relaxed) : 0;
}

void ResetCallCounts() {
    for (CallSlot& slot : g_slots) slot.calls.store(0);
}

}  // namespace vexosim
