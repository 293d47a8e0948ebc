// The NATS bridge and subscriber against a real nats-server on loopback,
// which each test starts at a free port (with a JetStream store in its own
// temporary folder) and stops.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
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

// VEXO_BINARY_DIR has to expand to a string literal, since it is joined to the path by literal
// concatenation. NATS_SERVER may be empty, in which case SetUp skips the tests of the fixture.
const std::string kBridge = VEXO_BINARY_DIR "/tools/nats/vexo-md-bridge";
const std::string kSub = VEXO_BINARY_DIR "/tools/nats/vexo-md-sub";
const std::string kServer = NATS_SERVER;

// Binds to port 0, so the kernel picks an unused port, and getsockname reads the choice back. The
// socket is closed before returning so that a server can bind the number, which means the port is
// not reserved. Returns 0 when binding fails.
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

// Tries one TCP connect and says nothing in the NATS protocol, so true means only that something
// listens on the port. Callers poll it through WaitUntil.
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

// "received R, sent S[, acknowledged A], dropped D" of the bridge's last
// counts line (the summary, or a --stats line).
struct Summary {
    bool found = false;
    // acknowledged stays 0 for a counts line that has no such field.
    unsigned long long received = 0, published = 0, acknowledged = 0, dropped = 0;
};
// Goes through the whole text and lets each matching line overwrite the one before, so the last
// counts line wins. found stays false when none matches.
Summary LastSummary(const std::string& err) {
    Summary s;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long r, p, a, d;
        // sscanf returns how many numbers it converted. For "received 10, sent 8, dropped 2" this
        // format stops at "acknowledged" with 2, so the second format is tried, converts 3 and
        // gives {true, 10, 8, 0, 2}.
        if (sscanf(line.c_str(), "vexo-md-bridge: received %llu, sent %llu, acknowledged %llu, dropped %llu",
                   &r, &p, &a, &d) == 4) {
            s = {true, r, p, a, d};
        } else if (sscanf(line.c_str(), "vexo-md-bridge: received %llu, sent %llu, dropped %llu", &r, &p,
                          &d) == 3) {
            s = {true, r, p, 0, d};
        }
    }
    return s;
}

// Owns copies of everything, so it outlives the natsMsg it was read from. seq and source are empty
// when the message has no such header.
struct Message {
    std::string subject;
    std::string data;
    std::string seq;  // the Vexo-Seq header
    std::string source;
};

// A subscriber inside the test process.
class Collector {
  public:
    // Once this returns without a failure, the server has processed the subscription, so whatever
    // is published afterwards reaches it. Tests therefore build the Collector before they start
    // the publisher they want to see in full.
    Collector(const std::string& url, const std::string& subject) {
        std::string error;
        m_nc = vexobridge::Connect(url, "test", true, error);
        EXPECT_NE(nullptr, m_nc) << error;
        // A constructor cannot report failure by a return value. m_sub stays null here, which
        // makes Take return an empty list and the destructor do nothing.
        if (m_nc == nullptr) return;
        EXPECT_EQ(NATS_OK, natsConnection_SubscribeSync(&m_sub, m_nc, subject.c_str()));
        // Negative limits mean no limit. Messages pile up in the client while a test waits for the
        // bridge to exit, and a limit would drop some of them before Take is called.
        natsSubscription_SetPendingLimits(m_sub, -1, -1);
        // The flush is a round trip to the server, which proves that the subscribe request has
        // arrived there.
        natsConnection_FlushTimeout(m_nc, 2000);
    }
    ~Collector() {
        // The subscription belongs to the connection, so it goes first.
        if (m_sub != nullptr) natsSubscription_Destroy(m_sub);
        if (m_nc != nullptr) {
            natsConnection_Close(m_nc);
            natsConnection_Destroy(m_nc);
        }
    }
    // Takes messages until `count` arrived or nothing came for `idle` seconds.
    const std::vector<Message>& Take(size_t count, double idle) {
        // count is a total over the object's life and not an increment: after Take(200, 10) has
        // collected 200 messages, Take(200, 1) returns the same 200 without waiting.
        while (m_sub != nullptr && m_messages.size() < count) {
            natsMsg* msg = nullptr;
            // The timeout is in milliseconds, so an idle of 5 waits 5000 for each message. Any
            // status but NATS_OK ends the loop, a timeout and a lost connection alike.
            if (natsSubscription_NextMsg(&msg, m_sub, static_cast<int64_t>(idle * 1000)) != NATS_OK) break;
            const char* seq = nullptr;
            const char* source = nullptr;
            natsMsgHeader_Get(msg, vexobridge::kSeqHeader, &seq);
            natsMsgHeader_Get(msg, vexobridge::kSourceHeader, &source);
            // The data is copied with its explicit length because a binary record contains zero
            // bytes, at which a plain C string would end. The copies must be made before the
            // message is destroyed.
            m_messages.push_back(
                {natsMsg_GetSubject(msg),
                 std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))),
                 seq != nullptr ? seq : "", source != nullptr ? source : ""});
            natsMsg_Destroy(msg);
        }
        return m_messages;
    }

  private:
    natsConnection* m_nc = nullptr;
    natsSubscription* m_sub = nullptr;
    std::vector<Message> m_messages;
};

