// The simulated card through the hardware C API and the control interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/FpgaDataType.h"
#include "common/FpgaRegisterCommon.h"
#include "common/FpgaStructCommon.h"
#include "include/Clock.h"
#include "interface/VexoShfeMdStruct.h"
#include "platform/enyx_hw.h"
#include "sim/SimControl.h"

namespace {

using vexosim::Call;
using vexosim::GetCard;
using Message = std::vector<uint8_t>;

// One millisecond in nanoseconds, the unit the virtual clock advances in, so 5 * kMs moves the
// card's time by 5 ms without any real waiting.
constexpr int64_t kMs = 1000000;

// Poll callback that copies each message into the vector passed as opaque. The copy lets tests
// look at a message after the poll has returned, when the ring slot behind data may be in use
// again. The opaque pointer must really be a std::vector<Message>, because the cast is not
// checked.
void Collect(const uint8_t* data, uint32_t size, void* opaque) {
    static_cast<std::vector<Message>*>(opaque)->emplace_back(data, data + size);
}

// Reads one 32-bit word in host byte order. The memcpy avoids an unaligned load, so any byte
// offset works, but offset + 4 must lie within the message: there is no range check here.
uint32_t Word(const Message& m, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

// Copies the quote record out from behind the DMA header. The message must hold
// DMA_UDP_RECORD_OFFSET plus a whole record, so callers pass only messages they expect to be
// quotes.
VexoShfeMdType QuoteOf(const Message& m) {
    VexoShfeMdType q;
    std::memcpy(&q, m.data() + DMA_UDP_RECORD_OFFSET, sizeof q);
    return q;
}

// The register side of one card, opened the way the library opens it.
class HostCore {
  public:
    // Goes from an index filter to the accelerator, its MMIO, the core tree, the root and at last
    // the core with CORE_ID. Each step needs the one before, and a failure on the way leaves
    // m_core null. Nothing is reported from here, which is why tests assert ok() before they touch
    // a register.
    explicit HostCore(int index = 0) {
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_index(filter, static_cast<uint64_t>(index));
        enyx_hw_accelerator_descriptor* acc_desc[1] = {nullptr};
        // An index filter is expected to match exactly one card. Any other count, such as the 0
        // that index 8 gives, leaves m_acc null and ends the set-up below.
        if (enyx_hw_enumerate_accelerators(filter, acc_desc, 1) == 1) {
            m_acc = enyx_hw_accelerator_get(acc_desc[0]);
            enyx_hw_free_accelerator_descriptors(acc_desc, 1);
        }
        enyx_hw_filter_destroy(filter);
        if (m_acc == nullptr) return;
        enyx_hw_mmio_descriptor* mmio_desc[1] = {nullptr};
        // The null filter accepts any MMIO. Asking for one entry and demanding a count of 1 makes
        // a failed or empty enumeration end here, with m_core still null.
        if (enyx_hw_accelerator_enumerate_mmios(m_acc, nullptr, mmio_desc, 1) != 1) return;
        m_mmio = enyx_hw_mmio_create(mmio_desc[0]);
        enyx_hw_free_mmio_descriptors(mmio_desc, 1);
        m_tree = enyx_hw_enumerate_cores(m_mmio);
        m_root = enyx_hw_core_tree_get_root(m_tree);
        // A count other than 1 clears m_core even if the call stored something in it, so ok()
        // reports the count and not just a filled pointer.
        if (enyx_hw_core_enumerate(m_root, CORE_ID, &m_core, 1) != 1) m_core = nullptr;
    }
    // Releases in reverse order of creation: the tree was enumerated from the MMIO, so it goes
    // first. After a set-up that ended early both pointers can still be null.
    ~HostCore() {
        enyx_hw_destroy_tree(m_tree);
        enyx_hw_mmio_destroy(m_mmio);
    }
    // A copy would destroy the same tree and MMIO a second time, so copying is ruled out.
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;

    bool ok() const { return m_core != nullptr; }
    enyx_hw_accelerator* acc() const { return m_acc; }
    enyx_hw_core* core() const { return m_core; }
    enyx_hw_core* root() const { return m_root; }

    // Register numbers count 32-bit words while the API takes byte offsets, so register 0x10
    // becomes offset 0x40. The number is widened before the multiplication, otherwise a large one
    // would wrap in 32 bits. The API's result is passed on unchecked: the failure tests expect -1
    // from here.
    int Write(uint32_t reg, uint32_t value) {
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        return enyx_hw_write(m_core, &desc, value);
    }
    uint32_t Read(uint32_t reg) {
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        // Many tests expect a register to read 0. Starting from 0xDEAD makes a read that reports
        // success but stores nothing show up as a wrong value instead of passing as 0.
        uint64_t value = 0xDEAD;
        EXPECT_EQ(enyx_hw_read(m_core, &desc, &value), 0);
        return static_cast<uint32_t>(value);
    }
    // The four routes, as a bring-up programs them before the snapshot.
    void ProgramRoutes() {
        // Routes are numbered from 1, unlike feeds and channels, which start at 0. Fields 3 and 8
        // are the ones the group and route test later overwrites with unusable values.
        for (uint32_t route = 1; route <= 4; ++route) {
            Write(NetRouteReg(route, 3), EncodeIpv4("10.0.0.1"));
            Write(NetRouteReg(route, 4), 33022);
            Write(NetRouteReg(route, 7), EncodeIpv4("10.0.0.100"));
            Write(NetRouteReg(route, 8), 50000);
        }
    }
    // Group A of one feed.
    void ProgramGroup(EMDQPDataType feed) {
        // Both arrays are indexed by feed, so their order has to follow the enum: SHFE 2PS, SHFE
        // 4PS, INE 2PS, INE 4PS.
        static const uint32_t ip[FEED_COUNT] = {SHFE_2PS_IP_A, SHFE_4PS_IP_A, INE_2PS_IP_A, INE_4PS_IP_A};
        static const uint32_t port[FEED_COUNT] = {SHFE_2PS_PORT_A, SHFE_4PS_PORT_A, INE_2PS_PORT_A,
                                                  INE_4PS_PORT_A};
        // Adding the feed number gives each feed a group address and port of its own, with ports
        // 21000 to 21003, so two feeds cannot be mistaken for each other.
        Write(ip[feed], EncodeIpv4("239.3.42.71") + static_cast<uint32_t>(feed));
        Write(port[feed], 21000u + static_cast<uint32_t>(feed));
    }
    // Routes, groups and end-of-table markers of every feed: what the card
    // needs before it quotes the rows loaded so far.
    void MakeReadyToQuote() {
        // Call this after the rows are written, because the markers below end the loading of each
        // feed. The logical start is left to the test, which decides which feeds begin to quote
        // and when.
        ProgramRoutes();
        for (int f = 0; f < FEED_COUNT; ++f) {
            const EMDQPDataType feed = static_cast<EMDQPDataType>(f);
            ProgramGroup(feed);
            // The marker counts only if the data register was given 1 just before it, so the data
            // write has to come first.
            Write(CONTRACT_TABLE_REGS[feed].writeData, 1);
            Write(CONTRACT_TABLE_REGS[feed].writeAddr, INST_TABLE_DONE);
        }
    }
    // Stores one row as 64 single words. For each word the data goes first and the address second,
    // since it is the address write that makes the card store the data. Swapping the two would
    // store the previous word at each address.
    void WriteRow(EMDQPDataType feed, uint32_t row, const SInstTableType& data) {
        uint32_t words[64];
        // Copies 256 bytes, so the row structure must be at least that large. Padding bytes travel
        // along too, which is why MakeRow clears the whole structure first.
        std::memcpy(words, &data, sizeof words);
        for (uint32_t k = 0; k < 64; ++k) {
            Write(CONTRACT_TABLE_REGS[feed].writeData, words[k]);
            Write(CONTRACT_TABLE_REGS[feed].writeAddr, ContractWordAddr(row, k));
        }
    }

  private:
    enyx_hw_accelerator* m_acc = nullptr;
    enyx_hw_mmio* m_mmio = nullptr;
    enyx_hw_core_tree* m_tree = nullptr;
    enyx_hw_core* m_root = nullptr;
    // Set only when every step of the constructor has succeeded, so a null here stands for a
    // failure at any of them.
    enyx_hw_core* m_core = nullptr;
};

// One channel's stream pair, opened by name.
class HostStreams {
  public:
    // Opens both directions of one channel with a single name filter, since the two streams share
    // a name such as CUSTOM_CHAN3_DATA. Either pointer stays null if its enumeration does not give
    // exactly one match.
    HostStreams(enyx_hw_accelerator* acc, int channel) {
        const std::string name = "CUSTOM_CHAN" + std::to_string(channel) + "_DATA";
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_name(filter, name.c_str());
        enyx_hw_a2c_stream_descriptor* a2c[1] = {nullptr};
        if (enyx_hw_accelerator_enumerate_a2c_streams(acc, filter, a2c, 1) == 1) {
            m_a2c = enyx_hw_a2c_stream_create(a2c[0], nullptr);
            enyx_hw_free_a2c_stream_descriptors(a2c, 1);
        }
        enyx_hw_c2a_stream_descriptor* c2a[1] = {nullptr};
        if (enyx_hw_accelerator_enumerate_c2a_streams(acc, filter, c2a, 1) == 1) {
            // The stream is created before its descriptor is freed, because the descriptor is the
            // input to the create call. The stream is then used on without it.
            m_c2a = enyx_hw_c2a_stream_create(c2a[0], nullptr);
            enyx_hw_free_c2a_stream_descriptors(c2a, 1);
        }
        enyx_hw_filter_destroy(filter);
    }
    ~HostStreams() {
        enyx_hw_a2c_stream_destroy(m_a2c);
        enyx_hw_c2a_stream_destroy(m_c2a);
    }
    HostStreams(const HostStreams&) = delete;
    HostStreams& operator=(const HostStreams&) = delete;

    // A pair with only one direction open counts as not ok, even for tests that use just the
    // receiving side.
    bool ok() const { return m_a2c != nullptr && m_c2a != nullptr; }
    enyx_hw_a2c_stream* a2c() const { return m_a2c; }
    enyx_hw_c2a_stream* c2a() const { return m_c2a; }

    // Appends to out without clearing it, so several polls can gather in one vector. Returns the
    // number of messages handed over, 0 when there are none and -1 when the call fails.
    int PollOnce(std::vector<Message>& out) { return enyx_hw_a2c_stream_poll_once(m_a2c, Collect, &out); }
    // Polls until a poll hands over nothing (bounded).
    std::vector<Message> Drain() {
        std::vector<Message> out;
        // The polling happens in the loop condition, so the body is empty. A failed poll returns
        // -1 and ends the loop just as an empty one does. The bound keeps a card that goes on
        // producing from hanging the test.
        for (int i = 0; i < 100000 && PollOnce(out) > 0; ++i) {
        }
        return out;
    }

  private:
    enyx_hw_a2c_stream* m_a2c = nullptr;
    enyx_hw_c2a_stream* m_c2a = nullptr;
};

// Builds a contract row with config left at 0, which means no channel subscribes to it until the
// test sets that word. The volume multiple, change number and volume are fixed, since no test
// varies them.
SInstTableType MakeRow(const char* id, int32_t last, int32_t tick, int32_t lower, int32_t upper) {
    SInstTableType row;
    std::memset(&row, 0, sizeof row);
    // strncpy fills the rest of the field with zeros, but adds no terminator if the id takes up
    // the whole field. Readers therefore have to limit the length themselves.
    std::strncpy(row.inst_id, id, sizeof row.inst_id);
    row.last_price = last;
    row.price_tick = tick;
    row.lower_limit_price = lower;
    row.upper_limit_price = upper;
    row.vol_multiple = 5;
    row.change_no = 100;
    row.volume = 1000;
    return row;
}

size_t CountOfType(const std::vector<Message>& msgs, uint32_t type) {
    size_t n = 0;
    // The size check comes first so that Word cannot read past a short message. Messages under 8
    // bytes are left out of the count rather than reported.
    for (const Message& m : msgs) n += (m.size() >= 8 && Word(m, 0) == type) ? 1 : 0;
    return n;
}

// Makes frames that show where they came from: the length gives the feed and the fill byte gives
// the position. Feed 2, frame 1 is 62 bytes of value 2 * 16 + 1 = 33. Fill bytes are distinct
// between feeds only up to 16 frames each, but the length tells feeds apart in any case.
std::vector<vexosim::Frame> PatternFrames(int feed, int count) {
    std::vector<vexosim::Frame> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(vexosim::Frame(60 + feed, static_cast<uint8_t>(feed * 16 + i)));
    return frames;
}

// The cards, injected faults, call counts and clock are global to the simulator, so each test
// starts from a fresh state and leaves one behind.
class CardSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vexosim::ResetCards();
        vexosim::ClearFaults();
        // Tests compare some call counts with absolute numbers, which works only if counting
        // starts at 0 for each test.
        vexosim::ResetCallCounts();
        vexosim::SetClock(&m_clock);
    }
    void TearDown() override {
        // The simulator holds a pointer to m_clock, which dies with the fixture. Dropping it here
        // keeps later code from using a destroyed clock.
        vexosim::SetClock(nullptr);
        vexosim::ClearFaults();
        vexosim::ResetCards();
    }
    // Reads the options, lets the test edit them and writes them back, so fields the test does not
    // name keep their values. Tests that call ResetCards in a loop configure again after each
    // reset.
    void Configure(const std::function<void(vexosim::CardOptions&)>& edit) {
        vexosim::CardOptions options = GetCard().Options();
        edit(options);
        GetCard().Configure(options);
    }

