// vexo-md-sub: subscribes to quote subjects on NATS (live, or replayed from a
// JetStream stream) and prints the records as vexo-md-dump does.
#include <getopt.h>
#include <nats/nats.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "tools/QuoteFormat.h"
#include "tools/ToolVersion.h"
#include "tools/nats/NatsSupport.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

struct Options {
    std::string url;
    std::string subject;
    bool replay = false;
    int64_t sinceNs = 0;  // 0: from the start of the stream
    bool csv = false;
    std::string fields;  // --fields: the CSV's columns
    bool quiet = false;
    long count = -1;
    double seconds = -1;
    double idle = -1;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-md-sub --nats URL SUBJECT [options]\n"
            "\n"
            "Subscribes to SUBJECT (NATS wildcards: md.shfe.cu2602, md.shfe.*, md.>) and prints each\n"
            "quote record as one line, or CSV; JSON payloads are printed as they came.\n"
            "\n"
            "  --nats URL       server(s), e.g. nats://127.0.0.1:4222\n"
            "  --from-start     replay from the start of the JetStream stream that holds SUBJECT, then go on "
            "live\n"
            "  --since TIME     replay from TIME: YYYY-MM-DDTHH:MM:SS[Z], HH:MM:SS today, or -D (D ago: 90s, "
            "15m, 2h)\n"
            "  --csv            print quotes as CSV (a header line first), as vexo-md-dump does\n"
            "  --fields LIST    the CSV's columns (implies --csv; --fields help lists them)\n"
            "  --quiet          print only the summary\n"
            "  --count N        stop after N messages\n"
            "  --seconds S      stop after S seconds\n"
            "  --idle S         stop when nothing arrived for S seconds after the first message\n"
            "  --version        the tool's version and the library's build stamp\n"
            "  --help           this text\n");
}

