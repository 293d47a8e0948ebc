// vexo-config-check: reads a channel's configuration file the way the library
// does (its INI reader and its configuration loading), prints the value the
// library takes for every key and where it came from, then the mistakes the
// library accepts in silence, each with its line.
//
//   vexo-config-check [--json] CONFIG.ini
//
// Exit status: 0 nothing to say, 1 warnings, 2 errors (the start-up or the
// bring-up would fail) or a file that cannot be read.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <string>
#include <vector>

#include "tools/ToolVersion.h"
#include "public/config/IniReader.h"
#include "src/DeviceKey.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

enum class Kind { Text, Device, Int, UInt16, UInt32, Switch, Feed, Group, Address, Mac, List, Options };

struct KeyRule {
    const char* name;
    Kind kind;
    bool managingOnly;  // read only by the managing channel
    // The value the library took, from its configuration record.
    std::function<std::string(const U50ConfigInfo&)> effective;
};

std::string Num(long long v) { return std::to_string(v); }

const std::vector<KeyRule>& ConfigRules() {
    using C = const U50ConfigInfo&;
    static const std::vector<KeyRule> rules = {
        {"device", Kind::Device, false,
         [](C c) { return "xilinx" + Num(c.bus_id) + ":" + Num(c.channel_id); }},
        {"log_level", Kind::Int, false, [](C c) { return Num(c.log_level); }},
        {"log_path", Kind::Text, false, [](C c) { return c.log_path; }},
        {"contract_index_path", Kind::Text, false, [](C c) { return c.contract_index_path; }},
        {"cpucore", Kind::Int, false, [](C c) { return Num(c.cpucore); }},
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
const ChannelRule kChannelRules[] = {{"insts", Kind::List}, {"options", Kind::Options}};

const char kConfigSection[] = "config";

std::string ChannelSection(int n) { return "channel" + std::to_string(n); }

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
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diag = up;
        }
    }
    return row[b.size()];
}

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

struct Entry {
    std::string value;
    int line = 0;
};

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

