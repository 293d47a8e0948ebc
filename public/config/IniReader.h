#pragma once

// Reads an INI-style file into section -> key -> value, then answers typed
// lookups with caller-supplied defaults. Used by one thread at a time; holds no
// file open between calls, logs nothing, and skips malformed lines silently.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

class CIniReader {
  public:
    // Replaces the whole content. false only when the file cannot be opened, in
    // which case the reader is left empty.
    bool ReadConfig(const std::string& filename) {
        m_configMap.clear();
        std::ifstream file(filename.c_str(), std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            return false;
        }
        std::string section;
        std::string line;
        while (std::getline(file, line)) {
            std::string key;
            std::string value;
            if (!AnalyseLine(line, section, key, value)) {
                continue;
            }
            if (key.empty()) {
                // A header: a repeated one merges with the keys read so far.
                m_configMap[section];
            } else {
                m_configMap[section][key] = value;
            }
        }
        return true;
    }

    // A present key with an empty value is returned as such; the default only
    // stands in for an absent section or key.
    std::string ReadString(const char* section, const char* item, const char* default_value) const {
        std::string value;
        if (ReadCommon(section, item, value)) {
            return value;
        }
        return default_value != nullptr ? std::string(default_value) : std::string();
    }

    int32_t ReadInt32(const char* section, const char* item, int32_t default_value) const {
        std::string value;
        if (!ReadCommon(section, item, value)) {
            return default_value;
        }
        return static_cast<int32_t>(atoi(value.c_str()));
    }

    // Decimal only; negative text wraps, so -1 reads as 4294967295.
    uint32_t ReadUInt32(const char* section, const char* item, uint32_t default_value) const {
        std::string value;
        if (!ReadCommon(section, item, value)) {
            return default_value;
        }
        return static_cast<uint32_t>(strtoll(value.c_str(), nullptr, 10));
    }

    // Decimal only, truncated to 16 bits: 70000 reads as 4464, -1 as 65535.
    uint16_t ReadUInt16(const char* section, const char* item, uint16_t default_value) const {
        std::string value;
        if (!ReadCommon(section, item, value)) {
            return default_value;
        }
        return static_cast<uint16_t>(atoi(value.c_str()));
    }

    // One line as ReadConfig takes it, for tools that report on a file line by
    // line: true for a header (section set, key left empty) or a key line (key
    // and value set, trimmed); false for a line ReadConfig skips.
    static bool ParseLine(const std::string& line, std::string& section, std::string& key,
                          std::string& value) {
        return AnalyseLine(line, section, key, value);
    }

  private:
    static void Trim(std::string& str) {
        static const char kBlanks[] = " \t\r\n";
        const size_t first = str.find_first_not_of(kBlanks);
        if (first == std::string::npos) {
            str.clear();
            return;
        }
        const size_t last = str.find_last_not_of(kBlanks);
        str = str.substr(first, last - first + 1);
    }

    // A header sets section and leaves key empty; a key line sets key and value.
    // The bracket test looks at the whole line, trailing comment included, so a
    // key line whose comment holds [ and ] is taken as a header.
    static bool AnalyseLine(const std::string& line, std::string& section, std::string& key,
                            std::string& value) {
        if (line.empty()) {
            return false;
        }
        const size_t hash = line.find('#');
        if (hash == 0) {
            return false;
        }
        const std::string content = hash == std::string::npos ? line : line.substr(0, hash);

        const size_t open = line.find('[');
        const size_t close = line.find(']');
        // A ] ahead of the [ encloses nothing, so such a line is not a header.
        if (open != std::string::npos && close != std::string::npos && open < close) {
            section = line.substr(open + 1, close - open - 1);
            return true;
        }

        const size_t equals = content.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        key = content.substr(0, equals);
        Trim(key);
        if (key.empty()) {
            return false;
        }
        value = content.substr(equals + 1);
        Trim(value);
        return true;
    }

    bool ReadCommon(const char* section, const char* item, std::string& refValue) const {
        if (section == nullptr || item == nullptr) {
            return false;
        }
        const auto sectionIt = m_configMap.find(section);
        if (sectionIt == m_configMap.end()) {
            return false;
        }
        const auto itemIt = sectionIt->second.find(item);
        if (itemIt == sectionIt->second.end()) {
            return false;
        }
        refValue = itemIt->second;
        return true;
    }

    std::map<std::string, std::map<std::string, std::string>> m_configMap;
};