    vexo::VirtualClock m_clock;
};

// ---- contract tables ---------------------------------------------------------------

TEST_F(CardSimTest, StoresAndReadsBackContractWordsOfEveryFeed) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    struct Case {
        EMDQPDataType feed;
        uint32_t row;
        uint32_t word;
    };
    // Picks corners and inner points: the last SHFE row is 16383, the last INE row 4095, and word
    // 63 is the last of a row. No two cases use the same place, since the card is not reset
    // between them.
    const Case cases[] = {{SHFE_2PS, 0, 0},      {SHFE_2PS, 16383, 63}, {SHFE_4PS, 7, 5},
                          {SHFE_4PS, 16383, 63}, {INE_2PS, 4095, 63},   {INE_4PS, 3, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "feed " << c.feed << " row " << c.row << " word " << c.word);
        const ContractTableRegs& regs = CONTRACT_TABLE_REGS[c.feed];
        // Encodes the place in the value, so a word stored at a wrong address is noticed. Row 7,
        // word 5 gives 0xA5000000 | 453, which is 0xA50001C5.
        const uint32_t value = 0xA5000000u | (c.row << 6) | c.word;
        host.Write(regs.writeData, value);
        host.Write(regs.writeAddr, ContractWordAddr(c.row, c.word));
        // Reading is a pair as well: the address is written first, then the data register gives
        // the word at that address.
        host.Write(regs.readAddr, ContractWordAddr(c.row, c.word));
        EXPECT_EQ(host.Read(regs.readData), value);
        uint32_t words[64];
        // Looks at the same word through the control interface. A write and a read path that were
        // wrong in the same way would pass the register check but not this one.
        const SInstTableType row = GetCard().ContractRow(c.feed, c.row);
        std::memcpy(words, &row, sizeof words);
        EXPECT_EQ(words[c.word], value);
        // The same address in another feed's table is untouched.
        const EMDQPDataType other = c.feed == INE_4PS ? SHFE_2PS : static_cast<EMDQPDataType>(c.feed + 1);
        // The neighbour is the next feed, with the last one wrapping to the first. For SHFE 4PS
        // row 16383 the neighbour is an INE table that has no such row, so there the 0 comes from
        // the range check and not from an empty word.
        host.Write(CONTRACT_TABLE_REGS[other].readAddr, ContractWordAddr(c.row, c.word));
        EXPECT_EQ(host.Read(CONTRACT_TABLE_REGS[other].readData), 0u);
    }
    // Beyond the INE table: ignored, and reads 0.
    host.Write(INE_2PS_WRITE_DATA, 7);
    // Row 4096 is the first one past the INE table, whose rows run from 0 to 4095.
    host.Write(INE_2PS_WRITE_ADDR, ContractWordAddr(4096, 0));
    host.Write(INE_2PS_READ_ADDR, ContractWordAddr(4096, 0));
    EXPECT_EQ(host.Read(INE_2PS_READ_DATA), 0u);
}

TEST_F(CardSimTest, TableDoneEndsLoadingOfThatFeedOnlyUntilReset) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    // Gives the 2PS table a non-zero word at row 0, so that the reset further down has something
    // to clear.
    host.Write(SHFE_2PS_WRITE_DATA, 0x1234);
    host.Write(SHFE_2PS_WRITE_ADDR, 0);
    // Written before the reset to show at the end that this register keeps its value while the
    // tables are emptied.
    host.Write(CONFIG_CRC, 0xC0FFEE);
    for (int f = 0; f < FEED_COUNT; ++f) EXPECT_FALSE(GetCard().TableDone(static_cast<EMDQPDataType>(f)));

    // Without the data word 1 the marker does not count.
    host.Write(SHFE_4PS_WRITE_DATA, 0);
    host.Write(SHFE_4PS_WRITE_ADDR, INST_TABLE_DONE);
    EXPECT_FALSE(GetCard().TableDone(SHFE_4PS));
    host.Write(SHFE_4PS_WRITE_DATA, 1);
    host.Write(SHFE_4PS_WRITE_ADDR, INST_TABLE_DONE);
    EXPECT_TRUE(GetCard().TableDone(SHFE_4PS));
    EXPECT_FALSE(GetCard().TableDone(SHFE_2PS));
    EXPECT_FALSE(GetCard().TableDone(INE_2PS));
    EXPECT_FALSE(GetCard().TableDone(INE_4PS));
    // The marker is no word address.
    EXPECT_EQ(GetCard().ContractRow(SHFE_4PS, 0).config, 0u);

    // A write to this register clears the table contents as well as the end-of-table flags. A host
    // therefore has to load every row again, not just repeat the markers.
    host.Write(GLOBAL_RST, 1);
    EXPECT_FALSE(GetCard().TableDone(SHFE_4PS));
    EXPECT_EQ(GetCard().ContractRow(SHFE_2PS, 0).config, 0u);
    EXPECT_EQ(host.Read(CONFIG_CRC), 0xC0FFEEu);
}

// ---- identification and version ----------------------------------------------------------

TEST_F(CardSimTest, ReportsVersionVerdictOnlyAfterSoftwareVersionWrite) {
    // The verdict is forced to each value in turn, with 7 standing for one that is neither 1 nor
    // 2. This shows that the card passes the number through as it is.
    for (uint32_t verdict : {1u, 2u, 7u}) {
        SCOPED_TRACE(verdict);
        vexosim::ResetCards();
        Configure([&](vexosim::CardOptions& o) {
            o.forced_verdict = verdict;
            o.hw_version = 0x20260419;
            o.compile_date = 0x20260101;
            o.compile_ver = 0x01020304;
        });
        HostCore host;
        ASSERT_TRUE(host.ok());
        // Even a forced verdict stays hidden behind 0 until a software version has been written,
        // so a host can tell no answer from a bad answer.
        EXPECT_EQ(host.Read(VERSION_CHECK_RESULT), 0u);
        host.Write(EVENT_MODEL_SEL, 1);
        // This register number has two sides: a read gives the hardware version, while the 1 just
        // written goes elsewhere and can be seen only through WrittenReg.
        EXPECT_EQ(host.Read(EVENT_MODEL_SEL), 0x20260419u);
        EXPECT_EQ(GetCard().WrittenReg(EVENT_MODEL_SEL), 1u);
        host.Write(SOFT_VERSION, EncodeSoftVersion("1.1.1.33"));
        EXPECT_EQ(host.Read(VERSION_CHECK_RESULT), verdict);
        EXPECT_EQ(host.Read(COMPILE_DATE), 0x20260101u);
        EXPECT_EQ(host.Read(COMPILE_VER), 0x01020304u);
        // Register numbers outside the map read 0 as long as nobody has written them.
        EXPECT_EQ(host.Read(0x3FFF), 0u);
        EXPECT_EQ(host.Read(0x7654321), 0u);
    }
}

TEST_F(CardSimTest, VerdictFollowsTheVersionWrittenSinceTheLastReset) {
    struct Case {
        const char* name;
        // A value of -1 leaves the verdict to the comparison with min_soft_version; any other
        // value replaces the result of that comparison.
        int64_t forced;
        bool write;        // SOFT_VERSION written after power-on
        bool reset_after;  // GLOBAL_RST after that write
        uint32_t written;
        uint32_t expected;
    };
    // The last component's decimal digits appear as the same hex digits, so 33 becomes 0x33 and
    // not 0x21.
    const uint32_t library = EncodeSoftVersion("1.1.1.33");  // 0x01010133
    // Versions compare as whole numbers. 0x01010120 equals the minimum and gives 1, while
    // 0x0101011F is one less and gives 2. 0x00FF3333 also gives 2, because its top byte is
    // smaller, however large the lower bytes are.
    const Case cases[] = {
        {"nothing written", -1, false, false, 0, 0},
        {"above the minimum", -1, true, false, library, 1},
        {"at the minimum", -1, true, false, 0x01010120, 1},
        {"one below the minimum", -1, true, false, 0x0101011F, 2},
        {"first component below", -1, true, false, 0x00FF3333, 2},
        {"written, then reset", -1, true, true, library, 0},
        {"forced 7 after a write", 7, true, false, 0x01000000, 7},
        {"forced 1 before any write", 1, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexosim::ResetCards();
        Configure([&](vexosim::CardOptions& o) {
            o.min_soft_version = 0x01010120;
            o.forced_verdict = c.forced;
        });
        HostCore host;
        ASSERT_TRUE(host.ok());
        if (c.write) host.Write(SOFT_VERSION, c.written);
        // The reset forgets the version, so the verdict goes back to 0 and the host would have to
        // write it again.
        if (c.reset_after) host.Write(GLOBAL_RST, 1);
        EXPECT_EQ(host.Read(VERSION_CHECK_RESULT), c.expected);
    }
}

TEST_F(CardSimTest, RegistersRefuseTheDirectionTheMapDoesNotGive) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    // Write-only: the card takes the value but drives nothing back.
    for (uint32_t reg :
         {GLOBAL_RST + 0, MODEL_SEL + 0, SOFT_VERSION + 0, NET_ROUTE + 0, NET_SRC_PORT4 + 0,
          LAST_TICK_CHANNEL + 0, SHFE_4PS_WRITE_DATA + 0, INE_4PS_IP_B + 0, LOGICAL_START_4PS + 0}) {
        SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << reg);
        // These two act on being written: one would reset the card and the other would start
        // feeds, disturbing the checks that follow. They are only read here.
        if (reg != GLOBAL_RST && reg != LOGICAL_START_4PS) host.Write(reg, 0x1234);
        const uint64_t before = GetCard().Violations().read_of_write_only;
        EXPECT_EQ(host.Read(reg), 0u);
        EXPECT_EQ(GetCard().Violations().read_of_write_only, before + 1);
    }
    // Read-only: a write changes nothing.
    for (uint32_t reg : {COMPILE_VER + 0, VERSION_CHECK_RESULT + 0, EVENT_CNT + 0, FUTURE2_INST_PKT_CNT + 0,
                         HBM2_STATUS + 0, INE_LAST_TS_4PS + 0, SHFE_2PS_READ_DATA + 0, MUX1_4PS_PKTS + 0}) {
        SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << reg);
        // The current value is read first, and adding 77 guarantees that the attempted write
        // differs from it. A write that did get through could not go unnoticed.
        const uint32_t value = host.Read(reg);
        // Taken after the read and compared for this one kind only, so whatever the read itself
        // may count under another kind does not matter.
        const uint64_t before = GetCard().Violations().write_to_read_only;
        host.Write(reg, value + 77);
        EXPECT_EQ(host.Read(reg), value);
        EXPECT_EQ(GetCard().Violations().write_to_read_only, before + 1);
    }
    // Both ways, or not in the map: read back as written, nothing counted.
    const uint64_t before = GetCard().Violations().Total();
    // Numbers outside the map behave as plain storage: they give back what was written and are not
    // counted as violations.
    for (uint32_t reg : {CONFIG_CRC + 0, SHFE_INST_CNT + 0, INE_INST_CNT + 0, 0x3FFFu, 0x7654321u}) {
        host.Write(reg, 99);
        EXPECT_EQ(host.Read(reg), 99u);
    }
    host.Write(EVENT_MODEL_SEL, 1);
    // The value read differs from the 1 written, and still neither access counts as a violation,
    // because the register has a use in both directions.
    EXPECT_EQ(host.Read(EVENT_MODEL_SEL), GetCard().Options().hw_version);
    EXPECT_EQ(GetCard().Violations().Total(), before);
}

