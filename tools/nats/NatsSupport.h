// What the NATS tools share: connecting with the reconnect options and their
// log lines, the JetStream stream over a subject prefix, and argument checks.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace vexobridge {

// Connects to url (one or more servers, comma-separated). With reconnect, the
// client reconnects for ever, 250 ms apart, and each disconnect and reconnect
// is written to stderr with the program's name. Null with a reason on failure.
natsConnection* Connect(const std::string& url, const char* name, bool reconnect, std::string& error);
// Closes and destroys the connection and releases the client's globals.
void Disconnect(natsConnection* nc);

// Makes sure the stream exists over "<prefix>.>" with the limits (0 / -1: no
// limit), creating it or updating its limits. False with a reason.
bool EnsureStream(natsConnection* nc, const std::string& name, const std::string& prefix, int64_t maxAgeNs,
                  int64_t maxBytes, std::string& error);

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
