// The simulator's pcap readers under any bytes. One input is the whole file.
// Nothing may crash or read outside its buffers, and:
//  - the classic reader takes a file only when it is a 24-byte header of an
//    Ethernet capture and whole records up to its end, and then hands over
//    exactly the bytes of each record, walked here apart from it; a refused
//    file leaves the frames as they were and the reason names the file;
//  - frames it took, written again and read back, are the same frames;
//  - where the build has the library reader too, and both take a file whose
//    records fit its snapshot length, both give the same frames.
#pragma once

#include <string>
#include <vector>

#include "fuzz/ScratchFile.h"
#include "sim/Exchange.h"
#include "support/ClassicPcap.h"

namespace vexofuzz {

struct PcapWalk {
    bool whole = false;  // header and records reach exactly the end
    uint32_t snaplen = 0;
    std::vector<vexosim::Frame> frames;
};

inline PcapWalk WalkPcap(const uint8_t* data, size_t size) {
    PcapWalk walk;
    if (size < 24) return walk;
    const uint32_t magic = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    bool swapped;
    if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
        swapped = false;
    } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
        swapped = true;
    } else {
        return walk;
    }
    auto word = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data[at + (swapped ? 3 - i : i)]) << (8 * i);
        return v;
    };
    if ((word(20) & 0x0FFFFFFFu) != 1) return walk;
    walk.snaplen = word(16);
    size_t at = 24;
    while (at < size) {
        if (size - at < 16) return walk;
        const uint32_t incl = word(at + 8);
        const uint32_t orig = word(at + 12);
        if (incl > 262144 || incl < orig || size - at - 16 < incl) return walk;
        walk.frames.emplace_back(data + at + 16, data + at + 16 + incl);
        at += 16 + incl;
    }
    walk.whole = true;
    return walk;
}

// Which check failed, or nullptr when none did.
inline const char* RunPcapInput(const uint8_t* data, size_t size) {
    ScratchFile& file = Scratch("vexo_pcap_fuzz_");
    file.Write(data, size);
    const PcapWalk walk = WalkPcap(data, size);

    const std::vector<vexosim::Frame> sentinel = {vexosim::Frame{1, 2, 3}};
    std::vector<vexosim::Frame> frames = sentinel;
    std::string error;
    const bool taken = vexosim::ReadClassicPcap(file.path(), frames, error);
    if (taken != walk.whole) return taken ? "took a file that is not whole" : "refused a whole file";
    if (!taken) {
        if (frames != sentinel) return "a refused file changed the frames";
        if (error.compare(0, file.path().size() + 2, file.path() + ": ") != 0)
            return "a refusal that names no file";
        return nullptr;
    }
    if (frames != walk.frames) return "the frames differ from the file's records";

    bool fits = walk.snaplen != 0;
    for (const vexosim::Frame& f : frames) fits = fits && f.size() <= 65535 && f.size() <= walk.snaplen;
    ScratchFile& second = Scratch("vexo_pcap_fuzz_again_");
    std::vector<vexosim::Frame> again;
    if (vexosim::WriteClassicPcap(second.path(), frames, error)) {
        if (!vexosim::ReadClassicPcap(second.path(), again, error) || again != frames)
            return "frames written and read back differ";
    } else {
        bool small = true;
        for (const vexosim::Frame& f : frames) small = small && f.size() <= 65535;
        if (small) return "frames that fit a capture could not be written";
    }
    if (fits) {
        std::vector<vexosim::Frame> viaLibrary;
        if (vexosim::ReadPcap(file.path(), viaLibrary, error) && viaLibrary != frames)
            return "the two readers give different frames";
    }
    return nullptr;
}

}  // namespace vexofuzz
