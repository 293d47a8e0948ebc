// fast_subscribe: two simulated cards brought up the same way except for the
// key, one writing the subscriptions pass by pass and one reading each row's
// subscription word once, must end in the same state: every register, every
// word of the four contract tables, the table marks, and the same log lines
// apart from the register trace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/QuietStdout.h"
#include "common/FpgaRegisterCommon.h"
#include "interface/VexoShfeMdApi.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/TestSupport.h"

namespace {

// Local time is UTC here, fixed before anything converts a time.
const bool kUtc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// Friday 4 March 2033, 09:00 UTC. The static-information file goes to each
// bring-up's own directory (contract_index_path), never to /tmp.
const int64_t kWallStartNs = 1993539600LL * 1000000000LL;

// ---- what is compared --------------------------------------------------------

struct CardImage {
    std::vector<uint32_t> reads;    // each register as the host would read it
    std::vector<uint32_t> written;  // each register as last written
    std::vector<uint32_t> words[FEED_COUNT];
    bool done[FEED_COUNT];
    uint64_t violations;  // accesses the card's register map does not allow
};

// The register file's blocks: the global registers and the two rate blocks.
const uint32_t kRegBlocks[][2] = {{0x0000, 0x4000}, {0x10000, 0x13000}, {0x20000, 0x23000}};

CardImage Capture(vexosim::Card& card) {
    CardImage image;
    for (const auto& block : kRegBlocks) {
        for (uint32_t reg = block[0]; reg < block[1]; ++reg) {
            image.reads.push_back(card.Reg(reg));
            image.written.push_back(card.WrittenReg(reg));
        }
    }
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        const uint32_t rows = feed <= SHFE_4PS ? SHFE_MAX_CNT : INE_MAX_CNT;
        std::vector<uint32_t>& words = image.words[feed];
        words.resize(size_t{rows} * 64);
        for (uint32_t row = 0; row < rows; ++row) {
            const SInstTableType r = card.ContractRow(static_cast<EMDQPDataType>(feed), row);
            memcpy(&words[size_t{row} * 64], &r, sizeof r);
        }
        image.done[feed] = card.TableDone(static_cast<EMDQPDataType>(feed));
    }
    image.violations = card.Violations().Total();
    return image;
}

uint32_t RegAt(size_t i) {
    for (const auto& block : kRegBlocks) {
        if (i < block[1] - block[0]) return block[0] + static_cast<uint32_t>(i);
        i -= block[1] - block[0];
    }
    return 0;
}

// Reports the first difference of each kind; `skipRegs` are known to differ.
void ExpectSameCard(const CardImage& literal, const CardImage& fast, const std::set<uint32_t>& skipRegs) {
    int regDiffs = 0;
    for (size_t i = 0; i < literal.reads.size(); ++i) {
        const uint32_t reg = RegAt(i);
        if (skipRegs.count(reg) != 0) continue;
        if (literal.reads[i] != fast.reads[i] || literal.written[i] != fast.written[i]) {
            if (regDiffs++ == 0) {
                ADD_FAILURE() << "register 0x" << std::hex << reg << ": literal " << literal.reads[i] << "/"
                              << literal.written[i] << ", fast " << fast.reads[i] << "/" << fast.written[i];
            }
        }
    }
    EXPECT_EQ(0, regDiffs) << "registers that differ";
    EXPECT_EQ(0u, literal.violations);
    EXPECT_EQ(0u, fast.violations);
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        int wordDiffs = 0;
        for (size_t i = 0; i < literal.words[feed].size(); ++i) {
            if (literal.words[feed][i] != fast.words[feed][i] && wordDiffs++ == 0) {
                ADD_FAILURE() << "feed " << feed << " row " << i / 64 << " word " << i % 64 << ": literal 0x"
                              << std::hex << literal.words[feed][i] << ", fast 0x" << fast.words[feed][i];
            }
        }
        EXPECT_EQ(0, wordDiffs) << "words of feed " << feed << "'s table that differ";
        EXPECT_EQ(literal.done[feed], fast.done[feed]) << "feed " << feed;
    }
}

