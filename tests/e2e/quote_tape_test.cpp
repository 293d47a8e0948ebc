// The in-process card replays a tape of quotes on the virtual clock: every
// record unchanged, in order, at its time divided by the speed (or at once),
// to each channel subscribed to its row; a record whose row holds another
// instrument is passed over. Two API objects in one process: the managing
// channel 0 ("all") and channel 3 ("cu").
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/VexoShfeMdApi.h"
#include "public/log/CommonLog.h"
#include "sim/QuoteReplay.h"
#include "sim/SimControl.h"
#include "support/QuietStdout.h"
#include "support/TestSupport.h"

namespace {

// 2 July 2032, 10:00 UTC: a date of this test's own, for the static-information file.
const int64_t kWallStartNs = 1972375200LL * 1000000000LL;
// Serves both as channel 3's list in the configuration and as the rule by which the test works out
// what that channel should get, so the two cannot drift apart.
const char kNarrow[] = "cu";
// With 60 quotes the last is due at 59 * 40 ms = 2.36 s at speed 1, and at 0.59 s at speed 4.
const int64_t kSpacingNs = 40000000;  // 40 ms between recorded quotes

struct Received {
    VexoShfeMdType record;
    int64_t at_ns;
};

// Keeps a copy of each quote with the virtual time of its callback, on the same monotonic clock as
// the start time it is later compared with.
class Collector : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType& quote) override {
        got.push_back({quote, vexo::Clock().MonotonicNs()});
    }
    std::vector<Received> got;
};

// Bounded by the field size, so an id that fills the whole field without a terminating zero is
// still read correctly.
std::string Id(const VexoShfeMdType& q) {
    return std::string(q.inst_id, strnlen(q.inst_id, sizeof q.inst_id));
}

// Quotes of the built-in instruments of both 2ps feeds in turn, every byte
// set (fields the card would compute too: they must come out as recorded).
vexosim::QuoteTape MakeTape(double speed) {
    vexosim::QuoteTape tape;
    tape.speed = speed;
    const vexosim::Universe u = vexosim::Universe::BuiltIn();
    std::vector<const vexosim::Instrument*> shfe = u.ForFeed(SHFE_2PS), ine = u.ForFeed(INE_2PS);
    for (uint32_t i = 0; i < 60; ++i) {
        // Each third record (i = 2, 5, 8...) comes from INE and the others from SHFE, in steps of
        // 7 through the list. Both lists must be non-empty, as their sizes are divisors here.
        const vexosim::Instrument& in = i % 3 == 2 ? *ine[i % ine.size()] : *shfe[(i * 7) % shfe.size()];
        vexosim::TapeQuote t;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&t.record);
        // The value depends on both record and position, modulo 256: byte 20 of record 2 is 2 +
        // 260 = 262, stored as 6. A field that is recomputed, shifted or taken from another record
        // therefore shows up in the byte comparison.
        for (size_t b = 0; b < sizeof t.record; ++b) bytes[b] = static_cast<uint8_t>(i + b * 13);
        t.at_ns = int64_t{i} * kSpacingNs;
        // Row number and id must name the same instrument, or the card would pass the record over.
        t.record.inst_no = static_cast<uint32_t>(in.inst_no);
        std::memset(t.record.inst_id, 0, sizeof t.record.inst_id);
        // At most 15 characters are copied, so the zero set just before stays behind them as
        // terminator.
        std::memcpy(t.record.inst_id, in.inst_id.data(), std::min<size_t>(15, in.inst_id.size()));
        t.record.type = static_cast<uint16_t>(in.feed);
        // An instrument without a last price gets 1000, so that bid, ask, high and low are set
        // around a real price.
        const int32_t last = vexosim::ToHundredths(in.last_price != 0 ? in.last_price : 1000);
        t.record.last_px = last;
        t.record.bid1_px = last - 100;
        t.record.ask1_px = last + 100;
        const int32_t* levels[] = {&t.record.bid2_px, &t.record.bid3_px, &t.record.bid4_px,
                                   &t.record.bid5_px, &t.record.ask2_px, &t.record.ask3_px,
                                   &t.record.ask4_px, &t.record.ask5_px};
        // Clears the byte pattern from levels 2 to 5, which would otherwise hold arbitrary prices
        // beside the consistent first level.
        for (const int32_t* p : levels) *const_cast<int32_t*>(p) = 0;
        t.record.high_price = last + 200;
        t.record.low_price = last - 200;
        tape.quotes.push_back(t);
    }
    // A record whose row holds another instrument: passed over.
    vexosim::TapeQuote stray = tape.quotes[5];
    // Only the id changes: the row number is still that of record 5, an INE instrument, so row and
    // id now disagree.
    std::memcpy(stray.record.inst_id, "zz0000\0\0\0\0\0\0\0\0\0", 16);
    stray.at_ns = tape.quotes[30].at_ns + 1;
    // Placed right after record 30 and 1 ns later than it, which keeps the tape's times ascending.
    // The tape then has 61 records, of which 60 are to be delivered.
    tape.quotes.insert(tape.quotes.begin() + 31, stray);
    return tape;
}

