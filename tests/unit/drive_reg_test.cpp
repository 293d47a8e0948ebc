// The register access: each failure of the accelerator lookup and of Init
// with what it releases, the not-initialised refusal, the word addressing, the
// core lock around each access and the debug lines.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "common/FpgaDataType.h"
#include "common/FpgaRegisterCommon.h"
#include "public/log/CommonLog.h"
#include "public/reg/DriveRegEnyx.h"
#include "sim/SimControl.h"
#include "support/HeldHandles.h"
#include "support/TestSupport.h"

namespace {

using vexosim::Call;

// ---- interposed hardware calls: what the register access holds and releases ----

using vexotest::Held;
using vexotest::Next;

// Checks CDrvRegEnyx against simulated card 0 by standing between it and the enyx_hw library. The
// extern "C" functions carry the library's own names, note each handle in a Held set as it is
// handed out or released, and forward to the next definition. Tests arrange a fault, call Init or
// a register access, then compare the log lines, the handles still held and the library call
// counts. The register object, the log and the card are shared by the tests in a process, so SetUp
// resets them; the cached accelerator alone outlives that reset.
Held g_filters, g_accDescs, g_mmioDescs, g_mmios, g_trees;

// Keeps a copy of the description, because the pointer passed to the library need not outlive the
// call. The value is recorded for writes only.
struct LastAccess {
    enyx_hw_register_description desc{};
    uint64_t value = 0;
};
// SetUp does not clear these, so a test must make its own access before it looks at them.
LastAccess g_lastWrite, g_lastRead;

// Called at each unlock: lets a test look at the log lines written so far.
std::function<void()> g_onUnlock;
// The core of the last unlock asked for.
enyx_hw_core* g_lastUnlocked = nullptr;

}  // namespace

