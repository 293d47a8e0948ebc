// The contract-table writer, the channel subscriptions and the instrument
// static-information file, driven directly on an API object against the
// in-process card.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/TestSupport.h"

namespace {

using vexotest::LogCapture;

// Local time is UTC here, fixed before anything converts a time.
const bool kUtc = [] {
    // This initializer runs before main, so the process is on UTC before the first test starts.
    // tzset makes the C library pick up the new TZ. A clock value built by WallNs therefore reads
    // as the same hour in local time, which the am/pm file names below depend on.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// Sends the log to a fresh directory so that a test can read what it wrote.
// The first line of text that contains needle, or an empty text.
std::string LineWith(const std::string& text, const std::string& needle) {
    // Returns the text without its newline. A match on the first line has no newline before it, so
    // start is 0; a match on an unterminated last line runs to the end of the text. Only the first
    // match counts.
    const size_t at = text.find(needle);
    if (at == std::string::npos) return std::string();
    const size_t nl = text.rfind('\n', at);
    const size_t start = nl == std::string::npos ? 0 : nl + 1;
    const size_t end = text.find('\n', at);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Builds a row whose bytes are zero except for what is set here. The memset covers padding too,
// which SameRow needs because it compares raw memory. With seed 0 only the id is set; word 0
// (config) stays 0 in either case.
SInstTableType MakeRow(const std::string& id, int32_t seed = 0) {
    SInstTableType row;
    memset(&row, 0, sizeof row);
    // Copying at most one byte less than the field keeps the last byte from the memset as the
    // terminator, so an overlong id is cut and still ends properly.
    strncpy(row.inst_id, id.c_str(), sizeof row.inst_id - 1);
    if (seed != 0) {
        row.price_tick = seed;
        row.codec_price = seed + 1;
        row.vol_multiple = static_cast<uint32_t>(seed + 2);
        row.change_no = static_cast<uint32_t>(seed + 3);
        row.update_mill_sec = static_cast<uint32_t>(seed + 4);
        row.bid1_price = seed + 5;
        row.ask1_price = seed + 6;
        // The shift puts set bits in the upper 32-bit half while 7 fills the lower one, so a
        // writer that dropped or swapped halves would be caught. Seed 1 gives 2^33 + 7: upper word
        // 2, lower word 7.
        row.open_interest = (static_cast<uint64_t>(seed) << 33) | 7u;
        row.turnover = (static_cast<uint64_t>(seed) << 35) | 9u;
        row.last_price = seed + 8;
        row.upper_limit_price = seed + 100;
        row.lower_limit_price = seed - 100;
        // A negative 64-bit value fills the upper word with sign bits, so the row also carries a
        // word that differs from a zero-extended copy.
        row.bid_amount = -static_cast<int64_t>(seed) * 1000;
        row.high_price = seed + 10;
        row.low_price = seed - 10;
    }
    return row;
}

// Gives the row's 32-bit word number k as the card sees it. k must stay below 64, the number of
// words stored per row. memcpy reads the bytes without alignment or aliasing trouble.
uint32_t Word(const SInstTableType& row, uint32_t k) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<const unsigned char*>(&row) + 4 * k, 4);
    return w;
}

// A byte comparison, so padding and unused fields count as well. Both sides must come from zeroed
// memory or from a full copy of such a row.
bool SameRow(const SInstTableType& a, const SInstTableType& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Base fixture for the whole file. Fresh is virtual, so SetUp reaches the derived version when a
// subclass has one, and table-driven tests call it again for each case to drop what the previous
// case left in the API object.
class ContractTableTest : public ::testing::Test {
  protected:
    void SetUp() override { Fresh(); }
    void TearDown() override { Release(); }

    // A powered-on card and a new API object; table cases start each case with it.
    virtual void Fresh() {
        // Fresh also runs in the middle of a test, so the previous API object has to go before its
        // pointer is overwritten. On the first call both pointers are null and Release does
        // nothing.
        Release();
        m_card = &vexosim::GetCard(0);
        m_card->PowerCycle();
        // Once per process: the register access is process-wide and outlives the objects.
        static const bool s_init = CDrvRegEnyx::GetInstance().Init(0, CORE_ID) == 0;
        ASSERT_TRUE(s_init);
        m_api = &CVexoShfeMdApi::CreateVexoShfeMdApi();
        m_impl = static_cast<CVexoShfeMdApiImpl*>(m_api);
        m_impl->m_u50ConfigInfo.log_level = static_cast<ELOGLEVEL>(15);
    }
    // May be called repeatedly: the pointers are nulled after the destroy, so the Release in
    // TearDown cannot destroy an object twice. Recording stops before the destroy, so register
    // traffic from tearing the object down does not end up in the access list. The card itself is
    // not owned and its pointer is kept.
    void Release() {
        if (m_card != nullptr) {
            m_card->RecordAccesses(false);
            m_card->ClearAccesses();
        }
        if (m_api != nullptr) CVexoShfeMdApi::DestroyVexoShfeMdApi(*m_api);
        m_api = nullptr;
        m_impl = nullptr;
    }

    // Stores a row in the card's table through the feed's write registers.
    void StoreCardRow(EMDQPDataType feed, uint32_t index, const SInstTableType& row) {
        // For each word the data register is written first and the address register second; the
        // address write is what stores the word. Row 5 starts at address 5 * 64 = 320. These
        // writes pass through the normal register path, so a test that records accesses has to
        // store its rows before it starts recording.
        const ContractTableRegs& regs = CONTRACT_TABLE_REGS[feed];
        for (uint32_t k = 0; k < 64; ++k) {
            CDrvRegEnyx::GetInstance().WriteRegister(regs.writeData, Word(row, k));
            CDrvRegEnyx::GetInstance().WriteRegister(regs.writeAddr, index * 64 + k);
        }
    }

    // The host-side table, as opposed to the rows on the card. Look it up again after Fresh, since
    // the API object behind it has been replaced.
    SInstTableType* Table(EMDQPDataType feed) { return m_impl->FeedTable(feed); }

    // m_card points at the simulator's card, which outlives the fixture. m_api is what gets
    // destroyed, and m_impl is the same object cast down to reach its internals, so the two are
    // set and nulled together.
    vexosim::Card* m_card = nullptr;
    CVexoShfeMdApi* m_api = nullptr;
    CVexoShfeMdApiImpl* m_impl = nullptr;
};

// ---- table writer -------------------------------------------------------------

TEST_F(ContractTableTest, StoresRowsInUseAndClearsTheRestDataBeforeAddress) {
    // isEnabled decides whether the first count rows are written at all. Rows from count up to the
    // table size are zeroed in every case.
    struct Case {
        const char* name;
        bool isEnabled;
        int32_t count;
    };
    const Case cases[] = {
        {"empty table", true, 0}, {"100 rows enabled", true, 100}, {"100 rows disabled", false, 100}};
    const ContractTableRegs& regs = CONTRACT_TABLE_REGS[SHFE_2PS];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        for (int32_t i = 0; i < 100; ++i)
            Table(SHFE_2PS)[i] = MakeRow("cu" + std::to_string(2400 + i), 1000 + i);
        // Rows left by an earlier load: one below the count, one above.
        const SInstTableType stale = MakeRow("stale", 77);
        // Row 5 is below the count of 100 and row 150 above it, so one stale row tests the rows in
        // use and the other tests the clearing. With count 0 both fall in the cleared part.
        StoreCardRow(SHFE_2PS, 5, stale);
        StoreCardRow(SHFE_2PS, 150, stale);

        LogCapture log(15);
        // Drops the accesses made while storing the stale rows, so acc[0] is the writer's own
        // first access.
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        EXPECT_EQ(0, m_impl->_WriteContractTable(Table(SHFE_2PS), c.isEnabled, regs.writeAddr, regs.writeData,
                                                 c.count, SHFE_MAX_CNT));
        m_card->RecordAccesses(false);

        const std::vector<vexosim::Card::RegAccess> acc = m_card->Accesses();
        const int32_t written = c.isEnabled ? c.count : 0;
        // Two accesses per word and 64 words per row. Enabled with 100 rows: 16384 * 128 =
        // 2097152. Disabled with 100 rows: the first 100 are skipped, leaving 16284 * 128 =
        // 2084352. The assertion also keeps the pos index below within bounds.
        ASSERT_EQ(static_cast<size_t>(SHFE_MAX_CNT - c.count + written) * 64 * 2, acc.size());
        size_t pos = 0;
        // Stops both loops at the first mismatch; without it a single shifted access would report
        // a failure for about a million words.
        bool ok = true;
        for (int32_t row = 0; row < SHFE_MAX_CNT && ok; ++row) {
            // Skipped rows produce no accesses, so pos must not move for them.
            if (row < c.count && !c.isEnabled) continue;
            for (uint32_t k = 0; k < 64 && ok; ++k) {
                const uint32_t data = row < c.count ? Word(Table(SHFE_2PS)[row], k) : 0;
                const auto& d = acc[pos++];
                const auto& a = acc[pos++];
                ok = d.write && d.reg == regs.writeData && d.value == data && a.write &&
                     a.reg == regs.writeAddr && a.value == static_cast<uint32_t>(row) * 64 + k;
                EXPECT_TRUE(ok) << "row " << row << " word " << k;
            }
        }
        // One "index:" line is logged for each row in use, and that holds for a disabled feed too,
        // although its rows are not written.
        EXPECT_EQ(c.count, vexotest::CountLines(log.Text(), "index:"));

        // In the empty-table case neither branch applies and the two checks after the loop do the
        // work. For a disabled feed only row 5 is compared, as it is the one with known earlier
        // content.
        for (int32_t row : {0, 3, 5, 99}) {
            SCOPED_TRACE(row);
            const SInstTableType card = m_card->ContractRow(SHFE_2PS, row);
            if (c.isEnabled && row < c.count) {
                EXPECT_TRUE(SameRow(Table(SHFE_2PS)[row], card));
            } else if (!c.isEnabled && row == 5) {
                EXPECT_TRUE(SameRow(stale, card)) << "a disabled feed's rows in use are not written";
            }
        }
        // MakeRow with an empty id is an all-zero row. Row 150 held the stale row, so this shows
        // it was overwritten; the last row shows that clearing reaches the table end.
        EXPECT_TRUE(SameRow(MakeRow(""), m_card->ContractRow(SHFE_2PS, 150)));
        EXPECT_TRUE(SameRow(MakeRow(""), m_card->ContractRow(SHFE_2PS, SHFE_MAX_CNT - 1)));
    }
}

// Pins the address layout with one worked number: row 3, word 5 is 3 * 64 + 5 = 197. The word is
// update_mill_sec, which MakeRow sets to seed + 4, here 53 + 4 = 57.
TEST_F(ContractTableTest, WordFiveOfRowThreeGoesToAddress197) {
    const ContractTableRegs& regs = CONTRACT_TABLE_REGS[INE_2PS];
    for (int32_t i = 0; i < 4; ++i) Table(INE_2PS)[i] = MakeRow("sc240" + std::to_string(i), 50 + i);
    m_card->RecordAccesses(true);
    m_impl->_WriteContractTable(Table(INE_2PS), true, regs.writeAddr, regs.writeData, 4, INE_MAX_CNT);
    m_card->RecordAccesses(false);
    const std::vector<vexosim::Card::RegAccess> acc = m_card->Accesses();
    // Each word takes two accesses, so word 197 is at acc[394] (data) and acc[395] (address). The
    // size must exceed 395 before those are indexed.
    ASSERT_GT(acc.size(), 197u * 2 + 1);
    EXPECT_EQ(Table(INE_2PS)[3].update_mill_sec, acc[197 * 2].value);
    EXPECT_EQ(197u, acc[197 * 2 + 1].value);
    EXPECT_EQ(Table(INE_2PS)[3].update_mill_sec, m_card->ContractRow(INE_2PS, 3).update_mill_sec);
}

// Debug mode changes one row, selected by error_instno, in the host table itself and then writes
// that row to the card. error_case picks the change, and the row must be below the count of 10.
TEST_F(ContractTableTest, DebugModeAltersTheChosenRowBeforeItGoesToTheCard) {
    struct Case {
        const char* name;
        uint16_t errorCase;
        uint16_t limitParts;
        uint16_t errorInstNo;
        bool altered;  // the debug lines are written
        // Expected values of the row after the call. Case 0 exchanges bid1 with bid2 and ask4 with
        // ask5. In case 1 with 4 parts the band 8000 to 10000 becomes 8875 to 9125: the middle
        // stays at 9000 while the width drops from 2000 to 250.
        int32_t bid1, bid2, ask4, ask5, upper, lower;
        uint32_t bid2Vol;
    };
    // The row: bid1 9900, bid2 9800, ask4 10400, ask5 10500, limits 10000 / 8000, bid2_vol 3.
    const Case cases[] = {
        {"case 0 swaps two price pairs", 0, 4, 3, true, 9800, 9900, 10500, 10400, 10000, 8000, 3},
        {"case 1, parts 4, narrows the band", 1, 4, 3, true, 9900, 9800, 10400, 10500, 9125, 8875, 3},
        {"case 1, parts 1, keeps the band", 1, 1, 3, true, 9900, 9800, 10400, 10500, 10000, 8000, 3},
        {"case 1, parts 40, keeps the band", 1, 40, 3, true, 9900, 9800, 10400, 10500, 10000, 8000, 3},
        {"case 2 empties bid1 and bid2_vol", 2, 4, 3, true, 0, 9800, 10400, 10500, 10000, 8000, 0},
        {"case 65535 only logs", 65535, 4, 3, true, 9900, 9800, 10400, 10500, 10000, 8000, 3},
        {"row not below the count", 0, 4, 10, false, 9900, 9800, 10400, 10500, 10000, 8000, 3},
    };
    const ContractTableRegs& regs = CONTRACT_TABLE_REGS[INE_2PS];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Eleven rows are filled although only 10 are passed as the count, so that row 10 holds
        // real values and the last case can show they stay as they were.
        for (int32_t i = 0; i < 11; ++i) {
            // Row i gets the id sc24 followed by 10 + i, so row 3 is sc2413, the id looked for in
            // the log dump below. No seed is given, which is why that dump shows price_tick 0.
            SInstTableType row = MakeRow("sc24" + std::to_string(10 + i));
            row.bid1_price = 9900;
            row.bid2_price = 9800;
            row.bid2_vol = 3;
            row.ask4_price = 10400;
            row.ask5_price = 10500;
            row.upper_limit_price = 10000;
            row.lower_limit_price = 8000;
            Table(INE_2PS)[i] = row;
        }
        U50ConfigInfo& cfg = m_impl->m_u50ConfigInfo;
        cfg.debug_flag = true;
        cfg.error_case = c.errorCase;
        cfg.error_limit_parts = c.limitParts;
        cfg.error_instno = c.errorInstNo;

        LogCapture log(15);
        m_impl->_WriteContractTable(Table(INE_2PS), true, regs.writeAddr, regs.writeData, 10, INE_MAX_CNT);
        const std::string text = log.Text();

        // Read after the call, because the change is made in the host row. In the last case this
        // is row 10, which the writer treats as unused: the card copy is cleared and is therefore
        // not compared with the host row.
        const SInstTableType& host = Table(INE_2PS)[c.errorInstNo];
        const SInstTableType card = m_card->ContractRow(INE_2PS, c.errorInstNo);
        EXPECT_EQ(c.bid1, host.bid1_price);
        EXPECT_EQ(c.bid2, host.bid2_price);
        EXPECT_EQ(c.ask4, host.ask4_price);
        EXPECT_EQ(c.ask5, host.ask5_price);
        EXPECT_EQ(c.upper, host.upper_limit_price);
        EXPECT_EQ(c.lower, host.lower_limit_price);
        EXPECT_EQ(c.bid2Vol, host.bid2_vol);
        if (c.altered) {
            EXPECT_TRUE(SameRow(host, card)) << "the card receives the altered row";
            EXPECT_EQ(1, vexotest::CountLines(text, "debug mode error_case:" + std::to_string(c.errorCase)));
            // The first dump shows the row before the change.
            const std::string before = LineWith(text, "error_instno:3,inst_id:sc2413,price_tick:0,");
            // LineWith returns the first matching line, so a dump of the changed row further down
            // does not hide this one. In case 0 the later values would be bid2 9900 and bid1 9800.
            EXPECT_NE(std::string::npos, before.find(",bid2_price:9800,bid2_vol:3,bid1_price:9900,"))
                << before;
            EXPECT_NE(std::string::npos, before.find(",upper_limit_price:10000,lower_limit_price:8000,"))
                << before;
        } else {
            EXPECT_EQ(0, vexotest::CountLines(text, "debug mode"));
            EXPECT_EQ(0, vexotest::CountLines(text, "error_instno:"));
        }
    }
}

