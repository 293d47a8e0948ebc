// Snapshot TCP reassembly, driven through _TcpHandler with DMA messages in
// exact-size heap buffers. Every case starts from one capture (an MDQP stream
// cut into frames by the simulator's segmenter) and applies one mutation; the
// whole table runs at initial sequence numbers that wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/TcpHandlerFuzz.h"
#include "sim/Exchange.h"
#include "sim/SimControl.h"
#include "src/VexoShfeMdApiImpl.h"
#include "support/ApiSupport.h"
#include "support/MdqpMessage.h"
#include "support/TestSupport.h"

namespace {

using vexotest::Api;
using vexotest::LogCapture;

using vexosim::Frame;
using Bytes = std::vector<uint8_t>;

// kSnapPort and kTopic fill the first slot of their arrays in MakeApi, the slot of SHFE_2PS, so a
// capture built from both belongs to that one feed.
const uint16_t kSnapPort = 33022;
// Destination port of the captured frames, and also the index under which the checks look up the
// connection in m_sessions.
const uint16_t kCardPort = 50000;
const int16_t kTopic = 1000;
// Length of the Ethernet header. With no IPv4 or TCP options, kEth + 20 is where the TCP header
// starts and kEth + 40 where the payload starts.
const uint32_t kEth = 14;

// ---- MDQP messages -------------------------------------------------------------

using Msg = vexotest::MdqpMessage;

// ---- frames -----------------------------------------------------------------------

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// An independent RFC 1071 sum over big-endian words.
uint32_t SumBe(const uint8_t* p, size_t n, uint32_t sum) {
    // The bound i + 1 < n keeps an odd last byte out of the loop, so no word is read past the end.
    for (size_t i = 0; i + 1 < n; i += 2) sum += Be16(p + i);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    // The sum goes back unfolded so that calls can be chained through `sum`. In such a chain just
    // the last range may have an odd length, since an earlier one would shift the word pairing of
    // what follows.
    return sum;
}

// Rewrites the TCP checksum in place after a test has edited a frame, so that a later refusal by
// the handler is due to the edit and not to a stale checksum.
void FixTcpChecksum(Frame& f) {
    uint8_t* ip = f.data() + kEth;
    const uint32_t ihl = (ip[0] & 0x0F) * 4u;
    // The segment length comes from the IPv4 total length and not from the frame size, so Ethernet
    // padding stays out of the sum: a 60-byte frame with total length 40 gives 20 bytes.
    const uint32_t segLen = Be16(ip + 2) - ihl;
    uint8_t* tcp = ip + ihl;
    // The checksum field takes part in the sum and has to count as zero while it is computed.
    tcp[16] = tcp[17] = 0;
    uint8_t pseudo[12];
    // Source and destination address lie next to each other in the IPv4 header, so one copy of 8
    // bytes fills the first part of the pseudo-header.
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = ip[9];
    pseudo[10] = static_cast<uint8_t>(segLen >> 8);
    pseudo[11] = static_cast<uint8_t>(segLen);
    // The pseudo-header sum seeds the segment sum. Even the largest IPv4 segment adds fewer than
    // 33000 words of at most 0xFFFF, which fits 32 bits, so folding can wait until the end.
    uint32_t sum = SumBe(tcp, segLen, SumBe(pseudo, 12, 0));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t check = static_cast<uint16_t>(~sum);
    tcp[16] = static_cast<uint8_t>(check >> 8);
    tcp[17] = static_cast<uint8_t>(check);
}

// Returns the sequence number in host order. It takes the IPv4 header to be 20 bytes long, where
// FixTcpChecksum follows the header's own length field.
uint32_t SeqOf(const Frame& f) {
    const uint8_t* tcp = f.data() + kEth + 20;
    return static_cast<uint32_t>(Be16(tcp + 4)) << 16 | Be16(tcp + 6);
}

// Works on its own copy, so the caller's frame keeps its port. The port goes into the first two
// bytes of the TCP header, the source port, which on these frames is the server's side.
Frame FromPort(Frame f, uint16_t port) {
    f[kEth + 20] = static_cast<uint8_t>(port >> 8);
    f[kEth + 20 + 1] = static_cast<uint8_t>(port);
    FixTcpChecksum(f);
    return f;
}

// A bare segment (no payload) at `seq` on the capture's connection.
Frame Bare(const Frame& like, uint32_t seq, uint8_t flags) {
    // `like` must have headers without options: the copied 54 bytes are then exactly Ethernet,
    // IPv4 and TCP, and the copied TCP data offset still fits.
    Frame f(like.begin(), like.begin() + kEth + 40);
    // 54 bytes of headers are padded to 60, the shortest Ethernet frame without its check
    // sequence.
    f.resize(60, 0);
    // A total length of 40 covers the two headers alone, which marks the 6 padding bytes as no
    // payload.
    f[kEth + 2] = 0;
    f[kEth + 3] = 40;
    uint8_t* tcp = f.data() + kEth + 20;
    tcp[4] = static_cast<uint8_t>(seq >> 24);
    tcp[5] = static_cast<uint8_t>(seq >> 16);
    tcp[6] = static_cast<uint8_t>(seq >> 8);
    tcp[7] = static_cast<uint8_t>(seq);
    tcp[13] = flags;
    FixTcpChecksum(f);
    return f;
}

// One DMA message: the DMA_TCP envelope and the frame.
Bytes Dma(const Frame& f) {
    // The envelope is 12 bytes: type, length and four bytes left zero. The length counts the
    // envelope too, so a 1514-byte frame gives 1526.
    Bytes m(12 + f.size(), 0);
    const uint32_t type = DMA_TCP;
    const uint32_t len = static_cast<uint32_t>(m.size());
    memcpy(&m[0], &type, 4);
    memcpy(&m[4], &len, 4);
    memcpy(&m[12], f.data(), f.size());
    return m;
}

// Data words four and five are fixed at 5 and 6, which the event case looks for in its log line.
// The message has no frame behind an envelope; the event struct is the whole message.
Bytes EventMsg(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) {
    U50Event ev = {DMA_EVENT, 32, d0, d1, d2, d3, 5, 6};
    Bytes m(sizeof ev);
    memcpy(m.data(), &ev, sizeof ev);
    return m;
}

// ---- the capture ----------------------------------------------------------------

// Messages 1..9 carry packet numbers 1..9: the first names the topic, the
// next three are 100 bytes each, the fifth is 5000 bytes long, the last ends
// the snapshot. Cut at 1460 bytes this makes five frames.
struct Capture {
    Bytes stream;
    std::vector<size_t> ends;  // end offset of each message in the stream
    vexosim::FeedEndpoint ep;
    // Sequence number of the first stream byte, so the byte at offset n has isn + n modulo 2^32
    // and no number is set aside for a SYN.
    uint32_t isn;

