// vexo-md-bridge: starts the channel that a configuration file names, in
// callback mode, and publishes every quote to NATS under
// <prefix>.<exchange>.<instrument id>, optionally into a JetStream stream.
#include <fcntl.h>
#include <getopt.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/Clock.h"
#include "interface/VexoShfeMdApi.h"
#include "public/config/IniReader.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "src/DeviceKey.h"
#include "tools/nats/BridgeMetrics.h"
#include "tools/ToolVersion.h"
#include "tools/nats/NatsSupport.h"
#include "tools/nats/QuoteBridge.h"

namespace {

// Turns a command line into one bridge run from a card's channel to NATS. ParseArgs fills this
// struct, and main then connects, checks the server's payload limit, prepares the stream if one is
// named, starts the bridge's publisher and last of all the library. Quotes then pass from VexoRecv
// through CBridgeSpi into the bridge's ring, which its own thread empties to the connection.
// Shutdown order matters: receiving ends first, then the bridge drains, and the connection closes
// last because the bridge and the metrics were both given it.
struct Options {
    std::string config;
    std::string url;
    vexobridge::BridgeOptions bridge;
    std::string stream;
    int64_t maxAgeNs = 0;
    // -1 stands for no size limit; ParseArgs accepts 1 or more, so a positive value also shows
    // that the option was given.
    int64_t maxBytes = -1;
    int replicas = 1;
    // Negative means no limit on the wait for a first server.
    double connectWait = -1;
    bool quiet = false;
    // Negative means no limit, which leaves 0 as a real value: with --count 0 the loop in main
    // ends before its first VexoRecv.
    long count = -1;
    double seconds = -1;
    int card = 0;
    // Negative means the option was not given, and main then leaves the simulated card alone; 0 is
    // a real setting, as fast as the card can send.
    double rate = -1;
    std::string metrics;  // --metrics ADDR:PORT
};

// The stream is a parameter because --help prints to standard output as a result, while a usage
// error prints to standard error.
void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-md-bridge CONFIG.ini --nats URL [options]\n"
            "\n"
            "Starts the channel that CONFIG.ini names and publishes every quote to NATS, subject\n"
            "<prefix>.<exchange>.<instrument id> (exchange: shfe or ine). The payload is the 176-byte\n"
            "quote record as the library hands it (little-endian, packed; interface/VexoShfeMdStruct.h),\n"
            "or a JSON object with --format json.\n"
            "\n"
            "  --nats URLS         server(s), e.g. nats://127.0.0.1:4222, or a comma-separated list of a\n"
            "                      cluster's servers: the bridge connects to the first that answers and\n"
            "                      moves to another when it goes away (each move is logged)\n"
            "  --connect-wait S    at start, wait up to S seconds for a server to answer (default: until\n"
            "                      one does)\n"
            "  --prefix P          subject prefix (default md)\n"
            "  --format raw|json   payload (default raw)\n"
            "  --pending N         quotes held for the publisher (default 65536); when the server is away\n"
            "                      or slow, the oldest unsent quotes are dropped and counted\n"
            "  --flush-ms N        quotes are flushed to the server whenever the pending ring empties, and\n"
            "                      every N ms while it never does (default 100)\n"
            "  --stats             print the counts (received, sent, acknowledged, dropped) and the publish\n"
            "                      rate every second\n"
            "  --stream NAME       make sure the JetStream stream NAME exists over <prefix>.> and publish "
            "into it\n"
            "  --max-age D         the stream's age limit: N followed by s, m, h or d (default: none)\n"
            "  --max-bytes N       the stream's size limit in bytes (default: none)\n"
            "  --replicas N        the stream's replicas on a cluster (1 to 5, default 1)\n"
            "  --ack-window N      with --stream, quotes sent and not yet acknowledged, at most (default\n"
            "                      4096); beyond it quotes wait in the pending ring\n"
            "  --quiet             the library's log goes only to its file, not to standard output\n"
            "  --count N           stop after N quotes received\n"
            "  --seconds S         stop after S seconds of receiving\n"
            "  --metrics ADDR:PORT serve received, published, dropped and reconnects as Prometheus metrics\n"
            "                      on http://ADDR:PORT/metrics\n"
            "  --version           the tool's version and the library's build stamp\n"
            "  --help              this text\n"
            "\n"
            "Simulated card (ignored by a real card):\n"
            "  --sim-card N        accelerator index of the simulated card (default 0)\n"
            "  --sim-rate N        quotes per second the card sends once started (0: as fast as it can)\n"
            "\n"
            "Every message carries the headers Vexo-Seq (1, 2, ... per record received, so a dropped\n"
            "record leaves a gap), Vexo-Source (<card>/<channel>) and Vexo-Run (this run); JSON payloads\n"
            "also carry \"seq\" and \"source\". Into a stream, each record has the message id\n"
            "<card>-<channel>-<run>-<seq> and is sent again until the stream acknowledges it.\n"
            "\n"
            "SIGINT or SIGTERM stops the receiving; what is still pending is published for up to 2 s\n"
            "(10 s with --stream, for the acknowledgements). The last line counts received, sent,\n"
            "acknowledged (with --stream) and dropped quotes.\n");
}

