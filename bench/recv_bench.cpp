// Receive path: nanoseconds per quote through VexoRecv in callback mode and
// in buffer-fetch mode, each beside a baseline measured in the same run that
// drains the same pre-filled ring of the in-process card through the hardware
// C API's poll with a trivial handler (a virtual call per record, or a
// 176-byte copy per record). Also the allocations per delivered quote, counted
// by the malloc replacements below, through which operator new goes too (must be 0).
//
// Each iteration fills the channel's ring (untimed) and times draining it
// the baseline's way, then fills it again and times draining it through the
// library. A poll may hand over several records, so the quotes are what the
// handlers and the caller received, not the calls. The figures are
// medians over the iterations; the ratio is the median of the per-iteration
// ratios, so that a change of machine load hits both sides alike.
//
// Printed after the runs:
//   <mode>: <ns>/quote, baseline <ns>/quote, ratio <r> (target <= 1.25), allocations/quote <a>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "interface/VexoShfeMdApi.h"
#include "platform/enyx_hw.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"

// ---- allocation counting -------------------------------------------------------

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
// operator new goes through malloc above and is counted there once.

namespace {

const int kCallbackChannel = 3;
const int kBufferChannel = 4;
const size_t kRingQuotes = 4096;  // the card's ring size (CardOptions::ring_slots)

// ---- the quotes ------------------------------------------------------------------

std::vector<uint8_t> QuoteMessage(uint32_t instNo) {
    std::vector<uint8_t> msg(DMA_UDP_MSG_SIZE, 0);
    const U50DmaHeader header{DMA_UDP, static_cast<uint32_t>(DMA_UDP_MSG_SIZE)};
    std::memcpy(msg.data(), &header, sizeof header);
    VexoShfeMdType q;
    std::memset(&q, 0, sizeof q);
    q.inst_no = instNo;
    std::snprintf(q.inst_id, sizeof q.inst_id, "cu26%02u", instNo % 100);
    q.last_px = 7000000 + static_cast<int32_t>(instNo);
    std::memcpy(msg.data() + DMA_UDP_RECORD_OFFSET, &q, sizeof q);
    return msg;
}

void FillRing(int channel) {
    static const std::vector<uint8_t> msg = QuoteMessage(42);
    vexosim::Card& card = vexosim::GetCard(0);
    while (card.InjectA2c(channel, msg.data(), msg.size())) {
    }
}

// The application's side: what a callback typically does with a quote, kept
// out of the optimiser's reach.
class SinkSpi : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType& md) override {
        m_sum += md.last_px;
        ++m_count;
        benchmark::DoNotOptimize(m_sum);
    }
    int64_t m_sum = 0;
    uint64_t m_count = 0;
};

// The buffer-fetch baseline's handler copies into the caller's record and counts.
struct CopyTarget {
    VexoShfeMdType record;
    uint64_t count = 0;
};

// ---- the figures -----------------------------------------------------------------

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figure {
    std::vector<double> modeNs;      // per iteration: ns per quote through VexoRecv
    std::vector<double> baselineNs;  // the same iteration's baseline drain
    std::vector<double> ratios;      // their quotient, iteration by iteration
    uint64_t quotes = 0;
    uint64_t allocations = 0;
};
std::map<std::string, Figure> g_figures;

// Times one drain, returning ns per quote (0 when nothing came) and the quotes.
template <typename Drain>
double TimedDrain(int channel, Drain& drain, uint64_t& quotes, uint64_t* allocations) {
    FillRing(channel);
    const uint64_t allocsBefore = g_allocations.load(std::memory_order_relaxed);
    const auto t0 = std::chrono::steady_clock::now();
    quotes = drain();
    const auto t1 = std::chrono::steady_clock::now();
    if (allocations != nullptr) *allocations += g_allocations.load(std::memory_order_relaxed) - allocsBefore;
    return quotes == 0 ? 0
                       : std::chrono::duration<double>(t1 - t0).count() * 1e9 / static_cast<double>(quotes);
}

