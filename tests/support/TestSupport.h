// Helpers shared by the tests: temporary directories, files, configuration
// text, and the virtual clock installed in both the library and the simulator.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "include/Clock.h"

namespace vexotest {

// The bound of a wait on a program run on the real clock is multiplied by
// this: under the sanitizers a bring-up runs several (ThreadSanitizer: many)
// times slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlowdown = 10;
#elif __has_feature(address_sanitizer)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
  public:
    explicit ScopedChdir(const std::string& dir);
    ~ScopedChdir();

  private:
    std::string m_old;
};

bool WriteTextFile(const std::string& path, const std::string& content);
std::string ReadTextFile(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);

// INI text: [config] keys (and counters = 0 unless the test sets counters or
// counters_path), then [channelN] sections.
struct ConfigText {
    std::vector<std::pair<std::string, std::string>> config;
    std::map<int, std::vector<std::pair<std::string, std::string>>> channels;

    ConfigText& Set(const std::string& key, const std::string& value);
    // A route toward the snapshot service that a managing channel's start
    // accepts: both MACs, both addresses and both ports usable.
    ConfigText& UsableRoute();
    ConfigText& Channel(int channel, const std::string& insts, bool options = false);
    std::string Text() const;
};

// Installs one virtual clock in the library and in the simulator; restores
// the system clock on destruction.
class VirtualClockScope {
  public:
    explicit VirtualClockScope(int64_t wallStartNs = 1777000000LL * 1000000000LL);
    ~VirtualClockScope();
    vexo::VirtualClock& clock() { return m_clock; }

  private:
    vexo::VirtualClock m_clock;
};

// Sends the process's log to a file of its own for the lifetime of the
// object, at the given mask; the log is reset again on destruction.
class LogCapture {
  public:
    explicit LogCapture(int32_t mask = 15);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Everything written so far.
    std::string Text() const;
    std::vector<std::string> Lines() const;

  private:
    TempDir m_dir;
};

// The subscription rule of a channel's instrument list, written from the
// list syntax independently of the library: "all", 2- and 6-character
// prefixes, exact ids; ids longer than 6 characters only with options.
bool ListSelects(const std::string& insts, bool options, const std::string& id);

// Counts the lines of `text` that contain `needle`.
int CountLines(const std::string& text, const std::string& needle);

// What a test plants at a name the library will write, to show that the
// library never opens it. `canary` is the file a link points at.
enum class Plant {
    LinkToCanary,
    DanglingLink,
    Fifo,
    RegularFile,  // another process's file: holds "other\n"
    // A link to the canary owned by another user, in a sticky world-writable
    // directory (the name's directory); needs root to make.
    OtherUsersLinkInStickyDir,
};
struct PlantCase {
    const char* name;
    Plant plant;
};
extern const PlantCase kPlants[5];
// Plants `what` at `path`; false with a message on stderr when it cannot.
bool PlantAt(Plant what, const std::string& path, const std::string& canary);
// True when the thing at `path` is still what was planted and the canary
// still holds "canary\n".
bool PlantUntouched(Plant what, const std::string& path, const std::string& canary);

}  // namespace vexotest
