// The outage of a re-initialisation on a card whose register accesses cost
// what a bus round trip costs: the time from a re-initialising event (lost
// packets) on the managing channel to the first quote on a second channel,
// on the virtual clock, broken down by phase, with fast_subscribe off (the
// pass-by-pass subscription writes) and on. The simulated card charges each
// register read and write its configured cost to the virtual clock, so the
// figures are what the access pattern implies, not what this host's CPU does.
//
// Phases, told apart by the register accesses themselves (this program
// interposes the two access calls of the hardware C API):
//   reset   the event's handling, the card reset and the memory wait (the
//           stream is drained for 6 s before the memory status is read),
//           up to the opening of the snapshot phase
//   snap    the snapshot, up to the first contract-table write
//   tables  the contract-table load
//   unsub   the unsubscribe passes (with the key: the one read of each row's
//           subscription word)
//   subs    the subscriptions (with the key: the write-back of changed words)
//   rest    version check, fingerprint, static-information file, limits,
//           modes, end-of-table marks, logical start, and the wait for the
//           second channel's first quote
// Every phase's time is checked against its access counts times the costs:
// `other` is what is not register time (sleeps, polls, the clock's own
// steps); for the register-bound phases it must stay within 1 ms.
//
// One summary line per case:
//   reinit <universe> read=<ns> literal=<s> fast=<s>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/QuietStdout.h"
#include "common/FpgaRegisterCommon.h"
#include "common/FpgaStructCommon.h"
#include "include/Clock.h"
#include "interface/VexoShfeMdApi.h"
#include "platform/enyx_hw.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

// What each reading of the virtual clock moves it: coarse enough that the
// memory wait's 6 s of polls take little CPU, fine enough for the snapshot.
const int64_t kClockStepNs = 10000;
const uint32_t kWriteNs = 100;

enum Phase { RESET, SNAP, TABLES, UNSUB, SUBS, REST, PHASES };
const char* const kPhaseNames[PHASES] = {"reset", "snap", "tables", "unsub", "subs", "rest"};

struct PhaseFigures {
    int64_t ns[PHASES] = {};
    uint64_t reads[PHASES] = {};
    uint64_t writes[PHASES] = {};
    int64_t outageNs = 0;
};

// ---- the interposed register accesses ------------------------------------------

bool IsTableWrite(uint32_t reg) {
    for (const ContractTableRegs& regs : CONTRACT_TABLE_REGS) {
        if (reg == regs.writeData || reg == regs.writeAddr) return true;
    }
    return false;
}
bool IsReadAddr(uint32_t reg) {
    for (const ContractTableRegs& regs : CONTRACT_TABLE_REGS) {
        if (reg == regs.readAddr) return true;
    }
    return false;
}
bool IsWriteData(uint32_t reg) {
    for (const ContractTableRegs& regs : CONTRACT_TABLE_REGS) {
        if (reg == regs.writeData) return true;
    }
    return false;
}

// Sorts each access of one re-initialisation into its phase. Single-threaded:
// the bring-up runs on the bench's thread.
class PhaseTracker {
  public:
    void Start(vexo::VirtualClock* clock, uint32_t readNs, bool fast) {
        m_clock = clock;
        m_readNs = readNs;
        m_fast = fast;
        m_figures = PhaseFigures();
        m_phase = RESET;
        m_startNs = Now();
        m_lastNs = m_startNs;
        m_lastReadAddr = 0;
        m_prevWasWord0Read = false;
        m_pendingWord0Ns = 0;
        m_logicalStart = false;
        m_staleQuotes = 0;
        m_active = true;
    }
    void Stop() {
        // The wait for the first quote belongs to the rest.
        const int64_t now = Now();
        m_figures.ns[REST] += now - m_lastNs;
        m_figures.outageNs = now - m_startNs;
        m_active = false;
    }
    bool Active() const { return m_active; }
    bool LogicalStart() const { return m_logicalStart; }
    size_t StaleQuotes() const { return m_staleQuotes; }
    const PhaseFigures& Figures() const { return m_figures; }

    // The clock as it stands; reading it moves it a step, taken back here.
    int64_t Now() {
        const int64_t now = m_clock->MonotonicNs() - kClockStepNs;
        m_clock->Advance(-kClockStepNs);
        return now;
    }

    void Access(uint32_t reg, bool write, uint64_t value) {
        if (!m_active) return;
        const int64_t now = Now();
        const int64_t cost = write ? kWriteNs : m_readNs;
        const Phase before = m_phase;
        const Phase phase = Classify(reg, write, value);
        // The time before the access belongs to the phase that was running;
        // the access itself to its own.
        m_figures.ns[before] += now - m_lastNs - cost;
        m_figures.ns[phase] += cost;
        (write ? m_figures.writes : m_figures.reads)[phase] += 1;
        m_lastNs = now;
    }

