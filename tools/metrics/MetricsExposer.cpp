/*
 * Builds Prometheus metric families from name, help, label and value calls, and serves them over
 * HTTP by calling a caller-supplied function at each scrape. StartExposer has ParseListenAddress
 * check the text, binds the server, then wraps the function in a Collector and registers it.
 * Server and collector live side by side in Exposer::Parts, and the order in which they go
 * matters. A bad address or a failed bind comes back as null plus an error text.
 */
#include "tools/metrics/MetricsExposer.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

namespace vexometrics {

// Finds the family by name or appends it, then adds one sample, so calls with the same name and
// different labels share a family. The help and type of the first call stand. The reference points
// into a vector that a later Add may reallocate, so callers set the value at once.
prometheus::ClientMetric& Families::Add(const std::string& name, const std::string& help,
                                        prometheus::MetricType type, const Labels& labels) {
    prometheus::MetricFamily* family = nullptr;
    for (prometheus::MetricFamily& f : m_families) {
        if (f.name == name) family = &f;
    }
    if (family == nullptr) {
        m_families.push_back(prometheus::MetricFamily{name, help, type, {}});
        family = &m_families.back();
    }
    family->metric.emplace_back();
    prometheus::ClientMetric& metric = family->metric.back();
    for (const auto& label : labels) metric.label.push_back({label.first, label.second});
    return metric;
}

void Families::Gauge(const std::string& name, const std::string& help, const Labels& labels, double value) {
    Add(name, help, prometheus::MetricType::Gauge, labels).gauge.value = value;
}

void Families::Counter(const std::string& name, const std::string& help, const Labels& labels, double value) {
    Add(name, help, prometheus::MetricType::Counter, labels).counter.value = value;
}

namespace {

class Collector final : public prometheus::Collectable {
  public:
    explicit Collector(std::function<std::vector<prometheus::MetricFamily>()> collect)
        : m_collect(std::move(collect)) {}
    std::vector<prometheus::MetricFamily> Collect() const override { return m_collect(); }

  private:
    std::function<std::vector<prometheus::MetricFamily>()> m_collect;
};

}  // namespace

struct Exposer::Parts {
    std::unique_ptr<prometheus::Exposer> exposer;
    // prometheus-cpp keeps only a weak reference to a registered collectable, so this pointer is
    // what keeps it alive.
    std::shared_ptr<Collector> collector;
};

Exposer::Exposer() : parts(new Parts) {}

// The HTTP server's threads end before the collector goes.
Exposer::~Exposer() {
    // Members are destroyed in reverse order of declaration, which would free the collector first;
    // hence the explicit reset.
    if (parts) parts->exposer.reset();
}

bool ParseListenAddress(const std::string& listen, std::string& address, int& port, std::string& error) {
    // Splitting at the last colon keeps IPv6 whole: "[::1]:9464" gives "[::1]" and "9464".
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
        error = "\"" + listen + "\" is not ADDR:PORT (e.g. 127.0.0.1:9464)";
        return false;
    }
    address = listen.substr(0, colon);
    const std::string portText = listen.substr(colon + 1);
    // Five digits at most keep atoi within int: 99999 gets through to the range check below,
    // 100000 stops here.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
        error = "port \"" + portText + "\" is not a number from 0 to 65535";
        return false;
    }
    port = std::atoi(portText.c_str());
    if (port > 65535) {
        error = "port " + portText + " is above 65535";
        return false;
    }
    // Only a plain address reaches the HTTP server: its option syntax (a
    // trailing 's' or 'r', a list with ',') never comes from the command line.
    unsigned char buf[16];
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        if (inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), buf) == 1) return true;
    } else if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
        return true;
    }
    error = "\"" + address + "\" is not an IPv4 address or a bracketed IPv6 address";
    return false;
}

std::unique_ptr<Exposer> StartExposer(const std::string& listen,
                                      std::function<std::vector<prometheus::MetricFamily>()> collect,
                                      std::string& bound, std::string& error) {
    std::string address;
    int port = 0;
    if (!ParseListenAddress(listen, address, port, error)) return nullptr;
    std::unique_ptr<Exposer> e(new Exposer);
    try {
        e->parts->exposer.reset(new prometheus::Exposer(address + ":" + std::to_string(port), 2));
    } catch (const std::exception& ex) {
        error = "cannot listen on " + listen + ": " + ex.what();
        return nullptr;
    }
    e->parts->collector = std::make_shared<Collector>(std::move(collect));
    e->parts->exposer->RegisterCollectable(e->parts->collector);
    const std::vector<int> ports = e->parts->exposer->GetListeningPorts();
    // For port 0 the system picks the port, so the server is asked which one it got.
    bound = address + ":" + std::to_string(ports.empty() ? port : ports.front());
    return e;
}

void StopExposer(std::unique_ptr<Exposer>& exposer) { exposer.reset(); }

}  // namespace vexometrics
