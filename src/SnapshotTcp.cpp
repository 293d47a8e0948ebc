// Snapshot intake, TCP side: the card forwards a copy of every segment of its
// snapshot connections; the host puts each connection's byte stream back in
// order and cuts it into MDQP messages for the decoder. Everything here runs
// inside a DMA poll on the bring-up thread and takes no lock.
#include <cstring>
#include <new>

#include "include/Clock.h"
#include "src/VexoShfeMdApiImpl.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire words are read in host order");

namespace {

const uint32_t ETH_LEN = sizeof(eth_hdr_t);
const uint32_t IP_MIN_LEN = sizeof(ipv4_hdr_t);
const uint32_t TCP_MIN_LEN = sizeof(tcp_hdr_t);
const uint32_t MDQP_HDR_LEN = sizeof(mdqp_t);
// A connection's first payload must be longer than this.
const uint32_t FIRST_PAYLOAD_MIN = 44;
const uint8_t IPPROTO_TCP_NUMBER = 6;

inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
    return static_cast<uint32_t>(LoadBe16(p)) << 16 | LoadBe16(p + 2);
}
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadRaw32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t LoadRaw16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Serial-number order (RFC 1982): a connection whose sequence space wraps
// still compares correctly.
inline int32_t SeqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// RFC 1071 sum of 16-bit words in memory order, eight bytes at a time; the
// grouping does not change a ones' complement sum once folded.
inline uint64_t SumWords(const uint8_t* p, size_t n, uint64_t acc) {
    while (n >= 16) {
        uint64_t a;
        uint64_t b;
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, 8);
        acc += (a & 0xFFFFFFFFu) + (a >> 32) + (b & 0xFFFFFFFFu) + (b >> 32);
        p += 16;
        n -= 16;
    }
    if (n >= 8) {
        uint64_t a;
        memcpy(&a, p, 8);
        acc += (a & 0xFFFFFFFFu) + (a >> 32);
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        acc += LoadRaw32(p);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        acc += LoadRaw16(p);
        p += 2;
        n -= 2;
    }
    if (n != 0) acc += *p;  // the odd byte is the low half of a word whose other byte is zero
    return acc;
}