    // With firstSize 100 the messages end at 100, 200, 300, 400, 5400, 5560, 5730, 5910 and 6010.
    // The cases take their offsets from this list; another firstSize moves all of them by the
    // difference.
    Capture(uint32_t initialSeq, size_t firstSize, uint8_t firstFlag) : isn(initialSeq) {
        ep = vexosim::DefaultEndpoint(SHFE_2PS);
        ep.server_port = kSnapPort;
        ep.card_port = kCardPort;
        ep.topic_id = kTopic;
        Add(Msg(firstFlag).Snap(kTopic, 7).PacketNo(1).PadTo(firstSize).Done());
        for (int32_t k = 2; k <= 8; ++k) {
            // Messages 6, 7 and 8 come out at 160, 170 and 180 bytes, so no two of them share a
            // length.
            Add(Msg(MDQP_FLAG_MORE).PacketNo(k).PadTo(k < 5 ? 100 : (k == 5 ? 5000 : 100 + 10 * k)).Done());
        }
        Add(Msg(MDQP_FLAG_LAST).PacketNo(9).PadTo(100).Done());
    }
    // Any stream of messages on the same connection.
    Capture(uint32_t initialSeq, const std::vector<Bytes>& msgs) : isn(initialSeq) {
        ep = vexosim::DefaultEndpoint(SHFE_2PS);
        ep.server_port = kSnapPort;
        ep.card_port = kCardPort;
        ep.topic_id = kTopic;
        for (const Bytes& m : msgs) Add(m);
    }
    // `ends` grows in step with `stream`, and Through and PerMessage depend on that pairing, so
    // bytes must be appended through here.
    void Add(const Bytes& m) {
        stream.insert(stream.end(), m.begin(), m.end());
        ends.push_back(stream.size());
    }
    // Segments start at multiples of `mss` whatever the message borders. At 1460 the 6010 bytes
    // give payloads of 1460 four times and then 170.
    std::vector<Frame> Mss(uint32_t mss) const { return vexosim::SegmentStream(stream, ep, mss, isn); }
    // Frames of the given payload sizes, then the rest of the stream by 1460.
    std::vector<Frame> Cut(const std::vector<size_t>& sizes) const {
        // The sizes must not add up to more than the stream holds, because the iterators below are
        // not checked against its end.
        std::vector<Frame> frames;
        size_t at = 0;
        for (size_t n : sizes) {
            Bytes piece(stream.begin() + at, stream.begin() + at + n);
            // 65495 payload bytes plus 40 bytes of headers make 65535, the largest IPv4 total
            // length, so a piece up to that size stays in one segment. The sum isn + at is
            // unsigned and wraps as TCP sequence numbers do.
            for (Frame& f : vexosim::SegmentStream(piece, ep, 65495, isn + static_cast<uint32_t>(at))) {
                frames.push_back(std::move(f));
            }
            at += n;
        }
        Bytes rest(stream.begin() + at, stream.end());
        for (Frame& f : vexosim::SegmentStream(rest, ep, 1460, isn + static_cast<uint32_t>(at))) {
            frames.push_back(std::move(f));
        }
        return frames;
    }
    // One segment per message, the long one in four.
    std::vector<Frame> PerMessage() const {
        std::vector<size_t> sizes;
        for (size_t i = 0; i < ends.size(); ++i) {
            const size_t n = ends[i] - (i == 0 ? 0 : ends[i - 1]);
            // The long message is recognised by its size alone. The default capture gives twelve
            // segments: index 0 to 3 are messages 1 to 4, 4 to 7 the quarters of message 5, and 8
            // to 11 messages 6 to 9.
            if (n == 5000) {
                sizes.insert(sizes.end(), {1250, 1250, 1250, 1250});
            } else {
                sizes.push_back(n);
            }
        }
        return Cut(sizes);
    }
    // Packet numbers of the messages that end within the first `bytes` of the stream.
    std::vector<int32_t> Through(size_t bytes) const {
        // Message i + 1 carries packet number i + 1, which lets the result be compared directly
        // with Decoded. A message ending exactly at `bytes` counts: Through(400) is 1 to 4, and so
        // is Through(1460), because message 5 ends at 5400.
        std::vector<int32_t> out;
        for (size_t i = 0; i < ends.size() && ends[i] <= bytes; ++i)
            out.push_back(static_cast<int32_t>(i + 1));
        return out;
    }
    std::vector<int32_t> All() const { return Through(stream.size()); }
};

std::vector<Bytes> AsDma(const std::vector<Frame>& frames, const std::vector<size_t>& order) {
    std::vector<Bytes> out;
    // An order may repeat or leave out frames, which is how duplicates and gaps are made. at()
    // throws on an index past the last frame, so a wrong table entry can't pass unnoticed.
    for (size_t i : order) out.push_back(Dma(frames.at(i)));
    return out;
}
std::vector<Bytes> AsDma(const std::vector<Frame>& frames) {
    std::vector<Bytes> out;
    for (const Frame& f : frames) out.push_back(Dma(f));
    return out;
}
// Half-open range: Range(2, 502) holds 500 indexes, the last being 501. It is empty when `from` is
// not below `to`.
std::vector<size_t> Range(size_t from, size_t to) {
    std::vector<size_t> v;
    for (size_t i = from; i < to; ++i) v.push_back(i);
    return v;
}
std::vector<size_t> Join(std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- the object under test --------------------------------------------------------

// The register access is process-wide and opened once: opening it again
// would not release the previous mapping.
void OpenRegisterAccess() {
    // The static keeps the first result, so if opening failed, each later test that comes through
    // here fails on the same value.
    static const int32_t rc = CDrvRegEnyx::GetInstance().Init(0, CORE_ID);
    ASSERT_EQ(0, rc);
}

// Builds an object whose configuration is written directly into its fields. Each bit of `enabled`
// switches on one feed: 0x01 is SHFE_2PS alone, 0x03 adds the 4ps feed of SHFE, and 0x0F enables
// all four.
Api MakeApi(uint8_t enabled) {
    Api api(static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi()));
    U50ConfigInfo& cfg = api->m_u50ConfigInfo;
    cfg.Reset();
    cfg.log_level = static_cast<ELOGLEVEL>(15);
    cfg.enabled_mask.enabled_mask = enabled;
    // The slots of snapTcpPort and topicID correspond by position, so the order of the two lists
    // has to stay the same.
    cfg.snapTcpPort = {kSnapPort, 22000, 33023, 22001};
    cfg.topicID = {kTopic, 1101, 5000, 5101};
    return api;
}

// Runs the handler synchronously, one call per message. The copy is freed as soon as the call
// returns, so whatever the handler keeps for later, a cached segment or an open fragment, must be
// its own copy.
void Feed(CVexoShfeMdApiImpl& api, const std::vector<Bytes>& msgs) {
    for (const Bytes& m : msgs) {
        // An exact-size heap copy, so that any read past the message is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() == 0 ? 1 : m.size()]);
        // An empty message still gets a one-byte buffer, but the handler is told size 0.
        memcpy(exact.get(), m.data(), m.size());
        CVexoShfeMdApiImpl::_TcpHandler(exact.get(), static_cast<unsigned int>(m.size()), &api);
    }
}

// Packet numbers decoded, in order: every message's packet field writes the
// feed's packet-number register.
std::vector<int32_t> Decoded(vexosim::Card& card) {
    // Works from the card's access record, so recording must be on, and the list runs from the
    // last ClearAccesses. Several calls to Feed without a clear in between add up.
    std::vector<int32_t> out;
    for (const vexosim::Card::RegAccess& a : card.Accesses()) {
        if (a.write && a.reg == SHFE_2PS_PKTNO_ADDR) out.push_back(static_cast<int32_t>(a.value));
    }
    return out;
}

// Compares raw bytes, padding included, so a struct passes if its whole memory is zero and not
// merely its named fields. A length of zero gives true.
bool AllZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// `nothingAfter`: no segment followed the reset, so the port holds no buffer either.
void ExpectSnapshotStateCleared(const CVexoShfeMdApiImpl& api, bool nothingAfter) {
    EXPECT_TRUE(AllZero(&api.m_u50InstTable, sizeof api.m_u50InstTable));
    EXPECT_TRUE(AllZero(&api.m_u50InstCount, sizeof api.m_u50InstCount));
    EXPECT_TRUE(AllZero(&api.m_u50DstPort, sizeof api.m_u50DstPort));
    EXPECT_EQ(0, api.m_finishedMask.enabled_mask);
    EXPECT_FALSE(api.m_isTcpInitFinished);
    const tcp_session_t& s = api.m_sessions[kCardPort];
    EXPECT_EQ(nullptr, s.lost_buf_head);
    EXPECT_EQ(0, s.init);
    EXPECT_EQ(0u, s.next_expt_seq);
    // After a reset in mid-stream the following segments may allocate a fragment buffer again, so
    // the pointer is checked just for callers that fed nothing more.
    if (nothingAfter) {
        EXPECT_EQ(nullptr, s.frag_buf);
    }
}

class SnapshotTcpTest : public ::testing::TestWithParam<uint32_t> {
  protected:
    // Recording starts last, after the registers are opened and the record is emptied, so register
    // accesses made by the opening do not appear in Decoded.
    void SetUp() override {
        m_card = &vexosim::GetCard(0);
        m_card->PowerCycle();
        OpenRegisterAccess();
        m_card->ClearAccesses();
        m_card->RecordAccesses(true);
    }
    // The card outlives the fixture, so recording is switched off and the record dropped before
    // the next test begins.
    void TearDown() override {
        m_card->RecordAccesses(false);
        m_card->ClearAccesses();
    }
    vexosim::Card* m_card = nullptr;
};

// A piece of log text and the exact number of lines that must contain it. Zero asserts that the
// text is absent.
struct Lines {
    const char* text;
    int times;
};

// One row of the table. firstSize and firstFlag shape the capture, `feed` turns it into DMA
// messages, and the remaining fields state what must come out. `feed` and `decoded` receive the
// capture because its sequence numbers differ from one parameter to the next.
struct Case {
    const char* name;  // the mutation, in one line
    size_t firstSize;
    uint8_t firstFlag;
    std::function<std::vector<Bytes>(const Capture&)> feed;
    std::function<std::vector<int32_t>(const Capture&)> decoded;
    std::vector<Lines> lines;
    // Set to false where the mutation is expected to log; the text in `lines` then carries the
    // check.
    bool quiet;  // no warning or error line at all
    // May be nullptr when the decoded packets and the log already say enough.
    std::function<void(const CVexoShfeMdApiImpl&, const Capture&)> check;
};

// Orders in the table are zero-based frame indexes, while the case names count from one. In the
// 1460-byte cut, frame 0 holds messages 1 to 4 and 1060 bytes of message 5, which runs on to the
// end at 5400 in frame 3. Most expectations follow from that layout.
const Case kCases[] = {
    {"in order, cut at 1460 bytes",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) { return AsDma(c.Mss(1460)); },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture& c) {
         const tcp_session_t& s = api.m_sessions[kCardPort];
         EXPECT_EQ(0, s.frag_flag);
         EXPECT_EQ(0, s.lost_flag);
         EXPECT_EQ(0, s.init) << "the last message unties the connection";
         // The cast keeps the sum at 32 bits. With isn 0xFFFFFFFF and 6010 stream bytes the
         // expected value is 6009.
         EXPECT_EQ(static_cast<uint32_t>(c.isn + c.stream.size()), s.next_expt_seq);
         EXPECT_EQ(c.isn, s.current_seq);
         // The finished mask now equals the enabled mask of 0x01, and the feed has given its port
         // back.
         EXPECT_EQ(0x01, api.m_finishedMask.enabled_mask);
         EXPECT_EQ(0, api.m_u50DstPort.port_shfe_2ps);
     }},
    {"in order, one segment per message: later segments start with flag 0x11 and 0x01",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) { return AsDma(c.PerMessage()); },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     nullptr},
    {"in order, one-byte segments after the first",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // The 5910 bytes after the first message become 5910 segments, so message headers as well
         // as bodies have to be put together byte by byte.
         return AsDma(c.Cut(Join({100}, std::vector<size_t>(c.stream.size() - 100, 1))));
     },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     nullptr},
    {"corrupt: the second frame's checksum is one bit off, nothing follows",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         // Byte 17 of the TCP header is the low byte of the checksum; the data itself stays
         // intact.
         f[1][kEth + 20 + 17] ^= 0x01;
         return AsDma(f, {0, 1});
     },
     [](const Capture& c) { return c.Through(1460); },
     {{"TcpCheckSum false, tcp_hdr->check is", 1}},
     false,
     [](const CVexoShfeMdApiImpl& api, const Capture& c) {
         // The rejected frame must not advance the expected number, which stays just behind frame
         // 0, so a good copy could still be accepted.
         EXPECT_EQ(c.isn + 1460u, api.m_sessions[kCardPort].next_expt_seq);
     }},
    {"corrupt: a copy with a damaged payload precedes every frame",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Bytes> out;
         for (const Frame& f : c.Mss(1460)) {
             Frame bad = f;
             // The last byte belongs to the payload in all five frames, and the checksum is left
             // as it was. Each good copy follows at once with the same sequence number, so it is
             // lost if the damaged one left any trace.
             bad[bad.size() - 1] ^= 0x5A;
             out.push_back(Dma(bad));
             out.push_back(Dma(f));
         }
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {{"TcpCheckSum false, tcp_hdr->check is", 5}},
     false,
     nullptr},
    {"foreign: every frame comes from port 40000",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         // FromPort renews the checksum, so the port is the sole ground for refusal. The case is
         // quiet: such frames are dropped without a log line.
         for (Frame& x : f) x = FromPort(x, 40000);
         return AsDma(f);
     },
     [](const Capture&) { return std::vector<int32_t>(); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         const tcp_session_t& s = api.m_sessions[kCardPort];
         // A dropped foreign segment must not claim the session: no buffer, no expected number and
         // no remembered source port.
         EXPECT_EQ(nullptr, s.frag_buf);
         EXPECT_EQ(0u, s.next_expt_seq);
         EXPECT_EQ(0u, s.src_port);
     }},
    {"first payload of 44 bytes",
     44,
     MDQP_FLAG_MORE,
     [](const Capture& c) { return AsDma(c.Cut({44})); },
     [](const Capture&) { return std::vector<int32_t>(); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         EXPECT_EQ(0, api.m_sessions[kCardPort].init);
         EXPECT_EQ(0, api.m_u50DstPort.port_shfe_2ps);
     }},
    {"first payload of 45 bytes",
     45,
     MDQP_FLAG_MORE,
     [](const Capture& c) { return AsDma(c.Cut({45})); },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     nullptr},
    {"first header with flag 0x01",
     100,
     MDQP_FLAG_LAST,
     [](const Capture& c) { return AsDma(c.Mss(1460)); },
     [](const Capture&) { return std::vector<int32_t>(); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) { EXPECT_EQ(0, api.m_sessions[kCardPort].init); }},
    {"three 100-byte messages in one 300-byte payload",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // The second segment covers stream bytes 100 to 400, which is messages 2, 3 and 4 without
         // a remainder.
         return AsDma(c.Cut({100, 300}), {0, 1});
     },
     [](const Capture& c) { return c.Through(400); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         // The payload ends on a message border, so no fragment may stay open.
         EXPECT_EQ(0, api.m_sessions[kCardPort].frag_flag);
         EXPECT_EQ(0u, api.m_sessions[kCardPort].frag_buf_offset);
     }},
    {"a header cut in two: 303 bytes",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // The second segment ends at 403, so three bytes of message 5 are left over, too few to
         // read its length from.
         return AsDma(c.Cut({100, 303}), {0, 1});
     },
     [](const Capture& c) { return c.Through(400); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture& c) {
         const tcp_session_t& s = api.m_sessions[kCardPort];
         EXPECT_EQ(1, s.frag_flag);
         // An assertion that stops here keeps the comparison below from reading a buffer that is
         // not filled as expected.
         ASSERT_EQ(3u, s.frag_buf_offset);
         EXPECT_EQ(0, memcmp(s.frag_buf, &c.stream[400], 3));
     }},
    {"a 5000-byte message over four segments, three of them",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Frame 0 ends at 400 with message 4, so each later frame carries a quarter of message 5.
         // Three of them leave 3 * 1250 = 3750 bytes waiting.
         return AsDma(c.Cut({400, 1250, 1250, 1250, 1250}), {0, 1, 2, 3});
     },
     [](const Capture& c) { return c.Through(400); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         EXPECT_EQ(3750u, api.m_sessions[kCardPort].frag_buf_offset);
     }},
    {"a 5000-byte message over four segments",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         return AsDma(c.Cut({400, 1250, 1250, 1250, 1250}), {0, 1, 2, 3, 4});
     },
     [](const Capture& c) { return c.Through(5400); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         EXPECT_EQ(0, api.m_sessions[kCardPort].frag_flag);
     }},
    {"reorder: segments 1, 3, 2",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Frame 2 arrives early and is cached. Frame 1 closes the gap and must trigger the replay
         // of frame 2 in the same call, since nothing else is fed.
         return AsDma(c.Mss(1460), {0, 2, 1});
     },
     [](const Capture& c) { return c.Through(3 * 1460); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         const tcp_session_t& s = api.m_sessions[kCardPort];
         EXPECT_EQ(0, s.lost_flag);
         EXPECT_EQ(nullptr, s.lost_buf_head);
         EXPECT_EQ(0u, s.lost_buf_size);
     }},
    {"reorder: segments 1, 3, 2, then the rest",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         return AsDma(c.Mss(1460), {0, 2, 1, 3, 4});
     },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     nullptr},
    {"reorder: every later window of four reversed, one segment per message",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Segment 0 has to stay first because it ties the connection. In each window the arrivals
         // come in falling order, so each one goes in front of those already cached and none has
         // to pass two of them.
         return AsDma(c.PerMessage(), {0, 4, 3, 2, 1, 8, 7, 6, 5, 11, 10, 9});
     },
     [](const Capture& c) { return c.All(); },
     {{"free the cache of packet loss.", 0}},
     true,
     nullptr},
    {"reorder: five segments behind a gap, one of them twice; each arrival past two cached ones logs once",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Segment 1 is missing while 2 to 6 are cached. Segments 4, 5, 6 and the second 5 each
         // lie behind two or more cached ones, which gives the four lines; 2 and 3 do not.
         return AsDma(c.PerMessage(), {0, 2, 3, 4, 5, 6, 5, 1, 7, 8, 9, 10, 11});
     },
     [](const Capture& c) { return c.All(); },
     {{"[_TcpHandler]free the cache of packet loss.", 4}},
     false,
     nullptr},
    {"gap while assembling: the third piece of the long message comes before the second",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Frames 1 to 4 are the quarters of message 5. Frame 3 is cached while the first quarter
         // is already in the fragment buffer, so the replay has to append to an open fragment.
         return AsDma(c.Cut({400, 1250, 1250, 1250, 1250}), {0, 1, 3, 2});
     },
     [](const Capture& c) { return c.Through(400); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         const tcp_session_t& s = api.m_sessions[kCardPort];
         EXPECT_EQ(3750u, s.frag_buf_offset) << "replayed although the message is still incomplete";
         EXPECT_EQ(0, s.lost_flag);
     }},
    {"repeat: the second frame again after the third, the first while the fourth is missing",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // The repeats cover both states: frames 1 and 0 come again with no gap open, and frame 0
         // once more while frame 4 waits for frame 3.
         return AsDma(c.Mss(1460), {0, 1, 2, 1, 0, 4, 0, 3});
     },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         EXPECT_EQ(0, api.m_sessions[kCardPort].lost_flag) << "old segments are never cached";
     }},
    {"duplicate: the third frame twice while the second is missing",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // The second copy must neither be added to the list nor be counted, so one node remains
         // with nothing behind it.
         return AsDma(c.Mss(1460), {0, 2, 2});
     },
     [](const Capture& c) { return c.Through(1460); },
     {},
     true,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         const tcp_session_t& s = api.m_sessions[kCardPort];
         EXPECT_EQ(1u, s.lost_buf_size);
         ASSERT_NE(nullptr, s.lost_buf_head);
         EXPECT_EQ(nullptr, s.lost_buf_head->next);
     }},
    {"duplicate: a cached frame again, then the gap fills",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Segment 2 arrives again when 2 and 3 are both cached. After segment 1 the replay must
         // deliver each of them once, or the packet numbers would repeat.
         return AsDma(c.PerMessage(), Join({0, 2, 3, 2, 1}, Range(4, 12)));
     },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     nullptr},
    {"gap: 500 segments cached behind a missing one",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Frame 1 is left out and frames 2 to 501 are fed, exactly 500 segments of 10 bytes. The
         // full cache is still kept at this count.
         return AsDma(c.Cut(Join({100}, std::vector<size_t>(520, 10))), Join({0}, Range(2, 502)));
     },
     [](const Capture& c) { return c.Through(100); },
     {{"free the cache of packet loss.", 498}, {"[W]", 0}},
     false,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         const tcp_session_t& s = api.m_sessions[kCardPort];
         EXPECT_EQ(500u, s.lost_buf_size);
         EXPECT_EQ(1, s.lost_flag);
     }},
    {"gap: a 501st segment behind a missing one",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // One frame more than in the case above: the range now ends at 502. The 501st arrival
         // gives up the cache and resets the snapshot state, and it adds no further line about
         // freeing the cache, so that count stays at 498.
         return AsDma(c.Cut(Join({100}, std::vector<size_t>(520, 10))), Join({0}, Range(2, 503)));
     },
     [](const Capture& c) { return c.Through(100); },
     {{"break tcp seq detected. expt:", 1},
      {"packet loss > 20 msg, free cache, init again.", 1},
      {"free the cache of packet loss.", 498}},
     false,
     [](const CVexoShfeMdApiImpl& api, const Capture&) { ExpectSnapshotStateCleared(api, true); }},
    {"reset: RST without ACK between frames",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         std::vector<Bytes> out = AsDma(f, {0, 1});
         // The segment carries the sequence number that is due next, so it would be accepted by
         // position. A reset without ACK must be ignored, and the stream goes on to the end.
         out.push_back(Dma(Bare(f[0], SeqOf(f[2]), TCP_FLAG_RST)));
         for (size_t i = 2; i < f.size(); ++i) out.push_back(Dma(f[i]));
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {},
     true,
     nullptr},
    {"reset: RST+ACK between frames",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         std::vector<Bytes> out = AsDma(f, {0, 1});
         // Here the reset does close the session. The remaining frames start in the middle of
         // message 5, so none of them can tie the connection again and decoding stops at message
         // 4.
         out.push_back(Dma(vexosim::MakeRstAck(c.ep, SeqOf(f[2]))));
         for (size_t i = 2; i < f.size(); ++i) out.push_back(Dma(f[i]));
         return out;
     },
     [](const Capture& c) { return c.Through(2 * 1460); },
     {{"rst msg, Session closed dstport:50000", 1}},
     false,
     [](const CVexoShfeMdApiImpl& api, const Capture&) { ExpectSnapshotStateCleared(api, false); }},
    {"event: a DMA_EVENT between frames",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Bytes> out = AsDma(c.Mss(1460));
         // The insertion puts the event between frames 1 and 2, while message 5 is being
         // assembled, and the reassembly must not notice it.
         out.insert(out.begin() + 2, EventMsg(1, 2, 3, 4));
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {{"invalide DMA Data Type[0]", 1},
      {"channel0 receive DMA_EVENT event_data0[1] event_data1[2] event_data2[3] event_data3[4] "
       "event_data4[5] "
       "event_data5[6]",
       1}},
     false,
     nullptr},
    {"truncated: the message ends inside the TCP header, the good frame follows",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         // 14 + 20 + 10 = 44 bytes, ten short of the end of the TCP header at 54.
         Frame cut(f[1].begin(), f[1].begin() + kEth + 20 + 10);
         std::vector<Bytes> out = AsDma(f);
         // The cut copy goes in front of the good frame 1. Since all messages are still decoded,
         // the refused copy cannot have moved the expected sequence number.
         out.insert(out.begin() + 1, Dma(cut));
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {{"frame of 44 bytes ends inside its TCP header", 1}},
     false,
     nullptr},
    {"truncated: IPv4 total length beyond the message, the good frame follows",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         // The copy is 154 bytes long, but its IPv4 header still announces 1500, that is 40 bytes
         // of headers and 1460 of payload.
         Frame cut(f[1].begin(), f[1].begin() + kEth + 40 + 100);
         std::vector<Bytes> out = AsDma(f);
         out.insert(out.begin() + 1, Dma(cut));
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {{"IPv4 total length 1500 does not fit", 1}},
     false,
     nullptr},
    {"malformed: TCP data offset beyond the message, the good frame follows",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         Frame bad(f[1].begin(), f[1].begin() + kEth + 40 + 20);
         // The upper four bits of this byte count words: 15 * 4 = 60 bytes of TCP header, while
         // the shortened frame has 40 bytes left after the IPv4 header.
         bad[kEth + 20 + 12] = 0xF0;
         std::vector<Bytes> out = AsDma(f);
         out.insert(out.begin() + 1, Dma(bad));
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {{"TCP data offset 60 does not fit", 1}},
     false,
     nullptr},
    {"malformed: IPv4 header length below five words, the good frame follows",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         Frame bad = f[1];
         // The low four bits now say four words, 16 bytes, below the 20-byte minimum. The version
         // in the high four bits is still 4.
         bad[kEth] = 0x44;
         std::vector<Bytes> out = AsDma(f);
         out.insert(out.begin() + 1, Dma(bad));
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {{"IPv4 header length 16 does not fit", 1}},
     false,
     nullptr},
    {"oversized: a 2100-byte DMA message, the good frame follows",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         std::vector<Frame> f = c.Mss(1460);
         Frame big = f[1];
         // 2088 bytes of frame and the 12-byte envelope make the message 2100 bytes. The added
         // zeros lie behind the IPv4 total length, so the size of the message is what gets it
         // refused.
         big.resize(2100 - 12, 0);
         std::vector<Bytes> out = AsDma(f);
         out.insert(out.begin() + 1, Dma(big));
         return out;
     },
     [](const Capture& c) { return c.All(); },
     {{"DMA message of 2100 bytes exceeds the 2048-byte limit", 1}},
     false,
     nullptr},
    {"oversized: an early frame longer than a cache node",
     100,
     MDQP_FLAG_MORE,
     [](const Capture& c) {
         // Frame 2 has a full payload of 1900 bytes, 1954 with its headers. It arrives early and
         // would have to be cached, but a node takes 1600.
         return AsDma(c.Mss(1900), {0, 2});
     },
     [](const Capture& c) { return c.Through(1900); },
     {{"frame of 1954 bytes does not fit the 1600-byte cache node", 1}},
     false,
     [](const CVexoShfeMdApiImpl& api, const Capture&) {
         // A frame that could not be stored must not leave the session marked as having a gap.
         EXPECT_EQ(0, api.m_sessions[kCardPort].lost_flag);
     }},
};