// Googletest builds a new fixture for each test, so each has its own port, folder and processes.
// SetUp starts no server: the tests choose between StartServer, StartCluster and a server of their
// own, and some start the bridge first.
class NatsBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& tool : {kServer, kBridge, kSub}) {
            // GTEST_SKIP returns from SetUp and the test body does not run. TearDown still does,
            // with m_children empty.
            if (tool.empty() || access(tool.c_str(), X_OK) != 0)
                GTEST_SKIP() << "not built or not installed: " << tool;
        }
        m_port = FreePort();
        ASSERT_GT(m_port, 0);
        m_url = "nats://127.0.0.1:" + std::to_string(m_port);
    }
    void TearDown() override {
        // Kills all the processes before any Child is destroyed, and while m_dir, which holds
        // their files, still exists.
        for (auto& child : m_children) child->Kill();
        m_children.clear();
    }

    // The returned reference stays valid while more children are added: the vector may move its
    // unique_ptrs, but not the Child objects they own. A failed start is recorded as a test
    // failure, and the reference is returned all the same.
    Child& Spawn(const std::vector<std::string>& argv, const std::string& name) {
        m_children.push_back(std::make_unique<Child>());
        Child& child = *m_children.back();
        EXPECT_TRUE(child.Start(argv, m_dir.path(), name)) << name;
        return child;
    }

    // Three servers in one cluster (routes between them, each with its own
    // client and cluster port, and with JetStream its own store), named n0
    // to n2; m_url lists their URLs. With JetStream, returns once the
    // cluster's JetStream answers.
    // The cluster's ports and m_url, before any server is started.
    void PlanCluster() {
        // FreePort releases each port before returning, so two calls can give the same number. The
        // set keeps asking until six different ones are there.
        std::set<int> ports;
        while (ports.size() < 6) ports.insert(FreePort());
        std::vector<int> list(ports.begin(), ports.end());
        m_cluster.clear();
        m_url.clear();
        for (int i = 0; i < 3; ++i) {
            // Server i takes entries 2i and 2i+1 of the list, so server 1 has list[2] for clients
            // and list[3] for the cluster. The entry must be added before ServerUrl(i) below reads
            // it; its child is null until StartCluster.
            m_cluster.push_back({list[2 * i], list[2 * i + 1], nullptr});
            // Replaces the single-server URL from SetUp, so StartBridge and the connections made
            // from m_url use the whole list from here on.
            m_url += (i == 0 ? "" : ", ") + ServerUrl(i);
        }
    }
    void StartCluster(bool jetstream) {
        // Keeps an existing plan, because a bridge that is already running was given those ports.
        if (m_cluster.empty()) PlanCluster();
        for (int i = 0; i < 3; ++i) {
            // Each server gets the cluster ports of the other two: server 1 is given those of 0
            // and 2.
            std::string routes;
            for (int j = 0; j < 3; ++j) {
                if (j == i) continue;
                routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                          std::to_string(m_cluster[j].clusterPort);
            }
            // The name "n" plus the index matters beyond the logs, as StreamLeader turns it back
            // into an index into m_cluster. The cluster name has to be the same for all three.
            std::vector<std::string> argv = {kServer,
                                             "-a",
                                             "127.0.0.1",
                                             "-p",
                                             std::to_string(m_cluster[i].port),
                                             "-n",
                                             "n" + std::to_string(i),
                                             "--cluster_name",
                                             "vexo",
                                             "--cluster",
                                             "nats://127.0.0.1:" + std::to_string(m_cluster[i].clusterPort),
                                             "--routes",
                                             routes};
            if (jetstream) {
                const std::string store = m_dir.File("js" + std::to_string(i));
                mkdir(store.c_str(), 0700);
                argv.insert(argv.end(), {"-js", "-sd", store});
            }
            m_cluster[i].child = &Spawn(argv, "n" + std::to_string(i));
        }
        // Waits only after all three were started. The wait also ends when the server dies, so a
        // bad start fails at once with its error output and not after 20 seconds.
        for (int i = 0; i < 3; ++i) {
            Child& server = *m_cluster[i].child;
            ASSERT_TRUE(WaitUntil([&] { return Accepts(m_cluster[i].port) || !server.Running(); }, 20))
                << server.Err();
            ASSERT_TRUE(server.Running()) << server.Describe() << "\n" << server.Err();
        }
        if (!jetstream) return;
        std::string error;
        natsConnection* nc = vexobridge::Connect(m_url, "test", false, error);
        ASSERT_NE(nullptr, nc) << error;
        jsCtx* js = nullptr;
        ASSERT_EQ(NATS_OK, natsConnection_JetStream(&js, nc, nullptr));
        // A server accepts clients before the cluster has elected the leader that its JetStream
        // API depends on, so an open port is not enough. The account request is repeated until it
        // succeeds, for up to 60 seconds.
        const bool ready = WaitUntil(
            [&] {
                jsAccountInfo* info = nullptr;
                if (js_GetAccountInfo(&info, js, nullptr, nullptr) != NATS_OK) return false;
                jsAccountInfo_Destroy(info);
                return true;
            },
            60);
        // Everything is released before the assertion on ready, which would return from this
        // method and leave it open.
        jsCtx_Destroy(js);
        natsConnection_Close(nc);
        natsConnection_Destroy(nc);
        ASSERT_TRUE(ready) << "the cluster's JetStream never answered\n" << m_cluster[0].child->Err();
    }
    std::string ServerUrl(int i) const { return "nats://127.0.0.1:" + std::to_string(m_cluster[i].port); }
    // The server (0 to 2) that leads the stream's replicas; -1 when none does.
    int StreamLeader(const std::string& stream, int64_t* replicas = nullptr) {
        std::string error;
        natsConnection* nc = vexobridge::Connect(m_url, "test", false, error);
        if (nc == nullptr) return -1;
        jsCtx* js = nullptr;
        // Stays at -1 on each path that finds no leader: no connection, no JetStream context, no
        // such stream, or a stream without a leader at the moment.
        int leader = -1;
        jsStreamInfo* si = nullptr;
        if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
            js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
            // Written only when the stream's information was read; otherwise the caller's value is
            // left alone.
            if (replicas != nullptr) *replicas = si->Config->Replicas;
            // Cluster is null for a stream on a server outside a cluster. A leader called "n2"
            // gives 2, by reading the number after the first letter.
            if (si->Cluster != nullptr && si->Cluster->Leader != nullptr &&
                strncmp(si->Cluster->Leader, "n", 1) == 0)
                leader = atoi(si->Cluster->Leader + 1);
            jsStreamInfo_Destroy(si);
        }
        if (js != nullptr) jsCtx_Destroy(js);
        natsConnection_Close(nc);
        natsConnection_Destroy(nc);
        return leader;
    }

    // Uses m_port and the same "js" folder on each call, so calling it again after killing the
    // server brings one back at the address the clients already know. It returns a reference,
    // which rules out ASSERT macros, so failures are recorded and the test goes on.
    Child& StartServer(bool jetstream) {
        std::vector<std::string> argv = {kServer, "-a", "127.0.0.1", "-p", std::to_string(m_port)};
        if (jetstream) {
            const std::string store = m_dir.File("js");
            mkdir(store.c_str(), 0700);
            argv.insert(argv.end(), {"-js", "-sd", store});
        }
        // The number of children so far makes the name differ between a first server and its
        // replacement: "server0" at first, then "server3" when a bridge and a subscriber were
        // spawned in between.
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
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "60")
            .Set("init_tcpcnt", "3");
        config.Channel(0, "all");
        const std::string path = m_dir.File("manager.ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    // Reads m_url at the moment of the call, so a cluster test has to call PlanCluster or
    // StartCluster before this.
    Child& StartBridge(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {kBridge, WriteConfig(), "--nats", m_url};
        argv.insert(argv.end(), options.begin(), options.end());
        return Spawn(argv, "bridge");
    }

    // The library's log file in the log folder of WriteConfig.
    std::string LogFile() {
        // Stays empty when the folder cannot be opened or holds no name that starts with "vexo_".
        // With several such files, the last one readdir returns is taken.
        std::string found;
        if (DIR* d = opendir(m_dir.File("log").c_str())) {
            while (dirent* e = readdir(d)) {
                if (strncmp(e->d_name, "vexo_", 5) == 0) found = m_dir.File("log/" + std::string(e->d_name));
            }
            closedir(d);
        }
        return found;
    }

    // Derives the subject again from the record's own bytes and compares it with the one the
    // message arrived under, so a record sent under another quote's subject is noticed.
    static void ExpectRecordMatchesSubject(const Message& m) {
        ASSERT_EQ(sizeof(VexoShfeMdType), m.data.size()) << m.subject;
        VexoShfeMdType q;
        // The string's buffer has no promised alignment for the struct, so the bytes are copied.
        // The size check before it keeps the copy within the data.
        memcpy(&q, m.data.data(), sizeof q);
        char subject[vexobridge::kSubjectSize];
        vexobridge::QuoteSubject("md", q, subject);
        EXPECT_EQ(m.subject, subject);
    }

    struct Server {
        int port;
        int clusterPort;
        // Not owned: it points to a Child in m_children, and is null between PlanCluster and
        // StartCluster.
        Child* child;
    };
    // Declared before m_children, so it is destroyed after it.
    vexotest::TempDir m_dir;
    std::vector<std::unique_ptr<Child>> m_children;
    // Empty in the tests with a single server, which use m_port.
    std::vector<Server> m_cluster;
    int m_port = 0;
    std::string m_url;
};