TEST_F(CardSimTest, CountsEveryDepartureFromTheTableAccessProtocol) {
    using V = vexosim::AccessViolations;
    // One register access in a sequence. For a read the value field is ignored.
    struct Step {
        uint32_t reg;
        uint32_t value;
        bool read;
    };
    const uint32_t wd = SHFE_4PS_WRITE_DATA, wa = SHFE_4PS_WRITE_ADDR;
    const uint32_t ra = SHFE_4PS_READ_ADDR, rd = SHFE_4PS_READ_DATA;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Points to the one counter the sequence should raise. Naming it by member pointer lets a
        // single loop check different counters.
        uint64_t V::*counter;  // nullptr: nothing counted
    };
    // Each sequence breaks one rule at most, so a total of 1 also proves that nothing is counted
    // twice. An end marker after data 0 raises only done_without_data1, while a marker with no
    // data word at all raises only store_without_data. Address 16384 * 64 is the first one past
    // the SHFE table. Writing data twice before the address is allowed.
    const Case cases[] = {
        {"store: data then address", {{wd, 5, false}, {wa, 3, false}}, nullptr},
        {"store: data twice then address", {{wd, 5, false}, {wd, 0, false}, {wa, 3, false}}, nullptr},
        {"read: address then data", {{ra, 3, false}, {rd, 0, true}}, nullptr},
        {"end marker", {{wd, 1, false}, {wa, INST_TABLE_DONE, false}}, nullptr},
        {"address without data", {{wd, 5, false}, {wa, 3, false}, {wa, 4, false}}, &V::store_without_data},
        {"data without address before a read", {{wd, 5, false}, {ra, 3, false}}, &V::data_without_address},
        {"data without address before a start",
         {{wd, 5, false}, {LOGICAL_START_4PS, 1, false}},
         &V::data_without_address},
        {"store beyond the table", {{wd, 5, false}, {wa, 16384 * 64, false}}, &V::write_outside_table},
        {"read address beyond the table", {{ra, 16384 * 64, false}}, &V::read_outside_table},
        {"read data without address", {{rd, 0, true}}, &V::read_without_address},
        {"end marker after data 0", {{wd, 0, false}, {wa, INST_TABLE_DONE, false}}, &V::done_without_data1},
        {"end marker without data", {{wa, INST_TABLE_DONE, false}}, &V::store_without_data},
        {"start with a load not ended",
         {{wd, 5, false}, {wa, 3, false}, {LOGICAL_START_4PS, 1, false}},
         &V::load_without_end},
        {"start with a load ended",
         {{wd, 5, false},
          {wa, 3, false},
          {wd, 1, false},
          {wa, INST_TABLE_DONE, false},
          {LOGICAL_START_4PS, 1, false}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the counters and also any half-finished sequence, such as a data word still
        // waiting for its address, which would otherwise be charged to the next case.
        vexosim::ResetCards();
        HostCore host;
        ASSERT_TRUE(host.ok());
        for (const Step& step : c.steps) {
            if (step.read) {
                host.Read(step.reg);
            } else {
                host.Write(step.reg, step.value);
            }
        }
        const V v = GetCard().Violations();
        // Checking the total along with the single counter catches a departure that is also
        // counted under a second kind.
        EXPECT_EQ(v.Total(), c.counter != nullptr ? 1u : 0u);
        if (c.counter != nullptr) {
            EXPECT_EQ(v.*c.counter, 1u);
        }
    }
}

// Quotes and snapshot frames need what a card needs to receive them: a
// closed table, a usable multicast group, usable routes, the logical start.
TEST_F(CardSimTest, QuotesAndSnapshotFlowOnlyWithUsableGroupsRoutesAndClosedTables) {
    // One card set-up and which of the two flows it should let through. Snapshot frames and quotes
    // are separate results, because they depend on different parts of the set-up.
    struct Case {
        const char* name;
        uint32_t ip_a, port_a, ip_b, port_b;
        uint32_t dst_ip, src_port;  // written to every route
        bool close_table;
        bool start;
        bool snapshot;  // frames forwarded
        bool quotes;
    };
    const uint32_t group = EncodeIpv4("239.3.42.71");
    const uint32_t server = EncodeIpv4("10.0.0.1");
    // The table shows what each part blocks. An unusable group stops both flows, an unusable route
    // stops only the snapshot, and an open table or a missing start stops only the quotes. Zero
    // and all ones both count as unusable addresses, and either group, A or B, is enough by
    // itself.
    const Case cases[] = {
        {"everything usable", group, 21000, 0, 0, server, 50000, true, true, true, true},
        {"group B alone", 0, 0, group, 21000, server, 50000, true, true, true, true},
        {"group address 0", 0, 21000, 0, 0, server, 50000, true, true, false, false},
        {"group address all ones", 0xFFFFFFFFu, 21000, 0, 0, server, 50000, true, true, false, false},
        {"group port 0", group, 0, 0, 0, server, 50000, true, true, false, false},
        {"route address 0", group, 21000, 0, 0, 0, 50000, true, true, false, true},
        {"route address all ones", group, 21000, 0, 0, 0xFFFFFFFFu, 50000, true, true, false, true},
        {"route port 0", group, 21000, 0, 0, server, 0, true, true, false, true},
        {"table not closed", group, 21000, 0, 0, server, 50000, false, true, true, false},
        {"not started", group, 21000, 0, 0, server, 50000, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexosim::ResetCards();
        GetCard().SetPollBatch(1024);
        // Three known frames stand in for the generated ones, so the snapshot result is exactly 3
        // or 0.
        GetCard().SetReplayFrames(SHFE_2PS, PatternFrames(SHFE_2PS, 3));
        HostCore host;
        HostStreams ch0(host.acc(), 0);
        ASSERT_TRUE(host.ok() && ch0.ok());
        host.ProgramRoutes();
        for (uint32_t route = 1; route <= 4; ++route) {
            // Overwrites just the two fields under test in every route, and keeps the usable
            // values that ProgramRoutes gave the others.
            host.Write(NetRouteReg(route, 3), c.dst_ip);
            host.Write(NetRouteReg(route, 8), c.src_port);
        }
        host.Write(SHFE_2PS_IP_A, c.ip_a);
        host.Write(SHFE_2PS_PORT_A, c.port_a);
        host.Write(SHFE_2PS_IP_B, c.ip_b);
        host.Write(SHFE_2PS_PORT_B, c.port_b);
        // Opens the snapshot phase once groups and routes are in place; the drain below then
        // brings whatever the card forwards.
        host.Write(GLOBAL_DMA_DIRECT, GLOBAL_DMA_DIRECT_SNAPSHOT);
        EXPECT_EQ(CountOfType(ch0.Drain(), DMA_TCP), c.snapshot ? 3u : 0u);
        host.Write(GLOBAL_DMA_DIRECT, 0);

        SInstTableType row = MakeRow("cu2406", 7000000, 1000, 6500000, 7500000);
        // Bit 31 makes the subscription active and bit 0 names channel 0, the one drained here.
        row.config = 0x80000001u;
        host.WriteRow(SHFE_2PS, 0, row);
        host.Write(SHFE_INST_CNT, 1);
        if (c.close_table) {
            host.Write(SHFE_2PS_WRITE_DATA, 1);
            host.Write(SHFE_2PS_WRITE_ADDR, INST_TABLE_DONE);
        }
        if (c.start) host.Write(LOGICAL_START_2PS, 1);
        // Nothing is quoted while the virtual clock stands still. At the default pace of 1000
        // quotes a second, 5 ms make a handful due.
        m_clock.Advance(5 * kMs);
        EXPECT_EQ(CountOfType(ch0.Drain(), DMA_UDP) > 0, c.quotes);
    }
}

// ---- HBM2 ----------------------------------------------------------------------------

TEST_F(CardSimTest, Hbm2BecomesReadyAfterTheConfiguredDelay) {
    struct Case {
        const char* name;
        // Delay in microseconds, where -1 means the memory does not become ready at all.
        int64_t ready_after_us;
        // The notice can be switched off without touching the status register, so the second case
        // becomes ready with no message.
        bool send_event;
        bool ready_after_2s;
        bool event_expected;
    };
    const Case cases[] = {
        {"one second, with event", 1000000, true, true, true},
        {"one second, no event", 1000000, false, true, false},
        {"never", -1, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexosim::ResetCards();
        Configure([&](vexosim::CardOptions& o) {
            o.hbm2_ready_after_us = c.ready_after_us;
            o.send_hbm2_event = c.send_event;
            // A chosen value that differs from HBM2_READY, so the test can tell the configured
            // not-ready value from a default.
            o.hbm2_not_ready_value = 5;
        });
        HostCore host;
        HostStreams ch0(host.acc(), 0);
        ASSERT_TRUE(host.ok() && ch0.ok());
        host.Write(GLOBAL_RST, 1);
        EXPECT_EQ(host.Read(HBM2_STATUS), 5u);
        // 900 ms is still short of the one second delay, so neither the status nor the channel may
        // show anything yet.
        m_clock.Advance(900 * kMs);
        EXPECT_EQ(host.Read(HBM2_STATUS), 5u);
        EXPECT_TRUE(ch0.Drain().empty());

        // Brings the time since the reset to 2000 ms, well past the delay of one second.
        m_clock.Advance(1100 * kMs);
        EXPECT_EQ(host.Read(HBM2_STATUS), c.ready_after_2s ? HBM2_READY : 5u);
        const std::vector<Message> msgs = ch0.Drain();
        ASSERT_EQ(msgs.size(), c.event_expected ? 1u : 0u);
        if (c.event_expected) {
            ASSERT_EQ(msgs[0].size(), DMA_EVENT_MSG_SIZE);
            EXPECT_EQ(Word(msgs[0], 0), static_cast<uint32_t>(DMA_EVENT));
            EXPECT_EQ(Word(msgs[0], offsetof(U50Event, event_data2)) & EVENT2_HBM2_READY_BIT, 1u);
        }
        // A status notice, not a counted event.
        EXPECT_EQ(host.Read(EVENT_CNT), 0u);
    }
}

// ---- quotes ----------------------------------------------------------------------------

TEST_F(CardSimTest, RoutesQuotesBySubscriptionWord) {
    struct Case {
        // The row's config word. Bit 31 switches the subscription on and the low bits name the
        // channels: 0x8000000A has bits 1 and 3 set, so channels 1 and 3 receive. 0x00000008 names
        // channel 3 but lacks bit 31, so nobody does.
        uint32_t word0;
        uint16_t channels;  // expected receivers among 0..3
    };
    const Case cases[] = {
        {0x80000008u, 0x8}, {0x8000000Au, 0xA}, {0x80000001u, 0x1},
        {0x80000000u, 0x0}, {0x00000000u, 0x0}, {0x00000008u, 0x0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "word0 0x" << c.word0);
        vexosim::ResetCards();
        GetCard().SetPollBatch(64);
        HostCore host;
        ASSERT_TRUE(host.ok());
        std::vector<std::unique_ptr<HostStreams>> streams;
        // HostStreams cannot be copied, so the vector holds pointers to them.
        for (int ch = 0; ch < 4; ++ch) streams.emplace_back(new HostStreams(host.acc(), ch));
        SInstTableType row = MakeRow("cu2406", 7000000, 1000, 6500000, 7500000);
        row.config = c.word0;
        host.WriteRow(SHFE_2PS, 5, row);
        // This is a number of rows, not the last index, so row 5 needs a count of 6. Rows 0 to 4
        // stay empty and take no share of the quotes: all five that fall due in 5 ms come from row
        // 5.
        host.Write(SHFE_INST_CNT, 6);
        host.MakeReadyToQuote();
        host.Write(LOGICAL_START_2PS, 1);
        m_clock.Advance(5 * kMs);
        for (int ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<Message> msgs = streams[ch]->Drain();
            // Shifts the expected mask by the channel number. For 0xA, channel 1 gives 1 and
            // expects 5 quotes, while channel 2 gives 0 and expects none.
            EXPECT_EQ(CountOfType(msgs, DMA_UDP), ((c.channels >> ch) & 1u) ? 5u : 0u);
        }
        // The packet counter covers quotes that no channel subscribed to, so it reads 5 in every
        // case.
        EXPECT_EQ(host.Read(FUTURE2_INST_PKT_CNT), 5u);
    }
}

// A card that falls behind its paced rate never owes the quotes: each
// channel counts those it would have had, so that quotes a host never got
// are told apart from quotes the card never sent.
TEST_F(CardSimTest, QuotesTheCardFellBehindOnCountAsShortfallPerChannel) {
    for (const int64_t late_s : {int64_t{3}, int64_t{100}}) {  // within one round of rows, and many rounds
        SCOPED_TRACE(late_s);
        vexosim::ResetCards();
        GetCard().SetPollBatch(4096);
        HostCore host;
        ASSERT_TRUE(host.ok());
        std::vector<std::unique_ptr<HostStreams>> streams;
        for (int ch = 0; ch < 3; ++ch) streams.emplace_back(new HostStreams(host.acc(), ch));
        // Row 2 has no active subscription but still takes its turn in the round. Each row
        // therefore accounts for a third of the quotes due.
        const uint32_t words[3] = {0x80000002u, 0x80000006u, 0x00000004u};  // ch 1; ch 1 and 2; nobody
        for (uint32_t r = 0; r < 3; ++r) {
            SInstTableType row = MakeRow("cu2406", 7000000, 1000, 6500000, 7500000);
            row.config = words[r];
            host.WriteRow(SHFE_2PS, r, row);
        }
        host.Write(SHFE_INST_CNT, 3);
        host.MakeReadyToQuote();
        host.Write(LOGICAL_START_2PS, 1);
        const int64_t start = m_clock.MonotonicNs();
        // Jumps the clock in one step, with no polls in between, which is what makes the card fall
        // behind its pace.
        m_clock.Advance(late_s * 1000 * kMs);
        uint64_t got[3] = {};
        for (int ch = 0; ch < 3; ++ch) got[ch] = CountOfType(streams[ch]->Drain(), DMA_UDP);
        // Quotes due at 1000 a second: a lag of 3 s gives 3000.
        const double due = static_cast<double>(m_clock.MonotonicNs() - start) * 1000 / 1e9;
        // No row subscribes channel 0, so it must have neither quotes nor a shortfall, even though
        // the card as a whole fell behind.
        EXPECT_EQ(0u, GetCard().ShortfallA2c(0));
        EXPECT_EQ(0u, got[0]);
        EXPECT_GT(GetCard().ShortfallA2c(1), 0u);
        // Rows 0 and 1 of every round go to channel 1, row 1 to channel 2.
        EXPECT_NEAR(2 * due / 3, static_cast<double>(got[1] + GetCard().ShortfallA2c(1)), 3.0);
        // Delivered and missed quotes must add up to what was due. With 3000 due, channel 2 should
        // account for 1000 and channel 1 for 2000. The tolerance of 3 covers a round that is only
        // partly done.
        EXPECT_NEAR(due / 3, static_cast<double>(got[2] + GetCard().ShortfallA2c(2)), 3.0);
        // Quotes the card did not produce are kept apart from messages dropped at the ring, so
        // this count stays 0.
        EXPECT_EQ(0u, GetCard().DroppedA2c(1));
    }
}

TEST_F(CardSimTest, QuotesComeFromTheRowsOfStartedFeeds) {
    GetCard().SetPollBatch(256);
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    ASSERT_TRUE(host.ok() && ch0.ok());
    // Narrow limits, ten ticks to either side of the last price, let the checks below notice a
    // price that wanders too far.
    SInstTableType cu = MakeRow("cu2406", 7000000, 1000, 6990000, 7010000);
    cu.config = 0x80000001u;
    host.WriteRow(SHFE_2PS, 3, cu);
    SInstTableType sc = MakeRow("sc2406", 60000, 10, 0, 0);
    sc.config = 0x80000001u;
    host.WriteRow(INE_4PS, 0, sc);
    host.WriteRow(INE_4PS, 1, sc);  // beyond INE_INST_CNT: never quoted
    host.Write(SHFE_INST_CNT, 4);
    host.Write(INE_INST_CNT, 1);
    host.Write(SHFE_2PS_MAX_INST_NO, 81000);
    host.Write(INE_4PS_MAX_INST_NO, 85101);
    host.Write(LAST_TICK_CHANNEL, 1);
    host.MakeReadyToQuote();
    // Starts the 2PS feeds only. The INE 4PS table is closed and has a subscribed row, so its
    // silence until the second start is due to the missing start alone.
    host.Write(LOGICAL_START_2PS, 1);
    // 8 ms at 1000 quotes a second make exactly 8 due.
    m_clock.Advance(8 * kMs);

    std::vector<Message> msgs = ch0.Drain();
    ASSERT_EQ(msgs.size(), 8u);
    // Starts below the row's change number of 100, so the strict comparison also holds for the
    // first quote.
    uint32_t lastChange = 0;
    for (const Message& m : msgs) {
        ASSERT_EQ(m.size(), DMA_UDP_MSG_SIZE);
        EXPECT_EQ(Word(m, 0), static_cast<uint32_t>(DMA_UDP));
        EXPECT_EQ(Word(m, 4), static_cast<uint32_t>(DMA_UDP_MSG_SIZE));
        const VexoShfeMdType q = QuoteOf(m);
        EXPECT_EQ(q.inst_no, 3u);
        // The id field need not end in a zero, so a string of its 16 bytes is built first and
        // compared up to the first zero.
        EXPECT_STREQ(std::string(q.inst_id, 16).c_str(), "cu2406");
        EXPECT_EQ(q.type, static_cast<uint16_t>(SHFE_2PS));
        EXPECT_EQ(q.max_inst_no, 81000u);
        EXPECT_GT(q.change_no, lastChange);
        lastChange = q.change_no;
        EXPECT_GE(q.last_px, 6990000);
        EXPECT_LE(q.last_px, 7010000);
        // Prices must stay on the tick grid around the starting price: 7003000 passes, 7003500
        // would not.
        EXPECT_EQ((q.last_px - 7000000) % 1000, 0);
        EXPECT_LT(q.bid1_px, q.last_px);
        EXPECT_GT(q.ask1_px, q.last_px);
        EXPECT_TRUE(q.last_tick_flag);  // the feed's only instrument ends every round
        // All quotes carry the wall clock's second at the time of the drain, as the clock does not
        // move while the loop runs.
        EXPECT_EQ(q.update_time, static_cast<uint32_t>(m_clock.WallNs() / 1000000000LL));
    }
    EXPECT_EQ(host.Read(FUTURE2_INST_PKT_CNT), 8u);
    EXPECT_EQ(host.Read(ENERGY4_INST_PKT_CNT), 0u);
    EXPECT_EQ(host.Read(SHFE_LAST_TS_2PS), static_cast<uint32_t>(m_clock.WallNs() / 1000000000LL));

    host.Write(LOGICAL_START_4PS, 1);
    // The 8 quotes now due are shared by two feeds, about four each. The lower bound of 3 leaves
    // room for which feed takes the first turn.
    m_clock.Advance(8 * kMs);
    msgs = ch0.Drain();
    size_t shfe = 0, ine = 0;
    for (const Message& m : msgs) {
        const VexoShfeMdType q = QuoteOf(m);
        if (q.type == SHFE_2PS) ++shfe;
        if (q.type == INE_4PS) {
            ++ine;
            EXPECT_EQ(q.inst_no, 0u);
            EXPECT_EQ(q.max_inst_no, 85101u);
        }
    }
    // No quote may come from a feed that is neither of the two, such as the 4PS SHFE feed, which
    // was started too but has no rows.
    EXPECT_EQ(shfe + ine, msgs.size());
    EXPECT_GE(shfe, 3u);
    EXPECT_GE(ine, 3u);
    // The counter stood at 0 before the second start and the feed's only counted row goes to
    // channel 0, so it must equal the number received.
    EXPECT_EQ(host.Read(ENERGY4_INST_PKT_CNT), ine);
}

// ---- snapshot phase ----------------------------------------------------------------------

TEST_F(CardSimTest, SnapshotPhaseForwardsFramesOfProgrammedFeedsOnly) {
    GetCard().SetPollBatch(64);
    for (int f = 0; f < FEED_COUNT; ++f)
        GetCard().SetReplayFrames(static_cast<EMDQPDataType>(f), PatternFrames(f, 3));
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    ASSERT_TRUE(host.ok() && ch0.ok());

    // The phase is opened before any group or route is programmed. The card has to pick up later
    // settings while the phase is open, which the drains below check step by step.
    host.Write(GLOBAL_DMA_DIRECT, GLOBAL_DMA_DIRECT_SNAPSHOT);
    host.ProgramGroup(SHFE_2PS);
    EXPECT_TRUE(ch0.Drain().empty());  // no route programmed yet
    host.ProgramRoutes();
    host.ProgramGroup(INE_2PS);
    host.Write(SHFE_4PS_IP_B, EncodeIpv4("239.3.42.73"));  // an address without its port does not count

    std::vector<Message> msgs = ch0.Drain();
    // Two feeds with both address and port, SHFE 2PS and INE 2PS, at three frames each.
    ASSERT_EQ(msgs.size(), 6u);
    int perFeed[FEED_COUNT] = {0, 0, 0, 0};
    for (const Message& m : msgs) {
        ASSERT_GE(m.size(), DMA_TCP_FRAME_OFFSET + 60);
        EXPECT_EQ(Word(m, 0), static_cast<uint32_t>(DMA_TCP));
        EXPECT_EQ(Word(m, 4), m.size());
        EXPECT_EQ(Word(m, 8), 0u);
        // Recovers the feed from the frame length that PatternFrames chose: a 62-byte frame
        // belongs to feed 2.
        const int feed = static_cast<int>(m.size() - DMA_TCP_FRAME_OFFSET - 60);
        ASSERT_TRUE(feed == SHFE_2PS || feed == INE_2PS) << feed;
        // The counter per feed checks that frames arrive complete and in order within a feed, and
        // leaves open how the two feeds interleave.
        EXPECT_EQ(vexosim::Frame(m.begin() + DMA_TCP_FRAME_OFFSET, m.end()),
                  PatternFrames(feed, 3)[perFeed[feed]]);
        ++perFeed[feed];
    }
    // Sent once per opening of the phase.
    m_clock.Advance(10 * kMs);
    EXPECT_TRUE(ch0.Drain().empty());
    // Writing the same value again, with no 0 in between, counts as a new opening and sends all
    // frames once more.
    host.Write(GLOBAL_DMA_DIRECT, GLOBAL_DMA_DIRECT_SNAPSHOT);
    EXPECT_EQ(ch0.Drain().size(), 6u);
}

TEST_F(CardSimTest, SnapshotPhaseStopsForwardingAtZero) {
    Configure([](vexosim::CardOptions& o) {
        // A small ring and batch keep most of the 50 frames waiting in the card when the phase is
        // closed.
        o.ring_slots = 4;
        o.poll_batch = 2;
    });
    GetCard().SetReplayFrames(SHFE_2PS, PatternFrames(SHFE_2PS, 50));
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    ASSERT_TRUE(host.ok() && ch0.ok());
    host.Write(GLOBAL_DMA_DIRECT, GLOBAL_DMA_DIRECT_SNAPSHOT);
    host.ProgramRoutes();
    host.ProgramGroup(SHFE_2PS);
    std::vector<Message> msgs;
    EXPECT_EQ(ch0.PollOnce(msgs), 2);  // four queued, two handed over
    host.Write(GLOBAL_DMA_DIRECT, 0);
    // The two frames left in the ring still arrive, which makes 2 + 2 = 4. The other 46 must not
    // follow, although polling frees slots for them.
    const std::vector<Message> rest = ch0.Drain();
    EXPECT_EQ(msgs.size() + rest.size(), 4u);  // what was queued still arrives; nothing more
}

TEST_F(CardSimTest, SnapshotFramesComeFromTheEncoderOnTheConfiguredPorts) {
    GetCard().SetPollBatch(1024);
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    ASSERT_TRUE(host.ok() && ch0.ok());
    // No replay frames are set in this test, so the card has to generate the frames itself.
    host.Write(GLOBAL_DMA_DIRECT, GLOBAL_DMA_DIRECT_SNAPSHOT);
    host.ProgramRoutes();
    host.ProgramGroup(INE_4PS);
    const std::vector<Message> msgs = ch0.Drain();
    ASSERT_FALSE(msgs.empty());
    const vexosim::CardOptions options = GetCard().Options();
    for (const Message& m : msgs) {
        ASSERT_GE(m.size(),
                  DMA_TCP_FRAME_OFFSET + sizeof(eth_hdr_t) + sizeof(ipv4_hdr_t) + sizeof(tcp_hdr_t));
        EXPECT_EQ(Word(m, 0), static_cast<uint32_t>(DMA_TCP));
        const uint8_t* ip = m.data() + DMA_TCP_FRAME_OFFSET + sizeof(eth_hdr_t);
        // The header length is the low four bits of the first byte, counted in 32-bit words. A
        // header starting with 0x45 is 5 * 4 = 20 bytes long, and the TCP header begins after it.
        const uint8_t* tcp = ip + (ip[0] & 0x0F) * 4;
        // TCP ports are big-endian, so each is put together from its two bytes. The source port
        // comes from the options and the destination port from the feed number, which ties the
        // frame to INE 4PS.
        EXPECT_EQ((tcp[0] << 8) | tcp[1], options.snap_port[INE_4PS]);
        EXPECT_EQ((tcp[2] << 8) | tcp[3], vexosim::kCardPortBase + vexosim::kCardPortStride * INE_4PS);
    }
}

TEST_F(CardSimTest, PacketCountersMoveBetweenHostSamplesWithoutPolling) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    SInstTableType row = MakeRow("cu2406", 7000000, 1000, 0, 0);  // no subscriber: counted all the same
    host.WriteRow(SHFE_2PS, 0, row);
    host.Write(SHFE_INST_CNT, 1);
    host.MakeReadyToQuote();
    host.Write(LOGICAL_START_2PS, 1);
    const uint32_t first = host.Read(FUTURE2_INST_PKT_CNT);
    // Moves the virtual clock by three seconds and does not block the test.
    m_clock.SleepUs(3000000);
    EXPECT_EQ(GetCard().Reg(FUTURE2_INST_PKT_CNT), first);  // observing does not move the card
    // A host read does bring the card up to the current time, unlike the look through Reg just
    // before. The order matters: reading first would change the value that check compares.
    EXPECT_GT(host.Read(FUTURE2_INST_PKT_CNT), first);
    EXPECT_EQ(host.Read(SHFE_LAST_TS_2PS), static_cast<uint32_t>(m_clock.WallNs() / 1000000000LL));
    EXPECT_EQ(host.Read(EVENT_CNT), 0u);
}

TEST_F(CardSimTest, ChannelsPolledFromTwoThreadsEachGetTheirOwnQuotes) {
    Configure([](vexosim::CardOptions& o) {
        // With a rate of 0 the quotes are not paced by the clock. This test does not advance it,
        // and the two threads can still collect thousands.
        o.quote_rate = 0;
        o.poll_batch = 16;
    });
    HostCore host;
    ASSERT_TRUE(host.ok());
    SInstTableType both = MakeRow("cu2406", 7000000, 1000, 0, 0);
    // The low bits 0 and 1 send this row to both channels, while the second row goes to channel 1
    // only.
    both.config = 0x80000003u;
    host.WriteRow(SHFE_2PS, 0, both);
    SInstTableType second = MakeRow("al2406", 190000, 50, 0, 0);
    second.config = 0x80000002u;
    host.WriteRow(SHFE_2PS, 1, second);
    host.Write(SHFE_INST_CNT, 2);
    host.MakeReadyToQuote();
    host.Write(LOGICAL_START_2PS, 1);

    constexpr size_t kWanted = 2000;
    // Each thread fills its own entry, so no lock is needed. The contents are checked by the main
    // thread after both joins.
    std::vector<std::string> ids[2];
    const auto receive = [&](int channel) {
        // Each thread opens its own stream pair; only the accelerator handle is shared.
        HostStreams streams(host.acc(), channel);
        std::vector<Message> msgs;
        // The bound ends the thread even if too few quotes arrive, and the size checks after the
        // joins then report it.
        for (int i = 0; i < 1000000 && msgs.size() < kWanted; ++i) streams.PollOnce(msgs);
        for (const Message& m : msgs) {
            const VexoShfeMdType q = QuoteOf(m);
            // strnlen limits the id to its field, which may lack a terminating zero.
            ids[channel].emplace_back(q.inst_id, strnlen(q.inst_id, sizeof q.inst_id));
        }
    };
    std::thread first(receive, 0);
    std::thread other(receive, 1);
    first.join();
    other.join();

    ASSERT_GE(ids[0].size(), kWanted);
    ASSERT_GE(ids[1].size(), kWanted);
    // Channel 0 subscribes to cu2406 only, so a single al2406 here would mean that messages
    // crossed between channels.
    for (const std::string& id : ids[0]) ASSERT_EQ(id, "cu2406");
    size_t al = 0;
    for (const std::string& id : ids[1]) al += id == "al2406" ? 1 : 0;
    EXPECT_GT(al, 0u);
    // Together with the check before it, this shows that channel 1 received both instruments and
    // not just its own.
    EXPECT_LT(al, ids[1].size());
}

// ---- streams ------------------------------------------------------------------------------

TEST_F(CardSimTest, PollHandsOverAtMostTheBatch) {
    struct Case {
        int batch;
        int first_poll;
    };
    // Five messages are queued each time. A batch of 10 hands over only the five there are, and a
    // batch of 0 still hands over one, so polling cannot stall.
    const Case cases[] = {{1, 1}, {2, 2}, {5, 5}, {10, 5}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.batch);
        vexosim::ResetCards();
        GetCard().SetPollBatch(c.batch);
        HostCore host;
        HostStreams ch2(host.acc(), 2);
        ASSERT_TRUE(ch2.ok());
        for (uint32_t i = 0; i < 5; ++i) {
            // The number in the second word lets the order be checked after the first poll and the
            // drain have been joined.
            const uint32_t msg[2] = {DMA_EVENT, i};
            ASSERT_TRUE(GetCard().InjectA2c(2, msg, sizeof msg));
        }
        std::vector<Message> got;
        EXPECT_EQ(ch2.PollOnce(got), c.first_poll);
        EXPECT_EQ(GetCard().PendingA2c(2), 5u - c.first_poll);
        const std::vector<Message> rest = ch2.Drain();
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got.size(), 5u);
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(Word(got[i], 4), i);
        EXPECT_EQ(ch2.PollOnce(got), 0);
        // Counts messages put on the channel, so it stays at 5 however many polls it took to
        // collect them.
        EXPECT_EQ(GetCard().MessagesSent(2), 5u);
    }
}

