// vexo-md-dump as a script uses it: standard output holds only the tool's
// own output (CSV parsed field by field), the library's log goes to standard
// error, and a capture given without FEED= reaches the feed the configuration
// enables. Each run brings its own in-process card up on the real clock.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "include/Clock.h"
#include "tools/ToolRun.h"

namespace {

const std::string kDump = VEXO_BINARY_DIR "/vexo-md-dump";
const std::string kCardSim = VEXO_BINARY_DIR "/vexo-card-sim";
const char kCsvHeader[] =
    "inst_no,inst_id,update_time,update_milli_sec,change_no,last_px,volume,turnover,open_interest,bid1_px,"
    "bid1_vol,ask1_px,ask1_vol,high_price,low_price,max_inst_no,last_tick_flag";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    if (!line.empty() && line.back() == ',') fields.push_back("");
    return fields;
}

bool IsInteger(const std::string& s) {
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i >= s.size()) return false;
    return s.find_first_not_of("0123456789", i) == std::string::npos;
}

class MdDumpToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kDump.c_str(), X_OK) != 0 || access(kCardSim.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "build the vexo-md-dump and vexo-card-sim targets first";
        }
        // A snapshot of the INE feed alone, and a channel that enables only it.
        m_capture = m_dir.File("ine.pcap");
        const vexotest::ToolResult w =
            vexotest::RunTool({kCardSim, "--write-pcap", m_capture, "--feeds", "ine2ps"}, m_dir.path(), 60);
        ASSERT_EQ(0, w.exitCode) << w.out << w.err;
        vexotest::ConfigText config;
        config.Set("device", "xilinx0:0")
            .Set("log_level", "7")
            .Set("log_path", m_dir.path())
            // Its static-information file too: tests running at once never share one.
            .Set("contract_index_path", m_dir.path())
            .Set("shfe2ps", "disabled")
            .Set("ine2ps", "enabled")
            // The card opens a feed's snapshot only over usable groups and routes.
            .Set("ine2ps_ip_a", "239.3.52.71:25000")
            .Set("ine2ps_ip_b", "239.4.52.72:25000")
            .Set("DSTMAC", "00:1b:21:aa:bb:01")
            .Set("DSTIP", "10.0.0.1")
            .Set("DSTPORT", "33022")
            .Set("SRCMAC", "02:00:00:00:00:10")
            .Set("SRCIP", "10.0.0.100")
            .Set("SRCPORT", "50000")
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "20")
            .Set("init_tcpcnt", "1")
            // The card forwards the snapshot over a usable route only.
            .Set("DSTMAC", "00:1b:21:aa:bb:01")
            .Set("DSTIP", "10.0.0.1")
            .Set("DSTPORT", "33022")
            .Set("SRCMAC", "02:00:00:00:00:10")
            .Set("SRCIP", "10.0.0.100")
            .Set("SRCPORT", "50000")
            .Set("TARGETROUTE", "1");
        config.Channel(0, "all", true);
        m_config = m_dir.File("ine-only.ini");
        ASSERT_TRUE(vexotest::WriteTextFile(m_config, config.Text()));
    }

    vexotest::TempDir m_dir;
    std::string m_capture;
    std::string m_config;
};

// Every row: 17 fields, all integers but the id; INE ids only.
void ExpectQuoteRows(const std::vector<std::string>& rows, size_t count) {
    EXPECT_EQ(count, rows.size());
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        const std::vector<std::string> f = Fields(row);
        ASSERT_EQ(17u, f.size());
        for (size_t i = 0; i < f.size(); ++i) {
            if (i != 1) {
                EXPECT_TRUE(IsInteger(f[i])) << "field " << i << ": " << f[i];
            }
        }
        EXPECT_FALSE(f[1].empty());
    }
}

TEST_F(MdDumpToolTest, CsvOnStandardOutputIsCleanAndACaptureAloneReachesTheEnabledFeed) {
    const vexotest::ToolResult r =
        vexotest::RunTool({kDump, "--csv", "--count", "5", "--sim-replay", m_capture, m_config}, m_dir.path(),
                          120 * vexotest::kSlowdown);
    ASSERT_FALSE(r.timedOut) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    ASSERT_EQ(0, r.exitCode) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(kCsvHeader, lines[0]);
    ExpectQuoteRows(std::vector<std::string>(lines.begin() + 1, lines.end()), 5);
    // The library's log and the summary are on standard error.
    EXPECT_NE(std::string::npos, r.err.find("ine2ps init finished"));
    EXPECT_NE(std::string::npos, r.err.find("tcp init finished, start listening udp data"));
    EXPECT_NE(std::string::npos, r.err.find("vexo-md-dump: 5 quotes"));
}

// --quiet silences the library's log and nothing else.
TEST_F(MdDumpToolTest, OutputFileTakesTheQuotesEvenWhenQuietAndStandardOutputOnlyTheSummary) {
    const std::string quotes = m_dir.File("quotes.csv");
    const vexotest::ToolResult r =
        vexotest::RunTool({kDump, "--quiet", "--csv", "--output", quotes, "--count", "3", "--sim-replay",
                           "ine2ps=" + m_capture, m_config},
                          m_dir.path(), 120 * vexotest::kSlowdown);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(0, r.exitCode) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    const std::vector<std::string> lines = Lines(vexotest::ReadTextFile(quotes));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(kCsvHeader, lines[0]);
    ExpectQuoteRows(std::vector<std::string>(lines.begin() + 1, lines.end()), 3);
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(1u, out.size()) << r.out;
    EXPECT_EQ(0u, out[0].rfind("vexo-md-dump: 3 quotes", 0)) << out[0];
    EXPECT_EQ(std::string::npos, r.err.find("logical start")) << r.err;
}

// A managing channel with a fresh configuration's route fails at once, the
// card untouched, and the tool says in which file the reason is.
TEST_F(MdDumpToolTest, StartThatCannotReachTheSnapshotServiceFailsAtOnceNamingTheLogFile) {
    vexotest::ConfigText config;
    config.Set("device", "xilinx0:0").Set("log_path", m_dir.path()).Set("contract_index_path", m_dir.path());
    const std::string path = m_dir.File("fresh.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(path, config.Text()));
    const vexotest::ToolResult r = vexotest::RunTool({kDump, path}, m_dir.path(), 60 * vexotest::kSlowdown);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos,
              r.err.find("channel0 no usable route toward the snapshot service in " + path +
                         ": DSTMAC [] DSTIP [] DSTPORT [0] SRCMAC [] SRCIP [] SRCPORT [0]"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("HBM2")) << r.err;
    const std::vector<std::string> logs = vexotest::ListDir(m_dir.path());
    std::string logFile;
    for (const std::string& name : logs) {
        if (name.rfind("vexo_u50_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
            logFile = name;
    }
    ASSERT_FALSE(logFile.empty());
    EXPECT_NE(std::string::npos, r.err.find("failed with -2; see the log " + m_dir.path() + "/" + logFile))
        << r.err;
}

}  // namespace
