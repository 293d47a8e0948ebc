// The depth-quote adapter over the public interface of libVexoShfeMdApi.so.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cfloat>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DepthMdAdapter.h"
#include "VexoVersion.h"

namespace vexodepth {

// ---- clock -------------------------------------------------------------------

namespace {

// Turns the library's raw exchange quotes into depth-market fields for the application and runs
// the API object around them. Requests made on any thread are queued under a mutex; one receive
// thread serves them between polls and hands each wanted quote through the bridge to the
// application's callback. That thread also rereads the managing channel's instrument list about
// once a second, because filter and price limits are indexed by the numbers that list assigns.
// Init must come first for anything to be received, and Release ends the thread and deletes the
// object, even when called from a callback.
int64_t SystemWallNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Held as an atomic pointer so that a clock can be installed while other threads are reading it.
std::atomic<WallNsFn> g_wallNs{&SystemWallNs};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the previous year, which puts the leap day
    // at the end of the counted year and keeps the month formula regular.
    y -= m <= 2;
    // Whole 400-year cycles of 146097 days. For 1970-01-01 the shifted year is 1969, so era is 4,
    // yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, returned as a YYYYMMDD number. Day 0 becomes 719468, era 4, doe
// 135080, yoe 369 and doy 306, hence mp 10, day 1, month 1, and the year moves on from 1969 to
// 1970: 19700101.
uint32_t CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted into the year before, so the year is put forward again for
    // them.
    return static_cast<uint32_t>((y + (m <= 2)) * 10000 + m * 100 + d);
}

// 0 Monday .. 6 Sunday.
int Weekday(int64_t days) { return static_cast<int>(((days % 7) + 7 + 3) % 7); }

// Writes eight digits from the last to the first and then a NUL, so `out` needs room for nine
// characters. Smaller values come out with leading zeros.
void FormatDay(uint32_t yyyymmdd, char* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>('0' + yyyymmdd % 10);
        yyyymmdd /= 10;
    }
    out[8] = '\0';
}

}  // namespace

// A null argument puts the system clock back, so WallNs never calls through a null pointer.
void SetWallClock(WallNsFn fn) { g_wallNs.store(fn != nullptr ? fn : &SystemWallNs); }
int64_t WallNs() { return g_wallNs.load()(); }

uint32_t TradingDayOf(int year, int month, int day, int hour) {
    // A calendar that has parsed nothing has no holidays, which leaves the Monday to Friday test
    // alone.
    static const CTradingCalendar weekdays;
    return weekdays.TradingDayOf(year, month, day, hour);
}

bool CTradingCalendar::IsTradingDay(int64_t days) const {
    // The binary search relies on Parse leaving the days sorted.
    return Weekday(days) < 5 && !std::binary_search(m_holidays.begin(), m_holidays.end(), days);
}

int64_t CTradingCalendar::_Next(int64_t days) const {
    // Steps at least one day before testing, so the result is strictly later than `days`. A caller
    // that wants `days` itself considered passes the day before.
    do {
        ++days;
    } while (!IsTradingDay(days));
    return days;
}

uint32_t CTradingCalendar::TradingDayOf(int year, int month, int day, int hour) const {
    int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The evening session belongs to the next trading day: Friday at 21:00 gives Monday, unless
    // Monday is a holiday.
    if (hour >= 17) {
        days = _Next(days);
    } else if (hour < 6) {
        // Starting from the day before lets the date itself qualify. Tuesday 01:00 searches from
        // Monday and gives Tuesday; Saturday 01:00 searches from Friday and gives Monday, the same
        // day Friday's evening session was given.
        days = _Next(days - 1);
    } else if (!IsTradingDay(days)) {
        days = _Next(days);
    }
    return CivilFromDays(days);
}

void CTradingCalendar::Parse(const std::string& text, std::vector<std::string>& problems) {
    // Each call replaces the holidays of an earlier one rather than adding to them.
    m_holidays.clear();
    size_t begin = 0;
    // The line number advances in the loop header, so blank and comment lines that leave by
    // `continue` are still counted and the reported number matches the file.
    for (int number = 1; begin < text.size(); ++number) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        // Without a '#', find returns npos and the substring is the whole line.
        line = line.substr(0, line.find('#'));
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
        std::string digits = line;
        // The dashed form is reduced to eight digits so one check covers both: 2024-10-01 becomes
        // 20241001. A ten-character line without dashes in both places stays as it is and fails
        // the length test.
        if (line.size() == 10 && line[4] == '-' && line[7] == '-')
            digits = line.substr(0, 4) + line.substr(5, 2) + line.substr(8, 2);
        const bool allDigits =
            digits.size() == 8 && digits.find_first_not_of("0123456789") == std::string::npos;
        const int y = allDigits ? std::atoi(digits.substr(0, 4).c_str()) : 0;
        const int m = allDigits ? std::atoi(digits.substr(4, 2).c_str()) : 0;
        const int d = allDigits ? std::atoi(digits.substr(6, 2).c_str()) : 0;
        // February is listed with 29 days; the separate leap test refuses the 29th in common
        // years, for example 20230229 but not 20240229.
        static const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        // The order matters: the month range is tested before kMonthDays is indexed with it.
        if (!allDigits || y < 1970 || m < 1 || m > 12 || d < 1 || d > kMonthDays[m - 1] ||
            (m == 2 && d == 29 && !leap)) {
            // Only the first 40 characters are quoted, which keeps a long stray line from flooding
            // the report.
            problems.push_back("line " + std::to_string(number) + ": \"" + line.substr(0, 40) +
                               "\" is not a date YYYYMMDD or YYYY-MM-DD");
            continue;
        }
        m_holidays.push_back(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)));
    }
    std::sort(m_holidays.begin(), m_holidays.end());
    // A date given twice is kept once, so Holidays() counts distinct days. Removing duplicates
    // this way needs the sort just before it.
    m_holidays.erase(std::unique(m_holidays.begin(), m_holidays.end()), m_holidays.end());
}

bool CTradingCalendar::Load(const std::string& path, std::string& error, std::vector<std::string>& problems) {
    const size_t kMaxBytes = 1u << 20;
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer; the file
    // type is checked afterwards on the open descriptor.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxBytes) {
        error = S_ISREG(st.st_mode) ? "larger than 1 MiB" : "not a regular file";
        close(fd);
        return false;
    }
    // The size is bounded by the check above, so at most 1 MiB is allocated here.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, &text[got], text.size() - got);
        // A signal may interrupt the read before any byte arrives; the same range is then asked
        // for again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file that became shorter after fstat fills only part of the buffer; the zero bytes left
    // behind must not reach the parser.
    text.resize(got);
    Parse(text, problems);
    return true;
}

const CTradingCalendar& ProcessCalendar() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the file has been read.
    static const CTradingCalendar calendar = [] {
        CTradingCalendar c;
        const char* path = getenv("VEXO_DEPTH_HOLIDAYS");
        // The still empty calendar is returned, which means weekdays only. The same holds after a
        // failed Load, since Parse has not run then.
        if (path == nullptr || path[0] == '\0') return c;
        std::string error;
        std::vector<std::string> problems;
        if (!c.Load(path, error, problems)) {
            fprintf(stderr,
                    "VexoDepthMdApi: holiday file %s (VEXO_DEPTH_HOLIDAYS) not read: %s; trading days are "
                    "the weekdays\n",
                    path, error.c_str());
        }
        for (const std::string& p : problems)
            fprintf(stderr, "VexoDepthMdApi: holiday file %s: %s: skipped\n", path, p.c_str());
        return c;
    }();
    return calendar;
}

// Both dates can be cached with the hour because the local date, and the trading-day limits at
// 06:00 and 17:00, change only on a full local hour. Shifting one of those limits to a half hour
// would make the cached trading day wrong for part of an hour.
void CDepthTimeCache::_Refill(uint32_t seconds) {
    struct tm local {};
    const time_t t = static_cast<time_t>(seconds);
    localtime_r(&t, &local);
    // Taken from local minutes and seconds, so zones offset by a fraction of an hour work too. At
    // 09:31:05 it is 31 * 60 + 5 = 1865, and m_start lies 1865 seconds before the quote.
    const uint32_t intoHour = static_cast<uint32_t>(local.tm_min * 60 + local.tm_sec);
    m_start = seconds - intoHour;
    // A nonzero span also marks the cache as filled; SetCalendar sets it back to 0 to force a
    // refill with the new calendar.
    m_span = 3600;
    m_hour[0] = static_cast<char>('0' + local.tm_hour / 10);
    m_hour[1] = static_cast<char>('0' + local.tm_hour % 10);
    const uint32_t actionDay =
        static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    const uint32_t tradingDay =
        m_calendar != nullptr
            ? m_calendar->TradingDayOf(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour)
            : TradingDayOf(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour);
    FormatDay(actionDay, m_actionDay);
    FormatDay(tradingDay, m_tradingDay);
    // Other threads may read this one number through TradingDay(). Nothing else is published with
    // it, so relaxed order is enough.
    m_tradingDayNum.store(tradingDay, std::memory_order_relaxed);
}

