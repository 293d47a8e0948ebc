// Receive path: nanoseconds per quote through VexoRecv in callback mode and
// in buffer-fetch mode, each beside a floor that does the work the mode must
// do, drained from the same pre-filled ring of the in-process card through
// the hardware C API's poll. Both floors take a message as a quote only
// once its kind and length say it is one, as any receiver of the ring must:
// - callback: a virtual call per record;
// - buffer-fetch: the record form's lossless contract, one record per call:
//   the first record of a poll straight into the caller's record, the rest
//   into a fixed queue that the following calls hand out before the next
//   poll. A lossy reference (every record of a poll copied over the one
//   caller's record, as a form that overwrote would) is timed too, labelled
//   as such: it is no floor, since it loses records.
// Also the allocations per delivered quote, counted by the malloc
// replacements below, through which operator new goes too (must be 0).
//
// Each iteration times one full ring drained by each subject, in an order
// rotated from one iteration to the next, so that both see the same machine
// load and neither always runs first on a warm cache. A poll may hand over
// several records, so the quotes are what the handlers and the caller
// received, not the calls. The figures are medians over the iterations of
// every repetition; the ratio is the median of the per-iteration ratios.
//
// Ends with one line per mode that a script can read:
//   recv <callback|buffer-fetch> floor=<ns> library=<ns> ratio=<x>
// and the allocations and the lossy reference on lines of their own.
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
#include "bench/BenchScratch.h"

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

// The lossy reference's handler copies every record over the caller's one.
struct CopyTarget {
    VexoShfeMdType record;
    uint64_t count = 0;
};

// What any receiver of the ring must look at before it hands a message out
// as a quote: the ring carries the card's events and snapshot segments too.
inline bool IsQuote(const uint8_t* data, uint32_t len) {
    uint32_t type = 0;
    if (len < DMA_UDP_MSG_SIZE) return false;
    std::memcpy(&type, data, sizeof type);
    return type == DMA_UDP;
}

// The lossless floor of buffer-fetch: what the record form must do at the
// least. A poll's first record goes straight into the caller's record, the
// others into a fixed queue; a call hands out one record, from the queue
// first.
class FetchFloor {
  public:
    explicit FetchFloor(enyx_hw_a2c_stream* stream) : m_stream(stream) {}
    int Fetch(VexoShfeMdType& out) {
        if (m_head != m_tail) {
            std::memcpy(&out, &m_queue[m_head++ % kQueue], sizeof out);
            return 1;
        }
        m_out = &out;
        m_taken = false;
        if (enyx_hw_a2c_stream_poll_once(m_stream, &FetchFloor::Handle, this) <= 0) return 0;
        return m_taken ? 1 : 0;
    }

  private:
    static constexpr uint32_t kQueue = 64;  // above the card's poll batch
    static void Handle(const uint8_t* data, uint32_t len, void* opaque) {
        if (!IsQuote(data, len)) return;
        FetchFloor& self = *static_cast<FetchFloor*>(opaque);
        const uint8_t* record = data + DMA_UDP_RECORD_OFFSET;
        if (!self.m_taken) {
            std::memcpy(self.m_out, record, sizeof(VexoShfeMdType));
            self.m_taken = true;
        } else if (self.m_tail - self.m_head < kQueue) {
            std::memcpy(&self.m_queue[self.m_tail++ % kQueue], record, sizeof(VexoShfeMdType));
        }
    }
    enyx_hw_a2c_stream* m_stream;
    VexoShfeMdType* m_out = nullptr;
    bool m_taken = false;
    uint32_t m_head = 0;
    uint32_t m_tail = 0;
    VexoShfeMdType m_queue[kQueue];
};

// ---- the figures -----------------------------------------------------------------

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figure {
    std::vector<double> modeNs;       // per iteration: ns per quote through VexoRecv
    std::vector<double> floorNs;      // the same iteration's floor drain
    std::vector<double> referenceNs;  // the same iteration's lossy reference (buffer-fetch only)
    std::vector<double> ratios;       // library over floor, iteration by iteration
    uint64_t quotes = 0;
    uint64_t allocations = 0;
};
// Kept over every repetition of a benchmark.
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

