// vexo-md-sub: subscribes to quote subjects on NATS (live, or replayed from a
// JetStream stream) and prints the records as vexo-md-dump does.
#include <getopt.h>
#include <nats/nats.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <iterator>
#include <set>
#include <string>

#include "tools/QuoteFormat.h"
#include "tools/ToolVersion.h"
#include "tools/nats/NatsSupport.h"
#include "tools/nats/QuoteBridge.h"

namespace {

// Written by the signal handler and read by the receive loop and the JetStream retry loop. Both
// poll it, so a signal lets the run end the normal way, with its summary and cleanup.
std::atomic<bool> g_stop{false};
// Only stores the flag: a handler may interrupt code at any point, so printing or freeing here
// could deadlock or corrupt state.
void OnSignal(int) { g_stop.store(true); }

struct Options {
    std::string url;
    std::string subject;
    bool replay = false;
    // Matters only when replay is set, and then also picks the delivery policy in main.
    int64_t sinceNs = 0;  // 0: from the start of the stream
    // Also set by --fields; ParseArgs refuses it together with json.
    bool csv = false;
    bool json = false;
    bool strict = false;
    std::string fields;  // --fields: the CSV's columns
    bool quiet = false;
    // Limits below zero mean no limit. Zero is a real limit: a count of 0 or 0 seconds ends the
    // loop before the first message is fetched.
    long count = -1;
    double seconds = -1;
    double idle = -1;
};

// The caller picks the stream: standard output when help was asked for, standard error after a bad
// argument, so that error text never mixes with printed records.
void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-md-sub --nats URL SUBJECT [options]\n"
            "\n"
            "Subscribes to SUBJECT (NATS wildcards: md.shfe.cu2602, md.shfe.*, md.>) and prints each\n"
            "quote record as one line, or CSV. The summary line on standard error counts the quotes and\n"
            "the gaps in the bridge's sequence numbers (header Vexo-Seq, per card, channel and run).\n"
            "The bridge numbers all its subjects with one counter: subscribe to all of them (md.>) for\n"
            "the gaps to mean quotes lost.\n"
            "\n"
            "  --nats URLS      server(s), e.g. nats://127.0.0.1:4222, or a comma-separated list\n"
            "  --format raw|json  payloads are 176-byte records (default) or the bridge's JSON objects,\n"
            "                   printed one a line; anything else is counted as not a quote\n"
            "  --strict         exit with 3 when a sequence number is missing or came twice\n"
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
            "  --help           this text\n"
            "\n"
            "When the output is slower than the stream, the client holds up to 65536 messages (64 MB) and\n"
            "drops the rest, saying so on standard error; the dropped ones show as gaps.\n"
            "Exit status: 0, 1 when a message was not a quote or receiving failed, 2 for bad arguments,\n"
            "3 with --strict on a gap or a duplicate.\n");
}

