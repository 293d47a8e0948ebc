// The snapshot price check: the rule over one book, the per-row check with
// its TAS exemption and dump, and the walk over the four tables, with the
// shield on and off.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/VexoShfeMdApiImpl.h"
#include "support/ApiSupport.h"
#include "support/TestSupport.h"

namespace {

using vexotest::Api;
using vexotest::LogCapture;

// Each test starts from a reset configuration. The shield flag is set after Reset, because a reset
// coming later could overwrite it.
Api MakeApi(bool shield) {
    Api api(static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi()));
    api->m_u50ConfigInfo.Reset();
    api->m_u50ConfigInfo.shield_price_check = shield;
    return api;
}

// Asks listed worst first (ask5..ask1), bids best first (bid1..bid5).
struct Book {
    // Read one after the other, asks then bids run from the highest price to the lowest, so a
    // sound book falls strictly from index 0 (ask5) to index 9 (bid5), leaving out empty levels,
    // which are 0.
    int32_t asks[5];
    int32_t bids[5];
};

void SetRow(SInstTableType& row, const char* id, const Book& b, int32_t upper = 11000, int32_t lower = 9000) {
    // Clearing the whole row first also ends the id: strncpy copies at most one byte less than the
    // field holds, so the last byte stays zero even for an id that is too long.
    memset(&row, 0, sizeof row);
    strncpy(row.inst_id, id, sizeof row.inst_id - 1);
    // The index runs against the level on the ask side: asks[0] is ask5 and asks[4] is ask1. On
    // the bid side bids[0] is bid1.
    row.ask5_price = b.asks[0];
    row.ask4_price = b.asks[1];
    row.ask3_price = b.asks[2];
    row.ask2_price = b.asks[3];
    row.ask1_price = b.asks[4];
    row.bid1_price = b.bids[0];
    row.bid2_price = b.bids[1];
    row.bid3_price = b.bids[2];
    row.bid4_price = b.bids[3];
    row.bid5_price = b.bids[4];
    row.upper_limit_price = upper;
    row.lower_limit_price = lower;
}

const Book kGood = {{0, 0, 10300, 10200, 10100}, {10000, 9900, 0, 0, 0}};
// Best ask and best bid are both 10000. The price at index 5 equals the one before it, which
// breaks the strict fall and gives -2, though both lie within the default limits.
const Book kLocked = {{0, 0, 0, 0, 10000}, {10000, 0, 0, 0, 0}};