// Returns 0 to go on, 1 when --help or --version has done all the work (main exits with 0), and 2
// for a bad command line, which main passes on as the exit code. The first bad option ends the
// parsing, so o may be partly filled unless the result is 0.
int ParseArgs(int argc, char** argv, Options& o) {
    // The values run from 1 to 20, clear of the '?' (63) that getopt_long returns for an unknown
    // option or a missing argument.
    enum {
        NATS = 1,
        PREFIX,
        FORMAT,
        PENDING,
        FLUSH,
        STATS,
        STREAM,
        MAXAGE,
        MAXBYTES,
        COUNT,
        SECONDS,
        HELP,
        CARD,
        RATE,
        REPLICAS,
        WINDOW,
        CONNECTWAIT,
        QUIET,
        METRICS,
        VERSION
    };
    // With a null flag pointer getopt_long returns the last member of the row, so each row must
    // carry its own enum value. The row of zeros ends the table and has to stay last.
    static const option longopts[] = {{"nats", required_argument, nullptr, NATS},
                                      {"prefix", required_argument, nullptr, PREFIX},
                                      {"format", required_argument, nullptr, FORMAT},
                                      {"pending", required_argument, nullptr, PENDING},
                                      {"flush-ms", required_argument, nullptr, FLUSH},
                                      {"stats", no_argument, nullptr, STATS},
                                      {"stream", required_argument, nullptr, STREAM},
                                      {"max-age", required_argument, nullptr, MAXAGE},
                                      {"max-bytes", required_argument, nullptr, MAXBYTES},
                                      {"count", required_argument, nullptr, COUNT},
                                      {"seconds", required_argument, nullptr, SECONDS},
                                      {"help", no_argument, nullptr, HELP},
                                      {"sim-card", required_argument, nullptr, CARD},
                                      {"sim-rate", required_argument, nullptr, RATE},
                                      {"metrics", required_argument, nullptr, METRICS},
                                      {"replicas", required_argument, nullptr, REPLICAS},
                                      {"ack-window", required_argument, nullptr, WINDOW},
                                      {"connect-wait", required_argument, nullptr, CONNECTWAIT},
                                      {"quiet", no_argument, nullptr, QUIET},
                                      {"version", no_argument, nullptr, VERSION},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    double v = 0;
    // Prints what was expected and what came instead, and returns 2 so that a case can report and
    // leave in one statement.
    auto bad = [](const char* what, const char* text) {
        fprintf(stderr, "vexo-md-bridge: %s, not '%s'\n", what, text);
        return 2;
    };
    // The empty short option string leaves long options alone valid. For an unknown one
    // getopt_long prints its own message, and the default case adds the usage text.
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case NATS:
                o.url = optarg;
                break;
            case PREFIX:
                // The prefix begins every subject and also forms the stream's filter <prefix>.>,
                // so a wildcard or an empty token has to be stopped here.
                if (!vexobridge::ValidSubjectPrefix(optarg)) {
                    return bad("--prefix needs subject tokens of letters, digits, '-' or '_' joined by '.'",
                               optarg);
                }
                o.bridge.prefix = optarg;
                break;
            case FORMAT:
                if (strcmp(optarg, "raw") != 0 && strcmp(optarg, "json") != 0)
                    return bad("--format is raw or json", optarg);
                o.bridge.json = strcmp(optarg, "json") == 0;
                break;
            case PENDING:
                // The upper bound is 2 to the power 24 records. The ring rounds its capacity up to
                // a power of two, so 100000 gives 131072 slots.
                if (!vexobridge::ParseNumber(optarg, v) || v < 1 || v > (1 << 24))
                    return bad("--pending needs 1 to 16777216", optarg);
                o.bridge.pending = static_cast<uint32_t>(v);
                break;
            case FLUSH:
                if (!vexobridge::ParseNumber(optarg, v) || v > 60000)
                    return bad("--flush-ms needs 0 to 60000", optarg);
                // Milliseconds to nanoseconds: 100 becomes 100000000, the same as the default in
                // BridgeOptions.
                o.bridge.flush_ns = static_cast<int64_t>(v * 1e6);
                break;
            case STATS:
                o.bridge.stats_ns = 1000000000;
                break;
            case STREAM:
                if (!vexobridge::ValidStreamName(optarg))
                    return bad("--stream needs letters, digits, '-' or '_'", optarg);
                o.stream = optarg;
                break;
            case MAXAGE:
                if (!vexobridge::ParseDuration(optarg, o.maxAgeNs))
                    return bad("--max-age needs N[s|m|h|d]", optarg);
                break;
            case MAXBYTES:
                // The bound of 9e18 lies just below the largest int64_t (about 9.22e18), so the
                // cast from double stays in range.
                if (!vexobridge::ParseNumber(optarg, v) || v < 1 || v > 9e18)
                    return bad("--max-bytes needs a positive size", optarg);
                o.maxBytes = static_cast<int64_t>(v);
                break;
            case COUNT:
                if (!vexobridge::ParseNumber(optarg, v)) return bad("--count needs a whole number", optarg);
                o.count = static_cast<long>(v);
                break;
            case SECONDS:
                if (!vexobridge::ParseNumber(optarg, v)) return bad("--seconds needs a number", optarg);
                o.seconds = v;
                break;
            case HELP:
                Usage(stdout);
                return 1;
            case CARD:
                if (!vexobridge::ParseNumber(optarg, v) || v > 7) return bad("--sim-card needs 0..7", optarg);
                o.card = static_cast<int>(v);
                break;
            case RATE:
                if (!vexobridge::ParseNumber(optarg, v)) return bad("--sim-rate needs a number", optarg);
                o.rate = v;
                break;
            case REPLICAS:
                // The last comparison refuses fractions: 2.5 casts to 2, which differs from 2.5.
                // The range tests come first, so the cast sees a value from 1 to 5.
                if (!vexobridge::ParseNumber(optarg, v) || v < 1 || v > 5 || v != static_cast<int>(v))
                    return bad("--replicas needs 1 to 5", optarg);
                o.replicas = static_cast<int>(v);
                break;
            case WINDOW:
                if (!vexobridge::ParseNumber(optarg, v) || v < 1 || v > (1 << 20))
                    return bad("--ack-window needs 1 to 1048576", optarg);
                o.bridge.ack_window = static_cast<uint32_t>(v);
                break;
            case CONNECTWAIT:
                if (!vexobridge::ParseNumber(optarg, v)) return bad("--connect-wait needs seconds", optarg);
                o.connectWait = v;
                break;
            case QUIET:
                o.quiet = true;
                break;
            case METRICS:
                // Taken as it stands; a bad address shows up when main starts the metrics, which
                // also exits with 2.
                o.metrics = optarg;
                break;
            case VERSION:
                vexotools::PrintVersion("vexo-md-bridge");
                return 1;
            default:
                Usage(stderr);
                return 2;
        }
    }
    // getopt_long has left the arguments that are not options at the end of argv, and optind
    // points at the first. Exactly one remains when optind is argc - 1; none or two of them end
    // here.
    if (optind != argc - 1) {
        fprintf(stderr, "vexo-md-bridge: exactly one configuration file is needed\n");
        Usage(stderr);
        return 2;
    }
    if (o.url.empty()) {
        fprintf(stderr, "vexo-md-bridge: --nats URL is needed\n");
        return 2;
    }
    // Compares with the defaults, so an option that repeats its default, such as --replicas 1,
    // passes without --stream.
    if (o.stream.empty() && (o.maxAgeNs > 0 || o.maxBytes > 0 || o.replicas != 1)) {
        fprintf(stderr, "vexo-md-bridge: --max-age, --max-bytes and --replicas need --stream\n");
        return 2;
    }
    // Derived from the name, so acknowledged publishing is on exactly when main also makes sure
    // the stream exists.
    o.bridge.stream = !o.stream.empty();
    o.config = argv[optind];
    return 0;
}

