// vexo-config-check: reads a channel's configuration file the way the library
// does (its INI reader and its configuration loading), prints the value the
// library takes for every key and where it came from, then the mistakes the
// library accepts in silence, each with its line.
//
//   vexo-config-check [--json] CONFIG.ini
//
// Exit status: 0 nothing to say, 1 warnings, 2 errors (the library cannot run
// the file as its author meant: the start-up or the bring-up would fail, the
// file would be misread, or what it names on this machine cannot be used) or
// a file that cannot be read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "tools/LibraryConfig.h"
#include "tools/ToolVersion.h"
#include "public/config/IniReader.h"
#include "src/DeviceKey.h"
#include "src/SnapshotReach.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

// Selects the check that CheckValue applies to a key and, for the numeric kinds, the range that
// RangeOf gives.
enum class Kind { Text, Device, Int, UInt16, UInt32, Switch, Feed, Group, Address, Mac, List, Options };

// One key of [config]. `effective` reads from the library's own record, so the value reported is
// what the library took and not a second interpretation of the text.
struct KeyRule {
    const char* name;
    Kind kind;
    bool managingOnly;  // read only by the managing channel
    // The value the library took, from its configuration record.
    std::function<std::string(const U50ConfigInfo&)> effective;
};

std::string Num(long long v) { return std::to_string(v); }

// The table serves three steps: ReadView takes the known names from it, main checks the values by
// it, and the report prints the keys in its order. Names are compared exactly, case included. A
// key the library reads but that is absent here would be reported as unknown.
const std::vector<KeyRule>& ConfigRules() {
    using C = const U50ConfigInfo&;
    static const std::vector<KeyRule> rules = {
        {"device", Kind::Device, false,
         [](C c) { return "xilinx" + Num(c.bus_id) + ":" + Num(c.channel_id); }},
        {"log_level", Kind::Int, false, [](C c) { return Num(c.log_level); }},
        {"log_path", Kind::Text, false, [](C c) { return c.log_path; }},
        {"contract_index_path", Kind::Text, false, [](C c) { return c.contract_index_path; }},
        {"cpucore", Kind::Int, false, [](C c) { return Num(c.cpucore); }},
        {"counters", Kind::Switch, false, [](C c) { return Num(c.counters); }},
        {"counters_path", Kind::Text, false, [](C c) { return c.counters_path; }},
        {"shfe2ps", Kind::Feed, true,
         [](C c) { return std::string(c.enabled_mask.shfe2ps ? "enabled" : "disabled"); }},
        {"ine2ps", Kind::Feed, true,
         [](C c) { return std::string(c.enabled_mask.ine2ps ? "enabled" : "disabled"); }},
        {"shfe2ps_ip_a", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.shfe2ps_ip_a.c_str()); }},
        {"shfe2ps_ip_b", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.shfe2ps_ip_b.c_str()); }},
        {"shfe4ps_ip_a", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.shfe4ps_ip_a.c_str()); }},
        {"shfe4ps_ip_b", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.shfe4ps_ip_b.c_str()); }},
        {"ine2ps_ip_a", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.ine2ps_ip_a.c_str()); }},
        {"ine2ps_ip_b", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.ine2ps_ip_b.c_str()); }},
        {"ine4ps_ip_a", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.ine4ps_ip_a.c_str()); }},
        {"ine4ps_ip_b", Kind::Group, true,
         [](C c) { return std::string(c.multiIpAndPort.ine4ps_ip_b.c_str()); }},
        {"shfe2ps_topic_id", Kind::Int, true, [](C c) { return Num(c.topicID.shfe2ps_topic_id); }},
        {"shfe4ps_topic_id", Kind::Int, true, [](C c) { return Num(c.topicID.shfe4ps_topic_id); }},
        {"ine2ps_topic_id", Kind::Int, true, [](C c) { return Num(c.topicID.ine2ps_topic_id); }},
        {"ine4ps_topic_id", Kind::Int, true, [](C c) { return Num(c.topicID.ine4ps_topic_id); }},
        {"shfe2ps_snap_port", Kind::UInt16, true, [](C c) { return Num(c.snapTcpPort.shfe2ps_snap_port); }},
        {"shfe4ps_snap_port", Kind::UInt16, true, [](C c) { return Num(c.snapTcpPort.shfe4ps_snap_port); }},
        {"ine2ps_snap_port", Kind::UInt16, true, [](C c) { return Num(c.snapTcpPort.ine2ps_snap_port); }},
        {"ine4ps_snap_port", Kind::UInt16, true, [](C c) { return Num(c.snapTcpPort.ine4ps_snap_port); }},
        {"shfe2ps_max_inst_no", Kind::Int, true, [](C c) { return Num(c.maxInstNo.shfe2ps_max_inst_no); }},
        {"shfe4ps_max_inst_no", Kind::Int, true, [](C c) { return Num(c.maxInstNo.shfe4ps_max_inst_no); }},
        {"ine2ps_max_inst_no", Kind::Int, true, [](C c) { return Num(c.maxInstNo.ine2ps_max_inst_no); }},
        {"ine4ps_max_inst_no", Kind::Int, true, [](C c) { return Num(c.maxInstNo.ine4ps_max_inst_no); }},
        {"last_tick_channel", Kind::UInt32, true, [](C c) { return Num(c.last_tick_channel); }},
        {"board_id", Kind::Int, true, [](C c) { return Num(c.board_id); }},
        {"DSTMAC", Kind::Mac, true, [](C c) { return std::string(c.DSTMAC.c_str()); }},
        {"DSTIP", Kind::Address, true, [](C c) { return std::string(c.DSTIP.c_str()); }},
        {"DSTPORT", Kind::UInt16, true, [](C c) { return Num(c.DSTPORT); }},
        {"SRCMAC", Kind::Mac, true, [](C c) { return std::string(c.SRCMAC.c_str()); }},
        {"SRCIP", Kind::Address, true, [](C c) { return std::string(c.SRCIP.c_str()); }},
        {"SRCPORT", Kind::UInt16, true, [](C c) { return Num(c.SRCPORT); }},
        {"TARGETROUTE", Kind::Int, true, [](C c) { return Num(c.TARGETROUTE); }},
        {"crc_mux_check", Kind::Switch, true, [](C c) { return Num(c.crc_mux_check); }},
        {"repeat_quote_upload", Kind::Switch, true, [](C c) { return Num(c.repeat_quote_upload); }},
        {"price_protect_event_mask", Kind::UInt32, true, [](C c) { return Num(c.price_protect_event_mask); }},
        {"debug_flag", Kind::Switch, true, [](C c) { return Num(c.debug_flag); }},
        {"error_instno", Kind::UInt16, true, [](C c) { return Num(c.error_instno); }},
        {"error_case", Kind::UInt16, true, [](C c) { return Num(c.error_case); }},
        {"error_limit_parts", Kind::Int, true, [](C c) { return Num(c.error_limit_parts); }},
        {"dma_sleep", Kind::Int, true, [](C c) { return Num(c.dma_sleep); }},
        {"model_sel", Kind::Switch, true, [](C c) { return Num(c.model_sel); }},
        {"event_model_sel", Kind::Switch, true, [](C c) { return Num(c.event_model_sel); }},
        {"shield_price_check", Kind::Switch, true, [](C c) { return Num(c.shield_price_check); }},
        {"dma_data_flag", Kind::Switch, true, [](C c) { return Num(c.dma_data_flag); }},
        {"wait_snap_timeout", Kind::UInt16, true, [](C c) { return Num(c.wait_snap_timeout); }},
        {"init_tcpcnt", Kind::UInt16, true, [](C c) { return Num(c.init_tcpcnt); }},
        {"fast_subscribe", Kind::Switch, true, [](C c) { return Num(c.fast_subscribe); }},
    };
    return rules;
}