// Each case gets a new capture and a new API object, so a row can be added, removed or moved
// without touching the others. A failed EXPECT does not end the loop, and the trace names the row.
TEST_P(SnapshotTcpTest, ReassemblesEachMutationOfTheCapture) {
    for (const Case& tc : kCases) {
        SCOPED_TRACE(tc.name);
        const Capture capture(GetParam(), tc.firstSize, tc.firstFlag);
        Api api = MakeApi(0x01);
        // Clearing after MakeApi leaves out register accesses from creating the object as well as
        // those of the previous case.
        m_card->ClearAccesses();
        std::string log;
        {
            // The capture has its own scope, so it ends before the checks run; the text is copied
            // out first because the checks need it.
            LogCapture logCapture;
            Feed(*api, tc.feed(capture));
            log = logCapture.Text();
        }
        EXPECT_EQ(tc.decoded(capture), Decoded(*m_card));
        for (const Lines& l : tc.lines) EXPECT_EQ(l.times, vexotest::CountLines(log, l.text)) << l.text;
        if (tc.quiet) {
            EXPECT_EQ(0, vexotest::CountLines(log, "[W]")) << log;
            EXPECT_EQ(0, vexotest::CountLines(log, "[E]")) << log;
        }
        if (tc.check) tc.check(*api, capture);
    }
}

