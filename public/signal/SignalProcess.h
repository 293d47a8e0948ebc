// Process-wide handling of SIGINT and SIGTERM (raise the exit flag that every
// receive call checks) and SIGPIPE (ignored). The handler takes no lock; the
// log line for a signal is written later by LogPendingSignal.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

class CSignalProcess {
  public:
    using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

    CSignalProcess() {}

    // Set by the handler, read by every receive call of the process; never cleared.
    static std::atomic<bool> m_isExit;

    // Installs the three dispositions, replacing the application's. 0, or -1
    // at the first failure (the later ones are then not installed).
    static int32_t InitSignal();
    // Async-signal-safe: sets the flag and records the signal, nothing else.
    static void SignalHandler(int sigNo, siginfo_t* siginfo, void* context);
    // Writes "[pid]received signal N" at LOG_ERROR once for each signal
    // received and not yet logged. Called on a normal thread, never from the handler.
    static void LogPendingSignal();

    // Tests only: the function InitSignal installs with; nullptr restores sigaction.
    static void SetSigactionForTest(SigactionFn fn);

  private:
    // Signals recorded while the log could not be used, oldest first; beyond
    // this many unlogged signals the oldest are overwritten.
    static const uint32_t PENDING_SIGNAL_SLOTS = 8;

    static std::atomic<uint32_t> m_signalsReceived;
    static std::atomic<uint32_t> m_signalsLogged;
    // Each slot is (pid << 32) | signal number; 0 while unwritten.
    static std::atomic<uint64_t> m_pendingSignals[PENDING_SIGNAL_SLOTS];
    static std::atomic<SigactionFn> m_sigaction;

    static_assert(std::atomic<bool>::is_always_lock_free, "the exit flag is set from a signal handler");
    static_assert(std::atomic<uint32_t>::is_always_lock_free,
                  "the counters are updated from a signal handler");
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "the slots are written from a signal handler");
};
