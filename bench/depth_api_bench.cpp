// Depth-quote adapter: what the adapter adds per delivered quote (the filter
// by instrument number, the conversion into the depth field, the virtual call
// to the application) on top of the library's own callback, measured in the
// same run. Two started non-managing channels of the in-process card drain
// the same pre-filled rings through VexoRecv: one hands each record to a
// trivial CVexoShfeMdSpi, the other to the adapter's bridge, whose
// application callback does the same trivial work with the depth field.
// Allocations per delivered quote are counted by the malloc replacements
// below, through which operator new goes too (must be 0).
//
// A third channel drains the same stream through an adapter that wants only
// half of the instruments, so that its filter's reject path is timed too
// (per record received: half are delivered, half refused).
//
// Each iteration fills a ring (untimed) and drains it at once, for each of
// the three subjects in an order rotated from one iteration to the next, so
// that each drains a ring as warm as the others'. The figures are medians
// over the iterations of every repetition; the added cost is the median of
// the per-iteration differences, so that a change of machine load hits both.
//
// Printed after the runs:
//   adapter <ns>/quote, library callback <ns>/quote, added <ns>/quote (target <= 40), allocations/quote <a>
// the same for the half-wanted stream, and the same three figures for the
// callbacks alone, called on the same records in memory without the receive
// path around them.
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
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "adapter/DepthMdAdapter.h"
#include "common/FpgaDataType.h"
#include "interface/VexoShfeMdApi.h"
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

namespace {

const int kLibraryChannel = 3;
const int kAdapterChannel = 4;
const int kHalfChannel = 5;
const size_t kRingQuotes = 4096;
const uint32_t kInstruments = 64;  // distinct instrument numbers in the stream, all subscribed

// A realistic record: every level filled, the time inside one hour.
std::vector<uint8_t> QuoteMessage(uint32_t instNo, uint32_t seq) {
    std::vector<uint8_t> msg(DMA_UDP_MSG_SIZE, 0);
    const U50DmaHeader header{DMA_UDP, static_cast<uint32_t>(DMA_UDP_MSG_SIZE)};
    std::memcpy(msg.data(), &header, sizeof header);
    VexoShfeMdType q;
    std::memset(&q, 0, sizeof q);
    q.inst_no = instNo;
    std::snprintf(q.inst_id, sizeof q.inst_id, "cu26%02u", instNo % 100);
    q.type = instNo % 2 == 0 ? SHFE_2PS : INE_2PS;
    q.update_time = 1994461507 + seq / 8;
    q.update_milli_sec = static_cast<uint16_t>((seq * 125) % 1000);
    q.last_px = 7000000 + static_cast<int32_t>(instNo) * 10;
    q.volume = 1000 + seq;
    q.turnover = static_cast<int64_t>(q.volume) * q.last_px * 5;
    q.open_interest = 50000;
    int32_t* bidPx[5] = {&q.bid1_px, &q.bid2_px, &q.bid3_px, &q.bid4_px, &q.bid5_px};
    uint32_t* bidVol[5] = {&q.bid1_vol, &q.bid2_vol, &q.bid3_vol, &q.bid4_vol, &q.bid5_vol};
    int32_t* askPx[5] = {&q.ask1_px, &q.ask2_px, &q.ask3_px, &q.ask4_px, &q.ask5_px};
    uint32_t* askVol[5] = {&q.ask1_vol, &q.ask2_vol, &q.ask3_vol, &q.ask4_vol, &q.ask5_vol};
    for (int k = 0; k < 5; ++k) {
        *bidPx[k] = q.last_px - 10 * (k + 1);
        *bidVol[k] = 5 + k;
        *askPx[k] = q.last_px + 10 * (k + 1);
        *askVol[k] = 7 + k;
    }
    q.high_price = q.last_px + 1000;
    q.low_price = q.last_px - 1000;
    std::memcpy(msg.data() + DMA_UDP_RECORD_OFFSET, &q, sizeof q);
    return msg;
}

const std::vector<std::vector<uint8_t>>& Messages() {
    static const std::vector<std::vector<uint8_t>> messages = [] {
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t i = 0; i < kRingQuotes; ++i) out.push_back(QuoteMessage(i % kInstruments, i));
        return out;
    }();
    return messages;
}

