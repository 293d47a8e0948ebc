// The NATS bridge and subscriber against a real nats-server on loopback,
// which each test starts at a free port (with a JetStream store in its own
// temporary folder) and stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tools/QuoteFormat.h"
#include "tools/nats/NatsSupport.h"
#include "tools/nats/QuoteBridge.h"

namespace {

using vexotest::Child;
using vexotest::WaitUntil;

const std::string kBridge = VEXO_BINARY_DIR "/tools/nats/vexo-md-bridge";
const std::string kSub = VEXO_BINARY_DIR "/tools/nats/vexo-md-sub";
const std::string kServer = NATS_SERVER;

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// "received R, published P, dropped D" of the bridge's last summary line.
struct Summary {
    bool found = false;
    unsigned long long received = 0, published = 0, dropped = 0;
};
Summary LastSummary(const std::string& err) {
    Summary s;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long r, p, d;
        if (sscanf(line.c_str(), "vexo-md-bridge: received %llu, published %llu, dropped %llu", &r, &p, &d) ==
            3) {
            s = {true, r, p, d};
        }
    }
    return s;
}

struct Message {
    std::string subject;
    std::string data;
};

// A subscriber inside the test process.
class Collector {
  public:
    Collector(const std::string& url, const std::string& subject) {
        std::string error;
        m_nc = vexobridge::Connect(url, "test", true, error);
        EXPECT_NE(nullptr, m_nc) << error;
        if (m_nc == nullptr) return;
        EXPECT_EQ(NATS_OK, natsConnection_SubscribeSync(&m_sub, m_nc, subject.c_str()));
        natsSubscription_SetPendingLimits(m_sub, -1, -1);
        natsConnection_FlushTimeout(m_nc, 2000);
    }
    ~Collector() {
        if (m_sub != nullptr) natsSubscription_Destroy(m_sub);
        if (m_nc != nullptr) {
            natsConnection_Close(m_nc);
            natsConnection_Destroy(m_nc);
        }
    }
    // Takes messages until `count` arrived or nothing came for `idle` seconds.
    const std::vector<Message>& Take(size_t count, double idle) {
        while (m_sub != nullptr && m_messages.size() < count) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, m_sub, static_cast<int64_t>(idle * 1000)) != NATS_OK) break;
            m_messages.push_back(
                {natsMsg_GetSubject(msg),
                 std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))});
            natsMsg_Destroy(msg);
        }
        return m_messages;
    }

  private:
    natsConnection* m_nc = nullptr;
    natsSubscription* m_sub = nullptr;
    std::vector<Message> m_messages;
};

class NatsBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& tool : {kServer, kBridge, kSub}) {
            if (tool.empty() || access(tool.c_str(), X_OK) != 0)
                GTEST_SKIP() << "not built or not installed: " << tool;
        }
        m_port = FreePort();
        ASSERT_GT(m_port, 0);
        m_url = "nats://127.0.0.1:" + std::to_string(m_port);
    }
    void TearDown() override {
        for (auto& child : m_children) child->Kill();
        m_children.clear();
    }

    Child& Spawn(const std::vector<std::string>& argv, const std::string& name) {
        m_children.push_back(std::make_unique<Child>());
        Child& child = *m_children.back();
        EXPECT_TRUE(child.Start(argv, m_dir.path(), name)) << name;
        return child;
    }

    Child& StartServer(bool jetstream) {
        std::vector<std::string> argv = {kServer, "-a", "127.0.0.1", "-p", std::to_string(m_port)};
        if (jetstream) {
            const std::string store = m_dir.File("js");
            mkdir(store.c_str(), 0700);
            argv.insert(argv.end(), {"-js", "-sd", store});
        }
        Child& server = Spawn(argv, "server" + std::to_string(m_children.size()));
        EXPECT_TRUE(WaitUntil([&] { return Accepts(m_port) || !server.Running(); }, 20)) << server.Err();
        EXPECT_TRUE(server.Running()) << server.Describe() << "\n" << server.Err();
        return server;
    }

    // The managing channel of a card of its own, on the real clock.
    std::string WriteConfig() {
        const std::string logDir = m_dir.File("log");
        mkdir(logDir.c_str(), 0700);
        vexotest::ConfigText config;
        config.Set("device", "xilinx0:0")
            .Set("log_level", "3")
            .Set("log_path", logDir)
            .Set("contract_index_path", m_dir.path())
            .Set("cpucore", "-1")
            .Set("shfe2ps", "enabled")
            .Set("ine2ps", "enabled")
            .Set("shfe2ps_ip_a", "239.3.42.71:21000")
            .Set("shfe2ps_ip_b", "239.4.42.72:21000")
            .Set("ine2ps_ip_a", "239.3.52.71:25000")
            .Set("ine2ps_ip_b", "239.4.52.72:25000")
            .Set("DSTMAC", "00:1b:21:aa:bb:01")
            .Set("DSTIP", "10.0.0.1")
            .Set("DSTPORT", "33022")
            .Set("SRCMAC", "02:00:00:00:00:10")
            .Set("SRCIP", "10.0.0.100")
            .Set("SRCPORT", "50000")
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "60")
            .Set("init_tcpcnt", "3");
        config.Channel(0, "all");
        const std::string path = m_dir.File("manager.ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    Child& StartBridge(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {kBridge, WriteConfig(), "--nats", m_url};
        argv.insert(argv.end(), options.begin(), options.end());
        return Spawn(argv, "bridge");
    }

    static void ExpectRecordMatchesSubject(const Message& m) {
        ASSERT_EQ(sizeof(VexoShfeMdType), m.data.size()) << m.subject;
        VexoShfeMdType q;
        memcpy(&q, m.data.data(), sizeof q);
        char subject[vexobridge::kSubjectSize];
        vexobridge::QuoteSubject("md", q, subject);
        EXPECT_EQ(m.subject, subject);
    }

    vexotest::TempDir m_dir;
    std::vector<std::unique_ptr<Child>> m_children;
    int m_port = 0;
    std::string m_url;
};

