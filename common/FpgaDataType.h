// Card-facing enumerations, limits and DMA message layouts.
#pragma once

#include <cstddef>
#include <cstdint>

// Hardware id of the core that holds the market-data register file.
const int32_t CORE_ID = 474;

// Rows of each contract table (and host instrument table).
const int32_t SHFE_MAX_CNT = 16384;
const int32_t INE_MAX_CNT = 4096;
const int32_t SHFE_MAX_CNT_80 = 12800;
const int32_t INE_MAX_CNT_80 = 3200;

const int32_t CHANNEL_SIZE = 16;

// The feed selector; per-feed records and tables follow this order.
enum EMDQPDataType : int32_t { SHFE_2PS = 0, SHFE_4PS = 1, INE_2PS = 2, INE_4PS = 3 };
const int32_t FEED_COUNT = 4;

// dma_type of every DMA message from the card.
enum EDmaMsgType : uint32_t { DMA_EVENT = 0, DMA_UDP = 1, DMA_TCP = 2 };

// Delivery mode of a receive poll.
enum EUserDataType : int32_t { CALL_BACK = 0, BUFF_FETCH = 1 };

// A one-byte set of feeds.
union UEnabledMask {
    struct {
        uint8_t shfe2ps : 1;
        uint8_t shfe4ps : 1;
        uint8_t ine2ps : 1;
        uint8_t ine4ps : 1;
        uint8_t reserved : 4;
    };
    uint8_t enabled_mask;
};
static_assert(sizeof(UEnabledMask) == 1, "one byte");
// Bit of a feed in a UEnabledMask.
constexpr uint8_t FeedBit(int32_t feed) { return static_cast<uint8_t>(1u << feed); }

#pragma pack(push, 1)
// The envelope every DMA message starts with. Written by the card, little-endian.
struct U50DmaHeader {
    uint32_t dma_type;  // EDmaMsgType
    uint32_t dma_len;   // written by the card; the host uses the poll's length instead
};
static_assert(sizeof(U50DmaHeader) == 8, "layout");

// A DMA_EVENT message, whole. Written by the card, little-endian.
struct U50Event {
    uint32_t dma_type;
    uint32_t dma_len;
    uint32_t event_data0;  // lost-packet bits 7,15,23,31; time-out bits 6,14,22,30
    uint32_t event_data1;  // price-error bits 0-3, 8-11, 16-19, 24-27
    uint32_t event_data2;  // bit 0: HBM2 memory ready
    uint32_t event_data3;  // lost-packet bits 0-3
    uint32_t event_data4;
    uint32_t event_data5;
};
#pragma pack(pop)
static_assert(sizeof(U50Event) == 32, "layout");
static_assert(offsetof(U50Event, event_data0) == 8, "layout");
static_assert(offsetof(U50Event, event_data5) == 28, "layout");

// Offsets inside DMA messages.
const size_t DMA_UDP_RECORD_OFFSET = 8;  // the 176-byte quote record
const size_t DMA_UDP_MSG_SIZE = 8 + 176;
const size_t DMA_TCP_FRAME_OFFSET = 12;  // the Ethernet frame
const size_t DMA_EVENT_MSG_SIZE = 32;

// Event word bits.
const uint32_t EVENT0_LOST_BITS = 0x80808080u;
const uint32_t EVENT0_TIMEOUT_BITS = 0x40404040u;
const uint32_t EVENT1_PRICE_ERROR_BITS = 0x0F0F0F0Fu;
const uint32_t EVENT2_HBM2_READY_BIT = 0x1u;
const uint32_t EVENT3_LOST_BITS = 0x0000000Fu;

// The dispatch context handed to every receive poll.
struct U50UserData {
    EUserDataType userDataType = CALL_BACK;
    void* lpMdApi = nullptr;   // the owning CVexoShfeMdApiImpl
    void* lpMdData = nullptr;  // the caller's VexoShfeMdType in buffer-fetch mode
    bool isQuote = false;
};
