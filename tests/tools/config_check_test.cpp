// vexo-config-check: one table of bad files, each with the findings it must
// report (their lines and words) and the exit status; then what a channel's
// report lists, and output that stays text whatever the file holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/ToolRun.h"

namespace {

const std::string kTool = VEXO_BINARY_DIR "/vexo-config-check";

// A managing channel's file that is clean, one key per line.
const std::vector<std::pair<std::string, std::string>> kCleanKeys = {
    {"device", "xilinx0:0"},          // 2
    {"shfe2ps", "enabled"},           // 3
    {"ine2ps", "disabled"},           // 4
    {"DSTMAC", "00:1b:21:aa:bb:01"},  // 5
    {"DSTIP", "10.0.0.1"},            // 6
    {"DSTPORT", "33022"},             // 7
    {"SRCMAC", "02:00:00:00:00:10"},  // 8
    {"SRCIP", "10.0.0.100"},          // 9
    {"SRCPORT", "50000"},             // 10
};

// The clean file with some keys' values replaced in place (lines kept) or,
// for a null value, their lines left out; line 1 is [config], then the keys,
// then [channel0] and insts = all. Text appended lands on line 13 on.
std::string Clean(const std::vector<std::pair<std::string, const char*>>& changes = {},
                  const std::string& appended = "") {
    std::string text = "[config]\n";
    for (const auto& kv : kCleanKeys) {
        const char* value = kv.second.c_str();
        bool keep = true;
        // A change takes effect for a key of kCleanKeys alone; another name is passed over
        // silently and has to go into the appended text. If a key is given twice, the later change
        // wins.
        for (const auto& c : changes) {
            if (c.first != kv.first) continue;
            keep = c.second != nullptr;
            value = c.second;
        }
        text += keep ? kv.first + " = " + value + "\n" : "# " + kv.first + " left out\n";
    }
    return text + "[channel0]\ninsts = all\n" + appended;
}

struct Case {
    const char* name;
    // A std::string, because the UTF-16 and NUL cases hold zero bytes. Those two are built with an
    // explicit length, as the constructor would otherwise stop at the first zero. The literal of
    // the NUL case is split after \0 since the digits that follow would be read as part of the
    // octal escape.
    std::string text;
    int status;
    // Begins right after the path: ":14: " pins the line, while ": error" stands for a finding
    // about the file as a whole.
    std::vector<std::string> findings;  // each a part of one expected line, after the file name
};

// Counts the places where the path and a colon are followed, on the same line, by "warning: " or
// "error: ". Other lines that name the file are left out.
int CountFindings(const std::string& out, const std::string& path) {
    int findings = 0;
    // Moving on by one character is enough for the next search to get past this match.
    for (size_t at = 0; (at = out.find(path + ":", at)) != std::string::npos; ++at) {
        const std::string line = out.substr(at, out.find('\n', at) - at);
        if (line.find("warning: ") != std::string::npos || line.find("error: ") != std::string::npos)
            ++findings;
    }
    return findings;
}

TEST(ConfigCheckTool, ReportsEachMistakeWithItsLineAndStatus) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-config-check target first";
    // 4090 letters, a comma, cu2602, a comma and au2602 make 4104 characters. The 4095 kept would
    // end inside cu2602, which occupies characters 4092 to 4097, so the cut falls back to the last
    // whole item, at 4090.
    const std::string longList = std::string(4090, 'a') + ",cu2602,au2602";
    // The status follows the worst finding: 0 for none, 1 for warnings alone, 2 as soon as there
    // is an error. Values expected for numbers out of range are those left after conversion: 70000
    // as a 16-bit port is 70000 - 65536 = 4464, 4294967296 in 32 bits is 0, and 0x1f counts as 0
    // because reading stops at the x. A new case must list all its findings, since their number is
    // compared too.
    const Case cases[] = {
        {"clean", Clean(), 0, {}},
        {"no binding asked for", Clean({}, "[config]\ncpucore = -1\n"), 0, {}},
        {"unknown key with its nearest",
         Clean({}, "inst = cu\n"),
         1,
         {":13: warning: unknown key \"inst\" in [channel0] is ignored (nearest known key: insts)"}},
        {"section differing in case",
         Clean({}, "[Config]\nlog_level = 15\n"),
         1,
         {":13: warning: section [Config] differs only in case from [config]"}},
        {"feed word not exact",
         Clean({{"shfe2ps", "Enabled"}, {"ine2ps", "enabled"}}),
         1,
         {":3: warning: shfe2ps = \"Enabled\" is neither \"enabled\" nor \"disabled\""}},
        {"hexadecimal number",
         Clean({}, "[config]\nlog_level = 0x1f\n"),
         1,
         {":14: warning: log_level = \"0x1f\" is written in hexadecimal: only decimal digits are read, so it "
          "counts as 0"}},
        {"trailing characters",
         Clean({}, "[config]\nwait_snap_timeout = 30s\n"),
         1,
         {":14: warning: wait_snap_timeout = \"30s\" is not a whole decimal number"}},
        {"switch other than 0 or 1",
         Clean({}, "[config]\nrepeat_quote_upload = 1\ndma_data_flag = 2\n"),
         1,
         {":15: warning: dma_data_flag = 2 is no switch value"}},
        {"port above 65535",
         Clean({}, "[config]\nshfe2ps_snap_port = 70000\n"),
         1,
         {":14: warning: shfe2ps_snap_port = 70000 is no port (0 to 65535): 4464 is used"}},
        {"32-bit value too large",
         Clean({}, "[config]\nprice_protect_event_mask = 4294967296\n"),
         1,
         {":14: warning: price_protect_event_mask = 4294967296 is outside its range (0 to 4294967295): 0 is "
          "used"}},
        {"number longer than 64 bits",
         Clean({}, "[config]\nshfe2ps_topic_id = 99999999999999999999999999\n"),
         1,
         {":14: warning: shfe2ps_topic_id = 99999999999999999999999999 is outside its range (-2147483648 to "
          "2147483647): -1 is used"}},
        {"what the card masks to 16 bits",
         Clean({}, "[config]\nlast_tick_channel = 65536\n"),
         1,
         {":14: warning: last_tick_channel = 65536 is outside its range (0 to 65535): 0 is used"}},
        {"negative pause",
         Clean({}, "[config]\ndma_sleep = -1\n"),
         1,
         {":14: warning: dma_sleep = -1 is outside its range (0 to 2147483647): 0 is used"}},
        {"negative log mask",
         Clean({}, "[config]\nlog_level = -1\n"),
         1,
         {":14: warning: log_level = -1 is negative: every bit is set, the register trace (16) included"}},
        {"log mask bits above the trace",
         Clean({}, "[config]\nlog_level = 64\n"),
         1,
         {":14: warning: log_level = 64 sets bits above the register trace (16)"}},
        {"line without equals",
         Clean({}, "[config]\nlog_level 7\n"),
         1,
         {":14: warning: line has no '=': it is skipped"}},
        {"address that does not convert",
         Clean({}, "[config]\nine2ps_ip_a = 239.3.52.710:25000\n"),
         1,
         {":14: warning: ine2ps_ip_a = \"239.3.52.710:25000\": the address does not convert"}},
        {"group without a port",
         Clean({}, "[config]\nshfe2ps_ip_b = 239.4.42.72\n"),
         1,
         {":14: warning: shfe2ps_ip_b = \"239.4.42.72\": has no \":port\""}},
        {"multicast port outside 1-65535",
         Clean({}, "[config]\nshfe2ps_ip_a = 239.3.42.71:70000\n"),
         1,
         {":14: warning: shfe2ps_ip_a = \"239.3.42.71:70000\": the port \"70000\" is not a decimal port "
          "1-65535"}},
        {"neither group of an enabled feed",
         Clean({}, "[config]\nshfe2ps_ip_a = 0.0.0.0:21000\nshfe2ps_ip_b = 239.4.42.72:0\n"),
         2,
         {":14: error: shfe2ps has no usable multicast group (address:port, port 1-65535): shfe2ps_ip_a "
          "[0.0.0.0:21000] shfe2ps_ip_b [239.4.42.72:0]; the start fails before the card is touched"}},
        {"a fresh configuration's route",
         Clean({{"DSTMAC", nullptr},
                {"DSTIP", nullptr},
                {"DSTPORT", nullptr},
                {"SRCMAC", nullptr},
                {"SRCIP", nullptr},
                {"SRCPORT", nullptr}}),
         2,
         {": error: no usable route toward the snapshot service: DSTMAC [] DSTIP [] DSTPORT [0] SRCMAC [] "
          "SRCIP "
          "[] SRCPORT [0]; the start fails before the card is touched"}},
        {"source address that does not convert",
         Clean({{"SRCIP", "10.0.0.999"}}),
         2,
         {":9: error: no usable route toward the snapshot service: SRCIP [10.0.0.999]"}},
        {"MAC field that does not parse",
         Clean({{"DSTMAC", "00:1b:21:aa:bb:0g"}}),
         2,
         {":5: error: no usable route toward the snapshot service: DSTMAC [00:1b:21:aa:bb:0g]"}},
        {"no attempt allowed",
         Clean({}, "[config]\ninit_tcpcnt = 0\n"),
         2,
         {":14: error: init_tcpcnt = 0 allows no bring-up attempt"}},
        {"CPU this machine does not have",
         Clean({}, "[config]\ncpucore = 99999\n"),
         2,
         {":14: error: cpucore = 99999 is not a CPU of this machine"}},
        {"log directory that does not exist",
         Clean({}, "[config]\nlog_path = /nonexistent/vexo-logs\n"),
         2,
         {":14: error: log_path = \"/nonexistent/vexo-logs\" is not a directory"}},
        {"list longer than its field",
         Clean({}, "[channel3]\ninsts = " + longList + "\n"),
         1,
         {":14: warning: insts in [channel3] is 4104 characters, longer than the 4095 kept: it is cut to "
          "4090 "
          "characters, dropping every item from \"cu2602\" (character 4092) on"}},
        {"device that does not parse",
         "[config]\ndevice = xilinx0-3\n",
         2,
         {":2: error: device = \"xilinx0-3\" does not parse"}},
        {"device card index that wraps", "[config]\ndevice = xilinx65536:0\n", 2, {":2: error: device"}},
        {"absent device",
         Clean({{"device", nullptr}}),
         1,
         {": warning: device is not set: the default xilinx0:0 makes this process the managing channel of "
          "card 0"}},
        {"list item with blanks",
         Clean({}, "[channel3]\ninsts = cu, au2602\n"),
         1,
         {":14: warning: list item \" au2602\" holds blanks"}},
        {"insts on a non-managing channel",
         "[config]\ndevice = xilinx0:3\n[channel3]\ninsts = cu\n",
         1,
         {":4: warning: insts in [channel3] is ignored: channel 3 only receives"}},
        {"managing channel with no feed",
         Clean({{"shfe2ps", "disabled"}}),
         2,
         {": error: no feed is enabled"}},
        {"duplicated key",
         Clean({}, "[config]\nine2ps = enabled\n"),
         1,
         {":14: warning: key \"ine2ps\" repeats line 4; this later value is the one taken"}},
        {"key before any section",
         "log_level = 7\n" + Clean(),
         1,
         {":1: warning: key \"log_level\" stands before"}},
        {"empty file",
         "",
         2,
         {": warning: device is not set", ": error: no usable route", ": error: the file is empty"}},
        {"consumer's file with CR line ends",
         "[config]\rdevice = xilinx0:3\rlog_level 7\r",
         1,
         {":3: warning: line has no '='"}},
        {"UTF-16",
         std::string("\xFF\xFE[\0c\0o\0n\0f\0i\0g\0]\0\n\0", 20),
         2,
         {":1: error: the file is UTF-16 text"}},
        {"NUL inside a value",
         Clean({}, std::string("[channel3]\ninsts = au2602,cu\0"
                               "2602\n",
                               33)),
         2,
         {":14: error: the file holds a NUL byte in the value of key \"insts\" at line 14"}},
    };
    vexotest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name for all cases: each write replaces the file of the case before.
        const std::string path = dir.File("check.ini");
        ASSERT_TRUE(vexotest::WriteTextFile(path, c.text));
        const vexotest::ToolResult r = vexotest::RunTool({kTool, path}, dir.path(), 60);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(c.status, r.exitCode) << r.out << r.err;
        // The count catches findings nobody expected, the searches below catch a wrong line or
        // wording; neither would do alone. The clean cases rest on the count, having nothing to
        // search for.
        EXPECT_EQ(static_cast<int>(c.findings.size()), CountFindings(r.out, path)) << r.out;
        for (const std::string& finding : c.findings) {
            EXPECT_NE(std::string::npos, r.out.find(path + finding)) << finding << "\n" << r.out;
        }
        // The same file goes through the JSON form, which must come to the same status in its text
        // and as exit code. The closing brace in the search makes status the last member.
        const vexotest::ToolResult j = vexotest::RunTool({kTool, "--json", path}, dir.path(), 60);
        EXPECT_EQ(c.status, j.exitCode);
        EXPECT_NE(std::string::npos, j.out.find("\"status\":" + std::to_string(c.status) + "}")) << j.out;
    }
}