// 0 is also what next_expt_seq holds in a cleared session, so that run shows the two are not
// confused. 0xFFFFFFFF wraps after one byte and 0xFFFFFFF5 after 11, both within the first
// message; 0xFFFFF800 wraps after 2048 bytes, inside the second 1460-byte frame.
INSTANTIATE_TEST_SUITE_P(InitialSequenceNumbers, SnapshotTcpTest,
                         // The last one wraps in the middle of the capture, between cached segments.
                         ::testing::Values(0u, 1u, 0xFFFFFFFFu, 0xFFFFFFF5u, 0xFFFFF800u));

// ---- single behaviours ------------------------------------------------------------

class SnapshotHandlerTest : public SnapshotTcpTest {};

// The smallest useful start of a stream: it carries the snapshot field that names the topic, and
// MDQP_FLAG_MORE keeps the connection tied afterwards.
Bytes FirstMessage(int16_t topic) { return Msg(MDQP_FLAG_MORE).Snap(topic, 7).PacketNo(1).PadTo(100).Done(); }
// A message with a packet number and no snapshot field. Its purpose is to show up in Decoded, or
// to be missing there.
Bytes Filler(int32_t packetNo, size_t size) {
    return Msg(MDQP_FLAG_MORE).PacketNo(packetNo).PadTo(size).Done();
}

