/*
 * Builds random but repeatable inputs, judges quote records against them and keeps the tally. The
 * random choices all draw from the caller's generator, so the same generator state and universe
 * give the same lists, universes and faults again. A universe is used in two ways: RecordChecker
 * indexes it by feed and row to judge single quotes, and WriteUniverseCsv turns it into a file.
 * Difference and Error feed one set of counters per process, from which main takes its exit
 * status.
 */
#include "soak/SoakSupport.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <set>

#include "support/TestSupport.h"
#include "support/UniverseRows.h"

namespace vexosoak {

namespace {

const long kShown = 20;  // differences and errors printed; the rest only counted

// Fits only /proc/self/fd, where opendir's own descriptor appears among the entries and has to
// come off the count. A directory that cannot be opened gives -1.
long CountDirEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    long n = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the descriptor of this listing
}

}  // namespace

// Each process has its own instance, so a forked worker's counts reach the parent only through the
// struct it writes to its pipe.
Figures& Totals() {
    static Figures figures;
    return figures;
}

void Difference(const std::string& what) {
    if (++Totals().differences <= kShown) fprintf(stderr, "soak: DIFFERENCE: %s\n", what.c_str());
}

void Error(const std::string& what) {
    if (++Totals().errors <= kShown) fprintf(stderr, "soak: ERROR: %s\n", what.c_str());
}

// Monotonic, so setting the wall clock during a run moves no deadline.
double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ChannelList RandomList(vexosim::DetRng& rng, const vexosim::Universe& universe, int channel) {
    ChannelList list;
    list.channel = channel;
    list.options = rng.Range(0, 1) == 1;
    // An empty universe must end here too: the index draw below would otherwise get the range 0 to
    // -1.
    if (rng.Range(0, 5) == 0 || universe.instruments.empty()) {
        list.insts = "all";
        return list;
    }
    const int items = static_cast<int>(rng.Range(1, 4));
    for (int i = 0; i < items; ++i) {
        const vexosim::Instrument& in = universe.instruments[static_cast<size_t>(
            rng.Range(0, static_cast<int64_t>(universe.instruments.size()) - 1))];
        // Cut to the 15 characters a table row holds, as RecordChecker does, so that an exact item
        // can equal the id in a record.
        const std::string id = in.inst_id.substr(0, 15);
        std::string item;
        // For an id such as cu2405C70000 the three cases give "cu", "cu2405" and the whole id.
        // Nothing stops the same item from being listed twice.
        switch (rng.Range(0, 2)) {
            case 0:
                item = id.substr(0, 2);
                break;
            case 1:
                item = id.size() >= 6 ? id.substr(0, 6) : id;
                break;
            default:
                item = id;
                break;
        }
        if (!list.insts.empty()) list.insts += ",";
        list.insts += item;
    }
    return list;
}

vexosim::Universe RandomUniverse(vexosim::DetRng& rng, const vexosim::Universe& all) {
    vexosim::Universe u;
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        std::vector<const vexosim::Instrument*> rows = all.ForFeed(feed);
        // Renumbering hands out rising numbers in this order, so the kept instruments stay in
        // their original sequence.
        std::sort(rows.begin(), rows.end(), [](const vexosim::Instrument* a, const vexosim::Instrument* b) {
            return a->inst_no < b->inst_no;
        });
        const int64_t keepPercent = rng.Range(5, 100);
        const bool renumber = rng.Range(0, 1) == 1;
        const int32_t tableRows = feed == SHFE_2PS ? SHFE_MAX_CNT : INE_MAX_CNT;
        // A gap of 0 packs the rows without holes; otherwise up to maxGap unused rows follow each
        // kept one.
        const int64_t maxGap = rng.Range(0, 3) == 0 ? 0 : rng.Range(1, 40);
        std::vector<vexosim::Instrument> kept;
        int32_t next = static_cast<int32_t>(rng.Range(0, 20));
        for (const vexosim::Instrument* in : rows) {
            // The last row is kept whatever the draw if nothing was kept before it, so an exchange
            // that has instruments does not end up empty.
            if (rng.Range(1, 100) > keepPercent && !(kept.empty() && in == rows.back())) continue;
            vexosim::Instrument copy = *in;
            if (renumber) {
                // The table is full: the remaining instruments are dropped rather than numbered
                // past its end.
                if (next >= tableRows) break;
                copy.inst_no = next;
                // With next at 5 and a draw of 2, the following instrument gets 8 and rows 6 and 7
                // stay unused.
                next += 1 + static_cast<int32_t>(rng.Range(0, maxGap));
            }
            kept.push_back(copy);
        }
        for (const vexosim::Instrument& in : kept) u.instruments.push_back(in);
        // Twins are made from the kept 2ps rows, not looked up in `all`, so both feeds share ids
        // and numbers even after renumbering.
        for (vexosim::Instrument in : kept) {
            in.feed = feed == SHFE_2PS ? SHFE_4PS : INE_4PS;
            u.instruments.push_back(in);
        }
    }
    return u;
}

