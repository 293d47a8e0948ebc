/*
 * Drives the process-wide CCommonLog logger through its methods and log macros, then compares what
 * reaches standard output with what lands in the log file. The fixture gives each test a fresh
 * temporary directory as working directory and a virtual clock set to a fixed second, so file
 * names and timestamps can be computed in advance. Because the logger is one shared instance, its
 * state is reset around every test, and again inside tests that loop over cases or need the file
 * closed before reading it. Standard output is captured before logging and compared afterwards as
 * exact text or by counting matching lines.
 */
#include "public/log/CommonLog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "include/Clock.h"
#include "support/TestSupport.h"

namespace {

const int64_t kStartSeconds = 1777000000;

std::string Digits(const char* fmt, int a, int b, int c) {
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, a, b, c);
    return buf;
}

// "[YYYYMMDD][HH:MM:SS]" and "YYYYMMDD_HHMMSS" of a wall time, in local time.
std::string Stamp(int64_t seconds) {
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. With local time set
    // to UTC, 1777000000 gives "[20260424][03:06:40]".
    const struct tm t = vexo::LocalTime(static_cast<time_t>(seconds));
    return "[" + Digits("%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) + "][" +
           Digits("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec) + "]";
}
// Uses the same local-time conversion as Stamp, so a file name and the lines in it agree. In UTC,
// 1777000000 gives "20260424_030640".
std::string FileStamp(int64_t seconds) {
    const struct tm t = vexo::LocalTime(static_cast<time_t>(seconds));
    return Digits("%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) + "_" +
           Digits("%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

std::vector<std::string> LogFilesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& name : vexotest::ListDir(dir)) {
        // rfind with position 0 can match only at the start, so this is a prefix test. Other
        // entries the tests create in the same directory, such as "case0" or "canary0", are not
        // counted.
        if (name.rfind("vexo_u50_", 0) == 0) out.push_back(name);
    }
    return out;
}

// A helper that logs, as the library's operations use them.
void HelperThatLogs(const char* what) { LOGI("%s", what); }

// The line is logged by the helper but is expected to carry this operation's name, because the
// macro is in effect when the helper runs.
void InnerOperation() {
    VEXO_LOG_OPERATION("InnerOperation");
    HelperThatLogs("inner");
}

void OuterOperation() {
    VEXO_LOG_OPERATION("OuterOperation");
    HelperThatLogs("outer before");
    InnerOperation();
    // Checks that the nested operation gave the name back on return: this line must say
    // OuterOperation again, not InnerOperation.
    HelperThatLogs("outer after");
    // Another thread is in no operation of this one's.
    std::thread([] { HelperThatLogs("other thread"); }).join();
}

// Isolates the tests from each other although they share one logger instance. The clock, directory
// and working directory belong to the fixture, so the logger must let go of them in TearDown,
// before the members are destroyed.
class CommonLogTest : public testing::Test {
  protected:
    void SetUp() override {
        vexo::SetClock(&m_clock);
        CCommonLog::GetInstance().ResetForTest();
    }
    void TearDown() override {
        CCommonLog::GetInstance().ResetForTest();
        // The logger's clock was given as a pointer to m_clock, which dies with the fixture, so it
        // has to be detached here.
        vexo::SetClock(nullptr);
    }
    CCommonLog& Log() { return CCommonLog::GetInstance(); }
    // Returns a marker such as "<0 log files>" when there is not exactly one file, so a failing
    // comparison shows the count instead of indexing an empty list.
    std::string OnlyLogFileText() {
        const std::vector<std::string> files = LogFilesIn(m_dir.path());
        if (files.size() != 1) return "<" + std::to_string(files.size()) + " log files>";
        return vexotest::ReadTextFile(m_dir.File(files[0]));
    }

    vexo::VirtualClock m_clock{kStartSeconds * 1000000000LL};
    // Must stay declared before m_cwd, whose initialiser reads its path. Members are destroyed in
    // reverse order, so m_cwd goes first, while the directory object still exists.
    vexotest::TempDir m_dir;
    vexotest::ScopedChdir m_cwd{m_dir.path()};
};

TEST_F(CommonLogTest, MaskDecidesWhichLevelsAreWritten) {
    struct Case {
        int32_t mask;
        ELOGLEVEL level;
        bool written;
    };
    // The expectations amount to a bit test. 15 is 1+2+4+8 and lacks 16, the bit that alone
    // enables LOG_DEBUG_EX in the last case, while 31 includes it.
    const Case cases[] = {
        {15, LOG_DEBUG_EX, false}, {15, LOG_DEBUG, true},    {15, LOG_ERROR, true}, {31, LOG_DEBUG_EX, true},
        {1, LOG_ERROR, true},      {1, LOG_WARNING, false},  {1, LOG_INFO, false},  {1, LOG_DEBUG, false},
        {0, LOG_ERROR, false},     {0, LOG_DEBUG_EX, false}, {4, LOG_INFO, true},   {16, LOG_DEBUG_EX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " level " + std::to_string(c.level));
        Log().ResetForTest();
        Log().SetLogLevel(static_cast<ELOGLEVEL>(c.mask));
        EXPECT_EQ(Log().GetLogLevel(), c.mask);
        EXPECT_EQ(Log().IsEnabled(c.level), c.written);
        testing::internal::CaptureStdout();
        // The direct call and the macro are both checked, since either route must obey the mask.
        Log().WriteLog(c.level, "%s", "direct line");
        VEXO_LOG_AT(c.level, "macro line %d", 7);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, "direct line"), c.written ? 1 : 0);
        EXPECT_EQ(vexotest::CountLines(out, "macro line 7"), c.written ? 1 : 0);
    }
}

