// The configuration record: initial state, every key's default and
// conversion, the non-managing channel's short read, and the file fingerprint.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "public/log/CommonLog.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/TestSupport.h"

namespace {

// Gives each test a new API object and a temporary directory as working directory. Load may be
// called repeatedly in one test: it overwrites the file, reads into the same object and replaces
// m_out, so m_out and Cfg() describe the latest read.
class ReadConfigTest : public testing::Test {
  protected:
    void SetUp() override {
        // The log is one object for the whole process. It is reset before and after each test so
        // that a level set by one test, such as LOG_ERROR in the fingerprint tests, does not reach
        // the next.
        CCommonLog::GetInstance().ResetForTest();
        m_api.reset(new CVexoShfeMdApiImpl());
    }
    void TearDown() override { CCommonLog::GetInstance().ResetForTest(); }

    // Writes the file, names it as VexoStart would, and reads it; the captured
    // standard output (which carries the log lines) goes to m_out.
    int32_t Load(const std::string& text, const std::string& name = "md.ini") {
        const std::string path = m_dir.File(name);
        EXPECT_TRUE(vexotest::WriteTextFile(path, text));
        m_api->m_configFileName.UnSafeCopyFrom(path.c_str());
        // Capture covers just the read, so the counts made on m_out see nothing from the test's
        // own setup.
        testing::internal::CaptureStdout();
        const int32_t nRet = m_api->_ReadConfig();
        m_out = testing::internal::GetCapturedStdout();
        return nRet;
    }
    int32_t LoadConfig(const vexotest::ConfigText& text) { return Load(text.Text()); }
    const U50ConfigInfo& Cfg() const { return m_api->m_u50ConfigInfo; }

    vexotest::TempDir m_dir;
    // Must stay declared after m_dir: members are initialised in declaration order and this one
    // uses m_dir.path(). They are destroyed in reverse, so it also goes before the directory does.
    vexotest::ScopedChdir m_cwd{m_dir.path()};
    std::unique_ptr<CVexoShfeMdApiImpl> m_api;
    std::string m_out;
};

std::string Str(const CAddressType& a) { return a.data(); }

// Expected record after a successful read in which no key was found. With no device given, the
// channel is 0 and the full set of keys is handled, so these are the defaults of the keys, not the
// initial values of a new record.
void ExpectManagerDefaults(const U50ConfigInfo& c) {
    EXPECT_EQ(c.bus_id, 0);
    EXPECT_EQ(c.channel_id, 0);
    EXPECT_EQ(c.cpucore, -1);
    EXPECT_EQ(c.log_level, 15);
    EXPECT_EQ(c.log_path, "");
    EXPECT_EQ(c.contract_index_path, "");
    // Bit 0 is shfe2ps, so an absent shfe2ps key leaves that feed on while ine2ps needs its key. A
    // shfe2ps key that is present but empty turns the feed off.
    EXPECT_EQ(c.enabled_mask.enabled_mask, 0x01);
    EXPECT_EQ(Str(c.multiIpAndPort.shfe2ps_ip_a), "239.3.42.71:21000");
    EXPECT_EQ(Str(c.multiIpAndPort.shfe2ps_ip_b), "239.4.42.72:21000");
    EXPECT_EQ(Str(c.multiIpAndPort.shfe4ps_ip_a), "239.3.2.3:21101");
    EXPECT_EQ(Str(c.multiIpAndPort.shfe4ps_ip_b), "239.4.2.4:21101");
    EXPECT_EQ(Str(c.multiIpAndPort.ine2ps_ip_a), "239.3.52.71:25000");
    EXPECT_EQ(Str(c.multiIpAndPort.ine2ps_ip_b), "239.4.52.72:25000");
    EXPECT_EQ(Str(c.multiIpAndPort.ine4ps_ip_a), "239.3.151.91:25101");
    EXPECT_EQ(Str(c.multiIpAndPort.ine4ps_ip_b), "239.4.151.92:25101");
    EXPECT_EQ(c.topicID.shfe2ps_topic_id, 1000);
    EXPECT_EQ(c.topicID.shfe4ps_topic_id, 1101);
    EXPECT_EQ(c.topicID.ine2ps_topic_id, 5000);
    EXPECT_EQ(c.topicID.ine4ps_topic_id, 5101);
    EXPECT_EQ(c.snapTcpPort.shfe2ps_snap_port, 33022);
    EXPECT_EQ(c.snapTcpPort.shfe4ps_snap_port, 22000);
    EXPECT_EQ(c.snapTcpPort.ine2ps_snap_port, 33022);
    EXPECT_EQ(c.snapTcpPort.ine4ps_snap_port, 22000);
    EXPECT_EQ(c.maxInstNo.shfe2ps_max_inst_no, 81000);
    EXPECT_EQ(c.maxInstNo.shfe4ps_max_inst_no, 81101);
    EXPECT_EQ(c.maxInstNo.ine2ps_max_inst_no, 85000);
    EXPECT_EQ(c.maxInstNo.ine4ps_max_inst_no, 85101);
    EXPECT_EQ(c.last_tick_channel, 0u);
    // Not really a default: the same value results whatever the file says for detect_interval.
    EXPECT_EQ(c.detect_interval, 0xFFFFFFFFu);
    EXPECT_EQ(c.board_id, 0);
    EXPECT_EQ(Str(c.DSTMAC), "");
    EXPECT_EQ(Str(c.DSTIP), "");
    EXPECT_EQ(c.DSTPORT, 0);
    EXPECT_EQ(Str(c.SRCMAC), "");
    EXPECT_EQ(Str(c.SRCIP), "");
    EXPECT_EQ(c.SRCPORT, 0);
    EXPECT_EQ(c.TARGETROUTE, 0);
    EXPECT_FALSE(c.crc_mux_check);
    EXPECT_FALSE(c.repeat_quote_upload);
    EXPECT_EQ(c.price_protect_event_mask, 0x0C0C0C0Cu);
    EXPECT_FALSE(c.debug_flag);
    EXPECT_EQ(c.error_instno, 0);
    EXPECT_EQ(c.error_case, 65535);
    EXPECT_EQ(c.error_limit_parts, 4);
    EXPECT_EQ(c.dma_sleep, 0u);
    EXPECT_FALSE(c.model_sel);
    EXPECT_FALSE(c.event_model_sel);
    EXPECT_FALSE(c.shield_price_check);
    EXPECT_FALSE(c.dma_data_flag);
    EXPECT_FALSE(c.fast_subscribe);
    // Without channel sections no channel has a list, receives options or receives everything.
    for (int i = 0; i < CHANNEL_SIZE; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(c.channelInfo[i].insts.data()), "");
        EXPECT_FALSE(c.channelInfo[i].options);
        EXPECT_FALSE(c.channelInfo[i].recvall);
    }
    EXPECT_EQ(c.wait_snap_timeout, 600);
    EXPECT_EQ(c.init_tcpcnt, 3);
}

