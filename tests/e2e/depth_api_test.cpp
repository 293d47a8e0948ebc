// The depth-quote adapter: the conversion of the card's record into the depth
// field, the filter by instrument number, and whole runs of the adapter's
// API object against the in-process card on the virtual clock: subscriptions
// changed while quotes flow, ids the card subscription cannot deliver,
// Release from a callback and from another thread, and every disconnect reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/DepthMdAdapter.h"
#include "adapter/VexoDepthMdApi.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "support/TestSupport.h"

namespace {

// China's local time, fixed before anything converts a time.
const bool kTz = [] {
    // POSIX counts the offset westwards, so CST-8 means eight hours ahead of UTC, with no daylight
    // saving. The lambda runs while this file's static objects are set up, before main starts a
    // test; the fixed epoch seconds below turn into the expected local times only under this zone.
    setenv("TZ", "CST-8", 1);
    tzset();
    return true;
}();

// Tuesday 15 March 2033, 10:00 local, and the Tuesdays after it: dates of
// this program's own, one per test, for the static-information file the
// managing channel writes, so that tests run at once never share one.
const int64_t kWallStartSeconds = 1994464800LL;
// A test's position here is its offset in weeks, so each entry must match its TEST_F name letter
// for letter. DisconnectReasons is at index 3 and runs on 5 April 2033. Inserting a name in the
// middle moves the dates of those after it.
const char* const kRunTests[] = {
    "DeliversOnlyTheRunTimeSubscriptionsAndAnswersEachId",
    "ReleaseFromTheCallbackEndsTheObjectAfterTheCallback",
    "ReleaseFromAnotherThreadReturnsAfterTheLastCallback",
    "DisconnectReasons",
    "SignalEndsTheChannelWithItsReason",
    "ExampleReceivesOnlyItsRunTimeSubscriptions",
    "SessionRequestsAreAnsweredAtOnceInRequestOrder",
};

// Asks GoogleTest for the running test's name, so it works only while a test is current; the
// fixture's constructor, its one caller here, already runs within that time.
int64_t TestWallStartSeconds() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Ends as the index of the name in kRunTests. A name missing from the list runs through to 7
    // and gets 3 May 2033, so two unlisted tests would share that date.
    int64_t week = 0;
    for (const char* test : kRunTests) {
        if (name == test) break;
        ++week;
    }
    // Whole weeks keep both the weekday and the hour: index 1 gives 1994464800 + 604800, Tuesday
    // 22 March at 10:00. Staying on a Tuesday morning makes the trading day equal the calendar
    // date in the runs.
    return kWallStartSeconds + week * 7 * 86400;
}

// A plain function because the adapter is handed a pointer to it in SetUp. It reads the same clock
// the fixture's clock scope sets, so the date by which the adapter looks for its list agrees with
// the virtual day.
int64_t VirtualWallNs() { return vexo::Clock().WallNs(); }

using vexodepth::CDepthQuoteBridge;
using Field = VexoDepthMarketDataField;

// The book's levels 1 to 5 of the depth field.
double Field::*const kBidPrice[5] = {&Field::BidPrice1, &Field::BidPrice2, &Field::BidPrice3,
                                     &Field::BidPrice4, &Field::BidPrice5};
// Pointers to members let a loop reach the separately named level fields: f.*kBidVolume[k] with k
// from 0 to 4 is level k + 1, so index 0 is the best level.
int Field::*const kBidVolume[5] = {&Field::BidVolume1, &Field::BidVolume2, &Field::BidVolume3,
                                   &Field::BidVolume4, &Field::BidVolume5};
double Field::*const kAskPrice[5] = {&Field::AskPrice1, &Field::AskPrice2, &Field::AskPrice3,
                                     &Field::AskPrice4, &Field::AskPrice5};
int Field::*const kAskVolume[5] = {&Field::AskVolume1, &Field::AskVolume2, &Field::AskVolume3,
                                   &Field::AskVolume4, &Field::AskVolume5};
using vexodepth::CDepthTimeCache;

// One plausible quote in the card's raw units, where prices and turnover are whole hundredths:
// 7812340 stands for 78123.40. Tests take a fresh copy and change only what their case is about,
// and the expected values in the first conversion case are worked out from these numbers.
VexoShfeMdType BaseRecord() {
    VexoShfeMdType md;
    // Zeroes what is not set below, including the tail of inst_id: the id is copied without its
    // terminator, and these zero bytes end it.
    std::memset(&md, 0, sizeof md);
    md.inst_no = 7;
    std::memcpy(md.inst_id, "cu2605", 6);
    md.update_time = 1994461507;  // 09:05:07 local
    md.update_milli_sec = 500;
    md.type = SHFE_2PS;
    md.last_px = 7812340;
    md.volume = 20;
    // Larger than a 32-bit integer holds, so a conversion that narrowed the amount would show. It
    // stands for 39061700.00, which over the volume of 20 gives an average of 1953085.00.
    md.turnover = 3906170000LL;  // hundredths
    md.open_interest = 123456;
    // Bids fall and asks rise by 100 hundredths, that is 1.00, per level, so the ten prices all
    // differ and a level put in the wrong place is noticed.
    const int32_t bids[5] = {7812300, 7812200, 7812100, 7812000, 7811900};
    const int32_t asks[5] = {7812400, 7812500, 7812600, 7812700, 7812800};
    // The record names each level as a separate member, so arrays of pointers are needed to fill
    // them in a loop.
    int32_t* bidPx[5] = {&md.bid1_px, &md.bid2_px, &md.bid3_px, &md.bid4_px, &md.bid5_px};
    uint32_t* bidVol[5] = {&md.bid1_vol, &md.bid2_vol, &md.bid3_vol, &md.bid4_vol, &md.bid5_vol};
    int32_t* askPx[5] = {&md.ask1_px, &md.ask2_px, &md.ask3_px, &md.ask4_px, &md.ask5_px};
    uint32_t* askVol[5] = {&md.ask1_vol, &md.ask2_vol, &md.ask3_vol, &md.ask4_vol, &md.ask5_vol};
    // Bid volumes run from 10 to 14 and ask volumes from 20 to 24. No two are equal, so swapped
    // sides or shifted levels cannot pass by chance.
    for (int k = 0; k < 5; ++k) {
        *bidPx[k] = bids[k];
        *bidVol[k] = static_cast<uint32_t>(10 + k);
        *askPx[k] = asks[k];
        *askVol[k] = static_cast<uint32_t>(20 + k);
    }
    md.high_price = 7900000;
    md.low_price = 7700000;
    return md;
}

// One conversion to try: change edits a fresh base record before it is converted, and check looks
// at the resulting field. A check need only cover what its case changes, since the first case
// covers the unchanged record.
struct ConversionCase {
    const char* name;
    std::function<void(VexoShfeMdType&)> change;
    std::function<void(const VexoDepthMarketDataField&)> check;
};

