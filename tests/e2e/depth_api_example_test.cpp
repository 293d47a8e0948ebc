// The sample program of the depth-quote adapter, a program of the standard
// API's shape (login from OnFrontConnected, subscriptions from
// OnRspUserLogin), run as an application runs it: its own process, its own
// in-process card, the real clock and a whole bring-up of the managing
// channel; only its run-time subscriptions arrive.
// Its bring-up writes today's static-information file into the test's own
// directory, where the adapter in the same process reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "sim/Exchange.h"
#include "support/TestSupport.h"

namespace {

// The first 6-character future of each product in the built-in universe.
std::map<std::string, std::string> FirstFutures() {
    std::map<std::string, std::string> out;
    for (const vexosim::Instrument& inst : vexosim::Universe::BuiltIn().instruments) {
        if (inst.feed != SHFE_2PS && inst.feed != INE_2PS) continue;
        const std::string id = inst.inst_id.substr(0, 16);
        if (id.size() == 6 && out.count(id.substr(0, 2)) == 0) out[id.substr(0, 2)] = id;
    }
    return out;
}

// The managing channel's file; its card subscription is cu, au and sc without options.
std::string WriteConfig(const vexotest::TempDir& dir) {
    vexotest::ConfigText config;
    config.Set("device", "xilinx0:0")
        .Set("log_level", "3")
        .Set("log_path", dir.path())
        .Set("contract_index_path", dir.path())
        .Set("shfe2ps", "enabled")
        .Set("ine2ps", "enabled")
        .UsableRoute()
        .Set("TARGETROUTE", "1")
        .Set("wait_snap_timeout", "30")
        .Channel(0, "cu,au,sc", false);
    const std::string path = dir.File("manager.ini");
    EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
    return path;
}

TEST(DepthApiExample, ReceivesOnlyItsRunTimeSubscriptions) {
    vexotest::TempDir dir;
    std::map<std::string, std::string> future = FirstFutures();
    const std::string program = VEXO_BINARY_DIR "/example_depth_api";
    ASSERT_EQ(0, access(program.c_str(), X_OK));
    const std::string config = WriteConfig(dir);
    const std::string out = dir.File("example.out");
    const std::string cu = future["cu"], sc = future["sc"], rb = future["rb"];
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
        execl(program.c_str(), program.c_str(), config.c_str(), "--count", "4", cu.c_str(), sc.c_str(),
              rb.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // A real-clock bring-up, then quotes of two instruments among the card's.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "example still running:\n" << vexotest::ReadTextFile(out);
        }
        usleep(50000);
    }
    const std::string text = vexotest::ReadTextFile(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(1, vexotest::CountLines(text, "VexoDepthMdApi "));
    EXPECT_EQ(1, vexotest::CountLines(text, "logged in, trading day 2"));
    EXPECT_EQ(1, vexotest::CountLines(text, "subscribe " + cu + ": 0 "));
    EXPECT_EQ(1, vexotest::CountLines(text, "subscribe " + sc + ": 0 "));
    EXPECT_EQ(1, vexotest::CountLines(text, "subscribe " + rb + ": 2 "));
    EXPECT_EQ(1, vexotest::CountLines(text, "front disconnected, reason 1"));
    const int quotes = vexotest::CountLines(text, " last=");
    EXPECT_GE(quotes, 4);
    EXPECT_EQ(quotes, vexotest::CountLines(text, " " + cu + " last=") +
                          vexotest::CountLines(text, " " + sc + " last="))
        << text;
}

}  // namespace