// The values before any read. Several differ from the key defaults: log_level is 0 rather than 15,
// the feed mask 0 rather than 1, and price_protect_event_mask all ones rather than 0x0C0C0C0C. A
// non-managing channel keeps such initial values for the keys it does not read.
TEST_F(ReadConfigTest, NewRecordHoldsInitialValues) {
    const U50ConfigInfo& c = Cfg();
    EXPECT_EQ(c.bus_id, 0);
    EXPECT_EQ(c.channel_id, 0);
    EXPECT_EQ(c.cpucore, -1);
    EXPECT_EQ(c.enabled_mask.enabled_mask, 0);
    EXPECT_EQ(Str(c.multiIpAndPort.shfe2ps_ip_a), "");
    EXPECT_EQ(c.detect_interval, 0u);
    EXPECT_EQ(c.log_level, 0);
    EXPECT_EQ(c.error_case, 0);
    EXPECT_EQ(c.price_protect_event_mask, 0xFFFFFFFFu);
    EXPECT_EQ(c.wait_snap_timeout, 600);
    EXPECT_EQ(c.init_tcpcnt, 3);
    EXPECT_EQ(c.log_path, "");
}

TEST_F(ReadConfigTest, FileWithoutConfigSectionGivesEveryDefault) {
    // The first text has valid keys under another section name. If sections were ignored, bus 3,
    // channel 4 and log level 1 would show up here.
    for (const char* text : {"[other]\nlog_level = 1\ndevice = xilinx3:4\n", "", "# only a comment\n"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(Load(text), 0);
        ExpectManagerDefaults(Cfg());
    }
}

// Calls _ReadConfig directly, since Load would create the file. The whole output is compared, so
// one additional line, from the log for instance, fails the test.
TEST_F(ReadConfigTest, UnopenableFileIsReportedOnStandardOutputOnly) {
    const std::string missing = m_dir.File("missing.ini");
    m_api->m_configFileName.UnSafeCopyFrom(missing.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->_ReadConfig(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ReadConfig is " + missing +
                                                          " failed \nconfiguration file [" + missing +
                                                          "] not read: No such file or directory\n");
}

TEST_F(ReadConfigTest, NonManagingChannelReadsOnlyFiveKeys) {
    vexotest::ConfigText text;
    // Channel 3 is not the managing channel 0. The keys it must ignore get values unlike their
    // initial ones, such as 5 against 600 for wait_snap_timeout, so reading one of them by mistake
    // would be visible.
    text.Set("device", "xilinx1:3")
        .Set("log_level", "3")
        .Set("cpucore", "2")
        .Set("log_path", m_dir.path())
        .Set("contract_index_path", "/var/lib/md")
        .Set("shfe2ps", "enabled")
        .Set("ine2ps", "enabled")
        .Set("price_protect_event_mask", "7")
        .Set("wait_snap_timeout", "5")
        .Set("init_tcpcnt", "9")
        .Set("shfe2ps_ip_a", "239.1.1.1:1")
        .Channel(3, "all", true);
    ASSERT_EQ(LoadConfig(text), 0);
    const U50ConfigInfo& c = Cfg();
    EXPECT_EQ(c.bus_id, 1);
    EXPECT_EQ(c.channel_id, 3);
    EXPECT_EQ(c.log_level, 3);
    EXPECT_EQ(c.cpucore, 2);
    EXPECT_EQ(c.log_path, m_dir.path());
    // The depth adapter of any channel finds the managing channel's list there.
    EXPECT_EQ(c.contract_index_path, "/var/lib/md");
    // Everything else keeps its initial value.
    EXPECT_EQ(c.enabled_mask.enabled_mask, 0);
    // All ones is the initial value; 7 would mean the key was read, and 0x0C0C0C0C that its
    // default was applied.
    EXPECT_EQ(c.price_protect_event_mask, 0xFFFFFFFFu);
    EXPECT_EQ(c.wait_snap_timeout, 600);
    EXPECT_EQ(c.init_tcpcnt, 3);
    EXPECT_EQ(c.detect_interval, 0u);
    EXPECT_EQ(Str(c.multiIpAndPort.shfe2ps_ip_a), "");
    EXPECT_FALSE(c.channelInfo[3].recvall);
    // The log shows the three debug lines and nothing more.
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]"), 3);
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]log_level[3]"), 1);
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]cpucore[2]"), 1);
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]bus_id[1] channel_id[3]"), 1);
}