// ---- configuration --------------------------------------------------------------

namespace {

void Trim(std::string& s) {
    const char* blanks = " \t\r\n";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) {
        s.clear();
        return;
    }
    s = s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The library's INI rules: '#' at the start is a comment, a line with '[' and
// ']' is a section header, otherwise key = value cut at the first '#'.
bool ReadIni(const std::string& path, std::map<std::string, std::map<std::string, std::string>>& out) {
    // Repeated sections are merged and a repeated key keeps its last value, because everything is
    // stored into the same nested map.
    std::ifstream in(path);
    if (!in) return false;
    std::string section, line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t open = line.find('['), close = line.find(']');
        if (open != std::string::npos && close != std::string::npos) {
            section = open < close ? line.substr(open + 1, close - open - 1) : std::string();
            // Creates the entry even when no key follows. ReadChannelConfig asks whether the
            // channel's section exists at all, so an empty section must still count.
            out[section];
            continue;
        }
        const std::string content = line.substr(0, line.find('#'));
        const size_t eq = content.find('=');
        if (eq == std::string::npos) continue;
        std::string key = content.substr(0, eq), value = content.substr(eq + 1);
        Trim(key);
        Trim(value);
        if (!key.empty()) out[section][key] = value;
    }
    return true;
}

// The fallback is used only when the section or key is absent; a key written with nothing after
// '=' yields an empty string.
std::string Lookup(const std::map<std::string, std::map<std::string, std::string>>& ini,
                   const std::string& section, const std::string& key, const std::string& fallback) {
    const auto s = ini.find(section);
    if (s == ini.end()) return fallback;
    const auto k = s->second.find(key);
    return k == s->second.end() ? fallback : k->second;
}

}  // namespace

bool ReadChannelConfig(const std::string& path, SChannelConfig& out) {
    std::map<std::string, std::map<std::string, std::string>> ini;
    if (!ReadIni(path, ini)) return false;
    const std::string device = Lookup(ini, "config", "device", "xilinx0:0");
    int card = 0, channel = 0;
    // Both numbers must be read and the channel must lie in 0 to 15, otherwise out.channel keeps
    // the value it came with. For example, xilinx0:3 gives channel 3.
    if (sscanf(device.c_str(), "xilinx%d:%d", &card, &channel) == 2 && channel >= 0 && channel < 16) {
        out.channel = channel;
    }
    // The two keys have opposite defaults: INE counts as off and SHFE as on when not mentioned. A
    // file with neither key therefore gives false.
    out.onlyIne = Lookup(ini, "config", "ine2ps", "disabled") == "enabled" &&
                  Lookup(ini, "config", "shfe2ps", "enabled") != "enabled";
    out.indexDir = Lookup(ini, "config", "contract_index_path", "");
    // Covers both a missing key and one with an empty value.
    if (out.indexDir.empty()) out.indexDir = "/tmp";
    const std::string section = "channel" + std::to_string(out.channel);
    // Starts from a fresh object so that a reused `out` does not keep the subscription of an
    // earlier file.
    out.subscription = SCardSubscription();
    if (ini.count(section) != 0) {
        out.subscription.known = true;
        out.subscription.insts = Lookup(ini, section, "insts", "");
        out.subscription.options = Lookup(ini, section, "options", "norecv") == "recv";
    }
    return true;
}

bool SCardSubscription::Selects(const std::string& id) const {
    // A length above 6 is what marks an id as an option here: cu2405 passes at once, while
    // cu2405C70000 needs the option switch.
    const bool optionsAllowed = id.size() <= 6 || options;
    if (insts == "all") return optionsAllowed;
    size_t begin = 0;
    while (begin < insts.size()) {
        size_t end = insts.find(',', begin);
        if (end == std::string::npos) end = insts.size();
        const std::string item = insts.substr(begin, end - begin);
        if (item.size() == 2 || item.size() == 6) {
            // An id shorter than the item cannot match, because compare then sees strings of
            // different length. With the item cu, both cu2405 and cu2406 are selected.
            if (id.compare(0, item.size(), item) == 0 && optionsAllowed) return true;
        } else if (id == item) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// ---- instrument list --------------------------------------------------------------

bool CDepthInstrumentList::Parse(const std::string& text, bool onlyBlockIsIne) {
    // Cleared before the header test, so a refused text leaves an empty list and not the previous
    // one.
    m_byId.clear();
    const std::string header = "contract_no,contract_name,";
    if (text.compare(0, header.size(), header) != 0) return false;
    struct Row {
        long no;
        std::string id;
        long upper, lower;
    };
    std::vector<std::vector<Row>> blocks;
    size_t pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        const size_t begin = pos + 1;
        pos = text.find('\n', begin);
        const std::string line = text.substr(begin, (pos == std::string::npos ? text.size() : pos) - begin);
        std::vector<std::string> cols;
        size_t c = 0;
        // Up to 13 columns are collected though a row has 12: the extra one makes a row that is
        // too long fail the size test below instead of passing with its tail cut off.
        while (cols.size() < 13) {
            const size_t comma = line.find(',', c);
            cols.push_back(line.substr(c, comma == std::string::npos ? std::string::npos : comma - c));
            if (comma == std::string::npos) break;
            c = comma + 1;
        }
        if (cols.size() != 12) continue;
        char* end = nullptr;
        const long no = strtol(cols[0].c_str(), &end, 10);
        // The empty test is needed by itself, because strtol on an empty string also leaves `end`
        // at the terminating NUL.
        if (cols[0].empty() || *end != '\0' || no < 0 || no >= static_cast<long>(kMaxRows)) continue;
        // A row numbered 0 starts the next exchange's block. Numbers 0, 1, 2, 0, 1 give three SHFE
        // rows and two INE rows.
        if (no == 0 || blocks.empty()) blocks.emplace_back();
        // Reading stops at the start of a third block, and the loop below takes only the first
        // two.
        if (blocks.size() > 2) break;
        blocks.back().push_back(
            Row{no, cols[1], strtol(cols[10].c_str(), nullptr, 10), strtol(cols[11].c_str(), nullptr, 10)});
    }
    for (size_t b = 0; b < blocks.size() && b < 2; ++b) {
        // With a single block its position says nothing about the exchange, so the caller's
        // configuration decides.
        const int exchange = blocks.size() == 1 ? (onlyBlockIsIne ? kIne : kShfe) : static_cast<int>(b);
        for (const Row& row : blocks[b]) {
            // Each exchange has its own table size, so row 5000 is kept for SHFE (16384 rows) and
            // dropped for INE (4096). Ids over 16 characters are dropped, the same limit _Answer
            // puts on requests.
            if (row.id.empty() || row.id.size() > 16 || row.no >= static_cast<long>(kTableRows[exchange]))
                continue;
            // emplace does not overwrite: when an id occurs twice, the first row stays.
            m_byId.emplace(
                row.id, SDepthInstrument{exchange, static_cast<uint32_t>(row.no),
                                         static_cast<int32_t>(row.upper), static_cast<int32_t>(row.lower)});
        }
    }
    return true;
}

// The pointer refers into this list's map, so it must not be kept once the list is parsed again or
// replaced.
const SDepthInstrument* CDepthInstrumentList::Find(const std::string& id) const {
    const auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : &it->second;
}

namespace {

const size_t kMaxListBytes = 16u << 20;

std::string ListDay(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char day[40];
    snprintf(day, sizeof day, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return day;
}

// Why the open file `fd` is not the manager's list; empty when it is one,
// read into `text`.
std::string RefusalOf(int fd, std::string& text) {
    struct stat st {};
    // The descriptor is examined, not the name, so owner, mode and size belong to the very file
    // that is read even if the name is changed in the meantime.
    if (fstat(fd, &st) != 0) return std::string("it cannot be examined: ") + strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return "it belongs to user " + std::to_string(st.st_uid) + ", neither this user (" +
               std::to_string(geteuid()) + ") nor root";
    }
    // Write permission for the group counts as well: mode 0664 is refused, 0644 is accepted.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[64];
        snprintf(mode, sizeof mode, "others may write it (mode %04o)",
                 static_cast<unsigned>(st.st_mode & 07777));
        return mode;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxListBytes) {
        return "it is " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, more than a list's " +
               std::to_string(kMaxListBytes);
    }
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("reading it failed: ") + strerror(errno);
        // The file became shorter than fstat said; what was read is kept. Its size and time then
        // differ from the recorded stamp, so the finder's next check reads it again.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return std::string();
}

}  // namespace

