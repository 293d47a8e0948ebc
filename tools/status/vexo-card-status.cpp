// vexo-card-status: a read-only view of one card and of every channel that
// publishes a counters page for it, once, live (--watch) or as Prometheus
// metrics (--listen). It opens the card through the hardware access library
// as a channel does and only reads registers whose read changes nothing.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "VexoVersion.h"
#include "include/Clock.h"
#include "src/VexoShfeMdApiImpl.h"
#include "tools/status/CardStatus.h"
#include "tools/status/StatusMetrics.h"

namespace {

using namespace vexostatus;

// Kept apart from 0, 1 and 2, which View::Status returns. A metrics address that cannot be served
// ends with this status too.
const int kUsageError = 3;

// interval has three uses: the gap between the two samples of a single view, the period of --watch
// and the refresh period of --listen.
struct Options {
    int card = 0;
    std::string config;
    bool json = false;
    bool watch = false;
    double interval = 1.0;
    std::string countersDir;
    std::string listen;
    long count = -1;  // intervals to run with --watch or --listen; -1: until a signal
};

// Set by the signal handler and polled by Pause and the main loop. The handler does nothing else,
// since little more is allowed inside one.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

void Usage(FILE* out) {
    fprintf(
        out,
        "usage: vexo-card-status [--card N] [--config FILE] [--json] [--watch [SECONDS]] [--listen "
        "ADDR:PORT]\n"
        "\n"
        "Shows the card's build, verdict, memory, fibre and DMA status, configuration fingerprint,\n"
        "instrument counts, per feed the packet counter with its rate and the last update with its age,\n"
        "the event counter with its rate, and every channel of the card from its counters page. Reads\n"
        "only registers that a read cannot disturb; writes nothing.\n"
        "\n"
        "  --card N            accelerator index (default 0)\n"
        "  --config FILE       also say whether the card runs FILE (its fingerprint, computed by the\n"
        "                      library), which feeds it enables, and take its counters_path\n"
        "  --json              one JSON object (with --watch: one per line per interval)\n"
        "  --watch [SECONDS]   again every SECONDS (default 1): on a terminal the view is redrawn in\n"
        "                      place with a minute of rate history per feed; in a pipe one line each\n"
        "  --interval SECONDS  the time between the two samples of a single view (default 1)\n"
        "  --counters-dir DIR  where the counters pages are (default: FILE's counters_path, or /dev/shm)\n"
        "  --listen ADDR:PORT  serve the figures as Prometheus metrics on http://ADDR:PORT/metrics,\n"
        "                      refreshed every interval, until SIGINT or SIGTERM (port 0: any free one)\n"
        "  --count N           with --watch or --listen: stop after N intervals\n"
        "  --version           the tool's version and the library's build stamp\n"
        "  --help              this text\n"
        "\n"
        "Exit status: 0 healthy; 1 the card reports a problem (memory not ready, a verdict other than 1,\n"
        "a feed that FILE enables silent for longer than the interval); 2 the card cannot be opened\n"
        "(a simulated card inside another process cannot be); 3 a bad command line.\n");
}

// Takes the whole text or nothing and leaves `out` alone on failure. "1.5" passes, "1s" stops at
// the 's', and "nan" is refused because the range test is written as a negated "inside", which is
// false for NaN.
bool ParseSeconds(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0.05 && v <= 3600)) return false;
    out = v;
    return true;
}

// Returns 0 to go on, -1 when --help or --version has done the work, or kUsageError. Arguments are
// taken left to right, so the first bad one ends the run before a later --help is seen.
int ParseArgs(int argc, char** argv, Options& o) {
    const auto bad = [](const std::string& what) {
        fprintf(stderr, "vexo-card-status: %s (see --help)\n", what.c_str());
        return kUsageError;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return -1;
        } else if (a == "--version") {
            printf("vexo-card-status %s (library build stamp: %s)\n", VEXO_PROJECT_VERSION,
                   VEXO_U50_VERSION.data());
            return -1;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--watch") {
            o.watch = true;
            // The seconds are optional: "--watch 2" sets the interval to 2, while in "--watch
            // --json" the dash marks the next option and the interval stays as it is.
            if (hasValue && argv[i + 1][0] != '-') {
                if (!ParseSeconds(argv[++i], o.interval))
                    return bad("--watch needs seconds from 0.05 to 3600");
            }
        } else if (a == "--interval" && hasValue) {
            if (!ParseSeconds(argv[++i], o.interval))
                return bad("--interval needs seconds from 0.05 to 3600");
        } else if (a == "--card" && hasValue) {
            char* end = nullptr;
            const long v = strtol(argv[++i], &end, 10);
            // The empty text needs its own test, because strtol leaves `end` on its NUL as if all
            // had been read. A number too big for a long is clamped and then fails the upper
            // bound.
            if (*argv[i] == '\0' || *end != '\0' || v < 0 || v > 65535) return bad("--card needs 0 to 65535");
            o.card = static_cast<int>(v);
        } else if (a == "--config" && hasValue) {
            o.config = argv[++i];
        } else if (a == "--counters-dir" && hasValue) {
            o.countersDir = argv[++i];
        } else if (a == "--listen" && hasValue) {
            o.listen = argv[++i];
        } else if (a == "--count" && hasValue) {
            char* end = nullptr;
            const long v = strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || v < 1) return bad("--count needs a whole number above 0");
            o.count = v;
        } else {
            // An option that lacks its value also ends here, since its branch requires hasValue: a
            // final "--card" is reported as incomplete.
            return bad("unknown or incomplete option " + a);
        }
    }
    return 0;
}