void FillRing(int channel) {
    vexosim::Card& card = vexosim::GetCard(0);
    for (const std::vector<uint8_t>& msg : Messages()) {
        if (!card.InjectA2c(channel, msg.data(), msg.size())) break;
    }
}

// The application's side of each path: the same trivial use of one price,
// kept out of the optimiser's reach.
class LibrarySink : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType& md) override {
        m_sum += md.last_px;
        ++m_count;
        benchmark::DoNotOptimize(m_sum);
    }
    int64_t m_sum = 0;
    uint64_t m_count = 0;
};

class DepthSink : public CVexoDepthMdSpi {
  public:
    void OnRtnDepthMarketData(VexoDepthMarketDataField* md) override {
        m_sum += md->LastPrice;
        benchmark::DoNotOptimize(m_sum);
    }
    double m_sum = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The fastest pass: on a loaded machine, the closest to the cost itself.
double Best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

struct Figures {
    std::vector<double> adapterNs, libraryNs, addedNs;
    std::vector<double> halfNs, halfAddedNs;  // per record received, half of them refused
    uint64_t quotes = 0;
    uint64_t allocations = 0;
} g_figures;

struct Setup {
    vexobench::ScratchDir dir{"vexo_depth_bench"};
    LibrarySink librarySink;
    DepthSink depthSink;
    DepthSink halfSink;
    std::unique_ptr<vexodepth::CDepthQuoteBridge> bridge{new vexodepth::CDepthQuoteBridge()};
    std::unique_ptr<vexodepth::CDepthQuoteBridge> halfBridge{new vexodepth::CDepthQuoteBridge()};
    CVexoShfeMdApi* library = nullptr;
    CVexoShfeMdApi* adapter = nullptr;
    CVexoShfeMdApi* half = nullptr;
    bool ok = false;

    // A non-managing channel: no bring-up, only receiving.
    std::string Config(int channel) {
        const std::string path = dir.path + "/channel" + std::to_string(channel) + ".ini";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "[config]\ndevice = xilinx0:%d\nlog_level = 1\nlog_path = %s\ncpucore = -1\n",
                         channel, dir.path.c_str());
            std::fclose(f);
        }
        return path;
    }

    // Stops and destroys the objects (their counters pages go with the stop)
    // and removes the scratch directory: the set-up itself lives until exit.
    void Close() {
        for (CVexoShfeMdApi* api : {library, adapter, half}) {
            if (api == nullptr) continue;
            api->VexoStop();
            CVexoShfeMdApi::DestroyVexoShfeMdApi(*api);
        }
        library = adapter = half = nullptr;
        ok = false;
        dir.Remove();
    }

    Setup() {
        vexosim::CardOptions options;
        options.ring_slots = kRingQuotes;
        vexosim::GetCard(0).Configure(options);
        vexosim::GetCard(0).PowerCycle();
        bridge->SetSpi(&depthSink);
        halfBridge->SetSpi(&halfSink);
        for (uint32_t n = 0; n < kInstruments; ++n) {
            const int exchange = n % 2 == 0 ? vexodepth::kShfe : vexodepth::kIne;
            bridge->SetWanted(exchange, n, true);
            bridge->SetLimits(exchange, n, 8000000, 6000000);
            // Two of every four: both exchanges wanted and refused alike.
            halfBridge->SetWanted(exchange, n, n % 4 < 2);
            halfBridge->SetLimits(exchange, n, 8000000, 6000000);
        }
        library = &CVexoShfeMdApi::CreateVexoShfeMdApi();
        adapter = &CVexoShfeMdApi::CreateVexoShfeMdApi();
        if (library->VexoStart(librarySink, Config(kLibraryChannel).c_str()) != 0) return;
        if (adapter->VexoStart(*bridge, Config(kAdapterChannel).c_str()) != 0) return;
        half = &CVexoShfeMdApi::CreateVexoShfeMdApi();
        if (half->VexoStart(*halfBridge, Config(kHalfChannel).c_str()) != 0) return;
        ok = true;
    }
};

