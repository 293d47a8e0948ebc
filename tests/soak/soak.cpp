// vexo-soak: the library run for a while under faults, load and restarts,
// everything it produces compared with what the simulated exchange and card
// say it must be. scripts/soak runs it; see the README.
//
//   vexo-soak [--minutes N] [--seed S] [--jobs J] [--card-sim PATH]
//
// 40% of the time goes to bring-ups in process on the virtual clock, the
// rest to processes on the real clock; start/stop cycles run in between. The
// last line is the summary; the exit status is 0 only when nothing differed
// and nothing failed.
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "public/signal/SignalProcess.h"
#include "soak/AcrossProcesses.h"
#include "soak/InProcess.h"
#include "soak/SoakSupport.h"

namespace {

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-soak [--minutes N] [--seed S] [--jobs J] [--card-sim PATH]\n"
            "  --minutes N     time budget in minutes (default 10; fractions allowed)\n"
            "  --jobs J        in-process bring-ups in J processes at once (default 1)\n"
            "  --seed S        seed of every random choice (default: from the clock, printed)\n"
            "  --card-sim PATH the vexo-card-sim program (default: beside this program)\n"
            "Prints its figures and a last line\n"
            "  soak: <n> bring-ups, <m> differences, <q> quotes checked, <k> kills, <e> errors\n"
            "and exits 0 only when nothing differed and nothing failed.\n");
}

std::string SelfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

// Share of the time for the in-process bring-ups; the rest goes to the
// processes, after the start/stop cycles.
const double kInProcessShare = 0.4;

// The in-process bring-ups in `jobs` processes at once (each card and
// library is a process's own), their figures added to this process's.
void RunWorkers(int jobs, double seconds, uint64_t seed) {
    if (jobs <= 1) {
        vexosoak::RunInProcessBringUps(seconds, seed, 0);
        return;
    }
    struct Worker {
        pid_t pid;
        int fd;
    };
    std::vector<Worker> workers;
    for (int j = 0; j < jobs; ++j) {
        int fds[2];
        if (pipe(fds) != 0) {
            vexosoak::Error("pipe for a worker");
            break;
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            close(fds[0]);
            vexosoak::RunInProcessBringUps(seconds, seed + 1000003ull * static_cast<uint64_t>(j), j);
            const vexosoak::Figures f = vexosoak::Totals();
            _exit(write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? 0 : 1);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            vexosoak::Error("fork of a worker");
            break;
        }
        workers.push_back({pid, fds[0]});
    }
    // A worker gets its time and a bring-up's worth more; then it is killed.
    const double deadline = vexosoak::Now() + seconds + 120;
    for (const Worker& w : workers) {
        int status = 0;
        while (waitpid(w.pid, &status, WNOHANG) == 0) {
            // A signal that ended this process's soak ends the workers' too.
            if (CSignalProcess::m_isExit.load()) {
                for (const Worker& other : workers) kill(other.pid, SIGTERM);
            }
            if (vexosoak::Now() > deadline) {
                kill(w.pid, SIGKILL);
                waitpid(w.pid, &status, 0);
                vexosoak::Error("a worker did not end in time");
                break;
            }
            usleep(100000);
        }
        vexosoak::Figures f;
        if (read(w.fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f)) {
            vexosoak::Figures& t = vexosoak::Totals();
            t.bringUps += f.bringUps;
            t.differences += f.differences;
            t.quotes += f.quotes;
            t.kills += f.kills;
            t.errors += f.errors;
        } else {
            vexosoak::Error("a worker ended without its figures");
        }
        close(w.fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--check-channel") == 0) return vexosoak::RunChannelChecker(argc, argv);
    double minutes = 10;
    int jobs = 1;
    uint64_t seed = static_cast<uint64_t>(time(nullptr)) ^ static_cast<uint64_t>(getpid());
    const std::string self = SelfPath();
    std::string cardSim = self.substr(0, self.rfind('/') + 1) + "vexo-card-sim";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--minutes" && i + 1 < argc) {
            minutes = strtod(argv[++i], &end);
            if (*end != '\0' || !(minutes > 0) || minutes > 100000) {
                fprintf(stderr, "vexo-soak: --minutes takes a positive number\n");
                return 2;
            }
        } else if (a == "--seed" && i + 1 < argc) {
            seed = strtoull(argv[++i], &end, 10);
            if (*end != '\0') {
                fprintf(stderr, "vexo-soak: --seed takes a number\n");
                return 2;
            }
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = atoi(argv[++i]);
            if (jobs < 1 || jobs > 64) {
                fprintf(stderr, "vexo-soak: --jobs takes 1 to 64\n");
                return 2;
            }
        } else if (a == "--card-sim" && i + 1 < argc) {
            cardSim = argv[++i];
        } else if (a == "--help") {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // The library's log also goes to standard output: the summary line gets a
    // descriptor of its own, and the log goes nowhere.
    const int summary = dup(1);
    FILE* summaryOut = summary >= 0 ? fdopen(summary, "w") : stdout;
    if (summaryOut == nullptr || freopen("/dev/null", "w", stdout) == nullptr) {
        fprintf(stderr, "vexo-soak: cannot set up standard output\n");
        return 1;
    }
    // Local time is UTC for the soak's files and records, whatever the host says.
    setenv("TZ", "UTC", 1);
    tzset();
    // SIGINT and SIGTERM end the soak early, through the library's own flag.
    (void)CSignalProcess::InitSignal();
    const double seconds = minutes * 60;
    const double start = vexosoak::Now();
    fprintf(stderr, "soak: seed %llu, %.1f minutes\n", static_cast<unsigned long long>(seed), minutes);
    const vexosoak::Resources before = vexosoak::Measure();

    RunWorkers(jobs, seconds * kInProcessShare, seed);
    vexosoak::RunStartStopCycles(seconds >= 600 ? 20 : 3, seed);
    vexosoak::RunAcrossProcesses(seconds - (vexosoak::Now() - start), seed, self, cardSim);

    const vexosoak::Resources after = vexosoak::Measure();
    fprintf(stderr, "soak: this process at the start: %s\nsoak: this process at the end: %s\n",
            vexosoak::Describe(before).c_str(), vexosoak::Describe(after).c_str());
    if (CSignalProcess::m_isExit.load()) fprintf(stderr, "soak: ended early by a signal\n");
    const vexosoak::Figures& f = vexosoak::Totals();
    fprintf(stderr, "soak: %.0f s\n", vexosoak::Now() - start);
    fprintf(summaryOut, "soak: %ld bring-ups, %ld differences, %ld quotes checked, %ld kills, %ld errors\n",
            f.bringUps, f.differences, f.quotes, f.kills, f.errors);
    fflush(summaryOut);
    return f.differences == 0 && f.errors == 0 && !CSignalProcess::m_isExit.load() ? 0 : 1;
}