TEST_F(CommonLogTest, InitialMaskHidesOnlyDebugEx) {
    EXPECT_EQ(Log().GetLogLevel(), 15);
    testing::internal::CaptureStdout();
    LOGE("e-line");
    LOGW("w-line");
    LOGI("i-line");
    LOGD("d-line");
    LOGX("x-line");
    const std::string out = testing::internal::GetCapturedStdout();
    // Nothing else may be printed or stored: the console text and the file must match byte for
    // byte.
    EXPECT_EQ(out, OnlyLogFileText());
    for (const char* shown : {"[E]", "[W]", "[I]", "[D]"})
        EXPECT_EQ(vexotest::CountLines(out, shown), 1) << shown;
    EXPECT_EQ(vexotest::CountLines(out, "x-line"), 0);
}

TEST_F(CommonLogTest, SilentMaskOpensNoFile) {
    Log().SetLogLevel(static_cast<ELOGLEVEL>(0));
    testing::internal::CaptureStdout();
    LOGE("never");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The file is opened by the first line that is actually written, so a line stopped by the mask
    // must leave the directory without one.
    EXPECT_TRUE(LogFilesIn(m_dir.path()).empty());
}

TEST_F(CommonLogTest, LineCarriesColourTagTimestampAndThreadId) {
    struct Case {
        ELOGLEVEL level;
        const char* prefix;
    };
    // The last two values match none of the five named levels, 3 having two bits set, and are
    // expected to fall back to the [N] tag.
    const Case cases[] = {
        {LOG_ERROR, "\033[31;1m [E]"},
        {LOG_WARNING, "\033[33;1m [W]"},
        {LOG_INFO, "\033[32;1m [I]"},
        {LOG_DEBUG, "\033[37;1m [D]"},
        {LOG_DEBUG_EX, "\033[34;1m [X]"},
        {static_cast<ELOGLEVEL>(32), "\033[34;1m [N]"},
        {static_cast<ELOGLEVEL>(3), "\033[34;1m [N]"},
    };
    // 63 sets the six lowest bits, so even the case with level 32 passes the mask.
    Log().SetLogLevel(static_cast<ELOGLEVEL>(63));
    const std::string tid = "[" + std::to_string(static_cast<unsigned long>(pthread_self())) + "]";
    std::string expectedAll;
    for (const Case& c : cases) {
        // Skips the escape byte, so the trace prints readable text such as "[31;1m [E]" without
        // colouring the terminal.
        SCOPED_TRACE(c.prefix + 1);
        testing::internal::CaptureStdout();
        // The logging macro must stay on the line directly below this one. Anything inserted
        // between them, even a comment, makes the expected line number wrong.
        const int line = __LINE__ + 1;
        VEXO_LOG_AT(c.level, "_Init error %s", "x");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string expected = std::string(c.prefix) + " " + Stamp(kStartSeconds) + tid +
                                     " [common_log_test.cpp:" + std::to_string(line) +
                                     "][TestBody]_Init error x" + "\033[0m \n";
        EXPECT_EQ(out, expected);
        expectedAll += expected;
    }
    // The file gets the same bytes, colour escapes included.
    EXPECT_EQ(OnlyLogFileText(), expectedAll);
}

