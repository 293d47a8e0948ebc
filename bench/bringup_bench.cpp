// Host CPU cost of one whole bring-up of the managing channel against the
// in-process simulated card, on a virtual clock (so the 3-second sample and
// the 6-second memory wait cost no waiting), for a realistic universe and for
// full contract tables; its register-access count, checked against the count
// the bring-up's procedure implies; and the cost per register access beside
// a raw loop of accesses through the hardware C API in the same run.
//
// Counters per benchmark:
//   cpu_ms          process CPU time of one bring-up (VexoStart), mean
//   accesses        register accesses of one bring-up, as the card counted them
//   expected        the same, from the formula below
//   ns_per_access   cpu time / accesses
//   raw_ns          one access of the raw loop (lock, write, unlock), same run
//   ratio           ns_per_access / raw_ns (target: at most 2)
//   raw_nolock_ns   the raw loop without the core lock, for reference
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "common/FpgaStructCommon.h"
#include "include/Clock.h"
#include "interface/VexoShfeMdApi.h"
#include "platform/enyx_hw.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"

namespace {

// Register accesses of one start-up bring-up on the managing channel whose
// configuration enables the 2ps feeds of SHFE and INE (the 4ps feeds cannot be
// enabled) and gives channel 0 the list "all" with options, every other
// channel an empty list. S and I are the SHFE and INE row counts (highest
// instrument number + 1), P the packet-number fields of the two snapshots
// that the decoder visits, F the enabled feeds (2):
//
//   2                      start-up: COMPILE_DATE, COMPILE_VER
// + 11                     two samples of five counters, CONFIG_CRC
// + 57                     card initialisation: reset, mask, HBM2_STATUS, snapshot
//                          phase, counts, detect intervals, route (1 + 32), groups (16)
// + P + F + 1              packet numbers, per-feed counts, end of snapshot phase
// + 128 * (2*16384 + 2*4096)  the four contract tables, data + address per word
// + 3 + 1 + 2              version check, CONFIG_CRC, counts of the static file
// + 16 * (2 + 130 * (2S + 2I))  per channel: counts, then every row in use of the
//                          four tables read (64 x 2) and its word 0 rewritten (2)
// + 6 * (S + I)            channel 0 subscribes every row of the two enabled feeds
// + 8 + 10                 limits and modes, end-of-table markers, logical start
uint64_t ExpectedAccesses(uint64_t S, uint64_t I, uint64_t P, uint64_t F) {
    return 2 + 11 + 57 + P + F + 1 + 128ull * (2 * SHFE_MAX_CNT + 2 * INE_MAX_CNT) + 3 + 1 + 2 +
           16 * (2 + 130 * (2 * S + 2 * I)) + 6 * (S + I) + 8 + 10;
}

double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Packet-number fields (0x1004) of one feed's snapshot stream that the
// decoder visits: its walk stops at offset `length` of a message (the
// header's value, not length + 8), so a field in a message's last 8 bytes is
// not decoded and writes nothing.
uint64_t PacketNumberFields(const std::vector<uint8_t>& stream) {
    uint64_t fields = 0;
    size_t at = 0;
    while (at + sizeof(mdqp_t) <= stream.size()) {
        mdqp_t header;
        memcpy(&header, &stream[at], sizeof header);
        for (size_t off = sizeof header;
             off < header.length && at + off + sizeof(field_t) <= stream.size();) {
            field_t field;
            memcpy(&field, &stream[at + off], sizeof field);
            if (field.field_id == FIELD_ID_PACKET_NO) ++fields;
            off += sizeof field + field.field_size;
        }
        at += sizeof header + header.length;
    }
    return fields;
}

uint64_t RowCount(const vexosim::Universe& universe, EMDQPDataType feed) {
    int32_t highest = -1;
    for (const vexosim::Instrument* inst : universe.ForFeed(feed)) highest = std::max(highest, inst->inst_no);
    return static_cast<uint64_t>(highest + 1);
}

// Every row of every feed in use: the template instruments of the built-in
// universe repeated under new ids and numbers.
vexosim::Universe FullUniverse() {
    const vexosim::Universe builtIn = vexosim::Universe::BuiltIn();
    vexosim::Universe full;
    for (EMDQPDataType feed : {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS}) {
        std::vector<const vexosim::Instrument*> templates;
        for (const vexosim::Instrument* inst : builtIn.ForFeed(feed)) {
            // Futures with plain ids, so that every copy passes the price check as its template does.
            if (inst->product_class == '1' && inst->inst_id.find("TAS") == std::string::npos) {
                templates.push_back(inst);
            }
        }
        if (templates.empty()) continue;
        const int32_t rows = (feed == SHFE_2PS || feed == SHFE_4PS) ? SHFE_MAX_CNT : INE_MAX_CNT;
        for (int32_t row = 0; row < rows; ++row) {
            vexosim::Instrument inst = *templates[static_cast<size_t>(row) % templates.size()];
            char id[16];
            snprintf(id, sizeof id, "%c%c%05d", feed < INE_2PS ? 's' : 'e', feed % 2 == 0 ? 'a' : 'b', row);
            inst.inst_id = id;
            inst.inst_no = row;
            inst.feed = feed;
            full.instruments.push_back(inst);
        }
    }
    return full;
}

class ScopedVirtualClock {
  public:
    // A coarser read step than the tests' keeps the memory wait's drain loop
    // (6 virtual seconds of polls) from dominating what is measured here.
    explicit ScopedVirtualClock(int64_t stepNs) : m_clock(1777000000LL * 1000000000LL, stepNs) {
        vexo::SetClock(&m_clock);
        vexosim::SetClock(&m_clock);
    }
    ~ScopedVirtualClock() {
        vexo::SetClock(nullptr);
        vexosim::SetClock(nullptr);
    }

