/*
 * Turns the most recent View into Prometheus metric families each time a scrape asks, and starts
 * the exposer that serves them. Update stores a copy of the view under a mutex; a scrape reaches
 * Collect through the callback given to StartExposer, takes the same mutex and rebuilds the
 * families from that copy. A scrape therefore does not read the card: its figures are as old as
 * the last Update. Without VEXO_HAVE_PROMETHEUS, StartStatusMetrics is just a stub that reports an
 * error and returns null.
 */
#include "tools/status/StatusMetrics.h"

#ifdef VEXO_HAVE_PROMETHEUS

#include <mutex>

#include "common/FpgaRegisterCommon.h"
#include "tools/metrics/MetricsExposer.h"

namespace vexostatus {

namespace {

using vexometrics::Families;
using vexometrics::Labels;

// Runs with the caller's mutex held and reads nothing but the view. Register figures are added for
// a reachable card, channel figures in either case, because those come from the counters pages and
// not from the card.
void AddFamilies(const View& v, Families& f) {
    const std::string card = std::to_string(v.card);
    const Labels c = {{"card", card}};
    f.Gauge("vexo_card_up", "1 when the card could be opened and read", c, v.now.reachable ? 1 : 0);
    // An unreachable sample may still hold its zero defaults. Leaving the series out lets a query
    // tell "not read" from a true zero.
    if (v.now.reachable) {
        const Sample& s = v.now;
        // Labels are text, so the registers are written at fixed width: 0x12 becomes "0x00000012",
        // 10 characters and the terminating NUL, which fit in 16.
        char ver[16], date[16], hw[16];
        snprintf(ver, sizeof ver, "0x%08x", s.compileVer);
        snprintf(date, sizeof date, "0x%08x", s.compileDate);
        snprintf(hw, sizeof hw, "0x%08x", s.hwVersion);
        f.Gauge("vexo_card_info", "the card's build version and date and hardware version, as labels",
                {{"card", card}, {"build_version", ver}, {"build_date", date}, {"hw_version", hw}}, 1);
        f.Gauge("vexo_card_healthy", "1 when the card reports no problem", c, v.problems.empty() ? 1 : 0);
        f.Gauge("vexo_card_memory_ready", "1 when HBM2_STATUS reads 3", c, s.memory == HBM2_READY ? 1 : 0);
        f.Gauge("vexo_card_memory_status", "HBM2_STATUS as read", c, s.memory);
        f.Gauge("vexo_card_version_verdict",
                "VERSION_CHECK_RESULT: 1 compatible, 2 update the software, 0 none", c, s.verdict);
        f.Gauge("vexo_card_config_fingerprint",
                "CONFIG_CRC: the fingerprint of the configuration last brought up", c, s.configCrc);
        // Without a loaded file the fingerprint is just its default 0, and comparing the card with
        // it would say nothing.
        if (v.config.loaded) {
            f.Gauge("vexo_card_runs_config", "1 when the card's fingerprint is that of the --config file",
                    {{"card", card}, {"file", v.config.path}}, s.configCrc == v.config.fingerprint ? 1 : 0);
        }
        // This call and the next share name and help text and differ in the exchange label alone,
        // so they are two series of one metric. Keep the two texts the same.
        f.Gauge("vexo_card_instruments", "rows in use in the contract tables",
                {{"card", card}, {"exchange", "shfe"}}, s.shfeInstruments);
        f.Gauge("vexo_card_instruments", "rows in use in the contract tables",
                {{"card", card}, {"exchange", "ine"}}, s.ineInstruments);
        for (int i = 0; i < FEED_COUNT; ++i) {
            const Labels feed = {{"card", card}, {"feed", kFeedNames[i]}};
            const FeedView& fv = v.feeds[i];
            // The value is the 32-bit packets field as sampled, not a sum kept here. If it falls,
            // Prometheus takes that for a counter reset.
            f.Counter("vexo_card_feed_packets_total", "the feed's packet counter", feed, fv.packets);
            f.Gauge("vexo_card_feed_last_update_seconds",
                    "time of the feed's last update, seconds since the epoch", feed, fv.lastUpdate);
            // Both series exist only when a configuration says what is enabled; exporting 0
            // otherwise would claim that the feed is off.
            if (fv.enabledKnown) {
                f.Gauge("vexo_card_feed_enabled", "1 when the --config file enables the feed", feed,
                        fv.enabled ? 1 : 0);
                f.Gauge("vexo_card_feed_silent", "1 when an enabled feed counted nothing over the interval",
                        feed, fv.silent ? 1 : 0);
            }
        }
        f.Counter("vexo_card_events_total", "the card's event counter (EVENT_CNT)", c, s.events);
        for (const Sample::SimChannel& sc : s.sim) {
            const Labels l = {{"card", card}, {"channel", std::to_string(sc.channel)}};
            // The 64-bit counts become doubles, which are exact up to 2^53.
            f.Counter("vexo_sim_channel_sent_total", "simulated card: messages handed to the channel's host",
                      l, static_cast<double>(sc.sent));
            f.Counter("vexo_sim_channel_lost_total",
                      "simulated card: messages lost to the channel's full ring", l,
                      static_cast<double>(sc.lost));
            f.Counter("vexo_sim_channel_shortfall_total",
                      "simulated card: quotes due at the paced rate that it never produced", l,
                      static_cast<double>(sc.shortfall));
        }
    }
    int stale = 0;
    for (const ChannelView& ch : v.channels) {
        const vexo::CounterPageView& p = ch.page;
        // The page of a dead process still holds its last figures. Exporting them would show the
        // channel as running, so the page is counted and skipped.
        if (!p.live) {
            ++stale;
            continue;
        }
        const std::string channel = std::to_string(p.channel);
        const Labels l = {{"card", card}, {"channel", channel}};
        // The value is a constant 1 and the information is in the labels. Any mode other than
        // BUFF_FETCH is labelled callback.
        f.Gauge("vexo_channel_info", "a live channel: its process and delivery mode, as labels",
                {{"card", card},
                 {"channel", channel},
                 {"pid", std::to_string(p.pid)},
                 {"mode", p.mode == BUFF_FETCH ? "buffer-fetch" : "callback"}},
                1);
        // The state is a label, and families are rebuilt on each scrape, so after a change the old
        // state's series is absent rather than 0.
        f.Gauge("vexo_channel_state", "1 for the channel's state",
                {{"card", card}, {"channel", channel}, {"state", vexo::ChannelStateName(p.state)}}, 1);
        f.Counter("vexo_channel_quotes_received_total", "quotes the channel took from its stream", l,
                  static_cast<double>(p.quotes_received));
        f.Counter("vexo_channel_quotes_delivered_total", "quotes handed to the application", l,
                  static_cast<double>(p.quotes_delivered));
        // Pairs each counter with its kind label, so that a further kind needs one more entry and
        // no further call.
        const std::pair<const char*, uint64_t> drops[] = {
            {"queue_full", p.drops_queue_full}, {"no_record", p.drops_no_record}, {"short", p.drops_short}};
        for (const auto& d : drops) {
            f.Counter("vexo_channel_drops_total", "messages the channel dropped, by kind",
                      {{"card", card}, {"channel", channel}, {"kind", d.first}},
                      static_cast<double>(d.second));
        }
        for (uint32_t k = 0; k < vexo::kEventKinds; ++k) {
            f.Counter("vexo_channel_events_total", "DMA events the channel received, by kind",
                      {{"card", card}, {"channel", channel}, {"kind", vexo::EventKindName(k)}},
                      static_cast<double>(p.events[k]));
        }
        f.Counter("vexo_channel_reinits_total", "re-initialisations a receive call ran", l,
                  static_cast<double>(p.reinits));
        // Nanoseconds become seconds: 1700000000000000000 gives 1.7e9. At that size a double steps
        // by 256 ns, fine enough for a time of day.
        f.Gauge("vexo_channel_last_reinit_start_seconds",
                "start of the last re-initialisation, seconds since the epoch", l,
                static_cast<double>(p.last_reinit_start_wall_ns) / 1e9);
        f.Gauge("vexo_channel_last_reinit_duration_seconds",
                "duration of the last re-initialisation (0 while it runs)", l,
                static_cast<double>(p.last_reinit_duration_ns) / 1e9);
        f.Gauge("vexo_channel_last_quote_seconds",
                "time of the channel's last quote, seconds since the epoch", l,
                static_cast<double>(p.last_quote_wall_ns) / 1e9);
    }
    // Sent for an unreachable card too, and at 0, so that the series does not come and go.
    f.Gauge("vexo_channel_stale_pages", "counters pages of the card whose process is gone", c, stale);
}

class PrometheusStatusMetrics final : public StatusMetrics {
  public:
    void Update(const View& view) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_view = view;
        m_have = true;
    }
    // Holds the mutex while the families are built, so a scrape sees one whole view and an Update
    // waits until it is done. Before the first Update the result has no families.
    std::vector<prometheus::MetricFamily> Collect() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Families f;
        if (m_have) AddFamilies(m_view, f);
        return f.Take();
    }
    // The body runs before the members are destroyed, so the mutex and the view still exist while
    // the exposer is being stopped. It also runs after a failed start, with m_exposer empty.
    ~PrometheusStatusMetrics() override { vexometrics::StopExposer(m_exposer); }

