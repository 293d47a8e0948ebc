/*
 * Hands out one process-wide clock, swapped atomically; a null SetClock restores the built-in
 * system clock, the initial one.
 */
#include "include/Clock.h"

#include <atomic>

namespace vexo {
namespace {
SystemClock g_systemClock;
std::atomic<IClock*> g_clock{&g_systemClock};
}  // namespace

IClock& Clock() { return *g_clock.load(std::memory_order_acquire); }

void SetClock(IClock* clock) {
    g_clock.store(clock != nullptr ? clock : &g_systemClock, std::memory_order_release);
}

}  // namespace vexo
