// One behaviour suite for both hostings of the card: the in-process card and
// the card a daemon serves from shared memory (here this process's own
// CardDaemon, reached through the segment exactly as another process reaches
// it). Both run on the system clock, because the daemon does; the tests that
// need the virtual clock (memory-ready timing, quote rates, snapshot pacing)
// or the in-process exchange side (SetUniverse, SetReplayFrames) stay in
// card_sim_test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/FpgaDataType.h"
#include "common/FpgaRegisterCommon.h"
#include "common/FpgaStructCommon.h"
#include "platform/enyx_hw.h"
#include "sim/CardBackend.h"
#include "sim/CardShared.h"
#include "sim/Daemon.h"
#include "sim/SimControl.h"

namespace {

using Message = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// The daemon, the host side and the control side must all use this index, or they would talk about
// different cards.
constexpr int kCard = 2;

// Poll callback: opaque must point to a vector of Message. The bytes are copied, so a message can
// be examined after the poll returns.
void Collect(const uint8_t* data, uint32_t size, void* opaque) {
    static_cast<std::vector<Message>*>(opaque)->emplace_back(data, data + size);
}

// offset counts bytes, not words, and offset + 4 must lie within the message, since nothing is
// checked here. memcpy avoids an unaligned access.
uint32_t Word(const Message& m, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

// The register side and one channel's a2c stream of the card, opened the way
// the library opens them.
class Host {
  public:
    // Walks from filter to accelerator, register space, core tree and finally the core with
    // CORE_ID. A step that fails leaves m_core null, which ok() reports; tests check it before
    // they touch registers.
    Host() {
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_index(filter, kCard);
        enyx_hw_accelerator_descriptor* accDesc[1] = {nullptr};
        if (enyx_hw_enumerate_accelerators(filter, accDesc, 1) == 1) {
            m_acc = enyx_hw_accelerator_get(accDesc[0]);
            enyx_hw_free_accelerator_descriptors(accDesc, 1);
        }
        enyx_hw_filter_destroy(filter);
        enyx_hw_mmio_descriptor* mmioDesc[1] = {nullptr};
        if (m_acc == nullptr || enyx_hw_accelerator_enumerate_mmios(m_acc, nullptr, mmioDesc, 1) != 1) return;
        m_mmio = enyx_hw_mmio_create(mmioDesc[0]);
        enyx_hw_free_mmio_descriptors(mmioDesc, 1);
        m_tree = enyx_hw_enumerate_cores(m_mmio);
        if (enyx_hw_core_enumerate(enyx_hw_core_tree_get_root(m_tree), CORE_ID, &m_core, 1) != 1)
            m_core = nullptr;
    }
    // Releases in the reverse order of opening: the streams, then the core tree, then the register
    // space the tree was enumerated from.
    ~Host() {
        for (enyx_hw_a2c_stream* s : m_streams) enyx_hw_a2c_stream_destroy(s);
        enyx_hw_destroy_tree(m_tree);
        enyx_hw_mmio_destroy(m_mmio);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ok() const { return m_core != nullptr; }
    enyx_hw_accelerator* acc() const { return m_acc; }
    enyx_hw_core* core() const { return m_core; }

    // Locked, as the library accesses registers.
    int Write(uint32_t reg, uint32_t value) {
        // Registers are numbered in 32-bit words while the description takes a byte address, so
        // register 3 is at byte 12. The field covers the full word from bit 0.
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        if (enyx_hw_core_lock(m_core) != 0) return -1;
        const int rc = enyx_hw_write(m_core, &desc, value);
        enyx_hw_core_unlock(m_core);
        return rc;
    }
    uint32_t Read(uint32_t reg) {
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        // The two odd values tell failures apart: 0xDEADBEEF means the lock was not obtained,
        // 0xDEAD that the read left the value alone.
        uint64_t value = 0xDEAD;
        if (enyx_hw_core_lock(m_core) != 0) return 0xDEADBEEF;
        // EXPECT and not ASSERT, so a failed read is reported and the unlock below still runs.
        EXPECT_EQ(enyx_hw_read(m_core, &desc, &value), 0);
        enyx_hw_core_unlock(m_core);
        return static_cast<uint32_t>(value);
    }
    // Copies the row as 64 words, 256 bytes, and sends each word as data first and address second.
    // Every register write takes the lock by itself, so one row needs 128 lock rounds.
    void WriteRow(EMDQPDataType feed, uint32_t row, const SInstTableType& data) {
        uint32_t words[64];
        std::memcpy(words, &data, sizeof words);
        for (uint32_t k = 0; k < 64; ++k) {
            Write(CONTRACT_TABLE_REGS[feed].writeData, words[k]);
            Write(CONTRACT_TABLE_REGS[feed].writeAddr, ContractWordAddr(row, k));
        }
    }

    // The a2c stream of `channel`, opened by name; null on failure.
    enyx_hw_a2c_stream* Stream(int channel) {
        // Channel 2, for example, gives CUSTOM_CHAN2_DATA.
        const std::string name = "CUSTOM_CHAN" + std::to_string(channel) + "_DATA";
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_name(filter, name.c_str());
        enyx_hw_a2c_stream_descriptor* desc[1] = {nullptr};
        enyx_hw_a2c_stream* stream = nullptr;
        if (enyx_hw_accelerator_enumerate_a2c_streams(m_acc, filter, desc, 1) == 1) {
            stream = enyx_hw_a2c_stream_create(desc[0], nullptr);
            enyx_hw_free_a2c_stream_descriptors(desc, 1);
        }
        enyx_hw_filter_destroy(filter);
        // The Host keeps ownership: callers must not destroy the stream, and the pointer is good
        // only while the Host lives.
        if (stream != nullptr) m_streams.push_back(stream);
        return stream;
    }

  private:
    enyx_hw_accelerator* m_acc = nullptr;
    enyx_hw_mmio* m_mmio = nullptr;
    enyx_hw_core_tree* m_tree = nullptr;
    enyx_hw_core* m_core = nullptr;
    std::vector<enyx_hw_a2c_stream*> m_streams;
};

// Polls until a poll hands over nothing (bounded).
std::vector<Message> Drain(enyx_hw_a2c_stream* stream) {
    // The bound keeps a card that never stops sending from hanging the test. A negative result, an
    // error, ends the loop just as an empty poll does.
    std::vector<Message> out;
    for (int i = 0; i < 100000 && enyx_hw_a2c_stream_poll_once(stream, Collect, &out) > 0; ++i) {
    }
    return out;
}

enum class Hosting { InProcess, Daemon };

// Supplies the suffix of each test's name; googletest accepts only letters, digits and underscores
// there.
std::string HostingName(const testing::TestParamInfo<Hosting>& info) {
    return info.param == Hosting::InProcess ? "InProcess" : "DaemonServed";
}

// Gives each test a fresh card under a private segment namespace, either in this process or behind
// a daemon started here. The parameter decides which, and the test bodies are the same for both.
class CardHostingTest : public testing::TestWithParam<Hosting> {
  protected:
    void SetUp() override {
        // Segments of this process's own: tests run side by side.
        const char* ns = getenv("VEXO_SIM_NAMESPACE");
        // An unset variable and an empty one must be restored differently, so the presence is
        // remembered apart from the value.
        m_hadNamespace = ns != nullptr;
        if (ns != nullptr) m_namespace = ns;
        // Comes before the cards are reset and the daemon starts, so both sides use the new name.
        // A namespace "ci" in process 4321 becomes "ci_hosting4321".
        setenv("VEXO_SIM_NAMESPACE", (m_namespace + "_hosting" + std::to_string(getpid())).c_str(), 1);
        vexosim::SetClock(nullptr);
        vexosim::ResetCards();
        if (GetParam() == Hosting::Daemon) {
            vexosim::DaemonSettings settings;
            settings.accelerator_index = kCard;
            std::string error;
            // Started before the first Card() call of the test, so that the lookup finds the
            // served card.
            m_daemon = vexosim::CardDaemon::Start(settings, error);
            ASSERT_NE(nullptr, m_daemon) << error;
        }
        // Confirms the premise of the run: the daemon's pid is this process's own when served and
        // 0 when private. Otherwise both parameters might exercise the same hosting unnoticed.
        ASSERT_EQ(GetParam() == Hosting::Daemon ? static_cast<int>(getpid()) : 0, Card().DaemonPid());
    }
    void TearDown() override {
        // The card handles are dropped before the daemon stops, and the namespace is restored
        // last, when both are finished with it.
        vexosim::ResetCards();
        if (m_daemon != nullptr) m_daemon->Stop();
        if (m_hadNamespace) {
            setenv("VEXO_SIM_NAMESPACE", m_namespace.c_str(), 1);
        } else {
            unsetenv("VEXO_SIM_NAMESPACE");
        }
    }
    static vexosim::Card& Card() { return vexosim::GetCard(kCard); }

    std::unique_ptr<vexosim::CardDaemon> m_daemon;
    bool m_hadNamespace = false;
    std::string m_namespace;
};

INSTANTIATE_TEST_SUITE_P(BothHostings, CardHostingTest, testing::Values(Hosting::InProcess, Hosting::Daemon),
                         HostingName);

TEST_P(CardHostingTest, SaysHowItIsHosted) {
    char text[256];
    // The temporary Host lives until the end of this full statement, so the accelerator stays open
    // during the call, and the text is in the local buffer afterwards.
    const int isPrivate = enyx_hw_sim_describe_accelerator(Host().acc(), text, sizeof text);
    if (GetParam() == Hosting::InProcess) {
        EXPECT_EQ(1, isPrivate);
        EXPECT_EQ(
            "card 2 is a private in-process card: no vexo-card-sim serves " + vexosim::SegmentName(kCard),
            std::string(text));
    } else {
        EXPECT_EQ(0, isPrivate);
        EXPECT_EQ("card 2 is served by vexo-card-sim pid " + std::to_string(getpid()) + " (" +
                      vexosim::SegmentName(kCard) + ")",
                  std::string(text));
    }
}

TEST_P(CardHostingTest, ContractWordsReadBackOnEveryFeed) {
    Host host;
    ASSERT_TRUE(host.ok());
    // Row 0 word 0 and the pairs 16383/63 and 4095/63 probe the edges of the tables; the other
    // cases lie inside them.
    const struct Case {
        EMDQPDataType feed;
        uint32_t row, word;
    } cases[] = {
        {SHFE_2PS, 0, 0}, {SHFE_2PS, 16383, 63}, {SHFE_4PS, 7, 5}, {INE_2PS, 4095, 63}, {INE_4PS, 3, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "feed " << c.feed << " row " << c.row << " word " << c.word);
        const ContractTableRegs& regs = CONTRACT_TABLE_REGS[c.feed];
        // The value carries its own position, so a word stored in the wrong place is noticed. The
        // word index needs six bits: row 7, word 5 gives 7 * 64 + 5 = 453, or 0xA50001C5.
        const uint32_t value = 0xA5000000u | (c.row << 6) | c.word;
        ASSERT_EQ(0, host.Write(regs.writeData, value));
        ASSERT_EQ(0, host.Write(regs.writeAddr, ContractWordAddr(c.row, c.word)));
        // The read address selects the word that readData then returns, so it has to be written
        // first.
        ASSERT_EQ(0, host.Write(regs.readAddr, ContractWordAddr(c.row, c.word)));
        EXPECT_EQ(value, host.Read(regs.readData));
        uint32_t words[64];
        // Looks at the same word through the control side, so a mistake shared by the register
        // write and read does not hide itself.
        const SInstTableType row = Card().ContractRow(c.feed, c.row);
        std::memcpy(words, &row, sizeof words);
        EXPECT_EQ(value, words[c.word]);
    }
}

TEST_P(CardHostingTest, ControlCallsSeeTheHostsRegistersAndOptions) {
    Host host;
    ASSERT_TRUE(host.ok());
    // Starts from the current options, because Configure takes the whole set and the other values
    // should stay as they are.
    vexosim::CardOptions options = Card().Options();
    options.compile_date = 0x20991231;
    options.c2a_mtu = 1234;
    Card().Configure(options);
    EXPECT_EQ(0x20991231u, Card().Options().compile_date);
    EXPECT_EQ(1234u, Card().Options().c2a_mtu);
    // The host sees the new date in its register, which shows that the options reach the card and
    // not just the control side's copy.
    EXPECT_EQ(0x20991231u, host.Read(COMPILE_DATE));

    // Taken after the read above, so exactly one write and one read lie between the two counts.
    // The expected difference of 2 also shows that locking does not count as an access.
    const uint64_t before = Card().RegisterAccessCount();
    Card().RecordAccesses(true);
    // A register the map gives both directions, so the read sees the write.
    ASSERT_EQ(0, host.Write(SHFE_INST_CNT, 3));
    EXPECT_EQ(3u, host.Read(SHFE_INST_CNT));
    Card().RecordAccesses(false);
    EXPECT_EQ(before + 2, Card().RegisterAccessCount());
    const std::vector<vexosim::Card::RegAccess> accesses = Card().Accesses();
    ASSERT_EQ(2u, accesses.size());
    EXPECT_TRUE(accesses[0].write && accesses[0].reg == SHFE_INST_CNT && accesses[0].value == 3);
    EXPECT_TRUE(!accesses[1].write && accesses[1].reg == SHFE_INST_CNT && accesses[1].value == 3);

    // A value set from the control side must look the same to the host's read, to Reg and to
    // WrittenReg.
    Card().SetReg(CONFIG_CRC, 0xC0FFEE);
    EXPECT_EQ(0xC0FFEEu, host.Read(CONFIG_CRC));
    EXPECT_EQ(0xC0FFEEu, Card().Reg(CONFIG_CRC));
    EXPECT_EQ(0xC0FFEEu, Card().WrittenReg(CONFIG_CRC));

    // Clears the registers and the recorded accesses, while the configured options survive.
    Card().PowerCycle();
    EXPECT_EQ(0u, Card().Reg(CONFIG_CRC));
    EXPECT_EQ(0x20991231u, Card().Options().compile_date) << "a power cycle keeps the options";
    EXPECT_TRUE(Card().Accesses().empty());
}

TEST_P(CardHostingTest, InjectedMessagesArePolledWholeUpToTheBatch) {
    Host host;
    enyx_hw_a2c_stream* stream = host.Stream(2);
    ASSERT_NE(nullptr, stream);
    // With five messages waiting and two per poll, the polls must return 2, 2, 1 and then 0.
    Card().SetPollBatch(2);
    for (uint32_t i = 0; i < 5; ++i) {
        // Four words, hence the 16 in the second one. The last word, at byte 12, is different in
        // each message, so the check below proves the order as well as the content.
        const uint32_t msg[4] = {DMA_EVENT, 16, i, 0xABCD0000u + i};
        ASSERT_TRUE(Card().InjectA2c(2, msg, sizeof msg));
    }
    EXPECT_EQ(5u, Card().PendingA2c(2));
    std::vector<Message> got;
    for (int expected : {2, 2, 1, 0}) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(expected, enyx_hw_a2c_stream_poll_once(stream, Collect, &got));
    }
    ASSERT_EQ(5u, got.size());
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(16u, got[i].size());
        EXPECT_EQ(0xABCD0000u + i, Word(got[i], 12));
    }
    // MessagesSent still counts messages that were already polled, whereas PendingA2c falls back
    // to 0.
    EXPECT_EQ(5u, Card().MessagesSent(2));
    EXPECT_EQ(0u, Card().PendingA2c(2));
}

TEST_P(CardHostingTest, RaisedEventsHonourThePriceMaskAndAreCounted) {
    // Bits outside the mask are removed, and an event with none left is not sent. 0x104 under
    // 0x0C0C0C0C keeps 0x4 and loses 0x100, so it is sent with 0x4; 0x100 alone becomes 0 and is
    // dropped.
    const struct Case {
        const char* name;
        uint32_t mask, d1;
        bool sent;
        uint32_t d1Sent;
    } cases[] = {
        {"price error in the mask", 0x0F0F0F0F, 0x100, true, 0x100},
        {"price error outside the mask", 0x0C0C0C0C, 0x100, false, 0},
        {"price errors partly in the mask", 0x0C0C0C0C, 0x104, true, 0x4},
    };
    Host host;
    enyx_hw_a2c_stream* ch3 = host.Stream(3);
    ASSERT_TRUE(host.ok() && ch3 != nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, host.Write(PRICE_PROTECT_EVENT_MASK, c.mask));
        // Compared as a difference, because the counter carries on from one case to the next. A
        // dropped event must not raise it.
        const uint32_t before = host.Read(EVENT_CNT);
        Card().RaiseEvent(0, c.d1, 0, 0, 3);
        EXPECT_EQ(before + (c.sent ? 1 : 0), host.Read(EVENT_CNT));
        // Emptying the stream also keeps this case's message out of the next one.
        const std::vector<Message> msgs = Drain(ch3);
        ASSERT_EQ(c.sent ? 1u : 0u, msgs.size());
        if (c.sent) {
            EXPECT_EQ(c.d1Sent, Word(msgs[0], offsetof(U50Event, event_data1)));
        }
    }
}