// The number after the name is the bus, the one after the colon the channel. 65535 is the highest
// bus accepted: the next test has 65536 refused, and channel 16 as well.
TEST_F(ReadConfigTest, ParsesDeviceIntoBusAndChannel) {
    struct Case {
        const char* device;
        int32_t bus;
        int32_t channel;
    } cases[] = {
        {"xilinx1:3", 1, 3},
        {"xilinx7:12", 7, 12},
        {"xilinx65535:0", 65535, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.device);
        ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("device", k.device)), 0);
        EXPECT_EQ(Cfg().bus_id, k.bus);
        EXPECT_EQ(Cfg().channel_id, k.channel);
    }
}

// A present key that does not parse never falls back to card 0's managing
// channel: the read fails and says which value and file.
TEST_F(ReadConfigTest, MistypedDeviceFailsTheReadNamingTheValue) {
    // In turn: wrong separator, no channel, no bus number, wrong prefix, empty value, bus too
    // high, channel too high. The empty value counts as mistyped, not as absent.
    for (const char* device :
         {"xilinx0-3", "xilinx2", "xilinx:5", "card0:1", "", "xilinx65536:0", "xilinx1:16"}) {
        SCOPED_TRACE(device);
        // shfe2ps is enabled as a probe: had the read gone on as channel 0, the mask below would
        // be 0x01 instead of 0.
        ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("device", device).Set("shfe2ps", "enabled")), -1);
        EXPECT_EQ(vexotest::CountLines(m_out, std::string("device[") + device + "] in "), 1) << m_out;
        // The read stops before it logs a bus and channel pair, so the log shows no pair that was
        // not accepted.
        EXPECT_EQ(vexotest::CountLines(m_out, "bus_id["), 0) << m_out;
        // Nothing of the managing channel's configuration was taken.
        EXPECT_EQ(Cfg().enabled_mask.enabled_mask, 0);
    }
    // Only an absent key gives the default.
    ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("cpucore", "1")), 0);
    EXPECT_EQ(Cfg().bus_id, 0);
    EXPECT_EQ(Cfg().channel_id, 0);
}

// A consumer's file saved by another editor must stay the consumer's: read as
// one line, its device would be absent and the process card 0's manager.
TEST_F(ReadConfigTest, ConsumerFileIsReadAsMeantWhateverItsLineEnds) {
    // Level 7 is neither the initial 0 nor the default 15, and it stands on the line after device.
    // Finding both values proves that the lines were separated and the section header recognised,
    // also behind a byte-order mark.
    const std::string lf = "[config]\ndevice = xilinx0:3\nlog_level = 7\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"LF", lf},
        {"CR-LF", "[config]\r\ndevice = xilinx0:3\r\nlog_level = 7\r\n"},
        {"CR only", "[config]\rdevice = xilinx0:3\rlog_level = 7\r"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + lf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Load(c.text), 0) << m_out;
        EXPECT_EQ(Cfg().channel_id, 3);
        EXPECT_EQ(Cfg().log_level, 7);
        EXPECT_EQ(vexotest::CountLines(m_out, "device is not set"), 0) << m_out;
    }
}

// Not text: refused, with the file, the line and (inside a value) the key,
// on standard output as the log is not set up yet; never read as defaults.
TEST_F(ReadConfigTest, FileThatIsNotTextFailsTheReadNamingWhere) {
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    };
    // The lengths are given because a string built from a bare literal would end at its first NUL.
    // The second literal is split after \0 because an octal escape takes up to three digits, so
    // "\02602" would begin with the single character \026.
    const Case cases[] = {
        {"UTF-16", std::string("\xFF\xFE[\0c\0o\0n\0f\0i\0g\0]\0\n\0", 20), "is UTF-16 text"},
        {"NUL in a value",
         std::string("[config]\ndevice = xilinx0:3\n[channel0]\ninsts = au2602,cu\0"
                     "2602\n",
                     62),
         "holds a NUL byte in the value of key \"insts\" at line 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Load(c.text), -1);
        const std::string path = m_dir.File("md.ini");
        EXPECT_EQ(vexotest::CountLines(m_out, "configuration file [" + path + "] " + c.why), 1) << m_out;
        // The refusal comes before any line of the log proper, so it must be looked for on
        // standard output without the [_ReadConfig] tag.
        EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]"), 0) << m_out;
    }
    // A directory can be opened for reading, so a failed open does not catch this case and it has
    // its own message. Load is bypassed because it writes a file at the path.
    const std::string dir = m_dir.File("sub");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    m_api->m_configFileName.UnSafeCopyFrom(dir.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->_ReadConfig(), -1);
    m_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(m_out, "configuration file [" + dir + "] is a directory"), 1) << m_out;
    rmdir(dir.c_str());
}