// Each iteration drains a full ring the baseline's way, then a full ring
// through the library, so that both see the same machine load; the ratio is
// the median of the per-iteration ratios. The manual time is the library's.
template <typename Mode, typename Baseline>
void RunPaired(benchmark::State& state, const char* name, int channel, Mode mode, Baseline baseline) {
    Figure& fig = g_figures[name];
    fig = Figure();
    for (auto _ : state) {
        uint64_t baseQuotes = 0;
        uint64_t modeQuotes = 0;
        const double base = TimedDrain(channel, baseline, baseQuotes, nullptr);
        const double ns = TimedDrain(channel, mode, modeQuotes, &fig.allocations);
        if (baseQuotes == 0 || modeQuotes == 0) {
            state.SkipWithError("nothing received");
            break;
        }
        state.SetIterationTime(ns * static_cast<double>(modeQuotes) / 1e9);
        fig.quotes += modeQuotes;
        fig.modeNs.push_back(ns);
        fig.baselineNs.push_back(base);
        fig.ratios.push_back(ns / base);
    }
    state.SetItemsProcessed(static_cast<int64_t>(fig.quotes));
    state.counters["ns_per_quote"] = Median(fig.modeNs);
    state.counters["baseline_ns_per_quote"] = Median(fig.baselineNs);
    state.counters["ratio"] = Median(fig.ratios);
    state.counters["allocs_per_quote"] =
        fig.quotes != 0 ? static_cast<double>(fig.allocations) / static_cast<double>(fig.quotes) : 0;
}

// ---- set-up: two started objects and two raw streams on the same rings -----------

// A scratch directory for the configuration files and the log.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/vexo_recv_bench_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~ScratchDir() {
        if (path.rfind("/tmp/vexo_recv_bench_", 0) == 0) {
            const std::string cmd = "rm -rf '" + path + "'";
            (void)!std::system(cmd.c_str());
        }
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

struct Setup {
    ScratchDir dir;
    SinkSpi spi;
    CVexoShfeMdApi* callbackApi = nullptr;
    CVexoShfeMdApi* bufferApi = nullptr;
    enyx_hw_a2c_stream* rawCallback = nullptr;
    enyx_hw_a2c_stream* rawBuffer = nullptr;
    bool ok = false;

    // A non-managing channel: no bring-up, only receiving.
    std::string Config(int channel) {
        const std::string path = dir.File("channel" + std::to_string(channel) + ".ini");
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "[config]\ndevice = xilinx0:%d\nlog_level = 1\nlog_path = %s\ncpucore = -1\n",
                         channel, dir.path.c_str());
            std::fclose(f);
        }
        return path;
    }

    static enyx_hw_a2c_stream* OpenRaw(int channel) {
        enyx_hw_accelerator* acc = CDrvRegEnyxAccelerator();
        enyx_hw_filter* filter = enyx_hw_filter_create();
        char name[32];
        std::snprintf(name, sizeof name, "CUSTOM_CHAN%d_DATA", channel);
        enyx_hw_filter_set_name(filter, name);
        enyx_hw_a2c_stream_descriptor* desc[1] = {nullptr};
        enyx_hw_a2c_stream* stream = nullptr;
        if (enyx_hw_accelerator_enumerate_a2c_streams(acc, filter, desc, 1) == 1) {
            stream = enyx_hw_a2c_stream_create(desc[0], nullptr);
            enyx_hw_free_a2c_stream_descriptors(desc, 1);
        }
        enyx_hw_filter_destroy(filter);
        return stream;
    }
    static enyx_hw_accelerator* CDrvRegEnyxAccelerator() {
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_index(filter, 0);
        enyx_hw_accelerator_descriptor* desc[1] = {nullptr};
        enyx_hw_accelerator* acc = nullptr;
        if (enyx_hw_enumerate_accelerators(filter, desc, 1) == 1) {
            acc = enyx_hw_accelerator_get(desc[0]);
            enyx_hw_free_accelerator_descriptors(desc, 1);
        }
        enyx_hw_filter_destroy(filter);
        return acc;
    }

    Setup() {
        vexosim::CardOptions options;
        options.ring_slots = kRingQuotes;
        vexosim::GetCard(0).Configure(options);
        vexosim::GetCard(0).PowerCycle();
        callbackApi = &CVexoShfeMdApi::CreateVexoShfeMdApi();
        bufferApi = &CVexoShfeMdApi::CreateVexoShfeMdApi();
        // The start-up lines go to the log; the runs themselves log nothing.
        if (callbackApi->VexoStart(spi, Config(kCallbackChannel).c_str()) != 0) return;
        if (bufferApi->VexoStart(Config(kBufferChannel).c_str()) != 0) return;
        rawCallback = OpenRaw(kCallbackChannel);
        rawBuffer = OpenRaw(kBufferChannel);
        ok = rawCallback != nullptr && rawBuffer != nullptr;
    }
};