  private:
    vexo::VirtualClock m_clock;
};

std::string MakeWorkDir() {
    char tmpl[] = "/tmp/vexo_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir != nullptr ? dir : "/tmp";
}

std::string WriteConfig(const std::string& dir) {
    const std::string path = dir + "/manager.ini";
    std::ofstream out(path, std::ios::trunc);
    out << "[config]\n"
           "device = xilinx0:0\n"
           "log_level = 3\n"
           "log_path = "
        << dir
        << "\n"
           "shfe2ps = enabled\n"
           "ine2ps = enabled\n"
           "DSTMAC = 00:1b:21:aa:bb:01\nDSTIP = 10.0.0.1\nDSTPORT = 33022\n"
           "SRCMAC = 02:00:00:00:00:10\nSRCIP = 10.0.0.100\nSRCPORT = 50000\nTARGETROUTE = 1\n"
           "wait_snap_timeout = 60\n"
           "\n[channel0]\ninsts = all\noptions = recv\n";
    return path;
}

// The raw baseline: the contract-table store pattern (data, then address)
// through the C API on the simulated register file, each access under the
// core lock as the library takes it (or, for reference, without it).
// Returns ns per access.
double RawAccessNs(uint64_t accesses, bool locked) {
    enyx_hw_filter* filter = enyx_hw_filter_create();
    enyx_hw_filter_set_index(filter, 0);
    enyx_hw_accelerator_descriptor* accDesc[1] = {nullptr};
    if (enyx_hw_enumerate_accelerators(filter, accDesc, 1) != 1) return 0;
    enyx_hw_filter_destroy(filter);
    enyx_hw_accelerator* acc = enyx_hw_accelerator_get(accDesc[0]);
    enyx_hw_free_accelerator_descriptors(accDesc, 1);
    enyx_hw_filter* mmioFilter = enyx_hw_filter_create();
    enyx_hw_filter_set_index(mmioFilter, 0);
    enyx_hw_mmio_descriptor* mmioDesc[1] = {nullptr};
    if (enyx_hw_accelerator_enumerate_mmios(acc, mmioFilter, mmioDesc, 1) != 1) return 0;
    enyx_hw_filter_destroy(mmioFilter);
    enyx_hw_mmio* mmio = enyx_hw_mmio_create(mmioDesc[0]);
    enyx_hw_free_mmio_descriptors(mmioDesc, 1);
    enyx_hw_core_tree* tree = enyx_hw_enumerate_cores(mmio);
    enyx_hw_core* core = nullptr;
    if (enyx_hw_core_enumerate(enyx_hw_core_tree_get_root(tree), CORE_ID, &core, 1) != 1) return 0;

    const enyx_hw_register_description data = {uint64_t{SHFE_2PS_WRITE_DATA} * 4, 0, 32};
    const enyx_hw_register_description addr = {uint64_t{SHFE_2PS_WRITE_ADDR} * 4, 0, 32};
    const uint32_t words = static_cast<uint32_t>(SHFE_MAX_CNT) * 64;
    const uint64_t pairs = accesses / 2;
    const double start = ProcessCpuSeconds();
    for (uint64_t i = 0; i < pairs; ++i) {
        const uint32_t word = static_cast<uint32_t>(i % words);
        if (locked) enyx_hw_core_lock(core);
        enyx_hw_write(core, &data, word);
        if (locked) enyx_hw_core_unlock(core);
        if (locked) enyx_hw_core_lock(core);
        enyx_hw_write(core, &addr, word);
        if (locked) enyx_hw_core_unlock(core);
    }
    const double seconds = ProcessCpuSeconds() - start;
    enyx_hw_mmio_destroy(mmio);
    enyx_hw_destroy_tree(tree);
    return seconds * 1e9 / static_cast<double>(pairs * 2);
}

void BringUp(benchmark::State& state, const vexosim::Universe& universe) {
    const std::string dir = MakeWorkDir();
    const std::string config = WriteConfig(dir);
    CCommonLog::GetInstance().ResetForTest();
    ScopedVirtualClock clock(100000);

    vexosim::Card& card = vexosim::GetCard(0);
    vexosim::CardOptions options;
    card.Configure(options);
    card.SetUniverse(universe);

    const uint64_t S = RowCount(universe, SHFE_2PS);
    const uint64_t I = RowCount(universe, INE_2PS);
    uint64_t P = 0;
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        P += PacketNumberFields(
            vexosim::EncodeSnapshot(universe, feed, options.topic_id[feed], options.snapshot[feed]));
    }
    const uint64_t expected = ExpectedAccesses(S, I, P, 2);

