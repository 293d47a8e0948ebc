/*
 * Turns SIGINT and SIGTERM into an exit flag plus a small ring of records, which a normal thread
 * later drains into the log. The handler side advances one counter and the logging side chases it
 * with another, so their difference is the number of signals not yet logged. Both counters run
 * freely and are reduced modulo the slot count only to pick a slot.
 */
#include "public/signal/SignalProcess.h"

#include <unistd.h>

#include <cstring>

#include "public/log/CommonLog.h"

std::atomic<bool> CSignalProcess::m_isExit{false};
std::atomic<uint32_t> CSignalProcess::m_signalsReceived{0};
std::atomic<uint32_t> CSignalProcess::m_signalsLogged{0};
std::atomic<uint64_t> CSignalProcess::m_pendingSignals[CSignalProcess::PENDING_SIGNAL_SLOTS] = {};
std::atomic<CSignalProcess::SigactionFn> CSignalProcess::m_sigaction{&::sigaction};

namespace {

int32_t InstallDisposition(CSignalProcess::SigactionFn install, int sigNo,
                           void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    // SA_RESTART is left out, so a blocking call that a signal interrupts can return with EINTR.
    act.sa_flags = SA_SIGINFO;
    if (handler != nullptr) {
        act.sa_sigaction = handler;
    } else {
        act.sa_handler = SIG_IGN;
    }
    return install(sigNo, &act, nullptr) == 0 ? 0 : -1;
}

}  // namespace

int32_t CSignalProcess::InitSignal() {
    VEXO_LOG_OPERATION("InitSignal");
    const SigactionFn install = m_sigaction.load();
    if (InstallDisposition(install, SIGINT, &CSignalProcess::SignalHandler) != 0) {
        LOGE("Failed to install SIGINT handle!");
        return -1;
    }
    if (InstallDisposition(install, SIGTERM, &CSignalProcess::SignalHandler) != 0) {
        LOGE("Failed to install SIGTERM handle!");
        return -1;
    }
    if (InstallDisposition(install, SIGPIPE, nullptr) != 0) {
        LOGE("Failed to install SIGPIPE handle!");
        return -1;
    }
    return 0;
}

void CSignalProcess::SignalHandler(int sigNo, siginfo_t* /*siginfo*/, void* /*context*/) {
    // Widened through uint32_t so the shift below moves only pid bits: pid 1000 and signal 15 pack
    // to 0x000003E80000000F.
    const uint64_t pid = static_cast<uint32_t>(getpid());
    // The increment claims a distinct index even when handlers run on two threads at once. It
    // comes before the store, so a reader can see the count first.
    const uint32_t index = m_signalsReceived.fetch_add(1);
    m_pendingSignals[index % PENDING_SIGNAL_SLOTS].store((pid << 32) | static_cast<uint32_t>(sigNo));
    m_isExit.store(true);
}

void CSignalProcess::LogPendingSignal() {
    // The handler's own line, written on its behalf outside it.
    VEXO_LOG_OPERATION("SignalHandler");
    for (;;) {
        uint32_t logged = m_signalsLogged.load();
        const uint32_t received = m_signalsReceived.load();
        if (logged == received) return;
        // Unsigned subtraction stays right when the counters wrap. With 11 received and 0 logged,
        // the next index becomes 3 and records 3 to 10 remain.
        if (received - logged > PENDING_SIGNAL_SLOTS) {
            // The oldest records were overwritten; log the ones still held.
            m_signalsLogged.compare_exchange_strong(logged, received - PENDING_SIGNAL_SLOTS);
            continue;
        }
        std::atomic<uint64_t>& slot = m_pendingSignals[logged % PENDING_SIGNAL_SLOTS];
        const uint64_t record = slot.load();
        // Counted but not yet stored by a handler still running on another thread.
        if (record == 0) return;
        // Claims the record before logging it: if another thread advanced the counter first, the
        // exchange fails and the loop starts again from fresh values.
        if (!m_signalsLogged.compare_exchange_strong(logged, logged + 1)) continue;
        uint64_t expected = record;
        // Zeroed only while it still holds the value read, so a different record stored meanwhile
        // survives.
        slot.compare_exchange_strong(expected, 0);
        LOGE("[%d]received signal %d", static_cast<int>(record >> 32),
             static_cast<int>(record & 0xFFFFFFFFu));
    }
}

void CSignalProcess::SetSigactionForTest(SigactionFn fn) {
    m_sigaction.store(fn != nullptr ? fn : &::sigaction);
}
