// The quote forms the tools print (tools/QuoteFormat.h): the CSV's columns,
// its values in both units, the local update time, the ids a CSV reader
// cannot take raw, the chosen columns, and the table form.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tools/QuoteFormat.h"

namespace {

// China's local time for the update times below.
const bool kTz = [] {
    // POSIX counts the offset in TZ westward, so "CST-8" means eight hours ahead of UTC. This runs
    // while kTz is initialised, before main starts the tests, and tzset makes localtime follow it.
    setenv("TZ", "CST-8", 1);
    tzset();
    return true;
}();

// The record the tests start from. The memset leaves unset fields at 0, and tests rely on that:
// low_price stays 0, so its yuan column prints empty. Prices and amounts are hundredths of a yuan,
// so last_px -160 prints as -1.60.
VexoShfeMdType Record() {
    VexoShfeMdType q;
    std::memset(&q, 0, sizeof q);
    q.inst_no = 7;
    std::memcpy(q.inst_id, "sc2605", 6);
    q.update_time = 1994461507;  // 2033-03-15 09:05:07 local
    q.update_milli_sec = 5;
    q.type = 3;  // INE's 4ps feed
    q.change_no = 42;
    q.last_px = -160;
    q.volume = 20;
    q.turnover = 3906170001LL;
    q.open_interest = 123456;
    q.bid1_px = 7812300;
    q.bid1_vol = 11;
    q.ask5_px = 0;  // no price
    q.ask5_vol = 9;
    q.bid_amount = -1;
    q.high_price = 7900000;
    q.max_inst_no = 4095;
    q.last_tick_flag = true;
    return q;
}

// Catches one printed row in memory. The stream gets one byte less than the buffer, so the last
// byte stays 0 and ends the string. The text is complete only after fclose has flushed it, so buf
// must not be read earlier.
std::string Print(vexotools::CQuotePrinter& printer, const VexoShfeMdType& q) {
    char buf[4096] = {};
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    printer.Print(f, q);
    fclose(f);
    return buf;
}

// Splits at plain commas and knows nothing of CSV quoting, so it suits only rows without quoted
// fields. getline gives no field after a final comma: "a,b," yields "a" and "b", and the last
// check adds the empty third one. The newline goes first so that this check sees the comma.
std::vector<std::string> Split(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    if (!line.empty() && line.back() == ',') out.push_back("");
    return out;
}

TEST(QuoteCsv, EveryFieldInTheRecordsUnitAndInYuan) {
    vexotools::CQuotePrinter printer(true);
    const std::vector<std::string> names = Split(printer.Header());
    ASSERT_EQ(54u, names.size());
    const std::vector<std::string> values = Split(Print(printer, Record()));
    // Header and row must have the same number of fields, since the loop below uses an index found
    // in names to read values.
    ASSERT_EQ(names.size(), values.size());
    struct Case {
        const char* column;
        const char* value;
    };
    const Case cases[] = {
        {"exchange", "ine"},
        {"inst_id", "sc2605"},
        {"inst_no", "7"},
        {"type", "3"},
        {"update_time", "2033-03-15 09:05:07.005"},
        {"change_no", "42"},
        {"last_px", "-160"},
        {"last_px_yuan", "-1.60"},
        {"volume", "20"},
        {"turnover", "3906170001"},
        {"turnover_yuan", "39061700.01"},
        {"open_interest", "123456"},
        {"bid1_px", "7812300"},
        {"bid1_px_yuan", "78123.00"},
        {"bid1_vol", "11"},
        {"ask5_px", "0"},
        {"ask5_px_yuan", ""},  // no price
        {"ask5_vol", "9"},
        {"bid_amount_yuan", "-0.01"},
        {"ask_amount_yuan", "0.00"},
        {"high_price_yuan", "79000.00"},
        {"low_price_yuan", ""},
        {"max_inst_no", "4095"},
        {"last_tick_flag", "1"},
    };
    // Looks each column up by its name, so the cases do not depend on column order. An unknown
    // name leaves i at names.size(), and ASSERT_LT ends the test before values[i] is read out of
    // range.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        size_t i = 0;
        while (i < names.size() && names[i] != c.column) ++i;
        ASSERT_LT(i, names.size());
        EXPECT_EQ(c.value, values[i]);
    }
    // Every level of both sides, each with its yuan twin.
    for (const char* side : {"bid", "ask"}) {
        for (int k = 1; k <= 5; ++k) {
            for (const char* suffix : {"_px", "_px_yuan", "_vol"}) {
                const std::string name = side + std::to_string(k) + suffix;
                // A count of exactly 1 catches a level that is missing as well as one printed
                // twice.
                EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name;
            }
        }
    }
}