// The keys of a [channelN] section; the effective value needs N.
struct ChannelRule {
    const char* name;
    Kind kind;
};
// These rules have no function for the effective value, because it depends on the section's
// number; main takes it from channelInfo[n].
const ChannelRule kChannelRules[] = {{"insts", Kind::List}, {"options", Kind::Options}};

const char kConfigSection[] = "config";

std::string ChannelSection(int n) { return "channel" + std::to_string(n); }

// Compares with the generated names instead of parsing a number, so "channel01", "Channel1" and an
// index of CHANNEL_SIZE or more are all refused. `n` is written only on a match.
bool IsChannelSection(const std::string& s, int& n) {
    for (int i = 0; i < CHANNEL_SIZE; ++i) {
        if (s == ChannelSection(i)) {
            n = i;
            return true;
        }
    }
    return false;
}

std::string Lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Edit distance between two names, computed with a single row: after pass i, row[j] is the cost of
// turning the first i characters of `a` into the first j of `b`. "ab" against "b" starts as {0,1},
// becomes {1,1} and ends as {2,1}, so the distance is 1.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            // The three costs are dropping a character of `a`, inserting one of `b`, and keeping
            // or replacing one. diag holds the previous row's left neighbour, which has already
            // been overwritten in the row; hence `up` is saved first.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Case is ignored, so a name wrong only in case has distance 0 and wins. On a tie the earlier name