struct Delivered {
    std::vector<Message> messages;
    size_t unaligned = 0;  // messages handed over at an address not a multiple of 8
};
// Does the same copying as Collect and also notes whether the card handed over an aligned address.
// The address must be tested here, since the copy lies somewhere else.
void CollectWhere(const uint8_t* data, uint32_t size, void* opaque) {
    Delivered& d = *static_cast<Delivered*>(opaque);
    d.messages.emplace_back(data, data + size);
    d.unaligned += reinterpret_cast<uintptr_t>(data) % 8 != 0 ? 1 : 0;
}

// A card's DMA hands over several messages per poll, and in the packed mode
// at odd addresses; either way every message arrives whole and in order,
// across many wraps of the ring.
TEST_F(CardSimTest, PollsHandOverSeveralWholeMessagesAlignedOrPacked) {
    // The test is about several messages per poll, so it first makes sure that the default batch
    // is larger than 1.
    EXPECT_GT(vexosim::CardOptions().poll_batch, 1);
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "aligned");
        vexosim::ResetCards();
        Configure([&](vexosim::CardOptions& o) { o.unaligned_messages = packed; });
        HostCore host;
        HostStreams ch2(host.acc(), 2);
        ASSERT_TRUE(host.ok() && ch2.ok());
        const int batch = GetCard().Options().poll_batch;
        Delivered got;
        std::vector<Message> sent;
        // A fixed seed makes the sequence of sizes and fill bytes the same on every run, so a
        // failure can be repeated.
        uint32_t seed = 7;
        for (int round = 0; round < 400; ++round) {
            for (int k = 0; k < batch; ++k) {
                seed = seed * 1103515245u + 12345u;
                // Sizes run from 1 to 1999 bytes, so a message is never empty and m[0] below is
                // valid.
                Message m(1 + seed % 1999, static_cast<uint8_t>(seed >> 8));  // odd and even sizes
                // Marks the message with its round, which helps to tell a stale message left from
                // an earlier wrap from a new one. The byte repeats after 256 rounds.
                m[0] = static_cast<uint8_t>(round);
                ASSERT_TRUE(GetCard().InjectA2c(2, m.data(), m.size()));
                sent.push_back(m);
            }
            // Each round queues exactly one batch and one poll takes it all, so the ring is empty
            // again before the next round and nothing has to be dropped.
            ASSERT_EQ(enyx_hw_a2c_stream_poll_once(ch2.a2c(), CollectWhere, &got), batch);
        }
        EXPECT_EQ(enyx_hw_a2c_stream_poll_once(ch2.a2c(), CollectWhere, &got), 0);
        EXPECT_EQ(got.messages, sent);
        EXPECT_EQ(GetCard().DroppedA2c(2), 0u);
        if (packed) {
            // Placement by message size alone would leave about one address in eight aligned by
            // chance, that is 87.5 percent unaligned. Asking for more than 90 percent requires the
            // packed mode to avoid aligned addresses on purpose.
            EXPECT_GT(got.unaligned, sent.size() * 9 / 10);
        } else {
            EXPECT_EQ(got.unaligned, 0u);
        }
    }
}

