// vexo-md-bridge --metrics: a bridge on a non-managing channel of a card
// that a vexo-card-sim daemon serves, fed by quotes injected into its ring,
// publishing to a nats-server on a free loopback port that the test stops
// and starts again. Its /metrics must count what it received and published,
// and the reconnection.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "sim/SimControl.h"
#include "support/ChildProcess.h"
#include "support/HttpGet.h"
#include "support/TestSupport.h"

namespace {

using vexotest::Child;
using vexotest::WaitUntil;

const std::string kBridge = VEXO_BINARY_DIR "/tools/nats/vexo-md-bridge";
const std::string kCardSim = VEXO_BINARY_DIR "/vexo-card-sim";
const std::string kServer = NATS_SERVER;
const int kCard = 1;
const int kChannel = 2;

class BridgeMetricsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing program skips the test instead of failing it. TearDown still runs after a skip
        // and then finds no children.
        for (const std::string& tool : {kServer, kBridge, kCardSim}) {
            if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "not built or not installed: " << tool;
        }
        const char* ns = getenv("VEXO_SIM_NAMESPACE");
        m_namespace = ns != nullptr ? ns : "";
        // Set before the daemon starts, so that this test's card is kept apart from those of the
        // surrounding namespace: "x" becomes "x_bridgemetrics". The old value is kept for
        // TearDown.
        setenv("VEXO_SIM_NAMESPACE", (m_namespace + "_bridgemetrics").c_str(), 1);
        vexosim::ResetCards();
        m_daemon.reset(new Child);
        ASSERT_TRUE(m_daemon->Start({kCardSim, "--card", std::to_string(kCard)}, m_dir.path(), "daemon"));
        ASSERT_TRUE(WaitUntil([&] { return m_daemon->Out().find("serving;") != std::string::npos; }, 20))
            << m_daemon->Describe() << m_daemon->Err();
        // Chosen once for the whole test: the second server must listen where the bridge already
        // looks for the first.
        m_port = vexotest::FreeLoopbackPort();
        ASSERT_GT(m_port, 0);
    }
    void TearDown() override {
        // The bridge goes first, then the server and the daemon it depends on. Pointers are null
        // for children that were not reached.
        for (Child* c : {m_bridge.get(), m_server.get(), m_daemon.get()}) {
            if (c != nullptr) c->Kill();
        }
        vexosim::ResetCards();
        // The shared memory is removed only if no daemon is found for the card. The namespace is
        // put back last, so these calls still run under the test's own.
        if (!vexosim::FindDaemon(kCard)) shm_unlink(vexosim::SegmentName(kCard).c_str());
        setenv("VEXO_SIM_NAMESPACE", m_namespace.c_str(), 1);
    }

    // Returns only once the server reports on stderr that it is ready. A server started earlier
    // must be killed first, since both use the same port.
    void StartServer(const std::string& name) {
        m_server.reset(new Child);
        ASSERT_TRUE(
            m_server->Start({kServer, "-a", "127.0.0.1", "-p", std::to_string(m_port)}, m_dir.path(), name));
        ASSERT_TRUE(
            WaitUntil([&] { return m_server->Err().find("Server is ready") != std::string::npos; }, 20))
            << m_server->Describe() << m_server->Err();
    }

    vexotest::TempDir m_dir;
    std::string m_namespace;
    std::unique_ptr<Child> m_daemon, m_server, m_bridge;
    int m_port = -1;
};

TEST_F(BridgeMetricsTest, MetricsCountTheQuotesAndTheReconnection) {
    StartServer("nats1");
    vexotest::ConfigText config;
    config.Set("device", "xilinx" + std::to_string(kCard) + ":" + std::to_string(kChannel))
        .Set("log_level", "3")
        .Set("log_path", m_dir.path())
        .Set("cpucore", "-1");
    const std::string path = m_dir.File("channel.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(path, config.Text()));
    m_bridge.reset(new Child);
    // Metrics port 0 lets the system pick a free port; the real one is read from the bridge's
    // stderr below.
    ASSERT_TRUE(m_bridge->Start(
        {kBridge, path, "--nats", "nats://127.0.0.1:" + std::to_string(m_port), "--metrics", "127.0.0.1:0"},
        m_dir.path(), "bridge"));
    int metrics = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string err = m_bridge->Err();
            const size_t at = err.find("serving metrics on http://127.0.0.1:");
            // 36 is the length of the text searched for, so atoi starts at the port's first digit.
            if (at != std::string::npos) metrics = atoi(err.c_str() + at + 36);
            // Also ends when the bridge has exited, so a build without metrics support is noticed
            // at once and not after the full wait.
            return (metrics > 0 && err.find("receiving") != std::string::npos) || !m_bridge->Running();
        },
        20));
    if (m_bridge->ExitedWith(2) && m_bridge->Err().find("no Prometheus support") != std::string::npos)
        GTEST_SKIP() << "built without prometheus-cpp";
    ASSERT_GT(metrics, 0) << m_bridge->Describe() << m_bridge->Err();

    const int kQuotes = 50;
    // A header of two words, type and length, followed by zeros. The test counts messages, so
    // their content can be identical.
    std::vector<uint8_t> msg(DMA_UDP_MSG_SIZE, 0);
    const uint32_t header[2] = {DMA_UDP, static_cast<uint32_t>(DMA_UDP_MSG_SIZE)};
    std::memcpy(msg.data(), header, sizeof header);
    for (int i = 0; i < kQuotes; ++i)
        ASSERT_TRUE(vexosim::GetCard(kCard).InjectA2c(kChannel, msg.data(), msg.size()));
    std::string text;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The text of the last fetch is kept, so the checks that follow read the same snapshot
            // in which the published count reached 50.
            text = vexotest::HttpGet(metrics, "/metrics");
            return vexotest::MetricValue(text, "vexo_bridge_quotes_published_total") == kQuotes;
        },
        20))
        << text;
    EXPECT_EQ(vexotest::MetricValue(text, "vexo_bridge_quotes_received_total"), kQuotes) << text;
    EXPECT_EQ(vexotest::MetricValue(text, "vexo_bridge_quotes_dropped_total"), 0) << text;
    // Zero here shows that the count seen later comes from the restart and not from the first
    // connection.
    EXPECT_EQ(vexotest::MetricValue(text, "vexo_bridge_reconnects_total"), 0) << text;

    // The bridge keeps running while its server is replaced on the same port. One reconnection is
    // enough, and more are accepted.
    m_server->Kill();
    StartServer("nats2");
    EXPECT_TRUE(WaitUntil(
        [&] {
            text = vexotest::HttpGet(metrics, "/metrics");
            return vexotest::MetricValue(text, "vexo_bridge_reconnects_total") >= 1;
        },
        20))
        << text << m_bridge->Err();

    // The bridge must end by itself on SIGTERM; TearDown's kill is only for a test that stopped
    // early.
    m_bridge->Signal(SIGTERM);
    EXPECT_TRUE(m_bridge->WaitExit(20)) << m_bridge->Err();
}

}  // namespace
