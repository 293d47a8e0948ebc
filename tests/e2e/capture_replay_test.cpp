// The capture files of the managing channel's bring-up, end to end: what a
// bring-up with dma_data_flag writes (one raw file and one pcap per bring-up),
// the pcap read back by tshark, and the pcap fed back as the snapshot, in
// process and through vexo-md-dump, filling the same tables as the original.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "interface/VexoShfeMdApi.h"
#include "public/log/CommonLog.h"
#include "public/write_shot/write_shot.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/CardChecks.h"
#include "support/TestSupport.h"

namespace {

using vexosim::Card;
using vexosim::Frame;
using vexotest::ConfigText;

const EMDQPDataType kFeeds[FEED_COUNT] = {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS};
// The static-information file is named by the date alone and lives in the
// shared /tmp, where these tests also run in parallel (ctest -j, other build
// trees): each process takes a day of its own, 09:30 UTC on a day from 2040 on,
// past the dates other tests use.
int64_t WallStartNs() {
    const int64_t firstDayAt0930 = 2208988800LL + 9 * 3600 + 30 * 60;  // 2040-01-01
    return (firstDayAt0930 + static_cast<int64_t>(getpid() % 30000) * 86400) * 1000000000LL;
}
const size_t kHeaderLineSize = 256;

struct ApiObject {
    CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
    ~ApiObject() { CVexoShfeMdApi::DestroyVexoShfeMdApi(api); }
    CVexoShfeMdApiImpl& impl() { return static_cast<CVexoShfeMdApiImpl&>(api); }
};

// ---- frames ------------------------------------------------------------------

vexosim::FeedEndpoint CardEndpoint(const vexosim::CardOptions& options, EMDQPDataType feed) {
    vexosim::FeedEndpoint endpoint = vexosim::DefaultEndpoint(feed);
    endpoint.server_port = options.snap_port[feed];
    endpoint.topic_id = options.topic_id[feed];
    endpoint.card_port = static_cast<uint16_t>(vexosim::kCardPortBase + vexosim::kCardPortStride * feed);
    return endpoint;
}

// The frames the simulated card sends for each feed's snapshot from its
// encoder: the universe's snapshot on the card's connection, closed by FIN+ACK.
std::map<EMDQPDataType, std::vector<Frame>> EncodedSnapshotFrames(const Card& card) {
    std::map<EMDQPDataType, std::vector<Frame>> frames;
    const vexosim::CardOptions options = card.Options();
    const vexosim::Universe universe = card.GetUniverse();
    for (EMDQPDataType feed : kFeeds) {
        frames[feed] =
            vexosim::BuildSnapshotFrames(universe, feed, CardEndpoint(options, feed), options.snapshot[feed]);
    }
    return frames;
}

uint16_t TcpDstPort(const Frame& frame) {
    if (frame.size() < 14 + 20) return 0;
    const size_t tcp = 14 + (frame[14] & 0x0Fu) * 4u;
    return frame.size() < tcp + 4 ? 0 : static_cast<uint16_t>(frame[tcp + 2] << 8 | frame[tcp + 3]);
}

uint32_t TcpSeq(const Frame& frame) {
    const size_t tcp = 14 + (frame[14] & 0x0Fu) * 4u;
    if (frame.size() < tcp + 8) return 0;
    return static_cast<uint32_t>(frame[tcp + 4]) << 24 | static_cast<uint32_t>(frame[tcp + 5]) << 16 |
           static_cast<uint32_t>(frame[tcp + 6]) << 8 | frame[tcp + 7];
}

// Bytes of TCP payload an IPv4 frame carries; 0 for anything else.
size_t TcpPayloadLen(const Frame& frame) {
    if (frame.size() < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00) return 0;
    const size_t ipLen = (frame[14] & 0x0Fu) * 4u;
    const size_t total = static_cast<size_t>(frame[16] << 8 | frame[17]);
    if (frame.size() < 14 + ipLen + 13 || total > frame.size() - 14) return 0;
    const size_t tcpLen = (frame[14 + ipLen + 12] >> 4) * 4u;
    return total > ipLen + tcpLen ? total - ipLen - tcpLen : 0;
}

// ---- capture files ---------------------------------------------------------------

std::string ReadBytes(const std::string& path) { return vexotest::ReadTextFile(path); }

// The one file of the directory named vexo_u50_dma_<date>_<time>_<count><ext>.
std::string ShotFile(const std::string& dir, int32_t count, const std::string& ext) {
    const std::string suffix = "_" + std::to_string(count) + ext;
    std::string found;
    int matches = 0;
    for (const std::string& name : vexotest::ListDir(dir)) {
        // vexo_u50_dma_ + YYYYMMDD_HHMMSS
        if (name.rfind("vexo_u50_dma_", 0) == 0 && name.size() == 13 + 15 + suffix.size() &&
            name.compare(28, std::string::npos, suffix) == 0) {
            found = dir + "/" + name;
            ++matches;
        }
    }
    EXPECT_EQ(1, matches) << "files ending in " << suffix;
    return found;
}

// Checks a raw capture file's header line and the form of every message line,
// and returns the messages' bytes.
std::vector<std::vector<uint8_t>> ReadRawCapture(const std::string& path, int32_t count) {
    std::vector<std::vector<uint8_t>> messages;
    const std::string text = ReadBytes(path);
    const std::string base = path.substr(path.rfind('/') + 1);
    std::string header = "***********Tcp shot start, " + base.substr(13, 15) + ", shot cnt is " +
                         std::to_string(count) + ".************";
    header.resize(kHeaderLineSize, '\0');
    header.push_back('\n');
    EXPECT_EQ(header, text.substr(0, header.size()));
    if (text.size() < header.size()) return messages;

    size_t at = header.size();
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line " << messages.size() + 1 << " has no newline";
            break;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        SCOPED_TRACE("message line " + std::to_string(messages.size() + 1));
        // Two lower-case hex digits per byte, single blanks, nothing after the last.
        std::vector<uint8_t> bytes;
        bool wellFormed = line.size() % 3 == 2;
        for (size_t i = 0; wellFormed && i < line.size(); ++i) {
            const char c = line[i];
            wellFormed = i % 3 == 2 ? c == ' ' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }
        EXPECT_TRUE(wellFormed) << line.substr(0, 80);
        for (size_t i = 0; wellFormed && i < line.size(); i += 3) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        }
        messages.push_back(bytes);
    }
    return messages;
}

