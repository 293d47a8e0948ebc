// Recording files: what is written reads back, raw and compressed; a cut
// file reads to its last whole frame and says it was cut; another format
// version is refused; a full recording ring loses and counts, never waits;
// the replay's universe puts every recorded instrument at its row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/QuoteReplay.h"
#include "support/TestSupport.h"
#include "tools/recording/Recorder.h"
#include "tools/recording/RecordingFile.h"

namespace {

vexorec::HeaderInfo Header() {
    vexorec::HeaderInfo h;
    h.card = 3;
    h.channel = 7;
    h.config_fingerprint = 0xC0FFEE11u;
    h.flags = vexorec::kFlagSubscriptionKnown | vexorec::kFlagOptionsRecv;
    h.start_wall_ns = 1777000000123456789LL;
    h.host = "replay-host";
    h.text = {"config=/etc/vexo/channel7.ini", "insts=cu,au2602", "options=recv", "tool=test"};
    return h;
}

// A record with every byte meaningful, so that a shifted field shows.
vexorec::Frame MakeFrame(uint32_t i) {
    vexorec::Frame f;
    std::memset(&f, 0, sizeof f);
    f.recv_wall_ns = 1777000000000000000LL + int64_t{i} * 1000003;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&f.record);
    for (size_t b = 0; b < sizeof f.record; ++b) bytes[b] = static_cast<uint8_t>(i * 31 + b * 7 + 1);
    std::snprintf(f.record.inst_id, sizeof f.record.inst_id, "cu26%02u", i % 12);
    return f;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ExpectFrames(const std::vector<vexorec::Frame>& got, uint32_t count) {
    ASSERT_EQ(count, got.size());
    for (uint32_t i = 0; i < count; ++i) {
        const vexorec::Frame want = MakeFrame(i);
        ASSERT_EQ(0, std::memcmp(&want, &got[i], sizeof want)) << "frame " << i;
    }
}

TEST(RecordingFileTest, ReadsBackHeaderAndEveryFrameRawAndCompressed) {
    vexotest::TempDir dir;
    for (int level : {0, 1, 3, 19}) {
        SCOPED_TRACE("zstd level " + std::to_string(level));
        const std::string path = dir.File("day" + std::to_string(level) + ".vxr");
        vexorec::Writer w;
        std::string error;
        ASSERT_TRUE(w.Open(path, Header(), level, error)) << error;
        std::vector<vexorec::Frame> frames;
        for (uint32_t i = 0; i < 500; ++i) frames.push_back(MakeFrame(i));
        ASSERT_TRUE(w.Write(frames.data(), 200, error)) << error;
        ASSERT_TRUE(w.Flush(error)) << error;
        ASSERT_TRUE(w.Write(frames.data() + 200, 300, error)) << error;
        ASSERT_TRUE(w.Finish(42, 1777000009000000000LL, error)) << error;

        vexorec::Recording r;
        ASSERT_TRUE(vexorec::Read(path, r, error)) << error;
        EXPECT_EQ(level > 0, r.compressed);
        EXPECT_FALSE(r.cut);
        EXPECT_EQ(42u, r.dropped);
        EXPECT_EQ(1777000009000000000LL, r.end_wall_ns);
        const vexorec::HeaderInfo h = Header();
        EXPECT_EQ(vexorec::kFormatVersion, r.header.format_version);
        EXPECT_EQ(h.card, r.header.card);
        EXPECT_EQ(h.channel, r.header.channel);
        EXPECT_EQ(h.config_fingerprint, r.header.config_fingerprint);
        EXPECT_EQ(h.flags, r.header.flags);
        EXPECT_EQ(h.start_wall_ns, r.header.start_wall_ns);
        EXPECT_EQ(h.host, r.header.host);
        EXPECT_EQ(h.text, r.header.text);
        EXPECT_EQ("cu,au2602", r.header.Text("insts"));
        ExpectFrames(r.frames, 500);
    }
}

// What a crash leaves: the file as far as it was written, no end frame.
TEST(RecordingFileTest, CutFileReadsUpToItsLastWholeFrameAndSaysItWasCut) {
    vexotest::TempDir dir;
    std::string error;
    const std::string whole = dir.File("whole.vxr");
    {
        vexorec::Writer w;
        ASSERT_TRUE(w.Open(whole, Header(), 0, error)) << error;
        std::vector<vexorec::Frame> frames;
        for (uint32_t i = 0; i < 10; ++i) frames.push_back(MakeFrame(i));
        ASSERT_TRUE(w.Write(frames.data(), frames.size(), error));
        ASSERT_TRUE(w.Finish(0, 0, error));
    }
    const std::vector<uint8_t> bytes = FileBytes(whole);
    const size_t frameBytes = sizeof(vexorec::Frame);
    const size_t headerBytes = bytes.size() - 11 * frameBytes;
    struct Cut {
        const char* name;
        size_t keep;
        uint32_t frames;
        uint64_t partial;
    } cuts[] = {
        {"no end frame", bytes.size() - frameBytes, 10, 0},
        {"inside the end frame", bytes.size() - 5, 10, frameBytes - 5},
        {"inside frame 7", headerBytes + 7 * frameBytes + 100, 7, 100},
        {"just after the header", headerBytes, 0, 0},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("cut.vxr");
        WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(c.keep)));
        vexorec::Recording r;
        ASSERT_TRUE(vexorec::Read(path, r, error)) << error;
        EXPECT_TRUE(r.cut);
        EXPECT_EQ(c.partial, r.cut_bytes);
        ExpectFrames(r.frames, c.frames);
    }
    {
        SCOPED_TRACE("inside the header");
        const std::string path = dir.File("cut.vxr");
        WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
        vexorec::Recording r;
        EXPECT_FALSE(vexorec::Read(path, r, error));
        EXPECT_NE(std::string::npos, error.find("not a recording")) << error;
    }
    {
        // A compressed stream killed after a flush: everything flushed reads back.
        SCOPED_TRACE("compressed, killed after a flush");
        const std::string path = dir.File("cut.vxr.zst");
        vexorec::Writer w;
        ASSERT_TRUE(w.Open(path, Header(), 3, error)) << error;
        std::vector<vexorec::Frame> frames;
        for (uint32_t i = 0; i < 300; ++i) frames.push_back(MakeFrame(i));
        ASSERT_TRUE(w.Write(frames.data(), 250, error));
        ASSERT_TRUE(w.Flush(error));
        ASSERT_TRUE(w.Write(frames.data() + 250, 50, error));
        w.Close();
        vexorec::Recording r;
        ASSERT_TRUE(vexorec::Read(path, r, error)) << error;
        EXPECT_TRUE(r.compressed);
        EXPECT_TRUE(r.cut);
        ASSERT_GE(r.frames.size(), 250u);
        ExpectFrames(std::vector<vexorec::Frame>(r.frames.begin(), r.frames.begin() + 250), 250);
    }
}