// of the list is kept.
std::string Nearest(const std::string& name, const std::vector<std::string>& known) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string& k : known) {
        const size_t d = Distance(Lower(name), Lower(k));
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

// A line of 0 marks an entry that has not been filled yet; ReadView relies on this to notice a
// repeated key.
struct Entry {
    std::string value;
    int line = 0;
};

// One message for the user. `error` decides both the word printed and whether the exit status
// becomes 2 or 1.
struct Finding {
    bool error;
    int line;  // 0: the file as a whole
    std::string section;
    std::string key;
    std::string message;
};

// What the file holds, line by line, as the library's reader takes it.
struct FileView {
    std::map<std::string, std::map<std::string, Entry>> entries;  // the last of a repeated key wins
    std::vector<Finding> findings;
    bool empty = true;
};

// A line the reader skips that its author meant as something: not blank, not
// a comment (a '#' first, blanks allowed before it).
void SkippedLine(const std::string& line, int number, const std::string& section, std::vector<Finding>& out) {
    const size_t first = line.find_first_not_of(" \t\v\f");
    if (first == std::string::npos || line[first] == '#') return;
    // What follows a '#' is no content: "device # a=b" counts as a line without '='.
    const std::string content = line.substr(0, line.find('#'));
    const size_t open = line.find('[');
    // The bracket must be the first visible character. A '[' further along the line does not make
    // it a header attempt.
    if (open != std::string::npos && open == first && line.find(']') == std::string::npos) {
        out.push_back({false, number, section, "",
                       "line has a '[' but no ']': it is no section header and is skipped"});
    } else if (content.find('=') == std::string::npos) {
        out.push_back({false, number, section, "", "line has no '=': it is skipped (key = value)"});
    } else {
        // What remains has an '=' and was still refused by the reader, for instance "= 5".
        out.push_back({false, number, section, "", "line has no key before its '=': it is skipped"});
    }
}

// False when the library would refuse the file before reading a key (it
// cannot be opened, is a directory, or is not text); error and errorLine then
// say why and where.
bool ReadView(const std::string& path, FileView& view, std::string& error, int& errorLine) {
    std::vector<std::string> lines;
    if (!CIniReader::ReadLines(path, lines, error, errorLine)) return false;
    // The known names are gathered once before the loop, from the same tables that drive the
    // checks in main.
    std::vector<std::string> knownConfig;
    for (const KeyRule& r : ConfigRules()) knownConfig.push_back(r.name);
    std::vector<std::string> knownChannel;
    for (const ChannelRule& r : kChannelRules) knownChannel.push_back(r.name);
    std::vector<std::string> knownSections = {kConfigSection};
    for (int i = 0; i < CHANNEL_SIZE; ++i) knownSections.push_back(ChannelSection(i));

    std::string section;
    // An unknown section is reported at its first header only, however often that header returns.
    std::map<std::string, bool> sectionReported;
    view.empty = lines.empty();
    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        const int number = static_cast<int>(index) + 1;
        std::string key;
        std::string value;
        // ParseLine keeps the current section in `section` from one line to the next, so the lines
        // have to pass through it in file order, none left out. A true result with an empty key is
        // a section header.
        if (!CIniReader::ParseLine(line, section, key, value)) {
            SkippedLine(line, number, section, view.findings);
            continue;
        }
        int channel = 0;
        const bool known = section == kConfigSection || IsChannelSection(section, channel);
        if (key.empty()) {
            if (!known && !sectionReported[section]) {
                sectionReported[section] = true;
                const std::string nearest = Nearest(section, knownSections);
                // "[Config]" is told that only its case differs, while "[confg]" is told the
                // nearest name. Nearest ignores case, so comparing the lowered names is enough to
                // separate the two.
                const std::string how = Lower(nearest) == Lower(section)
                                            ? "differs only in case from [" + nearest + "]"
                                            : "is unknown (nearest: [" + nearest + "])";
                view.findings.push_back(
                    {false, number, section, "",
                     "section [" + section + "] " + how + ": every key in it is ignored"});
            }
            continue;
        }
        // Has to come before the test of `known`: the empty section is not a known one either, and
        // the key would be dropped without a word.
        if (section.empty()) {
            view.findings.push_back({false, number, section, key,
                                     "key \"" + key + "\" stands before any section header and is ignored"});
            continue;
        }
        if (!known) continue;  // reported with its header
        const std::vector<std::string>& keys = section == kConfigSection ? knownConfig : knownChannel;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            // Suggestions come from the section's own keys, so a [config] key put under [channel0]
            // is called unknown there.
            const std::string nearest = Nearest(key, keys);
            view.findings.push_back({false, number, section, key,
                                     "unknown key \"" + key + "\" in [" + section +
                                         "] is ignored (nearest known key: " + nearest + ")"});
            continue;
        }
        Entry& e = view.entries[section][key];
        if (e.line != 0) {
            view.findings.push_back({false, number, section, key,
                                     "key \"" + key + "\" repeats line " + std::to_string(e.line) +
                                         "; this later value is the one taken"});
        }
        e.value = value;
        e.line = number;
    }
    return true;
}