TEST_P(CardHostingTest, QuotesGoOnlyToTheSubscribedChannels) {
    Host host;
    ASSERT_TRUE(host.ok());
    std::vector<enyx_hw_a2c_stream*> streams;
    for (int ch = 0; ch < 4; ++ch) {
        streams.push_back(host.Stream(ch));
        ASSERT_NE(nullptr, streams.back());
    }
    SInstTableType row;
    std::memset(&row, 0, sizeof row);
    std::strncpy(row.inst_id, "cu2406", sizeof row.inst_id);
    // Prices are in hundredths: 7000000 is 70000.00, with a tick of 10.00 and limits of 65000.00
    // and 75000.00.
    row.last_price = 7000000;
    row.price_tick = 1000;
    row.lower_limit_price = 6500000;
    row.upper_limit_price = 7500000;
    row.vol_multiple = 5;
    // Bit n subscribes channel n, so 1 and 3 are chosen and 0 and 2 must stay silent. The valid
    // bit goes with them.
    row.config = SUBSCRIBE_VALID_BIT | (1u << 1) | (1u << 3);
    host.WriteRow(SHFE_2PS, 0, row);
    // The card quotes only rows of a closed table, of a feed whose group is usable.
    ASSERT_EQ(0, host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeData, 1));
    ASSERT_EQ(0, host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeAddr, INST_TABLE_DONE));
    ASSERT_EQ(0, host.Write(SHFE_2PS_IP_A, EncodeIpv4("239.3.42.71")));
    ASSERT_EQ(0, host.Write(SHFE_2PS_PORT_A, 21000));
    ASSERT_EQ(0, host.Write(SHFE_INST_CNT, 1));
    // The start comes last, after the row, the closed table, the group and the instrument count
    // are in place.
    ASSERT_EQ(0, host.Write(LOGICAL_START_2PS, 1));
    std::vector<Message> got[4];
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    // Ends once both subscribed channels hold three messages, or after 20 seconds so that a silent
    // card fails instead of hanging.
    while ((got[1].size() < 3 || got[3].size() < 3) && SteadyClock::now() < deadline) {
        // The unsubscribed channels are polled as well, since a stray quote there would otherwise
        // never be seen.
        for (int ch = 0; ch < 4; ++ch) enyx_hw_a2c_stream_poll_once(streams[ch], Collect, &got[ch]);
        usleep(1000);
    }
    for (int ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(ch);
        const bool subscribed = ch == 1 || ch == 3;
        EXPECT_EQ(subscribed, got[ch].size() >= 3) << got[ch].size();
        if (!subscribed) {
            // Needed besides the comparison above, which one or two stray messages would still
            // pass.
            EXPECT_TRUE(got[ch].empty());
        }
        for (const Message& m : got[ch]) EXPECT_EQ(static_cast<uint32_t>(DMA_UDP), Word(m, 0));
    }
}

