/*
 * Writes and reads the recording format: a header padded to a multiple of 8 bytes, then frames of
 * one fixed size, the last of them an end frame with the totals. On the writing side Open, Write,
 * Flush and Finish pass their bytes through Put, which compresses them when a zstd context exists
 * and hands the result to WriteAll. Read goes the other way: it loads and decompresses the whole
 * file into memory, checks the header and copies the frames out. A file without its end frame can
 * still be read and is marked as cut.
 */
#include "tools/recording/RecordingFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vexorec {

namespace {

// Open and Read both apply this limit, so a header that was written is not refused for its text
// length when read.
constexpr size_t kTextLimit = 1 << 20;  // a header's text: the subscription, a path, a tool name

// Call it right after the failed call, before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// The '=' is part of the prefix, so the key "inst" does not match "insts=...". The first matching
// line wins, and a missing key looks the same as an empty value.
std::string HeaderInfo::Text(const std::string& key) const {
    const std::string prefix = key + "=";
    for (const std::string& line : text) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return "";
}

Writer::~Writer() { Close(); }

// The text is checked before the file is opened, so a bad header line leaves an existing file at
// the path untouched. A recording still open in this Writer is closed first, without an end frame.
bool Writer::Open(const std::string& path, const HeaderInfo& header, int zstd_level, std::string& error) {
    Close();
    m_path = path;
    m_frames = 0;
    m_onDisk = 0;
    std::string text;
    for (const std::string& line : header.text) {
        // Read splits the text at newlines, so a newline inside a value would come back as two
        // lines.
        if (line.find('\n') != std::string::npos || line.find('=') == std::string::npos) {
            error = path + ": header line \"" + line + "\" is not key=value on one line";
            return false;
        }
        text += line + "\n";
    }
    if (text.size() > kTextLimit) {
        error = path + ": header text longer than " + std::to_string(kTextLimit) + " bytes";
        return false;
    }
    FixedHeader fixed;
    // The structure goes to the file as raw bytes; clearing it keeps stray memory out of padding
    // and unused fields, and ends the host name with a zero.
    std::memset(&fixed, 0, sizeof fixed);
    std::memcpy(fixed.magic, kMagic, sizeof kMagic);
    fixed.format_version = kFormatVersion;
    // Rounds up to the next multiple of 8, which Read insists on: a sum of 201 becomes 208, and
    // 208 stays 208. The padding is zeros and is not counted in text_bytes.
    const size_t headerBytes = (kFixedHeaderBytes + text.size() + 7) / 8 * 8;
    fixed.header_bytes = static_cast<uint32_t>(headerBytes);
    fixed.frame_bytes = sizeof(Frame);
    fixed.record_bytes = sizeof(VexoShfeMdType);
    fixed.card = header.card;
    fixed.channel = header.channel;
    fixed.config_fingerprint = header.config_fingerprint;
    fixed.flags = header.flags;
    fixed.start_wall_ns = header.start_wall_ns;
    std::strncpy(fixed.host, header.host.c_str(), sizeof fixed.host - 1);
    fixed.text_bytes = static_cast<uint32_t>(text.size());
    std::vector<uint8_t> bytes(headerBytes, 0);
    std::memcpy(bytes.data(), &fixed, sizeof fixed);
    std::memcpy(bytes.data() + sizeof fixed, text.data(), text.size());

    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        error = Errno(path);
        return false;
    }
    // At level 0 m_zstd stays null, and that is how Put and Flush know the file is uncompressed.
    if (zstd_level > 0) {
        m_zstd = ZSTD_createCCtx();
        if (m_zstd == nullptr ||
            ZSTD_isError(ZSTD_CCtx_setParameter(m_zstd, ZSTD_c_compressionLevel, zstd_level))) {
            error = path + ": cannot set up the zstd compressor (level " + std::to_string(zstd_level) + ")";
            Close();
            return false;
        }
        m_out.resize(ZSTD_CStreamOutSize());
    }
    // The header takes the same way as the frames, so in a compressed file it lies inside the zstd
    // stream. The compressor may hold it back until a later flush, so success here does not mean
    // that it is in the file yet.
    if (!Put(bytes.data(), bytes.size(), ZSTD_e_continue, error)) {
        Close();
        return false;
    }
    return true;
}

bool Writer::WriteAll(const void* data, size_t len, std::string& error) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // write may take only part of the data, so the loop goes on from where it stopped. m_onDisk
    // grows with each part and stays right when a later part fails.
    while (len > 0) {
        const ssize_t n = write(m_fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = Errno(m_path);
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        m_onDisk += static_cast<uint64_t>(n);
    }
    return true;
}

