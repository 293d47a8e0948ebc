// Several processes on one simulated card: the vexo-card-sim daemon serves it
// from shared memory, a managing-channel process brings it up, and other
// channel processes (the dump tool, and the sample programs that link only
// the public library) each receive their own instruments. Each test starts
// and stops its processes itself, on a card index of its own (4 to 7), with
// bounded waits; whatever is left running is killed in teardown. All on
// the real clock.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "include/Clock.h"
#include "common/FpgaStructCommon.h"
#include "platform/enyx_hw.h"
#include "sim/CardShared.h"
#include "sim/SimControl.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The programs under test, taken from the build directory. SetUp skips the tests when one of them
// cannot be executed.
const std::string kCardSim = VEXO_BINARY_DIR "/vexo-card-sim";
const std::string kDump = VEXO_BINARY_DIR "/vexo-md-dump";
const std::string kBufferFetch = VEXO_BINARY_DIR "/example_buffer_fetch";
const std::string kCallback = VEXO_BINARY_DIR "/example_callback";

using vexotest::Child;
using vexotest::WaitUntil;

// Runs `body` in a forked copy of this process and returns its exit code, or
// -1 when it did not end within `seconds` (it is killed then).
int RunInChild(const std::function<int()>& body, double seconds) {
    // A result of -1 has three causes: the fork failed, the child ran out of time, or a signal
    // ended it. Bodies therefore return small non-negative codes, which also fit the 8 bits an
    // exit status keeps.
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The kernel kills the child when its parent dies, so an aborted test run leaves no
        // process behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // _exit skips the exit handlers and the flushing of stdio buffers, both copied from the
        // test process by fork, which would otherwise run or print a second time. Objects local to
        // the body are still destroyed when it returns.
        _exit(body());
    }
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs, so the condition holds only once the
    // child has ended and been reaped.
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be ignored, so this blocking wait ends soon; it reaps the child, which
        // would otherwise stay a zombie.
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the card's register side, opened the way the library opens it --------------

class HostCore {
  public:
    // Walks from the index to the accelerator, its mmio, the core tree and finally the core
    // CORE_ID. Each step asks for at most one result; when a step does not find it, m_core stays
    // null, so callers must check ok() before they use the core.
    explicit HostCore(int index) {
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_index(filter, static_cast<uint64_t>(index));
        enyx_hw_accelerator_descriptor* acc_desc[1] = {nullptr};
        enyx_hw_accelerator* acc = nullptr;
        if (enyx_hw_enumerate_accelerators(filter, acc_desc, 1) == 1) {
            acc = enyx_hw_accelerator_get(acc_desc[0]);
            // The descriptor serves only to open the accelerator and is freed as soon as the
            // handle exists; the mmio descriptor below is treated the same way.
            enyx_hw_free_accelerator_descriptors(acc_desc, 1);
        }
        enyx_hw_filter_destroy(filter);
        if (acc == nullptr) return;
        enyx_hw_mmio_descriptor* mmio_desc[1] = {nullptr};
        if (enyx_hw_accelerator_enumerate_mmios(acc, nullptr, mmio_desc, 1) != 1) return;
        m_mmio = enyx_hw_mmio_create(mmio_desc[0]);
        enyx_hw_free_mmio_descriptors(mmio_desc, 1);
        m_tree = enyx_hw_enumerate_cores(m_mmio);
        if (enyx_hw_core_enumerate(enyx_hw_core_tree_get_root(m_tree), CORE_ID, &m_core, 1) != 1) {
            m_core = nullptr;
        }
    }
    ~HostCore() {
        enyx_hw_destroy_tree(m_tree);
        enyx_hw_mmio_destroy(m_mmio);
    }
    // The destructor gives the handles back, so a copy would give them back twice.
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;

    bool ok() const { return m_core != nullptr; }
    enyx_hw_core* core() const { return m_core; }
    // Turns a register number into the byte address of a 32-bit word, so register 5 is at byte 20,
    // and writes it under the core lock, which other processes contend for too. When the lock is
    // refused nothing is written and the result is false.
    bool Write(uint32_t reg, uint32_t value) {
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        if (enyx_hw_core_lock(m_core) != 0) return false;
        const int rc = enyx_hw_write(m_core, &desc, value);
        enyx_hw_core_unlock(m_core);
        return rc == 0;
    }
    // Reads a register with the same addressing and locking as Write. A refused lock gives
    // 0xDEADBEEF, which the test with a killed daemon expects; callers that need the error code
    // call enyx_hw_read themselves.
    uint32_t Read(uint32_t reg) {
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        uint64_t value = 0;
        if (enyx_hw_core_lock(m_core) != 0) return 0xDEADBEEF;
        enyx_hw_read(m_core, &desc, &value);
        enyx_hw_core_unlock(m_core);
        return static_cast<uint32_t>(value);
    }
    // Sends the first 256 bytes of the row as 64 words. Each word is put in the data register
    // before its table address is written, and the mark that closes the table follows the same
    // order. A row takes 128 register writes, each with its own lock and unlock.
    void WriteRow(EMDQPDataType feed, uint32_t row, const SInstTableType& data) {
        uint32_t words[64];
        std::memcpy(words, &data, sizeof words);
        for (uint32_t k = 0; k < 64; ++k) {
            Write(CONTRACT_TABLE_REGS[feed].writeData, words[k]);
            Write(CONTRACT_TABLE_REGS[feed].writeAddr, ContractWordAddr(row, k));
        }
    }

  private:
    enyx_hw_mmio* m_mmio = nullptr;
    enyx_hw_core_tree* m_tree = nullptr;
    enyx_hw_core* m_core = nullptr;
};

