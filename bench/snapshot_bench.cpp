// Snapshot intake: ns per 1514-byte frame of snapshot traffic through
// _TcpHandler and the MDQP decoder, beside a floor timed in the same
// iteration over the same frames: the TCP checksum computed where the DMA
// message lies, plus the header fields every frame makes a handler read
// (lengths, ports, sequence number), which is what a handler that reads in
// place cannot avoid. Cases: in order, with reordering, with the segment
// cache held full, under a flood of duplicates at several cache depths, and
// old repeats. Each iteration hands a chunk of frames to the handler and the
// same chunk to the floor, the order rotated from one iteration to the
// next; the figures are medians over the iterations of every repetition.
//
// The traffic is the built-in universe's shfe2ps snapshot, its instrument
// messages repeated so that one pass is thousands of frames and never ends.
// The log is silenced: the figures are the handler's own cost.
//
// Ends with one line per case that a script can read:
//   intake <case> floor=<ns> library=<ns> ratio=<x>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Exchange.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

using vexosim::Frame;
using Bytes = std::vector<uint8_t>;

const uint32_t kMss = 1460;
const int kRepeats = 40;

struct ApiDeleter {
    void operator()(CVexoShfeMdApiImpl* p) const {
        if (p != nullptr) CVexoShfeMdApi::DestroyVexoShfeMdApi(*p);
    }
};
using Api = std::unique_ptr<CVexoShfeMdApiImpl, ApiDeleter>;

// The DMA messages of one long connection, and everything needed to start it again.
struct Traffic {
    vexosim::FeedEndpoint ep;
    std::vector<Bytes> msgs;  // each a DMA_TCP message of a 1514-byte frame (the last may be shorter)
    uint16_t cardPort = 0;

    static const Traffic& Get() {
        static const Traffic t = Make();
        return t;
    }

  private:
    static Traffic Make() {
        Traffic t;
        const vexosim::Universe universe = vexosim::Universe::BuiltIn();
        vexosim::SnapshotOptions options;
        options.faults.never_ends = true;
        t.ep = vexosim::DefaultEndpoint(SHFE_2PS);
        t.cardPort = t.ep.card_port;
        const Bytes one = vexosim::EncodeSnapshot(universe, SHFE_2PS, t.ep.topic_id, options);
        // The first message (topic and packet number) once, then the instrument messages again and again.
        const size_t first = static_cast<size_t>(one[2] | one[3] << 8) + 8;
        Bytes stream(one.begin(), one.end());
        for (int i = 1; i < kRepeats; ++i)
            stream.insert(stream.end(), one.begin() + static_cast<long>(first), one.end());
        for (const Frame& f : vexosim::SegmentStream(stream, t.ep, kMss, 0xFFF00000u)) {
            Bytes m(12 + f.size(), 0);
            const uint32_t type = DMA_TCP;
            const uint32_t len = static_cast<uint32_t>(m.size());
            memcpy(&m[0], &type, 4);
            memcpy(&m[4], &len, 4);
            memcpy(&m[12], f.data(), f.size());
            t.msgs.push_back(std::move(m));
        }
        t.msgs.pop_back();  // every frame measured is a full one
        return t;
    }
};

Api MakeApi() {
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
    Api api(static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi()));
    U50ConfigInfo& cfg = api->m_u50ConfigInfo;
    cfg.Reset();
    cfg.log_level = static_cast<ELOGLEVEL>(0);
    cfg.enabled_mask.enabled_mask = 0x01;
    const Traffic& t = Traffic::Get();
    cfg.snapTcpPort = {t.ep.server_port, 22000, 33023, 22001};
    cfg.topicID = {t.ep.topic_id, 1101, 5000, 5101};
    return api;
}

inline void Handle(CVexoShfeMdApiImpl& api, const Bytes& m) {
    CVexoShfeMdApiImpl::_TcpHandler(m.data(), static_cast<unsigned int>(m.size()), &api);
}

// Unties the connection so that the traffic's first frame binds it again.
void Restart(CVexoShfeMdApiImpl& api) {
    CVexoShfeMdApiImpl::ResetSession(api.m_sessions[Traffic::Get().cardPort]);
    api.m_u50DstPort.port_shfe_2ps = 0;
}

void SetPerFrame(benchmark::State& state, int64_t frames) {
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * 1514);
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The checksum the handler computes, over the segment of a DMA message
// (after its 12-byte envelope and the Ethernet and IPv4 headers).
inline void SumSegment(const uint8_t* msg, size_t size) {
    const size_t headers = 12 + 14 + 20;
    benchmark::DoNotOptimize(CVexoShfeMdApiImpl::TcpCheckSum(const_cast<uint8_t*>(msg) + headers,
                                                             static_cast<int32_t>(size - headers)));
}