std::vector<Frame> ReadPcapFrames(const std::string& path) {
    std::vector<Frame> frames;
    std::string error;
    EXPECT_TRUE(vexosim::ReadPcap(path, frames, error)) << error;
    return frames;
}

// The checks every capture pair of a bring-up passes: the pcap's global header,
// one record per raw line holding the frame part of that line's message, and
// the frames those the simulated card sent, each feed's in order and complete.
// Returns the number of records.
size_t ExpectCapturePair(const std::string& dir, int32_t count,
                         const std::map<EMDQPDataType, std::vector<Frame>>& served,
                         const vexosim::CardOptions& options) {
    SCOPED_TRACE("capture pair " + std::to_string(count));
    const std::vector<std::vector<uint8_t>> messages = ReadRawCapture(ShotFile(dir, count, ".bin"), count);
    const std::string pcapPath = ShotFile(dir, count, ".pcap");
    const std::string pcap = ReadBytes(pcapPath);
    const uint8_t globalHeader[24] = {0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0,    0, 0, 0,
                                      0,    0,    0,    0,    0xFF, 0xFF, 0x00, 0x00, 0x01, 0, 0, 0};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(globalHeader), sizeof globalHeader),
              pcap.substr(0, 24));

    const std::vector<Frame> frames = ReadPcapFrames(pcapPath);
    EXPECT_EQ(messages.size(), frames.size());
    for (size_t i = 0; i < messages.size() && i < frames.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        const std::vector<uint8_t>& msg = messages[i];
        if (msg.size() < DMA_TCP_FRAME_OFFSET) {
            ADD_FAILURE() << "shorter than the envelope";
            continue;
        }
        uint32_t type = 0;
        uint32_t len = 0;
        memcpy(&type, msg.data(), 4);
        memcpy(&len, msg.data() + 4, 4);
        EXPECT_EQ(static_cast<uint32_t>(DMA_TCP), type);
        EXPECT_EQ(msg.size(), len);
        EXPECT_TRUE(
            std::equal(msg.begin() + DMA_TCP_FRAME_OFFSET, msg.end(), frames[i].begin(), frames[i].end()));
    }

    // Per connection, the captured frames are the feed's frames in order, up
    // to the one that completed the snapshot: at most a closing FIN+ACK is missing.
    std::map<uint16_t, std::vector<Frame>> byPort;
    for (const Frame& frame : frames) byPort[TcpDstPort(frame)].push_back(frame);
    size_t matched = 0;
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        SCOPED_TRACE(vexosim::FeedName(feed));
        const std::vector<Frame>& sent = served.at(feed);
        const std::vector<Frame>& got = byPort[CardEndpoint(options, feed).card_port];
        EXPECT_GE(got.size() + 1, sent.size());
        EXPECT_LE(got.size(), sent.size());
        for (size_t i = 0; i < got.size() && i < sent.size(); ++i) {
            if (got[i] != sent[i]) {
                ADD_FAILURE() << "frame " << i << " differs from the one the card sent";
                break;
            }
        }
        matched += got.size();
    }
    EXPECT_EQ(frames.size(), matched) << "frames of other connections in the capture";
    return frames.size();
}