  private:
    Phase Classify(uint32_t reg, bool write, uint64_t value) {
        switch (m_phase) {
            case RESET:
                // The memory wait ends with the opening of the snapshot phase.
                if (write && reg == GLOBAL_DMA_DIRECT && value == GLOBAL_DMA_DIRECT_SNAPSHOT) m_phase = SNAP;
                return m_phase;
            case SNAP:
                if (write && IsTableWrite(reg)) m_phase = TABLES;
                return m_phase;
            case TABLES:
                if (write && IsTableWrite(reg)) return TABLES;
                m_phase = REST;
                return REST;
            case REST:
                if (write && IsReadAddr(reg)) {
                    m_phase = UNSUB;
                    return Track(reg, write, value);
                }
                if (write && (reg == LOGICAL_START_2PS || reg == LOGICAL_START_4PS) && !m_logicalStart) {
                    m_logicalStart = true;
                    // Quotes from before the reset still wait in channel 1's ring.
                    m_staleQuotes = vexosim::GetCard(0).PendingA2c(1);
                }
                return REST;
            case UNSUB:
            case SUBS:
                if (write && reg == SHFE_2PS_MAX_INST_NO) {
                    m_phase = REST;
                    return REST;
                }
                if (!write && (reg == SHFE_INST_CNT || reg == INE_INST_CNT)) m_phase = UNSUB;
                return Track(reg, write, value);
            default:
                return REST;
        }
    }

    // Inside the subscription step. Pass by pass, a row read word by word is
    // an unsubscribe; a subscription reads word 0 and writes at once, so the
    // word-0 read that a data write follows moves to the subscriptions. With
    // the key, the first write ends the reading of the words.
    Phase Track(uint32_t reg, bool write, uint64_t value) {
        const bool word0ReadDone = m_prevWasWord0Read;
        m_prevWasWord0Read = false;
        if (write && IsReadAddr(reg)) m_lastReadAddr = static_cast<uint32_t>(value);
        if (m_phase == UNSUB && write && IsWriteData(reg)) {
            if (m_fast) {
                m_phase = SUBS;
            } else if (word0ReadDone) {
                m_phase = SUBS;
                // The address write and the read of word 0 were the subscription's.
                m_figures.ns[UNSUB] -= m_pendingWord0Ns;
                m_figures.ns[SUBS] += m_pendingWord0Ns;
                m_figures.writes[UNSUB] -= 1;
                m_figures.reads[UNSUB] -= 1;
                m_figures.writes[SUBS] += 1;
                m_figures.reads[SUBS] += 1;
            }
        }
        if (!write && !IsReadAddr(reg) && m_lastReadAddr % 64 == 0 && reg != SHFE_INST_CNT &&
            reg != INE_INST_CNT) {
            m_prevWasWord0Read = true;
            m_pendingWord0Ns = kWriteNs + m_readNs;
        }
        return m_phase;
    }

    vexo::VirtualClock* m_clock = nullptr;
    uint32_t m_readNs = 0;
    bool m_fast = false;
    bool m_active = false;
    bool m_logicalStart = false;
    size_t m_staleQuotes = 0;
    Phase m_phase = RESET;
    int64_t m_startNs = 0;
    int64_t m_lastNs = 0;
    uint32_t m_lastReadAddr = 0;
    bool m_prevWasWord0Read = false;
    int64_t m_pendingWord0Ns = 0;
    PhaseFigures m_figures;
};

PhaseTracker g_tracker;

template <typename Fn>
Fn Next(const char* name) {
    void* sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) abort();
    return reinterpret_cast<Fn>(sym);
}

}  // namespace

// The library's register accesses come here first.
extern "C" int enyx_hw_write(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t value) {
    static const auto next =
        Next<int (*)(enyx_hw_core*, const enyx_hw_register_description*, uint64_t)>("enyx_hw_write");
    const int rc = next(core, reg, value);
    if (rc == 0 && reg != nullptr) g_tracker.Access(static_cast<uint32_t>(reg->byte_offset / 4), true, value);
    return rc;
}

extern "C" int enyx_hw_read(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t* value) {
    static const auto next =
        Next<int (*)(enyx_hw_core*, const enyx_hw_register_description*, uint64_t*)>("enyx_hw_read");
    const int rc = next(core, reg, value);
    if (rc == 0 && reg != nullptr && value != nullptr) {
        g_tracker.Access(static_cast<uint32_t>(reg->byte_offset / 4), false, *value);
    }
    return rc;
}

