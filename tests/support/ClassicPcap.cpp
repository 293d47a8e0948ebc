// An independent reader and writer of classic pcap files (either byte order,
// microsecond or nanosecond stamps), for cross-checking the simulator's
// libpcap-based ones: same frames, same bytes, errors found on their own.
#include "support/ClassicPcap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vexosim {

namespace {

const uint32_t kLinkEthernet = 1;
// Written into the file header and enforced on writing only; the reader's own bound is the larger
// kMaxRecord, so it also accepts records from captures with a longer snapshot length.
const uint32_t kSnapLen = 65535;
// 2026-04-30 09:00:00 in Shanghai; stamps are fixed so a file depends on its frames only.
const uint32_t kStampBaseSec = 1777510800u;
const uint32_t kStampStepUs = 10;
// Larger records are not frames of ours, whatever the header claims.
const uint32_t kMaxRecord = 262144;

// Gives frame `index` its stamp, 10 microseconds after the one before. The product is taken in 64
// bits and then split, which keeps usec below 1000000: index 250003 gives 2500030 us, so sec is
// the base plus 2 and usec is 500030.
void StampOf(size_t index, uint32_t& sec, uint32_t& usec) {
    const uint64_t us = static_cast<uint64_t>(index) * kStampStepUs;
    sec = kStampBaseSec + static_cast<uint32_t>(us / 1000000);
    usec = static_cast<uint32_t>(us % 1000000);
}

const char* LinkTypeName(uint32_t link) {
    switch (link) {
        case 0:
            return "BSD loopback";
        case 1:
            return "Ethernet";
        case 101:
            return "raw IP";
        case 105:
            return "IEEE 802.11";
        case 113:
            return "Linux cooked";
        case 127:
            return "802.11 radiotap";
        case 228:
            return "raw IPv4";
        case 276:
            return "Linux cooked v2";
        default:
            return "unknown";
    }
}

std::string LinkTypeError(const std::string& link) {
    return "the capture's link type is " + link +
           ", not Ethernet (1): only Ethernet captures can be replayed";
}

// Puts number and name together for the overload above: 101 becomes "101 (raw IP)". A number
// missing from the table still shows, as "unknown".
std::string LinkTypeError(uint32_t link) {
    return LinkTypeError(std::to_string(link) + " (" + LinkTypeName(link) + ")");
}

// Runs before the output file is opened, so an oversized frame leaves a file already at that path
// untouched. A frame of exactly 65535 bytes passes.
bool CheckFrameSizes(const std::vector<Frame>& frames, std::string& error) {
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].size() > kSnapLen) {
            error = "frame " + std::to_string(i) + " is " + std::to_string(frames[i].size()) +
                    " bytes, more than the capture length of 65535";
            return false;
        }
    }
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Shifts rather than copies memory, so the file is little-endian on any host: 0xA1B2C3D4 is stored
// as D4 C3 B2 A1.
void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

bool WriteClassicPcap(const std::string& path, const std::vector<Frame>& frames, std::string& error) {
    if (!CheckFrameSizes(frames, error)) return false;
    File f(fopen(path.c_str(), "wb"));
    if (!f) {
        error = path + ": cannot create the file: " + strerror(errno);
        return false;
    }
    // Bytes 8 to 15, the time zone offset and stamp accuracy, stay zero from this initialisation.
    uint8_t header[24] = {};
    Le32(header, 0xA1B2C3D4u);
    Le16(header + 4, 2);
    Le16(header + 6, 4);
    Le32(header + 16, kSnapLen);
    Le32(header + 20, kLinkEthernet);
    bool ok = fwrite(header, sizeof header, 1, f.get()) == 1;
    for (size_t i = 0; ok && i < frames.size(); ++i) {
        uint8_t record[16];
        uint32_t sec, usec;
        StampOf(i, sec, usec);
        Le32(record, sec);
        Le32(record + 4, usec);
        // Captured and original length are equal because frames are stored whole; the reader
        // rejects a record whose first length is the smaller.
        Le32(record + 8, static_cast<uint32_t>(frames[i].size()));
        Le32(record + 12, static_cast<uint32_t>(frames[i].size()));
        // An empty frame is a record header alone. It must skip the second fwrite, which returns 0
        // for a zero size and would look like a failure.
        ok = fwrite(record, sizeof record, 1, f.get()) == 1 &&
             (frames[i].empty() || fwrite(frames[i].data(), frames[i].size(), 1, f.get()) == 1);
    }
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    // release() gives up ownership first, otherwise the deleter would close the file a second
    // time.
    if (fclose(f.release()) != 0) ok = false;
    if (!ok) error = path + ": write failed: " + strerror(errno);
    return ok;
}