// ---- subscriptions --------------------------------------------------------------

const char* const kShfeIds[] = {"cu2401", "cu2401C60000", "cu2402", "cu240", "au2406", "au2406P500",
                                "",       "ag2406",       "rb2410"};
// As with the other list, the position is the row number on the card. The lists mix plain
// contracts, options with a C or P part, ids that are prefixes of others (cu240 and cu2401) and an
// empty id.
const char* const kIneIds[] = {"sc2406", "sc2406C500", "nr2407", "lu2409"};
// The counts come to 9 and 4. They go into the count registers, and the expected log text below
// spells them out, so adding an id means updating that text and the expected sets.
const int32_t kShfeRows = sizeof kShfeIds / sizeof kShfeIds[0];
const int32_t kIneRows = sizeof kIneIds / sizeof kIneIds[0];

// Fixture with a populated card. Rows are stored on the card only, not in the host tables, so a
// host row seen filled after a call was put there by the code under test.
class SubscriptionTest : public ContractTableTest {
  protected:
    void Fresh() override {
        // Has to come first: it sets m_card and m_impl, which the rest of this method uses, and it
        // restarts the card before the rows are stored.
        ContractTableTest::Fresh();
        for (int32_t i = 0; i < kShfeRows; ++i) {
            StoreCardRow(SHFE_2PS, i, MakeRow(kShfeIds[i], 100 + i));
            StoreCardRow(SHFE_4PS, i, MakeRow(kShfeIds[i], 100 + i));
        }
        for (int32_t i = 0; i < kIneRows; ++i) {
            StoreCardRow(INE_2PS, i, MakeRow(kIneIds[i], 200 + i));
            StoreCardRow(INE_4PS, i, MakeRow(kIneIds[i], 200 + i));
        }
        m_card->SetReg(SHFE_INST_CNT, kShfeRows);
        m_card->SetReg(INE_INST_CNT, kIneRows);
        // One bit per feed. Bit 0 is SHFE_2PS and bit 2 is INE_2PS; 0x0F enables all four. Tests
        // that want fewer feeds overwrite this after Fresh.
        m_impl->m_u50ConfigInfo.enabled_mask.enabled_mask = 0x0F;
    }