TEST_P(CardHostingTest, CoreLockIsALeaseThatAHolderKeepingItLoses) {
    Host host;
    ASSERT_TRUE(host.ok());
    {
        SCOPED_TRACE("not re-entrant, and released only by its holder");
        ASSERT_EQ(0, enyx_hw_core_lock(host.core()));
        EXPECT_TRUE(Card().CoreLocked());
        errno = 0;
        // The same thread asks again while it holds the lock, and must get EDEADLK at once instead
        // of waiting for itself.
        EXPECT_EQ(-1, enyx_hw_core_lock(host.core()));
        EXPECT_EQ(EDEADLK, errno);
        EXPECT_EQ(0, enyx_hw_core_unlock(host.core()));
        EXPECT_FALSE(Card().CoreLocked());
        errno = 0;
        EXPECT_EQ(-1, enyx_hw_core_unlock(host.core()));
        EXPECT_EQ(EPERM, errno);
    }
    // A holder that keeps the lock (a stopped process, a thread in a debugger).
    std::atomic<int> stage{0};
    // Plain variables are enough: the holder writes them and this thread reads them after join,
    // which orders the two.
    int laterWrite = 0, laterErrno = 0, laterUnlock = 0, unlockErrno = 0;
    // Takes the lock, reports stage 1, and keeps it until this thread has taken it over and set
    // stage 2. Only then does it try to write and unlock, as a holder that wakes up too late.
    std::thread holder([&] {
        if (enyx_hw_core_lock(host.core()) != 0) return;
        stage = 1;
        while (stage.load() != 2) usleep(1000);
        // Calls the driver directly, because Host::Write would take the lock anew and hide the
        // lost lease.
        const enyx_hw_register_description desc{uint64_t{CONFIG_CRC} * 4, 0, 32};
        laterWrite = enyx_hw_write(host.core(), &desc, 0xBAD);
        // errno belongs to the holder's thread and the unlock below may change it, so it is saved
        // between the calls.
        laterErrno = errno;
        laterUnlock = enyx_hw_core_unlock(host.core());
        unlockErrno = errno;
    });
    while (stage.load() == 0) usleep(1000);
    const auto start = SteadyClock::now();
    EXPECT_EQ(0, enyx_hw_core_lock(host.core())) << std::strerror(errno);
    const auto waited = SteadyClock::now() - start;
    // The two bounds show why the wait ended: it lasted at least the lease, and stayed under the
    // limit at which a host gives up.
    EXPECT_GE(waited, std::chrono::nanoseconds(vexosim::kCoreLeaseNs));
    EXPECT_LT(waited, std::chrono::nanoseconds(vexosim::kHostWaitNs));
    stage = 2;
    holder.join();
    EXPECT_EQ(-1, laterWrite) << "the holder's access after losing its lease";
    EXPECT_EQ(ENOLCK, laterErrno);
    EXPECT_EQ(-1, laterUnlock);
    EXPECT_EQ(EPERM, unlockErrno);
    // The old holder's failed unlock must not release the lock now owned by this thread.
    EXPECT_TRUE(Card().CoreLocked()) << "still this thread's";
    EXPECT_EQ(0, enyx_hw_core_unlock(host.core()));
    // The late write was refused, so its value must not have reached the register.
    EXPECT_NE(0xBADu, host.Read(CONFIG_CRC));
}