// The segment of an index mapped here, as a test looks into it.
class MappedSegment {
  public:
    // Opens without O_CREAT, so a missing segment stays missing and get() returns null. The
    // descriptor can be closed at once, because a mapping lives on without it. The mapping is
    // writable, which lets a test overwrite lock words and request slots that the daemon uses.
    explicit MappedSegment(int index) {
        const int fd = shm_open(vexosim::SegmentName(index).c_str(), O_RDWR, 0);
        if (fd < 0) return;
        void* mem = mmap(nullptr, sizeof(vexosim::CardSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mem != MAP_FAILED) m_segment = static_cast<vexosim::CardSegment*>(mem);
    }
    ~MappedSegment() {
        if (m_segment != nullptr) munmap(m_segment, sizeof(vexosim::CardSegment));
    }
    MappedSegment(const MappedSegment&) = delete;
    MappedSegment& operator=(const MappedSegment&) = delete;
    vexosim::CardSegment* get() const { return m_segment; }

  private:
    vexosim::CardSegment* m_segment = nullptr;
};

// Tells only that the name is there, not that a daemon serves it: after a SIGKILL the segment
// still exists while FindDaemon already says no. The tests check both for that reason.
bool SegmentExists(int index) {
    const int fd = shm_open(vexosim::SegmentName(index).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// ---- quotes as the programs print them -------------------------------------------

struct Quote {
    // One printed quote as integers. Fields that a program does not print keep their 0, which is
    // why the checks on them can be switched off in RecordRules.
    unsigned long instNo = 0;
    std::string id;
    long long updateTime = 0, milli = 0, changeNo = 0, last = 0, volume = 0, turnover = 0, openInterest = 0;
    long long bid1 = 0, bidVol = 0, ask1 = 0, askVol = 0, high = 0, low = 0, maxInstNo = 0, lastTick = 0;
};

// Whole lines only: the last one may still be being written.
std::vector<std::string> CompleteLines(const std::string& text) {
    // Text after the last newline is left out: "a\nb\nc" gives a and b, and c appears in a later
    // call once its newline has been written.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// Accepts a minus sign so that negative numbers pass; an empty field or one such as "12.5" is
// refused.
bool AllDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789-") == std::string::npos;
}

// The record's raw fields that the sample programs print too, as vexo-md-dump's CSV columns.
const char kDumpFields[] =
    "inst_no,inst_id,update_seconds,update_milli_sec,change_no,last_px,volume,turnover,open_interest,bid1_px,"
    "bid1_vol,ask1_px,ask1_vol,high_price,low_price,max_inst_no,last_tick_flag";

// vexo-md-dump --fields kDumpFields: 17 fields a line; the log's lines share the output.
std::vector<Quote> CsvQuotes(const std::string& text) {
    // Filters quotes out of mixed output. A line counts when it has 17 fields and all but the
    // second, the id, are numeric, so log lines drop out without an error. The whole text is
    // parsed on every call, and the callers poll with it until enough quotes are there.
    std::vector<Quote> quotes;
    for (const std::string& line : CompleteLines(text)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
            f.push_back(line.substr(start, comma - start));
        }
        // The field after the last comma, which the loop does not reach: 16 commas give 17 fields.
        f.push_back(line.substr(start));
        if (f.size() != 17 || !AllDigits(f[0])) continue;
        bool numeric = true;
        for (size_t i = 2; i < f.size(); ++i) numeric = numeric && AllDigits(f[i]);
        if (!numeric) continue;
        Quote q;
        q.instNo = std::stoul(f[0]);
        q.id = f[1];
        // In the order of the columns after number and id: entry 0 is read from f[2] and entry 14
        // from f[16]. A column added to the output needs its place here, and the 17 and the 15
        // changed with it.
        long long* fields[] = {&q.updateTime, &q.milli,        &q.changeNo, &q.last,      &q.volume,
                               &q.turnover,   &q.openInterest, &q.bid1,     &q.bidVol,    &q.ask1,
                               &q.askVol,     &q.high,         &q.low,      &q.maxInstNo, &q.lastTick};
        for (size_t i = 0; i < 15; ++i) *fields[i] = std::stoll(f[i + 2]);
        quotes.push_back(q);
    }
    return quotes;
}

// The sample programs: "<id> no=<n> time=<s>.<ms> last=<px> vol=<v> bid1=<px> x <v> ask1=<px> x <v> ...".
std::vector<Quote> ExampleQuotes(const std::string& text) {
    // Keeps the lines from which all 10 values can be read. The closing "received 30 quotes"
    // yields just the first word as an id and fails at "no=", so it is not counted as a quote. The
    // width of 31 leaves room for the terminator in id.
    std::vector<Quote> quotes;
    for (const std::string& line : CompleteLines(text)) {
        char id[32] = {};
        Quote q;
        if (sscanf(line.c_str(),
                   "%31s no=%lu time=%lld.%lld last=%lld vol=%lld bid1=%lld x %lld ask1=%lld x %lld", id,
                   &q.instNo, &q.updateTime, &q.milli, &q.last, &q.volume, &q.bid1, &q.bidVol, &q.ask1,
                   &q.askVol) != 10) {
            continue;
        }
        q.id = id;
        quotes.push_back(q);
    }
    return quotes;
}

// Repeated quotes of an instrument collapse into one id. Comparing the set with the expected one
// therefore finds both an instrument that is missing and one that belongs to another channel,
// whatever the number of quotes.
std::set<std::string> IdsOf(const std::vector<Quote>& quotes) {
    std::set<std::string> ids;
    for (const Quote& q : quotes) ids.insert(q.id);
    return ids;
}

// What a record must be to have been published whole: its row holds its id,
// and its fields agree with one another and with the card's registers.
struct RecordRules {
    // The limits a quote is held against. Keyed by number and id together, so that an id printed
    // with the number of another row is found out, which a lookup by number alone would need a
    // second check for.
    std::map<std::pair<unsigned long, std::string>, long long>
        maxInstNoOfRow;                  // (inst_no, id) -> max_inst_no
    long long earliest = 0, latest = 0;  // update_time, wall seconds
    bool fullRecord = true;              // the CSV carries every field the checks read
};

// Returns the first rule the quote breaks, or an empty string when it keeps them all. The row is
// looked up first, since the max_inst_no check further down uses what it found.
std::string Inconsistency(const Quote& q, const RecordRules& rules) {
    const auto row = rules.maxInstNoOfRow.find({q.instNo, q.id});
    if (row == rules.maxInstNoOfRow.end()) return "no row " + std::to_string(q.instNo) + " holds " + q.id;
    if (q.updateTime < rules.earliest || q.updateTime > rules.latest) return "update_time out of the run";
    if (q.milli < 0 || q.milli > 999) return "update_milli_sec beyond a second";
    if (q.volume < 1) return "no volume";
    // A price of 0 stands for an empty side and is exempt. With last at 100000 a bid of 99900
    // passes and one of 100000 does not; asks mirror this. The check after these two demands that
    // price and volume of a side are both zero or both set.
    if (q.bid1 != 0 && q.bid1 >= q.last) return "bid1 not below last";
    if (q.ask1 != 0 && q.ask1 <= q.last) return "ask1 not above last";
    if ((q.bid1 != 0) != (q.bidVol != 0) || (q.ask1 != 0) != (q.askVol != 0)) return "a level without volume";
    // The sample programs do not print the fields checked from here on; left at 0, change_no would
    // fail at once.
    if (!rules.fullRecord) return "";
    if (q.changeNo < 1) return "no change_no";
    if (q.low > q.last || q.high < q.last) return "last outside low..high";
    if (q.maxInstNo != row->second) return "max_inst_no " + std::to_string(q.maxInstNo);
    if (q.lastTick != 0 && q.lastTick != 1) return "last_tick_flag not a flag";
    return "";
}

// Every inconsistent record, one line each (at most 10).
std::string Inconsistencies(const std::vector<Quote>& quotes, const RecordRules& rules) {
    // Returns an empty string when every quote is consistent, so a test compares with "" and a
    // failure prints the reasons. The counter rises only for inconsistent quotes, and past 10 of
    // them the text stops growing.
    std::string out;
    int shown = 0;
    for (const Quote& q : quotes) {
        const std::string why = Inconsistency(q, rules);
        if (why.empty() || ++shown > 10) continue;
        out += "#" + std::to_string(q.instNo) + " " + q.id + ": " + why + "\n";
    }
    return out;
}

// ---- channel lists, as the managing channel's file gives them --------------------

struct ChannelList {
    // One entry serves both sides of a test: WriteConfig puts it into the file of the managing
    // channel, and Selects works out from it which instruments that channel should receive.
    int channel;
    const char* insts;
    bool options;
};

// The selection rules of a list, applied to an id as the card's row holds it.
bool Selects(const ChannelList& list, const std::string& id) {
    return vexotest::ListSelects(list.insts, list.options, id);
}

// The two feeds get different values, so that a record carrying the number of the wrong feed shows
// up in the max_inst_no check.
const long long kShfeMaxInstNo = 81000;
const long long kIneMaxInstNo = 85000;

class MultiProcessTest : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from SetUp, so the body of the test does not run and the lines after the
    // loop are passed over. TearDown still runs, and copes with a test that never chose a card
    // because m_card is then -1.
    void SetUp() override {
        for (const std::string& tool : {kCardSim, kDump, kBufferFetch, kCallback}) {
            if (access(tool.c_str(), X_OK) != 0)
                GTEST_SKIP() << "build the tools and examples first: " << tool;
        }
        vexosim::ResetCards();
        // Taken before any process starts. The checks on update_time allow 5 seconds before it and
        // 5 seconds after the end of the run.
        m_startWall = time(nullptr);
    }
    // The order matters: the processes die first, so that no daemon of the test still counts as
    // live when the segment is looked at, and the namespace is restored last, because SegmentName
    // must still yield the name the test used. A segment that a live daemon serves is left alone.
    void TearDown() override {
        for (auto& child : m_children) child->Kill();
        m_children.clear();
        vexosim::ResetCards();
        // What a killed daemon leaves behind.
        if (m_card >= 0 && !vexosim::FindDaemon(m_card)) shm_unlink(vexosim::SegmentName(m_card).c_str());
        if (m_ownNamespace) {
            if (m_namespace.empty()) {
                unsetenv("VEXO_SIM_NAMESPACE");
            } else {
                setenv("VEXO_SIM_NAMESPACE", m_namespace.c_str(), 1);
            }
        }
    }

    // Segments of this test's own (the programs it starts inherit it), so
    // that it may use a card index that another test uses at the same time.
    void UseOwnNamespace(const std::string& suffix) {
        // Has to run before the first process is started, as a child gets its environment at the
        // start. With a namespace "ci" and the suffix "stopped" the name becomes "ci_stopped";
        // with none set it is "_stopped", and TearDown then removes the variable again.
        const char* ns = getenv("VEXO_SIM_NAMESPACE");
        m_namespace = ns != nullptr ? ns : "";
        m_ownNamespace = true;
        setenv("VEXO_SIM_NAMESPACE", (m_namespace + "_" + suffix).c_str(), 1);
    }

    // The children are held by pointer, so the references returned here stay valid while the
    // vector grows; TearDown ends their use. A failed start is recorded with EXPECT, since ASSERT
    // cannot be used in a function that returns a value, and the test goes on.
    Child& Spawn(const std::vector<std::string>& argv, const std::string& name) {
        m_children.push_back(std::make_unique<Child>());
        Child& child = *m_children.back();
        EXPECT_TRUE(child.Start(argv, m_dir.path(), name)) << name;
        return child;
    }

    // A daemon serving `card`; waits until it says so.
    Child& StartDaemon(int card, const std::vector<std::string>& options, const std::string& name) {
        // The wait also ends when the daemon exits, so one that fails at start does not cost the
        // full 20 seconds. The second check then tells the two outcomes apart and prints what the
        // daemon wrote. Callers still assert that it is running before they rely on it.
        std::vector<std::string> argv = {kCardSim, "--card", std::to_string(card)};
        argv.insert(argv.end(), options.begin(), options.end());
        Child& daemon = Spawn(argv, name);
        EXPECT_TRUE(WaitUntil(
            [&] { return daemon.Out().find("serving;") != std::string::npos || !daemon.Running(); }, 20))
            << name << " did not start";
        EXPECT_NE(std::string::npos, daemon.Out().find("serving;")) << daemon.Describe() << "\n"
                                                                    << daemon.Err();
        return daemon;
    }

    // The configuration file of one channel of `card`; the managing channel's
    // holds every channel's list.
    std::string WriteConfig(int card, int channel, const std::vector<ChannelList>& lists = {}) {
        // A log directory per process: processes started in the same second
        // would otherwise share a log file name.
        const std::string name = "card" + std::to_string(card) + "_channel" + std::to_string(channel);
        const std::string logDir = m_dir.File(name);
        mkdir(logDir.c_str(), 0700);
        vexotest::ConfigText config;
        config.Set("device", "xilinx" + std::to_string(card) + ":" + std::to_string(channel))
            .Set("log_level", "3")  // errors and warnings
            .Set("log_path", logDir)
            .Set("contract_index_path", m_dir.path())
            // Killed processes leave their counters pages: here, not in /dev/shm.
            .Set("counters_path", m_dir.path())
            .Set("cpucore", "-1");
        if (channel == 0) {
            config.Set("shfe2ps", "enabled")
                .Set("ine2ps", "enabled")
                .Set("shfe2ps_ip_a", "239.3.42.71:21000")
                .Set("shfe2ps_ip_b", "239.4.42.72:21000")
                .Set("ine2ps_ip_a", "239.3.52.71:25000")
                .Set("ine2ps_ip_b", "239.4.52.72:25000")
                .Set("shfe2ps_max_inst_no", std::to_string(kShfeMaxInstNo))
                .Set("ine2ps_max_inst_no", std::to_string(kIneMaxInstNo))
                .UsableRoute()
                .Set("TARGETROUTE", "1")
                .Set("wait_snap_timeout", "60")
                .Set("init_tcpcnt", "3");
            for (const ChannelList& list : lists) config.Channel(list.channel, list.insts, list.options);
        }
        const std::string path = m_dir.File(name + ".ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    Child& StartDump(const std::string& config, const std::string& name) {
        return Spawn({kDump, "--fields", kDumpFields, config}, name);
    }

    vexotest::TempDir m_dir;
    std::vector<std::unique_ptr<Child>> m_children;
    long long m_startWall = 0;
    int m_card = -1;  // the test's card index
    bool m_ownNamespace = false;
    std::string m_namespace;  // the one before UseOwnNamespace
};

// ---- one card, many processes -----------------------------------------------------

// One daemon and one bring-up serve every check here: the bring-up takes
// some 10 seconds of real time (the 3-second traffic sample and the 6-second
// memory wait).
TEST_F(MultiProcessTest, ChannelProcessesEachReceiveTheirOwnInstrumentsFromOneDaemon) {
    const int card = m_card = 5;
    const std::vector<ChannelList> lists = {
        {0, "all", true}, {3, "cu", false}, {5, "sc", true},
        {7, "au", true},  {9, "ag", false}, {11, "rb", false},
    };
    const vexosim::Universe universe = vexosim::Universe::BuiltIn();
    RecordRules rules;
    std::map<int, std::set<std::string>> expected;
    for (const vexosim::Instrument& inst : universe.instruments) {
        if (inst.feed != SHFE_2PS && inst.feed != INE_2PS) continue;
        const std::string id = inst.inst_id.substr(0, 15);
        rules.maxInstNoOfRow[{static_cast<unsigned long>(inst.inst_no), id}] =
            inst.feed == SHFE_2PS ? kShfeMaxInstNo : kIneMaxInstNo;
        for (const ChannelList& list : lists) {
            if (Selects(list, id)) expected[list.channel].insert(id);
        }
    }
    for (int channel : {3, 5, 7, 9}) ASSERT_FALSE(expected[channel].empty()) << "channel " << channel;

    Child& daemon = StartDaemon(card, {"--rate", "4000"}, "daemon");
    ASSERT_TRUE(daemon.Running());
    vexosim::DaemonInfo info;
    ASSERT_TRUE(vexosim::FindDaemon(card, &info));
    EXPECT_EQ(daemon.pid(), info.pid);
    EXPECT_EQ(vexosim::SegmentName(5), info.segment);
    EXPECT_EQ("builtin", info.universe);

    // Channels may start before the card is up: they poll an empty ring until then.
    Child& ch3 = StartDump(WriteConfig(card, 3), "channel3");
    Child& ch5 = StartDump(WriteConfig(card, 5), "channel5");
    // Its quotes are not looked at; its log lines (on standard error) are.
    Child& manager = Spawn({kDump, "--output", "/dev/null", WriteConfig(card, 0, lists)}, "manager");
    ASSERT_TRUE(WaitUntil(
        [&] { return manager.Err().find("started in") != std::string::npos || !manager.Running(); }, 250))
        << "the managing channel did not come up";
    ASSERT_NE(std::string::npos, manager.Err().find("started in")) << manager.Describe() << "\n"
                                                                   << manager.Err();
    {
        // The bring-up's time through the daemon (about 9 s of it are the
        // traffic sample and the memory wait), and the register accesses it made.
        const std::string err = manager.Err();
        const size_t at = err.find("started in");
        const uint64_t accesses = vexosim::GetCard(card).RegisterAccessCount();
        std::printf("daemon-served bring-up: %s, %llu register accesses\n",
                    err.substr(at, err.find(',', at) - at).c_str(),
                    static_cast<unsigned long long>(accesses));
        RecordProperty("bringup_register_accesses", std::to_string(accesses));
    }
    for (Child* c : {&ch3, &ch5, &manager}) {
        EXPECT_NE(std::string::npos,
                  c->Err().find("attached to vexo-card-sim pid " + std::to_string(daemon.pid())))
            << c->name() << ": " << c->Err();
    }
    // The contract index went to the directory the managing channel's file names.
    glob_t written{};
    EXPECT_EQ(0, glob((m_dir.path() + "/.shfe_2*").c_str(), 0, nullptr, &written));
    EXPECT_EQ(1u, written.gl_pathc);
    globfree(&written);

    // Programs that link only the public library, on channels of their own, in both delivery modes.
    Child& fetch = Spawn({kBufferFetch, WriteConfig(card, 7), "--count", "30"}, "buffer_fetch");
    Child& callback = Spawn({kCallback, WriteConfig(card, 9), "--count", "30"}, "callback");
    Child& victim = StartDump(WriteConfig(card, 11), "channel11");

    {
        SCOPED_TRACE("each channel receives exactly its instruments");
        EXPECT_TRUE(WaitUntil(
            [&] {
                return IdsOf(CsvQuotes(ch3.Out())) == expected[3] &&
                       IdsOf(CsvQuotes(ch5.Out())) == expected[5];
            },
            60));
    }
    {
        SCOPED_TRACE("a channel killed mid-stream disturbs nobody");
        EXPECT_TRUE(WaitUntil([&] { return CsvQuotes(victim.Out()).size() >= 20; }, 30)) << victim.Err();
        victim.Kill();
        const size_t before3 = CsvQuotes(ch3.Out()).size();
        const size_t before5 = CsvQuotes(ch5.Out()).size();
        EXPECT_TRUE(WaitUntil(
            [&] {
                return CsvQuotes(ch3.Out()).size() >= before3 + 20 &&
                       CsvQuotes(ch5.Out()).size() >= before5 + 20;
            },
            30));
        EXPECT_TRUE(ch3.Running() && ch5.Running() && manager.Running());
        const std::vector<Quote> victimQuotes = CsvQuotes(victim.Out());
        for (const Quote& q : victimQuotes) EXPECT_EQ(1u, expected[11].count(q.id)) << q.id;
    }
    {
        SCOPED_TRACE("public-header programs receive their channel's quotes in both modes");
        for (Child* c : {&fetch, &callback}) {
            ASSERT_TRUE(c->WaitExit(60)) << c->name() << ": " << c->Err();
            EXPECT_TRUE(c->ExitedWith(0)) << c->Describe() << "\n" << c->Err();
            EXPECT_NE(std::string::npos, c->Out().find("received 30 quotes")) << c->name();
        }
        RecordRules exampleRules = rules;
        exampleRules.fullRecord = false;
        exampleRules.earliest = m_startWall - 5;
        exampleRules.latest = time(nullptr) + 5;
        for (const auto& run : {std::make_pair(&fetch, 7), std::make_pair(&callback, 9)}) {
            const std::vector<Quote> quotes = ExampleQuotes(run.first->Out());
            EXPECT_EQ(30u, quotes.size()) << run.first->name();
            for (const Quote& q : quotes)
                EXPECT_EQ(1u, expected[run.second].count(q.id)) << run.first->name() << " " << q.id;
            EXPECT_EQ("", Inconsistencies(quotes, exampleRules)) << run.first->name();
        }
    }
    {
        SCOPED_TRACE("a daemon that stops: its consumers say so in their log and keep running");
        daemon.Signal(SIGTERM);
        ASSERT_TRUE(daemon.WaitExit(20));
        EXPECT_TRUE(daemon.ExitedWith(0)) << daemon.Describe();
        EXPECT_NE(std::string::npos, daemon.Out().find("segment " + vexosim::SegmentName(5) + " removed"))
            << daemon.Out();
        EXPECT_FALSE(SegmentExists(card));
        EXPECT_FALSE(vexosim::FindDaemon(card));
        for (Child* c : {&ch3, &ch5, &manager}) {
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return c->Log().find("enyx_hw_a2c_stream_poll_once failed. err:No such device") !=
                           std::string::npos;
                },
                20))
                << c->name() << ": " << c->Log();
            EXPECT_TRUE(c->Running()) << c->Describe();
            c->Signal(SIGTERM);
        }
        for (Child* c : {&ch3, &ch5, &manager}) {
            EXPECT_TRUE(c->WaitExit(20)) << c->name();
            EXPECT_TRUE(c->ExitedWith(0)) << c->Describe() << "\n" << c->Err();
        }
    }
    rules.earliest = m_startWall - 5;
    rules.latest = time(nullptr) + 5;
    for (const auto& run : {std::make_pair(&ch3, 3), std::make_pair(&ch5, 5)}) {
        SCOPED_TRACE(run.first->name());
        const std::vector<Quote> quotes = CsvQuotes(run.first->Out());
        EXPECT_TRUE(IdsOf(quotes) == expected[run.second])
            << quotes.size() << " quotes of " << IdsOf(quotes).size() << " instruments, "
            << expected[run.second].size() << " expected";
        EXPECT_EQ("", Inconsistencies(quotes, rules));
    }
}

