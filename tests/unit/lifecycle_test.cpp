// The API object's lifecycle and receive path, on non-managing channels of
// the in-process card (no bring-up runs there): start in both forms, stop and
// restart, the exit signal, delivery in both modes, and start-up failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, clang through __has_feature. The clang test is
// nested because a preprocessor without __has_feature could not parse the call in the same
// condition.
#define VEXO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_ASAN 1
#endif
#endif
#ifdef VEXO_ASAN
// The sanitizer runtime's own count; declared here because GCC ships no
// header for it (sanitizer/allocator_interface.h comes with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using vexosim::Call;

// Heap bytes in use now: the sanitizer's own count where it owns the heap.
size_t HeapInUse() {
#ifdef VEXO_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks counts bytes in allocated blocks. Memory that was freed but is still held by the
    // allocator is left out, so it does not look like a leak.
    return mallinfo2().uordblks;
#endif
}

// The count includes "." and "..", and for /proc/self/fd also the descriptor opendir holds
// meanwhile. These extras are the same in both readings, so compare counts with each other and do
// not take one as absolute. A directory that cannot be opened gives 0.
size_t CountEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// The kernel lists one mapping per line, so the number of lines is the number of mappings.
size_t CountMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    std::string line;
    while (std::getline(maps, line)) ++n;
    return n;
}

// The factory's out-of-memory result, made without the sanitizer objecting.
__attribute__((no_sanitize("undefined"))) CVexoShfeMdApi& NullApi() {
    // The volatile pointer is read at run time, which keeps the compiler from treating the result
    // as a known null.
    CVexoShfeMdApi* volatile lpApi = nullptr;
    return *lpApi;
}

// Derives the fields from one number, so that a quote swapped, repeated or partly copied compares
// unequal. For 42: inst_id "cu0042", update_time 93042, last_px 42 * 10 - 7 = 413, ask_amount -42
// and last_tick_flag false.
VexoShfeMdType MakeQuote(uint32_t instNo) {
    VexoShfeMdType q;
    // Clears padding bytes as well as fields. SameQuote compares raw memory, so stray padding
    // would make equal quotes differ.
    std::memset(&q, 0, sizeof q);
    q.inst_no = instNo;
    snprintf(q.inst_id, sizeof q.inst_id, "cu%04u", instNo % 10000);
    q.update_time = 93000 + instNo;
    q.last_px = static_cast<int32_t>(instNo) * 10 - 7;
    q.ask_amount = -static_cast<int64_t>(instNo);
    q.last_tick_flag = (instNo % 2) != 0;
    return q;
}

// Builds the message as the card would deliver it: a header, then the record at its fixed offset.
// len cuts the bytes handed over while the header still states the full size, so a test can offer
// a message shorter than it claims: DMA_UDP_MSG_SIZE - 1 gives 183 bytes.
std::vector<uint8_t> QuoteMsg(const VexoShfeMdType& q, size_t len = DMA_UDP_MSG_SIZE) {
    std::vector<uint8_t> msg(DMA_UDP_MSG_SIZE + 16, 0);
    const U50DmaHeader header{DMA_UDP, static_cast<uint32_t>(DMA_UDP_MSG_SIZE)};
    std::memcpy(msg.data(), &header, sizeof header);
    std::memcpy(msg.data() + DMA_UDP_RECORD_OFFSET, &q, sizeof q);
    msg.resize(len);
    return msg;
}

// An event is eight 32-bit words, type, length and six data words, 32 bytes in all. The handler's
// log prints the data words in the order of these parameters.
std::vector<uint8_t> EventMsg(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4 = 0,
                              uint32_t d5 = 0) {
    const U50Event ev{DMA_EVENT, static_cast<uint32_t>(DMA_EVENT_MSG_SIZE), d0, d1, d2, d3, d4, d5};
    std::vector<uint8_t> msg(sizeof ev);
    std::memcpy(msg.data(), &ev, sizeof ev);
    return msg;
}