// Heap addresses (a session's buffer) differ from run to run.
std::string MaskAddresses(std::string text) {
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() && isxdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end - at - 2 > 8) text.replace(at, end - at, "0x(address)");
    }
    return text;
}

// A log line without its time, thread and colour: from "[file:line][operation]"
// on. The register trace, the key's own echo and the fingerprint of the file
// that differs in the key are left out.
std::vector<std::string> ComparableLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        const size_t cpp = line.find(".cpp:");
        if (cpp == std::string::npos) continue;
        const size_t open = line.rfind('[', cpp);
        std::string text = line.substr(open);
        const size_t colour = text.rfind("\033[0m");
        if (colour != std::string::npos) text.resize(colour);
        if (text.rfind("[DriveRegEnyx.cpp:", 0) == 0) continue;
        if (text.find("fast_subscribe[") != std::string::npos) continue;
        if (text.find("update_reg configCrc[") != std::string::npos) continue;
        out.push_back(MaskAddresses(text));
    }
    return out;
}

void ExpectSameLog(const std::vector<std::string>& literal, const std::vector<std::string>& fast) {
    EXPECT_EQ(literal.size(), fast.size()) << "log lines";
    for (size_t i = 0; i < literal.size() && i < fast.size(); ++i) {
        if (literal[i] != fast[i]) {
            ADD_FAILURE() << "log line " << i << ":\n  literal " << literal[i] << "\n  fast    " << fast[i];
            return;
        }
    }
}

