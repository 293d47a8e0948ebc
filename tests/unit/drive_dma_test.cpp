// The DMA channel: each failure of opening the stream pair with what it
// releases and what stays open, the MTU limit of Send, the single poll of
// RecvOnce, and a channel without streams.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "public/dma/DriveDMAEnyx.h"
#include "public/log/CommonLog.h"
#include "public/reg/DriveRegEnyx.h"
#include "sim/SimControl.h"
#include "support/HeldHandles.h"
#include "support/TestSupport.h"

namespace {

using vexosim::Call;

// ---- interposed hardware calls: what the channel holds and releases --------

using vexotest::Held;
using vexotest::Next;

// One book per kind of handle the channel takes from the library. The hooks below enter what a
// create or enumerate call returned and strike it out at the matching release, so a test can read
// what is still live, how many were released, and whether a release named something not held.
Held g_filters, g_a2cDescs, g_c2aDescs, g_a2cStreams, g_c2aStreams;

}  // namespace

extern "C" {

// Defined with the library's own name and C linkage, so that the code under test calls this hook
// instead. It forwards to the next definition of the same symbol, which is looked up once and kept
// in the static, and books the result.
enyx_hw_filter* enyx_hw_filter_create(void) {
    static auto next = Next<enyx_hw_filter* (*)()>("enyx_hw_filter_create");
    enyx_hw_filter* f = next();
    g_filters.Take(f);
    return f;
}
void enyx_hw_filter_destroy(enyx_hw_filter* filter) {
    static auto next = Next<void (*)(enyx_hw_filter*)>("enyx_hw_filter_destroy");
    // The library sees the destroy only if the book still held the filter. A second release is
    // therefore caught by the bookkeeping and does not free the same object twice in the middle of
    // a run.
    if (g_filters.Give(filter)) next(filter);
}
ssize_t enyx_hw_accelerator_enumerate_a2c_streams(enyx_hw_accelerator* accelerator,
                                                  const enyx_hw_filter* filter,
                                                  enyx_hw_a2c_stream_descriptor** descriptors,
                                                  size_t capacity) {
    static auto next =
        Next<ssize_t (*)(enyx_hw_accelerator*, const enyx_hw_filter*, enyx_hw_a2c_stream_descriptor**,
                         size_t)>("enyx_hw_accelerator_enumerate_a2c_streams");
    const ssize_t n = next(accelerator, filter, descriptors, capacity);
    // Walks the whole capacity and not n, because a test can force the returned count to 0 or 2
    // and a descriptor written to the array must be booked all the same. Each slot is read here,
    // so it must hold a defined value even where the library filled nothing.
    for (size_t i = 0; i < capacity; ++i) g_a2cDescs.Take(descriptors[i]);
    return n;
}
void enyx_hw_free_a2c_stream_descriptors(enyx_hw_a2c_stream_descriptor** descriptors, size_t count) {
    static auto next =
        Next<void (*)(enyx_hw_a2c_stream_descriptor**, size_t)>("enyx_hw_free_a2c_stream_descriptors");
    for (size_t i = 0; i < count; ++i) {
        // A descriptor that is not held is blanked in the caller's array before the array goes on,
        // so the library does not get that pointer a second time. The count stays as it was, which
        // keeps the other slots in place.
        if (!g_a2cDescs.Give(descriptors[i])) descriptors[i] = nullptr;
    }
    next(descriptors, count);
}
ssize_t enyx_hw_accelerator_enumerate_c2a_streams(enyx_hw_accelerator* accelerator,
                                                  const enyx_hw_filter* filter,
                                                  enyx_hw_c2a_stream_descriptor** descriptors,
                                                  size_t capacity) {
    static auto next =
        Next<ssize_t (*)(enyx_hw_accelerator*, const enyx_hw_filter*, enyx_hw_c2a_stream_descriptor**,
                         size_t)>("enyx_hw_accelerator_enumerate_c2a_streams");
    const ssize_t n = next(accelerator, filter, descriptors, capacity);
    // As for a2c, the capacity bounds the loop, since the count in n may be a forced one.
    for (size_t i = 0; i < capacity; ++i) g_c2aDescs.Take(descriptors[i]);
    return n;
}
void enyx_hw_free_c2a_stream_descriptors(enyx_hw_c2a_stream_descriptor** descriptors, size_t count) {
    static auto next =
        Next<void (*)(enyx_hw_c2a_stream_descriptor**, size_t)>("enyx_hw_free_c2a_stream_descriptors");
    for (size_t i = 0; i < count; ++i) {
        if (!g_c2aDescs.Give(descriptors[i])) descriptors[i] = nullptr;
    }
    next(descriptors, count);
}
enyx_hw_a2c_stream* enyx_hw_a2c_stream_create(const enyx_hw_a2c_stream_descriptor* descriptor,
                                              const void* config) {
    static auto next = Next<enyx_hw_a2c_stream* (*)(const enyx_hw_a2c_stream_descriptor*, const void*)>(
        "enyx_hw_a2c_stream_create");
    enyx_hw_a2c_stream* s = next(descriptor, config);
    g_a2cStreams.Take(s);
    return s;
}
void enyx_hw_a2c_stream_destroy(enyx_hw_a2c_stream* stream) {
    static auto next = Next<void (*)(enyx_hw_a2c_stream*)>("enyx_hw_a2c_stream_destroy");
    // Stream closes are filtered like the filter's destroy. The tests on double Destory and on the
    // destructor depend on this: released rises once per stream, however many times the channel
    // asks.
    if (g_a2cStreams.Give(stream)) next(stream);
}
enyx_hw_c2a_stream* enyx_hw_c2a_stream_create(const enyx_hw_c2a_stream_descriptor* descriptor,
                                              const void* config) {
    static auto next = Next<enyx_hw_c2a_stream* (*)(const enyx_hw_c2a_stream_descriptor*, const void*)>(
        "enyx_hw_c2a_stream_create");
    enyx_hw_c2a_stream* s = next(descriptor, config);
    g_c2aStreams.Take(s);
    return s;
}
void enyx_hw_c2a_stream_destroy(enyx_hw_c2a_stream* stream) {
    static auto next = Next<void (*)(enyx_hw_c2a_stream*)>("enyx_hw_c2a_stream_destroy");
    if (g_c2aStreams.Give(stream)) next(stream);
}

}  // extern "C"

