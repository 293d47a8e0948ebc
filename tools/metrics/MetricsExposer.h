// The tools' Prometheus endpoint: an HTTP exposer (prometheus-cpp's) serving
// GET /metrics in the text exposition format, its families made afresh by a
// caller's function at every scrape, on the exposer's own threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

namespace vexometrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Families under construction: one per name, samples appended in order.
class Families {
  public:
    void Gauge(const std::string& name, const std::string& help, const Labels& labels, double value);
    // A counter; `name` ends in _total.
    void Counter(const std::string& name, const std::string& help, const Labels& labels, double value);
    std::vector<prometheus::MetricFamily> Take() { return std::move(m_families); }

  private:
    prometheus::ClientMetric& Add(const std::string& name, const std::string& help,
                                  prometheus::MetricType type, const Labels& labels);
    std::vector<prometheus::MetricFamily> m_families;
};

// A running endpoint; destroying it stops the serving.
class Exposer {
  public:
    Exposer();
    ~Exposer();
    Exposer(const Exposer&) = delete;
    Exposer& operator=(const Exposer&) = delete;
    struct Parts;
    std::unique_ptr<Parts> parts;
};

// Checks `listen` as ADDR:PORT (an IPv4 address, or an IPv6 one in
// brackets; PORT 0 to 65535, 0 for any free port) and starts serving.
// Null with `error` set when the text is not that or the port cannot be
// bound. `bound` is set to ADDR:PORT as bound.
std::unique_ptr<Exposer> StartExposer(const std::string& listen,
                                      std::function<std::vector<prometheus::MetricFamily>()> collect,
                                      std::string& bound, std::string& error);
// Stops serving (the exposer's threads end before it returns).
void StopExposer(std::unique_ptr<Exposer>& exposer);

// Whether `listen` is ADDR:PORT as StartExposer takes it; `error` says why not.
bool ParseListenAddress(const std::string& listen, std::string& address, int& port, std::string& error);

}  // namespace vexometrics