// The cases run in order through one time cache, so that a cached hour or
// day that outlives its quote shows.
TEST(DepthConversion, FillsEveryFieldFromTheRecord) {
    // Order matters from the fifth case on: the times move from the day session to the evening,
    // over a weekend and back to the first morning, so each step leaves a cached hour or day that
    // is wrong for the next one.
    const ConversionCase cases[] = {
        {"prices from hundredths, volumes, amounts, exchange, ids, day session", [](VexoShfeMdType&) {},
         [](const VexoDepthMarketDataField& f) {
             EXPECT_STREQ("cu2605", f.InstrumentID);
             EXPECT_STREQ("SHFE", f.ExchangeID);
             EXPECT_STREQ("cu2605", f.ExchangeInstID);
             EXPECT_DOUBLE_EQ(78123.40, f.LastPrice);
             EXPECT_DOUBLE_EQ(79000.00, f.HighestPrice);
             EXPECT_DOUBLE_EQ(77000.00, f.LowestPrice);
             EXPECT_EQ(20, f.Volume);
             EXPECT_DOUBLE_EQ(39061700.00, f.Turnover);
             // Turnover divided by volume, with no contract multiplier applied: 39061700.00 / 20 =
             // 1953085.00.
             EXPECT_DOUBLE_EQ(39061700.00 / 20, f.AveragePrice);
             EXPECT_DOUBLE_EQ(123456.0, f.OpenInterest);
             // The limits are not part of the record. They are the two arguments passed to Convert
             // in the loop below and arrive unchanged, a negative one included.
             EXPECT_DOUBLE_EQ(78130.00, f.UpperLimitPrice);
             EXPECT_DOUBLE_EQ(-5.25, f.LowerLimitPrice);
             const double bids[5] = {78123.00, 78122.00, 78121.00, 78120.00, 78119.00};
             const double asks[5] = {78124.00, 78125.00, 78126.00, 78127.00, 78128.00};
             for (int k = 0; k < 5; ++k) {
                 EXPECT_DOUBLE_EQ(bids[k], f.*kBidPrice[k]) << k;
                 EXPECT_EQ(10 + k, f.*kBidVolume[k]) << k;
                 EXPECT_DOUBLE_EQ(asks[k], f.*kAskPrice[k]) << k;
                 EXPECT_EQ(20 + k, f.*kAskVolume[k]) << k;
             }
             EXPECT_STREQ("09:05:07", f.UpdateTime);
             EXPECT_EQ(500, f.UpdateMillisec);
             EXPECT_STREQ("20330315", f.ActionDay);
             // 09:05 on a Tuesday is before 17:00 and on a weekday, so the trading day is the date
             // itself.
             EXPECT_STREQ("20330315", f.TradingDay);
             // The record has no source for these, so they must still hold DBL_MAX, the API's mark
             // for no value, and neither the filler bytes nor a zero that could be taken for a
             // price.
             for (double none : {f.PreSettlementPrice, f.PreClosePrice, f.PreOpenInterest, f.OpenPrice,
                                 f.ClosePrice, f.SettlementPrice, f.PreDelta, f.CurrDelta}) {
                 // Exact comparison is right here: DBL_MAX is a marker that is copied, not the
                 // result of a calculation.
                 EXPECT_EQ(DBL_MAX, none);
             }
         }},
        {"levels without a price, no trade yet",
         [](VexoShfeMdType& md) {
             // Only the price is cleared; the volume of 13 from the base record stays. The check
             // below expects 0 for it, so the volume must follow the price and not be copied on
             // its own.
             md.bid4_px = 0;
             md.bid5_px = 0;
             md.ask1_px = 0;
             md.last_px = 0;
             md.high_price = 0;
             md.low_price = 0;
             md.volume = 0;
             md.turnover = 0;
         },
         [](const VexoDepthMarketDataField& f) {
             // The field object is shared by all cases, so this also shows that the 78120.00 left
             // at this level by the case before is overwritten.
             EXPECT_EQ(DBL_MAX, f.*kBidPrice[3]);
             EXPECT_EQ(0, f.*kBidVolume[3]);
             EXPECT_EQ(DBL_MAX, f.*kBidPrice[4]);
             EXPECT_EQ(0, f.*kBidVolume[4]);
             EXPECT_EQ(DBL_MAX, f.*kAskPrice[0]);
             EXPECT_EQ(0, f.*kAskVolume[0]);
             // The second ask keeps its place at 78125.00 though the first is missing: levels are
             // not moved up to fill a gap.
             EXPECT_DOUBLE_EQ(78124.00 + 1, f.*kAskPrice[1]);
             EXPECT_EQ(DBL_MAX, f.LastPrice);
             EXPECT_EQ(DBL_MAX, f.HighestPrice);
             EXPECT_EQ(DBL_MAX, f.LowestPrice);
             // With a volume of 0 there is no average to form, so the result is no value instead
             // of a division by zero.
             EXPECT_EQ(DBL_MAX, f.AveragePrice);
             // Unlike a price, a turnover of 0 is a real amount and stays 0.0.
             EXPECT_DOUBLE_EQ(0.0, f.Turnover);
         }},
        {"negative prices of a spread",
         [](VexoShfeMdType& md) {
             // The price of a spread may be below zero. Only 0 means that there is no price, so a
             // test such as "greater than 0" in the conversion would lose these quotes; -1 is the
             // negative value closest to that border and must give -0.01.
             md.last_px = -160;
             md.bid1_px = -1;
             md.ask1_px = -12345678;
             md.low_price = -99999;
         },
         [](const VexoDepthMarketDataField& f) {
             EXPECT_DOUBLE_EQ(-1.60, f.LastPrice);
             EXPECT_DOUBLE_EQ(-0.01, f.*kBidPrice[0]);
             // The level has a price, though a negative one, so its volume of 10 is kept.
             EXPECT_EQ(10, f.*kBidVolume[0]);
             EXPECT_DOUBLE_EQ(-123456.78, f.*kAskPrice[0]);
             EXPECT_DOUBLE_EQ(-999.99, f.LowestPrice);
         }},
        {"16-character id with no NUL, INE feed",
         [](VexoShfeMdType& md) {
             // Fills all 16 bytes, leaving no terminator in the record. The conversion has to stop
             // at 16 characters and add the NUL itself, or the string comparison below would run
             // on into whatever follows.
             std::memcpy(md.inst_id, "sc2605C500000123", 16);
             md.type = INE_4PS;
         },
         [](const VexoDepthMarketDataField& f) {
             EXPECT_STREQ("sc2605C500000123", f.InstrumentID);
             EXPECT_STREQ("sc2605C500000123", f.ExchangeInstID);
             EXPECT_STREQ("INE", f.ExchangeID);
         }},
        {"last second of the day session",
         [](VexoShfeMdType& md) {
             // 25199 seconds after 10:00, which is 16:59:59. With the next case, one second later,
             // it fixes the exact border between two trading days.
             md.update_time = 1994489999;
             md.update_milli_sec = 999;
         },
         [](const VexoDepthMarketDataField& f) {
             EXPECT_STREQ("16:59:59", f.UpdateTime);
             EXPECT_EQ(999, f.UpdateMillisec);
             EXPECT_STREQ("20330315", f.TradingDay);
         }},
        {"17:00 belongs to the next trading day",
         [](VexoShfeMdType& md) {
             // The local date stays 15 March while the trading day becomes the 16th: from 17:00
             // on, the two dates part.
             md.update_time = 1994490000;
             md.update_milli_sec = 0;
         },
         [](const VexoDepthMarketDataField& f) {
             EXPECT_STREQ("17:00:00", f.UpdateTime);
             EXPECT_EQ(0, f.UpdateMillisec);
             EXPECT_STREQ("20330315", f.ActionDay);
             EXPECT_STREQ("20330316", f.TradingDay);
         }},
        {"Friday night trades for Monday", [](VexoShfeMdType& md) { md.update_time = 1994765400; },
         [](const VexoDepthMarketDataField& f) {
             // 1994765400 is three days, eleven hours and thirty minutes after Tuesday 10:00, so
             // Friday 21:30. The next weekday after Friday the 18th is Monday the 21st.
             EXPECT_STREQ("21:30:00", f.UpdateTime);
             EXPECT_STREQ("20330318", f.ActionDay);
             EXPECT_STREQ("20330321", f.TradingDay);
         }},
        {"after midnight on Saturday, still Monday's session",
         [](VexoShfeMdType& md) { md.update_time = 1994778900; },
         [](const VexoDepthMarketDataField& f) {
             // Three hours and three quarters after the case before, the calendar date has moved
             // on to Saturday, yet the trading day must not change with it.
             EXPECT_STREQ("01:15:00", f.UpdateTime);
             EXPECT_STREQ("20330319", f.ActionDay);
             EXPECT_STREQ("20330321", f.TradingDay);
         }},
        {"back to the morning: the cached hour is not reused",
         [](VexoShfeMdType& md) { md.update_time = 1994461507 + 2993; },
         [](const VexoDepthMarketDataField& f) {
             // 09:05:07 plus 2993 seconds. It is the same hour as in the first case, but the cache
             // has since been on Saturday night, so a cache keyed by hour of day alone would give
             // Monday's date here.
             EXPECT_STREQ("09:55:00", f.UpdateTime);
             EXPECT_STREQ("20330315", f.TradingDay);
         }},
    };
    // One field object and its time cache, as the adapter keeps them.
    CDepthTimeCache time;
    VexoDepthMarketDataField field;
    // Filler that is neither 0 nor DBL_MAX, so a member that neither the call below nor Convert
    // writes shows up as rubbish in the checks.
    std::memset(&field, 0x5A, sizeof field);
    // Has to come before the first Convert: the members checked in the "none" loop of the first
    // case have no source in the record.
    CDepthQuoteBridge::SetNoValueFields(field);
    // The trace adds the case's name to failures reported inside its check, which would otherwise
    // give just a line of the table.
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        VexoShfeMdType md = BaseRecord();
        c.change(md);
        // The exchange argument is the feed type shifted right by one, so the INE case must come
        // out as INE by way of its type alone.
        CDepthQuoteBridge::Convert(md, md.type >> 1, 78130.00, -5.25, time, field);
        c.check(field);
    }
}

// Trading days are weekdays less the holiday file's dates; the sessions of a
// day's evening and of the night after it trade for the next trading day.
TEST(TradingCalendar, HolidaysMoveTheTradingDayToTheNextOpenDay) {
    // Starts empty and is filled from text, so the parsing rules are tested apart from reading a
    // file.
    vexodepth::CTradingCalendar calendar;
    std::vector<std::string> problems;
    // Friday 1 and Monday 4 April 2033 are holidays; Thursday 31 March is the last day before them.
    calendar.Parse(
        "# exchange holidays 2033\n20330401\n\n  2033-04-04  # the Monday after\r\n"
        "20330401\n2033-4-5\n20330230\n20330431\nnot a date\n19691231\n",
        problems);
    // 1 April is listed twice and counts once. 4 April is accepted in its dashed form, with blanks
    // before it, a remark after it and a carriage return at the end of the line.
    EXPECT_EQ(2u, calendar.Holidays());
    // The five are 2033-4-5 without its leading zeros, 30 February, 31 April, the words, and a
    // date in 1969. A bad line is reported and skipped; it does not stop the lines after it from
    // being read.
    ASSERT_EQ(5u, problems.size());
    // Comment and blank lines count towards the line number, so that it matches what an editor
    // shows: the text 2033-4-5 stands on the sixth line of the file.
    EXPECT_NE(std::string::npos, problems[0].find("line 6: \"2033-4-5\"")) << problems[0];
    struct Case {
        const char* name;
        int y, m, d, hour;
        uint32_t expected;
    };
    // Each row gives a local date and hour. 31 March at 10:00 stays on its own date, while at
    // 21:00 it passes Friday's holiday, the weekend and Monday's holiday and lands on Tuesday 5
    // April.
    const Case cases[] = {
        {"day session before the holidays", 2033, 3, 31, 10, 20330331},
        {"that evening trades for the day after the holidays", 2033, 3, 31, 21, 20330405},
        {"the night after it too", 2033, 4, 1, 1, 20330405},
        {"a holiday's day hours: the next trading day", 2033, 4, 1, 10, 20330405},
        {"Sunday morning: the next trading day", 2033, 4, 3, 3, 20330405},
        {"the day after the holidays", 2033, 4, 5, 9, 20330405},
        {"an ordinary Friday night trades for Monday", 2033, 4, 8, 21, 20330411},
    };
    // Nothing is loaded into this one, so it knows weekends but no holidays and serves as the
    // comparison for the same dates.
    const vexodepth::CTradingCalendar weekdays;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, calendar.TradingDayOf(c.y, c.m, c.d, c.hour));
    }
    // Without the file, weekdays alone.
    EXPECT_EQ(20330401u, weekdays.TradingDayOf(2033, 3, 31, 21));
    // Sunday 3 April goes to Monday the 4th here, and to the 5th with the holidays loaded above.
    EXPECT_EQ(20330404u, weekdays.TradingDayOf(2033, 4, 3, 3));

    // Through the time cache of a quote: the night before the holidays.
    vexotest::TempDir dir;
    // Load is tried on a real file, on a directory and on a missing path. Each refusal returns
    // false, and for the directory the reason is checked word for word.
    const std::string file = dir.File("holidays");
    ASSERT_TRUE(vexotest::WriteTextFile(file, "20330401\n20330404\n"));
    vexodepth::CTradingCalendar loaded;
    std::string error;
    ASSERT_TRUE(loaded.Load(file, error, problems)) << error;
    EXPECT_FALSE(loaded.Load(dir.path(), error, problems));
    EXPECT_EQ("not a regular file", error);
    EXPECT_FALSE(loaded.Load(dir.File("missing"), error, problems));
    // Loaded again after the two refusals, so that what follows rests on a successful load and not
    // on what a failed one leaves in the calendar.
    ASSERT_TRUE(loaded.Load(file, error, problems));
    CDepthTimeCache time;
    // The cache is given a pointer, so the calendar must outlive it. It does: loaded is declared
    // first and therefore destroyed last.
    time.SetCalendar(&loaded);
    // Eight characters and the terminator in each, as for 21:00:00 or 20330331.
    char updateTime[9], actionDay[9], tradingDay[9];
    // Sixteen days after Tuesday 15 March is Thursday the 31st, and eleven hours after 10:00 is
    // 21:00. The evening belongs to the next open day, which the calendar puts at 5 April.
    time.Fill(1994464800 + 16 * 86400 + 11 * 3600, updateTime, actionDay, tradingDay);  // Thu 31 March, 21:00
    EXPECT_STREQ("21:00:00", updateTime);
    EXPECT_STREQ("20330331", actionDay);
    EXPECT_STREQ("20330405", tradingDay);
}

