// Failure injection and call counting behind the hardware stand-in's C API
// (the Call table of SimControl.h). Process-wide, lock-free.
#pragma once

#include "sim/SimControl.h"

namespace vexosim {

// Counts one call of `call`; true when it must fail now, with errno set.
bool EnterCall(Call call);
// True, with the count to return, when an enumeration's result is forced.
bool ForcedCount(Call call, long& count);

}  // namespace vexosim