// A number that does not fit its key keeps the conversion, with a warning
// naming the key, the text and the value used; in range, nothing is said.
TEST_F(ReadConfigTest, NumberOutsideItsKeysRangeIsWarnedNamingWhatIsUsed) {
    struct Case {
        const char* key;
        const char* value;
        const char* warning;  // "" for none
    };
    // A 16-bit key keeps the low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. TARGETROUTE
    // keeps four bits, so 19 gives 3. The 26-digit number ends as -1, the low 32 bits of the
    // largest signed 64-bit value. dma_sleep differs: a negative value becomes 0. The last three
    // rows are accepted silently, trailing letters included.
    const Case cases[] = {
        {"price_protect_event_mask", "4294967296",
         "price_protect_event_mask [4294967296] in FILE is outside 0 to 4294967295: 0 is used"},
        {"shfe2ps_topic_id", "99999999999999999999999999",
         "shfe2ps_topic_id [99999999999999999999999999] in FILE is outside -2147483648 to 2147483647: -1 is "
         "used"},
        {"last_tick_channel", "65536", "last_tick_channel [65536] in FILE is outside 0 to 65535: 0 is used"},
        {"DSTPORT", "70000", "DSTPORT [70000] in FILE is outside 0 to 65535: 4464 is used"},
        {"init_tcpcnt", "-1", "init_tcpcnt [-1] in FILE is outside 0 to 65535: 65535 is used"},
        {"dma_sleep", "-1", "dma_sleep [-1] in FILE is outside 0 to 2147483647: 0 is used"},
        {"TARGETROUTE", "19", "TARGETROUTE [19] in FILE is outside 0 to 15: 3 is used"},
        {"error_limit_parts", "65540", "error_limit_parts [65540] in FILE is outside 0 to 65535: 4 is used"},
        {"crc_mux_check", "65537", "crc_mux_check [65537] in FILE is outside 0 to 65535: 1 is used"},
        {"log_level", "-1",
         "log_level [-1] in FILE is negative: every level is on, the register trace included"},
        {"wait_snap_timeout", "65535", ""},
        {"cpucore", "-1", ""},
        {"board_id", "12abc", ""},
    };
    const std::string path = m_dir.File("md.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // The device is set because its absence logs a warning of its own, which would upset the
        // count of [W] lines.
        ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("device", "xilinx0:0").Set(c.key, c.value)), 0);
        std::string warning = c.warning;
        // The directory is known only at run time, so the table writes FILE and the real path is
        // put in here. The rows without a warning contain no FILE and stay empty.
        const size_t at = warning.find("FILE");
        if (at != std::string::npos) warning.replace(at, 4, path);
        // Counts warnings of any kind, so a second one about another key would fail the case too.
        EXPECT_EQ(vexotest::CountLines(m_out, "[W]"), warning.empty() ? 0 : 1) << m_out;
        if (!warning.empty()) {
            EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]" + warning), 1) << m_out;
        }
    }
}

// The commonest way to become the manager by mistake is said in the log.
TEST_F(ReadConfigTest, AbsentDeviceIsLoggedAsTheManagingChannelDefault) {
    // Some other key is present, so the warning is due to the missing device and not to an empty
    // file. Compare the mistyped device above, which fails the read instead of warning.
    ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("log_level", "7")), 0);
    EXPECT_EQ(vexotest::CountLines(m_out, "[W]"), 1) << m_out;
    EXPECT_EQ(
        vexotest::CountLines(m_out, "device is not set in " + m_dir.File("md.ini") +
                                        ": the default xilinx0:0, the managing channel of card 0, is used"),
        1)
        << m_out;
}

TEST_F(ReadConfigTest, OnlyTheExactWordEnablesAFeedAndNeverA4psOne) {
    // shfe2ps is bit 0x01 and ine2ps is bit 0x04, so both together give 0x05. Case matters and
    // "enabled1" is no match, but "enabled " counts because the reader trims values before they
    // are compared.
    struct Case {
        const char* shfe2ps;
        const char* ine2ps;
        uint8_t mask;
    } cases[] = {
        {"enabled", "enabled", 0x05}, {"Enabled", "enabled", 0x04}, {"disabled", "ENABLED", 0x00},
        {"", "enabled ", 0x04},       {"enabled1", "", 0x00},       {"enabled", "disabled", 0x01},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.shfe2ps) + "/" + k.ine2ps);
        vexotest::ConfigText text;
        // Both 2ps keys are written in each case, even when empty: leaving out shfe2ps would turn
        // it on by default. The 4ps keys say enabled as well, and their bits must still stay 0.
        text.Set("shfe2ps", k.shfe2ps)
            .Set("ine2ps", k.ine2ps)
            .Set("shfe4ps", "enabled")
            .Set("ine4ps", "enabled");
        ASSERT_EQ(LoadConfig(text), 0);
        EXPECT_EQ(Cfg().enabled_mask.enabled_mask, k.mask);
        EXPECT_EQ(Cfg().enabled_mask.shfe4ps, 0);
        EXPECT_EQ(Cfg().enabled_mask.ine4ps, 0);
    }
}