// Global because a signal handler receives no context, and atomic because the handler can
// interrupt any point of the thread.
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

TEST_P(CardHostingTest, ASignalEndsALockWait) {
    Host host;
    ASSERT_TRUE(host.ok());
    struct sigaction act, old;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = CountSignal;  // no SA_RESTART: as the library's own handler
    ASSERT_EQ(0, sigaction(SIGUSR1, &act, &old));
    std::atomic<bool> done{false};
    // Keeps the core locked until the main thread's attempt is over, so that attempt has to wait.
    std::thread holder([&] {
        if (enyx_hw_core_lock(host.core()) != 0) return;
        while (!done.load()) usleep(1000);
        enyx_hw_core_unlock(host.core());
    });
    while (!Card().CoreLocked()) usleep(1000);
    const pthread_t waiter = pthread_self();
    // Repeats the signal every 50 ms, because one that arrives before the main thread has begun to
    // wait would interrupt nothing.
    std::thread signaller([&] {
        while (!done.load()) {
            usleep(50000);
            if (!done.load()) pthread_kill(waiter, SIGUSR1);
        }
    });
    errno = 0;
    const int rc = enyx_hw_core_lock(host.core());
    // Saved at once, since the joins and the calls after them may change errno.
    const int err = errno;
    done = true;
    // The signaller must be finished before the old handler returns below: with the default
    // action, a late SIGUSR1 would end the whole process.
    signaller.join();
    holder.join();
    sigaction(SIGUSR1, &old, nullptr);
    // If the lock was obtained after all, it is given back before the expectations report the
    // failure.
    if (rc == 0) enyx_hw_core_unlock(host.core());
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(EINTR, err);
    EXPECT_GE(g_signals.load(), 1);
}

