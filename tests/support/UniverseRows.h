// What the library must hold for the instruments of a universe: the row of
// each instrument as the exchange sent it, in the library's scaled form.
// Shared by the snapshot tests and the soak.
#pragma once

#include <cstring>
#include <string>

#include "common/FpgaStructCommon.h"
#include "sim/Exchange.h"

namespace vexotest {

// The id a row holds, up to its terminator (16 bytes at most).
inline std::string RowId(const SInstTableType& row) {
    return std::string(row.inst_id, strnlen(row.inst_id, 16));
}

// The row the library must hold for an instrument as the exchange sent it;
// word 0 (the subscriptions) is 0.
SInstTableType ExpectedRow(const vexosim::Instrument& in);

}  // namespace vexotest