bool CDepthListFinder::Find(const std::string& dir, time_t now, bool onlyBlockIsIne,
                            CDepthInstrumentList& list, std::string& name, std::vector<std::string>& notes) {
    // An empty directory gives names relative to the working directory, without a leading slash.
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> names = {base + ".shfe_" + ListDay(now) + "_am",
                                      base + ".shfe_" + ListDay(now) + "_pm"};
    struct tm local {};
    localtime_r(&now, &local);
    // A night session running past midnight still uses the list written the evening before, whose
    // name carries that evening's date.
    if (local.tm_hour < 6) names.push_back(base + ".shfe_" + ListDay(now - 86400) + "_pm");
    // The names of earlier days are never looked at again.
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        it = std::find(names.begin(), names.end(), it->first) == names.end() ? m_seen.erase(it)
                                                                             : std::next(it);
    }

    const SSeen* newest = nullptr;
    const std::string* newestName = nullptr;
    bool anyThere = false;
    for (const std::string& candidate : names) {
        struct stat st {};
        if (lstat(candidate.c_str(), &st) != 0) {
            const int err = errno;
            // A name that is simply absent is not worth a note. Forgetting it means that a file
            // appearing there later is examined as new.
            if (err == ENOENT || err == ENOTDIR) {
                m_seen.erase(candidate);
                continue;
            }
            anyThere = true;
            SSeen& seen = m_seen[candidate];
            // The error is compared with the one remembered before the entry is reset, so the same
            // failure is reported once and a different one again.
            if (seen.lstatErr != err) {
                notes.push_back("instrument list " + candidate +
                                " ignored: it cannot be examined: " + strerror(err));
            }
            // The reset also drops the old stamp and list, so the file is read afresh once it can
            // be examined again.
            seen = SSeen();
            seen.lstatErr = err;
            continue;
        }
        anyThere = true;
        // Taken before the file is opened. If the file changes between this point and the read,
        // the next call sees another stamp and reads it again, so a half-written list is replaced
        // once it is complete.
        SStamp stamp;
        stamp.dev = st.st_dev;
        stamp.ino = st.st_ino;
        stamp.size = st.st_size;
        stamp.mtime = st.st_mtim;
        stamp.mode = st.st_mode;
        stamp.uid = st.st_uid;
        SSeen& seen = m_seen[candidate];
        // An unchanged file is neither opened nor parsed again, and its refusal is not repeated;
        // its earlier verdict and list are used as they stand.
        if (!(seen.stamp == stamp) || seen.lstatErr != 0) {
            seen.stamp = stamp;
            seen.lstatErr = 0;
            seen.usable = false;
            seen.list = CDepthInstrumentList();
            std::string why, text;
            if (S_ISLNK(st.st_mode)) {
                why = "it is a symbolic link";
            } else {
                // O_NOFOLLOW covers a link put in place after the lstat above; the open then fails
                // with ELOOP. O_NONBLOCK keeps a FIFO from stalling the receive thread.
                const int fd = open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    why = errno == ELOOP ? "it is a symbolic link"
                                         : std::string("it does not open: ") + strerror(errno);
                } else {
                    why = RefusalOf(fd, text);
                    close(fd);
                }
            }
            if (why.empty() && !seen.list.Parse(text, onlyBlockIsIne)) {
                why = "it is not an instrument list (its first line is not the list's header)";
            }
            seen.usable = why.empty();
            if (!seen.usable) notes.push_back("instrument list " + candidate + " ignored: " + why);
        }
        // Newest by modification time, seconds first and then nanoseconds. On an exact tie the
        // earlier candidate stays, since only a strictly later time replaces it.
        if (seen.usable && (newest == nullptr || seen.stamp.mtime.tv_sec > newest->stamp.mtime.tv_sec ||
                            (seen.stamp.mtime.tv_sec == newest->stamp.mtime.tv_sec &&
                             seen.stamp.mtime.tv_nsec > newest->stamp.mtime.tv_nsec))) {
            // The pointer stays valid through the rest of the loop: map nodes do not move on
            // insertion, and a later pass erases only its own candidate.
            newest = &seen;
            newestName = &candidate;
        }
    }
    // No usable file now also covers a list already taken whose file has gone: false is returned
    // and the caller goes on with the list it has.
    if (newest == nullptr) {
        // Said only when no candidate exists at all and no list was ever taken; a file that was
        // refused has already been given its own note.
        if (!anyThere && !m_saidNone && m_taken.empty()) {
            m_saidNone = true;
            struct stat st {};
            const std::string shown = base + ".shfe_" + ListDay(now) + "_am";
            if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                notes.push_back("no instrument list: the directory " + dir +
                                " (contract_index_path) does not exist; subscriptions wait for " + shown +
                                " or _pm");
            } else {
                notes.push_back(
                    "no instrument list yet (" + shown +
                    " or _pm): subscriptions wait until the managing channel's bring-up writes it");
            }
        }
        return false;
    }
    // Name and stamp must both match. A list rewritten under the same name has another stamp and
    // is handed out again.
    if (*newestName == m_taken && newest->stamp == m_takenStamp) return false;
    m_taken = *newestName;
    m_takenStamp = newest->stamp;
    list = newest->list;
    name = m_taken;
    return true;
}

// ---- the per-quote bridge ---------------------------------------------------------------

namespace {

// value / 100.0 without a division, which costs more than the rest of a
// quote's conversion: q = value * 0.01 is within an ulp of the quotient; the
// remainder value - 100 q is exact (100 q = 64 q + 32 q + 4 q, each term exact,
// and each subtraction exact because its operands are within a factor of two
// of each other); q + remainder * 0.01 then rounds once, to the double nearest
// value / 100, as the division does. Needs double arithmetic without excess
// precision, as x86-64's SSE2 gives.
inline double HundredthsOf(double v) {
    const double q = v * 0.01;
    const double q4 = q * 4.0, q32 = q * 32.0, q64 = q * 64.0;
    return q + (((v - q64) - q32) - q4) * 0.01;
}

inline double Price(int32_t hundredths) {
    // The record uses 0 for no price, and the depth field uses DBL_MAX for it. For example,
    // 7123450 becomes 71234.5 and 0 becomes DBL_MAX.
    return hundredths != 0 ? HundredthsOf(static_cast<double>(hundredths)) : DBL_MAX;
}

// Nine bytes each, filled up with NULs, so the whole ExchangeID field can be copied at a fixed
// length without looking for the end.
const char kExchangeIds[2][9] = {"SHFE", "INE"};

}  // namespace

double Hundredths(int64_t value) { return HundredthsOf(static_cast<double>(value)); }

CDepthQuoteBridge::CDepthQuoteBridge() {
    // The order matters: zeroing the whole field after the no-value prices are set would wipe them
    // out.
    std::memset(&m_field, 0, sizeof m_field);
    SetNoValueFields(m_field);
    // The filter flags and limits have no initialisers of their own, so they must be given values
    // before the first quote tests them.
    ClearAll();
}

void CDepthQuoteBridge::SetNoValueFields(VexoDepthMarketDataField& out) {
    out.PreSettlementPrice = DBL_MAX;
    out.PreClosePrice = DBL_MAX;
    out.PreOpenInterest = DBL_MAX;
    out.OpenPrice = DBL_MAX;
    out.ClosePrice = DBL_MAX;
    out.SettlementPrice = DBL_MAX;
    out.PreDelta = DBL_MAX;
    out.CurrDelta = DBL_MAX;
}

void CDepthQuoteBridge::ClearAll() {
    for (int e = 0; e < 2; ++e) {
        for (uint32_t n = 0; n < kMaxRows; ++n) {
            // Forgets the filter as well as the limits; a caller that changes the list has to set
            // the wanted instruments again.
            m_wanted[e][n].store(false, std::memory_order_relaxed);
            m_limits[e][n][0] = DBL_MAX;
            m_limits[e][n][1] = DBL_MAX;
        }
    }
}