extern "C" {

// Defined under the library's name so that calls to it arrive here first. The static pointer means
// the real function is looked up once, on the first call.
enyx_hw_filter* enyx_hw_filter_create(void) {
    static auto next = Next<enyx_hw_filter* (*)()>("enyx_hw_filter_create");
    enyx_hw_filter* f = next();
    g_filters.Take(f);
    return f;
}
// A handle that is not currently held is not forwarded, so a double release shows up in the bogus
// count the tests check instead of reaching the library.
void enyx_hw_filter_destroy(enyx_hw_filter* filter) {
    static auto next = Next<void (*)(enyx_hw_filter*)>("enyx_hw_filter_destroy");
    if (g_filters.Give(filter)) next(filter);
}
ssize_t enyx_hw_enumerate_accelerators(const enyx_hw_filter* filter,
                                       enyx_hw_accelerator_descriptor** descriptors, size_t capacity) {
    static auto next = Next<ssize_t (*)(const enyx_hw_filter*, enyx_hw_accelerator_descriptor**, size_t)>(
        "enyx_hw_enumerate_accelerators");
    const ssize_t n = next(filter, descriptors, capacity);
    // Walks the full capacity and not the n that was reported, because a test can force a count
    // that differs from the descriptors really stored. Slots the call leaves alone are read as the
    // caller initialised them.
    for (size_t i = 0; i < capacity; ++i) g_accDescs.Take(descriptors[i]);
    return n;
}
void enyx_hw_free_accelerator_descriptors(enyx_hw_accelerator_descriptor** descriptors, size_t count) {
    static auto next =
        Next<void (*)(enyx_hw_accelerator_descriptor**, size_t)>("enyx_hw_free_accelerator_descriptors");
    for (size_t i = 0; i < count; ++i) {
        // The array goes to the library in one call, so a descriptor that is not held is blanked
        // in place instead of being left out. The caller's array changes with it.
        if (!g_accDescs.Give(descriptors[i])) descriptors[i] = nullptr;
    }
    next(descriptors, count);
}
ssize_t enyx_hw_accelerator_enumerate_mmios(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter,
                                            enyx_hw_mmio_descriptor** descriptors, size_t capacity) {
    static auto next =
        Next<ssize_t (*)(enyx_hw_accelerator*, const enyx_hw_filter*, enyx_hw_mmio_descriptor**, size_t)>(
            "enyx_hw_accelerator_enumerate_mmios");
    const ssize_t n = next(accelerator, filter, descriptors, capacity);
    // Tracks by capacity for the same reason as the accelerator enumeration: with a forced count
    // of 0 or 2, a stored descriptor still has to be freed.
    for (size_t i = 0; i < capacity; ++i) g_mmioDescs.Take(descriptors[i]);
    return n;
}
void enyx_hw_free_mmio_descriptors(enyx_hw_mmio_descriptor** descriptors, size_t count) {
    static auto next = Next<void (*)(enyx_hw_mmio_descriptor**, size_t)>("enyx_hw_free_mmio_descriptors");
    for (size_t i = 0; i < count; ++i) {
        if (!g_mmioDescs.Give(descriptors[i])) descriptors[i] = nullptr;
    }
    next(descriptors, count);
}
// A mapping is expected to stay in g_mmios from here until Destory, or until a first Init fails
// further on.
enyx_hw_mmio* enyx_hw_mmio_create(const enyx_hw_mmio_descriptor* descriptor) {
    static auto next = Next<enyx_hw_mmio* (*)(const enyx_hw_mmio_descriptor*)>("enyx_hw_mmio_create");
    enyx_hw_mmio* m = next(descriptor);
    g_mmios.Take(m);
    return m;
}
void enyx_hw_mmio_destroy(enyx_hw_mmio* mmio) {
    static auto next = Next<void (*)(enyx_hw_mmio*)>("enyx_hw_mmio_destroy");
    if (g_mmios.Give(mmio)) next(mmio);
}
// The tree is tracked apart from the mapping it was built from, since each has its own release
// call and either could be forgotten alone.
enyx_hw_core_tree* enyx_hw_enumerate_cores(enyx_hw_mmio* mmio) {
    static auto next = Next<enyx_hw_core_tree* (*)(enyx_hw_mmio*)>("enyx_hw_enumerate_cores");
    enyx_hw_core_tree* t = next(mmio);
    g_trees.Take(t);
    return t;
}
void enyx_hw_destroy_tree(enyx_hw_core_tree* tree) {
    static auto next = Next<void (*)(enyx_hw_core_tree*)>("enyx_hw_destroy_tree");
    if (g_trees.Give(tree)) next(tree);
}
int enyx_hw_write(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t value) {
    static auto next =
        Next<int (*)(enyx_hw_core*, const enyx_hw_register_description*, uint64_t)>("enyx_hw_write");
    // Recorded before forwarding, so the description is available even when the library refuses
    // the access.
    g_lastWrite.desc = *reg;
    g_lastWrite.value = value;
    return next(core, reg, value);
}
int enyx_hw_read(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t* value) {
    static auto next =
        Next<int (*)(enyx_hw_core*, const enyx_hw_register_description*, uint64_t*)>("enyx_hw_read");
    g_lastRead.desc = *reg;
    return next(core, reg, value);
}
// The hook runs before the real unlock, while the core is still locked. What it sees in the log
// was therefore written under the lock.
int enyx_hw_core_unlock(enyx_hw_core* core) {
    static auto next = Next<int (*)(enyx_hw_core*)>("enyx_hw_core_unlock");
    g_lastUnlocked = core;
    if (g_onUnlock) g_onUnlock();
    return next(core);
}

}  // extern "C"