bool ReadClassicPcap(const std::string& path, std::vector<Frame>& frames, std::string& error) {
    File f(fopen(path.c_str(), "rb"));
    if (!f) {
        error = path + ": cannot open the file: " + strerror(errno);
        return false;
    }
    uint8_t header[24];
    if (fread(header, sizeof header, 1, f.get()) != 1) {
        error = path + ": too short for a pcap file header (24 bytes)";
        return false;
    }
    // Assembled as little-endian whatever the host, so the case matched below tells the file's
    // byte order, not the machine's. The casts keep the shift by 24 out of a signed int's sign
    // bit.
    const uint32_t magic_le = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                              static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    bool swapped = false;
    bool nanos = false;
    switch (magic_le) {
        case 0xA1B2C3D4u:
            break;
        case 0xA1B23C4Du:
            nanos = true;
            break;
        case 0xD4C3B2A1u:
            swapped = true;
            break;
        case 0x4D3CB2A1u:
            swapped = true;
            nanos = true;
            break;
        default:
            error = path + ": not a classic pcap file (magic number " + std::to_string(magic_le) + ")";
            return false;
    }
    (void)nanos;  // stamps are not kept
    auto word = [swapped](const uint8_t* p) {
        if (swapped) {
            return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 |
                   static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[0]) << 24;
        }
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    };
    // For example, 0x50000001 is still Ethernet once masked to 1.
    const uint32_t link = word(header + 20) & 0x0FFFFFFFu;  // the top bits carry FCS information
    if (link != kLinkEthernet) {
        error = path + ": " + LinkTypeError(link);
        return false;
    }
    // Frames collect here and reach the caller only after the whole file has been read; on any
    // error the caller's vector keeps its old contents.
    std::vector<Frame> read;
    for (size_t index = 0;; ++index) {
        uint8_t record[16];
        // With an item size of 1 the result counts bytes: 0 means no further record, 1 to 15 a
        // header that breaks off.
        const size_t got = fread(record, 1, sizeof record, f.get());
        if (got == 0) break;
        if (got != sizeof record) {
            error = path + ": record " + std::to_string(index) + " has a cut-off header";
            return false;
        }
        const uint32_t incl = word(record + 8);
        const uint32_t orig = word(record + 12);
        // Checked before the frame is allocated, so a corrupt length cannot ask for up to 4 GB.
        if (incl > kMaxRecord) {
            error = path + ": record " + std::to_string(index) + " claims " + std::to_string(incl) +
                    " bytes, more than any frame";
            return false;
        }
        if (incl < orig) {
            error = path + ": record " + std::to_string(index) + " holds " + std::to_string(incl) +
                    " of the frame's " + std::to_string(orig) +
                    " bytes (captured with a short snapshot length)";
            return false;
        }
        Frame frame(incl);
        // A zero-length record is valid and skips the read, since fread returns 0 for a zero size.
        if (incl > 0 && fread(frame.data(), incl, 1, f.get()) != 1) {
            error =
                path + ": record " + std::to_string(index) + " is cut off: the file ends inside its frame";
            return false;
        }
        read.push_back(std::move(frame));
    }
    // fread returns 0 for a read error as well as at the end of the file, so leaving the loop does
    // not yet prove that the file was read to its end.
    if (ferror(f.get())) {
        error = path + ": read error";
        return false;
    }
    frames.swap(read);
    return true;
}

}  // namespace vexosim