TEST_F(ReadConfigTest, SwitchIsOnOnlyWhenItsLow16BitsAreOne) {
    // Pointers to members let one loop set a key by name and check the matching field. A new
    // switch needs just one more row.
    const std::pair<const char*, bool U50ConfigInfo::*> switches[] = {
        {"crc_mux_check", &U50ConfigInfo::crc_mux_check},
        {"repeat_quote_upload", &U50ConfigInfo::repeat_quote_upload},
        {"debug_flag", &U50ConfigInfo::debug_flag},
        {"model_sel", &U50ConfigInfo::model_sel},
        {"event_model_sel", &U50ConfigInfo::event_model_sel},
        {"shield_price_check", &U50ConfigInfo::shield_price_check},
        {"dma_data_flag", &U50ConfigInfo::dma_data_flag},
        {"fast_subscribe", &U50ConfigInfo::fast_subscribe},
    };
    // The text is read as a number up to the first non-digit, then cut to 16 bits and compared
    // with 1. 65537 is 0x10001, whose low half is 1, so it is on; -1 gives 65535 and is off;
    // "true" and "yes" hold no digits, give 0 and are off.
    const std::pair<const char*, bool> values[] = {
        {"1", true},  {"65537", true}, {"01", true},   {"1abc", true}, {"0", false},
        {"2", false}, {"true", false}, {"yes", false}, {"", false},    {"-1", false},
    };
    for (const auto& sw : switches) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(sw.first) + "=" + v.first);
            ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set(sw.first, v.first)), 0);
            EXPECT_EQ(Cfg().*sw.second, v.second);
        }
    }
}

TEST_F(ReadConfigTest, NumbersAreConvertedAndTruncatedToTheirFields) {
    // Each get widens its field to 64 bits, so fields of different size and sign share one table.
    // The lambdas capture nothing, which is what lets them convert to plain function pointers.
    struct Case {
        const char* key;
        const char* value;
        uint64_t (*get)(const U50ConfigInfo&);
        uint64_t expected;
    } cases[] = {
        {"last_tick_channel", "65537", [](const U50ConfigInfo& c) -> uint64_t { return c.last_tick_channel; },
         1},
        {"last_tick_channel", "7", [](const U50ConfigInfo& c) -> uint64_t { return c.last_tick_channel; }, 7},
        {"error_limit_parts", "65540", [](const U50ConfigInfo& c) -> uint64_t { return c.error_limit_parts; },
         4},
        {"error_case", "-1", [](const U50ConfigInfo& c) -> uint64_t { return c.error_case; }, 65535},
        {"error_instno", "70000", [](const U50ConfigInfo& c) -> uint64_t { return c.error_instno; }, 4464},
        {"price_protect_event_mask", "-1",
         [](const U50ConfigInfo& c) -> uint64_t { return c.price_protect_event_mask; }, 0xFFFFFFFFu},
        {"price_protect_event_mask", "0x10",
         [](const U50ConfigInfo& c) -> uint64_t { return c.price_protect_event_mask; }, 0},
        // Wrapped, a negative pause would last 71 minutes per segment.
        {"dma_sleep", "-1", [](const U50ConfigInfo& c) -> uint64_t { return c.dma_sleep; }, 0},
        {"shfe2ps_snap_port", "70000",
         [](const U50ConfigInfo& c) -> uint64_t { return c.snapTcpPort.shfe2ps_snap_port; }, 4464},
        {"ine2ps_topic_id", "12abc",
         [](const U50ConfigInfo& c) -> uint64_t { return static_cast<uint64_t>(c.topicID.ine2ps_topic_id); },
         12},
        {"TARGETROUTE", "",
         [](const U50ConfigInfo& c) -> uint64_t { return static_cast<uint64_t>(c.TARGETROUTE); }, 0},
        {"wait_snap_timeout", "5", [](const U50ConfigInfo& c) -> uint64_t { return c.wait_snap_timeout; }, 5},
        {"init_tcpcnt", "65536", [](const U50ConfigInfo& c) -> uint64_t { return c.init_tcpcnt; }, 0},
        {"detect_interval", "5", [](const U50ConfigInfo& c) -> uint64_t { return c.detect_interval; },
         0xFFFFFFFFu},
    };
    // "0x10" gives 0 because decimal reading stops at the x, while "12abc" gives 12. init_tcpcnt
    // 65536 wraps to 0, and detect_interval ends as all ones although the file says 5.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.key) + "=" + k.value);
        ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set(k.key, k.value)), 0);
        EXPECT_EQ(k.get(Cfg()), k.expected);
    }
}

TEST_F(ReadConfigTest, DetectIntervalIsAlwaysWidestAndLoggedUnsigned) {
    ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("detect_interval", "10")), 0);
    EXPECT_EQ(Cfg().detect_interval, 0xFFFFFFFFu);
    // The value must be formatted as unsigned; as a signed number it would appear as -1.
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]detect_interval[4294967295]"), 1);
    // 202116108 is the default 0x0C0C0C0C in decimal. The next two lines likewise show that
    // defaults are logged though the file never mentions these keys.
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]price_protect_event_mask[202116108]"), 1);
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]wait_snap_timeout = [600]"), 1);
    EXPECT_EQ(vexotest::CountLines(m_out, "[_ReadConfig]init_tcpcnt = [3]"), 1);
}

TEST_F(ReadConfigTest, DebugValuesAreWarnedOnlyInDebugMode) {
    // error_limit_parts is not set in the file, so the 4 expected here is its default: in debug
    // mode defaults are reported beside the values given.
    const char* lines[] = {"[_ReadConfig]error_instno[7]", "[_ReadConfig]error_case[2]",
                           "[_ReadConfig]error_limit_parts[4]", "[_ReadConfig]dma_sleep[100]"};
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        vexotest::ConfigText text;
        text.Set("error_instno", "7").Set("error_case", "2").Set("dma_sleep", "100");
        // The other keys are the same in both rounds, so the lines can appear only because of
        // debug_flag.
        if (debug) text.Set("debug_flag", "1");
        ASSERT_EQ(LoadConfig(text), 0);
        for (const char* line : lines) {
            SCOPED_TRACE(line);
            EXPECT_EQ(vexotest::CountLines(m_out, line), debug ? 1 : 0);
        }
    }
}

