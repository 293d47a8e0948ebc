// Every channel receives exactly the instruments its list selects, and an
// event on the managing channel brings the card up again on the next receive
// call. Three API objects in one process share the in-process card: the
// managing channel 0, and channels 3 and 5 with their own configuration files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "interface/VexoShfeMdApi.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "support/CardChecks.h"
#include "support/TestSupport.h"

namespace {

// Local time is UTC here, fixed before anything converts a time.
const bool kUtc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// 1 July 2032, 10:00 UTC: a date of this test's own, for the static-information file.
const int64_t kWallStartNs = 1972288800LL * 1000000000LL;
const char kStaticInfoFile[] = "/tmp/.shfe_20320701_am";

struct ChannelList {
    int channel;
    const char* insts;
    bool options;
};
const ChannelList kLists[] = {
    {0, "all", true},
    {3, "cu,au2602,x2601", false},
    {5, "sc", true},
};

// The selection rules of a channel's list, applied to an id as the card's
// row holds it (at most 15 characters).
bool Selects(const ChannelList& list, const std::string& id) {
    return vexotest::ListSelects(list.insts, list.options, id);
}

class Collector : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType& quote) override {
        ids.insert(std::string(quote.inst_id, strnlen(quote.inst_id, sizeof quote.inst_id)));
        ++count;
    }
    std::set<std::string> ids;
    size_t count = 0;
};

struct Channel {
    int number = 0;
    CVexoShfeMdApi* api = nullptr;
    Collector collector;
    ~Channel() {
        if (api != nullptr) CVexoShfeMdApi::DestroyVexoShfeMdApi(*api);
    }
};

class ChannelSubscriptionTest : public ::testing::Test {
  protected:
    ChannelSubscriptionTest() : m_clockScope(kWallStartNs) {}

    void SetUp() override {
        unlink(kStaticInfoFile);
        CCommonLog::GetInstance().ResetForTest();
        m_card = &vexosim::GetCard(0);
        vexosim::CardOptions options;
        options.quote_rate = 100000;
        options.poll_batch = 64;
        m_card->Configure(options);
        m_card->SetUniverse(vexosim::Universe::BuiltIn());
        m_card->PowerCycle();
        for (const vexosim::Instrument& inst : m_card->GetUniverse().instruments) {
            if (inst.feed == SHFE_2PS || inst.feed == INE_2PS) m_universe.insert(inst.inst_id.substr(0, 15));
        }
    }

    void TearDown() override {
        EXPECT_TRUE(vexotest::NoAccessViolations(vexosim::GetCard()));
        m_channels.clear();
        CCommonLog::GetInstance().ResetForTest();
        unlink(kStaticInfoFile);
    }

    std::string WriteConfig(int channel) {
        vexotest::ConfigText config;
        config.Set("device", "xilinx0:" + std::to_string(channel))
            .Set("log_level", std::to_string(LOG_ERROR | LOG_WARNING | LOG_INFO))
            .Set("log_path", m_dir.path())
            .Set("shfe2ps", "enabled")
            .Set("ine2ps", "enabled")
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "30");
        if (channel == 0) {
            for (const ChannelList& list : kLists) config.Channel(list.channel, list.insts, list.options);
        }
        const std::string path = m_dir.File("channel" + std::to_string(channel) + ".ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    // Starts the managing channel first: its start-up brings the card up for all.
    void StartAll() {
        for (const ChannelList& list : kLists) {
            auto channel = std::make_unique<Channel>();
            channel->number = list.channel;
            channel->api = &CVexoShfeMdApi::CreateVexoShfeMdApi();
            ASSERT_EQ(0, channel->api->VexoStart(channel->collector, WriteConfig(list.channel).c_str()));
            m_channels.push_back(std::move(channel));
        }
    }

    // Receives on every channel until a call delivers nothing. The card keeps
    // quoting while the clock moves, so a ring is seldom empty for long.
    void Drain() {
        for (auto& channel : m_channels) {
            for (int i = 0; i < 10000; ++i) {
                const int32_t got = channel->api->VexoRecv();
                ASSERT_GE(got, 0);
                if (got == 0) break;
            }
        }
    }

    // Receives on `channel` until the log holds `line`; false if it never does.
    bool ReceiveUntilLogged(Channel& channel, const std::string& line, uint64_t& accessesOfLastCall) {
        for (int i = 0; i < 2000; ++i) {
            const uint64_t before = m_card->RegisterAccessCount();
            if (channel.api->VexoRecv() < 0) return false;
            accessesOfLastCall = m_card->RegisterAccessCount() - before;
            if (vexotest::CountLines(Log(), line) > 0) return true;
        }
        return false;
    }

    // Lets the card quote for a while of virtual time, receiving on every
    // channel, until each has seen every id it expects.
    void ReceiveRounds(const std::map<int, std::set<std::string>>& expected) {
        for (int round = 0; round < 400; ++round) {
            bool complete = true;
            for (auto& channel : m_channels)
                complete = complete && channel->collector.ids == expected.at(channel->number);
            if (complete) return;
            m_clockScope.clock().Advance(1000000);  // 1 ms: about 100 quotes
            Drain();
        }
    }

    std::map<int, std::set<std::string>> Expected() const {
        std::map<int, std::set<std::string>> expected;
        for (const ChannelList& list : kLists) {
            std::set<std::string>& ids = expected[list.channel];
            for (const std::string& id : m_universe) {
                if (Selects(list, id)) ids.insert(id);
            }
        }
        return expected;
    }

    std::string Log() const {
        std::string text;
        for (const std::string& name : vexotest::ListDir(m_dir.path())) {
            if (name.rfind("vexo_u50_", 0) == 0) text += vexotest::ReadTextFile(m_dir.File(name));
        }
        return text;
    }

    Channel& Of(int number) {
        for (auto& channel : m_channels) {
            if (channel->number == number) return *channel;
        }
        return *m_channels.front();
    }

    vexotest::TempDir m_dir;
    vexotest::VirtualClockScope m_clockScope;
    vexosim::Card* m_card = nullptr;
    std::set<std::string> m_universe;
    std::vector<std::unique_ptr<Channel>> m_channels;
};

TEST_F(ChannelSubscriptionTest, EachChannelReceivesExactlyTheInstrumentsItsListSelects) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::map<int, std::set<std::string>> expected = Expected();
    // The lists are not trivial: each selects some, and not all, of the universe.
    EXPECT_EQ(m_universe, expected.at(0));
    EXPECT_EQ(12u + 1 + 1, expected.at(3).size()) << "cu futures, au2602 and x2601";
    EXPECT_LT(24u, expected.at(5).size()) << "sc futures, options and TAS";