// Decimal digits with an optional sign: the only text the numeric reads take whole.
bool IsDecimal(const std::string& v) {
    // Skips one sign. A sign on its own, like the empty text, has no digit after it and is
    // refused.
    size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
    if (i >= v.size()) return false;
    for (; i < v.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

// The range a key's number must fall in: its type's, or narrower where the
// card keeps fewer bits or the library takes less.
void RangeOf(const std::string& key, Kind kind, long long& lo, long long& hi) {
    // The order of the tests matters: last_tick_channel has kind UInt32 and would get the 32-bit
    // range if the kind were asked first. A switch gets the full 16 bits here, so that 2 reaches
    // CheckNumber's message about switch values rather than the one about ranges.
    if (kind == Kind::UInt16 || kind == Kind::Switch || key == "last_tick_channel" ||
        key == "error_limit_parts") {
        lo = 0;
        hi = 65535;
    } else if (kind == Kind::UInt32) {
        lo = 0;
        hi = 4294967295LL;
    } else if (key == "TARGETROUTE") {
        lo = 0;
        hi = 15;
    } else if (key == "dma_sleep") {
        lo = 0;
        hi = INT32_MAX;
    } else {
        lo = INT32_MIN;
        hi = INT32_MAX;
    }
}

// `used` is what the library made of the text, "" when it is not known.
void CheckNumber(const std::string& section, const std::string& key, const Entry& e, Kind kind,
                 const std::string& used, std::vector<Finding>& out) {
    const std::string& v = e.value;
    const std::string quoted = "\"" + v + "\"";
    // Reports at most one finding per value: first the form of the text, then the range, then the
    // rules of single keys. Each later test can therefore count on a whole number inside its
    // range.
    if (!IsDecimal(v)) {
        // strtoll stops at the first character that is no digit, so "12abc" gives 12 and "0x10"
        // gives 0. This figure is shown only when the library's own value is not known.
        const long long read = strtoll(v.c_str(), nullptr, 10);
        std::string what;
        if (v.empty()) {
            what = "is empty";
        } else if (v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
            what = "is written in hexadecimal";
        } else {
            what = "is not a whole decimal number";
        }
        out.push_back({false, e.line, section, key,
                       key + " = " + quoted + " " + what +
                           ": only decimal digits are read, so it counts as " +
                           (used.empty() ? std::to_string(read) : used)});
        return;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look huge.
    errno = 0;
    const long long n = strtoll(v.c_str(), nullptr, 10);
    const bool huge = errno == ERANGE;
    long long lo = 0;
    long long hi = 0;
    RangeOf(key, kind, lo, hi);
    const std::string usedText = used.empty() ? "" : ": " + used + " is used";
    if (huge || n < lo || n > hi) {
        // Affects the wording alone. The two patterns match the keys in capitals, such as DSTPORT,
        // and those that end like shfe2ps_snap_port.
        const bool port = key.find("PORT") != std::string::npos || key.find("_port") != std::string::npos;
        out.push_back({false, e.line, section, key,
                       key + " = " + v + (port ? " is no port" : " is outside its range") + " (" +
                           std::to_string(lo) + " to " + std::to_string(hi) + ")" + usedText});
    } else if (kind == Kind::Switch && n != 0 && n != 1) {
        out.push_back({false, e.line, section, key,
                       key + " = " + v + " is no switch value: only 1 turns it on (0 or 1), so it is " +
                           ((static_cast<uint16_t>(n) == 1) ? "on" : "off")});
    } else if (key == "log_level" && (n & ~31LL) != 0) {
        // The five levels 1, 2, 4, 8 and 16 add up to 31, so any bit outside that mask is foreign.
        // 40 is 32 + 8 and is reported for the 32; a negative number has its high bits set and
        // gets its own text.
        out.push_back({false, e.line, section, key,
                       "log_level = " + v +
                           (n < 0 ? " is negative: every bit is set, the register trace (16) included, which "
                                    "writes gigabytes of log in a minute"
                                  : " sets bits above the register trace (16), which no level uses") +
                           "; the levels are 1 error, 2 warning, 4 info, 8 debug, 16 register trace"});
    } else if (key == "init_tcpcnt" && n == 0) {
        out.push_back(
            {true, e.line, section, key,
             "init_tcpcnt = 0 allows no bring-up attempt: the managing channel's bring-up can never "
             "succeed"});
    } else if (key == "cpucore" && n != -1) {
        // sysconf gives -1 when it cannot tell, and the check is then left out. With 8 processors,
        // 0 to 7 pass and 8 is an error; -1, which asks for no binding, was excepted above.
        const long cpus = sysconf(_SC_NPROCESSORS_CONF);
        if (cpus > 0 && (n < 0 || n >= cpus)) {
            out.push_back({true, e.line, section, key,
                           "cpucore = " + v + " is not a CPU of this machine (0 to " +
                               std::to_string(cpus - 1) +
                               ", or -1 for no binding): the thread runs unbound"});
        }
    }
}

// inet_addr returns INADDR_NONE both for text it cannot convert and for the broadcast address, so
// that address is recognised by its text first.
bool Converts(const std::string& address) {
    return address == "255.255.255.255" || inet_addr(address.c_str()) != INADDR_NONE;
}

// Why a group's text cannot be joined, "" when it can.
std::string GroupFault(const std::string& v) {
    // UsableGroup alone decides whether the group is good. The lines below merely look for the
    // part to blame, in the order separator, address, port; the port is named last because nothing
    // else is left.
    if (UsableGroup(v.c_str())) return "";
    const size_t colon = v.find(':');
    if (colon == std::string::npos) return "has no \":port\": the group is left unprogrammed";
    const std::string address = v.substr(0, colon);
    if (!Converts(address)) return "the address does not convert and is written as 255.255.255.255";
    if (!UsableIpv4(address.c_str())) return "the address " + address + " is no group address";
    return "the port \"" + v.substr(colon + 1) + "\" is not a decimal port 1-65535";
}

// `used` is the library's value for the key ("" when unknown); `covered`
// says a finding about the snapshot service already names this key.
void CheckValue(const std::string& section, const std::string& key, const Entry& e, Kind kind,
                const std::string& used, bool covered, std::vector<Finding>& out) {
    // Findings from here are mostly warnings. The errors are a device that does not parse and a
    // log directory that cannot be used, besides those CheckNumber raises.
    const std::string& v = e.value;
    switch (kind) {
        case Kind::Int:
        case Kind::UInt16:
        case Kind::UInt32:
        case Kind::Switch: {
            // The value shown is the one the card ends up with: 18 is 10010 in binary, its low
            // four bits are 0010, so 2 is shown. An unknown value stays empty.
            std::string shown = used;
            // The card takes the route selector's low 4 bits.
            if (key == "TARGETROUTE" && !used.empty())
                shown = std::to_string(strtoll(used.c_str(), nullptr, 10) & 15);
            CheckNumber(section, key, e, kind, shown, out);
            break;
        }
        case Kind::Feed:
            // The comparison is exact, so "Enabled" and an empty value are both reported and both
            // mean off.
            if (v != "enabled" && v != "disabled") {
                out.push_back({false, e.line, section, key,
                               key + " = \"" + v +
                                   "\" is neither \"enabled\" nor \"disabled\": only the exact word "
                                   "\"enabled\" turns the feed on, so it is off"});
            }
            break;
        case Kind::Group: {
            const std::string fault = GroupFault(v);
            if (!covered && !fault.empty()) {
                out.push_back({false, e.line, section, key, key + " = \"" + v + "\": " + fault});
            }
            break;
        }
        case Kind::Address:
            if (!covered && !Converts(v)) {
                out.push_back({false, e.line, section, key,
                               key + " = \"" + v + "\": the address does not convert and is written as " +
                                   "255.255.255.255"});
            }
            break;
        case Kind::Mac:
            // An empty address is passed over without a finding here; an empty value is not a
            // wrongly formed one.
            if (!covered && !v.empty() && !MacParses(v.c_str())) {
                out.push_back({false, e.line, section, key,
                               key + " = \"" + v + "\" is not six hexadecimal fields joined by ':'"});
            }
            break;
        case Kind::Device: {
            // The two results are not used; the call is made for its verdict on the text.
            uint16_t card = 0;
            int32_t channel = 0;
            if (!ParseDeviceKey(v.c_str(), card, channel)) {
                out.push_back(
                    {true, e.line, section, key,
                     "device = \"" + v +
                         "\" does not parse as xilinx<card>:<channel> (card 0-65535, channel 0-15): the "
                         "start-up fails"});
            }
            break;
        }
        case Kind::List: {
            size_t start = 0;
            // Walks the items between commas. The end of the text counts as a last comma, after
            // which start is size + 1 and the loop ends. "a, b" yields "a" and " b", and the
            // second is reported for its blank.
            while (start <= v.size()) {
                size_t comma = v.find(',', start);
                if (comma == std::string::npos) comma = v.size();
                const std::string item = v.substr(start, comma - start);
                if (item.find_first_of(" \t") != std::string::npos) {
                    out.push_back({false, e.line, section, key,
                                   "list item \"" + item + "\" holds blanks, which are kept: it matches no " +
                                       "instrument as meant"});
                }
                start = comma + 1;
            }
            break;
        }
        case Kind::Options:
            // As for the feeds, the word has to match exactly; an empty value is reported as well.
            if (v != "recv" && v != "norecv") {
                out.push_back({false, e.line, section, key,
                               "options = \"" + v +
                                   "\" is neither \"recv\" nor \"norecv\": only the exact word " +
                                   "\"recv\" selects options, so it is norecv"});
            }
            break;
        case Kind::Text:
            if (key == "log_path" && !v.empty()) {
                // stat follows symbolic links, so a link to a directory is accepted. An empty
                // log_path is not examined.
                struct stat st;
                if (stat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    out.push_back({true, e.line, section, key,
                                   "log_path = \"" + v +
                                       "\" is not a directory: no log file can be opened there, the lines go "
                                       "to standard output only"});
                } else if (access(v.c_str(), W_OK | X_OK) != 0) {
                    out.push_back({true, e.line, section, key,
                                   "log_path = \"" + v +
                                       "\" cannot be written by this user: no log file can be opened there, "
                                       "the lines go to standard output only"});
                }
            }
            break;
    }
}

// The library's configuration record for the file, or null when the
// start-up would fail reading it. Nothing is logged or printed.
std::unique_ptr<CVexoShfeMdApiImpl> LoadAsTheLibraryDoes(const std::string& path) {
    // The record is handed on only if the library's reader returned 0. With any other code the
    // object is destroyed here, so no caller sees half-read values.
    int32_t rc = -1;
    std::unique_ptr<CVexoShfeMdApiImpl> impl = vexotools::ReadConfigAsTheLibraryDoes(path, rc);
    if (rc != 0) return nullptr;
    return impl;
}

// Length of the well-formed UTF-8 sequence at s[i] (overlong forms,
// surrogates and values above U+10FFFF refused), 0 when there is none.
size_t Utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) return 1;
    // The lead byte gives the length and the first bits of the code point. C0 and C1 could only
    // begin overlong forms and F5 upward would exceed U+10FFFF, so these fall through to 0, as
    // does a continuation byte standing alone.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 41 = 233,
        // which is U+00E9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Two-byte forms need no test here, since a lead byte of C2 or more already gives at least
    // 0x80. E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

// Valid UTF-8 JSON whatever the bytes: a byte that is not part of UTF-8
// text comes out as the code point of the same number (\u00XX).
std::string JsonString(const std::string& s) {
    // The surrounding quotes are part of the result, so callers print it with a bare %s.
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        // Has to come before the plain ASCII branch, which would let a quote or backslash through
        // unescaped and break the JSON.
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (n == 1 && ch >= 0x20 && ch != 0x7F) {
            out += static_cast<char>(ch);
        } else if (n > 1) {
            // A whole sequence is copied at once and `i` moves past it; the ++i at the end of the
            // loop is for the single-byte cases.
            out.append(s, i, n);
            i += n;
            continue;
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        }
        ++i;
    }
    return out + "\"";
}

// Text for a terminal: control bytes and bytes that are not UTF-8 are
// shown as \xNN, never written raw.
std::string Printable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        if (n == 1 && ch >= 0x20 && ch != 0x7F && ch != '\\') {
            out += static_cast<char>(ch);
        } else if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        } else if (ch == '\\') {
            // A backslash is doubled so that the output stays unambiguous: the four characters
            // \x1b in the file appear as \\x1b, while a real escape byte appears as \x1b.
            out += "\\\\";
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        }
        ++i;
    }
    return out;
}

