/*
 * Connects the NATS tools to a server, prepares the JetStream stream they write to, and checks
 * their command-line values. Connect installs the callbacks that log connection events and raise
 * the process-wide counters, which other threads read through Reconnects and SlowConsumerReports.
 * The parsers and validators touch no connection and report a bad value by returning false.
 * Disconnect also shuts the client library down, so it belongs after all other NATS work.
 */
#include "tools/nats/NatsSupport.h"

#include <time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexobridge {
namespace {

std::atomic<uint64_t> g_reconnects{0};
std::atomic<uint64_t> g_slowReports{0};
std::atomic<int64_t> g_slowLastLine{0};

// The monotonic clock keeps deadlines and log limits unaffected when the wall clock is set.
int64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void OnDisconnected(natsConnection* nc, void* closure) {
    // Our own close also calls this: nothing is lost and nothing reconnects.
    if (natsConnection_IsClosed(nc)) return;
    fprintf(stderr, "%s: disconnected from the NATS server; reconnecting\n",
            static_cast<const char*>(closure));
}

void OnReconnected(natsConnection* nc, void* closure) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    g_reconnects.fetch_add(1);
    fprintf(stderr, "%s: reconnected to %s\n", static_cast<const char*>(closure), url);
}

// Slow-consumer reports can come in bursts, so each one is counted but a line is printed at most
// about once a second. Other errors are printed every time.
void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
    if (err == NATS_SLOW_CONSUMER) {
        g_slowReports.fetch_add(1);
        const int64_t now = MonoNs();
        if (now - g_slowLastLine.load() < 1000000000) return;
        g_slowLastLine.store(now);
        int64_t dropped = 0;
        if (sub != nullptr) natsSubscription_GetDropped(sub, &dropped);
        fprintf(stderr,
                "%s: slow consumer: the client dropped messages it could not hold (%lld so far); the output "
                "is slower than the stream\n",
                static_cast<const char*>(closure), static_cast<long long>(dropped));
        return;
    }
    fprintf(stderr, "%s: NATS error: %s\n", static_cast<const char*>(closure), natsStatus_GetText(err));
}

// Adds the client's last error text when it says more than the status does. That text is kept per
// thread, so call this on the thread that failed, before another NATS call replaces it.
std::string StatusText(natsStatus s) {
    std::string text = natsStatus_GetText(s);
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && text != last) text += std::string(" (") + last + ")";
    return text;
}

bool Token(char c) { return isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

}  // namespace

std::vector<std::string> ServerList(const std::string& urls) {
    std::vector<std::string> list;
    size_t start = 0;
    // The <= lets a trailing empty piece be visited and skipped: "a, b," yields "a" and "b", then
    // an empty piece at start 5, and ends at start 6.
    while (start <= urls.size()) {
        size_t end = urls.find(',', start);
        if (end == std::string::npos) end = urls.size();
        size_t a = start, b = end;
        while (a < b && isspace(static_cast<unsigned char>(urls[a])) != 0) ++a;
        while (b > a && isspace(static_cast<unsigned char>(urls[b - 1])) != 0) --b;
        if (b > a) list.push_back(urls.substr(a, b - a));
        start = end + 1;
    }
    return list;
}

uint64_t Reconnects() { return g_reconnects.load(); }
uint64_t SlowConsumerReports() { return g_slowReports.load(); }

natsConnection* Connect(const std::string& urls, const char* name, bool reconnect, std::string& error,
                        double waitFirstS) {
    const std::vector<std::string> list = ServerList(urls);
    if (list.empty()) {
        error = "no server URL given";
        return nullptr;
    }
    // These pointers refer to the strings in list, which must stay unchanged until the options
    // have taken them.
    std::vector<const char*> servers;
    for (const std::string& u : list) servers.push_back(u.c_str());
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
    // In the order given: the first server is the one the operator prefers.
    if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
    if (s == NATS_OK) s = natsOptions_SetName(opts, name);
    // The client keeps this pointer and passes it to the callbacks as closure, so name must stay
    // valid for as long as the connection can call back; a string literal does.
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, OnError, const_cast<char*>(name));
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, reconnect);
    if (s == NATS_OK && reconnect) {
        s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
        // The bridge holds quotes in its own ring while the server is away,
        // so the client's reconnect buffer only needs to absorb a moment.
        if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 1 << 20);
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, const_cast<char*>(name));
        if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnReconnected, const_cast<char*>(name));
    }
    if (s == NATS_OK) {
        s = natsConnection_Connect(&nc, opts);
        // With waitFirstS 0 the deadline has already passed, so there is one attempt; 2.5 allows
        // retries for 2500000000 ns. The deadline is checked only before an attempt, so the last
        // one may run past it. Only NATS_NO_SERVER is retried; any other failure ends the wait at
        // once.
        const int64_t deadline =
            waitFirstS < 0 ? INT64_MAX : MonoNs() + static_cast<int64_t>(waitFirstS * 1e9);
        bool told = false;
        while (s == NATS_NO_SERVER && MonoNs() < deadline) {
            if (!told) {
                fprintf(stderr, "%s: no NATS server of %s answers yet; trying again every 250 ms\n", name,
                        urls.c_str());
                told = true;
            }
            const timespec pause{0, 250000000};
            nanosleep(&pause, nullptr);
            s = natsConnection_Connect(&nc, opts);
        }
    }
    if (s != NATS_OK) {
        error = StatusText(s);
        nc = nullptr;
    }
    natsOptions_Destroy(opts);
    return nc;
}