// ---- a daemon that dies ----------------------------------------------------------

SInstTableType TestRow(uint32_t row, int channel) {
    // A row that passes the rules of Inconsistency and can be told from its neighbours. Row 3 has
    // the id "tr0003", a last price of 100300 and limits of 90300 and 110300; for channel 3 its
    // config is the valid bit plus 1 << 3. Fields not set here are zero.
    SInstTableType r;
    std::memset(&r, 0, sizeof r);
    r.config = SUBSCRIBE_VALID_BIT | (1u << channel);
    snprintf(r.inst_id, sizeof r.inst_id, "tr%04u", row);
    r.price_tick = 100;
    r.last_price = 100000 + 100 * static_cast<int32_t>(row);
    r.lower_limit_price = r.last_price - 10000;
    r.upper_limit_price = r.last_price + 10000;
    r.vol_multiple = 10;
    r.change_no = 1;
    r.volume = 100;
    return r;
}

// A card killed while it writes quotes as fast as a consumer takes them:
// the consumer sees only whole records (a record is published by storing
// the ring's head after its bytes), carries on polling, and ends cleanly.
TEST_F(MultiProcessTest, DaemonKilledWhileWritingNeverYieldsATornRecord) {
    const int card = m_card = 6;
    const uint32_t rows = 64;
    const int channel = 3;
    Child& daemon = StartDaemon(card, {"--rate", "150000"}, "daemon");
    ASSERT_TRUE(daemon.Running());
    Child& consumer = StartDump(WriteConfig(card, channel), "consumer");
    ASSERT_TRUE(WaitUntil([&] { return consumer.Err().find("receiving") != std::string::npos; }, 20))
        << consumer.Err();

    {
        SCOPED_TRACE("a second process on the same channel is refused");
        Child& second = StartDump(WriteConfig(card, channel), "second");
        ASSERT_TRUE(second.WaitExit(20));
        EXPECT_TRUE(second.ExitedWith(1)) << second.Describe();
        EXPECT_NE(std::string::npos, second.Err().find("VexoStart")) << second.Err();
    }

    // A small table loaded straight through the registers, in place of a bring-up.
    {
        HostCore host(card);
        ASSERT_TRUE(host.ok());
        ASSERT_EQ(daemon.pid(), vexosim::GetCard(card).DaemonPid());
        for (uint32_t row = 0; row < rows; ++row) host.WriteRow(SHFE_2PS, row, TestRow(row, channel));
        ASSERT_TRUE(host.Write(SHFE_INST_CNT, rows));
        ASSERT_TRUE(host.Write(SHFE_2PS_MAX_INST_NO, static_cast<uint32_t>(kShfeMaxInstNo)));
        // The card quotes a closed table of a feed with a usable group.
        ASSERT_TRUE(host.Write(SHFE_2PS_IP_A, EncodeIpv4("239.3.42.71")));
        ASSERT_TRUE(host.Write(SHFE_2PS_PORT_A, 21000));
        ASSERT_TRUE(host.Write(SHFE_2PS_WRITE_DATA, 1));
        ASSERT_TRUE(host.Write(SHFE_2PS_WRITE_ADDR, INST_TABLE_DONE));
        ASSERT_TRUE(host.Write(LOGICAL_START_2PS, 1));
    }
    EXPECT_TRUE(WaitUntil([&] { return consumer.OutSize() > 2 * 1024 * 1024; }, 30)) << consumer.Err();
    daemon.Signal(SIGKILL);
    ASSERT_TRUE(daemon.WaitExit(10));

    // Nothing answers a host's register access any more: it fails as a card
    // that has gone (ENODEV), not as one slow to answer, which would end in
    // ETIMEDOUT after the host's wait. No bound on the time: on a loaded
    // machine even the quick answer can take seconds.
    {
        HostCore host(card);
        const enyx_hw_register_description desc{uint64_t{SHFE_INST_CNT} * 4, 0, 32};
        uint64_t value = 0;
        EXPECT_EQ(-1, enyx_hw_read(host.core(), &desc, &value));
        EXPECT_EQ(ENODEV, errno);
        EXPECT_EQ(0xDEADBEEF, host.Read(SHFE_INST_CNT)) << "the lock too is refused now";
    }
    // The consumer hands out what the ring still held, then reports the loss.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return consumer.Log().find("enyx_hw_a2c_stream_poll_once failed. err:No such device") !=
                   std::string::npos;
        },
        20))
        << consumer.Err();
    EXPECT_TRUE(consumer.Running()) << consumer.Describe();
    const off_t settled = consumer.OutSize();
    usleep(300000);
    EXPECT_EQ(settled, consumer.OutSize()) << "quotes after the card died";
    consumer.Signal(SIGTERM);
    ASSERT_TRUE(consumer.WaitExit(20));
    EXPECT_TRUE(consumer.ExitedWith(0)) << consumer.Describe() << "\n" << consumer.Err();

    RecordRules rules;
    for (uint32_t row = 0; row < rows; ++row)
        rules.maxInstNoOfRow[{row, TestRow(row, channel).inst_id}] = kShfeMaxInstNo;
    rules.earliest = m_startWall - 5;
    rules.latest = time(nullptr) + 5;
    const std::vector<Quote> quotes = CsvQuotes(consumer.Out());
    EXPECT_GT(quotes.size(), 10000u);
    EXPECT_EQ("", Inconsistencies(quotes, rules));
    EXPECT_EQ(rows, IdsOf(quotes).size());
}

