// The managing channel's bring-up, driven through the public interface
// against the in-process simulated card: the fingerprint decision, the card
// initialisation with its memory and snapshot waits, the version check, the
// order of card writes, and quotes afterwards. All but one test run on a
// virtual clock, so a bring-up's 3 + 6 seconds of waiting cost no real time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "interface/VexoShfeMdApi.h"
#include "public/log/CommonLog.h"
#include "public/write_shot/write_shot.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/CardChecks.h"
#include "support/TestSupport.h"

namespace {

using vexosim::Card;
using Access = Card::RegAccess;
using vexotest::ConfigText;

// Clock readings and AtMark marks are in nanoseconds, while SleepUs and the sleep hook work in
// microseconds. The 3-second traffic sample is therefore 3 * kNsPerSecond in an elapsed-time check
// but 3000000 in a hook.
const int64_t kNsPerSecond = 1000000000LL;
// Goes into each fixture configuration as log_level. The bring-up widens the mask for its register
// trace, so tests compare GetLogLevel() with this value afterwards to prove that the mask came
// back, after a success and after a failure.
const uint32_t kLogLevel = LOG_ERROR | LOG_WARNING | LOG_INFO;

// CRC-32C bit by bit, starting at 0 with no final XOR: what the card keeps of
// the configuration file it was brought up with.
uint32_t Fingerprint(const std::string& bytes) {
    // Starting at 0 means that an empty input yields 0 and that leading zero bytes leave the
    // result unchanged. Both sides have to use this form, because the tests compare the result
    // with the CONFIG_CRC register bit for bit.
    uint32_t crc = 0;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // The reflected form: bits leave at the low end, and the polynomial is folded in when the
        // departing bit was 1. The single byte 0x80 is shifted seven times down to 1, then the
        // eighth step leaves 0 ^ 0x82F63B78, so its result is 0x82F63B78.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}

// The scope's virtual clock, with two places for a test to act on the
// bring-up's own thread: the sleep between the traffic samples, and the
// first clock reading at or after a mark.
class HookedClock final : public vexo::IClock {
  public:
    // Keeps a reference, so the base clock has to outlive this object. The fixture ensures that by
    // declaring its clock scope ahead of this member.
    explicit HookedClock(vexo::VirtualClock& base) : m_base(base) {}
    int64_t MonotonicNs() override {
        // The time is read before the action runs and is returned unchanged, so whatever the
        // action does to the clock shows up in the next reading, not in this one.
        const int64_t now = m_base.MonotonicNs();
        if (m_onMark && now >= m_markNs) {
            std::function<void()> action;
            // Swapping empties m_onMark before the action is called. An action that reads the
            // clock itself, for instance through VexoStop or a log line, would otherwise find the
            // mark still passed and call itself again without end. It also makes each mark fire
            // once.
            action.swap(m_onMark);
            action();
        }
        return now;
    }
    int64_t WallNs() override { return m_base.WallNs(); }
    void SleepUs(int64_t us) override {
        // The hook runs before the clock moves on. A register the hook changes during the 3-second
        // sample wait is thus already changed when the second sample is read. The hook stays
        // installed and sees every sleep, so it has to pick its own by length.
        if (m_onSleep) m_onSleep(us);
        m_base.SleepUs(us);
    }
    // Replaces the previous hook; nullptr removes it. Tests whose lambda captures locals of a loop
    // pass remove it before that pass ends.
    void OnSleep(std::function<void(int64_t)> action) { m_onSleep = std::move(action); }
    // The mark is an absolute reading of the clock, not a delay, so callers add the wait to Now().
    // There is room for one pending action: a second call replaces the first, and a null action
    // disarms it.
    void AtMark(int64_t markNs, std::function<void()> action) {
        m_markNs = markNs;
        m_onMark = std::move(action);
    }
    // Reads the base clock directly, so measuring time in a test cannot set off a pending mark.
    // The action then runs inside a clock reading made by the code under test.
    int64_t Now() { return m_base.MonotonicNs(); }

  private:
    vexo::VirtualClock& m_base;
    std::function<void(int64_t)> m_onSleep;
    std::function<void()> m_onMark;
    int64_t m_markNs = 0;
};

// One API object for the length of a test body.
struct ApiObject {
    // Creation and destruction are tied to a scope because a failed ASSERT returns from the test
    // body at once. The object is destroyed on that path too, before the clock and the directory
    // of the fixture, which it may still be using.
    CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
    ~ApiObject() { CVexoShfeMdApi::DestroyVexoShfeMdApi(api); }
};

class QuoteCollector : public CVexoShfeMdSpi {
  public:
    // Stores a copy, since the reference is good for the duration of the callback. Polling loops
    // read quotes.back() right after a receive call that returned non-zero.
    void OnMarketData(const VexoShfeMdType& quote) override { quotes.push_back(quote); }
    std::vector<VexoShfeMdType> quotes;
};

// A few instruments of each 2ps feed from the built-in universe.
vexosim::Universe SmallUniverse(size_t perFeed) {
    // Takes up to perFeed instruments from each of the four feeds, 4ps included, so
    // SmallUniverse(6) holds at most 24. A feed with fewer instruments contributes all it has.
    const vexosim::Universe all = vexosim::Universe::BuiltIn();
    vexosim::Universe small;
    for (EMDQPDataType feed : {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS}) {
        std::vector<const vexosim::Instrument*> ofFeed = all.ForFeed(feed);
        // Sorting by inst_no makes the choice repeatable: the lowest numbers of each feed are kept
        // whatever order ForFeed returns. Tests that compare tables or replay access positions
        // rely on equal input from one bring-up to the next.
        std::sort(ofFeed.begin(), ofFeed.end(),
                  [](const vexosim::Instrument* a, const vexosim::Instrument* b) {
                      return a->inst_no < b->inst_no;
                  });
        for (size_t i = 0; i < ofFeed.size() && i < perFeed; ++i) small.instruments.push_back(*ofFeed[i]);
    }
    return small;
}

bool IsWrite(const Access& a, uint32_t reg) { return a.write && a.reg == reg; }

// Counts writes of whatever value. A register written first with 0 and later with 1 counts twice,
// so an expected count of 1 also rules out a later rewrite.
size_t CountWrites(const std::vector<Access>& accesses, uint32_t reg) {
    return static_cast<size_t>(
        std::count_if(accesses.begin(), accesses.end(), [reg](const Access& a) { return IsWrite(a, reg); }));
}

size_t CountReads(const std::vector<Access>& accesses, uint32_t reg) {
    return static_cast<size_t>(std::count_if(accesses.begin(), accesses.end(),
                                             [reg](const Access& a) { return !a.write && a.reg == reg; }));
}

std::string Describe(const Access& a) {
    char text[64];
    // A write of 3 to register 0x3000 becomes "W 0x03000 = 0x00000003". Comparing this text rather
    // than the fields makes a failed expectation show direction, register and value together.
    snprintf(text, sizeof text, "%s 0x%05x = 0x%08x", a.write ? "W" : "R", a.reg, a.value);
    return text;
}

// Compares register, direction and value of each access.
void ExpectAccesses(const std::vector<Access>& expected, const std::vector<Access>& actual, size_t from) {
    // Stops before the loop could index past the recorded accesses. An ASSERT in a helper returns
    // from the helper alone, so the calling test goes on to its next check.
    ASSERT_LE(from + expected.size(), actual.size());
    // The expected accesses have to lie back to back from position `from`. One additional access
    // in between shifts all that follow and fails the comparison, so the lists below prove order
    // and completeness, not just presence.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("access " + std::to_string(i));
        EXPECT_EQ(Describe(expected[i]), Describe(actual[from + i]));
    }
}

// Position of the first line at or after `from` containing `needle`, or npos.
size_t FindFrom(const std::string& log, const std::string& needle, size_t from = 0) {
    return log.find(needle, from);
}

// Common ground for the bring-up tests: a temporary directory for configuration and log, a virtual
// clock shared by the library and the simulated card, and card 0, power-cycled with a small
// universe. Tests record register accesses, start an API object and then check accesses, log text
// and elapsed virtual time.
class BringUpTest : public ::testing::Test {
  protected:
    BringUpTest() : m_clock(m_clockScope.clock()) {}

    void SetUp() override {
        // Library and simulator must run on the same clock. The library's sleeps are what moves
        // virtual time, and the card's memory-ready and snapshot delays can pass only if the card
        // sees that same time.
        vexo::SetClock(&m_clock);
        vexosim::SetClock(&m_clock);
        CCommonLog::GetInstance().ResetForTest();
        m_card = &vexosim::GetCard(0);
        vexosim::CardOptions options;
        // Quotes have to arrive often in virtual time, since the receive loops of the tests are
        // bounded by a number of calls and not by time.
        options.quote_rate = 20000;
        m_card->Configure(options);
        m_card->PowerCycle();
        m_card->SetUniverse(SmallUniverse(6));
    }

    void TearDown() override {
        // Checked here so that it covers every test of the fixture. Recording is then switched off
        // and the list emptied, because the card outlives the test and a bring-up records a very
        // large number of accesses.
        EXPECT_TRUE(vexotest::NoAccessViolations(*m_card));
        m_card->RecordAccesses(false);
        m_card->ClearAccesses();
        // TearDown runs before the fixture's members are destroyed, so the log is reset while the
        // directory holding its file still exists.
        CCommonLog::GetInstance().ResetForTest();
    }

    void Reconfigure(const std::function<void(vexosim::CardOptions&)>& change) {
        // Starts from the options in force, so a change to one field keeps the rest, such as the
        // quote rate from SetUp or the setting of an earlier call. The card is not power-cycled
        // here: some tests need a clean start and do it themselves, others change a card in
        // mid-use.
        vexosim::CardOptions options = m_card->Options();
        change(options);
        m_card->Configure(options);
    }

    ConfigText BaseConfig() const {
        // The starting point of nearly every test: both 2ps feeds enabled with two groups each, a
        // usable route, three snapshot attempts of 5 seconds. It is returned by value, so a test's
        // further Set calls affect its own copy. The fingerprint covers the file's bytes, so one
        // changed key makes a different fingerprint.
        ConfigText config;
        config.Set("device", "xilinx0:0")
            .Set("log_level", std::to_string(kLogLevel))
            .Set("log_path", m_dir.path())
            // The static-information file stays in the test's directory.
            .Set("contract_index_path", m_dir.path())
            .Set("cpucore", "-1")
            .Set("shfe2ps", "enabled")
            .Set("ine2ps", "enabled")
            .Set("shfe2ps_ip_a", "239.3.42.71:21000")
            .Set("shfe2ps_ip_b", "239.4.42.72:21000")
            .Set("ine2ps_ip_a", "239.3.52.71:25000")
            .Set("ine2ps_ip_b", "239.4.52.72:25000")
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "5")
            .Set("init_tcpcnt", "3");
        // Channel 0 subscribes to everything, which is why the tests expect bit 0 of the config
        // word in each row of an enabled feed.
        config.Channel(0, "all", true);
        return config;
    }

