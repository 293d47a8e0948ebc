// vexo-md-dump: starts one channel from a configuration file and prints every
// quote it receives, one line each (or CSV), then a summary. Against the
// simulated card it can also set the card up first: the instrument universe,
// snapshot captures to replay, and the quote rate.
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "include/Clock.h"
#include "interface/VexoShfeMdApi.h"
#include "sim/SimControl.h"

namespace {

struct Options {
    std::string config;
    bool csv = false;
    bool quiet = false;
    long count = -1;
    double seconds = -1;
    int card = 0;
    std::string universe;
    std::vector<std::string> replays;
    double rate = -1;
    double mmio_read_ns = -1;
    double mmio_write_ns = -1;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-md-dump [options] CONFIG.ini\n"
            "\n"
            "Starts the channel that CONFIG.ini names (its [config] device = xilinx<card>:<channel>)\n"
            "and prints each quote as one line. Channel 0 brings the card up first.\n"
            "\n"
            "  --csv              print quotes as CSV (a header line first)\n"
            "  --quiet            print only the summary\n"
            "  --count N          stop after N quotes\n"
            "  --seconds S        stop after S seconds of receiving\n"
            "  --help             this text\n"
            "\n"
            "Simulated card (ignored by a real card):\n"
            "  --sim-card N       accelerator index of the simulated card (default 0)\n"
            "  --sim-universe CSV instruments from a static-information CSV instead of the built-in set\n"
            "  --sim-replay [FEED=]PCAP\n"
            "                     snapshot frames from a capture instead of the encoder; may be given\n"
            "                     once per feed (FEED: shfe2ps, shfe4ps, ine2ps, ine4ps; by default the\n"
            "                     captures go to shfe2ps, ine2ps, shfe4ps, ine4ps in turn). A capture\n"
            "                     written by the library holds every feed's frames and may be given alone.\n"
            "  --sim-rate N       quotes per second the card sends once started (0: as fast as it can)\n"
            "  --sim-mmio-read-ns N, --sim-mmio-write-ns N\n"
            "                     what each register read or write costs, in ns (up to 1000000000),\n"
            "                     spent as a busy wait (default 0)\n");
}

bool ParseFeed(const std::string& name, EMDQPDataType& feed) {
    static const char* names[4] = {"shfe2ps", "shfe4ps", "ine2ps", "ine4ps"};
    for (int i = 0; i < 4; ++i) {
        if (name == names[i]) {
            feed = static_cast<EMDQPDataType>(i);
            return true;
        }
    }
    return false;
}

bool ParseNumber(const char* text, double& out) {
    char* end = nullptr;
    out = strtod(text, &end);
    return end != text && *end == '\0' && out >= 0;
}