namespace {

// Standard output (where the log writes every line) redirected to a file that
// can be read at any moment, also from inside an interposed call.
class StdoutFile {
  public:
    explicit StdoutFile(const std::string& path) : m_path(path) {
        // Text still buffered belongs to the old standard output; without this flush it would end
        // up in the file.
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    // Puts standard output back even when a test leaves its scope early.
    ~StdoutFile() { Stop(); }
    std::string Text() const {
        // Lines may still sit in the stdio buffer, and the file would lack them without a flush.
        fflush(stdout);
        return vexotest::ReadTextFile(m_path);
    }
    std::string Stop() {
        // The text is taken before the descriptor is switched back, because the flush inside Text
        // must still reach the file. After the first call m_saved is -1, so a second call only
        // reads the file again.
        const std::string text = Text();
        if (m_saved >= 0) {
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
        }
        return text;
    }

  private:
    std::string m_path;
    int m_saved = -1;
};

// Set once this process has obtained the accelerator: the lookup is then
// never made again, so its failures can only be seen before.
bool g_acceleratorCached = false;

// Brings the shared singletons to a known state around each test. The accelerator stays cached
// across tests, which is why InitReg keeps track of it.
class DriveRegTest : public testing::Test {
  protected:
    void SetUp() override {
        CCommonLog::GetInstance().ResetForTest();
        // With mask 31 the debug lines marked [X] are written; the debug line test shows that 15
        // leaves them out.
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(31));
        vexosim::ClearFaults();
        Card().Configure(vexosim::CardOptions{});
        Card().PowerCycle();
        // Must come before the Held sets are reset: a mapping left by an earlier test is then
        // released while its handle is still known, and does not count as bogus.
        Reg().Destory();
        for (Held* h : {&g_filters, &g_accDescs, &g_mmioDescs, &g_mmios, &g_trees}) h->Reset();
        g_onUnlock = nullptr;
        // Last, so that the calls made by the clean-up above are not counted against the test.
        vexosim::ResetCallCounts();
    }
    void TearDown() override {
        // The hook may refer to locals of a test that has ended, so it goes before Destory makes
        // further library calls.
        g_onUnlock = nullptr;
        vexosim::ClearFaults();
        Reg().Destory();
        CCommonLog::GetInstance().ResetForTest();
    }

    static CDrvRegEnyx& Reg() { return CDrvRegEnyx::GetInstance(); }
    static vexosim::Card& Card() { return vexosim::GetCard(0); }

    // The parameters are in the opposite order to those of Init: core first here, bus first there.
    // Tests should initialise through this helper, because a direct Init would leave
    // g_acceleratorCached unset and the lookup test would then run when it cannot work.
    int32_t InitReg(uint16_t coreId = CORE_ID, uint16_t busId = 0) {
        const int32_t nRet = Reg().Init(busId, coreId);
        if (nRet == 0) g_acceleratorCached = true;
        return nRet;
    }

    vexotest::TempDir m_dir;
    // Declared after m_dir because it needs the path, and therefore destroyed before the directory
    // is.
    vexotest::ScopedChdir m_cwd{m_dir.path()};
};

const char kNotInitialised[] = "m_lpHwCore is nullptr, please check if the CDrvRegEnyx has been initialized";

TEST_F(DriveRegTest, RefusesAccessWhenNotInitialisedWithoutCallingTheLibrary) {
    // The first pass relies on the Destory in SetUp when earlier tests have already used the
    // singleton; the second goes through a real Init and Destory.
    for (bool afterDestory : {false, true}) {
        SCOPED_TRACE(afterDestory ? "after Destory" : "never initialised");
        if (afterDestory) {
            ASSERT_EQ(InitReg(), 0);
            Reg().Destory();
        }
        // Clears the counts of the Init just made, so that the zeros expected below speak for the
        // refused accesses alone.
        vexosim::ResetCallCounts();
        uint64_t v64 = 7;
        uint32_t v32 = 7;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Reg().WriteRegister(1, 2), -1);
        EXPECT_EQ(Reg().ReadRegister(1, v64), -1);
        EXPECT_EQ(Reg().ReadRegister(1, v32), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, kNotInitialised), 3) << out;
        EXPECT_EQ(vexotest::CountLines(out, "[E]"), 3);
        // The 32-bit read started from 7, so zero shows that a refused read clears its output.
        EXPECT_EQ(v32, 0u);
        for (Call c : {Call::CoreLock, Call::Write, Call::Read, Call::CoreUnlock}) {
            EXPECT_EQ(vexosim::CallCount(c), 0) << static_cast<int>(c);
        }
    }
}