namespace {

// What a poll handed to the handler.
struct Received {
    // Each message is a copy of its own, so the contents can be compared after the poll that
    // delivered them has returned.
    std::vector<std::vector<uint8_t>> messages;
    std::vector<void*> params;
};

// The handler given to RecvOnce. It appends to the Received object behind param, so results pile
// up over several polls until the test ends.
void RecordingHandler(const unsigned char* data, unsigned int size, void* param) {
    // The param given to RecvOnce is this very object.
    Received* rx = static_cast<Received*>(param);
    rx->messages.emplace_back(data, data + size);
    rx->params.push_back(param);
}

// RecvOnce takes its handler as a void pointer, hence the cast from a function pointer. The
// signature is not checked by the compiler on this path, so RecordingHandler must keep the
// parameters the channel calls it with.
void* HandlerArg() { return reinterpret_cast<void*>(&RecordingHandler); }

// Set once register access has been initialised in this process. From then on the accelerator
// lookup is not repeated, and FailsWithoutAnAccelerator has nothing left to make fail.
bool g_acceleratorCached = false;

// Gives each test a default card 0 without faults, empty books, zeroed call counts and a working
// directory of its own. The register access is a process-wide singleton and is not reset here, so
// its cached accelerator passes from test to test.
class DriveDmaTest : public testing::Test {
  protected:
    void SetUp() override {
        CCommonLog::GetInstance().ResetForTest();
        vexosim::ClearFaults();
        Card().Configure(vexosim::CardOptions{});
        Card().PowerCycle();
        for (Held* h : {&g_filters, &g_a2cDescs, &g_c2aDescs, &g_a2cStreams, &g_c2aStreams}) h->Reset();
        // Comes last, so that calls made while preparing the card are not counted against the
        // test.
        vexosim::ResetCallCounts();
    }
    void TearDown() override {
        vexosim::ClearFaults();
        CCommonLog::GetInstance().ResetForTest();
    }

