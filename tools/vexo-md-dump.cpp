// vexo-md-dump: starts one channel from a configuration file and prints every
// quote it receives, one line each (or CSV), then a summary. Against the
// simulated card it can also set the card up first: the instrument universe,
// snapshot captures to replay, and the quote rate.
//
// The library writes its log to standard output; this tool moves that stream
// to standard error (or nowhere), so that its own standard output carries only
// quotes and the summary. On a terminal a reader thread forwards the log lines
// and keeps a one-line progress display below them during the start-up.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/ToolVersion.h"
#include "include/Clock.h"
#include "interface/VexoShfeMdApi.h"
#include "sim/SimControl.h"
#include "tools/QuoteFormat.h"
#include "tools/recording/RecordOption.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

struct Options {
    std::string config;
    std::string output;
    bool csv = false;
    std::string fields;  // --fields: the CSV's columns
    bool quiet = false;
    long count = -1;
    double seconds = -1;
    int card = 0;
    std::string universe;
    std::vector<std::string> replays;
    double rate = -1;
    double mmio_read_ns = -1;
    double mmio_write_ns = -1;
    vexorec::RecordOptions record;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-md-dump [options] CONFIG.ini\n"
            "\n"
            "Starts the channel that CONFIG.ini names (its [config] device = xilinx<card>:<channel>)\n"
            "and prints each quote as one line. Channel 0 brings the card up first.\n"
            "\n"
            "Standard output carries only the quotes and the summary; the library's log\n"
            "lines go to standard error (and to its log file, as always).\n"
            "\n"
            "  --csv              print quotes as CSV, one header line first; the summary then\n"
            "                     goes to standard error, so standard output is pure CSV. Every field\n"
            "                     of the record: prices and amounts in hundredths and, in the *_yuan\n"
            "                     columns, in yuan (empty for no price); update_time as the local\n"
            "                     date-time with milliseconds\n"
            "  --fields LIST      the CSV's columns, comma-separated, in that order (implies --csv);\n"
            "                     --fields help lists them\n"
            "  --output FILE      write the quotes to FILE instead of standard output\n"
            "  --quiet            no library log on standard error (it still goes to its file);\n"
            "                     the quotes are written as ever\n"
            "  --count N          stop after N quotes\n"
            "  --seconds S        stop after S seconds of receiving\n"
            "  --version          the tool's version and the library's build stamp\n"
            "%s"
            "  --help             this text\n"
            "\n"
            "Simulated card (ignored by a real card):\n"
            "  --sim-card N       accelerator index of the simulated card (default 0)\n"
            "  --sim-universe CSV instruments from a static-information CSV instead of the built-in set\n"
            "  --sim-replay [FEED=]PCAP\n"
            "                     snapshot frames from a capture instead of the encoder (FEED: shfe2ps,\n"
            "                     shfe4ps, ine2ps, ine4ps). Without FEED= each connection of the capture\n"
            "                     goes to the enabled feed whose snapshot port (CONFIG.ini's\n"
            "                     <feed>_snap_port) is its server port; a connection that no single\n"
            "                     enabled feed claims goes to the first enabled feed, which the card\n"
            "                     sends as any other. A capture written by the library (dma_data_flag)\n"
            "                     holds every feed's frames and may be given alone.\n"
            "  --sim-rate N       quotes per second the card sends once started (0: as fast as it can)\n"
            "  --sim-mmio-read-ns N, --sim-mmio-write-ns N\n"
            "                     what each register read or write costs, in ns (up to 1000000000),\n"
            "                     spent as a busy wait (default 0)\n",
            vexorec::RecordUsage());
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
    enum {
        CSV = 1,
        QUIET,
        COUNT,
        SECONDS,
        HELP,
        CARD,
        UNIVERSE,
        REPLAY,
        RATE,
        MMIO_READ,
        MMIO_WRITE,
        OUTPUT,
        VERSION,
        FIELDS
    };
    static const option longopts[] = {{"csv", no_argument, nullptr, CSV},
                                      {"fields", required_argument, nullptr, FIELDS},
                                      {"output", required_argument, nullptr, OUTPUT},
                                      {"version", no_argument, nullptr, VERSION},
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
                                      {"record", required_argument, nullptr, vexorec::kOptRecord},
                                      {"record-zstd", required_argument, nullptr, vexorec::kOptRecordZstd},
                                      {"record-ring", required_argument, nullptr, vexorec::kOptRecordRing},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    double v = 0;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case CSV:
                o.csv = true;
                break;
            case FIELDS:
                o.fields = optarg;
                o.csv = true;
                if (const int rc = vexotools::CheckFieldsOption("vexo-md-dump", o.fields)) return rc;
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
            case VERSION:
                vexotools::PrintVersion("vexo-md-dump");
                return 1;
            case OUTPUT:
                o.output = optarg;
                break;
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
            case vexorec::kOptRecord:
            case vexorec::kOptRecordZstd:
            case vexorec::kOptRecordRing:
                if (!vexorec::ParseRecordOption(c, optarg, o.record, "vexo-md-dump")) return 2;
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

// What CONFIG.ini enables and where each feed's snapshot comes from, read by
// the library's own rules (its line goes to the start-up proper, so none is
// written here). False when the file cannot be read.
bool ReadFeeds(const std::string& config, bool enabled[4], uint16_t ports[4]) {
    std::unique_ptr<CVexoShfeMdApiImpl> impl(new (std::nothrow) CVexoShfeMdApiImpl());
    if (!impl || config.size() >= impl->m_configFileName.Size()) return false;
    impl->m_configFileName.UnSafeCopyFrom(config.c_str());
    CCommonLog& log = CCommonLog::GetInstance();
    const int32_t mask = log.GetLogLevel();
    log.SetLogLevel(static_cast<ELOGLEVEL>(0));
    const int32_t rc = impl->_ReadConfig();
    log.SetLogLevel(static_cast<ELOGLEVEL>(mask));
    if (rc != 0) return false;
    const U50ConfigInfo& cfg = impl->m_u50ConfigInfo;
    const bool managing = cfg.channel_id == CVexoShfeMdApiImpl::MANAGER_CHANNEL;
    enabled[SHFE_2PS] = managing && cfg.enabled_mask.shfe2ps;
    enabled[SHFE_4PS] = managing && cfg.enabled_mask.shfe4ps;
    enabled[INE_2PS] = managing && cfg.enabled_mask.ine2ps;
    enabled[INE_4PS] = managing && cfg.enabled_mask.ine4ps;
    ports[SHFE_2PS] = cfg.snapTcpPort.shfe2ps_snap_port;
    ports[SHFE_4PS] = cfg.snapTcpPort.shfe4ps_snap_port;
    ports[INE_2PS] = cfg.snapTcpPort.ine2ps_snap_port;
    ports[INE_4PS] = cfg.snapTcpPort.ine4ps_snap_port;
    return true;
}

// The TCP ports of an Ethernet/IPv4 frame (an 802.1Q tag allowed); false for
// anything else.
bool TcpPorts(const vexosim::Frame& f, uint16_t& sport, uint16_t& dport) {
    size_t at = 12;
    if (f.size() < at + 2) return false;
    uint16_t type = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
    if (type == 0x8100) {
        at += 4;
        if (f.size() < at + 2) return false;
        type = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
    }
    at += 2;
    if (type != 0x0800 || f.size() < at + 20 || (f[at] >> 4) != 4 || f[at + 9] != 6) return false;
    at += static_cast<size_t>(f[at] & 0x0F) * 4;
    if (f.size() < at + 4) return false;
    sport = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
    dport = static_cast<uint16_t>(f[at + 2] << 8 | f[at + 3]);
    return true;
}

// The one enabled feed whose snapshot port is `port`, or -1 when none or
// several are.
int FeedOfPort(uint16_t port, const bool enabled[4], const uint16_t ports[4]) {
    int feed = -1;
    for (int f = 0; f < 4; ++f) {
        if (!enabled[f] || ports[f] != port) continue;
        if (feed >= 0) return -1;
        feed = f;
    }
    return feed;
}

// A capture given without FEED=: each frame goes to the enabled feed its
// server port names, the rest to the first enabled feed (SHFE before INE,
// 2ps before 4ps), since the card sends any feed's frames once the snapshot
// phase is open, and the library tells the feeds apart by their topic.
void RouteCapture(const std::vector<vexosim::Frame>& frames, const bool enabled[4], const uint16_t ports[4],
                  std::vector<vexosim::Frame> perFeed[4]) {
    static const EMDQPDataType order[4] = {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS};
    int fallback = SHFE_2PS;
    for (EMDQPDataType f : order) {
        if (enabled[f]) {
            fallback = f;
            break;
        }
    }
    for (const vexosim::Frame& frame : frames) {
        int feed = -1;
        uint16_t sport = 0, dport = 0;
        if (TcpPorts(frame, sport, dport)) {
            feed = FeedOfPort(sport, enabled, ports);
            if (feed < 0) feed = FeedOfPort(dport, enabled, ports);
        }
        perFeed[feed >= 0 ? feed : fallback].push_back(frame);
    }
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
        bool enabled[4] = {true, false, false, false};
        uint16_t ports[4] = {0, 0, 0, 0};
        bool feedsRead = false;
        std::vector<vexosim::Frame> perFeed[4];
        for (const std::string& replay : o.replays) {
            std::string path = replay;
            EMDQPDataType feed = SHFE_2PS;
            const size_t eq = replay.find('=');
            const bool named = eq != std::string::npos && ParseFeed(replay.substr(0, eq), feed);
            if (named) path = replay.substr(eq + 1);
            std::vector<vexosim::Frame> frames;
            std::string error;
            if (!vexosim::ReadPcap(path, frames, error)) {
                fprintf(stderr, "vexo-md-dump: --sim-replay %s: %s\n", path.c_str(), error.c_str());
                return false;
            }
            if (named) {
                perFeed[feed].insert(perFeed[feed].end(), frames.begin(), frames.end());
                continue;
            }
            if (!feedsRead) {
                // A file the library cannot read fails the start-up, which says why.
                if (!ReadFeeds(o.config, enabled, ports)) {
                    enabled[SHFE_2PS] = true;
                    ports[SHFE_2PS] = 0;
                }
                feedsRead = true;
            }
            RouteCapture(frames, enabled, ports, perFeed);
        }
        // Only the captures are sent: a feed without frames sends no snapshot.
        for (int f = 0; f < 4; ++f) card.SetReplayFrames(static_cast<EMDQPDataType>(f), perFeed[f]);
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

// The library's line of a receiving channel started before its card's manager.
const char kWaitsForManager[] = "waits for channel 0:";

// The start-up step the log's last line shows; the texts are the library's own.
const char* StepOf(const std::string& line, const char* current) {
    static const struct {
        const char* text;
        const char* step;
    } kSteps[] = {
        {"VEXO_U50_VERSION[", "start-up"},
        {"FPGA COMPILE_DATE", "traffic sample (3 s)"},
        {"FPGA Init......begin", "card reset, memory wait"},
        {"HBM2 init successful.", "snapshot"},
        {"listening tcp basement data", "snapshot"},
        {"tcp init finished", "version check"},
        {"subscribe start", "subscriptions"},
        {"logical start", "starting quotes"},
        {kWaitsForManager, "waiting for channel 0 to bring the card up"},
    };
    for (const auto& s : kSteps) {
        if (line.find(s.text) != std::string::npos) return s.step;
    }
    return current;
}

// Where the library's standard-output log goes while the tool runs. On a
// terminal: through a pipe to a thread that forwards each line (unless quiet)
// and redraws a progress line under them until the start-up ends.
class LibraryLog {
  public:
    // false with a message when the streams cannot be set up.
    bool Open(bool quiet) {
        m_quiet = quiet;
        fflush(stdout);
        if (isatty(STDERR_FILENO)) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe");
            if (dup2(fds[1], STDOUT_FILENO) < 0) return Fail("dup2");
            close(fds[1]);
            m_readFd = fds[0];
            m_startNs = vexo::Clock().MonotonicNs();
            m_thread = std::thread([this] { Forward(); });
            return true;
        }
        const int target = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : dup(STDERR_FILENO);
        if (target < 0) return Fail(quiet ? "/dev/null" : "dup");
        const bool ok = dup2(target, STDOUT_FILENO) >= 0;
        close(target);
        return ok || Fail("dup2");
    }
    // The progress line is gone once this returns (or after a second at most),
    // unless the channel waits for its card's managing channel: then it stays
    // until Receiving.
    void StartupDone() {
        m_startupDone.store(true);
        if (!m_thread.joinable()) return;
        for (int i = 0; i < 100 && !m_progressCleared.load() && !m_waiting.load(); ++i) usleep(10000);
    }
    // A line of the tool's own for standard error, written between the log
    // lines so that it never lands inside the progress line.
    void Say(const std::string& text) {
        // With no progress line up the forwarder may sleep until the next log
        // line: the text goes out at once.
        if (!m_thread.joinable() || (m_progressCleared.load() && !m_waiting.load())) {
            fputs(text.c_str(), stderr);
            return;
        }
        std::lock_guard<std::mutex> lock(m_notesMutex);
        m_notes += text;
    }
    // The first quote came, or receiving ended: no more progress line.
    void Receiving() {
        if (m_received.exchange(true) || !m_thread.joinable()) return;
        for (int i = 0; i < 100 && m_waiting.load() && !m_progressCleared.load(); ++i) usleep(10000);
    }
    // Ends the forwarding once the library has written its last line.
    void Close() {
        fflush(stdout);
        if (!m_thread.joinable()) return;
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
            close(null);
        }
        m_thread.join();
        close(m_readFd);
    }

  private:
    bool Fail(const char* what) {
        fprintf(stderr, "vexo-md-dump: cannot redirect the library's log (%s): %s\n", what, strerror(errno));
        return false;
    }
    void Progress(bool clearOnly) {
        std::string text = "\r\033[K";
        if (!clearOnly) {
            char buf[160];
            snprintf(buf, sizeof buf, "vexo-md-dump: starting, %.1f s: %s",
                     (vexo::Clock().MonotonicNs() - m_startNs) / 1e9, m_step);
            text += buf;
        }
        Write(text);
    }
    static void Write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void Forward() {
        std::string pending;
        bool shown = false;
        char buf[8192];
        for (;;) {
            const bool startup = !m_startupDone.load() || (m_waiting.load() && !m_received.load());
            if (!startup) {
                if (shown) Progress(true);
                shown = false;
                m_progressCleared.store(true);
            }
            pollfd p = {m_readFd, POLLIN, 0};
            const int ready = poll(&p, 1, startup ? 20 : -1);
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0) {
                const ssize_t n = read(m_readFd, buf, sizeof buf);
                if (n <= 0) break;
                pending.append(buf, static_cast<size_t>(n));
            }
            std::string lines = TakeNotes();
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                m_step = StepOf(line, m_step);
                if (line.find(kWaitsForManager) != std::string::npos && !m_received.load()) {
                    m_progressCleared.store(false);
                    m_waiting.store(true);
                }
                if (!m_quiet) lines += line;
            }
            if (!lines.empty()) {
                if (shown) Progress(true);
                Write(lines);
                shown = false;
            }
            if (!m_startupDone.load() || (m_waiting.load() && !m_received.load())) {
                Progress(false);
                shown = true;
            }
        }
        if (shown) Progress(true);
        m_progressCleared.store(true);
        if (!m_quiet && !pending.empty()) Write(pending + "\n");
        Write(TakeNotes());
    }

    bool m_quiet = false;
    int m_readFd = -1;
    int64_t m_startNs = 0;
    const char* m_step = "reading the configuration";
    std::atomic<bool> m_startupDone{false};
    std::atomic<bool> m_progressCleared{false};
    std::string TakeNotes() {
        std::lock_guard<std::mutex> lock(m_notesMutex);
        std::string notes;
        notes.swap(m_notes);
        return notes;
    }
    std::mutex m_notesMutex;
    std::string m_notes;
    // A receiving channel whose card has no managing channel yet.
    std::atomic<bool> m_waiting{false};
    std::atomic<bool> m_received{false};
    std::thread m_thread;
};

