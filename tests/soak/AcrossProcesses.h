// The soak's part across processes, on the real clock (see AcrossProcesses.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace vexosoak {

// About `seconds` of daemons, managing and other channel processes under
// kills, stops and restarts. `self` is this program (its channel processes
// are copies of it), `cardSim` the vexo-card-sim program.
void RunAcrossProcesses(double seconds, uint64_t seed, const std::string& self, const std::string& cardSim);

// The channel process: `soak --check-channel --config F --stats F --universe
// CSV --channel N --list L --options 0|1` receives until SIGTERM, checks
// every record, and keeps its figures in the stats file.
int RunChannelChecker(int argc, char** argv);

}  // namespace vexosoak