// For the odd vector, the sum ddf2 plus 0100 is def2 and its complement 210d, stored as 21 0d and
// read back on a little-endian host as 0x0d21. Forty bytes of 0xFF sum to 0x13FFEC, which folds to
// 0xFFFF and complements to zero.
TEST_F(SnapshotHandlerTest, ComputesTheInternetChecksumInTheDataByteOrder) {
    struct Vector {
        const char* name;
        Bytes data;
        uint16_t expected;  // as the sum's two bytes lie in memory, read in host order
    };
    const Vector vectors[] = {
        // RFC 1071's example: the sum ddf2 complements to 220d, stored as 22 0d.
        {"RFC 1071 example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x0d22},
        {"odd length: the last byte pairs with a zero",
         {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01},
         0x0d21},
        {"carries fold back more than once", Bytes(40, 0xFF), 0x0000},
        {"all zero", Bytes(6, 0), 0xFFFF},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        Bytes copy = v.data;
        EXPECT_EQ(v.expected,
                  CVexoShfeMdApiImpl::TcpCheckSum(copy.data(), static_cast<int32_t>(copy.size())));
    }
}

// The checksum the handler accepts is the one TcpCheckSum gives over the
// pseudo-header and the segment assembled in one buffer.
TEST_F(SnapshotHandlerTest, AcceptsExactlyTheChecksumOfThePseudoHeaderAndSegment) {
    const Capture c(0xFFFFFFF5u, 100, MDQP_FLAG_MORE);
    // Payloads of 1, 7 and 303 bytes make the segment length odd, so the rule for the last byte is
    // covered together with the pseudo-header.
    for (const Frame& f : c.Cut({100, 1, 7, 303, 1460})) {
        const uint8_t* ip = f.data() + kEth;
        const uint32_t segLen = Be16(ip + 2) - 20u;
        // The longest segment is 20 + 1460 bytes, 1492 with the pseudo-header, so the buffer
        // suffices. Byte 8 is left at its initial zero.
        uint8_t buf[2048] = {};
        memcpy(buf, ip + 12, 8);
        buf[9] = ip[9];
        buf[10] = static_cast<uint8_t>(segLen >> 8);
        buf[11] = static_cast<uint8_t>(segLen);
        memcpy(buf + 12, ip + 20, segLen);
        // The carried value is copied in memory order, the same form in which TcpCheckSum returns
        // its result, so no byte swap is needed. It must be read before the field is zeroed.
        uint16_t carried;
        memcpy(&carried, buf + 12 + 16, 2);
        buf[12 + 16] = buf[12 + 17] = 0;
        EXPECT_EQ(carried, CVexoShfeMdApiImpl::TcpCheckSum(buf, static_cast<int32_t>(segLen + 12)));
    }
}

TEST_F(SnapshotHandlerTest, TiesAConnectionOnlyToAConfiguredEnabledUnfinishedFeed) {
    struct Tie {
        const char* name;
        int16_t topic;
        uint8_t finished;
        int init;
        uint16_t port;
        int invalidTopicLines;
    };
    const Tie ties[] = {
        {"shfe2ps topic, enabled and pending", kTopic, 0x00, 1, kCardPort, 0},
        {"a topic no feed is configured with", 999, 0x00, 0, 0, 1},
        {"ine2ps topic, feed not enabled", 5000, 0x00, 0, 0, 0},
        {"shfe2ps topic, feed finished already", kTopic, 0x01, 0, 0, 0},
    };
    for (const Tie& t : ties) {
        SCOPED_TRACE(t.name);
        // shfe4ps stays pending, so that no case completes the snapshot.
        Api api = MakeApi(0x03);
        api->m_finishedMask.enabled_mask = t.finished;
        // Just frame 0 is fed, and its message has the MORE flag, so a connection that gets tied
        // is still tied when the checks run.
        const Capture c(1u, {FirstMessage(t.topic), Filler(2, 100)});
        LogCapture log;
        Feed(*api, AsDma(c.Cut({100}), {0}));
        EXPECT_EQ(t.init, api->m_sessions[kCardPort].init);
        EXPECT_EQ(t.port, api->m_u50DstPort.port_shfe_2ps);
        EXPECT_EQ(t.invalidTopicLines, vexotest::CountLines(log.Text(), "invalide topic id[999]"));
    }
}

// A later message in the first segment may hold bytes that read as a
// snapshot field; only the first message's fields tie the connection.
TEST_F(SnapshotHandlerTest, TakesTheSnapshotFieldFromTheFirstMessageOnly) {
    // Stepping through the second message as if it were one field lands on
    // its last four bytes: they read as a snapshot field header, and the
    // third message's header as a topic no feed has.
    Bytes tail(80, 0);
    tail[76] = 0x01;
    tail[77] = 0x10;
    tail[78] = 6;
    Msg second(MDQP_FLAG_MORE);
    second.PacketNo(2).Field(0x0031, tail);
    Api api = MakeApi(0x01);
    const Capture c(5u, {FirstMessage(kTopic), second.Done(), Filler(3, 100)});
    LogCapture log;
    // All three messages travel in one segment, because the search for the snapshot field runs
    // over the first payload.
    Feed(*api, AsDma(c.Cut({c.stream.size()}), {0}));
    EXPECT_EQ(0, vexotest::CountLines(log.Text(), "invalide topic id"));
    EXPECT_EQ(1, api->m_sessions[kCardPort].init);
    // The three numbers show that the segment was parsed at its true message borders.
    EXPECT_EQ(std::vector<int32_t>({1, 2, 3}), Decoded(*m_card));
}

TEST_F(SnapshotHandlerTest, DropsSegmentsFromAnotherAddressOnABoundConnection) {
    Api api = MakeApi(0x01);
    const Capture c(7u, {FirstMessage(kTopic), Filler(2, 100), Filler(3, 100)});
    std::vector<Frame> f = c.Cut({100, 100});
    Frame other = f[1];
    other[kEth + 12] ^= 0x01;  // another server
    // With a valid checksum the changed address is the one thing that can get the segment refused.
    // Port and sequence number are those of the genuine frame 1.
    FixTcpChecksum(other);
    Feed(*api, {Dma(f[0]), Dma(other)});
    EXPECT_EQ(std::vector<int32_t>({1}), Decoded(*m_card));
    Feed(*api, {Dma(f[1]), Dma(f[2])});
    // The record was not cleared, so packet 1 is listed again. The genuine frame 1 is still
    // accepted, which shows that the foreign one did not use up its sequence number.
    EXPECT_EQ(std::vector<int32_t>({1, 2, 3}), Decoded(*m_card));
}

// A message longer than the fragment content limit ends the connection's
// reassembly, whether the crossing segment is live or replayed from the cache.
TEST_F(SnapshotHandlerTest, AbandonsAConnectionWhoseFragmentOutgrowsItsLimit) {
    Bytes huge = Msg(MDQP_FLAG_MORE).PacketNo(2).PadTo(1000).Done();
    const uint16_t lying = 0xFFFF;  // 65543 bytes in all: more than a fragment may hold
    // Bytes 2 and 3 of the header hold the message length. The real message is much shorter, and
    // the zeros appended below supply the bytes it claims.
    memcpy(&huge[2], &lying, 2);
    Bytes stream = FirstMessage(kTopic);
    stream.insert(stream.end(), huge.begin(), huge.end());
    stream.resize(100 + 66000, 0);
    const Capture c(0xFFFFFFFFu, {stream});
    // After frame 43 the fragment holds 44 * 1460 - 100 = 64140 bytes; frame 44 would bring it to
    // the full 65543.
    const std::vector<Frame> f = c.Mss(1460);  // frame 44 is the first to cross
    struct Order {
        const char* name;
        std::vector<size_t> order;
    };
    const Order orders[] = {
        {"live", Range(0, 45)},
        {"replayed", Join(Range(0, 43), {44, 43})},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.name);
        Api api = MakeApi(0x01);
        LogCapture log;
        Feed(*api, AsDma(f, o.order));
        const tcp_session_t& s = api->m_sessions[kCardPort];
        // One line, and then a session with neither fragment nor cache, whichever path reached the
        // limit.
        EXPECT_EQ(1, vexotest::CountLines(log.Text(), "[_TcpHandler]ignore tcp message!"));
        EXPECT_EQ(0, s.init);
        EXPECT_EQ(0, s.frag_flag);
        EXPECT_EQ(0u, s.frag_buf_offset);
        EXPECT_EQ(nullptr, s.frag_buf);
        EXPECT_EQ(nullptr, s.lost_buf_head);
        EXPECT_EQ(0, s.lost_flag);
    }
}