TEST_F(CommonLogTest, FileIsNamedAfterTheFirstLineAndKeptForLaterOnes) {
    testing::internal::CaptureStdout();
    LOGI("first");
    // 25 hours is 90000 seconds, enough to change the date, so a file name recomputed for the
    // second line would differ.
    m_clock.SetWall((kStartSeconds + 3600 * 25) * 1000000000LL);
    LOGI("a day later");
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> files = LogFilesIn(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "vexo_u50_" + FileStamp(kStartSeconds) + ".log");
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(vexo_u50_\d{8}_\d{6}\.log)")));
    EXPECT_EQ(vexotest::CountLines(OnlyLogFileText(), "a day later"), 1);
}

TEST_F(CommonLogTest, FirstLogPathWins) {
    vexotest::TempDir first;
    vexotest::TempDir second;
    struct Case {
        const char* name;
        std::string path;
        std::string expectedDir;
    };
    // In both cases the second SetLogPath call must have no effect. In the second case the file
    // ends up in the fixture's directory, which is the working directory.
    const Case cases[] = {
        {"directory first", first.path(), first.path()},
        {"empty first", "", m_dir.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log().ResetForTest();
        std::string firstPath = c.path;
        std::string secondPath = second.path();
        Log().SetLogPath(firstPath);
        Log().SetLogPath(secondPath);
        testing::internal::CaptureStdout();
        LOGI("where am I");
        testing::internal::GetCapturedStdout();
        Log().ResetForTest();  // closes the file before it is looked at
        const std::vector<std::string> files = LogFilesIn(c.expectedDir);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(vexotest::CountLines(vexotest::ReadTextFile(c.expectedDir + "/" + files[0]), "where am I"),
                  1);
        EXPECT_TRUE(LogFilesIn(second.path()).empty());
    }
}

TEST_F(CommonLogTest, UnopenableLogFileIsSaidOnceKeepsTheConsoleCopyAndIsRetriedAtEveryLine) {
    struct Case {
        const char* name;
        std::string path;
        std::string failure;
        bool canAppear;  // the directory can be made, after which the next line opens the file
    };
    const Case cases[] = {
        {"missing directory", m_dir.File("no"),
         "fopen failed with error: No such file or directory (errno: 2)\n", true},
        // Cutting the name to the buffer would open a different file.
        {"path too long for the name buffer", m_dir.path() + "/" + std::string(1100, 'p'),
         "fopen failed with error: File name too long (errno: 36)\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log().ResetForTest();
        std::string path = c.path;
        Log().SetLogPath(path);
        testing::internal::CaptureStdout();
        LOGE("lost one");
        LOGE("lost two");
        // The console copy stays.
        const std::string lost = testing::internal::GetCapturedStdout();
        // Position 0 means that the failure notice comes before the first line that could not be
        // stored.
        EXPECT_EQ(lost.find(c.failure + "log_path [" + c.path +
                            "]: log file not opened, lines go to standard output only until it opens\n"),
                  0u)
            << lost;
        EXPECT_EQ(vexotest::CountLines(lost, "lost one"), 1) << lost;
        EXPECT_EQ(vexotest::CountLines(lost, "lost two"), 1) << lost;
        // Two lines were logged but the notice appears once, so repeated failures do not flood the
        // console.
        EXPECT_EQ(vexotest::CountLines(lost, "fopen failed"), 1) << lost;
        EXPECT_EQ(Log().FileName(), "");
        EXPECT_TRUE(LogFilesIn(m_dir.path()).empty());
        if (!c.canAppear) continue;
        // The path is neither reset nor set again after this, so the next line has to retry the
        // open by itself.
        ASSERT_EQ(mkdir(c.path.c_str(), 0700), 0);
        testing::internal::CaptureStdout();
        LOGE("kept");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, "kept"), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, "fopen failed"), 0) << out;
        // Read before the reset, which closes the file and clears the logger's state.
        const std::string opened = Log().FileName();
        Log().ResetForTest();
        const std::vector<std::string> files = LogFilesIn(c.path);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(opened, c.path + "/" + files[0]);
        // The file holds only the line logged after the open succeeded; the two earlier lines are
        // not written to it later.
        EXPECT_EQ(vexotest::ReadTextFile(c.path + "/" + files[0]), out);
    }
}