// The mode matters only with a compressor: continue may keep data inside it, flush brings out all
// it holds, and end also closes the zstd frame.
bool Writer::Put(const void* data, size_t len, ZSTD_EndDirective mode, std::string& error) {
    if (m_fd < 0) {
        error = m_path + ": not open";
        return false;
    }
    if (m_zstd == nullptr) return WriteAll(data, len, error);
    ZSTD_inBuffer in = {data, len, 0};
    for (;;) {
        // Each pass gets an empty output buffer; a result larger than the buffer simply takes more
        // passes.
        ZSTD_outBuffer out = {m_out.data(), m_out.size(), 0};
        const size_t left = ZSTD_compressStream2(m_zstd, &out, &in, mode);
        if (ZSTD_isError(left)) {
            error = m_path + ": zstd: " + ZSTD_getErrorName(left);
            return false;
        }
        if (out.pos > 0 && !WriteAll(m_out.data(), out.pos, error)) return false;
        // continue: done once the input is taken; flush and end: once nothing is left inside.
        if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) return true;
    }
}

bool Writer::Write(const Frame* frames, size_t count, std::string& error) {
    if (!Put(frames, count * sizeof(Frame), ZSTD_e_continue, error)) return false;
    // Counted only when Put took the whole batch. This total goes into the end record, which is
    // written through Put directly and so does not count itself.
    m_frames += count;
    return true;
}

bool Writer::Flush(std::string& error) {
    // This gets the data as far as write(), not through fsync: it survives the end of the process,
    // but not necessarily a power loss.
    if (m_zstd != nullptr) return Put(nullptr, 0, ZSTD_e_flush, error);
    if (m_fd < 0) {
        error = m_path + ": not open";
        return false;
    }
    return true;
}

bool Writer::Finish(uint64_t dropped, int64_t end_wall_ns, std::string& error) {
    if (m_fd < 0) {
        error = m_path + ": not open";
        return false;
    }
    // The end record travels inside an ordinary frame, marked by kEndTime as its receive time, so
    // the file stays a plain row of equal frames. EndRecord must therefore fit into the record's
    // bytes.
    Frame end;
    std::memset(&end, 0, sizeof end);
    end.recv_wall_ns = kEndTime;
    EndRecord rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.magic, kEndMagic, sizeof kEndMagic);
    rec.frames = m_frames;
    rec.dropped = dropped;
    rec.end_wall_ns = end_wall_ns;
    std::memcpy(&end.record, &rec, sizeof rec);
    bool ok = Put(&end, sizeof end, ZSTD_e_end, error);
    // fsync gives EINVAL or EROFS for targets that cannot be synchronised, such as a pipe; that
    // does not count as a failed recording.
    if (ok && fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS) {
        error = Errno(m_path);
        ok = false;
    }
    // The descriptor is closed even after an earlier failure, but only the first error is
    // reported. m_fd is cleared before Close, which would otherwise close the same number again.
    if (close(m_fd) != 0 && ok) {
        error = Errno(m_path);
        ok = false;
    }
    m_fd = -1;
    Close();
    return ok;
}

// Can be called repeatedly and in any state. Data still inside the compressor is dropped, so a
// complete file needs Finish.
void Writer::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (m_zstd != nullptr) ZSTD_freeCCtx(m_zstd);
    m_zstd = nullptr;
}

namespace {

// The file's bytes, decompressed when it is a zstd stream. A compressed
// stream cut short gives what it decodes to up to the cut.
bool Load(const std::string& path, std::vector<uint8_t>& bytes, bool& compressed, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = Errno(path);
        return false;
    }
    std::vector<uint8_t> raw;
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = Errno(path);
            close(fd);
            return false;
        }
        if (n == 0) break;
        raw.insert(raw.end(), buf, buf + n);
    }
    close(fd);
    // The content decides, not the file name. A file shorter than 4 bytes passes as uncompressed
    // and is then refused by Read as too short.
    compressed = raw.size() >= 4 && std::memcmp(raw.data(), kZstdMagic, 4) == 0;
    if (!compressed) {
        bytes.swap(raw);
        return true;
    }
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (d == nullptr) {
        error = path + ": cannot set up the zstd decompressor";
        return false;
    }
    std::vector<uint8_t> out(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in = {raw.data(), raw.size(), 0};
    bytes.clear();
    // Ends when the input is used up, which can happen while decoded data is still waiting inside
    // the decompressor.
    while (in.pos < in.size) {
        ZSTD_outBuffer o = {out.data(), out.size(), 0};
        const size_t r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r)) {
            // Damage after good data reads as a cut there.
            bytes.insert(bytes.end(), out.data(), out.data() + o.pos);
            break;
        }
        bytes.insert(bytes.end(), out.data(), out.data() + o.pos);
        if (o.pos == 0 && in.pos == in.size) break;
    }
    // What the decompressor holds of the input's last block comes out here.
    for (int i = 0; i < 1024; ++i) {
        ZSTD_outBuffer o = {out.data(), out.size(), 0};
        ZSTD_inBuffer none = {nullptr, 0, 0};
        const size_t r = ZSTD_decompressStream(d, &o, &none);
        if (ZSTD_isError(r) || o.pos == 0) break;
        bytes.insert(bytes.end(), out.data(), out.data() + o.pos);
    }
    ZSTD_freeDCtx(d);
    return true;
}

}  // namespace

