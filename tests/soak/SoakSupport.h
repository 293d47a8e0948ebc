// Shared by the soak's parts: its figures, random choices, the rules every
// quote record must keep, and a look at the process's resources.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/FpgaStructCommon.h"
#include "interface/VexoShfeMdStruct.h"
#include "sim/Exchange.h"

namespace vexosoak {

// What the final line reports.
struct Figures {
    long bringUps = 0;
    long differences = 0;
    long quotes = 0;
    long kills = 0;
    long errors = 0;
};
Figures& Totals();

// A result that differs from what the universe or the card says: counted,
// and the first ones printed.
void Difference(const std::string& what);
// Something the soak itself could not do (a process that did not start, a
// wait that timed out): counted, and the first ones printed.
void Error(const std::string& what);

// Seconds on the monotonic system clock.
double Now();

// A channel's instrument list as the managing channel's file gives it.
struct ChannelList {
    int channel = 0;
    std::string insts;
    bool options = false;
};

// Random lists built from the universe's own ids and products: "all", 2-
// and 6-character prefixes and exact ids, some with options.
ChannelList RandomList(vexosim::DetRng& rng, const vexosim::Universe& universe, int channel);

// A random part of the built-in universe: each exchange keeps some of its
// instruments (at least one), numbered as they were or anew with other gaps;
// every 2ps instrument has its 4ps twin.
vexosim::Universe RandomUniverse(vexosim::DetRng& rng, const vexosim::Universe& all);

// A fault plan with each fault on or off at random, none of them one that
// keeps a snapshot from completing.
vexosim::FaultPlan RandomFaults(vexosim::DetRng& rng);

// Why a quote record cannot have been published whole for this universe and
// channel list, or "" when it keeps every rule: its row holds its id, the
// list selects it, and its fields agree with one another.
struct RecordRules {
    const vexosim::Universe* universe = nullptr;
    ChannelList list;
    uint32_t maxInstNo[4] = {81000, 81101, 85000, 85101};
};
class RecordChecker {
  public:
    explicit RecordChecker(const RecordRules& rules);
    std::string Check(const VexoShfeMdType& q) const;

  private:
    RecordRules m_rules;
    std::vector<std::string> m_ids[4];  // per feed, by row
};

// The process's resident memory, open descriptors and mappings.
struct Resources {
    long rssKb = 0;
    long fds = 0;
    long mappings = 0;
};
Resources Measure();
std::string Describe(const Resources& r);

// The static-information file a bring-up writes at wall time `wallSeconds`,
// its header, and a row line of it.
std::string StaticInfoFileName(int64_t wallSeconds);
extern const char kStaticInfoHeader[];
std::string StaticInfoLine(int32_t no, const SInstTableType& row);
// The 2ps instruments of a universe as such a file: what the simulator loads
// as a universe. False, with an error counted, when it cannot be written.
bool WriteUniverseCsv(const vexosim::Universe& universe, const std::string& path);

}  // namespace vexosoak
