// The process-wide log: every line goes to standard output and to one dated
// file, in colour, with a timestamp and the writer's thread id. A level mask
// decides which lines are written; masked lines cost one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Levels are bits; the log's level is a mask of them (31 enables all five).
enum ELOGLEVEL : int32_t {
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 4,
    LOG_DEBUG = 8,
    LOG_DEBUG_EX = 16,
};

class CCommonLog {
  public:
    // Created on first use; shared by every thread and API object of the process.
    static CCommonLog& GetInstance();

    // Replaces the mask. Any int32_t value is a valid mask.
    void SetLogLevel(ELOGLEVEL logLevel);
    // Only the first call in the process takes effect, even with an empty path
    // (the current directory). It matters only before the first written line.
    void SetLogPath(std::string& refLogPath);
    // Writes one line if logLevel shares a bit with the mask. Takes the mutex:
    // never call it from a signal handler.
    void WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Lock-free mask test, for callers that want to skip formatting.
    bool IsEnabled(int32_t level) const { return (m_logLevel.load(std::memory_order_relaxed) & level) != 0; }
    int32_t GetLogLevel() const { return m_logLevel.load(std::memory_order_relaxed); }

    // The log file's name as opened (path included), empty while no file is
    // open: for tools that tell their user where to look.
    std::string FileName();

    // Tests only: closes the file, forgets the path and restores the mask 15,
    // so that path and file behaviour can be exercised again in one process.
    void ResetForTest();

    CCommonLog(const CCommonLog&) = delete;
    CCommonLog& operator=(const CCommonLog&) = delete;

  private:
    CCommonLog() = default;
    ~CCommonLog() = default;

    std::atomic<int32_t> m_logLevel{LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG};
    FILE* m_logHandler = nullptr;
    std::mutex m_mutexLog;
    std::string m_log_path;
    bool m_log_flag = false;
    // The failure to open the file has been said; cleared when it opens.
    bool m_openFailureSaid = false;
    std::string m_fileName;

    static_assert(std::atomic<int32_t>::is_always_lock_free, "the mask is read without the mutex");
};

namespace vexo_log_detail {
// The text after the last '/' of a path, or the whole path; evaluated at compile time.
constexpr const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// The operation the calling thread is in, null outside every operation. Static
// TLS: entering an operation costs two stores, no call, on the receive path too.
inline thread_local const char* t_operation __attribute__((tls_model("initial-exec"))) = nullptr;

// A line names the operation its thread is in, so that the helpers an
// operation uses log under its name; outside every operation, the function.
inline const char* OperationOr(const char* function) {
    const char* op = t_operation;
    return op != nullptr ? op : function;
}

// Formats the message and writes the line. Out of line, so that a function
// with many log lines does not carry a 4 KB buffer per line in its frame.
__attribute__((noinline, cold, format(printf, 5, 6))) void WriteAt(ELOGLEVEL level, const char* file,
                                                                   int line, const char* operation,
                                                                   const char* fmt, ...);
}  // namespace vexo_log_detail

// Marks the scope of one of the library's operations: every line written on
// this thread until the scope ends, by the operation or by any helper it calls,
// carries `name`. An operation entered from another one takes over, and the
// outer one's name comes back when it returns.
class CLogOperation {
  public:
    explicit CLogOperation(const char* name) : m_outer(vexo_log_detail::t_operation) {
        vexo_log_detail::t_operation = name;
    }
    ~CLogOperation() { vexo_log_detail::t_operation = m_outer; }
    CLogOperation(const CLogOperation&) = delete;
    CLogOperation& operator=(const CLogOperation&) = delete;

  private:
    const char* m_outer;
};

// The first statement of every operation that logs, or that calls anything
// that does: names the lines written until it returns.
#define VEXO_LOG_OPERATION(name) const CLogOperation vexoLogOperation_(name)

// The message is formatted first, so that a '%' in its text reaches the file
// unchanged; the line names the source file, line and operation.
#define VEXO_LOG_AT(level, fmt, ...)                                                                  \
    do {                                                                                              \
        CCommonLog& vexoLog_ = CCommonLog::GetInstance();                                             \
        if (vexoLog_.IsEnabled(level)) {                                                              \
            constexpr const char* vexoLogFile_ = vexo_log_detail::BaseName(__FILE__);                 \
            vexo_log_detail::WriteAt(level, vexoLogFile_, __LINE__,                                   \
                                     vexo_log_detail::OperationOr(__FUNCTION__), fmt, ##__VA_ARGS__); \
        }                                                                                             \
    } while (0)

#define LOGE(fmt, ...) VEXO_LOG_AT(LOG_ERROR, fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) VEXO_LOG_AT(LOG_WARNING, fmt, ##__VA_ARGS__)
#define LOGI(fmt, ...) VEXO_LOG_AT(LOG_INFO, fmt, ##__VA_ARGS__)
#define LOGD(fmt, ...) VEXO_LOG_AT(LOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOGX(fmt, ...) VEXO_LOG_AT(LOG_DEBUG_EX, fmt, ##__VA_ARGS__)