    ReceiveRounds(expected);
    for (const ChannelList& list : kLists) {
        SCOPED_TRACE("channel " + std::to_string(list.channel) + " '" + list.insts + "'");
        EXPECT_EQ(expected.at(list.channel), Of(list.channel).collector.ids);
    }
}

// 4ps feeds whose row counts differ from their 2ps feeds' (SHFE 4ps larger,
// INE 4ps smaller): the configuration enables only the 2ps feeds, so the count
// registers hold the 2ps counts, every 2ps row in use carries exactly the
// channels whose lists select it, and no other row of any table gets any.
TEST_F(ChannelSubscriptionTest, FeedsWithDifferentCountsAreSubscribedRowByRow) {
    const vexosim::Universe universe = vexosim::Universe::BuiltInWithOwn4ps();
    m_card->SetUniverse(universe);
    ASSERT_NO_FATAL_FAILURE(StartAll());

    uint32_t rows[FEED_COUNT] = {0, 0, 0, 0};
    std::map<std::pair<int, uint32_t>, std::string> ids;
    for (const vexosim::Instrument& inst : universe.instruments) {
        rows[inst.feed] = std::max(rows[inst.feed], static_cast<uint32_t>(inst.inst_no) + 1);
        ids[{inst.feed, static_cast<uint32_t>(inst.inst_no)}] = inst.inst_id.substr(0, 15);
    }
    ASSERT_LT(rows[SHFE_2PS], rows[SHFE_4PS]);
    ASSERT_GT(rows[INE_2PS], rows[INE_4PS]);
    EXPECT_EQ(rows[SHFE_2PS], m_card->WrittenReg(SHFE_INST_CNT));
    EXPECT_EQ(rows[INE_2PS], m_card->WrittenReg(INE_INST_CNT));
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        SCOPED_TRACE("feed " + std::to_string(feed));
        const bool enabled = feed == SHFE_2PS || feed == INE_2PS;
        const uint32_t tableRows = feed == SHFE_2PS || feed == SHFE_4PS ? SHFE_MAX_CNT : INE_MAX_CNT;
        for (uint32_t row = 0; row < tableRows; ++row) {
            const auto it = ids.find({feed, row});
            uint32_t want = 0;
            for (const ChannelList& list : kLists) {
                if (!enabled || row >= rows[feed]) continue;
                // "all" with options takes every row below the count, empty ones too.
                const bool all = std::string(list.insts) == "all";
                if (all || (it != ids.end() && Selects(list, it->second))) want |= 1u << list.channel;
            }
            const uint32_t word0 = m_card->ContractRow(static_cast<EMDQPDataType>(feed), row).config;
            ASSERT_EQ(want, word0 & 0xFFFFu) << "row " << row << (it != ids.end() ? " " + it->second : "");
            ASSERT_EQ(want != 0, (word0 & 0x80000000u) != 0) << "row " << row;
        }
    }
}