// Compares bytes, padding included, so both sides must come from MakeQuote or from a whole copy of
// such a record.
bool SameQuote(const VexoShfeMdType& a, const VexoShfeMdType& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Keeps a copy of each quote, then runs the hook. The quote is stored first, so a hook that stops
// the API still leaves the quote that triggered it on record.
struct RecordingSpi : CVexoShfeMdSpi {
    void OnMarketData(const VexoShfeMdType& md) override {
        quotes.push_back(md);
        if (onQuote) onQuote();
    }
    std::vector<VexoShfeMdType> quotes;
    std::function<void()> onQuote;
};

// Callback passes a CVexoShfeMdSpi to VexoStart; BufferFetch starts without one and takes quotes
// through the record given to VexoRecv.
enum class Mode { Callback, BufferFetch };
const char* ModeName(Mode m) { return m == Mode::Callback ? "callback" : "buffer-fetch"; }

// Gives a test one API object on simulated card 0, with a private log directory, a virtual clock
// and a recording callback. The logger, the faults, the card and the call counters are shared by
// the whole process, so SetUp resets them before the object exists.
class LifecycleTest : public testing::Test {
  protected:
    void SetUp() override {
        CCommonLog::GetInstance().ResetForTest();
        vexosim::ClearFaults();
        Card().Configure(vexosim::CardOptions{});
        Card().PowerCycle();
        vexosim::ResetCallCounts();
        // The call counters are reset just before, so calls made while the object is created would
        // be counted too.
        m_api = &Impl(CVexoShfeMdApi::CreateVexoShfeMdApi());
        ASSERT_NE(m_api, nullptr);
    }
    void TearDown() override {
        // The API objects go before the logger is reset, so anything they might log on the way out
        // falls to this test and not to the next.
        for (CVexoShfeMdApiImpl* api : m_others) CVexoShfeMdApi::DestroyVexoShfeMdApi(*api);
        CVexoShfeMdApi::DestroyVexoShfeMdApi(*m_api);
        vexosim::ClearFaults();
        CCommonLog::GetInstance().ResetForTest();
    }

    // The factory returns the interface; the cast opens the implementation's fields and internal
    // methods, which the tests read and set directly.
    static CVexoShfeMdApiImpl& Impl(CVexoShfeMdApi& api) { return static_cast<CVexoShfeMdApiImpl&>(api); }
    static vexosim::Card& Card() { return vexosim::GetCard(0); }

    // The fixture owns the object and destroys it in TearDown. The list holds pointers, so a
    // reference returned earlier stays valid when the list grows.
    CVexoShfeMdApiImpl& Another() {
        m_others.push_back(&Impl(CVexoShfeMdApi::CreateVexoShfeMdApi()));
        return *m_others.back();
    }

    // A configuration file for `channel` of card 0, logging into the test's directory.
    std::string Config(int channel, const std::string& extraKey = "", const std::string& extraValue = "") {
        // The file name depends on the channel alone, so a second call for the same channel
        // overwrites the first file. The directory is the test's own, where HasLogFile then looks.
        vexotest::ConfigText text;
        text.Set("device", "xilinx0:" + std::to_string(channel))
            .Set("log_path", m_dir.path())
            .Set("cpucore", "-1");
        // The extra key is set after the defaults, so it can also take the place of one:
        // MistypedDeviceFailsTheStartBeforeTheCardIsTouched passes "device" this way.
        if (!extraKey.empty()) text.Set(extraKey, extraValue);
        const std::string path = m_dir.File("channel" + std::to_string(channel) + ".ini");
        EXPECT_TRUE(vexotest::WriteTextFile(path, text.Text()));
        return path;
    }

    // Lets one test body run in both modes: the same file goes to either form of VexoStart, and
    // m_spi is passed in callback mode only.
    int32_t Start(CVexoShfeMdApiImpl& api, Mode mode, const std::string& config) {
        return mode == Mode::Callback ? api.VexoStart(m_spi, config.c_str()) : api.VexoStart(config.c_str());
    }

    void Inject(int channel, const std::vector<uint8_t>& msg) {
        // A fatal assertion in a helper ends the helper, not the test: a failed injection is
        // reported here, and the test body goes on.
        ASSERT_TRUE(Card().InjectA2c(channel, msg.data(), msg.size()));
    }
    void InjectQuote(int channel, uint32_t instNo) { Inject(channel, QuoteMsg(MakeQuote(instNo))); }

    bool HasLogFile() const {
        for (const std::string& name : vexotest::ListDir(m_dir.path())) {
            // Searching backwards from position 0 can match at the start alone, so this is a
            // prefix test.
            if (name.rfind("vexo_u50_", 0) == 0) return true;
        }
        return false;
    }

    // The order of these members matters. m_cwd is built from the path of m_dir and must follow
    // it; destruction runs in reverse, so the directory object outlives the change of working
    // directory.
    vexotest::TempDir m_dir;
    vexotest::ScopedChdir m_cwd{m_dir.path()};
    vexotest::VirtualClockScope m_clock;
    CVexoShfeMdApiImpl* m_api = nullptr;
    // Objects made by Another(); m_api is destroyed separately.
    std::vector<CVexoShfeMdApiImpl*> m_others;
    RecordingSpi m_spi;
};

TEST_F(LifecycleTest, NewObjectIsEmptyAndRefusesToReceive) {
    CVexoShfeMdApiImpl& api = *m_api;
    EXPECT_EQ(api.m_configFileName.Length(), 0u);
    EXPECT_TRUE(api.m_vexoShfeMdSpiOptional.IsInvalid());
    EXPECT_EQ(api.m_u50UserData.userDataType, CALL_BACK);
    EXPECT_EQ(api.m_u50UserData.lpMdApi, nullptr);
    EXPECT_EQ(api.m_u50UserData.lpMdData, nullptr);
    EXPECT_FALSE(api.m_u50UserData.isQuote);
    EXPECT_FALSE(api.m_isTcpInitFinished || api.m_isHBM2InitFinished || api.m_isAllInitFinished);
    EXPECT_FALSE(api.m_isStopflag.load());
    EXPECT_EQ(api.m_u50InitCnt, 0);
    EXPECT_EQ(api.m_finishedMask.enabled_mask, 0);
    EXPECT_EQ(api.m_u50ConfigInfo.cpucore, -1);
    EXPECT_EQ(api.m_u50ConfigInfo.wait_snap_timeout, 600);
    EXPECT_TRUE(api.m_setPriceErrorInstId.empty());
    // Looking at the last element of the session and instrument tables shows that initialisation
    // reaches their ends, not just the first entries.
    EXPECT_EQ(api.m_sessions[MAX_SESSION_CNT - 1].frag_buf, nullptr);
    EXPECT_EQ(api.m_u50InstTable.ine4psInstTable[INE_MAX_CNT - 1].config, 0u);

    // Before a successful start there is no stream to poll and no bring-up to run.
    VexoShfeMdType record = MakeQuote(1);
    EXPECT_EQ(api.VexoRecv(), -1);
    EXPECT_EQ(api.VexoRecv(record), -1);
    // The refusal must come before the stream is polled or a register is touched, since neither
    // has been opened yet.
    EXPECT_EQ(vexosim::CallCount(Call::Poll), 0);
    EXPECT_EQ(vexosim::CallCount(Call::Read) + vexosim::CallCount(Call::Write), 0);
    EXPECT_TRUE(SameQuote(record, MakeQuote(1)));
}

// There is no expectation to check: the test passes if the call returns.
TEST_F(LifecycleTest, DestroyIgnoresNullReference) { CVexoShfeMdApi::DestroyVexoShfeMdApi(NullApi()); }

TEST_F(LifecycleTest, NullConfigIsRefusedWithoutChangingTheObject) {
    // Raises the stop flag first, so that the check further down can show a refused start leaves
    // it raised. A start that cleared the flag before looking at its argument would be caught.
    m_api->VexoStop();
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->VexoStart(m_spi, nullptr), -1);
    // The callback form prints this text straight to standard output, with no level mark and no
    // newline, whereas the other form goes through the logger. The exact comparison shows that
    // nothing else was printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VexoStart error, lpConfig is nullptr");
    EXPECT_FALSE(HasLogFile());

    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->VexoStart(nullptr), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[E]"), 1) << out;
    EXPECT_EQ(vexotest::CountLines(out, "[VexoStart]lpConfig is nullptr"), 1) << out;

    EXPECT_TRUE(m_api->m_isStopflag.load());
    EXPECT_TRUE(m_api->m_vexoShfeMdSpiOptional.IsInvalid());
    EXPECT_EQ(m_api->m_u50UserData.lpMdApi, nullptr);
    EXPECT_EQ(m_api->m_u50UserData.userDataType, CALL_BACK);
    EXPECT_EQ(m_api->m_configFileName.Length(), 0u);
}

TEST_F(LifecycleTest, ConfigNameIsCutTo255Characters) {
    const std::string name = m_dir.path() + "/" + std::string(300, 'c') + ".ini";
    testing::internal::CaptureStdout();
    // The directory plus 300 letters is longer than the name buffer, which keeps 255 characters.
    // No such file was written, so the start ends with -2, and the log shows the cut name, the one
    // actually tried.
    EXPECT_EQ(m_api->VexoStart(name.c_str()), -2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(m_api->m_configFileName.data()), name.substr(0, 255));
    EXPECT_EQ(vexotest::CountLines(out, "ReadConfig is " + name.substr(0, 255) + " failed "), 1);
}