Setup& TheSetup() {
    static Setup* setup = new Setup();
    return *setup;
}

// One receive call may hand over several records, so the quotes are what the
// sink counted, not the number of calls.
template <typename Count>
double TimedDrain(int channel, CVexoShfeMdApi& api, uint64_t& quotes, Count count) {
    FillRing(channel);
    const uint64_t before = count();
    const auto t0 = std::chrono::steady_clock::now();
    while (api.VexoRecv() == 1) {
    }
    const auto t1 = std::chrono::steady_clock::now();
    const uint64_t n = count() - before;
    quotes = n;
    return n == 0 ? 0 : std::chrono::duration<double>(t1 - t0).count() * 1e9 / static_cast<double>(n);
}

void BM_AdapterPerDeliveredQuote(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("start-up failed");
    uint64_t iteration = 0;
    for (auto _ : state) {
        uint64_t quotes[3] = {0, 0, 0};
        double ns[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const int which = static_cast<int>((iteration + static_cast<uint64_t>(k)) % 3);
            if (which == 0) {
                ns[0] =
                    TimedDrain(kLibraryChannel, *s.library, quotes[0], [&] { return s.librarySink.m_count; });
            } else if (which == 1) {
                const uint64_t allocsBefore = g_allocations.load(std::memory_order_relaxed);
                ns[1] =
                    TimedDrain(kAdapterChannel, *s.adapter, quotes[1], [&] { return s.bridge->Delivered(); });
                g_figures.allocations += g_allocations.load(std::memory_order_relaxed) - allocsBefore;
            } else {
                ns[2] =
                    TimedDrain(kHalfChannel, *s.half, quotes[2], [&] { return s.halfBridge->Delivered(); });
            }
        }
        ++iteration;
        if (quotes[0] != kRingQuotes || quotes[1] != kRingQuotes || quotes[2] != kRingQuotes / 2) {
            state.SkipWithError("quotes not all delivered, or the half-wanted stream not halved");
            break;
        }
        state.SetIterationTime(ns[1] * static_cast<double>(quotes[1]) / 1e9);
        g_figures.quotes += quotes[1];
        g_figures.adapterNs.push_back(ns[1]);
        g_figures.libraryNs.push_back(ns[0]);
        g_figures.addedNs.push_back(ns[1] - ns[0]);
        const double halfPerRecord =
            ns[2] * static_cast<double>(quotes[2]) / static_cast<double>(kRingQuotes);
        g_figures.halfNs.push_back(halfPerRecord);
        g_figures.halfAddedNs.push_back(halfPerRecord - ns[0]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(g_figures.quotes));
    state.counters["adapter_ns_per_quote"] = Median(g_figures.adapterNs);
    state.counters["library_ns_per_quote"] = Median(g_figures.libraryNs);
    state.counters["added_ns_per_quote"] = Median(g_figures.addedNs);
    state.counters["half_wanted_ns_per_record"] = Median(g_figures.halfNs);
    state.counters["allocs_per_quote"] = g_figures.quotes != 0 ? static_cast<double>(g_figures.allocations) /
                                                                     static_cast<double>(g_figures.quotes)
                                                               : 0;
}

// The callbacks alone, on the same records in memory: the library's trivial
// sink against the adapter's bridge (filter, conversion, the application's
// trivial sink), each pass over all records timed, alternating.
struct CallbackFigures {
    std::vector<double> adapterNs, libraryNs, addedNs;
} g_callbackFigures;

void BM_CallbackAlone(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("start-up failed");
    std::vector<VexoShfeMdType> records(kRingQuotes);
    for (size_t i = 0; i < kRingQuotes; ++i) {
        std::memcpy(&records[i], Messages()[i].data() + DMA_UDP_RECORD_OFFSET, sizeof(VexoShfeMdType));
    }
    CVexoShfeMdSpi* library = &s.librarySink;
    CVexoShfeMdSpi* adapter = s.bridge.get();
    benchmark::DoNotOptimize(library);
    benchmark::DoNotOptimize(adapter);
    const auto pass = [&](CVexoShfeMdSpi* spi) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const VexoShfeMdType& md : records) spi->OnMarketData(md);
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(t1 - t0).count() * 1e9 / static_cast<double>(records.size());
    };
    uint64_t iteration = 0;
    for (auto _ : state) {
        double lib, ada;
        if (iteration++ % 2 == 0) {
            lib = pass(library);
            ada = pass(adapter);
        } else {
            ada = pass(adapter);
            lib = pass(library);
        }
        state.SetIterationTime(ada * static_cast<double>(records.size()) / 1e9);
        g_callbackFigures.libraryNs.push_back(lib);
        g_callbackFigures.adapterNs.push_back(ada);
        g_callbackFigures.addedNs.push_back(ada - lib);
    }
    state.counters["adapter_ns_per_quote"] = Median(g_callbackFigures.adapterNs);
    state.counters["library_ns_per_quote"] = Median(g_callbackFigures.libraryNs);
    state.counters["added_ns_per_quote"] = Median(g_callbackFigures.addedNs);
}

