// Programs that tests start: run with their output in files, killed and
// reaped when the test is done with them, and dead with the test process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace vexotest {

template <typename Condition>
bool WaitUntil(Condition condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        usleep(20000);
    }
    return true;
}

// ---- processes ------------------------------------------------------------------

// A program run with its output in files of a directory; killed and reaped
// on destruction if it still runs. It dies with the test process, too.
class Child {
  public:
    Child() = default;
    ~Child() { Kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::string& dir, const std::string& name) {
        m_out = dir + "/" + name + ".out";
        m_err = dir + "/" + name + ".err";
        m_name = name;
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            execv(args[0], args.data());
            _exit(127);
        }
        m_pid = pid;
        m_reaped = false;
        return true;
    }

    pid_t pid() const { return m_pid; }
    const std::string& name() const { return m_name; }
    std::string Out() const { return ReadTextFile(m_out); }
    std::string Err() const { return ReadTextFile(m_err); }
    // The library's log lines: on standard output in the sample programs, on
    // standard error in vexo-md-dump, whose standard output holds only quotes.
    std::string Log() const { return Out() + Err(); }
    off_t OutSize() const {
        struct stat st;
        return stat(m_out.c_str(), &st) == 0 ? st.st_size : 0;
    }

    bool Running() {
        if (m_pid <= 0 || m_reaped) return false;
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_reaped = true;
        return !m_reaped;
    }
    void Signal(int sig) {
        if (Running()) kill(m_pid, sig);
    }
    // Waits for the end; false on time-out.
    bool WaitExit(double seconds) {
        return WaitUntil([this] { return !Running(); }, seconds);
    }
    bool ExitedWith(int code) const {
        return m_reaped && WIFEXITED(m_status) && WEXITSTATUS(m_status) == code;
    }
    std::string Describe() {
        if (Running()) return m_name + " still runs";
        if (!m_reaped) return m_name + " never started";
        if (WIFSIGNALED(m_status)) return m_name + " killed by signal " + std::to_string(WTERMSIG(m_status));
        return m_name + " exited " + std::to_string(WEXITSTATUS(m_status));
    }
    void Kill() {
        if (!Running()) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_reaped = true;
    }

  private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_name, m_out, m_err;
};

}  // namespace vexotest
