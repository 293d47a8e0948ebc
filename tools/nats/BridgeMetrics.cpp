#include "tools/nats/BridgeMetrics.h"

#include <cstdio>

#ifdef VEXO_HAVE_PROMETHEUS
#include "tools/metrics/MetricsExposer.h"
#endif

namespace vexobridge {

#ifdef VEXO_HAVE_PROMETHEUS

struct CBridgeMetrics::Parts {
    std::unique_ptr<vexometrics::Exposer> exposer;
};

CBridgeMetrics::CBridgeMetrics() : m_parts(new Parts) {}

CBridgeMetrics::~CBridgeMetrics() { Stop(); }

// Resetting an empty pointer does nothing, so Stop may run before Start, after a failed Start, or
// twice, as when the destructor follows an explicit Stop.
void CBridgeMetrics::Stop() { vexometrics::StopExposer(m_parts->exposer); }

bool CBridgeMetrics::Start(const std::string& listen, const CQuoteBridge& bridge, natsConnection* nc,
                           std::string& error) {
    // Captures a reference and a raw pointer, owning neither.
    const auto collect = [&bridge, nc]() {
        const BridgeCounts c = bridge.Counts();
        uint64_t reconnects = 0;
        natsStatistics* stats = nullptr;
        // If the statistics cannot be read the scrape still succeeds, with reconnects reported as
        // 0.
        if (natsStatistics_Create(&stats) == NATS_OK) {
            if (natsConnection_GetStats(nc, stats) == NATS_OK)
                (void)natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &reconnects);
            natsStatistics_Destroy(stats);
        }
        vexometrics::Families f;
        f.Counter("vexo_bridge_quotes_received_total", "quotes the bridge took from its channel", {},
                  static_cast<double>(c.received));
        f.Counter("vexo_bridge_quotes_published_total", "quotes handed to the NATS client (sent)", {},
                  static_cast<double>(c.published));
        f.Counter("vexo_bridge_quotes_acknowledged_total",
                  "quotes the stream acknowledged as stored (--stream)", {},
                  static_cast<double>(c.acknowledged));
        f.Counter("vexo_bridge_quotes_dropped_total",
                  "quotes dropped: overwritten while pending, or refused by the client", {},
                  static_cast<double>(c.dropped));
        f.Counter("vexo_bridge_reconnects_total", "reconnections of the NATS connection", {},
                  static_cast<double>(reconnects));
        return f.Take();
    };
    std::string bound;
    m_parts->exposer = vexometrics::StartExposer(listen, collect, bound, error);
    if (!m_parts->exposer) return false;
    fprintf(stderr, "vexo-md-bridge: serving metrics on http://%s/metrics\n", bound.c_str());
    return true;
}

#else

struct CBridgeMetrics::Parts {};

CBridgeMetrics::CBridgeMetrics() : m_parts(new Parts) {}

// Defined here rather than in the header because unique_ptr needs the complete Parts to delete it.
CBridgeMetrics::~CBridgeMetrics() = default;

void CBridgeMetrics::Stop() {}

bool CBridgeMetrics::Start(const std::string&, const CQuoteBridge&, natsConnection*, std::string& error) {
    error =
        "this build has no Prometheus support (configure with prometheus-cpp installed: prometheus-cpp-dev)";
    return false;
}

#endif

}  // namespace vexobridge