    std::string WriteConfig(const ConfigText& config, const std::string& name = "manager.ini") {
        const std::string path = m_dir.File(name);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A file that could not be written shows up as this failure followed by that of the
        // start.
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    // Everything the log file of this test holds so far.
    std::string Log() const {
        // Tests note the length of this text before a step and cut it off afterwards with substr.
        // That works as long as old text stays a prefix of the new, that is, while new lines land
        // at the end of the last file listed.
        std::string text;
        for (const std::string& name : vexotest::ListDir(m_dir.path())) {
            // rfind with position 0 looks at the start of the name alone, making it a prefix test.
            // The length check keeps size() - 4, which is unsigned, from wrapping round in the
            // suffix comparison.
            if (name.rfind("vexo_u50_", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".log") == 0) {
                text += vexotest::ReadTextFile(m_dir.File(name));
            }
        }
        return text;
    }

    // The order of these members matters. m_clock is built from m_clockScope and so has to follow
    // it, and destruction in reverse order removes the hooked clock before the scope and the
    // directory last.
    vexotest::TempDir m_dir;
    vexotest::VirtualClockScope m_clockScope;
    HookedClock m_clock;
    Card* m_card = nullptr;
};

std::set<std::string> InstrumentIds(const vexosim::Universe& universe) {
    std::set<std::string> ids;
    // Identifiers are cut to 15 characters, the length at which quote records and table rows are
    // read back. A longer one would otherwise never match.
    for (const vexosim::Instrument& inst : universe.instruments) ids.insert(inst.inst_id.substr(0, 15));
    return ids;
}

// ---- a whole bring-up, then quotes ---------------------------------------------

TEST_F(BringUpTest, BringsCardUpThenDeliversQuotesInBothModes) {
    // Replaces the small universe from SetUp with the full one, so that the table checks below
    // cover every built-in instrument of the enabled feeds.
    m_card->SetUniverse(vexosim::Universe::BuiltIn());
    const std::set<std::string> ids = InstrumentIds(m_card->GetUniverse());
    // With dma_data_flag at 1 each start is expected to take one binary shot and one pcap shot,
    // which the counters show further down.
    const std::string config = WriteConfig(BaseConfig().Set("dma_data_flag", "1"));
    vexotest::ScopedChdir inDir(m_dir.path());

    for (const bool callbackMode : {true, false}) {
        SCOPED_TRACE(callbackMode ? "callback mode" : "buffer-fetch mode");
        // Without a fresh card the second mode would start on the one the first mode brought up.
        // The log counts of 2 at the end need a full bring-up in each pass.
        m_card->PowerCycle();
        const int32_t shotsBefore = CWriteShot::GetInstance().GetBinShotCnt();
        ApiObject object;
        QuoteCollector collector;
        if (callbackMode) {
            ASSERT_EQ(0, object.api.VexoStart(collector, config.c_str()));
        } else {
            ASSERT_EQ(0, object.api.VexoStart(config.c_str()));
        }
        // The card sends the rows round-robin, SHFE first, so INE quotes come
        // once every SHFE row has had one.
        std::vector<VexoShfeMdType> quotes;
        std::set<uint32_t> feedsSeen;
        VexoShfeMdType record;
        // Runs until 200 quotes have come and both feeds were seen. The limit on calls ends the
        // loop should one feed stay silent; the checks after it then report the shortfall.
        for (int i = 0; i < 5000000 && (quotes.size() < 200 || feedsSeen.size() < 2); ++i) {
            // Cleared before each call, so that a call which claims a quote without filling the
            // record leaves an empty identifier. The identifier check below would catch that
            // instead of seeing the previous quote again.
            memset(&record, 0, sizeof record);
            const int32_t got = callbackMode ? object.api.VexoRecv() : object.api.VexoRecv(record);
            ASSERT_GE(got, 0);
            if (got == 0) continue;
            // In callback mode the quote was delivered during the call and is the collector's
            // newest. Taking one per call is right only if a call delivers one, which the size
            // comparison after the loop confirms.
            quotes.push_back(callbackMode ? collector.quotes.back() : record);
            feedsSeen.insert(quotes.back().max_inst_no);
        }
        EXPECT_EQ(callbackMode ? quotes.size() : 0u, collector.quotes.size());

        for (EMDQPDataType feed : {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS})
            EXPECT_TRUE(m_card->TableDone(feed));
        // The initialisation sets this register to 15 for the snapshot phase; 0 shows that the
        // phase was closed before quotes were received.
        EXPECT_EQ(0u, m_card->Reg(GLOBAL_DMA_DIRECT));
        // Every instrument of an enabled feed reached its contract-table row.
        for (const vexosim::Instrument& inst : m_card->GetUniverse().instruments) {
            if (inst.feed != SHFE_2PS && inst.feed != INE_2PS) continue;
            // An instrument's inst_no is used directly as its row in the feed's table. The stored
            // identifier need not have a terminator, hence strnlen with the limit of 15.
            const SInstTableType row = m_card->ContractRow(inst.feed, static_cast<uint32_t>(inst.inst_no));
            EXPECT_EQ(inst.inst_id.substr(0, 15), std::string(row.inst_id, strnlen(row.inst_id, 15)));
            EXPECT_NE(0u, row.config & 1u) << inst.inst_id;  // channel 0 takes everything
        }
        // Both counts are compared with shotsBefore, which was read from the binary counter, so
        // the check also relies on the two counters being level when the pass begins.
        EXPECT_EQ(shotsBefore + 1, CWriteShot::GetInstance().GetBinShotCnt());
        EXPECT_FALSE(vexotest::ReadTextFile(CWriteShot::GetInstance().BinFileName()).empty());
        EXPECT_EQ(shotsBefore + 1, CWriteShot::GetInstance().GetPcapShotCnt());

        ASSERT_GE(quotes.size(), 200u);
        for (const VexoShfeMdType& quote : quotes) {
            EXPECT_EQ(1u, ids.count(std::string(quote.inst_id, strnlen(quote.inst_id, 15))));
        }
        // max_inst_no names the feed: 81000 for SHFE 2ps, 85000 for INE 2ps.
        EXPECT_EQ((std::set<uint32_t>{81000, 85000}), feedsSeen);
    }
    const std::string log = Log();
    // Two of each line, one per delivery mode. A third would mean that a pass had gone through its
    // bring-up more than once, even though quotes arrived.
    EXPECT_EQ(2, vexotest::CountLines(log, "HBM2 init successful."));
    EXPECT_EQ(2, vexotest::CountLines(log, "tcp init finished, start listening udp data"));
    EXPECT_EQ(2, vexotest::CountLines(log, "hardware and soft version check is success."));
    EXPECT_EQ(2, vexotest::CountLines(log, "channel0 logical start"));
}

// The snapshot server's traffic as real servers send it: each form brings the
// card up with exactly the tables of the plain form.
using ServerForm = void (*)(vexosim::FaultPlan&);

// The rows in use of both enabled feeds after a bring-up whose server sends
// its snapshot in the given form; empty when the bring-up failed.
std::vector<std::vector<SInstTableType>> BringUpRows(vexosim::Card& card, const std::string& config,
                                                     ServerForm form) {
    vexosim::CardOptions options = card.Options();
    for (vexosim::SnapshotOptions& s : options.snapshot) {
        // Each feed's plan is reset to its default before the form is applied, so a case never
        // inherits a fault from the one before. Other options, such as unaligned messages, are
        // taken over from the card as they are.
        s.faults = vexosim::FaultPlan();
        form(s.faults);
    }
    card.Configure(options);
    card.PowerCycle();
    std::vector<std::vector<SInstTableType>> tables;
    {
        // The inner scope destroys the object before the tables are read. The rows therefore show
        // what the bring-up left on the card, with no object still working on it.
        ApiObject object;
        // The empty result is the failure signal: ExpectSameTables compares two tables with none
        // and stops with "the bring-up failed".
        if (object.api.VexoStart(config.c_str()) != 0) return tables;
    }
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        // The row count is the value last written to the feed's count register, so the comparison
        // covers the rows the bring-up declared in use and leaves the remainder of the table out.
        const uint32_t count = card.WrittenReg(feed == SHFE_2PS ? SHFE_INST_CNT : INE_INST_CNT);
        tables.emplace_back();
        for (uint32_t r = 0; r < count; ++r) tables.back().push_back(card.ContractRow(feed, r));
    }
    EXPECT_TRUE(vexotest::NoAccessViolations(card));
    return tables;
}

void ExpectSameTables(const std::vector<std::vector<SInstTableType>>& want,
                      const std::vector<std::vector<SInstTableType>>& got) {
    ASSERT_EQ(want.size(), got.size()) << "the bring-up failed";
    for (size_t t = 0; t < want.size(); ++t) {
        // An empty reference table would make the row comparison pass without comparing anything,
        // so a plain bring-up that loaded no rows is itself a failure.
        ASSERT_FALSE(want[t].empty());
        ASSERT_EQ(want[t].size(), got[t].size());
        for (size_t r = 0; r < want[t].size(); ++r)
            ASSERT_EQ(0, memcmp(&want[t][r], &got[t][r], sizeof got[t][r])) << "table " << t << " row " << r;
    }
}