// ---- static-information file ---------------------------------------------------

// The file the last bring-up of `log` wrote into `dir`: named by the local date
// and half of the day, taken from the subscription line that follows the writing.
std::string StaticInfoFileFromLog(const std::string& log, const std::string& dir = "/tmp") {
    const std::string marker = "[_VexoSubDmaUp]channel0 subscribe start...";
    const size_t hit = log.rfind(marker);
    if (hit == std::string::npos) return std::string();
    const size_t lineStart = log.rfind('\n', hit) == std::string::npos ? 0 : log.rfind('\n', hit) + 1;
    const size_t stamp = log.find("] [", lineStart);
    int date = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (stamp == std::string::npos ||
        sscanf(log.c_str() + stamp, "] [%8d][%2d:%2d:%2d]", &date, &hour, &minute, &second) != 4) {
        return std::string();
    }
    return dir + "/.shfe_" + std::to_string(date) + (hour <= 16 ? "_am" : "_pm");
}

std::string LogOf(const std::string& dir) {
    std::string text;
    for (const std::string& name : vexotest::ListDir(dir)) {
        if (name.rfind("vexo_u50_", 0) == 0 && name.rfind("vexo_u50_dma_", 0) != 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0) {
            text += vexotest::ReadTextFile(dir + "/" + name);
        }
    }
    return text;
}

// The first line where two texts part, for a failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::istringstream ia(a);
    std::istringstream ib(b);
    std::string la;
    std::string lb;
    for (int line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(ia, la));
        const bool moreB = static_cast<bool>(std::getline(ib, lb));
        if (!moreA && !moreB) return "no difference";
        if (!moreA || !moreB || la != lb) {
            return "line " + std::to_string(line) + ": '" + (moreA ? la : "<end>") + "' / '" +
                   (moreB ? lb : "<end>") + "'";
        }
    }
}

// ---- child processes ------------------------------------------------------------

struct ChildResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Runs a program in `dir` and collects its output; killed if it outlives `seconds`.
ChildResult RunBounded(const std::vector<std::string>& args, const std::string& dir, int seconds) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // end of output: the child has closed it (exited)
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // After EOF the child exits at once; a kill ends it too.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

int CountLinesStartingWith(const std::string& text, const std::string& prefix) {
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        at = end + 1;
    }
    return n;
}

// ---- the fixture -------------------------------------------------------------------

// What the first bring-up of a test left behind.
struct OriginalBringUp {
    std::string pcap;
    size_t records = 0;
    uint64_t messagesSent = 0;  // DMA messages the card handed over during the bring-up
    std::unique_ptr<U50InstTable> tables{new U50InstTable()};
    U50InstCount counts{};
    uint32_t shfeInstCnt = 0;
    uint32_t ineInstCnt = 0;
    std::string staticInfo;
};

class CaptureReplayTest : public ::testing::Test {
  protected:
    CaptureReplayTest() : m_clockScope(WallStartNs()) {}

    void SetUp() override {
        CCommonLog::GetInstance().ResetForTest();
        m_card = &vexosim::GetCard(0);
        vexosim::CardOptions options;
        options.quote_rate = 20000;
        // No memory-ready notice: every message the card hands over during a
        // bring-up is then a snapshot frame.
        options.send_hbm2_event = false;
        m_card->Configure(options);
        m_card->PowerCycle();
        m_card->SetUniverse(vexosim::Universe::BuiltIn());
        m_served = EncodedSnapshotFrames(*m_card);
    }

