/*
 * Reads a card's status registers, turns two such readings into a view with rates and problems,
 * and renders that view as a text screen, a single line or a JSON object. CardReader::Open has to
 * succeed before Read touches a register; Read then fills a Sample, leaving the counter pages in
 * it as it found them. MakeView compares an earlier and a later Sample and judges the feeds
 * against what LoadConfig took from a configuration file. The renderers work from the finished
 * View, and RenderText can add bars from a History. An unreachable card still gives a View, which
 * each renderer cuts short after the reason.
 */
#include "tools/status/CardStatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/FpgaRegisterCommon.h"
#include "include/Clock.h"
#include "platform/enyx_hw.h"
#include "public/log/CommonLog.h"
#include "public/reg/DriveRegEnyx.h"
#include "src/VexoShfeMdApiImpl.h"
#include "tools/LibraryConfig.h"

namespace vexostatus {

// Indexed by the same feed number as the two register tables below. RenderJson writes these names
// without escaping, so they must stay free of quotes and backslashes.
const char* const kFeedNames[FEED_COUNT] = {"shfe2ps", "shfe4ps", "ine2ps", "ine4ps"};

namespace {

// Feed counters and last-update registers in EMDQPDataType order (the
// last-update registers' own order differs).
const uint32_t kPacketRegs[FEED_COUNT] = {FUTURE2_INST_PKT_CNT, FUTURE4_INST_PKT_CNT, ENERGY2_INST_PKT_CNT,
                                          ENERGY4_INST_PKT_CNT};
// Entry f must belong to the same feed as entry f of kPacketRegs: Read stores both under f, and
// MakeView combines them to decide whether that feed is silent.
const uint32_t kLastUpdateRegs[FEED_COUNT] = {SHFE_LAST_TS_2PS, SHFE_LAST_TS_4PS, INE_LAST_TS_2PS,
                                              INE_LAST_TS_4PS};

// Pads to eight digits, so 26 becomes 0x0000001a; those ten characters and the terminator fit the
// buffer for every 32-bit value.
std::string Hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Rounds rather than cuts: 12.96 with the default single decimal gives 13.0.
std::string Fixed(double v, int decimals = 1) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Returns the text with its surrounding quotes. The loop variable is unsigned so that bytes of
// 0x80 and above, as in UTF-8 text, pass through unchanged; as negative values they would fall
// into the control-character branch.
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// Zero means that no update was seen, so it must not be shown as a date in 1970. The formatted
// time is 19 characters long, the width of the "last update" column in RenderText.
std::string WallText(int64_t wallSeconds) {
    if (wallSeconds <= 0) return "never";
    const struct tm t = vexo::LocalTime(static_cast<time_t>(wallSeconds));
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

// MakeView accepts verdict 1 alone; 0, 2 and anything higher become a problem that quotes this
// text.
const char* VerdictText(uint32_t verdict) {
    switch (verdict) {
        case 0:
            return "no verdict";
        case 1:
            return "compatible";
        case 2:
            return "the software must be updated";
        default:
            return "error";
    }
}

const char* ModeName(uint32_t mode) { return mode == BUFF_FETCH ? "buffer-fetch" : "callback"; }

// A counter that went backwards, or an interval that is not positive, gives 0; without the b >= a
// test the unsigned subtraction would wrap to a huge rate. From 1000 to 1600 over 2 s gives 300.
double PerSecond(uint64_t a, uint64_t b, double dt) {
    return dt > 0 && b >= a ? static_cast<double>(b - a) / dt : 0.0;
}

// Adds up the three reasons for a drop, for the totals and the drop rate; RenderJson also lists
// them one by one.
uint64_t Drops(const vexo::CounterPageView& p) {
    return p.drops_queue_full + p.drops_no_record + p.drops_short;
}

}  // namespace

// The steps go from finding the accelerator, through the check on a simulated card, to the
// market-data core. m_open is set only after all of them pass, so Read on a reader that has not
// been opened returns false without touching a register.
bool CardReader::Open(int card, std::string& reason) {
    // The register access logs through the library's log; the tool keeps it shut.
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
    CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
    // Cleared first so that an error left over from an earlier call is not quoted as the reason;
    // the message adds the system's text only when errno is set afterwards.
    errno = 0;
    enyx_hw_accelerator* acc = reg.GetHwAccelerator(static_cast<uint16_t>(card));
    if (acc == nullptr) {
        reason = "card " + std::to_string(card) + " cannot be opened: no accelerator at index " +
                 std::to_string(card) + (errno != 0 ? std::string(" (") + strerror(errno) + ")" : "");
        return false;
    }
    // The function's address is tested before the call, so this step is skipped when the platform
    // library supplies no such function.
    if (enyx_hw_sim_describe_accelerator != nullptr) {
        char text[512] = {};
        const int isPrivate = enyx_hw_sim_describe_accelerator(acc, text, sizeof text);
        // Stored before the check because the failure message quotes it; it also stays set when
        // the open fails.
        m_hosting = text;
        if (isPrivate == 1) {
            reason = "card " + std::to_string(card) + " is not reachable: " + m_hosting +
                     "; a simulated card held inside another process is visible to that process only";
            return false;
        }
    }
    if (reg.Init(static_cast<uint16_t>(card), CORE_ID) != 0) {
        reason = "card " + std::to_string(card) + " cannot be opened: its market-data core (id " +
                 std::to_string(CORE_ID) + ") was not found";
        return false;
    }
    // Read needs this handle for the simulator's channel figures; the registers go through the
    // CDrvRegEnyx singleton instead.
    m_acc = acc;
    m_open = true;
    return true;
}

// Both clocks are read before the registers and even when the card is not open. MakeView takes the
// interval from the monotonic time and the feeds' ages from the wall time, and RenderLine stamps
// unreachable samples too.
bool CardReader::Read(Sample& s) const {
    s.monoNs = vexo::Clock().MonotonicNs();
    s.wallNs = vexo::Clock().WallNs();
    // The assignment is intended: it marks the sample unreachable and returns that same false.
    if (!m_open) return s.reachable = false;
    const CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
    bool ok = true;
    // The first failure sticks: once ok is false, later calls return at once, so the reason names
    // the first register that failed and the fields after it keep their earlier values.
    const auto read = [&](uint32_t r, uint32_t& v) {
        if (!ok) return;
        errno = 0;
        if (reg.ReadRegister(r, v) != 0) {
            ok = false;
            s.reason = "register " + Hex(r) + " could not be read" +
                       (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
        }
    };
    // Only registers whose read changes nothing on the card: never the
    // contract-table access registers, never a write.
    read(COMPILE_VER, s.compileVer);
    read(COMPILE_DATE, s.compileDate);
    read(EVENT_MODEL_SEL, s.hwVersion);
    read(VERSION_CHECK_RESULT, s.verdict);
    read(HBM2_STATUS, s.memory);
    read(Fiber_STATUS, s.fibre);
    read(DMA_STATUS, s.dma);
    read(CONFIG_CRC, s.configCrc);
    read(SHFE_INST_CNT, s.shfeInstruments);
    read(INE_INST_CNT, s.ineInstruments);
    read(EVENT_CNT, s.events);
    for (int f = 0; f < FEED_COUNT; ++f) {
        read(kPacketRegs[f], s.packets[f]);
        read(kLastUpdateRegs[f], s.lastUpdate[f]);
    }
    // The caller may pass the same Sample again, and the loop below appends, so old entries have
    // to go first.
    s.sim.clear();
    s.simulated = ok && enyx_hw_sim_channel_figures != nullptr;
    // Stops at the first channel whose figures are refused. Channels with nothing but zeros are
    // left out, so an entry's position in the list is not its channel number; that is why the
    // number is stored with it.
    for (int ch = 0; s.simulated && ch < CHANNEL_SIZE; ++ch) {
        Sample::SimChannel c;
        c.channel = ch;
        if (enyx_hw_sim_channel_figures(m_acc, ch, &c.sent, &c.lost, &c.shortfall) != 0) break;
        if (c.sent != 0 || c.lost != 0 || c.shortfall != 0) s.sim.push_back(c);
    }
    s.reachable = ok;
    return ok;
}

// Sets given on every path, so the renderers can tell a file that failed from no file at all.
// loaded becomes true only when both the read and the fingerprint succeeded; otherwise error says
// what went wrong.
ConfigInfo LoadConfig(const std::string& path) {
    ConfigInfo info;
    info.given = true;
    info.path = path;
    int32_t readRc = -1;
    std::unique_ptr<CVexoShfeMdApiImpl> impl = vexotools::ReadConfigAsTheLibraryDoes(path, readRc);
    if (!impl) {
        info.error = "the file name is too long, or out of memory";
        return info;
    }
    // The fingerprint is computed only after a good read. When the read failed, crcRc is -1 as
    // well, so readRc has to be tested first for the message to name the real cause.
    const int32_t crcRc = readRc == 0 ? impl->_GetConfigCrc(info.fingerprint) : -1;
    if (readRc != 0) {
        info.error = "the library does not start with it (vexo-config-check tells why)";
        return info;
    }
    if (crcRc != 0) {
        info.error = "its fingerprint could not be computed (an empty or unreadable file)";
        return info;
    }
    const U50ConfigInfo& cfg = impl->m_u50ConfigInfo;
    info.loaded = true;
    // Only a file for the manager channel lets MakeView use the enabled flags filled in below; for
    // other channels it treats them as unknown.
    info.managing = cfg.channel_id == CVexoShfeMdApiImpl::MANAGER_CHANNEL;
    for (int f = 0; f < FEED_COUNT; ++f) info.enabled[f] = (cfg.enabled_mask.enabled_mask & FeedBit(f)) != 0;
    info.countersPath = cfg.counters_path;
    return info;
}

// Both samples should come from the same card, before being the older. When now is unreachable,
// the view holds only the card, hosting, sample, configuration and interval, with no rates and no
// problems. When only before is unreachable, the current values are still shown and judged, with
// rates of 0.
View MakeView(int card, const std::string& hosting, const Sample& before, const Sample& now,
              const ConfigInfo& config) {
    View v;
    v.card = card;
    v.hosting = hosting;
    v.now = now;
    v.config = config;
    // Uses the monotonic clock, so setting the host's time between two samples does not distort
    // the rates.
    const double dt = static_cast<double>(now.monoNs - before.monoNs) / 1e9;
    v.intervalS = dt;
    if (!now.reachable) return v;
    // Guards each division by dt below, and keeps a feed from being called silent when there is no
    // earlier reading to compare with.
    const bool rated = before.reachable && dt > 0;
    const double nowS = static_cast<double>(now.wallNs) / 1e9;
    for (int f = 0; f < FEED_COUNT; ++f) {
        FeedView& feed = v.feeds[f];
        feed.packets = now.packets[f];
        // The cast keeps the difference in 32 bits, so a counter that wrapped between the samples
        // still gives the right rate: from 4294967290 to 10 is 16 packets, or 8.0 per second over
        // 2 s.
        feed.packetsPerS =
            rated ? static_cast<double>(static_cast<uint32_t>(now.packets[f] - before.packets[f])) / dt : 0.0;
        feed.lastUpdate = now.lastUpdate[f];
        // The register is taken as seconds since the epoch, with 0 for no update yet. The -1
        // stands for "no age"; the renderers test for a negative value and print a dash or null.
        feed.ageS = now.lastUpdate[f] == 0 ? -1 : nowS - static_cast<double>(now.lastUpdate[f]);
        // Without a loaded file for the manager channel nobody can say which feeds should carry
        // data, so the feed shows as unknown and cannot be silent.
        feed.enabledKnown = config.loaded && config.managing;
        feed.enabled = feed.enabledKnown && config.enabled[f];
        // Silent: nothing counted over the interval, and nothing seen for longer.
        feed.silent =
            feed.enabled && rated && now.packets[f] == before.packets[f] && (feed.ageS < 0 || feed.ageS > dt);
    }
    v.eventsPerS = rated ? static_cast<double>(static_cast<uint32_t>(now.events - before.events)) / dt : 0.0;
    for (const vexo::CounterPageView& page : now.pages) {
        ChannelView c;
        c.page = page;
        // Pages are matched by path, not by position, as pages can come and go between samples. A
        // page with no earlier counterpart gets no computed rates.
        for (const vexo::CounterPageView& old : before.pages) {
            if (old.path != page.path || !rated) continue;
            c.receivedPerS = PerSecond(old.quotes_received, page.quotes_received, dt);
            c.deliveredPerS = PerSecond(old.quotes_delivered, page.quotes_delivered, dt);
            c.dropsPerS = PerSecond(Drops(old), Drops(page), dt);
        }
        v.channels.push_back(c);
    }

    // An empty problem list is what the renderers report as healthy, so a new condition that
    // should count against the card has to add an entry here.
    if (now.memory != HBM2_READY)
        v.problems.push_back("memory not ready (HBM2_STATUS " + std::to_string(now.memory) + ", 3 is ready)");
    if (now.verdict != 1)
        v.problems.push_back("software version verdict " + std::to_string(now.verdict) + " (" +
                             VerdictText(now.verdict) + "; 1 is compatible)");
    // A feed idle for 42 s over a 5 s interval reads "no packet for 42.0 s"; one with no update at
    // all reads "no packet for ever".
    for (int f = 0; f < FEED_COUNT; ++f) {
        if (!v.feeds[f].silent) continue;
        v.problems.push_back(std::string("feed ") + kFeedNames[f] + " is enabled in " + config.path +
                             " but silent: no packet for " +
                             (v.feeds[f].ageS < 0 ? std::string("ever") : Fixed(v.feeds[f].ageS) + " s"));
    }
    return v;
}

// Converts a time span into a number of samples, rounded to the nearest: 60 s at 0.7 s is 85.7, so
// 86 are kept. An interval of zero or less falls back to 60 samples, and at least 2 are always
// kept.
void History::KeepSeconds(double seconds, double interval) {
    m_keep = interval > 0 ? static_cast<size_t>(seconds / interval + 0.5) : 60;
    if (m_keep < 2) m_keep = 2;
}

// An unreachable card adds a 0 instead of nothing, so that each call stays one step on the time
// axis for every feed. Trimming loops, so a smaller limit from KeepSeconds takes effect at the
// next call.
void History::Add(const View& view) {
    for (int f = 0; f < FEED_COUNT; ++f) {
        m_rates[f].push_back(view.now.reachable ? view.feeds[f].packetsPerS : 0.0);
        while (m_rates[f].size() > m_keep) m_rates[f].pop_front();
    }
}

// Each feed is scaled to its own highest kept rate, so bars of different feeds cannot be compared
// with each other.
std::string History::Sparkline(int feed) const {
    static const char* const kBars[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
    double top = 0;
    for (double r : m_rates[feed]) top = r > top ? r : top;
    std::string out;
    for (double r : m_rates[feed]) {
        // Maps a rate to one of eight bars, 0 to 7, by rounding: with a top of 200, a rate of 50
        // gives 1.75 + 0.5, cut to level 2.
        const int level = top > 0 ? static_cast<int>(r / top * 7.0 + 0.5) : 0;
        // A zero among other rates shows as a gap, while a history of nothing but zeros draws the
        // lowest bar throughout.
        out += r > 0 || top == 0 ? kBars[level] : " ";
    }
    return out;
}

// history may be null, which leaves out the bars. Every line, the last included, ends with a
// newline.
std::string RenderText(const View& v, const History* history) {
    std::string o;
    const auto line = [&](const std::string& s) { o += s + "\n"; };
    if (!v.now.reachable) {
        line("card " + std::to_string(v.card) + ": " + v.now.reason);
        return o;
    }
    const Sample& s = v.now;
    line("card " + std::to_string(v.card) + (v.hosting.empty() ? "" : "  (" + v.hosting + ")"));
    line("  build        version " + Hex(s.compileVer) + "  date " + Hex(s.compileDate) + "  hardware " +
         Hex(s.hwVersion));
    line("  verdict      " + std::to_string(s.verdict) + " (" + VerdictText(s.verdict) + ")");
    line("  memory       " + std::string(s.memory == HBM2_READY ? "ready" : "NOT READY") + " (HBM2_STATUS " +
         std::to_string(s.memory) + ")");
    line("  fibre        " + Hex(s.fibre) + "   dma " + Hex(s.dma));
    std::string cfg = "  fingerprint  " + Hex(s.configCrc);
    if (v.config.given) {
        // Comparing the card's fingerprint with the file's shows whether the card runs this
        // configuration; a file that did not load shows its error instead. A mismatch is only
        // displayed here and is not a problem in MakeView.
        cfg += v.config.loaded
                   ? std::string(s.configCrc == v.config.fingerprint ? "  runs " : "  does NOT run ") +
                         v.config.path + " (" + Hex(v.config.fingerprint) + ")"
                   : "  " + v.config.path + ": " + v.config.error;
    }
    line(cfg);
    line("  instruments  SHFE " + std::to_string(s.shfeInstruments) + "  INE " +
         std::to_string(s.ineInstruments));
    char buf[256];
    // The column widths are repeated in the row format below; change both together or the table no
    // longer lines up.
    snprintf(buf, sizeof buf, "  %-8s %-8s %12s %10s  %-19s %9s", "feed", "enabled", "packets", "per s",
             "last update", "age s");
    line(buf);
    for (int f = 0; f < FEED_COUNT; ++f) {
        const FeedView& feed = v.feeds[f];
        snprintf(buf, sizeof buf, "  %-8s %-8s %12u %10.1f  %-19s %9s", kFeedNames[f],
                 !feed.enabledKnown ? "-"
                 : feed.enabled     ? "yes"
                                    : "no",
                 feed.packets, feed.packetsPerS, WallText(feed.lastUpdate).c_str(),
                 feed.ageS < 0 ? "-" : Fixed(feed.ageS).c_str());
        // Continues in a string because the bars grow with the number of samples kept, which the
        // fixed buffer could not allow for.
        std::string row = buf;
        if (feed.silent) row += "  SILENT";
        if (history != nullptr) row += "  " + history->Sparkline(f);
        line(row);
    }
    line("  events       " + std::to_string(s.events) + "  (" + Fixed(v.eventsPerS) + " per s)");
    if (v.channels.empty()) {
        line("  channels     no counters page");
    } else {
        // These widths, too, have to match the row format in the loop below.
        snprintf(buf, sizeof buf, "  %-3s %-8s %-12s %-26s %12s %9s %12s %9s %8s %7s %7s", "ch", "pid",
                 "mode", "state", "received", "per s", "delivered", "per s", "drops", "events", "reinits");
        line(buf);
        for (const ChannelView& c : v.channels) {
            const vexo::CounterPageView& p = c.page;
            // A page whose process is gone still holds its last state, so that state is replaced
            // rather than shown as current. The bring-up step is added only for a live channel
            // that is still coming up.
            std::string state = p.live ? vexo::ChannelStateName(p.state) : "STALE (process gone)";
            if (p.live && p.state == static_cast<uint32_t>(vexo::ChannelState::BringingUp))
                state += std::string(" ") + vexo::BringUpStepName(p.step);
            // The table has room for one total over all event kinds; RenderJson gives the count of
            // each kind.
            uint64_t events = 0;
            for (uint64_t e : p.events) events += e;
            snprintf(buf, sizeof buf,
                     "  %-3d %-8d %-12s %-26s %12" PRIu64 " %9.1f %12" PRIu64 " %9.1f %8" PRIu64 " %7" PRIu64
                     " %7" PRIu64,
                     p.channel, p.pid, ModeName(p.mode), state.c_str(), p.quotes_received, c.receivedPerS,
                     p.quotes_delivered, c.deliveredPerS, Drops(p), events, p.reinits);
            line(buf);
        }
    }
    for (const Sample::SimChannel& c : s.sim) {
        snprintf(buf, sizeof buf,
                 "  simulated    channel %-2d sent %" PRIu64 "  lost to a full ring %" PRIu64
                 "  never sent (the card behind its rate) %" PRIu64,
                 c.channel, c.sent, c.lost, c.shortfall);
        line(buf);
    }
    if (v.problems.empty()) {
        line("  status       healthy");
    } else {
        for (const std::string& p : v.problems) line("  PROBLEM      " + p);
    }
    return o;
}

// The stamp is the sample's own wall time, not the time of printing; the integer division drops
// the part below a second. The result carries no newline.
std::string RenderLine(const View& v) {
    const struct tm t = vexo::LocalTime(static_cast<time_t>(v.now.wallNs / 1000000000));
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    std::string o = std::string(stamp) + " card=" + std::to_string(v.card);
    if (!v.now.reachable) return o + " status=unreachable reason=\"" + v.now.reason + "\"";
    o += std::string(" status=") + (v.problems.empty() ? "healthy" : "problem");
    o += std::string(" memory=") + (v.now.memory == HBM2_READY ? "ready" : "not-ready");
    o += " verdict=" + std::to_string(v.now.verdict);
    for (int f = 0; f < FEED_COUNT; ++f) {
        o += std::string(" ") + kFeedNames[f] + "=" + Fixed(v.feeds[f].packetsPerS) + "/s";
        if (v.feeds[f].silent) o += "(silent)";
    }
    o += " events=" + std::to_string(v.now.events) + "(" + Fixed(v.eventsPerS) + "/s)";
    for (const Sample::SimChannel& c : v.now.sim) {
        // Channels that lost nothing and had no shortfall are left out to keep the line short,
        // even when they sent data.
        if (c.lost != 0 || c.shortfall != 0) {
            o += " sim" + std::to_string(c.channel) + "=lost:" + std::to_string(c.lost) +
                 ",shortfall:" + std::to_string(c.shortfall);
        }
    }
    for (const ChannelView& c : v.channels) {
        o += " ch" + std::to_string(c.page.channel) + "=" +
             (c.page.live ? vexo::ChannelStateName(c.page.state) : "stale") + ":" + Fixed(c.receivedPerS) +
             "/s,drops=" + std::to_string(Drops(c.page));
    }
    return o;
}

// The object is put together by hand: after "card", each member brings its own leading comma, so a
// member can be added or skipped without touching its neighbours. Text from outside goes through
// JsonString, while fixed names are written directly. An unreachable card gives only card,
// reachable, status and reason.
std::string RenderJson(const View& v) {
    std::string o = "{\"card\":" + std::to_string(v.card);
    o += ",\"reachable\":" + std::string(v.now.reachable ? "true" : "false");
    o += ",\"status\":" + std::to_string(v.Status());
    if (!v.now.reachable) return o + ",\"reason\":" + JsonString(v.now.reason) + "}";
    const Sample& s = v.now;
    const auto num = [](double d) { return Fixed(d, 3); };
    o += ",\"hosting\":" + JsonString(v.hosting);
    o += ",\"build_version\":" + JsonString(Hex(s.compileVer));
    o += ",\"build_date\":" + JsonString(Hex(s.compileDate));
    o += ",\"hw_version\":" + JsonString(Hex(s.hwVersion));
    o += ",\"verdict\":" + std::to_string(s.verdict);
    o += ",\"memory_status\":" + std::to_string(s.memory);
    o += ",\"memory_ready\":" + std::string(s.memory == HBM2_READY ? "true" : "false");
    o += ",\"fibre_status\":" + JsonString(Hex(s.fibre));
    o += ",\"dma_status\":" + JsonString(Hex(s.dma));
    o += ",\"config_fingerprint\":" + JsonString(Hex(s.configCrc));
    if (v.config.given) {
        // A reader can tell three cases apart: null for no file given, loaded false with an error,
        // and loaded true with the fingerprint and whether the card runs it.
        o += ",\"config\":{\"file\":" + JsonString(v.config.path) +
             ",\"loaded\":" + (v.config.loaded ? "true" : "false");
        if (v.config.loaded) {
            o += ",\"fingerprint\":" + JsonString(Hex(v.config.fingerprint)) +
                 ",\"card_runs_it\":" + (s.configCrc == v.config.fingerprint ? "true" : "false");
        } else {
            o += ",\"error\":" + JsonString(v.config.error);
        }
        o += "}";
    } else {
        o += ",\"config\":null";
    }
    o += ",\"instruments\":{\"shfe\":" + std::to_string(s.shfeInstruments) +
         ",\"ine\":" + std::to_string(s.ineInstruments) + "}";
    o += ",\"interval_s\":" + num(v.intervalS);
    o += ",\"feeds\":[";
    for (int f = 0; f < FEED_COUNT; ++f) {
        const FeedView& feed = v.feeds[f];
        if (f > 0) o += ",";
        o += "{\"name\":\"" + std::string(kFeedNames[f]) + "\"";
        // null means that the configuration does not tell, which is different from a feed that is
        // switched off.
        o += ",\"enabled\":" + std::string(!feed.enabledKnown ? "null" : feed.enabled ? "true" : "false");
        o += ",\"packets\":" + std::to_string(feed.packets) + ",\"packets_per_s\":" + num(feed.packetsPerS);
        o += ",\"last_update\":" + std::to_string(feed.lastUpdate);
        // A feed without an update gets null here, so the internal -1 does not reach the output as
        // an age.
        o += ",\"last_update_age_s\":" + (feed.ageS < 0 ? std::string("null") : num(feed.ageS));
        o += ",\"silent\":" + std::string(feed.silent ? "true" : "false") + "}";
    }
    o += "],\"events\":{\"count\":" + std::to_string(s.events) + ",\"per_s\":" + num(v.eventsPerS) + "}";
    // null means that there are no simulator figures; a simulated card on which no channel has any
    // figures yet still gives an object, with an empty channel list.
    if (s.simulated) {
        o += ",\"simulated_card\":{\"channels\":[";
        for (size_t i = 0; i < s.sim.size(); ++i) {
            const Sample::SimChannel& c = s.sim[i];
            o += std::string(i > 0 ? "," : "") + "{\"channel\":" + std::to_string(c.channel) +
                 ",\"sent\":" + std::to_string(c.sent) + ",\"lost\":" + std::to_string(c.lost) +
                 ",\"shortfall\":" + std::to_string(c.shortfall) + "}";
        }
        o += "]}";
    } else {
        o += ",\"simulated_card\":null";
    }
    o += ",\"channels\":[";
    bool first = true;
    for (const ChannelView& c : v.channels) {
        const vexo::CounterPageView& p = c.page;
        if (!first) o += ",";
        first = false;
        o += "{\"channel\":" + std::to_string(p.channel) + ",\"pid\":" + std::to_string(p.pid);
        o += ",\"page\":" + JsonString(p.path);
        o += ",\"live\":" + std::string(p.live ? "true" : "false");
        o += ",\"mode\":\"" + std::string(ModeName(p.mode)) + "\"";
        // Written even when the process is gone, unlike in the other two renderings, so this state
        // has to be read together with "live".
        o += ",\"state\":\"" + std::string(vexo::ChannelStateName(p.state)) + "\"";
        o += ",\"bringup_step\":\"" + std::string(vexo::BringUpStepName(p.step)) + "\"";
        o += ",\"quotes_received\":" + std::to_string(p.quotes_received) +
             ",\"received_per_s\":" + num(c.receivedPerS);
        o += ",\"quotes_delivered\":" + std::to_string(p.quotes_delivered) +
             ",\"delivered_per_s\":" + num(c.deliveredPerS);
        o += ",\"drops\":{\"queue_full\":" + std::to_string(p.drops_queue_full) +
             ",\"no_record\":" + std::to_string(p.drops_no_record) +
             ",\"short\":" + std::to_string(p.drops_short) + "},\"drops_per_s\":" + num(c.dropsPerS);
        o += ",\"events\":{";
        for (uint32_t k = 0; k < vexo::kEventKinds; ++k) {
            o += std::string(k > 0 ? "," : "") + "\"" + vexo::EventKindName(k) +
                 "\":" + std::to_string(p.events[k]);
        }
        o += "},\"reinits\":" + std::to_string(p.reinits);
        // Nanoseconds become seconds with three decimals: 1234567890 ns is written as 1.235.
        o += ",\"last_reinit_start_s\":" + num(static_cast<double>(p.last_reinit_start_wall_ns) / 1e9);
        o += ",\"last_reinit_duration_s\":" + num(static_cast<double>(p.last_reinit_duration_ns) / 1e9);
        o += ",\"last_quote_s\":" + num(static_cast<double>(p.last_quote_wall_ns) / 1e9) + "}";
    }
    o += "],\"problems\":[";
    for (size_t i = 0; i < v.problems.size(); ++i) o += (i > 0 ? "," : "") + JsonString(v.problems[i]);
    o += "],\"healthy\":" + std::string(v.problems.empty() ? "true" : "false") + "}";
    return o;
}

}  // namespace vexostatus
