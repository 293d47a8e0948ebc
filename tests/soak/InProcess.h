// The soak's in-process parts, on the virtual clock (see InProcess.cpp).
#pragma once

#include <cstdint>

namespace vexosoak {

// Bring-ups with a random universe, channel lists and fault plan each, for
// about `seconds` of real time; every table row, count, card row and the
// static-information file compared with the universe. Workers run this in
// processes of their own, each on a day of its own.
void RunInProcessBringUps(double seconds, uint64_t seed, int worker);

// `cycles` start/stop cycles of one object, then as many of new objects,
// with memory, descriptors and mappings reported before and after.
void RunStartStopCycles(int cycles, uint64_t seed);

}  // namespace vexosoak