TEST(QuoteFormat, SubjectsAndJsonOfARecord) {
    VexoShfeMdType q;
    memset(&q, 0, sizeof q);
    struct Case {
        const char* id;
        uint16_t type;
        const char* subject;
    };
    const Case cases[] = {{"cu2602", 0, "md.shfe.cu2602"},
                          {"sc2603", 2, "md.ine.sc2603"},
                          {"sc2603", 3, "md.ine.sc2603"},
                          {"au2606-C-600", 1, "md.shfe.au2606-C-600"},
                          {"a.b*c>d e", 0, "md.shfe.a_b_c_d_e"},
                          {"", 0, "md.shfe._"},
                          {"0123456789abcdef", 0, "md.shfe.0123456789abcdef"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        memset(q.inst_id, 0, sizeof q.inst_id);
        memcpy(q.inst_id, c.id, strnlen(c.id, 16));
        q.type = c.type;
        char subject[vexobridge::kSubjectSize];
        vexobridge::QuoteSubject("md", q, subject);
        EXPECT_STREQ(c.subject, subject);
    }
    memcpy(q.inst_id, "cu\"2\\6", 7);
    q.last_px = -160;
    q.ask5_vol = 4000000000u;
    char json[1024];
    const size_t len = vexotools::QuoteJson(q, json, sizeof json);
    ASSERT_GT(len, 0u);
    const std::string text(json, len);
    EXPECT_NE(std::string::npos, text.find("\"inst_id\":\"cu\\u00222\\u005c6\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"last_px\":-160")) << text;
    EXPECT_NE(std::string::npos, text.find("[0,4000000000]]")) << text;
    EXPECT_EQ(0u, vexotools::QuoteJson(q, json, 40)) << "a JSON text that does not fit is refused, not cut";
}

TEST(NatsArguments, DurationsPrefixesAndReplayTimes) {
    int64_t ns = 0;
    EXPECT_TRUE(vexobridge::ParseDuration("90s", ns));
    EXPECT_EQ(90000000000, ns);
    EXPECT_TRUE(vexobridge::ParseDuration("24h", ns));
    EXPECT_EQ(86400000000000, ns);
    EXPECT_TRUE(vexobridge::ParseDuration("15", ns));
    EXPECT_EQ(15000000000, ns);
    for (const char* bad : {"", "h", "5x", "5hh", "-5s", "1e300d"})
        EXPECT_FALSE(vexobridge::ParseDuration(bad, ns)) << bad;
    for (const char* good : {"md", "md.prod", "a-b_c.d1"})
        EXPECT_TRUE(vexobridge::ValidSubjectPrefix(good)) << good;
    for (const char* bad : {"", ".md", "md.", "md..x", "md.*", "md.>", "m d"})
        EXPECT_FALSE(vexobridge::ValidSubjectPrefix(bad)) << bad;
    const int64_t now = 1777000000LL * 1000000000LL;
    int64_t t = 0;
    EXPECT_TRUE(vexobridge::ParseSince("2026-04-24T03:06:40Z", now, t));
    EXPECT_EQ(now, t);
    EXPECT_TRUE(vexobridge::ParseSince("-2h", now, t));
    EXPECT_EQ(now - 7200000000000, t);
    for (const char* bad : {"yesterday", "25:00:00", "2026-04-24T03:06:40+8", "-"})
        EXPECT_FALSE(vexobridge::ParseSince(bad, now, t)) << bad;
}

TEST_F(NatsBridgeTest, PublishesEveryQuoteTheChannelReceivedUnderItsSubject) {
    StartServer(false);
    Collector all(m_url, "md.>");
    Child& shfe =
        Spawn({kSub, "--nats", m_url, "md.shfe.>", "--csv", "--seconds", "90", "--idle", "8"}, "shfe");
    Child& ine = Spawn({kSub, "--nats", m_url, "md.ine.*", "--csv", "--seconds", "90", "--idle", "8"}, "ine");
    // The subscribers subscribe long before the bring-up ends.
    Child& bridge = StartBridge({"--count", "3000", "--sim-rate", "3000"});
    ASSERT_TRUE(bridge.WaitExit(120)) << bridge.Err();
    ASSERT_TRUE(bridge.ExitedWith(0)) << bridge.Describe() << "\n" << bridge.Err();
    const Summary s = LastSummary(bridge.Err());
    ASSERT_TRUE(s.found) << bridge.Err();
    EXPECT_GE(s.received, 3000u);
    EXPECT_EQ(s.received, s.published) << bridge.Err();
    EXPECT_EQ(0u, s.dropped);

    const std::vector<Message>& got = all.Take(s.published, 5);
    ASSERT_EQ(s.published, got.size());
    std::map<std::string, std::set<std::string>> idsByExchange;  // from the subjects
    for (const Message& m : got) {
        ExpectRecordMatchesSubject(m);
        idsByExchange[m.subject.substr(3, m.subject.find('.', 3) - 3)].insert(
            m.subject.substr(m.subject.rfind('.') + 1));
    }
    EXPECT_EQ(2u, idsByExchange.size()) << "both exchanges' feeds are enabled";

    // Each wildcard subscriber printed exactly its exchange's quotes.
    ASSERT_TRUE(shfe.WaitExit(60) && ine.WaitExit(60));
    size_t printed = 0;
    for (Child* sub : {&shfe, &ine}) {
        const std::string exchange = sub == &shfe ? "shfe" : "ine";
        std::istringstream in(sub->Out());
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(std::string(vexotools::CsvHeader()), line + "\n");
        while (std::getline(in, line)) {
            const size_t a = line.find(','), b = line.find(',', a + 1);
            const std::string id = line.substr(a + 1, b - a - 1);
            EXPECT_EQ(1u, idsByExchange[exchange].count(id)) << exchange << " got " << line;
            ++printed;
        }
    }
    EXPECT_EQ(got.size(), printed);
}

TEST_F(NatsBridgeTest, ServerRestartedMidStreamGetsTheStreamAgainAndTheReceiveLoopNeverStalls) {
    StartServer(false);
    Child& bridge = StartBridge({"--sim-rate", "2000", "--pending", "256", "--stats", "--seconds", "40"});
    auto received = [&] {
        std::istringstream in(bridge.Err());
        std::string line;
        unsigned long long last = 0, r, p, d;
        while (std::getline(in, line)) {
            if (sscanf(line.c_str(), "vexo-md-bridge: received %llu, published %llu, dropped %llu", &r, &p,
                       &d) == 3)
                last = r;
        }
        return last;
    };
    ASSERT_TRUE(WaitUntil([&] { return received() > 1000 || !bridge.Running(); }, 90)) << bridge.Err();
    ASSERT_TRUE(bridge.Running()) << bridge.Err();

    m_children.front()->Kill();  // the server
    ASSERT_TRUE(WaitUntil([&] { return bridge.Err().find("disconnected") != std::string::npos; }, 20))
        << bridge.Err();
    const unsigned long long during = received();
    ASSERT_TRUE(WaitUntil([&] { return received() > during + 2000; }, 20))
        << "the channel keeps receiving while the server is away\n"
        << bridge.Err();

    StartServer(false);
    ASSERT_TRUE(WaitUntil([&] { return bridge.Err().find("reconnected to") != std::string::npos; }, 30))
        << bridge.Err();
    Collector after(m_url, "md.>");
    EXPECT_GE(after.Take(200, 10).size(), 200u) << "a restarted server gets the stream again";
    for (const Message& m : after.Take(200, 1)) ExpectRecordMatchesSubject(m);

    bridge.Signal(SIGINT);
    ASSERT_TRUE(bridge.WaitExit(30));
    const Summary s = LastSummary(bridge.Err());
    ASSERT_TRUE(s.found) << bridge.Err();
    EXPECT_GT(s.dropped, 0u) << "the outage overflowed the 256-quote ring";
    EXPECT_EQ(s.received, s.published + s.dropped) << bridge.Err();
}

TEST_F(NatsBridgeTest, JetStreamReplayEqualsTheLiveStream) {
    StartServer(true);
    Collector live(m_url, "md.>");
    Child& bridge = StartBridge({"--count", "2000", "--sim-rate", "3000", "--stream", "MD", "--max-age", "1h",
                                 "--max-bytes", "67108864"});
    ASSERT_TRUE(bridge.WaitExit(120)) << bridge.Err();
    ASSERT_TRUE(bridge.ExitedWith(0)) << bridge.Describe() << "\n" << bridge.Err();
    const Summary s = LastSummary(bridge.Err());
    ASSERT_TRUE(s.found && s.dropped == 0) << bridge.Err();
    const std::vector<Message>& got = live.Take(s.published, 5);
    ASSERT_EQ(s.published, got.size());

    Child& replay = Spawn(
        {kSub, "--nats", m_url, "md.>", "--from-start", "--csv", "--idle", "3", "--seconds", "60"}, "replay");
    ASSERT_TRUE(replay.WaitExit(90)) << replay.Err();
    EXPECT_TRUE(replay.ExitedWith(0)) << replay.Err();
    std::string expected = vexotools::CsvHeader();
    for (const Message& m : got) {
        VexoShfeMdType q;
        ASSERT_EQ(sizeof q, m.data.size());
        memcpy(&q, m.data.data(), sizeof q);
        char line[2048];
        FILE* f = fmemopen(line, sizeof line, "w");
        vexotools::PrintQuote(f, q, true);
        fclose(f);
        expected += line;
    }
    EXPECT_EQ(expected, replay.Out());

    // The stream has the limits asked for.
    std::string error;
    natsConnection* nc = vexobridge::Connect(m_url, "test", false, error);
    ASSERT_NE(nullptr, nc) << error;
    jsCtx* js = nullptr;
    ASSERT_EQ(NATS_OK, natsConnection_JetStream(&js, nc, nullptr));
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(NATS_OK, js_GetStreamInfo(&si, js, "MD", nullptr, nullptr));
    EXPECT_EQ(3600000000000, si->Config->MaxAge);
    EXPECT_EQ(67108864, si->Config->MaxBytes);
    ASSERT_EQ(1, si->Config->SubjectsLen);
    EXPECT_STREQ("md.>", si->Config->Subjects[0]);
    EXPECT_EQ(s.published, si->State.Msgs);
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);

    // A replay from a time takes the same stream, here one exchange of it.
    Child& again =
        Spawn({kSub, "--nats", m_url, "md.ine.>", "--since", "-1h", "--csv", "--idle", "3"}, "since");
    ASSERT_TRUE(again.WaitExit(60));
    size_t ine = 0;
    for (const Message& m : got) ine += m.subject.compare(0, 7, "md.ine.") == 0 ? 1 : 0;
    const std::string since = again.Out();
    EXPECT_EQ(ine + 1, static_cast<size_t>(std::count(since.begin(), since.end(), '\n'))) << again.Err();
}

}  // namespace