TEST_F(DriveRegTest, AcceleratorLookupFailuresReleaseWhatTheyHeld) {
    if (g_acceleratorCached)
        GTEST_SKIP() << "the accelerator is cached; ctest runs this case in a fresh process";
    // Each row pairs a way to make the lookup fail with the log line it must give. The bus ids 8
    // and 65535 need no fault: the simulated host has accelerators 0 to 7, so 8 is the first index
    // past the end and 65535 the largest a 16-bit id can hold.
    struct Case {
        const char* message;
        std::function<void()> arrange;
        uint16_t busId;
    } cases[] = {
        {"[_DrvEnyxCoreGetAcc]Could not create filter for DMA. err:Input/output error",
         [] { vexosim::FailNext(Call::FilterCreate); }, 0},
        {"[_DrvEnyxCoreGetAcc]Could not set filter id. err:Input/output error",
         [] { vexosim::FailNext(Call::FilterSetIndex); }, 0},
        {"[_DrvEnyxCoreGetAcc]Could not find accelerator. err:Input/output error",
         [] { vexosim::FailNext(Call::EnumerateAccelerators); }, 0},
        // A card the host does not have: the line says which it has.
        {"[_DrvEnyxCoreGetAcc]Could not find accelerator. err:No such device (device xilinx8: no accelerator "
         "8; "
         "this host has 8, indices 0 to 7)",
         [] {}, 8},
        {"[_DrvEnyxCoreGetAcc]Could not find accelerator. err:No such device (device xilinx65535: no "
         "accelerator 65535; this host has 8, indices 0 to 7)",
         [] {}, 65535},
        {" (device xilinx0: this host has no accelerator)",
         [] { vexosim::ForceCount(Call::EnumerateAccelerators, 0, 2); }, 0},
        {" (device xilinx0: 2 accelerators answer to index 0)",
         [] { vexosim::ForceCount(Call::EnumerateAccelerators, 2); }, 0},
        {"[_DrvEnyxCoreGetAcc]Could not get accelerator. err:No such device",
         [] { vexosim::FailNext(Call::AcceleratorGet, 1, ENODEV); }, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        vexosim::ResetCallCounts();
        k.arrange();
        testing::internal::CaptureStdout();
        EXPECT_EQ(InitReg(CORE_ID, k.busId), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, k.message), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, "[_GetCore]Get accelerator Failed"), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, "[Init]_GetCore is nullptr!"), 1) << out;
        // One error line from each level: the lookup with its reason, _GetCore, and Init. A fourth
        // would mean that the failure was reported twice.
        EXPECT_EQ(vexotest::CountLines(out, "[E]"), 3) << out;
        EXPECT_TRUE(g_filters.live.empty());
        EXPECT_TRUE(g_accDescs.live.empty());
        EXPECT_EQ(g_filters.bogus + g_accDescs.bogus, 0);
        // The failure must end Init before it tries to map registers.
        EXPECT_EQ(vexosim::CallCount(Call::EnumerateMmios), 0);
    }
    // A failed lookup caches nothing: the next one goes to the library and succeeds.
    vexosim::ResetCallCounts();
    EXPECT_EQ(InitReg(), 0);
    EXPECT_EQ(vexosim::CallCount(Call::EnumerateAccelerators), 1);
    EXPECT_TRUE(g_accDescs.live.empty());
}

TEST_F(DriveRegTest, GetHwAcceleratorKeepsTheFirstAccelerator) {
    ASSERT_EQ(InitReg(), 0);
    vexosim::ResetCallCounts();
    enyx_hw_accelerator* first = Reg().GetHwAccelerator(0);
    ASSERT_NE(first, nullptr);
    // Once an accelerator is cached the index is not looked at: asking for 5 returns the one found
    // for 0, with no library call.
    EXPECT_EQ(Reg().GetHwAccelerator(5), first);
    EXPECT_EQ(vexosim::CallCount(Call::FilterCreate), 0);
    EXPECT_EQ(vexosim::CallCount(Call::EnumerateAccelerators), 0);
}