// The floor of one frame: the checksum over the segment where it lies, and
// the header fields the handler must read.
inline void Floor(const Bytes& m) {
    const uint8_t* ip = m.data() + 12 + 14;
    uint32_t fields = static_cast<uint32_t>(ip[2] << 8 | ip[3]) ^ ip[9];
    const uint8_t* tcp = ip + 20;
    uint32_t seq;
    memcpy(&seq, tcp + 4, sizeof seq);
    fields ^= static_cast<uint32_t>(tcp[0] << 8 | tcp[1]) ^ static_cast<uint32_t>(tcp[2] << 8 | tcp[3]) ^
              seq ^ tcp[12] ^ tcp[13];
    benchmark::DoNotOptimize(fields);
    SumSegment(m.data(), m.size());
}

struct Figure {
    std::vector<double> floorNs;
    std::vector<double> libraryNs;
    std::vector<double> ratios;
};
// Kept over every repetition of a benchmark.
std::map<std::string, Figure> g_figures;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const size_t kChunk = 64;

// Feeds `order` round and round through `handle` in chunks; each iteration
// times one chunk through the handler and the same chunk through the floor,
// in an order rotated by the iteration. `atEnd` (untimed) runs after the
// last frame of the order. The manual time is the handler's.
template <typename Handle, typename AtEnd>
void RunPaired(benchmark::State& state, const std::string& name, const std::vector<size_t>& order,
               Handle handle, AtEnd atEnd) {
    const Traffic& t = Traffic::Get();
    Figure& fig = g_figures[name];
    size_t k = 0;
    uint64_t iteration = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const size_t n = std::min(kChunk, order.size() - k);
        double ns[2] = {0, 0};
        for (int j = 0; j < 2; ++j) {
            const int which = static_cast<int>((iteration + static_cast<uint64_t>(j)) % 2);
            const auto t0 = std::chrono::steady_clock::now();
            if (which == 0) {
                for (size_t i = k; i < k + n; ++i) handle(t.msgs[order[i]]);
            } else {
                for (size_t i = k; i < k + n; ++i) Floor(t.msgs[order[i]]);
            }
            benchmark::ClobberMemory();
            const auto t1 = std::chrono::steady_clock::now();
            ns[which] = std::chrono::duration<double>(t1 - t0).count() * 1e9 / static_cast<double>(n);
        }
        ++iteration;
        k += n;
        if (k == order.size()) {
            atEnd();
            k = 0;
        }
        state.SetIterationTime(ns[0] * static_cast<double>(n) / 1e9);
        frames += static_cast<int64_t>(n);
        fig.libraryNs.push_back(ns[0]);
        fig.floorNs.push_back(ns[1]);
        fig.ratios.push_back(ns[0] / ns[1]);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * 1514);
    state.counters["ns_per_frame"] = Median(fig.libraryNs);
    state.counters["floor_ns_per_frame"] = Median(fig.floorNs);
    state.counters["ratio"] = Median(fig.ratios);
}

void RunInOrder(benchmark::State& state, const std::string& name, const std::vector<size_t>& order) {
    Api api = MakeApi();
    CVexoShfeMdApiImpl* a = api.get();
    RunPaired(
        state, name, order, [a](const Bytes& m) { Handle(*a, m); }, [a] { Restart(*a); });
}

void BM_InOrder(benchmark::State& state) {
    std::vector<size_t> order;
    for (size_t i = 0; i < Traffic::Get().msgs.size(); ++i) order.push_back(i);
    RunInOrder(state, "in-order", order);
}

// Windows of `w` frames after the first, each shuffled the same fixed way.
void BM_Reordered(benchmark::State& state) {
    const size_t w = static_cast<size_t>(state.range(0));
    const size_t n = Traffic::Get().msgs.size();
    std::vector<size_t> order = {0};
    vexosim::DetRng rng(42);
    for (size_t start = 1; start < n; start += w) {
        const size_t end = std::min(start + w, n);
        std::vector<size_t> win;
        for (size_t i = start; i < end; ++i) win.push_back(i);
        for (size_t i = win.size(); i > 1; --i)
            std::swap(win[i - 1], win[static_cast<size_t>(rng.Range(0, static_cast<int64_t>(i - 1)))]);
        order.insert(order.end(), win.begin(), win.end());
    }
    RunInOrder(state, "reordered-" + std::to_string(w), order);
}

// The cache held at its limit: behind a gap of 50 frames, 500 frames are
// cached; then the gap fills in order, each of its frames finding 500
// cached, and the last one replays all of them. Cost per segment over a cycle.
void BM_CacheHeldFull(benchmark::State& state) {
    const size_t gap = 50;
    const size_t cached = MAX_LOST_BUF_SIZE;
    const size_t n = Traffic::Get().msgs.size();
    std::vector<size_t> order = {0};
    for (size_t start = 1; start + gap + cached <= n; start += gap + cached) {
        for (size_t i = start + gap; i < start + gap + cached; ++i) order.push_back(i);
        for (size_t i = start; i < start + gap; ++i) order.push_back(i);
    }
    RunInOrder(state, "cache-held-full", order);
}