// Wall clock time in nanoseconds since 1970, the reference from which --since is worked out. The
// cast comes before the multiplication so that the product is computed in 64 bits.
int64_t WallNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// For measuring durations only: this clock does not jump when the system time is set, so the time
// limits and the retry deadline hold. Its values cannot be compared with WallNs.
int64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Returns 0 to go on, 1 when help or the version was printed and the run is over, and any other
// value as the exit status. main turns 1 into exit status 0.
int ParseArgs(int argc, char** argv, Options& o) {
    // Values start at 1 and end at 13, clear of the '?' (63) that getopt_long returns for a bad
    // option and of the -1 that ends the parsing.
    enum {
        NATS = 1,
        FROMSTART,
        SINCE,
        CSV,
        QUIET,
        COUNT,
        SECONDS,
        IDLE,
        HELP,
        FORMAT,
        STRICT,
        FIELDS,
        VERSION
    };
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
                                      {"format", required_argument, nullptr, FORMAT},
                                      {"strict", no_argument, nullptr, STRICT},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    double v = 0;
    // The empty short option string leaves only long options; any unknown one reaches the default
    // case and ends with status 2.
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case NATS:
                o.url = optarg;
                break;
            case FROMSTART:
                o.replay = true;
                // Clears an earlier --since, so of --from-start and --since the last one given
                // wins.
                o.sinceNs = 0;
                break;
            case SINCE:
                // A value such as -15m may follow as a separate word: getopt_long takes the next
                // word for a required argument even when it begins with a dash.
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
            case FIELDS:
                o.fields = optarg;
                o.csv = true;
                // A non-zero result ends the parsing and is passed up unchanged, so main reads it
                // by the same convention: 1 ends the run with status 0, other values become the
                // exit status.
                if (const int rc = vexotools::CheckFieldsOption("vexo-md-sub", o.fields)) return rc;
                break;
            case VERSION:
                vexotools::PrintVersion("vexo-md-sub");
                return 1;
            case QUIET:
                o.quiet = true;
                break;
            case FORMAT:
                if (strcmp(optarg, "raw") != 0 && strcmp(optarg, "json") != 0) {
                    fprintf(stderr, "vexo-md-sub: --format is raw or json, not '%s'\n", optarg);
                    return 2;
                }
                o.json = strcmp(optarg, "json") == 0;
                break;
            case STRICT:
                o.strict = true;
                break;
            case COUNT:
            case SECONDS:
            case IDLE:
                // The three numeric options share one parse into v; the name in the error message
                // is picked from c.
                if (!vexobridge::ParseNumber(optarg, v)) {
                    fprintf(stderr, "vexo-md-sub: --%s needs a number, not '%s'\n",
                            c == COUNT     ? "count"
                            : c == SECONDS ? "seconds"
                                           : "idle",
                            optarg);
                    return 2;
                }
                if (c == COUNT) {
                    // The cast drops any fraction, as the count is compared with a whole number of
                    // messages.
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
    // After the options, optind must point at the last word, which means exactly one operand. With
    // no subject optind equals argc; with two it is argc - 2; both are refused.
    if (optind != argc - 1 || o.url.empty()) {
        fprintf(stderr, "vexo-md-sub: --nats URL and one SUBJECT are needed\n");
        Usage(stderr);
        return 2;
    }
    // Tested after the loop because the options may come in any order and --fields turns csv on as
    // well.
    if (o.json && o.csv) {
        fprintf(stderr, "vexo-md-sub: --csv prints records; JSON payloads are printed as they are\n");
        return 2;
    }
    o.subject = argv[optind];
    return 0;
}

// A record from the payload's bytes, each field read as plain bytes: the
// flag byte becomes false or true whatever its value, as a bool holding
// anything else is undefined. An id byte that a CSV field or a terminal line
// cannot carry as it is (a control byte, a comma, a quote, a byte above
// ASCII) becomes '?'; true when one did.
bool RecordFromBytes(const char* data, VexoShfeMdType& q) {
    // The record is copied in three parts around the flag. The caller must have checked that data
    // holds a whole record, as no length is passed in.
    constexpr size_t kFlag = offsetof(VexoShfeMdType, last_tick_flag);
    memcpy(&q, data, kFlag);
    q.last_tick_flag = data[kFlag] != 0;
    // Relies on reverse starting right after the one-byte flag; a change of the record's layout
    // has to be matched here.
    memcpy(q.reverse, data + kFlag + 1, sizeof q.reverse);
    bool changed = false;
    // Set at the first zero byte of the id. Bytes behind the terminator are never printed as part
    // of the id, so they are neither replaced nor counted as a change.
    bool ended = false;
    for (char& c : q.inst_id) {
        const unsigned char b = static_cast<unsigned char>(c);
        ended = ended || b == 0;
        if (!ended && (b < 0x20 || b >= 0x7f || b == ',' || b == '"')) {
            c = '?';
            changed = true;
        }
    }
    return changed;
}

// A JSON payload, printed on one line: a JSON object ('{' to '}' around
// it), with every control byte turned into a blank; raw control bytes are
// invalid inside a JSON string and are plain white space outside one, so a
// valid object stays the same object. False (nothing printed) when the
// payload is not an object.
bool PrintJsonLine(const char* data, int len, bool print) {
    // The object is data[a] up to but not including data[b]. Trimming outer white space first lets
    // a payload that ends in a newline pass the brace test.
    int a = 0, b = len;
    while (a < b && isspace(static_cast<unsigned char>(data[a])) != 0) ++a;
    while (b > a && isspace(static_cast<unsigned char>(data[b - 1])) != 0) --b;
    // The length test also covers a payload of nothing but white space, and a lone "{" or "}".
    // Only the outer braces are looked at; the text between them is not parsed.
    if (b - a < 2 || data[a] != '{' || data[b - 1] != '}') return false;
    // Comes after the test, so that --quiet still tells quotes from other messages and the summary
    // counts stay the same.
    if (!print) return true;
    std::string line(data + a, static_cast<size_t>(b - a));
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    return true;
}

// The sequence numbers seen from one bridge run, as disjoint ranges.
struct SeqRanges {
    // Ranges never overlap or touch: 1-5 and 6-9 are held as 1-9. Each boundary between neighbours
    // is therefore a real gap, which SequenceSummary relies on. A stream that arrives whole and in
    // order needs just one entry, however long it is.
    std::map<uint64_t, uint64_t> ranges;  // first -> last
    uint64_t duplicates = 0;

    void Add(uint64_t seq) {
        // The first range that starts after seq. Only the range before it can contain seq or end
        // just below it, so looking at these two neighbours is enough.
        auto next = ranges.upper_bound(seq);
        if (next != ranges.begin()) {
            auto prev = std::prev(next);
            // Inside a range already seen. With 1-5 and 8-9 held, 4 lands here and is counted, and
            // the ranges stay as they are.
            if (seq <= prev->second) {
                ++duplicates;
                return;
            }
            if (prev->second + 1 == seq) {
                prev->second = seq;
                // seq may have closed the hole between two ranges. With 1-6 and 8-9 held, 7 first
                // makes 1-7, then joins 8-9 to give 1-9. Without this step the ranges would touch
                // and an empty gap would be reported.
                if (next != ranges.end() && next->first == seq + 1) {
                    prev->second = next->second;
                    ranges.erase(next);
                }
                return;
            }
        }
        // seq extends the next range downwards: with 1-5 and 8-9 held, 7 gives 7-9. A map key
        // cannot be changed in place, so the entry is erased and put back under its new start,
        // with its end saved first.
        if (next != ranges.end() && next->first == seq + 1) {
            const uint64_t last = next->second;
            ranges.erase(next);
            ranges.emplace(seq, last);
            return;
        }
        // Touches no neighbour, so it starts a range of its own. A late message can still close
        // the gap, so arrival out of order is not counted as loss.
        ranges.emplace(seq, seq);
    }
};

// The sequence number of a message from the bridge, and which run it
// belongs to; false when the message has none (or an unreadable one).
bool SequenceOf(natsMsg* msg, std::string& key, uint64_t& seq) {
    const char* text = nullptr;
    if (natsMsgHeader_Get(msg, vexobridge::kSeqHeader, &text) != NATS_OK || text == nullptr) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    // Refuses text without digits, trailing characters, values beyond 64 bits, and zero. The minus
    // sign needs its own test because strtoull accepts "-1" and wraps it to a huge number.
    if (end == text || *end != '\0' || errno != 0 || v == 0 || text[0] == '-') return false;
    seq = v;
    const char* source = nullptr;
    const char* run = nullptr;
    natsMsgHeader_Get(msg, vexobridge::kSourceHeader, &source);
    natsMsgHeader_Get(msg, vexobridge::kRunHeader, &run);
    // Copies the header texts, which belong to the message and go away with it. Missing headers
    // become "?", so such messages are still tracked, together under one key. Source "a" and run
    // "7" give "a run 7".
    key = std::string(source != nullptr ? source : "?") + " run " + (run != nullptr ? run : "?");
    return true;
}

// ", sequence FIRST-LAST: G gap(s) (M missing: a-b, ...), D duplicate(s)" per run.
std::string SequenceSummary(const std::map<std::string, SeqRanges>& runs, uint64_t& gaps,
                            uint64_t& duplicates) {
    gaps = 0;
    duplicates = 0;
    std::string text;
    // Ranges 1-5, 8-9 and 12-12 give two gaps with 2 + 2 = 4 missing, printed as "sequence 1-12, 2
    // gap(s) (4 missing: 6-7, 10-11), 0 duplicate(s)". Numbers below the lowest one seen do not
    // count as missing, so joining a running stream is not a gap.
    for (const auto& run : runs) {
        const SeqRanges& r = run.second;
        if (r.ranges.empty()) continue;
        uint64_t missing = 0, count = 0;
        std::string list;
        uint64_t prevLast = 0;
        bool first = true;
        for (const auto& range : r.ranges) {
            if (!first) {
                ++count;
                missing += range.first - prevLast - 1;
                // Lists the first ten gaps and marks the rest with one "...", to keep the line
                // short; count and missing still cover them all.
                if (count <= 10) {
                    char item[64];
                    snprintf(item, sizeof item, "%s%llu-%llu", count > 1 ? ", " : "",
                             static_cast<unsigned long long>(prevLast + 1),
                             static_cast<unsigned long long>(range.first - 1));
                    list += item;
                } else if (count == 11) {
                    list += ", ...";
                }
            }
            first = false;
            prevLast = range.second;
        }
        char line[256];
        snprintf(line, sizeof line, "; %s: sequence %llu-%llu, %llu gap(s)", run.first.c_str(),
                 static_cast<unsigned long long>(r.ranges.begin()->first),
                 static_cast<unsigned long long>(r.ranges.rbegin()->second),
                 static_cast<unsigned long long>(count));
        text += line;
        if (count > 0) {
            snprintf(line, sizeof line, " (%llu missing: ", static_cast<unsigned long long>(missing));
            text += line + list + ")";
        }
        snprintf(line, sizeof line, ", %llu duplicate(s)", static_cast<unsigned long long>(r.duplicates));
        text += line;
        // Totals over all runs, which main uses for the --strict exit status.
        gaps += count;
        duplicates += r.duplicates;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int rc = ParseArgs(argc, argv, o);
    if (rc == 1) return 0;
    if (rc != 0) return rc;

    struct sigaction sa;
    // Zeroed flags leave SA_RESTART off, so a signal cuts short the sleep between JetStream tries
    // instead of waiting it out.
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
        // The client library runs an ordered consumer itself, without acknowledgements, and
        // recreates it when it notices a break in delivery. The receive loop therefore never
        // acknowledges a message.
        so.Ordered = true;
        so.Config.DeliverPolicy = o.sinceNs > 0 ? js_DeliverByStartTime : js_DeliverAll;
        so.Config.OptStartTime = o.sinceNs;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // Runs only with a valid context; otherwise the first error stays in s and is reported
        // below.
        if (s == NATS_OK) s = js_SubscribeSync(&sub, js, o.subject.c_str(), nullptr, &so, &jerr);
        // A cluster that has just lost a server answers again once it has
        // elected its leaders: try for a while before giving up.
        const int64_t until = MonoNs() + 30000000000LL;
        bool told = false;
        // Goes on only for errors that can pass: no answer, or a cluster without a leader.
        // Success, any other error, a signal or the deadline ends it.
        while (!g_stop.load() && MonoNs() < until &&
               (s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || jerr == JSClusterNotAvailErr ||
                jerr == JSClusterNotLeaderErr)) {
            if (!told) {
                fprintf(stderr, "vexo-md-sub: JetStream does not answer yet (%s); trying again for 30 s\n",
                        natsStatus_GetText(s));
                told = true;
            }
            usleep(500000);
            // Cleared before each try because the loop condition reads it as well as s.
            jerr = static_cast<jsErrCode>(0);
            s = js_SubscribeSync(&sub, js, o.subject.c_str(), nullptr, &so, &jerr);
        }
    } else {
        s = natsConnection_SubscribeSync(&sub, nc, o.subject.c_str());
    }
    // Bounded, so that a slow output costs dropped messages (reported, and
    // seen as gaps) rather than all the memory.
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, 65536, 64 * 1024 * 1024);
    if (s != NATS_OK) {
        const char* last = nats_GetLastError(nullptr);
        fprintf(stderr, "vexo-md-sub: cannot subscribe to %s%s: %s%s%s\n", o.subject.c_str(),
                o.replay ? " in a JetStream stream" : "", natsStatus_GetText(s), last != nullptr ? ": " : "",
                last != nullptr ? last : "");
        // Not null when the subscription was made but setting its limits failed. Release runs from
        // subscription to context to connection, each before what it was built on.
        if (sub != nullptr) natsSubscription_Destroy(sub);
        if (js != nullptr) jsCtx_Destroy(js);
        vexobridge::Disconnect(nc);
        return 1;
    }
    // The server knows of the subscription once a round trip has passed.
    if (natsConnection_FlushTimeout(nc, 5000) == NATS_OK) {
        char url[256] = "";
        natsConnection_GetConnectedUrl(nc, url, sizeof url);
        fprintf(stderr, "vexo-md-sub: subscribed to %s on %s\n", o.subject.c_str(), url);
    }
    vexotools::CQuotePrinter printer(o.csv);
    std::string fieldsError;
    if (!o.fields.empty()) printer.ChooseCsvColumns(o.fields, fieldsError);  // checked with the options
    // Printed before the first record is fetched, so CSV output has its header line even when no
    // quote arrives.
    if (!o.quiet) fputs(printer.Header().c_str(), stdout);

    bool failed = false;
    // Every message received, and so the sum of quotes and others. --count is compared with this
    // one: ten messages of which three are not quotes stop --count 10 after seven quotes.
    long messages = 0;
    long quotes = 0;
    long others = 0;
    long mended = 0;
    std::set<std::string> subjects;
    std::map<std::string, SeqRanges> runs;
    const int64_t start = MonoNs();
    int64_t lastMessage = start;
    while (!g_stop.load() && (o.count < 0 || messages < o.count)) {
        const int64_t now = MonoNs();
        if (o.seconds >= 0 && now - start >= static_cast<int64_t>(o.seconds * 1e9)) break;
        // Waits for a first message before it applies, so a quiet subject does not end the run at
        // once.
        if (o.idle >= 0 && messages > 0 && now - lastMessage >= static_cast<int64_t>(o.idle * 1e9)) break;
        natsMsg* msg = nullptr;
        // Waits at most 100 ms, so that a signal and the time limits are noticed soon even when
        // nothing arrives.
        s = natsSubscription_NextMsg(&msg, sub, 100);
        if (s == NATS_TIMEOUT) continue;
        if (s == NATS_SLOW_CONSUMER) continue;  // reported by the error handler; the next message waits
        if (s != NATS_OK) {
            fprintf(stderr, "vexo-md-sub: receiving: %s\n", natsStatus_GetText(s));
            // Leaves the loop but not the program: the summary is still printed, and the exit
            // status becomes 1.
            failed = true;
            break;
        }
        lastMessage = MonoNs();
        ++messages;
        // Recorded before the payload is looked at, so a subject that carried no valid quote is
        // counted in the summary too.
        subjects.insert(natsMsg_GetSubject(msg));
        const int len = natsMsg_GetDataLength(msg);
        const char* data = natsMsg_GetData(msg);
        bool quote = false;
        // The exact length is what makes it safe for RecordFromBytes to copy without a check of
        // its own.
        if (!o.json && len == static_cast<int>(sizeof(VexoShfeMdType))) {
            VexoShfeMdType q;
            if (RecordFromBytes(data, q)) ++mended;
            quote = true;
            if (!o.quiet) printer.Print(stdout, q);
        } else if (o.json && len > 0) {
            quote = PrintJsonLine(data, len, !o.quiet);
        }
        if (quote) {
            ++quotes;
            std::string key;
            uint64_t seq = 0;
            // Only quotes enter their number. A numbered message that was not a quote leaves its
            // number out, which shows as a gap once later numbers arrive. A quote without a usable
            // number is still printed and counted.
            if (SequenceOf(msg, key, seq)) runs[key].Add(seq);
        } else {
            ++others;
            fprintf(stderr, "vexo-md-sub: a message of %d bytes on %s is not a %s\n", len,
                    natsMsg_GetSubject(msg), o.json ? "JSON object" : "176-byte quote record");
        }
        // Frees the message with its payload, subject and headers, so nothing after this may use
        // data or a header text.
        natsMsg_Destroy(msg);
    }
    // Pushes the buffered records out before the summary goes to standard error, which keeps the
    // order right when both end up in one place.
    fflush(stdout);
    int64_t slow = 0;
    // Has to be read while the subscription still exists; slow stays 0 if the call fails.
    natsSubscription_GetDropped(sub, &slow);
    uint64_t gaps = 0, duplicates = 0;
    const std::string sequences = SequenceSummary(runs, gaps, duplicates);
    std::string notes;
    if (others > 0) notes += ", " + std::to_string(others) + " message(s) that were not quotes";
    if (mended > 0) notes += ", " + std::to_string(mended) + " with id bytes printed as '?'";
    if (slow > 0) notes += ", " + std::to_string(slow) + " dropped by the client (slow consumer)";
    fprintf(stderr, "vexo-md-sub: %ld quotes on %zu subjects in %.2f s%s%s\n", quotes, subjects.size(),
            (MonoNs() - start) / 1e9, notes.c_str(), sequences.c_str());
    natsSubscription_Destroy(sub);
    if (js != nullptr) jsCtx_Destroy(js);
    vexobridge::Disconnect(nc);
    // Takes precedence over --strict: a run with both a bad message and a gap ends with 1, not 3.
    if (others > 0 || failed) return 1;
    // Dropped messages are tested on their own because they need not show as gaps, for example
    // when they were the last of a run or carried no sequence number.
    return o.strict && (gaps > 0 || duplicates > 0 || slow > 0) ? 3 : 0;
}