    void SetChannel(int32_t channel, const char* insts, bool options) {
        U50ChannelInfo& info = m_impl->m_u50ConfigInfo.channelInfo[channel];
        info.insts.UnSafeCopyFrom(insts);
        info.options = options;
        // Set only when the whole text is exactly "all"; a list that merely contains it leaves the
        // flag off.
        info.recvall = strcmp(insts, "all") == 0;
    }

    // Ids of the rows of a feed whose word 0 carries the channel's bit.
    std::set<std::string> Subscribed(EMDQPDataType feed, int32_t channel, int32_t rows) {
        std::set<std::string> ids;
        for (int32_t i = 0; i < rows; ++i) {
            const SInstTableType row = m_card->ContractRow(feed, i);
            // Word 0 of a row is its subscription word: bit n stands for channel n and bit 31
            // marks the word as valid. A channel bit without bit 31 is reported as a failure here.
            // The result is a set, so an empty id appears as an entry of its own, while equal ids
            // would merge.
            if ((row.config & (1u << channel)) != 0) {
                EXPECT_NE(0u, row.config & 0x80000000u) << "row " << i;
                ids.insert(row.inst_id);
            }
        }
        return ids;
    }
};

// Shows how a list item picks rows. A product such as cu takes its contracts; a contract id takes
// that contract and, with options on, its options. The match is not a plain prefix test: cu240
// selects only cu240, not cu2401. An option named in full is selected even with options off.
TEST_F(SubscriptionTest, EachListItemSelectsItsRows) {
    struct Case {
        const char* insts;
        bool options;
        // Ids that must not be subscribed even when the list selects them. The comparison is on
        // the full id: excluding cu2401 still leaves cu2401C60000 in the last case.
        std::set<std::string> priceErrors;
        std::set<std::string> shfe;
        std::set<std::string> ine;
    };
    const Case cases[] = {
        {"", false, {}, {}, {}},
        {"cu", false, {}, {"cu2401", "cu2402", "cu240"}, {}},
        {"cu", true, {}, {"cu2401", "cu2401C60000", "cu2402", "cu240"}, {}},
        {"cu2401", true, {}, {"cu2401", "cu2401C60000"}, {}},
        {"cu2401", false, {}, {"cu2401"}, {}},
        {"cu240", true, {}, {"cu240"}, {}},
        {"au2406,sc2406C500", false, {}, {"au2406"}, {"sc2406C500"}},
        {"sc", true, {}, {}, {"sc2406", "sc2406C500"}},
        {"all",
         false,
         {},
         {"cu2401", "cu2402", "cu240", "au2406", "", "ag2406", "rb2410"},
         {"sc2406", "nr2407", "lu2409"}},
        {"all",
         true,
         {"cu2402", "sc2406"},
         {"cu2401", "cu2401C60000", "cu240", "au2406", "au2406P500", "", "ag2406", "rb2410"},
         {"sc2406C500", "nr2407", "lu2409"}},
        {"cu", true, {"cu2401"}, {"cu2401C60000", "cu2402", "cu240"}, {}},
    };
    const int32_t channel = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("insts '") + c.insts + "' options " + (c.options ? "on" : "off"));
        Fresh();
        SetChannel(channel, c.insts, c.options);
        // Goes in after Fresh, which replaces the API object holding the set, and before the call
        // that consults it.
        m_impl->m_setPriceErrorInstId.insert(c.priceErrors.begin(), c.priceErrors.end());
        LogCapture log(15);
        EXPECT_EQ(0, m_impl->_ContractSubscribeManager(channel));
        EXPECT_EQ(c.shfe, Subscribed(SHFE_2PS, channel, kShfeRows));
        EXPECT_EQ(c.shfe, Subscribed(SHFE_4PS, channel, kShfeRows));
        EXPECT_EQ(c.ine, Subscribed(INE_2PS, channel, kIneRows));
        EXPECT_EQ(c.ine, Subscribed(INE_4PS, channel, kIneRows));
        const std::string text = log.Text();
        // An empty list logs no item line. Otherwise the first item is looked for:
        // "au2406,sc2406C500" gives au2406, and when there is no comma find returns npos, so
        // substr takes the whole text.
        EXPECT_EQ(c.insts[0] == '\0' ? 0 : 1,
                  vexotest::CountLines(
                      text, "shfeInstCount[9] ineInstCount[4] listen_insts[" +
                                std::string(c.insts).substr(0, std::string(c.insts).find(',')) + "]"));
    }
}