    static vexosim::Card& Card() { return vexosim::GetCard(0); }
    // Builds the stream name from the channel number: Name(3) gives CUSTOM_CHAN3_DATA, the text
    // the log lines are compared with.
    static CFPGADMANameType Name(int channel) {
        CFPGADMANameType name("CUSTOM_CHAN");
        name.Append(channel);
        name.Append("_DATA");
        return name;
    }
    // Must run before a channel's Init, which takes its accelerator from the register access. A
    // failed ASSERT here leaves just this helper and not the calling test, and the flag then stays
    // unset.
    void InitReg() {
        ASSERT_EQ(CDrvRegEnyx::GetInstance().Init(0, CORE_ID), 0);
        g_acceleratorCached = true;
        // The register access's own filters are not the channel's business.
        g_filters.Reset();
    }
    // Everything the opening held for itself is gone, nothing released twice.
    void ExpectNothingHeldButStreams() {
        // Live streams are left out on purpose, since an open channel rightly has them; each test
        // states their number itself. Their bogus counts are included, so a stream closed twice
        // still fails here.
        EXPECT_TRUE(g_filters.live.empty());
        EXPECT_TRUE(g_a2cDescs.live.empty());
        EXPECT_TRUE(g_c2aDescs.live.empty());
        EXPECT_EQ(
            g_filters.bogus + g_a2cDescs.bogus + g_c2aDescs.bogus + g_a2cStreams.bogus + g_c2aStreams.bogus,
            0);
    }