int64_t WallNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int ParseArgs(int argc, char** argv, Options& o) {
    enum { NATS = 1, FROMSTART, SINCE, CSV, QUIET, COUNT, SECONDS, IDLE, HELP, FIELDS, VERSION };
    static const option longopts[] = {{"nats", required_argument, nullptr, NATS},
                                      {"from-start", no_argument, nullptr, FROMSTART},
                                      {"since", required_argument, nullptr, SINCE},
                                      {"csv", no_argument, nullptr, CSV},
                                      {"fields", required_argument, nullptr, FIELDS},
                                      {"version", no_argument, nullptr, VERSION},
                                      {"quiet", no_argument, nullptr, QUIET},
                                      {"count", required_argument, nullptr, COUNT},
                                      {"seconds", required_argument, nullptr, SECONDS},
                                      {"idle", required_argument, nullptr, IDLE},
                                      {"help", no_argument, nullptr, HELP},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    double v = 0;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case NATS:
                o.url = optarg;
                break;
            case FROMSTART:
                o.replay = true;
                o.sinceNs = 0;
                break;
            case SINCE:
                if (!vexobridge::ParseSince(optarg, WallNs(), o.sinceNs)) {
                    fprintf(stderr,
                            "vexo-md-sub: --since needs YYYY-MM-DDTHH:MM:SS[Z], HH:MM:SS or -D, not '%s'\n",
                            optarg);
                    return 2;
                }
                o.replay = true;
                break;
            case CSV:
                o.csv = true;
                break;
            case FIELDS: {
                o.fields = optarg;
                o.csv = true;
                vexotools::CQuotePrinter check;
                std::string error;
                if (o.fields == "help") {
                    vexotools::CQuotePrinter::PrintColumns(stdout);
                    return 1;
                }
                if (!check.ChooseCsvColumns(o.fields, error)) {
                    fprintf(stderr, "vexo-md-sub: --fields: %s\n", error.c_str());
                    return 2;
                }
                break;
            }
            case VERSION:
                vexotools::PrintVersion("vexo-md-sub");
                return 1;
            case QUIET:
                o.quiet = true;
                break;
            case COUNT:
            case SECONDS:
            case IDLE:
                if (!vexobridge::ParseNumber(optarg, v)) {
                    fprintf(stderr, "vexo-md-sub: --%s needs a number, not '%s'\n",
                            c == COUNT     ? "count"
                            : c == SECONDS ? "seconds"
                                           : "idle",
                            optarg);
                    return 2;
                }
                if (c == COUNT) {
                    o.count = static_cast<long>(v);
                } else if (c == SECONDS) {
                    o.seconds = v;
                } else {
                    o.idle = v;
                }
                break;
            case HELP:
                Usage(stdout);
                return 1;
            default:
                Usage(stderr);
                return 2;
        }
    }
    if (optind != argc - 1 || o.url.empty()) {
        fprintf(stderr, "vexo-md-sub: --nats URL and one SUBJECT are needed\n");
        Usage(stderr);
        return 2;
    }
    o.subject = argv[optind];
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int rc = ParseArgs(argc, argv, o);
    if (rc == 1) return 0;
    if (rc != 0) return rc;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string error;
    natsConnection* nc = vexobridge::Connect(o.url, "vexo-md-sub", true, error);
    if (nc == nullptr) {
        fprintf(stderr, "vexo-md-sub: cannot connect to %s: %s\n", o.url.c_str(), error.c_str());
        return 1;
    }
    natsSubscription* sub = nullptr;
    jsCtx* js = nullptr;
    natsStatus s;
    if (o.replay) {
        s = natsConnection_JetStream(&js, nc, nullptr);
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Ordered = true;
        so.Config.DeliverPolicy = o.sinceNs > 0 ? js_DeliverByStartTime : js_DeliverAll;
        so.Config.OptStartTime = o.sinceNs;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (s == NATS_OK) s = js_SubscribeSync(&sub, js, o.subject.c_str(), nullptr, &so, &jerr);
    } else {
        s = natsConnection_SubscribeSync(&sub, nc, o.subject.c_str());
    }
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
    if (s != NATS_OK) {
        const char* last = nats_GetLastError(nullptr);
        fprintf(stderr, "vexo-md-sub: cannot subscribe to %s%s: %s%s%s\n", o.subject.c_str(),
                o.replay ? " in a JetStream stream" : "", natsStatus_GetText(s), last != nullptr ? ": " : "",
                last != nullptr ? last : "");
        if (sub != nullptr) natsSubscription_Destroy(sub);
        if (js != nullptr) jsCtx_Destroy(js);
        vexobridge::Disconnect(nc);
        return 1;
    }
    vexotools::CQuotePrinter printer(o.csv);
    std::string fieldsError;
    if (!o.fields.empty()) printer.ChooseCsvColumns(o.fields, fieldsError);  // checked with the options
    if (!o.quiet) fputs(printer.Header().c_str(), stdout);

    long messages = 0;
    long quotes = 0;
    long others = 0;
    std::set<std::string> subjects;
    const int64_t start = MonoNs();
    int64_t lastMessage = start;
    while (!g_stop.load() && (o.count < 0 || messages < o.count)) {
        const int64_t now = MonoNs();
        if (o.seconds >= 0 && now - start >= static_cast<int64_t>(o.seconds * 1e9)) break;
        if (o.idle >= 0 && messages > 0 && now - lastMessage >= static_cast<int64_t>(o.idle * 1e9)) break;
        natsMsg* msg = nullptr;
        s = natsSubscription_NextMsg(&msg, sub, 100);
        if (s == NATS_TIMEOUT) continue;
        if (s != NATS_OK) {
            fprintf(stderr, "vexo-md-sub: receiving: %s\n", natsStatus_GetText(s));
            break;
        }
        lastMessage = MonoNs();
        ++messages;
        subjects.insert(natsMsg_GetSubject(msg));
        const int len = natsMsg_GetDataLength(msg);
        const char* data = natsMsg_GetData(msg);
        if (len == static_cast<int>(sizeof(VexoShfeMdType))) {
            VexoShfeMdType q;
            memcpy(&q, data, sizeof q);
            ++quotes;
            if (!o.quiet) printer.Print(stdout, q);
        } else if (len > 0 && data[0] == '{') {
            ++quotes;
            if (!o.quiet) printf("%.*s\n", len, data);
        } else {
            ++others;
            fprintf(stderr, "vexo-md-sub: a message of %d bytes on %s is not a quote record\n", len,
                    natsMsg_GetSubject(msg));
        }
        natsMsg_Destroy(msg);
    }
    fflush(stdout);
    fprintf(stderr, "vexo-md-sub: %ld quotes on %zu subjects in %.2f s%s\n", quotes, subjects.size(),
            (MonoNs() - start) / 1e9, others > 0 ? ", and messages that were not quotes" : "");
    natsSubscription_Destroy(sub);
    if (js != nullptr) jsCtx_Destroy(js);
    vexobridge::Disconnect(nc);
    return others > 0 ? 1 : 0;
}