// What the file is not, both output forms say, and --json stays one object.
TEST(ConfigCheckTool, FileThatCannotBeReadIsAnErrorInBothForms) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-config-check target first";
    vexotest::TempDir dir;
    // A directory can be opened like a file but not read as one, so it is a different failure from
    // a path that does not exist.
    const std::string sub = dir.File("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    const struct {
        std::string path;
        const char* why;
    } cases[] = {{sub, "the file is a directory"},
                 {dir.File("missing.ini"), "the file cannot be read: No such file or directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const vexotest::ToolResult r = vexotest::RunTool({kTool, c.path}, dir.path(), 60);
        EXPECT_EQ(2, r.exitCode);
        // No line number stands between the path and the word error, as no line was ever read.
        EXPECT_NE(std::string::npos, r.out.find(c.path + ": error: " + c.why)) << r.out << r.err;
        const vexotest::ToolResult j = vexotest::RunTool({kTool, "--json", c.path}, dir.path(), 60);
        EXPECT_EQ(2, j.exitCode);
        // The output has to begin with the object, with no message ahead of it, and the search for
        // the status includes the brace and line end that close it.
        EXPECT_EQ(0u, j.out.find("{\"file\":")) << j.out;
        EXPECT_NE(std::string::npos, j.out.find(c.why)) << j.out;
        EXPECT_NE(std::string::npos, j.out.find("\"status\":2}\n")) << j.out;
    }
    // Removed here while it is still empty, before the temporary directory itself goes away.
    rmdir(sub.c_str());
}

