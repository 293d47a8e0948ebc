// vexo-md-dump as a script uses it: standard output holds only the tool's
// own output (CSV read by pandas with every field and its type), the
// library's log goes to standard error, and a capture given without FEED=
// reaches the feed the configuration enables. Each run brings its own
// in-process card up on the real clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "include/Clock.h"
#include "tools/ToolRun.h"

namespace {

// The tools run in China's local time, which the CSV check reads back.
const bool kTz = [] {
    setenv("TZ", "CST-8", 1);
    tzset();
    return true;
}();

const std::string kDump = VEXO_BINARY_DIR "/vexo-md-dump";
const std::string kCardSim = VEXO_BINARY_DIR "/vexo-card-sim";
const char kCsvHeaderStart[] = "exchange,inst_id,inst_no,type,update_time,change_no,last_px,last_px_yuan,";
const size_t kCsvColumns = 54;

// Reads the CSV with pandas as a user would and checks every column's type
// and the values that tie columns together; prints "rows N" on success.
const char kPandasCheck[] = R"PY(
import os, sys, time
os.environ["TZ"] = "CST-8"
time.tzset()
import pandas as pd
df = pd.read_csv(sys.argv[1], parse_dates=["update_time"], dtype={"inst_id": str})
assert len(df.columns) == int(sys.argv[2]), list(df.columns)
assert set(df.exchange) == {"ine"}, set(df.exchange)
assert pd.api.types.is_datetime64_any_dtype(df.update_time), df.update_time.dtype
# The card stamps quotes with the host's clock: local time, within minutes of now.
now = pd.Timestamp.now()
assert ((df.update_time - now).abs() < pd.Timedelta(minutes=10)).all(), (df.update_time.iloc[0], now)
prices = ["last_px", "high_price", "low_price"] + [f"{s}{k}_px" for s in ("bid", "ask") for k in range(1, 6)]
for c in prices + ["turnover", "bid_amount", "ask_amount"]:
    assert df[c].dtype == "int64", (c, df[c].dtype)
    assert df[c + "_yuan"].dtype == "float64", (c, df[c + "_yuan"].dtype)
    yuan = df[c + "_yuan"].fillna(0) if c in prices else df[c + "_yuan"]
    assert ((yuan * 100).round().astype("int64") == df[c]).all(), c
for c in prices:
    assert (df[c + "_yuan"].isna() == (df[c] == 0)).all(), c
for c in ["inst_no", "type", "change_no", "volume", "open_interest", "bid_volume", "ask_volume", "max_inst_no",
          "last_tick_flag"] + [f"{s}{k}_vol" for s in ("bid", "ask") for k in range(1, 6)]:
    assert df[c].dtype == "int64", (c, df[c].dtype)
assert set(df.last_tick_flag) <= {0, 1}
assert set(df.type) <= {2, 3}
print("rows", len(df))
)PY";

// A final newline adds no empty line, but a blank line inside the text is kept and would fail as a
// row.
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
    // getline yields nothing after a trailing comma, so the empty last field is added here: "1,2,"
    // has three fields, not two.
    if (!line.empty() && line.back() == ',') fields.push_back("");
    return fields;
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
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "20")
            .Set("init_tcpcnt", "1")
            // The card forwards the snapshot over a usable route only.
            .UsableRoute()
            .Set("TARGETROUTE", "1");
        config.Channel(0, "all", true);
        m_config = m_dir.File("ine-only.ini");
        ASSERT_TRUE(vexotest::WriteTextFile(m_config, config.Text()));
    }

    vexotest::TempDir m_dir;
    std::string m_capture;
    std::string m_config;
};

// Every row: all the columns, INE quotes only.
void ExpectQuoteRows(const std::vector<std::string>& rows, size_t count, size_t columns) {
    EXPECT_EQ(count, rows.size());
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        const std::vector<std::string> f = Fields(row);
        ASSERT_EQ(columns, f.size());
        EXPECT_EQ("ine", f[0]);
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
    EXPECT_EQ(0u, lines[0].rfind(kCsvHeaderStart, 0)) << lines[0];
    ExpectQuoteRows(std::vector<std::string>(lines.begin() + 1, lines.end()), 5, kCsvColumns);
    // The library's log and the summary are on standard error.
    EXPECT_NE(std::string::npos, r.err.find("ine2ps init finished"));
    EXPECT_NE(std::string::npos, r.err.find("tcp init finished, start listening udp data"));
    EXPECT_NE(std::string::npos, r.err.find("vexo-md-dump: 5 quotes"));

    // pandas reads it with every field and its type.
    const std::string csv = m_dir.File("quotes.csv");
    ASSERT_TRUE(vexotest::WriteTextFile(csv, r.out));
    const vexotest::ToolResult check = vexotest::RunTool(
        {"/usr/bin/python3", "-c", kPandasCheck, csv, std::to_string(kCsvColumns)}, m_dir.path(), 120);
    ASSERT_EQ(0, check.exitCode) << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find("rows 5")) << check.out;
}

// --quiet silences the library's log and nothing else.
TEST_F(MdDumpToolTest, OutputFileTakesTheQuotesEvenWhenQuietAndStandardOutputOnlyTheSummary) {
    const std::string quotes = m_dir.File("quotes.csv");
    const vexotest::ToolResult r =
        vexotest::RunTool({kDump, "--quiet", "--fields", "inst_id,exchange,last_px_yuan", "--output", quotes,
                           "--count", "3", "--sim-replay", "ine2ps=" + m_capture, m_config},
                          m_dir.path(), 120 * vexotest::kSlowdown);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(0, r.exitCode) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    const std::vector<std::string> lines = Lines(vexotest::ReadTextFile(quotes));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("inst_id,exchange,last_px_yuan", lines[0]);
    EXPECT_EQ(4u, lines.size());
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        ASSERT_EQ(3u, f.size()) << lines[i];
        EXPECT_EQ("ine", f[1]);
    }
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

TEST(MdDumpTool, FieldsNamesUnknownColumnsBeforeAnythingStarts) {
    vexotest::TempDir dir;
    const vexotest::ToolResult r =
        vexotest::RunTool({kDump, "--fields", "inst_id,bid6_px", "x.ini"}, dir.path(), 60);
    EXPECT_EQ(2, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("--fields: unknown field \"bid6_px\"")) << r.err;
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