TEST_F(BringUpTest, BringsCardUpWithTheSameTablesWhateverTheServerSendsAroundItsData) {
    const std::string config = WriteConfig(BaseConfig());
    // The reference comes from the same card, configuration and universe. The server's behaviour
    // is then the one difference between the two bring-ups, and a byte that differs in a row has
    // to come from it.
    const auto plain = BringUpRows(*m_card, config, [](vexosim::FaultPlan&) {});
    const struct {
        const char* name;
        // A plain function pointer, to which a lambda converts only while it captures nothing. A
        // case that needs a captured value would call for another type here.
        ServerForm form;
    } cases[] = {
        {"handshake, timestamps, ACKs and window updates",
         [](vexosim::FaultPlan& f) {
             f.handshake = f.tcp_timestamps = true;
             f.ack_every = 4;
             f.packet_no_step = 1;
         }},
        {"keep-alive after the last data segment", [](vexosim::FaultPlan& f) { f.keepalive = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSameTables(plain, BringUpRows(*m_card, config, c.form));
    }
}

// Messages packed at odd addresses, several per poll: the same tables, and
// quotes in both delivery modes.
TEST_F(BringUpTest, BringsCardUpAndReceivesFromMessagesAtOddAddresses) {
    const std::string config = WriteConfig(BaseConfig());
    const auto plain = BringUpRows(*m_card, config, [](vexosim::FaultPlan&) {});
    // Switched on after the reference was taken. It stays in force for the rest of the test
    // because BringUpRows copies the card's options and resets no more than the fault plans.
    Reconfigure([](vexosim::CardOptions& o) { o.unaligned_messages = true; });
    ExpectSameTables(plain, BringUpRows(*m_card, config, [](vexosim::FaultPlan&) {}));
    for (const bool callbackMode : {true, false}) {
        SCOPED_TRACE(callbackMode ? "callback mode" : "buffer-fetch mode");
        m_card->PowerCycle();
        ApiObject object;
        QuoteCollector collector;
        ASSERT_EQ(0, callbackMode ? object.api.VexoStart(collector, config.c_str())
                                  : object.api.VexoStart(config.c_str()));
        VexoShfeMdType record;
        size_t quotes = 0;
        for (int i = 0; i < 1000000 && quotes < 100; ++i) {
            const int32_t got = callbackMode ? object.api.VexoRecv() : object.api.VexoRecv(record);
            ASSERT_GE(got, 0);
            if (got == 0) continue;
            const VexoShfeMdType& q = callbackMode ? collector.quotes.back() : record;
            // Looks just for a non-empty identifier. A message read from the wrong offset would
            // tend to show up there, while the tables were already compared byte for byte above.
            ASSERT_NE(0, q.inst_id[0]);
            ++quotes;
        }
        EXPECT_EQ(100u, quotes);
    }
}

// The snapshot wait runs the completion step itself once every feed's
// snapshot has ended: no segment has to follow the last message.
TEST_F(BringUpTest, BringsCardUpWhenTheServerSendsNothingAfterItsLastMessage) {
    const std::string config = WriteConfig(BaseConfig());
    const auto plain = BringUpRows(*m_card, config, [](vexosim::FaultPlan&) {});
    // no_fin leaves the connection without a closing segment. A completion step that ran solely on
    // arriving segments would wait here until the time-out, use up its attempts and return no
    // tables.
    ExpectSameTables(plain, BringUpRows(*m_card, config, [](vexosim::FaultPlan& f) { f.no_fin = true; }));
}

// ---- the order and values of the card writes -------------------------------------

TEST_F(BringUpTest, WritesRouteGroupsVersionAndTableMarkersInOrder) {
    // ine2ps is disabled to show its group registers being written as zeros. Of TARGETROUTE 19 the
    // card is expected to get 3, both in NET_ROUTE and in the log line with route[3].
    const std::string configText =
        BaseConfig().Set("ine2ps", "disabled").Set("TARGETROUTE", "19").Text();  // 19 = 0x13
    const std::string config = m_dir.File("manager.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(config, configText));
    m_card->RecordAccesses(true);
    ApiObject object;
    ASSERT_EQ(0, object.api.VexoStart(config.c_str()));
    const std::vector<Access> accesses = m_card->Accesses();

    // Accesses before the reset belong to the start-up's reads, such as the two traffic samples.
    // The comparison therefore begins at the first reset instead of at index 0.
    const auto reset = std::find_if(accesses.begin(), accesses.end(),
                                    [](const Access& a) { return IsWrite(a, GLOBAL_RST); });
    ASSERT_NE(accesses.end(), reset);
    const std::vector<Access> initialisation = {
        {GLOBAL_RST, 1, true},
        {PRICE_PROTECT_EVENT_MASK, 0x0C0C0C0C, true},
        {HBM2_STATUS, 3, false},
        {GLOBAL_DMA_DIRECT, 15, true},
        {SHFE_INST_CNT, 0, true},
        {INE_INST_CNT, 0, true},
        {DETECT_INTERVAL_2PS, 0xFFFFFFFF, true},
        {DETECT_INTERVAL_4PS, 0xFFFFFFFF, true},
        {NET_ROUTE, 3, true},
        // destination MAC 00:1b:21:aa:bb:01, high then low, routes 1 to 4
        {0x3001, 0x001b, true},
        {0x3002, 0x21aabb01, true},
        {0x3011, 0x001b, true},
        {0x3012, 0x21aabb01, true},
        {0x3021, 0x001b, true},
        {0x3022, 0x21aabb01, true},
        {0x3031, 0x001b, true},
        {0x3032, 0x21aabb01, true},
        // destination 10.0.0.1:33022
        {0x3003, 0x0A000001, true},
        {0x3013, 0x0A000001, true},
        {0x3023, 0x0A000001, true},
        {0x3033, 0x0A000001, true},
        {0x3004, 33022, true},
        {0x3014, 33022, true},
        {0x3024, 33022, true},
        {0x3034, 33022, true},
        // source MAC 02:00:00:00:00:10, its last byte plus route - 1
        {0x3005, 0x0200, true},
        {0x3006, 0x00000010, true},
        {0x3015, 0x0200, true},
        {0x3016, 0x00000011, true},
        {0x3025, 0x0200, true},
        {0x3026, 0x00000012, true},
        {0x3035, 0x0200, true},
        {0x3036, 0x00000013, true},
        // source 10.0.0.100:50000
        {0x3007, 0x0A000064, true},
        {0x3017, 0x0A000064, true},
        {0x3027, 0x0A000064, true},
        {0x3037, 0x0A000064, true},
        {0x3008, 50000, true},
        {0x3018, 50000, true},
        {0x3028, 50000, true},
        {0x3038, 50000, true},
        // SHFE 2ps groups A and B: 239.3.42.71:21000 and 239.4.42.72:21000
        {SHFE_2PS_IP_A, 0xEF032A47, true},
        {SHFE_2PS_PORT_A, 21000, true},
        {SHFE_2PS_IP_B, 0xEF042A48, true},
        {SHFE_2PS_PORT_B, 21000, true},
        // the other six groups are disabled
        {INE_2PS_IP_A, 0, true},
        {INE_2PS_PORT_A, 0, true},
        {INE_2PS_IP_B, 0, true},
        {INE_2PS_PORT_B, 0, true},
        {SHFE_4PS_IP_A, 0, true},
        {SHFE_4PS_PORT_A, 0, true},
        {SHFE_4PS_IP_B, 0, true},
        {SHFE_4PS_PORT_B, 0, true},
        {INE_4PS_IP_A, 0, true},
        {INE_4PS_PORT_A, 0, true},
        {INE_4PS_IP_B, 0, true},
        {INE_4PS_PORT_B, 0, true},
    };
    {
        SCOPED_TRACE("card initialisation");
        ExpectAccesses(initialisation, accesses, static_cast<size_t>(reset - accesses.begin()));
    }

    // The version step is found by its first write, because the snapshot load before it has a
    // length that depends on the instruments.
    const auto softVersion = std::find_if(accesses.begin(), accesses.end(),
                                          [](const Access& a) { return IsWrite(a, SOFT_VERSION); });
    ASSERT_NE(accesses.end(), softVersion);
    {
        SCOPED_TRACE("version check and fingerprint");
        // The order carries the meaning: the software version is written, the hardware version
        // read from EVENT_MODEL_SEL, then the card's verdict. The fingerprint follows last, so a
        // card whose version was refused never holds the fingerprint of this configuration.
        const std::vector<Access> version = {
            {SOFT_VERSION, 0x01010133, true},
            {EVENT_MODEL_SEL, 0x20260420, false},
            {VERSION_CHECK_RESULT, 1, false},
            {CONFIG_CRC, Fingerprint(configText), true},
        };
        ExpectAccesses(version, accesses, static_cast<size_t>(softVersion - accesses.begin()));
    }

    // Each end-of-table marker takes two writes: 1 to an address register, then INST_TABLE_DONE to
    // the data register one below it, such as 0x21001 and then 0x21000. All four markers come
    // before the two logical starts, so quotes begin with complete tables.
    const std::vector<Access> closing = {
        {SHFE_2PS_MAX_INST_NO, 81000, true},
        {SHFE_4PS_MAX_INST_NO, 81101, true},
        {INE_2PS_MAX_INST_NO, 85000, true},
        {INE_4PS_MAX_INST_NO, 85101, true},
        {LAST_TICK_CHANNEL, 0, true},
        {REPEATED_QUOTE_UPLOAD, 0, true},
        {MODEL_SEL, 0, true},
        {EVENT_MODEL_SEL, 0, true},
        {0x21001, 1, true},
        {0x21000, INST_TABLE_DONE, true},
        {0x11001, 1, true},
        {0x11000, INST_TABLE_DONE, true},
        {0x11005, 1, true},
        {0x11004, INST_TABLE_DONE, true},
        {0x21005, 1, true},
        {0x21004, INST_TABLE_DONE, true},
        {LOGICAL_START_2PS, 1, true},
        {LOGICAL_START_4PS, 1, true},
    };
    // Protects the subtraction below, which is unsigned and would wrap round to a huge index if
    // fewer accesses had been recorded.
    ASSERT_GE(accesses.size(), closing.size());
    {
        SCOPED_TRACE("limits, modes, end-of-table markers and logical start, after every subscription");
        // Compared against the very end of the recording, which also proves that nothing is
        // written or read after the logical starts.
        ExpectAccesses(closing, accesses, accesses.size() - closing.size());
        // The last subscription pass (channel 15) comes right before the limits.
        const Access& beforeLimits = accesses[accesses.size() - closing.size() - 1];
        // Accepts offsets 0x1000 to 0x1007 in the two register blocks: 0x11002 & 0xFFF8 is 0x1000
        // and passes, 0x11100 gives 0x1100 and does not. With the marker value excluded, the
        // access must be one of the table accesses made by the subscriptions.
        const bool contractTableRegister = (beforeLimits.reg >> 16 == 1 || beforeLimits.reg >> 16 == 2) &&
                                           (beforeLimits.reg & 0xFFF8) == 0x1000;
        EXPECT_TRUE(contractTableRegister && beforeLimits.value != INST_TABLE_DONE) << Describe(beforeLimits);
    }

    const std::string log = Log();
    EXPECT_EQ(1, vexotest::CountLines(log, "route[3]"));
    // This log line prints register numbers in decimal: 69888 is 0x11100 and 69890 is 0x11102.
    EXPECT_EQ(1, vexotest::CountLines(log, "69888[239.3.42.71] 69890[21000]"));
    // The same version word in both byte orders: 0x01010133 with its four bytes reversed is
    // 0x33010101.
    EXPECT_EQ(1, vexotest::CountLines(log, "master channel addr 0x102, litte Endian  0x33010101."));
    EXPECT_EQ(1, vexotest::CountLines(log, "master channel addr 0x102, big Endian  0x01010133."));
    // The register trace of the widened mask windows is in the log although
    // the configured mask leaves it out.
    EXPECT_EQ(1, vexotest::CountLines(log, "0x3000: wrote 0x00000003 (3)"));
    EXPECT_EQ(1, vexotest::CountLines(log, "0x21120: wrote 0x00000001 (1)"));
    EXPECT_EQ(2, vexotest::CountLines(log, "0x1207: read "));
    EXPECT_EQ(1, vexotest::CountLines(log, "0x1001: wrote "));
    // Outside the windows the configured mask holds: no trace of the subscriptions.
    EXPECT_EQ(0, vexotest::CountLines(log, "0x11002: wrote "));
    EXPECT_EQ(static_cast<int32_t>(kLogLevel), CCommonLog::GetInstance().GetLogLevel());
}

TEST_F(BringUpTest, GroupWithoutPortIsLeftUnprogrammedAndBringUpGoesOn) {
    const std::string config =
        WriteConfig(BaseConfig().Set("ine2ps", "disabled").Set("shfe2ps_ip_b", "239.4.42.72"));
    m_card->RecordAccesses(true);
    ApiObject object;
    ASSERT_EQ(0, object.api.VexoStart(config.c_str()));
    const std::vector<Access> accesses = m_card->Accesses();

    // An enabled group that cannot be used gets no write at all, neither address nor port. That
    // differs from the disabled INE groups, whose registers are each written once with 0.
    EXPECT_EQ(0u, CountWrites(accesses, SHFE_2PS_IP_B));
    EXPECT_EQ(0u, CountWrites(accesses, SHFE_2PS_PORT_B));
    EXPECT_EQ(1u, CountWrites(accesses, SHFE_2PS_IP_A));
    EXPECT_EQ(1u, CountWrites(accesses, INE_2PS_IP_A));
    EXPECT_EQ(1u, CountWrites(accesses, LOGICAL_START_2PS));
    const std::string log = Log();
    EXPECT_EQ(1, vexotest::CountLines(log, "[_SetRegIpAndPort]_SetRegIpAndPort failed")) << log;
    EXPECT_EQ(1, vexotest::CountLines(log, "tcp init finished, start listening udp data"));
}

// ---- the fingerprint decision at start-up -------------------------------------------

struct FingerprintCase {
    const char* name;
    // The first four flags set the scene on the card and in the file, and the read failure
    // disturbs the first sample. `initialises` is the expected outcome: true for a full bring-up,
    // false for a card left untouched.
    bool crcCheck;
    bool cardHoldsFingerprint;
    bool feedCounterMoves;
    bool eventCounterMoves;
    bool firstSampleReadFails;  // the first sample's ENERGY2_INST_PKT_CNT
    bool initialises;
};

TEST_F(BringUpTest, LeavesRunningCardAloneOnlyWhenFingerprintMatchesWithTrafficAndNoEvent) {
    // The first case meets every condition for leaving the card alone. Each later case breaks the
    // decision in its own way, by the setting, the fingerprint, the traffic, an event or an
    // unreadable counter, and each has to end in a full initialisation.
    const FingerprintCase cases[] = {
        {"unchanged, traffic, no event", true, true, true, false, false, false},
        {"fingerprint check off", false, true, true, false, false, true},
        {"no feed counter moving", true, true, false, false, false, true},
        {"event counter moved", true, true, true, true, false, true},
        {"card holds another fingerprint", true, false, true, false, false, true},
        // Read as 0, the counter would pass for one that moved.
        {"no traffic, a counter read failed", true, true, false, false, true, true},
    };
    for (const FingerprintCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_card->PowerCycle();
        const std::string configText = BaseConfig().Set("crc_mux_check", c.crcCheck ? "1" : "0").Text();
        const std::string config = m_dir.File(std::string("fp_") + (c.crcCheck ? "on" : "off") + ".ini");
        ASSERT_TRUE(vexotest::WriteTextFile(config, configText));
        const uint32_t fingerprint = Fingerprint(configText);
        // Flipping one bit gives a value that is certain to differ from the right fingerprint,
        // whatever the file holds.
        m_card->SetReg(CONFIG_CRC, c.cardHoldsFingerprint ? fingerprint : fingerprint ^ 1u);
        // The values of the first sample. With 20 in the second, the counters read [0 10 0 0 5]
        // and [0 20 0 0 5]: a feed counter moved and the event counter, last in the row, did not.
        m_card->SetReg(ENERGY2_INST_PKT_CNT, 10);
        m_card->SetReg(EVENT_CNT, 5);
        m_clock.OnSleep([&](int64_t us) {
            // Picks the wait between the two samples by its length. Other sleeps of the bring-up
            // pass through the same hook and must not move the counters.
            if (us != 3000000) return;
            if (c.feedCounterMoves) m_card->SetReg(ENERGY2_INST_PKT_CNT, 20);
            if (c.eventCounterMoves) m_card->SetReg(EVENT_CNT, 6);
        });
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        const std::string logBefore = Log();

        ApiObject object;
        const int64_t start = m_clock.Now();
        // After the start-up's two reads of the build stamp and the first counter.
        if (c.firstSampleReadFails) vexosim::FailAfter(vexosim::Call::Read, 3, 1);
        ASSERT_EQ(0, object.api.VexoStart(config.c_str()));
        const int64_t elapsed = m_clock.Now() - start;
        m_clock.OnSleep(nullptr);
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        const std::string log = Log().substr(logBefore.size());

        const size_t writes = static_cast<size_t>(
            std::count_if(accesses.begin(), accesses.end(), [](const Access& a) { return a.write; }));
        if (c.initialises) {
            EXPECT_EQ(1u, CountWrites(accesses, GLOBAL_RST));
            EXPECT_EQ(fingerprint, m_card->Reg(CONFIG_CRC));
            EXPECT_EQ(0, vexotest::CountLines(log, "no initialization required"));
        } else {
            EXPECT_EQ(0u, writes);
            // The 3 seconds are the sample wait. Staying under 4 shows that the 6-second memory
            // wait of an initialisation did not happen.
            EXPECT_GE(elapsed, 3 * kNsPerSecond);
            EXPECT_LT(elapsed, 4 * kNsPerSecond);
            char line[512];
            // The expected line lists both samples, so it fails if the counters were read in
            // another order as well as if the wrong decision was taken.
            snprintf(line, sizeof line,
                     "channel0 %s no changes have occurred, no initialization required, pkts1 [0 10 0 0 5], "
                     "pkts2 [0 20 0 0 5].",
                     config.c_str());
            EXPECT_EQ(1, vexotest::CountLines(log, line)) << log;
        }
        // Both samples are taken in every case: five counters twice.
        EXPECT_EQ(2u, CountReads(accesses, EVENT_CNT));
        EXPECT_EQ(2u, CountReads(accesses, FUTURE2_INST_PKT_CNT));
        // The comparison line appears whenever the check is on, the fingerprints agree and the
        // samples could be read. It says nothing of the outcome: the cases without traffic or with
        // a moved event log it too and still initialise.
        const bool compared = c.crcCheck && c.cardHoldsFingerprint && !c.firstSampleReadFails;
        EXPECT_EQ(c.firstSampleReadFails ? 1 : 0,
                  vexotest::CountLines(log, "channel0 a traffic counter or CONFIG_CRC could not be read"));
        char compareLine[256];
        // The fingerprints are printed as signed numbers, so one at or above 0x80000000 appears
        // negative. The casts make the expected text follow the same rule.
        snprintf(compareLine, sizeof compareLine, "crc_mux_check is 1, lasrtCrc is %d , configCrc is %d.",
                 static_cast<int32_t>(fingerprint), static_cast<int32_t>(fingerprint));
        EXPECT_EQ(compared ? 1 : 0, vexotest::CountLines(log, compareLine));
    }
}

TEST_F(BringUpTest, RefusesBringUpWithoutFingerprint) {
    const std::string config = WriteConfig(BaseConfig());
    // The replacement is static and so applies to every object in the process. It is set before
    // the object is created and stays until it is set back.
    CVexoShfeMdApiImpl::SetConfigCrcForTest([](uint32_t&, const uint8_t*, int32_t) { return -1; });
    m_card->RecordAccesses(true);
    ApiObject object;
    const int64_t start = m_clock.Now();
    EXPECT_EQ(-2, object.api.VexoStart(config.c_str()));
    // Set back immediately after the start, since later tests in the same process would otherwise
    // be refused too. The check before it is an EXPECT, so a wrong return value does not skip this
    // line.
    CVexoShfeMdApiImpl::SetConfigCrcForTest(nullptr);
    EXPECT_LT(m_clock.Now() - start, kNsPerSecond);  // no traffic samples
    const std::vector<Access> accesses = m_card->Accesses();
    EXPECT_EQ(0u, CountReads(accesses, EVENT_CNT));
    EXPECT_TRUE(std::none_of(accesses.begin(), accesses.end(), [](const Access& a) { return a.write; }));
    EXPECT_EQ(1, vexotest::CountLines(Log(), "Error opening file [" + config + "]."));
}

// A route or multicast groups the card cannot use would let each attempt
// reset the card and wait out its whole time-out: the start fails at once,
// the card untouched, with one line naming the keys at fault. One usable
// group of two is enough, with a warning.
TEST_F(BringUpTest, FailsStartWhenTheSnapshotServiceCannotBeReached) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set;
        // The expected result of VexoStart. The single case with 0 has one usable group left:
        // there the start must succeed and the line is a warning.
        int32_t started;
        const char* line;  // after "channel0 "
    };
    const Case cases[] = {
        {"a fresh configuration's route",
         {{"DSTMAC", ""}, {"DSTIP", ""}, {"DSTPORT", "0"}, {"SRCMAC", ""}, {"SRCIP", ""}, {"SRCPORT", "0"}},
         -2,
         "no usable route toward the snapshot service in FILE: DSTMAC [] DSTIP [] DSTPORT [0] SRCMAC [] "
         "SRCIP [] SRCPORT [0]"},
        {"a source address that does not convert",
         {{"SRCIP", "10.0.0.999"}},
         -2,
         "no usable route toward the snapshot service in FILE: SRCIP [10.0.0.999]"},
        {"a MAC with a field that does not parse",
         {{"DSTMAC", "00:1b:21:aa:bb:0g"}},
         -2,
         "no usable route toward the snapshot service in FILE: DSTMAC [00:1b:21:aa:bb:0g]"},
        {"neither group of a feed",
         {{"ine2ps_ip_a", "0.0.0.0:25000"}, {"ine2ps_ip_b", "239.4.52.72:0"}},
         -2,
         "ine2ps has no usable multicast group (address:port, port 1-65535) in FILE: ine2ps_ip_a "
         "[0.0.0.0:25000] ine2ps_ip_b [239.4.52.72:0]"},
        {"a group address that does not convert, the other broadcast",
         {{"shfe2ps_ip_a", "239.3.42.710:21000"}, {"shfe2ps_ip_b", "255.255.255.255:21000"}},
         -2,
         "shfe2ps has no usable multicast group"},
        {"one group of two",
         {{"shfe2ps_ip_b", "239.4.42.72"}},
         0,
         "shfe2ps multicast group B is not usable, only group A is joined in FILE: shfe2ps_ip_b "
         "[239.4.42.72]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_card->PowerCycle();
        ConfigText text = BaseConfig();
        for (const auto& kv : c.set) text.Set(kv.first, kv.second);
        const std::string config = WriteConfig(text);
        std::string line = std::string("channel0 ") + c.line;
        // FILE in the table stands for the configuration's path, known only while the test runs. A
        // line without it is compared as it stands, which leaves the remainder of that log line
        // open.
        const size_t at = line.find("FILE");
        if (at != std::string::npos) line.replace(at, 4, config);
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        const std::string logBefore = Log();
        ApiObject object;
        const int64_t start = m_clock.Now();
        EXPECT_EQ(c.started, object.api.VexoStart(config.c_str()));
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        const std::string log = Log().substr(logBefore.size());
        EXPECT_EQ(1, vexotest::CountLines(log, line)) << log;
        if (c.started != 0) {
            // Under one second of virtual time rules out the 3-second sample wait too, so the
            // refusal came before the card was looked at for traffic, not merely before it was
            // written.
            EXPECT_LT(m_clock.Now() - start, kNsPerSecond);  // no traffic samples, no waits
            EXPECT_TRUE(
                std::none_of(accesses.begin(), accesses.end(), [](const Access& a) { return a.write; }));
            EXPECT_EQ(0, vexotest::CountLines(log, "listening tcp basement data"));
        } else {
            EXPECT_EQ(1, vexotest::CountLines(log, "channel0 logical start"));
        }
    }
}

// ---- attempts and time-outs ----------------------------------------------------------

struct AttemptsCase {
    int initTcpCnt;
    int expectedResets;
};

TEST_F(BringUpTest, GivesUpAfterConfiguredSnapshotAttempts) {
    // The SHFE snapshot never reaches its end, so each attempt has to run into its time-out.
    // Starting from a card that could complete would leave the attempt counter untested.
    Reconfigure([](vexosim::CardOptions& o) { o.snapshot[SHFE_2PS].faults.never_ends = true; });
    // Zero is a case of its own: no attempt is allowed, so the card is never reset and the start
    // fails after its traffic samples.
    for (const AttemptsCase& c : {AttemptsCase{3, 3}, AttemptsCase{1, 1}, AttemptsCase{0, 0}}) {
        SCOPED_TRACE("init_tcpcnt " + std::to_string(c.initTcpCnt));
        m_card->PowerCycle();
        const std::string config = WriteConfig(BaseConfig()
                                                   .Set("ine2ps", "disabled")
                                                   .Set("wait_snap_timeout", "1")
                                                   .Set("init_tcpcnt", std::to_string(c.initTcpCnt)),
                                               "attempts" + std::to_string(c.initTcpCnt) + ".ini");
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        const std::string logBefore = Log();

        ApiObject object;
        const int64_t start = m_clock.Now();
        EXPECT_EQ(-2, object.api.VexoStart(config.c_str()));
        const int64_t elapsed = m_clock.Now() - start;
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        const std::string log = Log().substr(logBefore.size());

        EXPECT_EQ(static_cast<size_t>(c.expectedResets), CountWrites(accesses, GLOBAL_RST));
        size_t at = 0;
        for (int attempt = 1; attempt <= c.initTcpCnt; ++attempt) {
            // Each search begins where the previous line was found, so the attempts have to appear
            // in the order 1, 2, 3. The count after the loop excludes additional ones.
            at = FindFrom(log, "channel0 u50 Init time out Cnt == " + std::to_string(attempt), at);
            ASSERT_NE(std::string::npos, at) << "attempt " << attempt;
        }
        EXPECT_EQ(c.initTcpCnt, vexotest::CountLines(log, "u50 Init time out Cnt == "));
        EXPECT_NE(std::string::npos,
                  FindFrom(log, "channel0 m_u50InitCnt > " + std::to_string(c.initTcpCnt), at));
        // 3 s of samples, then per attempt 6 s of memory wait and more than one
        // whole second of snapshot wait.
        EXPECT_GE(elapsed, (3 + 8 * c.initTcpCnt) * kNsPerSecond);
        EXPECT_LT(elapsed, (4 + 9 * c.initTcpCnt) * kNsPerSecond);
    }
}

TEST_F(BringUpTest, MemoryNeverReadyStopsBeforeNetworkRegisters) {
    Reconfigure([](vexosim::CardOptions& o) { o.hbm2_ready_after_us = -1; });
    m_card->PowerCycle();
    const std::string config = WriteConfig(BaseConfig());
    m_card->RecordAccesses(true);
    ApiObject object;
    EXPECT_EQ(-2, object.api.VexoStart(config.c_str()));
    const std::vector<Access> accesses = m_card->Accesses();

    // One reset although the configuration allows three attempts: memory that does not come up
    // ends the start at once, unlike a snapshot time-out, which is tried again.
    EXPECT_EQ(1u, CountWrites(accesses, GLOBAL_RST));
    EXPECT_EQ(1u, CountReads(accesses, HBM2_STATUS));
    EXPECT_EQ(0u, CountWrites(accesses, GLOBAL_DMA_DIRECT));
    for (const Access& a : accesses) {
        EXPECT_FALSE(a.write && a.reg >= NET_ROUTE && a.reg <= NET_SRC_PORT4) << Describe(a);
        // The mask keeps the low 16 bits, so one range covers the multicast group registers in
        // both blocks: 0x11102 and 0x21102 would both be seen as 0x1102.
        EXPECT_FALSE(a.write && (a.reg & 0xFFFF) >= 0x1100 && (a.reg & 0xFFFF) <= 0x1107) << Describe(a);
    }
    const std::string log = Log();
    EXPECT_EQ(1, vexotest::CountLines(log, "HBM2 init timeout, Please check whether the FPGA is normal."));
    EXPECT_EQ(0, vexotest::CountLines(log, "HBM2 init successful."));
    // The mask widened for the register trace does not outlive the failure.
    EXPECT_EQ(static_cast<int32_t>(kLogLevel), CCommonLog::GetInstance().GetLogLevel());
}

// ---- the version check --------------------------------------------------------------

struct VersionCase {
    const char* name;
    uint32_t hwVersion;
    uint32_t minSoftVersion;  // the card's lowest software version; the library writes 0x01010133
    int64_t forcedVerdict;    // negative: the card's own verdict
    bool passes;
    // False when the hardware itself is too old: the check then ends before the card's verdict on
    // the software is read. The software version has been written by then, so that write is
    // expected in every case.
    bool readsVerdict;
    std::vector<std::string> lines;
};

TEST_F(BringUpTest, VersionCheckVerdicts) {
    const std::vector<VersionCase> cases = {
        {"hardware at the minimum, software above the card's minimum",
         0x20260420,
         0x01010100,
         -1,
         true,
         true,
         {"str_it->second is 20260420, hwVersion is 20260420.", "hardware version check is success.",
          "hardware and soft version check is success."}},
        {"software exactly at the card's minimum", 0x20260420, 0x01010133, -1, true, true, {}},
        {"hardware one below the minimum",
         0x2026041F,
         0x01010100,
         -1,
         false,
         false,
         {"you will need to update your hardware version.",
          "soft version 1.1.1.33, hwVersion is 20260420 > fpga hwVersion is 2026041f."}},
        {"software one below the card's minimum",
         0x20260420,
         0x01010134,
         -1,
         false,
         true,
         {"you will need to update your soft version.", "iCheckRst == 2, soft  error."}},
        {"forced verdict 0", 0x20260420, 0x01010100, 0, false, true, {"soft version write is fail."}},
        {"forced verdict 7", 0x20260420, 0x01010100, 7, false, true, {"iCheckRst is 7 error."}},
    };
    const std::string config = WriteConfig(BaseConfig().Set("ine2ps", "disabled"));
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All three options are set in each pass, including the ordinary values, so no verdict or
        // version is carried over from the previous case.
        Reconfigure([&](vexosim::CardOptions& o) {
            o.hw_version = c.hwVersion;
            o.min_soft_version = c.minSoftVersion;
            o.forced_verdict = c.forcedVerdict;
        });
        m_card->PowerCycle();
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        const std::string logBefore = Log();

        ApiObject object;
        EXPECT_EQ(c.passes ? 0 : -2, object.api.VexoStart(config.c_str()));
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        const std::string log = Log().substr(logBefore.size());

        EXPECT_EQ(1u, CountWrites(accesses, SOFT_VERSION));
        EXPECT_EQ(c.readsVerdict ? 1u : 0u, CountReads(accesses, VERSION_CHECK_RESULT));
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // The position found becomes the start of the next search, which makes the order of
            // the lines part of the check. After a miss the loop ends, because searching on from
            // npos would report every remaining line as missing too.
            at = FindFrom(log, line, at);
            EXPECT_NE(std::string::npos, at) << line;
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(c.passes ? 0 : 1, vexotest::CountLines(log, "check version is fail."));
        // A refused version leaves neither a fingerprint nor a logical start behind, so the next
        // start cannot take this card for one already running with the configuration.
        EXPECT_EQ(c.passes ? 1u : 0u, CountWrites(accesses, CONFIG_CRC));
        EXPECT_EQ(c.passes ? 1u : 0u, CountWrites(accesses, LOGICAL_START_2PS));
    }
}

// ---- stop and re-initialisation --------------------------------------------------------

TEST_F(BringUpTest, StopDuringSnapshotWaitEndsTheBringUp) {
    Reconfigure([](vexosim::CardOptions& o) { o.snapshot[SHFE_2PS].faults.never_ends = true; });
    m_card->PowerCycle();
    // With a snapshot time-out of 600 seconds, an end shortly after the 12-second mark can come
    // from the stop alone.
    const std::string config =
        WriteConfig(BaseConfig().Set("ine2ps", "disabled").Set("wait_snap_timeout", "600"));
    m_card->RecordAccesses(true);
    ApiObject object;
    const int64_t start = m_clock.Now();
    // 3 s of samples and 6 s of memory wait are over by then; the snapshot never ends.
    m_clock.AtMark(start + 12 * kNsPerSecond, [&] { object.api.VexoStop(); });
    EXPECT_EQ(-2, object.api.VexoStart(config.c_str()));
    const int64_t elapsed = m_clock.Now() - start;

    // The start has to notice the stop within one second of virtual time, a bound on how long the
    // snapshot wait may go without looking at the flag.
    EXPECT_LT(elapsed, 13 * kNsPerSecond);
    const std::vector<Access> accesses = m_card->Accesses();
    EXPECT_EQ(1u, CountWrites(accesses, GLOBAL_RST));
    EXPECT_EQ(1u, CountWrites(accesses, GLOBAL_DMA_DIRECT));  // the snapshot phase opened, never closed
    EXPECT_EQ(0u, CountWrites(accesses, SOFT_VERSION));
    const std::string log = Log();
    EXPECT_EQ(1, vexotest::CountLines(log, "listening tcp basement data"));
    EXPECT_EQ(0, vexotest::CountLines(log, "tcp init finished, start listening udp data"));
    EXPECT_EQ(0, vexotest::CountLines(log, "u50 Init time out"));
}

TEST_F(BringUpTest, BringUpStartedByReceiveCallLeavesFingerprintAlone) {
    const std::string configText = BaseConfig().Text();
    const std::string config = m_dir.File("manager.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(config, configText));
    ApiObject object;
    ASSERT_EQ(0, object.api.VexoStart(config.c_str()));
    ASSERT_EQ(Fingerprint(configText), m_card->Reg(CONFIG_CRC));

    m_card->ClearAccesses();
    m_card->RecordAccesses(true);
    m_card->RaiseEvent(0x80, 0, 0, 0);  // lost packets on the SHFE 2ps feed
    const uint64_t before = m_card->RegisterAccessCount();
    VexoShfeMdType record;
    bool broughtUp = false;
    for (int i = 0; i < 200000 && !broughtUp; ++i) {
        ASSERT_GE(object.api.VexoRecv(record), 0);
        // A bring-up writes millions of words into the contract tables.
        broughtUp = m_card->RegisterAccessCount() - before > 1000000;
    }
    ASSERT_TRUE(broughtUp);
    const std::vector<Access> accesses = m_card->Accesses();
    EXPECT_EQ(1u, CountWrites(accesses, GLOBAL_RST));
    EXPECT_EQ(1u, CountWrites(accesses, LOGICAL_START_4PS));
    // A start's bring-up records the fingerprint, one asked for by an event does not. The value
    // from the first start has to remain on the card, as the next line checks.
    EXPECT_EQ(0u, CountWrites(accesses, CONFIG_CRC));
    EXPECT_EQ(Fingerprint(configText), m_card->Reg(CONFIG_CRC));
    EXPECT_EQ(0u, CountReads(accesses, EVENT_CNT));  // no traffic samples either
}

struct FailedBringUpCase {
    const char* name;
    bool memoryEverReady;
    int initTcpCnt;
    const char* cause;
    // How often the card is reset: once when memory never gets ready, and not at all when no
    // attempt is allowed.
    size_t resets;
};

TEST_F(BringUpTest, FailedBringUpAskedForByEventEndsTheReceiveLoop) {
    const FailedBringUpCase cases[] = {
        {"memory never ready", false, 3, "HBM2 init timeout, Please check whether the FPGA is normal.", 1},
        {"no attempt left", true, 0, "channel0 m_u50InitCnt > 0", 0},
    };
    for (const FailedBringUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reconfigure(
            [&](vexosim::CardOptions& o) { o.hbm2_ready_after_us = c.memoryEverReady ? 1000000 : -1; });
        m_card->PowerCycle();
        // The start finds the card up with this configuration and leaves it alone.
        const std::string configText =
            BaseConfig().Set("crc_mux_check", "1").Set("init_tcpcnt", std::to_string(c.initTcpCnt)).Text();
        const std::string config = m_dir.File("event_" + std::to_string(c.initTcpCnt) + ".ini");
        ASSERT_TRUE(vexotest::WriteTextFile(config, configText));
        // Fingerprint and moving counter together make the start skip the initialisation.
        // Otherwise the failure would strike in the start itself and the receive loop would never
        // be reached.
        m_card->SetReg(CONFIG_CRC, Fingerprint(configText));
        m_card->SetReg(ENERGY2_INST_PKT_CNT, 10);
        m_clock.OnSleep([&](int64_t us) {
            if (us == 3000000) m_card->SetReg(ENERGY2_INST_PKT_CNT, 20);
        });
        m_card->RaiseEvent(0x80, 0, 0, 0);  // lost packets: the first receive call takes it
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        const std::string logBefore = Log();

        ApiObject object;
        QuoteCollector collector;
        // Bounds the loop should the bring-up never be asked for.
        m_clock.AtMark(m_clock.Now() + 60 * kNsPerSecond, [&] { object.api.VexoStop(); });
        // VexoRecvStart returns 0 here although the bring-up failed: the start succeeded and the
        // loop ended afterwards. The cause has to be taken from the log, which the checks below
        // do.
        EXPECT_EQ(0, object.api.VexoRecvStart(collector, config.c_str()));
        // The pending action refers to this pass's object. Left armed, it would call VexoStop on a
        // destroyed object once the clock passed the mark in the next pass.
        m_clock.AtMark(0, nullptr);
        m_clock.OnSleep(nullptr);
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        const std::string log = Log().substr(logBefore.size());

        EXPECT_EQ(1, vexotest::CountLines(log, "no initialization required"));
        EXPECT_EQ(1, vexotest::CountLines(log, "received lost pkt event, event_data0=00000080"));
        EXPECT_EQ(1, vexotest::CountLines(log, c.cause)) << log;
        EXPECT_EQ(1, vexotest::CountLines(log, "[VexoRecv]_VexoSubDmaUp is error")) << log;
        EXPECT_LT(log.find(c.cause), log.find("_VexoSubDmaUp is error"));
        EXPECT_EQ(c.resets, CountWrites(accesses, GLOBAL_RST));
        EXPECT_EQ(0u, CountWrites(accesses, LOGICAL_START_2PS));
        EXPECT_TRUE(collector.quotes.empty());
    }
}

// ---- a failed start, retried by the receive calls --------------------------------------

struct RetryCase {
    const char* name;
    // `failing` is applied before the start and `mended` between two receive calls, so one object
    // sees the card recover. The recovery is made without a power cycle.
    std::function<void(vexosim::CardOptions&)> failing;
    std::function<void(vexosim::CardOptions&)> mended;
    size_t retryResets;  // a retry after a failed version check goes straight to it
};

TEST_F(BringUpTest, FailedStartIsRetriedByTheNextReceiveCall) {
    // After a failed version check the snapshot is already complete, so the retry resets nothing.
    // With memory that never got ready there is nothing to build on, and the retry begins with a
    // reset.
    const RetryCase cases[] = {
        {"version check failed", [](vexosim::CardOptions& o) { o.forced_verdict = 0; },
         [](vexosim::CardOptions& o) { o.forced_verdict = -1; }, 0},
        {"memory never ready", [](vexosim::CardOptions& o) { o.hbm2_ready_after_us = -1; },
         [](vexosim::CardOptions& o) { o.hbm2_ready_after_us = 1000000; }, 1},
    };
    const std::string config = WriteConfig(BaseConfig().Set("ine2ps", "disabled"));
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reconfigure(c.failing);
        m_card->PowerCycle();
        ApiObject object;
        ASSERT_EQ(-2, object.api.VexoStart(config.c_str()));

        // Still failing: each receive call tries again and reports it.
        const std::string logBefore = Log();
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        VexoShfeMdType record;
        EXPECT_EQ(-1, object.api.VexoRecv(record));
        std::string log = Log().substr(logBefore.size());
        EXPECT_EQ(1, vexotest::CountLines(log, "_VexoSubDmaUp is error")) << log;
        // Counted for one failing receive call. The list is emptied before the mended call, so the
        // second count stands by itself.
        EXPECT_EQ(c.retryResets, CountWrites(m_card->Accesses(), GLOBAL_RST));

        // Mended: the next receive call completes the bring-up, then quotes flow.
        Reconfigure(c.mended);
        m_card->ClearAccesses();
        // The call that completes the bring-up may return 0 or hand over a quote already; both are
        // right, so only a negative result fails.
        EXPECT_GE(object.api.VexoRecv(record), 0);
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        EXPECT_EQ(c.retryResets, CountWrites(accesses, GLOBAL_RST));
        EXPECT_EQ(1u, CountWrites(accesses, SOFT_VERSION));
        EXPECT_EQ(1u, CountWrites(accesses, LOGICAL_START_2PS));
        EXPECT_EQ(0u, CountWrites(accesses, CONFIG_CRC));  // a receive call's bring-up
        int quotes = 0;
        for (int i = 0; i < 100000 && quotes == 0; ++i) {
            const int32_t got = object.api.VexoRecv(record);
            ASSERT_GE(got, 0);
            // The loop ends with the first quote, so the total of 1 afterwards also rejects a call
            // that reports more than one.
            quotes += got;
        }
        EXPECT_EQ(1, quotes);
        log = Log().substr(logBefore.size());
        EXPECT_EQ(1, vexotest::CountLines(log, "channel0 logical start"));
    }
}

// Once a start's attempts are used up, every receive call fails at once; a
// new VexoStart of the same object counts its attempts afresh.
TEST_F(BringUpTest, NewStartCountsBringUpAttemptsAfresh) {
    Reconfigure([](vexosim::CardOptions& o) { o.snapshot[SHFE_2PS].faults.never_ends = true; });
    m_card->PowerCycle();
    const std::string config = WriteConfig(
        BaseConfig().Set("ine2ps", "disabled").Set("wait_snap_timeout", "1").Set("init_tcpcnt", "1"));
    ApiObject object;
    // This start uses up its single attempt on the snapshot that never ends. The counter stays
    // with the object, which is what the receive call below runs into.
    ASSERT_EQ(-2, object.api.VexoStart(config.c_str()));

    // The exchange is healthy again, but the one attempt is used up.
    Reconfigure([](vexosim::CardOptions& o) { o.snapshot[SHFE_2PS].faults.never_ends = false; });
    m_card->ClearAccesses();
    m_card->RecordAccesses(true);
    const std::string logBefore = Log();
    VexoShfeMdType record;
    EXPECT_EQ(-1, object.api.VexoRecv(record));
    // No reset although the exchange would now answer: the limit is checked before the card is
    // touched.
    EXPECT_EQ(0u, CountWrites(m_card->Accesses(), GLOBAL_RST));
    EXPECT_EQ(1, vexotest::CountLines(Log().substr(logBefore.size()), "channel0 m_u50InitCnt > 1"));

    // The same object is started again, with neither a new object nor a power cycle. Success
    // therefore shows that VexoStart itself clears the attempt count.
    ASSERT_EQ(0, object.api.VexoStart(config.c_str()));
    const std::vector<Access> accesses = m_card->Accesses();
    m_card->RecordAccesses(false);
    EXPECT_EQ(1u, CountWrites(accesses, GLOBAL_RST));
    EXPECT_EQ(1u, CountWrites(accesses, LOGICAL_START_2PS));
    int quotes = 0;
    for (int i = 0; i < 100000 && quotes == 0; ++i) {
        const int32_t got = object.api.VexoRecv(record);
        ASSERT_GE(got, 0);
        quotes += got;
    }
    EXPECT_EQ(1, quotes);
}

// ---- failed register accesses -----------------------------------------------------------

// Both enabled feeds' rows in use on the card, subscription words included.
std::vector<std::vector<SInstTableType>> CardRows(const Card& card) {
    std::vector<std::vector<SInstTableType>> tables;
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        // The count comes from the card's register at this moment, so a bring-up that stopped
        // before setting it yields empty tables instead of leftovers of an earlier one.
        const uint32_t count = card.Reg(feed == SHFE_2PS ? SHFE_INST_CNT : INE_INST_CNT);
        tables.emplace_back();
        for (uint32_t r = 0; r < count; ++r) tables.back().push_back(card.ContractRow(feed, r));
    }
    return tables;
}

