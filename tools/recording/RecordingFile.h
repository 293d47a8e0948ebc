// Writing and reading recording files (the format is in RecordingFormat.h).
// Neither class is thread-safe: one thread uses an object at a time.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/recording/RecordingFormat.h"

namespace vexorec {

// What the header says, in plain types.
struct HeaderInfo {
    uint32_t format_version = kFormatVersion;
    int32_t card = 0;
    int32_t channel = 0;
    uint32_t config_fingerprint = 0;
    uint32_t flags = 0;
    int64_t start_wall_ns = 0;
    std::string host;
    // "key=value" lines without the newline, in file order: config (the
    // configuration file's path), insts and options (the channel's
    // subscription, when the file held it), tool (the writer and its version).
    std::vector<std::string> text;

    // The value of the first line with this key, or "" when there is none.
    std::string Text(const std::string& key) const;
};

class Writer {
  public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates (or truncates) `path` and writes the header. With a zstd level
    // (1 to 19; 0: none) the stream is compressed. False with `error` set.
    bool Open(const std::string& path, const HeaderInfo& header, int zstd_level, std::string& error);
    // Appends frames; written to the file (uncompressed) or into the
    // compressor before returning.
    bool Write(const Frame* frames, size_t count, std::string& error);
    // A compressed stream: pushes out what the compressor holds, so that a
    // cut after this loses nothing written before. Nothing to do otherwise.
    bool Flush(std::string& error);
    // Writes the end frame, ends the stream and closes the file.
    bool Finish(uint64_t dropped, int64_t end_wall_ns, std::string& error);
    // Closes without the end frame (what a cut leaves).
    void Close();

    uint64_t Frames() const { return m_frames; }
    uint64_t BytesOnDisk() const { return m_onDisk; }

  private:
    bool Put(const void* data, size_t len, ZSTD_EndDirective mode, std::string& error);
    bool WriteAll(const void* data, size_t len, std::string& error);

    int m_fd = -1;
    std::string m_path;
    ZSTD_CCtx* m_zstd = nullptr;
    std::vector<uint8_t> m_out;
    uint64_t m_frames = 0;
    uint64_t m_onDisk = 0;
};

// A whole recording, read into memory.
struct Recording {
    HeaderInfo header;
    std::vector<Frame> frames;
    bool compressed = false;
    // No end frame: the file was cut; frames holds every whole frame before
    // the cut. cut_bytes: bytes of a partial frame after the last whole one.
    bool cut = false;
    uint64_t cut_bytes = 0;
    uint64_t dropped = 0;  // from the end frame
    int64_t end_wall_ns = 0;
};

// Reads `path`, compressed or not. False with `error` ("<path>: <what>") for
// a file that is not a recording, of another format version, or whose
// header is cut; a cut after the header is no error (see Recording::cut).
bool Read(const std::string& path, Recording& out, std::string& error);

}  // namespace vexorec
