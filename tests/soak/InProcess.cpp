// The soak's in-process part, on the virtual clock: bring-ups of the managing
// channel one after another, each against a card with a random universe,
// random channel lists and a random fault plan on every feed's snapshot,
// each compared in full with the universe; then start/stop cycles of one
// object and of new objects, with the process's resources before and after.
#include "soak/InProcess.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <set>

#include "common/FpgaRegisterCommon.h"
#include "public/signal/SignalProcess.h"
#include "sim/SimControl.h"
#include "soak/SoakSupport.h"
#include "support/ApiSupport.h"
#include "support/TestSupport.h"
#include "support/UniverseRows.h"

namespace vexosoak {

namespace {

// 2 March 2034, 10:00 UTC, and a day later for each further worker: the
// soak's own days for the static-information file, so that it never
// replaces a file of today, of a test or of another worker.
const int64_t kFirstWallStartNs = 2024992800LL * 1000000000LL;
// RunInProcessBringUps sets it from its worker number. RunStartStopCycles uses it as it finds it,
// so the two share a day within a process.
int64_t kWallStartNs = kFirstWallStartNs;

const uint32_t kLogMask = LOG_ERROR | LOG_WARNING;

bool Stopped() { return CSignalProcess::m_isExit.load(); }

// One bring-up's card and configuration.
struct Setup {
    vexosim::Universe universe;
    vexosim::CardOptions card;
    std::vector<ChannelList> lists;  // channel 0 first
    // Set when a feed's plan sends bad books, so that the library's price check is on whenever
    // there is something for it to reject.
    bool shield = false;
    uint32_t enabled = 0x05;  // the 2ps feeds brought up, bit per feed
    // Lists what was drawn for the setup, and is added to the reports so that a difference can be
    // traced to its faults and lists.
    std::string Describe() const {
        std::string d = "universe of " + std::to_string(universe.instruments.size()) +
                        " instruments, feeds " + std::to_string(enabled) + ";";
        for (int f : {SHFE_2PS, INE_2PS}) {
            const vexosim::SnapshotOptions& s = card.snapshot[f];
            char line[200];
            snprintf(line, sizeof line,
                     " %s: mss %u isn %u seed %u reorder %d dup %d corrupt %d lose %d rst %d bad %d;",
                     vexosim::FeedName(static_cast<EMDQPDataType>(f)), s.mss, s.initial_seq, s.faults.seed,
                     s.faults.reorder_window, s.faults.duplicate_every, s.faults.corrupt_checksum_every,
                     s.faults.lose_every, s.faults.rst_after, s.faults.bad_books);
            d += line;
        }
        for (const ChannelList& l : lists)
            d += " ch" + std::to_string(l.channel) + "='" + l.insts + (l.options ? "'+opt" : "'");
        return d;
    }
};

// All draws come from one generator in a fixed order. The same seed therefore gives the same
// series of setups, and a draw added or moved changes those that follow.
Setup RandomSetup(vexosim::DetRng& rng, const vexosim::Universe& all) {
    Setup s;
    s.universe = RandomUniverse(rng, all);
    s.card.quote_rate = 100000;
    s.card.poll_batch = 64;
    for (int f = 0; f < 4; ++f) {
        vexosim::SnapshotOptions& o = s.card.snapshot[f];
        // One setup in three uses 1460, the others a size from 45 up. Small segments put many
        // boundaries inside the records of the snapshot.
        o.mss = static_cast<uint32_t>(rng.Range(0, 2) == 0 ? 1460 : rng.Range(45, 1460));
        o.initial_seq = 0u - static_cast<uint32_t>(rng.Range(1, 400000));  // the sequence space wraps in it
        o.faults = RandomFaults(rng);
        s.shield = s.shield || o.faults.bad_books > 0;
    }
    // A reset connection discards every feed's snapshot state, so a reset
    // that recurs at the same point of every attempt would fail a bring-up of
    // two feeds for good: a plan with a reset brings up its feed alone.
    const int feeds = static_cast<int>(rng.Range(0, 3));  // 0 both, 1 shfe2ps, 2 ine2ps, 3 both
    // Two of the four draws give both feeds, so half of the bring-ups have both and a quarter has
    // each one alone.
    s.enabled = feeds == 1 ? 0x01u : feeds == 2 ? 0x04u : 0x05u;
    // If both plans have a reset and both feeds are on, INE loses its reset here and the next line
    // leaves SHFE alone. If INE was drawn alone, it stays alone, without the reset.
    if (s.card.snapshot[SHFE_2PS].faults.rst_after >= 0 && s.card.snapshot[INE_2PS].faults.rst_after >= 0)
        s.card.snapshot[INE_2PS].faults.rst_after = -1;
    if (s.card.snapshot[SHFE_2PS].faults.rst_after >= 0 && s.enabled == 0x05u) s.enabled = 0x01u;
    if (s.card.snapshot[INE_2PS].faults.rst_after >= 0 && s.enabled == 0x05u) s.enabled = 0x04u;
    // A lost segment comes back only after all the others, and the library
    // holds at most 500 segments out of order: losses only where fewer follow.
    for (int f : {SHFE_2PS, INE_2PS}) {
        // Needs the final segment size and faults, so it comes after both are settled. A snapshot
        // of 600000 bytes is 411 segments at 1460 and keeps its losses; at 1000 it is 601 and
        // loses them.
        vexosim::SnapshotOptions& o = s.card.snapshot[f];
        if (o.faults.lose_every == 0) continue;
        const size_t bytes =
            vexosim::EncodeSnapshot(s.universe, static_cast<EMDQPDataType>(f), s.card.topic_id[f], o).size();
        if (bytes / o.mss + 1 > 450) o.faults.lose_every = 0;
    }
    // The managing channel's list goes in first, and CheckQuotes relies on that when it takes the
    // front one. Each of the other 15 channels is present with a chance of one in three.
    s.lists.push_back(RandomList(rng, s.universe, 0));
    for (int ch = 1; ch < 16; ++ch) {
        if (rng.Range(0, 2) == 0) s.lists.push_back(RandomList(rng, s.universe, ch));
    }
    return s;
}

std::string WriteConfig(const Setup& s, const std::string& dir, int channel, bool fingerprintCheck) {
    vexotest::ConfigText config;
    config.Set("device", "xilinx0:" + std::to_string(channel))
        .Set("log_level", std::to_string(kLogMask))
        .Set("log_path", dir)
        .Set("cpucore", "-1")
        .Set("shfe2ps", (s.enabled & 0x01u) != 0 ? "enabled" : "disabled")
        .Set("ine2ps", (s.enabled & 0x04u) != 0 ? "enabled" : "disabled")
        .UsableRoute()
        .Set("TARGETROUTE", "1")
        .Set("wait_snap_timeout", "30")
        .Set("init_tcpcnt", "3")
        .Set("crc_mux_check", fingerprintCheck ? "1" : "0")
        .Set("shield_price_check", s.shield ? "1" : "0");
    // The lists of the consumer channels are in this file as well, because the managing channel
    // writes the subscriptions of them all.
    for (const ChannelList& l : s.lists) config.Channel(l.channel, l.insts, l.options);
    const std::string path = dir + "/channel" + std::to_string(channel) + ".ini";
    if (!vexotest::WriteTextFile(path, config.Text())) Error("cannot write " + path);
    return path;
}

// Called before each start, so that a bring-up begins on a power-cycled card and cannot pass on
// tables left by the one before.
void PrepareCard(vexosim::Card& card, const Setup& s) {
    card.Configure(s.card);
    card.PowerCycle();
    card.SetUniverse(s.universe);
}

int32_t TableRows(int feed) { return feed == SHFE_2PS || feed == SHFE_4PS ? SHFE_MAX_CNT : INE_MAX_CNT; }

// The universe's rows of a feed, by row number; empty where no instrument is.
std::vector<SInstTableType> ExpectedTable(const vexosim::Universe& u, int feed,
                                          const std::set<std::string>& crossed, int32_t& count) {
    std::vector<SInstTableType> rows(static_cast<size_t>(TableRows(feed)));
    // The rows are compared as bytes later, so those without an instrument have to be zero
    // throughout.
    memset(static_cast<void*>(rows.data()), 0, rows.size() * sizeof(SInstTableType));
    count = 0;
    for (const vexosim::Instrument* in : u.ForFeed(static_cast<EMDQPDataType>(feed))) {
        SInstTableType& r = rows[static_cast<size_t>(in->inst_no)];
        r = vexotest::ExpectedRow(*in);
        // Clears the fields from ask5_price up to open_interest, in the order of the structure.
        // CompareWithUniverse clears the same range of the library's row, so the altered prices
        // drop out on both sides.
        if (crossed.count(vexotest::RowId(r)) != 0) {
            // The encoder altered the asks of these books.
            memset(&r.ask5_price, 0,
                   offsetof(SInstTableType, open_interest) - offsetof(SInstTableType, ask5_price));
        }
        // The count is the highest row number plus one and not the number of instruments: rows 0,
        // 2 and 7 give 8.
        count = std::max(count, in->inst_no + 1);
    }
    return rows;
}

// Everything the bring-up left, against the universe. Returns the number of
// differences found (each reported).
long CompareWithUniverse(long n, const Setup& s, CVexoShfeMdApiImpl& api, vexosim::Card& card) {
    long found = 0;
    const std::string tag = "bring-up " + std::to_string(n) + ": ";
    auto differ = [&](const std::string& what) {
        // Counts each difference but reports the first three of a bring-up, so one broken table
        // does not flood the output.
        if (found++ < 3) Difference(tag + what + " [" + s.Describe() + "]");
    };
    const vexosim::AccessViolations v = card.Violations();
    if (v.Total() != 0)
        differ(std::to_string(v.Total()) + " departures from the register map or the table protocol");
    // May have bits beyond those enabled, so the test asks just that the enabled ones are in it.
    // What follows goes by the feeds that did finish.
    const uint32_t finished = api.m_finishedMask.enabled_mask;
    if (!api.m_isTcpInitFinished || (finished & s.enabled) != s.enabled)
        differ("snapshot not complete, finished mask " + std::to_string(finished));

    // Filled for all four feeds before the first table is compared, because the checks below need
    // crossedAll complete.
    std::vector<SInstTableType> expected[4];
    int32_t counts[4] = {0, 0, 0, 0};
    std::set<std::string> crossedAll;
    for (int feed = 0; feed < 4; ++feed) {
        std::set<std::string> crossed;
        for (const std::string& id : vexosim::BadBookInstruments(s.universe, static_cast<EMDQPDataType>(feed),
                                                                 s.card.snapshot[feed].faults)) {
            crossed.insert(id.substr(0, 15));
        }
        // A feed that did not finish adds nothing: its books are not expected among the price
        // errors.
        if ((finished & (1u << feed)) != 0) crossedAll.insert(crossed.begin(), crossed.end());
        expected[feed] = ExpectedTable(s.universe, feed, crossed, counts[feed]);
    }
    for (int feed = 0; feed < 4; ++feed) {
        const std::string name = vexosim::FeedName(static_cast<EMDQPDataType>(feed));
        const bool done = (finished & (1u << feed)) != 0;
        // A feed that did not finish has to show no rows.
        const int32_t want = done ? counts[feed] : 0;
        if (api.FeedCount(feed) != static_cast<uint64_t>(want))
            differ(name + " count " + std::to_string(api.FeedCount(feed)) + ", universe " +
                   std::to_string(want));
        if (!done) continue;
        const SInstTableType* table = api.FeedTable(feed);
        // Goes through the whole table and not just up to the count, so a row written above it is
        // found too.
        for (int32_t i = 0; i < TableRows(feed); ++i) {
            SInstTableType got = table[i];
            // The config word is left out here; the subscriptions in it are checked below on the
            // card's copy.
            got.config = 0;
            if (crossedAll.count(vexotest::RowId(got)) != 0)
                memset(&got.ask5_price, 0,
                       offsetof(SInstTableType, open_interest) - offsetof(SInstTableType, ask5_price));
            if (memcmp(&got, &expected[feed][static_cast<size_t>(i)], sizeof got) != 0)
                differ(name + " row " + std::to_string(i) + " holds '" + vexotest::RowId(table[i]) +
                       "', universe '" + vexotest::RowId(expected[feed][static_cast<size_t>(i)]) +
                       "' or other values");
        }
        // The card's rows: the host's values, and each channel's bit where its list selects the id.
        for (int32_t i = 0; i < counts[feed]; ++i) {
            const SInstTableType onCard =
                card.ContractRow(static_cast<EMDQPDataType>(feed), static_cast<uint32_t>(i));
            // The first four bytes stay out of the comparison, and config is looked at separately
            // below.
            if (memcmp(reinterpret_cast<const char*>(&onCard) + 4,
                       reinterpret_cast<const char*>(&table[i]) + 4, sizeof onCard - 4) != 0)
                differ(name + " card row " + std::to_string(i) + " differs from the host's");
            const std::string id = vexotest::RowId(table[i]);
            // "all" takes the unused rows below the count too.
            uint32_t mask = 0;
            // An instrument that failed the price check is never subscribed.
            for (const ChannelList& l : s.lists) {
                if (vexotest::ListSelects(l.insts, l.options, id) && crossedAll.count(id) == 0)
                    mask |= 1u << l.channel;
            }
            // The low 16 bits are one per channel: if the lists of channels 0 and 3 select the id,
            // they must be 9. The valid bit is required where at least one channel subscribes.
            if ((onCard.config & 0xFFFFu) != mask ||
                (mask != 0 && (onCard.config & SUBSCRIBE_VALID_BIT) == 0))
                differ(name + " card row " + std::to_string(i) + " '" + id + "' subscriptions " +
                       std::to_string(onCard.config) + ", lists select " + std::to_string(mask));
        }
    }
    if (api.m_setPriceErrorInstId != crossedAll)
        differ(std::to_string(api.m_setPriceErrorInstId.size()) + " instruments failed the price check, " +
               std::to_string(crossedAll.size()) + " crossed books sent");
    // The count registers hold the count of a feed of that exchange whose
    // snapshot ended (0 when none did), and the file holds that many rows of it.
    const std::string file = StaticInfoFileName(kWallStartNs / 1000000000LL);
    std::string want = std::string(kStaticInfoHeader) + "\n";
    // The two feeds of an exchange share one count register, so either finished feed may have set
    // it.
    const struct {
        uint32_t reg;
        int two, four;
        const char* name;
    } exchanges[] = {{SHFE_INST_CNT, SHFE_2PS, SHFE_4PS, "SHFE_INST_CNT"},
                     {INE_INST_CNT, INE_2PS, INE_4PS, "INE_INST_CNT"}};
    for (const auto& x : exchanges) {
        const uint32_t reg = card.Reg(x.reg);
        const bool twoDone = (finished & (1u << x.two)) != 0;
        const bool fourDone = (finished & (1u << x.four)) != 0;
        const bool fits = (twoDone && reg == static_cast<uint32_t>(counts[x.two])) ||
                          (fourDone && reg == static_cast<uint32_t>(counts[x.four])) ||
                          (!twoDone && !fourDone && reg == 0);
        if (!fits) differ(std::string(x.name) + " " + std::to_string(reg));
        if (!twoDone && !fourDone) continue;
        // When both feeds of the exchange finished, the rows expected in the file are those of the
        // 4ps one.
        const int feed = fourDone ? x.four : x.two;
        // The second bound keeps a wrong register value from reading past the expected rows; the
        // value itself has been reported above.
        for (uint32_t i = 0; i < reg && i < static_cast<uint32_t>(TableRows(feed)); ++i)
            want += StaticInfoLine(static_cast<int32_t>(i), expected[feed][i]);
    }
    const std::string got = vexotest::ReadTextFile(file);
    if (got != want) {
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        const size_t line =
            static_cast<size_t>(std::count(want.begin(), want.begin() + static_cast<long>(at), '\n'));
        differ(file + " differs from the universe at line " + std::to_string(line + 1) + " (" +
               std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) + " expected)");
    }
    // Every bring-up of a worker starts at the same virtual time and so writes the same name.
    // Removing the file keeps the next one from passing with this one's.
    unlink(file.c_str());
    return found;
}

// Receives up to `quotes` quotes on the managing channel, checking each.
void CheckQuotes(long n, CVexoShfeMdApiImpl& api, vexo::VirtualClock& clock, const Setup& s, long quotes) {
    RecordRules rules;
    rules.universe = &s.universe;
    rules.list = s.lists.front();
    const RecordChecker checker(rules);
    VexoShfeMdType record;
    long got = 0;
    long shown = 0;
    // Bounded by calls as well as by quotes, so a card that sends nothing ends the loop instead of
    // hanging the soak.
    for (int i = 0; i < 20000 && got < quotes; ++i) {
        memset(&record, 0, sizeof record);
        const int32_t rc = api.VexoRecv(record);
        if (rc < 0) {
            if (!Stopped()) Difference("bring-up " + std::to_string(n) + ": receive call returned -1");
            return;
        }
        if (rc == 0) {
            // An empty poll moves the virtual clock on, so that the card's next quotes come due.
            clock.Advance(100000);
            continue;
        }
        ++got;
        ++Totals().quotes;
        const std::string why = checker.Check(record);
        if (!why.empty() && shown++ < 3) Difference("bring-up " + std::to_string(n) + ": quote " + why);
    }
}

}  // namespace