TEST_F(SnapshotHandlerTest, StopsTheReplayAtACachedSegmentWithoutAHeader) {
    Bytes junk(200, 0x77);
    const Capture c(3u, {FirstMessage(kTopic), Filler(2, 100), junk, Filler(4, 100)});
    const std::vector<Frame> f = c.Cut({100, 100, 200, 100});
    Api api = MakeApi(0x01);
    LogCapture log;
    // The junk segment and the one behind it are cached. Frame 1 delivers message 2 and starts the
    // replay, which meets bytes that are no header and must stop before packet 4.
    Feed(*api, AsDma(f, {0, 2, 3, 1}));
    EXPECT_EQ(1, vexotest::CountLines(log.Text(), "not a mdqp header, check program logic"));
    EXPECT_EQ(std::vector<int32_t>({1, 2}), Decoded(*m_card));
    EXPECT_EQ(1, api->m_sessions[kCardPort].lost_flag) << "the segment behind it stays cached";
}

TEST_F(SnapshotHandlerTest, DropsMessagesTooShortForTheirKindWithALine) {
    struct Short {
        const char* name;
        Bytes msg;
        const char* line;  // nullptr: dropped without a line
    };
    const Capture c(1u, 100, MDQP_FLAG_MORE);
    Frame udp = c.Mss(1460)[0];
    // The protocol byte of the IPv4 header: 17 is UDP.
    udp[kEth + 9] = 17;
    Bytes shortEvent = EventMsg(1, 2, 3, 4);
    shortEvent.resize(20);
    Bytes shortTcp = Dma(c.Mss(1460)[0]);
    // 40 bytes are less than the 12-byte envelope plus 54 bytes of headers. The length inside the
    // envelope keeps its old value; the handler gets the size of the buffer as an argument.
    shortTcp.resize(40);
    const Short cases[] = {
        {"three bytes", {2, 0, 0}, "DMA message of 3 bytes holds no type"},
        {"an event of 20 bytes", shortEvent, "DMA_EVENT message of 20 bytes is shorter than an event"},
        {"a DMA_TCP message of 40 bytes", shortTcp,
         "DMA_TCP message of 40 bytes is too short for its headers"},
        {"a UDP datagram", Dma(udp), nullptr},
    };
    for (const Short& sc : cases) {
        SCOPED_TRACE(sc.name);
        Api api = MakeApi(0x01);
        LogCapture log;
        Feed(*api, {sc.msg});
        const std::string text = log.Text();
        if (sc.line != nullptr) {
            EXPECT_EQ(1, vexotest::CountLines(text, sc.line)) << text;
        } else {
            EXPECT_EQ("", text);
        }
        // None of these messages may open a session, whether or not it was logged.
        EXPECT_EQ(nullptr, api->m_sessions[kCardPort].frag_buf);
    }
}

