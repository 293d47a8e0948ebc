/*
 * Gives tests scratch directories, configuration text, a captured log, a shared virtual clock and
 * files planted in the library's way. The scope objects change state of the whole process (working
 * directory, clock, log) in the constructor and undo it in the destructor, so their lifetimes
 * should nest. LogCapture builds on TempDir, ListDir and ReadTextFile: the log goes to a fresh
 * directory and is read back from there. Planting works as a pair: PlantAt lays the canary and the
 * obstacle, the code under test runs, and PlantUntouched judges the result from the same
 * arguments.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "public/log/CommonLog.h"
#include "sim/SimControl.h"

namespace vexotest {

TempDir::TempDir() {
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vexo_test_XXXXXX";
    const char* made = mkdtemp(tmpl);
    m_path = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    // After a failed mkdtemp the path is plain "/tmp"; the prefix test keeps the removal away from
    // that shared directory.
    if (m_path.rfind("/tmp/vexo_test_", 0) == 0) {
        std::string cmd = "rm -rf '" + m_path + "'";
        (void)!system(cmd.c_str());
    }
}

ScopedChdir::ScopedChdir(const std::string& dir) {
    char buf[4096];
    // If getcwd fails, m_old stays empty and the destructor leaves the working directory alone.
    if (getcwd(buf, sizeof buf) != nullptr) m_old = buf;
    (void)!chdir(dir.c_str());
}

ScopedChdir::~ScopedChdir() {
    if (!m_old.empty()) (void)!chdir(m_old.c_str());
}

bool WriteTextFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Names come in readdir's order, which is not sorted; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

ConfigText& ConfigText::UsableRoute() {
    // Goes through Set, so a test can spoil a single key afterwards with another Set.
    return Set("DSTMAC", "00:1b:21:aa:bb:01")
        .Set("DSTIP", "10.0.0.1")
        .Set("DSTPORT", "33022")
        .Set("SRCMAC", "02:00:00:00:00:10")
        .Set("SRCIP", "10.0.0.100")
        .Set("SRCPORT", "50000");
}

ConfigText& ConfigText::Set(const std::string& key, const std::string& value) {
    for (auto& kv : config) {
        if (kv.first == key) {
            kv.second = value;
            return *this;
        }
    }
    config.emplace_back(key, value);
    return *this;
}

ConfigText& ConfigText::Channel(int channel, const std::string& insts, bool options) {
    // Replaces the channel's whole section: a second call for the same number drops the first
    // list.
    channels[channel] = {{"insts", insts}, {"options", options ? "recv" : "norecv"}};
    return *this;
}

std::string ConfigText::Text() const {
    std::string out = "[config]\n";
    for (const auto& kv : config) out += kv.first + " = " + kv.second + "\n";
    // A counters page goes to /dev/shm unless a test names its own directory;
    // forked and killed processes would leave theirs there.
    bool countersSet = false;
    for (const auto& kv : config)
        countersSet = countersSet || kv.first == "counters" || kv.first == "counters_path";
    if (!countersSet) out += "counters = 0\n";
    for (const auto& ch : channels) {
        out += "\n[channel" + std::to_string(ch.first) + "]\n";
        for (const auto& kv : ch.second) out += kv.first + " = " + kv.second + "\n";
    }
    return out;
}

VirtualClockScope::VirtualClockScope(int64_t wallStartNs) : m_clock(wallStartNs) {
    vexo::SetClock(&m_clock);
    vexosim::SetClock(&m_clock);
}

VirtualClockScope::~VirtualClockScope() {
    // The body runs before m_clock is destroyed, so neither side keeps a pointer to a dead clock.
    vexo::SetClock(nullptr);
    vexosim::SetClock(nullptr);
}

LogCapture::LogCapture(int32_t mask) {
    CCommonLog::GetInstance().ResetForTest();
    std::string path = m_dir.path();
    CCommonLog::GetInstance().SetLogPath(path);
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
}

// The log is reset before m_dir, destroyed after this body, removes the directory.
LogCapture::~LogCapture() { CCommonLog::GetInstance().ResetForTest(); }

std::string LogCapture::Text() const {
    std::string all;
    for (const std::string& name : ListDir(m_dir.path())) all += ReadTextFile(m_dir.File(name));
    return all;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool ListSelects(const std::string& insts, bool options, const std::string& id) {
    const bool optionsAllowed = id.size() <= 6 || options;
    if (insts == "all") return optionsAllowed;
    std::vector<std::string> items;
    std::string rest = insts;
    // "cu,au2506" yields "cu" here and leaves "au2506" for the line after the loop; a trailing
    // comma adds no item.
    for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
        items.push_back(rest.substr(0, comma));
    }
    if (!rest.empty()) items.push_back(rest);
    for (const std::string& item : items) {
        // Length alone makes an item a prefix: "cu" selects "cu2505", but "cu2505C70000" only with
        // options. An item of another length must equal the id, and then options are not
        // consulted.
        if (item.size() == 2 || item.size() == 6) {
            if (id.compare(0, item.size(), item) == 0 && optionsAllowed) return true;
        } else if (id == item) {
            return true;
        }
    }
    return false;
}

int CountLines(const std::string& text, const std::string& needle) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

const PlantCase kPlants[5] = {
    {"link to a file", Plant::LinkToCanary},
    {"dangling link", Plant::DanglingLink},
    {"FIFO", Plant::Fifo},
    {"another process's file", Plant::RegularFile},
    {"another user's link in a sticky directory", Plant::OtherUsersLinkInStickyDir},
};

bool PlantAt(Plant what, const std::string& path, const std::string& canary) {
    if (!WriteTextFile(canary, "canary\n")) return false;
    // "/tmp/d/log" gives "/tmp/d"; a bare name gives "", taken as the current directory below.
    const std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    int rc = 0;
    switch (what) {
        case Plant::LinkToCanary:
            rc = symlink(canary.c_str(), path.c_str());
            break;
        case Plant::DanglingLink:
            rc = symlink((canary + ".absent").c_str(), path.c_str());
            break;
        case Plant::Fifo:
            rc = mkfifo(path.c_str(), 0666);
            break;
        case Plant::RegularFile:
            return WriteTextFile(path, "other\n");
        case Plant::OtherUsersLinkInStickyDir:
            rc = chmod(dir.empty() ? "." : dir.c_str(), 01777);
            if (rc == 0) rc = symlink(canary.c_str(), path.c_str());
            // lchown changes the link itself, where chown would follow it to the canary. Each step
            // runs only if the one before succeeded, so errno still belongs to the failure.
            if (rc == 0) rc = lchown(path.c_str(), 65534, 65534);
            break;
    }
    if (rc != 0) fprintf(stderr, "cannot plant at %s: %s\n", path.c_str(), strerror(errno));
    return rc == 0;
}

bool PlantUntouched(Plant what, const std::string& path, const std::string& canary) {
    struct stat st;
    // lstat looks at the planted thing itself; stat would follow a link and fail on the dangling
    // one.
    if (lstat(path.c_str(), &st) != 0) return false;
    if (ReadTextFile(canary) != "canary\n") return false;
    switch (what) {
        case Plant::LinkToCanary:
        case Plant::OtherUsersLinkInStickyDir:
            return S_ISLNK(st.st_mode);
        case Plant::DanglingLink:
            // A create through the dangling link would leave the link intact but bring its target
            // into being, so the target must still be absent.
            return S_ISLNK(st.st_mode) && access((canary + ".absent").c_str(), F_OK) != 0;
        case Plant::Fifo:
            // Only the type is checked, since opening a FIFO to read it could block without a
            // writer.
            return S_ISFIFO(st.st_mode);
        case Plant::RegularFile:
            return S_ISREG(st.st_mode) && ReadTextFile(path) == "other\n";
    }
    return false;
}

}  // namespace vexotest