// A second daemon for the same card is refused; the segment of one that died
// is not attached, and the next daemon replaces it; a process that dies
// holding the card's locks does not block the others.
TEST_F(MultiProcessTest, StaleSegmentIsNotAttachedAndANewDaemonReplacesIt) {
    const int card = m_card = 7;
    Child& first = StartDaemon(card, {"--rate", "100"}, "first");
    ASSERT_TRUE(first.Running());
    {
        SCOPED_TRACE("one live daemon per card");
        // The first daemon is alive and has the card, so this one must exit with 1 and name the
        // pid that serves it.
        Child& second = Spawn({kCardSim, "--card", std::to_string(card)}, "second");
        ASSERT_TRUE(second.WaitExit(20));
        EXPECT_TRUE(second.ExitedWith(1)) << second.Describe();
        EXPECT_NE(std::string::npos, second.Err().find("card 7 is already served by vexo-card-sim pid " +
                                                       std::to_string(first.pid())))
            << second.Err();
    }
    {
        SCOPED_TRACE("a holder that dies with both locks taken");
        // The child exits without unlocking, and since the lock words lie in shared memory, its
        // end does not clear them. Code 1 means that it could not open the card or the segment, 2
        // that the core lock was refused; only 0 proves that both locks were left taken.
        ASSERT_EQ(0, RunInChild(
                         [&] {
                             HostCore host(card);
                             MappedSegment segment(card);
                             if (!host.ok() || segment.get() == nullptr) return 1;
                             if (enyx_hw_core_lock(host.core()) != 0) return 2;
                             vexosim::SpinLock(segment.get()->state.model_lock);
                             return 0;  // ends holding both
                         },
                         10));
        // Runs in a new process, with a time limit, so that a lock that is not taken over makes
        // the check fail instead of hanging the test. CONFIG_CRC serves as a register to write and
        // read back.
        EXPECT_EQ(0, RunInChild(
                         [&] {
                             HostCore host(card);
                             if (!host.ok() || !host.Write(CONFIG_CRC, 0x5eed)) return 1;
                             return host.Read(CONFIG_CRC) == 0x5eed ? 0 : 2;
                         },
                         10));
        // The daemon's thread got past the dead holder too: its heartbeat moves.
        MappedSegment segment(card);
        ASSERT_NE(nullptr, segment.get());
        // Read atomically because the daemon writes it from another process. Any later value
        // within 5 seconds will do.
        const int64_t beat = __atomic_load_n(&segment.get()->header.heartbeat_ns, __ATOMIC_ACQUIRE);
        EXPECT_TRUE(WaitUntil(
            [&] { return __atomic_load_n(&segment.get()->header.heartbeat_ns, __ATOMIC_ACQUIRE) > beat; },
            5));
    }
    {
        SCOPED_TRACE("a dead daemon's segment is stale");
        // SIGKILL gives the daemon no chance to clean up. The name therefore remains, but
        // FindDaemon must refuse it, and GetCard must yield a card without a daemon, which reports
        // pid 0.
        first.Signal(SIGKILL);
        ASSERT_TRUE(first.WaitExit(10));
        EXPECT_TRUE(SegmentExists(card));
        EXPECT_FALSE(vexosim::FindDaemon(card));
        EXPECT_EQ(0, vexosim::GetCard(card).DaemonPid());
        // Drops the card without a daemon that the line above made; otherwise this process would
        // keep it and not see the next daemon.
        vexosim::ResetCards();
    }
    {
        SCOPED_TRACE("the next daemon replaces it and removes it when it stops");
        Child& next = StartDaemon(card, {}, "next");
        EXPECT_NE(std::string::npos, next.Out().find("replaced the stale segment " + vexosim::SegmentName(7)))
            << next.Out();
        vexosim::DaemonInfo info;
        ASSERT_TRUE(vexosim::FindDaemon(card, &info));
        EXPECT_EQ(next.pid(), info.pid);
        EXPECT_EQ(next.pid(), vexosim::GetCard(card).DaemonPid());
        // Lets go of the card in this process before the daemon that serves it is stopped.
        vexosim::ResetCards();
        next.Signal(SIGTERM);
        ASSERT_TRUE(next.WaitExit(20));
        EXPECT_TRUE(next.ExitedWith(0)) << next.Describe();
        EXPECT_FALSE(SegmentExists(card));
    }
}