BENCHMARK(BM_AdapterPerDeliveredQuote)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_CallbackAlone)->UseManualTime()->MinTime(0.5);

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
        Messages();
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
    const double allocs = g_figures.quotes != 0 ? static_cast<double>(g_figures.allocations) /
                                                      static_cast<double>(g_figures.quotes)
                                                : -1;
    std::printf(
        "\ndepth adapter, ns per delivered quote (medians over iterations of %zu quotes, each paired with "
        "the "
        "library's callback)\n  adapter %.1f ns/quote, library callback %.1f ns/quote, added %.1f ns/quote "
        "(target <= 40), allocations/quote %.4f (target 0)\n",
        kRingQuotes, Median(g_figures.adapterNs), Median(g_figures.libraryNs), Median(g_figures.addedNs),
        allocs);
    std::printf(
        "  fastest iterations: adapter %.1f ns/quote, library callback %.1f ns/quote, added %.1f ns/quote\n",
        Best(g_figures.adapterNs), Best(g_figures.libraryNs),
        Best(g_figures.adapterNs) - Best(g_figures.libraryNs));
    std::printf(
        "half the instruments wanted, per record received (half delivered, half refused)\n  adapter %.1f "
        "ns/record, library callback %.1f ns/record, added %.1f ns/record\n",
        Median(g_figures.halfNs), Median(g_figures.libraryNs), Median(g_figures.halfAddedNs));
    std::printf(
        "callbacks alone, same records in memory\n  adapter %.1f ns/quote, library callback %.1f ns/quote, "
        "added "
        "%.1f ns/quote (target <= 40)\n",
        Median(g_callbackFigures.adapterNs), Median(g_callbackFigures.libraryNs),
        Median(g_callbackFigures.addedNs));
    std::printf(
        "  fastest passes: adapter %.1f ns/quote, library callback %.1f ns/quote, added %.1f ns/quote\n",
        Best(g_callbackFigures.adapterNs), Best(g_callbackFigures.libraryNs),
        Best(g_callbackFigures.adapterNs) - Best(g_callbackFigures.libraryNs));
    TheSetup().Close();
    return 0;
}