TEST_F(SubscriptionTest, RepeatedItemSubscribesTheRowTwice) {
    // SHFE_4PS holds the same ids, so it is switched off to keep the line counts below to a single
    // feed.
    m_impl->m_u50ConfigInfo.enabled_mask.enabled_mask = 0x01;
    SetChannel(2, "au2406,au2406", false);
    LogCapture log(15);
    m_impl->_ContractSubscribeManager(2);
    // au2406 is row 4, word address 256; the word becomes bits 31 and 2.
    EXPECT_EQ(4, vexotest::CountLines(log.Text(), "subscribe au2406 256 2147483652"));
    EXPECT_EQ(2, vexotest::CountLines(log.Text(), "listen_insts[au2406]"));
}

TEST_F(SubscriptionTest, WritesChannelAndValidBitsAndLogsTheWordInDecimal) {
    struct Case {
        const char* id;
        uint32_t expected;
    };
    // Channel 3 is 1 << 3 = 8, and with the valid bit that makes 0x80000008. The id cuTAS2407
    // additionally gets bit 30, giving 0xC0000008.
    const Case cases[] = {{"al2407", 0x80000008u}, {"cuTAS2407", 0xC0000008u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Fresh();
        m_impl->m_u50ConfigInfo.enabled_mask.enabled_mask = 0x01;
        // With a count of 8, row 7 is the last one scanned. It replaces the id the fixture stored
        // there, and its word 0 is at address 7 * 64 = 448.
        m_card->SetReg(SHFE_INST_CNT, 8);
        StoreCardRow(SHFE_2PS, 7, MakeRow(c.id, 300));
        SetChannel(3, c.id, false);
        LogCapture log(15);
        m_impl->_ContractSubscribeManager(3);
        const std::string line = std::string("subscribe ") + c.id + " 448 " + std::to_string(c.expected);
        EXPECT_EQ(2, vexotest::CountLines(log.Text(), line)) << "the value written and the value read back";
        EXPECT_EQ(c.expected, m_card->ContractRow(SHFE_2PS, 7).config);
        // The subscription word is kept in the host table as well, so host and card agree after a
        // subscribe.
        EXPECT_EQ(c.expected, Table(SHFE_2PS)[7].config);
    }
}

// Subscribing starts by removing the channel from the rows that carry it. With an empty list
// nothing is added afterwards, so this removal can be observed alone.
TEST_F(SubscriptionTest, UnsubscribeClearsTheChannelBitAndZeroesAWordLeftWithTheValidBitOnly) {
    m_impl->m_u50ConfigInfo.enabled_mask.enabled_mask = 0x01;
    SInstTableType only = MakeRow("cu2401", 100);
    only.config = 0x80000008u;  // channel 3 alone
    SInstTableType shared = MakeRow("cu2402", 102);
    shared.config = 0x80000028u;  // channels 3 and 5
    StoreCardRow(SHFE_2PS, 0, only);
    StoreCardRow(SHFE_2PS, 2, shared);
    SetChannel(3, "", false);

    const ContractTableRegs& regs = CONTRACT_TABLE_REGS[SHFE_2PS];
    LogCapture log(15);
    m_card->RecordAccesses(true);
    m_impl->_ContractSubscribeManager(3);
    m_card->RecordAccesses(false);

    std::vector<vexosim::Card::RegAccess> writes;
    // Reads and writes to other registers are mixed into the recording; keeping just the two table
    // write registers makes the positions below meaningful.
    for (const auto& a : m_card->Accesses()) {
        if (a.write && (a.reg == regs.writeData || a.reg == regs.writeAddr)) writes.push_back(a);
    }
    ASSERT_GE(writes.size(), 3u);
    // The order for row 0: the word without channel 3 is 0x80000000 and goes to the data register;
    // since only the valid bit is left, 0 is then put over it; the address write comes last and
    // stores the 0. If the address came between the two data writes, the card would keep
    // 0x80000000.
    EXPECT_EQ(0x80000000u, writes[0].value);
    EXPECT_EQ(regs.writeData, writes[1].reg);
    EXPECT_EQ(0u, writes[1].value);
    EXPECT_EQ(regs.writeAddr, writes[2].reg);
    EXPECT_EQ(0u, writes[2].value);

    EXPECT_EQ(0u, m_card->ContractRow(SHFE_2PS, 0).config);
    // 0x80000028 without bit 3 is 0x80000020. Channel 5 still uses the row, so the valid bit
    // stays.
    EXPECT_EQ(0x80000020u, m_card->ContractRow(SHFE_2PS, 2).config);
    // The host rows become copies of the card rows as read, word 0 included.
    EXPECT_TRUE(SameRow(only, Table(SHFE_2PS)[0]));
    // The host row therefore still shows the channel 3 bit that the card no longer has: the copy
    // is taken before the bit is cleared.
    EXPECT_TRUE(SameRow(shared, Table(SHFE_2PS)[2]));
    EXPECT_EQ(0, vexotest::CountLines(log.Text(), "listen_insts["));
    // This needle would also match inside the word "unsubscribe", so it shows that clearing a
    // channel writes no such line either.
    EXPECT_EQ(0, vexotest::CountLines(log.Text(), "subscribe "));
}

// The enabled mask limits subscribing but not clearing. Without that, a feed switched off between
// two runs would keep sending to the channel through bits left on the card.
TEST_F(SubscriptionTest, DisabledFeedIsUnsubscribedButNeverSubscribed) {
    m_impl->m_u50ConfigInfo.enabled_mask.enabled_mask = 0x01;  // shfe2ps only
    SInstTableType row = MakeRow("sc2406", 200);
    row.config = 0x80000010u;  // channel 4, from an earlier bring-up
    StoreCardRow(INE_2PS, 0, row);
    SetChannel(4, "all", true);
    m_impl->_ContractSubscribeManager(4);
    EXPECT_EQ(0u, m_card->ContractRow(INE_2PS, 0).config);
    EXPECT_TRUE(Subscribed(INE_2PS, 4, kIneRows).empty());
    EXPECT_TRUE(Subscribed(SHFE_4PS, 4, kShfeRows).empty());
    // A set size can stand in for a row count here because the nine ids differ from each other,
    // the empty one included.
    EXPECT_EQ(static_cast<size_t>(kShfeRows), Subscribed(SHFE_2PS, 4, kShfeRows).size());
}

TEST_F(SubscriptionTest, CountRegistersAboveTheTableSizeAreClamped) {
    m_impl->m_u50ConfigInfo.enabled_mask.enabled_mask = 0x05;
    m_card->SetReg(SHFE_INST_CNT, 20000);
    m_card->SetReg(INE_INST_CNT, 5000);
    // The ids sit in the very last rows, 16383 and 4095. They are found only if the clamped scan
    // goes right up to the table end, so a limit that is one too low fails the test.
    StoreCardRow(SHFE_2PS, SHFE_MAX_CNT - 1, MakeRow("zn2412", 400));
    StoreCardRow(INE_2PS, INE_MAX_CNT - 1, MakeRow("bc2412", 401));
    SetChannel(1, "zn2412,bc2412", false);
    LogCapture log(15);
    m_impl->_ContractSubscribeManager(1);
    const std::string text = log.Text();
    EXPECT_EQ(1, vexotest::CountLines(text, "if shfeInstCount > 16384, set shfeInstCount = 16384."));
    EXPECT_EQ(1, vexotest::CountLines(text, "if ineInstCount > 4096, set ineInstCount = 4096."));
    EXPECT_EQ(1, vexotest::CountLines(text, "shfeInstCount[16384] ineInstCount[4096] listen_insts[zn2412]"));
    EXPECT_EQ(0x80000002u, m_card->ContractRow(SHFE_2PS, SHFE_MAX_CNT - 1).config);
    EXPECT_EQ(0x80000002u, m_card->ContractRow(INE_2PS, INE_MAX_CNT - 1).config);
}

// ---- instrument static-information file -------------------------------------------

int64_t WallNs(int year, int month, int day, int hour, int minute) {
    // tm counts years from 1900 and months from 0. timegm takes the fields as UTC, which agrees
    // with the time zone set at the top. The result is in nanoseconds since the epoch, the unit
    // the virtual clock is given.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<int64_t>(timegm(&t)) * 1000000000LL;
}

// Removes the named files on entry and on exit, whatever they are.
class TmpFiles {
  public:
    // Clearing on entry removes leftovers of an interrupted run. The destructor also runs when a
    // failed ASSERT returns early from the test. Declare it before creating anything at the names.
    explicit TmpFiles(std::vector<std::string> names) : m_names(std::move(names)) { Remove(); }
    ~TmpFiles() { Remove(); }

  private:
    void Remove() {
        for (const std::string& n : m_names) {
            // unlink removes a file or the link itself, not the link's target. It fails on a
            // directory, and rmdir then removes that if it is empty. For an absent name both calls
            // fail, which is ignored.
            if (unlink(n.c_str()) != 0) rmdir(n.c_str());
        }
    }
    std::vector<std::string> m_names;
};

// Twelve columns, matching the twelve fields of each expected row. This is a char array, so
// joining it with a literal needs a std::string on one side.
const char kHeader[] =
    "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
    "vol_multiple,upper_limit_price,lower_limit_price\n";

// Adds nothing to the base fixture; it groups the file tests under their own name and starts them
// without any rows on the card.
class StaticInfoFileTest : public ContractTableTest {};

TEST_F(StaticInfoFileTest, NamesTheFileByDateAndHalfOfTheDay) {
    struct Case {
        int hour, minute;
        const char* name;
    };
    // Each test uses its own dates, so that parallel runs never share a file.
    const Case cases[] = {{16, 59, "/tmp/.shfe_20310114_am"},
                          {17, 0, "/tmp/.shfe_20310114_pm"},
                          {0, 0, "/tmp/.shfe_20310114_am"},
                          {23, 59, "/tmp/.shfe_20310114_pm"}};
    TmpFiles files({"/tmp/.shfe_20310114_am", "/tmp/.shfe_20310114_pm"});
    // One row and one finished feed are the least needed to get a file: with both counts at zero
    // none is written.
    m_card->SetReg(SHFE_INST_CNT, 1);
    m_impl->m_finishedMask.enabled_mask = 0x01;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" at ") + std::to_string(c.hour) + ":" + std::to_string(c.minute));
        // Names recur among the cases, so the file of an earlier case would satisfy stat even if
        // this call wrote nothing.
        unlink(c.name);
        // The switch from am to pm is at 17:00, not noon: 16:59 still gives am. The scope ends
        // with each pass, so the next case sets its own time.
        vexotest::VirtualClockScope clock(WallNs(2031, 1, 14, c.hour, c.minute));
        EXPECT_EQ(0, m_impl->_InstStaticInfoWriteFile());
        struct stat st;
        ASSERT_EQ(0, stat(c.name, &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);
    }
}