void CDepthQuoteBridge::SetLimits(int exchange, uint32_t number, int32_t upper, int32_t lower) {
    // Numbers beyond the exchange's table are ignored, the same bound OnMarketData applies before
    // it reads the limits.
    if (number >= kTableRows[exchange]) return;
    // Converted once here so that a quote only copies two doubles. The limits are plain doubles,
    // unlike the filter flags, so they may be changed only on the thread that receives quotes.
    m_limits[exchange][number][0] = Price(upper);
    m_limits[exchange][number][1] = Price(lower);
}

#if defined(__SSE2__)
namespace {

// HundredthsOf on two lanes.
inline __m128d HundredthsOf(__m128d v) {
    const __m128d q = _mm_mul_pd(v, _mm_set1_pd(0.01));
    const __m128d q4 = _mm_mul_pd(q, _mm_set1_pd(4.0));
    const __m128d q32 = _mm_mul_pd(q, _mm_set1_pd(32.0));
    const __m128d q64 = _mm_mul_pd(q, _mm_set1_pd(64.0));
    // The terms are subtracted from the largest to the smallest as in the scalar form; the
    // exactness of the remainder depends on that order.
    const __m128d rest = _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(v, q64), q32), q4);
    return _mm_add_pd(q, _mm_mul_pd(rest, _mm_set1_pd(0.01)));
}

// Two levels from four record words [price a, volume a, price b, volume b]:
// the prices / 100.0 (DBL_MAX where 0), the volumes (0 where the price is 0),
// in the upper half of `volumes`. A quotient is 0.0 exactly when its price is 0.
inline void Levels(__m128i words, __m128d& prices, __m128i& volumes) {
    // Brings the two prices together in the lower half, because _mm_cvtepi32_pd converts only the
    // lower two words.
    const __m128i s = _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 1, 2, 0));  // pa, pb, va, vb
    const __m128d scaled = HundredthsOf(_mm_cvtepi32_pd(s));
    const __m128d none = _mm_cmpeq_pd(scaled, _mm_setzero_pd());
    // A zero price gives a quotient with no bits set, so OR puts DBL_MAX there unchanged; other
    // lanes are ORed with zero.
    prices = _mm_or_pd(scaled, _mm_and_pd(none, _mm_set1_pd(DBL_MAX)));
    // Each 64-bit mask is narrowed to one word and repeated, so the upper half lines up with the
    // volumes. Words [100, 5, 0, 7] give prices 1.0 and DBL_MAX and volumes 5 and 0.
    volumes = _mm_andnot_si128(_mm_shuffle_epi32(_mm_castpd_si128(none), _MM_SHUFFLE(2, 0, 2, 0)), s);
}

// Reads exactly eight bytes and needs no alignment, which suits a price and volume pair at any
// offset in the record.
inline __m128i Load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

}  // namespace
#endif

namespace {

// The book's fields lie level by level: a bid price, its volume, an ask
// price, its volume, then the next level, 32 bytes apart.
static_assert(
    offsetof(VexoDepthMarketDataField, BidVolume1) == offsetof(VexoDepthMarketDataField, BidPrice1) + 8 &&
        offsetof(VexoDepthMarketDataField, AskPrice1) == offsetof(VexoDepthMarketDataField, BidPrice1) + 16 &&
        offsetof(VexoDepthMarketDataField, AskVolume1) ==
            offsetof(VexoDepthMarketDataField, BidPrice1) + 24 &&
        offsetof(VexoDepthMarketDataField, BidPrice2) == offsetof(VexoDepthMarketDataField, BidPrice1) + 32 &&
        offsetof(VexoDepthMarketDataField, BidPrice5) == offsetof(VexoDepthMarketDataField, BidPrice1) + 128,
    "depth field book layout");

// The fields other than the prices of the book, the high and the low.
__attribute__((always_inline)) inline void ConvertCommon(const VexoShfeMdType& md, int exchange, double upper,
                                                         double lower, CDepthTimeCache& time,
                                                         VexoDepthMarketDataField& out) {
    // The cache skips writing text that has not changed, so `out` must still hold what the
    // previous call wrote; a different `out` needs its own cache.
    time.Fill(md.update_time, out.UpdateTime, out.ActionDay, out.TradingDay);
    std::memcpy(out.InstrumentID, md.inst_id, sizeof md.inst_id);
    // The record's id may fill its array without a NUL, so one is placed right behind the copied
    // bytes.
    out.InstrumentID[sizeof md.inst_id] = '\0';
    std::memcpy(out.ExchangeInstID, md.inst_id, sizeof md.inst_id);
    out.ExchangeInstID[sizeof md.inst_id] = '\0';
    std::memcpy(out.ExchangeID, kExchangeIds[exchange], sizeof out.ExchangeID);
    out.Volume = static_cast<int>(md.volume);
    out.LastPrice = Price(md.last_px);
    out.Turnover = HundredthsOf(static_cast<double>(md.turnover));
    out.OpenInterest = static_cast<double>(md.open_interest);
    out.UpperLimitPrice = upper;
    out.LowerLimitPrice = lower;
    out.UpdateMillisec = md.update_milli_sec;
    // The one division per quote.
    out.AveragePrice = md.volume != 0 ? out.Turnover / static_cast<double>(md.volume) : DBL_MAX;
}

#if defined(__SSE2__)
// One level of the book (bid and ask, each a price and its volume) from the
// record's bidN pair at `bid` and askN pair at `ask`.
__attribute__((always_inline)) inline void ConvertLevel(const uint8_t* bid, const uint8_t* ask, double& bidPx,
                                                        int& bidVol, double& askPx, int& askVol) {
    __m128d px;
    __m128i vol;
    // Joins the pairs into [bid price, bid volume, ask price, ask volume], the word order Levels
    // expects.
    Levels(_mm_unpacklo_epi64(Load8(bid), Load8(ask)), px, vol);
    _mm_storel_pd(&bidPx, px);
    _mm_storeh_pd(&askPx, px);
    // Levels leaves the volumes in the upper half, the bid's at byte 8 and the ask's at byte 12.
    bidVol = _mm_cvtsi128_si32(_mm_srli_si128(vol, 8));
    askVol = _mm_cvtsi128_si32(_mm_srli_si128(vol, 12));
}
#endif

// The levels, the high and the low: two prices per step.
__attribute__((always_inline)) inline void ConvertBook(const VexoShfeMdType& md,
                                                       VexoDepthMarketDataField& out) {
#if defined(__SSE2__)
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&md);
    const size_t bid1 = offsetof(VexoShfeMdType, bid1_px), ask1 = offsetof(VexoShfeMdType, ask1_px);
    // The record keeps each side as consecutive pairs of a 4-byte price and a 4-byte volume, so
    // each further level lies 8 bytes on.
    ConvertLevel(raw + bid1, raw + ask1, out.BidPrice1, out.BidVolume1, out.AskPrice1, out.AskVolume1);
    ConvertLevel(raw + bid1 + 8, raw + ask1 + 8, out.BidPrice2, out.BidVolume2, out.AskPrice2,
                 out.AskVolume2);
    ConvertLevel(raw + bid1 + 16, raw + ask1 + 16, out.BidPrice3, out.BidVolume3, out.AskPrice3,
                 out.AskVolume3);
    ConvertLevel(raw + bid1 + 24, raw + ask1 + 24, out.BidPrice4, out.BidVolume4, out.AskPrice4,
                 out.AskVolume4);
    ConvertLevel(raw + bid1 + 32, raw + ask1 + 32, out.BidPrice5, out.BidVolume5, out.AskPrice5,
                 out.AskVolume5);
    // The high and low prices as one more pair of levels; their volumes are unused.
    __m128d px;
    __m128i vol;
    // One 8-byte load takes the high and the low price together; interleaving with zeros gives
    // [high, 0, low, 0], which puts them in the price places of Levels.
    Levels(_mm_unpacklo_epi32(Load8(raw + offsetof(VexoShfeMdType, high_price)), _mm_setzero_si128()), px,
           vol);
    _mm_storel_pd(&out.HighestPrice, px);
    _mm_storeh_pd(&out.LowestPrice, px);
#else
    out.HighestPrice = Price(md.high_price);
    out.LowestPrice = Price(md.low_price);
    const auto level = [](int32_t bidPx, uint32_t bidVol, int32_t askPx, uint32_t askVol, double& bp, int& bv,
                          double& ap, int& av) {
        bp = Price(bidPx);
        // A volume without a price is reported as 0, the same rule the vector forms apply with a
        // mask.
        bv = bidPx != 0 ? static_cast<int>(bidVol) : 0;
        ap = Price(askPx);
        av = askPx != 0 ? static_cast<int>(askVol) : 0;
    };
    level(md.bid1_px, md.bid1_vol, md.ask1_px, md.ask1_vol, out.BidPrice1, out.BidVolume1, out.AskPrice1,
          out.AskVolume1);
    level(md.bid2_px, md.bid2_vol, md.ask2_px, md.ask2_vol, out.BidPrice2, out.BidVolume2, out.AskPrice2,
          out.AskVolume2);
    level(md.bid3_px, md.bid3_vol, md.ask3_px, md.ask3_vol, out.BidPrice3, out.BidVolume3, out.AskPrice3,
          out.AskVolume3);
    level(md.bid4_px, md.bid4_vol, md.ask4_px, md.ask4_vol, out.BidPrice4, out.BidVolume4, out.AskPrice4,
          out.AskVolume4);
    level(md.bid5_px, md.bid5_vol, md.ask5_px, md.ask5_vol, out.BidPrice5, out.BidVolume5, out.AskPrice5,
          out.AskVolume5);
#endif
}