// recvall needs the whole list to be exactly "all"; within a list, or in capitals, the word is an
// ordinary entry. Options need exactly "recv" and do not depend on the list: an empty list with
// recv still sets them.
TEST_F(ReadConfigTest, ChannelSectionsGiveListsOptionsAndReceiveAll) {
    struct Case {
        const char* insts;
        const char* options;  // nullptr: key absent
        bool recvall;
        bool recvOptions;
    } cases[] = {
        {"all", "recv", true, true},         {"all,cu2101", "norecv", false, false},
        {"cu,au2602", "RECV", false, false}, {"ALL", "yes", false, false},
        {"all ", nullptr, true, false},      {"", "recv", false, true},
    };
    // No device is named, so the read is that of channel 0; a non-managing channel would skip the
    // channel sections.
    std::string text = "[config]\n";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // The cases go to the odd channels 1, 3 and so on up to 11. An index shifted by one would
        // then land on a channel without a section and be noticed.
        text += "[channel" + std::to_string(i * 2 + 1) + "]\ninsts = " + cases[i].insts + "\n";
        if (cases[i].options != nullptr) text += std::string("options = ") + cases[i].options + "\n";
    }
    ASSERT_EQ(Load(text), 0);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(std::string(cases[i].insts) + "/" + (cases[i].options ? cases[i].options : "(none)"));
        // Uses the same i * 2 + 1 as the loop that wrote the sections; the two must change
        // together.
        const U50ChannelInfo& info = Cfg().channelInfo[i * 2 + 1];
        // Values are trimmed by the reader, so "all " is the word all.
        EXPECT_EQ(std::string(info.insts.data()),
                  std::string(cases[i].insts) == "all " ? "all" : cases[i].insts);
        EXPECT_EQ(info.recvall, cases[i].recvall);
        EXPECT_EQ(info.options, cases[i].recvOptions);
    }
    EXPECT_FALSE(Cfg().channelInfo[0].recvall);
    // Nothing is logged for the channel sections.
    EXPECT_EQ(vexotest::CountLines(m_out, "cu,au2602"), 0);
    EXPECT_EQ(vexotest::CountLines(m_out, "insts"), 0);
}

// Addresses are cut to their first 255 characters and the read still succeeds, so _ReadConfig does
// not check that such a text is a usable address. An instrument list, in contrast, is cut back to
// a whole item.
TEST_F(ReadConfigTest, LongTextIsCutToItsFieldCapacity) {
    const std::string address(300, '9');
    vexotest::ConfigText text;
    text.Set("shfe2ps_ip_a", address).Set("DSTMAC", address).Set("SRCIP", address);
    ASSERT_EQ(LoadConfig(text), 0);
    EXPECT_EQ(Str(Cfg().multiIpAndPort.shfe2ps_ip_a), address.substr(0, 255));
    EXPECT_EQ(Str(Cfg().DSTMAC), address.substr(0, 255));
    EXPECT_EQ(Str(Cfg().SRCIP), address.substr(0, 255));
}

// "au2602," repeated to `length` characters (cut inside an item at the end).
std::string Filler(size_t length) {
    std::string list;
    while (list.size() < length) list += "au2602,";
    // Whole items are appended until the length is reached, so the list can be up to six
    // characters too long before this cut. An item with its comma is 7 characters and 4088 = 584 *
    // 7, so Filler(4088) ends in a comma.
    return list.substr(0, length);
}

TEST_F(ReadConfigTest, AnInstrumentListCutAtItsCapacityLosesItsPartialLastItem) {
    struct Case {
        const char* name;
        std::string list;
        std::string kept;
    };
    const std::string full = Filler(4088) + "ag26021";  // 4095 characters
    // The capacity is 4095 characters. In the third case ag20 ends at 4092, its comma is 4093 and
    // "cu" fills the rest; the cut drops "cu" and the comma, leaving 4092. If the character after
    // the cut is a comma, as in the second case, the last item is whole and stays. Without any
    // comma nothing is left.
    const Case cases[] = {
        {"exactly the capacity", full, full},
        {"one item more: the cut falls at its comma", full + ",cu2602", full},
        // Cut to "...,cu" the list would subscribe every cu contract.
        {"cut inside the last item", Filler(4088) + "ag20,cu2602", Filler(4088) + "ag20"},
        {"cut right after a comma", Filler(4088) + "cu2602,ag2602", Filler(4088) + "cu2602"},
        {"no comma before the cut", std::string(5000, 'a'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The device is named to keep its own warning out of the [W] count below.
        ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("device", "xilinx0:0").Channel(2, c.list)), 0);
        const std::string kept = Cfg().channelInfo[2].insts.data();
        // Sizes are compared first, as a short number tells more on failure than two texts of 4
        // KB.
        EXPECT_EQ(kept.size(), c.kept.size());
        EXPECT_EQ(kept, c.kept);
        const bool cut = c.list.size() > 4095;
        EXPECT_EQ(vexotest::CountLines(m_out,
                                       "[_ReadConfig]channel2 insts is longer than 4095 characters: cut to " +
                                           std::to_string(c.kept.size()) + ", its partial last item dropped"),
                  cut ? 1 : 0)
            << m_out;
        EXPECT_EQ(vexotest::CountLines(m_out, "[W]"), cut ? 1 : 0) << m_out;
    }
}