// Everything is gathered in a local and moved to the caller at the end, so a failure leaves `out`
// unchanged.
bool Read(const std::string& path, Recording& out, std::string& error) {
    std::vector<uint8_t> bytes;
    Recording r;
    if (!Load(path, bytes, r.compressed, error)) return false;
    if (bytes.size() < kFixedHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        error = path + ": not a recording (no " + std::string(kMagic) + " header)";
        return false;
    }
    FixedHeader fixed;
    std::memcpy(&fixed, bytes.data(), sizeof fixed);
    // Checked before the sizes, so a file of another version is reported as such and not as one
    // with wrong sizes.
    if (fixed.format_version != kFormatVersion) {
        error = path + ": format version " + std::to_string(fixed.format_version) + ", this reader knows " +
                std::to_string(kFormatVersion) + " only";
        return false;
    }
    // Frames are copied as raw memory, so their sizes must equal those of this build. The text
    // must also lie within the header, which the line splitting below relies on.
    if (fixed.frame_bytes != sizeof(Frame) || fixed.record_bytes != sizeof(VexoShfeMdType) ||
        fixed.header_bytes < kFixedHeaderBytes + fixed.text_bytes || fixed.header_bytes % 8 != 0 ||
        fixed.text_bytes > kTextLimit) {
        error = path + ": header sizes do not match format version 1";
        return false;
    }
    if (bytes.size() < fixed.header_bytes) {
        error = path + ": cut inside its header";
        return false;
    }
    HeaderInfo& h = r.header;
    h.format_version = fixed.format_version;
    h.card = fixed.card;
    h.channel = fixed.channel;
    h.config_fingerprint = fixed.config_fingerprint;
    h.flags = fixed.flags;
    h.start_wall_ns = fixed.start_wall_ns;
    // strnlen stops at the field's end when the name has no terminating zero.
    h.host.assign(fixed.host, strnlen(fixed.host, sizeof fixed.host));
    const char* text = reinterpret_cast<const char*>(bytes.data() + kFixedHeaderBytes);
    // For "a=1\nb=2\n", 8 bytes, the newline at 3 gives "a=1" and moves to 4; the one at 7 gives
    // "b=2" and moves to 8, which ends the loop. A last line without a newline runs to the end of
    // the text.
    for (size_t at = 0; at < fixed.text_bytes;) {
        const void* nl = std::memchr(text + at, '\n', fixed.text_bytes - at);
        const size_t end =
            nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text) : fixed.text_bytes;
        h.text.emplace_back(text + at, end - at);
        at = end + 1;
    }

    const size_t body = bytes.size() - fixed.header_bytes;
    // With frames of 184 bytes, a body of 400 bytes holds 2 whole frames and leaves 32 cut bytes.
    const size_t whole = body / sizeof(Frame);
    r.frames.resize(whole);
    if (whole > 0) std::memcpy(r.frames.data(), bytes.data() + fixed.header_bytes, whole * sizeof(Frame));
    r.cut_bytes = body % sizeof(Frame);
    // Taken as cut until an end record proves otherwise.
    r.cut = true;
    if (!r.frames.empty() && r.frames.back().recv_wall_ns == kEndTime) {
        EndRecord end;
        std::memcpy(&end, &r.frames.back().record, sizeof end);
        // Both the time mark and the magic must match before the frame is taken off the list, so
        // callers get only quotes. Bytes left after the end frame still make the file count as
        // cut.
        if (std::memcmp(end.magic, kEndMagic, sizeof kEndMagic) == 0) {
            r.frames.pop_back();
            r.cut = r.cut_bytes != 0;
            r.dropped = end.dropped;
            r.end_wall_ns = end.end_wall_ns;
        }
    }
    out = std::move(r);
    return true;
}

}  // namespace vexorec
