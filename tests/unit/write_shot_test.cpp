/*
 * Drives the shot writer through its public calls in a temporary working directory, then checks
 * the files and log text it leaves behind. The clock stands still at a fixed second, so a test can
 * work out the dated file names beforehand. The writer is one shared instance whose counts carry
 * over between tests, so expected names come from the current count plus one, read before the file
 * is opened. Each test opens a raw file, a pcap file or both, may write messages, and compares the
 * result byte for byte or by size.
 */
#include "public/write_shot/write_shot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/Clock.h"
#include "public/log/CommonLog.h"
#include "support/TestSupport.h"

namespace {

const int64_t kStartSeconds = 1777000000;

// Goes through the local-time conversion, so the expected names follow the machine's time zone.
// tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string FileStamp(int64_t seconds) {
    const struct tm t = vexo::LocalTime(static_cast<time_t>(seconds));
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Reads from the highest byte down, so 30 00 00 00 gives 48. The cast keeps a byte of 0x80 or more
// from being sign-extended over the upper bits. The caller must make sure that four bytes exist at
// the offset.
uint32_t Le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The values run 5, 42, 79 and so on, modulo 256. As 37 is odd, none repeats within 256 bytes, so
// a dropped, shifted or swapped byte shows up in a comparison.
std::vector<unsigned char> Message(size_t len) {
    std::vector<unsigned char> msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<unsigned char>(i * 37 + 5);
    return msg;
}

// The library holds the writer by const reference; the tests do too.
class WriteShotTest : public testing::Test {
  protected:
    void SetUp() override {
        vexo::SetClock(&m_clock);
        CCommonLog::GetInstance().ResetForTest();
        m_shot.CloseShotBinLog();
        m_shot.CloseShotPcapLog();
    }
    // The clock belongs to the fixture, so its pointer has to be withdrawn before the fixture is
    // destroyed.
    void TearDown() override {
        m_shot.CloseShotBinLog();
        m_shot.CloseShotPcapLog();
        CCommonLog::GetInstance().ResetForTest();
        vexo::SetClock(nullptr);
    }
    // Opens a new pair, hiding the log's output.
    void OpenPair() {
        // The capture must be ended even though its text is dropped: googletest allows one stdout
        // capture at a time, and tests start their own later.
        testing::internal::CaptureStdout();
        m_shot.CreateShotBinLog();
        m_shot.CreateShotPcapLog();
        testing::internal::GetCapturedStdout();
    }
    // Skips the 256-byte header and its newline; a file holding no more than that gives an empty
    // string. The name is relative, so the working directory must be the one the file was opened
    // in.
    std::string RawLines() {
        const std::string text = vexotest::ReadTextFile(m_shot.BinFileName());
        return text.size() > 257 ? text.substr(257) : "";
    }

    // Seconds become nanoseconds here. The order of the members matters: m_cwd needs the path of
    // m_dir, and is destroyed before it.
    vexo::VirtualClock m_clock{kStartSeconds * 1000000000LL};
    vexotest::TempDir m_dir;
    vexotest::ScopedChdir m_cwd{m_dir.path()};
    const CWriteShot& m_shot = CWriteShot::GetInstance();
};

TEST_F(WriteShotTest, EachPairIsNamedWithOpeningTimeAndNextCount) {
    // Both rounds see the same second, so only the count tells their names apart. The two counts
    // are followed separately and need not be equal.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int32_t bin = m_shot.GetBinShotCnt() + 1;
        const int32_t pcap = m_shot.GetPcapShotCnt() + 1;
        m_shot.CloseShotBinLog();
        m_shot.CloseShotPcapLog();
        OpenPair();
        EXPECT_EQ(m_shot.GetBinShotCnt(), bin);
        EXPECT_EQ(m_shot.GetPcapShotCnt(), pcap);
        const std::string stamp = FileStamp(kStartSeconds);
        EXPECT_EQ(m_shot.BinFileName(), "vexo_u50_dma_" + stamp + "_" + std::to_string(bin) + ".bin");
        EXPECT_EQ(m_shot.PcapFileName(), "vexo_u50_dma_" + stamp + "_" + std::to_string(pcap) + ".pcap");
        struct stat st;
        EXPECT_EQ(stat(m_dir.File(m_shot.BinFileName()).c_str(), &st), 0);
        EXPECT_EQ(stat(m_dir.File(m_shot.PcapFileName()).c_str(), &st), 0);
    }
}

TEST_F(WriteShotTest, RawFileStartsWithPaddedHeaderLine) {
    OpenPair();
    const std::string text = vexotest::ReadTextFile(m_shot.BinFileName());
    // Stops the test here on a wrong size, since the lookups below rely on all 257 bytes.
    ASSERT_EQ(text.size(), 257u);
    const std::string head = "***********Tcp shot start, " + FileStamp(kStartSeconds) + ", shot cnt is " +
                             std::to_string(m_shot.GetBinShotCnt()) + ".************";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The padding is worked out from the header's length, because a count with more digits leaves
    // fewer NULs.
    EXPECT_EQ(text.substr(head.size(), 256 - head.size()), std::string(256 - head.size(), '\0'));
    EXPECT_EQ(text[256], '\n');
}