TEST_F(StaticInfoFileTest, GoesToTheDirectoryTheConfigurationNames) {
    vexotest::TempDir dir;
    struct Case {
        std::string directory;  // contract_index_path
        std::string name;       // where the file goes; empty: nowhere
    };
    const Case cases[] = {
        {"", "/tmp/.shfe_20310122_am"},
        {dir.path(), dir.File(".shfe_20310122_am")},
        {dir.path() + "/", dir.File(".shfe_20310122_am")},
        {dir.File("absent"), ""},
    };
    TmpFiles files({"/tmp/.shfe_20310122_am"});
    vexotest::VirtualClockScope clock(WallNs(2031, 1, 22, 9, 30));
    Table(SHFE_2PS)[0] = MakeRow("cu2401");
    m_card->SetReg(SHFE_INST_CNT, 1);
    m_impl->m_finishedMask.enabled_mask = 0x01;
    for (const Case& c : cases) {
        SCOPED_TRACE("contract_index_path = " + c.directory);
        // Both places are emptied before every case, so whichever file exists afterwards was
        // written by this call.
        unlink("/tmp/.shfe_20310122_am");
        unlink(dir.File(".shfe_20310122_am").c_str());
        m_impl->m_u50ConfigInfo.contract_index_path = c.directory;
        LogCapture log(LOG_WARNING);
        const int32_t nRet = m_impl->_InstStaticInfoWriteFile();
        struct stat st;
        if (c.name.empty()) {
            // A missing directory is an error, with no fallback to /tmp; the check on the other
            // place at the end of the loop confirms that.
            EXPECT_EQ(-1, nRet);
            EXPECT_EQ(1, vexotest::CountLines(log.Text(), "open contract index file failed " + c.directory +
                                                              "/.shfe_20310122_am: no new file in " +
                                                              c.directory + "/: No such file or directory"))
                << log.Text();
            EXPECT_NE(0, lstat(c.directory.c_str(), &st)) << "the directory is not made";
        } else {
            EXPECT_EQ(0, nRet);
            ASSERT_EQ(0, stat(c.name.c_str(), &st));
            EXPECT_EQ(0644u, st.st_mode & 0777);
            EXPECT_EQ(std::string(kHeader) + "0,cu2401,0,0,0,0,0,0,0,0,0,0\n",
                      vexotest::ReadTextFile(c.name));
        }
        // Only the one file: the other place holds none.
        const std::string other =
            c.directory.empty() ? dir.File(".shfe_20310122_am") : "/tmp/.shfe_20310122_am";
        EXPECT_NE(0, lstat(other.c_str(), &st)) << other;
    }
    // The temporary directory goes away when the test body returns, before TearDown runs, so its
    // path is taken out of the configuration first.
    m_impl->m_u50ConfigInfo.contract_index_path.clear();
}