vexosim::FaultPlan RandomFaults(vexosim::DetRng& rng) {
    vexosim::FaultPlan p;
    p.seed = static_cast<uint32_t>(rng.Next());
    // The value is drawn only when the fault is on, so the number of draws varies. Adding or
    // reordering draws changes what a given seed produces from there on.
    auto sometimes = [&rng](int64_t lo, int64_t hi, int off) {
        return rng.Range(0, 1) == 1 ? static_cast<int>(rng.Range(lo, hi)) : off;
    };
    p.reorder_window = sometimes(2, 8, 0);
    p.duplicate_every = sometimes(2, 9, 0);
    p.corrupt_checksum_every = sometimes(2, 9, 0);
    p.lose_every = sometimes(3, 15, 0);
    p.rst_after = rng.Range(0, 3) == 0 ? static_cast<int>(rng.Range(1, 40)) : -1;
    p.bad_books = rng.Range(0, 4) == 0 ? static_cast<int>(rng.Range(1, 3)) : 0;
    return p;
}

// Ids are copied into m_ids, and Check never follows the universe pointer, so the universe need
// only live through this constructor. Feeds must index the four tables, and row numbers must not
// be negative.
RecordChecker::RecordChecker(const RecordRules& rules) : m_rules(rules) {
    for (const vexosim::Instrument& in : rules.universe->instruments) {
        std::vector<std::string>& ids = m_ids[in.feed];
        // Instrument number 7 needs 8 entries; rows no instrument uses stay empty strings.
        if (ids.size() <= static_cast<size_t>(in.inst_no)) ids.resize(static_cast<size_t>(in.inst_no) + 1);
        ids[static_cast<size_t>(in.inst_no)] = in.inst_id.substr(0, 15);
    }
}

// Returns the first broken rule only. The order matters: type is checked before it indexes m_ids
// and maxInstNo, and inst_no before it indexes the feed's ids.
std::string RecordChecker::Check(const VexoShfeMdType& q) const {
    // strnlen bounds the read, since a damaged record may have no terminator.
    const std::string id(q.inst_id, strnlen(q.inst_id, sizeof q.inst_id));
    const std::string where = "#" + std::to_string(q.inst_no) + " " + id + ": ";
    if (q.type > INE_4PS) return where + "type " + std::to_string(q.type) + " names no feed";
    const std::vector<std::string>& ids = m_ids[q.type];
    if (q.inst_no >= ids.size() || ids[q.inst_no] != id)
        return where + "no row of feed " + std::to_string(q.type) + " holds that id there";
    if (!vexotest::ListSelects(m_rules.list.insts, m_rules.list.options, id))
        return where + "not subscribed by channel " + std::to_string(m_rules.list.channel);
    if (q.max_inst_no != m_rules.maxInstNo[q.type])
        return where + "max_inst_no " + std::to_string(q.max_inst_no);
    if (q.update_milli_sec > 999) return where + "update_milli_sec beyond a second";
    if (q.volume < 1) return where + "no volume";
    if (q.change_no < 1) return where + "no change_no";
    // A price of 0 means that side is empty and is not compared. With last at 100, a bid of 99
    // passes and a bid of 100 fails.
    if (q.bid1_px != 0 && q.bid1_px >= q.last_px) return where + "bid1 not below last";
    if (q.ask1_px != 0 && q.ask1_px <= q.last_px) return where + "ask1 not above last";
    if ((q.bid1_px != 0) != (q.bid1_vol != 0) || (q.ask1_px != 0) != (q.ask1_vol != 0))
        return where + "a level without volume";
    if (q.low_price > q.last_px || q.high_price < q.last_px) return where + "last outside low..high";
    // Copied out as a raw byte, so that a value other than 0 or 1 is seen as it stands; reading it
    // as a bool would not guarantee that.
    unsigned char flag;
    memcpy(&flag, &q.last_tick_flag, 1);
    if (flag > 1) return where + "last_tick_flag not a flag";
    return "";
}

