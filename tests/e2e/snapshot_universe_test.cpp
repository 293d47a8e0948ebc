// A whole two-feed snapshot (shfe2ps and ine2ps of the built-in universe),
// encoded and segmented by the exchange emulator with one fault of its plan
// at a time, fed through _TcpHandler; every row of the instrument tables is
// then checked against the universe it was encoded from, and the rows the
// completion step wrote to the card against the host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/Exchange.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/CardChecks.h"
#include "support/ApiSupport.h"
#include "support/TestSupport.h"
#include "support/UniverseRows.h"

namespace {

using vexotest::Api;
using vexotest::ExpectedRow;
using vexotest::RowId;

using vexosim::Frame;
using vexosim::ToHundredths;
using vexosim::ToHundredths64;

// Each entry of kFaults pairs a fault plan with the end state expected from it. The test encodes
// both feeds under that plan, wraps each frame as a DMA message, passes the frames to the API's
// static handler in turn, and picks its checks by the expected outcome. The tables, masks and
// counts are read straight from the API object, while the card and the log show what was written
// outside it. Card, register access and logger are shared by the whole process, so the fixture
// resets the card and the logger before the API object is created.
const EMDQPDataType kFeeds[] = {SHFE_2PS, INE_2PS};

// The register access is process-wide and opened once: opening it again
// would not release the previous mapping.
void OpenRegisterAccess() {
    // The initialiser of a function-local static runs on the first call; later calls compare the
    // stored result again, so a failed opening is reported in every case that follows.
    static const int32_t rc = CDrvRegEnyx::GetInstance().Init(0, CORE_ID);
    ASSERT_EQ(0, rc);
}

// Puts a 12-byte header before the frame: the type at offset 0, the length at offset 4, and zeros
// at offsets 8 to 11. The length counts the header too, so a 60-byte frame gives a 72-byte message
// whose length field is 72.
std::vector<uint8_t> Dma(const Frame& f) {
    std::vector<uint8_t> m(12 + f.size(), 0);
    const uint32_t type = DMA_TCP;
    const uint32_t len = static_cast<uint32_t>(m.size());
    memcpy(&m[0], &type, 4);
    memcpy(&m[4], &len, 4);
    memcpy(&m[12], f.data(), f.size());
    return m;
}

void FeedFrame(CVexoShfeMdApiImpl& api, const Frame& f) {
    const std::vector<uint8_t> m = Dma(f);
    // This block has exactly the message's size, without the spare capacity a vector may have, so
    // a memory checker can report a read past the end. It is freed when the function returns, so
    // the handler has to copy whatever it wants to keep.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size()]);
    memcpy(exact.get(), m.data(), m.size());
    CVexoShfeMdApiImpl::_TcpHandler(exact.get(), static_cast<unsigned int>(m.size()), &api);
}

// Checks every row of the feed's table: the universe's instruments at their
// numbers, every other row zero, and the count. Books in `crossed` were
// altered by the encoder and are compared without their asks.
void ExpectTableMatchesUniverse(CVexoShfeMdApiImpl& api, const vexosim::Universe& universe,
                                EMDQPDataType feed, const std::set<std::string>& crossed) {
    const int32_t rows = feed == SHFE_2PS || feed == SHFE_4PS ? SHFE_MAX_CNT : INE_MAX_CNT;
    std::vector<const vexosim::Instrument*> byRow(static_cast<size_t>(rows), nullptr);
    // Starting at -1 makes the expected count 0 for a feed without instruments.
    int32_t highest = -1;
    for (const vexosim::Instrument* in : universe.ForFeed(feed)) {
        byRow[static_cast<size_t>(in->inst_no)] = in;
        highest = std::max(highest, in->inst_no);
    }
    // The count is the highest number plus one, not the number of instruments: numbers 0, 1 and 4
    // give a count of 5, and rows 2 and 3 must be zero.
    EXPECT_EQ(static_cast<uint64_t>(highest + 1), api.FeedCount(feed));
    const SInstTableType* table = api.FeedTable(feed);
    SInstTableType zero;
    // Rows are compared byte by byte, so the empty row is cleared with memset, which also covers
    // any padding.
    memset(&zero, 0, sizeof zero);
    // The loop ends after five differing rows, so one systematic error does not flood the output
    // with the whole table.
    int mismatches = 0;
    for (int32_t i = 0; i < rows && mismatches < 5; ++i) {
        SInstTableType want =
            byRow[static_cast<size_t>(i)] != nullptr ? ExpectedRow(*byRow[static_cast<size_t>(i)]) : zero;
        SInstTableType got = table[i];
        if (crossed.count(RowId(want)) != 0) {
            // Clears the bytes from ask5_price up to, but not including, open_interest in both
            // copies, so the rest of a crossed row is still compared. The API's own table is not
            // touched, since got is a copy.
            memset(&want.ask5_price, 0,
                   offsetof(SInstTableType, open_interest) - offsetof(SInstTableType, ask5_price));
            memset(&got.ask5_price, 0,
                   offsetof(SInstTableType, open_interest) - offsetof(SInstTableType, ask5_price));
        }
        if (memcmp(&want, &got, sizeof want) != 0) {
            ++mismatches;
            ADD_FAILURE() << "feed " << feed << " row " << i << " (" << RowId(want) << "): got id '"
                          << RowId(got) << "' last " << got.last_price << " (want " << want.last_price
                          << ") bid1 " << got.bid1_price << " (want " << want.bid1_price << ") ask1 "
                          << got.ask1_price << " (want " << want.ask1_price << ")";
        }
    }
}

// Complete means the tables are filled and the completion step has run. NeverEnds means the tables
// are filled but initialisation stays unfinished. Discarded means the price check refused the
// snapshot and the feed counts are back at zero.
enum class Outcome { Complete, NeverEnds, Discarded };

struct Fault {
    // Also gives the test its name once everything but letters and digits is removed, so two
    // entries must differ in more than spaces or punctuation.
    const char* name;
    vexosim::FaultPlan plan;
    // Copied to shield_price_check in the configuration; with crossed books it decides between
    // Discarded and Complete.
    bool shield;
    Outcome outcome;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

// Gives every plan the same seed before the setter runs, so a case does not change from run to
// run. The setter is a plain function pointer, which a lambda converts to as long as it captures
// nothing.
vexosim::FaultPlan Plan(void (*set)(vexosim::FaultPlan&)) {
    vexosim::FaultPlan p;
    p.seed = 7;
    set(p);
    return p;
}

const Fault kFaults[] = {
    {"no fault", Plan([](vexosim::FaultPlan&) {}), false, Outcome::Complete},
    {"reordered within windows of 8", Plan([](vexosim::FaultPlan& p) { p.reorder_window = 8; }), false,
     Outcome::Complete},
    {"every third frame duplicated", Plan([](vexosim::FaultPlan& p) { p.duplicate_every = 3; }), false,
     Outcome::Complete},
    {"every fourth frame preceded by a corrupted copy",
     Plan([](vexosim::FaultPlan& p) { p.corrupt_checksum_every = 4; }), false, Outcome::Complete},
    {"RST+ACK after 20 frames, then the snapshot again",
     Plan([](vexosim::FaultPlan& p) { p.rst_after = 20; }), false, Outcome::Complete},
    {"every tenth frame lost and sent at the end", Plan([](vexosim::FaultPlan& p) { p.lose_every = 10; }),
     false, Outcome::Complete},
    {"all faults at once but the reset", Plan([](vexosim::FaultPlan& p) {
         p.reorder_window = 5;
         p.duplicate_every = 7;
         p.corrupt_checksum_every = 6;
         p.lose_every = 13;
     }),
     false, Outcome::Complete},
    {"a real server: handshake, timestamps, ACKs and window updates", Plan([](vexosim::FaultPlan& p) {
         p.handshake = true;
         p.tcp_timestamps = true;
         p.ack_every = 3;
         p.packet_no_step = 1;
     }),
     false, Outcome::Complete},
    {"a keep-alive after the last data segment", Plan([](vexosim::FaultPlan& p) { p.keepalive = true; }),
     false, Outcome::Complete},
    {"the last message never sent", Plan([](vexosim::FaultPlan& p) { p.never_ends = true; }), false,
     Outcome::NeverEnds},
    {"three crossed books", Plan([](vexosim::FaultPlan& p) { p.bad_books = 3; }), false, Outcome::Discarded},
    {"three crossed books, price check shielded", Plan([](vexosim::FaultPlan& p) { p.bad_books = 3; }), true,
     Outcome::Complete},
};

class SnapshotUniverseTest : public ::testing::TestWithParam<Fault> {
  protected:
    void SetUp() override {
        m_card = &vexosim::GetCard(0);
        // The card outlives a single test, so each case begins by power cycling it instead of
        // relying on what the case before left there.
        m_card->PowerCycle();
        OpenRegisterAccess();
        // The logger is shared as well: it is reset before it gets this test's own directory, so
        // the lines counted later come from this case.
        CCommonLog::GetInstance().ResetForTest();
        std::string path = m_logDir.path();
        CCommonLog::GetInstance().SetLogPath(path);
        // Several checks count log lines, so the levels that write those lines have to be enabled.
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_ERROR | LOG_WARNING | LOG_INFO));
    }
    void TearDown() override {
        EXPECT_TRUE(vexotest::NoAccessViolations(*m_card));
        // Resets the logger while its directory still belongs to the fixture; m_logDir is
        // destroyed after TearDown has returned.
        CCommonLog::GetInstance().ResetForTest();
    }
    // Joins all files in the log directory, so a count does not depend on which file a line went
    // to.
    std::string LogText() const {
        std::string all;
        for (const std::string& name : vexotest::ListDir(m_logDir.path())) {
            all += vexotest::ReadTextFile(m_logDir.File(name));
        }
        return all;
    }
    vexosim::Card* m_card = nullptr;
    vexotest::TempDir m_logDir;
};

