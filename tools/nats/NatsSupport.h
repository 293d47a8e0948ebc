// What the NATS tools share: connecting with the reconnect options and their
// log lines, the JetStream stream over a subject prefix, and argument checks.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexobridge {

// Splits a comma-separated server list ("nats://a:4222, nats://b:4222"),
// dropping blanks around each entry and empty entries.
std::vector<std::string> ServerList(const std::string& urls);

// Connects to one of the servers of urls (a comma-separated list; the client
// tries them in order and learns the rest of a cluster from the server). With
// reconnect, the client reconnects for ever, 250 ms apart, going through the
// list, and each disconnect and reconnect is written to stderr with the
// program's name. With waitFirstS > 0, a first connection that finds no
// server is tried again every 250 ms for that long (< 0: until one answers),
// with one line saying so. Null with a reason on failure.
natsConnection* Connect(const std::string& urls, const char* name, bool reconnect, std::string& error,
                        double waitFirstS = 0);
// Times a connection of this process has reconnected (to the same or another
// server): a publisher compares it with the value it last saw to learn that
// the connection moved.
uint64_t Reconnects();
// Messages the client dropped for a subscription that fell behind its
// pending limits, as the client reported them (also written to stderr, at
// most once a second).
uint64_t SlowConsumerReports();
// Closes and destroys the connection and releases the client's globals.
void Disconnect(natsConnection* nc);

// Makes sure the stream exists over "<prefix>.>" with the limits (0 / -1: no
// limit) and replicas, creating it or updating it. False with a reason.
bool EnsureStream(natsConnection* nc, const std::string& name, const std::string& prefix, int64_t maxAgeNs,
                  int64_t maxBytes, int replicas, std::string& error);

// A non-negative number that is the whole text (the tools' option values).
bool ParseNumber(const char* text, double& out);
bool ValidSubjectPrefix(const char* prefix);
bool ValidStreamName(const char* name);
// "90s", "15m", "24h", "7d" (or plain seconds) into nanoseconds.
bool ParseDuration(const char* text, int64_t& ns);
// A point in time for a replay: "YYYY-MM-DDTHH:MM:SS" (local time unless it
// ends in 'Z'), "HH:MM:SS" today in local time, or "-D" for D (a duration)
// ago. Into nanoseconds since the epoch.
bool ParseSince(const char* text, int64_t nowNs, int64_t& epochNs);

}  // namespace vexobridge