// One row of the value report. `line` is 0 for a default, and both outputs then leave the line
// out.
struct KeyReport {
    std::string section;
    std::string key;
    std::string value;
    std::string source;  // "file", "default"
    int line;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-config-check [--json] CONFIG.ini\n"
            "\n"
            "Reads CONFIG.ini with the library's own reader and rules and prints the value the\n"
            "library takes for every key this channel reads (from the file or its default), then\n"
            "one line, with the line number, for each mistake the library would fail on, warn\n"
            "about or silently absorb.\n"
            "\n"
            "Errors: a file that cannot be read, a directory, a file that is not text (UTF-16, a\n"
            "NUL or control byte), a device that does not parse, and on the managing channel no\n"
            "feed enabled, no usable route toward the snapshot service (DSTMAC, DSTIP, DSTPORT,\n"
            "SRCMAC, SRCIP, SRCPORT), an enabled feed with neither multicast group usable,\n"
            "init_tcpcnt = 0, an empty file; a cpucore that is not a CPU of this machine; a\n"
            "log_path that does not exist or cannot be written.\n"
            "Warnings: no device (the process becomes card 0's managing channel), unknown keys\n"
            "and sections, section names that differ only in case, lines without '=', feed words\n"
            "other than enabled/disabled, numbers in hexadecimal, with trailing characters or\n"
            "outside their key's range (with the value used), switches other than 0 or 1,\n"
            "log_level bits above the register trace, one unusable multicast group of two,\n"
            "addresses that do not convert, list items with blanks, an insts list cut at 4,095\n"
            "characters, [channelN] lists on a non-managing channel, repeated keys.\n"
            "\n"
            "  --json      one JSON object (UTF-8) instead of text\n"
            "  --version   the tool's version and the library's build stamp\n"
            "\n"
            "Exit status: 0 clean, 1 warnings, 2 errors.\n");
}

