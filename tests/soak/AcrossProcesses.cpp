// The soak's part across processes, on the real clock: the vexo-card-sim
// daemon, a managing-channel process and several other channel processes,
// each a copy of this program checking every record it receives, with
// random SIGKILL, SIGSTOP/SIGCONT and restarts of the consumers, the
// managing channel and the daemon. At the end the card stops quoting, and
// every channel process that was never killed must have received exactly
// the messages the card handed to its channel.
#include "soak/AcrossProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "include/Clock.h"
#include "interface/VexoShfeMdApi.h"
#include "platform/enyx_hw.h"
#include "public/signal/SignalProcess.h"
#include "sim/SimControl.h"
#include "soak/SoakSupport.h"
#include "support/TestSupport.h"

namespace vexosoak {

namespace {

const int kCard = 2;  // the soak's own card index; the tests use 0 and 4 to 7
// Entry i of this array becomes m_channels[i + 1] in Go, because index 0 is kept for the managing
// channel. The four numbers here make five channel processes per epoch.
const int kConsumerChannels[] = {3, 5, 7, 9};
// A bring-up through the daemon passes every register access to it: on a
// loaded machine that takes minutes.
const double kBringUpWait = 300;

// Go tests this between steps. Once the flag is set, the fault loop ends and the epoch is closed
// as the final one, with the comparison against the card.
bool Stopped() { return CSignalProcess::m_isExit.load(); }

// The guard is needed because useconds_t is unsigned: a negative number of seconds has no valid
// conversion to it.
void SleepSeconds(double s) {
    if (s > 0) usleep(static_cast<useconds_t>(s * 1e6));
}

// Polls every 20 ms and returns at once, without sleeping, when the condition already holds. The
// condition may have side effects, such as reading a stats file or reaping a child, and its
// captured values are those of the last call.
template <typename Condition>
bool WaitUntil(Condition condition, double seconds) {
    const double deadline = Now() + seconds;
    while (!condition()) {
        // The condition is tried once more after the deadline, so something that came true during
        // the last sleep still counts as success.
        if (Now() > deadline) return condition();
        usleep(20000);
    }
    return true;
}

// ---- the checker: one channel process ---------------------------------------------

struct Stats {
    // Set once VexoStart has returned 0. StartChannel waits for it, so it tells a process that
    // receives from one that merely runs.
    bool started = false;
    // Set after the receive loop has ended. Without it the quote count may be up to one write
    // interval old, so EndEpoch does not accept such a count as complete.
    bool ended = false;
    long quotes = 0;
    long differences = 0;
    std::string first;
};

// The text goes to a temporary file that is then renamed over the real one. The rename is atomic,
// so the soak, which reads this file while the channel process runs, finds either the old figures
// or the new ones and not half a file. When writing fails, the previous figures stay.
void WriteStats(const std::string& path, const Stats& s) {
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f, "started %d\nended %d\nquotes %ld\ndifferences %ld\nfirst %s\n", s.started ? 1 : 0,
            s.ended ? 1 : 0, s.quotes, s.differences, s.first.c_str());
    const bool ok = fclose(f) == 0;
    if (ok) rename(tmp.c_str(), path.c_str());
}

// Returns false for an empty text or when one of the four numbers is missing. The format has to
// match the fprintf in WriteStats line by line.
bool ReadStats(const std::string& path, Stats& s) {
    const std::string text = vexotest::ReadTextFile(path);
    if (text.empty()) return false;
    int started = 0;
    int ended = 0;
    if (sscanf(text.c_str(), "started %d\nended %d\nquotes %ld\ndifferences %ld\n", &started, &ended,
               &s.quotes, &s.differences) != 4)
        return false;
    s.started = started != 0;
    s.ended = ended != 0;
    // The reason is searched for and not scanned, since it may contain spaces. With no bad record
    // the line is just "first " and a newline, which leaves an empty string after the trimming
    // below.
    const size_t first = text.find("first ");
    s.first = first == std::string::npos ? "" : text.substr(first + 6);
    while (!s.first.empty() && s.first.back() == '\n') s.first.pop_back();
    return true;
}

// ---- processes ----------------------------------------------------------------------

// A program run with its output in files of a directory; it dies with the
// soak (PR_SET_PDEATHSIG), and is killed and reaped on destruction.
class Child {
  public:
    Child(std::string name, std::string dir) : m_name(std::move(name)), m_dir(std::move(dir)) {}
    ~Child() { Kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Ends a previous run of the same object first. True means only that the fork succeeded: a
    // failure after it, such as a program that cannot be executed, shows later as exit code 127.
    bool Start(const std::vector<std::string>& argv) {
        Kill();
        const std::string out = m_dir + "/" + m_name + ".out";
        const std::string err = m_dir + "/" + m_name + ".err";
        // The pointers refer to the strings in argv, which live until execv because the forked
        // child has its own copy of the memory. execv wants a null pointer as the last entry.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Taken before the fork. If the soak dies before the child has called prctl, no death
        // signal will come, and the child notices this by a parent id that differs from this one.
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // _exit and not exit, so that the forked copy runs none of the soak's exit handlers
            // and does not flush its buffered output a second time.
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
            // The soak's own handlers are not the child's.
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            execv(args[0], args.data());
            _exit(127);
        }
        m_pid = pid;
        m_reaped = false;
        m_status = 0;
        return true;
    }
    // Also reaps the child when it has ended, and keeps its status for ExitedWith and Describe.
    // waitpid succeeds once per process, so m_reaped remembers the result for later calls.
    bool Running() {
        if (m_pid <= 0 || m_reaped) return false;
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_reaped = true;
        return !m_reaped;
    }
    void Signal(int sig) {
        // A process that has ended but is not yet reaped keeps its id. Asking Running first
        // therefore ensures that the signal cannot reach an unrelated process that was given the
        // same id later.
        if (Running()) kill(m_pid, sig);
    }
    bool WaitExit(double seconds) {
        return WaitUntil([this] { return !Running(); }, seconds);
    }
    void Kill() {
        if (!Running()) return;
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGKILL);
        // This wait blocks, but SIGKILL cannot be caught or ignored. After it the process is gone,
        // so its stats file no longer changes and can be collected.
        waitpid(m_pid, &m_status, 0);
        m_reaped = true;
    }
    // SIGTERM, then SIGKILL if it does not end in time; true when it ended by itself.
    bool Stop(double seconds) {
        // A child that had already ended gives true as well, even when a signal ended it. Callers
        // that care how it ended ask ExitedWith afterwards.
        if (!Running()) return true;
        // A process stopped by SIGSTOP would leave SIGTERM pending and run into the timeout, so it
        // is continued first.
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGTERM);
        if (WaitExit(seconds)) return true;
        Kill();
        return false;
    }
    // Does not look for a new exit itself: it is false until Running, WaitExit, Stop or Kill has
    // reaped the child. Death by a signal gives false for every code.
    bool ExitedWith(int code) const {
        return m_reaped && WIFEXITED(m_status) && WEXITSTATUS(m_status) == code;
    }
    std::string Describe() {
        // Running comes first because it refreshes m_status, and the test of m_pid comes before
        // the status is decoded, since a child that was not started has none.
        if (Running()) return m_name + " still runs";
        if (m_pid <= 0) return m_name + " never started";
        if (WIFSIGNALED(m_status)) return m_name + " killed by signal " + std::to_string(WTERMSIG(m_status));
        return m_name + " exited " + std::to_string(WEXITSTATUS(m_status));
    }
    std::string Out() const { return vexotest::ReadTextFile(m_dir + "/" + m_name + ".out"); }
    std::string Err() const { return vexotest::ReadTextFile(m_dir + "/" + m_name + ".err"); }
    const std::string& name() const { return m_name; }

  private:
    std::string m_name, m_dir;
    pid_t m_pid = -1;
    // True at first, so that an object without a process counts as not running and Kill does
    // nothing.
    bool m_reaped = true;
    int m_status = 0;
};

