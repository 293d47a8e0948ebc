// The INI reader and the channel configuration under any bytes. One input is
// the whole content of a configuration file. Nothing may crash or read
// outside its buffers, and:
//  - the reader's answer for every section and key the file names is what
//    the line rules below give, read apart from the reader: a file with a
//    UTF-16 byte-order mark, a NUL or a control byte other than tab, LF, VT,
//    FF and CR is refused whole; a leading UTF-8 byte-order mark is dropped;
//    lines end at '\n', "\r\n" or a lone '\r'; a line starting with '#' is a comment; a '[' before a ']'
//    anywhere in the line makes a header; else the text before the first '#' must hold '=', with a key that
//    is not blank; key and value are trimmed of blanks (" \t\r\n"); a later key replaces an earlier one;
//  - the configuration loads from the file, every text field of the record
//    stays terminated within its array, and the keys read with defaults
//    hold what the reader says;
//  - the file's fingerprint is the CRC-32C of its bytes (empty: refused).
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ScratchFile.h"
#include "public/config/IniReader.h"

namespace vexofuzz {

using IniModel = std::map<std::string, std::map<std::string, std::string>>;

VEXO_FUZZ_UNTRACED inline std::string_view IniTrim(std::string_view s) {
    size_t a = 0;
    size_t b = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Whether the reader must refuse the bytes as no text file.
VEXO_FUZZ_UNTRACED inline bool IniRefused(const uint8_t* data, size_t size) {
    if (size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)))
        return true;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if ((c < 0x20 && (c < 0x09 || c > 0x0D)) || c == 0x7F) return true;
    }
    return false;
}

// Lines are looked at in place; only what the model keeps is copied.
VEXO_FUZZ_UNTRACED inline IniModel ModelIni(const uint8_t* data, size_t size) {
    IniModel model;
    std::string section;
    size_t at = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
    while (at < size) {
        size_t end = at;
        while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
        const std::string_view line(reinterpret_cast<const char*>(data + at), end - at);
        at = end + (end + 1 < size && data[end] == '\r' && data[end + 1] == '\n' ? 2 : 1);
        if (line.empty() || line[0] == '#') continue;
        const size_t open = line.find('[');
        const size_t close = line.find(']');
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            section = std::string(line.substr(open + 1, close - open - 1));
            model[section];
            continue;
        }
        const std::string_view content = line.substr(0, line.find('#'));
        const size_t eq = content.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = IniTrim(content.substr(0, eq));
        if (key.empty()) continue;
        model[section][std::string(key)] = std::string(IniTrim(content.substr(eq + 1)));
    }
    return model;
}

template <size_t N>
bool Terminated(const CKivCharArray<N>& text) {
    return strnlen(text.data(), N) < N;
}

// CRC-32C from 0 with no final XOR, a byte at a time from a table built
// here bit by bit: the file's fingerprint.
VEXO_FUZZ_UNTRACED inline uint32_t ReferenceCrc32c(const uint8_t* data, size_t size) {
    static uint32_t table[256];
    static bool built = false;
    if (!built) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t crc = b;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
            table[b] = crc;
        }
        built = true;
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

// Which check failed, or nullptr when none did.
inline const char* RunIniConfigInput(const uint8_t* data, size_t size) {
    ScratchFile& file = Scratch("vexo_ini_fuzz_");
    file.Write(data, size);

    CIniReader reader;
    if (IniRefused(data, size)) {
        if (reader.ReadConfig(file.path())) return "the reader took a file that is not text";
        if (reader.Error().empty()) return "the reader refused a file without saying why";
        CVexoShfeMdApiImpl& api = Object(0);
        api.m_configFileName.UnSafeCopyFrom(file.path().c_str());
        if (api._ReadConfig() != -1) return "the configuration load took a file that is not text";
        return nullptr;
    }
    if (!reader.ReadConfig(file.path())) return "the reader could not open the file";
    const IniModel model = ModelIni(data, size);
    const char kAbsent[] = "\001absent";
    for (const auto& section : model) {
        if (section.first.find('\0') != std::string::npos) continue;  // no C string names it
        for (const auto& item : section.second) {
            if (item.first.find('\0') != std::string::npos) continue;
            if (reader.ReadString(section.first.c_str(), item.first.c_str(), kAbsent) != item.second)
                return "a key's value differs from the line rules";
        }
        if (section.second.count("\002none") == 0 &&
            reader.ReadString(section.first.c_str(), "\002none", kAbsent) != kAbsent)
            return "an absent key did not give the default";
    }

    CVexoShfeMdApiImpl& api = Object(0);
    api.m_configFileName.UnSafeCopyFrom(file.path().c_str());
    const int32_t rc = api._ReadConfig();
    if (rc != 0 && rc != -1) return "the configuration load returned neither 0 nor -1";
    if (rc == 0) {
        const U50ConfigInfo& cfg = api.m_u50ConfigInfo;
        const U50MultiIpAndPort& ips = cfg.multiIpAndPort;
        for (const CAddressType* a :
             {&ips.shfe2ps_ip_a, &ips.shfe2ps_ip_b, &ips.shfe4ps_ip_a, &ips.shfe4ps_ip_b, &ips.ine2ps_ip_a,
              &ips.ine2ps_ip_b, &ips.ine4ps_ip_a, &ips.ine4ps_ip_b}) {
            if (!Terminated(*a)) return "a group address not terminated";
        }
        if (!Terminated(cfg.DSTMAC) || !Terminated(cfg.SRCMAC) || !Terminated(cfg.DSTIP) ||
            !Terminated(cfg.SRCIP))
            return "an address field not terminated";
        for (const U50ChannelInfo& info : cfg.channelInfo) {
            if (!Terminated(info.insts)) return "an instrument list not terminated";
        }
        if (cfg.log_path != reader.ReadString("config", "log_path", ""))
            return "log_path differs from the file";
        if (cfg.contract_index_path != reader.ReadString("config", "contract_index_path", ""))
            return "contract_index_path differs from the file";
        if (cfg.channel_id == 0) {
            if (cfg.wait_snap_timeout != reader.ReadUInt16("config", "wait_snap_timeout", 600))
                return "wait_snap_timeout differs from the file";
            if (cfg.init_tcpcnt != reader.ReadUInt16("config", "init_tcpcnt", 3))
                return "init_tcpcnt differs from the file";
            const bool shfe = reader.ReadString("config", "shfe2ps", "enabled") == "enabled";
            if (cfg.enabled_mask.shfe2ps != (shfe ? 1 : 0)) return "shfe2ps differs from the file";
            for (int ch = 0; ch < CHANNEL_SIZE; ++ch) {
                const std::string section = "channel" + std::to_string(ch);
                const std::string insts = reader.ReadString(section.c_str(), "insts", "");
                const CInstrumentListType& got = cfg.channelInfo[ch].insts;
                if (insts.find('\0') == std::string::npos && insts.size() < got.Size() && insts != got.data())
                    return "an instrument list differs from the file";
                if (cfg.channelInfo[ch].recvall != (insts == "all")) return "recvall differs from the file";
            }
        }
    }

    // The fold starts from the value it is given: the library starts it at 0.
    uint32_t crc = 0;
    const int32_t crcRc = api._GetConfigCrc(crc);
    if (size == 0) {
        if (crcRc == 0 || crc != 0) return "an empty file got a fingerprint";
    } else if (crcRc != 0 || crc != ReferenceCrc32c(data, size)) {
        return "the fingerprint is not the CRC-32C of the file";
    }
    return nullptr;
}

}  // namespace vexofuzz
