// The receive path's DMA dispatch under any sequence of messages: quotes,
// events and messages of any other kind, of any length and content, mixed
// with snapshot segments handed to the bring-up's handler. One input is
//
//   mode (1 byte), then records of: kind (1 byte), length (2 bytes,
//   little-endian), `length` bytes
//
// Mode: bit 0 buffer-fetch (else callback), bit 1 channel 3 (else the
// managing channel 0), bit 2 no callback object / no record supplied, bit 3
// the memory-ready notice already seen. Kind, low two bits: 0 the bytes are
// the whole message; 1 a DMA_UDP message, the type word followed by the
// bytes; 2 a DMA_EVENT message likewise; 3 a segment on the snapshot
// connection (4 bytes of sequence offset, 1 of TCP flags, 1 selecting the
// connection, then the payload) in its DMA_TCP envelope. Bit 6 of the kind
// starts a new poll before the message (the quote slot is free again, the
// queue drained); bit 7 hands the message to the bring-up's handler instead.
//
// Every message is handed over from a heap buffer of exactly its size, so
// nothing may read outside it. After each message handed to the dispatch,
// what it did must be what a model of its rules says: a whole quote
// delivered once, byte for byte, to the callback, the caller's record or the
// queue, or counted when it has nowhere to go; a short quote or event
// counted and dropped; an event on the managing channel that reports loss
// clearing the snapshot state, the memory-ready notice taken once, events
// on other channels and other kinds changing nothing.
#pragma once

#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "fuzz/TcpHandlerFuzz.h"

namespace vexofuzz {

class DispatchSpi : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType& quote) override {
        ++calls;
        memcpy(&last, &quote, sizeof last);
    }
    uint64_t calls = 0;
    VexoShfeMdType last;
};

struct DispatchCounts {
    uint64_t shortMsg, noRecord, queueFull, calls;
    uint32_t queued;
    bool hbm2, allInit;
    bool operator==(const DispatchCounts& o) const {
        return shortMsg == o.shortMsg && noRecord == o.noRecord && queueFull == o.queueFull &&
               calls == o.calls && queued == o.queued && hbm2 == o.hbm2 && allInit == o.allInit;
    }
};

inline DispatchCounts CountsOf(const CVexoShfeMdApiImpl& api, const DispatchSpi& spi) {
    return {api.m_droppedShortMsg, api.m_droppedNoRecord,    api.m_droppedQueueFull, spi.calls,
            api.m_quoteQueueCount, api.m_isHBM2InitFinished, api.m_isAllInitFinished};
}

inline bool SnapshotStateCleared(CVexoShfeMdApiImpl& api) {
    for (int f = 0; f < FEED_COUNT; ++f) {
        if (api.FeedPort(f) != 0) return false;
    }
    return api.m_finishedMask.enabled_mask == 0 && !api.m_isTcpInitFinished && !api.m_isHBM2InitFinished;
}

// Hands one message to the receive path's dispatch from a heap buffer of
// exactly its size.
inline void Dispatch(CVexoShfeMdApiImpl& api, const Bytes& msg) {
    uint8_t* exact = static_cast<uint8_t*>(malloc(msg.empty() ? 1 : msg.size()));
    if (exact == nullptr) return;
    if (!msg.empty()) memcpy(exact, msg.data(), msg.size());
    CVexoShfeMdApiImpl::_MdHandler(exact, static_cast<unsigned int>(msg.size()), &api.m_u50UserData);
    free(exact);
}

// The object the harness drives, configured as FuzzSupport's objects are.
inline CVexoShfeMdApiImpl& DispatchObject() {
    static CVexoShfeMdApiImpl* object = nullptr;
    if (object == nullptr) {
        Object(0);  // sets the log mask to nothing
        object = static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi());
        if (object == nullptr) abort();
    }
    return *object;
}

