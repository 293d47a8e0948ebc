// vexo-card-status against a card that a vexo-card-sim daemon serves, put in
// each state through the simulator's control interface (options, power cycle,
// register values) while the tool samples it: the JSON view field by field,
// the redrawn terminal view under tmux, and the metrics as a real Prometheus
// server scrapes and answers them. Each test starts and stops its daemon and
// programs itself, in a namespace of its own, on loopback and free ports.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "interface/VexoShfeMdApi.h"
#include "public/log/CommonLog.h"
#include "public/reg/DriveRegEnyx.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/ChildProcess.h"
#include "support/HttpGet.h"
#include "support/TestSupport.h"
#include "tools/ToolRun.h"

namespace {

using vexotest::Child;
using vexotest::WaitUntil;

const std::string kCardSim = VEXO_BINARY_DIR "/vexo-card-sim";
const std::string kStatus = VEXO_BINARY_DIR "/vexo-card-status";
// The daemon serves this card alone; the unreachable case asks for card 2.
const int kCard = 1;
const uint32_t kSoftVersion = 0x01010133;  // "1.1.1.33", as the library writes it

// The JSON object that starts with `head` (one level: no nested objects).
std::string Object(const std::string& json, const std::string& head) {
    // A missing head gives an empty string, from which Value then makes "<no key>", so a failed
    // comparison says what was absent.
    const size_t at = json.find(head);
    if (at == std::string::npos) return "";
    // The first closing brace ends the result: {"a":{"b":1},"c":2} would come back as
    // {"a":{"b":1}.
    return json.substr(at, json.find('}', at) - at + 1);
}

// The raw value of "key" in `json`: a number, true, false, null or a string with its quotes.
std::string Value(const std::string& json, const std::string& key) {
    // The opening quote keeps "per_s" from matching inside "packets_per_s". The first match wins,
    // so a key that several objects share, such as "enabled", needs Object to narrow the text
    // first. No blank may stand between the colon and the value.
    const std::string needle = "\"" + key + "\":";
    const size_t at = json.find(needle);
    if (at == std::string::npos) return "<no " + key + ">";
    const size_t start = at + needle.size();
    // A string is skipped to its closing quote before the search for a delimiter, so a comma
    // inside it does not cut it: for "reason":"a,b"} the search starts at the second quote, stops
    // at the brace and yields "a,b" with its quotes.
    const size_t end = json.find_first_of(",}]", json[start] == '"' ? json.find('"', start + 1) : start);
    return json.substr(start, end - start);
}

// A missing key or a null reads as 0, because atof finds no digits there; a check that has to
// notice absence must therefore ask for more than 0.
double Number(const std::string& json, const std::string& key) { return atof(Value(json, key).c_str()); }

// What a test sets the card to; the feeding moves the counters while the tool samples.
struct CardState {
    // The table of the JSON test fills these four fields by position, so their order matters:
    // {false, 2, true, false} is a forced verdict of 2 with ine2ps fed and no events.
    bool memoryNeverReady = false;
    int64_t verdict = -1;  // forced; -1: the card's own verdict on the version written
    bool feedIne = true;   // ine2ps's counter moves; else it stays, its last update 30 s old
    bool events = false;   // the event counter moves
};

class CardStatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& tool : {kCardSim, kStatus}) {
            if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the tools first: " << tool;
        }
        const char* ns = getenv("VEXO_SIM_NAMESPACE");
        m_namespace = ns != nullptr ? ns : "";
        // One per test, as ctest runs them at once.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name is cut to 24 characters: JsonViewReportsEachStateOfTheCardFieldByField gives
        // "_JsonViewReportsEachState". Two tests of this fixture whose names agree that far would
        // get the same namespace, so a new test needs a name that differs early. The variable is
        // set before the daemon starts and before this process first asks for the card.
        setenv("VEXO_SIM_NAMESPACE", (m_namespace + "_" + test.substr(0, 24)).c_str(), 1);
        vexosim::ResetCards();
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
        m_daemon.reset(new Child);
        // Rate 0 leaves the traffic to the tests, which move the counters with Feed or hand in
        // messages with InjectA2c; exact counts depend on that.
        ASSERT_TRUE(m_daemon->Start({kCardSim, "--card", std::to_string(kCard), "--rate", "0"}, m_dir.path(),
                                    "daemon"));
        // The daemon has to announce that it serves before this process opens the card in the next
        // step. A failed assertion ends SetUp here, and TearDown still runs and kills the daemon.
        ASSERT_TRUE(WaitUntil([&] { return m_daemon->Out().find("serving;") != std::string::npos; }, 20))
            << m_daemon->Describe() << m_daemon->Err();
        ASSERT_EQ(CDrvRegEnyx::GetInstance().Init(kCard, CORE_ID), 0);
        // Channel 0's file must be on disk before its fingerprint is computed. SetCard puts that
        // fingerprint on the card, and the tool gets the same file through --config, which is how
        // the two come to agree.
        m_config = WriteConfig(0, "");
        m_fingerprint = Fingerprint(m_config);
    }
    void TearDown() override {
        // The order follows the dependencies: Prometheus scrapes the tool and the tool reads the
        // daemon's card, so the daemon goes last. A test that started no tool or Prometheus leaves
        // those pointers null.
        for (Child* c : {m_prometheus.get(), m_tool.get(), m_daemon.get()}) {
            if (c != nullptr) c->Kill();
        }
        vexosim::ResetCards();
        // shm_unlink removes the name while existing mappings live on. If a daemon were still
        // found, taking its segment's name away would hide the card from later openers, so the
        // name is left alone then.
        if (!vexosim::FindDaemon(kCard)) shm_unlink(vexosim::SegmentName(kCard).c_str());
        // Put back last, so that the calls above still run under this test's namespace.
        setenv("VEXO_SIM_NAMESPACE", m_namespace.c_str(), 1);
    }

    // Writes the file of one channel of the test's card: channel 1 gets device "xilinx1:1" in
    // channel1.ini, and a second call for the same channel replaces it. An empty countersDir sends
    // the counters to the test's own directory.
    std::string WriteConfig(int channel, const std::string& countersDir) {
        vexotest::ConfigText text;
        text.Set("device", "xilinx" + std::to_string(kCard) + ":" + std::to_string(channel))
            .Set("log_level", "1")
            .Set("log_path", m_dir.path())
            .Set("cpucore", "-1")
            .Set("counters_path", countersDir.empty() ? m_dir.path() : countersDir);
        // The feeds belong to the managing channel, 0; the other channels just receive.
        if (channel == 0) text.Set("shfe2ps", "enabled").Set("ine2ps", "enabled");
        const std::string path = m_dir.File("channel" + std::to_string(channel) + ".ini");
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(vexotest::WriteTextFile(path, text.Text()));
        return path;
    }

    // The fingerprint the library itself computes for the file.
    static uint32_t Fingerprint(const std::string& path) {
        // The object is never started; it serves to run the library's own calculation on the file.
        // A fingerprint worked out here by other means could drift from what the tool compares
        // with.
        std::unique_ptr<CVexoShfeMdApiImpl> impl(new CVexoShfeMdApiImpl());
        impl->m_configFileName.UnSafeCopyFrom(path.c_str());
        uint32_t crc = 0;
        EXPECT_EQ(impl->_GetConfigCrc(crc), 0);
        return crc;
    }

    // Brings the card to a known state: options first, then a power cycle under them, then the
    // registers. Feed later reads the state kept here, so a test calls this before it feeds. It
    // returns void because it uses a fatal assertion, which ends this function but not the test
    // that called it.
    void SetCard(const CardState& state) {
        m_state = state;
        vexosim::Card& card = vexosim::GetCard(kCard);
        // Taken as a copy and changed in three places, so the daemon's other options stay as they
        // were; nothing reaches the card before Configure.
        vexosim::CardOptions options = card.Options();
        options.quote_rate = 0;
        // With -1 the JSON test expects memory_ready to be false, with the other value true.
        options.hbm2_ready_after_us = state.memoryNeverReady ? -1 : 1000000;
        options.forced_verdict = state.verdict;
        card.Configure(options);
        card.PowerCycle();
        // The managing channel's version write, which the verdict answers.
        ASSERT_EQ(CDrvRegEnyx::GetInstance().WriteRegister(SOFT_VERSION, kSoftVersion), 0);
        // The fingerprint of channel 0's file, without which the tool would not report
        // card_runs_it as true for that file.
        card.SetReg(CONFIG_CRC, m_fingerprint);
        card.SetReg(SHFE_INST_CNT, 1234);
        card.SetReg(INE_INST_CNT, 56);
        // The feed starts out 30 seconds stale. If the state feeds ine2ps, the first Feed replaces
        // this with the current time; if not, the age only grows while the tool samples, and the
        // feed counts as silent.
        card.SetReg(INE_LAST_TS_2PS, static_cast<uint32_t>(time(nullptr) - 30));
        // Starting over makes the counters begin low again for the next state, as they do after a
        // power cycle.
        m_feeds = 0;
    }

    // One step of the card's traffic as the state asks.
    void Feed() {
        vexosim::Card& card = vexosim::GetCard(kCard);
        const uint32_t now = static_cast<uint32_t>(time(nullptr));
        // Raised before use, because the registers receive totals and not increments: the first
        // step writes 100, 10 and 1, the third 300, 30 and 3. Two samples of the tool with a step
        // between them therefore differ, which gives a rate above 0.
        ++m_feeds;
        card.SetReg(FUTURE2_INST_PKT_CNT, 100 * m_feeds);
        card.SetReg(SHFE_LAST_TS_2PS, now);
        // Counter and time stamp move together or not at all, so a feed held still shows both no
        // packets and an old last update.
        if (m_state.feedIne) {
            card.SetReg(ENERGY2_INST_PKT_CNT, 10 * m_feeds);
            card.SetReg(INE_LAST_TS_2PS, now);
        }
        if (m_state.events) card.SetReg(EVENT_CNT, m_feeds);
    }

    // Runs the tool to its end, feeding the card meanwhile.
    vexotest::ToolResult RunFed(const std::vector<std::string>& args) {
        // RunTool would block until the program ends and leave nobody to move the counters, so the
        // child is polled here and the card fed about every 20 ms.
        Child tool;
        vexotest::ToolResult r;
        r.started = tool.Start(args, m_dir.path(), "tool");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (tool.Running() && std::chrono::steady_clock::now() < deadline) {
            Feed();
            usleep(20000);
        }
        // Has to be read before Kill, after which the tool no longer runs and a timeout would look
        // like a normal end.
        r.timedOut = tool.Running();
        tool.Kill();
        // The child answers yes or no for one code at a time. 0 to 3 cover the statuses these
        // tests expect: healthy, unhealthy, not reachable, refused arguments. Another ending, such
        // as a signal, leaves exitCode at its initial value.
        for (int code = 0; code < 4; ++code) {
            if (tool.ExitedWith(code)) r.exitCode = code;
        }
        r.out = tool.Out();
        r.err = tool.Err();
        return r;
    }

    // Declared first and so destroyed last: the directory outlives the Child objects whose
    // programs work in it.
    vexotest::TempDir m_dir;
    std::string m_namespace;
    std::unique_ptr<Child> m_daemon, m_tool, m_prometheus;
    std::string m_config;
    uint32_t m_fingerprint = 0;
    CardState m_state;
    uint32_t m_feeds = 0;
};

