// MDQP decoding into the instrument tables and the end of a feed's snapshot,
// driven through _ParseMdqp with messages in exact-size heap buffers. The
// once-only warnings are process-wide: only the tests that name them reach
// their thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/MdqpFuzz.h"
#include "sim/Exchange.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/ApiSupport.h"
#include "support/MdqpMessage.h"
#include "support/TestSupport.h"

namespace {

using vexotest::Api;
using vexotest::LogCapture;

using Bytes = std::vector<uint8_t>;

// Indexed by feed, so the order must match EMDQPDataType. The four ports differ and none is 0,
// because the decoder picks the feed by port and 0 stands for an untied feed.
const uint16_t kPort[FEED_COUNT] = {50000, 50001, 50002, 50003};
const double kNone = MDQP_NO_VALUE;

using Msg = vexotest::MdqpMessage;

// Clears the body first, so fields not set here are zero. An id longer than inst_id is cut to the
// field's size, and one that fills it leaves no terminating zero, which is how the long-id test
// gets an unterminated name.
inst_info_t Info(int32_t instNo, const std::string& id, double tick = 0.5, double codec = kNone) {
    inst_info_t b;
    memset(&b, 0, sizeof b);
    memcpy(b.inst_id, id.data(), std::min(id.size(), sizeof b.inst_id));
    b.volume_multiple = 10;
    b.price_tick = tick;
    b.codec_price = codec;
    b.inst_no = instNo;
    return b;
}

// Prices not given are set to the no-value marker rather than left at zero, so a test sees a
// stored price only where it supplies one. Open interest is a plain 0, and the remaining fields
// stay zero from the memset.
deal_info_t Deal(int32_t instNo, double last) {
    deal_info_t b;
    memset(&b, 0, sizeof b);
    b.inst_no = instNo;
    b.last_price = last;
    b.turnover = kNone;
    b.open_interest = 0;
    b.highest_price = kNone;
    b.lowest_price = kNone;
    b.upper_limit_price = kNone;
    b.lower_limit_price = kNone;
    return b;
}

// Takes the price in whole units, while the table holds hundredths: 105.00 is read back as 10500.
price_detail_t Level(int32_t instNo, char direction, double price, int32_t volume) {
    price_detail_t b;
    b.inst_no = instNo;
    b.direction = direction;
    b.price = price;
    b.volume = volume;
    return b;
}

// The two volumes are fixed and different, so swapping bid and ask in the decoder would show.
order_statistics_info_t Stats(int32_t instNo, double bidAmount, double askAmount) {
    order_statistics_info_t b;
    b.inst_no = instNo;
    b.bid_volume = 7;
    b.bid_amount = bidAmount;
    b.ask_volume = 8;
    b.ask_amount = askAmount;
    return b;
}

// The register access is process-wide and opened once: opening it again
// would not release the previous mapping.
void OpenRegisterAccess() {
    // The static initialiser runs Init on the first call only. Later calls just check the stored
    // result again, so tests may call this after each power cycle.
    static const int32_t rc = CDrvRegEnyx::GetInstance().Init(0, CORE_ID);
    ASSERT_EQ(0, rc);
}

// Gives each test a power-cycled card and a new decoder object with its ports tied. Tests that
// loop over cases replace m_api with Fresh() themselves, since SetUp runs once per test and not
// once per case.
class MdqpDecoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_card = &vexosim::GetCard(0);
        m_card->PowerCycle();
        OpenRegisterAccess();
        m_api = Fresh();
    }
    // An object whose four feeds are tied to their ports.
    static Api Fresh() {
        Api api(static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi()));
        api->m_u50ConfigInfo.Reset();
        api->m_u50ConfigInfo.log_level = static_cast<ELOGLEVEL>(15);
        // _ParseMdqp finds the feed by comparing the port with these values. An object without
        // them would ignore every message the tests send.
        for (int f = 0; f < FEED_COUNT; ++f) api->FeedPort(f) = kPort[f];
        return api;
    }
    // Decodes from a heap buffer of exactly the message's size.
    int32_t Parse(const Bytes& msg, EMDQPDataType feed = SHFE_2PS) {
        // Sends on the feed's original port from kPort, whatever the object has tied now. After a
        // feed has ended, the same call therefore reaches an untied port and returns -1.
        return ParseOn(*m_api, msg, kPort[feed]);
    }
    static int32_t ParseOn(CVexoShfeMdApiImpl& api, const Bytes& msg, uint16_t port) {
        // The copy has no spare capacity behind it, unlike a vector may have, so a read past the
        // message leaves the allocation and a memory checker can report it.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[msg.size()]);
        memcpy(exact.get(), msg.data(), msg.size());
        return CVexoShfeMdApiImpl::_ParseMdqp(reinterpret_cast<mdqp_t*>(exact.get()), port, api);
    }
    // The reference points into the current m_api's table, so take it after any m_api = Fresh()
    // and do not keep it across one.
    SInstTableType& Row(int32_t instNo, EMDQPDataType feed = SHFE_2PS) {
        return m_api->FeedTable(feed)[instNo];
    }

    vexosim::Card* m_card = nullptr;
    Api m_api;
};