// The register side of the card, opened the way the library opens it.
class HostCore {
  public:
    // Goes from filter to accelerator, to register mapping, to core tree, to the core with
    // CORE_ID. Each search must give exactly one result; otherwise the constructor returns early
    // or clears m_core, and Write then reports false.
    explicit HostCore(int index) {
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_index(filter, static_cast<uint64_t>(index));
        enyx_hw_accelerator_descriptor* acc_desc[1] = {nullptr};
        enyx_hw_accelerator* acc = nullptr;
        if (enyx_hw_enumerate_accelerators(filter, acc_desc, 1) == 1) {
            acc = enyx_hw_accelerator_get(acc_desc[0]);
            enyx_hw_free_accelerator_descriptors(acc_desc, 1);
        }
        enyx_hw_filter_destroy(filter);
        if (acc == nullptr) return;
        enyx_hw_mmio_descriptor* mmio_desc[1] = {nullptr};
        if (enyx_hw_accelerator_enumerate_mmios(acc, nullptr, mmio_desc, 1) != 1) return;
        m_mmio = enyx_hw_mmio_create(mmio_desc[0]);
        enyx_hw_free_mmio_descriptors(mmio_desc, 1);
        m_tree = enyx_hw_enumerate_cores(m_mmio);
        if (enyx_hw_core_enumerate(enyx_hw_core_tree_get_root(m_tree), CORE_ID, &m_core, 1) != 1)
            m_core = nullptr;
    }
    ~HostCore() {
        // The tree goes before the mapping it was enumerated from.
        enyx_hw_destroy_tree(m_tree);
        enyx_hw_mmio_destroy(m_mmio);
    }
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;
    // Registers are numbered by 32-bit word and the description takes a byte offset, so register 3
    // is written at offset 12. The result is kept until after the unlock, so a failed write
    // releases the core too.
    bool Write(uint32_t reg, uint32_t value) {
        if (m_core == nullptr) return false;
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        if (enyx_hw_core_lock(m_core) != 0) return false;
        const int rc = enyx_hw_write(m_core, &desc, value);
        enyx_hw_core_unlock(m_core);
        return rc == 0;
    }

