// Snapshot intake: ns per 1514-byte frame of snapshot traffic through
// _TcpHandler and the MDQP decoder, beside a floor measured in the same run
// (copying the DMA message and computing its TCP checksum), in order, with
// reordering, with the segment cache held full, and under a flood of
// duplicates at several cache depths.
//
// The traffic is the built-in universe's shfe2ps snapshot, its instrument
// messages repeated so that one pass is thousands of frames and never ends.
// The log is silenced: the figures are the handler's own cost.
#include <benchmark/benchmark.h>

#include <cstring>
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

// One frame after another, copied into a work buffer and/or checksummed
// (from the copy when there is one, else where the message lies). The copy's
// target is cache-line aligned, so that the figure does not depend on where
// the stack happens to lie.
template <bool COPY, bool CHECKSUM>
void RunFloor(benchmark::State& state) {
    const Traffic& t = Traffic::Get();
    alignas(64) uint8_t work[TCP_WORK_BUF_SIZE];
    size_t i = 1;
    int64_t frames = 0;
    for (auto _ : state) {
        const Bytes& m = t.msgs[i];
        const uint8_t* source = m.data();
        if (COPY) {
            memcpy(work, source, m.size());
            source = work;
        }
        if (CHECKSUM) SumSegment(source, m.size());
        benchmark::ClobberMemory();
        if (++i == t.msgs.size()) i = 1;
        ++frames;
    }
    SetPerFrame(state, frames);
}

// The floor: the work every frame costs before anything is reassembled.
void BM_Floor_CopyAndChecksum(benchmark::State& state) { RunFloor<true, true>(state); }

// Breakdown of the floor: the copy alone, and the checksum over the DMA
// message where it lies.
void BM_FloorPart_CopyOnly(benchmark::State& state) { RunFloor<true, false>(state); }
void BM_FloorPart_ChecksumInPlace(benchmark::State& state) { RunFloor<false, true>(state); }

void RunInOrder(benchmark::State& state, const std::vector<size_t>& order) {
    const Traffic& t = Traffic::Get();
    Api api = MakeApi();
    size_t k = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        Handle(*api, t.msgs[order[k]]);
        ++frames;
        if (++k == order.size()) {
            state.PauseTiming();
            Restart(*api);
            k = 0;
            state.ResumeTiming();
        }
    }
    SetPerFrame(state, frames);
}

void BM_InOrder(benchmark::State& state) {
    std::vector<size_t> order;
    for (size_t i = 0; i < Traffic::Get().msgs.size(); ++i) order.push_back(i);
    RunInOrder(state, order);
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
    RunInOrder(state, order);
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
    RunInOrder(state, order);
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
    size_t k = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        Handle(*api, t.msgs[picks[k]]);
        if (++k == picks.size()) k = 0;
        ++frames;
    }
    SetPerFrame(state, frames);
}

// Repeats of segments already taken, the cheapest rejection after the checksum.
void BM_OldRepeats(benchmark::State& state) {
    const Traffic& t = Traffic::Get();
    Api api = MakeApi();
    for (size_t i = 0; i < 200; ++i) Handle(*api, t.msgs[i]);
    size_t k = 1;
    int64_t frames = 0;
    for (auto _ : state) {
        Handle(*api, t.msgs[k]);
        if (++k == 200) k = 1;
        ++frames;
    }
    SetPerFrame(state, frames);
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

}  // namespace

BENCHMARK(BM_Floor_CopyAndChecksum);
BENCHMARK(BM_FloorPart_CopyOnly);
BENCHMARK(BM_FloorPart_ChecksumInPlace);
BENCHMARK(BM_InOrder);
BENCHMARK(BM_Reordered)->Arg(4)->Arg(16);
BENCHMARK(BM_CacheHeldFull);
BENCHMARK(BM_DuplicateFlood)->Arg(16)->Arg(128)->Arg(499);
BENCHMARK(BM_OldRepeats);
BENCHMARK(BM_InOrder_ReassemblyOnly);
BENCHMARK(BM_DecodeOnly);

BENCHMARK_MAIN();