int CountContaining(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const std::string& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

// ---- channel lists -------------------------------------------------------------

struct ChannelList {
    int channel;
    const char* insts;
    bool options;
};

// "all" with and without options, product and contract prefixes, exact ids
// (a future, an option, a TAS contract, one that exists nowhere), a 5-character
// item, empty items, a repeated item, an empty list; channel 15 subscribes,
// so the last pass writes too.
const std::vector<ChannelList> kMixedLists = {
    {0, "all", true},
    {1, "all", false},
    {2, "cu,au2602,x2601", false},
    {3, "cu2602,sc", true},
    {4, "scTAS2602,cu2602C75000,zn2611,zz9999", false},
    {6, "au2406,au2406", true},
    {7, "cu260", true},
    {8, ",,ni", false},
    {11, "sc2603", true},
    {15, "rb,lu", true},
};

// Nothing on the managing channel or the last one; options only in the middle.
const std::vector<ChannelList> kSparseLists = {
    {2, "ag", true},
    {5, "sc2602,au2602P768", false},
    {9, "all", true},
    {13, "fu2603,nr", false},
};

// ---- universes -----------------------------------------------------------------

// The built-in instruments and, for every further copy, the same instruments
// under another product code further up the table: more rows, gaps and all.
vexosim::Universe Widened(int copies) {
    const vexosim::Universe builtIn = vexosim::Universe::BuiltIn();
    vexosim::Universe out = builtIn;
    static const char* const kCodes[] = {"qq", "vv", "ww", "yy"};
    for (int copy = 1; copy < copies; ++copy) {
        for (const vexosim::Instrument& inst : builtIn.instruments) {
            vexosim::Instrument c = inst;
            const bool shfe = inst.feed == SHFE_2PS || inst.feed == SHFE_4PS;
            c.inst_no = inst.inst_no + copy * (shfe ? 1500 : 480);
            const size_t letters = inst.inst_id.size() > 1 && isalpha(inst.inst_id[1]) ? 2 : 1;
            c.inst_id = std::string(kCodes[copy % 4], letters) + inst.inst_id.substr(letters);
            out.instruments.push_back(c);
        }
    }
    return out;
}

// ---- bring-ups through the public interface --------------------------------------

struct StartCase {
    const char* name;
    std::function<vexosim::Universe()> universe;
    std::vector<ChannelList> lists;
    bool ine;           // ine2ps enabled besides shfe2ps
    int32_t badBooks;   // instruments per feed whose book fails the price check
    bool reinitialise;  // compare after an event's re-initialisation instead
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
    CardImage card;
    std::vector<std::string> log;
    size_t priceErrors = 0;
};

class FastSubscriptionTest : public ::testing::TestWithParam<StartCase> {
  protected:
    void TearDown() override {
        vexosim::ResetCards();
        CCommonLog::GetInstance().ResetForTest();
    }

    // A fresh card with the case's exchange side.
    static vexosim::Card& FreshCard(const StartCase& c, const vexosim::Universe& universe) {
        vexosim::ResetCards();
        vexosim::Card& card = vexosim::GetCard(0);
        vexosim::CardOptions options;
        options.quote_rate = 0;
        for (vexosim::SnapshotOptions& s : options.snapshot) s.faults.bad_books = c.badBooks;
        card.Configure(options);
        card.SetUniverse(universe);
        card.PowerCycle();
        return card;
    }

    static std::string WriteConfig(const vexotest::TempDir& dir, const StartCase& c, bool fast) {
        vexotest::ConfigText config;
        config.Set("device", "xilinx0:0")
            .Set("log_level", "15")
            .Set("log_path", dir.path())
            .Set("contract_index_path", dir.path())
            .Set("shfe2ps", "enabled")
            .Set("ine2ps", c.ine ? "enabled" : "disabled")
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "30")
            .Set("shield_price_check", c.badBooks > 0 ? "1" : "0")
            .Set("fast_subscribe", fast ? "1" : "0");
        for (const ChannelList& list : c.lists) config.Channel(list.channel, list.insts, list.options);
        const std::string path = dir.File("manager.ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    static Outcome BringUp(const StartCase& c, const vexosim::Universe& universe, bool fast) {
        Outcome out;
        // The log copies every line to standard output: tens of thousands of
        // subscription lines per bring-up here, which only the log file needs.
        vexotest::QuietStdout quiet;
        vexotest::TempDir dir;
        CCommonLog::GetInstance().ResetForTest();
        vexotest::VirtualClockScope clock(kWallStartNs);
        vexosim::Card& card = FreshCard(c, universe);
        CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
        // A re-initialisation case compares the re-initialisations: both
        // start up the quick way, which is compared above, and then take the
        // case's way (sparing the sanitizer build a pass-by-pass bring-up).
        EXPECT_EQ(0, api.VexoStart(WriteConfig(dir, c, fast || c.reinitialise).c_str()));
        if (c.reinitialise) {
            static_cast<CVexoShfeMdApiImpl&>(api).m_u50ConfigInfo.fast_subscribe = fast;
            card.RaiseEvent(0x80, 0, 0, 0, 0);
            VexoShfeMdType quote;
            // The event's call, then the call whose bring-up loads the tables again.
            const std::string again = "tcp init finished, start listening udp data";
            for (int i = 0; i < 200 && vexotest::CountLines(LogText(dir), again) < 2; ++i) {
                EXPECT_GE(api.VexoRecv(quote), 0);
            }
            EXPECT_EQ(2, vexotest::CountLines(LogText(dir), again));
        }
        out.priceErrors = static_cast<CVexoShfeMdApiImpl&>(api).m_setPriceErrorInstId.size();
        out.card = Capture(card);
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        CCommonLog::GetInstance().ResetForTest();
        std::vector<std::string> lines;
        std::string text = LogText(dir);
        for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
            nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            lines.push_back(text.substr(at, nl - at));
        }
        out.log = ComparableLines(lines);
        return out;
    }

    static std::string LogText(const vexotest::TempDir& dir) {
        std::string text;
        for (const std::string& name : vexotest::ListDir(dir.path())) {
            if (name.rfind("vexo_u50_", 0) == 0) text += vexotest::ReadTextFile(dir.File(name));
        }
        return text;
    }
};