TEST_F(ChannelSubscriptionTest, EventOnTheManagingChannelBringsTheCardUpAgainOnTheNextReceive) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::map<int, std::set<std::string>> expected = Expected();
    ReceiveRounds(expected);
    Channel& manager = Of(0);
    ASSERT_EQ(1, vexotest::CountLines(Log(), "channel0 logical start"));

    m_card->RaiseEvent(0x80, 0, 0, 0, 0);
    uint64_t accesses = 0;
    ASSERT_TRUE(ReceiveUntilLogged(manager, "received lost pkt event, event_data0=00000080", accesses));
    // The call that handles the event only reads the seven status registers for the log.
    EXPECT_EQ(7u, accesses);
    EXPECT_EQ(1, vexotest::CountLines(Log(), "channel0 logical start"));

    const uint64_t beforeNext = m_card->RegisterAccessCount();
    ASSERT_GE(manager.api->VexoRecv(), 0);
    // The next call loaded all four contract tables again: a whole bring-up.
    EXPECT_GT(m_card->RegisterAccessCount() - beforeNext, (2u * SHFE_MAX_CNT + 2u * INE_MAX_CNT) * 64u * 2u);
    const std::string log = Log();
    EXPECT_EQ(2, vexotest::CountLines(log, "channel0 logical start"));
    EXPECT_EQ(2, vexotest::CountLines(log, "tcp init finished, start listening udp data"));

    for (auto& channel : m_channels) channel->collector.ids.clear();
    ReceiveRounds(expected);
    for (const ChannelList& list : kLists) {
        SCOPED_TRACE("after the new bring-up, channel " + std::to_string(list.channel));
        EXPECT_EQ(expected.at(list.channel), Of(list.channel).collector.ids);
    }
}

// The card's own event, by plan: packets lost on the SHFE feed's group A two
// seconds after the logical start. The managing channel brings the card up
// again on its next receive; the other channels, polled all along, receive
// their instruments again without doing anything; the plan does not fire
// twice.
TEST_F(ChannelSubscriptionTest, PlannedEventMakesTheManagerBringTheCardUpAgainWhileOthersReceive) {
    vexosim::CardOptions options = m_card->Options();
    std::string error;
    ASSERT_TRUE(vexosim::ParseEventPlan("2 lost-a shfe2ps  # group A of SHFE 2ps\n", options.events, error))
        << error;
    m_card->Configure(options);
    m_card->PowerCycle();
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::map<int, std::set<std::string>> expected = Expected();
    ReceiveRounds(expected);
    for (auto& channel : m_channels) EXPECT_EQ(expected.at(channel->number), channel->collector.ids);

    const std::string lost = "received lost pkt event, event_data0=00000080";
    for (int i = 0; i < 400 && vexotest::CountLines(Log(), "channel0 logical start") < 2; ++i) {
        m_clockScope.clock().Advance(10000000);  // 10 ms
        Drain();
    }
    EXPECT_EQ(1, vexotest::CountLines(Log(), lost));
    ASSERT_EQ(2, vexotest::CountLines(Log(), "channel0 logical start"));

    for (auto& channel : m_channels) channel->collector.ids.clear();
    ReceiveRounds(expected);
    for (const ChannelList& list : kLists) {
        SCOPED_TRACE("after the new bring-up, channel " + std::to_string(list.channel));
        EXPECT_EQ(expected.at(list.channel), Of(list.channel).collector.ids);
    }
    // Long after the plan's time: no second event, no third bring-up.
    m_clockScope.clock().Advance(5000000000LL);
    Drain();
    EXPECT_EQ(1, vexotest::CountLines(Log(), lost));
    EXPECT_EQ(2, vexotest::CountLines(Log(), "channel0 logical start"));
}

TEST_F(ChannelSubscriptionTest, EventOnAnotherChannelChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::map<int, std::set<std::string>> expected = Expected();
    ReceiveRounds(expected);

    m_card->RaiseEvent(0x80, 0, 0, 0, 3);
    const uint64_t before = m_card->RegisterAccessCount();
    uint64_t accesses = 0;
    ASSERT_TRUE(ReceiveUntilLogged(Of(3), "channel3 receive DMA_EVENT event_data0[128]", accesses));
    for (int i = 0; i < 10; ++i) {
        for (auto& channel : m_channels) ASSERT_GE(channel->api->VexoRecv(), 0);
    }
    EXPECT_EQ(0u, m_card->RegisterAccessCount() - before) << "no bring-up, no register dump";
    const std::string log = Log();
    EXPECT_EQ(0, vexotest::CountLines(log, "received lost pkt event"));
    EXPECT_EQ(1, vexotest::CountLines(log, "channel0 logical start"));

    for (auto& channel : m_channels) channel->collector.ids.clear();
    ReceiveRounds(expected);
    EXPECT_EQ(expected.at(3), Of(3).collector.ids) << "channel 3 keeps receiving its instruments";
    EXPECT_EQ(expected.at(0), Of(0).collector.ids);
}

}  // namespace