TEST_F(CardSimTest, RingRefusesMessagesBeyondItsSlotsAndMtu) {
    Configure([](vexosim::CardOptions& o) {
        o.ring_slots = 4;
        o.a2c_mtu = 100;
    });
    const uint8_t msg[101] = {};
    // 100 bytes is exactly the MTU and is accepted, and four messages fill all the slots.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(GetCard().InjectA2c(1, msg, 100));
    EXPECT_FALSE(GetCard().InjectA2c(1, msg, 100));
    EXPECT_EQ(GetCard().PendingA2c(1), 4u);
    // Channel 0 is still empty, so this refusal is due to the size alone: 101 bytes is one over
    // the MTU.
    EXPECT_FALSE(GetCard().InjectA2c(0, msg, 101));
    // Channels run from 0 to 15, so 16 is refused although the message is small.
    EXPECT_FALSE(GetCard().InjectA2c(16, msg, 10));
}

TEST_F(CardSimTest, StreamsAreNamedPerChannelOfTheMask) {
    // 0x8009 has bits 0, 3 and 15 set, so just those three channels have streams.
    Configure([](vexosim::CardOptions& o) { o.channel_mask = 0x8009; });
    HostCore host;
    ASSERT_TRUE(host.ok());
    struct Case {
        const char* name;  // nullptr: no name filter
        ssize_t found;
    };
    // Names must match in full and in case: a prefix or a lower-case name finds nothing. Without a
    // name filter all three channels are found.
    const Case cases[] = {{"CUSTOM_CHAN0_DATA", 1},  {"CUSTOM_CHAN3_DATA", 1},
                          {"CUSTOM_CHAN15_DATA", 1}, {"CUSTOM_CHAN1_DATA", 0},
                          {"CUSTOM_CHAN16_DATA", 0}, {"custom_chan0_data", 0},
                          {"CUSTOM_CHAN0", 0},       {nullptr, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(any)");
        enyx_hw_filter* filter = enyx_hw_filter_create();
        if (c.name != nullptr) {
            EXPECT_EQ(enyx_hw_filter_set_name(filter, c.name), 0);
        }
        // Room for four entries, one more than the mask allows, so an extra stream would show in
        // the count instead of being cut off.
        enyx_hw_a2c_stream_descriptor* a2c[4] = {};
        enyx_hw_c2a_stream_descriptor* c2a[4] = {};
        EXPECT_EQ(enyx_hw_accelerator_enumerate_a2c_streams(host.acc(), filter, a2c, 4), c.found);
        EXPECT_EQ(enyx_hw_accelerator_enumerate_c2a_streams(host.acc(), filter, c2a, 4), c.found);
        enyx_hw_free_a2c_stream_descriptors(a2c, 4);
        enyx_hw_free_c2a_stream_descriptors(c2a, 4);
        enyx_hw_filter_destroy(filter);
    }
}

TEST_F(CardSimTest, MtusComeFromTheOptionsAndLimitSends) {
    // Different limits for the two directions make sure that neither call returns the other's
    // value.
    Configure([](vexosim::CardOptions& o) {
        o.a2c_mtu = 9000;
        o.c2a_mtu = 1500;
    });
    HostCore host;
    HostStreams ch4(host.acc(), 4);
    ASSERT_TRUE(ch4.ok());
    uint32_t mtu = 0;
    EXPECT_EQ(enyx_hw_a2c_stream_get_mtu(ch4.a2c(), &mtu), 0);
    EXPECT_EQ(mtu, 9000u);
    EXPECT_EQ(enyx_hw_c2a_stream_get_mtu(ch4.c2a(), &mtu), 0);
    EXPECT_EQ(mtu, 1500u);
    const std::vector<uint8_t> data(1501, 0x5A);
    // The limit is inclusive: 1500 bytes go out, and the same data with one byte more is refused.
    EXPECT_EQ(enyx_hw_c2a_stream_send(ch4.c2a(), data.data(), 1500), 0);
    errno = 0;
    EXPECT_EQ(enyx_hw_c2a_stream_send(ch4.c2a(), data.data(), 1501), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    const auto sent = GetCard().TakeC2a(4);
    // Only the first send reached the card. The refused one leaves nothing behind, not even a
    // shortened message.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::vector<uint8_t>(data.begin(), data.begin() + 1500));
    // Taking the messages also empties the list, so a second call finds nothing.
    EXPECT_TRUE(GetCard().TakeC2a(4).empty());
}

// ---- the C API's own behaviour -------------------------------------------------------------

TEST_F(CardSimTest, AcceleratorsByIndexAreSeparateCards) {
    for (uint64_t index : {0u, 7u, 8u}) {
        SCOPED_TRACE(index);
        enyx_hw_filter* filter = enyx_hw_filter_create();
        ASSERT_EQ(enyx_hw_filter_set_index(filter, index), 0);
        enyx_hw_accelerator_descriptor* desc[1] = {nullptr};
        // Indices 0 to 7 are valid cards. Index 8 gives a count of 0, which is different from the
        // -1 of a failed call.
        EXPECT_EQ(enyx_hw_enumerate_accelerators(filter, desc, 1), index < 8 ? 1 : 0);
        enyx_hw_free_accelerator_descriptors(desc, 1);
        enyx_hw_filter_destroy(filter);
    }
    HostCore card1(1);
    ASSERT_TRUE(card1.ok());
    card1.Write(CONFIG_CRC, 42);
    EXPECT_EQ(GetCard(1).Reg(CONFIG_CRC), 42u);
    // The write through card 1 must not show on card 0, which proves that each card has registers
    // of its own.
    EXPECT_EQ(GetCard(0).Reg(CONFIG_CRC), 0u);
}

TEST_F(CardSimTest, CoreTreeHoldsOnlyTheMarketDataCore) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    // Two entries are offered so that a second core with the same id would raise the count above
    // 1.
    enyx_hw_core* found[2] = {nullptr, nullptr};
    EXPECT_EQ(enyx_hw_core_enumerate(host.root(), CORE_ID, found, 2), 1);
    EXPECT_EQ(found[0], host.core());
    EXPECT_EQ(enyx_hw_core_enumerate(host.root(), CORE_ID + 1, found, 2), 0);
    // The search looks below the core it is given and does not include that core itself, so
    // starting from the market data core finds nothing.
    EXPECT_EQ(enyx_hw_core_enumerate(host.core(), CORE_ID, found, 2), 0);

    enyx_hw_filter* filter = enyx_hw_filter_create();
    enyx_hw_filter_set_index(filter, 1);
    enyx_hw_mmio_descriptor* mmio[1] = {nullptr};
    // The card has a single MMIO at index 0, so a filter for index 1 matches none.
    EXPECT_EQ(enyx_hw_accelerator_enumerate_mmios(host.acc(), filter, mmio, 1), 0);
    enyx_hw_filter_destroy(filter);
}

TEST_F(CardSimTest, RejectsAccessesThatAreNotAligned32BitWords) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    struct Case {
        const char* name;
        uint64_t byte_offset;
        uint8_t bit_offset;
        uint8_t bit_width;
        bool root;
    };
    // Each case breaks one condition of a valid access. Byte offset 1 << 34 divided by 4 is 1 <<
    // 32, the first register number that no longer fits in 32 bits. The last case is well formed
    // but goes to the root, which has no registers to access.
    const Case cases[] = {{"16 bits wide", 0x40, 0, 16, false},
                          {"64 bits wide", 0x40, 0, 64, false},
                          {"misaligned offset", 0x42, 0, 32, false},
                          {"bit offset", 0x40, 8, 32, false},
                          {"offset beyond 32-bit register numbers", uint64_t{1} << 34, 0, 32, false},
                          {"the root core", 0x40, 0, 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = GetCard().RegisterAccessCount();
        const enyx_hw_register_description desc{c.byte_offset, c.bit_offset, c.bit_width};
        enyx_hw_core* core = c.root ? host.root() : host.core();
        uint64_t value = 0;
        errno = 0;
        EXPECT_EQ(enyx_hw_write(core, &desc, 1), -1);
        EXPECT_EQ(errno, EINVAL);
        // errno is cleared before each call, because a value left by the write would make the
        // check after the read pass by itself.
        errno = 0;
        EXPECT_EQ(enyx_hw_read(core, &desc, &value), -1);
        EXPECT_EQ(errno, EINVAL);
        // Refused accesses must be stopped before they reach the card, so its counter may not
        // move.
        EXPECT_EQ(GetCard().RegisterAccessCount(), before);
    }
}

TEST_F(CardSimTest, CoreLockTakesTheCardLockAndResetLeavesTheTables) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(enyx_hw_core_lock(host.core()), 0);
    EXPECT_TRUE(GetCard().CoreLocked());
    errno = 0;
    // A second lock by the same holder returns EDEADLK at once instead of waiting for itself.
    EXPECT_EQ(enyx_hw_core_lock(host.core()), -1);
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_EQ(enyx_hw_core_unlock(host.core()), 0);
    EXPECT_FALSE(GetCard().CoreLocked());
    errno = 0;
    EXPECT_EQ(enyx_hw_core_unlock(host.core()), -1);
    EXPECT_EQ(errno, EPERM);

    host.Write(INE_4PS_WRITE_DATA, 99);
    // Address 5 is row 0, word 5, which is where the word is looked for after the reset.
    host.Write(INE_4PS_WRITE_ADDR, 5);
    const uint32_t msg[2] = {DMA_EVENT, 32};
    ASSERT_TRUE(GetCard().InjectA2c(0, msg, sizeof msg));
    EXPECT_EQ(enyx_hw_core_lock(host.core()), 0);
    // The reset goes through the root while the core's lock is held. It releases the lock but
    // keeps table contents and queued messages, unlike a write to GLOBAL_RST, which empties the
    // tables.
    EXPECT_EQ(enyx_hw_core_reset(host.root()), 0);
    EXPECT_FALSE(GetCard().CoreLocked());
    uint32_t words[64];
    const SInstTableType row = GetCard().ContractRow(INE_4PS, 0);
    std::memcpy(words, &row, sizeof words);
    EXPECT_EQ(words[5], 99u);
    EXPECT_EQ(GetCard().PendingA2c(0), 1u);
}

