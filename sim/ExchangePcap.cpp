// Pcap files of emulator frames: written for packet analysers and read back
// for replay, through libpcap.
#include <pcap/pcap.h>

#include <cstring>
#include <string>

#include "sim/Exchange.h"

namespace vexosim {

namespace {

// The text of the size error in CheckFrameSizes spells this limit out as 65535, so the two must be
// changed together.
const uint32_t kSnapLen = 65535;
// 2026-04-30 09:00:00 in Shanghai; stamps are fixed so a file depends on its frames only.
const uint32_t kStampBaseSec = 1777510800u;
const uint32_t kStampStepUs = 10;

// Frames are spaced 10 us apart by index: frame 150000 gives 1500000 us, so the base second plus 1
// and 500000 us. The product is taken in 64 bits because a 32-bit one would wrap for large
// indexes.
void StampOf(size_t index, uint32_t& sec, uint32_t& usec) {
    const uint64_t us = static_cast<uint64_t>(index) * kStampStepUs;
    sec = kStampBaseSec + static_cast<uint32_t>(us / 1000000);
    usec = static_cast<uint32_t>(us % 1000000);
}

std::string LinkTypeError(const std::string& link) {
    return "the capture's link type is " + link +
           ", not Ethernet (1): only Ethernet captures can be replayed";
}

// WritePcap calls this before it opens the output, so an oversized frame is refused without
// creating or truncating the file at the path.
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

}  // namespace

bool WritePcap(const std::string& path, const std::vector<Frame>& frames, std::string& error) {
    if (!CheckFrameSizes(frames, error)) return false;
    // No device is opened here: the handle only supplies the link type and snapshot length for the
    // file header, and holds the error text if the dump cannot be opened.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(kSnapLen));
    if (dead == nullptr) {
        error = "pcap_open_dead failed";
        return false;
    }
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
        // The message is copied out before the close, because pcap_geterr points into the handle.
        error = path + ": " + pcap_geterr(dead);
        pcap_close(dead);
        return false;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        pcap_pkthdr hdr;
        memset(&hdr, 0, sizeof hdr);
        uint32_t sec, usec;
        StampOf(i, sec, usec);
        hdr.ts.tv_sec = sec;
        hdr.ts.tv_usec = static_cast<suseconds_t>(usec);
        hdr.caplen = static_cast<bpf_u_int32>(frames[i].size());
        // Equal lengths mark the frame as complete. ReadPcap refuses a record whose caplen is
        // below its len.
        hdr.len = hdr.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &hdr, frames[i].data());
    }
    // pcap_dump returns no status, so a failed write shows up only in the flush result or the
    // stream's error flag. Both must be read before the dumper is closed, which closes the stream
    // too.
    bool ok = pcap_dump_flush(dumper) == 0 && ferror(pcap_dump_file(dumper)) == 0;
    pcap_dump_close(dumper);
    pcap_close(dead);
    if (!ok) error = path + ": write failed";
    return ok;
}

bool ReadPcap(const std::string& path, std::vector<Frame>& frames, std::string& error) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    if (p == nullptr) {
        error = path + ": " + errbuf;
        return false;
    }
    const int link = pcap_datalink(p);
    if (link != DLT_EN10MB) {
        const char* name = pcap_datalink_val_to_name(link);
        const char* description = pcap_datalink_val_to_description(link);
        error = path + ": " +
                LinkTypeError(std::string(name != nullptr ? name : std::to_string(link).c_str()) + " (" +
                              (description != nullptr ? description : "unknown") + ")");
        pcap_close(p);
        return false;
    }
    // Frames are gathered here and swapped in after the last record, so a failure part way leaves
    // the caller's vector as it was.
    std::vector<Frame> read;
    for (size_t index = 0;; ++index) {
        pcap_pkthdr* hdr = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(p, &hdr, &data);
        if (rc == PCAP_ERROR_BREAK) break;  // end of file
        if (rc != 1) {
            error = path + ": record " + std::to_string(index) + ": " + pcap_geterr(p);
            pcap_close(p);
            return false;
        }
        if (hdr->caplen < hdr->len) {
            error = path + ": record " + std::to_string(index) + " holds " + std::to_string(hdr->caplen) +
                    " of the frame's " + std::to_string(hdr->len) +
                    " bytes (captured with a short snapshot length)";
            pcap_close(p);
            return false;
        }
        // The bytes are copied because libpcap may reuse its buffer on the next pcap_next_ex call.
        read.emplace_back(data, data + hdr->caplen);
    }
    pcap_close(p);
    frames.swap(read);
    return true;
}

}  // namespace vexosim