void ConvertQuote(const VexoShfeMdType& md, int exchange, double upper, double lower, CDepthTimeCache& time,
                  VexoDepthMarketDataField& out) {
    ConvertCommon(md, exchange, upper, lower, time, out);
    ConvertBook(md, out);
}

#if defined(__x86_64__)
// Four prices per step, where the processor has AVX2 and FMA: q = value * 0.01,
// the remainder value - 100 q exact in one fused step, q + remainder * 0.01
// rounded once, to the double nearest value / 100.
__attribute__((target("avx2,fma"))) inline __m256d HundredthsOf4(__m128i words) {
    const __m256d v = _mm256_cvtepi32_pd(words);
    const __m256d q = _mm256_mul_pd(v, _mm256_set1_pd(0.01));
    // The fused step rounds once at the end, so 100 q needs no splitting into exact terms as in
    // the SSE2 form.
    const __m256d rest = _mm256_fnmadd_pd(q, _mm256_set1_pd(100.0), v);
    const __m256d scaled = _mm256_fmadd_pd(rest, _mm256_set1_pd(0.01), q);
    // The zero prices are replaced here already, unlike in the scalar HundredthsOf, so callers
    // must not expect 0.0 for an absent price.
    const __m256d none = _mm256_cmp_pd(scaled, _mm256_setzero_pd(), _CMP_EQ_OQ);
    return _mm256_or_pd(scaled, _mm256_and_pd(none, _mm256_set1_pd(DBL_MAX)));
}

// Four levels of one side from the record's eight words price, volume, ...
// at `raw`: the prices / 100.0 (DBL_MAX where 0) and the volumes (0 where
// the price is 0).
__attribute__((target("avx2,fma"))) inline void Levels4(const uint8_t* raw, __m256d& prices,
                                                        __m128i& volumes) {
    // Moves the even words, the prices, into the lower half and the odd words, the volumes, into
    // the upper half. The load covers 32 bytes, which is four pairs of one side.
    const __m256i words = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw)), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    const __m128i px = _mm256_castsi256_si128(words);
    prices = HundredthsOf4(px);
    // The mask is taken from the integer prices, which already have one 32-bit word per level like
    // the volumes.
    volumes = _mm_andnot_si128(_mm_cmpeq_epi32(px, _mm_setzero_si128()), _mm256_extracti128_si256(words, 1));
}

__attribute__((target("avx2,fma"))) void ConvertQuoteWide(const VexoShfeMdType& md, int exchange,
                                                          double upper, double lower, CDepthTimeCache& time,
                                                          VexoDepthMarketDataField& out) {
    ConvertCommon(md, exchange, upper, lower, time, out);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&md);
    __m256d bidPx, askPx;
    __m128i bidVol, askVol;
    // Each side is converted as a whole and then scattered, because the record groups levels by
    // side while the depth field alternates bid and ask.
    Levels4(raw + offsetof(VexoShfeMdType, bid1_px), bidPx, bidVol);
    Levels4(raw + offsetof(VexoShfeMdType, ask1_px), askPx, askVol);
    const __m128d bid12 = _mm256_castpd256_pd128(bidPx), bid34 = _mm256_extractf128_pd(bidPx, 1);
    const __m128d ask12 = _mm256_castpd256_pd128(askPx), ask34 = _mm256_extractf128_pd(askPx, 1);
    _mm_storel_pd(&out.BidPrice1, bid12);
    _mm_storeh_pd(&out.BidPrice2, bid12);
    _mm_storel_pd(&out.BidPrice3, bid34);
    _mm_storeh_pd(&out.BidPrice4, bid34);
    _mm_storel_pd(&out.AskPrice1, ask12);
    _mm_storeh_pd(&out.AskPrice2, ask12);
    _mm_storel_pd(&out.AskPrice3, ask34);
    _mm_storeh_pd(&out.AskPrice4, ask34);
    out.BidVolume1 = _mm_cvtsi128_si32(bidVol);
    out.BidVolume2 = _mm_extract_epi32(bidVol, 1);
    out.BidVolume3 = _mm_extract_epi32(bidVol, 2);
    out.BidVolume4 = _mm_extract_epi32(bidVol, 3);
    out.AskVolume1 = _mm_cvtsi128_si32(askVol);
    out.AskVolume2 = _mm_extract_epi32(askVol, 1);
    out.AskVolume3 = _mm_extract_epi32(askVol, 2);
    out.AskVolume4 = _mm_extract_epi32(askVol, 3);
    // The fifth bid and ask do not fit in the two loads above, so they share one more step with
    // the high and the low price.
    const __m128i rest = _mm_setr_epi32(md.bid5_px, md.ask5_px, md.high_price, md.low_price);
    const __m256d prices = HundredthsOf4(rest);
    // low2 and high2 are the halves of the vector, not price extremes: the lower half holds the
    // fifth bid and ask, the upper half the day's high and low.
    const __m128d low2 = _mm256_castpd256_pd128(prices), high2 = _mm256_extractf128_pd(prices, 1);
    _mm_storel_pd(&out.BidPrice5, low2);
    _mm_storeh_pd(&out.AskPrice5, low2);
    _mm_storel_pd(&out.HighestPrice, high2);
    _mm_storeh_pd(&out.LowestPrice, high2);
    // The volumes of the fifth level did not pass through Levels4, so the zero-price rule is
    // applied to them separately.
    out.BidVolume5 = md.bid5_px != 0 ? static_cast<int>(md.bid5_vol) : 0;
    out.AskVolume5 = md.ask5_px != 0 ? static_cast<int>(md.ask5_vol) : 0;
}

bool WideAvailable() {
    // Also before the processor's features are known to other constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Decides between the two conversions. It must be true only where WideAvailable holds, since
// ConvertQuoteWide would otherwise execute instructions the processor lacks.
std::atomic<bool> g_wide{WideAvailable()};
#else
std::atomic<bool> g_wide{false};
#endif

}  // namespace

bool UseWideConversion(bool wide) {
#if defined(__x86_64__)
    const bool available = WideAvailable();
#else
    const bool available = false;
#endif
    // The request is combined with what the processor offers, so asking for the wide form without
    // AVX2 and FMA leaves the narrow one in use and returns false.
    g_wide.store(wide && available);
    return g_wide.load();
}

void CDepthQuoteBridge::Convert(const VexoShfeMdType& md, int exchange, double upper, double lower,
                                CDepthTimeCache& time, VexoDepthMarketDataField& out) {
#if defined(__x86_64__)
    // Read per quote, so UseWideConversion takes effect from the next conversion on without any
    // restart.
    if (g_wide.load(std::memory_order_relaxed))
        return ConvertQuoteWide(md, exchange, upper, lower, time, out);
#endif
    ConvertQuote(md, exchange, upper, lower, time, out);
}

void CDepthQuoteBridge::OnMarketData(const VexoShfeMdType& md) {
    // Feeds 0 and 1 are SHFE, 2 and 3 INE; any other value is not a quote of ours.
    if (md.type > 3) return;
    // Halving the feed number gives the exchange index: 0 and 1 become 0 (kShfe), 2 and 3 become 1
    // (kIne).
    const int exchange = md.type >> 1;
    const uint32_t number = md.inst_no;
    // The range test must come first, because the number from the record indexes the filter table
    // directly. Unwanted quotes leave here, before any conversion work.
    if (number >= kTableRows[exchange] || !m_wanted[exchange][number].load(std::memory_order_relaxed)) return;
    // m_time and m_field belong together: the cache leaves unchanged time text in the field, so
    // both are used for every quote of this bridge.
    Convert(md, exchange, m_limits[exchange][number][0], m_limits[exchange][number][1], m_time, m_field);
    ++m_delivered;
    // The application receives a pointer to the reused field, which the next delivered quote
    // overwrites; it has to copy what it wants to keep.
    if (m_spi != nullptr) m_spi->OnRtnDepthMarketData(&m_field);
}