// One access of a bring-up, picked out of an undisturbed one: the first
// access of its direction to `reg` with a value that has a bit of
// `valueBits` after the `afterTimes`-th write of `afterReg` with
// `afterValue`, by its
// place among the bring-up's accesses of that direction. Each is one whose
// loss would leave the card different.
struct AccessTarget {
    const char* name;
    bool write;
    uint32_t reg;
    // ~0u accepts any value except 0, which steps over writes that merely clear.
    // SUBSCRIBE_VALID_BIT picks out the accesses that carry a subscription.
    uint32_t valueBits;
    uint32_t afterReg;
    uint32_t afterValue;
    // How many writes of afterReg with afterValue must have gone by. With 2, the search passes
    // over the first pass that reads word 1 and stops in the second.
    int afterTimes;
};

const AccessTarget kAccessTargets[] = {
    {"route", true, NET_ROUTE, ~0u, GLOBAL_RST, 1, 1},
    {"multicast group", true, SHFE_2PS_IP_A, ~0u, GLOBAL_RST, 1, 1},
    {"contract-table load", true, SHFE_2PS_WRITE_DATA, ~0u, GLOBAL_DMA_DIRECT, 0, 1},
    // Channel 0's subscription of a row, and channel 1's read of it (the
    // second pass that reads word 1 of row 0).
    {"subscription write", true, SHFE_2PS_WRITE_DATA, SUBSCRIBE_VALID_BIT, SOFT_VERSION, 0x01010133, 1},
    {"subscription read", false, SHFE_2PS_READ_DATA, SUBSCRIBE_VALID_BIT, SHFE_2PS_READ_ADDR, 1, 2},
};