// ---- the segment's header ---------------------------------------------------------

// Writes a segment for `index` with a header a live daemon would write
// (this process standing in for the daemon), then lets `spoil` change it.
bool WriteSegment(int index, const std::function<void(vexosim::SegmentHeader&)>& spoil, off_t size,
                  mode_t mode) {
    const std::string name = vexosim::SegmentName(index);
    // Clears away what the previous case left, so that O_EXCL can insist on a new object and no
    // old bytes or permissions carry over.
    shm_unlink(name.c_str());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    vexosim::SegmentHeader h;
    std::memset(&h, 0, sizeof h);
    h.magic = vexosim::kSegmentMagic;
    h.layout_version = vexosim::kSegmentLayoutVersion;
    h.header_bytes = vexosim::kSegmentHeaderBytes;
    h.segment_bytes = sizeof(vexosim::CardSegment);
    h.state_bytes = sizeof(vexosim::CardState);
    h.accelerator_index = index;
    h.daemon_pid = getpid();
    // Start time and pid belong together: a process that got the same pid later has another start
    // time, which is what the case of a reused pid imitates.
    h.daemon_start_ticks = vexosim::ProcessStartTicks(getpid());
    // Taken now, so a check has to follow soon after: one of the cases shows that a heartbeat 3
    // seconds old is refused.
    h.heartbeat_ns = vexosim::MonotonicNowNs();
    h.phase = vexosim::kPhaseServing;
    std::strcpy(h.universe, "builtin");
    spoil(h);
    // fchmod sets the exact mode, which the mode given to shm_open could not, since the umask is
    // applied to that one: 0644 under a umask of 077 would end as 0600. ftruncate fills the space
    // behind the header with zeros.
    const bool ok = ftruncate(fd, size) == 0 && fchmod(fd, mode) == 0 &&
                    pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    close(fd);
    return ok;
}