bool ReadView(const std::string& path, FileView& view) {
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    if (!file.is_open()) return false;
    std::vector<std::string> knownConfig;
    for (const KeyRule& r : ConfigRules()) knownConfig.push_back(r.name);
    std::vector<std::string> knownChannel;
    for (const ChannelRule& r : kChannelRules) knownChannel.push_back(r.name);
    std::vector<std::string> knownSections = {kConfigSection};
    for (int i = 0; i < CHANNEL_SIZE; ++i) knownSections.push_back(ChannelSection(i));

    std::string section;
    std::string line;
    std::map<std::string, bool> sectionReported;
    for (int number = 1; std::getline(file, line); ++number) {
        view.empty = false;
        std::string key;
        std::string value;
        if (!CIniReader::ParseLine(line, section, key, value)) continue;
        int channel = 0;
        const bool known = section == kConfigSection || IsChannelSection(section, channel);
        if (key.empty()) {
            if (!known && !sectionReported[section]) {
                sectionReported[section] = true;
                const std::string nearest = Nearest(section, knownSections);
                const std::string how = Lower(nearest) == Lower(section)
                                            ? "differs only in case from [" + nearest + "]"
                                            : "is unknown (nearest: [" + nearest + "])";
                view.findings.push_back(
                    {false, number, section, "",
                     "section [" + section + "] " + how + ": every key in it is ignored"});
            }
            continue;
        }
        if (section.empty()) {
            view.findings.push_back({false, number, section, key,
                                     "key \"" + key + "\" stands before any section header and is ignored"});
            continue;
        }
        if (!known) continue;  // reported with its header
        const std::vector<std::string>& keys = section == kConfigSection ? knownConfig : knownChannel;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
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
    size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
    if (i >= v.size()) return false;
    for (; i < v.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

void CheckNumber(const std::string& section, const std::string& key, const Entry& e, Kind kind,
                 std::vector<Finding>& out) {
    const std::string& v = e.value;
    const std::string quoted = "\"" + v + "\"";
    if (!IsDecimal(v)) {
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
                           ": only decimal digits are read, so it counts as " + std::to_string(read)});
        return;
    }
    const long long n = strtoll(v.c_str(), nullptr, 10);
    if (kind == Kind::Switch && n != 0 && n != 1) {
        out.push_back({false, e.line, section, key,
                       key + " = " + v + " is no switch value: only 1 turns it on (0 or 1), so it is " +
                           ((static_cast<uint16_t>(n) == 1) ? "on" : "off")});
    } else if (kind == Kind::UInt16 && (n < 0 || n > 65535)) {
        const bool port = key.find("PORT") != std::string::npos || key.find("_port") != std::string::npos;
        out.push_back({false, e.line, section, key,
                       key + " = " + v +
                           (port ? " is no port (0-65535)" : " does not fit 16 bits (0-65535)") +
                           ": it wraps to " + std::to_string(static_cast<uint16_t>(n))});
    } else if (kind == Kind::UInt32 && (n < 0 || n > 4294967295LL)) {
        out.push_back({false, e.line, section, key,
                       key + " = " + v + " does not fit 32 bits: it wraps to " +
                           std::to_string(static_cast<uint32_t>(n))});
    }
}

bool Converts(const std::string& address) {
    return address == "255.255.255.255" || inet_addr(address.c_str()) != INADDR_NONE;
}

void CheckValue(const std::string& section, const std::string& key, const Entry& e, Kind kind,
                std::vector<Finding>& out) {
    const std::string& v = e.value;
    switch (kind) {
        case Kind::Int:
        case Kind::UInt16:
        case Kind::UInt32:
        case Kind::Switch:
            CheckNumber(section, key, e, kind, out);
            break;
        case Kind::Feed:
            if (v != "enabled" && v != "disabled") {
                out.push_back({false, e.line, section, key,
                               key + " = \"" + v +
                                   "\" is neither \"enabled\" nor \"disabled\": only the exact word "
                                   "\"enabled\" turns the feed on, so it is off"});
            }
            break;
        case Kind::Group: {
            const size_t colon = v.find(':');
            if (colon == std::string::npos) {
                out.push_back({false, e.line, section, key,
                               key + " = \"" + v + "\" has no \":port\": the group is left unprogrammed"});
            } else if (!Converts(v.substr(0, colon))) {
                out.push_back({false, e.line, section, key,
                               key + " = \"" + v + "\": the address does not convert and is written as " +
                                   "255.255.255.255"});
            }
            break;
        }
        case Kind::Address:
            if (!Converts(v)) {
                out.push_back({false, e.line, section, key,
                               key + " = \"" + v + "\": the address does not convert and is written as " +
                                   "255.255.255.255"});
            }
            break;
        case Kind::Device: {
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
            if (v != "recv" && v != "norecv") {
                out.push_back({false, e.line, section, key,
                               "options = \"" + v +
                                   "\" is neither \"recv\" nor \"norecv\": only the exact word " +
                                   "\"recv\" selects options, so it is norecv"});
            }
            break;
        case Kind::Text:
        case Kind::Mac:
            break;
    }
}

// The library's configuration record for the file, or null when the
// start-up would fail reading it. Nothing is logged or printed.
std::unique_ptr<CVexoShfeMdApiImpl> LoadAsTheLibraryDoes(const std::string& path) {
    std::unique_ptr<CVexoShfeMdApiImpl> impl(new (std::nothrow) CVexoShfeMdApiImpl());
    if (!impl || path.size() >= impl->m_configFileName.Size()) return nullptr;
    impl->m_configFileName.UnSafeCopyFrom(path.c_str());
    CCommonLog& log = CCommonLog::GetInstance();
    log.SetLogLevel(static_cast<ELOGLEVEL>(0));
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    const int32_t rc = impl->_ReadConfig();
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    if (rc != 0) return nullptr;
    return impl;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

struct KeyReport {
    std::string section;
    std::string key;
    std::string value;
    std::string source;  // "file", "default", "not read"
    int line;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-config-check [--json] CONFIG.ini\n"
            "\n"
            "Reads CONFIG.ini with the library's own reader and rules and prints the value the\n"
            "library takes for every key (from the file or its default), then a warning, with the\n"
            "line, for each mistake the library accepts in silence: unknown keys and sections,\n"
            "section names that differ only in case, feed words other than enabled/disabled,\n"
            "numbers in hexadecimal or with trailing characters, switches other than 0 or 1, ports\n"
            "above 65535, addresses that do not convert, list items with blanks, [channelN] lists on\n"
            "a non-managing channel, repeated keys. Errors: a device that does not parse, a\n"
            "managing channel with no feed enabled, an empty or unreadable file.\n"
            "\n"
            "  --json      one JSON object instead of text\n"
            "  --version   the tool's version and the library's build stamp\n"
            "\n"
            "Exit status: 0 clean, 1 warnings, 2 errors.\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string path;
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
        } else if (path.empty() && (a.empty() || a[0] != '-')) {
            path = a;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (path.empty()) {
        Usage(stderr);
        return 2;
    }

    FileView view;
    if (!ReadView(path, view)) {
        fprintf(stderr, "vexo-config-check: %s: cannot read the file: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    std::vector<Finding> findings = view.findings;
    const auto& fileConfig = view.entries[kConfigSection];
    for (const KeyRule& r : ConfigRules()) {
        const auto it = fileConfig.find(r.name);
        if (it != fileConfig.end()) CheckValue(kConfigSection, r.name, it->second, r.kind, findings);
    }
    for (int n = 0; n < CHANNEL_SIZE; ++n) {
        const auto sec = view.entries.find(ChannelSection(n));
        if (sec == view.entries.end()) continue;
        for (const ChannelRule& r : kChannelRules) {
            const auto it = sec->second.find(r.name);
            if (it != sec->second.end()) CheckValue(sec->first, r.name, it->second, r.kind, findings);
        }
    }

    std::unique_ptr<CVexoShfeMdApiImpl> impl = LoadAsTheLibraryDoes(path);
    const U50ConfigInfo* cfg = impl ? &impl->m_u50ConfigInfo : nullptr;
    const bool managing = cfg != nullptr && cfg->channel_id == CVexoShfeMdApiImpl::MANAGER_CHANNEL;
    if (cfg == nullptr &&
        std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.error; })) {
        findings.push_back({true, 0, "", "", "the library does not accept this file: the start-up fails"});
    }
    if (cfg != nullptr && !managing) {
        for (int n = 0; n < CHANNEL_SIZE; ++n) {
            const auto sec = view.entries.find(ChannelSection(n));
            if (sec == view.entries.end()) continue;
            const auto it = sec->second.find("insts");
            if (it == sec->second.end()) continue;
            findings.push_back({false, it->second.line, sec->first, "insts",
                                "insts in [" + sec->first + "] is ignored: channel " +
                                    std::to_string(cfg->channel_id) +
                                    " only receives; the managing channel's file (channel 0) sets every "
                                    "channel's instruments"});
        }
    }
    if (managing) {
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

    // Every key the library knows, with the value it takes.
    std::vector<KeyReport> keys;
    for (const KeyRule& r : ConfigRules()) {
        const auto it = fileConfig.find(r.name);
        KeyReport k{kConfigSection, r.name, "", it != fileConfig.end() ? "file" : "default",
                    it != fileConfig.end() ? it->second.line : 0};
        if (cfg == nullptr) {
            k.value = it != fileConfig.end() ? it->second.value : "";
            k.source = it != fileConfig.end() ? "file" : "not read";
        } else if (r.managingOnly && !managing) {
            k.source = "not read";
        } else {
            k.value = r.effective(*cfg);
        }
        keys.push_back(k);
    }
    for (int n = 0; n < CHANNEL_SIZE; ++n) {
        const std::string section = ChannelSection(n);
        const auto sec = view.entries.find(section);
        for (const ChannelRule& r : kChannelRules) {
            KeyReport k{section, r.name, "", "default", 0};
            if (sec != view.entries.end()) {
                const auto it = sec->second.find(r.name);
                if (it != sec->second.end()) {
                    k.source = "file";
                    k.line = it->second.line;
                }
            }
            if (!managing) {
                k.source = "not read";
            } else if (r.kind == Kind::List) {
                k.value = cfg->channelInfo[n].insts.c_str();
            } else {
                k.value = cfg->channelInfo[n].options ? "recv" : "norecv";
            }
            keys.push_back(k);
        }
    }

    int warnings = 0;
    int errors = 0;
    for (const Finding& f : findings) (f.error ? errors : warnings)++;
    const int status = errors > 0 ? 2 : warnings > 0 ? 1 : 0;

    if (json) {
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
            if (k.line > 0) printf(",\"line\":%d", k.line);
            printf("}");
        }
        printf("],\"findings\":[");
        for (size_t i = 0; i < findings.size(); ++i) {
            const Finding& f = findings[i];
            printf("%s{\"severity\":\"%s\",\"line\":%d,\"section\":%s,\"key\":%s,\"message\":%s}",
                   i ? "," : "", f.error ? "error" : "warning", f.line, JsonString(f.section).c_str(),
                   JsonString(f.key).c_str(), JsonString(f.message).c_str());
        }
        printf("],\"warnings\":%d,\"errors\":%d,\"status\":%d}\n", warnings, errors, status);
        return status;
    }

    if (cfg != nullptr) {
        printf(
            "%s: card %d, channel %d%s\n", path.c_str(), cfg->bus_id, cfg->channel_id,
            managing ? " (the managing channel: brings the card up for every channel)" : " (receives only)");
    } else {
        printf("%s: the library does not accept this file\n", path.c_str());
    }
    std::string current;
    for (const KeyReport& k : keys) {
        if (k.section != current) {
            current = k.section;
            printf("[%s]\n", current.c_str());
        }
        std::string where = k.source;
        if (k.line > 0) where += " (line " + std::to_string(k.line) + ")";
        if (k.source == "not read") {
            const char* why =
                cfg == nullptr ? "not read: the start-up fails first" : "not read by this channel";
            printf("  %-26s   %s\n", k.key.c_str(), why);
        } else {
            printf("  %-26s = %-28s %s\n", k.key.c_str(), k.value.c_str(), where.c_str());
        }
    }
    for (const Finding& f : findings) {
        if (f.line > 0) {
            printf("%s:%d: %s: %s\n", path.c_str(), f.line, f.error ? "error" : "warning", f.message.c_str());
        } else {
            printf("%s: %s: %s\n", path.c_str(), f.error ? "error" : "warning", f.message.c_str());
        }
    }
    printf("%s: %d warning%s, %d error%s\n", path.c_str(), warnings, warnings == 1 ? "" : "s", errors,
           errors == 1 ? "" : "s");
    return status;
}
