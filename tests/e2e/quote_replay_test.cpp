// A recorded day through the simulated card: the managing channel records
// what it receives from one daemon (compressed), a second channel's recorder
// is killed with SIGKILL; a second daemon replays the recording, and the
// managing channel (same subscription) receives the recorded records byte for
// byte with their spacing, while a channel with a narrower subscription
// receives exactly the recorded records of its instruments. On the real
// clock: two bring-ups of some 10 s each. Card segments of the test's own
// namespace; every process is started and stopped here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimControl.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tools/recording/RecordingFile.h"

namespace {

const std::string kCardSim = VEXO_BINARY_DIR "/vexo-card-sim";
const std::string kDump = VEXO_BINARY_DIR "/vexo-md-dump";
const int kCard = 6;

using vexotest::Child;
using vexotest::WaitUntil;

// The id field may fill all its bytes with no terminating zero, so strnlen stops at the field's
// size; building the string from the bare pointer could read past the end.
std::string Id(const VexoShfeMdType& q) {
    return std::string(q.inst_id, strnlen(q.inst_id, sizeof q.inst_id));
}

class QuoteReplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& tool : {kCardSim, kDump}) {
            if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the tools first: " << tool;
        }
        const char* ns = getenv("VEXO_SIM_NAMESPACE");
        m_hadNamespace = ns != nullptr;
        m_namespace = ns != nullptr ? ns : "";
        // This runs ahead of ResetCards and of Spawn: no command line below carries the namespace,
        // so the tools can take it only from the environment they inherit from this process.
        setenv("VEXO_SIM_NAMESPACE", (m_namespace + "_replay").c_str(), 1);
        vexosim::ResetCards();
    }
    void TearDown() override {
        // An ASSERT that fails in the test body returns at once and leaves its processes running,
        // so they are killed here, before the segments they use are cleared.
        for (auto& child : m_children) child->Kill();
        m_children.clear();
        vexosim::ResetCards();
        // The segment's name is removed only if FindDaemon reports no daemon on the card. The
        // environment is put back after this, so that the cleanup still works in the test's own
        // namespace.
        if (!vexosim::FindDaemon(kCard)) shm_unlink(vexosim::SegmentName(kCard).c_str());
        // A variable that was unset is told apart from one set to an empty string: the first is
        // removed again, the second is set back to empty.
        if (m_hadNamespace) {
            setenv("VEXO_SIM_NAMESPACE", m_namespace.c_str(), 1);
        } else {
            unsetenv("VEXO_SIM_NAMESPACE");
        }
    }

    // Children are held through unique_ptr so that a returned reference stays valid when the
    // vector grows: the test still uses its daemon after two more calls. A failed start is only an
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    Child& Spawn(const std::vector<std::string>& argv, const std::string& name) {
        m_children.push_back(std::make_unique<Child>());
        Child& child = *m_children.back();
        EXPECT_TRUE(child.Start(argv, m_dir.path(), name)) << name;
        return child;
    }
    Child& StartDaemon(const std::vector<std::string>& options, const std::string& name) {
        std::vector<std::string> argv = {kCardSim, "--card", std::to_string(kCard)};
        argv.insert(argv.end(), options.begin(), options.end());
        Child& daemon = Spawn(argv, name);
        // The wait also ends when the process has exited, so a daemon that dies during start is
        // reported at once and not after 20 s. The check after it then tells the two outcomes
        // apart.
        EXPECT_TRUE(WaitUntil(
            [&] { return daemon.Out().find("serving;") != std::string::npos || !daemon.Running(); }, 20))
            << name << " did not start";
        EXPECT_NE(std::string::npos, daemon.Out().find("serving;")) << daemon.Describe() << "\n"
                                                                    << daemon.Err();
        return daemon;
    }
    // Returns after the process has exited or 20 s have passed. The next daemon uses the same
    // card, so the first has to be stopped before it starts.
    void StopDaemon(Child& daemon) {
        daemon.Signal(SIGTERM);
        EXPECT_TRUE(daemon.WaitExit(20)) << daemon.Describe();
    }
    std::string WriteConfig(int channel) {
        const std::string name = "channel" + std::to_string(channel);
        const std::string logDir = m_dir.File(name);
        mkdir(logDir.c_str(), 0700);
        vexotest::ConfigText config;
        config.Set("device", "xilinx" + std::to_string(kCard) + ":" + std::to_string(channel))
            .Set("log_level", channel == 0 ? "7" : "3")
            .Set("log_path", logDir)
            .Set("contract_index_path", m_dir.path())
            .Set("cpucore", "-1");
        // Only channel 0's file holds the feeds, the route and the channel lists. Channel 3's file
        // has just its device and log settings, so its subscription is set by the Channel(3, ...)
        // entry here, and channel 3 depends on the manager running.
        if (channel == 0) {
            config.Set("shfe2ps", "enabled")
                .Set("ine2ps", "enabled")
                .Set("shfe2ps_ip_a", "239.3.42.71:21000")
                .Set("shfe2ps_ip_b", "239.4.42.72:21000")
                .Set("ine2ps_ip_a", "239.3.52.71:25000")
                .Set("ine2ps_ip_b", "239.4.52.72:25000")
                .UsableRoute()
                .Set("TARGETROUTE", "1")
                .Set("wait_snap_timeout", "60")
                .Set("init_tcpcnt", "3")
                // One read of each row for all channels: a bring-up through the daemon
                // makes a round trip per register access, slow on a loaded machine.
                .Set("fast_subscribe", "1");
            config.Channel(0, "all", true).Channel(3, kNarrow, false);
        }
        const std::string path = m_dir.File(name + ".ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }
    // The end of a channel's log files, for a failure's message.
    std::string LogTail(int channel) {
        const std::string dir = m_dir.File("channel" + std::to_string(channel));
        std::string text;
        for (const std::string& name : vexotest::ListDir(dir))
            text += vexotest::ReadTextFile(dir + "/" + name);
        // Keeps the last 4000 bytes of the joined files: 10000 bytes start at 6000, while 2500
        // bytes start at 0. Without the test the unsigned subtraction would wrap and substr would
        // throw.
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }
    // A failed read is recorded but does not stop the test; the caller gets whatever is in r, so
    // sizes are asserted before frames are indexed.
    vexorec::Recording Read(const std::string& path) {
        vexorec::Recording r;
        std::string error;
        EXPECT_TRUE(vexorec::Read(path, r, error)) << error;
        return r;
    }

    // Used both to configure channel 3 and, through ListSelects, to work out which records it
    // should get, so the two cannot drift apart.
    static constexpr const char* kNarrow = "cu,sc";
    vexotest::TempDir m_dir;
    std::vector<std::unique_ptr<Child>> m_children;
    bool m_hadNamespace = false;
    std::string m_namespace;
};

TEST_F(QuoteReplayTest, RecordedChannelReplaysByteForByteAndANarrowerChannelGetsItsSubset) {
    const double bringUp = 150.0 * vexotest::kSlowdown;
    const std::string config0 = WriteConfig(0);
    const std::string config3 = WriteConfig(3);
    const std::string day = m_dir.File("day.vxr.zst");
    const std::string killed = m_dir.File("killed.vxr");

    // ---- the recording run ----
    {
        Child& daemon = StartDaemon({"--rate", "1500"}, "daemon");
        // Has neither --seconds nor --count, so it is still recording when the kill comes; the
        // manager ends by itself after its 3 seconds.
        Child& victim = Spawn({kDump, "--quiet", "--record", killed, config3}, "recorder3");
        Child& manager = Spawn({kDump, "--quiet", "--seconds", "3", "--record", day, config0}, "recorder0");
        ASSERT_TRUE(manager.WaitExit(bringUp)) << manager.Describe() << "\n"
                                               << manager.Err() << "\nlog:\n"
                                               << LogTail(0);
        ASSERT_TRUE(manager.ExitedWith(0)) << manager.Describe() << "\n" << manager.Err();
        // The leading comma and space matter: without them "10 lost" would match too. A lost
        // record would leave the recording short of what the channel was sent.
        EXPECT_NE(std::string::npos, manager.Out().find(", 0 lost to a full recording ring"))
            << manager.Out();
        // Killing before the recorder has begun would leave no frames to check, so its own message
        // is awaited first.
        EXPECT_TRUE(WaitUntil([&] { return victim.Err().find("recording card") != std::string::npos; }, 20));
        victim.Kill();
        StopDaemon(daemon);
    }
    const vexorec::Recording original = Read(day);
    EXPECT_TRUE(original.compressed);
    EXPECT_FALSE(original.cut);
    EXPECT_EQ(kCard, original.header.card);
    EXPECT_EQ(0, original.header.channel);
    EXPECT_EQ("all", original.header.Text("insts"));
    // Fatal, since the code below calls front() and back() and divides by the number of frames.
    ASSERT_GT(original.frames.size(), 1000u);
    {
        SCOPED_TRACE("a recorder killed with SIGKILL leaves a file cut after a whole frame");
        const vexorec::Recording cut = Read(killed);
        EXPECT_TRUE(cut.cut);
        EXPECT_EQ(3, cut.header.channel);
        EXPECT_FALSE(cut.frames.empty());
        for (const vexorec::Frame& f : cut.frames) {
            ASSERT_TRUE(vexotest::ListSelects(kNarrow, false, Id(f.record))) << Id(f.record);
        }
    }
    // The expected result for channel 3, kept in recorded order because the comparison below goes
    // by position.
    std::vector<vexorec::Frame> subset;
    for (const vexorec::Frame& f : original.frames) {
        if (vexotest::ListSelects(kNarrow, false, Id(f.record))) subset.push_back(f);
    }
    ASSERT_FALSE(subset.empty());
    // If the narrow list selected everything, the second case would prove no more than the first.
    ASSERT_LT(subset.size(), original.frames.size());

    // ---- the replay run: each channel stops once it has what the recording holds for it ----
    const std::string again0 = m_dir.File("again0.vxr");
    const std::string again3 = m_dir.File("again3.vxr");
    Child& daemon = StartDaemon({"--replay-quotes", day}, "replayer");
    EXPECT_NE(std::string::npos, daemon.Out().find("quotes: replaying")) << daemon.Out();
    // With --count a recorder ends by itself at the expected number. Too few records show up as a
    // timeout in WaitExit, wrong ones in the byte comparison.
    Child& narrow = Spawn(
        {kDump, "--quiet", "--count", std::to_string(subset.size()), "--record", again3, config3}, "replay3");
    Child& manager = Spawn(
        {kDump, "--quiet", "--count", std::to_string(original.frames.size()), "--record", again0, config0},
        "replay0");
    ASSERT_TRUE(manager.WaitExit(bringUp)) << manager.Describe() << "\n"
                                           << manager.Out() << manager.Err() << "\n"
                                           << daemon.Out() << daemon.Err() << "\nlog:\n"
                                           << LogTail(0);
    ASSERT_TRUE(manager.ExitedWith(0)) << manager.Describe() << "\n" << manager.Err();
    // A short limit is enough here: the manager has by now received the whole recording, which
    // includes this channel's records.
    ASSERT_TRUE(narrow.WaitExit(30)) << narrow.Describe() << "\n" << narrow.Out() << narrow.Err();
    ASSERT_TRUE(narrow.ExitedWith(0)) << narrow.Describe() << "\n" << narrow.Err();
    StopDaemon(daemon);
    EXPECT_NE(std::string::npos, daemon.Out().find("0 of them matched no row")) << daemon.Out();

    const vexorec::Recording replayed = Read(again0);
    const vexorec::Recording narrowed = Read(again3);
    // The members are references, so nothing is copied; the vectors they name outlive the array.
    struct Case {
        const char* name;
        const std::vector<vexorec::Frame>& want;
        const std::vector<vexorec::Frame>& got;
    } cases[] = {{"same subscription: every record", original.frames, replayed.frames},
                 {"narrower subscription: exactly its records", subset, narrowed.frames}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.want.size(), c.got.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            // Only the record is compared. The receive time beside it in the frame belongs to the
            // run and must differ.
            ASSERT_EQ(0, std::memcmp(&c.want[i].record, &c.got[i].record, sizeof(VexoShfeMdType)))
                << "record " << i << " (" << Id(c.want[i].record) << " vs " << Id(c.got[i].record) << ")";
        }
    }

    // Spacing at speed 1: each record's receive time minus its recorded one is
    // the same for all but a few (the first are received in a bunch when the
    // channel starts after the card); tolerance 100 ms (times the sanitizers'
    // slowdown) for 90% of the records, against the median difference.
    std::vector<int64_t> shift;
    // Pairing by index is sound because the loop above has asserted equal sizes and equal records.
    // For example, records received at 1.000 s and 1.500 s and replayed at 61.000 s and 61.520 s
    // give shifts of 60.000 s and 60.020 s.
    for (size_t i = 0; i < original.frames.size(); ++i) {
        shift.push_back(replayed.frames[i].recv_wall_ns - original.frames[i].recv_wall_ns);
    }
    std::vector<int64_t> sorted = shift;
    // nth_element puts just the middle element in its place, without a full sort. The median is
    // used because a bunch of late records at the start would pull a mean away from the usual
    // shift.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    const int64_t tolerance = 100000000LL * vexotest::kSlowdown;
    size_t within = 0;
    for (int64_t s : shift) within += std::llabs(s - median) <= tolerance ? 1 : 0;
    // The 90% in whole numbers: of 2000 records 1800 must be within, as 1799 * 10 = 17990 is below
    // 2000 * 9 = 18000.
    EXPECT_GE(within * 10, shift.size() * 9) << within << " of " << shift.size() << " within the tolerance";
    const double recordedSpan =
        (original.frames.back().recv_wall_ns - original.frames.front().recv_wall_ns) / 1e9;
    const double replayedSpan =
        (replayed.frames.back().recv_wall_ns - replayed.frames.front().recv_wall_ns) / 1e9;
    // A replay that sent everything at once would have a span near zero. The quarter allowed is
    // for the bunch at the start, which shortens the span: 3 s recorded must take more than 2.25
    // s.
    EXPECT_GT(replayedSpan, recordedSpan * 0.75) << "recorded " << recordedSpan << " s";
    std::printf("replay: %zu records, recorded over %.2f s, replayed over %.2f s, %zu%% within %lld ms\n",
                shift.size(), recordedSpan, replayedSpan, within * 100 / shift.size(),
                static_cast<long long>(tolerance / 1000000));
}

}  // namespace