Resources Measure() {
    Resources r;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // 6 is the length of "VmRSS:"; atol skips the blanks after it and stops before the unit.
        if (line.compare(0, 6, "VmRSS:") == 0) r.rssKb = atol(line.c_str() + 6);
    }
    r.fds = CountDirEntries("/proc/self/fd");
    std::ifstream maps("/proc/self/maps");
    while (std::getline(maps, line)) ++r.mappings;
    return r;
}

std::string Describe(const Resources& r) {
    return std::to_string(r.rssKb) + " kB resident, " + std::to_string(r.fds) + " descriptors, " +
           std::to_string(r.mappings) + " mappings";
}

// Uses local time, so the name depends on TZ, which main sets to UTC. There, second 0 gives
// /tmp/.shfe_19700101_am. Hour 16 still counts as _am: 16:59 is _am and 17:00 is _pm.
std::string StaticInfoFileName(int64_t wallSeconds) {
    const time_t t = static_cast<time_t>(wallSeconds);
    struct tm tm;
    localtime_r(&t, &tm);
    char name[64];
    snprintf(name, sizeof name, "/tmp/.shfe_%04d%02d%02d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour <= 16 ? "_am" : "_pm");
    return name;
}

// Twelve columns, in the order StaticInfoLine prints them and the filler row in WriteUniverseCsv
// repeats them; change all three together. The line break is left to the caller.
const char kStaticInfoHeader[] =
    "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
    "vol_multiple,upper_limit_price,lower_limit_price";

std::string StaticInfoLine(int32_t no, const SInstTableType& r) {
    char line[400];
    snprintf(line, sizeof line, "%d,%s,%u,%" PRIu64 ",%d,%" PRIu64 ",%u,%d,%d,%u,%d,%d\n", no,
             vexotest::RowId(r).c_str(), r.change_no, static_cast<uint64_t>(r.open_interest), r.last_price,
             static_cast<uint64_t>(r.turnover), r.volume, r.price_tick, r.codec_price, r.vol_multiple,
             r.upper_limit_price, r.lower_limit_price);
    return line;
}

bool WriteUniverseCsv(const vexosim::Universe& universe, const std::string& path) {
    std::string text = std::string(kStaticInfoHeader) + "\n";
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        std::vector<const vexosim::Instrument*> rows = universe.ForFeed(feed);
        std::sort(rows.begin(), rows.end(), [](const vexosim::Instrument* a, const vexosim::Instrument* b) {
            return a->inst_no < b->inst_no;
        });
        // Each exchange's rows start at 0: an unused row stands in for a missing one.
        if (rows.empty() || rows.front()->inst_no != 0) text += "0,,0,0,0,0,0,0,0,0,0,0\n";
        for (const vexosim::Instrument* in : rows) {
            // The file holds whole ids; the row holds 15 characters of them.
            SInstTableType row = vexotest::ExpectedRow(*in);
            std::string line = StaticInfoLine(in->inst_no, row);
            // Swaps the cut id for the whole one. For row 7 the first comma is at index 1, so the
            // name starts at index 2, and exactly as many characters as StaticInfoLine printed are
            // replaced.
            line.replace(line.find(',') + 1, vexotest::RowId(row).size(), in->inst_id);
            text += line;
        }
    }
    if (!vexotest::WriteTextFile(path, text)) {
        Error("cannot write " + path);
        return false;
    }
    return true;
}

}  // namespace vexosoak