// Duplicates of cached segments, `range(0)` of them cached behind a gap.
void BM_DuplicateFlood(benchmark::State& state) {
    const Traffic& t = Traffic::Get();
    const size_t cached = static_cast<size_t>(state.range(0));
    Api api = MakeApi();
    Handle(*api, t.msgs[0]);
    for (size_t i = 2; i < 2 + cached; ++i) Handle(*api, t.msgs[i]);
    if (api->m_sessions[t.cardPort].lost_buf_size != cached) {
        state.SkipWithError("cache not filled");
        return;
    }
    // Sixteen duplicates spread over the cached range, whatever its depth,
    // so that only the depth differs between the runs.
    std::vector<size_t> picks;
    for (size_t q = 0; q < 16; ++q) picks.push_back(2 + (q * (cached - 1)) / 15);
    CVexoShfeMdApiImpl* a = api.get();
    RunPaired(
        state, "duplicate-flood-" + std::to_string(cached), picks, [a](const Bytes& m) { Handle(*a, m); },
        [] {});
}

// Repeats of segments already taken, the cheapest rejection after the checksum.
void BM_OldRepeats(benchmark::State& state) {
    const Traffic& t = Traffic::Get();
    Api api = MakeApi();
    for (size_t i = 0; i < 200; ++i) Handle(*api, t.msgs[i]);
    std::vector<size_t> order;
    for (size_t i = 1; i < 200; ++i) order.push_back(i);
    CVexoShfeMdApiImpl* a = api.get();
    RunPaired(
        state, "old-repeats", order, [a](const Bytes& m) { Handle(*a, m); }, [] {});
}

// Breakdown: the in-order traffic with decoding cut short (the feed is
// untied after the first frame, so every message is refused at once).
void BM_InOrder_ReassemblyOnly(benchmark::State& state) {
    const Traffic& t = Traffic::Get();
    Api api = MakeApi();
    size_t k = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        Handle(*api, t.msgs[k]);
        if (k == 0) api->m_u50DstPort.port_shfe_2ps = 1;
        ++frames;
        if (++k == t.msgs.size()) {
            state.PauseTiming();
            Restart(*api);
            k = 0;
            state.ResumeTiming();
        }
    }
    SetPerFrame(state, frames);
}

// Breakdown: the decoder alone over the snapshot's whole messages, per
// 1460 bytes of messages (one frame's payload).
void BM_DecodeOnly(benchmark::State& state) {
    const Traffic& t = Traffic::Get();
    Api api = MakeApi();
    const uint16_t port = 5;
    api->m_u50DstPort.port_shfe_2ps = port;
    vexosim::SnapshotOptions options;
    options.faults.never_ends = true;
    Bytes one = vexosim::EncodeSnapshot(vexosim::Universe::BuiltIn(), SHFE_2PS, t.ep.topic_id, options);
    std::vector<size_t> starts;
    for (size_t at = 0; at + 8 <= one.size(); at += static_cast<size_t>(one[at + 2] | one[at + 3] << 8) + 8) {
        starts.push_back(at);
    }
    int64_t bytes = 0;
    size_t k = 0;
    for (auto _ : state) {
        CVexoShfeMdApiImpl::_ParseMdqp(reinterpret_cast<mdqp_t*>(&one[starts[k]]), port, *api);
        bytes += static_cast<int64_t>(one[starts[k] + 2] | one[starts[k] + 3] << 8) + 8;
        if (++k == starts.size()) k = 0;
    }
    SetPerFrame(state, bytes / kMss);
}

void PrintSummary() {
    std::printf(
        "\nsnapshot intake, ns per 1514-byte frame (medians over chunks of %zu frames, each paired with "
        "the floor over the same frames)\n",
        kChunk);
    const char* const cases[] = {
        "in-order",           "reordered-4",         "reordered-16",        "cache-held-full",
        "duplicate-flood-16", "duplicate-flood-128", "duplicate-flood-499", "old-repeats"};
    for (const char* name : cases) {
        if (g_figures.find(name) == g_figures.end()) continue;
        const Figure& fig = g_figures[name];
        std::printf("intake %s floor=%.1f library=%.1f ratio=%.3f\n", name, Median(fig.floorNs),
                    Median(fig.libraryNs), Median(fig.ratios));
    }
}

}  // namespace

BENCHMARK(BM_InOrder)->UseManualTime();
BENCHMARK(BM_Reordered)->Arg(4)->Arg(16)->UseManualTime();
BENCHMARK(BM_CacheHeldFull)->UseManualTime();
BENCHMARK(BM_DuplicateFlood)->Arg(16)->Arg(128)->Arg(499)->UseManualTime();
BENCHMARK(BM_OldRepeats)->UseManualTime();
BENCHMARK(BM_InOrder_ReassemblyOnly);
BENCHMARK(BM_DecodeOnly);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