TEST_F(StaticInfoFileTest, WritesTheFinishedTableOfEachExchangeUpToTheCardCount) {
    struct Case {
        const char* name;
        // A bit per feed that has finished loading, in the same order as the enabled mask. When
        // both feeds of an exchange are finished, the 4ps table is the one written. The SHFE rows
        // come before the INE rows, and contract_no restarts at 0 for each exchange.
        uint8_t finished;
        uint32_t shfeCount, ineCount;
        std::string body;
    };
    const Case cases[] = {
        {"shfe2ps only", 0x01, 3, 0,
         "0,cu2401,0,0,0,0,0,0,0,0,0,0\n1,,0,0,0,0,0,0,0,0,0,0\n2,cu2403,0,0,0,0,0,0,0,0,0,0\n"},
        {"both exchanges", 0x05, 2, 2,
         "0,cu2401,0,0,0,0,0,0,0,0,0,0\n1,,0,0,0,0,0,0,0,0,0,0\n0,sc2401,0,0,0,0,0,0,0,0,0,0\n1,,0,0,0,0,0,0,"
         "0,0,0,0\n"},
        {"4ps before 2ps", 0x0F, 1, 1, "0,cu4ps,0,0,0,0,0,0,0,0,0,0\n0,sc4ps,0,0,0,0,0,0,0,0,0,0\n"},
        {"an unfinished exchange writes no rows", 0x04, 3, 1, "0,sc2401,0,0,0,0,0,0,0,0,0,0\n"},
    };
    const std::string name = "/tmp/.shfe_20310215_am";
    TmpFiles files({name});
    vexotest::VirtualClockScope clock(WallNs(2031, 2, 15, 9, 30));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Rows are placed in the host tables only, while the number of rows comes from the card's
        // registers. Row 1 is left empty and must still be written, as "1,,0,...", so a gap does
        // not shift later numbers or end the output.
        Table(SHFE_2PS)[0] = MakeRow("cu2401");
        Table(SHFE_2PS)[2] = MakeRow("cu2403");
        Table(SHFE_4PS)[0] = MakeRow("cu4ps");
        Table(INE_2PS)[0] = MakeRow("sc2401");
        Table(INE_4PS)[0] = MakeRow("sc4ps");
        m_impl->m_finishedMask.enabled_mask = c.finished;
        m_card->SetReg(SHFE_INST_CNT, c.shfeCount);
        m_card->SetReg(INE_INST_CNT, c.ineCount);
        EXPECT_EQ(0, m_impl->_InstStaticInfoWriteFile());
        // Compares the complete file. The cases share one name, so rows remaining from the
        // previous case would show up as a difference.
        EXPECT_EQ(kHeader + c.body, vexotest::ReadTextFile(name));
    }
}