    void TearDown() override {
        EXPECT_TRUE(vexotest::NoAccessViolations(*m_card));
        for (EMDQPDataType feed : kFeeds) m_card->ClearReplayFrames(feed);
        CWriteShot::GetInstance().CloseShotBinLog();
        CWriteShot::GetInstance().CloseShotPcapLog();
        for (const std::string& path : m_staticInfoFiles) (void)unlink(path.c_str());
        CCommonLog::GetInstance().ResetForTest();
    }

    ConfigText Config(bool capture) const {
        ConfigText config;
        config.Set("device", "xilinx0:0")
            .Set("log_level", "7")
            .Set("log_path", m_dir.path())
            .Set("cpucore", "-1")
            .Set("shfe2ps", "enabled")
            .Set("ine2ps", "enabled")
            .Set("shfe2ps_ip_a", "239.3.42.71:21000")
            .Set("shfe2ps_ip_b", "239.4.42.72:21000")
            .Set("ine2ps_ip_a", "239.3.52.71:25000")
            .Set("ine2ps_ip_b", "239.4.52.72:25000")
            .UsableRoute()
            .Set("wait_snap_timeout", "10")
            .Set("init_tcpcnt", "1")
            .Set("dma_data_flag", capture ? "1" : "0");
        config.Channel(0, "all", true);
        return config;
    }

    std::string WriteConfig(const ConfigText& config, const std::string& name) const {
        const std::string path = m_dir.File(name);
        EXPECT_TRUE(vexotest::WriteTextFile(path, config.Text()));
        return path;
    }

    // The static-information file the last bring-up wrote, remembered for removal.
    std::string StaticInfoOfLastBringUp() {
        const std::string path = StaticInfoFileFromLog(LogOf(m_dir.path()));
        EXPECT_FALSE(path.empty()) << "no subscription line in the log";
        if (path.empty()) return std::string();
        m_staticInfoFiles.push_back(path);
        return vexotest::ReadTextFile(path);
    }

    void Keep(ApiObject& object, OriginalBringUp& out) {
        CVexoShfeMdApiImpl& impl = object.impl();
        memcpy(static_cast<void*>(out.tables.get()), &impl.m_u50InstTable, sizeof(U50InstTable));
        out.counts = impl.m_u50InstCount;
        out.shfeInstCnt = m_card->Reg(SHFE_INST_CNT);
        out.ineInstCnt = m_card->Reg(INE_INST_CNT);
        out.staticInfo = StaticInfoOfLastBringUp();
    }

    // A managing-channel bring-up with capture on, run in the test directory.
    // The object is left up; the capture files stay open.
    void BringUp(ApiObject& object, OriginalBringUp& out) {
        const std::string config = WriteConfig(Config(true), "capture.ini");
        const uint64_t sentBefore = m_card->MessagesSent(0);
        vexotest::ScopedChdir inDir(m_dir.path());
        ASSERT_EQ(0, object.api.VexoStart(config.c_str()));
        out.messagesSent = m_card->MessagesSent(0) - sentBefore;
        out.pcap = CWriteShot::GetInstance().PcapFileName();
        Keep(object, out);
    }

    // One bring-up whose capture is closed and can be read.
    void OriginalWithClosedCapture(OriginalBringUp& out) {
        ApiObject object;
        ASSERT_NO_FATAL_FAILURE(BringUp(object, out));
        CWriteShot::GetInstance().CloseShotPcapLog();
        out.pcap = m_dir.File(out.pcap);
        out.records = ReadPcapFrames(out.pcap).size();
        ASSERT_GT(out.records, 0u);
    }

