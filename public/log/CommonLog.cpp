#include "public/log/CommonLog.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "include/Clock.h"
#include "public/log/NewFile.h"

namespace {

// The colour escape, a blank, then the tag.
const char* PrefixOf(ELOGLEVEL level) {
    switch (level) {
        case LOG_ERROR:
            return "\033[31;1m [E]";
        case LOG_WARNING:
            return "\033[33;1m [W]";
        case LOG_INFO:
            return "\033[32;1m [I]";
        case LOG_DEBUG:
            return "\033[37;1m [D]";
        case LOG_DEBUG_EX:
            return "\033[34;1m [X]";
    }
    return "\033[34;1m [N]";
}

// strerror_r comes in two flavours; both are thread-safe, unlike strerror.
[[maybe_unused]] const char* ErrorText(int result, const char* buf) {
    return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }

constexpr size_t kFmtBufSize = 2048;
constexpr size_t kFileNameSize = 1024;
// A caller format too long for the line format is expanded here instead.
constexpr size_t kLongMessageSize = 8192;

}  // namespace

CCommonLog& CCommonLog::GetInstance() {
    static CCommonLog instance;
    return instance;
}

void CCommonLog::SetLogLevel(ELOGLEVEL logLevel) {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    m_logLevel.store(static_cast<int32_t>(logLevel), std::memory_order_relaxed);
}

void CCommonLog::SetLogPath(std::string& refLogPath) {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    if (m_log_flag) return;
    m_log_path = refLogPath;
    m_log_flag = true;
}

std::string CCommonLog::FileName() {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    return m_fileName;
}

void CCommonLog::ResetForTest() {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    if (m_logHandler != nullptr) {
        fclose(m_logHandler);
        m_logHandler = nullptr;
    }
    m_log_path.clear();
    m_log_flag = false;
    m_openFailureSaid = false;
    m_fileName.clear();
    m_logLevel.store(LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG, std::memory_order_relaxed);
}

void vexo_log_detail::WriteAt(ELOGLEVEL level, const char* file, int line, const char* operation,
                              const char* fmt, ...) {
    char szLog[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(szLog, sizeof(szLog), fmt, args);
    va_end(args);
    CCommonLog::GetInstance().WriteLog(level, "[%s:%d][%s]%s", file, line, operation, szLog);
}

void CCommonLog::WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) {
    if (!IsEnabled(logLevel)) return;
    if (fmt == nullptr) fmt = "";

    const char* prefix = PrefixOf(logLevel);
    const struct tm now = vexo::LocalTime(vexo::WallSeconds());
    const unsigned long tid = static_cast<unsigned long>(pthread_self());
    const int year = now.tm_year + 1900;
    const int month = now.tm_mon + 1;

    // The caller's format is inserted as text, its conversions still to be
    // filled. If it does not fit whole, it is expanded into its own buffer
    // (truncated there) and inserted as "%s": a cut format could end inside
    // a conversion.
    char fmt_buf[kFmtBufSize];
    int need = snprintf(fmt_buf, sizeof(fmt_buf), "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] %s\033[0m \n",
                        prefix, year, month, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, tid, fmt);
    const bool fmtFits = need >= 0 && static_cast<size_t>(need) < sizeof(fmt_buf);
    char longMessage[kLongMessageSize];
    if (!fmtFits) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(longMessage, sizeof(longMessage), fmt, args);
        va_end(args);
        snprintf(fmt_buf, sizeof(fmt_buf), "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] %%s\033[0m \n", prefix,
                 year, month, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, tid);
    }

    // Set when the file opened under another name than the dated one; the
    // note is logged once the mutex is released.
    std::string takenName;
    std::string openedName;
    {
        std::lock_guard<std::mutex> lock(m_mutexLog);
        if (m_logHandler == nullptr) {
            char file_name[kFileNameSize];
            int nameLen;
            if (m_log_path.empty()) {
                nameLen = snprintf(file_name, sizeof(file_name), "vexo_u50_%04d%02d%02d_%02d%02d%02d.log",
                                   year, month, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
            } else {
                nameLen = snprintf(file_name, sizeof(file_name), "%s/vexo_u50_%04d%02d%02d_%02d%02d%02d.log",
                                   m_log_path.c_str(), year, month, now.tm_mday, now.tm_hour, now.tm_min,
                                   now.tm_sec);
            }
            // A cut name would open some other file than the one configured.
            const bool nameFits = nameLen >= 0 && static_cast<size_t>(nameLen) < sizeof(file_name);
            int err = ENAMETOOLONG;
            if (nameFits) {
                // The name is predictable: the file must be a new one of this process.
                const int fd = vexo::OpenNewFile(file_name, true, openedName);
                err = errno;
                m_logHandler = fd >= 0 ? fdopen(fd, "a") : nullptr;
                if (fd >= 0 && m_logHandler == nullptr) {
                    err = errno;
                    close(fd);
                }
            }
            if (m_logHandler == nullptr) {
                // Said once per directory, naming it; every line still retries.
                if (!m_openFailureSaid) {
                    m_openFailureSaid = true;
                    char errBuf[256];
                    fprintf(stdout, "fopen failed with error: %s (errno: %d)\n",
                            ErrorText(strerror_r(err, errBuf, sizeof(errBuf)), errBuf), err);
                    fprintf(stdout,
                            "log_path [%s]: log file not opened, lines go to standard output only until it "
                            "opens\n",
                            m_log_path.empty() ? "." : m_log_path.c_str());
                    fflush(stdout);
                }
            } else {
                m_openFailureSaid = false;
                m_fileName = openedName;
                if (openedName != file_name) takenName = file_name;
            }
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Without a file the console copy still goes out: an operator must
        // see why a start failed even when the log directory is the mistake.
        if (fmtFits) {
            va_list args;
            va_start(args, fmt);
            va_list argsForFile;
            va_copy(argsForFile, args);
            vfprintf(stdout, fmt_buf, args);
            if (m_logHandler != nullptr) vfprintf(m_logHandler, fmt_buf, argsForFile);
            va_end(argsForFile);
            va_end(args);
        } else {
            fprintf(stdout, fmt_buf, longMessage);
            if (m_logHandler != nullptr) fprintf(m_logHandler, fmt_buf, longMessage);
        }
#pragma GCC diagnostic pop
        fflush(stdout);
        if (m_logHandler != nullptr) fflush(m_logHandler);
    }
    if (!takenName.empty()) {
        VEXO_LOG_OPERATION("WriteLog");
        LOGW("log file %s exists, this process logs to %s", takenName.c_str(), openedName.c_str());
    }
}