TEST_F(CommonLogTest, PercentInMessageIsWrittenUnchanged) {
    testing::internal::CaptureStdout();
    // The percent signs arrive as an argument. If the finished message were used as a format
    // again, "%%" would shrink to "%" and "%d", "%s" and "%n" would read arguments that do not
    // exist.
    LOGI("%s", "done 100% %d %s %n %%");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[TestBody]done 100% %d %s %n %%\033[0m "), 1) << out;
}

TEST_F(CommonLogTest, OverlongCallerFormatIsCutSafely) {
    struct Case {
        size_t padding;
        bool whole;  // the text fits the message buffer and arrives complete
    };
    // The formatted tail "42|str|end" adds 10 characters, so the 5000 case needs 5010 for the
    // message and must still be whole, while 20000 must lose its tail.
    const Case cases[] = {{1900, true}, {2100, true}, {5000, true}, {20000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padding);
        const std::string fmt = std::string(c.padding, 'a') + "%d|%s|end";
        testing::internal::CaptureStdout();
        Log().WriteLog(LOG_INFO, fmt.c_str(), 42, "str");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("\033[32;1m [I] ", 0), 0u);
        // Guards the next check: with a shorter output, size() - 6 would wrap around and substr
        // would throw.
        ASSERT_GE(out.size(), 6u);
        // The colour reset, space and newline are six bytes and must survive even when the message
        // is cut, or the colour would run on and the next line would join this one.
        EXPECT_EQ(out.substr(out.size() - 6), "\033[0m \n");
        EXPECT_EQ(out.find("42|str|end") != std::string::npos, c.whole);
        EXPECT_EQ(vexotest::CountLines(out, "aaaa"), 1);
    }
}

TEST_F(CommonLogTest, ConcurrentWritersProduceWholeLines) {
    // The virtual clock is for one thread; two writers read the real one.
    vexo::SetClock(nullptr);
    const int kLinesPerThread = 200;
    const std::string body(300, 'z');
    // Captures by reference, which holds because both threads are joined before body goes out of
    // scope.
    auto writer = [&](int id) {
        for (int i = 0; i < kLinesPerThread; ++i) LOGI("writer %d line %d %s", id, i, body.c_str());
    };
    testing::internal::CaptureStdout();
    std::thread a(writer, 1);
    std::thread b(writer, 2);
    a.join();
    b.join();
    testing::internal::GetCapturedStdout();
    const std::string text = OnlyLogFileText();
    // The function name is operator() because the macro expands inside a lambda. Requiring exactly
    // 300 z characters makes a line mixed with the other thread's text fail to match.
    const std::regex whole(
        "\033\\[32;1m \\[I\\] \\[\\d{8}\\]\\[\\d\\d:\\d\\d:\\d\\d\\]\\[\\d+\\] "
        "\\[common_log_test\\.cpp:\\d+\\]\\[operator\\(\\)\\]writer [12] line \\d+ z{300}\033\\[0m ");
    int lines = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Stopping here matters for the loop too: npos + 1 wraps to 0, so a last line without a
        // newline would restart the scan forever.
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), whole))
            << text.substr(start, end - start);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 2 * kLinesPerThread);
}