    // Filled in after construction, because the exposer's callback needs the address of the
    // finished object.
    std::unique_ptr<vexometrics::Exposer> m_exposer;

  private:
    std::mutex m_mutex;
    View m_view;
    bool m_have = false;
};

}  // namespace

std::unique_ptr<StatusMetrics> StartStatusMetrics(const std::string& listen, std::string& bound,
                                                  std::string& error) {
    std::unique_ptr<PrometheusStatusMetrics> metrics(new PrometheusStatusMetrics);
    PrometheusStatusMetrics* self = metrics.get();
    // The callback keeps a raw pointer, which stays good because returning the unique_ptr does not
    // move the object. A scrape may arrive before this assignment is done; Collect does not touch
    // m_exposer, so that does no harm.
    metrics->m_exposer = vexometrics::StartExposer(
        listen, [self] { return self->Collect(); }, bound, error);
    if (!metrics->m_exposer) return nullptr;
    return metrics;
}

}  // namespace vexostatus

#else

namespace vexostatus {

// Has the same signature as the real one, so the caller needs no #ifdef and prints this error like
// any other failed start.
std::unique_ptr<StatusMetrics> StartStatusMetrics(const std::string&, std::string&, std::string& error) {
    error =
        "this build has no Prometheus support (configure with prometheus-cpp installed: "
        "prometheus-cpp-dev)";
    return nullptr;
}

}  // namespace vexostatus

#endif