    void ExpectSameTables(const OriginalBringUp& a, const OriginalBringUp& b) {
        EXPECT_EQ(a.shfeInstCnt, b.shfeInstCnt);
        EXPECT_EQ(a.ineInstCnt, b.ineInstCnt);
        EXPECT_EQ(0, memcmp(&a.counts, &b.counts, sizeof a.counts));
        struct Table {
            const char* name;
            const SInstTableType* a;
            const SInstTableType* b;
            size_t rows;
        };
        const Table tables[] = {
            {"shfe2ps", a.tables->shfe2psInstTable, b.tables->shfe2psInstTable, SHFE_MAX_CNT},
            {"shfe4ps", a.tables->shfe4psInstTable, b.tables->shfe4psInstTable, SHFE_MAX_CNT},
            {"ine2ps", a.tables->ine2psInstTable, b.tables->ine2psInstTable, INE_MAX_CNT},
            {"ine4ps", a.tables->ine4psInstTable, b.tables->ine4psInstTable, INE_MAX_CNT},
        };
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name);
            for (size_t row = 0; row < t.rows; ++row) {
                if (memcmp(&t.a[row], &t.b[row], sizeof(SInstTableType)) != 0) {
                    ADD_FAILURE() << "row " << row << " differs ("
                                  << std::string(t.a[row].inst_id, 16).c_str() << " / "
                                  << std::string(t.b[row].inst_id, 16).c_str() << ")";
                    break;
                }
            }
        }
    }

    vexotest::TempDir m_dir;
    vexotest::VirtualClockScope m_clockScope;
    Card* m_card = nullptr;
    std::map<EMDQPDataType, std::vector<Frame>> m_served;
    std::vector<std::string> m_staticInfoFiles;
};

// ---- tests ---------------------------------------------------------------------------

TEST_F(CaptureReplayTest, EachBringUpWritesItsOwnCapturePairOfEveryHandledMessage) {
    const int32_t first = CWriteShot::GetInstance().GetBinShotCnt() + 1;  // 1 in a fresh process
    ApiObject object;
    OriginalBringUp original;
    ASSERT_NO_FATAL_FAILURE(BringUp(object, original));
    EXPECT_EQ(first, CWriteShot::GetInstance().GetPcapShotCnt());

    // An event on the managing channel: the next receive call brings the card up again.
    m_card->RaiseEvent(0x80, 0, 0, 0);
    {
        vexotest::ScopedChdir inDir(m_dir.path());
        VexoShfeMdType record;
        for (int i = 0; i < 1000000 && CWriteShot::GetInstance().GetBinShotCnt() < first + 1; ++i) {
            ASSERT_GE(object.api.VexoRecv(record), 0);
        }
    }
    ASSERT_EQ(first + 1, CWriteShot::GetInstance().GetBinShotCnt());
    EXPECT_TRUE(object.impl().m_isAllInitFinished);
    // The second bring-up closed the first pcap; the second stays open until closed.
    CWriteShot::GetInstance().CloseShotPcapLog();

    const vexosim::CardOptions options = m_card->Options();
    const size_t records = ExpectCapturePair(m_dir.path(), first, m_served, options);
    EXPECT_EQ(original.messagesSent, records) << "records against the messages the card handed over";
    EXPECT_EQ(records, ExpectCapturePair(m_dir.path(), first + 1, m_served, options));
}

