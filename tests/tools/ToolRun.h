// Runs one of the project's programs with a time limit, its standard output
// and standard error kept apart.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace vexotest {

// exitCode stays -1 when fork failed, the time ran out or a signal ended the program; started and
// timedOut tell the first two apart.
struct ToolResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// args must not be empty, and args[0] must be a path, because execv does not search PATH. The
// output files have fixed names, so two runs at once need different directories.
inline ToolResult RunTool(const std::vector<std::string>& args, const std::string& dir, int seconds) {
    ToolResult r;
    const std::string outPath = dir + "/.tool-stdout";
    const std::string errPath = dir + "/.tool-stderr";
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        // _exit skips the stdio buffers inherited from the parent, which exit would write a second
        // time. Status 126 means the setup failed, 127 that execv did.
        if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    r.started = true;
    int status = 0;
    for (int waited = 0;; waited += 20) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (waited >= seconds * 1000) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            // This blocking wait reaps the killed child, so its output files are final before they
            // are read.
            waitpid(pid, &status, 0);
            break;
        }
        usleep(20000);
    }
    if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = ReadTextFile(outPath);
    r.err = ReadTextFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
}

}  // namespace vexotest