// Init tells the causes apart: -2 for the configuration, -4 for the registers, -3 for the streams.
// Callers of the public starts don't see that difference: VexoStart turns all three into -2 and
// VexoRecvStart into -1, so the log is where the cause can be read.
TEST_F(LifecycleTest, EachStartUpFailureHasItsOwnResult) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool writeConfig;
        int32_t initResult;
        const char* message;
    } cases[] = {
        {"unreadable configuration", [] {}, false, -2, "Init, _ReadConfig failed \n"},
        {"registers", [] { vexosim::FailNext(Call::EnumerateCores); }, true, -4, "[Init]Reg Init failed"},
        {"streams",
         [] {
             vexosim::CardOptions options;
             // 0xFFFF & ~(1 << 3) = 0xFFF7: every one of the 16 channels is present except channel
             // 3, the one the configuration asks for.
             options.channel_mask = 0xFFFF & ~(1u << 3);
             Card().Configure(options);
         },
         true, -3, "[Init]DMA Init failed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string config = k.writeConfig ? Config(3) : m_dir.File("absent.ini");
        // Init takes no argument and reads the name from this field. VexoStart normally fills it,
        // so a direct call has to do so by hand.
        m_api->m_configFileName.UnSafeCopyFrom(config.c_str());
        k.arrange();
        testing::internal::CaptureStdout();
        EXPECT_EQ(m_api->Init(), k.initResult);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(k.message), std::string::npos) << out;

        // Through either start form the failure is -2, and VexoRecvStart's is -1.
        k.arrange();
        // The fault was arranged again just above: each attempt needs its own, because an injected
        // failure applies to the next call and the first attempt has used it up.
        testing::internal::CaptureStdout();
        EXPECT_EQ(m_api->VexoStart(config.c_str()), -2);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, "[VexoStart]_Init error"), 1) << out;
        k.arrange();
        EXPECT_EQ(m_api->VexoRecvStart(m_spi, config.c_str()), -1);
        EXPECT_EQ(m_api->VexoRecv(), -1);
        // Undoes both kinds of arrangement, so the next case fails for its own reason.
        vexosim::ClearFaults();
        Card().Configure(vexosim::CardOptions{});
    }
}

// A mistyped card or channel must not make a receiving process the card's
// manager: the start fails before the card is touched.
TEST_F(LifecycleTest, MistypedDeviceFailsTheStartBeforeTheCardIsTouched) {
    // One wrong separator, two card numbers too large for 16 bits and one channel beyond 15. Cut
    // to 16 bits, 65536 would become card 0 and 65537 card 1, so a number that wraps would quietly
    // pick a real card.
    for (const char* device : {"xilinx0-3", "xilinx65536:0", "xilinx65537:3", "xilinx0:16"}) {
        SCOPED_TRACE(device);
        const std::string config = Config(3, "device", device);
        // The register count is compared with this reading, since it is not reset here; the call
        // counters are set to zero instead.
        const uint64_t accesses = Card().RegisterAccessCount();
        vexosim::ResetCallCounts();
        testing::internal::CaptureStdout();
        EXPECT_EQ(m_api->VexoStart(config.c_str()), -2);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, std::string("device[") + device + "] in " + config), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, "Init, _ReadConfig failed"), 1) << out;
        EXPECT_EQ(Card().RegisterAccessCount(), accesses);
        EXPECT_EQ(vexosim::CallCount(Call::EnumerateAccelerators), 0);
        EXPECT_EQ(vexosim::CallCount(Call::EnumerateA2c), 0);
        EXPECT_EQ(m_api->VexoRecv(), -1);
        EXPECT_EQ(vexosim::CallCount(Call::Poll), 0);
    }
}

// Each start opens the registers and streams again; nothing of an earlier
// start may stay behind, on the same object or beside another one.
TEST_F(LifecycleTest, ThousandStartStopCyclesLeaveMemoryMappingsAndDescriptorsFlat) {
    // Two objects take turns on channels 3 and 4, one in each mode, so that state left behind by
    // one start could also show up in the other object.
    CVexoShfeMdApiImpl& other = Another();
    const std::string callbackConfig = Config(3, "log_level", "1");
    const std::string bufferConfig = Config(4, "log_level", "1");
    VexoShfeMdType record;
    // An assertion that fails in here leaves the lambda only. The loops wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    const auto cycle = [&]() {
        ASSERT_EQ(m_api->VexoStart(m_spi, callbackConfig.c_str()), 0);
        ASSERT_EQ(other.VexoStart(bufferConfig.c_str()), 0);
        ASSERT_EQ(m_api->VexoRecv(), 0);
        ASSERT_EQ(other.VexoRecv(record), 0);
        ASSERT_EQ(m_api->VexoStop(), 0);
        ASSERT_EQ(other.VexoStop(), 0);
        ASSERT_EQ(m_api->VexoRecv(), -1);
    };
    testing::internal::CaptureStdout();
    // Warm-up: buffers and tables allocated once in the process settle before the first readings,
    // and so don't count as growth.
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
    const size_t heap = HeapInUse();
    const size_t mappings = CountMappings();
    const size_t descriptors = CountEntries("/proc/self/fd");
    for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
    // The second readings are taken while the output is still captured, as the first were.
    // Fetching the text first would allocate a string and close the capture, changing both heap
    // and descriptors.
    const size_t heapAfter = HeapInUse();
    const size_t mappingsAfter = CountMappings();
    const size_t descriptorsAfter = CountEntries("/proc/self/fd");
    testing::internal::GetCapturedStdout();
    // One small allocation kept per start would be 32 KiB or more.
    EXPECT_LT(heapAfter, heap + 16 * 1024) << heap << " -> " << heapAfter;
#if defined(VEXO_ASAN) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators map regions of their own as the heap moves; a
    // mapping kept per start would still add a thousand.
    EXPECT_LT(mappingsAfter, mappings + 64) << mappings << " -> " << mappingsAfter;
#else
    // Without a sanitizer the count must match exactly, so even one mapping left over in a
    // thousand cycles fails.
    EXPECT_EQ(mappingsAfter, mappings);
#endif
    EXPECT_EQ(descriptorsAfter, descriptors);
}

// The stream is found by a name built from the channel number: channel 5 opens CUSTOM_CHAN5_DATA.
TEST_F(LifecycleTest, ChannelNamesItsStreamPair) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->VexoStart(Config(5).c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "Init DMA success! DMAName:CUSTOM_CHAN5_DATA"), 1) << out;
}