// ---- signals ---------------------------------------------------------------------------------

namespace {

// The library installs its SIGINT/SIGTERM handler at every start; the adapter
// puts its own in front of it, to tell a signal from a failed bring-up when
// the receive loop ends, and hands every signal on to the library's.
std::atomic<int> g_signalSeen{0};
struct SNextAction {
    struct sigaction action;
};
// Two buffers per signal let a new action be written while a handler on another thread may still
// be reading the one in use.
SNextAction g_next[2][2];               // [signal][buffer]
std::atomic<SNextAction*> g_active[2];  // the buffer in use, per signal
std::mutex g_signalMutex;

int SignalSlot(int sig) { return sig == SIGINT ? 0 : 1; }

void ChainedHandler(int sig, siginfo_t* info, void* context) {
    // Stored before the chained handler runs, because that handler may end the receive loop and
    // _EndReason then has to find the signal.
    g_signalSeen.store(sig);
    const SNextAction* next = g_active[SignalSlot(sig)].load();
    if (next == nullptr) return;
    const struct sigaction& a = next->action;
    if ((a.sa_flags & SA_SIGINFO) != 0) {
        if (a.sa_sigaction != nullptr) a.sa_sigaction(sig, info, context);
    } else if (a.sa_handler == SIG_DFL) {
        // The signal is blocked while its own handler runs, so the raised one stays pending and
        // takes the default action once this handler returns.
        signal(sig, SIG_DFL);
        raise(sig);
    } else if (a.sa_handler != SIG_IGN && a.sa_handler != nullptr) {
        a.sa_handler(sig);
    }
}

void ChainSignals() {
    // Several API objects may start at the same time on their own receive threads; the lock keeps
    // them from choosing the same spare buffer.
    std::lock_guard<std::mutex> lock(g_signalMutex);
    const int signals[2] = {SIGINT, SIGTERM};
    for (int sig : signals) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) continue;
        // If our handler is already in front, recording it as the next action would make it call
        // itself without end.
        if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &ChainedHandler) continue;
        const int slot = SignalSlot(sig);
        SNextAction* spare = g_active[slot].load() == &g_next[slot][0] ? &g_next[slot][1] : &g_next[slot][0];
        spare->action = current;
        // Published before our handler is installed, so a signal arriving right after the
        // installation already finds the action to pass on to.
        g_active[slot].store(spare);
        struct sigaction ours;
        std::memset(&ours, 0, sizeof ours);
        ours.sa_sigaction = &ChainedHandler;
        // The mask and the restart behaviour of the replaced handler are carried over, so system
        // calls are interrupted or resumed as before.
        ours.sa_mask = current.sa_mask;
        ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_RESTART);
        if (sigaction(sig, &ours, nullptr) != 0) {
            fprintf(stderr, "VexoDepthMdApi: installing the handler of signal %d failed: %s\n", sig,
                    strerror(errno));
        }
    }
}

// ---- the API object -------------------------------------------------------------------------

const int64_t kListCheckNs = 1000000000;

// A request of the application, served on the receive thread in the order made.
struct SRequest {
    // NO_FIELD stands for a login or logout made with a null pointer; it travels through the queue
    // so that its error arrives in order with the other answers.
    enum EKind { SUBSCRIBE, UNSUBSCRIBE, LOGIN, LOGOUT, NO_FIELD } kind;
    // Marks the final id of one subscribe or unsubscribe call and is passed on in the answer's
    // last-flag.
    bool last;
    std::string id;  // the instrument id, or the login's BrokerID
    std::string user;
    int requestId = 0;
    bool IsSubscription() const { return kind == SUBSCRIBE || kind == UNSUBSCRIBE; }
};

std::atomic<int> g_liveObjects{0};

class CVexoDepthMdApiImpl final : public CVexoDepthMdApi {
  public:
    CVexoDepthMdApiImpl() { g_liveObjects.fetch_add(1); }
    ~CVexoDepthMdApiImpl() override {
        // Null when Init never got as far as creating the channel object.
        if (m_lib != nullptr) CVexoShfeMdApi::DestroyVexoShfeMdApi(*m_lib);
        g_liveObjects.fetch_sub(1);
    }

    void Release() override;
    int Init(const char* pszConfigFile, int nCpu) override;
    int Init() override { return m_front.empty() ? -1 : Init(m_front.c_str(), -1); }
    void RegisterFront(char* pszFrontAddress) override {
        m_front = pszFrontAddress != nullptr ? pszFrontAddress : "";
    }
    int Join() override;
    const char* GetTradingDay() override;
    // The object and the bridge each hold the pointer without synchronisation, so it should be
    // registered before Init starts the receive thread.
    void RegisterSpi(CVexoDepthMdSpi* pSpi) override {
        m_spi = pSpi;
        m_bridge.SetSpi(pSpi);
    }
    int ReqUserLogin(VexoDepthReqUserLoginField* pReqUserLoginField, int nRequestID) override;
    int ReqUserLogout(VexoDepthUserLogoutField* pUserLogout, int nRequestID) override;
    int SubscribeMarketData(char* ppInstrumentID[], int nCount) override {
        return _Queue(true, ppInstrumentID, nCount);
    }
    int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) override {
        return _Queue(false, ppInstrumentID, nCount);
    }

  private:
    int _Queue(bool subscribe, char* ids[], int count);
    void _Push(SRequest request);
    void _AnswerSession(const SRequest& request);
    void _Run();
    int _EndReason() const;
    void _BindCpu();
    void _ServeRequests();
    void _Answer(const SRequest& request);
    void _CheckInstrumentList();
    void _ApplyList();
    bool _OnReceiveThread() const { return t_receiving == this; }
    // Set by _Run on its own thread, so Release and Join can recognise a call made from inside one
    // of this object's callbacks.
    static thread_local const CVexoDepthMdApiImpl* t_receiving;

    CDepthQuoteBridge m_bridge;
    CVexoDepthMdSpi* m_spi = nullptr;
    CVexoShfeMdApi* m_lib = nullptr;
    std::string m_configFile;
    std::string m_front;  // RegisterFront's file
    int m_cpu = -1;
    SChannelConfig m_channel;

    std::thread m_thread;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_selfRelease{false};

    // Requests from any thread, served by the receive thread between polls.
    std::mutex m_requestMutex;
    std::vector<SRequest> m_requests;
    // Lets the receive loop see without taking the mutex whether anything is queued.
    std::atomic<bool> m_requestsPending{false};

    // Receive thread only.
    std::vector<SRequest> m_waiting;  // requests waiting for the instrument list
    // The ids subscribed with success, kept by name because their numbers may change with the next
    // list.
    std::set<std::string> m_wanted;
    CDepthListFinder m_finder;
    CDepthInstrumentList m_list;
    std::string m_listName;  // its file, without the directory
    bool m_listKnown = false;
    int64_t m_nextListCheck = 0;

    std::mutex m_lifeMutex;
    std::condition_variable m_lifeCv;
    bool m_finished = false;
    // Threads inside Join that still use this object's mutex; it is not deleted before this is
    // back at 0.
    int m_joiners = 0;
    std::atomic<int> m_reason{0};
};

thread_local const CVexoDepthMdApiImpl* CVexoDepthMdApiImpl::t_receiving = nullptr;

int CVexoDepthMdApiImpl::Init(const char* pszConfigFile, int nCpu) {
    // An object is started at most once: a second Init after a successful one, or one after
    // Release, returns -1.
    if (pszConfigFile == nullptr || pszConfigFile[0] == '\0' || m_started || m_released.load()) return -1;
    m_configFile = pszConfigFile;
    m_cpu = nCpu;
    if (!ReadChannelConfig(m_configFile, m_channel)) {
        // The library's start-up reports the unreadable file; the thread ends with START_FAILED.
        m_channel = SChannelConfig();
    }
    CVexoShfeMdApi& lib = CVexoShfeMdApi::CreateVexoShfeMdApi();
    CVexoShfeMdApi* volatile lpLib = &lib;
    if (lpLib == nullptr) {
        fprintf(stderr, "VexoDepthMdApi: Init: the channel object could not be created\n");
        return -2;
    }
    m_lib = lpLib;
    // The first use of the calendar may read the holiday file, so it is done here and not while
    // quotes are arriving.
    m_bridge.SetCalendar(&ProcessCalendar());
    // Prime the time zone outside the receive path.
    const time_t now = static_cast<time_t>(WallNs() / 1000000000);
    struct tm local {};
    localtime_r(&now, &local);
    // Started before the thread exists: a callback may call Release at once.
    m_started = true;
    // Held while m_thread is assigned. _Run takes the same lock first, so no callback can reach
    // Release and the thread handle before the assignment is complete.
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    try {
        m_thread = std::thread(&CVexoDepthMdApiImpl::_Run, this);
    } catch (...) {
        // Without a thread there is nothing to join, and Release then deletes the object directly.
        m_started = false;
        fprintf(stderr, "VexoDepthMdApi: Init: the receive thread could not be created\n");
        return -2;
    }
    return 0;
}

