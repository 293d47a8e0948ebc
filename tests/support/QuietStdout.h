// Standard output sent to /dev/null for the object's lifetime: the log
// copies every line there, which a run that only needs the log file (or its
// own figures) does not want.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace vexotest {

class QuietStdout {
  public:
    QuietStdout() : m_saved(dup(STDOUT_FILENO)) {
        fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietStdout() {
        fflush(stdout);
        if (m_saved >= 0) {
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int m_saved;
};

}  // namespace vexotest