TEST_P(SnapshotUniverseTest, FillsEveryTableRowFromTheSnapshotDespiteTheFault) {
    const Fault& fault = GetParam();
    const vexosim::Universe universe = vexosim::Universe::BuiltIn();

    Api api(static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi()));
    // The configuration is written straight into the object: no file is read and VexoStart is not
    // called, so everything the handler needs from it must be set below before the first frame.
    U50ConfigInfo& cfg = api->m_u50ConfigInfo;
    cfg.Reset();
    cfg.log_level = static_cast<ELOGLEVEL>(LOG_ERROR | LOG_WARNING | LOG_INFO);
    // Two bits for the two feeds sent; a complete snapshot must leave the same value in
    // m_finishedMask.
    cfg.enabled_mask.enabled_mask = 0x05;
    cfg.shield_price_check = fault.shield;
    std::vector<Frame> frames[2];
    std::set<std::string> crossed;
    for (int i = 0; i < 2; ++i) {
        const vexosim::FeedEndpoint ep = vexosim::DefaultEndpoint(kFeeds[i]);
        vexosim::SnapshotOptions options;
        options.faults = fault.plan;
        // TCP sequence numbers count bytes modulo 2^32. The first feed starts 65,536 bytes below
        // the wrap and the second 64,536, so each passes zero at its own point in the stream.
        options.initial_seq = 0xFFFF0000u + 1000u * static_cast<uint32_t>(i);  // wraps within the snapshot
        frames[i] = vexosim::BuildSnapshotFrames(universe, kFeeds[i], ep, options);
        for (const std::string& id : vexosim::BadBookInstruments(universe, kFeeds[i], fault.plan)) {
            // Cut to 15 characters, the form in which the table check looks ids up and
            // m_setPriceErrorInstId is expected to hold them.
            crossed.insert(id.substr(0, 15));
        }
        // Port and topic come from the endpoint the frames were built with, so that configuration
        // and traffic agree.
        if (kFeeds[i] == SHFE_2PS) {
            cfg.snapTcpPort.shfe2ps_snap_port = ep.server_port;
            cfg.topicID.shfe2ps_topic_id = ep.topic_id;
        } else {
            cfg.snapTcpPort.ine2ps_snap_port = ep.server_port;
            cfg.topicID.ine2ps_topic_id = ep.topic_id;
        }
    }
    // The 4ps feeds get ports and topics too, but no frames; their counts are checked to be zero
    // at the end.
    cfg.snapTcpPort.shfe4ps_snap_port = 22000;
    cfg.snapTcpPort.ine4ps_snap_port = 22000;
    cfg.topicID.shfe4ps_topic_id = 1101;
    cfg.topicID.ine4ps_topic_id = 5101;

    // Both connections interleaved, frame by frame, as the card forwards them.
    for (size_t k = 0; k < std::max(frames[0].size(), frames[1].size()); ++k) {
        // The two streams may differ in length; once the shorter one has ended, the other goes on
        // alone.
        for (int i = 0; i < 2; ++i) {
            if (k < frames[i].size()) FeedFrame(*api, frames[i][k]);
        }
    }
    // The server's FIN after its last message runs the completion step; a
    // further segment of the same poll finds it done and changes nothing.
    FeedFrame(*api, frames[0][0]);
    const std::string log = LogText();

    switch (fault.outcome) {
        case Outcome::Complete:
            EXPECT_TRUE(api->m_isTcpInitFinished);
            EXPECT_EQ(0x05, api->m_finishedMask.enabled_mask);
            for (EMDQPDataType feed : kFeeds) ExpectTableMatchesUniverse(*api, universe, feed, crossed);
            // Crossed books must be recorded even when the shield lets the snapshot complete, and
            // no other instrument may appear in the set.
            EXPECT_EQ(crossed, api->m_setPriceErrorInstId);
            // What the completion step wrote to the card.
            for (EMDQPDataType feed : kFeeds) {
                SCOPED_TRACE(feed);
                const int32_t count = static_cast<int32_t>(api->FeedCount(feed));
                // Goes up to the host's count, so empty rows between instruments are compared too.
                // The assertion ends the test at the first difference.
                for (int32_t i = 0; i < count; ++i) {
                    const SInstTableType onCard = m_card->ContractRow(feed, static_cast<uint32_t>(i));
                    ASSERT_EQ(0, memcmp(&onCard, &api->FeedTable(feed)[i], sizeof onCard)) << "row " << i;
                }
            }
            EXPECT_EQ(static_cast<uint32_t>(api->m_u50InstCount.shfe_inst_cnt_2ps),
                      m_card->WrittenReg(SHFE_INST_CNT));
            EXPECT_EQ(static_cast<uint32_t>(api->m_u50InstCount.ine_inst_cnt_2ps),
                      m_card->WrittenReg(INE_INST_CNT));
            // This register write serves as the mark of the completion step; a second such line
            // would mean that the extra segment had run it again.
            EXPECT_EQ(1, vexotest::CountLines(log, "0x1000: wrote 0x00000000"))
                << "the completion step ran once";
            break;
        case Outcome::NeverEnds:
            EXPECT_FALSE(api->m_isTcpInitFinished);
            EXPECT_EQ(0, api->m_finishedMask.enabled_mask);
            // The rows are already in place without the last message; what its absence holds back
            // is the finished state.
            for (EMDQPDataType feed : kFeeds) ExpectTableMatchesUniverse(*api, universe, feed, crossed);
            break;
        case Outcome::Discarded:
            EXPECT_FALSE(api->m_isTcpInitFinished);
            EXPECT_EQ(0, api->m_finishedMask.enabled_mask);
            EXPECT_EQ(1, vexotest::CountLines(log, "price check is error, shot cnt is"));
            // After a refused snapshot only the counts are checked, not what the rows contain.
            for (EMDQPDataType feed : kFeeds) EXPECT_EQ(0u, api->FeedCount(feed));
            break;
    }
    for (EMDQPDataType feed : {SHFE_4PS, INE_4PS})
        EXPECT_EQ(0u, api->FeedCount(feed)) << "feeds not sent stay empty";
    // Holds for every outcome: no fault of the plans may be taken for a bad header or a gap in the
    // sequence.
    EXPECT_EQ(0, vexotest::CountLines(log, "not a mdqp header")) << log;
    EXPECT_EQ(0, vexotest::CountLines(log, "break tcp seq detected")) << log;
}

INSTANTIATE_TEST_SUITE_P(FaultPlan, SnapshotUniverseTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "no fault" becomes "nofault".
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

}  // namespace