// A field is visited only if its offset is below the message's length word. That word leaves out
// the 8-byte header, so a field starting at offset length, eight bytes before the end, is skipped
// even though it fits.
TEST_F(MdqpDecoderTest, DoesNotVisitAFieldThatStartsInTheLastEightBytes) {
    struct Placement {
        const char* name;
        size_t padBody;
        size_t trailing;
        bool decoded;
    };
    // The second row has one byte less before the packet field and one more after it. The total
    // length stays the same and only the field's offset moves, from length to length - 1.
    const Placement placements[] = {
        {"packet field at offset length", 20, 0, false},
        {"packet field one byte earlier", 19, 1, true},
    };
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.name);
        // The skipped case expects 0 in the register, so nothing written earlier may remain there
        // when a case starts.
        m_card->PowerCycle();
        OpenRegisterAccess();
        Parse(Msg().Pad(p.padBody).PacketNo(77).Raw(Bytes(p.trailing, 0)).Done());
        EXPECT_EQ(p.decoded ? 77u : 0u, m_card->WrittenReg(SHFE_2PS_PKTNO_ADDR));
    }
}

TEST_F(MdqpDecoderTest, WritesEachPacketNumberToItsFeedsRegister) {
    // Listed in EMDQPDataType order, because the loop index serves both as the feed and as the
    // index of its register.
    const uint32_t regs[FEED_COUNT] = {SHFE_2PS_PKTNO_ADDR, SHFE_4PS_PKTNO_ADDR, INE_2PS_PKTNO_ADDR,
                                       INE_4PS_PKTNO_ADDR};
    for (int f = 0; f < FEED_COUNT; ++f) {
        SCOPED_TRACE(f);
        // The padding keeps the second packet field out of the last eight bytes. Without it that
        // field would not be visited and the register would hold 100 + f.
        Parse(Msg().PacketNo(100 + f).PacketNo(200 + f).Pad(8).Done(), static_cast<EMDQPDataType>(f));
        EXPECT_EQ(static_cast<uint32_t>(200 + f), m_card->WrittenReg(regs[f])) << "the last one stands";
    }
}

TEST_F(MdqpDecoderTest, FillsBookLevelsInTheOrderARunSendsThem) {
    Parse(Msg()
              .Body(FIELD_ID_PRICE_DETAIL, Level(3, DIRECTION_BUY, 105.00, 1))
              .Body(FIELD_ID_PRICE_DETAIL, Level(3, DIRECTION_BUY, 104.50, 2))
              .Body(FIELD_ID_PRICE_DETAIL, Level(3, DIRECTION_BUY, 104.00, 3))
              .Body(FIELD_ID_PRICE_DETAIL, Level(3, DIRECTION_SELL, 105.50, 4))
              .Body(FIELD_ID_PRICE_DETAIL, Level(3, DIRECTION_SELL, 106.00, 5))
              .Pad(4)
              .Done());
    const SInstTableType& r = Row(3);
    EXPECT_EQ(10500, r.bid1_price);
    EXPECT_EQ(10450, r.bid2_price);
    EXPECT_EQ(10400, r.bid3_price);
    EXPECT_EQ(0, r.bid4_price);
    EXPECT_EQ(0, r.bid5_price);
    EXPECT_EQ(1u, r.bid1_vol);
    EXPECT_EQ(3u, r.bid3_vol);
    EXPECT_EQ(10550, r.ask1_price);
    EXPECT_EQ(10600, r.ask2_price);
    EXPECT_EQ(5u, r.ask2_vol);
    EXPECT_EQ(0, r.ask3_price);
}

