// vexo-config-check: one table of bad files, each with the finding it must
// report (its line and words) and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tools/ToolRun.h"

namespace {

const std::string kTool = VEXO_BINARY_DIR "/vexo-config-check";

// A managing channel's file that is clean; cases append to it or replace it.
const std::string kClean =
    "[config]\n"            // 1
    "device = xilinx0:0\n"  // 2
    "shfe2ps = enabled\n"   // 3
    "ine2ps = disabled\n"   // 4
    "[channel0]\n"          // 5
    "insts = all\n";        // 6

// One bad file and what the tool must say of it. In the table status 0 goes with no finding, 1
// with a warning and 2 with an error.
struct Case {
    const char* name;
    std::string text;
    int status;
    const char* finding;  // "" for none; else a part of the one expected line
};

// Runs the tool twice for each case, once for its text report and once with --json, and expects
// the same exit status from both.
TEST(ConfigCheckTool, ReportsEachSilentMistakeWithItsLineAndStatus) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-config-check target first";
    const Case cases[] = {
        {"clean", kClean, 0, ""},
        {"unknown key with its nearest", kClean + "inst = cu\n", 1,
         ":7: warning: unknown key \"inst\" in [channel0] is ignored (nearest known key: insts)"},
        {"section differing in case", kClean + "[Config]\nlog_level = 15\n", 1,
         ":7: warning: section [Config] differs only in case from [config]"},
        {"feed word not exact", "[config]\nshfe2ps = Enabled\nine2ps = enabled\n", 1,
         ":2: warning: shfe2ps = \"Enabled\" is neither \"enabled\" nor \"disabled\""},
        {"hexadecimal number", "[config]\nlog_level = 0x1f\n", 1,
         ":2: warning: log_level = \"0x1f\" is written in hexadecimal: only decimal digits are read, so it "
         "counts as 0"},
        {"trailing characters", "[config]\nwait_snap_timeout = 30s\n", 1,
         ":2: warning: wait_snap_timeout = \"30s\" is not a whole decimal number"},
        {"switch other than 0 or 1", "[config]\nrepeat_quote_upload = 1\ndma_data_flag = 2\n", 1,
         ":3: warning: dma_data_flag = 2 is no switch value"},
        {"port above 65535", "[config]\nshfe2ps_snap_port = 70000\n", 1,
         ":2: warning: shfe2ps_snap_port = 70000 is no port (0-65535): it wraps to 4464"},
        {"address that does not convert", "[config]\nine2ps_ip_a = 239.3.52.710:25000\n", 1,
         ":2: warning: ine2ps_ip_a = \"239.3.52.710:25000\": the address does not convert"},
        {"group without a port", "[config]\nshfe2ps_ip_b = 239.4.42.72\n", 1, ":2: warning: shfe2ps_ip_b"},
        {"device that does not parse", "[config]\ndevice = xilinx0-3\n", 2,
         ":2: error: device = \"xilinx0-3\" does not parse"},
        {"device card index that wraps", "[config]\ndevice = xilinx65536:0\n", 2, ":2: error: device"},
        {"list item with blanks", kClean + "[channel3]\ninsts = cu, au2602\n", 1,
         ":8: warning: list item \" au2602\" holds blanks"},
        {"insts on a non-managing channel", "[config]\ndevice = xilinx0:3\n[channel3]\ninsts = cu\n", 1,
         ":4: warning: insts in [channel3] is ignored: channel 3 only receives"},
        {"managing channel with no feed", "[config]\nshfe2ps = disabled\n", 2, ": error: no feed is enabled"},
        {"duplicated key", kClean + "[config]\nine2ps = enabled\n", 1,
         ":8: warning: key \"ine2ps\" repeats line 4; this later value is the one taken"},
        {"key before any section", "log_level = 7\n" + kClean, 1,
         ":1: warning: key \"log_level\" stands before"},
        {"empty file", "", 2, ": error: the file is empty"},
    };
    vexotest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses this one name; WriteTextFile truncates, so nothing of the previous
        // case remains.
        const std::string path = dir.File("check.ini");
        ASSERT_TRUE(vexotest::WriteTextFile(path, c.text));
        const vexotest::ToolResult r = vexotest::RunTool({kTool, path}, dir.path(), 60);
        // Checked before the status, because a run that was killed has exitCode -1 and would only
        // show a misleading mismatch.
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(c.status, r.exitCode) << r.out << r.err;
        int findings = 0;
        // Findings are recognised by the file's path and a colon. Advancing by one character steps
        // off the current match, so the search goes on to the next.
        for (size_t at = 0; (at = r.out.find(path + ":", at)) != std::string::npos; ++at) {
            // When the last line has no newline, find gives npos and the length is still larger
            // than the rest, so substr takes everything up to the end.
            const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            if (line.find("warning: ") != std::string::npos || line.find("error: ") != std::string::npos)
                ++findings;
        }
        // Exactly one finding is allowed for a bad file, so a second, unexpected warning fails the
        // case even when the right one is present.
        EXPECT_EQ(c.finding[0] == '\0' ? 0 : 1, findings) << r.out;
        if (c.finding[0] != '\0') {
            // Joining the path to the finding pins the line number as well as the words. A finding
            // that starts with ": error" belongs to the file as a whole and has no line number.
            EXPECT_NE(std::string::npos, r.out.find(path + c.finding)) << r.out;
        }

        const vexotest::ToolResult j = vexotest::RunTool({kTool, "--json", path}, dir.path(), 60);
        EXPECT_EQ(c.status, j.exitCode);
        // The closing brace ends the number, so status 1 cannot be matched by 10, and it requires
        // status to be the last member of its object.
        EXPECT_NE(std::string::npos, j.out.find("\"status\":" + std::to_string(c.status) + "}")) << j.out;
    }
}

TEST(ConfigCheckTool, PrintsTheEffectiveValueAndItsSourceForEveryKey) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-config-check target first";
    vexotest::TempDir dir;
    const std::string path = dir.File("check.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(path, kClean + "[config]\nshfe2ps_snap_port = 70000\n"));
    const vexotest::ToolResult r = vexotest::RunTool({kTool, path}, dir.path(), 60);
    struct Row {
        const char* key;
        const char* value;
        const char* source;
    };
    // The rows cover a converted value, values taken as written in the file, and defaults for keys
    // the file does not hold.
    const Row rows[] = {
        {"shfe2ps_snap_port", "4464", "file (line 8)"},  // as the library converts it
        {"ine2ps", "disabled", "file (line 4)"},
        {"wait_snap_timeout", "600", "default"},
        {"price_protect_event_mask", "202116108", "default"},
        {"insts", "all", "file (line 6)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // The blanks on both sides make the key match whole: a search for ine2ps must not stop at
        // ine2ps_ip_a.
        const size_t at = r.out.find("  " + std::string(row.key) + " ");
        ASSERT_NE(std::string::npos, at) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        // The blank after the value does the same for numbers, so 600 is not satisfied by 6000.
        EXPECT_NE(std::string::npos, line.find("= " + std::string(row.value) + " ")) << line;
        EXPECT_NE(std::string::npos, line.find(row.source)) << line;
    }
}

}  // namespace