TEST_F(DriveRegTest, FirstInitFailuresReleaseWhatTheyHeld) {
    // The rows follow the order in which Init makes its calls, so each fault leaves more behind to
    // release than the one before. CORE_ID appears as 474 in the log, and 475 is a core the card
    // does not have. The rows with a forced count stop at "err:", so the error text is not checked
    // there.
    struct Case {
        const char* message;
        std::function<void()> arrange;
        uint16_t coreId;
    } cases[] = {
        {"enyx_hw_filter_create failed. err:Input/output error",
         [] { vexosim::FailNext(Call::FilterCreate); }, CORE_ID},
        {"enyx_hw_filter_set_index failed. err:Input/output error",
         [] { vexosim::FailNext(Call::FilterSetIndex); }, CORE_ID},
        {"enyx_hw_accelerator_enumerate_mmios failed. err:Input/output error",
         [] { vexosim::FailNext(Call::EnumerateMmios); }, CORE_ID},
        {"enyx_hw_accelerator_enumerate_mmios failed. err:",
         [] { vexosim::ForceCount(Call::EnumerateMmios, 0); }, CORE_ID},
        {"enyx_hw_accelerator_enumerate_mmios failed. err:",
         [] { vexosim::ForceCount(Call::EnumerateMmios, 2); }, CORE_ID},
        {"enyx_hw_mmio_create failed. err:Cannot allocate memory",
         [] { vexosim::FailNext(Call::MmioCreate, 1, ENOMEM); }, CORE_ID},
        {"enyx_hw_enumerate_cores failed. err:Input/output error",
         [] { vexosim::FailNext(Call::EnumerateCores); }, CORE_ID},
        {"enyx_hw_core_tree_get_root failed. err:Input/output error",
         [] { vexosim::FailNext(Call::CoreTreeGetRoot); }, CORE_ID},
        {"enyx_hw_core_enumerate failed. err:Input/output error",
         [] { vexosim::FailNext(Call::CoreEnumerate); }, CORE_ID},
        {"enyx_hw_core_enumerate found no core [474]", [] { vexosim::ForceCount(Call::CoreEnumerate, 0); },
         CORE_ID},
        {"enyx_hw_core_enumerate found no core [475]", [] {}, 475},
    };
    // The accelerator stays cached, so that the failures reach the mapping.
    ASSERT_EQ(InitReg(), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        // Drops the mapping so that this Init builds a new one. With a mapping in place Init would
        // reuse it, and the faults in filter creation or mapping would not be reached.
        Reg().Destory();
        k.arrange();
        testing::internal::CaptureStdout();
        EXPECT_EQ(InitReg(k.coreId), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, std::string("[_GetCore]") + k.message), 1) << out;
        EXPECT_EQ(vexotest::CountLines(out, "[Init]_GetCore is nullptr!"), 1) << out;
        for (const Held* h : {&g_filters, &g_mmioDescs, &g_mmios, &g_trees}) EXPECT_TRUE(h->live.empty());
        EXPECT_EQ(g_filters.bogus + g_mmioDescs.bogus + g_mmios.bogus + g_trees.bogus, 0);
        testing::internal::CaptureStdout();
        // After a failed first Init there must be no half-built core to write through.
        EXPECT_EQ(Reg().WriteRegister(0x10, 1), -1);
        testing::internal::GetCapturedStdout();
        // A fault the case did not use up would otherwise strike in the next one.
        vexosim::ClearFaults();
    }
}