TEST_F(SnapshotHandlerTest, IgnoresANullMessageOrContext) {
    Api api = MakeApi(0x01);
    LogCapture log;
    const uint8_t byte = 2;
    // Either pointer alone being null must be enough. The other argument is valid in both calls,
    // so each call contributes one line.
    CVexoShfeMdApiImpl::_TcpHandler(nullptr, 10, api.get());
    CVexoShfeMdApiImpl::_TcpHandler(&byte, 1, nullptr);
    EXPECT_EQ(2, vexotest::CountLines(log.Text(), "user_data or lpPacket is nullptr"));
}

TEST_F(SnapshotHandlerTest, CapturesEveryMessageAndGivesAPcapRecordOnlyToThoseWithAFrame) {
    vexotest::TempDir dir;
    // Declared after the temporary directory and therefore destroyed before it, so the test leaves
    // the directory before it goes away.
    vexotest::ScopedChdir cd(dir.path());
    const CWriteShot& shot = CWriteShot::GetInstance();
    // Shot files that may be open from earlier are closed first, so that the new ones are created
    // in the temporary directory.
    shot.CloseShotBinLog();
    shot.CloseShotPcapLog();
    shot.CreateShotBinLog();
    shot.CreateShotPcapLog();
    Api api = MakeApi(0x01);
    api->m_u50ConfigInfo.dma_data_flag = true;
    const Capture c(1u, 100, MDQP_FLAG_MORE);
    const Frame f = c.Mss(1460)[0];
    // Three messages: a frame, a message of 8 bytes that is shorter than the 12-byte envelope, and
    // a 32-byte event.
    Feed(*api, {Dma(f), Bytes{1, 0, 0, 0, 8, 0, 0, 0}, EventMsg(0, 0, 0, 0)});
    shot.CloseShotBinLog();
    shot.CloseShotPcapLog();
    const std::string bin = vexotest::ReadTextFile(shot.BinFileName());
    EXPECT_EQ(4, std::count(bin.begin(), bin.end(), '\n')) << "the header line and one line per message";
    const std::string pcap = vexotest::ReadTextFile(shot.PcapFileName());
    // A pcap file starts with a 24-byte header and puts 16 bytes before each record. The event
    // contributes the 20 bytes that follow its first 12.
    ASSERT_EQ(24u + (16 + f.size()) + (16 + 20), pcap.size()) << "no record for the 8-byte message";
}

// ---- the completion step -----------------------------------------------------------

TEST_F(SnapshotHandlerTest, CompletesOnceOnTheSegmentAfterTheLastFinalMessage) {
    vexotest::VirtualClockScope clock;
    m_card->RecordAccesses(false);
    Api api = MakeApi(0x01);
    api->m_u50ConfigInfo.debug_flag = true;
    // The pause is configured in microseconds and the clock counts nanoseconds, hence the 1000000
    // in the check below.
    api->m_u50ConfigInfo.dma_sleep = 1000;
    const Capture c(0xFFFFFFF5u, 100, MDQP_FLAG_MORE);
    const std::vector<Frame> f = c.Mss(1460);
    LogCapture log;
    Feed(*api, AsDma(f));
    EXPECT_FALSE(api->m_isTcpInitFinished) << "the final message itself does not complete";
    const int64_t before = clock.clock().MonotonicNs();
    // Two more segments in the same poll: the first completes, the second finds it done.
    Feed(*api, {Dma(f[0]), Dma(f[0])});
    const int64_t after = clock.clock().MonotonicNs();
    EXPECT_TRUE(api->m_isTcpInitFinished);
    EXPECT_GE(after - before, 1000000) << "the debug pause";
    const std::string text = log.Text();
    EXPECT_EQ(1, vexotest::CountLines(text, "DMA sleep 1000us"));
    EXPECT_EQ(1, vexotest::CountLines(text, "0x1000: wrote 0x00000000"))
        << "one completion, its write logged";
    EXPECT_EQ(0u, m_card->WrittenReg(GLOBAL_DMA_DIRECT));
    EXPECT_EQ(15, CCommonLog::GetInstance().GetLogLevel()) << "the configured mask is back";
}

TEST_F(SnapshotHandlerTest, RefusesEverySegmentWhenNoFeedIsEnabled) {
    Api api = MakeApi(0x00);
    const Capture c(1u, 100, MDQP_FLAG_MORE);
    LogCapture log;
    Feed(*api, AsDma(c.Mss(1460)));
    // One refusal for each of the five frames, before any session is touched.
    EXPECT_EQ(5, vexotest::CountLines(log.Text(), "both shfe and ine are not subscribed"));
    EXPECT_TRUE(Decoded(*m_card).empty());
    EXPECT_EQ(nullptr, api->m_sessions[kCardPort].frag_buf);
}

TEST_F(SnapshotHandlerTest, DiscardsTheSnapshotWhenThePriceCheckFails) {
    m_card->RecordAccesses(false);
    Api api = MakeApi(0x01);
    const Capture c(1u, 100, MDQP_FLAG_MORE);
    const std::vector<Frame> f = c.Mss(1460);
    // The last message has arrived but completion waits for another segment, and this gap is where
    // the test can still change the decoded table.
    Feed(*api, AsDma(f));
    // A crossed book in the decoded table.
    SInstTableType& row = api->FeedTable(SHFE_2PS)[0];
    strcpy(row.inst_id, "cu2606");
    // The count makes row 0 part of the check.
    api->m_u50InstCount.shfe_inst_cnt_2ps = 1;
    row.upper_limit_price = 11000;
    row.lower_limit_price = 9000;
    // The ask lies below the bid, while both are within the price limits of 9000 and 11000, so the
    // crossing is the error.
    row.ask1_price = 9900;
    row.bid1_price = 10000;
    LogCapture log;
    Feed(*api, {Dma(f[0])});
    EXPECT_EQ(1, vexotest::CountLines(log.Text(), "price check is error, shot cnt is"));
    ExpectSnapshotStateCleared(*api, true);
    EXPECT_TRUE(api->m_setPriceErrorInstId.empty());
}

TEST_F(SnapshotHandlerTest, CleanDataReleasesEveryBufferAndZeroesTheState) {
    Api api = MakeApi(0x01);
    const Capture c(1u, 100, MDQP_FLAG_MORE);
    Feed(*api, AsDma(c.Mss(1460), {0, 2, 3}));  // a fragment open and two segments cached
    ASSERT_NE(nullptr, api->m_sessions[kCardPort].lost_buf_head);
    // Fields that this capture leaves alone are set by hand, so that the checks below can't pass
    // merely because they were zero all along.
    api->m_u50InstCount.ine_inst_cnt_4ps = 9;
    api->m_setPriceErrorInstId.insert("x");
    api->m_isTcpInitFinished = true;
    CVexoShfeMdApiImpl::_Cleandata(*api);
    ExpectSnapshotStateCleared(*api, true);
    EXPECT_TRUE(api->m_setPriceErrorInstId.empty());
    // The whole session must be zero, beyond the fields the shared check looks at.
    EXPECT_TRUE(AllZero(&api->m_sessions[kCardPort], sizeof(tcp_session_t)));
}