// Needs no server. It checks the two pure conversions of a record, to a subject and to JSON,
// including ids that would break either syntax.
TEST(QuoteFormat, SubjectsAndJsonOfARecord) {
    VexoShfeMdType q;
    memset(&q, 0, sizeof q);
    struct Case {
        const char* id;
        uint16_t type;
        const char* subject;
    };
    // Types 0 and 1 map to shfe, 2 and 3 to ine. Dots, wildcards and spaces in an id become
    // underscores, since a dot would add a subject level. An empty id becomes "_" because a
    // subject may not have an empty level.
    const Case cases[] = {{"cu2602", 0, "md.shfe.cu2602"},
                          {"sc2603", 2, "md.ine.sc2603"},
                          {"sc2603", 3, "md.ine.sc2603"},
                          {"au2606-C-600", 1, "md.shfe.au2606-C-600"},
                          {"a.b*c>d e", 0, "md.shfe.a_b_c_d_e"},
                          {"", 0, "md.shfe._"},
                          {"0123456789abcdef", 0, "md.shfe.0123456789abcdef"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The copy below adds no terminator, so the old id has to be cleared. Without this the
        // empty id would still show the one before it.
        memset(q.inst_id, 0, sizeof q.inst_id);
        memcpy(q.inst_id, c.id, strnlen(c.id, 16));
        q.type = c.type;
        char subject[vexobridge::kSubjectSize];
        vexobridge::QuoteSubject("md", q, subject);
        EXPECT_STREQ(c.subject, subject);
    }
    // Six characters and the terminator. The terminator is needed because the last case left
    // sixteen characters in the field.
    memcpy(q.inst_id, "cu\"2\\6", 7);
    q.last_px = -160;
    // Above 2147483647, so it comes out wrong if the volume is ever printed as a signed 32-bit
    // number.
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

// Covers the argument parsers alone, without a server. Durations come out in nanoseconds, and a
// number without a unit counts as seconds: "15" gives 15000000000.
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
    // A prefix is one or more non-empty levels joined by dots. Wildcards and spaces are refused
    // because quotes are published under it.
    for (const char* good : {"md", "md.prod", "a-b_c.d1"})
        EXPECT_TRUE(vexobridge::ValidSubjectPrefix(good)) << good;
    for (const char* bad : {"", ".md", "md.", "md..x", "md.*", "md.>", "m d"})
        EXPECT_FALSE(vexobridge::ValidSubjectPrefix(bad)) << bad;
    // The same instant as the absolute time parsed next, so the result must equal now exactly.
    // "-2h" then gives now minus 7200 seconds in nanoseconds.
    const int64_t now = 1777000000LL * 1000000000LL;
    int64_t t = 0;
    EXPECT_TRUE(vexobridge::ParseSince("2026-04-24T03:06:40Z", now, t));
    EXPECT_EQ(now, t);
    EXPECT_TRUE(vexobridge::ParseSince("-2h", now, t));
    EXPECT_EQ(now - 7200000000000, t);
    for (const char* bad : {"yesterday", "25:00:00", "2026-04-24T03:06:40+8", "-"})
        EXPECT_FALSE(vexobridge::ParseSince(bad, now, t)) << bad;
}

// Counts the same run in three places: the bridge's own summary, a Collector on all subjects, and
// two subscriber processes with one exchange each. All have to agree, so a quote lost or sent
// twice anywhere shows up.
TEST_F(NatsBridgeTest, PublishesEveryQuoteTheChannelReceivedUnderItsSubject) {
    StartServer(false);
    // Core NATS stores nothing for later subscribers, so this must exist before the bridge
    // publishes.
    Collector all(m_url, "md.>");
    Child& shfe =
        Spawn({kSub, "--nats", m_url, "md.shfe.>", "--csv", "--seconds", "90", "--idle", "8"}, "shfe");
    Child& ine = Spawn({kSub, "--nats", m_url, "md.ine.*", "--csv", "--seconds", "90", "--idle", "8"}, "ine");
    // The subscribers subscribe long before the bring-up ends.
    Child& bridge = StartBridge({"--count", "3000", "--sim-rate", "3000", "--quiet"});
    ASSERT_TRUE(bridge.WaitExit(120)) << bridge.Err();
    ASSERT_TRUE(bridge.ExitedWith(0)) << bridge.Describe() << "\n" << bridge.Err();
    const Summary s = LastSummary(bridge.Err());
    ASSERT_TRUE(s.found) << bridge.Err();
    EXPECT_GE(s.received, 3000u);
    EXPECT_EQ(s.received, s.published) << bridge.Err();
    EXPECT_EQ(0u, s.dropped);
    // --quiet: the library's log copy is off standard output; its file stays.
    EXPECT_EQ("", bridge.Out());
    EXPECT_FALSE(vexotest::ReadTextFile(LogFile()).empty()) << LogFile();

    const std::vector<Message>& got = all.Take(s.published, 5);
    ASSERT_EQ(s.published, got.size());
    std::map<std::string, std::set<std::string>> idsByExchange;  // from the subjects
    for (size_t i = 0; i < got.size(); ++i) {
        const Message& m = got[i];
        ExpectRecordMatchesSubject(m);
        // Numbers start at 1 and rise by one per message, so comparing with the index catches
        // loss, repetition and reordering at once.
        EXPECT_EQ(std::to_string(i + 1), m.seq) << "one publisher: the sequence arrives in order";
        EXPECT_EQ("0/0", m.source);
        // For "md.shfe.cu2602" the second dot is at 7, so four characters from position 3 give
        // "shfe", and the text after the last dot is the id.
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
        // CsvHeader ends in a newline, which getline removed from the line.
        EXPECT_EQ(std::string(vexotools::CsvHeader()), line + "\n");
        while (std::getline(in, line)) {
            // The id is the second column, between the first two commas.
            const size_t a = line.find(','), b = line.find(',', a + 1);
            const std::string id = line.substr(a + 1, b - a - 1);
            EXPECT_EQ(1u, idsByExchange[exchange].count(id)) << exchange << " got " << line;
            ++printed;
        }
    }
    // The two subscribers together printed as many rows as the Collector received; header lines
    // are not counted.
    EXPECT_EQ(got.size(), printed);
}

// Kills the only server under a running bridge and starts another on the same port. The bridge has
// to keep receiving meanwhile, drop what its ring cannot hold, and account for it; a strict
// subscriber that lives through the outage must see the loss.
TEST_F(NatsBridgeTest, ServerRestartedMidStreamGetsTheStreamAgainAndTheReceiveLoopNeverStalls) {
    StartServer(false);
    // The ring is kept small so that this outage overflows it. --stats prints counts while the
    // bridge runs, which the received lambda reads.
    Child& bridge = StartBridge({"--sim-rate", "2000", "--pending", "256", "--stats", "--seconds", "40"});
    auto received = [&] { return LastSummary(bridge.Err()).received; };
    ASSERT_TRUE(WaitUntil([&] { return received() > 1000 || !bridge.Running(); }, 90)) << bridge.Err();
    ASSERT_TRUE(bridge.Running()) << bridge.Err();
    Child& strict = Spawn({kSub, "--nats", m_url, "md.>", "--strict", "--seconds", "120"}, "strict");
    // The subscriber can notice a gap only if it saw sequence numbers on both sides of the outage,
    // so it must have printed some before the kill.
    ASSERT_TRUE(WaitUntil([&] { return strict.OutSize() > 4096 || !strict.Running(); }, 20))
        << "quotes reach it before the outage\n"
        << strict.Err();

    // The server is the first child because StartServer was the first to spawn one. The dead Child
    // stays in the list.
    m_children.front()->Kill();  // the server
    ASSERT_TRUE(WaitUntil([&] { return bridge.Err().find("disconnected") != std::string::npos; }, 20))
        << bridge.Err();
    // Taken once the disconnect was reported, so the further 2000 quotes were counted after the
    // server had gone.
    const unsigned long long during = received();
    ASSERT_TRUE(WaitUntil([&] { return received() > during + 2000; }, 20))
        << "the channel keeps receiving while the server is away\n"
        << bridge.Err();

    StartServer(false);
    ASSERT_TRUE(WaitUntil([&] { return bridge.Err().find("reconnected to") != std::string::npos; }, 30))
        << bridge.Err();
    // Both clients must be back before the bridge is stopped, or the subscriber would get no quote
    // after the outage to show the gap.
    ASSERT_TRUE(WaitUntil([&] { return strict.Err().find("reconnected to") != std::string::npos; }, 30))
        << strict.Err();
    Collector after(m_url, "md.>");
    EXPECT_GE(after.Take(200, 10).size(), 200u) << "a restarted server gets the stream again";
    for (const Message& m : after.Take(200, 1)) ExpectRecordMatchesSubject(m);

    bridge.Signal(SIGINT);
    ASSERT_TRUE(bridge.WaitExit(30));
    const Summary s = LastSummary(bridge.Err());
    ASSERT_TRUE(s.found) << bridge.Err();
    EXPECT_GT(s.dropped, 0u) << "the outage overflowed the 256-quote ring";
    // Each quote received ends up either sent or dropped, with none left in the ring after the
    // shutdown.
    EXPECT_EQ(s.received, s.published + s.dropped) << bridge.Err();

    // A subscriber through the outage sees the dropped quotes as missing
    // sequence numbers (and those the dead server took with it).
    usleep(500000);  // the last quotes reach it
    strict.Signal(SIGINT);
    ASSERT_TRUE(strict.WaitExit(30)) << strict.Err();
    // Status 3 is what --strict returns when the sequence has gaps.
    EXPECT_TRUE(strict.ExitedWith(3)) << strict.Err() << bridge.Err();
    const std::string err = strict.Err();
    const size_t at = err.find(" missing");
    ASSERT_NE(std::string::npos, at) << err;
    // Searches backwards from " missing", because "gap(s)" has a parenthesis too. In "2 gap(s) (3
    // missing" the nearest one before the word leads to 3.
    const unsigned long long missing = std::stoull(err.substr(err.rfind('(', at) + 1));
    // At least and not equal: quotes the bridge counted as sent may have been lost inside the
    // killed server.
    EXPECT_GE(missing, s.dropped) << err;
}

// Compares what a live subscriber received with what the stream replays afterwards, byte for byte,
// by printing the live records with the same function and comparing the text.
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

    Child& replay = Spawn({kSub, "--nats", m_url, "md.>", "--from-start", "--csv", "--strict", "--idle", "3",
                           "--seconds", "60"},
                          "replay");
    ASSERT_TRUE(replay.WaitExit(90)) << replay.Err();
    EXPECT_TRUE(replay.ExitedWith(0)) << replay.Err();
    EXPECT_NE(std::string::npos, replay.Err().find(", 0 gap(s), 0 duplicate(s)")) << replay.Err();
    std::string expected = vexotools::CsvHeader();
    for (const Message& m : got) {
        VexoShfeMdType q;
        ASSERT_EQ(sizeof q, m.data.size());
        memcpy(&q, m.data.data(), sizeof q);
        char line[2048];
        // PrintQuote writes to a FILE, so the array is opened as one. Its text is complete and
        // terminated only after fclose, which must therefore come before the append.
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
    // One hour, as 3600 seconds in nanoseconds.
    EXPECT_EQ(3600000000000, si->Config->MaxAge);
    EXPECT_EQ(67108864, si->Config->MaxBytes);
    ASSERT_EQ(1, si->Config->SubjectsLen);
    EXPECT_STREQ("md.>", si->Config->Subjects[0]);
    // The stream holds one message per published quote, none lost or stored twice.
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
    // One line for each ine quote of the live stream, plus the header.
    EXPECT_EQ(ine + 1, static_cast<size_t>(std::count(since.begin(), since.end(), '\n'))) << again.Err();
}

// Begins with no server at all, then takes away the one the bridge is connected to. The bridge has
// to find a server from its list both times.
TEST_F(NatsBridgeTest, WaitsForTheClusterThenFailsOverWhenItsServerIsKilledAndCountsEveryQuote) {
    // The bridge starts before any server is up, and connects through the list.
    PlanCluster();
    Child& bridge = StartBridge({"--sim-rate", "2000", "--stats", "--seconds", "60"});
    ASSERT_TRUE(WaitUntil(
        [&] { return bridge.Err().find("answers yet") != std::string::npos || !bridge.Running(); }, 20))
        << bridge.Err();
    StartCluster(false);
    ASSERT_TRUE(
        WaitUntil([&] { return LastSummary(bridge.Err()).published > 1000 || !bridge.Running(); }, 90))
        << bridge.Err();
    ASSERT_TRUE(bridge.Running()) << bridge.Err();
    // The kill below hits server 0, so the test means something only if the bridge is connected to
    // that one.
    ASSERT_NE(std::string::npos, bridge.Err().find("connected to " + ServerUrl(0))) << bridge.Err();
    // Connected to server 2 alone, so the quotes must cross a route between servers to get here,
    // and the kill of server 0 does not touch this connection.
    Collector far(ServerUrl(2), "md.>");

    m_cluster[0].child->Kill();
    ASSERT_TRUE(WaitUntil([&] { return bridge.Err().find("reconnected to") != std::string::npos; }, 20))
        << bridge.Err();
    EXPECT_EQ(std::string::npos, bridge.Err().find("reconnected to " + ServerUrl(0))) << bridge.Err();
    // Publishing again: quotes reach a subscriber on another server.
    const std::vector<Message>& after = far.Take(500, 10);
    ASSERT_GE(after.size(), 500u) << bridge.Err();
    // The numbers may jump, since quotes can be lost in the failover, but they may not repeat or
    // go back.
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_LT(std::stoull(after[i - 1].seq), std::stoull(after[i].seq)) << "sequence numbers only grow";

    bridge.Signal(SIGINT);
    ASSERT_TRUE(bridge.WaitExit(30));
    const Summary s = LastSummary(bridge.Err());
    ASSERT_TRUE(s.found) << bridge.Err();
    EXPECT_EQ(s.received, s.published + s.dropped) << bridge.Err();
}

// With three replicas, two remain after the kill and can elect a new leader. The bridge must then
// get each quote it sent acknowledged without storing any twice, and the stream is read back to
// prove it.
TEST_F(NatsBridgeTest, StreamLeaderKilledMidStreamLeavesEverySequenceNumberExactlyOnce) {
    StartCluster(true);
    Child& bridge = StartBridge({"--sim-rate", "2000", "--stats", "--count", "12000", "--stream", "MD",
                                 "--replicas", "3", "--quiet"});
    // Waits for acknowledgements and not just sent quotes, so the stream exists and holds data.
    // 2000 of 12000 puts the kill well inside the run.
    ASSERT_TRUE(
        WaitUntil([&] { return LastSummary(bridge.Err()).acknowledged > 2000 || !bridge.Running(); }, 90))
        << bridge.Err();
    ASSERT_TRUE(bridge.Running()) << bridge.Err();
    int64_t replicas = 0;
    // Asked before the kill, as the leader is whichever server the cluster elected.
    const int leader = StreamLeader("MD", &replicas);
    ASSERT_GE(leader, 0);
    EXPECT_EQ(3, replicas);
    m_cluster[static_cast<size_t>(leader)].child->Kill();
    ASSERT_TRUE(bridge.WaitExit(90)) << bridge.Err();
    ASSERT_TRUE(bridge.ExitedWith(0)) << bridge.Describe() << "\n" << bridge.Err();
    const Summary s = LastSummary(bridge.Err());
    ASSERT_TRUE(s.found) << bridge.Err();
    EXPECT_EQ(s.received, s.published + s.dropped) << bridge.Err();
    EXPECT_EQ(s.published, s.acknowledged) << bridge.Err();

    Child& readBack = Spawn({kSub, "--nats", m_url, "md.>", "--from-start", "--strict", "--quiet", "--idle",
                             "3", "--seconds", "60"},
                            "readback");
    ASSERT_TRUE(readBack.WaitExit(90)) << readBack.Err();
    const std::string summary = readBack.Err();
    char expected[128];
    // The upper end is what was received and not what was sent: a dropped quote uses up its number
    // too. With 12000 received, the text is "sequence 1-12000, ".
    snprintf(expected, sizeof expected, "sequence 1-%llu, ", s.received);
    EXPECT_NE(std::string::npos, summary.find(expected)) << summary;
    EXPECT_NE(std::string::npos, summary.find(std::to_string(s.acknowledged) + " quotes on")) << summary;
    EXPECT_NE(std::string::npos, summary.find(", 0 duplicate(s)")) << summary;
    // Whether the ring overflows depends on how long the election takes, so both outcomes are
    // accepted, each with its own exact summary.
    if (s.dropped == 0) {
        EXPECT_TRUE(readBack.ExitedWith(0)) << summary;
        EXPECT_NE(std::string::npos, summary.find(", 0 gap(s)")) << summary;
    } else {
        // What the ring could not hold while the stream had no leader: gaps
        // the subscriber counts, as many as the bridge said it dropped.
        EXPECT_TRUE(readBack.ExitedWith(3)) << summary;
        EXPECT_NE(std::string::npos, summary.find("(" + std::to_string(s.dropped) + " missing")) << summary;
    }
}

// Starts its server by hand because StartServer takes no configuration file. The port and URL are
// still those from SetUp, so StartBridge finds it.
TEST_F(NatsBridgeTest, RefusesAtStartAServerWhoseMaxPayloadCannotCarryARecord) {
    const std::string conf = m_dir.File("small.conf");
    ASSERT_TRUE(vexotest::WriteTextFile(conf, "max_payload: 200\n"));
    Child& server = Spawn({kServer, "-a", "127.0.0.1", "-p", std::to_string(m_port), "-c", conf}, "small");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(m_port) || !server.Running(); }, 20)) << server.Err();
    Child& bridge = StartBridge({"--count", "10"});
    ASSERT_TRUE(bridge.WaitExit(30)) << bridge.Err();
    // The bridge has to stop by itself with status 1 and name the setting, well before it could
    // publish a quote.
    EXPECT_TRUE(bridge.ExitedWith(1)) << bridge.Describe();
    EXPECT_NE(std::string::npos, bridge.Err().find("max_payload")) << bridge.Err();
}