    // Has to stand before m_cwd, whose initialiser reads its path. Members are destroyed in
    // reverse order, so m_cwd goes first and the directory after it.
    vexotest::TempDir m_dir;
    vexotest::ScopedChdir m_cwd{m_dir.path()};
};

TEST_F(DriveDmaTest, OpensTheNamedStreamPair) {
    InitReg();
    CDrvDMAEnyx dma;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dma.Init(0, Name(3)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[I]"), 1) << out;
    EXPECT_EQ(vexotest::CountLines(out, "[Init]Init DMA success! DMAName:CUSTOM_CHAN3_DATA"), 1) << out;
    EXPECT_EQ(g_a2cStreams.live.size(), 1u);
    EXPECT_EQ(g_c2aStreams.live.size(), 1u);
    // One filter serves both directions. The count is the channel's own because InitReg emptied
    // the book after the register access had used its filters.
    EXPECT_EQ(g_filters.released, 1);
    EXPECT_EQ(g_a2cDescs.released, 1);
    EXPECT_EQ(g_c2aDescs.released, 1);
    ExpectNothingHeldButStreams();
}

// Walks the opening step by step. The cases follow the order of the steps, and the two last
// columns show how far it got: a failing c2a enumeration leaves 1 and 0, a failing MTU query
// leaves 1 and 1, as both streams exist by then.
TEST_F(DriveDmaTest, OpeningFailuresReleaseEverythingOnceAndKeepCreatedStreams) {
    InitReg();
    // Exactly one stream must match the name, so a count of 0 and a count of 2 are refused alike.
    // Channel 16 arms no fault: the lookup of CUSTOM_CHAN16_DATA simply finds nothing. Where the
    // library reports no error, the expected text stops after "err:" and what follows is left
    // open.
    struct Case {
        const char* message;
        std::function<void()> arrange;
        int channel;
        size_t a2cOpen;  // streams left in the channel's fields
        size_t c2aOpen;
    } cases[] = {
        {"Could not create dma filter. err:Input/output error", [] { vexosim::FailNext(Call::FilterCreate); },
         3, 0, 0},
        {"Could not set dma filter name: CUSTOM_CHAN3_DATA. err:Input/output error",
         [] { vexosim::FailNext(Call::FilterSetName); }, 3, 0, 0},
        {"Could not find a2c stream. err:Input/output error", [] { vexosim::FailNext(Call::EnumerateA2c); },
         3, 0, 0},
        {"Could not find a2c stream. err:", [] { vexosim::ForceCount(Call::EnumerateA2c, 0); }, 3, 0, 0},
        {"Could not find a2c stream. err:", [] { vexosim::ForceCount(Call::EnumerateA2c, 2); }, 3, 0, 0},
        {"Could not find a2c stream. err:", [] {}, 16, 0, 0},
        {"Could not create a2c stream. err:Cannot allocate memory",
         [] { vexosim::FailNext(Call::A2cCreate, 1, ENOMEM); }, 3, 0, 0},
        {"Could not find c2a stream. err:Input/output error", [] { vexosim::FailNext(Call::EnumerateC2a); },
         3, 1, 0},
        {"Could not find c2a stream. err:", [] { vexosim::ForceCount(Call::EnumerateC2a, 2); }, 3, 1, 0},
        {"Could not create c2a stream. err:Input/output error", [] { vexosim::FailNext(Call::C2aCreate); }, 3,
         1, 0},
        {"Could not get a2c mtu. err:Input/output error", [] { vexosim::FailNext(Call::A2cGetMtu); }, 3, 1,
         1},
        {"Could not get c2a mtu. err:Input/output error", [] { vexosim::FailNext(Call::C2aGetMtu); }, 3, 1,
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        // The books are emptied for each case, so the released counts at the end of the loop body
        // belong to this case alone.
        for (Held* h : {&g_filters, &g_a2cDescs, &g_c2aDescs, &g_a2cStreams, &g_c2aStreams}) h->Reset();
        {
            CDrvDMAEnyx dma;
            k.arrange();
            testing::internal::CaptureStdout();
            EXPECT_EQ(dma.Init(0, Name(k.channel)), -1);
            const std::string out = testing::internal::GetCapturedStdout();
            // The position is kept and not just a match, because the cause has to appear before
            // the summary line that Init writes on its way out.
            const size_t cause = out.find(std::string("[_InitDma]") + k.message);
            const size_t summary = out.find("[Init]Init DMA failed!");
            EXPECT_NE(cause, std::string::npos) << out;
            EXPECT_NE(summary, std::string::npos) << out;
            EXPECT_LT(cause, summary);
            // One line for the cause and one for the summary; a third error line would mean that a
            // later step still ran or that a failure was reported twice.
            EXPECT_EQ(vexotest::CountLines(out, "[E]"), 2) << out;
            ExpectNothingHeldButStreams();
            EXPECT_EQ(g_a2cStreams.live.size(), k.a2cOpen);
            EXPECT_EQ(g_c2aStreams.live.size(), k.c2aOpen);
            // Drops any fault still armed before the teardown, so that Destory is judged against a
            // library that behaves normally.
            vexosim::ClearFaults();
            dma.Destory();
            EXPECT_TRUE(g_a2cStreams.live.empty());
            EXPECT_TRUE(g_c2aStreams.live.empty());
        }
        // Destruction after Destory closes nothing a second time.
        EXPECT_EQ(g_a2cStreams.released, static_cast<int>(k.a2cOpen));
        EXPECT_EQ(g_c2aStreams.released, static_cast<int>(k.c2aOpen));
        ExpectNothingHeldButStreams();
    }
}

// Can only be seen while no accelerator has been obtained in this process, so it leaves InitReg
// out and skips itself if an earlier test has called it.
TEST_F(DriveDmaTest, FailsWithoutAnAccelerator) {
    if (g_acceleratorCached)
        GTEST_SKIP() << "the accelerator is cached; ctest runs this case in a fresh process";
    CDrvDMAEnyx dma;
    vexosim::FailNext(Call::EnumerateAccelerators);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dma.Init(0, Name(3)), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[Init]GetHwAccelerator failed!"), 1) << out;
    // The channel gives up before it looks for streams, as it has no accelerator to look on.
    EXPECT_EQ(vexosim::CallCount(Call::EnumerateA2c), 0);
    EXPECT_TRUE(g_filters.live.empty());
}

TEST_F(DriveDmaTest, SendAcceptsUpToTheMtuAndRefusesMoreWithoutTheLibrary) {
    InitReg();
    CDrvDMAEnyx dma;
    ASSERT_EQ(dma.Init(0, Name(3)), 0);
    const uint32_t mtu = vexosim::CardOptions{}.c2a_mtu;
    // One byte more than the limit, so the same buffer serves both the largest accepted message
    // and the smallest refused one. The factor 7 is odd, so the byte pattern runs through 256
    // different values before it repeats, and a shifted or cut message would not compare equal.
    std::vector<uint8_t> data(mtu + 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);

    EXPECT_EQ(dma.Send(data.data(), mtu), 0);
    const std::vector<std::vector<uint8_t>> sent = Card().TakeC2a(3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::vector<uint8_t>(data.begin(), data.begin() + mtu));

    vexosim::ResetCallCounts();
    testing::internal::CaptureStdout();
    EXPECT_EQ(dma.Send(data.data(), mtu + 1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[Send]send error, exceed c2amtu, sendsize:" +
                                            std::to_string(mtu + 1) + ", mtu:" + std::to_string(mtu)),
              1)
        << out;
    // The size is checked before the library is called, so a message that is too long costs no
    // send.
    EXPECT_EQ(vexosim::CallCount(Call::C2aSend), 0);

    // Ten bytes pass the size check, so this failure comes from the library's send and gets the
    // other log text.
    vexosim::FailNext(Call::C2aSend);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dma.Send(data.data(), 10), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        vexotest::CountLines(
            out, "[Send]send error, enyx_hw_c2a_stream_send failed, sendsize:10, mtu:" + std::to_string(mtu)),
        1)
        << out;
    // The first message was taken from the card above. An empty result now shows that neither the
    // refused nor the failed send reached it.
    EXPECT_TRUE(Card().TakeC2a(3).empty());
}

// Without Init the MTU is 0, which splits the two sends: size 1 exceeds 0 and stops at the limit,
// while size 0 does not exceed it and is stopped by the check for an open stream. Both checks are
// needed to keep a null stream from the library.
TEST_F(DriveDmaTest, ChannelWithoutStreamsNeverCallsTheLibrary) {
    CDrvDMAEnyx dma;
    const uint8_t byte = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dma.Send(&byte, 1), -1);
    EXPECT_EQ(dma.Send(&byte, 0), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vexotest::CountLines(out, "[Send]send error, exceed c2amtu, sendsize:1, mtu:0"), 1) << out;
    EXPECT_EQ(vexotest::CountLines(out, "[Send]send error, c2a stream not open, sendsize:0, mtu:0"), 1)
        << out;
    EXPECT_EQ(vexotest::CountLines(out, "[E]"), 2) << out;
    Received rx;
    EXPECT_EQ(dma.RecvOnce(HandlerArg(), &rx), -1);
    EXPECT_TRUE(rx.messages.empty());
    EXPECT_EQ(vexosim::CallCount(Call::C2aSend), 0);
    EXPECT_EQ(vexosim::CallCount(Call::Poll), 0);
    dma.Destory();
    // Destory on a channel that never opened must not release anything, so both counts stay at 0.
    EXPECT_EQ(g_a2cStreams.released + g_c2aStreams.released, 0);
}

TEST_F(DriveDmaTest, RecvOnceIsOnePollHandingEachMessageToTheHandler) {
    Card().SetPollBatch(1);  // one message per poll
    InitReg();
    CDrvDMAEnyx dma;
    ASSERT_EQ(dma.Init(0, Name(3)), 0);
    // The two messages differ in length as well as content (12 and 184 bytes), so a handler call
    // with the wrong size or the wrong order would show.
    const std::vector<uint8_t> first = {1, 0, 0, 0, 12, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    const std::vector<uint8_t> second(184, 0x5A);
    ASSERT_TRUE(Card().InjectA2c(3, first.data(), first.size()));
    ASSERT_TRUE(Card().InjectA2c(3, second.data(), second.size()));

    Received rx;
    vexosim::ResetCallCounts();
    EXPECT_EQ(dma.RecvOnce(HandlerArg(), &rx), 1);
    // Two messages are waiting, yet one call makes one poll and, with a batch of 1, hands over one
    // message. The second stays queued for the next call.
    EXPECT_EQ(vexosim::CallCount(Call::Poll), 1);
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], first);
    EXPECT_EQ(rx.params[0], &rx);
    EXPECT_EQ(dma.RecvOnce(HandlerArg(), &rx), 1);
    ASSERT_EQ(rx.messages.size(), 2u);
    EXPECT_EQ(rx.messages[1], second);
    // Nothing delivered: no handler call, at once.
    EXPECT_EQ(dma.RecvOnce(HandlerArg(), &rx), 0);
    EXPECT_EQ(rx.messages.size(), 2u);
    // The poll's own failure comes back unchanged.
    vexosim::FailNext(Call::Poll);
    EXPECT_EQ(dma.RecvOnce(HandlerArg(), &rx), -1);
}