// The factory reports a failed allocation as a reference whose address is
// null; the barrier keeps the compiler from assuming a reference is never null.
template <typename T>
T* AddressOf(T& ref) {
    T* p = &ref;
    __asm__("" : "+r"(p));
    return p;
}

// Sets the card up, starts the channel and receives; the exit status.
int Run(const Options& o, FILE* out, FILE* summary, LibraryLog& libraryLog) {
    if (!SetUpSimulatedCard(o)) return 2;
    vexotools::CQuotePrinter printer(o.csv);
    std::string fieldsError;
    if (!o.fields.empty()) printer.ChooseCsvColumns(o.fields, fieldsError);  // checked with the options

    CVexoShfeMdApi* lpApi = AddressOf(CVexoShfeMdApi::CreateVexoShfeMdApi());
    if (lpApi == nullptr) {
        fprintf(stderr, "vexo-md-dump: out of memory creating the API object\n");
        return 1;
    }
    CVexoShfeMdApi& api = *lpApi;
    // Opened before the start-up, so that a file that cannot be written is told at once.
    vexorec::Recorder recorder;
    if (!o.record.path.empty() && !vexorec::StartRecording(o.config, o.record, recorder, "vexo-md-dump")) {
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        return 1;
    }
    vexorec::Recorder* const record = o.record.path.empty() ? nullptr : &recorder;
    int64_t startNs = vexo::Clock().MonotonicNs();
    int32_t started = api.VexoStart(o.config.c_str());
    fflush(stdout);
    libraryLog.StartupDone();
    if (started != 0) {
        const std::string logFile = CCommonLog::GetInstance().FileName();
        if (logFile.empty()) {
            fprintf(stderr,
                    "vexo-md-dump: VexoStart(%s) failed with %d; no log file could be opened, the reason is "
                    "in the library's lines on standard error\n",
                    o.config.c_str(), started);
        } else {
            fprintf(stderr, "vexo-md-dump: VexoStart(%s) failed with %d; see the log %s for the reason\n",
                    o.config.c_str(), started, logFile.c_str());
        }
        if (record != nullptr) vexorec::AbandonRecording(o.record, recorder);
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        return 1;
    }
    char startedLine[96];
    snprintf(startedLine, sizeof startedLine, "vexo-md-dump: started in %.1f s, receiving\n",
             (vexo::Clock().MonotonicNs() - startNs) / 1e9);
    libraryLog.Say(startedLine);
    fputs(printer.Header().c_str(), out);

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
            if (record != nullptr) record->Push(quote);
            ++quotes;
            instruments.insert(std::string(quote.inst_id, strnlen(quote.inst_id, sizeof quote.inst_id)));
            if (quotes == 1) libraryLog.Receiving();
            printer.Print(out, quote);
        }
        // Reading the clock on every poll would dominate an idle loop; every 1024th is enough.
        if ((++polls & 1023) == 0) {
            if (vexo::Clock().MonotonicNs() >= deadline) break;
            // A reader of a pipe sees quotes as they come, not a buffer at a time.
            if (last == 0) fflush(out);
        }
    }
    libraryLog.Receiving();
    double elapsed = (vexo::Clock().MonotonicNs() - recvStart) / 1e9;
    fflush(out);
    fprintf(summary, "vexo-md-dump: %ld quotes in %.2f s (%.0f quotes/s), %zu instruments%s\n", quotes,
            elapsed, elapsed > 0 ? quotes / elapsed : 0.0, instruments.size(),
            last < 0 ? ", receiving ended (stop, signal or failed bring-up)" : "");
    const bool recorded =
        record == nullptr || vexorec::StopRecording(o.record, recorder, summary, "vexo-md-dump");
    fflush(summary);
    api.VexoStop();
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    if (!recorded) return 1;
    return last < 0 && quotes == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int rc = ParseArgs(argc, argv, o);
    if (rc == 1) return 0;
    if (rc != 0) return rc;

    // The tool's own output: quotes to --output or the original standard output.
    FILE* out = nullptr;
    if (!o.output.empty()) {
        out = fopen(o.output.c_str(), "w");
        if (out == nullptr) {
            fprintf(stderr, "vexo-md-dump: --output %s: %s\n", o.output.c_str(), strerror(errno));
            return 2;
        }
    } else {
        const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        out = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (out == nullptr) {
            fprintf(stderr, "vexo-md-dump: cannot keep standard output: %s\n", strerror(errno));
            return 2;
        }
        if (isatty(fd)) setvbuf(out, nullptr, _IOLBF, 0);
    }
    // The summary shares standard output with the quotes, except under a CSV
    // there (it is no CSV row).
    FILE* summary = out;
    if (!o.output.empty()) {
        summary = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "w");
        if (summary == nullptr) summary = stderr;
    } else if (o.csv) {
        summary = stderr;
    }
    LibraryLog libraryLog;
    if (!libraryLog.Open(o.quiet)) return 2;
    rc = Run(o, out, summary, libraryLog);
    libraryLog.Close();
    if (summary != out && summary != stderr) fclose(summary);
    if (fclose(out) != 0 && rc == 0) {
        fprintf(stderr, "vexo-md-dump: writing the quotes failed: %s\n", strerror(errno));
        rc = 1;
    }
    return rc;
}
