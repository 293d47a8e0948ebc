// The simulated card's price of a register access: what each read and each
// write through the hardware C API costs on the simulator's clock.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/FpgaRegisterCommon.h"
#include "common/FpgaStructCommon.h"
#include "include/Clock.h"
#include "public/reg/DriveRegEnyx.h"
#include "sim/SimControl.h"
#include "support/TestSupport.h"

namespace {

class MmioCostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const bool s_init = CDrvRegEnyx::GetInstance().Init(0, CORE_ID) == 0;
        ASSERT_TRUE(s_init);
        m_card = &vexosim::GetCard(0);
        m_card->PowerCycle();
    }
    void TearDown() override {
        vexosim::SetClock(nullptr);
        m_card->Configure(vexosim::CardOptions());
    }

    void SetCosts(uint32_t readNs, uint32_t writeNs) {
        vexosim::CardOptions options = m_card->Options();
        options.mmio_read_ns = readNs;
        options.mmio_write_ns = writeNs;
        m_card->Configure(options);
    }

    // Plain registers: neither access reads the clock by itself.
    static void Access(int reads, int writes) {
        const CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        uint32_t value = 0;
        for (int i = 0; i < writes; ++i) reg.WriteRegister(MODEL_SEL, static_cast<uint32_t>(i));
        for (int i = 0; i < reads; ++i) reg.ReadRegister(MODEL_SEL, value);
    }

    vexosim::Card* m_card = nullptr;
};

TEST_F(MmioCostTest, EachAccessStepsTheVirtualClockByItsCost) {
    struct Case {
        uint32_t readNs, writeNs;
        int reads, writes;
    };
    const Case cases[] = {
        {0, 0, 100, 100},         // the default: accesses take no time
        {1000, 100, 7, 0},        // reads only
        {1000, 100, 0, 9},        // writes only
        {1000, 100, 1000, 3000},  // both, each at its own price
        {2000000, 0, 3, 5},       // writes free, reads 2 ms
        {4000000000u, 0, 1, 0},   // a cost beyond 2^31 ns is not cut
    };
    const int64_t kStep = 10;  // what the clock moves on each of its readings
    for (const Case& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.readNs) + " ns x" + std::to_string(c.reads) + ", write " +
                     std::to_string(c.writeNs) + " ns x" + std::to_string(c.writes));
        vexo::VirtualClock clock(1777000000LL * 1000000000LL, kStep);
        vexosim::SetClock(&clock);
        SetCosts(c.readNs, c.writeNs);
        const uint64_t accessesBefore = m_card->RegisterAccessCount();
        const int64_t before = clock.MonotonicNs();
        Access(c.reads, c.writes);
        const int64_t spent = clock.MonotonicNs() - before - kStep;
        EXPECT_EQ(static_cast<int64_t>(c.readNs) * c.reads + static_cast<int64_t>(c.writeNs) * c.writes,
                  spent);
        EXPECT_EQ(static_cast<uint64_t>(c.reads + c.writes), m_card->RegisterAccessCount() - accessesBefore);
        vexosim::SetClock(nullptr);
    }
}

TEST_F(MmioCostTest, AFailedAccessCostsNothing) {
    vexotest::LogCapture log;  // the register access reports each failure
    vexo::VirtualClock clock(1777000000LL * 1000000000LL, 10);
    vexosim::SetClock(&clock);
    SetCosts(1000, 100);
    vexosim::FailNext(vexosim::Call::Read, 1);
    vexosim::FailNext(vexosim::Call::Write, 1);
    const int64_t before = clock.MonotonicNs();
    Access(1, 1);
    EXPECT_EQ(10, clock.MonotonicNs() - before);
    vexosim::ClearFaults();
}

// On the system clock the cost is a wait: the accesses take at least as long
// as their costs add up to (never less; a loaded machine may take longer).
TEST_F(MmioCostTest, OnTheSystemClockEachAccessWaitsItsCost) {
    SetCosts(300000, 100000);  // 0.3 ms a read, 0.1 ms a write
    vexo::SystemClock system;
    const int64_t before = system.MonotonicNs();
    Access(10, 10);
    EXPECT_GE(system.MonotonicNs() - before, 10 * 300000 + 10 * 100000);
}

}  // namespace