Setup& TheSetup() {
    static Setup* setup = new Setup();
    return *setup;
}

// ---- the baselines' handlers -------------------------------------------------------

void VirtualCallHandler(const uint8_t* data, uint32_t, void* opaque) {
    static_cast<CVexoShfeMdSpi*>(opaque)->OnMarketData(
        *reinterpret_cast<const VexoShfeMdType*>(data + DMA_UDP_RECORD_OFFSET));
}

void CopyHandler(const uint8_t* data, uint32_t, void* opaque) {
    CopyTarget* target = static_cast<CopyTarget*>(opaque);
    std::memcpy(&target->record, data + DMA_UDP_RECORD_OFFSET, sizeof(VexoShfeMdType));
    ++target->count;
}

// ---- benchmarks --------------------------------------------------------------------

void BM_CallbackMode(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("start-up failed");
    CVexoShfeMdApi& api = *s.callbackApi;
    SinkSpi& sink = s.spi;
    CVexoShfeMdSpi* spi = &s.spi;
    enyx_hw_a2c_stream* stream = s.rawCallback;
    RunPaired(
        state, "callback", kCallbackChannel,
        [&] {
            const uint64_t before = sink.m_count;
            while (api.VexoRecv() == 1) {
            }
            return sink.m_count - before;
        },
        [&] {
            const uint64_t before = sink.m_count;
            while (enyx_hw_a2c_stream_poll_once(stream, VirtualCallHandler, spi) > 0) {
            }
            return sink.m_count - before;
        });
}

void BM_BufferFetchMode(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("start-up failed");
    CVexoShfeMdApi& api = *s.bufferApi;
    enyx_hw_a2c_stream* stream = s.rawBuffer;
    VexoShfeMdType record;
    CopyTarget target;
    RunPaired(
        state, "buffer-fetch", kBufferChannel,
        [&] {
            uint64_t n = 0;
            while (api.VexoRecv(record) == 1) {
                benchmark::DoNotOptimize(record.last_px);
                ++n;
            }
            return n;
        },
        [&] {
            const uint64_t before = target.count;
            while (enyx_hw_a2c_stream_poll_once(stream, CopyHandler, &target) > 0) {
                benchmark::DoNotOptimize(target.record.last_px);
            }
            return target.count - before;
        });
}

BENCHMARK(BM_CallbackMode)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_BufferFetchMode)->UseManualTime()->MinTime(0.5);

void PrintSummary() {
    std::printf(
        "\nreceive path, ns per quote (medians over iterations of %zu quotes, each paired with a baseline "
        "drain)\n",
        kRingQuotes);
    for (const char* name : {"callback", "buffer-fetch"}) {
        const Figure& fig = g_figures[name];
        const double allocs =
            fig.quotes != 0 ? static_cast<double>(fig.allocations) / static_cast<double>(fig.quotes) : -1;
        std::printf(
            "  %-13s %7.1f ns/quote, baseline %7.1f ns/quote, ratio %.3f (target <= 1.25), "
            "allocations/quote %.4f (target 0)\n",
            name, Median(fig.modeNs), Median(fig.baselineNs), Median(fig.ratios), allocs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        // The start-up's log lines would land in the middle of the report.
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        TheSetup();
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    // The counting must see an allocation, or its 0 would prove nothing.
    const uint64_t before = g_allocations.load();
    void* probe = std::malloc(64);
    benchmark::DoNotOptimize(probe);
    std::free(probe);
    if (g_allocations.load() == before) {
        std::fprintf(stderr, "allocation counting is not active\n");
        return 1;
    }
    if (!TheSetup().ok) {
        std::fprintf(stderr, "start-up of the benchmark's objects failed\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