// A level replaces what it lands on and nothing is moved down. With 104 and 103 held, a buy at 106
// finds 10400 at level 1 not better, overwrites it, and leaves 10300 at level 2, so 104 is lost.
TEST_F(MdqpDecoderTest, PlacesLevelsWithoutShiftingAndStartsAFreshBookPerRun) {
    struct Run {
        const char* name;
        std::vector<std::vector<price_detail_t>> runs;  // each run its own message
        int32_t bids[5];
        int32_t asks[5];
    };
    // In the first case the buy at 100 is worse than levels 1 to 4 (10500 to 10200). Level 5 is
    // the fallback and is taken without comparing prices, so 10100 becomes 10000.
    const Run cases[] = {
        {"a sixth buy level below five overwrites level 5",
         {{Level(1, '0', 105, 1), Level(1, '0', 104, 1), Level(1, '0', 103, 1), Level(1, '0', 102, 1),
           Level(1, '0', 101, 1), Level(1, '0', 100, 1)}},
         {10500, 10400, 10300, 10200, 10000},
         {0, 0, 0, 0, 0}},
        {"a buy level above level 1 overwrites level 1",
         {{Level(1, '0', 104, 1), Level(1, '0', 103, 1), Level(1, '0', 106, 1)}},
         {10600, 10300, 0, 0, 0},
         {0, 0, 0, 0, 0}},
        {"a second run in a later message clears the old book",
         {{Level(1, '0', 104, 1), Level(1, '0', 103, 1), Level(1, '1', 105, 1)}, {Level(1, '0', 99, 1)}},
         {9900, 0, 0, 0, 0},
         {0, 0, 0, 0, 0}},
        {"a sell level below level 1 overwrites level 1",
         {{Level(1, '1', 105, 1), Level(1, '1', 106, 1), Level(1, '1', 104, 1)}},
         {0, 0, 0, 0, 0},
         {10400, 10600, 0, 0, 0}},
        {"a level of another direction changes nothing",
         {{Level(1, '0', 104, 1), Level(1, '7', 105, 1)}},
         {10400, 0, 0, 0, 0},
         {0, 0, 0, 0, 0}},
    };
    for (const Run& c : cases) {
        SCOPED_TRACE(c.name);
        m_api = Fresh();
        for (const auto& run : c.runs) {
            // Each run gets its own message because the first price field of a message starts a
            // new run. Put into one message, the runs would join and the old book would not be
            // cleared.
            Msg m;
            for (const price_detail_t& l : run) m.Body(FIELD_ID_PRICE_DETAIL, l);
            Parse(m.Pad(4).Done());
        }
        const SInstTableType& r = Row(1);
        EXPECT_EQ(
            std::vector<int32_t>(c.bids, c.bids + 5),
            std::vector<int32_t>({r.bid1_price, r.bid2_price, r.bid3_price, r.bid4_price, r.bid5_price}));
        EXPECT_EQ(
            std::vector<int32_t>(c.asks, c.asks + 5),
            std::vector<int32_t>({r.ask1_price, r.ask2_price, r.ask3_price, r.ask4_price, r.ask5_price}));
    }
}

// The placement rule written out plainly, as a model for random runs.
struct ModelBook {
    int32_t price[2][5] = {};
    int32_t volume[2][5] = {};
    void Place(char direction, int32_t price_, int32_t volume_, bool first) {
        // The first level of a run clears both sides of its instrument. This comes before the
        // direction check, so a level of unknown direction still empties the book when it opens a
        // run.
        if (first) *this = ModelBook();
        if (direction != DIRECTION_BUY && direction != DIRECTION_SELL) return;
        const int side = direction == DIRECTION_BUY ? 0 : 1;
        // Level 5 is the default when none of the first four matches; its old content is never
        // looked at.
        int level = 4;
        for (int k = 0; k < 4; ++k) {
            const int32_t held = price[side][k];
            // Zero or a negative price counts as an empty place, so a stored price of -50 is
            // overwritten by the next level on that side. An equal price also matches, so a repeat
            // replaces its own level's volume instead of taking the next level.
            if (held <= 0 || (side == 0 ? held <= price_ : held >= price_)) {
                level = k;
                break;
            }
        }
        price[side][level] = price_;
        volume[side][level] = volume_;
    }
};