  private:
    enyx_hw_mmio* m_mmio = nullptr;
    enyx_hw_core_tree* m_tree = nullptr;
    enyx_hw_core* m_core = nullptr;
};

// A file in the shared /tmp that the managing channel writes on the real
// clock (today's static-information file): put back afterwards.
class SharedFileGuard {
  public:
    // Reads the file at construction, so the guard has to exist before the first managing channel
    // starts. A file that was not there is removed at the end instead of restored.
    explicit SharedFileGuard(std::string path) : m_path(std::move(path)) {
        m_existed = access(m_path.c_str(), F_OK) == 0;
        if (m_existed) m_content = vexotest::ReadTextFile(m_path);
    }
    ~SharedFileGuard() {
        if (m_existed) {
            vexotest::WriteTextFile(m_path, m_content);
        } else {
            unlink(m_path.c_str());
        }
    }

  private:
    std::string m_path;
    bool m_existed = false;
    std::string m_content;
};

// Opens without O_CREAT, so the question itself cannot create the segment that Go later looks for.
bool SegmentExists() {
    const int fd = shm_open(vexosim::SegmentName(kCard).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// One channel process and what is known of it in the current epoch.
struct Channel {
    ChannelList list;
    std::unique_ptr<Child> child;
    // Paths of the process's configuration and stats file. They stay the same over restarts within
    // an epoch, which is why StartChannel removes the old stats first.
    std::string config, stats;
    bool killed = false;  // killed in this epoch: its last quotes may be lost
    long restarts = 0;
    // What Collect read last. EndEpoch compares its count with the card's after the stats file is
    // gone.
    Stats last;
};

class Run {
  public:
    // Multiplication by an odd constant modulo 2^64 is one to one, so different seeds give the
    // generator different starting values.
    Run(const std::string& self, const std::string& cardSim, uint64_t seed)
        : m_self(self), m_cardSim(cardSim), m_rng(seed * 0xD1B54A32D192ED03ull + 5) {}

    void Go(double seconds);

  private:
    std::string WriteConfig(const ChannelList& list, const std::vector<ChannelList>& all);
    bool StartChannel(Channel& c, double wait);
    bool StartDaemon(int epoch);
    void Collect(Channel& c);
    void KillChannel(Channel& c);
    void EndEpoch(bool final);

    std::string m_self, m_cardSim;
    vexosim::DetRng m_rng;
    // Declared before the daemon and the channels and so destroyed after them: their processes are
    // killed while the directory with their files still exists.
    vexotest::TempDir m_dir;
    vexosim::Universe m_universe;
    std::string m_universeFile;
    std::unique_ptr<Child> m_daemon;
    std::vector<Channel> m_channels;  // the managing channel first
    // Counts starts over all epochs and is part of the child's name, so a restarted channel does
    // not overwrite the output of the process it replaces.
    long m_processStarts = 0;
};

std::string Run::WriteConfig(const ChannelList& list, const std::vector<ChannelList>& all) {
    const std::string name = "channel" + std::to_string(list.channel);
    const std::string logDir = m_dir.File(name + "_log");
    // The name depends on the channel alone, so from the second epoch on the directory is already
    // there and mkdir fails without consequence.
    mkdir(logDir.c_str(), 0700);
    vexotest::ConfigText config;
    // Channel 5 on card 2 becomes "xilinx2:5".
    config.Set("device", "xilinx" + std::to_string(kCard) + ":" + std::to_string(list.channel))
        .Set("log_level", "3")
        .Set("log_path", logDir)
        .Set("counters_path", m_dir.path())
        .Set("cpucore", "-1");
    // Channel 0 alone gets the feeds, the route and the lists, its own and those of the consumers.
    // A consumer's file has just the device, the log and the counters.
    if (list.channel == 0) {
        config.Set("shfe2ps", "enabled")
            .Set("ine2ps", "enabled")
            .UsableRoute()
            .Set("TARGETROUTE", "1")
            .Set("wait_snap_timeout", "60")
            .Set("init_tcpcnt", "3");
        for (const ChannelList& l : all) config.Channel(l.channel, l.insts, l.options);
    }
    const std::string path = m_dir.File(name + ".ini");
    if (!vexotest::WriteTextFile(path, config.Text())) Error("cannot write " + path);
    return path;
}

bool Run::StartChannel(Channel& c, double wait) {
    // A leftover file of the previous process may say "started 1", and the wait below would take
    // it for the new one.
    unlink(c.stats.c_str());
    ++m_processStarts;
    const std::string name =
        "channel" + std::to_string(c.list.channel) + "_" + std::to_string(m_processStarts);
    // Replacing the old Child destroys it, which kills and reaps its process if it still runs.
    c.child = std::make_unique<Child>(name, m_dir.path());
    if (!c.child->Start({m_self, "--check-channel", "--config", c.config, "--stats", c.stats, "--universe",
                         m_universeFile, "--channel", std::to_string(c.list.channel), "--list", c.list.insts,
                         "--options", c.list.options ? "1" : "0"})) {
        Error("cannot start " + name);
        return false;
    }
    Stats s;
    // The wait also ends when the process dies, so a failed start does not cost the full time.
    // s.started then decides which of the two happened.
    if (!WaitUntil([&] { return (ReadStats(c.stats, s) && s.started) || !c.child->Running(); }, wait) ||
        !s.started) {
        Error(name + " did not start receiving: " + c.child->Describe() + "; " +
              c.child->Err().substr(0, 300));
        return false;
    }
    return true;
}

bool Run::StartDaemon(int epoch) {
    // A fault plan of its own for every daemon, on every feed's snapshot.
    // No resets: the daemon applies its plan to both feeds, and a reset
    // discards both feeds' snapshot state at every attempt (see InProcess.cpp).
    vexosim::FaultPlan p = RandomFaults(m_rng);
    p.rst_after = -1;
    p.bad_books = 0;
    // The library holds at most 500 segments out of order, and a lost one
    // comes back after all the others: losses only where fewer follow.
    const uint32_t mss = static_cast<uint32_t>(m_rng.Range(0, 1) == 0 ? 1460 : m_rng.Range(200, 1460));
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        vexosim::SnapshotOptions o;
        o.faults = p;
        // Counts the segments of a feed's snapshot. 450000 bytes at 1460 are 309 segments and
        // losses stay; at 500 they are 901 and losses are turned off. One feed over the limit
        // turns them off for both, as they share the plan.
        if (vexosim::EncodeSnapshot(m_universe, feed, vexosim::CardOptions().topic_id[feed], o).size() / mss +
                1 >
            450)
            p.lose_every = 0;
    }
    // The initial sequence number is a small distance below 2^32: a draw of 1000 gives 4294966296,
    // so the numbers wrap after 1000 bytes and the receiver has to cope with it.
    std::vector<std::string> argv = {m_cardSim,
                                     "--card",
                                     std::to_string(kCard),
                                     "--universe",
                                     m_universeFile,
                                     "--rate",
                                     std::to_string(m_rng.Range(2000, 20000)),
                                     "--seed",
                                     std::to_string(p.seed),
                                     "--isn",
                                     std::to_string(0u - static_cast<uint32_t>(m_rng.Range(1, 400000))),
                                     "--mss",
                                     std::to_string(mss)};
    // Zero or less means that the plan does not have this fault, and the option is left out.
    auto add = [&argv](const char* option, int value) {
        if (value > 0) {
            argv.push_back(option);
            argv.push_back(std::to_string(value));
        }
    };
    add("--reorder", p.reorder_window);
    add("--duplicate-every", p.duplicate_every);
    add("--corrupt-every", p.corrupt_checksum_every);
    add("--lose-every", p.lose_every);
    m_daemon = std::make_unique<Child>("daemon_" + std::to_string(epoch), m_dir.path());
    if (!m_daemon->Start(argv)) {
        Error("cannot start vexo-card-sim");
        return false;
    }
    // The daemon counts as ready once "serving;" is in its output. The text is looked for again
    // after the wait, because the wait also ends when the daemon dies.
    if (!WaitUntil(
            [&] { return m_daemon->Out().find("serving;") != std::string::npos || !m_daemon->Running(); },
            20) ||
        m_daemon->Out().find("serving;") == std::string::npos) {
        Error("vexo-card-sim did not start: " + m_daemon->Describe() + "; " + m_daemon->Err().substr(0, 300));
        return false;
    }
    std::string line;
    for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
    // Prints the arguments in full, seed included, so that an epoch's daemon can be started again
    // by hand with the same faults.
    fprintf(stderr, "soak: across processes: epoch %d: vexo-card-sim%s\n", epoch, line.c_str());
    return true;
}

// Adds what a channel process checked to the totals (once, when it is gone).
void Run::Collect(Channel& c) {
    Stats s;
    if (!ReadStats(c.stats, s)) return;
    Totals().quotes += s.quotes;
    // With 5 bad records 4 are added here, and the remaining one is left to the Difference call,
    // which reports the first of them.
    if (s.differences != 0) {
        Totals().differences += s.differences - 1;
        Difference("channel " + std::to_string(c.list.channel) + ": " + std::to_string(s.differences) +
                   " bad records, the first: " + s.first);
    }
    c.last = s;
    // With the file gone a second call finds nothing and adds nothing, as when EndEpoch comes to a
    // channel that was killed and not restarted.
    unlink(c.stats.c_str());
}

// The figures collected are those of the last periodic write, so quotes received after it are
// missing from the total. A process that had already ended is not counted as a kill.
void Run::KillChannel(Channel& c) {
    if (c.child && c.child->Running()) {
        c.child->Kill();
        ++Totals().kills;
    }
    // Stays set when the channel is started again, because the new process counts from 0 and its
    // figure cannot be held against the card's for this epoch.
    c.killed = true;
    Collect(c);
}

void Run::EndEpoch(bool final) {
    std::map<int, uint64_t> handed;
    if (final) {
        // Stop the card quoting, let every channel drain its ring, then ask
        // the card what it handed to each.
        vexosim::ResetCards();
        {
            // The block ends this register access before the card is attached below to read its
            // counts.
            HostCore host(kCard);
            if (!host.Write(LOGICAL_START_2PS, 0) || !host.Write(LOGICAL_START_4PS, 0))
                Error("cannot stop the card's quotes");
        }
        // A channel has settled when its count is the same as one round earlier. A round is 0.3 s
        // and the stats are written about every 0.2 s, so a channel still draining normally shows
        // a new figure in between.
        std::map<int, long> seen;
        for (int round = 0; round < 100; ++round) {
            SleepSeconds(0.3);
            bool settled = true;
            for (Channel& c : m_channels) {
                Stats s;
                ReadStats(c.stats, s);
                settled = settled && seen[c.list.channel] == s.quotes;
                seen[c.list.channel] = s.quotes;
            }
            // The first rounds do not count: seen starts at 0, so a channel that has not reported
            // yet would look settled. The earliest end is the fourth round, after 1.2 s; the
            // latest is after about 30 s.
            if (settled && round > 2) break;
        }
        vexosim::Card& card = vexosim::GetCard(kCard);
        if (card.DaemonPid() == 0) Error("the soak could not attach to the card at the end");
        // Read while the daemon still runs, for it is stopped after EndEpoch has returned.
        for (Channel& c : m_channels) handed[c.list.channel] = card.MessagesSent(c.list.channel);
        vexosim::ResetCards();
    }
    for (Channel& c : m_channels) {
        if (c.child && !c.child->Stop(20)) Error(c.child->name() + " did not end on SIGTERM");
        // A channel that was not killed has to leave its receive loop and return 0. An interrupted
        // soak is excused, because its processes may have been ended from outside.
        if (c.child && !c.killed && !c.child->ExitedWith(0) && !Stopped())
            Error(c.child->Describe() + ": " + c.child->Err().substr(0, 300));
        const bool killed = c.killed;
        Collect(c);
        if (final && c.list.channel != 0 && !killed) {
            // A matching count is not enough: without the ended mark it may be a periodic figure
            // and not the last one.
            if (static_cast<uint64_t>(c.last.quotes) != handed[c.list.channel] || !c.last.ended)
                Difference("channel " + std::to_string(c.list.channel) + " received " +
                           std::to_string(c.last.quotes) + " quotes, the card handed it " +
                           std::to_string(handed[c.list.channel]));
            else
                fprintf(stderr, "soak: across processes: channel %d, never killed, received all %ld quotes\n",
                        c.list.channel, c.last.quotes);
        }
        c.child.reset();
        c.killed = false;
    }
}

void Run::Go(double seconds) {
    const double end = Now() + seconds;
    const vexosim::Universe all = vexosim::Universe::BuiltIn();
    // The name holds the local date and the half of the day: up to 16:59 it ends in _am, from
    // 17:00 in _pm. The guard is a local of Go, so the file is put back on the early returns too.
    const SharedFileGuard today([] {
        const time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char name[64];
        snprintf(name, sizeof name, "/tmp/.shfe_%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return std::string(name) + (tm.tm_hour <= 16 ? "_am" : "_pm");
    }());
    // A daemon that is already there would mix its quotes with this run's, so the run is given up
    // instead of sharing the card.
    if (vexosim::FindDaemon(kCard)) {
        Error("card " + std::to_string(kCard) + " is served by another daemon of this namespace");
        return;
    }
    int epoch = 0;
    // With 25 s or less left no further epoch is begun.
    while (!Stopped() && end - Now() > 25) {
        ++epoch;
        // A universe and channel lists of their own for every daemon.
        m_universe = RandomUniverse(m_rng, all);
        m_universeFile = m_dir.File("universe_" + std::to_string(epoch) + ".csv");
        if (!WriteUniverseCsv(m_universe, m_universeFile)) return;
        {
            // The universe is read back from the file that the daemon and the checkers load. Lists
            // and snapshot sizes are then computed from the same values, even if writing them as
            // text changed something.
            std::string error;
            vexosim::Universe loaded;
            if (!vexosim::Universe::LoadCsv(m_universeFile, loaded, error)) {
                Error("the soak's universe does not load: " + error);
                return;
            }
            m_universe = loaded;
        }
        m_channels.clear();
        m_channels.resize(1 + sizeof kConsumerChannels / sizeof kConsumerChannels[0]);
        m_channels[0].list = RandomList(m_rng, m_universe, 0);
        for (size_t i = 1; i < m_channels.size(); ++i)
            m_channels[i].list = RandomList(m_rng, m_universe, kConsumerChannels[i - 1]);
        // The lists are completed before the first configuration is written, because the managing
        // channel's file names those of every channel.
        std::vector<ChannelList> lists;
        for (const Channel& c : m_channels) lists.push_back(c.list);
        for (Channel& c : m_channels) {
            c.config = WriteConfig(c.list, lists);
            c.stats = m_dir.File("channel" + std::to_string(c.list.channel) + ".stats");
        }
        if (!StartDaemon(epoch)) break;
        // The managing channel brings the card up (some 10 s on the real clock).
        if (!StartChannel(m_channels[0], kBringUpWait)) {
            EndEpoch(false);
            break;
        }
        // Consumers are started after the managing channel, and the first failure ends the series.
        // EndEpoch then stops those that did start.
        bool ok = true;
        for (size_t i = 1; i < m_channels.size() && ok; ++i) ok = StartChannel(m_channels[i], 30);
        if (!ok) {
            EndEpoch(false);
            break;
        }
        // Faults until this epoch's end: consumers killed and restarted or
        // stopped and continued, now and then the managing channel restarted.
        const double remaining = end - Now();
        const bool last = remaining < 75;
        // However long the bring-up took, every epoch has its faults.
        const double epochEnd =
            last ? std::max(end - 8, Now() + 20) : Now() + static_cast<double>(m_rng.Range(25, 40));
        // The managing channel is restarted at most once per epoch, and only with more than 30 s
        // left, since a bring-up takes long.
        bool managerRestarted = false;
        while (Now() < epochEnd && !Stopped()) {
            SleepSeconds(0.3 + static_cast<double>(m_rng.Range(0, 1500)) / 1000.0);
            for (Channel& c : m_channels) {
                // No fault of the soak leaves a channel dead at this point, so a dead one is an
                // error. It is marked as killed to keep it out of the final count, and collected
                // before StartChannel removes its stats.
                if (c.child && !c.child->Running()) {
                    Error(c.child->Describe() + " unasked: " + c.child->Err().substr(0, 300));
                    c.killed = true;
                    Collect(c);
                    StartChannel(c, c.list.channel == 0 ? kBringUpWait : 30);
                }
            }
            // Of ten equally likely draws 0 to 3 kill a consumer, 4 to 6 stop and continue one, 7
            // may restart the managing channel, and 8 and 9 do nothing.
            const int64_t action = m_rng.Range(0, 9);
            // The index starts at 1, so the managing channel is not picked here.
            Channel& victim =
                m_channels[static_cast<size_t>(m_rng.Range(1, static_cast<int64_t>(m_channels.size()) - 1))];
            if (action <= 3) {
                KillChannel(victim);
                StartChannel(victim, 30);
            } else if (action <= 6) {
                // The consumer stands still for 0.2 to 1.5 s while the card goes on quoting. It is
                // not marked as killed, so it must still account for every quote at the end.
                victim.child->Signal(SIGSTOP);
                SleepSeconds(0.2 + static_cast<double>(m_rng.Range(0, 1300)) / 1000.0);
                victim.child->Signal(SIGCONT);
            } else if (action == 7 && !managerRestarted && epochEnd - Now() > 30) {
                // A new bring-up under running consumers.
                managerRestarted = true;
                KillChannel(m_channels[0]);
                StartChannel(m_channels[0], kBringUpWait);
            }
        }
        if (last || Stopped()) {
            EndEpoch(true);
        } else {
            // The daemon dies; its consumers stay attached to its segment, so
            // they end too, and the next epoch starts from a new daemon.
            m_daemon->Kill();
            ++Totals().kills;
            EndEpoch(false);
        }
        // After an epoch with a successor the daemon is already dead and this is skipped.
        // Otherwise it has to end on SIGTERM with code 0, after its channels.
        if (m_daemon->Running()) {
            if (!m_daemon->Stop(20) || !m_daemon->ExitedWith(0))
                Error("vexo-card-sim: " + m_daemon->Describe());
        }
        m_daemon.reset();
    }
    // The loop's breaks can leave channels or a daemon behind; the channels end first here.
    m_channels.clear();
    if (m_daemon) m_daemon.reset();
    vexosim::ResetCards();
    // What a killed daemon leaves behind, once no daemon serves the card.
    if (!vexosim::FindDaemon(kCard) && SegmentExists()) {
        shm_unlink(vexosim::SegmentName(kCard).c_str());
        fprintf(stderr, "soak: across processes: removed the segment a killed daemon left\n");
    }
    // Looked at after the removal above, so what is still there belongs to a daemon that serves
    // the card or could not be removed.
    if (SegmentExists()) Error("segment " + vexosim::SegmentName(kCard) + " left in /dev/shm");
    fprintf(stderr, "soak: across processes: %d daemons, %ld channel processes started\n", epoch,
            m_processStarts);
}

}  // namespace

int RunChannelChecker(int argc, char** argv) {
    std::string config, stats, universeFile, list;
    int channel = -1;
    bool options = false;
    // The bound guarantees that an option has a value behind it. Words that are not known, such as
    // --check-channel itself, are passed over one at a time.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--config")
            config = argv[++i];
        else if (a == "--stats")
            stats = argv[++i];
        else if (a == "--universe")
            universeFile = argv[++i];
        else if (a == "--channel")
            channel = atoi(argv[++i]);
        else if (a == "--list")
            list = argv[++i];
        else if (a == "--options")
            options = std::string(argv[++i]) == "1";
    }
    vexosim::Universe universe;
    std::string error;
    if (config.empty() || stats.empty() || channel < 0 ||
        !vexosim::Universe::LoadCsv(universeFile, universe, error)) {
        fprintf(stderr, "soak --check-channel: bad arguments %s\n", error.c_str());
        return 2;
    }
    // The rules hold a pointer to the universe, so the universe has to outlive the checker; both
    // are locals, declared in that order.
    RecordRules rules;
    rules.universe = &universe;
    rules.list.channel = channel;
    rules.list.insts = list;
    rules.list.options = options;
    const RecordChecker checker(rules);
    // The factory reports a failed allocation as a null address; the barrier
    // keeps the compiler from assuming a reference is never null.
    CVexoShfeMdApi* object = &CVexoShfeMdApi::CreateVexoShfeMdApi();
    __asm__("" : "+r"(object));
    if (object == nullptr) return 1;
    CVexoShfeMdApi& api = *object;
    Stats s;
    if (api.VexoStart(config.c_str()) != 0) {
        fprintf(stderr, "soak --check-channel: VexoStart(%s) failed\n", config.c_str());
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        return 1;
    }
    // Written as soon as the start has succeeded, for StartChannel in the parent waits for it
    // before it goes on.
    s.started = true;
    WriteStats(stats, s);
    VexoShfeMdType q;
    double nextWrite = Now() + 0.2;
    for (uint32_t polls = 0;; ++polls) {
        // Cleared before each call, so that a field the library does not fill cannot pass the
        // check with the previous quote's value.
        memset(&q, 0, sizeof q);
        const int32_t rc = api.VexoRecv(q);
        // A negative result is the way out of the loop; 0 means no quote this time and the polling
        // goes on.
        if (rc < 0) break;
        if (rc == 1) {
            ++s.quotes;
            const std::string why = checker.Check(q);
            // The counter is raised for each bad record, but the text is kept for the first alone,
            // when the count was still 0.
            if (!why.empty() && s.differences++ == 0) s.first = why;
        }
        // The clock is read on one poll in 1024, which keeps the receive loop fast. Polls without
        // a quote count as well, so the file stays up to date when the card is quiet.
        if ((polls & 1023) == 0 && Now() >= nextWrite) {
            WriteStats(stats, s);
            nextWrite = Now() + 0.2;
        }
    }
    // The final figures are written before VexoStop, so they are there even if stopping fails;
    // such a failure shows in the exit status.
    s.ended = true;
    WriteStats(stats, s);
    api.VexoStop();
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    return 0;
}

void RunAcrossProcesses(double seconds, uint64_t seed, const std::string& self, const std::string& cardSim) {
    if (access(cardSim.c_str(), X_OK) != 0) {
        Error("no vexo-card-sim at " + cardSim + "; build the tools first");
        return;
    }
    // The Run object is local: when this function returns, its destructor has killed and reaped
    // whatever processes were left.
    Run run(self, cardSim, seed);
    run.Go(seconds);
}

}  // namespace vexosoak