TEST_F(LifecycleTest, CardIdentificationIsLoggedWhateverTheMask) {
    testing::internal::CaptureStdout();
    // The level is set to 1 and the identification must still appear. The date register is read as
    // hexadecimal digits, so 0x20260430 prints as 20260430; the number in brackets in the read
    // line is the same value in decimal.
    EXPECT_EQ(m_api->VexoStart(Config(3, "log_level", "1").c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[Init]FPGA COMPILE_DATE[20260430] COMPILE_VER[01010121]"), 1) << out;
    EXPECT_EQ(vexotest::CountLines(out, "0x0005: read 0x20260430 (539362352)"), 1) << out;
    EXPECT_EQ(vexotest::CountLines(out, "0x0004: read 0x01010121 (16843041)"), 1) << out;
    EXPECT_LT(out.find("0x0005: read"), out.find("0x0004: read"));
    // The level from the file must be in force again once the start returns, however the
    // identification lines got through.
    EXPECT_EQ(CCommonLog::GetInstance().GetLogLevel(), 1);
}

TEST_F(LifecycleTest, StopMakesEveryReceiveReturnMinusOneAndClearSnapshotState) {
    ASSERT_EQ(m_api->VexoStart(m_spi, Config(3).c_str()), 0);
    InjectQuote(3, 1);
    EXPECT_EQ(m_api->VexoStop(), 0);
    // Reset after the stop, so that the zero expected below covers the receive calls alone.
    vexosim::ResetCallCounts();
    VexoShfeMdType record = MakeQuote(9);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Set again before each call, because the call itself is expected to clear it. A single
        // check would not show that the second and third calls clear it too.
        m_api->m_isTcpInitFinished = true;
        EXPECT_EQ(m_api->VexoRecv(), -1);
        EXPECT_FALSE(m_api->m_isTcpInitFinished);
        m_api->m_isTcpInitFinished = true;
        EXPECT_EQ(m_api->VexoRecv(record), -1);
        EXPECT_FALSE(m_api->m_isTcpInitFinished);
    }
    EXPECT_EQ(vexosim::CallCount(Call::Poll), 0);
    // The quote injected before the stop is still on the card: a stopped object neither polls for
    // it nor throws it away.
    EXPECT_EQ(Card().PendingA2c(3), 1u);
    EXPECT_TRUE(m_spi.quotes.empty());
    EXPECT_TRUE(SameQuote(record, MakeQuote(9)));
}

// The same object goes through both modes in turn. The second pass starts without a callback after
// a pass that had one, and the empty quotes list there shows that the old callback is no longer
// used.
TEST_F(LifecycleTest, RestartAfterStopResumesInEachMode) {
    for (Mode mode : {Mode::Callback, Mode::BufferFetch}) {
        SCOPED_TRACE(ModeName(mode));
        m_spi.quotes.clear();
        const std::string config = Config(3);
        ASSERT_EQ(Start(*m_api, mode, config), 0);
        ASSERT_EQ(m_api->VexoStop(), 0);
        VexoShfeMdType record;
        EXPECT_EQ(m_api->VexoRecv(record), -1);
        ASSERT_EQ(Start(*m_api, mode, config), 0);
        InjectQuote(3, 42);
        // The record form is called in both modes; the way the object was started decides where
        // the quote goes.
        ASSERT_EQ(m_api->VexoRecv(record), 1);
        if (mode == Mode::Callback) {
            ASSERT_EQ(m_spi.quotes.size(), 1u);
            EXPECT_TRUE(SameQuote(m_spi.quotes[0], MakeQuote(42)));
        } else {
            EXPECT_TRUE(SameQuote(record, MakeQuote(42)));
            EXPECT_TRUE(m_spi.quotes.empty());
        }
        ASSERT_EQ(m_api->VexoStop(), 0);
    }
}

TEST_F(LifecycleTest, StopFromInsideOnMarketDataEndsTheNextCall) {
    Card().SetPollBatch(1);  // one quote per poll: the second waits for the next call
    ASSERT_EQ(m_api->VexoStart(m_spi, Config(3).c_str()), 0);
    // The stop comes from the receiving thread itself, in the middle of a receive call. That call
    // still returns 1 for the quote it delivered; the stop takes effect at the start of the next
    // one.
    m_spi.onQuote = [this] { m_api->VexoStop(); };
    InjectQuote(3, 1);
    InjectQuote(3, 2);
    EXPECT_EQ(m_api->VexoRecv(), 1);
    EXPECT_EQ(m_api->VexoRecv(), -1);
    EXPECT_EQ(m_spi.quotes.size(), 1u);
}

// Read as one line, a consumer's CR-only file would have no device and make
// the process card 0's manager, which resets the card under every channel.
TEST_F(LifecycleTest, ConsumerFileWithCrLineEndsStartsTheConsumerAndLeavesTheCardAlone) {
    const std::string config = m_dir.File("cr.ini");
    ASSERT_TRUE(
        vexotest::WriteTextFile(config, "[config]\rdevice = xilinx0:3\rlog_path = " + m_dir.path() + "\r"));
    // The start itself is recorded, not just the receive, because a managing channel would write
    // registers during its bring-up.
    Card().ClearAccesses();
    Card().RecordAccesses(true);
    testing::internal::CaptureStdout();
    ASSERT_EQ(m_api->VexoStart(m_spi, config.c_str()), 0);
    EXPECT_EQ(m_api->VexoRecv(), 0);
    testing::internal::GetCapturedStdout();
    const std::vector<vexosim::Card::RegAccess> accesses = Card().Accesses();
    Card().RecordAccesses(false);
    EXPECT_EQ(m_api->m_u50ConfigInfo.channel_id, 3);
    // Reads are allowed, since a start identifies the card. A write would mean that this process
    // had begun to manage it.
    for (const vexosim::Card::RegAccess& a : accesses) EXPECT_FALSE(a.write) << std::hex << a.reg;
}

// A receiving channel started before its card's managing channel gets no
// quotes: its log says once what it waits for; a card whose versions a
// managing channel has checked (the verdict no longer 0) needs no such line.
TEST_F(LifecycleTest, ChannelStartedBeforeTheManagerSaysItWaitsForChannelZero) {
    const std::string line = "channel3 waits for channel 0: card 0 has not been brought up";
    // The order matters: the first pass needs a card without a checked version, and the end of
    // that pass writes the register that makes the second pass see a checked one.
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked);
        testing::internal::CaptureStdout();
        ASSERT_EQ(m_api->VexoStart(m_spi, Config(3).c_str()), 0);
        EXPECT_EQ(m_api->VexoRecv(), 0);
        // The second call is there to show that the waiting line is not repeated with each
        // receive.
        EXPECT_EQ(m_api->VexoRecv(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, line), checked ? 0 : 1) << out;
        m_api->VexoStop();
        // What a managing channel's version check writes.
        ASSERT_EQ(CDrvRegEnyx::GetInstance().WriteRegister(SOFT_VERSION, 0x01010133u), 0);
    }
}

