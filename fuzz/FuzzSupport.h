// Shared by the snapshot-intake fuzz harnesses and the tests that replay
// their regression inputs: API objects kept across inputs and reset cheaply,
// frames built with correct checksums, and DMA envelopes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "src/VexoShfeMdApiImpl.h"

namespace vexofuzz {

using Bytes = std::vector<uint8_t>;

// The harness's own helpers (frame building, checksums, reference models):
// their branches are no coverage the fuzzer should chase, and tracing every
// compare in them costs more than their work. Sanitizers still check them.
#if defined(__clang__)
#define VEXO_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define VEXO_FUZZ_UNTRACED
#endif

// The connection the harness-built segments run on.
const uint32_t SERVER_IP = 0x0A000001;  // host order
const uint32_t CARD_IP = 0x0A000064;
const uint16_t SNAP_PORT_2PS = 33022;
const uint16_t SNAP_PORT_4PS = 22000;
const uint16_t CARD_PORT = 50000;
const int16_t TOPIC[FEED_COUNT] = {1000, 1101, 5000, 5101};

VEXO_FUZZ_UNTRACED inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
VEXO_FUZZ_UNTRACED inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}
VEXO_FUZZ_UNTRACED inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// RFC 1071 over big-endian words, written apart from the library's.
VEXO_FUZZ_UNTRACED inline uint32_t SumBe(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    return sum;
}

// Sets the TCP checksum of an Ethernet/IPv4/TCP frame whose lengths fit it;
// frames that do not fit are left alone.
VEXO_FUZZ_UNTRACED inline void FixTcpChecksum(uint8_t* f, size_t size) {
    if (size < 14 + 20) return;
    uint8_t* ip = f + 14;
    const uint32_t ihl = (ip[0] & 0x0Fu) * 4u;
    const uint32_t total = Get16(ip + 2);
    if (ihl < 20 || total < ihl + 20 || 14 + total > size) return;
    const uint32_t segLen = total - ihl;
    uint8_t* tcp = ip + ihl;
    tcp[16] = tcp[17] = 0;
    uint8_t pseudo[12];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = ip[9];
    Put16(pseudo + 10, static_cast<uint16_t>(segLen));
    uint32_t sum = SumBe(tcp, segLen, SumBe(pseudo, 12, 0));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    Put16(tcp + 16, static_cast<uint16_t>(~sum));
}
inline void FixTcpChecksum(Bytes& f) { FixTcpChecksum(f.data(), f.size()); }

// The size of the frame BuildFrame makes for `len` payload bytes.
inline size_t FrameSize(size_t len) { return 14 + 40 + len < 60 ? 60 : 14 + 40 + len; }

// A segment from the snapshot server to the card, with correct checksums,
// written over FrameSize(len) zero bytes.
VEXO_FUZZ_UNTRACED inline void WriteFrame(uint8_t* f, uint16_t serverPort, uint16_t cardPort, uint32_t seq,
                                          uint8_t flags, const uint8_t* payload, size_t len) {
    Put16(&f[12], 0x0800);
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(40 + len));
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, SERVER_IP);
    Put32(ip + 16, CARD_IP);
    uint8_t* tcp = ip + 20;
    Put16(tcp, serverPort);
    Put16(tcp + 2, cardPort);
    Put32(tcp + 4, seq);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    Put16(tcp + 14, 65535);
    if (len != 0) memcpy(tcp + 20, payload, len);
    FixTcpChecksum(f, FrameSize(len));
}

inline Bytes BuildFrame(uint16_t serverPort, uint16_t cardPort, uint32_t seq, uint8_t flags,
                        const uint8_t* payload, size_t len) {
    Bytes f(FrameSize(len), 0);
    WriteFrame(f.data(), serverPort, cardPort, seq, flags, payload, len);
    return f;
}

VEXO_FUZZ_UNTRACED inline void WriteDmaHeader(uint8_t* m, size_t size) {
    const uint32_t type = DMA_TCP;
    const uint32_t len = static_cast<uint32_t>(size);
    memcpy(&m[0], &type, 4);
    memcpy(&m[4], &len, 4);
}

inline Bytes Dma(const Bytes& frame) {
    Bytes m(12 + frame.size(), 0);
    WriteDmaHeader(m.data(), m.size());
    if (!frame.empty()) memcpy(&m[12], frame.data(), frame.size());
    return m;
}

// Hands one message to the handler from a heap buffer of exactly its size.
inline void Handle(CVexoShfeMdApiImpl& api, const Bytes& msg) {
    uint8_t* exact = static_cast<uint8_t*>(malloc(msg.empty() ? 1 : msg.size()));
    if (exact == nullptr) return;
    if (!msg.empty()) memcpy(exact, msg.data(), msg.size());
    CVexoShfeMdApiImpl::_TcpHandler(exact, static_cast<unsigned int>(msg.size()), &api);
    free(exact);
}