// The card and channel the configuration names, for the messages' headers.
// A configuration the library will refuse is its to report; here it only
// leaves card 0, channel 0.
void ReadSource(const std::string& config, vexobridge::BridgeOptions& options) {
    CIniReader reader;
    if (!reader.ReadConfig(config)) return;
    const std::string device = reader.ReadString("config", "device", "xilinx0:0");
    // Parsed into locals first, so that a device key that does not parse leaves the options at
    // their defaults.
    uint16_t card = 0;
    int32_t channel = 0;
    if (ParseDeviceKey(device.c_str(), card, channel)) {
        options.card = card;
        options.channel = channel;
    }
}

// The library's log copy on standard output goes to /dev/null; its file is
// kept. The bridge itself writes only to standard error.
bool SilenceLibraryLog() {
    // Text already buffered still belongs to the old standard output; without the flush it would
    // follow the descriptor to /dev/null.
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        fprintf(stderr, "vexo-md-bridge: --quiet: cannot redirect standard output to /dev/null: %s\n",
                strerror(errno));
        // Closed after the message, since close could change the errno being reported.
        if (null >= 0) close(null);
        return false;
    }
    // After dup2 standard output refers to /dev/null by itself, so this descriptor is no longer
    // needed.
    close(null);
    return true;
}

