// Inside the depth-quote adapter: the per-quote bridge from the library's
// callback to the application's, the instrument list that maps ids to the
// instrument numbers the records carry, and the channel's card subscription.
// Not installed; the tests and the benchmark drive these pieces directly.
// Built on the public interface of libVexoShfeMdApi.so only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "VexoDepthMdApi.h"
#include "VexoShfeMdApi.h"

namespace vexodepth {

// Exchanges by the record's feed: SHFE for feeds 0 and 1, INE for 2 and 3.
const int kShfe = 0;
const int kIne = 1;
const uint32_t kTableRows[2] = {16384, 4096};
const uint32_t kMaxRows = 16384;

// The wall clock the adapter reads for file names and the trading day
// before the first quote: the system's, unless a test installs its own.
using WallNsFn = int64_t (*)();
void SetWallClock(WallNsFn fn);
int64_t WallNs();

// value / 100.0, rounded to nearest like the division, without dividing.
double Hundredths(int64_t value);

// Whether the conversion takes four prices per step (AVX2 and FMA, when the
// processor has them; the default) or two (SSE2). Returns what is in use.
bool UseWideConversion(bool wide);

// API objects alive in the process (made by the factory, not yet deleted).
int LiveObjects();

// The trading days: weekdays, less the holidays of an optional file.
class CTradingCalendar {
  public:
    // The holiday file's text: one date per line, YYYYMMDD or YYYY-MM-DD;
    // blank lines and everything from '#' on are ignored. A line that is not
    // such a date is skipped and described in `problems` ("line N: ...").
    void Parse(const std::string& text, std::vector<std::string>& problems);
    // Reads the file at `path`; false with the reason in `error` when it is
    // not a readable regular file of at most 1 MiB.
    bool Load(const std::string& path, std::string& error, std::vector<std::string>& problems);
    // Days since 1970-01-01.
    bool IsTradingDay(int64_t days) const;
    // The trading day of a local time, YYYYMMDD: the date itself in the day
    // session; from 17:00 the next trading day; before 06:00 the trading day
    // after the evening before; on a day without trading, the next one.
    uint32_t TradingDayOf(int year, int month, int day, int hour) const;
    size_t Holidays() const { return m_holidays.size(); }

  private:
    int64_t _Next(int64_t days) const;
    std::vector<int64_t> m_holidays;  // sorted days since 1970-01-01
};

// The process's calendar: the holiday file the environment variable
// VEXO_DEPTH_HOLIDAYS names (none when unset or empty), read on the first
// call; a file that cannot be read, and each line skipped, is reported on
// standard error. Call it outside the receive path.
const CTradingCalendar& ProcessCalendar();

// The trading day of a local time by weekdays alone (no holidays).
uint32_t TradingDayOf(int year, int month, int day, int hour);

// Local-time fields of update_time, recomputed only when a quote leaves the
// cached hour, so that a quote costs a few integer operations. One cache
// serves one output field object: what has not changed since the previous
// quote (the same second, the same hour's days) is not written again.
class CDepthTimeCache {
  public:
    // The calendar of the trading day; weekdays alone until set. Set before
    // the first quote; the calendar outlives the cache.
    void SetCalendar(const CTradingCalendar* calendar) {
        m_calendar = calendar;
        m_span = 0;
    }
    // Writes "HH:MM:SS", the action day and the trading day (each NUL-ended).
    void Fill(uint32_t seconds, char* updateTime, char* actionDay, char* tradingDay) {
        if (seconds == m_lastSecond && m_span != 0) return;
        m_lastSecond = seconds;
        if (seconds - m_start >= m_span) {
            _Refill(seconds);
            __builtin_memcpy(actionDay, m_actionDay, 9);
            __builtin_memcpy(tradingDay, m_tradingDay, 9);
        }
        const uint32_t inHour = seconds - m_start;
        const uint32_t mm = inHour / 60, ss = inHour % 60;
        updateTime[0] = m_hour[0];
        updateTime[1] = m_hour[1];
        updateTime[2] = ':';
        updateTime[3] = static_cast<char>('0' + mm / 10);
        updateTime[4] = static_cast<char>('0' + mm % 10);
        updateTime[5] = ':';
        updateTime[6] = static_cast<char>('0' + ss / 10);
        updateTime[7] = static_cast<char>('0' + ss % 10);
        updateTime[8] = '\0';
    }
    // The trading day of the latest quote; 0 before the first.
    uint32_t TradingDay() const { return m_tradingDayNum.load(std::memory_order_relaxed); }

  private:
    void _Refill(uint32_t seconds);