void RunInProcessBringUps(double seconds, uint64_t seed, int worker) {
    // Worker 2 gets a day 172800 s after the first, so workers running side by side write
    // different static-information files.
    kWallStartNs = kFirstWallStartNs + worker * 86400LL * 1000000000LL;
    vexosim::Card& card = vexosim::GetCard(0);
    if (card.DaemonPid() != 0) {
        Error("card 0 is served by a daemon of this namespace; the in-process part needs its own card");
        return;
    }
    const vexosim::Universe all = vexosim::Universe::BuiltIn();
    vexosim::DetRng rng(seed * 0x9E3779B97F4A7C15ull + 1);
    const double end = Now() + seconds;
    long differing = 0;
    // The total may already hold other bring-ups, so the closing line prints the difference.
    const long before = Totals().bringUps;
    while (Now() < end && !Stopped()) {
        const long n = ++Totals().bringUps;
        const Setup s = RandomSetup(rng, all);
        vexotest::TempDir dir;
        vexotest::VirtualClockScope clockScope(kWallStartNs);
        CCommonLog::GetInstance().ResetForTest();
        PrepareCard(card, s);
        const std::string config = WriteConfig(s, dir.path(), 0, false);
        vexotest::Api api = vexotest::MakeImpl();
        if (api == nullptr) {
            Error("out of memory creating an API object");
            break;
        }
        const int32_t rc = api->VexoStart(config.c_str());
        if (rc != 0) {
            // A start that fails because the soak was interrupted is not a difference.
            if (!Stopped())
                Difference("bring-up " + std::to_string(n) + ": VexoStart returned " + std::to_string(rc) +
                           " [" + s.Describe() + "]");
            ++differing;
        } else {
            // The comparison comes before the first receive call and so sees what the bring-up
            // itself left.
            const long found = CompareWithUniverse(n, s, *api, card);
            CheckQuotes(n, *api, clockScope.clock(), s, 200);
            if (found != 0) ++differing;
        }
        // The object ends here, before the log is reset and before the clock and the directory
        // that it used go out of scope.
        api.reset();
        CCommonLog::GetInstance().ResetForTest();
    }
    // The time is the real one: if 60 s were planned and the last bring-up ended 5 s late, this
    // prints 65.
    fprintf(stderr, "soak: in process, worker %d: %ld bring-ups in %.0f s, %ld with differences\n", worker,
            Totals().bringUps - before, seconds - (end - Now()), differing);
}