    double cpu = 0;
    uint64_t accesses = 0;
    for (auto _ : state) {
        card.PowerCycle();
        CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
        const uint64_t before = card.RegisterAccessCount();
        const double start = ProcessCpuSeconds();
        const int32_t started = api.VexoStart(config.c_str());
        const double seconds = ProcessCpuSeconds() - start;
        accesses = card.RegisterAccessCount() - before;
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        if (started != 0) {
            state.SkipWithError("bring-up failed");
            break;
        }
        if (accesses != expected) {
            state.SkipWithError(
                ("register accesses " + std::to_string(accesses) + ", formula " + std::to_string(expected))
                    .c_str());
            break;
        }
        state.SetIterationTime(seconds);
        cpu += seconds;
    }
    if (state.iterations() == 0 || accesses != expected) return;

    const double perBringUp = cpu / static_cast<double>(state.iterations());
    const double nsPerAccess = perBringUp * 1e9 / static_cast<double>(accesses);
    const double rawNs = RawAccessNs(accesses, true);
    const double rawNoLockNs = RawAccessNs(std::min<uint64_t>(accesses, 20000000), false);
    state.counters["cpu_ms"] = perBringUp * 1e3;
    state.counters["accesses"] = static_cast<double>(accesses);
    state.counters["expected"] = static_cast<double>(expected);
    state.counters["ns_per_access"] = nsPerAccess;
    state.counters["raw_ns"] = rawNs;
    state.counters["ratio"] = rawNs > 0 ? nsPerAccess / rawNs : 0;
    state.counters["raw_nolock_ns"] = rawNoLockNs;
    CCommonLog::GetInstance().ResetForTest();
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

void BM_BringUpRealisticUniverse(benchmark::State& state) { BringUp(state, vexosim::Universe::BuiltIn()); }
void BM_BringUpFullTables(benchmark::State& state) { BringUp(state, FullUniverse()); }

BENCHMARK(BM_BringUpRealisticUniverse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BringUpFullTables)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