// A debug pause of an hour (dma_sleep = -1 once wrapped to 71 minutes) must
// not hold a process that was told to stop or signalled: each sleep of the
// library, on the real clock, ends once either is pending. The signal runs in
// a child, the exit flag being process-wide.
TEST_F(LifecycleTest, SleepEndsWhenAStopOrASignalIsPending) {
    // 3,600,000,000 microseconds do not fit in a signed 32-bit number, hence int64_t.
    const int64_t hourUs = 3600LL * 1000000;
    vexo::SetClock(nullptr);
    // Puts the virtual clock back when the test body ends, also when a failure ends it early;
    // later code of the fixture relies on it.
    struct Restore {
        vexo::IClock& clock;
        ~Restore() { vexo::SetClock(&clock); }
    } restore{m_clock.clock()};
    std::thread stopper([this] {
        usleep(20000);
        m_api->VexoStop();
    });
    // false means that the sleep was cut short. The stop arrives after about 20 ms from another
    // thread, so the sleeping call has to notice it while under way.
    EXPECT_FALSE(m_api->_SleepUnlessStopped(hourUs));
    stopper.join();
    // Already stopped: no sleep at all.
    EXPECT_FALSE(m_api->_SleepUnlessStopped(hourUs));
    // Lowers the flag by hand, without a new start, to show the other result: a sleep of 1 ms that
    // runs to its end returns true.
    m_api->m_isStopflag.store(false);
    EXPECT_TRUE(m_api->_SleepUnlessStopped(1000));

    // The child reports by exit code: 2 if the signal handlers could not be set up, 0 if the sleep
    // was cut short and the exit flag is set, 1 otherwise. It leaves with _exit, which skips exit
    // handlers and the output buffers copied from the parent.
    EXPECT_EXIT(
        {
            if (CSignalProcess::InitSignal() != 0) _exit(2);
            const pid_t self = getpid();
            std::thread signaller([self] {
                usleep(20000);
                kill(self, SIGTERM);
            });
            const bool slept = m_api->_SleepUnlessStopped(hourUs);
            signaller.join();
            _exit(!slept && CSignalProcess::m_isExit.load() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The exit flag is process-wide and never cleared: each signal runs in a child.
void ExpectExitSignalEndsReceiving(int signalNumber, CVexoShfeMdApiImpl& callbackApi,
                                   CVexoShfeMdApiImpl& bufferApi, CVexoShfeMdApiImpl& loopApi,
                                   const std::vector<std::string>& configs, RecordingSpi& spi);

// Three objects share the one exit flag: one in callback mode, one in buffer-fetch mode and one
// whose receive loop is started after the signal.
TEST_F(LifecycleTest, ExitSignalEndsReceivingOfEveryObject) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        const std::vector<std::string> configs = {Config(3), Config(4), Config(5)};
        CVexoShfeMdApiImpl& bufferApi = Another();
        CVexoShfeMdApiImpl& loopApi = Another();
        // The body is a separate function because its fatal assertions return, and returning out
        // of a death-test statement counts as a failure of its own. The child then turns any
        // recorded failure into exit code 1.
        EXPECT_EXIT(
            {
                ExpectExitSignalEndsReceiving(signalNumber, *m_api, bufferApi, loopApi, configs, m_spi);
                _exit(testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }
}

void ExpectExitSignalEndsReceiving(int signalNumber, CVexoShfeMdApiImpl& callbackApi,
                                   CVexoShfeMdApiImpl& bufferApi, CVexoShfeMdApiImpl& loopApi,
                                   const std::vector<std::string>& configs, RecordingSpi& spi) {
    vexosim::Card& card = vexosim::GetCard(0);
    ASSERT_EQ(callbackApi.VexoStart(spi, configs[0].c_str()), 0);
    ASSERT_EQ(bufferApi.VexoStart(configs[1].c_str()), 0);
    const std::vector<uint8_t> msg = QuoteMsg(MakeQuote(1));
    ASSERT_TRUE(card.InjectA2c(3, msg.data(), msg.size()));
    ASSERT_TRUE(card.InjectA2c(4, msg.data(), msg.size()));

    // Raised after the starts, when handlers must already be in place: by default either signal
    // would end the child at once, and the exit code would not match.
    ASSERT_EQ(raise(signalNumber), 0);
    testing::internal::CaptureStdout();
    VexoShfeMdType record;
    // Four receive calls on two objects, and still a single log line: whether the signal was
    // reported is shared between the objects.
    for (CVexoShfeMdApiImpl* api : {&callbackApi, &bufferApi}) {
        EXPECT_EQ(api->VexoRecv(), -1);
        EXPECT_EQ(api->VexoRecv(record), -1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The signal is logged once, by the first receive call that saw it.
    EXPECT_EQ(vexotest::CountLines(out, "received signal " + std::to_string(signalNumber)), 1) << out;
    // Both quotes are left on the card, so the flag is looked at before polling.
    EXPECT_EQ(card.PendingA2c(3), 1u);
    EXPECT_EQ(card.PendingA2c(4), 1u);
    EXPECT_TRUE(spi.quotes.empty());
    // A receive loop started after the signal ends at its first call.
    EXPECT_EQ(loopApi.VexoRecvStart(spi, configs[2].c_str()), 0);
}

TEST_F(LifecycleTest, CallbackModeHandsEveryQuoteToOnMarketData) {
    Card().SetPollBatch(1);  // one quote per poll, so one per call
    ASSERT_EQ(m_api->VexoStart(m_spi, Config(3).c_str()), 0);
    for (uint32_t i = 1; i <= 3; ++i) InjectQuote(3, i);
    for (uint32_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_api->VexoRecv(), 1);
        ASSERT_EQ(m_spi.quotes.size(), i);
        EXPECT_TRUE(SameQuote(m_spi.quotes.back(), MakeQuote(i)));
    }
    EXPECT_EQ(m_api->VexoRecv(), 0);

    // The record form in callback mode leaves the caller's record untouched.
    VexoShfeMdType record = MakeQuote(99);
    InjectQuote(3, 4);
    // 1 says that a quote was handled, not that the record was filled. A caller in callback mode
    // must not read the record after it.
    EXPECT_EQ(m_api->VexoRecv(record), 1);
    EXPECT_TRUE(SameQuote(record, MakeQuote(99)));
    ASSERT_EQ(m_spi.quotes.size(), 4u);
    EXPECT_TRUE(SameQuote(m_spi.quotes.back(), MakeQuote(4)));
}

// The object keeps the address of the record it was given, as the second receive shows. The record
// must therefore stay alive while calls without one are still made.
TEST_F(LifecycleTest, BufferFetchCopiesIntoTheLatestRecord) {
    ASSERT_EQ(m_api->VexoStart(Config(3).c_str()), 0);
    VexoShfeMdType record;
    InjectQuote(3, 1);
    EXPECT_EQ(m_api->VexoRecv(record), 1);
    EXPECT_TRUE(SameQuote(record, MakeQuote(1)));
    // The record-less form copies into the record supplied last.
    InjectQuote(3, 2);
    EXPECT_EQ(m_api->VexoRecv(), 1);
    EXPECT_TRUE(SameQuote(record, MakeQuote(2)));
    // With nothing to deliver the result is 0 and the record keeps the previous quote, so a caller
    // has to look at the result before using the record.
    EXPECT_EQ(m_api->VexoRecv(record), 0);
    EXPECT_TRUE(SameQuote(record, MakeQuote(2)));
    EXPECT_TRUE(m_spi.quotes.empty());
}

TEST_F(LifecycleTest, PollBringingSeveralQuotesLosesNoneAndKeepsOrder) {
    for (Mode mode : {Mode::Callback, Mode::BufferFetch}) {
        SCOPED_TRACE(ModeName(mode));
        m_spi.quotes.clear();
        ASSERT_EQ(Start(*m_api, mode, Config(3)), 0);
        // A batch of 8 is more than the 5 quotes waiting, so the first receive empties the card in
        // one poll and has to place all five.
        Card().SetPollBatch(8);
        for (uint32_t i = 0; i < 5; ++i) InjectQuote(3, i);

        VexoShfeMdType record;
        // 1 in both modes, although five quotes arrived: the result is not a count. In callback
        // mode all five have been handed over by now; in buffer-fetch mode one is in the record
        // and four are held back.
        EXPECT_EQ(m_api->VexoRecv(record), 1);
        EXPECT_EQ(Card().PendingA2c(3), 0u);
        // Arrives while older quotes may still be held back, so it must come out after them.
        InjectQuote(3, 5);
        std::vector<VexoShfeMdType> got;
        if (mode == Mode::Callback) {
            got = m_spi.quotes;
            EXPECT_EQ(m_api->VexoRecv(record), 1);
            got.push_back(m_spi.quotes.back());
        } else {
            got.push_back(record);
            // The four held back go out first, without polling, then the sixth.
            vexosim::ResetCallCounts();
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(m_api->VexoRecv(record), 1);
                got.push_back(record);
            }
            EXPECT_EQ(vexosim::CallCount(Call::Poll), 0);
            EXPECT_EQ(m_api->VexoRecv(record), 1);
            got.push_back(record);
            // The queue was empty by then, so the sixth quote took exactly one poll.
            EXPECT_EQ(vexosim::CallCount(Call::Poll), 1);
        }
        ASSERT_EQ(got.size(), 6u);
        for (uint32_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(SameQuote(got[i], MakeQuote(i)));
        }
        EXPECT_EQ(m_api->VexoRecv(record), 0);
        m_api->VexoStop();
    }
}

TEST_F(LifecycleTest, QuotesBeyondTheQueueAreDroppedAndCountedOnce) {
    const uint32_t extra = 3;
    // 1 + 1024 + 3 = 1028 quotes in one poll: the first goes straight into the record, the next
    // 1024 fill the queue and the last 3 find no room.
    const uint32_t total = 1 + CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE + extra;
    ASSERT_EQ(m_api->VexoStart(Config(3).c_str()), 0);
    Card().SetPollBatch(static_cast<int>(total));
    for (uint32_t i = 0; i < total; ++i) InjectQuote(3, i);
    VexoShfeMdType record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->VexoRecv(record), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[_MdHandler]channel3 quote queue full (1024), quotes dropped"), 1)
        << out;
    EXPECT_EQ(m_api->m_droppedQueueFull, extra);
    // Quotes 1 to 1024 come out in order, so it is the newest ones, 1025 to 1027, that were
    // dropped. What was queued is not overwritten.
    for (uint32_t i = 1; i <= CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE; ++i) {
        ASSERT_EQ(m_api->VexoRecv(record), 1);
        ASSERT_TRUE(SameQuote(record, MakeQuote(i))) << i;
    }
    EXPECT_EQ(m_api->VexoRecv(record), 0);
}

// A buffer-fetch object has nowhere to put a quote until a record has been supplied. The counter
// rises with each loss, while the log line appears once, so the counter is the one to read for the
// extent.
TEST_F(LifecycleTest, BufferFetchWithoutRecordDropsAndCountsQuotes) {
    ASSERT_EQ(m_api->VexoStart(Config(3).c_str()), 0);
    for (uint32_t i = 0; i < 3; ++i) InjectQuote(3, i);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m_api->VexoRecv(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_api->m_droppedNoRecord, 3u);
    EXPECT_EQ(
        vexotest::CountLines(out, "[_MdHandler]channel3 buffer-fetch quote dropped: no record supplied yet"),
        1)
        << out;
    VexoShfeMdType record;
    InjectQuote(3, 7);
    // Supplying a record ends the dropping. The three earlier quotes are gone: the first one
    // delivered is number 7.
    EXPECT_EQ(m_api->VexoRecv(record), 1);
    EXPECT_TRUE(SameQuote(record, MakeQuote(7)));
}

// Quotes, a short quote and an event in one poll, over several polls: the
// odd messages are handled between the quotes, which arrive in order, once.
TEST_F(LifecycleTest, MessagesOtherThanQuotesInsideAPollKeepTheQuotesInOrder) {
    // A case has 14 messages waiting, 7 in each of two rounds. A batch of 16 takes them all in one
    // poll; a batch of 3 splits them, so odd messages fall at different places in a poll.
    const struct {
        Mode mode;
        int batch;
    } cases[] = {{Mode::Callback, 16}, {Mode::BufferFetch, 16}, {Mode::BufferFetch, 3}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(ModeName(k.mode)) + " batch " + std::to_string(k.batch));
        m_spi.quotes.clear();
        ASSERT_EQ(Start(*m_api, k.mode, Config(3)), 0);
        // The same object serves all three cases, and the check below expects exactly 2 for one
        // case.
        m_api->m_droppedShortMsg = 0;
        Card().SetPollBatch(k.batch);
        uint32_t next = 0;
        for (int round = 0; round < 2; ++round) {
            InjectQuote(3, next++);
            // One byte too short, and marked with instrument 900, a number the good quotes do not
            // use, so it would stand out if it were delivered.
            Inject(3, QuoteMsg(MakeQuote(900), DMA_UDP_MSG_SIZE - 1));
            InjectQuote(3, next++);
            Inject(3, EventMsg(0x80, 0, 1, 0));
            for (int i = 0; i < 3; ++i) InjectQuote(3, next++);
        }
        std::vector<VexoShfeMdType> got;
        VexoShfeMdType record = MakeQuote(99);
        testing::internal::CaptureStdout();
        // Quotes can wait in two places, on the card and in the object's queue, and the loop ends
        // when both are empty. The limit of 64 calls turns a quote that never comes out into a
        // failure instead of a hang.
        for (int calls = 0; calls < 64 && Card().PendingA2c(3) + m_api->m_quoteQueueCount != 0; ++calls) {
            const size_t before = m_spi.quotes.size();
            const int32_t rc = m_api->VexoRecv(record);
            ASSERT_GE(rc, 0);
            if (k.mode == Mode::Callback) {
                // One callback-mode call may deliver many quotes, so everything added since the
                // call began is taken, not just the last.
                got.insert(got.end(), m_spi.quotes.begin() + static_cast<std::ptrdiff_t>(before),
                           m_spi.quotes.end());
            } else if (rc == 1) {
                // Taken only when the result is 1. A poll that brought nothing but an event or a
                // short message returns 0 and leaves an old quote in the record.
                got.push_back(record);
            }
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(m_api->VexoRecv(record), 0);
        // Five good quotes in each of two rounds, so next is 10.
        ASSERT_EQ(got.size(), next);
        for (uint32_t i = 0; i < next; ++i) EXPECT_TRUE(SameQuote(got[i], MakeQuote(i))) << i;
        EXPECT_EQ(m_api->m_droppedShortMsg, 2u);
        EXPECT_EQ(vexotest::CountLines(out, "[_MdHandler]channel3 DMA_UDP message of 183 bytes dropped"), 2)
            << out;
        EXPECT_EQ(vexotest::CountLines(out, "[_MdHandler]channel3 got DMA_EVENT"), 2) << out;
        m_api->VexoStop();
    }
}

TEST_F(LifecycleTest, ShortMessagesAreDroppedWithoutReadingPastThem) {
    const std::string quoteNeeds = ", a quote needs " + std::to_string(DMA_UDP_MSG_SIZE);
    const std::string eventNeeds = ", an event needs " + std::to_string(DMA_EVENT_MSG_SIZE);
    const struct {
        const char* what;
        // The cases go from one byte missing to less than a header. With two bytes the type cannot
        // be read in full, so that log line names no message type.
        std::vector<uint8_t> msg;
        std::string line;
    } cases[] = {
        {"quote of 183 bytes", QuoteMsg(MakeQuote(1), DMA_UDP_MSG_SIZE - 1),
         "channel3 DMA_UDP message of 183 bytes dropped" + quoteNeeds},
        {"quote header only", QuoteMsg(MakeQuote(1), 8),
         "channel3 DMA_UDP message of 8 bytes dropped" + quoteNeeds},
        {"event of 31 bytes",
         [] {
             std::vector<uint8_t> m = EventMsg(0x80, 0, 1, 0);
             m.resize(DMA_EVENT_MSG_SIZE - 1);
             return m;
         }(),
         "channel3 DMA_EVENT message of 31 bytes dropped" + eventNeeds},
        {"two bytes", {1, 0}, "channel3 DMA message of 2 bytes dropped"},
    };
    for (Mode mode : {Mode::Callback, Mode::BufferFetch}) {
        SCOPED_TRACE(ModeName(mode));
        ASSERT_EQ(Start(*m_api, mode, Config(3)), 0);
        m_api->m_droppedShortMsg = 0;
        uint64_t dropped = 0;
        for (const auto& k : cases) {
            SCOPED_TRACE(k.what);
            Inject(3, k.msg);
            VexoShfeMdType record = MakeQuote(99);
            testing::internal::CaptureStdout();
            EXPECT_EQ(m_api->VexoRecv(record), 0);
            const std::string out = testing::internal::GetCapturedStdout();
            // Each case adds exactly one to the counter, whichever kind of message was too short.
            EXPECT_EQ(m_api->m_droppedShortMsg, ++dropped);
            EXPECT_EQ(vexotest::CountLines(out, "dropped"), 1) << out;
            EXPECT_EQ(vexotest::CountLines(out, "[_MdHandler]" + k.line), 1) << out;
            // A short event has to be refused before its data words are logged, since printing
            // them would read beyond the message.
            EXPECT_EQ(vexotest::CountLines(out, "got DMA_EVENT"), 0) << out;
            EXPECT_TRUE(SameQuote(record, MakeQuote(99)));
        }
        EXPECT_TRUE(m_spi.quotes.empty());
        m_api->VexoStop();
    }
}

TEST_F(LifecycleTest, EventOnNonManagingChannelIsOnlyLogged) {
    ASSERT_EQ(m_api->VexoStart(m_spi, Config(3).c_str()), 0);
    // Set by hand so that the check below can show it stays set. On the managing channel an event
    // with bit 0x80 clears it, as FirstMemoryReadyEventOnManagingChannelIsConsumed shows.
    m_api->m_isAllInitFinished = true;
    Inject(3, EventMsg(0x80, 0x100, 1, 4, 5, 6));
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->VexoRecv(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // An empty text matches any line, so this counts all lines: the two warnings are the entire
    // output.
    EXPECT_EQ(vexotest::CountLines(out, ""), 2) << out;
    EXPECT_EQ(vexotest::CountLines(out, "[W]"), 2) << out;
    EXPECT_EQ(vexotest::CountLines(out,
                                   "[_MdHandler]channel3 got DMA_EVENT event_data0[128] event_data1[256] "
                                   "event_data2[1] event_data3[4] event_data4[5] event_data5[6]"),
              1);
    EXPECT_EQ(vexotest::CountLines(out,
                                   "[_MdHandler]channel3 receive DMA_EVENT event_data0[128] "
                                   "event_data1[256] event_data2[1]"),
              1);
    EXPECT_FALSE(m_api->m_isHBM2InitFinished);
    EXPECT_TRUE(m_api->m_isAllInitFinished);

    // A forwarded snapshot packet outside the bring-up changes and logs nothing.
    std::vector<uint8_t> tcp(80, 0);
    // The first byte carries the type and the rest stays zero, the stated length included.
    tcp[0] = DMA_TCP;
    Inject(3, tcp);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_api->VexoRecv(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(m_spi.quotes.empty());
}

// ---- the dispatcher driven directly, as the managing channel's poll would ----

class DispatchTest : public LifecycleTest {
  protected:
    void Dispatch(const std::vector<uint8_t>& msg, U50UserData* context) {
        // Calls the static handler with a context of the test's choosing, with no start, stream or
        // poll in between. The size passed is the real size of the message.
        CVexoShfeMdApiImpl::_MdHandler(msg.data(), static_cast<unsigned int>(msg.size()), context);
    }
    U50UserData Context(EUserDataType mode) {
        U50UserData ud;
        ud.userDataType = mode;
        // m_api has not been started in these tests, so the handler sees the configuration of a
        // new object.
        ud.lpMdApi = m_api;
        return ud;
    }
};

TEST_F(DispatchTest, FirstMemoryReadyEventOnManagingChannelIsConsumed) {
    U50UserData ud = Context(CALL_BACK);
    m_api->m_isAllInitFinished = true;
    testing::internal::CaptureStdout();
    // Bit 0 of the third data word is what counts: it is set in 0x11 here and in 1 in the second
    // event. While the memory is not yet ready, such an event sets the flag and goes no further,
    // which is why m_isAllInitFinished survives.
    Dispatch(EventMsg(0, 0, 0x11, 0), &ud);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m_api->m_isHBM2InitFinished);
    EXPECT_EQ(vexotest::CountLines(out, "[_MdHandler]received HBM2 init event, event_data2=00000011"), 1)
        << out;
    EXPECT_TRUE(m_api->m_isAllInitFinished);

    // Once the memory is ready the same bit no longer short-cuts: a lost-packet
    // event then asks for a new bring-up.
    testing::internal::CaptureStdout();
    Dispatch(EventMsg(0x80, 0, 1, 0), &ud);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "received HBM2 init event"), 0) << out;
    // Cleared flag, not an immediate bring-up: the handler records that one is needed and returns.
    EXPECT_FALSE(m_api->m_isAllInitFinished);
}

TEST_F(DispatchTest, QuoteWithoutCallbackObjectIsDropped) {
    U50UserData ud = Context(CALL_BACK);
    testing::internal::CaptureStdout();
    Dispatch(QuoteMsg(MakeQuote(1)), &ud);
    const std::string out = testing::internal::GetCapturedStdout();
    // isQuote stays false, so the receive call would not report a quote that nobody got.
    EXPECT_FALSE(ud.isQuote);
    EXPECT_EQ(vexotest::CountLines(out, "[E]"), 1) << out;
    EXPECT_EQ(vexotest::CountLines(out, "[_MdHandler]refMdSpi is nullptr"), 1) << out;
}

TEST_F(DispatchTest, ContextWithoutObjectIsRefused) {
    U50UserData noObject = Context(BUFF_FETCH);
    noObject.lpMdApi = nullptr;
    VexoShfeMdType record = MakeQuote(5);
    // The context has a valid record and the message is complete, which leaves the missing API
    // object as the one reason to refuse.
    noObject.lpMdData = &record;
    const struct {
        const char* what;
        U50UserData* context;
        const char* line;
    } cases[] = {
        {"no context", nullptr, "[_MdHandler]user_data is nullptr"},
        {"no API object", &noObject, "[_MdHandler]lpMdApi is nullptr"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        testing::internal::CaptureStdout();
        Dispatch(QuoteMsg(MakeQuote(1)), k.context);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, ""), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, "[E]"), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, k.line), 1) << out;
    }
    EXPECT_FALSE(noObject.isQuote);
    EXPECT_TRUE(SameQuote(record, MakeQuote(5)));
}

TEST_F(DispatchTest, DrainHandlerChangesNothing) {
    U50UserData ud = Context(BUFF_FETCH);
    VexoShfeMdType record = MakeQuote(5);
    ud.lpMdData = &record;
    testing::internal::CaptureStdout();
    // Both messages would have an effect in _MdHandler: a quote with a record to fill, and an
    // event that marks the memory as ready. The drain handler must swallow them without a trace.
    for (const std::vector<uint8_t>& msg : {QuoteMsg(MakeQuote(1)), EventMsg(0x80, 0, 1, 0)}) {
        CVexoShfeMdApiImpl::_MdClearHandler(msg.data(), static_cast<unsigned int>(msg.size()), &ud);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(ud.isQuote);
    EXPECT_FALSE(m_api->m_isHBM2InitFinished);
    EXPECT_TRUE(SameQuote(record, MakeQuote(5)));
}

// ---- CPU binding ---------------------------------------------------------------

TEST_F(LifecycleTest, BindsTheCallingThreadOnlyToAValidCpu) {
    // The test changes the CPU binding of the thread that runs it, so the old mask is kept and put
    // back at the end; later tests would otherwise stay on one CPU.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // Looks for the first CPU this process may use. CPU 0 can be excluded, for instance in a
    // container, and binding to it would then fail.
    int allowed = 0;
    while (allowed < CPU_SETSIZE && !CPU_ISSET(allowed, &saved)) ++allowed;
    ASSERT_LT(allowed, CPU_SETSIZE);

    // -1 has a message of its own; the other refused numbers share one. 1024 is the first number
    // past a cpu_set_t, which holds CPUs 0 to 1023, so it tests the edge that 2048 does not.
    struct Case {
        int32_t cpucore;
        int32_t result;
        const char* level;
        std::string message;
    } cases[] = {
        {-1, -1, "[W]", "could not set CPU[-1] affinity"},
        {2048, -1, "[W]", "set CPU[2048] affinity failed."},
        {1024, -1, "[W]", "set CPU[1024] affinity failed."},
        {-2, -1, "[W]", "set CPU[-2] affinity failed."},
        {allowed, 0, "[D]", "set CPU[" + std::to_string(allowed) + "] affinity successful."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cpucore);
        // Written straight into the configuration, so that _BindCpu can be tried without a start.
        m_api->m_u50ConfigInfo.cpucore = k.cpucore;
        testing::internal::CaptureStdout();
        EXPECT_EQ(m_api->_BindCpu(), k.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, "[_BindCpu]" + k.message), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, k.level), 1) << out;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST_F(LifecycleTest, StartContinuesWhenBindingIsRefused) {
    testing::internal::CaptureStdout();
    // _BindCpu returns -1 for this number, yet the start returns 0: a failed binding costs a
    // warning, not the connection.
    EXPECT_EQ(m_api->VexoStart(Config(3, "cpucore", "2048").c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "set CPU[2048] affinity failed."), 1) << out;
}

}  // namespace
