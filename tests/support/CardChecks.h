// Checks of the simulated card shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include "sim/SimControl.h"

namespace vexotest {

// Success when the host kept to the register directions and the
// contract-table access protocol since the card's last power cycle.
inline ::testing::AssertionResult NoAccessViolations(const vexosim::Card& card) {
    const vexosim::AccessViolations v = card.Violations();
    if (v.Total() == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "access violations: read of write-only " << v.read_of_write_only << ", write to read-only "
           << v.write_to_read_only << ", store without data " << v.store_without_data
           << ", data without address " << v.data_without_address << ", write outside table "
           << v.write_outside_table << ", read outside table " << v.read_outside_table
           << ", read without address " << v.read_without_address << ", done without data 1 "
           << v.done_without_data1 << ", load without end marker " << v.load_without_end;
}

}  // namespace vexotest