int ParseArgs(int argc, char** argv, Options& o) {
    enum { CSV = 1, QUIET, COUNT, SECONDS, HELP, CARD, UNIVERSE, REPLAY, RATE, MMIO_READ, MMIO_WRITE };
    static const option longopts[] = {{"csv", no_argument, nullptr, CSV},
                                      {"quiet", no_argument, nullptr, QUIET},
                                      {"count", required_argument, nullptr, COUNT},
                                      {"seconds", required_argument, nullptr, SECONDS},
                                      {"help", no_argument, nullptr, HELP},
                                      {"sim-card", required_argument, nullptr, CARD},
                                      {"sim-universe", required_argument, nullptr, UNIVERSE},
                                      {"sim-replay", required_argument, nullptr, REPLAY},
                                      {"sim-rate", required_argument, nullptr, RATE},
                                      {"sim-mmio-read-ns", required_argument, nullptr, MMIO_READ},
                                      {"sim-mmio-write-ns", required_argument, nullptr, MMIO_WRITE},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    double v = 0;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case CSV:
                o.csv = true;
                break;
            case QUIET:
                o.quiet = true;
                break;
            case COUNT:
                if (!ParseNumber(optarg, v)) {
                    fprintf(stderr, "vexo-md-dump: --count needs a whole number, not '%s'\n", optarg);
                    return 2;
                }
                o.count = static_cast<long>(v);
                break;
            case SECONDS:
                if (!ParseNumber(optarg, v)) {
                    fprintf(stderr, "vexo-md-dump: --seconds needs a number, not '%s'\n", optarg);
                    return 2;
                }
                o.seconds = v;
                break;
            case HELP:
                Usage(stdout);
                return 1;
            case CARD:
                if (!ParseNumber(optarg, v) || v > 7) {
                    fprintf(stderr, "vexo-md-dump: --sim-card needs 0..7, not '%s'\n", optarg);
                    return 2;
                }
                o.card = static_cast<int>(v);
                break;
            case UNIVERSE:
                o.universe = optarg;
                break;
            case REPLAY:
                o.replays.push_back(optarg);
                break;
            case RATE:
                if (!ParseNumber(optarg, v)) {
                    fprintf(stderr, "vexo-md-dump: --sim-rate needs a number, not '%s'\n", optarg);
                    return 2;
                }
                o.rate = v;
                break;
            case MMIO_READ:
            case MMIO_WRITE:
                if (!ParseNumber(optarg, v) || v > 1e9 ||
                    v != static_cast<double>(static_cast<uint32_t>(v))) {
                    fprintf(stderr,
                            "vexo-md-dump: --%s needs a whole number of ns up to 1000000000, not '%s'\n",
                            c == MMIO_READ ? "sim-mmio-read-ns" : "sim-mmio-write-ns", optarg);
                    return 2;
                }
                (c == MMIO_READ ? o.mmio_read_ns : o.mmio_write_ns) = v;
                break;
            default:
                Usage(stderr);
                return 2;
        }
    }
    if (optind != argc - 1) {
        fprintf(stderr, "vexo-md-dump: exactly one configuration file is needed\n");
        Usage(stderr);
        return 2;
    }
    o.config = argv[optind];
    return 0;
}

// Sets the simulated card up as the options ask. Returns false with a message on bad input.
bool SetUpSimulatedCard(const Options& o) {
    if (o.universe.empty() && o.replays.empty() && o.rate < 0 && o.mmio_read_ns < 0 && o.mmio_write_ns < 0) {
        return true;
    }
    vexosim::Card& card = vexosim::GetCard(o.card);
    if (!o.universe.empty()) {
        vexosim::Universe universe;
        std::string error;
        if (!vexosim::Universe::LoadCsv(o.universe, universe, error)) {
            fprintf(stderr, "vexo-md-dump: --sim-universe %s: %s\n", o.universe.c_str(), error.c_str());
            return false;
        }
        card.SetUniverse(universe);
    }
    if (!o.replays.empty()) {
        static const EMDQPDataType order[4] = {SHFE_2PS, INE_2PS, SHFE_4PS, INE_4PS};
        bool given[4] = {false, false, false, false};
        size_t next = 0;
        for (const std::string& replay : o.replays) {
            std::string path = replay;
            EMDQPDataType feed = SHFE_2PS;
            size_t eq = replay.find('=');
            if (eq != std::string::npos && ParseFeed(replay.substr(0, eq), feed)) {
                path = replay.substr(eq + 1);
            } else {
                while (next < 4 && given[order[next]]) ++next;
                if (next == 4) {
                    fprintf(stderr, "vexo-md-dump: more than four --sim-replay captures\n");
                    return false;
                }
                feed = order[next];
            }
            std::vector<vexosim::Frame> frames;
            std::string error;
            if (!vexosim::ReadPcap(path, frames, error)) {
                fprintf(stderr, "vexo-md-dump: --sim-replay %s: %s\n", path.c_str(), error.c_str());
                return false;
            }
            card.SetReplayFrames(feed, frames);
            given[feed] = true;
        }
        // Only the captures are sent: a feed without one sends no snapshot frames.
        for (int f = 0; f < 4; ++f) {
            if (!given[f]) card.SetReplayFrames(static_cast<EMDQPDataType>(f), {});
        }
    }
    if (o.rate >= 0 || o.mmio_read_ns >= 0 || o.mmio_write_ns >= 0) {
        vexosim::CardOptions options = card.Options();
        if (o.rate >= 0) options.quote_rate = o.rate;
        if (o.mmio_read_ns >= 0) options.mmio_read_ns = static_cast<uint32_t>(o.mmio_read_ns);
        if (o.mmio_write_ns >= 0) options.mmio_write_ns = static_cast<uint32_t>(o.mmio_write_ns);
        card.Configure(options);
    }
    return true;
}