void CVexoDepthMdApiImpl::_BindCpu() {
    if (m_cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (m_cpu < CPU_SETSIZE) CPU_SET(m_cpu, &set);
    // The bound is checked first because a cpu_set_t has places only up to CPU_SETSIZE. The call
    // returns its error number instead of setting errno; a failure is reported and the thread goes
    // on unbound.
    const int rc = m_cpu < CPU_SETSIZE ? pthread_setaffinity_np(pthread_self(), sizeof set, &set) : EINVAL;
    if (rc != 0)
        fprintf(stderr, "VexoDepthMdApi: binding the receive thread to CPU %d failed: %s\n", m_cpu,
                strerror(rc));
}

void CVexoDepthMdApiImpl::_Run() {
    t_receiving = this;
    // Init may still be storing the thread handle: wait for it before anything can reach m_thread.
    { std::lock_guard<std::mutex> lock(m_lifeMutex); }
    _BindCpu();
    const int32_t started = m_lib->VexoStart(m_bridge, m_configFile.c_str());
    if (started != 0) {
        m_reason.store(VEXO_DEPTH_DISCONNECT_START_FAILED);
    } else {
        // The library's start-up may have bound this thread to its cpucore: the CPU given to Init wins.
        _BindCpu();
        // Done after the library's start so that its handlers are the ones recorded and passed on
        // to.
        ChainSignals();
        if (m_spi != nullptr) m_spi->OnFrontConnected();
        m_nextListCheck = 0;
        // A first look before polling, so that requests queued before or during OnFrontConnected
        // can often be answered in the first round of the loop.
        _CheckInstrumentList();
        uint32_t spins = 0;
        while (!m_stop.load(std::memory_order_relaxed)) {
            // Acquire pairs with the release store made when a request is queued. The flag is
            // tested on each round, so a request waits at most for one receive call.
            if (m_requestsPending.load(std::memory_order_acquire)) _ServeRequests();
            // Even the clock is read only once in 4096 rounds; _CheckInstrumentList then limits
            // the actual file checks to one a second.
            if ((++spins & 4095u) == 0) _CheckInstrumentList();
            if (m_lib->VexoRecv() < 0) break;
        }
        m_reason.store(_EndReason());
    }
    // Also called after a failed start, in which case OnFrontConnected was never called.
    if (m_spi != nullptr) m_spi->OnFrontDisconnected(m_reason.load());
    std::unique_lock<std::mutex> lock(m_lifeMutex);
    // Set after the last callback has returned, so a thread that comes back from Join knows that
    // no more callbacks follow.
    m_finished = true;
    m_lifeCv.notify_all();
    if (!m_selfRelease.load()) return;
    // Released from a callback: nobody joins this thread; end the object here.
    m_lifeCv.wait(lock, [this] { return m_joiners == 0; });
    // The lock refers to a mutex inside this object, so it must be given up before the object is
    // deleted.
    lock.unlock();
    // A std::thread still joinable at its destruction ends the process, and a thread cannot join
    // itself.
    m_thread.detach();
    delete this;
}

int CVexoDepthMdApiImpl::_EndReason() const {
    // The stop is tested first: when the application has called Release, that is the reported
    // reason even if a signal was seen as well.
    if (m_stop.load()) return VEXO_DEPTH_DISCONNECT_RELEASED;
    if (g_signalSeen.load() != 0) return VEXO_DEPTH_DISCONNECT_SIGNAL;
    // Only the managing channel brings the card up inside a receive call;
    // any other channel's receive ends only on a stop or the exit signal.
    return m_channel.channel == 0 ? VEXO_DEPTH_DISCONNECT_BRINGUP_FAILED : VEXO_DEPTH_DISCONNECT_SIGNAL;
}

void CVexoDepthMdApiImpl::Release() {
    // Only the first call does the work; a repeated one made while the object still exists returns
    // at once.
    if (m_released.exchange(true)) return;
    // Set before the library is told to stop, so that the receive loop and _EndReason see a
    // release as soon as VexoRecv returns.
    m_stop.store(true);
    if (m_lib != nullptr) m_lib->VexoStop();
    if (!m_started) {
        delete this;
        return;
    }
    if (_OnReceiveThread()) {
        // On the receive thread a join would wait for itself. The object therefore lives on until
        // the callback has returned and _Run has finished, and _Run deletes it.
        m_selfRelease.store(true);
        return;
    }
    m_thread.join();
    {
        std::unique_lock<std::mutex> lock(m_lifeMutex);
        // The thread has ended, but others may just be waking up in Join; they must leave before
        // the mutex they hold is destroyed.
        m_lifeCv.wait(lock, [this] { return m_joiners == 0; });
    }
    delete this;
}

int CVexoDepthMdApiImpl::Join() {
    if (!m_started) return 0;
    // Waiting here from a callback would never end, because only this same thread can set
    // m_finished.
    if (_OnReceiveThread()) return -1;
    std::unique_lock<std::mutex> lock(m_lifeMutex);
    ++m_joiners;
    m_lifeCv.wait(lock, [this] { return m_finished; });
    const int reason = m_reason.load();
    --m_joiners;
    // Wakes a Release, or a _Run ending the object itself, that waits for the last joiner to
    // leave.
    m_lifeCv.notify_all();
    return reason;
}

const char* CVexoDepthMdApiImpl::GetTradingDay() {
    // One buffer per thread: the returned text stays until the same thread calls again, and calls
    // on different threads do not disturb each other.
    thread_local char day[9];
    uint32_t value = m_bridge.TradingDay();
    // Zero means that no quote has been converted yet, so the day is worked out from the wall
    // clock by the same calendar rules.
    if (value == 0) {
        const time_t now = static_cast<time_t>(WallNs() / 1000000000);
        struct tm local {};
        localtime_r(&now, &local);
        value = ProcessCalendar().TradingDayOf(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                               local.tm_hour);
    }
    FormatDay(value, day);
    return day;
}

int CVexoDepthMdApiImpl::_Queue(bool subscribe, char* ids[], int count) {
    if (ids == nullptr || count < 1) return -1;
    // Held for the whole batch, so ids from another thread cannot come between and the last-flag
    // really closes this call's answers.
    std::lock_guard<std::mutex> lock(m_requestMutex);
    for (int i = 0; i < count; ++i) {
        // The ids are copied, so the caller may free its array on return. A null entry becomes an
        // empty id and is later answered as invalid instead of failing the whole call.
        SRequest request{subscribe ? SRequest::SUBSCRIBE : SRequest::UNSUBSCRIBE, i == count - 1,
                         ids[i] != nullptr ? std::string(ids[i]) : std::string(), std::string()};
        m_requests.push_back(std::move(request));
    }
    m_requestsPending.store(true, std::memory_order_release);
    return 0;
}

void CVexoDepthMdApiImpl::_Push(SRequest request) {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    m_requests.push_back(std::move(request));
    m_requestsPending.store(true, std::memory_order_release);
}

namespace {

// A field's text up to its size, whether or not the caller ended it with a NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    // strnlen stops at the array's end, so a field filled to its last character is read without
    // running past it.
    return std::string(field, strnlen(field, N));
}

template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    // At most N - 1 characters are copied, so the zero written before remains as the ending NUL
    // and longer text is cut.
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

int CVexoDepthMdApiImpl::ReqUserLogin(VexoDepthReqUserLoginField* pReqUserLoginField, int nRequestID) {
    SRequest request{pReqUserLoginField != nullptr ? SRequest::LOGIN : SRequest::NO_FIELD, true,
                     std::string(), std::string(), nRequestID};
    if (pReqUserLoginField != nullptr) {
        request.id = FieldText(pReqUserLoginField->BrokerID);
        request.user = FieldText(pReqUserLoginField->UserID);
    }
    _Push(std::move(request));
    // Returns 0 even for a null field; that error is delivered later through OnRspError with the
    // same request id.
    return 0;
}

int CVexoDepthMdApiImpl::ReqUserLogout(VexoDepthUserLogoutField* pUserLogout, int nRequestID) {
    SRequest request{pUserLogout != nullptr ? SRequest::LOGOUT : SRequest::NO_FIELD, true, std::string(),
                     std::string(), nRequestID};
    if (pUserLogout != nullptr) {
        request.id = FieldText(pUserLogout->BrokerID);
        request.user = FieldText(pUserLogout->UserID);
    }
    _Push(std::move(request));
    return 0;
}

void CVexoDepthMdApiImpl::_ServeRequests() {
    std::vector<SRequest> taken;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // Taking the whole queue at once keeps the lock short. The callbacks below run without it,
        // so the application may make new requests from inside an answer without blocking itself.
        taken.swap(m_requests);
        // Cleared under the same lock that guards the queue: a request added afterwards sets it
        // again and is served in the next round.
        m_requestsPending.store(false, std::memory_order_relaxed);
    }
    for (SRequest& request : taken) {
        // Subscriptions wait for the instrument list; whatever comes after a waiting request waits behind it.
        if (!m_waiting.empty() || (request.IsSubscription() && !m_listKnown)) {
            m_waiting.push_back(std::move(request));
        } else {
            _Answer(request);
        }
    }
}