class QuoteTapeTest : public ::testing::Test {
  protected:
    QuoteTapeTest() : m_clockScope(kWallStartNs) {}
    void SetUp() override {
        CCommonLog::GetInstance().ResetForTest();
        m_card = &vexosim::GetCard(0);
        vexosim::CardOptions options;
        options.poll_batch = 64;
        m_card->Configure(options);
    }
    void TearDown() override {
        // The card outlives the fixture, so the tape and the universe made from it are taken off
        // again for whatever test runs next.
        m_card->SetQuoteTape(nullptr);
        m_card->SetUniverse(vexosim::Universe::BuiltIn());
        CCommonLog::GetInstance().ResetForTest();
        unlink(m_staticInfo.c_str());
    }
    std::string WriteConfig(int channel) {
        vexotest::ConfigText config;
        config.Set("device", "xilinx0:" + std::to_string(channel))
            .Set("log_level", "3")
            .Set("log_path", m_dir.path())
            .Set("contract_index_path", m_dir.path())
            .Set("shfe2ps", "enabled")
            .Set("ine2ps", "enabled")
            .Set("shfe2ps_ip_a", "239.3.42.71:21000")
            .Set("ine2ps_ip_a", "239.3.52.71:25000")
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "30");
        // Only channel 0's file carries the lists, including the one for channel 3. Channel 0 must
        // therefore start first.
        if (channel == 0) config.Channel(0, "all", true).Channel(3, kNarrow, false);
        const std::string path = m_dir.File("channel" + std::to_string(channel) + ".ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    vexotest::TempDir m_dir;
    vexotest::VirtualClockScope m_clockScope;
    vexosim::Card* m_card = nullptr;
    std::string m_staticInfo;
};

TEST_F(QuoteTapeTest, DeliversEachRecordUnchangedAtItsTimeOverTheSpeedToItsSubscribers) {
    struct Case {
        const char* name;
        double speed;
    } cases[] = {{"speed 1", 1}, {"speed 4", 4}, {"as fast as possible", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tape = std::make_shared<vexosim::QuoteTape>(MakeTape(c.speed));
        // Power cycle, universe and tape all come before either API starts, so each speed begins
        // with a fresh card whose rows already fit the tape.
        m_card->PowerCycle();
        m_card->SetUniverse(vexosim::ReplayUniverse(*tape, vexosim::Universe::BuiltIn()));
        ASSERT_TRUE(m_card->SetQuoteTape(tape));
        Collector all, narrow;
        const vexotest::QuietStdout quiet;
        CVexoShfeMdApi& api0 = CVexoShfeMdApi::CreateVexoShfeMdApi();
        CVexoShfeMdApi& api3 = CVexoShfeMdApi::CreateVexoShfeMdApi();
        ASSERT_EQ(0, api0.VexoStart(all, WriteConfig(0).c_str()));
        ASSERT_EQ(0, api3.VexoStart(narrow, WriteConfig(3).c_str()));
        // Taken as the tape's time zero. At speed 4, record 10, recorded at 400 ms, is due 100 ms
        // after this.
        const int64_t started = vexo::Clock().MonotonicNs();

        std::vector<vexosim::TapeQuote> want, wantNarrow;
        for (const vexosim::TapeQuote& t : tape->quotes) {
            if (Id(t.record) == "zz0000") continue;
            want.push_back(t);
            if (vexotest::ListSelects(kNarrow, false, Id(t.record))) wantNarrow.push_back(t);
        }
        // The limit of 60000 rounds of 0.1 ms is 6 s of virtual time, well over the 2.36 s needed
        // at speed 1, so a lost record ends in a failed size check and not in an endless loop.
        // Both channels are emptied in every round, including the last.
        for (int round = 0; round < 60000 && all.got.size() < want.size(); ++round) {
            m_clockScope.clock().Advance(100000);  // 0.1 ms
            while (api0.VexoRecv() == 1) {
            }
            while (api3.VexoRecv() == 1) {
            }
        }
        api0.VexoStop();
        api3.VexoStop();
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api0);
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api3);

        // The sizes are checked first because the loops below index both vectors together. The
        // check for a non-empty narrow list keeps channel 3's comparison from passing with nothing
        // to compare.
        ASSERT_EQ(want.size(), all.got.size());
        ASSERT_EQ(wantNarrow.size(), narrow.got.size());
        ASSERT_FALSE(wantNarrow.empty());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(0, std::memcmp(&want[i].record, &all.got[i].record, sizeof(VexoShfeMdType))) << i;
            if (c.speed > 0) {
                // The card moves on each poll; the test moves the clock 0.1 ms a round.
                const double due = started + want[i].at_ns / c.speed;
                // The tolerance of 2 ms is well below the smallest gap between records, 40 / 4 =
                // 10 ms, so a record delivered in its neighbour's place in time fails.
                EXPECT_NEAR(due, static_cast<double>(all.got[i].at_ns), 2e6) << "record " << i;
            }
        }
        for (size_t i = 0; i < wantNarrow.size(); ++i) {
            ASSERT_EQ(0, std::memcmp(&wantNarrow[i].record, &narrow.got[i].record, sizeof(VexoShfeMdType)))
                << i;
        }
        if (c.speed == 0) {
            // 50 ms is little more than one recorded gap, against 2.36 s for the whole tape.
            EXPECT_LT(all.got.back().at_ns - started, 50000000)
                << "as fast as possible takes no recorded time";
        }
    }
}

}  // namespace