// A publisher of crafted messages inside the test.
void PublishRaw(natsConnection* nc, const std::string& subject, const std::string& data, const char* seq) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(NATS_OK,
              natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size())));
    // With a null seq the message carries none of these headers, like one from some other
    // publisher.
    if (seq != nullptr) {
        natsMsgHeader_Set(msg, vexobridge::kSeqHeader, seq);
        natsMsgHeader_Set(msg, vexobridge::kSourceHeader, "0/0");
        natsMsgHeader_Set(msg, vexobridge::kRunHeader, "1");
    }
    ASSERT_EQ(NATS_OK, natsConnection_PublishMsg(nc, msg));
    // Publishing does not take over the message, so it is still the caller's to destroy.
    natsMsg_Destroy(msg);
}

// Runs three subscribers with different options over the same messages: seven records and two
// texts that are not records. What counts as a quote depends on the format, so each has its own
// expected counts and exit status.
TEST_F(NatsBridgeTest, SubscriberTakesCraftedPayloadsSafelyAndCountsSequenceGaps) {
    StartServer(false);
    struct Run {
        const char* name;
        const char* subject;
        std::vector<std::string> options;
    };
    // "x.>" matches both x.r and x.j. The strict one takes only x.r, so its summary is about the
    // sequence alone.
    const Run runs[] = {{"csv", "x.>", {"--csv"}},
                        {"json", "x.>", {"--format", "json"}},
                        {"strict", "x.r", {"--strict", "--quiet"}}};
    std::map<std::string, Child*> subs;
    for (const Run& r : runs) {
        std::vector<std::string> argv = {kSub, "--nats", m_url, r.subject, "--idle", "2", "--seconds", "30"};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        subs[r.name] = &Spawn(argv, r.name);
    }
    std::string error;
    natsConnection* nc = vexobridge::Connect(m_url, "test", false, error);
    ASSERT_NE(nullptr, nc) << error;
    // All of them must be subscribed before the first message, as the server keeps none for a late
    // one.
    for (auto& sub : subs) {
        ASSERT_TRUE(
            WaitUntil([&] { return sub.second->Err().find("subscribed to") != std::string::npos; }, 20))
            << sub.first << ": " << sub.second->Err();
    }
    VexoShfeMdType q;
    memset(&q, 0, sizeof q);
    // Six characters and the terminator: a comma, a newline and a quote that would each break a
    // CSV row if printed as they are.
    memcpy(q.inst_id, "a,b\n\"c", 7);
    std::string record(reinterpret_cast<const char*>(&q), sizeof q);
    // Set through the bytes of the copy, because a bool holding 2 cannot be made by a normal
    // assignment.
    record[offsetof(VexoShfeMdType, last_tick_flag)] = 2;  // not a bool's value
    // The line break inside the object is legal JSON, but it would split the output, which is one
    // object per line.
    const std::string json = "{\"seq\":4,\n\"inst_id\":\"cu\"}";
    // Sequence 1, 2, 3, 2 (again), 5, 6, 9: gaps 4 and 7-8, one duplicate.
    const char* seqs[] = {"1", "2", "3", "2", "5", "6", "9"};
    for (const char* seq : seqs) PublishRaw(nc, "x.r", record, seq);
    PublishRaw(nc, "x.j", json, nullptr);
    PublishRaw(nc, "x.j", "{ not closed", nullptr);
    natsConnection_FlushTimeout(nc, 2000);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    for (auto& sub : subs) ASSERT_TRUE(sub.second->WaitExit(60)) << sub.first;

    // CSV: one line per record and no more, the id's comma, quote and
    // newline made harmless, the flag read as set; the JSON is not a quote.
    Child& csv = *subs["csv"];
    EXPECT_TRUE(csv.ExitedWith(1)) << csv.Err();
    std::istringstream lines(csv.Out());
    std::string line;
    size_t rows = 0;
    // The expected number of commas comes from the header itself, so adding a column does not
    // break the test.
    const size_t columns = static_cast<size_t>(
        std::count(vexotools::CsvHeader(), vexotools::CsvHeader() + strlen(vexotools::CsvHeader()), ','));
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        EXPECT_EQ(columns, static_cast<size_t>(std::count(line.begin(), line.end(), ',')));
        // The first row is the header, which has no id or flag to check.
        if (rows++ == 0) continue;
        EXPECT_NE(std::string::npos, line.find("a?b??c")) << "the id's bytes, made printable";
        EXPECT_EQ(",1", line.substr(line.size() - 2)) << "last_tick_flag";
    }
    // The header and the seven records. The repeated sequence 2 is printed too: a duplicate is
    // counted, not removed.
    EXPECT_EQ(1 + 7u, rows);
    EXPECT_NE(std::string::npos, csv.Err().find("2 message(s) that were not quotes")) << csv.Err();

    // JSON: only with --format json, one object a line; records are not quotes then.
    Child& js = *subs["json"];
    // The line break came out as a space, and the unclosed text is not printed.
    EXPECT_EQ("{\"seq\":4, \"inst_id\":\"cu\"}\n", js.Out());
    // The seven records and the unclosed text.
    EXPECT_NE(std::string::npos, js.Err().find("8 message(s) that were not quotes")) << js.Err();

    Child& strict = *subs["strict"];
    EXPECT_TRUE(strict.ExitedWith(3)) << strict.Err();
    EXPECT_NE(std::string::npos,
              strict.Err().find("sequence 1-9, 2 gap(s) (3 missing: 4-4, 7-8), 1 duplicate(s)"))
        << strict.Err();
}