namespace {

// ---- universes ---------------------------------------------------------------------

// Every row of every feed in use: the built-in universe's plain futures
// repeated under new ids and numbers, so that every copy passes the price
// check as its template does.
vexosim::Universe FullUniverse() {
    const vexosim::Universe builtIn = vexosim::Universe::BuiltIn();
    vexosim::Universe full;
    for (EMDQPDataType feed : {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS}) {
        std::vector<const vexosim::Instrument*> templates;
        for (const vexosim::Instrument* inst : builtIn.ForFeed(feed)) {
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

// ---- one re-initialisation -------------------------------------------------------------

class FirstQuote : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType&) override {
        ++quotes;
        if (armed && quotes == skip + 1) {
            g_tracker.Stop();
            armed = false;
        }
    }
    uint64_t quotes = 0;
    uint64_t skip = 0;  // quotes from before the re-initialisation still in the ring
    bool armed = false;
};

std::string MakeWorkDir() {
    char tmpl[] = "/tmp/vexo_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir != nullptr ? dir : "/tmp";
}

std::string WriteConfig(const std::string& dir, int channel) {
    const std::string path = dir + "/channel" + std::to_string(channel) + ".ini";
    std::ofstream out(path, std::ios::trunc);
    out << "[config]\ndevice = xilinx0:" << channel << "\nlog_level = 3\nlog_path = " << dir << "\n";
    if (channel == 0) {
        out << "shfe2ps = enabled\nine2ps = enabled\n"
               "DSTMAC = 00:1b:21:aa:bb:01\nDSTIP = 10.0.0.1\nDSTPORT = 33022\n"
               "SRCMAC = 02:00:00:00:00:10\nSRCIP = 10.0.0.100\nSRCPORT = 50000\nTARGETROUTE = 1\n"
               "wait_snap_timeout = 60\n"
            << "fast_subscribe = 1\n"
            << "\n[channel1]\ninsts = all\noptions = recv\n";
    }
    return path;
}

// Brings the card up with the managing channel and channel 1 (no access
// costs: the start-up is not measured), then sets the costs, raises the
// event and measures until channel 1's first quote.
bool Reinitialise(const vexosim::Universe& universe, uint32_t readNs, bool fast, PhaseFigures& figures,
                  std::string& error) {
    // The log copies its lines to standard output; the figures are what this
    // program has to say there.
    vexotest::QuietStdout quiet;
    const std::string dir = MakeWorkDir();
    CCommonLog::GetInstance().ResetForTest();
    vexo::VirtualClock clock(1777000000LL * 1000000000LL, kClockStepNs);
    vexo::SetClock(&clock);
    vexosim::SetClock(&clock);
    vexosim::Card& card = vexosim::GetCard(0);
    vexosim::CardOptions options;
    options.quote_rate = 100000;
    options.poll_batch = 64;
    card.Configure(options);
    card.SetUniverse(universe);
    card.PowerCycle();

    bool ok = true;
    CVexoShfeMdApi& manager = CVexoShfeMdApi::CreateVexoShfeMdApi();
    CVexoShfeMdApi& second = CVexoShfeMdApi::CreateVexoShfeMdApi();
    FirstQuote quotes;
    // The start-up is not measured: it takes the quick way whatever the case,
    // and the case's way is set for the re-initialisation (both leave the same card).
    if (manager.VexoStart(WriteConfig(dir, 0).c_str()) != 0 ||
        second.VexoStart(quotes, WriteConfig(dir, 1).c_str()) != 0) {
        error = "start-up failed";
        ok = false;
    }
    for (int i = 0; ok && i < 100 && quotes.quotes == 0; ++i) {
        clock.Advance(1000000);
        second.VexoRecv();
    }
    if (ok && quotes.quotes == 0) {
        error = "no quote on channel 1 after the start-up";
        ok = false;
    }

    if (ok) {
        static_cast<CVexoShfeMdApiImpl&>(manager).m_u50ConfigInfo.fast_subscribe = fast;
        options.mmio_read_ns = readNs;
        options.mmio_write_ns = kWriteNs;
        card.Configure(options);
        g_tracker.Start(&clock, readNs, fast);
        card.RaiseEvent(0x80, 0, 0, 0, 0);
        // The first call handles the event, the next one brings the card up.
        for (int i = 0; i < 10 && !g_tracker.LogicalStart(); ++i) {
            if (manager.VexoRecv() < 0) break;
        }
        if (!g_tracker.LogicalStart()) {
            error = "the event brought no re-initialisation";
            ok = false;
        }
        quotes.skip = quotes.quotes + g_tracker.StaleQuotes();
        quotes.armed = true;
        for (int i = 0; ok && i < 100000 && g_tracker.Active(); ++i) second.VexoRecv();
        if (ok && g_tracker.Active()) {
            g_tracker.Stop();
            error = "no quote on channel 1 after the re-initialisation";
            ok = false;
        }
        figures = g_tracker.Figures();
    }

    CVexoShfeMdApi::DestroyVexoShfeMdApi(second);
    CVexoShfeMdApi::DestroyVexoShfeMdApi(manager);
    vexosim::ResetCards();
    vexo::SetClock(nullptr);
    vexosim::SetClock(nullptr);
    CCommonLog::GetInstance().ResetForTest();
    (void)!system(("rm -rf '" + dir + "'").c_str());
    return ok;
}

// What is not register time in a phase: its time less its accesses' costs.
int64_t OtherNs(const PhaseFigures& f, int phase, uint32_t readNs) {
    return f.ns[phase] - static_cast<int64_t>(f.reads[phase] * readNs + f.writes[phase] * kWriteNs);
}

int64_t RegisterNs(const PhaseFigures& f, uint32_t readNs) {
    int64_t ns = 0;
    for (int p = 0; p < PHASES; ++p) ns += static_cast<int64_t>(f.reads[p] * readNs + f.writes[p] * kWriteNs);
    return ns;
}

std::vector<std::string> g_summary;

void Report(benchmark::State& state, const char* mode, const PhaseFigures& f, uint32_t readNs) {
    std::string line = std::string("  ") + mode + ":";
    char buf[160];
    for (int p = 0; p < PHASES; ++p) {
        snprintf(buf, sizeof buf, " %s %.3f", kPhaseNames[p], f.ns[p] / 1e9);
        line += buf;
        state.counters[std::string(mode) + "_" + kPhaseNames[p] + "_s"] = f.ns[p] / 1e9;
        state.counters[std::string(mode) + "_" + kPhaseNames[p] + "_reads"] = static_cast<double>(f.reads[p]);
        state.counters[std::string(mode) + "_" + kPhaseNames[p] + "_writes"] =
            static_cast<double>(f.writes[p]);
        state.counters[std::string(mode) + "_" + kPhaseNames[p] + "_other_s"] = OtherNs(f, p, readNs) / 1e9;
    }
    const int64_t registers = RegisterNs(f, readNs);
    const int64_t beyond = f.outageNs - f.ns[RESET] - f.ns[SNAP];
    snprintf(buf, sizeof buf, " | registers %.3f, beyond memory wait and snapshot %.3f", registers / 1e9,
             beyond / 1e9);
    line += buf;
    state.counters[std::string(mode) + "_s"] = f.outageNs / 1e9;
    state.counters[std::string(mode) + "_registers_s"] = registers / 1e9;
    state.counters[std::string(mode) + "_beyond_wait_and_snapshot_s"] = beyond / 1e9;
    printf("%s\n", line.c_str());
}

void BM_Reinit(benchmark::State& state, const char* name, vexosim::Universe (*make)()) {
    const uint32_t readNs = static_cast<uint32_t>(state.range(0));
    const vexosim::Universe universe = make();
    PhaseFigures literal, fast;
    for (auto _ : state) {
        std::string error;
        if (!Reinitialise(universe, readNs, false, literal, error) ||
            !Reinitialise(universe, readNs, true, fast, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(fast.outageNs / 1e9);
    }
    // The register-bound phases are register time, to the clock's steps.
    for (const PhaseFigures* f : {&literal, &fast}) {
        for (int p : {TABLES, UNSUB, SUBS}) {
            const int64_t other = OtherNs(*f, p, readNs);
            if (other < 0 || other > 1000000) {
                state.SkipWithError((std::string(kPhaseNames[p]) + ": " + std::to_string(other) +
                                     " ns beyond its accesses' costs")
                                        .c_str());
                return;
            }
        }
    }
    char line[160];
    snprintf(line, sizeof line, "reinit %s read=%u literal=%.3f fast=%.3f", name, readNs,
             literal.outageNs / 1e9, fast.outageNs / 1e9);
    printf("%s\n", line);
    // On the virtual clock a repetition gives the same line again: kept once.
    if (std::find(g_summary.begin(), g_summary.end(), line) == g_summary.end()) g_summary.push_back(line);
    Report(state, "literal", literal, readNs);
    Report(state, "fast", fast, readNs);
    state.counters["read_ns"] = readNs;
    state.counters["write_ns"] = kWriteNs;
}

vexosim::Universe BuiltInUniverse() { return vexosim::Universe::BuiltIn(); }

BENCHMARK_CAPTURE(BM_Reinit, builtin, "builtin", &BuiltInUniverse)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Reinit, full, "full", &FullUniverse)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\n");
    for (const std::string& line : g_summary) printf("%s\n", line.c_str());
    return 0;
}