// The line of a [config] key in the file, 0 when it is absent.
int LineOf(const FileView& view, const std::string& key) {
    // Uses find instead of the index operator, which would add entries and does not work on a
    // const map.
    const auto sec = view.entries.find(kConfigSection);
    if (sec == view.entries.end()) return 0;
    const auto it = sec->second.find(key);
    return it == sec->second.end() ? 0 : it->second.line;
}

// The findings about the managing channel's reach of the snapshot service,
// and the keys they name (their per-key checks are then not repeated).
void ReachFindings(const U50ConfigInfo& cfg, const FileView& view, std::vector<Finding>& out,
                   std::set<std::string>& covered) {
    for (const ReachFinding& f : CheckSnapshotReach(cfg)) {
        // One group of two: its own key's warning says it.
        if (!f.error) continue;
        // Takes the key names out of a text of the form "DSTIP [x] DSTPORT [y]". The first name
        // ends at position 5; the search from there finds "] " at 8, so the next name starts at
        // 10. After the last bracket no "] " follows and the loop ends.
        for (size_t at = 0; at < f.keys.size();) {
            const size_t end = f.keys.find(" [", at);
            if (end == std::string::npos) break;
            // Main passes these names on as `covered`, so that CheckValue does not report a bad
            // address a second time as a warning.
            covered.insert(f.keys.substr(at, end - at));
            const size_t close = f.keys.find("] ", end);
            at = close == std::string::npos ? f.keys.size() : close + 2;
        }
        out.push_back({true, LineOf(view, f.firstKey), kConfigSection, f.firstKey,
                       f.what + ": " + f.keys + "; the start fails before the card is touched"});
    }
}