// The process's calendar comes from the file VEXO_DEPTH_HOLIDAYS names, read
// once; each child is a fresh process, so each reads its own.
TEST(TradingCalendar, TheEnvironmentNamesTheProcesssHolidayFile) {
    // The threadsafe style starts the program anew for each child, which runs this test from its
    // top. A calendar that is read once per process could not show three different environments in
    // a merely forked child that had read it before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vexotest::TempDir dir;
    const std::string file = dir.File("holidays");
    ASSERT_TRUE(vexotest::WriteTextFile(file, "# 2033\n20330401\n2033-04-31\n2033-04-04\n"));
    // The child reports its checks through the exit code, and its standard error must match the
    // pattern. The child also asks for the calendar twice and compares addresses, so that one
    // shared object is proven.
    EXPECT_EXIT(
        {
            setenv("VEXO_DEPTH_HOLIDAYS", file.c_str(), 1);
            const vexodepth::CTradingCalendar& calendar = vexodepth::ProcessCalendar();
            _exit(calendar.Holidays() == 2 && calendar.TradingDayOf(2033, 3, 31, 21) == 20330405 &&
                          &vexodepth::ProcessCalendar() == &calendar
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0),
        "holiday file .*holidays: line 3: \"2033-04-31\" is not a date.*skipped");
    // A file that cannot be opened is not fatal: the calendar is left without holidays, and the
    // message names the path, the variable and the system's reason.
    EXPECT_EXIT(
        {
            setenv("VEXO_DEPTH_HOLIDAYS", dir.File("missing").c_str(), 1);
            _exit(vexodepth::ProcessCalendar().Holidays() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "holiday file .*missing \\(VEXO_DEPTH_HOLIDAYS\\) not read: No such file");
    // Without the variable the weekdays decide alone: the evening of Thursday 31 March trades for
    // Friday 1 April, where the first child got the 5th.
    EXPECT_EXIT(
        {
            unsetenv("VEXO_DEPTH_HOLIDAYS");
            _exit(vexodepth::ProcessCalendar().Holidays() == 0 &&
                          vexodepth::ProcessCalendar().TradingDayOf(2033, 3, 31, 21) == 20330401
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The conversion avoids dividing; it must still give exactly what the division gives.
TEST(DepthConversion, HundredthsEqualTheDivisionExactly) {
    // Counts all differences, while the lambda reports no more than the first five, so that a
    // broken conversion does not print millions of lines.
    uint64_t mismatches = 0;
    const auto check = [&](int64_t v) {
        // Compared bit for bit in effect, with no tolerance: a result that is one rounding step
        // off counts as a mismatch. The counter is raised only when the values differ, because &&
        // does not evaluate its right side otherwise.
        if (vexodepth::Hundredths(v) != static_cast<double>(v) / 100.0 && ++mismatches <= 5) {
            ADD_FAILURE() << v;
        }
    };
    // Every hundredth from -30000.00 to 30000.00, with zero and both signs.
    for (int64_t v = -3000000; v <= 3000000; ++v) check(v);
    // A fixed start, so a failure comes back on the next run. It must not be 0, since the shifts
    // and XORs below would then yield 0 for ever.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Takes the low 32 bits as a signed number, which covers the range of the record's price
        // fields.
        check(static_cast<int32_t>(x));
        // The varying first shift spreads the sizes, and the final shift by 10 keeps the magnitude
        // within 2 to the power 53, where a double still holds each whole number exactly.
        check(static_cast<int64_t>(x >> (x % 11)) >> 10);
    }
    // The borders: the ends of the 32-bit range, the last whole numbers a double holds without
    // gaps, and the ends of the 64-bit range, where turning the integer into a double already
    // rounds.
    for (int64_t v : {int64_t{INT32_MIN}, int64_t{INT32_MAX}, (int64_t{1} << 53) - 1, int64_t{1} << 53,
                      -(int64_t{1} << 53), INT64_MAX, INT64_MIN + 1}) {
        check(v);
    }
    EXPECT_EQ(0u, mismatches);
}

// Declared ahead because the test below calls it before its definition.
void RandomRecordsConvert();

// Records through the whole conversion on each path, a sweep of prices and
// then random records: every price field is the
// division's result, or no value for 0; a level's volume goes with its price.
TEST(DepthConversion, RandomRecordsConvertLikeTheDivision) {
    // Asks for the wide path and learns from the answer whether this machine has it; the two-price
    // path is tested either way.
    const bool wideAvailable = vexodepth::UseWideConversion(true);
    for (bool wide : {false, true}) {
        // Without this, a machine lacking the wide path would run the narrow one twice under a
        // misleading name.
        if (wide && !wideAvailable) continue;
        SCOPED_TRACE(wide ? "four prices per step" : "two prices per step");
        vexodepth::UseWideConversion(wide);
        RandomRecordsConvert();
    }
    // The choice is global to the process, so it is put back to the wide path, where there is one,
    // for the tests that follow.
    vexodepth::UseWideConversion(true);
}

// Converts 220000 records on whichever path is switched on and compares them with plain divisions.
// An ASSERT leaves only this function, so after a failure on one path the caller still goes on to
// the next.
void RandomRecordsConvert() {
    uint64_t x = 0x2545F4914F6CDD1Dull;
    const auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    // The expected value, worked out the slow and obvious way: 0 becomes DBL_MAX and any other
    // value is divided, so -160 gives -1.60.
    const auto price = [](int32_t v) { return v != 0 ? static_cast<double>(v) / 100.0 : DBL_MAX; };
    CDepthTimeCache time;
    // Shared by all the records, so a level without a price must overwrite the previous record's
    // price and volume.
    VexoDepthMarketDataField f;
    std::memset(&f, 0, sizeof f);
    for (int i = 0; i < 220000; ++i) {
        VexoShfeMdType md;
        // Fills the whole record with random bytes, eight at a time. The minimum cuts the last
        // step short when the size is not a multiple of eight, so that nothing beyond the record
        // is written.
        for (size_t b = 0; b < sizeof md; b += 8) {
            const uint64_t r = next();
            std::memcpy(reinterpret_cast<char*>(&md) + b, &r, std::min<size_t>(8, sizeof md - b));
        }
        // The twelve prices that go through the sweep. last_px is left out and keeps its random
        // value.
        int32_t* px[12] = {&md.bid1_px, &md.bid2_px, &md.bid3_px, &md.bid4_px, &md.bid5_px,    &md.ask1_px,
                           &md.ask2_px, &md.ask3_px, &md.ask4_px, &md.ask5_px, &md.high_price, &md.low_price};
        for (int32_t* p : px) {
            if (next() % 4 == 0) *p = 0;  // a level without a price
        }
        // The first records sweep every price from -1.2 million upwards, twelve per record.
        if (i < 200000) {
            // Overwrites the random prices and the zeros just set. Record i covers twelve
            // neighbouring values, so 200000 records go from -1200000 to 1199999 with each value
            // once; 0 falls on bid 1 of record 100000. The remaining 20000 records keep their
            // random prices, about a quarter of them 0.
            for (int k = 0; k < 12; ++k) *px[k] = -1200000 + i * 12 + k;
        }
        // Kept within 100000 seconds after 09:05:07, a little over a day, so the dates stay
        // plausible while the time cache still crosses hours, 17:00 and midnight in random order.
        md.update_time = 1994461507 + static_cast<uint32_t>(next() % 100000);
        // The exchange is passed as 0 because the record's own type is random here. The limits 1.0
        // and 2.0 are just placeholders and are not compared.
        CDepthQuoteBridge::Convert(md, 0, 1.0, 2.0, time, f);
        const int32_t bids[5] = {md.bid1_px, md.bid2_px, md.bid3_px, md.bid4_px, md.bid5_px};
        const uint32_t bidVols[5] = {md.bid1_vol, md.bid2_vol, md.bid3_vol, md.bid4_vol, md.bid5_vol};
        const int32_t asks[5] = {md.ask1_px, md.ask2_px, md.ask3_px, md.ask4_px, md.ask5_px};
        const uint32_t askVols[5] = {md.ask1_vol, md.ask2_vol, md.ask3_vol, md.ask4_vol, md.ask5_vol};
        for (int k = 0; k < 5; ++k) {
            ASSERT_EQ(price(bids[k]), f.*kBidPrice[k]) << i << " bid " << k;
            // The volume is compared after the same cast to int, so a random value above the int
            // range is expected to turn negative on both sides. Without a price it must be 0,
            // whatever the record says.
            ASSERT_EQ(bids[k] != 0 ? static_cast<int>(bidVols[k]) : 0, f.*kBidVolume[k]) << i << " bid " << k;
            ASSERT_EQ(price(asks[k]), f.*kAskPrice[k]) << i << " ask " << k;
            ASSERT_EQ(asks[k] != 0 ? static_cast<int>(askVols[k]) : 0, f.*kAskVolume[k]) << i << " ask " << k;
        }
        ASSERT_EQ(price(md.last_px), f.LastPrice) << i;
        ASSERT_EQ(price(md.high_price), f.HighestPrice) << i;
        ASSERT_EQ(price(md.low_price), f.LowestPrice) << i;
        // Divided without the rule for 0, since an empty turnover is an amount and not a missing
        // price.
        ASSERT_EQ(static_cast<double>(md.turnover) / 100.0, f.Turnover) << i;
    }
}

// Keeps the id and the upper limit of each quote that passes the filter. It has no lock: the
// bridge is called directly on the test's thread.
class CountingSpi : public CVexoDepthMdSpi {
  public:
    void OnRtnDepthMarketData(VexoDepthMarketDataField* f) override {
        ids.push_back(f->InstrumentID);
        uppers.push_back(f->UpperLimitPrice);
    }
    std::vector<std::string> ids;
    std::vector<double> uppers;
};

// Wanted rows are kept per exchange and instrument number, so the same number on the other
// exchange must not pass. Records go straight into OnMarketData, and the callback has either run
// or not by the time it returns.
TEST(DepthBridge, DeliversOnlyWantedNumbersOfTheRecordsExchange) {
    struct Case {
        const char* name;
        uint16_t type;
        uint32_t inst_no;
        bool delivered;
    };
    // SHFE has rows 0 to 16383 and INE 0 to 4095, so 4096 and 16384 are the first numbers past
    // each table. The record's number and type come from outside the adapter and must be checked
    // before they are used as an index.
    const Case cases[] = {
        {"wanted SHFE row", SHFE_2PS, 7, true},
        {"same row of the SHFE 4ps feed", SHFE_4PS, 7, true},
        {"same number on INE is another instrument", INE_2PS, 7, false},
        {"unwanted SHFE row", SHFE_2PS, 8, false},
        {"wanted INE row", INE_4PS, 4095, true},
        {"beyond the INE table", INE_2PS, 4096, false},
        {"beyond the SHFE table", SHFE_2PS, 16384, false},
        {"not a feed", 4, 7, false},
        {"not a feed, large", 0xFFFF, 7, false},
    };
    auto bridge = std::make_unique<CDepthQuoteBridge>();
    CountingSpi spi;
    bridge->SetSpi(&spi);
    // Row 7 is wanted for SHFE alone, which is what makes the INE record with number 7 a real test
    // of keeping the exchanges apart.
    bridge->SetWanted(vexodepth::kShfe, 7, true);
    // The last row INE has, to show that the bound still includes it.
    bridge->SetWanted(vexodepth::kIne, 4095, true);
    bridge->SetWanted(vexodepth::kIne, 4096, true);  // ignored: no such row
    // The limits are given in hundredths like the record's prices, so 8000000 must reach the
    // callback as 80000.00.
    bridge->SetLimits(vexodepth::kShfe, 7, 8000000, 7000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spi.ids.clear();
        VexoShfeMdType md = BaseRecord();
        md.type = c.type;
        md.inst_no = c.inst_no;
        bridge->OnMarketData(md);
        EXPECT_EQ(c.delivered ? 1u : 0u, spi.ids.size());
    }
    // Limits belong to their exchange's row; rows without them get no value.
    spi.uppers.clear();
    // Two quotes in a row, first from a row with limits and then from one without: the second must
    // show no value and not the 80000.00 left over from the first.
    VexoShfeMdType md = BaseRecord();
    bridge->OnMarketData(md);
    md.type = INE_2PS;
    md.inst_no = 4095;
    bridge->OnMarketData(md);
    // Fatal, because the next two lines index into the vector.
    ASSERT_EQ(2u, spi.uppers.size());
    EXPECT_DOUBLE_EQ(80000.00, spi.uppers[0]);
    EXPECT_EQ(DBL_MAX, spi.uppers[1]);
    // Taking a row out works on the very next record, with no other call needed in between.
    bridge->SetWanted(vexodepth::kShfe, 7, false);
    spi.ids.clear();
    bridge->OnMarketData(BaseRecord());
    EXPECT_TRUE(spi.ids.empty());
}

TEST(DepthInstrumentList, MapsIdsToTheirExchangesRows) {
    const std::string header =
        "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
        "vol_multiple,upper_limit_price,lower_limit_price\n";
    // Two exchanges' rows in one text: the number starts again at 0 with sc2605, and from there on
    // the rows are expected to be INE's. In between stand an empty row, an id of the full 16
    // characters, a row with too few fields and a number past INE's last row; the final line has
    // no line end.
    const std::string text = header +
                             "0,cu2605,1,2,3,4,5,6,7,8,8000000,7000000\n"
                             "1,,0,0,0,0,0,0,0,0,0,0\n"
                             "2,abcdefghijklmnop,0,0,0,0,0,0,0,0,10,-10\n"
                             "3,bad,line\n"
                             "0,sc2605,0,0,0,0,0,0,0,0,60000,50000\n"
                             "4096,sc2699,0,0,0,0,0,0,0,0,1,1\n"
                             "1,sc2606,0,0,0,0,0,0,0,0,1,1";
    struct Case {
        const char* id;
        bool found;
        int exchange;
        uint32_t number;
        int32_t upper;
    };
    // The skipped rows must not be found, and they must not disturb those after them: sc2606
    // follows the refused number 4096 and still gets INE row 1. An empty id finds nothing,
    // although the text has a row without a name.
    const Case cases[] = {
        {"cu2605", true, vexodepth::kShfe, 0, 8000000},
        {"abcdefghijklmnop", true, vexodepth::kShfe, 2, 10},
        {"sc2605", true, vexodepth::kIne, 0, 60000},
        {"sc2606", true, vexodepth::kIne, 1, 1},
        {"sc2699", false, 0, 0, 0},
        {"bad", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    vexodepth::CDepthInstrumentList list;
    ASSERT_TRUE(list.Parse(text, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const vexodepth::SDepthInstrument* inst = list.Find(c.id);
        ASSERT_EQ(c.found, inst != nullptr);
        // The entries that are not meant to be found end here; going on would read through a null
        // pointer.
        if (inst == nullptr) continue;
        EXPECT_EQ(c.exchange, inst->exchange);
        EXPECT_EQ(c.number, inst->number);
        EXPECT_EQ(c.upper, inst->upper_limit);
    }
    // One block alone is INE's only when INE alone is enabled.
    const std::string single = header + "0,sc2605,0,0,0,0,0,0,0,0,1,1\n";
    // With one block nothing in the numbers tells the exchange, so the second argument decides it.
    // The same object is parsed into again.
    ASSERT_TRUE(list.Parse(single, true));
    ASSERT_NE(nullptr, list.Find("sc2605"));
    EXPECT_EQ(vexodepth::kIne, list.Find("sc2605")->exchange);
    // Text without the header line is refused as a whole, even though its row starts like a valid
    // one.
    EXPECT_FALSE(list.Parse("0,cu2605\n", false));
}

// The files a local user may plant at the list's names in a shared directory:
// each is refused with its own reason, once, and the manager's list is still taken.
TEST(DepthListFinder, TakesTheNewestFileThatPassesAndSaysOnceWhyEachOtherIsRefused) {
    const std::string header =
        "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
        "vol_multiple,upper_limit_price,lower_limit_price\n";
    const time_t morning = 1994464800;  // Tuesday 15 March 2033, 10:00 local
    // 05:00 on the same Tuesday, an hour before the evening list of the day before stops being the
    // one to look for.
    const time_t early = morning - 5 * 3600;
    // Writes a list naming `id`, modified `age` seconds before `morning`.
    const auto list = [&](const std::string& path, const char* id, int age, mode_t mode = 0644) {
        ASSERT_TRUE(vexotest::WriteTextFile(path, header + "0," + id + ",0,0,0,0,0,0,0,0,1,1\n"));
        // Set explicitly, because the process's umask would otherwise strip the write permission
        // the 0666 case depends on.
        ASSERT_EQ(0, chmod(path.c_str(), mode));
        // The age is set after the writing, which itself stamps the file with the real time. Both
        // lists then have modification times fixed in relation to the virtual morning.
        const timespec times[2] = {{morning - age, 0}, {morning - age, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
    };
    // A case plants files and names the list to be taken and the one message expected. The three
    // paths are the day's two lists and the second list of the day before.
    struct Case {
        const char* name;
        time_t now;
        std::function<void(const std::string& am, const std::string& pm, const std::string& evening)> plant;
        const char* taken;  // the id of the list taken; null: none
        const char* note;   // what is said once; null: nothing
    };
    const Case cases[] = {
        {"the newer of two lists", morning,
         [&](const std::string& am, const std::string& pm, const std::string&) {
             // Written 100 seconds before the morning, against 50 for the other, so the afternoon
             // name wins by age.
             list(am, "cu2605", 100);
             list(pm, "cu2606", 50);
         },
         "cu2606", nullptr},
        {"a later copy others may write", morning,
         [&](const std::string& am, const std::string& pm, const std::string&) {
             list(am, "cu2605", 100);
             // This copy is the newer one and would be taken by its age. Its mode is the one thing
             // that differs from the case before, so the refusal must come from that.
             list(pm, "cu2606", 50, 0666);
         },
         "cu2605", "_pm ignored: others may write it (mode 0666)"},
        {"a later copy of another user", morning,
         [&](const std::string& am, const std::string& pm, const std::string&) {
             list(am, "cu2605", 100);
             list(pm, "cu2606", 50);
             // Changes only the owner; the content and mode still pass.
             ASSERT_EQ(0, lchown(pm.c_str(), 4242, 4242));
         },
         "cu2605", "_pm ignored: it belongs to user 4242"},
        {"a later copy larger than a list can be", morning,
         [&](const std::string& am, const std::string& pm, const std::string&) {
             list(am, "cu2605", 100);
             list(pm, "cu2606", 50);
             // One byte over 16 MiB, that is 16777217. The file is stretched without writing its
             // content, so the case costs little time or disk space.
             ASSERT_EQ(0, truncate(pm.c_str(), (16 << 20) + 1));
         },
         "cu2605", "_pm ignored: it is 16777217 bytes, more than a list's 16777216"},
        {"a link at the later name", morning,
         [&](const std::string& am, const std::string& pm, const std::string&) {
             list(am, "cu2605", 100);
             // The link leads to a perfectly good list, so the refusal has to be about the link
             // itself and not about what would be read through it.
             ASSERT_EQ(0, symlink(am.c_str(), pm.c_str()));
         },
         "cu2605", "_pm ignored: it is a symbolic link"},
        {"a directory at the later name", morning,
         [&](const std::string& am, const std::string& pm, const std::string&) {
             list(am, "cu2605", 100);
             ASSERT_EQ(0, mkdir(pm.c_str(), 0755));
         },
         "cu2605", "_pm ignored: it is a directory"},
        {"a later file that is no list", morning,
         [&](const std::string& am, const std::string& pm, const std::string&) {
             list(am, "cu2605", 100);
             // One plausible row but no header line, which is what Parse insists on.
             ASSERT_TRUE(vexotest::WriteTextFile(pm, "0,cu2606\n"));
         },
         "cu2605", "_pm ignored: it is not an instrument list"},
        {"before 06:00 the evening before's", early,
         [&](const std::string&, const std::string&, const std::string& evening) {
             // 40000 seconds before 10:00 is 22:53:20 of the evening before. At 05:00 the list
             // still in force is the one of 14 March, under the previous day's name.
             list(evening, "cu2607", 40000);
         },
         "cu2607", nullptr},
        {"no list yet", morning, [](const std::string&, const std::string&, const std::string&) {}, nullptr,
         "no instrument list yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that no file planted earlier is found again.
        vexotest::TempDir dir;
        // Only root can give a file to another user.
        if (std::string(c.name) == "a later copy of another user" && geteuid() != 0) continue;
        // The names carry the local date of the virtual morning, with a leading dot and the half
        // of the day.
        c.plant(dir.File(".shfe_20330315_am"), dir.File(".shfe_20330315_pm"), dir.File(".shfe_20330314_pm"));
        // The finder remembers what it has taken and what it has said, so each case needs a new
        // one, and the second call further down needs the same one.
        vexodepth::CDepthListFinder finder;
        vexodepth::CDepthInstrumentList found;
        std::string name;
        std::vector<std::string> notes;
        EXPECT_EQ(c.taken != nullptr, finder.Find(dir.path(), c.now, false, found, name, notes));
        if (c.taken != nullptr) {
            EXPECT_NE(nullptr, found.Find(c.taken));
        }
        // All messages joined, so that a failure prints what was said, not just how many messages
        // there were.
        std::string said;
        for (const std::string& note : notes) said += note + "\n";
        // Exactly one message for a refusal and none for a plain success: a repeated or additional
        // one fails as well.
        EXPECT_EQ(c.note != nullptr ? 1u : 0u, notes.size()) << said;
        if (c.note != nullptr) {
            EXPECT_NE(std::string::npos, said.find(c.note)) << said;
        }
        // Checked again as the adapter does every second: nothing new, nothing said again.
        notes.clear();
        // False means that there is nothing new, not that there is no list: the list from the
        // first call is still there, unchanged, and is not handed out again.
        EXPECT_FALSE(finder.Find(dir.path(), c.now, false, found, name, notes));
        // front() is evaluated only if the expectation fails, and then there is at least one
        // message to print.
        EXPECT_TRUE(notes.empty()) << notes.front();
    }
}

TEST(DepthListFinder, SaysWhenTheDirectoryDoesNotExistAndTakesAListRewrittenLater) {
    vexotest::TempDir dir;
    const time_t morning = 1994464800;
    const std::string missing = dir.File("mistyped");
    vexodepth::CDepthListFinder finder;
    vexodepth::CDepthInstrumentList found;
    std::string name;
    std::vector<std::string> notes;
    // A mistyped directory is told apart from one that has no list yet, and the message names both
    // the path and the setting it came from.
    EXPECT_FALSE(finder.Find(missing, morning, false, found, name, notes));
    ASSERT_EQ(1u, notes.size());
    EXPECT_NE(std::string::npos,
              notes[0].find("the directory " + missing + " (contract_index_path) does not exist"))
        << notes[0];

    // The manager's bring-up writes the list, and a later one rewrites it.
    const std::string header =
        "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
        "vol_multiple,upper_limit_price,lower_limit_price\n";
    const std::string am = dir.File(".shfe_20330315_am");
    // The same finder goes through both rounds. The second puts another list under the name
    // already taken, so a finder that remembered the name alone would miss it.
    for (const char* id : {"cu2605", "cu2606"}) {
        SCOPED_TRACE(id);
        const std::string tmp = dir.File("next");
        ASSERT_TRUE(vexotest::WriteTextFile(tmp, header + "0," + id + ",0,0,0,0,0,0,0,0,1,1\n"));
        // Moved into place in one step, so a reader finds either the old list or the complete new
        // one and not a half-written file.
        ASSERT_EQ(0, rename(tmp.c_str(), am.c_str()));
        notes.clear();
        // True in the second round as well: the changed file counts as new, and its id must be the
        // one found.
        EXPECT_TRUE(finder.Find(dir.path(), morning, false, found, name, notes));
        EXPECT_EQ(am, name);
        EXPECT_NE(nullptr, found.Find(id));
        EXPECT_TRUE(notes.empty());
    }
}

// Compares all 54 pairs of list and id with the test support's own account of what a channel's
// list selects, so the adapter refuses just those ids that the card would not deliver.
TEST(DepthCardSubscription, SelectsAsTheChannelsListDoes) {
    // Besides plain futures there are an option, a product with a single letter, an empty id and a
    // product name with no month.
    const char* const ids[] = {"cu2605", "cu2605C78000", "au2606", "au2607", "rb2605",
                               "x2601",  "sc2605",       "",       "cu"};
    // Covers the word all, a product and a full id side by side, an empty item between two commas
    // and a list with nothing in it. The flag says whether options are received too.
    const std::pair<const char*, bool> lists[] = {{"all", false},       {"all", true},
                                                  {"cu,au2606", false}, {"cu,au2606", true},
                                                  {"x2601,,sc", false}, {"", false}};
    for (const auto& list : lists) {
        vexodepth::SCardSubscription sub;
        sub.known = true;
        sub.insts = list.first;
        sub.options = list.second;
        for (const char* id : ids) {
            SCOPED_TRACE(std::string(list.first) + (list.second ? " recv " : " norecv ") + id);
            EXPECT_EQ(vexotest::ListSelects(list.first, list.second, id), sub.Selects(id));
        }
    }
}

// ---- whole runs against the in-process card ---------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

// Everything the adapter told the application, in order, for the test thread to wait on.
class RecordingSpi : public CVexoDepthMdSpi {
  public:
    // One answer to a subscribe or unsubscribe request. The strings are copies, and seq places the
    // answer among the quotes.
    struct Rsp {
        std::string id;
        int error;
        bool last;
        uint64_t seq;
        std::string message;
    };

    // The hook runs with the mutex held, so it must not use WaitFor or Locked, which would lock it
    // a second time. The requests made from it must therefore be answered by a later callback and
    // not from within the call.
    void OnFrontConnected() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        connected = true;
        ++m_seq;
        if (onConnected) onConnected();
        m_cv.notify_all();
    }
    // The reason is stored before the waiting thread can see the count, both under the lock, so a
    // test woken by disconnects reads the matching reason.
    void OnFrontDisconnected(int reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        disconnectReason = reason;
        ++disconnects;
        m_cv.notify_all();
    }
    void OnRspUserLogin(VexoDepthRspUserLoginField* login, VexoDepthRspInfoField* info, int id,
                        bool last) override {
        // The answer is recorded before the hook runs, so whatever the hook asks for is listed
        // after the login. The hook again runs with the mutex held.
        std::lock_guard<std::mutex> lock(m_mutex);
        sessions.push_back(
            Session{"login", id, info->ErrorID, last, login->BrokerID, login->UserID, login->TradingDay});
        if (onLogin) onLogin();
        m_cv.notify_all();
    }
    void OnRspUserLogout(VexoDepthUserLogoutField* logout, VexoDepthRspInfoField* info, int id,
                         bool last) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        sessions.push_back(Session{"logout", id, info->ErrorID, last, logout->BrokerID, logout->UserID, ""});
        m_cv.notify_all();
    }
    void OnRspError(VexoDepthRspInfoField* info, int id, bool last) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        sessions.push_back(Session{"error", id, info->ErrorID, last, "", "", ""});
        m_cv.notify_all();
    }
    void OnRspSubMarketData(VexoDepthSpecificInstrumentField* inst, VexoDepthRspInfoField* info, int,
                            bool last) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Takes the next number from the counter that quotes use too. Comparing the two shows
        // whether a quote came before or after the answer.
        subs.push_back(Rsp{inst->InstrumentID, info->ErrorID, last, ++m_seq, info->ErrorMsg});
        m_cv.notify_all();
    }
    void OnRspUnSubMarketData(VexoDepthSpecificInstrumentField* inst, VexoDepthRspInfoField* info, int,
                              bool last) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        unsubs.push_back(Rsp{inst->InstrumentID, info->ErrorID, last, ++m_seq, info->ErrorMsg});
        m_cv.notify_all();
    }
    void OnRtnDepthMarketData(VexoDepthMarketDataField* f) override {
        // Decided under the lock but acted upon after it: releasing leads to OnFrontDisconnected,
        // which takes the same mutex.
        bool release = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const uint64_t seq = ++m_seq;
            Quotes& q = quotes[f->InstrumentID];
            // Keeps the number of the first quote; the line after it is overwritten by each later
            // one, so the pair spans the instrument's whole delivery.
            if (q.count++ == 0) q.first = seq;
            q.last = seq;
            // The instrument list gives every delivered quote its limits, and the card keeps the last price
            // in them.
            if (f->UpperLimitPrice == DBL_MAX || f->LowerLimitPrice == DBL_MAX ||
                f->LastPrice > f->UpperLimitPrice || f->LastPrice < f->LowerLimitPrice) {
                ++q.outsideLimits;
            }
            // Tells the exchange by the first letter, which is enough for the products used here:
            // sc trades on INE, cu and au on SHFE.
            if (std::string(f->ExchangeID) != (f->InstrumentID[0] == 's' ? "INE" : "SHFE")) ++q.wrongExchange;
            ++total;
            // Adds 0 as long as there has been no disconnect, so the sum stays 0 unless a quote
            // arrives after one.
            afterDisconnect += disconnects;
            // True for one quote alone, since total only grows; a releaseAfter of 0 means that the
            // callback does not release at all.
            release = releaseAfter != 0 && total == releaseAfter;
            m_cv.notify_all();
        }
        if (release) api->Release();
    }

    // Waits up to `seconds` for `pred`, evaluated under the lock.
    bool WaitFor(const std::function<bool()>& pred, double seconds = 240) {
        // The limit runs in real time, although the card lives on the virtual clock. On timeout it
        // returns the predicate's last result, so callers must check it. The predicate may read
        // the members directly but must not call Locked.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::duration<double>(seconds), pred);
    }
    template <typename F>
    auto Locked(F f) {
        // For reading several members as one consistent state while callbacks may still arrive;
        // the result of f is returned after the lock has been let go.
        std::lock_guard<std::mutex> lock(m_mutex);
        return f();
    }

    struct Quotes {
        // first and last are places in the common numbering and not times; the last two count
        // quotes that broke a rule.
        uint64_t count = 0, first = 0, last = 0, outsideLimits = 0, wrongExchange = 0;
    };
    struct Session {
        std::string what;
        int requestId, error;
        bool last;
        std::string broker, user, tradingDay;
    };
    // Login, logout and error answers share one list, so their order relative to each other can be
    // checked.
    std::vector<Session> sessions;
    // To be set before Init, like onConnected, because callbacks may read it from then on without
    // the test's thread holding the lock.
    std::function<void()> onLogin;
    bool connected = false;
    int disconnectReason = 0;
    int disconnects = 0;
    std::vector<Rsp> subs, unsubs;
    std::map<std::string, Quotes> quotes;
    uint64_t total = 0;
    uint64_t afterDisconnect = 0;
    uint64_t releaseAfter = 0;  // Release from the callback on this quote
    CVexoDepthMdApi* api = nullptr;
    std::function<void()> onConnected;

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_seq = 0;
};

// Releases the object when a failed assertion leaves the test early, before
// the callback object it calls goes out of scope; disarmed where the test
// releases the object itself.
struct ReleaseOnExit {
    // Must be declared after the callback object: locals are destroyed in reverse order, so the
    // release comes first. Setting it to null disarms the guard.
    CVexoDepthMdApi* api;
    ~ReleaseOnExit() {
        if (api != nullptr) api->Release();
    }
};

// Polls until no adapter object is left in the process. This is needed after a release from a
// callback, which cannot wait for the thread it runs on.
bool WaitObjectsGone(double seconds = 60) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (vexodepth::LiveObjects() != 0) {
        // A false return means that an object was still alive at the end of the time; the callers
        // turn that into a failure.
        if (SteadyClock::now() > deadline) return false;
        usleep(2000);
    }
    return true;
}

// Gives each run its own date, directory and virtual clock, and a freshly started card. Members
// are set up in the order of their declaration, so the start time stands first and the clock scope
// can use it.
class DepthApiRun : public ::testing::Test {
  protected:
    // Seconds times a thousand million gives the clock's nanoseconds, about 2.0e18 for these
    // dates, which fits into 64 bits.
    DepthApiRun() : m_wallStart(TestWallStartSeconds()), m_clockScope(m_wallStart * 1000000000LL) {
        const time_t start = static_cast<time_t>(m_wallStart);
        struct tm local {};
        // Converted with the zone fixed at the top of the file, so the day in the file names is
        // the local one: 20330315 for the first test of the list.
        localtime_r(&start, &local);
        char day[40];
        snprintf(day, sizeof day, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        m_day = day;
        // In the test's directory: other checkouts on the machine run these tests on the same dates.
        m_staticInfoFiles = {m_dir.File(".shfe_" + m_day + "_am"), m_dir.File(".shfe_" + m_day + "_pm")};
    }

    void SetUp() override {
        // Both names are cleared so that the list a test meets comes from its own run.
        for (const std::string& f : m_staticInfoFiles) unlink(f.c_str());
        CCommonLog::GetInstance().ResetForTest();
        vexodepth::SetWallClock(&VirtualWallNs);
        m_card = &vexosim::GetCard(0);
        vexosim::CardOptions options;
        // Many quotes per virtual second: each instrument comes round often even where receiving is slow.
        options.quote_rate = 400000;
        options.poll_batch = 16;
        // Options and universe are set before the power cycle, so that the card comes up with
        // them.
        m_card->Configure(options);
        m_card->SetUniverse(vexosim::Universe::BuiltIn());
        m_card->PowerCycle();
        // Picks real ids from the card's universe instead of fixed ones: the first 6-character
        // future of each two-letter product, and the first longer id that starts with cu as the
        // option.
        for (const vexosim::Instrument& inst : m_card->GetUniverse().instruments) {
            if (inst.feed != SHFE_2PS && inst.feed != INE_2PS) continue;
            const std::string id = inst.inst_id.substr(0, 16);
            const std::string product = id.substr(0, 2);
            if (id.size() == 6 && m_future.count(product) == 0) m_future[product] = id;
            if (id.size() > 6 && product == "cu" && m_option.empty()) m_option = id;
        }
        // Asking the map for a product it lacks creates an empty entry, so the length check
        // catches a missing one. A fatal failure here keeps the test body from running, but
        // TearDown still follows.
        ASSERT_EQ(6u, m_future["cu"].size());
        ASSERT_EQ(6u, m_future["au"].size());
        ASSERT_EQ(6u, m_future["rb"].size());
        ASSERT_EQ(6u, m_future["sc"].size());
        ASSERT_FALSE(m_option.empty());
    }

    void TearDown() override {
        // Comes first because a live object may still use the clock and the log, which are taken
        // away in the lines after it.
        EXPECT_TRUE(WaitObjectsGone());
        vexodepth::SetWallClock(nullptr);
        CCommonLog::GetInstance().ResetForTest();
        for (const std::string& f : m_staticInfoFiles) unlink(f.c_str());
    }

    // The managing channel's file; its card subscription is cu, au and sc without options.
    std::string WriteConfig(const std::string& name = "manager.ini") {
        vexotest::ConfigText config;
        // The list is written to the test's directory and looked for there as well, through
        // contract_index_path. rb is left out of the channel although the card has it, which gives
        // the tests an id that is known but cannot be delivered.
        config.Set("device", "xilinx0:0")
            .Set("log_level", std::to_string(LOG_ERROR | LOG_WARNING))
            .Set("log_path", m_dir.path())
            .Set("contract_index_path", m_dir.path())
            .Set("shfe2ps", "enabled")
            .Set("ine2ps", "enabled")
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "30")
            .Channel(0, "cu,au,sc", false);
        const std::string path = m_dir.File(name);
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    // Takes the ids by value because the API wants pointers to writable characters. The copies end
    // with this function, so the pointers hold just for the length of the call.
    static void Subscribe(CVexoDepthMdApi* api, std::vector<std::string> ids, bool subscribe = true) {
        std::vector<char*> ptrs;
        // By reference, so that the pointers lead to the vector's strings and not to a loop copy.
        // For an empty id the pointer leads to its terminator, which is valid to pass.
        for (std::string& id : ids) ptrs.push_back(&id[0]);
        const int rc = subscribe ? api->SubscribeMarketData(ptrs.data(), static_cast<int>(ptrs.size()))
                                 : api->UnSubscribeMarketData(ptrs.data(), static_cast<int>(ptrs.size()));
        // 0 means that the request was accepted. Whether an id can be delivered is told later,
        // once per id, in the answer callback.
        EXPECT_EQ(0, rc);
    }

    // Kept as the first member, since the clock scope below is constructed from it.
    const int64_t m_wallStart;
    std::string m_day;  // the test's local date, YYYYMMDD
    std::vector<std::string> m_staticInfoFiles;
    vexotest::TempDir m_dir;
    vexotest::VirtualClockScope m_clockScope;
    vexosim::Card* m_card = nullptr;
    std::map<std::string, std::string> m_future;  // product -> its first 6-character future
    std::string m_option;                         // a cu option: longer than 6 characters
};

TEST_F(DepthApiRun, DeliversOnlyTheRunTimeSubscriptionsAndAnswersEachId) {
    RecordingSpi spi;
    CVexoDepthMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();
    // Stands after spi and before the first assertion, so that leaving early at any point ends the
    // object while its callbacks still have a target.
    ReleaseOnExit owned{api};
    ASSERT_NE(nullptr, api);
    spi.api = api;
    const std::string cu = m_future["cu"], au = m_future["au"], sc = m_future["sc"], rb = m_future["rb"];
    // Asked before the start: answered once the card's instrument list is known.
    Subscribe(api, {cu, sc, rb, "zz9999", m_option, "", "abcdefghijklmnopq"});
    // Registered after the request but before Init, so no answer can be missed.
    api->RegisterSpi(&spi);
    // A later copy that anyone could have planted at the other name of the
    // day, listing zz9999: refused, and the manager's list is still taken.
    const std::string planted = m_staticInfoFiles[1];
    // Carries a proper header and a proper row, so only its mode can be the reason to refuse it.
    // Had it been taken, zz9999 would be a known instrument and its answer below would differ.
    ASSERT_TRUE(vexotest::WriteTextFile(
        planted,
        "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
        "vol_multiple,upper_limit_price,lower_limit_price\n0,zz9999,0,0,0,0,0,0,0,0,1,1\n"));
    ASSERT_EQ(0, chmod(planted.c_str(), 0666));
    // An hour ahead of the real clock, so it is newer than the list the manager writes during this
    // run and would win by age.
    const timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, planted.c_str(), later, 0));
    // Captured from before Init until after Release, so the message is caught whenever the adapter
    // looks for its list.
    testing::internal::CaptureStderr();
    // Written once: rewriting it for the second call could truncate it under
    // the first start's receive thread while that thread reads it.
    const std::string config = WriteConfig();
    ASSERT_EQ(0, api->Init(config.c_str(), -1));
    // An object starts once: the second call is refused with -1 and leaves the first start
    // running.
    EXPECT_EQ(-1, api->Init(config.c_str(), -1));

    // Seven ids were asked for, and each gets an answer, the refused ones too.
    ASSERT_TRUE(spi.WaitFor([&] { return spi.subs.size() == 7; }));
    struct Expected {
        std::string id;
        int error;
        std::string message;
    };
    const std::string notInChannel = "not in the card subscription of channel 0";
    // In the order of the request. The three kinds of refusal are told apart: an id malformed by
    // its length, one absent from the instrument list, and one that is listed but that the channel
    // does not receive. The last id has 17 characters, one too many.
    const Expected expected[] = {
        {cu, VEXO_DEPTH_OK, ""},
        {sc, VEXO_DEPTH_OK, ""},
        {rb, VEXO_DEPTH_ERROR_NOT_IN_CARD_SUBSCRIPTION, notInChannel},  // not in the channel's list
        {"zz9999", VEXO_DEPTH_ERROR_NOT_IN_INSTRUMENT_LIST,
         "not in the instrument list .shfe_" + m_day + "_am"},  // not on the card at all
        {m_option, VEXO_DEPTH_ERROR_NOT_IN_CARD_SUBSCRIPTION,
         notInChannel},  // an option; the channel takes none
        {"", VEXO_DEPTH_ERROR_INVALID_ID, "instrument id is empty or longer than 16 characters"},
        {"abcdefghijklmnopq", VEXO_DEPTH_ERROR_INVALID_ID,
         "instrument id is empty or longer than 16 characters"},
    };
    spi.Locked([&] {
        for (size_t i = 0; i < spi.subs.size(); ++i) {
            SCOPED_TRACE(expected[i].id);
            EXPECT_EQ(expected[i].id, spi.subs[i].id);
            EXPECT_EQ(expected[i].error, spi.subs[i].error);
            EXPECT_EQ(expected[i].message, spi.subs[i].message);
            // The flag marks the end of the request as a whole, so it is set on the seventh answer
            // alone, although good and refused ids are mixed.
            EXPECT_EQ(i == spi.subs.size() - 1, spi.subs[i].last);
        }
        return 0;
    });
    ASSERT_TRUE(spi.WaitFor([&] { return spi.quotes[cu].count >= 5 && spi.quotes[sc].count >= 5; }));

    // At run time, while quotes flow: au in, cu out.
    Subscribe(api, {au});
    Subscribe(api, {cu}, false);
    ASSERT_TRUE(spi.WaitFor([&] { return spi.unsubs.size() == 1 && spi.subs.size() == 8; }));
    ASSERT_TRUE(spi.WaitFor([&] { return spi.quotes[au].count >= 5; }));
    // Measured after the change has been answered. Five more quotes of sc show that the instrument
    // left alone goes on, and give a wrongly kept cu time to turn up.
    const uint64_t scBefore = spi.Locked([&] { return spi.quotes[sc].count; });
    ASSERT_TRUE(spi.WaitFor([&] { return spi.quotes[sc].count >= scBefore + 5; }));
    EXPECT_EQ(m_day, api->GetTradingDay());
    // Disarmed before the release, since the object must not be released twice.
    owned.api = nullptr;
    api->Release();
    // Read after Release has returned, when the adapter writes nothing more. One line is expected
    // although the finder looks at the directory again and again.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, vexotest::CountLines(
                     said, "instrument list " + planted + " ignored: others may write it (mode 0666)"))
        << said;

    // From here on the members are read without the lock: the release came from another thread
    // than the callbacks', so none can still be running.
    EXPECT_EQ(1, spi.disconnects);
    EXPECT_EQ(VEXO_DEPTH_DISCONNECT_RELEASED, spi.disconnectReason);
    EXPECT_EQ(VEXO_DEPTH_OK, spi.subs[7].error);
    EXPECT_EQ(VEXO_DEPTH_OK, spi.unsubs[0].error);
    // The filter changes before the answer goes out, on the thread that delivers the quotes.
    EXPECT_GT(spi.quotes[au].first, spi.subs[7].seq);
    // No cu quote after its unsubscribe was answered, so an application may drop its data for the
    // instrument as soon as the answer arrives.
    EXPECT_LT(spi.quotes[cu].last, spi.unsubs[0].seq);
    EXPECT_EQ(0u, spi.afterDisconnect);
    // The waits above create entries only for cu, sc and au by asking the map for them, so any
    // other key here is a quote that should not have come.
    for (const auto& q : spi.quotes) {
        SCOPED_TRACE(q.first);
        EXPECT_TRUE(q.first == cu || q.first == sc || q.first == au);
        EXPECT_EQ(0u, q.second.outsideLimits);
        EXPECT_EQ(0u, q.second.wrongExchange);
    }
}

TEST_F(DepthApiRun, SessionRequestsAreAnsweredAtOnceInRequestOrder) {
    // No front registered: Init() has nothing to start.
    CVexoDepthMdApi* idle = CVexoDepthMdApi::CreateVexoDepthMdApi();
    ASSERT_NE(nullptr, idle);
    // Fails at once instead of through a disconnect, and the object can then be released without
    // having run.
    EXPECT_EQ(-1, idle->Init());
    idle->Release();

    RecordingSpi spi;
    CVexoDepthMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();
    ReleaseOnExit owned{api};
    spi.api = api;
    api->RegisterSpi(&spi);
    VexoDepthReqUserLoginField login;
    std::memset(&login, 0, sizeof login);
    std::strcpy(login.BrokerID, "9999");
    // Fills the member to its last byte, so the adapter has to stop at its size when it copies the
    // name.
    std::memcpy(login.UserID, "user-without-nul", sizeof login.UserID);  // all 16 bytes, no NUL
    std::strcpy(login.Password, "secret");
    VexoDepthUserLogoutField logout;
    std::memset(&logout, 0, sizeof logout);
    std::strcpy(logout.BrokerID, "9999");
    // The usual shape: log in once connected, subscribe once logged in.
    spi.onConnected = [&] {
        // login and logout are locals that outlive the run, because the guard or the release at
        // the end stops the object before they go.
        EXPECT_EQ(0, api->ReqUserLogin(&login, 7));
        // A missing request field is accepted by the call and answered through OnRspError, with
        // the request's own number.
        EXPECT_EQ(0, api->ReqUserLogin(nullptr, 8));
    };
    // Runs for request 7, the one request that gets a login answer. It asks for the subscription
    // before the logout, so the logout has something to leave standing.
    spi.onLogin = [&] {
        Subscribe(api, {m_future["cu"]});
        EXPECT_EQ(0, api->ReqUserLogout(&logout, 9));
    };
    // The front address is the path of the configuration file. A named string is needed because
    // RegisterFront takes a writable pointer.
    std::string front = WriteConfig();
    api->RegisterFront(&front[0]);
    ASSERT_EQ(0, api->Init());
    // Waits for the three session answers and for quotes together: the quotes show that the
    // subscription made from within the login callback really works.
    ASSERT_TRUE(
        spi.WaitFor([&] { return spi.sessions.size() == 3 && spi.quotes[m_future["cu"]].count >= 3; }));
    spi.Locked([&] {
        const RecordingSpi::Session& in = spi.sessions[0];
        EXPECT_EQ("login", in.what);
        EXPECT_EQ(7, in.requestId);
        EXPECT_EQ(VEXO_DEPTH_OK, in.error);
        EXPECT_TRUE(in.last);
        EXPECT_EQ("9999", in.broker);
        // Fifteen characters and a terminator: the answer is a proper string although the request
        // was not.
        EXPECT_EQ("user-without-nu", in.user);  // cut to the answer's field
        EXPECT_EQ(m_day, in.tradingDay);
        EXPECT_EQ("error", spi.sessions[1].what);
        // Request 8 was made before the login answer ran its hook, so its error comes ahead of the
        // answer to 9.
        EXPECT_EQ(8, spi.sessions[1].requestId);
        EXPECT_EQ(VEXO_DEPTH_ERROR_NO_REQUEST_FIELD, spi.sessions[1].error);
        // The logout comes after the subscription made before it, and leaves it standing.
        EXPECT_EQ("logout", spi.sessions[2].what);
        EXPECT_EQ(9, spi.sessions[2].requestId);
        EXPECT_EQ(VEXO_DEPTH_OK, spi.sessions[2].error);
        // One answer for the one id, and none added by the logout.
        EXPECT_EQ(1u, spi.subs.size());
        if (!spi.subs.empty()) {
            EXPECT_EQ(VEXO_DEPTH_OK, spi.subs[0].error);
        }
        return 0;
    });
    owned.api = nullptr;
    api->Release();
}

TEST_F(DepthApiRun, ReleaseFromTheCallbackEndsTheObjectAfterTheCallback) {
    RecordingSpi spi;
    CVexoDepthMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();
    ReleaseOnExit owned{api};
    spi.api = api;
    // The callback releases the object on its twelfth quote, counted over both instruments.
    spi.releaseAfter = 12;
    api->RegisterSpi(&spi);
    spi.onConnected = [&] { Subscribe(api, {m_future["cu"], m_future["au"]}); };
    // Bound to the last CPU this process may use: the binding is exercised
    // without crowding CPU 0, where other programs pin their threads.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    // Goes down from the highest number the mask can hold to the first allowed one: with CPUs 0 to
    // 7 allowed it stops at 7. The bound at 0 ends the loop even for an empty mask.
    int cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
    ASSERT_EQ(0, api->Init(WriteConfig().c_str(), cpu));
    // The disconnect is the last thing the application hears, and it comes even though the
    // application itself asked for the end.
    ASSERT_TRUE(spi.WaitFor([&] { return spi.disconnects == 1; }));
    // The callback has already released the object, so the guard must leave it alone.
    owned.api = nullptr;
    // Released from its own callback, the object ends some time after Release has returned. spi
    // must stay in place until then, which is why the test waits here.
    ASSERT_TRUE(WaitObjectsGone());
    EXPECT_EQ(VEXO_DEPTH_DISCONNECT_RELEASED, spi.disconnectReason);
    // Exactly twelve: not one more quote is delivered once the callback that released the object
    // has returned.
    EXPECT_EQ(12u, spi.total);
}

TEST_F(DepthApiRun, ReleaseFromAnotherThreadReturnsAfterTheLastCallback) {
    RecordingSpi spi;
    CVexoDepthMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();
    ReleaseOnExit owned{api};
    spi.api = api;
    api->RegisterSpi(&spi);
    spi.onConnected = [&] { Subscribe(api, {m_future["sc"]}); };
    ASSERT_EQ(0, api->Init(WriteConfig().c_str(), -1));
    ASSERT_TRUE(spi.WaitFor([&] { return spi.total >= 5; }));
    int joined = 0;
    // Join is called from a third thread while another one releases, so waiting for the end and
    // causing it meet on the same object.
    std::thread joiner([&] { joined = api->Join(); });
    // The joiner may or may not be waiting yet: both must come out right.
    usleep(1000);
    owned.api = nullptr;
    std::thread releaser([&] { api->Release(); });
    // Release on a thread that is not the adapter's returns after everything is over, so the next
    // two checks need no waiting.
    releaser.join();
    EXPECT_EQ(1, spi.Locked([&] { return spi.disconnects; }));
    // Checked at once, in contrast to the release from a callback, where the object may live on
    // for a while.
    EXPECT_EQ(0, vexodepth::LiveObjects());
    joiner.join();
    // Join gives the same reason that OnFrontDisconnected was given.
    EXPECT_EQ(VEXO_DEPTH_DISCONNECT_RELEASED, joined);
    EXPECT_EQ(0u, spi.afterDisconnect);
}

TEST_F(DepthApiRun, DisconnectReasons) {
    struct Case {
        const char* name;
        bool configExists;
        bool failNextBringUp;
        int reason;
    };
    // The first case fails before the front is connected, the second after quotes have flowed. The
    // two reasons let an application tell a bad start from a channel lost later.
    const Case cases[] = {
        {"start-up fails: no configuration file", false, false, VEXO_DEPTH_DISCONNECT_START_FAILED},
        {"a bring-up asked for by an event fails", true, true, VEXO_DEPTH_DISCONNECT_BRINGUP_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The card is shared by both cases, so each starts from a card that has just been switched
        // on.
        m_card->PowerCycle();
        RecordingSpi spi;
        CVexoDepthMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();
        ReleaseOnExit owned{api};
        spi.api = api;
        api->RegisterSpi(&spi);
        spi.onConnected = [&] { Subscribe(api, {m_future["cu"]}); };
        const std::string config = c.configExists ? WriteConfig() : m_dir.File("missing.ini");
        // Returns 0 even when the file is missing: the start goes on in the background, and its
        // failure is reported through the disconnect.
        ASSERT_EQ(0, api->Init(config.c_str(), -1));
        if (c.failNextBringUp) {
            // Makes sure that the first bring-up has succeeded, so the one made to fail is the one
            // the event asks for.
            ASSERT_TRUE(spi.WaitFor([&] { return spi.total >= 5; }));
            vexosim::CardOptions options = m_card->Options();
            options.hbm2_ready_after_us = -1;  // the card's memory never comes back after the reset
            // Has to be in force before the event is raised, or the new bring-up could still find
            // the memory ready.
            m_card->Configure(options);
            m_card->RaiseEvent(0x80, 0, 0, 0);  // lost packets on the SHFE 2ps feed
        }
        // Blocks until the channel has ended for good, so the members of spi can be read
        // afterwards without the lock.
        EXPECT_EQ(c.reason, api->Join());
        // The front is reported as connected only where a start was possible; the missing file
        // leads to a disconnect without a connect before it.
        EXPECT_EQ(c.configExists, spi.connected);
        EXPECT_EQ(1, spi.disconnects);
        EXPECT_EQ(c.reason, spi.disconnectReason);
        owned.api = nullptr;
        // Join does not free the object: it still counts as alive until it is released, even when
        // the channel ended by itself.
        api->Release();
        EXPECT_EQ(0, vexodepth::LiveObjects());
        // Undoes the -1, so that the card's memory becomes ready again, one second after a reset.
        vexosim::CardOptions options = m_card->Options();
        options.hbm2_ready_after_us = 1000000;
        m_card->Configure(options);
    }
}

// A signal ends every channel of the process for good, so it runs in a child.
TEST_F(DepthApiRun, SignalEndsTheChannelWithItsReason) {
    // A forked copy would have just the calling thread, while this run needs threads of its own.
    // Starting the program anew gives the child a whole process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string config = WriteConfig();
    // The child is a new run of the program, with a fixture and a directory
    // of its own that _exit would leave behind.
    const auto end = [this](int code) {
        // Removes the directory by hand because _exit runs no destructors, and the fixture's own
        // clean-up would be skipped.
        const std::string remove = "rm -rf '" + m_dir.path() + "'";
        (void)!system(remove.c_str());
        _exit(code);
    };
    // The exit code tells how far the child came: 10 for a refused start, 11 for no quotes in
    // time, 12 for a wrong reason. The signal is raised after five quotes, so it meets a running
    // channel, and both Join and the callback must name it as the reason.
    EXPECT_EXIT(
        {
            RecordingSpi spi;
            CVexoDepthMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();
            spi.api = api;
            api->RegisterSpi(&spi);
            spi.onConnected = [&] { Subscribe(api, {m_future["cu"]}); };
            if (api->Init(config.c_str(), -1) != 0) end(10);
            if (!spi.WaitFor([&] { return spi.total >= 5; })) end(11);
            raise(SIGTERM);
            const int reason = api->Join();
            api->Release();
            end(reason == VEXO_DEPTH_DISCONNECT_SIGNAL && spi.disconnectReason == reason ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- the shared library --------------------------------------------------------------------

std::string CommandOutput(const std::string& command) {
    // Collects what the command writes to standard output. If it cannot be started the result is
    // empty, which the callers' search for expected names then reports as a failure.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        // Also waits for the command to end, so no child process is left behind.
        pclose(pipe);
    }
    return out;
}

TEST(DepthSharedLibrary, ExportsOnlyTheFactoryAndVersionAndNeedsOnlyThePublicLibrary) {
    const std::string library = VEXO_BINARY_DIR "/adapter/libVexoDepthMdApi.so";
    ASSERT_EQ(0, access(library.c_str(), R_OK));
    // Lists the symbols the library offers to others, with the C++ names made readable, so that
    // the comparison below can be written as signatures.
    std::istringstream symbols(CommandOutput("nm -D --defined-only '" + library + "' | c++filt"));
    std::vector<std::string> names;
    for (std::string line; std::getline(symbols, line);) {
        // Sixteen digits of address, a blank, the type letter and another blank make 19
        // characters, so the name starts at position 19; shorter lines carry none.
        if (line.size() > 19) names.push_back(line.substr(19));
    }
    std::sort(names.begin(), names.end());
    // Compared as a whole list: an additional exported symbol fails just as a missing one does,
    // which keeps the adapter's inner names out of the programs that load it.
    EXPECT_EQ((std::vector<std::string>{"CVexoDepthMdApi::CreateVexoDepthMdApi()",
                                        "CVexoDepthMdApi::GetApiVersion()"}),
              names);
    // Compares the first 15 characters, the name with its blank, and leaves the version after it
    // open.
    EXPECT_EQ(0, std::strncmp("VexoDepthMdApi ", CVexoDepthMdApi::GetApiVersion(), 15));
    // Reads the libraries the loader would fetch for this one. The public library must be among
    // them, looked up by the start of its versioned name so that a new version number does not
    // matter.
    const std::string needed = CommandOutput("readelf -d '" + library + "' | grep NEEDED");
    EXPECT_NE(std::string::npos, needed.find("[libVexoShfeMdApi.so.")) << needed;
    EXPECT_EQ(std::string::npos, needed.find("enyx")) << needed;
}

}  // namespace
