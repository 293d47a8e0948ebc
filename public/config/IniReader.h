#pragma once

// Reads an INI-style file into section -> key -> value, then answers typed
// lookups with caller-supplied defaults. Used by one thread at a time; holds no
// file open between calls, logs nothing, and skips malformed lines silently.
// A file that is not text is refused whole (Error() says why).

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

class CIniReader {
  public:
    // The most ReadLines takes in.
    static const size_t MAX_FILE_BYTES = 16u << 20;

    // Replaces the whole content. false when the file cannot be opened or is
    // not a configuration's text (see ReadLines); the reader is then left
    // empty and Error() says why.
    bool ReadConfig(const std::string& filename) {
        m_configMap.clear();
        m_error.clear();
        std::vector<std::string> lines;
        int errorLine = 0;
        if (!ReadLines(filename, lines, m_error, errorLine)) return false;
        std::string section;
        for (const std::string& line : lines) {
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

    // Why the last ReadConfig failed; empty after a success.
    const std::string& Error() const { return m_error; }

    // The file's lines as the author meant them: LF, CR-LF and a lone CR each
    // end a line (an editor's CR-only file would otherwise be one long line),
    // a leading UTF-8 byte-order mark is dropped. false, with error and the
    // 1-based line of the fault (0: the file as a whole), for a file that
    // cannot be opened, a directory, UTF-16 text, or a file holding a NUL or
    // another control byte no text file has: read as text, such a file would
    // lose keys silently or keep a value cut at the NUL.
    static bool ReadLines(const std::string& filename, std::vector<std::string>& lines, std::string& error,
                          int& errorLine) {
        lines.clear();
        error.clear();
        errorLine = 0;
        struct stat st;
        if (stat(filename.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = "is a directory";
            return false;
        }
        std::ifstream file(filename.c_str(), std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            const int err = errno;
            error = std::string("not read: ") + (err != 0 ? std::strerror(err) : "unknown error");
            return false;
        }
        // A device or a runaway file would otherwise be read until memory
        // runs out; a configuration is a few kilobytes.
        std::string bytes;
        char chunk[65536];
        while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
            bytes.append(chunk, static_cast<size_t>(file.gcount()));
            if (bytes.size() > MAX_FILE_BYTES) {
                error =
                    "is larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB: no configuration is";
                return false;
            }
        }
        if (file.bad()) {
            error = "cannot be read";
            return false;
        }
        if (bytes.size() >= 2 &&
            ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
            error = "is UTF-16 text, not ASCII or UTF-8: save it as UTF-8";
            errorLine = 1;
            return false;
        }
        size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        while (at < bytes.size()) {
            size_t end = bytes.find_first_of("\r\n", at);
            if (end == std::string::npos) end = bytes.size();
            lines.push_back(bytes.substr(at, end - at));
            if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n')
                ++end;
            at = end + 1;
        }
        for (size_t n = 0; n < lines.size(); ++n) {
            if (!TextLine(lines[n], error)) {
                errorLine = static_cast<int>(n) + 1;
                error += " at line " + std::to_string(errorLine);
                lines.clear();
                return false;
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

    // The stored text of a present key, for callers that check a number's
    // range before taking the typed read's conversion.
    bool Lookup(const char* section, const char* item, std::string& value) const {
        return ReadCommon(section, item, value);
    }

    // One line as ReadConfig takes it, for tools that report on a file line by
    // line: true for a header (section set, key left empty) or a key line (key
    // and value set, trimmed); false for a line ReadConfig skips.
    static bool ParseLine(const std::string& line, std::string& section, std::string& key,
                          std::string& value) {
        return AnalyseLine(line, section, key, value);
    }

  private:
    // A line of text has no NUL and no control byte but tab, vertical tab
    // and form feed (the line ends are gone by now); bytes from 0x80 up are
    // left alone, so comments in any 8-bit encoding stay readable.
    static bool TextLine(const std::string& line, std::string& error) {
        for (size_t i = 0; i < line.size(); ++i) {
            const unsigned char ch = static_cast<unsigned char>(line[i]);
            if (ch == '\t' || ch == '\v' || ch == '\f' || (ch >= 0x20 && ch != 0x7F)) continue;
            if (ch == 0) {
                std::string section;
                std::string key;
                std::string value;
                const size_t equals = line.find('=');
                if (equals != std::string::npos && i > equals &&
                    AnalyseLine(line.substr(0, i), section, key, value) && !key.empty()) {
                    error = "holds a NUL byte in the value of key \"" + key + "\"";
                    return false;
                }
                error = "is not a text file: NUL byte";
                return false;
            }
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02x", ch);
            error = std::string("is not a text file: control byte ") + hex;
            return false;
        }
        return true;
    }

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
    std::string m_error;
};
