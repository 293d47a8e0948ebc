// The one seam through which the library and the in-process card simulator
// read time and sleep. The system clock by default; tests install a virtual
// clock (tests jump it on sleep) so that bring-ups run in milliseconds.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace vexo {

class IClock {
  public:
    virtual ~IClock() = default;
    // Monotonic nanoseconds, for elapsed times.
    virtual int64_t MonotonicNs() = 0;
    // Nanoseconds since the epoch, for local times and timestamps.
    virtual int64_t WallNs() = 0;
    virtual void SleepUs(int64_t us) = 0;
    // Tells a sleep that it must end: a stop or a signal is pending.
    using Pending = bool (*)(const void* context);
    // Sleeps like SleepUs, but not at all when pending(context) holds
    // already. A clock whose sleeps take no real time needs no more; the
    // system clock also wakes every few milliseconds and after each signal to
    // ask again, so that no sleep outlasts a stop or a signal.
    virtual void SleepUsUnless(int64_t us, Pending pending, const void* context) {
        if (!pending(context)) SleepUs(us);
    }
};

class SystemClock final : public IClock {
  public:
    int64_t MonotonicNs() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    int64_t WallNs() override {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    void SleepUs(int64_t us) override {
        if (us <= 0) return;
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    void SleepUsUnless(int64_t us, Pending pending, const void* context) override {
        const int64_t kSliceNs = 20 * 1000000LL;
        const int64_t end = MonotonicNs() + us * 1000;
        while (!pending(context)) {
            const int64_t left = end - MonotonicNs();
            if (left <= 0) return;
            const int64_t slice = left < kSliceNs ? left : kSliceNs;
            timespec ts{static_cast<time_t>(slice / 1000000000LL), static_cast<long>(slice % 1000000000LL)};
            // A signal ends the slice early: the loop asks again at once.
            (void)nanosleep(&ts, nullptr);
        }
    }
};

// A clock that only moves when read (by a small step) or slept on (by the
// whole sleep). Deterministic; shared between the library and the simulator.
// Atomic, so that threads reading it at once (the log) do not race.
class VirtualClock final : public IClock {
  public:
    explicit VirtualClock(int64_t wallStartNs = 1777000000LL * 1000000000LL, int64_t stepNs = 1000)
        : m_mono(1000000000LL), m_wallOffset(wallStartNs - 1000000000LL), m_step(stepNs) {}
    int64_t MonotonicNs() override { return m_mono.fetch_add(m_step, std::memory_order_relaxed) + m_step; }
    int64_t WallNs() override { return MonotonicNs() + m_wallOffset.load(std::memory_order_relaxed); }
    void SleepUs(int64_t us) override {
        if (us > 0) m_mono.fetch_add(us * 1000, std::memory_order_relaxed);
    }
    void Advance(int64_t ns) { m_mono.fetch_add(ns, std::memory_order_relaxed); }
    // Makes the wall clock read `wallNs` now.
    void SetWall(int64_t wallNs) {
        m_wallOffset.store(wallNs - m_mono.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }

  private:
    std::atomic<int64_t> m_mono;
    std::atomic<int64_t> m_wallOffset;
    const int64_t m_step;
};

// The library's clock (process-wide). SetClock(nullptr) restores the system clock.
IClock& Clock();
void SetClock(IClock* clock);

// Local broken-down time of a wall time in seconds; thread-safe.
inline struct tm LocalTime(time_t seconds) {
    struct tm out {};
    localtime_r(&seconds, &out);
    return out;
}
inline time_t WallSeconds() { return static_cast<time_t>(Clock().WallNs() / 1000000000LL); }

}  // namespace vexo