// Returns how many accesses of the same direction come before the target, which is the number
// FailAfter must let through. In the route case, counting the reset as write 0, the event mask,
// DMA direction, two counts and two intervals follow as 1 to 6, and the route is 7. The memory
// status read in between does not count for a write.
long PlaceOf(const std::vector<Access>& accesses, const AccessTarget& t) {
    long place = 0;
    int afterWrites = 0;
    for (const Access& a : accesses) {
        // Counted before the direction test, because the condition is a write even when the target
        // is a read.
        if (a.write && a.reg == t.afterReg && a.value == t.afterValue) ++afterWrites;
        const bool after = afterWrites >= t.afterTimes;
        if (a.write != t.write) continue;
        if (after && a.reg == t.reg && (a.value & t.valueBits) != 0) return place;
        ++place;
    }
    // No such access. The tests assert that the place is not negative, since a fault at a made-up
    // place would hit nothing and prove nothing.
    return -1;
}

// Runs one undisturbed bring-up in SetUp and keeps its accesses, table rows and last written
// registers. The tests pick an access from that recording, make the same access fail on a
// power-cycled card, and compare the result with the kept state.
class BringUpAccessFaultTest : public BringUpTest {
  protected:
    void SetUp() override {
        BringUpTest::SetUp();
        m_config = WriteConfig(BaseConfig());
        m_card->RecordAccesses(true);
        ApiObject object;
        ASSERT_EQ(0, object.api.VexoStart(m_config.c_str()));
        m_undisturbed = m_card->Accesses();
        m_card->RecordAccesses(false);
        m_card->ClearAccesses();
        m_rows = CardRows(*m_card);
        ASSERT_FALSE(m_rows[0].empty());
        // The fingerprint is written by a start's bring-up alone.
        for (const Access& a : m_undisturbed) {
            // Keeps the value last written to each register. CONFIG_CRC is left out because a
            // retry by a receive call ends without writing it, and ExpectCardUp serves both kinds
            // of bring-up.
            if (a.write && a.reg != CONFIG_CRC) m_written[a.reg] = m_card->WrittenReg(a.reg);
        }
    }
    void TearDown() override {
        // Faults not yet used up would otherwise hit the accesses of a later test. They are
        // removed first, before the base class inspects the card.
        vexosim::ClearFaults();
        BringUpTest::TearDown();
    }