void RunStartStopCycles(int cycles, uint64_t seed) {
    vexosim::Card& card = vexosim::GetCard(0);
    if (card.DaemonPid() != 0) return;
    vexosim::DetRng rng(seed + 7);
    Setup s = RandomSetup(rng, vexosim::Universe::BuiltIn());
    // Without faults a start has no reason to fail, and the cycles do the same work each time, so
    // their resources can be compared.
    for (vexosim::SnapshotOptions& o : s.card.snapshot) o.faults = vexosim::FaultPlan();
    s.shield = false;
    vexotest::TempDir dir;
    vexotest::VirtualClockScope clockScope(kWallStartNs);
    CCommonLog::GetInstance().ResetForTest();
    const std::string config = WriteConfig(s, dir.path(), 0, false);
    VexoShfeMdType record;
    // One start, some quotes, a stop; the receive call after the stop must end.
    auto cycle = [&](CVexoShfeMdApiImpl& api, const char* what) {
        PrepareCard(card, s);
        if (api.VexoStart(config.c_str()) != 0) {
            if (!Stopped()) Difference(std::string(what) + ": VexoStart failed");
            return;
        }
        ++Totals().bringUps;
        for (int i = 0, got = 0; i < 5000 && got < 20; ++i) {
            const int32_t rc = api.VexoRecv(record);
            if (rc < 0) break;
            if (rc == 0) clockScope.clock().Advance(100000);
            // The result is 0 or 1 here, so adding it counts the quotes.
            got += rc;
        }
        api.VexoStop();
        if (api.VexoRecv(record) != -1)
            Difference(std::string(what) + ": a receive call after VexoStop went on");
    };
    {
        // One cycle before the first measurement, so that what the process sets up once and keeps
        // is not taken for growth.
        vexotest::Api warm = vexotest::MakeImpl();
        cycle(*warm, "warm-up");
    }
    const Resources start = Measure();
    {
        vexotest::Api one = vexotest::MakeImpl();
        for (int i = 0; i < cycles && !Stopped(); ++i) cycle(*one, "one object restarted");
    }
    // Printed but not judged. It tells whether growth came from restarting one object or from
    // making new ones.
    const Resources middle = Measure();
    for (int i = 0; i < cycles && !Stopped(); ++i) {
        vexotest::Api fresh = vexotest::MakeImpl();
        cycle(*fresh, "a new object");
    }
    const Resources end = Measure();
    CCommonLog::GetInstance().ResetForTest();
    unlink(StaticInfoFileName(kWallStartNs / 1000000000LL).c_str());
    fprintf(stderr,
            "soak: start/stop cycles: %d of one object, %d of new objects\n"
            "soak:   at the start: %s\n"
            "soak:   after one object's cycles: %s\n"
            "soak:   after the new objects' cycles: %s\n",
            cycles, cycles, Describe(start).c_str(), Describe(middle).c_str(), Describe(end).c_str());
    // Descriptors may not grow at all. Mappings get some room: with 10 cycles 5 more are accepted,
    // while one lost per cycle in either series would exceed that.
    if (end.fds > start.fds) Difference("descriptors grew over the start/stop cycles");
    // One mapping per cycle would be an object (or its tables) never released.
    if (end.mappings > start.mappings + cycles / 2) Difference("mappings grew over the start/stop cycles");
    // The figures are in kilobytes, so 64 * 1024 is the 64 MB of the message.
    if (end.rssKb > start.rssKb + 64 * 1024)
        Difference("resident memory grew by more than 64 MB over the cycles");
}

}  // namespace vexosoak
