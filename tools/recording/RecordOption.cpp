/*
 * Connects a tool's command line to the recorder. ParseRecordOption checks each value and stores
 * it in RecordOptions, and StartRecording turns those options and the channel's configuration into
 * a running Recorder. The tool then ends with StopRecording, which reports the totals, or with
 * AbandonRecording when the channel did not start. Messages carry the tool's name, as several
 * tools can share this code.
 */
#include "tools/recording/RecordOption.h"

#include <unistd.h>

#include <cstdlib>

#include "VexoVersion.h"
#include "tools/recording/ChannelHeader.h"

namespace vexorec {

// The 46 MiB are 262144 frames of 184 bytes, 48234496 bytes in all. The text repeats the default
// of RecordOptions::ring_frames, so the two have to change together.
const char* RecordUsage() {
    return "  --record FILE      also write every quote received, with its receive time, to FILE\n"
           "                     (the recording format in the README; replay it with\n"
           "                     vexo-card-sim --replay-quotes FILE). Written by a thread of its\n"
           "                     own from a bounded ring: a full ring loses quotes, which the\n"
           "                     summary counts\n"
           "  --record-zstd L    compress the recording with zstd at level L (1 to 19; 0: none;\n"
           "                     default 3 when FILE ends in .zst, else none)\n"
           "  --record-ring N    frames the recording ring holds (default 262144, 46 MiB)\n";
}

bool ParseRecordOption(int option, const char* value, RecordOptions& o, const char* tool) {
    char* end = nullptr;
    switch (option) {
        case kOptRecord:
            if (value[0] == '\0') {
                fprintf(stderr, "%s: --record needs a file name\n", tool);
                return false;
            }
            o.path = value;
            return true;
        case kOptRecordZstd: {
            const long level = strtol(value, &end, 10);
            // An unmoved end pointer means there were no digits, and a character left at it means
            // trailing text such as "3x". A number too large for long comes back as LONG_MAX and
            // fails the upper limit.
            if (end == value || *end != '\0' || level < 0 || level > 19) {
                fprintf(stderr, "%s: --record-zstd needs a level from 0 to 19, not '%s'\n", tool, value);
                return false;
            }
            o.zstd_level = static_cast<int>(level);
            return true;
        }
        case kOptRecordRing: {
            const unsigned long long n = strtoull(value, &end, 10);
            // strtoull accepts a minus sign and wraps the value round instead of failing, so a
            // leading '-' is refused by itself.
            if (end == value || *end != '\0' || value[0] == '-' || n < 16 || n > (1ull << 26)) {
                fprintf(stderr, "%s: --record-ring needs a number of frames from 16 to 67108864, not '%s'\n",
                        tool, value);
                return false;
            }
            o.ring_frames = static_cast<size_t>(n);
            return true;
        }
        default:
            return false;
    }
}

namespace {

// A level given by the user wins, even 0 for a name ending in .zst. Otherwise "day.zst" gives 3
// and "day.rec" gives 0; a name that is nothing but ".zst" also gives 0, since something must
// stand before the ending.
int Level(const RecordOptions& o) {
    if (o.zstd_level >= 0) return o.zstd_level;
    const std::string& p = o.path;
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".zst") == 0 ? 3 : 0;
}

}  // namespace

bool StartRecording(const std::string& config, const RecordOptions& o, Recorder& recorder, const char* tool) {
    HeaderInfo header;
    std::string error;
    // The header is made first: when the configuration cannot be read, Start is not reached, and a
    // file already at that path is not truncated.
    if (!HeaderForConfig(config, std::string(tool) + " " + VEXO_PROJECT_VERSION, header, error) ||
        !recorder.Start(o.path, header, Level(o), o.ring_frames, error)) {
        fprintf(stderr, "%s: --record: %s\n", tool, error.c_str());
        return false;
    }
    const int level = Level(o);
    if (level > 0) {
        fprintf(stderr, "%s: recording card %d channel %d to %s (zstd level %d)\n", tool, header.card,
                header.channel, o.path.c_str(), level);
    } else {
        fprintf(stderr, "%s: recording card %d channel %d to %s\n", tool, header.card, header.channel,
                o.path.c_str());
    }
    return true;
}

bool StopRecording(const RecordOptions& o, Recorder& recorder, FILE* summary, const char* tool) {
    std::string error;
    // Stop comes before the counters are read, because it drains the ring and writes the end
    // frame, which changes both the quotes recorded and the bytes. The summary is printed after a
    // failure too, with what was written until then.
    const bool ok = recorder.Stop(error);
    fprintf(summary, "%s: recorded %llu quotes to %s (%llu bytes), %llu lost to a full recording ring\n",
            tool, static_cast<unsigned long long>(recorder.Recorded()), o.path.c_str(),
            static_cast<unsigned long long>(recorder.BytesOnDisk()),
            static_cast<unsigned long long>(recorder.Dropped()));
    if (!ok) fprintf(stderr, "%s: --record %s: %s\n", tool, o.path.c_str(), error.c_str());
    return ok;
}

void AbandonRecording(const RecordOptions& o, Recorder& recorder) {
    std::string error;
    recorder.Stop(error);
    // The count is final only after Stop has emptied the ring. If quotes were written after all,
    // the file stays.
    if (recorder.Recorded() == 0) unlink(o.path.c_str());
}

}  // namespace vexorec