TEST_F(MultiProcessTest, AttachesOnlyToASegmentWhoseHeaderValidates) {
    const int card = m_card = 4;
    const off_t full = static_cast<off_t>(sizeof(vexosim::CardSegment));
    // Yields the pid of a process that is gone: the child exits at once and waitpid reaps it,
    // which frees the pid.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);

    // Each refused case differs from the first in one respect: a header field, the size or the
    // mode. A wrong result thus points at a single check. The short segment keeps the full size in
    // its header, so only the real length of the object gives it away.
    const struct Case {
        const char* what;
        std::function<void(vexosim::SegmentHeader&)> spoil;
        off_t size;
        mode_t mode;
        bool attaches;
    } cases[] = {
        {"as a live daemon writes it", [](vexosim::SegmentHeader&) {}, full, 0600, true},
        {"another magic", [](vexosim::SegmentHeader& h) { h.magic ^= 1; }, full, 0600, false},
        {"another layout version", [](vexosim::SegmentHeader& h) { ++h.layout_version; }, full, 0600, false},
        {"another state size", [](vexosim::SegmentHeader& h) { h.state_bytes -= 64; }, full, 0600, false},
        {"another card's", [](vexosim::SegmentHeader& h) { h.accelerator_index = 3; }, full, 0600, false},
        {"one page short", [](vexosim::SegmentHeader&) {}, full - 4096, 0600, false},
        {"open to others", [](vexosim::SegmentHeader&) {}, full, 0644, false},
        {"its daemon gone", [gone](vexosim::SegmentHeader& h) { h.daemon_pid = gone; }, full, 0600, false},
        {"its pid reused", [](vexosim::SegmentHeader& h) { ++h.daemon_start_ticks; }, full, 0600, false},
        {"heartbeat 3 s old", [](vexosim::SegmentHeader& h) { h.heartbeat_ns -= 3000000000LL; }, full, 0600,
         false},
        {"still starting", [](vexosim::SegmentHeader& h) { h.phase = vexosim::kPhaseStarting; }, full, 0600,
         false},
        {"stopping", [](vexosim::SegmentHeader& h) { h.phase = vexosim::kPhaseStopping; }, full, 0600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteSegment(card, c.spoil, c.size, c.mode));
        // Looking for a daemon and opening the card must agree. For the valid header the card
        // reports the pid of this process, which plays the daemon; otherwise it reports 0. The
        // cards are reset before, so that GetCard looks at the new segment, and after, so that
        // nothing is kept for the next case.
        EXPECT_EQ(c.attaches, vexosim::FindDaemon(card));
        vexosim::ResetCards();
        EXPECT_EQ(c.attaches ? getpid() : 0, vexosim::GetCard(card).DaemonPid());
        vexosim::ResetCards();
    }

    // A daemon started from a scenario file replaces the segment that did not validate.
    ASSERT_TRUE(WriteSegment(
        card, [](vexosim::SegmentHeader& h) { h.magic ^= 1; }, full, 0600));
    // No --card is given: the index comes from the file. The other keys must show up in the
    // start-up text, for example rate = 250 as "quotes: 250 per second", which also proves that
    // the remark behind the value is ignored.
    const std::string scenario = m_dir.File("scenario.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(scenario,
                                        "# a slow card whose memory never comes up\n"
                                        "[card]\ncard = 4\nrate = 250   # quotes per second\n"
                                        "hbm2-never-ready = yes\n[snapshot]\nreorder = 3\n"));
    Child& daemon = Spawn({kCardSim, "--scenario", scenario}, "scenario");
    ASSERT_TRUE(WaitUntil(
        [&] { return daemon.Out().find("serving;") != std::string::npos || !daemon.Running(); }, 20));
    const std::string out = daemon.Out();
    const std::string segment = vexosim::SegmentName(4);
    for (const std::string& says : {"card 4, segment " + segment, "replaced the stale segment " + segment,
                                    std::string("quotes: 250 per second"), std::string("memory never ready"),
                                    std::string("reorder 3"), std::string("channels with streams: 0-15")}) {
        EXPECT_NE(std::string::npos, out.find(says)) << says << "\n" << out << daemon.Err();
    }
    EXPECT_TRUE(vexosim::FindDaemon(card));
    // SIGINT must end the daemon as cleanly as SIGTERM does in the other tests: exit code 0 and no
    // segment left.
    daemon.Signal(SIGINT);
    ASSERT_TRUE(daemon.WaitExit(20));
    EXPECT_TRUE(daemon.ExitedWith(0)) << daemon.Describe();
    EXPECT_FALSE(SegmentExists(card));

    const std::string bad = m_dir.File("bad.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(bad, "card = 4\nfrobnicate = 1\n"));
    Child& refused = Spawn({kCardSim, "--scenario", bad}, "bad");
    ASSERT_TRUE(refused.WaitExit(20));
    EXPECT_TRUE(refused.ExitedWith(2)) << refused.Describe();
    EXPECT_NE(std::string::npos, refused.Err().find(bad + ":2: unknown key \"frobnicate\"")) << refused.Err();
    EXPECT_FALSE(SegmentExists(card));
}