// Builds one message per round, feeding each price level to the decoder and to the model, and
// compares the books after the whole message. The fixed seed makes a failing round repeatable.
TEST_F(MdqpDecoderTest, PlacesRandomRunsExactlyAsTheRuleSays) {
    vexosim::DetRng rng(2024);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        m_api = Fresh();
        ModelBook model[2];
        int32_t lastSent[2][2] = {{10000, 10000}, {10000, 10000}};
        Msg m;
        // No field comes before the first one, so a price level at the start of the message counts
        // as the start of a run.
        uint16_t prev = 0;
        const int fields = static_cast<int>(rng.Range(1, 40));
        for (int f = 0; f < fields; ++f) {
            // About one field in ten is a statistics field. It ends the current run, so the next
            // price level clears its instrument's book.
            if (rng.Range(0, 9) == 0) {
                m.Body(FIELD_ID_ORDER_STATISTICS, Stats(1, 0, 0));
                prev = FIELD_ID_ORDER_STATISTICS;
                continue;
            }
            const int inst = static_cast<int>(rng.Range(0, 1));
            const char dirs[] = {DIRECTION_BUY, DIRECTION_SELL, DIRECTION_BUY, DIRECTION_SELL, '7'};
            const char dir = dirs[rng.Range(0, 4)];
            // Mostly a ladder getting worse, else a repeat, a step back, zero or anything.
            const int side = dir == DIRECTION_BUY ? 0 : 1;
            // A reference, so the assignment further down moves the ladder of this instrument and
            // side. A level with direction '7' counts as the sell side here and moves that ladder
            // too.
            int32_t& last = lastSent[inst][side];
            const int32_t worse = side == 0 ? -50 : 50;
            const int64_t pick = rng.Range(0, 9);
            // Picks 0 to 4 and 9 keep this default, one step of 0.50 worse: from 10000 a buy goes
            // to 9950 and a sell to 10050.
            int32_t hundredths = last + worse;
            if (pick == 5) hundredths = last;
            if (pick == 6) hundredths = last - worse;
            if (pick == 7) hundredths = static_cast<int32_t>(rng.Range(-200, 20000));
            if (pick == 8) hundredths = 0;
            // A zero price is sent but not remembered, so the ladder goes on from the last real
            // price instead of from zero.
            if (pick != 8) last = hundredths;
            const int32_t volume = static_cast<int32_t>(rng.Range(1, 99));
            // The division may not give an exact double, so the decoder has to round back to the
            // same hundredths for the books to agree.
            m.Body(FIELD_ID_PRICE_DETAIL, Level(inst, dir, hundredths / 100.0, volume));
            // A run is decided by the preceding field alone, not by its instrument. If a new run
            // opens with instrument 0 and instrument 1 follows in it, only instrument 0 is cleared
            // and instrument 1 keeps its old levels.
            model[inst].Place(dir, hundredths, volume, prev != FIELD_ID_PRICE_DETAIL);
            prev = FIELD_ID_PRICE_DETAIL;
        }
        Parse(m.Pad(4).Done());
        for (int inst = 0; inst < 2; ++inst) {
            const SInstTableType& r = Row(inst);
            const int32_t got[2][5] = {
                {r.bid1_price, r.bid2_price, r.bid3_price, r.bid4_price, r.bid5_price},
                {r.ask1_price, r.ask2_price, r.ask3_price, r.ask4_price, r.ask5_price}};
            const uint32_t vol[2][5] = {{r.bid1_vol, r.bid2_vol, r.bid3_vol, r.bid4_vol, r.bid5_vol},
                                        {r.ask1_vol, r.ask2_vol, r.ask3_vol, r.ask4_vol, r.ask5_vol}};
            for (int side = 0; side < 2; ++side) {
                for (int k = 0; k < 5; ++k) {
                    ASSERT_EQ(model[inst].price[side][k], got[side][k])
                        << "inst " << inst << " side " << side << " level " << k + 1;
                    ASSERT_EQ(static_cast<uint32_t>(model[inst].volume[side][k]), vol[side][k]);
                }
            }
        }
    }
}

// The statistics field splits the price levels into two runs. The sell at 51 opens the second one
// and clears the whole book, so the buy levels 5000 and 4900 disappear although only a sell
// arrived.
TEST_F(MdqpDecoderTest, StartsANewRunAfterAnyOtherField) {
    Parse(Msg()
              .Body(FIELD_ID_PRICE_DETAIL, Level(2, DIRECTION_BUY, 50, 1))
              .Body(FIELD_ID_PRICE_DETAIL, Level(2, DIRECTION_BUY, 49, 1))
              .Body(FIELD_ID_ORDER_STATISTICS, Stats(2, 0, 0))
              .Body(FIELD_ID_PRICE_DETAIL, Level(2, DIRECTION_SELL, 51, 1))
              .Pad(4)
              .Done());
    EXPECT_EQ(0, Row(2).bid1_price);
    EXPECT_EQ(5100, Row(2).ask1_price);
}

// Uses the last price of a deal field to pin the conversion: multiply by 100, round halves away
// from zero, and clamp to the int32 range.
TEST_F(MdqpDecoderTest, ScalesToHundredthsHalfAwayFromZeroAndMapsNoValueToZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Scale {
        double value;
        int32_t price;  // last_price, with the no-value rule
    };
    // 12.345 becomes 1234.5 and rounds to 1235, while -12.345 goes to -1235. 1e12 is far out of
    // range and stops at the int32 maximum. Only the positive marker means no value; its negative
    // is an ordinary huge number and clamps to the minimum.
    const Scale cases[] = {
        {12.345, 1235},
        {12.344, 1234},
        {0.0, 0},
        {-0.0, 0},
        {0.005, 1},
        {-1.60, -160},
        {-12.345, -1235},
        {-0.004, 0},
        {kNone, 0},
        {inf, 0},
        {nan, 0},
        {1e12, 2147483647},
        {-1e12, -2147483647 - 1},
        {-kNone, -2147483647 - 1},
        {21474836.47, 2147483647},
    };
    for (const Scale& c : cases) {
        SCOPED_TRACE(c.value);
        Parse(Msg().Body(FIELD_ID_DEAL_INFO, Deal(4, c.value)).Pad(4).Done());
        EXPECT_EQ(c.price, Row(4).last_price);
    }
}