inline uint16_t FoldComplement(uint64_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// A segment located inside an Ethernet frame. Offsets are from the frame's
// first byte; every one of them has been checked against the frame's length.
struct SegmentView {
    uint32_t saddr;  // as carried (network order)
    uint32_t daddr;
    uint16_t sport;  // host order
    uint16_t dport;
    uint32_t seq;
    uint8_t flags;
    uint8_t protocol;
    uint32_t ipOff;
    uint32_t ipHdrLen;
    uint32_t tcpOff;
    uint32_t segLen;  // TCP header plus payload
    uint32_t payloadOff;
    uint32_t payloadSize;
};

enum class FrameFit {
    Ok,
    TooShort,
    NotTcp,
    BadIpHeaderLength,
    NoTcpHeader,
    BadTcpDataOffset,
    BadTotalLength
};

// First stage: the IPv4 header and the TCP ports, enough to tell whether the
// segment is ours at all.
__attribute__((always_inline)) inline FrameFit LocateHeaders(const uint8_t* frame, uint32_t frameLen,
                                                             SegmentView& v) {
    if (frameLen < ETH_LEN + IP_MIN_LEN) return FrameFit::TooShort;
    const uint8_t* ip = frame + ETH_LEN;
    v.protocol = ip[9];
    if (v.protocol != IPPROTO_TCP_NUMBER) return FrameFit::NotTcp;
    v.ipOff = ETH_LEN;
    v.ipHdrLen = (ip[0] & 0x0Fu) * 4u;
    if (v.ipHdrLen < IP_MIN_LEN || ETH_LEN + v.ipHdrLen > frameLen) return FrameFit::BadIpHeaderLength;
    if (ETH_LEN + v.ipHdrLen + TCP_MIN_LEN > frameLen) return FrameFit::NoTcpHeader;
    v.saddr = LoadRaw32(ip + 12);
    v.daddr = LoadRaw32(ip + 16);
    v.tcpOff = ETH_LEN + v.ipHdrLen;
    const uint8_t* tcp = frame + v.tcpOff;
    v.sport = LoadBe16(tcp);
    v.dport = LoadBe16(tcp + 2);
    v.seq = LoadBe32(tcp + 4);
    v.flags = tcp[13];
    return FrameFit::Ok;
}

// Second stage: the TCP data offset and the IPv4 total length must describe
// a segment that lies inside the frame.
__attribute__((always_inline)) inline FrameFit LocatePayload(const uint8_t* frame, uint32_t frameLen,
                                                             SegmentView& v) {
    const uint8_t* ip = frame + v.ipOff;
    const uint32_t tcpHdrLen = (frame[v.tcpOff + 12] >> 4) * 4u;
    if (tcpHdrLen < TCP_MIN_LEN || v.tcpOff + tcpHdrLen > frameLen) return FrameFit::BadTcpDataOffset;
    const uint32_t totalLen = LoadBe16(ip + 2);
    if (totalLen < v.ipHdrLen + tcpHdrLen || ETH_LEN + totalLen > frameLen) return FrameFit::BadTotalLength;
    v.segLen = totalLen - v.ipHdrLen;
    v.payloadOff = v.tcpOff + tcpHdrLen;
    v.payloadSize = v.segLen - tcpHdrLen;
    return FrameFit::Ok;
}

// Frames in the cache passed both stages when they were cached.
bool LocateCached(const tcp_lost_buf_t& node, SegmentView& v) {
    return LocateHeaders(node.buf, node.len, v) == FrameFit::Ok &&
           LocatePayload(node.buf, node.len, v) == FrameFit::Ok;
}

// The TCP checksum over the pseudo-header and the segment with its checksum
// field taken as zero; equal to TcpCheckSum over the assembled buffer.
uint16_t SegmentChecksum(const uint8_t* frame, const SegmentView& v) {
    // The pseudo-header's three words in memory order, as SumWords would add
    // them: both addresses as carried, then zero, protocol and the segment
    // length big-endian.
    const uint32_t lastWord =
        static_cast<uint32_t>(v.protocol) << 8 | ((v.segLen >> 8) & 0xFFu) << 16 | (v.segLen & 0xFFu) << 24;
    uint64_t acc = static_cast<uint64_t>(v.saddr) + v.daddr + lastWord;
    const uint8_t* tcp = frame + v.tcpOff;
    acc = SumWords(tcp, v.segLen, acc);
    acc -= LoadRaw16(tcp + 16);  // the field is part of the sum above, so this cannot wrap
    return FoldComplement(acc);
}

inline bool IsMdqpHeader(const uint8_t* p) {
    return (p[0] == MDQP_FLAG_LAST || p[0] == MDQP_FLAG_MORE) &&
           static_cast<int8_t>(p[1]) == MDQP_TYPE_SNAPSHOT;
}
inline uint32_t MessageSize(const uint8_t* p) { return LoadLe16(p + 2) + MDQP_HDR_LEN; }

// ---- the cache of out-of-order segments ------------------------------------

void ReleaseCache(tcp_session_t& s) {
    tcp_lost_buf_t* node = s.lost_buf_head;
    while (node != nullptr) {
        tcp_lost_buf_t* next = node->next;
        delete node;
        node = next;
    }
    s.lost_buf_head = nullptr;
    delete[] s.lost_index;
    s.lost_index = nullptr;
    s.lost_index_begin = 0;
    s.lost_index_end = 0;
    s.lost_flag = 0;
    s.lost_buf_size = 0;
}

// Unlinks the first cached node; the caller owns it afterwards. An emptied
// cache starts counting afresh.
tcp_lost_buf_t* TakeCacheHead(tcp_session_t& s) {
    tcp_lost_buf_t* node = s.lost_buf_head;
    s.lost_buf_head = node->next;
    if (s.lost_buf_head != nullptr) s.lost_buf_head->before = nullptr;
    node->next = nullptr;
    ++s.lost_index_begin;
    if (s.lost_buf_head == nullptr) {
        s.lost_index_begin = 0;
        s.lost_index_end = 0;
        s.lost_flag = 0;
        s.lost_buf_size = 0;
    }
    return node;
}

// The end of this connection's reassembly: its next segment starts it afresh.
void AbandonConnection(tcp_session_t& s) {
    s.init = 0;
    s.frag_flag = 0;
    s.frag_buf_offset = 0;
    ReleaseCache(s);
    delete[] s.frag_buf;
    s.frag_buf = nullptr;
}

// Caches a segment that arrived ahead of the next expected byte.
void CacheSegment(CVexoShfeMdApiImpl& api, tcp_session_t& s, const uint8_t* frame, uint32_t frameLen,
                  uint32_t seq) {
    if (frameLen > TCP_LOST_NODE_BUF) {
        LOGW("frame of %u bytes does not fit the %u-byte cache node, segment dropped", frameLen,
             TCP_LOST_NODE_BUF);
        return;
    }
    if (s.lost_flag != 0 && s.lost_buf_size > MAX_LOST_BUF_SIZE - 1) {
        LOGW("break tcp seq detected. expt: %u, Got: %u", s.next_expt_seq, seq);
        CVexoShfeMdApiImpl::_Cleandata(api);
        LOGW("packet loss > 20 msg, free cache, init again.");
        return;
    }
    if (s.lost_index == nullptr) {
        s.lost_index = new (std::nothrow) tcp_lost_slot_t[MAX_LOST_BUF_SIZE];
        if (s.lost_index == nullptr) {
            LOGE("failed to malloc buffer to store tcp_lost_buf_t");
            return;
        }
        s.lost_index_begin = 0;
        s.lost_index_end = 0;
    }
    // First slot whose sequence number is not below the new one.
    uint32_t lo = s.lost_index_begin;
    uint32_t hi = s.lost_index_end;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (SeqDiff(s.lost_index[mid].seq, seq) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The insertion walks from the oldest cached segment and passes every one
    // below the new segment but the last. Such an arrival logs one line, not
    // one per node passed: a gap that segments keep arriving behind would
    // otherwise log a line for every cached node on every arrival.
    const bool passesNodes = lo - s.lost_index_begin >= 2;
    if (lo < s.lost_index_end && s.lost_index[lo].seq == seq) {  // already cached
        if (passesNodes) LOGE("free the cache of packet loss.");
        return;
    }
    if (s.lost_index_end >= MAX_LOST_BUF_SIZE) {
        LOGW("segment cache of dstport %d is full, segment dropped", s.dst_port);
        return;
    }
    tcp_lost_buf_t* node = new (std::nothrow) tcp_lost_buf_t();
    if (node == nullptr) {
        LOGE("failed to malloc buffer to store tcp_lost_buf_t");
        return;
    }
    memcpy(node->buf, frame, frameLen);
    node->len = frameLen;
    if (passesNodes) LOGE("free the cache of packet loss.");
    tcp_lost_buf_t* before = lo > s.lost_index_begin ? s.lost_index[lo - 1].node : nullptr;
    tcp_lost_buf_t* after = lo < s.lost_index_end ? s.lost_index[lo].node : nullptr;
    node->before = before;
    node->next = after;
    if (before != nullptr) {
        before->next = node;
    } else {
        s.lost_buf_head = node;
    }
    if (after != nullptr) after->before = node;
    memmove(&s.lost_index[lo + 1], &s.lost_index[lo], (s.lost_index_end - lo) * sizeof(tcp_lost_slot_t));
    s.lost_index[lo].seq = seq;
    s.lost_index[lo].node = node;
    ++s.lost_index_end;
    s.lost_flag = 1;
    ++s.lost_buf_size;
}

// ---- cutting a byte stream into messages -------------------------------------

enum class Take { Continue, Stop };

// The decoder only reads the message; its signature is not const because
// the field handlers take the bodies as they lie.
inline void Decode(CVexoShfeMdApiImpl& api, const uint8_t* msg, uint16_t dstport) {
    CVexoShfeMdApiImpl::_ParseMdqp(reinterpret_cast<mdqp_t*>(const_cast<uint8_t*>(msg)), dstport, api);
}

// `buf` starts at a message boundary: decodes every whole message in it, in
// order, and keeps an incomplete last one (or a header cut short) in the
// fragment buffer. Only the caller tests the first header.
void TakeMessages(CVexoShfeMdApiImpl& api, tcp_session_t& s, const uint8_t* buf, uint32_t size,
                  uint16_t dstport) {
    uint32_t processed = 0;
    for (;;) {
        const uint32_t left = size - processed;
        if (left == 0) {
            s.frag_flag = 0;
            s.frag_buf_offset = 0;
            return;
        }
        if (left < MDQP_HDR_LEN || MessageSize(buf + processed) > left) {
            memcpy(s.frag_buf, buf + processed, left);
            s.frag_flag = 1;
            s.frag_buf_offset = left;
            return;
        }
        const uint32_t msgSize = MessageSize(buf + processed);
        Decode(api, buf + processed, dstport);
        processed += msgSize;
    }
}

// One payload in stream order. `replayed` marks a payload from the cache,
// whose bad header is logged. Stop ends the handling of the segment.
Take TakeInOrder(CVexoShfeMdApiImpl& api, tcp_session_t& s, const uint8_t* payload, uint32_t size,
                 uint16_t dstport, bool replayed) {
    s.next_expt_seq += size;
    if (s.frag_flag != 0) {
        if (s.frag_buf_offset + size > FRAG_MAX_CONTENT) {
            LOGW("ignore tcp message!");
            AbandonConnection(s);
            return Take::Stop;
        }
        uint32_t used = 0;
        if (s.frag_buf_offset < MDQP_HDR_LEN) {
            const uint32_t n =
                MDQP_HDR_LEN - s.frag_buf_offset < size ? MDQP_HDR_LEN - s.frag_buf_offset : size;
            memcpy(s.frag_buf + s.frag_buf_offset, payload, n);
            s.frag_buf_offset += n;
            used = n;
            if (s.frag_buf_offset < MDQP_HDR_LEN) return Take::Continue;  // the header is still cut short
        }
        if (!IsMdqpHeader(s.frag_buf)) {
            // The bytes stay appended; the fragment never completes.
            memcpy(s.frag_buf + s.frag_buf_offset, payload + used, size - used);
            s.frag_buf_offset += size - used;
            if (replayed) LOGE("not a mdqp header, check program logic");
            return Take::Stop;
        }
        // Only the bytes that complete the message are copied; the rest of the
        // payload is cut where it lies.
        const uint32_t need = MessageSize(s.frag_buf) - s.frag_buf_offset;
        const uint32_t rest = size - used;
        if (rest < need) {
            memcpy(s.frag_buf + s.frag_buf_offset, payload + used, rest);
            s.frag_buf_offset += rest;
            return Take::Continue;
        }
        memcpy(s.frag_buf + s.frag_buf_offset, payload + used, need);
        s.frag_buf_offset += need;
        Decode(api, s.frag_buf, dstport);
        s.frag_flag = 0;
        s.frag_buf_offset = 0;
        TakeMessages(api, s, payload + used + need, rest - need, dstport);
        return Take::Continue;
    }
    // A message boundary. A header that this payload only begins is kept for
    // the next one, as when a header is cut at the end of a payload.
    const bool headerOk = size >= MDQP_HDR_LEN
                              ? IsMdqpHeader(payload)
                              : size > 0 && (payload[0] == MDQP_FLAG_LAST || payload[0] == MDQP_FLAG_MORE) &&
                                    (size < 2 || static_cast<int8_t>(payload[1]) == MDQP_TYPE_SNAPSHOT);
    if (!headerOk) {
        if (replayed) LOGE("not a mdqp header, check program logic");
        return Take::Stop;
    }
    TakeMessages(api, s, payload, size, dstport);
    return Take::Continue;
}

// Consumes the cached segments that the stream has now reached.
void ReplayCache(CVexoShfeMdApiImpl& api, tcp_session_t& s, uint16_t dstport) {
    while (s.lost_buf_head != nullptr) {
        SegmentView v;
        if (!LocateCached(*s.lost_buf_head, v)) {
            delete TakeCacheHead(s);
            continue;
        }
        const int32_t d = SeqDiff(v.seq, s.next_expt_seq);
        if (d > 0) return;  // a gap remains before it
        tcp_lost_buf_t* node = TakeCacheHead(s);
        if (d < 0) {
            delete node;  // its bytes were taken already
            continue;
        }
        const Take t = TakeInOrder(api, s, node->buf + v.payloadOff, v.payloadSize, dstport, true);
        delete node;
        if (t == Take::Stop) return;
    }
}

// The first segment of a connection (the entry is unbound).
void TakeFirstSegment(CVexoShfeMdApiImpl& api, tcp_session_t& s, const SegmentView& v, const uint8_t* frame) {
    const uint16_t dstport = v.dport;
    if (CVexoShfeMdApiImpl::_InitTcpSession(s, dstport) != 0) return;
    s.dst_host = v.daddr;
    s.src_host = v.saddr;
    s.dst_port = dstport;
    s.src_port = v.sport;
    const uint8_t* payload = frame + v.payloadOff;
    const uint32_t size = v.payloadSize;
    if (size <= FIRST_PAYLOAD_MIN || payload[0] != MDQP_FLAG_MORE ||
        static_cast<int8_t>(payload[1]) != MDQP_TYPE_SNAPSHOT) {
        return;
    }
    s.current_seq = v.seq;
    s.next_expt_seq = v.seq + size;

    // The snapshot's identification is a field of its first message: the
    // walk stays inside that message, so bytes of the messages after it are
    // never taken for fields.
    const U50ConfigInfo& cfg = api.m_u50ConfigInfo;
    const uint32_t firstEnd = MessageSize(payload) < size ? MessageSize(payload) : size;
    for (uint32_t off = MDQP_HDR_LEN; off < firstEnd;) {
        if (off + sizeof(field_t) > firstEnd) break;
        const uint16_t fieldId = LoadLe16(payload + off);
        const uint16_t fieldSize = LoadLe16(payload + off + 2);
        if (fieldId == FIELD_ID_SNAP && fieldSize == sizeof(snap_t)) {
            if (off + sizeof(field_t) + sizeof(snap_t) > firstEnd) break;
            snap_t snap;
            memcpy(&snap, payload + off + sizeof(field_t), sizeof snap);
            const int32_t topicId = snap.topic_id;
            LOGD("mdqp packet. TCP dst port: %d", dstport);
            LOGD("topic ID: %d, snap No: %d", topicId, static_cast<int32_t>(snap.snap_no));
            int32_t feed = -1;
            if (topicId == cfg.topicID.ine2ps_topic_id) {
                feed = INE_2PS;
            } else if (topicId == cfg.topicID.shfe2ps_topic_id) {
                feed = SHFE_2PS;
            } else if (topicId == cfg.topicID.ine4ps_topic_id) {
                feed = INE_4PS;
            } else if (topicId == cfg.topicID.shfe4ps_topic_id) {
                feed = SHFE_4PS;
            }
            if (feed < 0) {
                LOGW("invalide topic id[%d]", topicId);
                return;
            }
            const uint8_t bit = FeedBit(feed);
            if ((cfg.enabled_mask.enabled_mask & bit) == 0 || (api.m_finishedMask.enabled_mask & bit) != 0) {
                return;
            }
            api.FeedPort(feed) = dstport;
            s.init = 1;
        }
        off += sizeof(field_t) + fieldSize;
    }
    TakeMessages(api, s, payload, size, dstport);
}

// A segment of a bound connection.
void TakeSegment(CVexoShfeMdApiImpl& api, tcp_session_t& s, const SegmentView& v, const uint8_t* frame,
                 uint32_t frameLen) {
    if (v.daddr != s.dst_host || v.saddr != s.src_host) return;
    const int32_t d = SeqDiff(v.seq, s.next_expt_seq);
    if (d < 0) return;  // taken already
    if (d > 0) {
        // A segment ahead without data fills no gap, and cached it would hold
        // its sequence number: the real segment there would then be dropped as
        // a duplicate and the snapshot would stall.
        if (v.payloadSize != 0) CacheSegment(api, s, frame, frameLen, v.seq);
        return;
    }
    if (TakeInOrder(api, s, frame + v.payloadOff, v.payloadSize, v.dport, false) == Take::Stop) return;
    if (s.lost_flag != 0) ReplayCache(api, s, v.dport);
}

}  // namespace

void CVexoShfeMdApiImpl::_TcpHandler(const unsigned char* lpPacket, unsigned int length, void* user_data) {
    VEXO_LOG_OPERATION("_TcpHandler");
    if (lpPacket == nullptr || user_data == nullptr) {
        LOGD("user_data or lpPacket is nullptr");
        return;
    }
    CVexoShfeMdApiImpl& api = *static_cast<CVexoShfeMdApiImpl*>(user_data);

    // Every message handed over is captured, whatever becomes of it below.
    if (api.m_u50ConfigInfo.dma_data_flag) {
        api.m_writeDmaShot.WriteShotBinLog(lpPacket, length);
        if (length >= DMA_TCP_FRAME_OFFSET) {
            api.m_writeDmaShot.WriteShotPcapLog(lpPacket + DMA_TCP_FRAME_OFFSET,
                                                length - DMA_TCP_FRAME_OFFSET);
        }
    }
    if (length > TCP_WORK_BUF_SIZE) {
        LOGW("DMA message of %u bytes exceeds the %u-byte limit, dropped", length, TCP_WORK_BUF_SIZE);
        return;
    }
    // The message is read where it lies, never past `length`: the stream
    // leaves it untouched until this handler returns, and a copy would be
    // one more pass over every frame. Only the bytes of messages that span
    // segments are copied, once, into the fragment buffer.
    if (length < sizeof(uint32_t)) {
        LOGW("DMA message of %u bytes holds no type, dropped", length);
        return;
    }
    const uint32_t dmaType = LoadRaw32(lpPacket);
    if (dmaType != DMA_TCP) {
        LOGW("invalide DMA Data Type[%u]", dmaType);
        if (dmaType == DMA_EVENT) {
            if (length < sizeof(U50Event)) {
                LOGW("DMA_EVENT message of %u bytes is shorter than an event, dropped", length);
                return;
            }
            U50Event ev;
            memcpy(&ev, lpPacket, sizeof ev);
            LOGW(
                "channel%d receive DMA_EVENT event_data0[%u] event_data1[%u] event_data2[%u] event_data3[%u] "
                "event_data4[%u] event_data5[%u]",
                api.m_u50ConfigInfo.channel_id, ev.event_data0, ev.event_data1, ev.event_data2,
                ev.event_data3, ev.event_data4, ev.event_data5);
        }
        return;
    }

    if (length < DMA_TCP_FRAME_OFFSET + ETH_LEN + IP_MIN_LEN) {
        LOGW("DMA_TCP message of %u bytes is too short for its headers, dropped", length);
        return;
    }
    const uint8_t* frame = lpPacket + DMA_TCP_FRAME_OFFSET;
    const uint32_t frameLen = length - DMA_TCP_FRAME_OFFSET;
    SegmentView v;
    switch (LocateHeaders(frame, frameLen, v)) {
        case FrameFit::Ok:
            break;
        case FrameFit::NotTcp:
            return;
        case FrameFit::NoTcpHeader:
            LOGW("frame of %u bytes ends inside its TCP header, dropped", frameLen);
            return;
        default:
            LOGW("IPv4 header length %u does not fit the frame of %u bytes, dropped",
                 (frame[ETH_LEN] & 0x0Fu) * 4u, frameLen);
            return;
    }
    const U50SnapTcpPort& ports = api.m_u50ConfigInfo.snapTcpPort;
    if (v.sport != ports.shfe2ps_snap_port && v.sport != ports.shfe4ps_snap_port &&
        v.sport != ports.ine2ps_snap_port && v.sport != ports.ine4ps_snap_port) {
        return;
    }
    switch (LocatePayload(frame, frameLen, v)) {
        case FrameFit::Ok:
            break;
        case FrameFit::BadTcpDataOffset:
            LOGW("TCP data offset %u does not fit the frame of %u bytes, dropped",
                 (frame[v.tcpOff + 12] >> 4) * 4u, frameLen);
            return;
        default:
            LOGW("IPv4 total length %u does not fit the frame of %u bytes, dropped",
                 static_cast<uint32_t>(LoadBe16(frame + ETH_LEN + 2)), frameLen);
            return;
    }
    if (v.segLen > TCP_MAX_SEGMENT_LEN) {
        LOGE("TcpCheckSum false");
        return;
    }
    const uint16_t computed = SegmentChecksum(frame, v);
    const uint16_t carried = LoadRaw16(frame + v.tcpOff + 16);
    if (computed != carried) {
        LOGE("TcpCheckSum false, tcp_hdr->check is 0x%x, tcpchecksum is 0x%x", carried, computed);
        return;
    }

    // Once the snapshot is complete, later segments of the same poll leave the
    // tables and the card alone.
    if (!api.m_isTcpInitFinished && !_SnapshotCompletionStep(api)) return;

    if ((v.flags & (TCP_FLAG_RST | TCP_FLAG_ACK)) == (TCP_FLAG_RST | TCP_FLAG_ACK)) {
        // Once every enabled feed's snapshot is complete (the step above has
        // just written the tables), a server closing its connection by a
        // reset takes nothing away: only that connection ends.
        if (api.m_isTcpInitFinished) {
            ResetSession(api.m_sessions[v.dport]);
        } else {
            _Cleandata(api);
        }
        LOGW("rst msg, Session closed dstport:%d", v.dport);
        return;
    }

    api.NoteSessionUsed(v.dport);
    tcp_session_t& s = api.m_sessions[v.dport];
    if (s.init == 0) {
        TakeFirstSegment(api, s, v, frame);
    } else {
        TakeSegment(api, s, v, frame, frameLen);
    }
    // A clear inside the step forgets the port, and the step may write the
    // session after it.
    api.NoteSessionUsed(v.dport);
}

int32_t CVexoShfeMdApiImpl::_InitTcpSession(tcp_session_t& refSession, int32_t dstPort) {
    VEXO_LOG_OPERATION("_InitTcpSession");
    if (refSession.frag_buf == nullptr) {
        refSession.frag_buf = new (std::nothrow) uint8_t[FRAG_BUF_SIZE];
        if (refSession.frag_buf == nullptr) {
            LOGE("failed to allocate memcory for fragment memory.");
            return -1;
        }
        memset(refSession.frag_buf, 0, FRAG_BUF_SIZE);
        LOGD(" dstPort:%d frag_buf:%p", dstPort, static_cast<void*>(refSession.frag_buf));
    }
    // A new connection on the port inherits nothing of an earlier one: its
    // cached segments belong to another sequence space and would be replayed
    // into this stream.
    ReleaseCache(refSession);
    refSession.frag_flag = 0;
    refSession.lost_buf_size = 0;
    refSession.frag_buf_offset = 0;
    return 0;
}

uint16_t CVexoShfeMdApiImpl::TcpCheckSum(void* buffer, int32_t length) {
    if (buffer == nullptr || length <= 0) return 0xFFFF;
    return FoldComplement(SumWords(static_cast<const uint8_t*>(buffer), static_cast<size_t>(length), 0));
}

void CVexoShfeMdApiImpl::ResetSession(tcp_session_t& refSession) {
    refSession.src_host = 0;
    refSession.dst_host = 0;
    refSession.src_port = 0;
    refSession.dst_port = 0;
    ReleaseCache(refSession);
    delete[] refSession.frag_buf;
    refSession.frag_buf = nullptr;
    refSession.lost_buf_size = 0;
    refSession.frag_buf_offset = 0;
    refSession.next_expt_seq = 0;
    refSession.current_seq = 0;
    refSession.frag_flag = 0;
    refSession.lost_flag = 0;
    refSession.init = 0;
    refSession.reserved = 0;
}

void CVexoShfeMdApiImpl::NoteSessionUsed(uint16_t port) {
    if (m_usedSessionCount > USED_SESSION_SLOTS) return;  // already past the list: all get reset
    for (uint32_t i = 0; i < m_usedSessionCount; ++i) {
        if (m_usedSessions[i] == port) return;
    }
    if (m_usedSessionCount < USED_SESSION_SLOTS) m_usedSessions[m_usedSessionCount] = port;
    ++m_usedSessionCount;
}

void CVexoShfeMdApiImpl::NoteAllRowsWritten() {
    for (int32_t f = 0; f < FEED_COUNT; ++f) m_writtenRows[f] = {0, FeedRows(f)};
}

void CVexoShfeMdApiImpl::ClearInstTables() {
    for (int32_t f = 0; f < FEED_COUNT; ++f) {
        RowSpan& span = m_writtenRows[f];
        const int32_t rows = FeedRows(f);
        const int32_t begin = span.begin > 0 ? span.begin : 0;
        const int32_t end = span.end < rows ? span.end : rows;
        if (end > begin) {
            const SInstTableType* table = static_cast<const CVexoShfeMdApiImpl*>(this)->FeedTable(f);
            memset(const_cast<SInstTableType*>(table + begin), 0,
                   static_cast<size_t>(end - begin) * sizeof(SInstTableType));
        }
        span = {INT32_MAX, 0};
    }
}

void CVexoShfeMdApiImpl::_Cleandata(CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    // Only the sessions the handler took a segment for can differ from the
    // reset state; when more were used than the list holds, all are reset.
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    if (api.m_usedSessionCount > USED_SESSION_SLOTS) {
        for (int32_t i = 0; i < MAX_SESSION_CNT; ++i) ResetSession(api.m_sessions[i]);
    } else {
        for (uint32_t i = 0; i < api.m_usedSessionCount; ++i)
            ResetSession(api.m_sessions[api.m_usedSessions[i]]);
    }
    api.m_usedSessionCount = 0;
    refShfeMdApiImpl.m_finishedMask.enabled_mask = 0;
    refShfeMdApiImpl.ClearInstTables();
    memset(static_cast<void*>(&refShfeMdApiImpl.m_u50DstPort), 0, sizeof(refShfeMdApiImpl.m_u50DstPort));
    memset(static_cast<void*>(&refShfeMdApiImpl.m_u50InstCount), 0, sizeof(refShfeMdApiImpl.m_u50InstCount));
    refShfeMdApiImpl.m_setPriceErrorInstId.clear();
    refShfeMdApiImpl.m_isTcpInitFinished = false;
}

bool CVexoShfeMdApiImpl::_SnapshotCompletionStep(CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    // A step of the snapshot handler, whoever runs it: its lines say so.
    VEXO_LOG_OPERATION("_TcpHandler");
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    const U50ConfigInfo& cfg = api.m_u50ConfigInfo;
    const uint8_t enabled = cfg.enabled_mask.enabled_mask;
    if (enabled == 0) {
        LOGE("both shfe and ine are not subscribed");
        return false;
    }
    if (enabled != api.m_finishedMask.enabled_mask) return true;

    if (ShfePriceCheck(api) != 0) {
        _Cleandata(api);
        LOGW("price check is error, shot cnt is %d.", api.m_writeDmaShot.GetBinShotCnt());
        return false;
    }
    api.m_isTcpInitFinished = true;
    if (cfg.debug_flag) {
        (void)api._SleepUnlessStopped(cfg.dma_sleep);
        LOGW("DMA sleep %dus", static_cast<int32_t>(cfg.dma_sleep));
    }
    // The wider mask makes the register write's own log line appear whatever
    // the configured level.
    CCommonLog& log = CCommonLog::GetInstance();
    log.SetLogLevel(static_cast<ELOGLEVEL>(31));
    (void)api._WriteCardRegister(GLOBAL_DMA_DIRECT, 0);
    log.SetLogLevel(cfg.log_level);

    const U50InstCount& cnt = api.m_u50InstCount;
    U50InstTable& t = api.m_writableInstTable;
    (void)api._WriteContractTable(t.shfe2psInstTable, (enabled & 0x01) != 0, SHFE_2PS_WRITE_ADDR,
                                  SHFE_2PS_WRITE_DATA, static_cast<int32_t>(cnt.shfe_inst_cnt_2ps),
                                  SHFE_MAX_CNT);
    (void)api._WriteContractTable(t.shfe4psInstTable, (enabled & 0x02) != 0, SHFE_4PS_WRITE_ADDR,
                                  SHFE_4PS_WRITE_DATA, static_cast<int32_t>(cnt.shfe_inst_cnt_4ps),
                                  SHFE_MAX_CNT);
    (void)api._WriteContractTable(t.ine2psInstTable, (enabled & 0x04) != 0, INE_2PS_WRITE_ADDR,
                                  INE_2PS_WRITE_DATA, static_cast<int32_t>(cnt.ine_inst_cnt_2ps),
                                  INE_MAX_CNT);
    (void)api._WriteContractTable(t.ine4psInstTable, (enabled & 0x08) != 0, INE_4PS_WRITE_ADDR,
                                  INE_4PS_WRITE_DATA, static_cast<int32_t>(cnt.ine_inst_cnt_4ps),
                                  INE_MAX_CNT);
    return true;
}