void PrintQuote(const VexoShfeMdType& q, bool csv) {
    char id[17];
    memcpy(id, q.inst_id, 16);
    id[16] = '\0';
    if (csv) {
        printf("%u,%s,%u,%u,%u,%d,%u,%" PRId64 ",%" PRId64 ",%d,%u,%d,%u,%d,%d,%u,%u\n", q.inst_no, id,
               q.update_time, q.update_milli_sec, q.change_no, q.last_px, q.volume, q.turnover,
               q.open_interest, q.bid1_px, q.bid1_vol, q.ask1_px, q.ask1_vol, q.high_price, q.low_price,
               q.max_inst_no, q.last_tick_flag ? 1u : 0u);
    } else {
        printf("#%-5u %-16s t=%u.%03u chg=%u last=%.2f vol=%u bid=%.2fx%u ask=%.2fx%u oi=%" PRId64 "\n",
               q.inst_no, id, q.update_time, q.update_milli_sec, q.change_no, q.last_px / 100.0, q.volume,
               q.bid1_px / 100.0, q.bid1_vol, q.ask1_px / 100.0, q.ask1_vol, q.open_interest);
    }
}

// The factory reports a failed allocation as a reference whose address is
// null; the barrier keeps the compiler from assuming a reference is never null.
template <typename T>
T* AddressOf(T& ref) {
    T* p = &ref;
    __asm__("" : "+r"(p));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int rc = ParseArgs(argc, argv, o);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    if (!SetUpSimulatedCard(o)) return 2;

    CVexoShfeMdApi* lpApi = AddressOf(CVexoShfeMdApi::CreateVexoShfeMdApi());
    if (lpApi == nullptr) {
        fprintf(stderr, "vexo-md-dump: out of memory creating the API object\n");
        return 1;
    }
    CVexoShfeMdApi& api = *lpApi;
    int64_t startNs = vexo::Clock().MonotonicNs();
    int32_t started = api.VexoStart(o.config.c_str());
    if (started != 0) {
        fprintf(stderr, "\nvexo-md-dump: VexoStart(%s) failed with %d; see the log for the reason\n",
                o.config.c_str(), started);
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        return 1;
    }
    fprintf(stderr, "vexo-md-dump: started in %.1f s, receiving\n",
            (vexo::Clock().MonotonicNs() - startNs) / 1e9);
    if (o.csv && !o.quiet) {
        printf(
            "inst_no,inst_id,update_time,update_milli_sec,change_no,last_px,volume,turnover,open_interest,"
            "bid1_px,bid1_vol,ask1_px,ask1_vol,high_price,low_price,max_inst_no,last_tick_flag\n");
    }

    VexoShfeMdType quote;
    memset(&quote, 0, sizeof quote);
    std::set<std::string> instruments;
    long quotes = 0;
    int64_t recvStart = vexo::Clock().MonotonicNs();
    int64_t deadline = o.seconds >= 0 ? recvStart + static_cast<int64_t>(o.seconds * 1e9) : INT64_MAX;
    int32_t last = 0;
    uint32_t polls = 0;
    while (o.count < 0 || quotes < o.count) {
        last = api.VexoRecv(quote);
        if (last < 0) break;
        if (last == 1) {
            ++quotes;
            instruments.insert(std::string(quote.inst_id, strnlen(quote.inst_id, sizeof quote.inst_id)));
            if (!o.quiet) PrintQuote(quote, o.csv);
        }
        // Reading the clock on every poll would dominate an idle loop; every 1024th is enough.
        if ((++polls & 1023) == 0 && vexo::Clock().MonotonicNs() >= deadline) break;
    }
    double elapsed = (vexo::Clock().MonotonicNs() - recvStart) / 1e9;
    fflush(stdout);
    fprintf(stderr, "vexo-md-dump: %ld quotes in %.2f s (%.0f quotes/s), %zu instruments%s\n", quotes,
            elapsed, elapsed > 0 ? quotes / elapsed : 0.0, instruments.size(),
            last < 0 ? ", receiving ended (stop, signal or failed bring-up)" : "");
    api.VexoStop();
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    return last < 0 && quotes == 0 ? 1 : 0;
}