// Each iteration drains a full ring through the library, the floor and (if
// given) the lossy reference, the order rotated by the iteration; the ratio
// is the median of the per-iteration ratios. The manual time is the library's.
template <typename Mode, typename Floor, typename Reference>
void RunPaired(benchmark::State& state, const char* name, int channel, Mode mode, Floor floor,
               Reference* reference) {
    Figure& fig = g_figures[name];
    const int subjects = reference != nullptr ? 3 : 2;
    uint64_t iteration = 0;
    for (auto _ : state) {
        uint64_t quotes[3] = {0, 0, 0};
        double ns[3] = {0, 0, 0};
        for (int k = 0; k < subjects; ++k) {
            const int which =
                static_cast<int>((iteration + static_cast<uint64_t>(k)) % static_cast<uint64_t>(subjects));
            if (which == 0) ns[0] = TimedDrain(channel, mode, quotes[0], &fig.allocations);
            if (which == 1) ns[1] = TimedDrain(channel, floor, quotes[1], nullptr);
            if (which == 2) ns[2] = TimedDrain(channel, *reference, quotes[2], nullptr);
        }
        ++iteration;
        if (quotes[0] == 0 || quotes[1] == 0 || (subjects == 3 && quotes[2] == 0)) {
            state.SkipWithError("nothing received");
            break;
        }
        state.SetIterationTime(ns[0] * static_cast<double>(quotes[0]) / 1e9);
        fig.quotes += quotes[0];
        fig.modeNs.push_back(ns[0]);
        fig.floorNs.push_back(ns[1]);
        if (subjects == 3) fig.referenceNs.push_back(ns[2]);
        fig.ratios.push_back(ns[0] / ns[1]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(fig.quotes));
    state.counters["ns_per_quote"] = Median(fig.modeNs);
    state.counters["floor_ns_per_quote"] = Median(fig.floorNs);
    state.counters["ratio"] = Median(fig.ratios);
    state.counters["allocs_per_quote"] =
        fig.quotes != 0 ? static_cast<double>(fig.allocations) / static_cast<double>(fig.quotes) : 0;
}

// ---- set-up: two started objects and two raw streams on the same rings -----------

struct Setup {
    vexobench::ScratchDir dir{"vexo_recv_bench"};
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
            // The counters page is on, where it is by default (/dev/shm, a
            // memory file system); Close() removes it.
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

    // Stops and destroys the objects (their counters pages go with the stop)
    // and removes the scratch directory: the set-up itself lives until exit.
    void Close() {
        for (CVexoShfeMdApi* api : {callbackApi, bufferApi}) {
            if (api == nullptr) continue;
            api->VexoStop();
            CVexoShfeMdApi::DestroyVexoShfeMdApi(*api);
        }
        callbackApi = bufferApi = nullptr;
        for (enyx_hw_a2c_stream* stream : {rawCallback, rawBuffer}) {
            if (stream != nullptr) enyx_hw_a2c_stream_destroy(stream);
        }
        rawCallback = rawBuffer = nullptr;
        ok = false;
        dir.Remove();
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

void VirtualCallHandler(const uint8_t* data, uint32_t len, void* opaque) {
    if (!IsQuote(data, len)) return;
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
    auto none = [] { return uint64_t{0}; };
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
        },
        static_cast<decltype(none)*>(nullptr));
}

void BM_BufferFetchMode(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("start-up failed");
    CVexoShfeMdApi& api = *s.bufferApi;
    enyx_hw_a2c_stream* stream = s.rawBuffer;
    VexoShfeMdType record;
    CopyTarget target;
    FetchFloor floor(stream);
    auto lossy = [&] {
        const uint64_t before = target.count;
        while (enyx_hw_a2c_stream_poll_once(stream, CopyHandler, &target) > 0) {
            benchmark::DoNotOptimize(target.record.last_px);
        }
        return target.count - before;
    };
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
            uint64_t n = 0;
            while (floor.Fetch(record) == 1) {
                benchmark::DoNotOptimize(record.last_px);
                ++n;
            }
            return n;
        },
        &lossy);
}

BENCHMARK(BM_CallbackMode)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_BufferFetchMode)->UseManualTime()->MinTime(0.5);

void PrintSummary() {
    std::printf(
        "\nreceive path, ns per quote (medians over iterations of %zu quotes, each subject drained once per "
        "iteration in rotated order)\n",
        kRingQuotes);
    for (const char* name : {"callback", "buffer-fetch"}) {
        const Figure& fig = g_figures[name];
        const double allocs =
            fig.quotes != 0 ? static_cast<double>(fig.allocations) / static_cast<double>(fig.quotes) : -1;
        std::printf("  %s: allocations/quote %.4f (target 0), %zu iterations\n", name, allocs,
                    fig.modeNs.size());
        if (!fig.referenceNs.empty()) {
            std::printf(
                "  %s: lossy reference (overwrites all but the last record of a poll) %.1f ns/quote\n", name,
                Median(fig.referenceNs));
        }
    }
    for (const char* name : {"callback", "buffer-fetch"}) {
        const Figure& fig = g_figures[name];
        std::printf("recv %s floor=%.1f library=%.1f ratio=%.3f\n", name, Median(fig.floorNs),
                    Median(fig.modeNs), Median(fig.ratios));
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
        TheSetup().Close();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    TheSetup().Close();
    return 0;
}