// ---- processes that stop, and daemons that go --------------------------------------

const char kPollFailed[] = "enyx_hw_a2c_stream_poll_once failed. err:";

// Rows 0..rows-1 subscribed by each channel of `channels`, loaded straight
// through the registers (in place of a bring-up), and the feed started.
bool LoadTestTable(int card, uint32_t rows, std::initializer_list<int> channels) {
    // The list must not be empty, since its first channel makes the row. The others are added to
    // the config bits: for {3, 5} they are 8 and 32, so both channels get the same rows.
    HostCore host(card);
    if (!host.ok()) return false;
    for (uint32_t row = 0; row < rows; ++row) {
        SInstTableType r = TestRow(row, *channels.begin());
        for (int channel : channels) r.config |= 1u << channel;
        host.WriteRow(SHFE_2PS, row, r);
    }
    // The card quotes only a closed table of a feed whose group is usable.
    return host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeData, 1) &&
           host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeAddr, INST_TABLE_DONE) &&
           host.Write(SHFE_2PS_IP_A, EncodeIpv4("239.3.42.71")) && host.Write(SHFE_2PS_PORT_A, 21000) &&
           host.Write(SHFE_INST_CNT, rows) && host.Write(SHFE_2PS_MAX_INST_NO, uint32_t{kShfeMaxInstNo}) &&
           host.Write(LOGICAL_START_2PS, 1);
}

// Whether `child` receives `more` further quotes within `seconds`.
bool KeepsReceiving(Child& child, size_t more, double seconds) {
    // Counts from the moment of the call: with 20 quotes there and 50 more asked for, it waits for
    // 70. Quotes that were still waiting in the ring count as well.
    const size_t before = CsvQuotes(child.Out()).size();
    return WaitUntil([&] { return CsvQuotes(child.Out()).size() >= before + more; }, seconds);
}

// Searches the whole log, so a message written before the call satisfies it too. A text can show
// that something happened, not that it happened again.
bool Says(Child& child, const std::string& text, double seconds) {
    return WaitUntil([&] { return child.Log().find(text) != std::string::npos; }, seconds);
}

// A register access from another process: a write and its read-back.
int AccessFromAnotherProcess(int card) {
    // Returns 0 when the value came back, 1 when the card could not be opened or written, 2 when
    // another value was read, and -1 when it hung. The 20 seconds leave time for a lock held by
    // someone else to be taken over.
    return RunInChild(
        [&] {
            HostCore host(card);
            if (!host.ok() || !host.Write(CONFIG_CRC, 0x5eed)) return 1;
            return host.Read(CONFIG_CRC) == 0x5eed ? 0 : 2;
        },
        20);
}

volatile sig_atomic_t g_terminated = 0;
// Having a handler at all is what counts: SIGTERM then interrupts a wait where its default action
// would end the process.
void OnTerminate(int) { g_terminated = 1; }