// One case a test, so that the runner can take them in parallel.
TEST_P(FastSubscriptionTest, StartUpLeavesTheCardAsThePassByPassSequenceDoes) {
    const StartCase& c = GetParam();
    const vexosim::Universe universe = c.universe();
    const Outcome literal = BringUp(c, universe, false);
    const Outcome fast = BringUp(c, universe, true);
    // The files differ in the key, so do their fingerprints.
    ExpectSameCard(literal.card, fast.card, {CONFIG_CRC});
    ExpectSameLog(literal.log, fast.log);
    // The comparison has something to compare.
    EXPECT_GT(CountContaining(literal.log, "]subscribe "), 100);
    EXPECT_EQ(c.badBooks > 0, literal.priceErrors > 0);
    EXPECT_EQ(literal.priceErrors, fast.priceErrors);
}

// Every pass-by-pass bring-up reads millions of words: few cases, each its own test.
const StartCase kStartCases[] = {
    {"BuiltInMixedListsPriceErrors", [] { return vexosim::Universe::BuiltIn(); }, kMixedLists, true, 3,
     false},
    {"WidenedUniverseShfeOnlySparseLists", [] { return Widened(2); }, kSparseLists, false, 0, false},
    {"BuiltInShfeOnlyReinitialisedByAnEvent", [] { return vexosim::Universe::BuiltIn(); }, kMixedLists, false,
     2, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, FastSubscriptionTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the subscription step alone, on tables loaded directly ------------------------

// Host rows of one feed: `ids[i]` at row `first + step * i`.
struct FeedRows {
    std::vector<std::string> ids;
    uint32_t first;
    uint32_t step;
    uint32_t Count() const {
        return ids.empty() ? 0 : first + step * static_cast<uint32_t>(ids.size() - 1) + 1;
    }
};

struct TableCase {
    const char* name;
    uint8_t enabled;  // all four feeds may be enabled here
    FeedRows feeds[FEED_COUNT];
    uint32_t shfeCountReg;  // SHFE_INST_CNT and INE_INST_CNT as the card reports them
    uint32_t ineCountReg;
    std::set<std::string> priceErrors;
    std::vector<ChannelList> lists;
};

std::vector<std::string> BuiltInIds(EMDQPDataType feed, size_t every) {
    std::vector<std::string> ids;
    const vexosim::Universe universe = vexosim::Universe::BuiltIn();
    size_t i = 0;
    for (const vexosim::Instrument* inst : universe.ForFeed(feed)) {
        if (i++ % every == 0) ids.push_back(inst->inst_id.substr(0, 15));
    }
    return ids;
}

class SubscriptionStepTest : public ::testing::Test {
  protected:
    void TearDown() override { vexosim::ResetCards(); }

    struct Result {
        CardImage card;
        std::vector<std::string> log;
        std::vector<SInstTableType> host[FEED_COUNT];
    };

    // Loads the case's tables into a fresh card as the completion step does,
    // then runs the bring-up from the version check on.
    static Result Run(const TableCase& c, bool fast) {
        Result out;
        vexotest::QuietStdout quiet;
        vexotest::TempDir dir;
        vexosim::ResetCards();
        vexotest::VirtualClockScope clock(kWallStartNs);
        vexotest::LogCapture log(15);
        vexosim::Card& card = vexosim::GetCard(0);
        card.PowerCycle();
        static const bool s_init = CDrvRegEnyx::GetInstance().Init(0, CORE_ID) == 0;
        EXPECT_TRUE(s_init);
        CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
        CVexoShfeMdApiImpl& impl = static_cast<CVexoShfeMdApiImpl&>(api);
        U50ConfigInfo& cfg = impl.m_u50ConfigInfo;
        cfg.log_level = static_cast<ELOGLEVEL>(15);
        cfg.enabled_mask.enabled_mask = c.enabled;
        cfg.fast_subscribe = fast;
        // A route and groups the bring-up accepts.
        cfg.DSTMAC.UnSafeCopyFrom("00:1b:21:aa:bb:01");
        cfg.DSTIP.UnSafeCopyFrom("10.0.0.1");
        cfg.DSTPORT = 33022;
        cfg.SRCMAC.UnSafeCopyFrom("02:00:00:00:00:10");
        cfg.SRCIP.UnSafeCopyFrom("10.0.0.100");
        cfg.SRCPORT = 50000;
        U50MultiIpAndPort& groups = cfg.multiIpAndPort;
        for (CAddressType* group :
             {&groups.shfe2ps_ip_a, &groups.shfe2ps_ip_b, &groups.shfe4ps_ip_a, &groups.shfe4ps_ip_b,
              &groups.ine2ps_ip_a, &groups.ine2ps_ip_b, &groups.ine4ps_ip_a, &groups.ine4ps_ip_b}) {
            group->UnSafeCopyFrom("239.3.42.71:21000");
        }
        cfg.contract_index_path = dir.path();
        for (const ChannelList& list : c.lists) {
            U50ChannelInfo& info = cfg.channelInfo[list.channel];
            info.insts.UnSafeCopyFrom(list.insts);
            info.options = list.options;
            info.recvall = std::string(list.insts) == "all";
        }
        for (int feed = 0; feed < FEED_COUNT; ++feed) {
            SInstTableType* table = impl.FeedTable(feed);
            const FeedRows& rows = c.feeds[feed];
            for (size_t i = 0; i < rows.ids.size(); ++i) {
                const uint32_t index = rows.first + rows.step * static_cast<uint32_t>(i);
                SInstTableType& row = table[index];
                memcpy(row.inst_id, rows.ids[i].c_str(), std::min(rows.ids[i].size(), sizeof row.inst_id));
                row.last_price = static_cast<int32_t>(1000 + index);
                row.price_tick = 1 + feed;
                row.upper_limit_price = static_cast<int32_t>(2000 + index);
                // Bits the host never sets are kept as the card holds them; a
                // row may also come with a channel bit already set.
                if (i % 11 == 3) row.config = 0x00250000u;
                if (i % 13 == 5) row.config = SUBSCRIBE_VALID_BIT | (1u << 5);
            }
            impl.FeedCount(feed) = rows.Count();
            // The rows in use as the table load stores them (an enabled feed's
            // only: the power cycle left every other row 0, as a load would).
            if ((c.enabled & (1u << feed)) == 0) continue;
            const ContractTableRegs& regs = CONTRACT_TABLE_REGS[feed];
            for (uint32_t index = 0; index < rows.Count(); ++index) {
                uint32_t words[64];
                memcpy(words, &table[index], sizeof words);
                for (uint32_t k = 0; k < 64; ++k) {
                    impl.m_drvRegEnyx.WriteRegister(regs.writeData, words[k]);
                    impl.m_drvRegEnyx.WriteRegister(regs.writeAddr, index * 64 + k);
                }
            }
        }
        impl.m_finishedMask.enabled_mask = c.enabled;
        impl.m_setPriceErrorInstId = c.priceErrors;
        card.SetReg(SHFE_INST_CNT, c.shfeCountReg);
        card.SetReg(INE_INST_CNT, c.ineCountReg);
        impl.m_isTcpInitFinished = true;
        EXPECT_EQ(0, impl._VexoSubDmaUp(0));
        out.card = Capture(card);
        out.log = ComparableLines(log.Lines());
        for (int feed = 0; feed < FEED_COUNT; ++feed) {
            const SInstTableType* table = impl.FeedTable(feed);
            out.host[feed].assign(table, table + (feed <= SHFE_4PS ? SHFE_MAX_CNT : INE_MAX_CNT));
        }
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        return out;
    }
};

std::vector<TableCase> TableCases() {
    const std::vector<std::string> shfe = BuiltInIds(SHFE_2PS, 1);
    const std::vector<std::string> shfeHalf = BuiltInIds(SHFE_2PS, 2);
    const std::vector<std::string> ine = BuiltInIds(INE_2PS, 1);
    const std::vector<std::string> ineThird = BuiltInIds(INE_2PS, 3);
    return {
        {"ShorterFourPsTablesCountFromTwoPs",
         0x0F,
         {{shfe, 0, 3}, {shfeHalf, 2, 2}, {ine, 0, 2}, {ineThird, 1, 1}},
         3 * static_cast<uint32_t>(shfe.size() - 1) + 1,
         2 * static_cast<uint32_t>(ine.size() - 1) + 1,
         {"cu2602", "sc2603C485", "au2602P768"},
         kMixedLists},
        {"LongerFourPsTablesCountFromFourPs",
         0x0F,
         {{shfeHalf, 0, 1}, {shfe, 5, 4}, {ineThird, 0, 1}, {ine, 3, 3}},
         5 + 4 * static_cast<uint32_t>(shfe.size() - 1) + 1,
         3 + 3 * static_cast<uint32_t>(ine.size() - 1) + 1,
         {},
         kMixedLists},
        {"CountRegistersBeyondSomeTablesFourPsDisabled",
         0x05,
         {{shfe, 40, 1}, {shfeHalf, 0, 1}, {ine, 900, 1}, {ineThird, 0, 1}},
         500,
         1100,
         {"rb2602"},
         kSparseLists},
        {"CountRegistersBelowTheRowsLoadedIneDisabled",
         0x03,
         {{shfe, 0, 2}, {shfe, 1, 2}, {ine, 0, 1}, {ine, 0, 1}},
         300,
         0,
         {},
         kMixedLists},
    };
}

class SubscriptionStepCaseTest : public SubscriptionStepTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SubscriptionStepCaseTest, LeavesTheCardAsThePassByPassSequenceDoes) {
    const TableCase c = TableCases()[GetParam()];
    const Result literal = Run(c, false);
    const Result fast = Run(c, true);
    ExpectSameCard(literal.card, fast.card, {});
    ExpectSameLog(literal.log, fast.log);
    EXPECT_GT(CountContaining(literal.log, "]subscribe "), 100);
    // The host's copies of the enabled feeds' rows end the same way too.
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        if ((c.enabled & (1u << feed)) == 0) continue;
        int rowDiffs = 0;
        for (size_t row = 0; row < literal.host[feed].size(); ++row) {
            rowDiffs += memcmp(&literal.host[feed][row], &fast.host[feed][row], sizeof(SInstTableType)) != 0;
        }
        EXPECT_EQ(0, rowDiffs) << "host rows of feed " << feed;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SubscriptionStepCaseTest, ::testing::Range<size_t>(0, 4),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(TableCases()[info.param].name);
                         });

// The point of the key: the subscription step reads each row in use once, not
// 64 times per channel.
TEST_F(SubscriptionStepTest, ReadsEachRowsSubscriptionWordOnceForAllChannels) {
    const std::vector<std::string> shfe = BuiltInIds(SHFE_2PS, 1);
    const long rows = static_cast<long>(shfe.size());
    const TableCase c = {"", 0x01,       {{shfe, 0, 1}, {}, {}, {}}, static_cast<uint32_t>(rows), 0,
                         {}, kMixedLists};
    auto reads = [&](bool fast) {
        vexosim::ResetCallCounts();
        (void)Run(c, fast);
        return vexosim::CallCount(vexosim::Call::Read);
    };
    // Pass by pass: both SHFE tables' rows in use, 64 words each, for each of
    // the 16 channels. With the key: word 0 of each of those rows, once; the
    // rest of the bring-up step reads a handful of registers.
    EXPECT_GT(reads(false), 16 * 2 * rows * 64);
    EXPECT_LT(reads(true), 2 * rows + 50);
}

}  // namespace