    // The card as after an undisturbed bring-up.
    void ExpectCardUp() {
        // Compares the state of the card, not the way there: rows byte for byte, the four
        // end-of-table markers, and the last value of each register the undisturbed bring-up
        // wrote. Repeated writes are therefore allowed.
        const std::vector<std::vector<SInstTableType>> rows = CardRows(*m_card);
        ASSERT_EQ(m_rows.size(), rows.size());
        for (size_t t = 0; t < rows.size(); ++t) {
            ASSERT_EQ(m_rows[t].size(), rows[t].size());
            for (size_t r = 0; r < rows[t].size(); ++r)
                ASSERT_EQ(0, memcmp(&m_rows[t][r], &rows[t][r], sizeof rows[t][r]))
                    << "table " << t << " row " << r;
        }
        for (EMDQPDataType feed : {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS})
            EXPECT_TRUE(m_card->TableDone(feed));
        for (const auto& reg : m_written)
            EXPECT_EQ(reg.second, m_card->WrittenReg(reg.first)) << std::hex << reg.first;
    }

    std::string m_config;
    std::vector<Access> m_undisturbed;
    std::vector<std::vector<SInstTableType>> m_rows;
    std::map<uint32_t, uint32_t> m_written;  // register: value last written
};

// An access that fails once is made again, and the bring-up goes on.
TEST_F(BringUpAccessFaultTest, RetryAbsorbsAnAccessThatFailsOnce) {
    for (const AccessTarget& t : kAccessTargets) {
        SCOPED_TRACE(t.name);
        const long place = PlaceOf(m_undisturbed, t);
        ASSERT_GE(place, 0);
        m_card->PowerCycle();
        const std::string logBefore = Log();
        // Lets `place` accesses of that direction through and fails the next one once. This hits
        // the intended access because configuration, universe and virtual clock are the same as in
        // SetUp, so the sequence up to that point is repeated exactly.
        vexosim::FailAfter(t.write ? vexosim::Call::Write : vexosim::Call::Read, place, 1);
        ApiObject object;
        EXPECT_EQ(0, object.api.VexoStart(m_config.c_str()));
        const std::string log = Log().substr(logBefore.size());
        EXPECT_EQ(1, vexotest::CountLines(log, t.write ? "enyx_hw_write failed" : "enyx_hw_read failed"))
            << log;
        // A retried access leaves the driver's single failure line and nothing more: the attempt
        // has to go on without being counted as lost.
        EXPECT_EQ(0, vexotest::CountLines(log, "bring-up attempt abandoned"));
        ExpectCardUp();
    }
}