// Another API object's thread may be inside an access through the mapping,
// so a repeated Init (each restart, each object) reuses it, and a failed one
// releases nothing: 1000 starts hold one mapping and one tree.
TEST_F(DriveRegTest, RepeatedInitReusesTheMappingAndAFailedOneReleasesNothing) {
    ASSERT_EQ(InitReg(), 0);
    // Copies of the handle sets, compared by address later: a mapping that was released and made
    // again would show as a change or as a release.
    const std::set<const void*> mmios = g_mmios.live;
    const std::set<const void*> trees = g_trees.live;
    ASSERT_EQ(mmios.size(), 1u);
    ASSERT_EQ(trees.size(), 1u);
    vexosim::ResetCallCounts();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(InitReg(), 0);
    for (Call c : {Call::FilterCreate, Call::EnumerateMmios, Call::MmioCreate, Call::EnumerateCores}) {
        EXPECT_EQ(vexosim::CallCount(c), 0) << static_cast<int>(c);
    }
    // Every Init still resets the cores' access state and selects the core.
    EXPECT_EQ(vexosim::CallCount(Call::CoreReset), 3);
    EXPECT_EQ(vexosim::CallCount(Call::CoreEnumerate), 3);

    // Only the steps a repeated Init still performs can fail here, which is why the filter and
    // mapping faults of the previous test are absent.
    struct Case {
        const char* message;
        std::function<void()> arrange;
        uint16_t coreId;
    } failures[] = {
        {"enyx_hw_core_tree_get_root failed. err:Input/output error",
         [] { vexosim::FailNext(Call::CoreTreeGetRoot); }, CORE_ID},
        {"enyx_hw_core_enumerate failed. err:Input/output error",
         [] { vexosim::FailNext(Call::CoreEnumerate); }, CORE_ID},
        {"enyx_hw_core_enumerate found no core [475]", [] {}, 475},
    };
    for (const Case& k : failures) {
        SCOPED_TRACE(k.message);
        k.arrange();
        testing::internal::CaptureStdout();
        EXPECT_EQ(InitReg(k.coreId), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, std::string("[_GetCore]") + k.message), 1) << out;
        EXPECT_EQ(g_mmios.live, mmios);
        EXPECT_EQ(g_trees.live, trees);
        // The sets alone could look right after a release followed by a new mapping; the release
        // count rules that out.
        EXPECT_EQ(g_mmios.released + g_trees.released, 0);
        // The earlier mapping still serves every access.
        EXPECT_EQ(Reg().WriteRegister(0x10, 1), 0);
        vexosim::ClearFaults();
    }
    EXPECT_TRUE(g_filters.live.empty());
    EXPECT_TRUE(g_mmioDescs.live.empty());
    EXPECT_TRUE(g_accDescs.live.empty());
    // Destory releases the one mapping and tree.
    Reg().Destory();
    // Seven Init calls lie behind this single release: the first, three repeats and three
    // failures.
    EXPECT_EQ(g_mmios.released, 1);
    EXPECT_EQ(g_trees.released, 1);
    EXPECT_TRUE(g_mmios.live.empty());
    EXPECT_EQ(g_mmios.bogus + g_trees.bogus, 0);
}

TEST_F(DriveRegTest, DestoryTwiceReleasesOnceAndKeepsTheAccelerator) {
    ASSERT_EQ(InitReg(), 0);
    enyx_hw_accelerator* acc = Reg().GetHwAccelerator(0);
    Reg().Destory();
    Reg().Destory();
    EXPECT_EQ(g_mmios.released, 1);
    EXPECT_EQ(g_trees.released, 1);
    EXPECT_EQ(g_mmios.bogus + g_trees.bogus, 0);
    // Destory gives up the mapping but not the accelerator, so the same pointer comes back.
    EXPECT_EQ(Reg().GetHwAccelerator(0), acc);
    EXPECT_EQ(Reg().WriteRegister(0x10, 1), -1);
}

TEST_F(DriveRegTest, AccessIsOneLockedWordAtFourTimesTheRegisterNumber) {
    ASSERT_EQ(InitReg(), 0);
    // Leaves out the debug lines, which are not the subject here.
    CCommonLog::GetInstance().SetLogLevel(LOG_ERROR);
    // The offset must be computed in 64 bits. Register 4 gives byte 16, while 0x40000001 gives
    // 0x100000004; in 32 bits that would wrap to 4 and hit register 1.
    const uint32_t regs[] = {0, 4, 0x10002, 0x40000001u, 0xFFFFFFFFu};
    for (uint32_t reg : regs) {
        SCOPED_TRACE(reg);
        vexosim::ResetCallCounts();
        // The result is ignored, since these numbers are chosen for the address arithmetic and the
        // description is recorded whatever the card answers.
        Reg().WriteRegister(reg, 0xA5A5A5A5u);
        EXPECT_EQ(g_lastWrite.desc.byte_offset, static_cast<uint64_t>(reg) * 4u);
        EXPECT_EQ(g_lastWrite.desc.bit_offset, 0);
        EXPECT_EQ(g_lastWrite.desc.bit_width, 32);
        EXPECT_EQ(g_lastWrite.value, 0xA5A5A5A5u);
        uint64_t v = 0;
        Reg().ReadRegister(reg, v);
        EXPECT_EQ(g_lastRead.desc.byte_offset, static_cast<uint64_t>(reg) * 4u);
        EXPECT_EQ(g_lastRead.desc.bit_width, 32);
        // One lock for the write and one for the read, each matched by an unlock.
        EXPECT_EQ(vexosim::CallCount(Call::CoreLock), 2);
        EXPECT_EQ(vexosim::CallCount(Call::CoreUnlock), 2);
        EXPECT_FALSE(Card().CoreLocked());
    }
    // The card sees register numbers: 0x10002 is its word 0x10002.
    EXPECT_EQ(Reg().WriteRegister(0x10002, 77), 0);
    EXPECT_EQ(Card().WrittenReg(0x10002), 77u);
}