// A lock holder and a channel process stopped (SIGSTOP, as a debugger
// does), a lock word and a request slot overwritten, a daemon that stops
// answering: none of it freezes the card, the other channels or a waiting
// process's signals, and the daemon still stops on SIGINT.
TEST_F(MultiProcessTest, StoppedProcessesAndSpoiledLockWordsFreezeNothing) {
    // Card 5 also belongs to the first test, which may run at the same time. In the new namespace
    // no daemon serves it yet, as the first step here requires.
    UseOwnNamespace("stopped");
    const int card = m_card = 5;
    {
        SCOPED_TRACE("a channel started before its daemon says in its log that its card is private");
        Child& early = StartDump(WriteConfig(card, 7), "early");
        EXPECT_TRUE(Says(
            early,
            "card 5 is a private in-process card: no vexo-card-sim serves " + vexosim::SegmentName(card), 20))
            << early.Out() << early.Err();
        early.Signal(SIGTERM);
        EXPECT_TRUE(early.WaitExit(20));
    }
    Child& daemon = StartDaemon(card, {"--rate", "2000"}, "daemon");
    ASSERT_TRUE(daemon.Running());
    Child& ch3 = StartDump(WriteConfig(card, 3), "channel3");
    Child& ch5 = StartDump(WriteConfig(card, 5), "channel5");
    for (Child* c : {&ch3, &ch5}) {
        ASSERT_TRUE(WaitUntil([&] { return c->Err().find("receiving") != std::string::npos; }, 20))
            << c->Err();
    }
    // Both channels subscribe the same 32 rows, so one of them can be stopped and the other still
    // shows whether the card goes on quoting.
    ASSERT_TRUE(LoadTestTable(card, 32, {3, 5}));
    ASSERT_TRUE(KeepsReceiving(ch3, 20, 30));
    ASSERT_TRUE(KeepsReceiving(ch5, 20, 30));

    // A process that takes the core lock and stops holding it.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        HostCore host(card);
        if (!host.ok() || enyx_hw_core_lock(host.core()) != 0) _exit(1);
        // The process stops itself while it holds the lock, so it is alive and yet will not
        // release it. It resumes here only after the SIGCONT near the end of the test.
        raise(SIGSTOP);
        // Continued: its hold was taken over meanwhile.
        const int rc = enyx_hw_core_unlock(host.core());
        // Exit code 0 stands for the expected refusal: the unlock fails with EPERM because the
        // lock is no longer its own. 1 means that it never had the lock, 2 any other outcome of
        // the unlock.
        _exit(rc == -1 && errno == EPERM ? 0 : 2);
    }
    int status = 0;
    // WUNTRACED makes waitpid report a child that has stopped, not only one that has ended.
    // WIFSTOPPED then rules out that it exited early, so from here on the lock is held.
    ASSERT_TRUE(WaitUntil([&] { return waitpid(holder, &status, WNOHANG | WUNTRACED) == holder; }, 20));
    ASSERT_TRUE(WIFSTOPPED(status));
    // From now on nobody empties the ring of channel 5, and the card must not wait for it.
    ch5.Signal(SIGSTOP);
    {
        SCOPED_TRACE("with a lock holder and a channel stopped");
        EXPECT_TRUE(KeepsReceiving(ch3, 50, 30));
        EXPECT_EQ(0, AccessFromAnotherProcess(card));
    }
    {
        SCOPED_TRACE("with the lock words and a request slot overwritten");
        MappedSegment segment(card);
        ASSERT_NE(nullptr, segment.get());
        // The lease becomes all ones, and both lock words get the pid of this test, a process that
        // is alive and will not release them. Checking whether the owner still exists is therefore
        // not enough to get past them.
        __atomic_store_n(&segment.get()->header.core_lease, ~uint64_t{0}, __ATOMIC_RELEASE);
        __atomic_store_n(&segment.get()->state.model_lock, static_cast<uint32_t>(getpid()), __ATOMIC_RELEASE);
        __atomic_store_n(&segment.get()->state.core_lock, static_cast<uint32_t>(getpid()), __ATOMIC_RELEASE);
        // Fills the last request slot with an operation, a length and an address far out of range.
        // The two counters are raised last and with release order, so a daemon that notices them
        // also sees the spoiled contents.
        vexosim::RequestSlot& noise = segment.get()->slots[vexosim::kRequestSlots - 1];
        noise.op = 0xFFFF;
        noise.length = 0xFFFFFFFF;
        noise.writes[0] = vexosim::PostedWrite{0xFFFFFFFF, 1, 0, 0x0000001F00001000ull};
        __atomic_add_fetch(&noise.posted, 1000u, __ATOMIC_RELEASE);
        __atomic_add_fetch(&noise.request, 7u, __ATOMIC_RELEASE);
        EXPECT_EQ(0, AccessFromAnotherProcess(card));
        EXPECT_TRUE(KeepsReceiving(ch3, 50, 30));
    }
    {
        SCOPED_TRACE("a daemon that stops answering: waits end on a signal, channels report it");
        // The waiter sends one byte through the pipe when its handler is set and its card is open.
        // Only then may the daemon be stopped and SIGTERM be sent; sooner, the signal would simply
        // kill the waiter.
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t waiter = fork();
        ASSERT_GE(waiter, 0);
        if (waiter == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            struct sigaction act;
            std::memset(&act, 0, sizeof act);
            act.sa_handler = OnTerminate;  // as the library's handler: a flag, no restart
            sigaction(SIGTERM, &act, nullptr);
            HostCore host(card);
            if (!host.ok() || write(ready[1], "r", 1) != 1) _exit(1);
            const enyx_hw_register_description desc{uint64_t{CONFIG_CRC} * 4, 0, 32};
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            // Reads over and over, since a read can succeed while the daemon still answers, or
            // fail for another reason than the signal. Only EINTR counts; without it within 20
            // seconds the exit code is 3.
            while (Clock::now() < deadline) {
                uint64_t value = 0;
                if (enyx_hw_read(host.core(), &desc, &value) != 0 && errno == EINTR) _exit(0);
            }
            _exit(3);
        }
        // With the write end closed here, a waiter that dies early makes the read below return 0
        // and the test fail, where it would otherwise block.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(1, read(ready[0], &byte, 1));
        close(ready[0]);
        daemon.Signal(SIGSTOP);
        int waited = 0;
        const bool ended = WaitUntil(
            [&] {
                // Sent again on every poll, because a signal that arrives between two reads
                // interrupts nothing and is lost for this purpose.
                kill(waiter, SIGTERM);
                return waitpid(waiter, &waited, WNOHANG) == waiter;
            },
            20);
        if (!ended) {
            kill(waiter, SIGKILL);
            waitpid(waiter, &waited, 0);
        }
        EXPECT_TRUE(ended && WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << "status " << waited;
        EXPECT_TRUE(Says(ch3, std::string(kPollFailed) + "Connection timed out", 20)) << ch3.Log();
        // A timeout is not final for a channel: once the daemon runs again, channel 3 must receive
        // further quotes with no restart.
        daemon.Signal(SIGCONT);
        EXPECT_TRUE(KeepsReceiving(ch3, 50, 30));
    }
    {
        SCOPED_TRACE("the daemon stops on SIGINT with the holder still stopped; the channel reports it");
        daemon.Signal(SIGINT);
        ASSERT_TRUE(daemon.WaitExit(20));
        EXPECT_TRUE(daemon.ExitedWith(0)) << daemon.Describe();
        EXPECT_FALSE(SegmentExists(card));
        EXPECT_TRUE(Says(ch3, std::string(kPollFailed) + "No such device", 20)) << ch3.Log();
    }
    // Kept stopped until the daemon is gone, so that its stop is tested with the holder still in
    // place. Its exit status then tells whether the unlock was refused as expected.
    kill(holder, SIGCONT);
    ASSERT_TRUE(WaitUntil([&] { return waitpid(holder, &status, WNOHANG) == holder; }, 20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "holder status " << status;
    // A stopped process does not act on SIGTERM until it is continued, so this must come before
    // the loop that ends both channels.
    ch5.Signal(SIGCONT);
    for (Child* c : {&ch3, &ch5}) {
        EXPECT_TRUE(c->Running()) << c->Describe();
        c->Signal(SIGTERM);
        EXPECT_TRUE(c->WaitExit(20)) << c->name();
        EXPECT_TRUE(c->ExitedWith(0)) << c->Describe() << "\n" << c->Err();
    }
}

// A daemon killed and a new one started for the card under running
// channels: they stop receiving, say so in their log on their next polls,
// and end cleanly.
TEST_F(MultiProcessTest, ChannelsReportADaemonKilledAndReplacedUnderThem) {
    // Card 6 is also used by the test that kills a daemon while it writes; the namespace keeps the
    // two apart.
    UseOwnNamespace("replaced");
    const int card = m_card = 6;
    Child& first = StartDaemon(card, {"--rate", "2000"}, "first");
    ASSERT_TRUE(first.Running());
    Child& ch3 = StartDump(WriteConfig(card, 3), "channel3");
    Child& ch5 = StartDump(WriteConfig(card, 5), "channel5");
    for (Child* c : {&ch3, &ch5}) {
        ASSERT_TRUE(WaitUntil([&] { return c->Err().find("receiving") != std::string::npos; }, 20))
            << c->Err();
    }
    ASSERT_TRUE(LoadTestTable(card, 32, {3, 5}));
    ASSERT_TRUE(KeepsReceiving(ch3, 20, 30));
    ASSERT_TRUE(KeepsReceiving(ch5, 20, 30));
    // Loading the table attached this process to the first daemon; it lets go before that daemon
    // is killed and replaced.
    vexosim::ResetCards();

    first.Signal(SIGKILL);
    ASSERT_TRUE(first.WaitExit(10));
    Child& second = StartDaemon(card, {"--rate", "2000"}, "second");
    ASSERT_TRUE(second.Running());
    EXPECT_NE(std::string::npos, second.Out().find("replaced the stale segment")) << second.Out();
    for (Child* c : {&ch3, &ch5}) {
        SCOPED_TRACE(c->name());
        // The third of three messages for a lost card: "No such device" when the daemon is gone,
        // "Connection timed out" when it is silent, and "Stale file handle" when another has taken
        // its place. The channels do not move to the new daemon; they must be started again.
        EXPECT_TRUE(Says(*c, std::string(kPollFailed) + "Stale file handle", 20)) << c->Log();
        EXPECT_NE(std::string::npos, c->Err().find("vexo-card-sim pid " + std::to_string(first.pid()) +
                                                   " was replaced by pid " + std::to_string(second.pid())))
            << c->Err();
        EXPECT_TRUE(c->Running()) << c->Describe();
        // The channel has reported the loss by now, so its output must not grow for 300 ms even
        // though the second daemon is serving the same card.
        const off_t settled = c->OutSize();
        usleep(300000);
        EXPECT_EQ(settled, c->OutSize()) << "quotes from a card that no longer moves";
        c->Signal(SIGTERM);
        EXPECT_TRUE(c->WaitExit(20));
        EXPECT_TRUE(c->ExitedWith(0)) << c->Describe() << "\n" << c->Err();
    }
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.WaitExit(20));
    EXPECT_TRUE(second.ExitedWith(0)) << second.Describe();
    EXPECT_FALSE(SegmentExists(card));
}

}  // namespace