TEST_F(CommonLogTest, LinesNameTheOperationTheirThreadIsIn) {
    testing::internal::CaptureStdout();
    OuterOperation();
    HelperThatLogs("outside");
    const std::string out = testing::internal::GetCapturedStdout();
    // Lines inside an operation carry its name, although the helper logs them. With no operation
    // on the thread, the name is that of the logging function itself.
    const struct {
        const char* line;
    } cases[] = {
        {"[OuterOperation]outer before"}, {"[InnerOperation]inner"},   {"[OuterOperation]outer after"},
        {"[HelperThatLogs]other thread"}, {"[HelperThatLogs]outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(vexotest::CountLines(out, c.line), 1) << out;
    }
    // Exactly the five lines listed above, so entering or leaving an operation adds no [I] line of
    // its own.
    EXPECT_EQ(vexotest::CountLines(out, "[I]"), 5) << out;
}

TEST_F(CommonLogTest, LogFileIsANewFileOfItsOwnWhateverLiesAtItsName) {
    const std::string stamp = FileStamp(kStartSeconds);
    int index = 0;
    for (const vexotest::PlantCase& c : vexotest::kPlants) {
        SCOPED_TRACE(c.name);
        // This case runs only as root. The skip comes before index is advanced, so the numbering
        // of the remaining cases has no gap.
        if (c.plant == vexotest::Plant::OtherUsersLinkInStickyDir && geteuid() != 0) continue;
        const std::string dir = m_dir.File("case" + std::to_string(index));
        // The increment sits in the second use, so a case's directory and canary share one number.
        const std::string canary = m_dir.File("canary" + std::to_string(index++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string dated = dir + "/vexo_u50_" + stamp + ".log";
        // When the dated name is taken, the logger is expected to move on to the same name with
        // "-1" before the extension.
        const std::string varied = dir + "/vexo_u50_" + stamp + "-1.log";
        ASSERT_TRUE(vexotest::PlantAt(c.plant, dated, canary));
        Log().ResetForTest();
        std::string path = dir;
        Log().SetLogPath(path);
        testing::internal::CaptureStdout();
        LOGI("first line");
        const std::string out = testing::internal::GetCapturedStdout();
        Log().ResetForTest();
        EXPECT_TRUE(vexotest::PlantUntouched(c.plant, dated, canary));
        // The file equals the whole console output, so the notice about the changed name is stored
        // in the new file as well.
        EXPECT_EQ(vexotest::ReadTextFile(varied), out);
        EXPECT_EQ(vexotest::CountLines(out, "first line"), 1) << out;
        EXPECT_EQ(vexotest::CountLines(
                      out, "[WriteLog]log file " + dated + " exists, this process logs to " + varied),
                  1)
            << out;
    }
}

TEST_F(CommonLogTest, EveryNameTakenLeavesTheLineOnTheConsoleOnly) {
    const std::string dated = "vexo_u50_" + FileStamp(kStartSeconds) + ".log";
    ASSERT_TRUE(vexotest::WriteTextFile(dated, "other\n"));
    // Together with the dated name, the suffixes -1 to -99 occupy 100 names. The relative paths
    // land in the fixture's directory because it is the working directory.
    for (int n = 1; n <= 99; ++n) {
        ASSERT_TRUE(vexotest::WriteTextFile(
            "vexo_u50_" + FileStamp(kStartSeconds) + "-" + std::to_string(n) + ".log", "other\n"));
    }
    testing::internal::CaptureStdout();
    LOGE("nowhere");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out.find("fopen failed with error: File exists (errno: 17)\n"
                 "log_path [.]: log file not opened, lines go to standard output only until it opens\n"),
        0u)
        << out;
    EXPECT_EQ(vexotest::CountLines(out, "nowhere"), 1) << out;
    // Still 1 + 99 files, so the logger did not go on to a further name such as "-100".
    EXPECT_EQ(LogFilesIn(m_dir.path()).size(), 100u);
}

TEST_F(CommonLogTest, TwoProcessesStartedInOneSecondWriteSeparateFiles) {
    std::string dir = m_dir.path();
    Log().SetLogPath(dir);
    testing::internal::CaptureStdout();
    // Logged before the fork, so the child starts with a copy of a logger that already has the
    // parent's file open.
    LOGI("parent line");
    const pid_t child = fork();
    if (child == 0) {
        // The same second on the same clock, in the same directory.
        Log().ResetForTest();
        Log().SetLogPath(dir);
        LOGI("child line");
        // Leaves without returning into the test, so the child never runs the fixture's teardown
        // on the parent's directory. _exit also flushes no stdio buffers, so the child's line must
        // already have reached its file.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    // Polls every 10 ms up to 3000 times, about 30 seconds, so a hung child cannot block the run.
    // If it never ends, status stays -1, which WIFEXITED rejects.
    for (int i = 0; i < 3000 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WIFEXITED(status));
    Log().ResetForTest();
    const std::vector<std::string> files = LogFilesIn(dir);
    ASSERT_EQ(files.size(), 2u);
    int parentFiles = 0;
    int childFiles = 0;
    for (const std::string& name : files) {
        const std::string text = vexotest::ReadTextFile(dir + "/" + name);
        const bool parent = vexotest::CountLines(text, "parent line") == 1;
        const bool fromChild = vexotest::CountLines(text, "child line") == 1;
        // Each file must hold exactly one of the two lines; both or neither fails.
        EXPECT_NE(parent, fromChild) << name << ": " << text;
        parentFiles += parent ? 1 : 0;
        childFiles += fromChild ? 1 : 0;
    }
    EXPECT_EQ(parentFiles, 1);
    EXPECT_EQ(childFiles, 1);
}

}  // namespace