// Sends two deals and one statistics field in one message, so it also shows that each lands in the
// row of its own inst_no.
TEST_F(MdqpDecoderTest, StoresEveryDealAndStatisticsField) {
    deal_info_t d = Deal(6, 4321.5);
    d.volume = 12;
    d.turnover = 987654.321;
    d.open_interest = 1000.4;
    d.highest_price = 4400;
    d.lowest_price = 4300.01;
    d.upper_limit_price = 4700;
    d.lower_limit_price = 3900;
    d.open_price = 1;  // not stored
    d.update_mill_sec = 500;
    d.change_no = 31;
    deal_info_t d2 = Deal(7, kNone);
    d2.open_interest = 1000.5;
    Parse(Msg()
              .Body(FIELD_ID_DEAL_INFO, d)
              .Body(FIELD_ID_DEAL_INFO, d2)
              .Body(FIELD_ID_ORDER_STATISTICS, Stats(6, -1.605, kNone))
              .Pad(4)
              .Done());
    const SInstTableType& r = Row(6);
    EXPECT_EQ(432150, r.last_price);
    EXPECT_EQ(12u, r.volume);
    // 987654.321 becomes 98765432.1 hundredths and rounds down. The unary plus hands over a copy
    // of the value, because EXPECT_EQ takes its arguments by reference.
    EXPECT_EQ(98765432u, +r.turnover);
    EXPECT_EQ(1000u, +r.open_interest) << "rounded, not scaled";
    EXPECT_EQ(1001u, +Row(7).open_interest);
    EXPECT_EQ(0u, +Row(7).turnover);
    EXPECT_EQ(440000, r.high_price);
    EXPECT_EQ(430001, r.low_price);
    EXPECT_EQ(470000, r.upper_limit_price);
    EXPECT_EQ(390000, r.lower_limit_price);
    EXPECT_EQ(500u, r.update_mill_sec);
    EXPECT_EQ(31u, r.change_no);
    EXPECT_EQ(7u, r.bid_volume);
    // -1.605 is -160.5 hundredths, and the half rounds away from zero to -161.
    EXPECT_EQ(-161, +r.bid_amount);
    EXPECT_EQ(8u, r.ask_volume);
    EXPECT_EQ(0, +r.ask_amount);
    EXPECT_EQ(0u, m_api->m_u50InstCount.shfe_inst_cnt_2ps) << "deal fields do not count";
}

// Book levels follow a narrower rule than the last price. Infinity is not the marker, so here it
// clamps to the int32 maximum, whereas as a last price it becomes 0.
TEST_F(MdqpDecoderTest, TakesOnlyTheExactNoValueMarkerAsNoPriceForALevel) {
    const double inf = std::numeric_limits<double>::infinity();
    Parse(Msg()
              .Body(FIELD_ID_PRICE_DETAIL, Level(8, DIRECTION_BUY, kNone, 1))
              .Body(FIELD_ID_PRICE_DETAIL, Level(9, DIRECTION_SELL, inf, 1))
              .Pad(4)
              .Done());
    EXPECT_EQ(0, Row(8).bid1_price);
    EXPECT_EQ(2147483647, Row(9).ask1_price);
}

// The count is the highest row number plus one and never goes down: it starts at 10, row 99 raises
// it to 100, and row 5 leaves it there.
TEST_F(MdqpDecoderTest, StoresInstrumentInformationAndCountsTheHighestRow) {
    m_api->m_u50InstCount.shfe_inst_cnt_2ps = 10;
    Parse(Msg()
              .Body(FIELD_ID_INST_INFO, Info(99, "ao2607-C-4000abcdefg", 0.2, kNone))
              .Body(FIELD_ID_INST_INFO, Info(5, std::string("\0xyz", 4), 1.0, 12.5))
              .Pad(4)
              .Done());
    EXPECT_EQ(100u, m_api->m_u50InstCount.shfe_inst_cnt_2ps) << "99 then 5";
    const SInstTableType& r = Row(99);
    // The id sent has 20 characters; 15 are kept, which leaves room for the terminating zero.
    EXPECT_STREQ("ao2607-C-4000ab", r.inst_id) << "cut to 15";
    EXPECT_EQ(20, r.price_tick);
    EXPECT_EQ(0, r.codec_price);
    EXPECT_EQ(10u, r.vol_multiple);
    // The id sent starts with a zero byte, so it reads as empty whatever follows.
    EXPECT_STREQ("", Row(5).inst_id);
    EXPECT_EQ(1250, Row(5).codec_price);
}