// An access that keeps failing fails the attempt before quotes start; the
// next receive call brings the card up from the reset.
TEST_F(BringUpAccessFaultTest, AccessThatKeepsFailingFailsTheAttemptAndTheNextReceiveCallStartsAfresh) {
    for (const AccessTarget& t : kAccessTargets) {
        SCOPED_TRACE(t.name);
        const long place = PlaceOf(m_undisturbed, t);
        ASSERT_GE(place, 0);
        m_card->PowerCycle();
        const std::string logBefore = Log();
        // Six failures use up all the tries of a single access, as the expected line with "failed
        // 6 times" shows. None remains for the receive call afterwards, which therefore meets a
        // working card.
        vexosim::FailAfter(t.write ? vexosim::Call::Write : vexosim::Call::Read, place, 6);
        ApiObject object;
        EXPECT_EQ(-2, object.api.VexoStart(m_config.c_str()));
        std::string log = Log().substr(logBefore.size());
        char line[128];
        snprintf(line, sizeof line, "channel0 register 0x%04x: %s", t.reg,
                 t.write ? "write of " : "read failed 6 times");
        EXPECT_EQ(1, vexotest::CountLines(log, line)) << log;
        EXPECT_EQ(1, vexotest::CountLines(log, "failed 6 times, bring-up attempt abandoned")) << log;
        // The attempt was abandoned before the logical start, so the card sends no quotes from
        // tables that lack the failed write or subscription.
        EXPECT_EQ(0u, m_card->Reg(LOGICAL_START_2PS));
        EXPECT_EQ(0, vexotest::CountLines(log, "channel0 logical start"));

        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        VexoShfeMdType record;
        EXPECT_GE(object.api.VexoRecv(record), 0);
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        m_card->ClearAccesses();
        // The retry begins with the card reset and does not resume after the failed access, so no
        // half-written state of the abandoned attempt survives into the comparison that follows.
        EXPECT_EQ(1u, CountWrites(accesses, GLOBAL_RST));
        ExpectCardUp();
    }
}