// Reads three files into the same object. The second is for channel 4, which does not read the
// feed keys, so the mask falls from 0x05 to the initial 0 instead of keeping the old feeds. The
// third has no device, and bus 2 must not survive from the earlier reads.
TEST_F(ReadConfigTest, ReloadStartsFromInitialValues) {
    ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("device", "xilinx2:0").Set("ine2ps", "enabled")), 0);
    ASSERT_EQ(Cfg().enabled_mask.enabled_mask, 0x05);
    ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("device", "xilinx2:4")), 0);
    EXPECT_EQ(Cfg().channel_id, 4);
    EXPECT_EQ(Cfg().enabled_mask.enabled_mask, 0);
    ASSERT_EQ(LoadConfig(vexotest::ConfigText().Set("cpucore", "1")), 0);
    EXPECT_EQ(Cfg().bus_id, 0);
    EXPECT_EQ(Cfg().channel_id, 0);
}

// ---- fingerprint -----------------------------------------------------------

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Reuses the fixture for _GetConfigCrc, which takes its path from m_configFileName just as
// _ReadConfig does. Crc serves the tests of successful reads; the failure tests set the path
// themselves because their files are not ordinary text.
class ConfigCrcTest : public ReadConfigTest {
  protected:
    // The fingerprint of `content` (written as the configuration file), from 0.
    int32_t Crc(const std::string& content, uint32_t& crc) {
        const std::string path = m_dir.File("crc.ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, content));
        m_api->m_configFileName.UnSafeCopyFrom(path.c_str());
        crc = 0;
        return m_api->_GetConfigCrc(crc);
    }
};

TEST_F(ConfigCrcTest, FingerprintsTheRawBytesWithoutConditioning) {
    uint32_t crc = 0;
    // Pins the value for known bytes. Starting the CRC-32C from all ones or inverting the result,
    // as is common, would give a different number, and so would hashing anything besides the three
    // bytes.
    ASSERT_EQ(Crc("abc", crc), 0);
    EXPECT_EQ(crc, 0x562F9CCDu);
}

TEST_F(ConfigCrcTest, AnyByteOfTheFileChangesTheFingerprint) {
    const std::string base = vexotest::ConfigText().Set("log_level", "8").Text();
    uint32_t plain = 0;
    ASSERT_EQ(Crc(base, plain), 0);
    // A comment, a blank line or a trailing space leaves the settings as they were, yet each must
    // alter the fingerprint: it covers the file's bytes, not the parsed values.
    for (const std::string& variant : {"# comment\n" + base, base + "\n", base + " ", "\n" + base}) {
        SCOPED_TRACE(variant);
        uint32_t crc = 0;
        ASSERT_EQ(Crc(variant, crc), 0);
        EXPECT_NE(crc, plain);
    }
}

// Past the 32-bit length the checksum takes; sparse, so it costs no disk space.
const off_t kBeyondCrcLength = off_t{1} << 31;
// Stated as 4096 bytes, reads as a few.
const char kShortSysfsFile[] = "/sys/devices/system/cpu/online";

// truncate extends the empty file with a hole that reads as zeros. The stated size is then real
// for the reader while hardly any disk blocks are used.
bool MakeSparse(const std::string& path, off_t size) {
    return vexotest::WriteTextFile(path, "") && truncate(path.c_str(), size) == 0;
}

TEST_F(ConfigCrcTest, FailuresAreLoggedWithUnsignedStatusAndLeaveTheValue) {
    CCommonLog::GetInstance().SetLogLevel(LOG_ERROR);
    // The FIFO's descriptor must outlive both descriptor counts of its case. Closing it between
    // them would change the number and look like an error in _GetConfigCrc.
    std::vector<int> held;  // descriptors a case keeps open while it runs
    // make prepares the path and returns whether that worked; possible is false where the system
    // lacks what the case needs. The status is logged as unsigned 32 bits, so -1 reads 4294967295
    // and -5 reads 4294967291.
    struct Case {
        const char* what;
        std::function<bool(const std::string& path)> make;
        int32_t status;
        const char* message;
        bool possible;
    } cases[] = {
        {"missing", [](const std::string&) { return true; }, -1, "Error opening file [%s] [4294967295].",
         true},
        {"empty", [](const std::string& p) { return vexotest::WriteTextFile(p, ""); }, -2,
         "file is empty [%s] [4294967294].", true},
        {"not seekable",
         [&held](const std::string& p) {
             // A FIFO with a writer held open, so that opening it does not block.
             if (mkfifo(p.c_str(), 0600) != 0) return false;
             // This descriptor also counts as a writer, so a later open for reading returns at
             // once. A FIFO cannot be seeked, and that makes finding its size fail with -4.
             held.push_back(open(p.c_str(), O_RDWR | O_NONBLOCK));
             return held.back() >= 0;
         },
         -4, "error reading certificate file[%s] [4294967292].", true},
        {"shorter than its stated size",
         [](const std::string& p) { return symlink(kShortSysfsFile, p.c_str()) == 0; }, -4,
         "error reading certificate file[%s] [4294967292].", access(kShortSysfsFile, R_OK) == 0},
        {"beyond the checksum's length", [](const std::string& p) { return MakeSparse(p, kBeyondCrcLength); },
         -5, "calculate_crc32c failed file[%s] [4294967291].", true},
        {"refused by the checksum",
         [](const std::string& p) {
             // The replacement is static and so applies to every API object. It stays in force
             // until it is set back to nullptr after the call, without which later fingerprint
             // tests would fail too.
             CVexoShfeMdApiImpl::SetConfigCrcForTest([](uint32_t&, const uint8_t*, int32_t) { return -1; });
             return vexotest::WriteTextFile(p, "abc");
         },
         -5, "calculate_crc32c failed file[%s] [4294967291].", true},
    };
    // The log keeps its file open from the first line on.
    CCommonLog::GetInstance().WriteLog(LOG_ERROR, "%s", "log file opened");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.possible) continue;  // no sysfs here
        // Each case has its own file name, because mkfifo and symlink fail if the path already
        // exists.
        const std::string path = m_dir.File(std::string(k.what) + ".ini");
        ASSERT_TRUE(k.make(path));
        m_api->m_configFileName.UnSafeCopyFrom(path.c_str());
        // Counted after make, so that a descriptor held for the FIFO is in both counts and only
        // what _GetConfigCrc leaves open makes a difference.
        const int before = OpenDescriptors();
        // An arbitrary nonzero start value: a failure path that cleared or partly updated the
        // result would be caught, which starting from 0 could not show.
        uint32_t crc = 0x1234;
        testing::internal::CaptureStdout();
        EXPECT_EQ(m_api->_GetConfigCrc(crc), k.status);
        const std::string out = testing::internal::GetCapturedStdout();
        CVexoShfeMdApiImpl::SetConfigCrcForTest(nullptr);
        EXPECT_EQ(crc, 0x1234u);
        EXPECT_EQ(OpenDescriptors(), before);
        char expected[512];
        // message serves as the format and its single %s takes the path; the status number is
        // already written out in the table.
        snprintf(expected, sizeof expected, k.message, path.c_str());
        EXPECT_EQ(vexotest::CountLines(out, std::string("[_GetConfigCrc]") + expected), 1) << out;
        // One failure gives one error line, so the same problem is not reported a second time at
        // another step.
        EXPECT_EQ(vexotest::CountLines(out, "[E]"), 1);
        for (int fd : held) close(fd);
        held.clear();
    }
}