TEST_F(DriveDmaTest, StreamsAreClosedExactlyOnce) {
    InitReg();
    {
        CDrvDMAEnyx dma;
        ASSERT_EQ(dma.Init(0, Name(3)), 0);
        // The second call finds the streams already gone, so each released count stays at 1. The
        // destructor at the end of this block is a third attempt, and the counts are checked again
        // after it.
        dma.Destory();
        dma.Destory();
        EXPECT_EQ(g_a2cStreams.released, 1);
        EXPECT_EQ(g_c2aStreams.released, 1);
        Received rx;
        EXPECT_EQ(dma.RecvOnce(HandlerArg(), &rx), -1);
        // A closed channel keeps its MTU but sends nothing.
        const uint8_t data[10] = {};
        vexosim::ResetCallCounts();
        testing::internal::CaptureStdout();
        EXPECT_EQ(dma.Send(data, sizeof data), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        // The logged limit is still the card's and not 0. Ten bytes are within it, so the send is
        // refused by the check for an open stream and not by the size check.
        EXPECT_EQ(vexotest::CountLines(out, "[Send]send error, c2a stream not open, sendsize:10, mtu:" +
                                                std::to_string(vexosim::CardOptions{}.c2a_mtu)),
                  1)
            << out;
        EXPECT_EQ(vexosim::CallCount(Call::C2aSend), 0);
    }
    EXPECT_EQ(g_a2cStreams.released, 1);
    EXPECT_EQ(g_c2aStreams.released, 1);
    {
        // The destructor alone closes both.
        CDrvDMAEnyx dma;
        ASSERT_EQ(dma.Init(0, Name(4)), 0);
    }
    // The counts run on through the test: 1 from the first channel plus 1 from this one.
    EXPECT_EQ(g_a2cStreams.released, 2);
    EXPECT_EQ(g_c2aStreams.released, 2);
    ExpectNothingHeldButStreams();
    EXPECT_TRUE(g_a2cStreams.live.empty() && g_c2aStreams.live.empty());
}

TEST_F(DriveDmaTest, RepeatedInitClosesThePreviousStreams) {
    InitReg();
    CDrvDMAEnyx dma;
    ASSERT_EQ(dma.Init(0, Name(3)), 0);
    ASSERT_EQ(dma.Init(0, Name(3)), 0);
    // Two Inits created two pairs. One live and one released stream in each direction mean that
    // the first pair was closed and not lost when the fields were filled again.
    EXPECT_EQ(g_a2cStreams.live.size(), 1u);
    EXPECT_EQ(g_c2aStreams.live.size(), 1u);
    EXPECT_EQ(g_a2cStreams.released, 1);
    EXPECT_EQ(g_c2aStreams.released, 1);
    ExpectNothingHeldButStreams();
}

}  // namespace
