// The counters page of a started API object, as a tool reads it: what the
// channel took, removed at stop, stale once its process is gone, never
// written through anything planted at its name. A non-managing channel on an
// in-process card, fed by injecting messages into its ring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "interface/VexoShfeMdApi.h"
#include "public/counters/CounterPage.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

// Starts an API object on simulated card 1 and compares what ReadCounterPages finds in the
// counters directory with what the test fed in and took out. The fixture gives each test its own
// simulator namespace and temporary directory, and Config writes the ini file that ties a channel
// to a directory. Order matters in a counting test: start the object, inject, poll with VexoRecv
// until the messages are taken, then read the page. VexoStop removes the page and is called before
// the object is destroyed.
const int kCard = 1;

class CountingSpi : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType&) override { ++quotes; }
    int quotes = 0;
};

// The message is zero-filled at its full size, then gets two 32-bit header words, type and length,
// and instNo at the record offset. The fields are placed with memcpy, so the byte buffer needs no
// particular alignment.
bool InjectQuote(int channel, uint32_t instNo) {
    std::vector<uint8_t> msg(DMA_UDP_MSG_SIZE, 0);
    const uint32_t header[2] = {DMA_UDP, static_cast<uint32_t>(DMA_UDP_MSG_SIZE)};
    std::memcpy(msg.data(), header, sizeof header);
    std::memcpy(msg.data() + DMA_UDP_RECORD_OFFSET, &instNo, sizeof instNo);
    return vexosim::GetCard(kCard).InjectA2c(channel, msg.data(), msg.size());
}

bool InjectLostEvent(int channel) {
    U50Event e{};
    e.dma_type = DMA_EVENT;
    e.dma_len = sizeof e;
    e.event_data0 = 0x80u;
    return vexosim::GetCard(kCard).InjectA2c(channel, &e, sizeof e);
}

class CounterPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A namespace of the test's own: no daemon of another test serves its card.
        const char* ns = getenv("VEXO_SIM_NAMESPACE");
        // Copied into a string before setenv runs, because the pointer from getenv may not survive
        // a change to the variable.
        m_namespace = ns != nullptr ? ns : "";
        setenv("VEXO_SIM_NAMESPACE", (m_namespace + "_counterpage").c_str(), 1);
        vexosim::ResetCards();
    }
    void TearDown() override {
        vexosim::ResetCards();
        setenv("VEXO_SIM_NAMESPACE", m_namespace.c_str(), 1);
    }

    // The file name depends on the channel alone, so a second call for the same channel overwrites
    // the first file. A failed write is reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::string Config(int channel, const std::string& countersDir, const char* counters = "1") {
        vexotest::ConfigText text;
        text.Set("device", "xilinx" + std::to_string(kCard) + ":" + std::to_string(channel))
            .Set("log_level", "1")
            .Set("log_path", m_dir.path())
            .Set("cpucore", "-1")
            .Set("counters", counters)
            .Set("counters_path", countersDir);
        const std::string path = m_dir.File("channel" + std::to_string(channel) + ".ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, text.Text()));
        return path;
    }

    vexotest::TempDir m_dir;
    std::string m_namespace;
};

TEST_F(CounterPageTest, PageCountsWhatTheChannelTookAndGoesAtStop) {
    const int kQuotes = 300;  // more than one poll hands over
    // Each mode gets its own channel and directory, so a page left by the first pass cannot be
    // counted in the second.
    for (const bool callback : {true, false}) {
        SCOPED_TRACE(callback ? "callback" : "buffer-fetch");
        const std::string dir = m_dir.File(callback ? "cb" : "bf");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const int channel = callback ? 1 : 2;
        CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
        CountingSpi spi;
        VexoShfeMdType record;
        ASSERT_EQ(callback ? api.VexoStart(spi, Config(channel, dir).c_str())
                           : api.VexoStart(Config(channel, dir).c_str()),
                  0);
        std::vector<vexo::CounterPageView> pages = vexo::ReadCounterPages(dir, kCard);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_TRUE(pages[0].live);
        EXPECT_EQ(pages[0].state, static_cast<uint32_t>(vexo::ChannelState::Receiving));
        EXPECT_EQ(pages[0].pid, getpid());
        EXPECT_EQ(pages[0].channel, channel);
        EXPECT_EQ(pages[0].mode, callback ? 0u : 1u);
        EXPECT_EQ(pages[0].quotes_received, 0u);

        ASSERT_TRUE(InjectLostEvent(channel));
        for (int i = 0; i < kQuotes; ++i) ASSERT_TRUE(InjectQuote(channel, static_cast<uint32_t>(i)));
        // Two bytes cannot hold the eight-byte header; this message must raise drops_short and no
        // quote count.
        const uint8_t runt[2] = {1, 0};
        ASSERT_TRUE(vexosim::GetCard(kCard).InjectA2c(channel, runt, sizeof runt));
        int taken = 0;
        // A poll may hand over nothing, so the limit is 3000 calls for 300 quotes; a lost quote
        // then ends in the assertion below instead of an endless loop.
        for (int calls = 0; calls < 10 * kQuotes && (callback ? spi.quotes : taken) < kQuotes; ++calls) {
            if (callback) {
                api.VexoRecv();
            } else if (api.VexoRecv(record) == 1) {
                ++taken;
            }
        }
        ASSERT_EQ(callback ? spi.quotes : taken, kQuotes);
        // The page is brought up to date by the poll after the quotes.
        for (int i = 0; i < 3; ++i) callback ? api.VexoRecv() : api.VexoRecv(record);

        pages = vexo::ReadCounterPages(dir, kCard);
        ASSERT_EQ(pages.size(), 1u);
        const vexo::CounterPageView& p = pages[0];
        EXPECT_EQ(p.quotes_received, static_cast<uint64_t>(kQuotes));
        EXPECT_EQ(p.quotes_delivered, static_cast<uint64_t>(kQuotes));
        EXPECT_EQ(p.drops_short, 1u);
        EXPECT_EQ(p.drops_queue_full + p.drops_no_record, 0u);
        EXPECT_EQ(p.events[vexo::kEventLost], 1u);
        // The last quote may be stamped up to one second before the page's creation time and still
        // pass, while a stamp left at zero fails.
        EXPECT_GT(p.last_quote_wall_ns, static_cast<uint64_t>(p.created_wall_ns) - 1000000000ULL);

        const std::string path = p.path;
        EXPECT_EQ(api.VexoStop(), 0);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " outlived VexoStop";
        EXPECT_EQ(callback ? api.VexoRecv() : api.VexoRecv(record), -1);
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        EXPECT_TRUE(vexo::ReadCounterPages(dir, kCard).empty());
    }
}

