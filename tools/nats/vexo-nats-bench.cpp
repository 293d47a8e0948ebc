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

// Takes three measurements in turn over one connection: a bare publish loop, the same kind of
// record pushed through CQuoteBridge, and the delay of paced quotes to a subscriber. The subject
// prefixes plain, bridge and latency keep the traffic apart, so the latency reader gets none of
// the earlier load. Send times travel inside the quotes in the turnover field, so sender and
// reader must share this monotonic clock, which they do as threads of one process. Results are
// printed as text and, on request, also written as JSON.
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Zeroes the whole struct first, since it is published as raw bytes and unset fields would
// otherwise be indeterminate. For i = 205 it gives inst_no 5, "cu2605", type 1, last_px 7000205
// and volume 205.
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

// Each case runs on a publisher connection of its own; the latency runs
// read on a second connection, as a remote subscriber would.
natsConnection* Open(const std::string& url, const char* name) {
    std::string error;
    natsConnection* nc = vexobridge::Connect(url, name, false, error);
    if (nc == nullptr)
        fprintf(stderr, "vexo-nats-bench: cannot connect to %s: %s\n", url.c_str(), error.c_str());
    return nc;
}

void Close(natsConnection* nc) {
    if (nc == nullptr) return;
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
}

// The plain loop publishes the same records to the same subjects as the
// bridge does (subjects made beforehand). Its time ends after the flush that
// gets the last message to the server, as the bridge's does.
double PlainRate(const std::string& url, double seconds) {
    natsConnection* nc = Open(url, "bench-plain");
    if (nc == nullptr) return 0;
    const std::vector<VexoShfeMdType> quotes = DayStream();
    std::vector<std::array<char, vexobridge::kSubjectSize>> subjects(quotes.size());
    for (size_t k = 0; k < quotes.size(); ++k) {
        char subject[vexobridge::kSubjectSize];
        vexobridge::QuoteSubject("plain", quotes[k], subject);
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
    const double rate = n * 1e9 / static_cast<double>(NowNs() - start);
    Close(nc);
    return rate;
}

// The bridge's rate: what it sent (core) or what the stream acknowledged
// (stream), over the time up to its stop, which publishes what the ring
// still holds, flushes, and with a stream waits for the acknowledgements.
double BridgeRate(const std::string& url, double seconds, bool stream) {
    natsConnection* nc = Open(url, "bench-bridge");
    if (nc == nullptr) return 0;
    vexobridge::CQuoteBridge bridge;
    vexobridge::BridgeOptions options;
    options.prefix = stream ? "bstream" : "bridge";
    options.stream = stream;
    std::string error;
    if (!bridge.Start(nc, options, error)) {
        fprintf(stderr, "vexo-nats-bench: %s\n", error.c_str());
        Close(nc);
        return 0;
    }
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
    bridge.Stop(30000000000LL);
    const int64_t elapsed = NowNs() - start;
    const vexobridge::BridgeCounts c = bridge.Counts();
    if (c.dropped > 0)
        fprintf(stderr, "vexo-nats-bench: the bridge dropped %llu\n",
                static_cast<unsigned long long>(c.dropped));
    Close(nc);
    return (stream ? c.acknowledged : c.published) * 1e9 / static_cast<double>(elapsed);
}

// Latency from the moment a quote is handed over (to the client for the
// plain case, to the bridge's Push otherwise) to a subscriber on another
// connection. The reader thread alone touches the samples until it is
// joined; the main thread sees only the atomic count.
struct Latency {
    double p50 = 0, p99 = 0;
    size_t samples = 0;
};

Latency MeasureLatency(const std::string& url, double seconds, int rate, int kind) {
    Latency out;
    const char* prefix = kind == 0 ? "lplain" : kind == 1 ? "lbridge" : "lstream";
    natsConnection* subNc = Open(url, "bench-sub");
    natsConnection* pubNc = Open(url, "bench-pub");
    if (subNc == nullptr || pubNc == nullptr) {
        Close(subNc);
        Close(pubNc);
        return out;
    }
    natsSubscription* sub = nullptr;
    natsConnection_SubscribeSync(&sub, subNc, (std::string(prefix) + ".>").c_str());
    natsConnection_FlushTimeout(subNc, 2000);
    const long total = static_cast<long>(seconds * rate);
    std::vector<int64_t> lat;
    lat.reserve(static_cast<size_t>(total) + 16);
    std::atomic<size_t> got{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, sub, 100) != NATS_OK) continue;
            VexoShfeMdType q;
            if (natsMsg_GetDataLength(msg) == sizeof q) {
                memcpy(&q, natsMsg_GetData(msg), sizeof q);
                lat.push_back(NowNs() - q.turnover);
                got.store(lat.size());
            }
            natsMsg_Destroy(msg);
        }
    });
    vexobridge::CQuoteBridge bridge;
    vexobridge::BridgeOptions options;
    options.prefix = prefix;
    options.stream = kind == 2;
    std::string error;
    if (kind != 0 && !bridge.Start(pubNc, options, error))
        fprintf(stderr, "vexo-nats-bench: %s\n", error.c_str());
    char subject[vexobridge::kSubjectSize];
    const int64_t start = NowNs();
    const int64_t gap = 1000000000 / rate;
    for (long k = 0; k < total; ++k) {
        const int64_t due = start + k * gap;
        while (NowNs() < due) {
        }
        VexoShfeMdType q = Quote(static_cast<uint32_t>(k));
        q.turnover = NowNs();
        if (kind == 0) {
            vexobridge::QuoteSubject(prefix, q, subject);
            natsConnection_Publish(pubNc, subject, &q, sizeof q);
        } else {
            bridge.Push(q);
        }
    }
    if (kind == 0) {
        natsConnection_FlushTimeout(pubNc, 2000);
    } else {
        bridge.Stop(10000000000LL);
    }
    const int64_t wait = NowNs() + 3000000000LL;
    while (NowNs() < wait && got.load() < static_cast<size_t>(total))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.store(true);
    reader.join();
    natsSubscription_Destroy(sub);
    Close(pubNc);
    Close(subNc);
    std::sort(lat.begin(), lat.end());
    out.samples = lat.size();
    out.p50 = lat.empty() ? 0 : lat[lat.size() / 2] / 1e3;
    out.p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100] / 1e3;
    return out;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url = "nats://127.0.0.1:4222";
    double seconds = 2;
    int repetitions = 5;
    bool stream = false;
    int replicas = 1;
    const char* json = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--nats") == 0 && i + 1 < argc) {
            url = argv[++i];
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
            repetitions = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--stream") == 0) {
            stream = true;
        } else if (strcmp(argv[i], "--replicas") == 0 && i + 1 < argc) {
            replicas = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            json = argv[++i];
        } else {
            fprintf(
                stderr,
                "usage: vexo-nats-bench [--nats URLS] [--seconds S] [--repetitions N] [--stream [--replicas "
                "N]] "
                "[--json FILE]\n"
                "With --stream the bridge's JetStream publish (acknowledged) is measured too, into a stream\n"
                "BENCH over bstream.> and lstream.> that the bench creates (and deletes at the end).\n");
            return 2;
        }
    }
    if (seconds <= 0 || repetitions < 1 || replicas < 1 || replicas > 5) {
        fprintf(stderr, "vexo-nats-bench: --seconds > 0, --repetitions >= 1, --replicas 1 to 5\n");
        return 2;
    }
    natsConnection* admin = Open(url, "bench-admin");
    if (admin == nullptr) return 1;
    jsCtx* js = nullptr;
    if (stream) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char* subjects[2] = {"bstream.>", "lstream.>"};
        cfg.Name = "BENCH";
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 2;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = replicas;
        jsStreamInfo* si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus st = natsConnection_JetStream(&js, admin, nullptr);
        if (st == NATS_OK) st = js_AddStream(&si, js, &cfg, nullptr, &jerr);
        if (si != nullptr) jsStreamInfo_Destroy(si);
        if (st != NATS_OK) {
            fprintf(stderr, "vexo-nats-bench: cannot create the stream BENCH: %s (%d)\n",
                    natsStatus_GetText(st), static_cast<int>(jerr));
            return 1;
        }
    }
    // The cases take turns within each repetition, their order rotated, so
    // that a load on the shared machine falls on all of them alike.
    const int kinds = stream ? 3 : 2;
    const char* names[3] = {"plain", "bridge", "stream"};
    std::vector<double> rates[3], p50s[3], p99s[3];
    const int rate = 20000;
    for (int r = 0; r < repetitions; ++r) {
        for (int k = 0; k < kinds; ++k) {
            const int kind = (k + r) % kinds;
            const double v = kind == 0 ? PlainRate(url, seconds) : BridgeRate(url, seconds, kind == 2);
            const Latency l = MeasureLatency(url, seconds / 2, rate, kind);
            rates[kind].push_back(v);
            p50s[kind].push_back(l.p50);
            p99s[kind].push_back(l.p99);
            fprintf(
                stderr,
                "vexo-nats-bench: repetition %d %s: %.0f msgs/s, p50 %.1f us, p99 %.1f us (%zu samples)\n",
                r + 1, names[kind], v, l.p50, l.p99, l.samples);
        }
    }
    printf(
        "# %d repetitions of %.1f s each (medians); latency at %d quotes/s, handed over to a subscriber on "
        "another "
        "connection\n",
        repetitions, seconds, rate);
    for (int kind = 0; kind < kinds; ++kind) {
        const auto mm = std::minmax_element(rates[kind].begin(), rates[kind].end());
        printf("# %s: rate %.0f to %.0f msgs/s\n", names[kind], *mm.first, *mm.second);
    }
    for (int kind = 0; kind < kinds; ++kind)
        printf("nats %s rate=%.0f p50=%.1f p99=%.1f\n", names[kind], Median(rates[kind]), Median(p50s[kind]),
               Median(p99s[kind]));
    if (json != nullptr) {
        FILE* f = fopen(json, "w");
        if (f != nullptr) {
            fprintf(f, "{\"repetitions\":%d,\"seconds\":%.1f", repetitions, seconds);
            for (int kind = 0; kind < kinds; ++kind)
                fprintf(f, ",\"%s\":{\"rate\":%.0f,\"p50_us\":%.1f,\"p99_us\":%.1f}", names[kind],
                        Median(rates[kind]), Median(p50s[kind]), Median(p99s[kind]));
            fprintf(f, "}\n");
            fclose(f);
        }
    }
    if (js != nullptr) {
        js_DeleteStream(js, "BENCH", nullptr, nullptr);
        jsCtx_Destroy(js);
    }
    vexobridge::Disconnect(admin);
    return 0;
}