TEST(RecordingFileTest, RefusesAnotherFormatVersion) {
    vexotest::TempDir dir;
    std::string error;
    const std::string path = dir.File("v2.vxr");
    vexorec::Writer w;
    ASSERT_TRUE(w.Open(path, Header(), 0, error));
    const vexorec::Frame f = MakeFrame(0);
    ASSERT_TRUE(w.Write(&f, 1, error));
    ASSERT_TRUE(w.Finish(0, 0, error));
    std::vector<uint8_t> bytes = FileBytes(path);
    bytes[offsetof(vexorec::FixedHeader, format_version)] = 2;
    WriteBytes(path, bytes);
    vexorec::Recording r;
    EXPECT_FALSE(vexorec::Read(path, r, error));
    EXPECT_NE(std::string::npos, error.find("format version 2, this reader knows 1 only")) << error;
}

TEST(RecorderTest, FullRingLosesAndCountsRecordsWithoutWaiting) {
    vexotest::TempDir dir;
    const std::string path = dir.File("ring.vxr");
    vexorec::Recorder recorder;
    std::string error;
    recorder.HoldWriterForTest(true);
    ASSERT_TRUE(recorder.Start(path, Header(), 0, 16, error)) << error;
    for (uint32_t i = 0; i < 100; ++i) recorder.Push(MakeFrame(i).record);
    EXPECT_EQ(84u, recorder.Dropped());
    recorder.HoldWriterForTest(false);
    ASSERT_TRUE(recorder.Stop(error)) << error;
    EXPECT_EQ(16u, recorder.Recorded());

    vexorec::Recording r;
    ASSERT_TRUE(vexorec::Read(path, r, error)) << error;
    EXPECT_FALSE(r.cut);
    EXPECT_EQ(84u, r.dropped);
    ASSERT_EQ(16u, r.frames.size());
    for (uint32_t i = 0; i < 16; ++i) {
        const vexorec::Frame want = MakeFrame(i);
        EXPECT_EQ(0, std::memcmp(&want.record, &r.frames[i].record, sizeof want.record)) << i;
        if (i > 0) {
            EXPECT_GE(r.frames[i].recv_wall_ns, r.frames[i - 1].recv_wall_ns);
        }
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), recorder.BytesOnDisk());
}