TEST(PriceCheckTest, AcceptsOnlyBooksWithinTheLimitsThatFallStrictly) {
    struct Case {
        const char* name;
        Book book;
        int32_t upper;
        int32_t lower;
        // 0 accepts the book, -1 means a price outside the limits, and -2 a price that breaks the
        // order.
        int32_t result;
        const char* line;  // the warning expected, or nullptr
    };
    // Limits are inclusive, and empty levels are exempt from them. A gap inside a side is an
    // error: with bids 10000, 0, 9800 the check reports index 7, the price that follows the gap.
    // Empty outer levels, as in the asks 0, 0, 10300, are accepted.
    const Case cases[] = {
        {"an all-zero row", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, 0, 0, 0, nullptr},
        {"asks 0 0 10300 10200 10100, bids 10000 9900", kGood, 11000, 9000, 0, nullptr},
        {"an empty ask side", {{0, 0, 0, 0, 0}, {10000, 9900, 0, 0, 0}}, 11000, 9000, 0, nullptr},
        {"an empty bid side",
         {{10400, 10300, 10200, 10100, 10050}, {0, 0, 0, 0, 0}},
         11000,
         9000,
         0,
         nullptr},
        {"a locked book", kLocked, 11000, 9000, -2, "The price is abnormal, price index is :5 "},
        {"bids 10000 0 9800",
         {{0, 0, 0, 0, 10100}, {10000, 0, 9800, 0, 0}},
         11000,
         9000,
         -2,
         "The price is abnormal, price index is :7 "},
        {"a bid of 8999 below the lower limit 9000",
         {{0, 0, 0, 0, 10100}, {10000, 8999, 0, 0, 0}},
         11000,
         9000,
         -1,
         "(price > up) or (price < lower), price is 8999, up is 11000, lower is 9000, shfe2psInstTable index "
         "is :6"},
        {"a bid of exactly the lower limit",
         {{0, 0, 0, 0, 10100}, {10000, 9000, 0, 0, 0}},
         11000,
         9000,
         0,
         nullptr},
        {"an ask of exactly the upper limit",
         {{0, 0, 0, 0, 11000}, {10000, 0, 0, 0, 0}},
         11000,
         9000,
         0,
         nullptr},
        {"an ask above the upper limit",
         {{11001, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
         11000,
         9000,
         -1,
         "price is 11001, up is 11000, lower is 9000, shfe2psInstTable index is :0"},
        {"a price in a row without limits", {{0, 0, 0, 0, 0}, {100, 0, 0, 0, 0}}, 0, 0, -1, "index is :5"},
        {"asks rising toward the best",
         {{10100, 10200, 0, 0, 0}, {0, 0, 0, 0, 0}},
         11000,
         9000,
         -2,
         "The price is abnormal, price index is :1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Joins both sides into ten prices, so the index in a warning is 0 to 4 for ask5 to ask1
        // and 5 to 9 for bid1 to bid5.
        std::vector<int32_t> prices(c.book.asks, c.book.asks + 5);
        prices.insert(prices.end(), c.book.bids, c.book.bids + 5);
        int32_t upper = c.upper;
        int32_t lower = c.lower;
        LogCapture log;
        EXPECT_EQ(c.result, CVexoShfeMdApiImpl::CheckPrice(prices, upper, lower));
        const std::string text = log.Text();
        if (c.line != nullptr) {
            EXPECT_EQ(1, vexotest::CountLines(text, c.line)) << text;
        } else {
            // An accepted book must log nothing at all.
            EXPECT_EQ("", text);
        }
    }
}

// The match is case-sensitive and works at any position in the id: "sc2607TAS" is exempt,
// "Tas2607" is not.
TEST(PriceCheckTest, ExemptsInstrumentsWhoseIdContainsTas) {
    const struct {
        const char* id;
        bool tas;
    } ids[] = {
        {"scTAS2607", true}, {"TAS", true}, {"sc2607TAS", true}, {"sc2607", false}, {"Tas2607", false}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.tas, CVexoShfeMdApiImpl::isShfeTasInst(c.id));
        Api api = MakeApi(false);
        // Every id gets the same locked book, so only the exemption can turn the -2 into 0.
        SetRow(api->FeedTable(INE_2PS)[2], c.id, kLocked);
        EXPECT_EQ(c.tas ? 0 : -2, CVexoShfeMdApiImpl::ShfeInstPriceCheck(api->FeedTable(INE_2PS), 2, *api));
    }
}

TEST(PriceCheckTest, DumpsAndRecordsAFailingRow) {
    Api api = MakeApi(false);
    Book b = kLocked;
    // An ask5 of 10500 and limits other than SetRow's defaults give these dump lines values of
    // their own, so a swapped field would show. The book still fails only because ask1 equals
    // bid1.
    b.asks[0] = 10500;
    SetRow(api->FeedTable(SHFE_4PS)[7], "cu2607", b, 12000, 8000);
    LogCapture log;
    EXPECT_EQ(-2, CVexoShfeMdApiImpl::ShfeInstPriceCheck(api->FeedTable(SHFE_4PS), 7, *api));
    EXPECT_EQ(std::set<std::string>({"cu2607"}), api->m_setPriceErrorInstId);
    const std::string text = log.Text();
    const char* dump[] = {
        "inst_id [cu2607] inst_no[7]", "upper_price is [   12000]", "lower_price is [    8000]",
        "ask5_price is [   10500]",    "ask4_price is [       0]",  "ask3_price is [       0]",
        "ask2_price is [       0]",    "ask1_price is [   10000]",  "bid1_price is [   10000]",
        "bid2_price is [       0]",    "bid3_price is [       0]",  "bid4_price is [       0]",
        "bid5_price is [       0]"};
    // Each search starts where the previous line was found, so a dump line printed too early is
    // not found and the test stops there.
    size_t at = 0;
    for (const char* line : dump) {
        SCOPED_TRACE(line);
        const size_t found = text.find(line, at);
        ASSERT_NE(std::string::npos, found) << "in this order";
        at = found;
    }
    // One line for the id, two for the limits and ten for the prices make 13. The count also rules
    // out further error lines.
    EXPECT_EQ(13, vexotest::CountLines(text, "[E]"));
}

// Row i of every feed before row i + 1 of any, each feed up to its count.
TEST(PriceCheckTest, WalksTheFeedsRowByRowAndStopsAtTheFirstFailureUnlessShielded) {
    struct Walk {
        const char* name;
        bool shield;
        int32_t result;
        std::set<std::string> recorded;
    };
    const Walk walks[] = {
        {"shield off: row 3 of ine2ps comes before row 5 of shfe2ps", false, -1, {"sc2609"}},
        {"shield on: every failing row of every table", true, 0, {"sc2609", "cu2605", "al2606"}},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        Api api = MakeApi(w.shield);
        api->NoteAllRowsWritten();  // the rows are set by hand
        U50InstTable& t = api->m_writableInstTable;
        // Rows that pass surround the planted ones, so each failure comes from a row set below.
        for (int32_t i = 0; i < 8; ++i) {
            SetRow(t.shfe2psInstTable[i], "ok", kGood);
            SetRow(t.shfe4psInstTable[i], "ok", kGood);
            SetRow(t.ine2psInstTable[i], "ok", kGood);
        }
        SetRow(t.shfe2psInstTable[5], "cu2605", kLocked);
        // The ask of 10300 exceeds 10000 and gives -1, while the locked rows would give -2. The
        // result therefore tells which row stopped the walk: going table by table would meet
        // cu2605 first and return -2.
        SetRow(t.ine2psInstTable[3], "sc2609", kGood, 10000, 9000);  // asks above the upper limit
        SetRow(t.shfe4psInstTable[6], "al2606", kLocked);
        SetRow(t.shfe4psInstTable[9], "zn2609", kLocked);  // beyond the feed's count
        SetRow(t.ine4psInstTable[0], "lu2609", kLocked);   // the feed's count is 0
        api->m_u50InstCount = {8, 8, 8, 0};
        // With the shield on, failures are still recorded but the walk goes on and returns 0.
        // zn2609 and lu2609 must be missing from the set in both runs.
        EXPECT_EQ(w.result, CVexoShfeMdApiImpl::ShfePriceCheck(*api));
        EXPECT_EQ(w.recorded, api->m_setPriceErrorInstId);
    }
}

TEST(PriceCheckTest, PassesEmptyTables) {
    Api api = MakeApi(false);
    // The counts cover many rows that were never filled. With the shield off, a single one judged
    // abnormal would make the result nonzero.
    api->m_u50InstCount = {16384, 16384, 4096, 4096};
    EXPECT_EQ(0, CVexoShfeMdApiImpl::ShfePriceCheck(*api));
    EXPECT_TRUE(api->m_setPriceErrorInstId.empty());
}

}  // namespace