// Writes one object on one line. Card, channel and managing are left out when the library refused
// the file, so a consumer must not expect them. Text from the file goes through JsonString, since
// it can hold any bytes.
void PrintJson(const std::string& path, const U50ConfigInfo* cfg, bool managing,
               const std::vector<KeyReport>& keys, const std::vector<Finding>& findings, int warnings,
               int errors, int status) {
    printf("{\"file\":%s,", JsonString(path).c_str());
    if (cfg != nullptr) {
        printf("\"card\":%d,\"channel\":%d,\"managing\":%s,", cfg->bus_id, cfg->channel_id,
               managing ? "true" : "false");
    }
    printf("\"keys\":[");
    for (size_t i = 0; i < keys.size(); ++i) {
        const KeyReport& k = keys[i];
        printf("%s{\"section\":%s,\"key\":%s,\"value\":%s,\"source\":%s", i ? "," : "",
               JsonString(k.section).c_str(), JsonString(k.key).c_str(), JsonString(k.value).c_str(),
               JsonString(k.source).c_str());
        // A key's line is omitted when it is a default, whereas a finding carries its line even
        // when that is 0.
        if (k.line > 0) printf(",\"line\":%d", k.line);
        printf("}");
    }
    printf("],\"findings\":[");
    for (size_t i = 0; i < findings.size(); ++i) {
        const Finding& f = findings[i];
        printf("%s{\"severity\":\"%s\",\"line\":%d,\"section\":%s,\"key\":%s,\"message\":%s}", i ? "," : "",
               f.error ? "error" : "warning", f.line, JsonString(f.section).c_str(),
               JsonString(f.key).c_str(), JsonString(f.message).c_str());
    }
    printf("],\"warnings\":%d,\"errors\":%d,\"status\":%d}\n", warnings, errors, status);
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string path;
    bool havePath = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--version") {
            vexotools::PrintVersion("vexo-config-check");
            return 0;
        } else if (!havePath && (a.empty() || a[0] != '-')) {
            // The first argument without a leading dash is the path, and an empty argument counts
            // as one too. A second path or an unknown option gives the usage text and status 2.
            path = a;
            havePath = true;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (!havePath) {
        Usage(stderr);
        return 2;
    }

    FileView view;
    std::string readError;
    int readErrorLine = 0;
    std::vector<Finding> findings;
    std::unique_ptr<CVexoShfeMdApiImpl> impl;
    const bool readable = ReadView(path, view, readError, readErrorLine);
    if (!readable) {
        // Rewords the reader's message to fit the sentence: "not read: X" becomes "the file cannot
        // be read: X: the start-up fails". Other messages already read as a verb phrase and are
        // used as they are.
        const std::string notRead = "not read: ";
        const std::string why = readError.compare(0, notRead.size(), notRead) == 0
                                    ? "cannot be read: " + readError.substr(notRead.size())
                                    : readError;
        findings.push_back({true, readErrorLine, "", "", "the file " + why + ": the start-up fails"});
    } else {
        findings = view.findings;
        // The library's loading is run only on a file that passed as text. `impl` stays null
        // otherwise, and so does everything derived from it.
        impl = LoadAsTheLibraryDoes(path);
    }
    // Points into the object that impl owns, so impl has to live until the last use of cfg. A null
    // cfg means from here on that no effective values are known.
    const U50ConfigInfo* cfg = impl ? &impl->m_u50ConfigInfo : nullptr;
    const bool managing = cfg != nullptr && cfg->channel_id == CVexoShfeMdApiImpl::MANAGER_CHANNEL;

    std::set<std::string> covered;
    // Must run before the loop over the keys, because it fills `covered`, which that loop passes
    // to CheckValue.
    if (managing) ReachFindings(*cfg, view, findings, covered);
    // The index operator creates an empty section if the file has no [config], so the reference is
    // good even for a file that could not be read.
    const auto& fileConfig = view.entries[kConfigSection];
    for (const KeyRule& r : ConfigRules()) {
        const auto it = fileConfig.find(r.name);
        if (it == fileConfig.end()) continue;
        // A key this channel never reads cannot mislead it.
        if (cfg != nullptr && r.managingOnly && !managing) continue;
        // Without a record the empty text tells the checks that the library's value is unknown,
        // and they then describe the value from the file alone.
        const std::string used = cfg != nullptr ? r.effective(*cfg) : "";
        CheckValue(kConfigSection, r.name, it->second, r.kind, used, covered.count(r.name) != 0, findings);
    }
    // An unreadable file has no device entry either, but that would be a second message about the
    // same cause.
    if (readable && fileConfig.find("device") == fileConfig.end()) {
        findings.push_back(
            {false, 0, kConfigSection, "device",
             "device is not set: the default xilinx0:0 makes this process the managing channel of "
             "card 0, which resets the card; a consumer's file that lost its device is the "
             "commonest way to become the manager by mistake"});
    }
    for (int n = 0; n < CHANNEL_SIZE; ++n) {
        const auto sec = view.entries.find(ChannelSection(n));
        if (sec == view.entries.end()) continue;
        // For a receiving channel the lists have no effect, so their content is not checked; the
        // finding says that the section is ignored. If the library refused the file, its role is
        // unknown and the full checks below run.
        if (cfg != nullptr && !managing) {
            const auto it = sec->second.find("insts");
            if (it == sec->second.end()) continue;
            findings.push_back({false, it->second.line, sec->first, "insts",
                                "insts in [" + sec->first + "] is ignored: channel " +
                                    std::to_string(cfg->channel_id) +
                                    " only receives; the managing channel's file (channel 0) sets every "
                                    "channel's instruments"});
            continue;
        }
        for (const ChannelRule& r : kChannelRules) {
            const auto it = sec->second.find(r.name);
            if (it == sec->second.end()) continue;
            CheckValue(sec->first, r.name, it->second, r.kind, "", false, findings);
            // The rest of the loop is about the length limit and needs the list as the library
            // stored it.
            if (r.kind != Kind::List || cfg == nullptr) continue;
            const std::string& v = it->second.value;
            // Measures the stored text instead of assuming 4095, since the cut may leave fewer
            // characters.
            const size_t kept = strlen(cfg->channelInfo[n].insts.c_str());
            // One place of the array is for the terminating NUL, so a list of exactly sizeof - 1
            // characters still fits and gives no finding.
            if (v.size() <= sizeof(CInstrumentListType) - 1) continue;
            // Skips the commas at the cut to reach the first item lost. If 4090 characters were
            // kept and a comma stands at index 4090, the item starts at index 4091 and is reported
            // as character 4092, counting from 1.
            const size_t next = v.find_first_not_of(',', kept);
            const std::string first =
                next == std::string::npos
                    ? ""
                    : v.substr(next, v.find(',', next) == std::string::npos ? std::string::npos
                                                                            : v.find(',', next) - next);
            findings.push_back(
                {false, it->second.line, sec->first, "insts",
                 "insts in [" + sec->first + "] is " + std::to_string(v.size()) +
                     " characters, longer than the 4095 kept: it is cut to " + std::to_string(kept) +
                     " characters, dropping every item from \"" + first + "\" (character " +
                     std::to_string(next == std::string::npos ? kept + 1 : next + 1) + ") on"});
        }
    }
    // Covers a refusal that none of the checks explained. Without it the program could end with
    // status 0 or 1 for a file the library does not take.
    if (readable && cfg == nullptr &&
        std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.error; })) {
        findings.push_back({true, 0, "", "", "the library does not accept this file: the start-up fails"});
    }
    if (managing) {
        // `managing` is true only when cfg is set, so cfg can be used here without a test of its
        // own.
        if (cfg->enabled_mask.enabled_mask == 0) {
            findings.push_back({true, 0, kConfigSection, "",
                                "no feed is enabled (shfe2ps = enabled or ine2ps = enabled): the managing "
                                "channel's bring-up fails"});
        }
        if (view.empty) {
            findings.push_back(
                {true, 0, "", "",
                 "the file is empty: its fingerprint cannot be computed and the bring-up fails"});
        }
    }
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        return (a.line == 0 ? INT32_MAX : a.line) < (b.line == 0 ? INT32_MAX : b.line);
    });

    // The keys this channel reads, with the value it takes.
    std::vector<KeyReport> keys;
    if (cfg != nullptr) {
        for (const KeyRule& r : ConfigRules()) {
            // Follows the same rule as the checks above: a receiving channel is not shown keys it
            // does not read.
            if (r.managingOnly && !managing) continue;
            const auto it = fileConfig.find(r.name);
            keys.push_back({kConfigSection, r.name, r.effective(*cfg),
                            it != fileConfig.end() ? "file" : "default",
                            it != fileConfig.end() ? it->second.line : 0});
        }
        // The role is part of the loop condition, so a receiving channel gets no [channelN] rows
        // at all.
        for (int n = 0; managing && n < CHANNEL_SIZE; ++n) {
            const std::string section = ChannelSection(n);
            const auto sec = view.entries.find(section);
            for (const ChannelRule& r : kChannelRules) {
                // A row is made even if the file lacks the section or key, because the library
                // holds a default for it. Source and line change only when the key was found.
                KeyReport k{section, r.name, "", "default", 0};
                if (sec != view.entries.end()) {
                    const auto it = sec->second.find(r.name);
                    if (it != sec->second.end()) {
                        k.source = "file";
                        k.line = it->second.line;
                    }
                }
                // Two kinds occur in kChannelRules, so whatever is not a list is taken as the
                // options switch. A third rule would need a branch of its own.
                k.value = r.kind == Kind::List ? std::string(cfg->channelInfo[n].insts.c_str())
                                               : std::string(cfg->channelInfo[n].options ? "recv" : "norecv");
                keys.push_back(k);
            }
        }
    }

    int warnings = 0;
    int errors = 0;
    // The conditional picks one of the two variables itself, not a copy, so the increment reaches
    // the right counter.
    for (const Finding& f : findings) (f.error ? errors : warnings)++;
    // One error outweighs any number of warnings: 5 warnings and 1 error give 2, the 5 warnings
    // alone give 1.
    const int status = errors > 0 ? 2 : warnings > 0 ? 1 : 0;

    // Returns before any text is printed, so standard output holds nothing but the object.
    if (json) {
        PrintJson(path, cfg, managing, keys, findings, warnings, errors, status);
        return status;
    }

    // The path comes from the command line and may contain control bytes, so the text output uses
    // this form throughout.
    const std::string shownPath = Printable(path);
    if (cfg != nullptr) {
        printf("%s: card %d, channel %d%s\n", shownPath.c_str(), cfg->bus_id, cfg->channel_id,
               managing ? " (the managing channel: brings the card up for every channel)"
                        : " (receives only; the other keys are read by the managing channel's file)");
    } else {
        printf("%s: the library does not accept this file\n", shownPath.c_str());
    }
    std::string current;
    for (const KeyReport& k : keys) {
        // A heading is printed when the section changes. Since the rows were collected section by
        // section, each heading appears once.
        if (k.section != current) {
            current = k.section;
            printf("[%s]\n", current.c_str());
        }
        std::string where = k.source;
        if (k.line > 0) where += " (line " + std::to_string(k.line) + ")";
        printf("  %-26s = %-28s %s\n", k.key.c_str(), Printable(k.value).c_str(), where.c_str());
    }
    for (const Finding& f : findings) {
        const std::string message = Printable(f.message);
        if (f.line > 0) {
            printf("%s:%d: %s: %s\n", shownPath.c_str(), f.line, f.error ? "error" : "warning",
                   message.c_str());
        } else {
            printf("%s: %s: %s\n", shownPath.c_str(), f.error ? "error" : "warning", message.c_str());
        }
    }
    printf("%s: %d warning%s, %d error%s\n", shownPath.c_str(), warnings, warnings == 1 ? "" : "s", errors,
           errors == 1 ? "" : "s");
    return status;
}