// The segment is anyone's to write: whatever lands in the ring's words, the
// options or the quote generator's state, the consumer hands no record out
// twice, the daemon survives, and quotes flow again once the card is set
// up afresh.
class DamagedSegmentTest : public CardHostingTest {};
INSTANTIATE_TEST_SUITE_P(DaemonServed, DamagedSegmentTest, testing::Values(Hosting::Daemon), HostingName);

TEST_P(DamagedSegmentTest, DamagedWordsNeverMakeTheConsumerHandARecordOutTwice) {
    Host host;
    ASSERT_TRUE(host.ok());
    enyx_hw_a2c_stream* stream = host.Stream(1);
    ASSERT_NE(nullptr, stream);
    vexosim::CardOptions options = Card().Options();
    options.quote_rate = 20000;
    Card().Configure(options);
    constexpr uint32_t kRows = 8;
    for (uint32_t r = 0; r < kRows; ++r) {
        SInstTableType row;
        std::memset(&row, 0, sizeof row);
        std::snprintf(row.inst_id, sizeof row.inst_id, "cu24%02u", r);
        row.last_price = 7000000;
        row.price_tick = 1000;
        row.config = SUBSCRIBE_VALID_BIT | (1u << 1);
        host.WriteRow(SHFE_2PS, r, row);
    }
    ASSERT_EQ(0, host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeData, 1));
    ASSERT_EQ(0, host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeAddr, INST_TABLE_DONE));
    ASSERT_EQ(0, host.Write(SHFE_2PS_IP_A, EncodeIpv4("239.3.42.71")));
    ASSERT_EQ(0, host.Write(SHFE_2PS_PORT_A, 21000));
    ASSERT_EQ(0, host.Write(SHFE_INST_CNT, kRows));
    ASSERT_EQ(0, host.Write(LOGICAL_START_2PS, 1));

    const int fd = shm_open(vexosim::SegmentName(kCard).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* mem = mmap(nullptr, sizeof(vexosim::CardSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, mem);
    vexosim::CardState& state = static_cast<vexosim::CardSegment*>(mem)->state;
    vexosim::A2cRing& ring = state.a2c[1];

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> twice{0};
    std::thread consumer([&] {
        std::unordered_set<uint64_t> seen;
        std::vector<Message> got;
        while (!stop.load()) {
            got.clear();
            if (enyx_hw_a2c_stream_poll_once(stream, Collect, &got) <= 0) usleep(100);
            for (const Message& m : got) {
                if (m.size() != DMA_UDP_MSG_SIZE || Word(m, 0) != static_cast<uint32_t>(DMA_UDP)) continue;
                VexoShfeMdType q;
                std::memcpy(&q, m.data() + DMA_UDP_RECORD_OFFSET, sizeof q);
                if (!seen.insert(uint64_t{q.inst_no} << 32 | q.change_no).second) ++twice;
                ++received;
            }
        }
    });
    const auto waitFor = [&](uint64_t more) {
        const uint64_t target = received.load() + more;
        const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
        while (received.load() < target && SteadyClock::now() < deadline) usleep(1000);
        return received.load() >= target;
    };
    EXPECT_TRUE(waitFor(500));

    const auto store = [](auto& word, auto value) { __atomic_store_n(&word, value, __ATOMIC_RELAXED); };
    const auto load = [](const auto& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); };
    const auto setByte = [](void* at, uint8_t value) {
        __atomic_store_n(static_cast<uint8_t*>(at), value, __ATOMIC_RELAXED);
    };
    const struct Damage {
        const char* what;
        std::function<void()> apply;
    } damages[] = {
        {"tail to 0", [&] { store(ring.tail, uint64_t{0}); }},
        {"message tail to 0", [&] { store(ring.msg_tail, uint64_t{0}); }},
        {"head back", [&] { store(ring.head, load(ring.head) - 4096); }},
        {"head ahead", [&] { store(ring.head, load(ring.head) + 4096); }},
        {"message head to 0", [&] { store(ring.msg_head, uint64_t{0}); }},
        {"producer's cached tail ahead", [&] { store(ring.tail_seen, load(ring.head) + 100000); }},
        {"producer's message count ahead", [&] { store(ring.next_msg, load(ring.next_msg) + 100000); }},
        {"producer's head far ahead",
         [&] { store(ring.next_head, load(ring.next_head) + (uint64_t{1} << 24)); }},
        {"record header",
         [&] {
             store(*reinterpret_cast<uint64_t*>(
                       ring.data + (load(ring.tail) & (vexosim::kA2cRingBytes - 1) & ~size_t{7})),
                   uint64_t{0x12345678FFFFFFF0ull});
         }},
        {"flags not 0 or 1",
         [&] {
             setByte(&state.options.unaligned_messages, 0xFF);
             setByte(&state.options.send_hbm2_event, 0xFF);
         }},
        {"event plan",
         [&] {
             store(state.options.events.count, 0x7FFFFFFF);
             for (vexosim::PlannedEvent& e : state.options.events.events) store(e.at_us, INT64_MIN / 2);
         }},
        {"start time", [&] { store(state.quotes.started_ns, INT64_MIN); }},
        {"poll batch", [&] { store(state.options.poll_batch, -7); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        d.apply();
        usleep(20000);
    }
    // Then random words of the ring's index lines and its first records.
    std::mt19937_64 random(20270103);
    uint8_t* base = reinterpret_cast<uint8_t*>(&ring);
    const size_t span = offsetof(vexosim::A2cRing, data) + 16384;
    for (int i = 0; i < 3000; ++i) {
        const size_t at = (random() % span) & ~size_t{7};
        uint64_t value = random();
        if (at < offsetof(vexosim::A2cRing, data) && (i & 1) != 0) {
            value = load(*reinterpret_cast<uint64_t*>(base + at)) + (random() % 8192) - 4096;
        }
        store(*reinterpret_cast<uint64_t*>(base + at), value);
        if (i % 16 == 0) usleep(500);
    }

    // Set up afresh, as an operator would; the daemon answers throughout.
    Card().Configure(options);
    ASSERT_EQ(0, host.Write(LOGICAL_START_2PS, 0));
    ASSERT_EQ(0, host.Write(LOGICAL_START_2PS, 1));
    EXPECT_TRUE(waitFor(500)) << "quotes flow again";
    stop = true;
    consumer.join();
    EXPECT_EQ(0u, twice.load());
    EXPECT_GT(load(ring.discarded), 0u);
    EXPECT_EQ(kRows, host.Read(SHFE_INST_CNT));
    munmap(mem, sizeof(vexosim::CardSegment));
}

}  // namespace