// Valid rows are 0 to 16383 for shfe and 0 to 4095 for ine. A number outside them leaves the count
// at 0 and does not disturb later messages.
TEST_F(MdqpDecoderTest, RejectsRowNumbersOutsideTheTableAndWarnsOncePerProcess) {
    struct Number {
        const char* name;
        EMDQPDataType feed;
        int32_t instNo;
        uint64_t count;  // the feed's count afterwards
        int warnings;
    };
    // The order of the rows matters, because each exchange warns once per process and both of its
    // rates share that one warning. The first bad number of each exchange must come before its
    // other bad ones.
    const Number cases[] = {
        {"shfe 16384, first in the process", SHFE_2PS, 16384, 0, 1},
        {"shfe 16384 again", SHFE_2PS, 16384, 0, 0},
        {"shfe -1, on the other rate", SHFE_4PS, -1, 0, 0},
        {"shfe 16383", SHFE_2PS, 16383, 16384, 0},
        {"ine 4096, first in the process", INE_2PS, 4096, 0, 1},
        {"ine 5000", INE_4PS, 5000, 0, 0},
        {"ine 4095", INE_4PS, 4095, 4096, 0},
    };
    for (const Number& c : cases) {
        SCOPED_TRACE(c.name);
        m_api = Fresh();
        LogCapture log;
        Parse(Msg().Body(FIELD_ID_INST_INFO, Info(c.instNo, "x")).Pad(4).Done(), c.feed);
        EXPECT_EQ(c.count, m_api->FeedCount(c.feed));
        const std::string text = log.Text();
        // Adds up the lines of both exchanges. The ine text has two spaces before its bracket, and
        // the search must keep them to match.
        EXPECT_EQ(c.warnings,
                  vexotest::CountLines(text, "[_ProtectInstNo]shfe inst_no[16384] is out of range [16384]") +
                      vexotest::CountLines(text, "[_ProtectInstNo]ine inst_no[4096] is out of range  [4096]"))
            << text;
    }
}