TEST_F(WriteShotTest, ReportsWhetherRawFileOpened) {
    struct Case {
        bool blocked;
        const char* verdict;
    };
    // The count is read anew in each round. The directory is made and removed in both, but is the
    // working directory only in the blocked one.
    for (const Case& c : {Case{false, "is success."}, Case{true, "is fail."}}) {
        SCOPED_TRACE(c.verdict);
        m_shot.CloseShotBinLog();
        const std::string next = "vexo_u50_dma_" + FileStamp(kStartSeconds) + "_" +
                                 std::to_string(m_shot.GetBinShotCnt() + 1) + ".bin";
        // A working directory that no longer exists takes no new file.
        const std::string gone = m_dir.File("gone");
        ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
        {
            vexotest::ScopedChdir inGone(c.blocked ? gone : m_dir.path());
            ASSERT_EQ(rmdir(gone.c_str()), 0);
            testing::internal::CaptureStdout();
            m_shot.CreateShotBinLog();
            const std::string out = testing::internal::GetCapturedStdout();
            // A failed open is logged at the same level as a successful one, and once.
            EXPECT_EQ(vexotest::CountLines(out, "[I]"), 1);
            EXPECT_EQ(
                vexotest::CountLines(out, "[CreateShotBinLog]open dma file [" + next + "] " + c.verdict), 1)
                << out;
            // Lines written to a file that did not open are lost without harm.
            const unsigned char byte = 0xAB;
            m_shot.WriteShotBinLog(&byte, 1);
        }
    }
}