TEST_F(DriveRegTest, DebugLinesShowTheRegisterNumberAndTheValueInHexAndUnsigned) {
    ASSERT_EQ(InitReg(), 0);
    Card().SetReg(SHFE_LAST_TS_2PS, 0xFFFFFFFFu);
    // The expected lines fix the format: the register number has at least four hex digits, so 5
    // prints as 0x0005 and 0x10002 keeps its five. All ones must read as 4294967295 and not as -1.
    struct Case {
        const char* what;
        std::function<int32_t()> access;
        const char* line;
    } cases[] = {
        {"write all ones", [] { return Reg().WriteRegister(0x10002, 0xFFFFFFFFu); },
         "[WriteRegister]0x10002: wrote 0xffffffff (4294967295)"},
        {"write zero", [] { return Reg().WriteRegister(5, 0); },
         "[WriteRegister]0x0005: wrote 0x00000000 (0)"},
        {"64-bit read",
         [] {
             uint64_t v = 0;
             const int32_t r = Reg().ReadRegister(SHFE_LAST_TS_2PS, v);
             // The upper half of the 64-bit output must be zero, so the value may not be
             // sign-extended.
             EXPECT_EQ(v, 0xFFFFFFFFu);
             return r;
         },
         "[ReadRegister]0x2040: read 0xffffffff (4294967295)"},
        {"32-bit read",
         [] {
             uint32_t v = 0;
             const int32_t r = Reg().ReadRegister(SHFE_LAST_TS_2PS, v);
             EXPECT_EQ(v, 0xFFFFFFFFu);
             return r;
         },
         "[ReadRegister]0x2040: read 0xffffffff (4294967295)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The two masks differ in one bit, 16. With 15 the access must still succeed but write no
        // debug line.
        for (int32_t mask : {31, 15}) {
            SCOPED_TRACE(mask);
            CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
            testing::internal::CaptureStdout();
            EXPECT_EQ(k.access(), 0);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(vexotest::CountLines(out, k.line), mask == 31 ? 1 : 0) << out;
            EXPECT_EQ(vexotest::CountLines(out, "[X]"), mask == 31 ? 1 : 0) << out;
        }
    }
}

TEST_F(DriveRegTest, FailedAccessIsLoggedBeforeTheUnlockAndReported) {
    ASSERT_EQ(InitReg(), 0);
    // 0x1234 is 4660 in decimal, the figure expected in the read lines.
    Card().SetReg(SHFE_LAST_TS_2PS, 0x1234);
    struct Case {
        const char* what;
        Call fault;
        std::function<int32_t()> access;
        const char* failure;
        const char* success;
    } cases[] = {
        {"write", Call::Write, [] { return Reg().WriteRegister(0x10, 9); },
         "[WriteRegister]enyx_hw_write failed", "0x0010: wrote 0x00000009 (9)"},
        {"64-bit read", Call::Read,
         [] {
             uint64_t v = 0;
             return Reg().ReadRegister(SHFE_LAST_TS_2PS, v);
         },
         "[ReadRegister]enyx_hw_read failed", "0x2040: read 0x00001234 (4660)"},
        {"32-bit read", Call::Read,
         [] {
             uint32_t v = 0x55;
             const int32_t r = Reg().ReadRegister(SHFE_LAST_TS_2PS, v);
             // Starting from 0x55 tells a cleared output apart from one that was never touched.
             EXPECT_EQ(v, r == 0 ? 0x1234u : 0u);
             return r;
         },
         "[ReadRegister]enyx_hw_read failed", "0x2040: read 0x00001234 (4660)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The failing pass comes first, so the succeeding one also shows that a failure leaves
        // neither the lock nor the fault behind.
        for (bool fail : {true, false}) {
            SCOPED_TRACE(fail ? "failing" : "succeeding");
            if (fail) vexosim::FailNext(k.fault);
            StdoutFile capture(m_dir.File("stdout.txt"));
            std::string atUnlock;
            // Takes a snapshot of the log at the moment the access asks for its unlock.
            g_onUnlock = [&] { atUnlock = capture.Text(); };
            EXPECT_EQ(k.access(), fail ? -1 : 0);
            // The hook holds references to capture and atUnlock, which end with this pass.
            g_onUnlock = nullptr;
            const std::string out = capture.Stop();
            if (fail) {
                // The failure must already be in the log when the lock is given back.
                EXPECT_EQ(vexotest::CountLines(atUnlock, k.failure), 1) << out;
                EXPECT_EQ(vexotest::CountLines(out, "[E]"), 1) << out;
                EXPECT_EQ(vexotest::CountLines(out, "[X]"), 0) << out;
            } else {
                // The success line is the opposite case: absent at the unlock and present once the
                // access has returned, so it is written after the lock is released.
                EXPECT_EQ(vexotest::CountLines(atUnlock, k.success), 0) << out;
                EXPECT_EQ(vexotest::CountLines(out, k.success), 1) << out;
            }
            EXPECT_FALSE(Card().CoreLocked());
        }
    }
}

TEST_F(DriveRegTest, RefusedLockMeansNoAccess) {
    ASSERT_EQ(InitReg(), 0);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "write" : "read");
        vexosim::ResetCallCounts();
        vexosim::FailNext(Call::CoreLock, 1, EDEADLK);
        testing::internal::CaptureStdout();
        uint32_t v = 9;
        // Only one of the two accesses runs in a pass, so v changes in the read pass alone.
        EXPECT_EQ(which == 0 ? Reg().WriteRegister(0x10, 1) : Reg().ReadRegister(0x10, v), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexotest::CountLines(out, "enyx_hw_core_lock failed. err:Resource deadlock avoided"), 1)
            << out;
        EXPECT_EQ(vexosim::CallCount(Call::Write) + vexosim::CallCount(Call::Read), 0);
        // A lock that was not obtained must not be released, as it may belong to another holder.
        EXPECT_EQ(vexosim::CallCount(Call::CoreUnlock), 0);
        if (which == 1) {
            EXPECT_EQ(v, 0u);
        }
    }
}

