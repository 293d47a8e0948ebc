// Bytes per second of the CRC-32C paths: the one-byte loop, the sliced path
// that calculate_crc32c takes from 4 bytes on, and crc32_iscsi from ISA-L as
// the independent baseline, all over the same buffers in the same run.
//
// ISA-L is looked up at run time (dlopen), so the benchmark needs nothing
// linked beyond the library; without it that baseline reports an error and
// the other figures still come out.

#include "public/crc/Crc32.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#if __has_include(<isa-l/crc.h>) && __has_include(<dlfcn.h>)
#include <dlfcn.h>
#include <isa-l/crc.h>
#define VEXO_BENCH_ISAL 1
#endif

namespace {

// Sizes from a small record to a large configuration file; the buffer starts
// one byte past a word boundary so that the lead-in loop runs as it does on
// arbitrary input.
constexpr int64_t kMinSize = 64;
constexpr int64_t kMaxSize = 1 << 16;

const uint8_t* Input() {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(static_cast<size_t>(kMaxSize) + 8);
        uint32_t state = 0x9E3779B9u;
        for (uint8_t& x : b) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<uint8_t>(state >> 24);
        }
        return b;
    }();
    return bytes.data() + 1;
}

void BM_OneBytePath(benchmark::State& state) {
    const int64_t size = state.range(0);
    const uint8_t* data = Input();
    uint32_t crc = 0;
    for (auto _ : state) {
        CCrc32::singletable_crc32c(crc, data, static_cast<int32_t>(size));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_OneBytePath)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);

void BM_SlicedPath(benchmark::State& state) {
    const int64_t size = state.range(0);
    const uint8_t* data = Input();
    uint32_t crc = 0;
    for (auto _ : state) {
        CCrc32::calculate_crc32c(crc, data, static_cast<int32_t>(size));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SlicedPath)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);

#ifdef VEXO_BENCH_ISAL
// Only the declaration is used, for the type; the symbol comes from dlsym.
using IscsiFn = decltype(&crc32_iscsi);

IscsiFn LoadIscsi() {
    void* handle = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        handle = dlopen("libisal.so", RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        return nullptr;
    }
    // Kept loaded for the life of the process.
    return reinterpret_cast<IscsiFn>(dlsym(handle, "crc32_iscsi"));
}

void BM_IsalIscsi(benchmark::State& state) {
    static const IscsiFn iscsi = LoadIscsi();
    if (iscsi == nullptr) {
        state.SkipWithError("libisal not found at run time");
        return;
    }
    const int64_t size = state.range(0);
    unsigned char* data = const_cast<unsigned char*>(Input());
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = iscsi(data, static_cast<int>(size), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_IsalIscsi)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
#endif

}  // namespace

BENCHMARK_MAIN();
