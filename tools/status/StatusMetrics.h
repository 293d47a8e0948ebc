// vexo-card-status --listen: the view's figures as Prometheus metrics.
#pragma once

#include <memory>
#include <string>

#include "tools/status/CardStatus.h"

namespace vexostatus {

class StatusMetrics {
  public:
    virtual ~StatusMetrics() = default;
    // The view the next scrapes see; any thread.
    virtual void Update(const View& view) = 0;
};

// Serves GET /metrics on `listen` (ADDR:PORT); null with `error` when it
// cannot (a bad address, a port in use, or a build without prometheus-cpp).
std::unique_ptr<StatusMetrics> StartStatusMetrics(const std::string& listen, std::string& bound,
                                                  std::string& error);

}  // namespace vexostatus