// Hands each quote from the library's callback to the ring. It holds a reference and owns nothing,
// so the bridge has to outlive it; in main the bridge is declared first and is therefore destroyed
// later.
class CBridgeSpi : public CVexoShfeMdSpi {
  public:
    explicit CBridgeSpi(vexobridge::CQuoteBridge& bridge) : m_bridge(bridge) {}
    // Runs on the receive path, so work added here delays the next quote; Push copies the record
    // and returns without waiting for the server.
    void OnMarketData(const VexoShfeMdType& quote) override { m_bridge.Push(quote); }

  private:
    vexobridge::CQuoteBridge& m_bridge;
};

// Gives the address of a reference in a form that can be compared with null. The language lets the
// compiler assume that a reference's address is not null and drop such a test; the empty asm
// statement claims to modify p, so the compiler must treat its value as unknown and keep the test.
template <typename T>
T* AddressOf(T& ref) {
    T* p = &ref;
    __asm__("" : "+r"(p));
    return p;
}

}  // namespace

// Each failure after a step undoes the earlier steps before returning. The exit code is 0 after a
// normal run, 1 when a step of the start failed, and 2 for a bad command line or metrics that
// could not start.
int main(int argc, char** argv) {
    Options o;
    const int rc = ParseArgs(argc, argv, o);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    if (o.rate >= 0) {
        vexosim::Card& card = vexosim::GetCard(o.card);
        // Starts from the card's current options so that the rate alone changes. This has to come
        // before VexoStart, which starts the channel.
        vexosim::CardOptions options = card.Options();
        options.quote_rate = o.rate;
        card.Configure(options);
    }

    if (o.quiet && !SilenceLibraryLog()) return 1;
    // Must precede bridge.Start, which receives the card and channel for the headers and message
    // ids.
    ReadSource(o.config, o.bridge);

    std::string error;
    natsConnection* nc = vexobridge::Connect(o.url, "vexo-md-bridge", true, error, o.connectWait);
    if (nc == nullptr) {
        fprintf(stderr, "vexo-md-bridge: cannot connect to %s: %s\n", o.url.c_str(), error.c_str());
        return 1;
    }
    // Starts out empty, so the messages below still print a valid string if the client cannot give
    // the URL.
    char connected[256] = "";
    natsConnection_GetConnectedUrl(nc, connected, sizeof connected);
    fprintf(stderr, "vexo-md-bridge: connected to %s\n", connected);
    // A server that cannot carry a whole message would refuse every quote.
    const int64_t needed =
        (o.bridge.json ? vexobridge::kJsonBytes : static_cast<int>(sizeof(VexoShfeMdType))) +
        vexobridge::kHeaderBytes;
    const int64_t maxPayload = natsConnection_GetMaxPayload(nc);
    // The need is the largest payload plus the header allowance: 176 + 192 = 368 bytes for raw
    // records, 1024 + 192 = 1216 for JSON. A limit equal to the need is enough.
    if (maxPayload < needed) {
        fprintf(
            stderr,
            "vexo-md-bridge: the server %s takes messages of up to %lld bytes (max_payload), but a quote's "
            "message with its headers needs up to %lld\n",
            connected, static_cast<long long>(maxPayload), static_cast<long long>(needed));
        vexobridge::Disconnect(nc);
        return 1;
    }
    // Done before the publisher starts, so that the stream exists when the first record goes out.
    if (!o.stream.empty() &&
        !vexobridge::EnsureStream(nc, o.stream, o.bridge.prefix, o.maxAgeNs, o.maxBytes, o.replicas, error)) {
        fprintf(stderr, "vexo-md-bridge: stream %s: %s\n", o.stream.c_str(), error.c_str());
        vexobridge::Disconnect(nc);
        return 1;
    }

    vexobridge::CQuoteBridge bridge;
    if (!bridge.Start(nc, o.bridge, error)) {
        fprintf(stderr, "vexo-md-bridge: %s\n", error.c_str());
        vexobridge::Disconnect(nc);
        return 1;
    }
    vexobridge::CBridgeMetrics metrics;
    if (!o.metrics.empty() && !metrics.Start(o.metrics, bridge, nc, error)) {
        fprintf(stderr, "vexo-md-bridge: --metrics %s: %s\n", o.metrics.c_str(), error.c_str());
        // No quote has been received yet, so there is nothing to drain; the publisher thread still
        // has to end before the connection it uses is closed.
        bridge.Stop(0);
        vexobridge::Disconnect(nc);
        return 2;
    }
    CBridgeSpi spi(bridge);
    // The factory returns a reference, so running out of memory can be noticed only through its
    // address.
    CVexoShfeMdApi* lpApi = AddressOf(CVexoShfeMdApi::CreateVexoShfeMdApi());
    if (lpApi == nullptr) {
        fprintf(stderr, "vexo-md-bridge: out of memory creating the API object\n");
        metrics.Stop();
        bridge.Stop(0);
        vexobridge::Disconnect(nc);
        return 1;
    }
    CVexoShfeMdApi& api = *lpApi;
    int exitCode = 0;
    // From here on a failure does not return early: it sets exitCode and falls through to the
    // common shutdown below, which also destroys the API object.
    const int32_t started = api.VexoStart(spi, o.config.c_str());
    if (started != 0) {
        const std::string logFile = CCommonLog::GetInstance().FileName();
        fprintf(stderr, "vexo-md-bridge: VexoStart(%s) failed with %d; see the log %s for the reason\n",
                o.config.c_str(), started,
                logFile.empty() ? "lines above (no log file opened)" : logFile.c_str());
        exitCode = 1;
    } else {
        fprintf(stderr, "vexo-md-bridge: receiving, publishing to %s\n", o.url.c_str());
        const int64_t start = vexo::Clock().MonotonicNs();
        // Without --seconds the deadline is one the clock will not reach; --seconds 2.5 puts it
        // 2500000000 ns after the start.
        const int64_t deadline = o.seconds >= 0 ? start + static_cast<int64_t>(o.seconds * 1e9) : INT64_MAX;
        uint32_t polls = 0;
        for (;;) {
            // Tested before each poll against the records pushed into the ring, whether or not
            // they have been published yet. Should one VexoRecv deliver several quotes, the total
            // can pass N.
            if (o.count >= 0 && static_cast<long>(bridge.Counts().received) >= o.count) break;
            // A negative result ends the receiving but leaves exitCode at 0, so it counts as a
            // normal end.
            if (api.VexoRecv() < 0) break;
            // Reads the clock on every 1024th poll to keep the loop short. The deadline is
            // therefore noticed up to 1023 polls late, and --seconds 0 still makes 1024 polls.
            // When polls wraps around, the rhythm holds, because 2 to the power 32 is a multiple
            // of 1024.
            if ((++polls & 1023) == 0 && vexo::Clock().MonotonicNs() >= deadline) break;
        }
        api.VexoStop();
    }
    // Receiving has ended, so the ring can only shrink now. A stream gets 10 s instead of 2 s
    // because its acknowledgements have to come back as well.
    bridge.Stop(o.bridge.stream ? 10000000000LL : 2000000000LL);
    // Read after Stop, when the publisher thread has ended, so received equals published plus
    // dropped in the closing line.
    const vexobridge::BridgeCounts c = bridge.Counts();
    fprintf(stderr, "vexo-md-bridge: %s\n", vexobridge::CountsText(c, o.bridge.stream).c_str());
    if (c.dropped > 0) {
        fprintf(
            stderr,
            "vexo-md-bridge: %llu quote(s) were dropped (the pending ring overflowed while the server was "
            "away or slow, or the client refused them): their sequence numbers are gaps\n",
            static_cast<unsigned long long>(c.dropped));
    }
    // Refused records are part of the difference: with 1000 sent, 990 acknowledged and 4 refused,
    // this reports 10 not acknowledged (4 refused), and the fate of the other 6 is unknown.
    if (o.bridge.stream && c.published > c.acknowledged) {
        fprintf(stderr,
                "vexo-md-bridge: %llu quote(s) sent were not acknowledged by the stream (%llu refused): the "
                "stream may not hold them\n",
                static_cast<unsigned long long>(c.published - c.acknowledged),
                static_cast<unsigned long long>(c.refused));
    }
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    // The metrics were given both the bridge and the connection, so they stop while both still
    // exist.
    metrics.Stop();
    vexobridge::Disconnect(nc);
    return exitCode;
}
