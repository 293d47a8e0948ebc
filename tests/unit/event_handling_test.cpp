// Classification of the card's event reports on the managing channel: which
// events discard the snapshot state, which time-outs fall in a quiet window,
// and the register dump that follows a loss.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/TestSupport.h"

namespace {

// Local time is UTC here, fixed before anything converts a time.
const bool kUtc = [] {
    // The final 1 makes setenv replace a TZ inherited from the shell, and tzset makes the C
    // library read it at once. Because this runs during static initialisation, a conversion to
    // local hours in any test agrees with the UTC times built by At.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// Sends the process-wide logger into a temporary directory for as long as the object lives. It
// resets the logger at both ends, so lines of one case are not counted in the next. The destructor
// body runs before m_dir is destroyed, so the logger is reset while its directory still exists.
class LogCapture {
  public:
    explicit LogCapture(int32_t mask) {
        CCommonLog::GetInstance().ResetForTest();
        std::string path = m_dir.path();
        CCommonLog::GetInstance().SetLogPath(path);
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
    }
    ~LogCapture() { CCommonLog::GetInstance().ResetForTest(); }
    // Reads the whole directory again at each call, so a test sees what has reached the files by
    // then. Text after the last newline still counts as a line: "a\nb" gives "a" (0 to 1) and then
    // "b" (2 to 3). An empty file adds nothing.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const std::string& name : vexotest::ListDir(m_dir.path())) {
            const std::string text = vexotest::ReadTextFile(m_dir.File(name));
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                lines.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        return lines;
    }
    // Lines that contain needle; those at a level also carry its tag.
    std::vector<std::string> With(const std::string& needle, const char* tag = "") const {
        std::vector<std::string> out;
        for (const std::string& line : Lines()) {
            if (line.find(needle) != std::string::npos && line.find(tag) != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

  private:
    vexotest::TempDir m_dir;
};

const char kWarning[] = " [W]";
const char kInfo[] = " [I]";
const char kDebugEx[] = " [X]";

// Builds an event report in which just the three given data words vary. The memset comes first so
// that members not assigned here are zero and cannot set off another classification.
U50Event Event(uint32_t d0, uint32_t d1, uint32_t d3) {
    U50Event e;
    memset(&e, 0, sizeof e);
    e.dma_type = DMA_EVENT;
    e.dma_len = sizeof e;
    e.event_data0 = d0;
    e.event_data1 = d1;
    e.event_data3 = d3;
    return e;
}

// Seconds since the epoch of hh:mm:30 on 30 April 2026, UTC.
int64_t At(int hour, int minute) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 3 is April. The 30 seconds put each
    // time in the middle of its minute, and timegm reads the fields as UTC whatever TZ says.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 3;
    t.tm_mday = 30;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 30;
    return static_cast<int64_t>(timegm(&t));
}

// This order is also the order of the four values in the log text last_update_time[...], because
// the time-out test writes values[i] to entry i and prints the values by index.
const uint32_t kLastTsRegs[4] = {SHFE_LAST_TS_2PS, INE_LAST_TS_2PS, SHFE_LAST_TS_4PS, INE_LAST_TS_4PS};

// Gives each test a power-cycled card 0 and a new API object whose members are set directly to the
// state after a bring-up. The tests then call the classification on the implementation object
// itself, without going through a dispatcher.
class EventHandlingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_card = &vexosim::GetCard(0);
        m_card->PowerCycle();
        // Once per process: the register access is process-wide and outlives the objects.
        static const bool s_init = CDrvRegEnyx::GetInstance().Init(0, CORE_ID) == 0;
        ASSERT_TRUE(s_init);
        m_api = &CVexoShfeMdApi::CreateVexoShfeMdApi();
        m_impl = static_cast<CVexoShfeMdApiImpl*>(m_api);
        // The same mask, 15, that the tests give to LogCapture, so the register dump test can
        // expect 15 whether the mask comes back from the configuration or from the logger.
        m_impl->m_u50ConfigInfo.log_level = static_cast<ELOGLEVEL>(15);
        FillSnapshotState();
    }
    void TearDown() override { CVexoShfeMdApi::DestroyVexoShfeMdApi(*m_api); }

    // The state of a completed bring-up.
    void FillSnapshotState() {
        // Every value filled in here is non-zero or true, so that clearing it shows. Row 1 stands
        // for each instrument table, and the counts of 2 cover rows 0 and 1.
        m_impl->m_finishedMask.enabled_mask = 0x05;
        m_impl->m_u50DstPort = U50DstPort{33022, 22000, 33023, 22001};
        for (int32_t feed = 0; feed < FEED_COUNT; ++feed) {
            strcpy(m_impl->FeedTable(feed)[1].inst_id, "cu2401");
            m_impl->FeedTable(feed)[1].last_price = 7;
        }
        m_impl->m_u50InstCount = U50InstCount{2, 2, 2, 2};
        m_impl->m_isTcpInitFinished = true;
        m_impl->m_isHBM2InitFinished = true;
        m_impl->m_isAllInitFinished = true;
    }

    // Samples the state: two of the four ports and two of the four tables. It leaves out
    // m_isAllInitFinished, which the classification test checks by itself.
    bool SnapshotStateKept() const {
        const CVexoShfeMdApiImpl& a = *m_impl;
        return a.m_finishedMask.enabled_mask == 0x05 && a.m_u50DstPort.port_shfe_2ps == 33022 &&
               a.m_u50DstPort.port_ine_4ps == 22001 && a.m_u50InstTable.shfe2psInstTable[1].last_price == 7 &&
               a.m_u50InstTable.ine4psInstTable[1].last_price == 7 && a.m_isTcpInitFinished &&
               a.m_isHBM2InitFinished;
    }

    // This is not the negation of SnapshotStateKept. A state that was cleared in part fails both,
    // so a loss that forgets one table or one port is noticed.
    bool SnapshotStateDiscarded() const {
        const CVexoShfeMdApiImpl& a = *m_impl;
        // The OR of the four ports is zero just when all four are zero.
        const uint16_t ports = a.m_u50DstPort.port_shfe_2ps | a.m_u50DstPort.port_shfe_4ps |
                               a.m_u50DstPort.port_ine_2ps | a.m_u50DstPort.port_ine_4ps;
        bool tablesZero = true;
        for (int32_t feed = 0; feed < FEED_COUNT; ++feed) {
            const SInstTableType& row = m_impl->FeedTable(feed)[1];
            tablesZero = tablesZero && row.inst_id[0] == '\0' && row.last_price == 0;
        }
        return a.m_finishedMask.enabled_mask == 0 && ports == 0 && tablesZero && !a.m_isTcpInitFinished &&
               !a.m_isHBM2InitFinished;
    }

    vexosim::Card* m_card = nullptr;
    CVexoShfeMdApi* m_api = nullptr;
    CVexoShfeMdApiImpl* m_impl = nullptr;
};

TEST_F(EventHandlingTest, ClassifiesEventsByTheFirstMatchingTest) {
    struct Case {
        const char* name;
        uint32_t d0, d1, d3;
        bool lost;
        const char* line;  // the one line of the operation, or nullptr
        const char* tag;
    };
    // Several rows set bits in two words to fix the order of the tests: event_data0 first, then
    // event_data1, then event_data3. In 0x00C00000 both bit 23 (loss) and bit 22 (time-out) are
    // set, and the loss must win.
    const Case cases[] = {
        {"lost bit 7", 0x80, 0, 0, true, "received lost pkt event, event_data0=00000080", kWarning},
        {"lost bit 31", 0x80000000u, 0, 0, true, "received lost pkt event, event_data0=80000000", kWarning},
        {"lost bits win over price errors", 0x8000, 0x0F, 0, true,
         "received lost pkt event, event_data0=00008000", kWarning},
        {"lost bits win over a time-out", 0x00C00000, 0, 0x1, true,
         "received lost pkt event, event_data0=00c00000", kWarning},
        {"price error bit 8", 0, 0x100, 0, true, "received px error event, event_data1=00000100", kWarning},
        {"price error bit 27", 0, 0x08000000, 0, true, "received px error event, event_data1=08000000",
         kWarning},
        {"price error wins over event_data3", 0, 0x1, 0x8, true,
         "received px error event, event_data1=00000001", kWarning},
        {"bit 4 of event_data1 is no price error", 0, 0x10, 0, false, nullptr, nullptr},
        {"lost bit 0 of event_data3", 0, 0, 0x1, true, "received lost pkt event, event_data3=00000001",
         kWarning},
        {"lost bit 2 of event_data3", 0, 0, 0x4, true, "received lost pkt event, event_data3=00000004",
         kWarning},
        {"bit 4 of event_data3 is no loss", 0, 0, 0x10, false, nullptr, nullptr},
        {"no bit at all", 0, 0, 0, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A loss in the row before has cleared the state, so it is filled again. Otherwise a later
        // row that expects the state to be kept would fail, and one that expects a discard would
        // prove nothing.
        FillSnapshotState();
        LogCapture log(15);
        EXPECT_EQ(c.lost, m_impl->_CheckLostUdpPktHandler(Event(c.d0, c.d1, c.d3)));
        // Counts all "received " lines whatever their wording, so an event that passed a second
        // test after the first match would give 2 here.
        EXPECT_EQ(c.lost ? 1u : 0u, log.With("received ").size());
        if (c.line != nullptr) {
            EXPECT_EQ(1u, log.With(c.line, c.tag).size());
        }
        EXPECT_TRUE(c.lost ? SnapshotStateDiscarded() : SnapshotStateKept());
        EXPECT_TRUE(m_impl->m_isAllInitFinished) << "the dispatcher clears it, not this operation";
        EXPECT_EQ(2u, m_impl->m_u50InstCount.shfe_inst_cnt_2ps) << "counts are left to the re-initialisation";
    }
}

TEST_F(EventHandlingTest, TimeOutIsIgnoredOnlyInsideAQuietWindow) {
    struct Case {
        int hour, minute;
        bool quiet;
    };
    // The rows sit on both sides of each edge. The quiet minutes include both ends: 8:55 to 9:00,
    // 10:15, 10:25 to 10:30, 11:30, 13:25 to 13:30, 15:00 to 15:59, 20:55 to 21:00 and 2:30.
    const Case cases[] = {
        {8, 54, false},  {8, 55, true},   {8, 59, true},   {9, 0, true},    {9, 1, false},  {10, 14, false},
        {10, 15, true},  {10, 16, false}, {10, 24, false}, {10, 25, true},  {10, 30, true}, {10, 31, false},
        {11, 29, false}, {11, 30, true},  {11, 31, false}, {13, 24, false}, {13, 25, true}, {13, 30, true},
        {13, 31, false}, {14, 59, false}, {15, 0, true},   {15, 7, true},   {15, 59, true}, {16, 0, false},
        {2, 29, false},  {2, 30, true},   {2, 31, false},  {20, 54, false}, {20, 55, true}, {20, 59, true},
        {21, 0, true},   {21, 1, false},
    };
    // One time-out bit in each byte of event_data0: bits 6, 14, 22 and 30. Each lies just below a
    // loss bit, so a mask that is off by one bit would skip the window test.
    const uint32_t timeoutBits[] = {0x40, 0x4000, 0x400000, 0x40000000};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
        FillSnapshotState();
        // The latest of the four times decides; each register holds it in turn.
        const int64_t latest = At(c.hour, c.minute);
        uint32_t values[4];
        // The other registers lie one to four hours back. With n % 4 == 2 the values are latest
        // minus 1 h, minus 2 h, latest, minus 4 h, so taking the wrong register changes the hour
        // in the log line.
        for (int i = 0; i < 4; ++i) values[i] = static_cast<uint32_t>(latest - 3600 * (1 + i));
        values[n % 4] = static_cast<uint32_t>(latest);
        for (int i = 0; i < 4; ++i) m_card->SetReg(kLastTsRegs[i], values[i]);
        const uint32_t d0 = timeoutBits[n % 4];
        ++n;

        LogCapture log(15);
        EXPECT_EQ(!c.quiet, m_impl->_CheckLostUdpPktHandler(Event(d0, 0, 0)));
        char expected[256];
        // Hour and minute are printed without padding, so 9:00 appears as ts[9,0]. The exact text
        // also proves that all four registers were read and which time was chosen.
        snprintf(expected, sizeof expected, "event_data0=%08x last_update_time[%u,%u,%u,%u] ts[%d,%d]", d0,
                 values[0], values[1], values[2], values[3], c.hour, c.minute);
        if (c.quiet) {
            EXPECT_EQ(1u,
                      log.With(std::string("received pkt timeout event, ignore. ") + expected, kInfo).size());
            EXPECT_TRUE(SnapshotStateKept());
            EXPECT_TRUE(log.With(": read 0x", kDebugEx).empty()) << "no register dump";
        } else {
            EXPECT_EQ(1u, log.With(std::string("received pkt timeout event, ") + expected, kWarning).size());
            EXPECT_TRUE(SnapshotStateDiscarded());
        }
        EXPECT_EQ(1u, log.With("received ").size());
    }
}

TEST_F(EventHandlingTest, LossDumpsTheSevenStatusRegistersAndRestoresTheLogMask) {
    // Two registers get known values, so the dump must show what the card holds. For the other
    // five the test checks just the address and the order.
    m_card->SetReg(Fiber_STATUS, 0x11);
    m_card->SetReg(DMA_STATUS, 0x22);
    LogCapture log(15);
    ASSERT_TRUE(m_impl->_CheckLostUdpPktHandler(Event(0x80, 0, 0)));
    const std::vector<std::string> dump = log.With(": read 0x", kDebugEx);
    const char* const regs[] = {
        "0x2030: read 0x00000011", "0x2031: read 0x00000022", "0x2032: read", "0x12015: read",
        "0x1201b: read",           "0x22015: read",           "0x2201b: read"};
    // The size is asserted first because the loop indexes dump up to 6.
    ASSERT_EQ(7u, dump.size());
    for (size_t i = 0; i < 7; ++i) EXPECT_NE(std::string::npos, dump[i].find(regs[i])) << dump[i];
    EXPECT_EQ(15, CCommonLog::GetInstance().GetLogLevel());
}

}  // namespace
