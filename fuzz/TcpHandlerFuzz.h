// The snapshot TCP handler under arbitrary input. One input is a sequence of
// records; each record is
//
//   kind (1 byte), length (2 bytes, little-endian), `length` bytes
//
// and its kind (low two bits) says what the bytes are:
//   0  a whole DMA message, as the card would hand it over (any type, any length);
//   1  an Ethernet frame; the harness adds the DMA_TCP envelope, and with bit
//      0x80 of the kind also sets the TCP checksum;
//   2  a segment the harness builds on the snapshot connection: 4 bytes of
//      sequence offset, 1 byte of TCP flags, 1 byte selecting the connection,
//      then the payload;
//   3  the body of one MDQP message for the differential stream below.
//
// Records of kinds 0 to 2 go, in order, to one object: nothing may crash or
// read outside its buffers. The kind-3 bodies, behind a first message naming
// shfe2ps and before a last message, form one well-framed stream; it goes
// to two more objects, cut into 1460-byte segments and, after the same first
// segment, into one-byte segments. Both must end with the same tables.
#pragma once

#include <set>

#include "fuzz/FuzzSupport.h"

namespace vexofuzz {

const uint32_t TCP_FUZZ_ISN = 0xFFFFF000u;  // the sequence space wraps early in every stream

struct Record {
    uint8_t kind;
    const uint8_t* data;
    size_t size;
};

VEXO_FUZZ_UNTRACED inline std::vector<Record> SplitRecords(const uint8_t* data, size_t size) {
    std::vector<Record> out;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        size_t len = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (len > size - at) len = size - at;
        out.push_back({kind, data + at, len});
        at += len;
    }
    return out;
}

// The destination port of a frame, when it has one.
VEXO_FUZZ_UNTRACED inline bool FramePort(const Bytes& frame, uint16_t& port) {
    if (frame.size() < 14 + 20) return false;
    const size_t ihl = (frame[14] & 0x0Fu) * 4u;
    if (14 + ihl + 4 > frame.size()) return false;
    port = Get16(&frame[14 + ihl + 2]);
    return true;
}

// Feeds the kinds 0 to 2 to one object.
inline void RunFrames(const std::vector<Record>& records) {
    CVexoShfeMdApiImpl& api = Object(0);
    std::set<uint16_t> ports;
    bool bound = false;
    for (const Record& r : records) {
        Bytes msg;
        switch (r.kind & 0x03) {
            case 0:
                msg.assign(r.data, r.data + r.size);
                if (msg.size() >= 12) {
                    uint16_t port;
                    if (FramePort(Bytes(msg.begin() + 12, msg.end()), port)) ports.insert(port);
                }
                break;
            case 1: {
                Bytes frame(r.data, r.data + r.size);
                if ((r.kind & 0x80) != 0) FixTcpChecksum(frame);
                uint16_t port;
                if (FramePort(frame, port)) ports.insert(port);
                msg = Dma(frame);
                break;
            }
            case 2: {
                if (r.size < 6) continue;
                uint32_t offset;
                memcpy(&offset, r.data, 4);
                const uint8_t flags = r.data[4];
                const uint8_t conn = r.data[5];
                const uint16_t server = (conn & 0x01) != 0 ? SNAP_PORT_4PS : SNAP_PORT_2PS;
                const uint16_t card = static_cast<uint16_t>(CARD_PORT + ((conn >> 1) & 0x03));
                ports.insert(card);
                msg = Dma(BuildFrame(server, card, TCP_FUZZ_ISN + offset, flags, r.data + 6, r.size - 6));
                break;
            }
            default:
                continue;
        }
        Handle(api, msg);
        for (int f = 0; f < FEED_COUNT; ++f) bound = bound || api.FeedPort(f) != 0;
        bound = bound || api.m_finishedMask.enabled_mask != 0 || api.m_isTcpInitFinished;
    }
    // Anything bound may have written any row; otherwise only the sessions changed.
    Reset(api, {}, ports, bound);
}

// The well-framed stream of the kind-3 bodies. Returns false when the two
// cuts disagree.
inline bool RunDifferential(const std::vector<Record>& records) {
    Bytes stream;
    std::vector<size_t> starts;
    auto add = [&](uint8_t flag, const uint8_t* body, size_t n) {
        starts.push_back(stream.size());
        const size_t at = stream.size();
        stream.resize(at + 8 + n, 0);
        stream[at] = flag;
        stream[at + 1] = static_cast<uint8_t>(MDQP_TYPE_SNAPSHOT);
        stream[at + 2] = static_cast<uint8_t>(n);
        stream[at + 3] = static_cast<uint8_t>(n >> 8);
        if (n != 0) memcpy(&stream[at + 8], body, n);
    };
    // The first message names shfe2ps; it is long enough for a first segment.
    uint8_t first[40] = {};
    const uint16_t snapId = FIELD_ID_SNAP;
    memcpy(first, &snapId, 2);
    first[2] = 6;
    memcpy(first + 4, &TOPIC[SHFE_2PS], 2);
    first[10] = 0x31;  // a skipped field filling the rest
    first[12] = 40 - 14;
    add(MDQP_FLAG_MORE, first, sizeof first);
    size_t bodies = 0;
    for (const Record& r : records) {
        // Messages long enough to outgrow a fragment by a whole segment are
        // cut differently by the two segmentations; they are kept shorter.
        if ((r.kind & 0x03) != 3 || r.size > 60000) continue;
        add(MDQP_FLAG_MORE, r.data, r.size);
        ++bodies;
    }
    if (bodies == 0) return true;
    add(MDQP_FLAG_LAST, nullptr, 0);

    std::set<int32_t> rows;
    for (size_t s : starts) RowsNamedBy(&stream[s], stream.size() - s, rows);

    CVexoShfeMdApiImpl& whole = Object(1);
    CVexoShfeMdApiImpl& bytes = Object(2);
    const size_t firstSeg = stream.size() < 1460 ? stream.size() : 1460;
    for (size_t at = 0; at < stream.size(); at += 1460) {
        const size_t n = stream.size() - at < 1460 ? stream.size() - at : 1460;
        HandleSegment(whole, SNAP_PORT_2PS, CARD_PORT, TCP_FUZZ_ISN + static_cast<uint32_t>(at), 0x18,
                      &stream[at], n);
    }
    HandleSegment(bytes, SNAP_PORT_2PS, CARD_PORT, TCP_FUZZ_ISN, 0x18, stream.data(), firstSeg);
    for (size_t at = firstSeg; at < stream.size(); ++at) {
        HandleSegment(bytes, SNAP_PORT_2PS, CARD_PORT, TCP_FUZZ_ISN + static_cast<uint32_t>(at), 0x18,
                      &stream[at], 1);
    }
    const bool same = SameRows(whole, bytes, rows);
    static unsigned runs = 0;
    const bool everything = ++runs % 256 == 0;
    bool wholeClean = true;
    if (everything) {
        // Every row, not only the ones foreseen.
        wholeClean = memcmp(&whole.m_u50InstTable, &bytes.m_u50InstTable, sizeof whole.m_u50InstTable) == 0;
    }
    Reset(whole, rows, {CARD_PORT}, everything);
    Reset(bytes, rows, {CARD_PORT}, everything);
    return same && wholeClean;
}

// One input; false when the differential disagrees.
inline bool RunTcpHandlerInput(const uint8_t* data, size_t size) {
    const std::vector<Record> records = SplitRecords(data, size);
    RunFrames(records);
    return RunDifferential(records);
}

}  // namespace vexofuzz