// Blocks the subscriber's output so that its client's queue fills up, then reads it again and
// checks that printed and dropped quotes add up to all that were published.
TEST_F(NatsBridgeTest, SubscriberWithASlowOutputKeepsItsPendingLimitAndSaysWhatItDropped) {
    StartServer(false);
    // Its standard output is a pipe that nobody reads for a while.
    const std::string fifo = m_dir.File("out.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The shell opens the pipe for writing, which blocks until there is a reader, so the
    // subscriber starts only after the open below. exec puts it in the shell's place, so the exit
    // status the test sees is its own.
    Child& sub = Spawn(
        {"/bin/sh", "-c",
         "exec '" + kSub + "' --nats '" + m_url + "' 'x.>' --strict --idle 3 --seconds 60 > '" + fifo + "'"},
        "slow");
    // Non-blocking, so the open returns without waiting for a writer and an empty pipe ends a read
    // at once. Close-on-exec keeps the descriptor out of processes started later.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return sub.Err().find("subscribed to") != std::string::npos || !sub.Running(); }, 20))
        << sub.Err();
    std::string error;
    natsConnection* nc = vexobridge::Connect(m_url, "test", false, error);
    ASSERT_NE(nullptr, nc) << error;
    VexoShfeMdType q;
    memset(&q, 0, sizeof q);
    memcpy(q.inst_id, "cu2602", 6);
    const std::string record(reinterpret_cast<const char*>(&q), sizeof q);
    const int total = 100000;  // beyond the client's 65536 pending messages
    for (int i = 1; i <= total; ++i) PublishRaw(nc, "x.r", record, std::to_string(i).c_str());
    natsConnection_FlushTimeout(nc, 10000);
    // Nothing may be read from the pipe before this, or the queue might never fill.
    EXPECT_TRUE(WaitUntil([&] { return sub.Err().find("slow consumer") != std::string::npos; }, 30))
        << sub.Err();
    // Drained now, it takes what it held; one more message shows the
    // dropped ones as a gap before it, and it ends on its own.
    char buf[65536];
    size_t lines = 0;
    auto drain = [&] {
        // Ends when read returns 0, with no writer, or -1, with nothing to read right now. Neither
        // is treated as an error.
        for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
            lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    };
    size_t before = 0;
    auto changed = std::chrono::steady_clock::now();
    WaitUntil(
        [&] {
            drain();
            const auto now = std::chrono::steady_clock::now();
            // The clock restarts with each new line, and keeps restarting until the first one
            // arrives. The wait thus ends when output has begun and then been quiet for 300 ms,
            // which is well under the subscriber's idle time of 3 seconds.
            if (lines != before || lines == 0) {
                before = lines;
                changed = now;
            }
            return now - changed > std::chrono::milliseconds(300);
        },
        30);
    // Number 100001. If the last messages before it were dropped, nothing after them would reveal
    // the gap without this one.
    PublishRaw(nc, "x.r", record, std::to_string(total + 1).c_str());
    natsConnection_FlushTimeout(nc, 10000);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    // Reading goes on during the wait, as a full pipe would block the subscriber and keep it from
    // exiting.
    const bool ended = WaitUntil(
        [&] {
            drain();
            return !sub.Running();
        },
        90);
    close(reader);
    ASSERT_TRUE(ended) << sub.Err();
    const std::string err = sub.Err();
    EXPECT_TRUE(sub.ExitedWith(3)) << err;
    unsigned long long quotes = 0, dropped = 0;
    ASSERT_NE(std::string::npos, err.rfind("dropped by the client (slow consumer)")) << err;
    // Starts from the last line with the program's name, the summary, and skips the 13 characters
    // of "vexo-md-sub: ".
    ASSERT_EQ(1, sscanf(err.c_str() + err.rfind("vexo-md-sub: ") + 13, "%llu quotes", &quotes)) << err;
    // Finds the last " dropped by the client", then the comma before it, and reads the number
    // after that comma: ", 500 dropped by the client" gives 500.
    ASSERT_EQ(
        1, sscanf(err.c_str() + err.rfind(", ", err.rfind(" dropped by the client")) + 2, "%llu", &dropped))
        << err;
    EXPECT_EQ(static_cast<unsigned long long>(total) + 1, quotes + dropped) << err;
    EXPECT_GT(dropped, 0u) << "the client held no more than its pending limit";
    // One line per quote and no header, as --csv was not given.
    EXPECT_EQ(quotes, lines);
    EXPECT_NE(std::string::npos, err.find(" missing")) << "the dropped messages are gaps\n" << err;
}

}  // namespace
