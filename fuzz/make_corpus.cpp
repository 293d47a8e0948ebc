// Writes the seed corpora from the exchange emulator's frames:
//   make_corpus <corpus dir>
// into <dir>/<harness> for the snapshot-intake, DMA dispatch and pcap
// harnesses, a few small files each. The configuration and CSV seeds are
// written by hand.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "sim/Exchange.h"

namespace {

using vexofuzz::Bytes;

void Record(Bytes& out, uint8_t kind, const Bytes& body) {
    out.push_back(kind);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

bool Write(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// The messages of a stream, each whole.
std::vector<Bytes> Messages(const Bytes& stream) {
    std::vector<Bytes> out;
    for (size_t at = 0; at + 8 <= stream.size();) {
        const size_t n = static_cast<size_t>(stream[at + 2] | stream[at + 3] << 8) + 8;
        if (at + n > stream.size()) break;
        out.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        at += n;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const vexosim::Universe universe = vexosim::Universe::BuiltIn();
    vexosim::FeedEndpoint ep = vexosim::DefaultEndpoint(SHFE_2PS);
    ep.server_port = vexofuzz::SNAP_PORT_2PS;
    ep.card_port = vexofuzz::CARD_PORT;
    ep.topic_id = vexofuzz::TOPIC[SHFE_2PS];
    vexosim::SnapshotOptions options;
    options.mss = 400;
    const Bytes stream = vexosim::EncodeSnapshot(universe, SHFE_2PS, ep.topic_id, options);
    const std::vector<vexosim::Frame> frames = vexosim::SegmentStream(stream, ep, options.mss, 0xFFFFFF00u);
    const std::vector<Bytes> msgs = Messages(stream);
    int failures = 0;

    // Frames as the card forwards them: in order, reordered, with a repeat.
    const std::vector<std::vector<size_t>> orders = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 1, 1, 3, 2}};
    for (size_t o = 0; o < orders.size(); ++o) {
        Bytes in;
        for (size_t i : orders[o]) Record(in, 1, Bytes(frames[i].begin(), frames[i].end()));
        failures += !Write(dir + "/tcp_handler_fuzz/frames_" + std::to_string(o), in);
    }
    // Harness-built segments: the first message, then a gap and its filling.
    {
        Bytes in;
        size_t at = 0;
        const size_t cuts[] = {msgs[0].size() + 60, 150, 150};
        std::vector<Bytes> segs;
        for (size_t n : cuts) {
            Bytes seg(6 + n, 0);
            const uint32_t offset = static_cast<uint32_t>(at);
            memcpy(&seg[0], &offset, 4);
            seg[4] = 0x18;
            memcpy(&seg[6], &stream[at], n);
            segs.push_back(seg);
            at += n;
        }
        Record(in, 2, segs[0]);
        Record(in, 2, segs[2]);
        Record(in, 2, segs[1]);
        failures += !Write(dir + "/tcp_handler_fuzz/segments", in);
    }
    // Message bodies for the differential stream: the snapshot's first instruments.
    {
        Bytes in;
        for (size_t i = 1; i < 3 && i < msgs.size(); ++i)
            Record(in, 3, Bytes(msgs[i].begin() + 8, msgs[i].end()));
        failures += !Write(dir + "/tcp_handler_fuzz/bodies", in);
    }
    // Whole messages for the decoder, on each kind of feed.
    for (size_t i = 1; i < 4 && i < msgs.size(); ++i) {
        Bytes in = {static_cast<uint8_t>(i - 1)};
        in.insert(in.end(), msgs[i].begin(), msgs[i].end());
        failures += !Write(dir + "/mdqp_fuzz/message_" + std::to_string(i), in);
    }
    // Captures: three frames in the writer's form, and the same records in
    // the other byte order with nanosecond stamps.
    {
        const std::string path = dir + "/pcap_fuzz/frames_le";
        std::string error;
        std::vector<vexosim::Frame> three(frames.begin(), frames.begin() + 3);
        for (vexosim::Frame& f : three) f.resize(f.size() < 120 ? f.size() : 120);
        failures += !vexosim::WritePcap(path, three, error);
        FILE* f = fopen(path.c_str(), "rb");
        Bytes le;
        for (int c; f != nullptr && (c = fgetc(f)) != EOF;) le.push_back(static_cast<uint8_t>(c));
        if (f != nullptr) fclose(f);
        Bytes be = le;
        auto swap32 = [&be](size_t at) {
            std::swap(be[at], be[at + 3]);
            std::swap(be[at + 1], be[at + 2]);
        };
        auto swap16 = [&be](size_t at) { std::swap(be[at], be[at + 1]); };
        if (be.size() >= 24) {
            be[0] = 0xA1, be[1] = 0xB2, be[2] = 0x3C, be[3] = 0x4D;
            swap16(4), swap16(6), swap32(8), swap32(12), swap32(16), swap32(20);
            for (size_t at = 24; at + 16 <= be.size();) {
                const size_t incl = static_cast<size_t>(le[at + 8] | le[at + 9] << 8);
                for (size_t k = 0; k < 16; k += 4) swap32(at + k);
                at += 16 + incl;
            }
        }
        failures += !Write(dir + "/pcap_fuzz/frames_be_ns", be);
    }
    // The dispatch: quotes, events of each kind, a short message and snapshot
    // segments, in callback and in buffer-fetch mode.
    {
        Bytes quote(176, 0);
        const uint32_t instNo = 7;
        memcpy(&quote[0], &instNo, 4);
        memcpy(&quote[4], "cu2601", 6);
        Bytes lost(28, 0), ready(28, 0), timeout(28, 0);
        lost[4 + 3] = 0x80;     // event_data0 bit 31
        ready[4 + 8] = 0x01;    // event_data2 bit 0
        timeout[4 + 0] = 0x40;  // event_data0 bit 6
        Bytes seg(6 + msgs[0].size() + 60, 0);
        seg[4] = 0x18;
        memcpy(&seg[6], stream.data(), seg.size() - 6);
        for (uint8_t mode : {0x00, 0x01, 0x03, 0x05}) {
            Bytes in = {mode};
            Record(in, 0x80 | 3, seg);
            Record(in, 1, quote);
            Record(in, 1, quote);
            Record(in, 0x40 | 1, quote);
            Record(in, 1, Bytes(quote.begin(), quote.begin() + 100));
            Record(in, 2, ready);
            Record(in, 2, timeout);
            Record(in, 2, lost);
            Record(in, 0, Bytes{2, 0, 0});
            failures += !Write(dir + "/dma_dispatch_fuzz/mode_" + std::to_string(mode), in);
        }
    }
    return failures == 0 ? 0 : 1;
}