TEST_F(CardStatusTest, JsonViewReportsEachStateOfTheCardFieldByField) {
    struct Case {
        const char* name;
        CardState state;
        int exit;
        const char* memoryReady;
        int verdict;
        // Text and not bool, as it is compared with the raw JSON value.
        const char* ineSilent;
        bool eventsRise;
    } cases[] = {
        {"healthy", {}, 0, "true", 1, "false", false},
        {"memory never ready", {true, -1, true, false}, 1, "false", 1, "false", false},
        {"verdict 2", {false, 2, true, false}, 1, "true", 2, "false", false},
        {"silent feed", {false, -1, false, false}, 1, "true", 1, "true", false},
        {"events rising", {false, -1, true, true}, 0, "true", 1, "false", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCard(c.state);
        // The interval of 0.6 s spans up to some 30 steps of Feed, enough for the moving counters
        // to show a rate.
        const vexotest::ToolResult r = RunFed(
            {kStatus, "--card", std::to_string(kCard), "--config", m_config, "--json", "--interval", "0.6"});
        ASSERT_FALSE(r.timedOut);
        const std::string& j = r.out;
        EXPECT_EQ(r.exitCode, c.exit) << j << r.err;
        EXPECT_EQ(Value(j, "reachable"), "true");
        // SetCard does not touch these versions: they are what the simulated card carries by
        // itself.
        EXPECT_EQ(Value(j, "build_version"), "\"0x01010121\"");
        EXPECT_EQ(Value(j, "build_date"), "\"0x20260430\"");
        EXPECT_EQ(Value(j, "hw_version"), "\"0x20260420\"");
        EXPECT_EQ(Value(j, "memory_ready"), c.memoryReady);
        EXPECT_EQ(Value(j, "verdict"), std::to_string(c.verdict));
        // True in all five cases, even with a bad verdict or missing memory: the file's
        // fingerprint on the card stays the same.
        EXPECT_EQ(Value(j, "card_runs_it"), "true");
        EXPECT_EQ(Value(Object(j, "\"instruments\""), "shfe"), "1234");
        EXPECT_EQ(Value(Object(j, "\"instruments\""), "ine"), "56");
        const std::string shfe = Object(j, "{\"name\":\"shfe2ps\"");
        const std::string ine = Object(j, "{\"name\":\"ine2ps\"");
        const std::string shfe4 = Object(j, "{\"name\":\"shfe4ps\"");
        EXPECT_EQ(Value(shfe, "enabled"), "true");
        // Channel 0's file enables just shfe2ps and ine2ps.
        EXPECT_EQ(Value(shfe4, "enabled"), "false");
        EXPECT_GT(Number(shfe, "packets_per_s"), 0) << shfe;
        // Feed stamps the current time at each step, so the real age is near 0; 5 seconds leave
        // room for a slow machine and stay far from the 30 of a silent feed.
        EXPECT_LT(Number(shfe, "last_update_age_s"), 5) << shfe;
        EXPECT_EQ(Value(shfe, "silent"), "false");
        EXPECT_EQ(Value(ine, "silent"), c.ineSilent) << ine;
        // The rate must be above 0 exactly when the feed is not silent, so both directions are
        // checked.
        EXPECT_EQ(Number(ine, "packets_per_s") > 0, std::string(c.ineSilent) == "false") << ine;
        const std::string events = Object(j, "\"events\":{\"count\"");
        EXPECT_EQ(Number(events, "per_s") > 0, c.eventsRise) << events;
        EXPECT_EQ(Value(j, "healthy"), c.exit == 0 ? "true" : "false");
    }
}

// A simulated card also says what it did for each channel's ring: what it
// handed over, lost to a full ring, and never produced.
TEST_F(CardStatusTest, SimulatedCardReportsWhatItSentPerChannel) {
    // This also sets the card's own quote rate to 0, so the 20 messages below are all that channel
    // 1 can get and the counts can be compared exactly.
    SetCard(CardState{});
    struct Spi : CVexoShfeMdSpi {
        void OnMarketData(const VexoShfeMdType&) override { ++quotes; }
        long quotes = 0;
    } spi;
    CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
    ASSERT_EQ(api.VexoStart(spi, WriteConfig(1, "").c_str()), 0);
    // A message of full size, zero but for its first two words, the type and the length. The spi
    // counts calls and never looks at the content.
    std::vector<uint8_t> msg(DMA_UDP_MSG_SIZE, 0);
    const uint32_t header[2] = {DMA_UDP, static_cast<uint32_t>(DMA_UDP_MSG_SIZE)};
    std::memcpy(msg.data(), header, sizeof header);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(vexosim::GetCard(kCard).InjectA2c(1, msg.data(), msg.size()));
    // A call need not bring a quote, hence the spare calls; the limit of 200 turns a lost quote
    // into a failed comparison instead of an endless loop.
    for (int i = 0; i < 200 && spi.quotes < 20; ++i) api.VexoRecv();
    EXPECT_EQ(spi.quotes, 20);

    const vexotest::ToolResult r =
        RunFed({kStatus, "--card", std::to_string(kCard), "--json", "--interval", "0.3"});
    ASSERT_FALSE(r.timedOut);
    const size_t sim = r.out.find("\"simulated_card\":{\"channels\":[");
    ASSERT_NE(sim, std::string::npos) << r.out;
    // The simulated card's entries come before the counters pages' ones.
    const std::string ch1 = Object(r.out.substr(sim), "{\"channel\":1,");
    EXPECT_EQ(Value(ch1, "sent"), "20") << r.out;
    EXPECT_EQ(Value(ch1, "lost"), "0") << r.out;
    EXPECT_EQ(Value(ch1, "shortfall"), "0") << r.out;
    // Stopped only now, so that the channel was still attached while the tool looked at the card.
    api.VexoStop();
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
}

TEST_F(CardStatusTest, ACardNoDaemonServesIsNotReachable) {
    const vexotest::ToolResult r = vexotest::RunTool({kStatus, "--card", "2", "--json"}, m_dir.path(), 20);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(Value(r.out, "reachable"), "false");
    // The value still has its quotes and more words around it, so a part is searched for.
    EXPECT_NE(Value(r.out, "reason").find("private in-process card"), std::string::npos) << r.out;
}

// Only a plain ADDR:PORT reaches the HTTP server, whose own syntax takes
// options (a trailing 's' or 'r', lists) that a command line must not pass.
TEST_F(CardStatusTest, RefusesAListenAddressThatIsNotAddrPort) {
    // Together these cover a trailing option letter, a list, a host name, a missing port, a
    // missing address, ports above 65535 and below 0, and an IPv6 address.
    for (const char* listen : {"127.0.0.1:9464s", "127.0.0.1:1,127.0.0.1:2", "localhost:9464", "127.0.0.1",
                               ":9464", "127.0.0.1:70000", "127.0.0.1:-1", "::1:9464"}) {
        SCOPED_TRACE(listen);
        // Should an address be accepted by mistake, --count 1 is there to let the tool finish by
        // itself. Status 3 sets refused arguments apart from the 2 of an unreachable card.
        const vexotest::ToolResult r = vexotest::RunTool(
            {kStatus, "--card", std::to_string(kCard), "--listen", listen, "--count", "1"}, m_dir.path(), 20);
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("--listen ") + listen + ": "), std::string::npos) << r.err;
    }
}