TEST_F(CardSimTest, CountsAndRecordsHostRegisterAccesses) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    // Opening the core only enumerates and reads no register, so counts start from 0 here.
    EXPECT_EQ(GetCard().RegisterAccessCount(), 0u);
    GetCard().RecordAccesses(true);
    host.Write(MODEL_SEL, 1);
    host.Write(CONFIG_CRC, 3);
    EXPECT_EQ(host.Read(CONFIG_CRC), 3u);
    vexosim::FailNext(Call::Write);
    EXPECT_EQ(host.Write(MODEL_SEL, 0), -1);  // never reached the card
    GetCard().RecordAccesses(false);
    host.Write(CONFIG_CRC, 5);
    // Two writes, one read and the last write make 4. The injected failure did not reach the card
    // and is not among them.
    EXPECT_EQ(GetCard().RegisterAccessCount(), 4u);
    const auto accesses = GetCard().Accesses();
    // One fewer than the access count, because the last write came after recording was switched
    // off.
    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_TRUE(accesses[0].write && accesses[0].reg == MODEL_SEL && accesses[0].value == 1);
    EXPECT_TRUE(accesses[1].write && accesses[1].reg == CONFIG_CRC && accesses[1].value == 3);
    EXPECT_TRUE(!accesses[2].write && accesses[2].reg == CONFIG_CRC && accesses[2].value == 3);
    // Call counts are kept at the API and include the failed call: four writes were attempted,
    // although three arrived.
    EXPECT_EQ(vexosim::CallCount(Call::Write), 4);
    EXPECT_EQ(vexosim::CallCount(Call::Read), 1);
    GetCard().ClearAccesses();
    EXPECT_TRUE(GetCard().Accesses().empty());
}