// Which check failed, or nullptr when none did.
inline const char* RunDmaDispatchInput(const uint8_t* data, size_t size) {
    if (size < 1) return nullptr;
    const uint8_t mode = data[0];
    const bool bufferFetch = (mode & 0x01) != 0;
    const bool absent = (mode & 0x04) != 0;

    CVexoShfeMdApiImpl& api = DispatchObject();
    U50ConfigInfo& cfg = api.m_u50ConfigInfo;
    cfg.Reset();
    cfg.log_level = static_cast<ELOGLEVEL>(0);
    cfg.channel_id = (mode & 0x02) != 0 ? 3 : 0;
    cfg.enabled_mask.enabled_mask = 0x05;
    cfg.snapTcpPort = {SNAP_PORT_2PS, SNAP_PORT_4PS, SNAP_PORT_2PS, SNAP_PORT_4PS};
    cfg.topicID = {TOPIC[SHFE_2PS], TOPIC[SHFE_4PS], TOPIC[INE_2PS], TOPIC[INE_4PS]};
    DispatchSpi spi;
    VexoShfeMdType record;
    memset(&record, 0, sizeof record);
    api.m_vexoShfeMdSpiOptional = absent ? CKivOptional<CVexoShfeMdSpi>() : CKivOptional<CVexoShfeMdSpi>(spi);
    api.m_u50UserData.userDataType = bufferFetch ? BUFF_FETCH : CALL_BACK;
    api.m_u50UserData.lpMdApi = &api;
    api.m_u50UserData.lpMdData = bufferFetch && !absent ? &record : nullptr;
    api.m_u50UserData.isQuote = false;
    api.m_isHBM2InitFinished = (mode & 0x08) != 0;
    api.m_isAllInitFinished = true;

    const char* failure = nullptr;
    std::set<uint16_t> ports;
    bool bound = false;
    const std::vector<Record> records = SplitRecords(data + 1, size - 1);
    for (const Record& r : records) {
        Bytes msg;
        switch (r.kind & 0x03) {
            case 0:
                msg.assign(r.data, r.data + r.size);
                break;
            case 1:
            case 2: {
                const uint32_t type = (r.kind & 0x03) == 1 ? DMA_UDP : DMA_EVENT;
                msg.resize(4 + r.size);
                memcpy(&msg[0], &type, 4);
                if (r.size != 0) memcpy(&msg[4], r.data, r.size);
                break;
            }
            default: {
                if (r.size < 6) continue;
                uint32_t offset;
                memcpy(&offset, r.data, 4);
                const uint16_t server = (r.data[5] & 0x01) != 0 ? SNAP_PORT_4PS : SNAP_PORT_2PS;
                const uint16_t card = static_cast<uint16_t>(CARD_PORT + ((r.data[5] >> 1) & 0x03));
                ports.insert(card);
                msg = Dma(BuildFrame(server, card, 0xFFFFF000u + offset, r.data[4], r.data + 6, r.size - 6));
                break;
            }
        }
        if ((r.kind & 0x40) != 0) {
            api.m_u50UserData.isQuote = false;
            api.m_quoteQueueHead = 0;
            api.m_quoteQueueCount = 0;
        }
        if ((r.kind & 0x80) != 0) {
            Handle(api, msg);
            for (int f = 0; f < FEED_COUNT; ++f) bound = bound || api.FeedPort(f) != 0;
            bound = bound || api.m_finishedMask.enabled_mask != 0 || api.m_isTcpInitFinished;
            continue;
        }

        DispatchCounts want = CountsOf(api, spi);
        uint32_t type = 0xFFFFFFFFu;
        if (msg.size() >= 4) memcpy(&type, msg.data(), 4);
        const bool wasQuote = api.m_u50UserData.isQuote;
        bool lost = false;
        bool lostOrIgnored = false;
        U50Event ev;
        memset(&ev, 0, sizeof ev);
        if (msg.size() >= sizeof ev) memcpy(&ev, msg.data(), sizeof ev);
        if (msg.size() < 4) {
            ++want.shortMsg;
        } else if (type == DMA_UDP) {
            if (msg.size() < DMA_UDP_MSG_SIZE) {
                ++want.shortMsg;
            } else if (!bufferFetch) {
                if (!absent) ++want.calls;
            } else if (wasQuote) {
                if (want.queued < CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE) {
                    ++want.queued;
                } else {
                    ++want.queueFull;
                }
            } else if (absent) {
                ++want.noRecord;
            }
        } else if (type == DMA_EVENT) {
            if (msg.size() < DMA_EVENT_MSG_SIZE) {
                ++want.shortMsg;
            } else if (cfg.channel_id == 0) {
                if (!want.hbm2 && (ev.event_data2 & EVENT2_HBM2_READY_BIT) != 0) {
                    want.hbm2 = true;
                } else {
                    lost = (ev.event_data0 & EVENT0_LOST_BITS) != 0 ||
                           (ev.event_data1 & EVENT1_PRICE_ERROR_BITS) != 0 ||
                           (ev.event_data3 & EVENT3_LOST_BITS) != 0;
                    // A time-out counts unless the feeds' last update fell in a quiet window.
                    lostOrIgnored = !lost && (ev.event_data0 & EVENT0_TIMEOUT_BITS) != 0;
                    if (lost) {
                        want.hbm2 = false;
                        want.allInit = false;
                    }
                }
            }
        }

        const bool queuedNow = bufferFetch && wasQuote && want.queued != api.m_quoteQueueCount;
        Dispatch(api, msg);
        DispatchCounts got = CountsOf(api, spi);
        if (lostOrIgnored) {
            // Either outcome, but a whole one.
            if (!got.allInit && !SnapshotStateCleared(api))
                failure = "a time-out event cleared part of the state";
            want.allInit = got.allInit;
            want.hbm2 = got.hbm2;
        }
        if (failure == nullptr && !(got == want)) failure = "the dispatch's counts differ from the rules";
        if (failure == nullptr && lost && !SnapshotStateCleared(api))
            failure = "a loss event left snapshot state";
        if (failure == nullptr && type == DMA_UDP && msg.size() >= DMA_UDP_MSG_SIZE) {
            const uint8_t* quote = msg.data() + DMA_UDP_RECORD_OFFSET;
            const uint32_t tail =
                (api.m_quoteQueueHead + got.queued + CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE - 1) %
                CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE;
            if (!bufferFetch && !absent && memcmp(&spi.last, quote, sizeof spi.last) != 0)
                failure = "the callback got other bytes than the quote";
            else if (bufferFetch && !wasQuote && !absent && memcmp(&record, quote, sizeof record) != 0)
                failure = "the caller's record got other bytes than the quote";
            else if (queuedNow && memcmp(&api.m_quoteQueue[tail], quote, sizeof record) != 0)
                failure = "the queue got other bytes than the quote";
        }
        if (failure != nullptr) break;
    }

    // Back to a clean object for the next input: the sessions used, and now
    // and then every table (the rows a segment wrote do not change what the
    // dispatch does, and clearing them all costs more than the input).
    static unsigned boundRuns = 0;
    if (bound && ++boundRuns % 256 == 0) CVexoShfeMdApiImpl::_Cleandata(api);
    for (uint16_t p : ports) CVexoShfeMdApiImpl::ResetSession(api.m_sessions[p]);
    api.m_finishedMask.enabled_mask = 0;
    memset(static_cast<void*>(&api.m_u50DstPort), 0, sizeof api.m_u50DstPort);
    memset(static_cast<void*>(&api.m_u50InstCount), 0, sizeof api.m_u50InstCount);
    api.m_setPriceErrorInstId.clear();
    api.m_isTcpInitFinished = false;
    api.m_quoteQueueHead = 0;
    api.m_quoteQueueCount = 0;
    api.m_droppedShortMsg = api.m_droppedNoRecord = api.m_droppedQueueFull = 0;
    api.m_loggedNoRecord = api.m_loggedQueueFull = false;
    api.m_vexoShfeMdSpiOptional = CKivOptional<CVexoShfeMdSpi>();
    api.m_u50UserData.lpMdData = nullptr;
    return failure;
}

}  // namespace vexofuzz