// Control bytes and bytes that are not UTF-8 never reach the terminal raw,
// and --json stays valid UTF-8.
TEST(ConfigCheckTool, BytesOfTheFileAreNeverEchoedRaw) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-config-check target first";
    vexotest::TempDir dir;
    const std::string path = dir.File("check.ini");
    // One odd byte sits in a value, the other in the name of an unknown key, because both are
    // quoted in findings. The escape \xe9 ends before the y, which is no hexadecimal digit. The
    // broken MAC leaves no usable route, hence the status of 2 below.
    ASSERT_TRUE(
        vexotest::WriteTextFile(path, Clean({{"DSTMAC", "00:1b:21:aa:bb:\xff"}}, "[config]\nk\xe9y = 1\n")));
    const vexotest::ToolResult r = vexotest::RunTool({kTool, path}, dir.path(), 60);
    const vexotest::ToolResult j = vexotest::RunTool({kTool, "--json", path}, dir.path(), 60);
    EXPECT_EQ(2, r.exitCode);
    // Searching for the single raw bytes also covers places in the output that the tests below do
    // not name.
    for (const std::string* out : {&r.out, &j.out}) {
        EXPECT_EQ(std::string::npos, out->find('\xff')) << *out;
        EXPECT_EQ(std::string::npos, out->find('\xe9')) << *out;
    }
    EXPECT_NE(std::string::npos, r.out.find("DSTMAC [00:1b:21:aa:bb:\\xff]")) << r.out;
    EXPECT_NE(std::string::npos, j.out.find("DSTMAC [00:1b:21:aa:bb:\\u00ff]")) << j.out;
    EXPECT_NE(std::string::npos, j.out.find("k\\u00e9y")) << j.out;
}