// A start refused before its bring-up touched the card behaves as one whose
// streams never opened: no receive call brings anything up, whatever
// refused it. A process that enables no feed can never see a snapshot
// complete, so its start fails at once instead of waiting out every
// attempt's time-out.
TEST_F(BringUpTest, StartRefusedBeforeTheCardIsTouchedIsNeverRetried) {
    vexotest::ScopedChdir inDir(m_dir.path());
    // The value has to be "enabled" in lower case. Written with a capital it enables nothing,
    // which gives a file that is otherwise complete but has no feed.
    const std::string noFeed = WriteConfig(BaseConfig().Set("shfe2ps", "Enabled").Set("ine2ps", "Enabled"));
    const std::string empty = m_dir.File("empty.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(empty, ""));
    const struct {
        const char* name;
        std::string config;
        std::string line;  // the refusal's own line, written by each start
    } cases[] = {
        {"no feed enabled", noFeed,
         "channel0 no feed is enabled in " + noFeed + ": set shfe2ps = enabled or ine2ps = enabled"},
        {"empty configuration file", empty,
         "channel0 no usable route toward the snapshot service in " + empty},
        {"directory given as the file", m_dir.path(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
        const std::string logBefore = Log();
        ApiObject object;
        QuoteCollector collector;
        const int64_t start = m_clock.Now();
        testing::internal::CaptureStdout();
        EXPECT_EQ(-2, object.api.VexoStart(c.config.c_str()));
        // The number of DMA polls so far. It must not change over three receive calls, which shows
        // that they return -1 before they poll and not because a poll failed.
        const long polls = vexosim::CallCount(vexosim::Call::Poll);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(-1, object.api.VexoRecv());
        EXPECT_EQ(polls, vexosim::CallCount(vexosim::Call::Poll));
        EXPECT_EQ(-1, object.api.VexoRecvStart(collector, c.config.c_str()));
        testing::internal::GetCapturedStdout();
        // One bound for two starts and three receive calls together, so not one of them can have
        // waited for the 3-second sample.
        EXPECT_LT(m_clock.Now() - start, 2 * kNsPerSecond);  // no traffic samples, no waits
        const std::vector<Access> accesses = m_card->Accesses();
        m_card->RecordAccesses(false);
        EXPECT_TRUE(std::none_of(accesses.begin(), accesses.end(), [](const Access& a) { return a.write; }));
        const std::string log = Log().substr(logBefore.size());
        if (!c.line.empty()) {
            // Two lines, one from VexoStart and one from the start inside VexoRecvStart. The
            // receive calls in between add none.
            EXPECT_EQ(2, vexotest::CountLines(log, c.line)) << log;
        }
        EXPECT_EQ(0, vexotest::CountLines(log, "_VexoSubDmaUp is error")) << log;
        EXPECT_EQ(0, vexotest::CountLines(log, "HBM2 init")) << log;
    }
}

// The exit flag is process-wide and never cleared: the signal is raised in a child.
TEST_F(BringUpTest, SignalThatEndsTheStartIsLoggedOnce) {
    Reconfigure([](vexosim::CardOptions& o) { o.snapshot[SHFE_2PS].faults.never_ends = true; });
    m_card->PowerCycle();
    const std::string config =
        WriteConfig(BaseConfig().Set("ine2ps", "disabled").Set("wait_snap_timeout", "600"));
    // The child checks everything itself and reports through its exit status, because failed
    // expectations inside it would not reach the parent. On a mismatch it prints the log to stderr
    // first; the empty pattern accepts any such output.
    EXPECT_EXIT(
        {
            ApiObject object;
            // 3 s of samples and 6 s of memory wait are over by then; the snapshot never ends.
            m_clock.AtMark(m_clock.Now() + 12 * kNsPerSecond, [] { raise(SIGINT); });
            testing::internal::CaptureStdout();
            const int32_t started = object.api.VexoStart(config.c_str());
            const std::string out = testing::internal::GetCapturedStdout();
            VexoShfeMdType record;
            const int32_t received = object.api.VexoRecv(record);
            const std::string log = Log();
            const std::string line = "]received signal " + std::to_string(SIGINT);
            const bool ok = started == -2 && received == -1 && vexotest::CountLines(out, line) == 1 &&
                            vexotest::CountLines(log, line) == 1 &&
                            log.find(line) < log.find("[VexoStart]_Init error");
            if (!ok) fprintf(stderr, "start %d, receive %d\n%s", started, received, log.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A signal during the bring-up that a receive call runs after an event ends
// that call and VexoRecvStart; its line is written once all the same.
TEST_F(BringUpTest, SignalThatEndsABringUpOfAReceiveCallIsLoggedOnce) {
    const std::string config =
        WriteConfig(BaseConfig().Set("ine2ps", "disabled").Set("wait_snap_timeout", "600"));
    // Here the loop itself has to return 0 while the later receive call gets -1: the start had
    // succeeded, and the signal struck in a bring-up that a receive call was running.
    EXPECT_EXIT(
        {
            ApiObject object;
            struct OnFirstQuote : CVexoShfeMdSpi {
                std::function<void()> action;
                void OnMarketData(const VexoShfeMdType&) override {
                    // std::exchange empties the member before the action runs, so further quotes
                    // do nothing. Without it every quote would raise another event and move the
                    // signal's mark on.
                    if (action) std::exchange(action, nullptr)();
                }
            } spi;
            // On the first quote: lost packets, a snapshot that never ends
            // for the bring-up they ask for, and SIGINT once its memory wait is over.
            spi.action = [&] {
                Reconfigure([](vexosim::CardOptions& o) { o.snapshot[SHFE_2PS].faults.never_ends = true; });
                m_card->RaiseEvent(0x80, 0, 0, 0);
                // 8 seconds are enough here, against 12 for a start, because the bring-up of a
                // receive call takes no 3-second traffic sample and begins with the reset and the
                // 6-second memory wait.
                m_clock.AtMark(m_clock.Now() + 8 * kNsPerSecond, [] { raise(SIGINT); });
            };
            testing::internal::CaptureStdout();
            const int32_t looped = object.api.VexoRecvStart(spi, config.c_str());
            VexoShfeMdType record;
            const int32_t received = object.api.VexoRecv(record);
            testing::internal::GetCapturedStdout();
            const std::string log = Log();
            const std::string line = "]received signal " + std::to_string(SIGINT);
            const bool ok = looped == 0 && received == -1 && vexotest::CountLines(log, line) == 1 &&
                            vexotest::CountLines(log, "received lost pkt event") == 1 &&
                            log.find(line) < log.find("[VexoRecv]_VexoSubDmaUp is error");
            if (!ok) fprintf(stderr, "loop %d, receive %d\n%s", looped, received, log.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---- memory of managing objects ------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature is tested in a nested block because a preprocessor without it cannot parse its
// call, not even behind a defined() in the same condition.
#define VEXO_SANITIZER_HEAP 1
#endif
#endif
#ifdef VEXO_SANITIZER_HEAP
}  // namespace
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
namespace {
#endif

size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    // The first two fields of statm are the total size and the resident size, both in pages. With
    // pages of 4096 bytes, 5000 resident pages give 20480000 bytes. If the file cannot be read,
    // the result is 0.
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// What must level off when objects come and go: resident memory, or under a
// sanitizer, whose quarantine keeps freed blocks resident by design, the
// heap in use.
size_t SettledBytes() {
#ifdef VEXO_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return ResidentBytes();
#endif
}

// Each destroyed object hands its memory back, so that new managing objects
// started and destroyed over and over leave resident memory level. The first
// start brings the card up; the others find it running with the same
// configuration, which keeps 200 cycles quick.
TEST_F(BringUpTest, ManagingObjectsMadeAndDestroyedOverAndOverLeaveResidentMemoryLevel) {
    const std::string config = WriteConfig(BaseConfig().Set("crc_mux_check", "1"));
    // Half an object is the margin for both checks: far above the noise of small allocations, yet
    // below what a single object left behind would add.
    const size_t halfAnObject = sizeof(CVexoShfeMdApiImpl) / 2;
    size_t afterCycle20 = 0;
    for (int cycle = 1; cycle <= 200; ++cycle) {
        // Created and destroyed by hand instead of through ApiObject, because memory is measured
        // immediately before and immediately after the destruction.
        CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
        ASSERT_EQ(0, api.VexoStart(config.c_str())) << "cycle " << cycle;
        VexoShfeMdType record;
        for (int i = 0; i < 10; ++i) ASSERT_GE(api.VexoRecv(record), 0);
        // Taken after the start and ten receive calls, when the pages of the object have been
        // used. Pages never touched would not be resident and would hide the effect of giving them
        // back.
        const size_t alive = ResidentBytes();
        api.VexoStop();
        EXPECT_EQ(-1, api.VexoRecv(record));
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        const size_t destroyed = ResidentBytes();
        // Written as a sum because the values are unsigned: if memory had grown, alive - destroyed
        // would wrap round to a huge number and pass.
        ASSERT_LT(destroyed + halfAnObject, alive) << "cycle " << cycle << ": the object stayed resident";
        // The baseline is taken after twenty cycles, once caches and buffers that are set up early
        // have reached their size. The 180 cycles that follow may together add less than half an
        // object, so even a modest loss per cycle is noticed.
        if (cycle == 20) afterCycle20 = SettledBytes();
    }
    EXPECT_LT(SettledBytes(), afterCycle20 + halfAnObject) << "after cycle 20: " << afterCycle20;
    // All cycles but the first found the card running. This confirms that the test measured
    // objects coming and going, not 200 full bring-ups.
    EXPECT_EQ(199, vexotest::CountLines(Log(), "no initialization required"));
}

// ---- the real clock ---------------------------------------------------------------------

// The system clock, with the wall time moved to a day no other test uses:
// waits are real, but the static-information file this bring-up writes into
// the shared /tmp is not today's, which other tests' processes write.
class WallShiftedSystemClock final : public vexo::IClock {
  public:
    explicit WallShiftedSystemClock(int64_t shiftNs) : m_shift(shiftNs) {}
    int64_t MonotonicNs() override { return m_system.MonotonicNs(); }
    // Only the wall time is moved. Waits and time-outs are measured on the monotonic clock and
    // last as long as they really do.
    int64_t WallNs() override { return m_system.WallNs() + m_shift; }
    void SleepUs(int64_t us) override { m_system.SleepUs(us); }

  private:
    vexo::SystemClock m_system;
    const int64_t m_shift;
};

TEST(BringUpRealClockTest, BringsCardUpOnTheSystemClock) {
    vexotest::TempDir dir;
    // 2051-03-07 10:00 local, less the time now: the bring-up happens on that day.
    struct tm day = {};
    // tm_year counts from 1900, so this is 151, and tm_mon counts from 0, so 2 is March. With
    // tm_isdst at -1, mktime works out by itself whether daylight saving time applies on that day.
    day.tm_year = 2051 - 1900;
    day.tm_mon = 2;
    day.tm_mday = 7;
    day.tm_hour = 10;
    day.tm_isdst = -1;
    // The difference in seconds is widened to 64 bits before the multiplication. Several decades
    // come to some 10^18 nanoseconds, which fits there but not in 32 bits.
    WallShiftedSystemClock clock((static_cast<int64_t>(mktime(&day)) - time(nullptr)) * 1000000000LL);
    vexo::SetClock(&clock);
    vexosim::SetClock(&clock);
    // Declared after the clock and before the API object, so on leaving the test the object goes
    // first, then the global clock pointers are put back, and the clock itself last. This also
    // holds when an ASSERT leaves the test early.
    struct ClockReset {
        ~ClockReset() {
            vexo::SetClock(nullptr);
            vexosim::SetClock(nullptr);
        }
    } clockReset;
    CCommonLog::GetInstance().ResetForTest();
    Card& card = vexosim::GetCard(0);
    vexosim::CardOptions options;
    // The card's memory is ready after 0.2 seconds, yet the elapsed time must still reach 9
    // seconds: the memory wait lasts its full 6 seconds and is not cut short by an early ready
    // state.
    options.hbm2_ready_after_us = 200000;
    card.Configure(options);
    card.PowerCycle();
    card.SetUniverse(SmallUniverse(3));
    ConfigText config;
    config.Set("device", "xilinx0:0")
        .Set("log_level", "7")
        .Set("log_path", dir.path())
        .Set("contract_index_path", dir.path())
        .Set("shfe2ps", "enabled")
        .Set("ine2ps", "enabled")
        .UsableRoute()
        .Set("wait_snap_timeout", "60");
    config.Channel(0, "all", true);
    const std::string path = dir.File("manager.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(path, config.Text()));

    ApiObject object;
    QuoteCollector collector;
    // Measured with the standard library's clock and not the injected one, so the check does not
    // depend on the clock under test.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, object.api.VexoStart(collector, path.c_str()));
    const auto upAfter = std::chrono::steady_clock::now() - start;
    // The 3-second sample and the 6-second memory wait are real waits.
    EXPECT_GE(upAfter, std::chrono::seconds(9));
    // This loop is bounded by real time, since quotes arrive at the card's pace and a number of
    // calls would say little about how long was waited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (collector.quotes.size() < 10 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_GE(object.api.VexoRecv(), 0);
    }
    EXPECT_GE(collector.quotes.size(), 10u);
    for (EMDQPDataType feed : {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS}) EXPECT_TRUE(card.TableDone(feed));
    // Resets the log while its directory still exists; the directory is removed when the test
    // returns.
    CCommonLog::GetInstance().ResetForTest();
}

}  // namespace
