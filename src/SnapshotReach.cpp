/*
 * Judges from configuration values alone whether the snapshot service can be reached, and returns
 * what it finds without logging or changing anything. CheckSnapshotReach first tests the route's
 * MACs, addresses and ports and gathers all unusable ones into a single finding, then tests both
 * multicast groups of each enabled feed. The small text checks above it decide what counts as
 * usable, and Name builds the list of offending keys. An empty result means no check failed.
 */
#include "src/SnapshotReach.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/FpgaRegisterCommon.h"

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void Name(std::string& keys, const char* key, const std::string& value) {
    if (!keys.empty()) keys += ' ';
    keys += key;
    keys += " [" + value + "]";
}

}  // namespace

// Takes six colon-separated fields of one or two hex digits with nothing after them:
// "0:1b:2:3:4:5" passes, while a third digit in a field fails the next colon test.
bool MacParses(const char* text) {
    if (text == nullptr) return false;
    const char* p = text;
    for (int field = 0; field < 6; ++field) {
        if (field > 0 && *p++ != ':') return false;
        if (!IsHex(p[0])) return false;
        // Reading p[1] stays inside the string because p[0] was a hex digit, not the terminator.
        p += IsHex(p[1]) ? 2 : 1;
    }
    return *p == '\0';
}

bool UsableIpv4(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    const uint32_t ip = EncodeIpv4(text);
    // All zeros and all ones read the same in either byte order, so this test does not depend on
    // the encoding's.
    return ip != 0 && ip != 0xFFFFFFFFu;
}

// Only the text between the first colon and a second one, if present, is the port; whatever
// follows the second is ignored.
bool UsableGroup(const char* text) {
    if (text == nullptr) return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    const std::string address(text, static_cast<size_t>(colon - text));
    const char* port = colon + 1;
    const char* end = std::strchr(port, ':');
    const size_t digits = end != nullptr ? static_cast<size_t>(end - port) : std::strlen(port);
    // Five digits cap the value at 99999, so the sum cannot overflow; the range test below then
    // refuses 65536 and up.
    if (digits == 0 || digits > 5) return false;
    long value = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
        value = value * 10 + (port[i] - '0');
    }
    return value >= 1 && value <= 65535 && UsableIpv4(address.c_str());
}

std::vector<ReachFinding> CheckSnapshotReach(const U50ConfigInfo& cfg) {
    std::vector<ReachFinding> findings;

    // Every route the card programs gets these addresses and ports; a MAC
    // that does not parse whole, or all zeros, addresses no station.
    ReachFinding route{true, "", "no usable route toward the snapshot service", ""};
    const MacBytes dst = ParseMac(cfg.DSTMAC.c_str());
    const MacBytes src = ParseMac(cfg.SRCMAC.c_str());
    const auto zero = [](const MacBytes& m) {
        return (m.b[0] | m.b[1] | m.b[2] | m.b[3] | m.b[4] | m.b[5]) == 0;
    };
    if (!MacParses(cfg.DSTMAC.c_str()) || zero(dst)) Name(route.keys, "DSTMAC", cfg.DSTMAC.c_str());
    if (!UsableIpv4(cfg.DSTIP.c_str())) Name(route.keys, "DSTIP", cfg.DSTIP.c_str());
    if (cfg.DSTPORT == 0) Name(route.keys, "DSTPORT", std::to_string(cfg.DSTPORT));
    if (!MacParses(cfg.SRCMAC.c_str()) || zero(src)) Name(route.keys, "SRCMAC", cfg.SRCMAC.c_str());
    if (!UsableIpv4(cfg.SRCIP.c_str())) Name(route.keys, "SRCIP", cfg.SRCIP.c_str());
    if (cfg.SRCPORT == 0) Name(route.keys, "SRCPORT", std::to_string(cfg.SRCPORT));
    if (!route.keys.empty()) {
        // Name writes "KEY [value]" entries, so the text before the first space is the first key:
        // "DSTIP [x] DSTPORT [0]" gives "DSTIP".
        route.firstKey = route.keys.substr(0, route.keys.find(' '));
        findings.push_back(route);
    }

    struct Feed {
        const char* name;
        bool enabled;
        const char* keyA;
        const char* keyB;
        const CAddressType& a;
        const CAddressType& b;
    };
    const U50MultiIpAndPort& g = cfg.multiIpAndPort;
    const Feed feeds[] = {
        {"shfe2ps", cfg.enabled_mask.shfe2ps != 0, "shfe2ps_ip_a", "shfe2ps_ip_b", g.shfe2ps_ip_a,
         g.shfe2ps_ip_b},
        {"shfe4ps", cfg.enabled_mask.shfe4ps != 0, "shfe4ps_ip_a", "shfe4ps_ip_b", g.shfe4ps_ip_a,
         g.shfe4ps_ip_b},
        {"ine2ps", cfg.enabled_mask.ine2ps != 0, "ine2ps_ip_a", "ine2ps_ip_b", g.ine2ps_ip_a, g.ine2ps_ip_b},
        {"ine4ps", cfg.enabled_mask.ine4ps != 0, "ine4ps_ip_a", "ine4ps_ip_b", g.ine4ps_ip_a, g.ine4ps_ip_b},
    };
    for (const Feed& f : feeds) {
        if (!f.enabled) continue;
        const bool a = UsableGroup(f.a.c_str());
        const bool b = UsableGroup(f.b.c_str());
        if (a && b) continue;
        // An error only when both groups are unusable; with one left, the finding is kept as a
        // lesser one.
        ReachFinding group{!a && !b, "", "", ""};
        if (!a) Name(group.keys, f.keyA, f.a.c_str());
        if (!b) Name(group.keys, f.keyB, f.b.c_str());
        group.firstKey = !a ? f.keyA : f.keyB;
        group.what = std::string(f.name) +
                     (group.error ? " has no usable multicast group (address:port, port 1-65535)"
                                  : std::string(" multicast group ") + (a ? "B" : "A") +
                                        " is not usable, only group " + (a ? "A" : "B") + " is joined");
        findings.push_back(group);
    }
    return findings;
}
