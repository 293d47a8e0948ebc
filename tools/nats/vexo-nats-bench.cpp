// vexo-nats-bench: the bridge's publish rate against a plain publish loop of
// 176-byte messages to the same server in the same run, and the latency from
// the quote callback to a subscriber. Needs a running server (bench/run
// starts one on loopback when nats-server is installed).
#include <nats/nats.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/nats/NatsSupport.h"
#include "tools/nats/QuoteBridge.h"

namespace {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

VexoShfeMdType Quote(uint32_t i) {
    VexoShfeMdType q;
    memset(&q, 0, sizeof q);
    q.inst_no = i % 100;
    snprintf(q.inst_id, sizeof q.inst_id, "cu26%02u", i % 100);
    q.type = static_cast<uint16_t>(i % 4);
    q.last_px = 7000000 + static_cast<int32_t>(i % 1000);
    q.volume = i;
    return q;
}

// A day's stream: 2000 instruments of the four feeds, each row keeping its
// id, as the card hands them.
std::vector<VexoShfeMdType> DayStream() {
    std::vector<VexoShfeMdType> quotes;
    for (uint32_t k = 0; k < 2000; ++k) {
        VexoShfeMdType r = Quote(1);
        r.inst_no = k / 4;
        r.type = static_cast<uint16_t>(k % 4);
        snprintf(r.inst_id, sizeof r.inst_id, "cu%04u", k / 4);
        quotes.push_back(r);
    }
    return quotes;
}

// The plain loop publishes the same records to the same subjects as the
// bridge does (subjects made beforehand), or every record to one subject.
double PlainRate(natsConnection* nc, double seconds, bool oneSubject) {
    const std::vector<VexoShfeMdType> quotes = DayStream();
    std::vector<std::array<char, vexobridge::kSubjectSize>> subjects(quotes.size());
    for (size_t k = 0; k < quotes.size(); ++k) {
        char subject[vexobridge::kSubjectSize];
        vexobridge::QuoteSubject("plain", quotes[oneSubject ? 0 : k], subject);
        memcpy(subjects[k].data(), subject, sizeof subject);
    }
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    uint64_t n = 0;
    size_t i = 0;
    while ((n & 255) != 0 || NowNs() < end) {
        natsConnection_Publish(nc, subjects[i].data(), &quotes[i], sizeof quotes[i]);
        if (++i == quotes.size()) i = 0;
        ++n;
    }
    natsConnection_FlushTimeout(nc, 10000);
    return n * 1e9 / static_cast<double>(NowNs() - start);
}

double BridgeRate(natsConnection* nc, double seconds) {
    vexobridge::CQuoteBridge bridge;
    vexobridge::BridgeOptions options;
    options.prefix = "bridge";
    std::string error;
    if (!bridge.Start(nc, options, error)) return 0;
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    const std::vector<VexoShfeMdType> quotes = DayStream();
    size_t i = 0;
    // The source offers quotes as fast as the publisher takes them: never
    // more than half the ring ahead, so nothing is dropped.
    while (NowNs() < end) {
        const vexobridge::BridgeCounts c = bridge.Counts();
        if (c.received - c.published - c.dropped > options.pending / 2) continue;
        for (int k = 0; k < 64; ++k) {
            bridge.Push(quotes[i]);
            if (++i == quotes.size()) i = 0;
        }
    }
    const uint64_t published = bridge.Counts().published;
    const int64_t elapsed = NowNs() - start;
    bridge.Stop(1000000000);
    return published * 1e9 / static_cast<double>(elapsed);
}

void Latency(natsConnection* nc, double seconds, int rate, double& p50, double& p99, size_t& samples) {
    natsSubscription* sub = nullptr;
    natsConnection_SubscribeSync(&sub, nc, "latency.>");
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_FlushTimeout(nc, 2000);
    std::vector<int64_t> lat;
    lat.reserve(static_cast<size_t>(seconds * rate) + 16);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, sub, 100) != NATS_OK) continue;
            VexoShfeMdType q;
            if (natsMsg_GetDataLength(msg) == sizeof q) {
                memcpy(&q, natsMsg_GetData(msg), sizeof q);
                lat.push_back(NowNs() - q.turnover);
            }
            natsMsg_Destroy(msg);
        }
    });
    vexobridge::CQuoteBridge bridge;
    vexobridge::BridgeOptions options;
    options.prefix = "latency";
    std::string error;
    bridge.Start(nc, options, error);
    const int64_t start = NowNs();
    const int64_t gap = 1000000000 / rate;
    const long total = static_cast<long>(seconds * rate);
    for (long k = 0; k < total; ++k) {
        const int64_t due = start + k * gap;
        while (NowNs() < due) {
        }
        VexoShfeMdType q = Quote(static_cast<uint32_t>(k));
        q.turnover = NowNs();
        bridge.Push(q);
    }
    bridge.Stop(1000000000);
    const int64_t wait = NowNs() + 2000000000;
    while (NowNs() < wait && lat.size() < static_cast<size_t>(total))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.store(true);
    reader.join();
    natsSubscription_Destroy(sub);
    std::sort(lat.begin(), lat.end());
    samples = lat.size();
    p50 = lat.empty() ? 0 : lat[lat.size() / 2] / 1e3;
    p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100] / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url = "nats://127.0.0.1:4222";
    double seconds = 2;
    const char* json = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--nats") == 0 && i + 1 < argc) {
            url = argv[++i];
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            json = argv[++i];
        } else {
            fprintf(stderr, "usage: vexo-nats-bench [--nats URL] [--seconds S] [--json FILE]\n");
            return 2;
        }
    }
    std::string error;
    natsConnection* nc = vexobridge::Connect(url, "vexo-nats-bench", false, error);
    if (nc == nullptr) {
        fprintf(stderr, "vexo-nats-bench: cannot connect to %s: %s\n", url.c_str(), error.c_str());
        return 1;
    }
    const double plain = PlainRate(nc, seconds, false);
    const double plainOne = PlainRate(nc, seconds, true);
    const double bridged = BridgeRate(nc, seconds);
    double p50 = 0, p99 = 0;
    size_t samples = 0;
    const int rate = 20000;
    Latency(nc, seconds, rate, p50, p99, samples);
    printf("nats plain publish   %12.0f msgs/s (176-byte messages, the bridge's 2000 subjects)\n", plain);
    printf("nats plain publish   %12.0f msgs/s (176-byte messages, one subject)\n", plainOne);
    printf("nats bridge publish  %12.0f msgs/s (%.2fx the plain loop)\n", bridged,
           plain > 0 ? bridged / plain : 0);
    printf("nats bridge latency  p50 %.1f us, p99 %.1f us (callback to subscriber, %zu quotes at %d/s)\n",
           p50, p99, samples, rate);
    if (json != nullptr) {
        FILE* f = fopen(json, "w");
        if (f != nullptr) {
            fprintf(f,
                    "{\"plain_msgs_per_s\":%.0f,\"plain_one_subject_msgs_per_s\":%.0f,"
                    "\"bridge_msgs_per_s\":%.0f,\"ratio\":%.3f,"
                    "\"latency_p50_us\":%.1f,\"latency_p99_us\":%.1f,\"latency_samples\":%zu,\"latency_"
                    "rate\":%d}\n",
                    plain, plainOne, bridged, plain > 0 ? bridged / plain : 0, p50, p99, samples, rate);
            fclose(f);
        }
    }
    vexobridge::Disconnect(nc);
    return 0;
}