// The sanitizers' allocators end the process on a failed allocation unless
// told to fail as malloc does; the test of that failure needs malloc's way.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

// Lowers the address-space limit to what the process maps now plus headroom,
// and puts the limit back on destruction.
class AddressSpaceLimit {
  public:
    // The first number in statm is the process's total mapped size in pages; multiplied by the
    // page size and increased by headroom it becomes the new soft limit. An allocation that needs
    // more new address space than headroom then fails.
    explicit AddressSpaceLimit(uint64_t headroom) {
        m_ok = getrlimit(RLIMIT_AS, &m_saved) == 0;
        unsigned long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        m_ok = m_ok && statm != nullptr && fscanf(statm, "%lu", &pages) == 1;
        if (statm != nullptr) fclose(statm);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
        // Each step is tried only if those before it succeeded, so m_ok is true exactly when the
        // limit was really lowered. The hard limit is left as it was, which is what allows the
        // destructor to raise the soft limit again.
        m_ok = m_ok && lowered.rlim_cur < m_saved.rlim_max && setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() {
        // If lowering failed there is nothing to undo, and m_saved may not even have been filled.
        if (m_ok) setrlimit(RLIMIT_AS, &m_saved);
    }
    bool ok() const { return m_ok; }

  private:
    struct rlimit m_saved {};
    bool m_ok = false;
};

TEST_F(ConfigCrcTest, FileTooLargeForMemoryIsReportedAndReleased) {
    CCommonLog::GetInstance().SetLogLevel(LOG_ERROR);
    CCommonLog::GetInstance().WriteLog(LOG_ERROR, "%s", "log file opened");
    // The largest size the checksum takes, in a process allowed far less.
    const std::string path = m_dir.File("huge.ini");
    // 2^31 - 1 bytes still passes the length check that gives -5 one byte later, so the read gets
    // as far as asking for memory.
    ASSERT_TRUE(MakeSparse(path, kBeyondCrcLength - 1));
    m_api->m_configFileName.UnSafeCopyFrom(path.c_str());
    const int before = OpenDescriptors();
    uint32_t crc = 0x1234;
    int32_t status = 0;
    std::string out;
    {
        // 256 MiB of headroom against a file of nearly 2 GiB: the buffer cannot be had, while
        // small allocations for logging still can. The enclosing block restores the limit before
        // the checks below; status and out are declared outside it to remain available.
        AddressSpaceLimit limit(uint64_t{256} << 20);
        // Checked before the capture starts, since a failing ASSERT returns at once and would
        // leave standard output captured.
        ASSERT_TRUE(limit.ok());
        testing::internal::CaptureStdout();
        status = m_api->_GetConfigCrc(crc);
        out = testing::internal::GetCapturedStdout();
    }
    // The remaining status of _GetConfigCrc, logged as 4294967293. The failure must also leave crc
    // untouched and close the file that was already open.
    EXPECT_EQ(status, -3);
    EXPECT_EQ(crc, 0x1234u);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(vexotest::CountLines(
                  out, "[_GetConfigCrc]Error allocating memory for file[" + path + "] [4294967293]."),
              1)
        << out;
}

// The counterpart to the failure cases: the descriptor must be closed on the normal path too, here
// with 100000 bytes.
TEST_F(ConfigCrcTest, SuccessfulReadReleasesTheFile) {
    const int before = OpenDescriptors();
    uint32_t crc = 0;
    ASSERT_EQ(Crc(std::string(100000, 'x'), crc), 0);
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