TEST_F(CardStatusTest, WatchOnATerminalRedrawsOneViewInPlace) {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/deps)";
    SetCard({});
    // A socket of its own means a tmux server of its own, so the kill-server below cannot end
    // anybody's sessions.
    const std::string sock = m_dir.File("tmux.sock");
    // 100 frames 0.2 s apart last about 20 s, far longer than the 3 s of feeding. If the tool
    // ended first, its session would close and there would be no screen to capture.
    const std::string command = "TERM=xterm " + kStatus + " --card " + std::to_string(kCard) + " --config " +
                                m_config + " --watch 0.2 --count 100";
    // Detached with -d, so the command returns while the tool runs on in the pane; 160 by 48
    // leaves room for the whole view without wrapped lines.
    const vexotest::ToolResult started = vexotest::RunTool(
        {"/usr/bin/tmux", "-S", sock, "new-session", "-d", "-x", "160", "-y", "48", command}, m_dir.path(),
        10);
    ASSERT_EQ(started.exitCode, 0) << started.err;
    std::string screen;
    for (int i = 0; i < 150; ++i) {  // some 3 s: many frames
        Feed();
        usleep(20000);
    }
    // The capture holds what is visible now and not a log of output. Frames written below one
    // another would leave several copies on it, so a count of 1 for the lines below shows that the
    // view was redrawn in place.
    screen = vexotest::RunTool({"/usr/bin/tmux", "-S", sock, "capture-pane", "-p"}, m_dir.path(), 10).out;
    vexotest::RunTool({"/usr/bin/tmux", "-S", sock, "kill-server"}, m_dir.path(), 10);
    EXPECT_EQ(vexotest::CountLines(screen, "card " + std::to_string(kCard) + "  ("), 1) << screen;
    EXPECT_EQ(vexotest::CountLines(screen, "  shfe2ps "), 1) << screen;
    EXPECT_EQ(vexotest::CountLines(screen, "  events "), 1) << screen;
    EXPECT_EQ(vexotest::CountLines(screen, "status       healthy"), 1) << screen;
    // The shfe2ps row ends in its rate history, several frames long.
    const size_t row = screen.find("  shfe2ps ");
    const std::string line = screen.substr(row, screen.find('\n', row) - row);
    int bars = 0;
    for (const char* bar : {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"}) {
        // The eight block characters stand for eight heights, and each is looked for in turn.
        // Going on from at + 1 counts none twice, since a UTF-8 character cannot start inside
        // another.
        for (size_t at = line.find(bar); at != std::string::npos; at = line.find(bar, at + 1)) ++bars;
    }
    // About 15 frames fit into the feeding; three bars already prove a history and leave slack for
    // a slow start.
    EXPECT_GE(bars, 3) << line;
}