TEST_F(DriveRegTest, RefusedUnlockIsLoggedAndTheAccessStands) {
    ASSERT_EQ(InitReg(), 0);
    Card().SetReg(SHFE_LAST_TS_2PS, 0x1234);
    struct Case {
        const char* what;
        std::function<void()> access;
    } cases[] = {
        {"WriteRegister",
         [] {
             EXPECT_EQ(Reg().WriteRegister(0x10, 9), 0);
             EXPECT_EQ(Card().WrittenReg(0x10), 9u);
         }},
        {"ReadRegister",
         [] {
             uint32_t v = 0;
             EXPECT_EQ(Reg().ReadRegister(SHFE_LAST_TS_2PS, v), 0);
             EXPECT_EQ(v, 0x1234u);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The fault hits the unlock alone, after the write or read has gone through, so the access
        // must still return 0 and have its effect.
        vexosim::FailNext(Call::CoreUnlock, 1, EPERM);
        testing::internal::CaptureStdout();
        k.access();
        const std::string out = testing::internal::GetCapturedStdout();
        // The line names the access that released the lock, not the helper,
        // and says the lock was taken over while the access itself stands.
        EXPECT_EQ(vexotest::CountLines(
                      out, std::string("[") + k.what +
                               "]enyx_hw_core_unlock failed. err:Operation not permitted (the core "
                               "lock was taken over by another holder while this access held it "
                               "past its lease; the access itself succeeded)"),
                  1)
            << out;
        EXPECT_EQ(vexotest::CountLines(out, "[E]"), 1) << out;
        // The library kept the lock; give it back so that the next access can take it.
        EXPECT_TRUE(Card().CoreLocked());
        // The fault is used up by now, so this direct call succeeds. It needs the core noted by
        // the interposed unlock, because the register object does not hand it to the test.
        ASSERT_EQ(enyx_hw_core_unlock(g_lastUnlocked), 0);
        EXPECT_FALSE(Card().CoreLocked());
    }
}

}  // namespace