// Sleeps `seconds`, ending early on a signal.
void Pause(double seconds) {
    // The deadline is on the monotonic clock, so setting the wall clock does not change the wait.
    const int64_t end = vexo::Clock().MonotonicNs() + static_cast<int64_t>(seconds * 1e9);
    while (!g_stop.load()) {
        const int64_t left = end - vexo::Clock().MonotonicNs();
        if (left <= 0) return;
        // Sleeps in slices of at most 50 ms, so that g_stop is looked at often. With 1500000 ns
        // left it asks for 1501 us; the added 1 keeps a rest below 1 us from becoming a sleep of
        // 0.
        vexo::Clock().SleepUs(left > 50000000 ? 50000 : left / 1000 + 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int rc = ParseArgs(argc, argv, o);
    // -1 means that the request was fulfilled, which is a success for the shell.
    if (rc != 0) return rc < 0 ? 0 : rc;

    ConfigInfo config;
    if (!o.config.empty()) config = LoadConfig(o.config);
    // --counters-dir wins over the file's path, and a file that did not load does not count, so
    // the default directory is used then.
    const std::string dir = !o.countersDir.empty() ? o.countersDir
                            : config.loaded        ? config.countersPath
                                                   : std::string("/dev/shm");

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::unique_ptr<StatusMetrics> metrics;
    // Started before the card is opened, so a bad address ends the run without touching the card.
    if (!o.listen.empty()) {
        std::string bound, error;
        metrics = StartStatusMetrics(o.listen, bound, error);
        if (!metrics) {
            fprintf(stderr, "vexo-card-status: --listen %s: %s\n", o.listen.c_str(), error.c_str());
            return kUsageError;
        }
        fprintf(stderr, "vexo-card-status: serving metrics on http://%s/metrics\n", bound.c_str());
    }

    CardReader reader;
    std::string reason;
    // The card is opened once. If that fails it is not tried again, and each later sample repeats
    // the same reason.
    const bool opened = reader.Open(o.card, reason);
    // Takes one reading of card and pages. Read's result is not looked at here because the sample
    // itself carries reachable and reason. The pages are read even without a card, so its channels
    // can still be shown.
    const auto sample = [&]() {
        Sample s;
        if (opened) {
            reader.Read(s);
        } else {
            s.monoNs = vexo::Clock().MonotonicNs();
            s.wallNs = vexo::Clock().WallNs();
            s.reason = reason;
        }
        s.pages = vexo::ReadCounterPages(dir, o.card);
        return s;
    };

    const bool loop = o.watch || metrics;
    if (!loop) {
        Sample before = sample();
        Sample now = before;
        // Rates need two samples. For an unreachable card `now` stays equal to `before`, which
        // MakeView takes as "no rates", and the answer comes without a wait. A signal during the
        // pause merely shortens it.
        if (before.reachable) {
            Pause(o.interval);
            now = sample();
        }
        const View view = MakeView(o.card, reader.Hosting(), before, now, config);
        const std::string out = o.json ? RenderJson(view) + "\n" : RenderText(view, nullptr);
        fputs(out.c_str(), stdout);
        return view.Status();
    }

    const bool terminal = o.watch && !o.json && isatty(STDOUT_FILENO);
    History history;
    history.KeepSeconds(60, o.interval);
    Sample before = sample();
    // Gives a sensible exit status if a signal ends the loop before its first view.
    int status = before.reachable ? 0 : 2;
    // Publishes a first view without rates, so that scrapes during the first interval already find
    // figures.
    if (metrics) metrics->Update(MakeView(o.card, reader.Hosting(), before, before, config));
    // The screen is cleared once; later frames overwrite it from the top, which avoids flicker.
    if (terminal) fputs("\033[2J", stdout);
    for (long n = 0; !g_stop.load() && (o.count < 0 || n < o.count); ++n) {
        Pause(o.interval);
        // A signal cuts the pause short, and the incomplete interval is dropped rather than shown.
        if (g_stop.load()) break;
        const Sample now = sample();
        const View view = MakeView(o.card, reader.Hosting(), before, now, config);
        status = view.Status();
        if (metrics) metrics->Update(view);
        if (o.watch) {
            std::string out;
            if (terminal) {
                history.Add(view);
                // Home, each line cleared to its end, the rest of the screen cleared.
                out = "\033[H";
                const std::string text = RenderText(view, &history);
                size_t start = 0;
                // Copies the text line by line, erasing what a longer line of the previous frame
                // left to the right. Text after the last newline would not be drawn, so the
                // rendering has to end with one.
                for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
                    out += text.substr(start, nl - start) + "\033[K\n";
                out += "\033[J";
            } else {
                out = (o.json ? RenderJson(view) : RenderLine(view)) + "\n";
            }
            fputs(out.c_str(), stdout);
            // Output to a pipe is buffered in blocks; without the flush a reader would get the
            // lines late and in bursts.
            fflush(stdout);
        }
        // The next interval starts at this sample, so successive rates cover the time without
        // gaps.
        before = now;
    }
    return status;
}