TEST(RecorderTest, UnwritableFileFailsTheStartWithItsName) {
    vexorec::Recorder recorder;
    std::string error;
    EXPECT_FALSE(recorder.Start("/nonexistent-dir/day.vxr", Header(), 0, 16, error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent-dir/day.vxr")) << error;
}

vexosim::TapeQuote Quote(uint16_t feed, uint32_t row, const char* id, int32_t last, int64_t at_ns) {
    vexosim::TapeQuote t;
    std::memset(&t.record, 0, sizeof t.record);
    t.at_ns = at_ns;
    t.record.type = feed;
    t.record.inst_no = row;
    std::snprintf(t.record.inst_id, sizeof t.record.inst_id, "%s", id);
    t.record.last_px = last;
    t.record.bid1_px = last - 10;
    t.record.bid1_vol = 5;
    t.record.ask1_px = last + 10;
    t.record.ask1_vol = 6;
    return t;
}

TEST(ReplayUniverseTest, PutsEachRecordedInstrumentAtItsRowWithLimitsHoldingItsPrices) {
    vexosim::QuoteTape tape;
    tape.quotes = {
        Quote(SHFE_2PS, 19, "cu2601", 7818000, 0),  Quote(INE_2PS, 3, "sc2602", 55000, 10),
        Quote(SHFE_2PS, 19, "cu2601", 9000000, 20),  // far above the built-in limits
        Quote(SHFE_2PS, 40, "zz9999", 1234, 30),     // not in the base universe
        Quote(SHFE_2PS, 19, "cu2699", 100, 40),      // a second id on a row: the first keeps it
    };
    vexosim::TapeQuote crossed = Quote(SHFE_2PS, 41, "zz9998", 5000, 50);
    crossed.record.bid1_px = 5100;  // above the ask: fails the price check
    tape.quotes.push_back(crossed);

    const vexosim::Universe base = vexosim::Universe::BuiltIn();
    const vexosim::Universe u = vexosim::ReplayUniverse(tape, base);
    ASSERT_EQ(4u, u.instruments.size());
    struct Row {
        EMDQPDataType feed;
        int32_t inst_no;
        const char* id;
        double first_last;
        double highest_seen;
    } rows[] = {{SHFE_2PS, 19, "cu2601", 78180.00, 90000.00},
                {SHFE_2PS, 40, "zz9999", 12.34, 12.44},
                {SHFE_2PS, 41, "zz9998", 50.00, 51.00},
                {INE_2PS, 3, "sc2602", 550.00, 550.10}};
    for (const Row& want : rows) {
        SCOPED_TRACE(want.id);
        const vexosim::Instrument* in = nullptr;
        for (const vexosim::Instrument& i : u.instruments) {
            if (i.inst_id == want.id) in = &i;
        }
        ASSERT_NE(nullptr, in);
        EXPECT_EQ(want.feed, in->feed);
        EXPECT_EQ(want.inst_no, in->inst_no);
        EXPECT_DOUBLE_EQ(want.first_last, in->last_price);
        EXPECT_LE(in->upper_limit_price, 10 * want.highest_seen);
        EXPECT_GE(in->upper_limit_price, want.highest_seen);
        EXPECT_LT(in->lower_limit_price, want.first_last);
    }
    for (const vexosim::Instrument& i : u.instruments) {
        if (i.inst_id == "zz9998") {
            EXPECT_EQ(0, i.bids[0].price) << "a book that fails the check is left out";
            EXPECT_EQ(0, i.asks[0].price);
        }
        if (i.inst_id == "cu2601") {
            // Static data comes from the base universe's instrument of that id.
            for (const vexosim::Instrument& b : base.instruments) {
                if (b.inst_id == "cu2601" && b.feed == SHFE_2PS) {
                    EXPECT_EQ(b.volume_multiple, i.volume_multiple);
                    EXPECT_EQ(b.price_tick, i.price_tick);
                }
            }
        }
    }
}

}  // namespace