TEST_F(StaticInfoFileTest, WritesEveryFieldOfARow) {
    const std::string name = "/tmp/.shfe_20310316_pm";
    TmpFiles files({name});
    vexotest::VirtualClockScope clock(WallNs(2031, 3, 16, 20, 15));
    SInstTableType row = MakeRow("au2406");
    row.change_no = 5;
    row.open_interest = 120;
    row.last_price = 456;
    row.price_tick = 2;
    row.vol_multiple = 10;
    row.upper_limit_price = 500;
    row.lower_limit_price = 400;
    Table(SHFE_2PS)[7] = row;
    SInstTableType big = MakeRow("cu2412");
    // Values that do not fit a narrower or wrongly signed type: 5000000000 needs more than 32
    // bits, 4000000000 is above the signed 32-bit maximum of 2147483647, and the last price is
    // negative.
    big.open_interest = 5000000000ULL;
    big.turnover = 123456789012ULL;
    big.last_price = -160;
    big.change_no = 4000000000u;
    Table(SHFE_2PS)[8] = big;
    m_impl->m_finishedMask.enabled_mask = 0x01;
    // A count of 9 makes row 8 the last one written; with 8 the second expected line would be
    // missing.
    m_card->SetReg(SHFE_INST_CNT, 9);
    ASSERT_EQ(0, m_impl->_InstStaticInfoWriteFile());
    const std::string text = vexotest::ReadTextFile(name);
    EXPECT_EQ(1, vexotest::CountLines(text, "7,au2406,5,120,456,0,0,2,0,10,500,400"));
    EXPECT_EQ(1, vexotest::CountLines(text, "8,cu2412,4000000000,5000000000,-160,123456789012,0,0,0,0,0,0"));
}

TEST_F(StaticInfoFileTest, BothCountsZeroLeavesAnEarlierFileUntouched) {
    const std::string name = "/tmp/.shfe_20310417_am";
    TmpFiles files({name});
    vexotest::VirtualClockScope clock(WallNs(2031, 4, 17, 8, 0));
    ASSERT_TRUE(vexotest::WriteTextFile(name, "earlier\n"));
    // Both exchanges count as finished, so the zero counts are the reason nothing is written. The
    // count registers are not set in this test.
    m_impl->m_finishedMask.enabled_mask = 0x05;
    LogCapture log(15);
    EXPECT_EQ(-1, m_impl->_InstStaticInfoWriteFile());
    EXPECT_EQ("earlier\n", vexotest::ReadTextFile(name));
    EXPECT_EQ(1, vexotest::CountLines(
                     log.Text(), "shfeInstCount:0, ineInstCount:0, not write contract index file " + name));
}

TEST_F(StaticInfoFileTest, CountRegistersAboveTheTableSizeStopAtTheTableEnd) {
    const std::string name = "/tmp/.shfe_20310518_am";
    TmpFiles files({name});
    vexotest::VirtualClockScope clock(WallNs(2031, 5, 18, 10, 0));
    Table(SHFE_2PS)[SHFE_MAX_CNT - 1] = MakeRow("lastshfe");
    Table(INE_2PS)[INE_MAX_CNT - 1] = MakeRow("lastine");
    m_impl->m_finishedMask.enabled_mask = 0x05;
    // The largest 32-bit value: it must be treated and logged as 4294967295, since as a signed
    // number it would be -1 and pass a plain upper-limit check. The INE count is just one above
    // its limit.
    m_card->SetReg(SHFE_INST_CNT, 0xFFFFFFFFu);
    m_card->SetReg(INE_INST_CNT, INE_MAX_CNT + 1);
    LogCapture log(LOG_WARNING);
    // Too high a count gives a warning, not a failure: the file is still written, cut off at the
    // table size.
    ASSERT_EQ(0, m_impl->_InstStaticInfoWriteFile());
    EXPECT_EQ(1,
              vexotest::CountLines(log.Text(),
                                   "[_InstStaticInfoWriteFile]shfeInstCount:4294967295 above the table size, "
                                   "16384 rows written"));
    EXPECT_EQ(1,
              vexotest::CountLines(log.Text(),
                                   "[_InstStaticInfoWriteFile]ineInstCount:4097 above the table size, 4096 "
                                   "rows written"));
    const std::string text = vexotest::ReadTextFile(name);
    // The header, 16384 SHFE rows and 4096 INE rows make 20481 lines. Empty rows have their commas
    // too, so they are counted.
    EXPECT_EQ(1 + SHFE_MAX_CNT + INE_MAX_CNT, vexotest::CountLines(text, ","));
    EXPECT_EQ(1, vexotest::CountLines(text, "16383,lastshfe,"));
    EXPECT_EQ(1, vexotest::CountLines(text, "4095,lastine,"));
}