// The clears zero only the rows written since the last clear: no writer may
// leave a row the clears miss, on the first clear or on a later one.
TEST_F(SnapshotHandlerTest, NoWrittenRowSurvivesAClear) {
    // The parser finds the feed through the port, so the feed is given a port of its own for the
    // call and released again afterwards. The four feeds get four different ports.
    auto decode = [](CVexoShfeMdApiImpl& api, EMDQPDataType feed, const Bytes& msg) {
        const uint16_t port = static_cast<uint16_t>(kCardPort + feed);
        api.FeedPort(feed) = port;
        Bytes exact = msg;
        CVexoShfeMdApiImpl::_ParseMdqp(reinterpret_cast<mdqp_t*>(exact.data()), port, api);
        api.FeedPort(feed) = 0;
    };
    auto inst = [](int32_t row) {
        inst_info_t b = {};
        strcpy(b.inst_id, "cu2609");
        b.price_tick = 10;
        b.inst_no = row;
        return b;
    };
    auto level = [](int32_t row, char side, double price) {
        price_detail_t b = {};
        b.inst_no = row;
        b.direction = side;
        b.price = price;
        b.volume = 3;
        return b;
    };
    struct Writer {
        const char* name;
        std::function<void(CVexoShfeMdApiImpl&)> write;
    };
    // The writers cover different feeds, both ends of a table and the middle, because a span that
    // is off by one would miss just a first or last row.
    const Writer writers[] = {
        {"the decoder's instrument fields at the first and last rows",
         [&](CVexoShfeMdApiImpl& api) {
             decode(api, SHFE_2PS,
                    Msg()
                        .Body(FIELD_ID_INST_INFO, inst(0))
                        .Body(FIELD_ID_INST_INFO, inst(SHFE_MAX_CNT - 1))
                        .Done());
         }},
        {"a run of levels that moves to a second instrument",
         [&](CVexoShfeMdApiImpl& api) {
             decode(api, INE_4PS,
                    Msg()
                        .Body(FIELD_ID_PRICE_DETAIL, level(5, DIRECTION_BUY, 100))
                        .Body(FIELD_ID_PRICE_DETAIL, level(INE_MAX_CNT - 2, DIRECTION_SELL, 101))
                        .Done());
         }},
        {"deal and order statistics fields",
         [&](CVexoShfeMdApiImpl& api) {
             deal_info_t d = {};
             d.inst_no = 77;
             d.last_price = 12.5;
             d.volume = 9;
             order_statistics_info_t o = {};
             o.inst_no = 78;
             o.bid_volume = 4;
             decode(api, SHFE_4PS,
                    Msg().Body(FIELD_ID_DEAL_INFO, d).Body(FIELD_ID_ORDER_STATISTICS, o).Done());
         }},
        {"the field handlers called one by one",
         [&](CVexoShfeMdApiImpl& api) {
             inst_info_t i = inst(INE_MAX_CNT - 1);
             deal_info_t d = {};
             d.inst_no = 3;
             d.volume = 1;
             price_detail_t l = level(2000, DIRECTION_SELL, 99);
             order_statistics_info_t o = {};
             o.inst_no = 1;
             o.ask_volume = 2;
             CVexoShfeMdApiImpl::_FieldID0101(i, INE_2PS, api);
             CVexoShfeMdApiImpl::_FieldID0102(d, INE_2PS, api);
             // This handler also takes the port and a flag, as it is called outside a message here
             // and has no run of levels to continue.
             CVexoShfeMdApiImpl::_FieldID0103(l, INE_2PS, api, kCardPort, true);
             CVexoShfeMdApiImpl::_FieldID0104(o, INE_2PS, api);
         }},
        {"a caller holding the writable table",
         [](CVexoShfeMdApiImpl& api) {
             // These rows are written without the decoder, so handing out the writable table must
             // itself make the clear cover them.
             api.FeedTable(SHFE_4PS)[SHFE_MAX_CNT / 2].last_price = 1;
             api.FeedTable(INE_4PS)[INE_MAX_CNT - 1].config = 1;
         }},
    };
    struct Clear {
        const char* name;
        std::function<void(CVexoShfeMdApiImpl&)> clear;
    };
    const Clear clears[] = {
        {"_Cleandata", [](CVexoShfeMdApiImpl& api) { CVexoShfeMdApiImpl::_Cleandata(api); }},
        {"a loss event",
         [](CVexoShfeMdApiImpl& api) {
             U50Event ev = {};
             ev.event_data0 = EVENT0_LOST_BITS;
             EXPECT_TRUE(api._CheckLostUdpPktHandler(ev));
         }},
    };
    for (const Clear& c : clears) {
        Api api = MakeApi(0x0F);
        // Rounds after the first start from spans that an earlier clear emptied.
        for (int round = 0; round < 2; ++round) {
            for (const Writer& w : writers) {
                SCOPED_TRACE(std::string(c.name) + " after " + w.name + ", round " + std::to_string(round));
                w.write(*api);
                // Without this check a writer that wrote nothing would make the clear look right.
                ASSERT_FALSE(AllZero(&api->m_u50InstTable, sizeof api->m_u50InstTable)) << "the writer wrote";
                c.clear(*api);
                EXPECT_TRUE(AllZero(&api->m_u50InstTable, sizeof api->m_u50InstTable));
            }
            // Every writer before one clear.
            SCOPED_TRACE(std::string(c.name) + " after every writer, round " + std::to_string(round));
            // With all writers run first, one clear has to cover several rows in each of the
            // tables at once.
            for (const Writer& w : writers) w.write(*api);
            c.clear(*api);
            EXPECT_TRUE(AllZero(&api->m_u50InstTable, sizeof api->m_u50InstTable));
        }
    }
}

// _Cleandata resets every session a segment touched, whether the ports used
// fit its list or not.
TEST_F(SnapshotHandlerTest, NoUsedSessionSurvivesACleandata) {
    // Changes the destination port, which selects the session, and renews the checksum so that the
    // segment is not refused for it.
    auto toPort = [](Frame f, uint16_t port) {
        f[kEth + 20 + 2] = static_cast<uint8_t>(port >> 8);
        f[kEth + 20 + 3] = static_cast<uint8_t>(port);
        FixTcpChecksum(f);
        return f;
    };
    auto used = [](const CVexoShfeMdApiImpl& api) {
        uint32_t n = 0;
        // Goes through the whole session array, so a session left over on an unexpected port is
        // counted too.
        for (const tcp_session_t& s : api.m_sessions) n += AllZero(&s, sizeof s) ? 0 : 1;
        return n;
    };
    const uint32_t slots = CVexoShfeMdApiImpl::USED_SESSION_SLOTS;
    const Capture c(1u, 100, MDQP_FLAG_MORE);
    const std::vector<Frame> f = c.Mss(1460);
    // Port 50000 is used in addition, so slots - 1 gives exactly `slots` sessions, `slots` gives
    // one too many for the list, and 3 * slots goes far past it.
    for (uint32_t ports : {1u, slots - 1, slots, slots + 1, 3 * slots}) {
        SCOPED_TRACE(std::to_string(ports) + " ports");
        Api api = MakeApi(0x01);
        for (int round = 0; round < 2; ++round) {
            // Each port's first segment opens its session; the feed's port also caches one.
            for (uint32_t k = 0; k < ports; ++k) {
                // The highest port is 50000 + 3 * slots and has to stay below 65536, or the cast
                // would wrap onto other sessions.
                const uint16_t port = static_cast<uint16_t>(kCardPort + 1 + k);
                Feed(*api, {Dma(toPort(f[0], port)), Dma(toPort(f[2], port))});
            }
            Feed(*api, AsDma(f, {0, 2, 3}));
            // Confirms that each port really left a session to be cleaned. The second round
            // repeats this to show that the list itself starts afresh after a clean.
            ASSERT_EQ(ports + 1, used(*api));
            CVexoShfeMdApiImpl::_Cleandata(*api);
            EXPECT_EQ(0u, used(*api));
        }
    }
}

// Every committed fuzz regression input and seed, through the harness itself.
TEST_F(SnapshotHandlerTest, ReplaysTheFuzzRegressionInputsAndSeeds) {
    // The log level is process-wide, so it is saved before the harness runs and put back for the
    // tests that follow.
    const int32_t mask = CCommonLog::GetInstance().GetLogLevel();
    int replayed = 0;
    for (const char* dir : {"regressions", "corpus"}) {
        const std::string path = std::string(VEXO_SOURCE_DIR) + "/fuzz/" + dir + "/tcp_handler_fuzz";
        for (const std::string& name : vexotest::ListDir(path)) {
            SCOPED_TRACE(path + "/" + name);
            const std::string text = vexotest::ReadTextFile(path + "/" + name);
            const std::vector<uint8_t> bytes(text.begin(), text.end());
            EXPECT_TRUE(vexofuzz::RunTcpHandlerInput(bytes.data(), bytes.size()))
                << "the two cuts of one stream disagree";
            ++replayed;
        }
    }
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
    // An empty directory would otherwise let the test pass without replaying anything.
    EXPECT_GT(replayed, 0);
}

}  // namespace
