#include <atomic>
#include <cerrno>
#include <mutex>

#include "sim/CardFaults.h"

namespace vexosim {

namespace {

constexpr int kCallCount = static_cast<int>(Call::Count_);

// Read by every call, written only by a test: no call writes to this line.
struct CallSlot {
    std::atomic<int> failLeft{0};
    std::atomic<long> succeedFirst{0};  // calls that still succeed before failLeft applies
    std::atomic<int> failErrno{EIO};
    std::atomic<int> forceLeft{0};
    std::atomic<long> forceCount{0};
};

CallSlot g_slots[kCallCount];

// Calls are counted per thread, so that channels polled from threads of one
// process share no line that every poll writes.
struct alignas(64) ThreadCounts {
    std::atomic<long> calls[kCallCount] = {};
    ThreadCounts* next = nullptr;
};
std::mutex g_countsMutex;
ThreadCounts* g_threads = nullptr;  // threads that have made a call; guarded by g_countsMutex
long g_ended[kCallCount] = {};      // calls of threads that have ended; guarded by g_countsMutex
long g_base[kCallCount] = {};       // the totals at the last ResetCallCounts; guarded by g_countsMutex

struct ThreadCountsHolder {
    ThreadCounts* counts = nullptr;
    ~ThreadCountsHolder() {
        if (counts == nullptr) return;
        std::lock_guard<std::mutex> lock(g_countsMutex);
        for (ThreadCounts** at = &g_threads; *at != nullptr; at = &(*at)->next) {
            if (*at != counts) continue;
            *at = counts->next;
            break;
        }
        for (int i = 0; i < kCallCount; ++i) g_ended[i] += counts->calls[i].load(std::memory_order_relaxed);
        delete counts;
    }
};
thread_local ThreadCountsHolder t_counts;

ThreadCounts* ThisThreadCounts() {
    if (t_counts.counts != nullptr) return t_counts.counts;
    ThreadCounts* counts = new ThreadCounts;
    std::lock_guard<std::mutex> lock(g_countsMutex);
    counts->next = g_threads;
    g_threads = counts;
    t_counts.counts = counts;
    return counts;
}

long TotalLocked(int i) {
    long n = g_ended[i];
    for (const ThreadCounts* t = g_threads; t != nullptr; t = t->next)
        n += t->calls[i].load(std::memory_order_relaxed);
    return n;
}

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
    std::atomic<long>& calls = ThisThreadCounts()->calls[static_cast<int>(call)];
    calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
    if (!Valid(call)) return 0;
    std::lock_guard<std::mutex> lock(g_countsMutex);
    return TotalLocked(static_cast<int>(call)) - g_base[static_cast<int>(call)];
}

void ResetCallCounts() {
    std::lock_guard<std::mutex> lock(g_countsMutex);
    for (int i = 0; i < kCallCount; ++i) g_base[i] = TotalLocked(i);
}

}  // namespace vexosim