void Disconnect(natsConnection* nc) {
    if (nc != nullptr) {
        natsConnection_Close(nc);
        natsConnection_Destroy(nc);
    }
    nats_Close();
}

// Tries to create the stream first and turns to an update only when the name is already taken with
// another configuration.
bool EnsureStream(natsConnection* nc, const std::string& name, const std::string& prefix, int64_t maxAgeNs,
                  int64_t maxBytes, int replicas, std::string& error) {
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, nc, nullptr);
    if (s != NATS_OK) {
        error = "no JetStream context: " + StatusText(s);
        return false;
    }
    // The wildcard matches one or more further tokens, which covers the "<prefix>.<exchange>.<id>"
    // subjects of the bridge.
    const std::string subject = prefix + ".>";
    const char* subjects[1] = {subject.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.MaxAge = maxAgeNs > 0 ? maxAgeNs : 0;
    cfg.MaxBytes = maxBytes > 0 ? maxBytes : -1;
    cfg.Replicas = replicas;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    if (s != NATS_OK && jerr == JSStreamNameExistErr) {
        // Cleared so that a failed update does not report the code left by the create.
        jerr = static_cast<jsErrCode>(0);
        s = js_UpdateStream(&si, js, &cfg, nullptr, &jerr);
    }
    if (si != nullptr) jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    if (s != NATS_OK) {
        char code[32];
        snprintf(code, sizeof code, " (JetStream error %d)", static_cast<int>(jerr));
        error = StatusText(s) + (jerr != 0 ? code : "");
        return false;
    }
    return true;
}

bool ParseNumber(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = strtod(text, &end);
    // Requiring *end to be the terminator refuses "12x", and errno catches "1e999". NaN fails out
    // >= 0. Note that out is written even when the result is false.
    return end != text && *end == '\0' && out >= 0 && errno == 0;
}

// Accepts dot-separated tokens, none of them empty. tokenStart is true while the current token has
// no character yet, so ".a" and "a..b" fail at the dot and "a." fails at the final return, while
// "a.b" passes.
bool ValidSubjectPrefix(const char* prefix) {
    const size_t len = strlen(prefix);
    if (len == 0 || len > 32) return false;
    bool tokenStart = true;
    for (const char* c = prefix; *c != '\0'; ++c) {
        if (*c == '.') {
            if (tokenStart) return false;
            tokenStart = true;
        } else if (Token(*c)) {
            tokenStart = false;
        } else {
            return false;
        }
    }
    return !tokenStart;
}

bool ValidStreamName(const char* name) {
    const size_t len = strlen(name);
    if (len == 0 || len > 64) return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (!Token(*c)) return false;
    }
    return true;
}

// A number with at most one unit letter: "1.5h" is 1.5 * 3600e9 = 5400000000000 ns. ns is written
// only on success.
bool ParseDuration(const char* text, int64_t& ns) {
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (end == text || errno != 0 || v < 0) return false;
    double unit = 1e9;
    if (*end != '\0') {
        switch (*end) {
            case 's':
                unit = 1e9;
                break;
            case 'm':
                unit = 60e9;
                break;
            case 'h':
                unit = 3600e9;
                break;
            case 'd':
                unit = 86400e9;
                break;
            default:
                return false;
        }
        // Refuses anything after the unit, so "5ms" is an error and not five minutes.
        if (end[1] != '\0') return false;
    }
    const double total = v * unit;
    // Kept below the int64_t maximum of about 9.22e18 so the cast cannot overflow: "104166d" fits,
    // "104167d" does not.
    if (total > 9e18) return false;
    ns = static_cast<int64_t>(total);
    return true;
}

bool ParseSince(const char* text, int64_t nowNs, int64_t& epochNs) {
    if (text[0] == '-') {
        int64_t ago = 0;
        // An age greater than nowNs would give a time before the epoch.
        if (!ParseDuration(text + 1, ago) || ago > nowNs) return false;
        epochNs = nowNs - ago;
        return true;
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const time_t now = static_cast<time_t>(nowNs / 1000000000);
    const char* rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr) {
        // The failed first strptime may have left fields behind, so tm is refilled with today's
        // local date before the time of day is put over it. A time later than now still means
        // today.
        localtime_r(&now, &tm);
        rest = strptime(text, "%H:%M:%S", &tm);
        if (rest == nullptr || *rest != '\0') return false;
    }
    time_t t;
    if (*rest == 'Z' && rest[1] == '\0') {
        t = timegm(&tm);
    } else if (*rest == '\0') {
        // Lets mktime work out whether daylight saving applies at that time; the value in tm is
        // either zero or the one for now.
        tm.tm_isdst = -1;
        t = mktime(&tm);
    } else {
        return false;
    }
    // Also catches the -1 that mktime and timegm return on failure.
    if (t < 0) return false;
    epochNs = static_cast<int64_t>(t) * 1000000000;
    return true;
}

}  // namespace vexobridge