TEST_F(CardStatusTest, PrometheusScrapesTheChannelsReceivedQuotesRising) {
    if (access("/usr/bin/prometheus", X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed (scripts/deps)";
    SetCard({});
    const std::string pages = m_dir.File("pages");
    ASSERT_EQ(mkdir(pages.c_str(), 0700), 0);
    // A receiving channel of the card, in this process.
    struct Spi : CVexoShfeMdSpi {
        void OnMarketData(const VexoShfeMdType&) override { ++quotes; }
        long quotes = 0;
    } spi;
    CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
    // The channel keeps its counters in this directory, and the tool below gets the same one as
    // --counters-dir: that is how the quotes counted in this process reach the metrics.
    ASSERT_EQ(api.VexoStart(spi, WriteConfig(1, pages).c_str()), 0);

    m_tool.reset(new Child);
    // Port 0 lets the system choose a free port, which the tool then names in the address it
    // prints to stderr.
    ASSERT_TRUE(m_tool->Start({kStatus, "--card", std::to_string(kCard), "--counters-dir", pages, "--listen",
                               "127.0.0.1:0", "--interval", "0.25"},
                              m_dir.path(), "status"));
    int metricsPort = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string err = m_tool->Err();
            const size_t at = err.find("http://127.0.0.1:");
            if (at != std::string::npos) metricsPort = atoi(err.c_str() + at + 17);
            // Also ends when the tool has died, so that the next assertion reports its stderr at
            // once and not after the full wait.
            return metricsPort > 0 || !m_tool->Running();
        },
        10))
        << m_tool->Err();
    ASSERT_GT(metricsPort, 0) << m_tool->Describe() << m_tool->Err();

    // Chosen beforehand, because both Prometheus's command line and the queries need the number.
    const int promPort = vexotest::FreeLoopbackPort();
    ASSERT_GT(promPort, 0);
    // Scraping every second gives many samples within the 25 seconds allowed below.
    ASSERT_TRUE(vexotest::WriteTextFile(m_dir.File("prometheus.yml"),
                                        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                        "scrape_configs:\n  - job_name: vexo\n    static_configs:\n"
                                        "      - targets: ['127.0.0.1:" +
                                            std::to_string(metricsPort) + "']\n"));
    m_prometheus.reset(new Child);
    ASSERT_TRUE(m_prometheus->Start({"/usr/bin/prometheus", "--config.file=" + m_dir.File("prometheus.yml"),
                                     "--storage.tsdb.path=" + m_dir.File("tsdb"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                                    m_dir.path(), "prometheus"));
    ASSERT_TRUE(WaitUntil(
        [&] { return !vexotest::HttpGet(promPort, "/-/ready").empty() || !m_prometheus->Running(); }, 20))
        << m_prometheus->Err();

    // Quotes keep coming; the query API must show the series rising between scrapes.
    const std::string query = "/api/v1/query?query=vexo_channel_quotes_received_total%7Bchannel%3D%221%22%7D";
    std::set<long> seen;
    long last = -1;
    bool rose = false;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    // Each pass hands in 20 quotes and then polls 40 times, so the ring is emptied before the next
    // batch. Every fifth pass, roughly four times a second, asks Prometheus; between two scrapes
    // it repeats the old value, which does not count as a rise.
    for (uint32_t n = 0; !rose && std::chrono::steady_clock::now() < deadline; ++n) {
        std::vector<uint8_t> msg(DMA_UDP_MSG_SIZE, 0);
        const uint32_t header[2] = {DMA_UDP, static_cast<uint32_t>(DMA_UDP_MSG_SIZE)};
        std::memcpy(msg.data(), header, sizeof header);
        for (int i = 0; i < 20; ++i) vexosim::GetCard(kCard).InjectA2c(1, msg.data(), msg.size());
        for (int i = 0; i < 40; ++i) api.VexoRecv();
        usleep(50000);
        if (n % 5 != 0) continue;
        answer = vexotest::HttpGet(promPort, query);
        const size_t at = answer.find("\"value\":[");
        if (at == std::string::npos) continue;
        const size_t quote = answer.find(",\"", at);
        if (quote == std::string::npos) continue;
        // The answer holds a time and the sample as a string: in "value":[1700000000.1,"240"] the
        // search finds the comma and quote, and two characters further atol reads 240.
        const long value = atol(answer.c_str() + quote + 2);
        // Two different positive samples are needed: 0 then 400 is no rise yet, 400 then 800 is.
        // This shows that the counter moves between scrapes and was not just seen once.
        if (last > 0 && value > last) rose = true;
        if (value > 0) last = value;
        seen.insert(value);
    }
    EXPECT_TRUE(rose) << "last answer: " << answer << "\nquotes taken: " << spi.quotes;
    // A sample's value is the last element of its array, so this text stands for a card reported
    // as up.
    EXPECT_NE(vexotest::HttpGet(promPort, "/api/v1/query?query=vexo_card_up").find("\"1\"]"),
              std::string::npos);
    api.VexoStop();
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    // The scraper stops first, so no scrape is under way when the tool is told to end. The tool
    // itself must exit on SIGTERM within 10 seconds.
    m_prometheus->Signal(SIGTERM);
    m_prometheus->WaitExit(10);
    m_tool->Signal(SIGTERM);
    EXPECT_TRUE(m_tool->WaitExit(10));
}

}  // namespace