TEST(ConfigCheckTool, PrintsTheEffectiveValueAndItsSourceForEveryKey) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-config-check target first";
    vexotest::TempDir dir;
    const std::string path = dir.File("check.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(path, Clean({}, "[config]\nshfe2ps_snap_port = 70000\n")));
    const vexotest::ToolResult r = vexotest::RunTool({kTool, path}, dir.path(), 60);
    struct Row {
        const char* key;
        const char* value;
        const char* source;
    };
    // The rows mix the origins: a value converted on reading, two taken as written, and two
    // defaults for keys the file does not have.
    const Row rows[] = {
        {"shfe2ps_snap_port", "4464", "file (line 14)"},  // as the library converts it
        {"ine2ps", "disabled", "file (line 4)"},
        {"wait_snap_timeout", "600", "default"},
        {"price_protect_event_mask", "202116108", "default"},
        {"insts", "all", "file (line 12)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // The blanks around the key matter: without the last one, "ine2ps" could match a longer
        // key such as ine2ps_ip_a.
        const size_t at = r.out.find("  " + std::string(row.key) + " ");
        ASSERT_NE(std::string::npos, at) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        // The blank after the value keeps 600 from matching the start of 6000.
        EXPECT_NE(std::string::npos, line.find("= " + std::string(row.value) + " ")) << line;
        EXPECT_NE(std::string::npos, line.find(row.source)) << line;
    }
}

// A receiving channel reads seven keys: its report lists those and no others.
TEST(ConfigCheckTool, NonManagingChannelsReportListsOnlyWhatItReads) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-config-check target first";
    vexotest::TempDir dir;
    const std::string path = dir.File("check.ini");
    // "Enabled" with a capital brings a warning on a managing channel. Channel 3 does not read the
    // key, so the status must be 0 here.
    ASSERT_TRUE(vexotest::WriteTextFile(path, "[config]\ndevice = xilinx0:3\nshfe2ps = Enabled\n"));
    const vexotest::ToolResult r = vexotest::RunTool({kTool, path}, dir.path(), 60);
    EXPECT_EQ(0, r.exitCode) << r.out;
    int keyLines = 0;
    // Counts lines indented by two blanks, the form in which keys are listed. An extra key would
    // raise the number above 7, and the loop below makes sure that the seven are the right ones.
    for (size_t at = 0; (at = r.out.find("\n  ", at)) != std::string::npos; ++at) ++keyLines;
    EXPECT_EQ(7, keyLines) << r.out;
    for (const char* key :
         {"device", "log_level", "log_path", "contract_index_path", "cpucore", "counters", "counters_path"}) {
        EXPECT_NE(std::string::npos, r.out.find(std::string("\n  ") + key + " ")) << key;
    }
    // Keys the channel does not use must be absent altogether, not listed with a remark, and the
    // same goes for the [channelN] sections.
    EXPECT_EQ(std::string::npos, r.out.find("not read")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("[channel")) << r.out;
}

}  // namespace
