#include "public/signal/SignalProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "public/log/CommonLog.h"
#include "support/TestSupport.h"

namespace {

class SignalProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        CCommonLog::GetInstance().ResetForTest();
        // Whatever an earlier test in this process raised is logged out of the way.
        testing::internal::CaptureStdout();
        CSignalProcess::LogPendingSignal();
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        // TearDown runs even after a fatal assertion, so FakeSigaction does not stay installed for
        // later tests.
        CSignalProcess::SetSigactionForTest(nullptr);
        CCommonLog::GetInstance().ResetForTest();
    }

    vexotest::TempDir m_dir;
    // Declared after m_dir because it needs the path, and destroyed before it, so the process
    // leaves the directory before that goes away.
    vexotest::ScopedChdir m_cwd{m_dir.path()};
};

TEST_F(SignalProcessTest, InstallsHandlersAndIgnoresSigpipe) {
    ASSERT_EQ(CSignalProcess::InitSignal(), 0);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        struct sigaction now;
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        // SA_SIGINFO decides which handler member is valid, so it is checked before sa_sigaction
        // is compared.
        EXPECT_NE(now.sa_flags & SA_SIGINFO, 0);
        EXPECT_EQ(now.sa_sigaction, &CSignalProcess::SignalHandler);
    }
    struct sigaction pipe;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe), 0);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);
    // A write to a pipe without readers now fails with EPIPE instead of ending the process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

TEST_F(SignalProcessTest, ExitSignalRaisesFlagAndIsLoggedOncePerSignal) {
    ASSERT_EQ(CSignalProcess::InitSignal(), 0);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_TRUE(CSignalProcess::m_isExit.load());
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_TRUE(CSignalProcess::m_isExit.load());

    testing::internal::CaptureStdout();
    CSignalProcess::LogPendingSignal();
    // The second call must add nothing: three raises give three lines in total, two for SIGINT and
    // one for SIGTERM.
    CSignalProcess::LogPendingSignal();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string pid = "[" + std::to_string(getpid()) + "]";
    EXPECT_EQ(vexotest::CountLines(out, "[E]"), 3) << out;
    EXPECT_EQ(
        vexotest::CountLines(out, "[SignalHandler]" + pid + "received signal " + std::to_string(SIGINT)), 2);
    EXPECT_EQ(
        vexotest::CountLines(out, "[SignalHandler]" + pid + "received signal " + std::to_string(SIGTERM)), 1);
    const size_t firstInt = out.find("received signal " + std::to_string(SIGINT));
    const size_t term = out.find("received signal " + std::to_string(SIGTERM));
    EXPECT_LT(firstInt, term) << "logged in the order received";
}

std::vector<int> g_calls;
// Zero matches no signal number, so every installation succeeds until a case sets it.
int g_failOn = 0;

int FakeSigaction(int sig, const struct sigaction*, struct sigaction*) {
    g_calls.push_back(sig);
    if (sig == g_failOn) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

TEST_F(SignalProcessTest, StopsAtFirstFailedInstallationWithItsMessage) {
    struct Case {
        int failOn;
        const char* message;
        std::vector<int> calls;
    };
    const Case cases[] = {
        {SIGINT, "Failed to install SIGINT handle!", {SIGINT}},
        {SIGTERM, "Failed to install SIGTERM handle!", {SIGINT, SIGTERM}},
        {SIGPIPE, "Failed to install SIGPIPE handle!", {SIGINT, SIGTERM, SIGPIPE}},
    };
    CSignalProcess::SetSigactionForTest(&FakeSigaction);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        g_calls.clear();
        g_failOn = c.failOn;
        testing::internal::CaptureStdout();
        // g_calls then holds the signals tried up to and including the failing one, which proves
        // that nothing is installed after a failure.
        EXPECT_EQ(CSignalProcess::InitSignal(), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, "[E]"), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, std::string("[InitSignal]") + c.message), 1) << out;
        EXPECT_EQ(g_calls, c.calls);
    }
}

}  // namespace