TEST_F(CaptureReplayTest, TsharkReadsCaptureWithValidChecksumsAndNoExpertErrors) {
    const char* const tshark = "/usr/bin/tshark";
    if (access(tshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
    OriginalBringUp original;
    ASSERT_NO_FATAL_FAILURE(OriginalWithClosedCapture(original));

    // The same capture with one payload byte changed: proves the checks are on.
    std::vector<Frame> frames = ReadPcapFrames(original.pcap);
    ASSERT_GT(frames[0].size(), 60u);
    frames[0][60] ^= 0x5A;
    const std::string corrupted = m_dir.File("corrupted.pcap");
    std::string error;
    ASSERT_TRUE(vexosim::WritePcap(corrupted, frames, error)) << error;

    struct Case {
        const char* name;
        std::string path;
        bool checksumErrors;
    };
    const Case cases[] = {{"capture", original.pcap, false}, {"corrupted copy", corrupted, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult expert = RunBounded({tshark, "-r", c.path, "-o", "tcp.check_checksum:TRUE", "-o",
                                               "ip.check_checksum:TRUE", "-z", "expert", "-q"},
                                              m_dir.path(), 120);
        ASSERT_TRUE(expert.started);
        ASSERT_FALSE(expert.timedOut);
        EXPECT_EQ(0, expert.exitCode) << expert.output;
        EXPECT_EQ(c.checksumErrors, expert.output.find("Errors (") != std::string::npos) << expert.output;
        EXPECT_EQ(c.checksumErrors, expert.output.find(" Checksum ") != std::string::npos) << expert.output;

        // One line per frame: its number and both checksum verdicts (1: good).
        const ChildResult plain = RunBounded(
            {tshark, "-r", c.path, "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE", "-T",
             "fields", "-e", "frame.number", "-e", "tcp.checksum.status", "-e", "ip.checksum.status"},
            m_dir.path(), 120);
        ASSERT_FALSE(plain.timedOut);
        EXPECT_EQ(0, plain.exitCode);
        int numbered = 0;
        int good = 0;
        std::istringstream lines(plain.output);
        std::string line;
        while (std::getline(lines, line)) {
            int number = 0;
            int tcpStatus = -1;
            int ipStatus = -1;
            if (sscanf(line.c_str(), "%d\t%d\t%d", &number, &tcpStatus, &ipStatus) != 3) continue;
            ++numbered;
            if (tcpStatus == 1 && ipStatus == 1) ++good;
        }
        EXPECT_EQ(static_cast<int>(original.records), numbered);
        EXPECT_EQ(static_cast<int>(original.records) - (c.checksumErrors ? 1 : 0), good);
    }
}

TEST_F(CaptureReplayTest, ReplayedCaptureFillsTheSameTables) {
    OriginalBringUp original;
    ASSERT_NO_FATAL_FAILURE(OriginalWithClosedCapture(original));
    const std::vector<Frame> captured = ReadPcapFrames(original.pcap);

    // Only the capture is sent, all of it as one feed's frames.
    m_card->PowerCycle();
    for (EMDQPDataType feed : kFeeds) m_card->SetReplayFrames(feed, {});
    m_card->SetReplayFrames(SHFE_2PS, captured);
    ApiObject object;
    OriginalBringUp replayed;
    ASSERT_NO_FATAL_FAILURE(BringUp(object, replayed));
    EXPECT_GT(original.shfeInstCnt, 0u);
    EXPECT_GT(original.ineInstCnt, 0u);
    ExpectSameTables(original, replayed);
    EXPECT_TRUE(original.staticInfo == replayed.staticInfo)
        << FirstDifference(original.staticInfo, replayed.staticInfo);
    EXPECT_GT(CountLinesStartingWith(replayed.staticInfo, "0,"), 1);  // SHFE and INE rows

    // The replayed bring-up took the whole capture, and nothing else.
    CWriteShot::GetInstance().CloseShotPcapLog();
    EXPECT_TRUE(captured == ReadPcapFrames(m_dir.File(replayed.pcap)));
}

// A snapshot server that sends nothing after its last message (no FIN, no
// ACK, no keep-alive): the bring-up still completes, once, with the same tables.
TEST_F(CaptureReplayTest, CaptureCutAfterItsLastDataSegmentStillBringsTheCardUp) {
    OriginalBringUp original;
    ASSERT_NO_FATAL_FAILURE(OriginalWithClosedCapture(original));
    std::vector<Frame> cut = ReadPcapFrames(original.pcap);
    while (!cut.empty() && TcpPayloadLen(cut.back()) == 0) cut.pop_back();
    ASSERT_LT(cut.size(), original.records) << "the capture ends in a data segment already";

    m_card->PowerCycle();
    for (EMDQPDataType feed : kFeeds) m_card->SetReplayFrames(feed, {});
    m_card->SetReplayFrames(SHFE_2PS, cut);
    m_card->RecordAccesses(true);
    ApiObject object;
    OriginalBringUp replayed;
    ASSERT_NO_FATAL_FAILURE(BringUp(object, replayed));
    const std::vector<Card::RegAccess> accesses = m_card->Accesses();
    m_card->RecordAccesses(false);
    m_card->ClearAccesses();
    ExpectSameTables(original, replayed);
    EXPECT_TRUE(original.staticInfo == replayed.staticInfo)
        << FirstDifference(original.staticInfo, replayed.staticInfo);
    // The completion step ran once: one close of the snapshot phase.
    size_t closes = 0;
    for (const Card::RegAccess& a : accesses) {
        if (a.write && a.reg == GLOBAL_DMA_DIRECT && a.value == 0) ++closes;
    }
    EXPECT_EQ(1u, closes);
    const std::string log = LogOf(m_dir.path());
    EXPECT_EQ(0, vexotest::CountLines(log, "u50 Init time out"));
    EXPECT_EQ(2, vexotest::CountLines(log, "tcp init finished, start listening udp data"));  // both bring-ups
    CWriteShot::GetInstance().CloseShotPcapLog();
    EXPECT_TRUE(cut == ReadPcapFrames(m_dir.File(replayed.pcap)));
}

// A server that resets its connection right after its last message: the
// completed snapshot stands and only that connection ends, whether the reset
// comes in the poll of the last message or in one of its own.
TEST_F(CaptureReplayTest, CaptureEndingInAResetAfterItsLastDataSegmentStillBringsTheCardUp) {
    OriginalBringUp original;
    ASSERT_NO_FATAL_FAILURE(OriginalWithClosedCapture(original));
    std::vector<Frame> frames = ReadPcapFrames(original.pcap);
    while (!frames.empty() && TcpPayloadLen(frames.back()) == 0) frames.pop_back();
    ASSERT_FALSE(frames.empty());
    const Frame last = frames.back();
    const vexosim::CardOptions options = m_card->Options();
    const EMDQPDataType* lastFeed = std::find_if(std::begin(kFeeds), std::end(kFeeds), [&](EMDQPDataType f) {
        return CardEndpoint(options, f).card_port == TcpDstPort(last);
    });
    ASSERT_NE(std::end(kFeeds), lastFeed);
    frames.push_back(vexosim::MakeRstAck(CardEndpoint(options, *lastFeed),
                                         TcpSeq(last) + static_cast<uint32_t>(TcpPayloadLen(last))));
    const std::string resetLine = "rst msg, Session closed dstport:" + std::to_string(TcpDstPort(last));

    for (const int batch : {1, 16}) {
        SCOPED_TRACE("poll batch " + std::to_string(batch));
        m_card->PowerCycle();
        m_card->SetPollBatch(batch);
        for (EMDQPDataType feed : kFeeds) m_card->SetReplayFrames(feed, {});
        m_card->SetReplayFrames(SHFE_2PS, frames);
        const std::string logBefore = LogOf(m_dir.path());
        ApiObject object;
        OriginalBringUp replayed;
        ASSERT_NO_FATAL_FAILURE(BringUp(object, replayed));
        ExpectSameTables(original, replayed);
        const std::string log = LogOf(m_dir.path()).substr(logBefore.size());
        EXPECT_EQ(1, vexotest::CountLines(log, resetLine)) << "the reset reached the snapshot handler";
        EXPECT_EQ(0, vexotest::CountLines(log, "u50 Init time out"));
        EXPECT_EQ(1, vexotest::CountLines(log, "tcp init finished, start listening udp data"));
    }
    m_card->SetPollBatch(options.poll_batch);
}

TEST_F(CaptureReplayTest, DumpToolBringsCardUpFromCaptureAndPrintsQuotes) {
    const std::string tool = VEXO_BINARY_DIR "/vexo-md-dump";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-md-dump target first: " << tool;
    OriginalBringUp original;
    ASSERT_NO_FATAL_FAILURE(OriginalWithClosedCapture(original));

    // The tool's process has a card of its own, on the real clock.
    vexotest::TempDir toolDir;
    ConfigText config = Config(false);
    config.Set("log_path", toolDir.path()).Set("contract_index_path", toolDir.path());
    const std::string configPath = toolDir.File("manager.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(configPath, config.Text()));

    const ChildResult run = RunBounded({tool, "--sim-replay", original.pcap, "--count", "5", configPath},
                                       toolDir.path(), 90 * vexotest::kSlowdown);
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << run.output.substr(run.output.size() > 4000 ? run.output.size() - 4000 : 0);
    EXPECT_EQ(0, run.exitCode);
    // "#<inst_no> <inst_id> ...": instruments of the snapshot.
    int quotes = 0;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned instNo = 0;
        char instId[32] = {};
        if (sscanf(line.c_str(), "#%u %31s", &instNo, instId) != 2) continue;
        ++quotes;
        EXPECT_NE(std::string::npos, original.staticInfo.find("," + std::string(instId) + ",")) << line;
    }
    EXPECT_EQ(5, quotes);
    EXPECT_NE(std::string::npos, run.output.find("vexo-md-dump: 5 quotes"));

    const std::string toolLog = LogOf(toolDir.path());
    EXPECT_EQ(1, vexotest::CountLines(toolLog, "tcp init finished, start listening udp data"));
    // The tool's file names the directory it writes its static-information file into.
    const std::string staticInfoPath = StaticInfoFileFromLog(toolLog, toolDir.path());
    ASSERT_FALSE(staticInfoPath.empty()) << "no subscription line in the tool's log";
    const std::string written = vexotest::ReadTextFile(staticInfoPath);
    EXPECT_TRUE(original.staticInfo == written) << FirstDifference(original.staticInfo, written);
}

}  // namespace