void CVexoDepthMdApiImpl::_AnswerSession(const SRequest& request) {
    if (m_spi == nullptr) return;
    VexoDepthRspInfoField info;
    // Error number 0 is the value the successful answers carry, so only the failing branches fill
    // in anything.
    std::memset(&info, 0, sizeof info);
    if (request.kind == SRequest::NO_FIELD) {
        info.ErrorID = VEXO_DEPTH_ERROR_NO_REQUEST_FIELD;
        std::snprintf(info.ErrorMsg, sizeof info.ErrorMsg, "login or logout request without its field");
        m_spi->OnRspError(&info, request.requestId, true);
        return;
    }
    if (request.kind == SRequest::LOGOUT) {
        VexoDepthUserLogoutField logout;
        CopyText(logout.BrokerID, request.id);
        CopyText(logout.UserID, request.user);
        m_spi->OnRspUserLogout(&logout, &info, request.requestId, true);
        return;
    }
    VexoDepthRspUserLoginField login;
    std::memset(&login, 0, sizeof login);
    // Takes the day of the latest quote, or the wall clock's before the first, so the login answer
    // agrees with GetTradingDay.
    std::memcpy(login.TradingDay, GetTradingDay(), sizeof login.TradingDay);
    const time_t now = static_cast<time_t>(WallNs() / 1000000000);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(login.LoginTime, sizeof login.LoginTime, "%H:%M:%S", &local);
    std::memcpy(login.SHFETime, login.LoginTime, sizeof login.SHFETime);
    std::memcpy(login.INETime, login.LoginTime, sizeof login.INETime);
    CopyText(login.BrokerID, request.id);
    CopyText(login.UserID, request.user);
    CopyText(login.SystemName, "VexoDepthMdApi");
    m_spi->OnRspUserLogin(&login, &info, request.requestId, true);
}

void CVexoDepthMdApiImpl::_Answer(const SRequest& request) {
    if (!request.IsSubscription()) return _AnswerSession(request);
    const bool subscribe = request.kind == SRequest::SUBSCRIBE;
    VexoDepthSpecificInstrumentField instrument;
    std::memset(&instrument, 0, sizeof instrument);
    // One character less than the array is copied over zeroed memory, so a longer id is cut but
    // still ends with a NUL in the answer.
    std::strncpy(instrument.InstrumentID, request.id.c_str(), sizeof instrument.InstrumentID - 1);
    VexoDepthRspInfoField info;
    std::memset(&info, 0, sizeof info);
    const SDepthInstrument* found = nullptr;
    if (request.id.empty() || request.id.size() > 16) {
        info.ErrorID = VEXO_DEPTH_ERROR_INVALID_ID;
        std::snprintf(info.ErrorMsg, sizeof info.ErrorMsg,
                      "instrument id is empty or longer than 16 characters");
    } else if (subscribe) {
        // The list is known by now: _ServeRequests holds subscriptions back until then, and
        // _ApplyList answers them only after m_list is set.
        found = m_list.Find(request.id);
        if (found == nullptr) {
            info.ErrorID = VEXO_DEPTH_ERROR_NOT_IN_INSTRUMENT_LIST;
            std::snprintf(info.ErrorMsg, sizeof info.ErrorMsg, "not in the instrument list %s",
                          m_listName.c_str());
        } else if (m_channel.subscription.known && !m_channel.subscription.Selects(request.id)) {
            info.ErrorID = VEXO_DEPTH_ERROR_NOT_IN_CARD_SUBSCRIPTION;
            std::snprintf(info.ErrorMsg, sizeof info.ErrorMsg, "not in the card subscription of channel %d",
                          m_channel.channel);
        } else {
            // Remembered only after all checks have passed, so a refused id is not switched on by
            // a later list that contains it; the application has to ask again.
            m_wanted.insert(request.id);
            m_bridge.SetWanted(found->exchange, found->number, true);
        }
    } else {
        // Removed even if the present list lacks the id, otherwise a later list would switch it on
        // again. An id that was never subscribed gets the same successful answer.
        m_wanted.erase(request.id);
        found = m_list.Find(request.id);
        if (found != nullptr) m_bridge.SetWanted(found->exchange, found->number, false);
    }
    if (m_spi == nullptr) return;
    if (subscribe) {
        // Subscription calls carry no request id, so 0 is passed; the id field tells the
        // application which answer this is.
        m_spi->OnRspSubMarketData(&instrument, &info, 0, request.last);
    } else {
        m_spi->OnRspUnSubMarketData(&instrument, &info, 0, request.last);
    }
}

// The managing channel writes the list after each bring-up, named by the local
// date and half of the day it was written in; the newest usable one of today's
// (and, before 06:00, of the evening before) is the card's current one.
void CVexoDepthMdApiImpl::_CheckInstrumentList() {
    timespec mono;
    // The interval is measured with the monotonic clock, so setting the system time neither stops
    // the checks nor makes them run without pause. The coarse variant is cheap and precise enough
    // for one second.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &mono);
    const int64_t nowNs = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
    if (nowNs < m_nextListCheck) return;
    m_nextListCheck = nowNs + kListCheckNs;

    const time_t now = static_cast<time_t>(WallNs() / 1000000000);
    CDepthInstrumentList list;
    std::string name;
    std::vector<std::string> notes;
    const bool found = m_finder.Find(m_channel.indexDir, now, m_channel.onlyIne, list, name, notes);
    // Printed before the result is looked at, because refused files matter most when no list is
    // found.
    for (const std::string& note : notes) fprintf(stderr, "VexoDepthMdApi: %s\n", note.c_str());
    if (!found) return;
    m_list = std::move(list);
    const size_t slash = name.rfind('/');
    m_listName = slash == std::string::npos ? name : name.substr(slash + 1);
    // Never set back: once a list was found, subscriptions are answered from the latest one even
    // if its file disappears.
    m_listKnown = true;
    _ApplyList();
}

void CVexoDepthMdApiImpl::_ApplyList() {
    // The numbers of the old list may stand for other instruments in the new one, so old flags and
    // limits must go first. Quotes cannot arrive in between, as this runs on the receive thread
    // between polls.
    m_bridge.ClearAll();
    for (const auto& entry : m_list.All()) {
        const SDepthInstrument& inst = entry.second;
        m_bridge.SetLimits(inst.exchange, inst.number, inst.upper_limit, inst.lower_limit);
    }
    for (const std::string& id : m_wanted) {
        const SDepthInstrument* inst = m_list.Find(id);
        // An id missing from this list delivers nothing for now but stays in m_wanted, so a later
        // list that has it brings it back.
        if (inst != nullptr) m_bridge.SetWanted(inst->exchange, inst->number, true);
    }
    std::vector<SRequest> waiting;
    // Emptied before the answers go out, in the order the requests were made; with m_waiting
    // empty, _ServeRequests answers later requests directly again.
    waiting.swap(m_waiting);
    for (const SRequest& request : waiting) _Answer(request);
}

}  // namespace

int LiveObjects() { return g_liveObjects.load(); }

}  // namespace vexodepth

CVexoDepthMdApi* CVexoDepthMdApi::CreateVexoDepthMdApi() {
    // Returns null instead of throwing when memory runs out. The object is created with new and
    // ends through Release, which deletes it.
    return new (std::nothrow) vexodepth::CVexoDepthMdApiImpl();
}

const char* CVexoDepthMdApi::GetApiVersion() { return "VexoDepthMdApi " VEXO_PROJECT_VERSION; }