TEST_F(CounterPageTest, CountersOffMakeNoPage) {
    CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
    CountingSpi spi;
    ASSERT_EQ(api.VexoStart(spi, Config(3, m_dir.path(), "0").c_str()), 0);
    ASSERT_TRUE(InjectQuote(3, 7));
    for (int i = 0; i < 5; ++i) api.VexoRecv();
    // Without a delivered quote, the missing page could also mean that the channel never ran.
    EXPECT_EQ(spi.quotes, 1);
    EXPECT_TRUE(vexo::ReadCounterPages(m_dir.path(), -1).empty());
    api.VexoStop();
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
}

TEST_F(CounterPageTest, PageOfAKilledProcessIsStale) {
    const std::string config = Config(4, m_dir.path());
    const pid_t parent = getpid();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The kernel kills the child when its parent dies. A parent that died before this call
        // would go unnoticed, so the next line compares the parent pid taken before the fork.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
        CountingSpi spi;
        if (api.VexoStart(spi, config.c_str()) != 0) _exit(2);
        for (int i = 0; i < 3000; ++i) {  // bounded: some 30 s
            api.VexoRecv();
            usleep(10000);
        }
        // The child leaves with _exit and never returns from the test body, so it neither runs the
        // parent's teardown nor goes on to other tests.
        _exit(3);
    }
    std::vector<vexo::CounterPageView> pages;
    const bool appeared = vexotest::WaitUntil(
        [&] {
            pages = vexo::ReadCounterPages(m_dir.path(), kCard);
            return pages.size() == 1 &&
                   pages[0].state == static_cast<uint32_t>(vexo::ChannelState::Receiving);
        },
        20);
    // Killed and reaped before the assertion, so a page that never appeared leaves no child
    // behind. SIGKILL gives the process no chance to remove its page.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(appeared);
    EXPECT_TRUE(pages[0].live);
    EXPECT_EQ(pages[0].pid, pid);

    pages = vexo::ReadCounterPages(m_dir.path(), kCard);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_FALSE(pages[0].live) << "the page of a killed process reads as live";
    // Counts stay readable, as the process left them.
    EXPECT_EQ(pages[0].channel, 4);
}

TEST_F(CounterPageTest, PageIsANewFileOfItsOwnWhateverLiesAtItsName) {
    int index = 0;
    for (const vexotest::PlantCase& c : vexotest::kPlants) {
        SCOPED_TRACE(c.name);
        // Giving a link to another user takes root, so other users skip this case.
        if (c.plant == vexotest::Plant::OtherUsersLinkInStickyDir && geteuid() != 0) continue;
        const std::string dir = m_dir.File("case" + std::to_string(index));
        const std::string canary = m_dir.File("canary" + std::to_string(index++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // The plant only stands in the way if this is exactly the name the library tries first.
        // For pid 1234 it is vexo_counters_card1_ch5_1234.page, and the page must appear as
        // vexo_counters_card1_ch5_1234-1.page instead.
        const std::string name = dir + "/vexo_counters_card" + std::to_string(kCard) + "_ch5_" +
                                 std::to_string(getpid()) + ".page";
        ASSERT_TRUE(vexotest::PlantAt(c.plant, name, canary));
        CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
        CountingSpi spi;
        ASSERT_EQ(api.VexoStart(spi, Config(5, dir).c_str()), 0);
        EXPECT_TRUE(vexotest::PlantUntouched(c.plant, name, canary));
        vexo::CounterPageView view;
        const std::string varied = dir + "/vexo_counters_card" + std::to_string(kCard) + "_ch5_" +
                                   std::to_string(getpid()) + "-1.page";
        ASSERT_TRUE(vexo::ReadCounterPage(varied, view));
        EXPECT_TRUE(view.live);
        api.VexoStop();
        EXPECT_TRUE(vexotest::PlantUntouched(c.plant, name, canary));
        EXPECT_NE(access(varied.c_str(), F_OK), 0);
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    }
}

}  // namespace