// Whatever lies at a capture's dated name is left alone; the capture goes to
// a new file of its own, and the log says which.
TEST_F(WriteShotTest, PlantedNamesAreNeverOpened) {
    // Advanced only where the canary is named, so a case's directory and canary share a number.
    int index = 0;
    for (const vexotest::PlantCase& c : vexotest::kPlants) {
        SCOPED_TRACE(c.name);
        // Making a link owned by another user takes root, so other users pass over this case
        // silently.
        if (c.plant == vexotest::Plant::OtherUsersLinkInStickyDir && geteuid() != 0) continue;
        const std::string dir = m_dir.File("case" + std::to_string(index));
        const std::string canary = m_dir.File("canary" + std::to_string(index++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        vexotest::ScopedChdir inDir(dir);
        // Both stems are fixed before the writer runs, because the plants must already lie at the
        // names it will try first.
        const std::string stem =
            "vexo_u50_dma_" + FileStamp(kStartSeconds) + "_" + std::to_string(m_shot.GetBinShotCnt() + 1);
        const std::string pcapStem =
            "vexo_u50_dma_" + FileStamp(kStartSeconds) + "_" + std::to_string(m_shot.GetPcapShotCnt() + 1);
        ASSERT_TRUE(vexotest::PlantAt(c.plant, dir + "/" + stem + ".bin", canary));
        ASSERT_TRUE(vexotest::PlantAt(c.plant, dir + "/" + pcapStem + ".pcap", canary + "p"));

        m_shot.CloseShotBinLog();
        m_shot.CloseShotPcapLog();
        testing::internal::CaptureStdout();
        m_shot.CreateShotBinLog();
        m_shot.CreateShotPcapLog();
        const std::vector<unsigned char> msg = Message(60);
        m_shot.WriteShotBinLog(msg.data(), msg.size());
        m_shot.WriteShotPcapLog(msg.data() + 12, msg.size() - 12);
        // Closing comes before the checks, so bytes still buffered have reached whichever file
        // they were meant for.
        m_shot.CloseShotBinLog();
        m_shot.CloseShotPcapLog();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_TRUE(vexotest::PlantUntouched(c.plant, stem + ".bin", canary));
        EXPECT_TRUE(vexotest::PlantUntouched(c.plant, pcapStem + ".pcap", canary + "p"));
        EXPECT_EQ(m_shot.BinFileName(), stem + "-1.bin");
        EXPECT_EQ(m_shot.PcapFileName(), pcapStem + "-1.pcap");
        // 60 bytes make 120 hex digits, 59 spaces and a newline, 180 in all. The pcap call skips
        // the first 12 bytes, leaving 48 after the 24-byte file header and 16-byte record header.
        EXPECT_EQ(vexotest::ReadTextFile(m_shot.BinFileName()).size(), 257u + 180u);
        EXPECT_EQ(vexotest::ReadTextFile(m_shot.PcapFileName()).size(), 24u + 16u + 48u);
        EXPECT_EQ(vexotest::CountLines(out, "[CreateShotBinLog]dma file [" + stem + ".bin] exists, [" + stem +
                                                "-1.bin] opened instead"),
                  1)
            << out;
        EXPECT_EQ(vexotest::CountLines(out, "[CreateShotPcapLog]dma file [" + pcapStem + ".pcap] exists, [" +
                                                pcapStem + "-1.pcap] opened instead"),
                  1)
            << out;
        EXPECT_EQ(
            vexotest::CountLines(out, "[CreateShotBinLog]open dma file [" + stem + "-1.bin] is success."), 1)
            << out;
    }
}

TEST_F(WriteShotTest, MessageBecomesHexLineAndFrameRecord) {
    OpenPair();
    const std::vector<unsigned char> msg = Message(60);
    m_shot.WriteShotBinLog(msg.data(), msg.size());
    m_shot.WriteShotPcapLog(msg.data() + 12, msg.size() - 12);
    // Only the pcap file is closed before reading; the raw line must be readable while its file is
    // still open.
    m_shot.CloseShotPcapLog();

    std::string expected;
    char hex[4];
    for (size_t i = 0; i < msg.size(); ++i) {
        snprintf(hex, sizeof(hex), i == 0 ? "%02x" : " %02x", msg[i]);
        expected += hex;
    }
    const std::string raw = RawLines();
    EXPECT_EQ(raw, expected + "\n");
    EXPECT_EQ(std::count(raw.begin(), raw.end(), ' '), 59);

    const std::string pcap = vexotest::ReadTextFile(m_shot.PcapFileName());
    ASSERT_EQ(pcap.size(), 24u + 16u + 48u);
    EXPECT_EQ(Le32(pcap, 24), static_cast<uint32_t>(kStartSeconds));
    // The clock stands at a whole second, so the fraction is zero. The two lengths that follow are
    // equal because nothing is cut off.
    EXPECT_EQ(Le32(pcap, 28), 0u);
    EXPECT_EQ(Le32(pcap, 32), 48u);
    EXPECT_EQ(Le32(pcap, 36), 48u);
    EXPECT_EQ(pcap.substr(40), std::string(msg.begin() + 12, msg.end()));
}

// With a null pointer and zero length, the raw file still gains a newline and the pcap file a
// 16-byte record header, so no message goes uncounted.
TEST_F(WriteShotTest, EmptyMessageGivesEmptyLineAndEmptyRecord) {
    OpenPair();
    m_shot.WriteShotBinLog(nullptr, 0);
    m_shot.WriteShotPcapLog(nullptr, 0);
    m_shot.CloseShotPcapLog();
    EXPECT_EQ(RawLines(), "\n");
    const std::string pcap = vexotest::ReadTextFile(m_shot.PcapFileName());
    ASSERT_EQ(pcap.size(), 24u + 16u);
    EXPECT_EQ(Le32(pcap, 32), 0u);
    EXPECT_EQ(Le32(pcap, 36), 0u);
}

TEST_F(WriteShotTest, PcapGlobalHeaderIsClassicLittleEndian) {
    OpenPair();
    m_shot.CloseShotPcapLog();
    const unsigned char expected[24] = {0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0, 0, 0,    0,
                                        0,    0,    0,    0,    0xFF, 0xFF, 0x00, 0x00, 1, 0, 0x00, 0x00};
    // The length is passed explicitly because the header contains zero bytes, which would end a C
    // string early.
    EXPECT_EQ(vexotest::ReadTextFile(m_shot.PcapFileName()),
              std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));
}

TEST_F(WriteShotTest, UnopenedPcapComplainsPerMessageWhileRawFileIsWritten) {
    testing::internal::CaptureStdout();
    // Opened before the directory change, so the raw file stays writable while the pcap open
    // fails.
    m_shot.CreateShotBinLog();
    testing::internal::GetCapturedStdout();
    const std::string next = "vexo_u50_dma_" + FileStamp(kStartSeconds) + "_" +
                             std::to_string(m_shot.GetPcapShotCnt() + 1) + ".pcap";
    const std::string gone = m_dir.File("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    std::string err;
    {
        vexotest::ScopedChdir inGone(gone);
        ASSERT_EQ(rmdir(gone.c_str()), 0);
        testing::internal::CaptureStderr();
        m_shot.CreateShotPcapLog();
        const std::vector<unsigned char> msg = Message(20);
        for (int i = 0; i < 3; ++i) {
            m_shot.WriteShotBinLog(msg.data(), msg.size());
            m_shot.WriteShotPcapLog(msg.data() + 12, msg.size() - 12);
        }
        err = testing::internal::GetCapturedStderr();
    }
    // Compares the whole text: one error for the open, then one complaint for each of the three
    // messages.
    EXPECT_EQ(err, "Error opening file " + next +
                       "\nPCAP file is not open.\nPCAP file is not open.\nPCAP file is not open.\n");
    // Read after the scope above has ended, since the relative name would not resolve in the
    // removed directory. The pattern is the first three bytes of Message, 5, 42 and 79, in hex.
    EXPECT_EQ(vexotest::CountLines(RawLines(), "05 2a 4f"), 3);
}

}  // namespace