    uint32_t m_start = 0;  // the cached local hour: [m_start, m_start + m_span)
    uint32_t m_span = 0;
    uint32_t m_lastSecond = 0;
    char m_hour[2] = {'0', '0'};
    char m_actionDay[9] = {};
    char m_tradingDay[9] = {};
    std::atomic<uint32_t> m_tradingDayNum{0};
    const CTradingCalendar* m_calendar = nullptr;
};

// One row of the managing channel's instrument list.
struct SDepthInstrument {
    int exchange;
    uint32_t number;
    int32_t upper_limit;  // hundredths; 0 no value
    int32_t lower_limit;
};

// The instrument list the managing channel writes after each bring-up (one
// CSV line per contract-table row, SHFE rows numbered from 0, then INE rows
// numbered from 0 again).
class CDepthInstrumentList {
  public:
    // false when the text is not such a list. A list of one block is read as
    // INE's when onlyBlockIsIne is set (only INE enabled), otherwise as SHFE's.
    bool Parse(const std::string& text, bool onlyBlockIsIne);
    const SDepthInstrument* Find(const std::string& id) const;
    const std::unordered_map<std::string, SDepthInstrument>& All() const { return m_byId; }

  private:
    std::unordered_map<std::string, SDepthInstrument> m_byId;
};

// Finds the managing channel's current instrument list among the names it
// may have written: in `dir`, ".shfe_<local date>_am" and "_pm", and before
// 06:00 the evening before's "_pm". The names are predictable in a directory
// anyone may write (/tmp by default), so a file is taken only when it is a
// regular file reached without a link, owned by this user or root, writable
// by no one else, of a list's size and with a list's header; the newest
// file that passes is the list, so that a planted file cannot hide the
// manager's. Receive thread only.
class CDepthListFinder {
  public:
    // true when the list to use is another than the one last returned (or
    // the first): it is then in `list`, its file in `name`. Each refused
    // file is reported in `notes` once while it stays as it is, and the
    // absence of any file once per finder, so a caller checking every second
    // repeats nothing.
    bool Find(const std::string& dir, time_t now, bool onlyBlockIsIne, CDepthInstrumentList& list,
              std::string& name, std::vector<std::string>& notes);

  private:
    // What lstat says of a name: a file that changed in any of these is looked at again.
    struct SStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        mode_t mode = 0;
        uid_t uid = 0;
        bool operator==(const SStamp& o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode && uid == o.uid;
        }
    };
    struct SSeen {
        SStamp stamp;
        int lstatErr = 0;  // the name could not be examined: the errno said once
        bool usable = false;
        CDepthInstrumentList list;
    };
    std::map<std::string, SSeen> m_seen;  // by file name; gone files are forgotten
    std::string m_taken;                  // the file of the list last returned
    SStamp m_takenStamp;
    bool m_saidNone = false;
};

// What the channel's own configuration says the card delivers to it: the
// [channel<n>] list and options, when the file has that section.
struct SCardSubscription {
    bool known = false;
    std::string insts;
    bool options = false;
    // Whether the list selects an instrument id: "all", 2- and 6-character
    // prefixes, exact ids; ids longer than 6 characters only with options.
    bool Selects(const std::string& id) const;
};

// What the adapter needs from the channel's configuration file.
struct SChannelConfig {
    int channel = 0;
    bool onlyIne = false;  // ine2ps enabled and shfe2ps not
    // Where the managing channel writes its instrument list (contract_index_path).
    std::string indexDir = "/tmp";
    SCardSubscription subscription;
};
// false when the file cannot be read.
bool ReadChannelConfig(const std::string& path, SChannelConfig& out);

// The library's callback: per quote, one filter test by exchange and
// instrument number, the conversion into one reused field, the
// application's callback. Allocates nothing, takes no lock, compares no text.
class CDepthQuoteBridge final : public CVexoShfeMdSpi {
  public:
    CDepthQuoteBridge();
    void OnMarketData(const VexoShfeMdType& md) override;

    void SetSpi(CVexoDepthMdSpi* spi) { m_spi = spi; }
    // The filter: written by the receive thread between polls, read per
    // quote; atomics so that any thread may change it while quotes flow.
    void SetWanted(int exchange, uint32_t number, bool wanted) {
        if (number < kTableRows[exchange])
            m_wanted[exchange][number].store(wanted, std::memory_order_relaxed);
    }
    void SetLimits(int exchange, uint32_t number, int32_t upper, int32_t lower);
    void ClearAll();
    uint32_t TradingDay() const { return m_time.TradingDay(); }
    void SetCalendar(const CTradingCalendar* calendar) { m_time.SetCalendar(calendar); }
    uint64_t Delivered() const { return m_delivered; }

    // The fields the record never carries, set once: the application gets
    // the same field object every time and is not to write into it.
    static void SetNoValueFields(VexoDepthMarketDataField& out);
    // The record's fields into the depth field; `time` belongs to `out` (see
    // CDepthTimeCache).
    static void Convert(const VexoShfeMdType& md, int exchange, double upper, double lower,
                        CDepthTimeCache& time, VexoDepthMarketDataField& out);

  private:
    CVexoDepthMdSpi* m_spi = nullptr;
    std::atomic<bool> m_wanted[2][kMaxRows];
    double m_limits[2][kMaxRows][2];  // upper, lower; DBL_MAX when unknown
    CDepthTimeCache m_time;
    VexoDepthMarketDataField m_field;
    uint64_t m_delivered = 0;
};

}  // namespace vexodepth