// ---- failure injection ---------------------------------------------------------------------

TEST_F(CardSimTest, EveryCallFailsOnDemandThenWorksAgain) {
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    ASSERT_TRUE(host.ok() && ch0.ok());
    // The filters and descriptors are made once, before any failure is armed, and the cases borrow
    // them. They are released only after the last case.
    enyx_hw_filter* byIndex = enyx_hw_filter_create();
    enyx_hw_filter_set_index(byIndex, 0);
    enyx_hw_filter* byName = enyx_hw_filter_create();
    enyx_hw_filter_set_name(byName, "CUSTOM_CHAN0_DATA");
    enyx_hw_accelerator_descriptor* accDesc[1] = {nullptr};
    ASSERT_EQ(enyx_hw_enumerate_accelerators(byIndex, accDesc, 1), 1);
    enyx_hw_mmio_descriptor* mmioDesc[1] = {nullptr};
    ASSERT_EQ(enyx_hw_accelerator_enumerate_mmios(host.acc(), nullptr, mmioDesc, 1), 1);
    enyx_hw_a2c_stream_descriptor* a2cDesc[1] = {nullptr};
    ASSERT_EQ(enyx_hw_accelerator_enumerate_a2c_streams(host.acc(), byName, a2cDesc, 1), 1);
    enyx_hw_c2a_stream_descriptor* c2aDesc[1] = {nullptr};
    ASSERT_EQ(enyx_hw_accelerator_enumerate_c2a_streams(host.acc(), byName, c2aDesc, 1), 1);
    const enyx_hw_register_description reg{uint64_t{CONFIG_CRC} * 4, 0, 32};
    uint64_t value = 0;
    uint32_t mtu = 0;
    std::vector<Message> sink;

    // Each case makes the call once and says whether it failed; a success
    // releases what it made.
    struct Case {
        Call call;
        const char* name;
        // Returns true if the call under test failed. It must make that call exactly once, because
        // the loop checks that the count rises by one per run.
        std::function<bool()> fails;
    };
    const Case cases[] = {
        {Call::FilterCreate, "filter_create",
         [] {
             enyx_hw_filter* f = enyx_hw_filter_create();
             enyx_hw_filter_destroy(f);
             return f == nullptr;
         }},
        {Call::FilterSetIndex, "filter_set_index", [&] { return enyx_hw_filter_set_index(byIndex, 0) != 0; }},
        {Call::FilterSetName, "filter_set_name",
         [&] { return enyx_hw_filter_set_name(byName, "CUSTOM_CHAN0_DATA") != 0; }},
        {Call::EnumerateAccelerators, "enumerate_accelerators",
         [&] {
             enyx_hw_accelerator_descriptor* d[1] = {nullptr};
             const ssize_t n = enyx_hw_enumerate_accelerators(byIndex, d, 1);
             enyx_hw_free_accelerator_descriptors(d, 1);
             // Only -1 counts as a failure. A result of 0 would mean that nothing matched, which
             // is a different answer.
             return n == -1;
         }},
        {Call::AcceleratorGet, "accelerator_get",
         [&] { return enyx_hw_accelerator_get(accDesc[0]) == nullptr; }},
        {Call::EnumerateMmios, "enumerate_mmios",
         [&] {
             enyx_hw_mmio_descriptor* d[1] = {nullptr};
             const ssize_t n = enyx_hw_accelerator_enumerate_mmios(host.acc(), nullptr, d, 1);
             enyx_hw_free_mmio_descriptors(d, 1);
             return n == -1;
         }},
        {Call::MmioCreate, "mmio_create",
         [&] {
             enyx_hw_mmio* m = enyx_hw_mmio_create(mmioDesc[0]);
             enyx_hw_mmio_destroy(m);
             return m == nullptr;
         }},
        {Call::EnumerateCores, "enumerate_cores",
         [&] {
             enyx_hw_mmio* m = enyx_hw_mmio_create(mmioDesc[0]);
             // Reaching this call takes a working MMIO first. Just one kind of call is armed at a
             // time, so the steps before and after it succeed.
             enyx_hw_core_tree* t = enyx_hw_enumerate_cores(m);
             enyx_hw_destroy_tree(t);
             enyx_hw_mmio_destroy(m);
             return t == nullptr;
         }},
        {Call::CoreTreeGetRoot, "core_tree_get_root",
         [&] {
             enyx_hw_mmio* m = enyx_hw_mmio_create(mmioDesc[0]);
             enyx_hw_core_tree* t = enyx_hw_enumerate_cores(m);
             enyx_hw_core* r = enyx_hw_core_tree_get_root(t);
             enyx_hw_destroy_tree(t);
             enyx_hw_mmio_destroy(m);
             return r == nullptr;
         }},
        {Call::CoreEnumerate, "core_enumerate",
         [&] {
             enyx_hw_core* c = nullptr;
             return enyx_hw_core_enumerate(host.root(), CORE_ID, &c, 1) == -1;
         }},
        {Call::Write, "write", [&] { return enyx_hw_write(host.core(), &reg, 1) != 0; }},
        {Call::Read, "read", [&] { return enyx_hw_read(host.core(), &reg, &value) != 0; }},
        {Call::EnumerateA2c, "enumerate_a2c_streams",
         [&] {
             enyx_hw_a2c_stream_descriptor* d[1] = {nullptr};
             const ssize_t n = enyx_hw_accelerator_enumerate_a2c_streams(host.acc(), byName, d, 1);
             enyx_hw_free_a2c_stream_descriptors(d, 1);
             return n == -1;
         }},
        {Call::A2cCreate, "a2c_stream_create",
         [&] {
             enyx_hw_a2c_stream* s = enyx_hw_a2c_stream_create(a2cDesc[0], nullptr);
             enyx_hw_a2c_stream_destroy(s);
             return s == nullptr;
         }},
        {Call::EnumerateC2a, "enumerate_c2a_streams",
         [&] {
             enyx_hw_c2a_stream_descriptor* d[1] = {nullptr};
             const ssize_t n = enyx_hw_accelerator_enumerate_c2a_streams(host.acc(), byName, d, 1);
             enyx_hw_free_c2a_stream_descriptors(d, 1);
             return n == -1;
         }},
        {Call::C2aCreate, "c2a_stream_create",
         [&] {
             enyx_hw_c2a_stream* s = enyx_hw_c2a_stream_create(c2aDesc[0], nullptr);
             enyx_hw_c2a_stream_destroy(s);
             return s == nullptr;
         }},
        {Call::A2cGetMtu, "a2c_stream_get_mtu",
         [&] { return enyx_hw_a2c_stream_get_mtu(ch0.a2c(), &mtu) != 0; }},
        {Call::C2aGetMtu, "c2a_stream_get_mtu",
         [&] { return enyx_hw_c2a_stream_get_mtu(ch0.c2a(), &mtu) != 0; }},
        {Call::C2aSend, "c2a_stream_send", [&] { return enyx_hw_c2a_stream_send(ch0.c2a(), "x", 1) != 0; }},
        {Call::Poll, "a2c_stream_poll_once", [&] { return ch0.PollOnce(sink) == -1; }},
        {Call::CoreReset, "core_reset", [&] { return enyx_hw_core_reset(host.root()) != 0; }},
        {Call::CoreLock, "core_lock",
         [&] {
             const int rc = enyx_hw_core_lock(host.core());
             // Gives the lock back after a success, so that the unlock case and the final check
             // start from an unlocked core.
             if (rc == 0) enyx_hw_core_unlock(host.core());
             return rc != 0;
         }},
        {Call::CoreUnlock, "core_unlock",
         [&] {
             (void)enyx_hw_core_lock(host.core());  // still held after a failed unlock: EDEADLK then
             // The first run leaves the lock held, because its unlock fails. The second run's
             // unlock succeeds on that same lock, so the core ends up unlocked.
             return enyx_hw_core_unlock(host.core()) != 0;
         }},
    };
    // Ties the table to the enum: a call added to the simulator without a case here fails the test
    // at this line.
    ASSERT_EQ(sizeof cases / sizeof cases[0], static_cast<size_t>(Call::Count_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = vexosim::CallCount(c.call);
        // An errno that the calls checked elsewhere in these tests do not set by themselves, so
        // finding it shows that the injected failure was the cause.
        vexosim::FailNext(c.call, 1, ENOTRECOVERABLE);
        errno = 0;
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(errno, ENOTRECOVERABLE);
        EXPECT_FALSE(c.fails());
        // Both runs count, the failed one as well, which gives a rise of two.
        EXPECT_EQ(vexosim::CallCount(c.call), before + 2);
    }
    EXPECT_FALSE(GetCard().CoreLocked());

    enyx_hw_free_accelerator_descriptors(accDesc, 1);
    enyx_hw_free_mmio_descriptors(mmioDesc, 1);
    enyx_hw_free_a2c_stream_descriptors(a2cDesc, 1);
    enyx_hw_free_c2a_stream_descriptors(c2aDesc, 1);
    enyx_hw_filter_destroy(byIndex);
    enyx_hw_filter_destroy(byName);
}

// The failure lands on the call after those allowed to succeed, and on as
// many calls as asked for.
TEST_F(CardSimTest, FailAfterLetsTheGivenCallsThroughFirst) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    // Lets two writes through, then fails the next two. The fifth succeeds again, which gives 0,
    // 0, -1, -1, 0.
    vexosim::FailAfter(Call::Write, 2, 2);
    // Elements of a braced list are evaluated from left to right, so the five writes happen in the
    // order written.
    const int32_t results[] = {host.Write(CONFIG_CRC, 1), host.Write(CONFIG_CRC, 2),
                               host.Write(CONFIG_CRC, 3), host.Write(CONFIG_CRC, 4),
                               host.Write(CONFIG_CRC, 5)};
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(0, results[1]);
    EXPECT_EQ(-1, results[2]);
    EXPECT_EQ(-1, results[3]);
    EXPECT_EQ(0, results[4]);
    EXPECT_EQ(5u, GetCard().WrittenReg(CONFIG_CRC));
    // Reads are counted apart, and ClearFaults forgets a pending one.
    vexosim::FailAfter(Call::Read, 1);
    // The pending failure would have hit the second read, so it takes both reads below to show
    // that it is gone.
    vexosim::ClearFaults();
    EXPECT_EQ(5u, host.Read(CONFIG_CRC));
    EXPECT_EQ(5u, host.Read(CONFIG_CRC));
}

TEST_F(CardSimTest, ForcedCountsReplaceEnumerationResults) {
    HostCore host;
    ASSERT_TRUE(host.ok());
    enyx_hw_filter* byName = enyx_hw_filter_create();
    enyx_hw_filter_set_name(byName, "CUSTOM_CHAN0_DATA");
    // One untyped slot serves all five enumerations, and each case casts it to its own descriptor
    // type. It is expected to stay null throughout.
    void* descs[1] = {nullptr};
    using Enumerate = std::function<ssize_t()>;
    struct Case {
        Call call;
        const char* name;
        Enumerate run;
    };
    const Case cases[] = {
        {Call::EnumerateAccelerators, "accelerators",
         [&] {
             return enyx_hw_enumerate_accelerators(
                 nullptr, reinterpret_cast<enyx_hw_accelerator_descriptor**>(descs), 1);
         }},
        {Call::EnumerateMmios, "mmios",
         [&] {
             return enyx_hw_accelerator_enumerate_mmios(
                 host.acc(), nullptr, reinterpret_cast<enyx_hw_mmio_descriptor**>(descs), 1);
         }},
        {Call::CoreEnumerate, "cores",
         [&] {
             return enyx_hw_core_enumerate(host.root(), CORE_ID, reinterpret_cast<enyx_hw_core**>(descs), 1);
         }},
        {Call::EnumerateA2c, "a2c streams",
         [&] {
             return enyx_hw_accelerator_enumerate_a2c_streams(
                 host.acc(), byName, reinterpret_cast<enyx_hw_a2c_stream_descriptor**>(descs), 1);
         }},
        {Call::EnumerateC2a, "c2a streams",
         [&] {
             return enyx_hw_accelerator_enumerate_c2a_streams(
                 host.acc(), byName, reinterpret_cast<enyx_hw_c2a_stream_descriptor**>(descs), 1);
         }},
    };
    for (const Case& c : cases) {
        // 0 stands for nothing found and 2 for more than the one entry asked for. A host that
        // insists on exactly 1 has to refuse both.
        for (long forced : {0L, 2L}) {
            SCOPED_TRACE(testing::Message() << c.name << " forced to " << forced);
            vexosim::ForceCount(c.call, forced);
            EXPECT_EQ(c.run(), forced);
            // A forced count fills in no descriptor, even when it says 2, so there is nothing to
            // release and callers must not trust the count alone.
            EXPECT_EQ(descs[0], nullptr);
        }
    }
    enyx_hw_filter_destroy(byName);
}