TEST_F(MdqpDecoderTest, EndsTheWalkAtAFieldThatDoesNotFitOrIsUndersized) {
    struct Bad {
        const char* name;
        Bytes msg;
        const char* line;
    };
    Msg undersized;
    undersized.Body(FIELD_ID_INST_INFO, Info(1, "a"));
    // Shorter than the 112-byte instrument body, though the field itself fits inside the message.
    // It is therefore refused for its size and not for reaching past the end.
    Bytes shortBody(50, 0);
    undersized.Field(FIELD_ID_INST_INFO, shortBody).Body(FIELD_ID_INST_INFO, Info(3, "c")).Pad(4);
    Msg overlong;
    // The field claims 200 bytes but carries 20, and the padding behind it is far too short to
    // make up the rest.
    overlong.Body(FIELD_ID_INST_INFO, Info(1, "a")).Field(0x0031, Bytes(20, 0), 200).Pad(4);
    const Bad cases[] = {
        {"an instrument field of 50 bytes", undersized.Done(), "is smaller than its 112-byte body"},
        {"a field whose size reaches past the message", overlong.Done(), "reaches past the message"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        m_api = Fresh();
        LogCapture log;
        Parse(c.msg);
        EXPECT_EQ(1, vexotest::CountLines(log.Text(), c.line));
        // Row 1 gives a count of 2. If the walk had gone on past the short field, row 3 would have
        // made it 4.
        EXPECT_EQ(2u, m_api->m_u50InstCount.shfe_inst_cnt_2ps)
            << "the field before stays applied, none after";
    }
}

// An unknown field is stepped over by its own size. Its 3-byte body puts the next field at an odd
// offset, so fields must be readable without alignment. Finding row 2 afterwards gives the count
// of 3.
TEST_F(MdqpDecoderTest, LogsAnUnknownFieldAndWalksOn) {
    LogCapture log;
    Parse(Msg()
              .Field(0x0777, Bytes(3, 1))
              .Field(0x1002, Bytes(4, 0))
              .Body(FIELD_ID_INST_INFO, Info(2, "b"))
              .Pad(4)
              .Done());
    EXPECT_EQ(1, vexotest::CountLines(log.Text(), "[_ParseMdqp]unknown field id: 777"));
    EXPECT_EQ(3u, m_api->m_u50InstCount.shfe_inst_cnt_2ps);
}

TEST_F(MdqpDecoderTest, IgnoresAMessageOnAPortTiedToNoFeed) {
    struct Untied {
        const char* name;
        uint16_t port;
    };
    const Untied cases[] = {{"a port of no feed", 40000}, {"port 0, which stands for none", 0}};
    for (const Untied& c : cases) {
        SCOPED_TRACE(c.name);
        m_api = Fresh();
        // Leaves one feed untied, so that a message on port 0 would match it if the decoder
        // compared ports without treating 0 as none.
        m_api->m_u50DstPort.port_shfe_4ps = 0;
        LogCapture log;
        EXPECT_EQ(-1,
                  ParseOn(*m_api, Msg(MDQP_FLAG_LAST).Body(FIELD_ID_INST_INFO, Info(2, "b")).Done(), c.port));
        EXPECT_EQ(0u, m_api->m_u50InstCount.shfe_inst_cnt_4ps);
        // The message carries the last-message flag, so a zero mask also shows that an unmatched
        // port ends no feed's snapshot.
        EXPECT_EQ(0, m_api->m_finishedMask.enabled_mask);
        EXPECT_EQ(1, vexotest::CountLines(log.Text(), "unknown."));
    }
}

// The end of a snapshot marks the feed finished, writes its instrument count to the card, closes
// its session and sets its port back to 0.
TEST_F(MdqpDecoderTest, EndsTheFeedsSnapshotOnTheLastMessageEvenWithoutFields) {
    m_api->m_sessions[kPort[INE_2PS]].init = 1;
    m_api->m_u50InstCount.ine_inst_cnt_2ps = 42;
    LogCapture log;
    EXPECT_EQ(0, Parse(Msg(MDQP_FLAG_LAST).Done(), INE_2PS));
    // One bit per feed: INE_2PS has index 2, so its bit is 1 << 2, which is 0x04.
    EXPECT_EQ(0x04, m_api->m_finishedMask.enabled_mask);
    EXPECT_EQ(42u, m_card->WrittenReg(INE_INST_CNT));
    EXPECT_EQ(0, m_api->m_sessions[kPort[INE_2PS]].init);
    EXPECT_EQ(0, m_api->m_u50DstPort.port_ine_2ps);
    EXPECT_EQ(1, vexotest::CountLines(log.Text(), "ine2ps init finished, total instruments:42"));
    // The port was set to 0 when the snapshot ended, so this message matches no feed.
    EXPECT_EQ(-1, Parse(Msg().Body(FIELD_ID_INST_INFO, Info(50, "late")).Done(), INE_2PS))
        << "later messages on the connection are ignored";
}

TEST_F(MdqpDecoderTest, WarnsOncePerExchangeWhenATableIsAbove80Percent) {
    struct Finish {
        const char* name;
        EMDQPDataType feed;
        uint64_t count;
        bool cleanFirst;
        const char* line;  // the warning expected, or nullptr
    };
    // The rows depend on their order, since the first feed above the limit uses up its exchange's
    // one warning. The shfe limit lies between 12800 and 12801: 12800 is 80 percent of 16000,
    // while 80 percent of the 16384 rows would be about 13107.
    const Finish cases[] = {
        {"shfe2ps at exactly 12800", SHFE_2PS, 12800, false, nullptr},
        {"shfe2ps at 12801", SHFE_2PS, 12801, false, "shfe_inst_cnt_2ps is 12801, more than 80% max cnt."},
        {"shfe4ps at 16000 after shfe2ps warned", SHFE_4PS, 16000, false, nullptr},
        {"shfe2ps again after the state was cleared", SHFE_2PS, 13000, true, nullptr},
        {"ine4ps at 3201", INE_4PS, 3201, false, "ine_inst_cnt_4ps is 3201, more than 80% max cnt. "},
        {"ine2ps at 4096 after ine4ps warned", INE_2PS, 4096, false, nullptr},
    };
    for (const Finish& c : cases) {
        SCOPED_TRACE(c.name);
        m_api = Fresh();
        // Clearing the object's state must not bring the warning back. The port is tied again
        // afterwards so that the message is accepted, and the count is set only after the clear.
        if (c.cleanFirst) {
            CVexoShfeMdApiImpl::_Cleandata(*m_api);
            m_api->FeedPort(c.feed) = kPort[c.feed];
        }
        m_api->FeedCount(c.feed) = c.count;
        LogCapture log;
        Parse(Msg(MDQP_FLAG_LAST).Done(), c.feed);
        const std::string text = log.Text();
        EXPECT_EQ(c.line != nullptr ? 1 : 0, vexotest::CountLines(text, "more than 80%")) << text;
        if (c.line != nullptr) {
            // The search includes the escape character that follows the text in the log, so extra
            // words at the end of the warning would fail. The ine text ends in a space, which has
            // to stay.
            EXPECT_NE(std::string::npos, text.find(std::string(c.line) + "\033")) << "the exact text";
        }
        // Both rates of an exchange write their count to the same register, so it holds the count
        // of the feed that finished last.
        EXPECT_EQ(
            static_cast<uint32_t>(c.count),
            m_card->WrittenReg(c.feed == SHFE_2PS || c.feed == SHFE_4PS ? SHFE_INST_CNT : INE_INST_CNT));
    }
}

// A walk of the message's fields written independently of the decoder: the
// instrument fields it may apply within the first `length` bytes after the header.
int32_t HighestInstNoWithin(const Bytes& msg, size_t length) {
    // Stays -1 when no instrument field is found, so that adding one gives a count of 0.
    int32_t highest = -1;
    // Offsets are taken from the start of the message, while length leaves out the 8-byte header,
    // so the message ends at length + 8.
    const size_t end = length + 8;
    // The same stop rule as the decoder's. It also keeps the reads of id and size inside the
    // message, since at least eight bytes remain after any offset below length.
    for (size_t off = 8; off < length;) {
        uint16_t id;
        uint16_t size;
        memcpy(&id, &msg[off], 2);
        memcpy(&size, &msg[off + 2], 2);
        if (off + 4 + size > end) break;
        if (id == FIELD_ID_INST_INFO) {
            inst_info_t info;
            // Copies a whole inst_info_t, so instrument fields must be full-sized. Truncation
            // leaves a field's size word unchanged, so one that lost part of its body has already
            // been stopped by the check above.
            memcpy(&info, &msg[off + 4], sizeof info);
            highest = std::max(highest, info.inst_no);
        }
        off += 4 + size;
    }
    return highest;
}

// Every prefix of a real message, with its length word made to say so, is
// decoded from a buffer of exactly that size: no read goes past it, and the
// fields wholly inside it are applied.
TEST_F(MdqpDecoderTest, DecodesEveryTruncationOfARealMessageWithinItsBytes) {
    const vexosim::Universe universe = vexosim::Universe::BuiltIn();
    const Bytes stream = vexosim::EncodeSnapshot(universe, SHFE_2PS, 1000, vexosim::SnapshotOptions());
    // The longest message of the snapshot.
    size_t best = 0;
    size_t bestLen = 0;
    for (size_t at = 0; at + 8 <= stream.size();) {
        // The length word is at bytes 2 and 3, low byte first. Adding the 8 header bytes gives the
        // distance to the next message in the stream.
        const size_t len = static_cast<size_t>(stream[at + 2] | stream[at + 3] << 8) + 8;
        if (len > bestLen) {
            best = at;
            bestLen = len;
        }
        at += len;
    }
    // Makes sure the chosen message is long enough for the cuts to fall inside many fields.
    ASSERT_GT(bestLen, 2000u);
    const Bytes message(stream.begin() + static_cast<long>(best),
                        stream.begin() + static_cast<long>(best + bestLen));
    // Starts at 8, the smallest size with a whole header, where the length word becomes 0 and no
    // field is visited.
    for (size_t p = 8; p <= message.size(); ++p) {
        SCOPED_TRACE(p);
        Bytes prefix(message.begin(), message.begin() + static_cast<long>(p));
        const uint16_t length = static_cast<uint16_t>(p - 8);
        memcpy(&prefix[2], &length, 2);
        // The count only rises while decoding, so without this reset the value from the previous
        // prefix could hide a field that was not applied this time.
        m_api->m_u50InstCount.shfe_inst_cnt_2ps = 0;
        Parse(prefix);
        EXPECT_EQ(static_cast<uint64_t>(HighestInstNoWithin(prefix, p - 8) + 1),
                  m_api->m_u50InstCount.shfe_inst_cnt_2ps);
        // EXPECT_EQ does not end the loop, and one broken cut would probably fail at many of the
        // following lengths too.
        if (HasFailure()) break;
    }
}

// Every committed fuzz regression input and seed, through the harness itself.
TEST_F(MdqpDecoderTest, ReplaysTheFuzzRegressionInputsAndSeeds) {
    // The log level belongs to a process-wide object, so it is saved here and put back after the
    // replay for the tests that run later. The checks in between are EXPECT and not ASSERT, so a
    // failure does not skip the restore.
    const int32_t mask = CCommonLog::GetInstance().GetLogLevel();
    int replayed = 0;
    for (const char* dir : {"regressions", "corpus"}) {
        const std::string path = std::string(VEXO_SOURCE_DIR) + "/fuzz/" + dir + "/mdqp_fuzz";
        for (const std::string& name : vexotest::ListDir(path)) {
            SCOPED_TRACE(path + "/" + name);
            const std::string text = vexotest::ReadTextFile(path + "/" + name);
            const std::vector<uint8_t> bytes(text.begin(), text.end());
            EXPECT_TRUE(vexofuzz::RunMdqpInput(bytes.data(), bytes.size()))
                << "the decoder and the field-by-field walk filled different rows";
            ++replayed;
        }
    }
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
    // With missing or empty directories the loops would check nothing and the test would pass, so
    // at least one input must have been replayed.
    EXPECT_GT(replayed, 0);
}

}  // namespace
