// Whether a managing channel's configuration can ever reach the exchanges'
// snapshot service: a route the card can use and, for every enabled feed, a
// multicast group it can join. Shared by the bring-up, which refuses such a
// configuration before it touches the card, and the configuration checker.
#pragma once

#include <string>
#include <vector>

#include "src/U50ConfigInfo.h"

struct ReachFinding {
    // An error keeps the snapshot from ever completing; a warning leaves one
    // of two multicast groups.
    bool error;
    // The keys at fault, "KEY [value]" each, blank-separated, in file order.
    std::string keys;
    // What is wrong, for the line that names the keys ("no usable route
    // toward the snapshot service", "shfe2ps has no usable multicast group").
    std::string what;
    // The first key named, for tools that point at its line.
    std::string firstKey;
};

// The findings for a managing channel's record; empty when everything it
// needs can work. Enabled feeds only; no feed at all is its own error.
std::vector<ReachFinding> CheckSnapshotReach(const U50ConfigInfo& cfg);

// A MAC written as six 1- or 2-digit hexadecimal fields joined by ':'.
bool MacParses(const char* text);
// Dotted IPv4 text that converts to an address other than 0 and 255.255.255.255.
bool UsableIpv4(const char* text);
// "address:port" with a usable address and a decimal port 1-65535.
bool UsableGroup(const char* text);
