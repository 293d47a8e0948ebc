// vexo-md-bridge --metrics ADDR:PORT: the bridge's own counters (received,
// published, dropped, and the NATS connection's reconnects) as Prometheus
// metrics on http://ADDR:PORT/metrics, read afresh at every scrape.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>

#include "tools/nats/QuoteBridge.h"

namespace vexobridge {

class CBridgeMetrics {
  public:
    CBridgeMetrics();
    ~CBridgeMetrics();  // stops serving before the bridge or the connection may go
    CBridgeMetrics(const CBridgeMetrics&) = delete;
    CBridgeMetrics& operator=(const CBridgeMetrics&) = delete;

    // Serves until destroyed; `bridge` and `nc` must outlive this object.
    // False with `error` on a bad address, a port in use, or a build without
    // prometheus-cpp. Says where it serves on standard error.
    bool Start(const std::string& listen, const CQuoteBridge& bridge, natsConnection* nc, std::string& error);
    // Stops serving; before the connection is closed.
    void Stop();

  private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}  // namespace vexobridge