TEST_F(StaticInfoFileTest, LinkPlantedAtTheNameIsReplacedNotFollowed) {
    const std::string name = "/tmp/.shfe_20310619_pm";
    TmpFiles files({name});
    vexotest::TempDir dir;
    const std::string canary = dir.File("canary");
    ASSERT_TRUE(vexotest::WriteTextFile(canary, "canary\n"));
    // symlink fails if the name already exists, which is why TmpFiles clears it beforehand.
    ASSERT_EQ(0, symlink(canary.c_str(), name.c_str()));
    vexotest::VirtualClockScope clock(WallNs(2031, 6, 19, 18, 0));
    Table(SHFE_2PS)[0] = MakeRow("cu2401");
    m_impl->m_finishedMask.enabled_mask = 0x01;
    m_card->SetReg(SHFE_INST_CNT, 1);

    EXPECT_EQ(0, m_impl->_InstStaticInfoWriteFile());
    // Opening the name for writing would have followed the link and changed this file instead.
    EXPECT_EQ("canary\n", vexotest::ReadTextFile(canary));
    struct stat st;
    // lstat examines the name itself. stat would follow a surviving link to the canary, also a
    // regular file, and the check would pass wrongly.
    ASSERT_EQ(0, lstat(name.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(std::string(kHeader) + "0,cu2401,0,0,0,0,0,0,0,0,0,0\n", vexotest::ReadTextFile(name));
}

// Lowers the descriptor limit to the lowest free descriptor, so that the
// next open fails; the limit is put back on destruction.
class NoFreeDescriptor {
  public:
    NoFreeDescriptor() {
        // dup returns the lowest unused descriptor number, so every number below it is taken. It
        // is closed at once, as only the number is needed.
        const int lowestFree = dup(STDIN_FILENO);
        if (lowestFree >= 0) close(lowestFree);
        m_ok = lowestFree >= 0 && getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
        struct rlimit lowered = m_saved;
        // The limit is one more than the highest number that may be handed out. If 7 is the lowest
        // free one, a limit of 7 allows 0 to 6, all in use. Files already open keep working. Only
        // the soft limit is changed, so it can be raised again without privileges.
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        m_ok = m_ok && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptor() {
        // Only when the lowering took place is there something to undo; otherwise m_saved may hold
        // no real limit.
        if (m_ok) setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool ok() const { return m_ok; }

  private:
    struct rlimit m_saved {};
    bool m_ok = false;
};

TEST_F(StaticInfoFileTest, FileThatCannotBeCompletedIsReportedAndLeavesTheNameAlone) {
    struct Case {
        const char* what;
        int day;
        bool noDescriptor;
        bool directoryAtName;
        // Format string for the expected log text; the first %s is the file name and the second
        // the directory.
        const char* line;
    };
    const Case cases[] = {
        {"no descriptor for the temporary file", 20, true, false,
         "open contract index file failed %s: no new file in %s/: Too many open files"},
        {"a directory holds the name", 21, false, true,
         "write contract index file failed %s: it cannot replace what is at that name: Is a directory"},
    };
    vexotest::TempDir dir;
    m_impl->m_u50ConfigInfo.contract_index_path = dir.path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer runtime needs descriptors of its own (it probes memory
        // through a pipe) and misreports with none left; the normal build runs this case.
        if (c.noDescriptor) continue;
#endif
        // The day is part of the name, so the cases do not meet at one file although they share a
        // directory and an API object.
        const std::string name = dir.File(".shfe_203107" + std::to_string(c.day) + "_am");
        vexotest::VirtualClockScope clock(WallNs(2031, 7, c.day, 9, 0));
        Table(SHFE_2PS)[0] = MakeRow("cu2401");
        m_impl->m_finishedMask.enabled_mask = 0x01;
        m_card->SetReg(SHFE_INST_CNT, 1);
        if (c.directoryAtName) {
            ASSERT_EQ(0, mkdir(name.c_str(), 0700));
        }
        LogCapture log(LOG_WARNING);
        // The log opens its file at the first line; it must not need a descriptor later.
        CCommonLog::GetInstance().WriteLog(LOG_WARNING, "%s", "log file opened");
        int32_t nRet = 0;
        if (c.noDescriptor) {
            // The inner block ends the lowered limit right after the call. The log text and the
            // file status are then read with descriptors available again.
            NoFreeDescriptor limit;
            ASSERT_TRUE(limit.ok());
            nRet = m_impl->_InstStaticInfoWriteFile();
        } else {
            nRet = m_impl->_InstStaticInfoWriteFile();
        }
        EXPECT_EQ(-1, nRet);
        char line[512];
        // The second case's format has one %s; the surplus argument is ignored, as C defines for
        // the printf family.
        snprintf(line, sizeof line, c.line, name.c_str(), dir.path().c_str());
        EXPECT_EQ(1, vexotest::CountLines(log.Text(), std::string("[_InstStaticInfoWriteFile]") + line))
            << log.Text();
        struct stat st;
        if (c.directoryAtName) {
            ASSERT_EQ(0, lstat(name.c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            // A failed write must leave nothing at the name, not even an empty or partial file.
            EXPECT_NE(0, lstat(name.c_str(), &st));
        }
    }
    m_impl->m_u50ConfigInfo.contract_index_path.clear();
}

}  // namespace