// Handle(api, Dma(BuildFrame(...))), built straight into the one heap
// buffer of exactly its size: a stream cut into one-byte segments makes
// thousands of these per input.
VEXO_FUZZ_UNTRACED inline void HandleSegment(CVexoShfeMdApiImpl& api, uint16_t serverPort, uint16_t cardPort,
                                             uint32_t seq, uint8_t flags, const uint8_t* payload,
                                             size_t len) {
    const size_t size = 12 + FrameSize(len);
    uint8_t* exact = static_cast<uint8_t*>(calloc(size, 1));
    if (exact == nullptr) return;
    WriteDmaHeader(exact, size);
    WriteFrame(exact + 12, serverPort, cardPort, seq, flags, payload, len);
    CVexoShfeMdApiImpl::_TcpHandler(exact, static_cast<unsigned int>(size), &api);
    free(exact);
}

// An API object kept for the whole run: creating one per input (14 MB)
// would dominate. Configured as a card with shfe2ps and ine2ps enabled.
inline CVexoShfeMdApiImpl& Object(int which) {
    static CVexoShfeMdApiImpl* objects[3] = {nullptr, nullptr, nullptr};
    if (objects[which] == nullptr) {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
        objects[which] = static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi());
        if (objects[which] == nullptr) abort();
        U50ConfigInfo& cfg = objects[which]->m_u50ConfigInfo;
        cfg.Reset();
        cfg.log_level = static_cast<ELOGLEVEL>(0);
        cfg.enabled_mask.enabled_mask = 0x05;
        cfg.snapTcpPort = {SNAP_PORT_2PS, SNAP_PORT_4PS, SNAP_PORT_2PS, SNAP_PORT_4PS};
        cfg.topicID = {TOPIC[SHFE_2PS], TOPIC[SHFE_4PS], TOPIC[INE_2PS], TOPIC[INE_4PS]};
    }
    return *objects[which];
}

// Instrument numbers of the instrument fields of one message, walked as the
// decoder walks it: the rows the message may have written.
VEXO_FUZZ_UNTRACED inline void RowsNamedBy(const uint8_t* msg, size_t avail, std::set<int32_t>& rows) {
    if (avail < 8) return;
    const uint32_t length = static_cast<uint32_t>(msg[2] | msg[3] << 8);
    const uint32_t end = length + 8;
    if (end > avail) return;
    for (uint32_t off = 8; off < length;) {
        const uint16_t id = static_cast<uint16_t>(msg[off] | msg[off + 1] << 8);
        const uint16_t size = static_cast<uint16_t>(msg[off + 2] | msg[off + 3] << 8);
        if (off + 4 + size > end) return;
        size_t at = 0;
        bool named = true;
        switch (id) {
            case FIELD_ID_INST_INFO:
                at = offsetof(inst_info_t, inst_no);
                break;
            case FIELD_ID_DEAL_INFO:
            case FIELD_ID_PRICE_DETAIL:
            case FIELD_ID_ORDER_STATISTICS:
                at = 0;
                break;
            default:
                named = false;
        }
        if (named && size >= at + 4) {
            int32_t no;
            memcpy(&no, msg + off + 4 + at, 4);
            rows.insert(no);
        }
        off += 4 + size;
    }
}

VEXO_FUZZ_UNTRACED inline bool SameRows(const CVexoShfeMdApiImpl& a, const CVexoShfeMdApiImpl& b,
                                        const std::set<int32_t>& rows) {
    for (int f = 0; f < FEED_COUNT; ++f) {
        const int32_t max = f < 2 ? SHFE_MAX_CNT : INE_MAX_CNT;
        for (int32_t r : rows) {
            if (r < 0 || r >= max) continue;
            if (memcmp(&a.FeedTable(f)[r], &b.FeedTable(f)[r], sizeof(SInstTableType)) != 0) return false;
        }
    }
    return memcmp(&a.m_u50InstCount, &b.m_u50InstCount, sizeof a.m_u50InstCount) == 0 &&
           a.m_finishedMask.enabled_mask == b.m_finishedMask.enabled_mask &&
           a.m_isTcpInitFinished == b.m_isTcpInitFinished &&
           a.m_setPriceErrorInstId == b.m_setPriceErrorInstId;
}

// Returns an object to its start state: the named rows and ports only, and
// now and then everything, in case a row was written that the walk above
// did not foresee.
inline void Reset(CVexoShfeMdApiImpl& api, const std::set<int32_t>& rows, const std::set<uint16_t>& ports,
                  bool everything) {
    if (everything) {
        CVexoShfeMdApiImpl::_Cleandata(api);
        return;
    }
    for (int f = 0; f < FEED_COUNT; ++f) {
        const int32_t max = f < 2 ? SHFE_MAX_CNT : INE_MAX_CNT;
        for (int32_t r : rows) {
            // Zeros written leave the library's written spans true, so the
            // const table serves.
            if (r >= 0 && r < max)
                memset(const_cast<SInstTableType*>(&std::as_const(api).FeedTable(f)[r]), 0,
                       sizeof(SInstTableType));
        }
    }
    for (uint16_t p : ports) CVexoShfeMdApiImpl::ResetSession(api.m_sessions[p]);
    memset(static_cast<void*>(&api.m_u50InstCount), 0, sizeof api.m_u50InstCount);
    memset(static_cast<void*>(&api.m_u50DstPort), 0, sizeof api.m_u50DstPort);
    api.m_finishedMask.enabled_mask = 0;
    api.m_setPriceErrorInstId.clear();
    api.m_isTcpInitFinished = false;
}

}  // namespace vexofuzz
