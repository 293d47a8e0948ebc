// The recording options a receiving tool takes (--record FILE,
// --record-zstd LEVEL, --record-ring N), their help text, and starting and
// stopping the recorder with the tool's messages.
#pragma once

#include <cstdio>
#include <string>

#include "tools/recording/Recorder.h"

namespace vexorec {

// getopt_long values, clear of a tool's own.
enum { kOptRecord = 0x7200, kOptRecordZstd, kOptRecordRing };

struct RecordOptions {
    std::string path;
    int zstd_level = -1;  // -1: 3 when the name ends in ".zst", else none
    size_t ring_frames = size_t{1} << 18;
};

const char* RecordUsage();
// False with a line on stderr for a bad value.
bool ParseRecordOption(int option, const char* value, RecordOptions& o, const char* tool);
// Reads the channel's header from its configuration and starts recording;
// false with a line on stderr.
bool StartRecording(const std::string& config, const RecordOptions& o, Recorder& recorder, const char* tool);
// Stops and prints "<tool>: recorded N quotes to FILE (B bytes), D lost to a
// full recording ring" on `summary`; false (with a line on stderr) when the
// file could not be written.
bool StopRecording(const RecordOptions& o, Recorder& recorder, FILE* summary, const char* tool);
// The channel never started: stops and removes the file, which holds no quote.
void AbandonRecording(const RecordOptions& o, Recorder& recorder);

}  // namespace vexorec