TEST(QuoteCsv, ExtremeAmountsAreExact) {
    char buf[64];
    struct Case {
        int64_t hundredths;
        const char* yuan;
    };
    // Dividing -5 by 100 gives 0 and loses the sign, yet "-0.05" must keep it. INT64_MIN has no
    // positive counterpart in 64 bits, so it cannot simply be negated, and a double could not hold
    // its 19 digits.
    const Case cases[] = {{0, "0.00"},
                          {5, "0.05"},
                          {-5, "-0.05"},
                          {100, "1.00"},
                          {-12345678, "-123456.78"},
                          {INT64_MAX, "92233720368547758.07"},
                          {INT64_MIN, "-92233720368547758.08"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yuan);
        vexotools::FormatYuan(buf, sizeof buf, c.hundredths);
        EXPECT_STREQ(c.yuan, buf);
    }
}

TEST(QuoteCsv, IdsACsvReaderCannotTakeRawAreQuotedOrEscaped) {
    struct Case {
        const char* id;
        size_t size;
        const char* field;
    };
    // A comma or quote puts the field in quotes, with inner quotes doubled. Control bytes, 0xff
    // and the backslash become \x and two hex digits; escaping the backslash keeps a literal
    // "\x0a" distinct from an escaped newline.
    const Case cases[] = {
        {"cu2605", 6, "cu2605"},
        {"abcdefghijklmnop", 16, "abcdefghijklmnop"},  // all 16 bytes, no NUL
        {"a,b", 3, "\"a,b\""},
        {"a\"b", 3, "\"a\"\"b\""},
        {"a\nb\r\x01\xff", 6, "a\\x0ab\\x0d\\x01\\xff"},
        {"a\\b", 3, "a\\x5cb"},
    };
    vexotools::CQuotePrinter printer;
    std::string error;
    ASSERT_TRUE(printer.ChooseCsvColumns("inst_id,inst_no", error)) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        VexoShfeMdType q = Record();
        // Clears the old id first: copying "a,b" over "sc2605" would otherwise leave "a,b605".
        std::memset(q.inst_id, 0, sizeof q.inst_id);
        std::memcpy(q.inst_id, c.id, c.size);
        EXPECT_EQ(std::string(c.field) + ",7\n", Print(printer, q));
    }
}

TEST(QuoteCsv, FieldsChooseTheColumnsAndTheirOrder) {
    vexotools::CQuotePrinter printer;
    std::string error;
    ASSERT_TRUE(
        printer.ChooseCsvColumns("last_px_yuan,inst_id,update_seconds,update_milli_sec,exchange", error));
    EXPECT_TRUE(printer.Csv());
    EXPECT_EQ("last_px_yuan,inst_id,update_seconds,update_milli_sec,exchange\n", printer.Header());
    EXPECT_EQ("-1.60,sc2605,1994461507,5,ine\n", Print(printer, Record()));
    // An empty list, an empty name after a comma, an unknown name and wrong case are each refused,
    // even where the first name is valid.
    for (const char* bad : {"", "inst_id,", "inst_id,nope", "INST_ID"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(printer.ChooseCsvColumns(bad, error));
        EXPECT_NE(std::string::npos, error.find("unknown field")) << error;
        EXPECT_NE(std::string::npos, error.find("last_tick_flag")) << "the message lists the fields";
    }
    // A refused list leaves the chosen columns as they were.
    EXPECT_EQ("last_px_yuan,inst_id,update_seconds,update_milli_sec,exchange\n", printer.Header());
}

TEST(QuoteTable, ShowsTheExchangeLocalTimeAndYuan) {
    vexotools::CQuotePrinter printer;
    EXPECT_EQ("", printer.Header());
    const std::string line = Print(printer, Record());
    // rfind with position 0 tests only whether the line starts with this text. The unset ask shows
    // as 0.00x0 here, where the CSV leaves a yuan price of 0 empty.
    EXPECT_EQ(0u, line.rfind("#7     sc2605           ine  2033-03-15 09:05:07.005 chg=42 last=-1.60 vol=20 "
                             "bid=78123.00x11 ask=0.00x0 oi=123456\n",
                             0))
        << line;
    // The next second of the same minute, and a jump back a day: each its own local time.
    VexoShfeMdType q = Record();
    q.update_time += 1;
    q.update_milli_sec = 999;
    EXPECT_NE(std::string::npos, Print(printer, q).find(" 2033-03-15 09:05:08.999 "));
    // Takes back the added second and one day more, giving 09:05:07 on the 14th. The same printer
    // is used throughout, so a time text kept from an earlier record would show.
    q.update_time -= 86400 + 1;
    EXPECT_NE(std::string::npos, Print(printer, q).find(" 2033-03-14 09:05:07.999 "));
}

}  // namespace