// ---- events --------------------------------------------------------------------------------

TEST_F(CardSimTest, RaisedEventsHonourThePriceMaskAndAreCounted) {
    struct Case {
        const char* name;
        uint32_t mask;
        uint32_t d0, d1, d3;
        bool sent;
        // What remains of word 1 after masking, as the host receives it.
        uint32_t d1_sent;
    };
    // The mask applies only to the price error bits of word 1. 0x104 under 0x0C0C0C0C keeps bit 2
    // and loses bit 8, which leaves 0x4. 0x100 alone leaves nothing, so no event goes out. 0x10 is
    // not a price bit and passes even with mask 0, as do words 0 and 3.
    const Case cases[] = {
        {"lost packets", 0, 0x80, 0, 0, true, 0},
        {"price error in the mask", 0x0F0F0F0F, 0, 0x100, 0, true, 0x100},
        {"price error outside the mask", 0x0C0C0C0C, 0, 0x100, 0, false, 0},
        {"price errors partly in the mask", 0x0C0C0C0C, 0, 0x104, 0, true, 0x4},
        {"a bit that is no price error", 0, 0, 0x10, 0, true, 0x10},
        {"lost packets in word 3", 0, 0, 0, 0x4, true, 0},
    };
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    HostStreams ch3(host.acc(), 3);
    ASSERT_TRUE(ch0.ok() && ch3.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.Write(PRICE_PROTECT_EVENT_MASK, c.mask);
        // The card is not reset between cases, so the counter is compared with its value just
        // before the event.
        const uint32_t before = host.Read(EVENT_CNT);
        GetCard().RaiseEvent(c.d0, c.d1, 0, c.d3, 3);
        EXPECT_EQ(host.Read(EVENT_CNT), before + (c.sent ? 1 : 0));
        // The event was raised for channel 3, so channel 0 must stay empty.
        EXPECT_TRUE(ch0.Drain().empty());
        const std::vector<Message> msgs = ch3.Drain();
        ASSERT_EQ(msgs.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        ASSERT_EQ(msgs[0].size(), DMA_EVENT_MSG_SIZE);
        U50Event e;
        std::memcpy(&e, msgs[0].data(), sizeof e);
        EXPECT_EQ(e.dma_type, static_cast<uint32_t>(DMA_EVENT));
        EXPECT_EQ(e.dma_len, DMA_EVENT_MSG_SIZE);
        EXPECT_EQ(e.event_data0, c.d0);
        EXPECT_EQ(e.event_data1, c.d1_sent);
        EXPECT_EQ(e.event_data3, c.d3);
    }
}

// Needs no card or clock, since parsing only turns text into a plan. It therefore runs without the
// fixture.
TEST(CardEventPlan, ParsesEachKindAndRefusesBadLines) {
    vexosim::EventPlan plan;
    std::string error;
    ASSERT_TRUE(
        vexosim::ParseEventPlan("# a plan\n0.5 memory-ready\n\n2 lost-a ine2ps\n2.25 lost-b shfe4ps\n"
                                "3 price shfe2ps 0x5   # two bits\n4 timeout 10 0 20 0\n",
                                plan, error))
        << error;
    // Comment lines, blank lines and trailing comments add no events, so this text yields five.
    ASSERT_EQ(plan.count, 5);
    EXPECT_EQ(plan.events[0].kind, vexosim::PlannedKind::MemoryReady);
    // Times are written in seconds and kept in microseconds: 0.5 becomes 500000 and 2.25 becomes
    // 2250000.
    EXPECT_EQ(plan.events[0].at_us, 500000);
    EXPECT_EQ(plan.events[1].kind, vexosim::PlannedKind::LostA);
    EXPECT_EQ(plan.events[1].feed, static_cast<uint32_t>(INE_2PS));
    EXPECT_EQ(plan.events[2].at_us, 2250000);
    EXPECT_EQ(plan.events[3].bits, 5u);
    // The four values of a timeout follow the feed order, so index 2 is INE 2PS with its 20
    // seconds.
    EXPECT_EQ(plan.events[4].silent_s[2], 20u);
    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"x lost-a shfe2ps", "line 1: \"x\" is not a time"},
        {"1 lost-c shfe2ps", "line 1: \"lost-c\" is not"},
        {"\n1 lost-a cme", "line 2: \"cme\" is not a feed"},
        {"1 lost-a", "lost-a takes 1 value"},
        {"1 price shfe2ps 16", "bits 1 to 15"},
        {"1 price shfe2ps 0", "bits 1 to 15"},
        {"1 timeout 1 2 3", "timeout takes 4 value"},
        {"1 memory-ready 3", "memory-ready takes 0 value"},
        {"1. lost-a shfe2ps", "is not a time"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        vexosim::EventPlan kept;
        // Marks the plan so that the check below can see that refused text leaves the caller's
        // plan as it was.
        kept.count = 1;
        EXPECT_FALSE(vexosim::ParseEventPlan(c.text, kept, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(kept.count, 1);
    }
    std::string many;
    // The condition is <=, so this writes one line more than the plan can hold.
    for (int i = 0; i <= vexosim::kMaxPlannedEvents; ++i) many += "1 lost-a shfe2ps\n";
    EXPECT_FALSE(vexosim::ParseEventPlan(many, plan, error));
}

TEST_F(CardSimTest, PlannedEventsComeOnceEachAtTheirTimesAfterTheLogicalStart) {
    Configure([](vexosim::CardOptions& o) {
        std::string error;
        ASSERT_TRUE(
            vexosim::ParseEventPlan("0.5 memory-ready\n1 lost-a ine2ps\n1 lost-b shfe4ps\n"
                                    "2 price shfe2ps 0x5\n3 timeout 10 0 20 0\n",
                                    o.events, error))
            << error;
        o.poll_batch = 1024;
    });
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    ASSERT_TRUE(host.ok() && ch0.ok());
    // The memory-ready time runs before the logical start, unlike the other planned events, which
    // wait for it.
    host.Write(GLOBAL_RST, 1);
    m_clock.Advance(400 * kMs);
    EXPECT_NE(host.Read(HBM2_STATUS), HBM2_READY);
    // 400 + 200 = 600 ms lies past the planned 500 ms but before the default of one second.
    m_clock.Advance(200 * kMs);
    EXPECT_EQ(host.Read(HBM2_STATUS), HBM2_READY);  // the plan's 0.5 s, not the default 1 s
    host.Write(PRICE_PROTECT_EVENT_MASK, 0x1);
    SInstTableType row = MakeRow("cu2406", 7000000, 1000, 6500000, 7500000);
    host.WriteRow(SHFE_2PS, 0, row);
    // INE 2PS gets a row too, so that it quotes and has a last update time to compare at the end.
    host.WriteRow(INE_2PS, 0, row);
    host.Write(SHFE_INST_CNT, 1);
    host.Write(INE_INST_CNT, 1);
    host.MakeReadyToQuote();
    ch0.Drain();                  // the memory-ready notice
    m_clock.Advance(5000 * kMs);  // before the start, nothing is due
    EXPECT_EQ(CountOfType(ch0.Drain(), DMA_EVENT), 0u);
    // Both starts are written without moving the clock between them, so the times below count from
    // the same moment for all feeds.
    host.Write(LOGICAL_START_2PS, 1);
    host.Write(LOGICAL_START_4PS, 1);

    struct Due {
        int64_t at_ms;
        std::vector<std::array<uint32_t, 4>> words;  // event_data0..3 of each event due by then
    };
    // Words expected at each time after the start. At 1 s, lost-a on INE 2PS sets bit 7 + 8 * 2 =
    // 23 of word 0, and lost-b on SHFE 4PS sets that feed's bit in word 3. At 3 s the timeout sets
    // bits 6 and 22 of word 0, one for each feed with a silence other than 0. The last entry shows
    // that nothing comes twice.
    const Due dues[] = {
        {900, {}},
        {1100, {{0, 0, 0, 1u << SHFE_4PS}, {1u << (7 + 8 * INE_2PS), 0, 0, 0}}},
        {2100, {{0, 0x1, 0, 0}}},  // bit 2 of 0x5 is outside the price mask
        {3100, {{(1u << 6) | (1u << (6 + 8 * INE_2PS)), 0, 0, 0}}},
        {9000, {}},
    };
    int64_t now = 0;
    for (const Due& due : dues) {
        SCOPED_TRACE(due.at_ms);
        // The times are absolute, so only the difference from the previous entry is advanced: from
        // 900 to 1100 is 200 ms.
        m_clock.Advance((due.at_ms - now) * kMs);
        now = due.at_ms;
        std::vector<std::array<uint32_t, 4>> got;
        for (const Message& m : ch0.Drain()) {
            if (Word(m, 0) == DMA_EVENT) got.push_back({Word(m, 8), Word(m, 12), Word(m, 16), Word(m, 20)});
        }
        // Two events fall due at the same second and their order is not part of the test, so both
        // lists are sorted before they are compared.
        std::sort(got.begin(), got.end());
        std::vector<std::array<uint32_t, 4>> want = due.words;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    // Each silent feed's last update lies its own silence before the event.
    const uint32_t shfe = host.Read(SHFE_LAST_TS_2PS);
    const uint32_t ine = host.Read(INE_LAST_TS_2PS);
    // The silences are 10 s for SHFE 2PS and 20 s for INE 2PS, so the INE time lies 10 s further
    // back.
    EXPECT_EQ(shfe - ine, 10u);
    // Two losses, one price error and one timeout make 4. The memory-ready notice is not counted.
    EXPECT_EQ(host.Read(EVENT_CNT), 4u);
}

TEST_F(CardSimTest, TimeoutSetsTheLastUpdateTimesBeforeItsEvent) {
    HostCore host;
    HostStreams ch0(host.acc(), 0);
    ASSERT_TRUE(ch0.ok());
    // The given time is written to the last update registers of all four feeds, although only one
    // event is sent.
    GetCard().RaiseTimeout(1777003620);
    for (uint32_t reg : {SHFE_LAST_TS_2PS, INE_LAST_TS_2PS, SHFE_LAST_TS_4PS, INE_LAST_TS_4PS}) {
        EXPECT_EQ(host.Read(reg), 1777003620u);
    }
    const std::vector<Message> msgs = ch0.Drain();
    ASSERT_EQ(msgs.size(), 1u);
    // 0x40 is bit 6 of word 0, the timeout bit of the first feed. The bits of the other feeds stay
    // clear.
    EXPECT_EQ(Word(msgs[0], offsetof(U50Event, event_data0)), 0x40u);
    EXPECT_EQ(host.Read(EVENT_CNT), 1u);
}

}  // namespace
