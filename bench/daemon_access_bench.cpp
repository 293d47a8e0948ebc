// Cost of one register access (lock, access, unlock through the hardware C
// API) on a card served by a daemon, beside the same loop on an in-process
// card in the same run: writes (posted: the daemon applies them behind the
// host) and reads (a round trip each). The daemon here is this process's own CardDaemon:
// its server thread answers through the shared-memory segment exactly as a
// vexo-card-sim process would (the same slots, the same waits), so the
// figure is that of the crossing, not of a process switch.
//
// Counters:
//   ns_per_access   wall time of one access, mean over the run
//   failed          accesses that failed (must be 0)
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/FpgaRegisterCommon.h"
#include "common/FpgaStructCommon.h"
#include "platform/enyx_hw.h"
#include "sim/Daemon.h"
#include "sim/SimControl.h"

namespace {

constexpr int kCard = 3;

// The market-data core of `index`, opened as the library opens it; null on failure.
enyx_hw_core* OpenCore(int index, enyx_hw_mmio*& mmio, enyx_hw_core_tree*& tree) {
    enyx_hw_filter* filter = enyx_hw_filter_create();
    enyx_hw_filter_set_index(filter, static_cast<uint64_t>(index));
    enyx_hw_accelerator_descriptor* accDesc[1] = {nullptr};
    const ssize_t found = enyx_hw_enumerate_accelerators(filter, accDesc, 1);
    enyx_hw_filter_destroy(filter);
    if (found != 1) return nullptr;
    enyx_hw_accelerator* acc = enyx_hw_accelerator_get(accDesc[0]);
    enyx_hw_free_accelerator_descriptors(accDesc, 1);
    enyx_hw_mmio_descriptor* mmioDesc[1] = {nullptr};
    if (acc == nullptr || enyx_hw_accelerator_enumerate_mmios(acc, nullptr, mmioDesc, 1) != 1) return nullptr;
    mmio = enyx_hw_mmio_create(mmioDesc[0]);
    enyx_hw_free_mmio_descriptors(mmioDesc, 1);
    tree = enyx_hw_enumerate_cores(mmio);
    enyx_hw_core* core = nullptr;
    if (enyx_hw_core_enumerate(enyx_hw_core_tree_get_root(tree), CORE_ID, &core, 1) != 1) return nullptr;
    return core;
}

// Writes contract words (data then address) as a bring-up does, or reads
// one back.
void Accesses(benchmark::State& state, const char* what, bool reads) {
    enyx_hw_mmio* mmio = nullptr;
    enyx_hw_core_tree* tree = nullptr;
    enyx_hw_core* core = OpenCore(kCard, mmio, tree);
    if (core == nullptr) {
        state.SkipWithError("cannot open the card's core");
        return;
    }
    const enyx_hw_register_description data = {uint64_t{SHFE_2PS_WRITE_DATA} * 4, 0, 32};
    const enyx_hw_register_description addr = {uint64_t{SHFE_2PS_WRITE_ADDR} * 4, 0, 32};
    const uint32_t words = static_cast<uint32_t>(SHFE_MAX_CNT) * 64;
    uint64_t n = 0, failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint32_t word = static_cast<uint32_t>(n++ % words);
        const enyx_hw_register_description& reg = (n & 1) != 0 ? data : addr;
        if (enyx_hw_core_lock(core) != 0) {
            ++failed;
            continue;
        }
        uint64_t value = 0;
        if ((reads ? enyx_hw_read(core, &data, &value) : enyx_hw_write(core, &reg, word)) != 0) ++failed;
        enyx_hw_core_unlock(core);
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ns_per_access"] = n != 0 ? ns / static_cast<double>(n) : 0;
    state.counters["failed"] = static_cast<double>(failed);
    state.SetLabel(what);
    enyx_hw_destroy_tree(tree);
    enyx_hw_mmio_destroy(mmio);
}

void BM_InProcess(benchmark::State& state) {
    vexosim::ResetCards();
    Accesses(state, state.range(0) != 0 ? "in-process card, reads" : "in-process card, writes",
             state.range(0) != 0);
    vexosim::ResetCards();
}

void BM_DaemonServed(benchmark::State& state) {
    vexosim::ResetCards();
    vexosim::DaemonSettings settings;
    settings.accelerator_index = kCard;
    settings.universe = vexosim::Universe::BuiltIn();
    std::string error;
    std::unique_ptr<vexosim::CardDaemon> daemon = vexosim::CardDaemon::Start(settings, error);
    if (daemon == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (vexosim::GetCard(kCard).DaemonPid() == 0) {
        state.SkipWithError("the daemon's card was not attached");
        return;
    }
    Accesses(state, state.range(0) != 0 ? "daemon-served card, reads" : "daemon-served card, writes",
             state.range(0) != 0);
    vexosim::ResetCards();
    daemon->Stop();
}

}  // namespace

BENCHMARK(BM_InProcess)->Arg(0)->Arg(1)->Iterations(2000000);
BENCHMARK(BM_DaemonServed)->Arg(0)->Arg(1)->Iterations(2000000);

BENCHMARK_MAIN();
