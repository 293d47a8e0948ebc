// Wire and state structures shared by the library and the card simulator:
// the contract-table row, the MDQP snapshot messages, the forwarded
// Ethernet/IPv4/TCP headers, and the snapshot-intake state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/FpgaDataType.h"

#pragma pack(push, 1)
// One instrument row: the host's instrument table and the card's contract
// table share this layout (64 little-endian words). Written by the host,
// read back from the card.
struct SInstTableType {
    uint32_t config;  // word 0: subscription bits, one per channel; bit 30 TAS, bit 31 valid
    int32_t price_tick;
    int32_t codec_price;
    uint32_t vol_multiple;
    uint32_t change_no;
    uint32_t update_mill_sec;
    uint32_t updatetime;
    int32_t bid5_price;
    uint32_t bid5_vol;
    int32_t bid4_price;
    uint32_t bid4_vol;
    int32_t bid3_price;
    uint32_t bid3_vol;
    int32_t bid2_price;
    uint32_t bid2_vol;
    int32_t bid1_price;
    uint32_t bid1_vol;
    int32_t ask5_price;
    uint32_t ask5_vol;
    int32_t ask4_price;
    uint32_t ask4_vol;
    int32_t ask3_price;
    uint32_t ask3_vol;
    int32_t ask2_price;
    uint32_t ask2_vol;
    int32_t ask1_price;
    uint32_t ask1_vol;
    uint64_t open_interest;
    uint64_t turnover;
    uint32_t volume;
    int32_t last_price;
    char inst_id[16];
    int32_t upper_limit_price;
    int32_t lower_limit_price;
    uint32_t bid_volume;
    int64_t bid_amount;
    uint32_t ask_volume;
    int64_t ask_amount;
    int32_t high_price;
    int32_t low_price;
    int32_t reserved[17];
};
#pragma pack(pop)
static_assert(sizeof(SInstTableType) == 256, "row is 64 words");
static_assert(offsetof(SInstTableType, price_tick) == 4, "layout");
static_assert(offsetof(SInstTableType, updatetime) == 24, "layout");
static_assert(offsetof(SInstTableType, bid5_price) == 28, "layout");
static_assert(offsetof(SInstTableType, bid1_price) == 60, "layout");
static_assert(offsetof(SInstTableType, ask5_price) == 68, "layout");
static_assert(offsetof(SInstTableType, ask1_vol) == 104, "layout");
static_assert(offsetof(SInstTableType, open_interest) == 108, "layout");
static_assert(offsetof(SInstTableType, turnover) == 116, "layout");
static_assert(offsetof(SInstTableType, volume) == 124, "layout");
static_assert(offsetof(SInstTableType, last_price) == 128, "layout");
static_assert(offsetof(SInstTableType, inst_id) == 132, "layout");
static_assert(offsetof(SInstTableType, upper_limit_price) == 148, "layout");
static_assert(offsetof(SInstTableType, lower_limit_price) == 152, "layout");
static_assert(offsetof(SInstTableType, bid_volume) == 156, "layout");
static_assert(offsetof(SInstTableType, bid_amount) == 160, "layout");
static_assert(offsetof(SInstTableType, ask_volume) == 168, "layout");
static_assert(offsetof(SInstTableType, ask_amount) == 172, "layout");
static_assert(offsetof(SInstTableType, high_price) == 180, "layout");
static_assert(offsetof(SInstTableType, low_price) == 184, "layout");
static_assert(offsetof(SInstTableType, reserved) == 188, "layout");

const uint32_t SUBSCRIBE_VALID_BIT = 0x80000000u;
const uint32_t SUBSCRIBE_TAS_BIT = 0x40000000u;

typedef SInstTableType InstShfeTable[SHFE_MAX_CNT];
typedef SInstTableType InstIneTable[INE_MAX_CNT];

struct U50InstTable {
    InstShfeTable shfe2psInstTable;
    InstShfeTable shfe4psInstTable;
    InstIneTable ine2psInstTable;
    InstIneTable ine4psInstTable;
};
static_assert(sizeof(U50InstTable) == 10485760, "four contiguous tables");

struct U50InstCount {
    uint64_t shfe_inst_cnt_2ps;
    uint64_t shfe_inst_cnt_4ps;
    uint64_t ine_inst_cnt_2ps;
    uint64_t ine_inst_cnt_4ps;
};

struct U50DstPort {
    uint16_t port_shfe_2ps;
    uint16_t port_shfe_4ps;
    uint16_t port_ine_2ps;
    uint16_t port_ine_4ps;
};

// A sample of the card's traffic counters.
struct U50MdPktCnt {
    uint64_t shfe_2ps_pkts = 0;
    uint64_t en_2ps_pkts = 0;
    uint64_t shfe_4ps_pkts = 0;
    uint64_t en_4ps_pkts = 0;
    uint64_t shfe_event_pkts = 0;
};

// ---- MDQP, as the exchange's snapshot service sends it: little-endian, packed
#pragma pack(push, 1)
struct mdqp_t {
    uint8_t flag;     // 0x11: more follow; 0x01: last message of the snapshot
    int8_t type_id;   // 0x32 ('2')
    uint16_t length;  // bytes after this header
    int32_t request_id;
};
struct field_t {
    uint16_t field_id;
    uint16_t field_size;  // body bytes; the next field header follows 4 + field_size further
};
struct snap_t {
    int16_t topic_id;
    int32_t snap_no;
};
struct packet_no_t {
    int32_t packet_no;
};
struct inst_info_t {
    char inst_id[31];
    char underlying_inst_id[31];
    char product_class;
    double strike_price;
    char options_type;
    int32_t volume_multiple;
    double underlying_multiple;
    int32_t is_trading;
    char currency_id[4];
    double price_tick;
    double codec_price;
    int32_t inst_no;
};
struct deal_info_t {
    int32_t inst_no;
    double last_price;
    int32_t volume;
    double turnover;
    double open_interest;
    double highest_price;
    double lowest_price;
    double open_price;
    double close_price;
    double settlement_price;
    double upper_limit_price;
    double lower_limit_price;
    double pre_settlement_price;
    double pre_close_price;
    double pre_open_interest;
    double pre_delta;
    double curr_delta;
    char action_day[9];
    char update_time[9];
    int32_t update_mill_sec;
    int32_t change_no;
};
struct price_detail_t {
    int32_t inst_no;
    char direction;  // DIRECTION_BUY or DIRECTION_SELL
    double price;
    int32_t volume;
};
struct order_statistics_info_t {
    int32_t inst_no;
    int32_t bid_volume;
    double bid_amount;
    int32_t ask_volume;
    double ask_amount;
};
#pragma pack(pop)
static_assert(sizeof(mdqp_t) == 8, "layout");
static_assert(offsetof(mdqp_t, length) == 2 && offsetof(mdqp_t, request_id) == 4, "layout");
static_assert(sizeof(field_t) == 4, "layout");
static_assert(sizeof(snap_t) == 6 && offsetof(snap_t, snap_no) == 2, "layout");
static_assert(sizeof(packet_no_t) == 4, "layout");
static_assert(sizeof(inst_info_t) == 112, "layout");
static_assert(offsetof(inst_info_t, underlying_inst_id) == 31 && offsetof(inst_info_t, product_class) == 62 &&
                  offsetof(inst_info_t, strike_price) == 63 && offsetof(inst_info_t, options_type) == 71 &&
                  offsetof(inst_info_t, volume_multiple) == 72 &&
                  offsetof(inst_info_t, underlying_multiple) == 76 &&
                  offsetof(inst_info_t, is_trading) == 84 && offsetof(inst_info_t, currency_id) == 88 &&
                  offsetof(inst_info_t, price_tick) == 92 && offsetof(inst_info_t, codec_price) == 100 &&
                  offsetof(inst_info_t, inst_no) == 108,
              "layout");
static_assert(sizeof(deal_info_t) == 154, "layout");
static_assert(offsetof(deal_info_t, last_price) == 4 && offsetof(deal_info_t, volume) == 12 &&
                  offsetof(deal_info_t, turnover) == 16 && offsetof(deal_info_t, open_interest) == 24 &&
                  offsetof(deal_info_t, highest_price) == 32 && offsetof(deal_info_t, lowest_price) == 40 &&
                  offsetof(deal_info_t, open_price) == 48 && offsetof(deal_info_t, close_price) == 56 &&
                  offsetof(deal_info_t, settlement_price) == 64 &&
                  offsetof(deal_info_t, upper_limit_price) == 72 &&
                  offsetof(deal_info_t, lower_limit_price) == 80 &&
                  offsetof(deal_info_t, pre_settlement_price) == 88 &&
                  offsetof(deal_info_t, pre_close_price) == 96 &&
                  offsetof(deal_info_t, pre_open_interest) == 104 &&
                  offsetof(deal_info_t, pre_delta) == 112 && offsetof(deal_info_t, curr_delta) == 120 &&
                  offsetof(deal_info_t, action_day) == 128 && offsetof(deal_info_t, update_time) == 137 &&
                  offsetof(deal_info_t, update_mill_sec) == 146 && offsetof(deal_info_t, change_no) == 150,
              "layout");
static_assert(sizeof(price_detail_t) == 17 && offsetof(price_detail_t, direction) == 4 &&
                  offsetof(price_detail_t, price) == 5 && offsetof(price_detail_t, volume) == 13,
              "layout");
static_assert(sizeof(order_statistics_info_t) == 28 && offsetof(order_statistics_info_t, bid_volume) == 4 &&
                  offsetof(order_statistics_info_t, bid_amount) == 8 &&
                  offsetof(order_statistics_info_t, ask_volume) == 16 &&
                  offsetof(order_statistics_info_t, ask_amount) == 20,
              "layout");

const uint8_t MDQP_FLAG_MORE = 0x11;
const uint8_t MDQP_FLAG_LAST = 0x01;
const int8_t MDQP_TYPE_SNAPSHOT = 0x32;
const char DIRECTION_BUY = '0';
const char DIRECTION_SELL = '1';
const uint16_t FIELD_ID_SNAP = 0x1001;
const uint16_t FIELD_ID_PACKET_NO = 0x1004;
const uint16_t FIELD_ID_INST_INFO = 0x0101;
const uint16_t FIELD_ID_DEAL_INFO = 0x0102;
const uint16_t FIELD_ID_PRICE_DETAIL = 0x0103;
const uint16_t FIELD_ID_ORDER_STATISTICS = 0x0104;
// The no-value marker of MDQP price and amount fields.
const double MDQP_NO_VALUE = 1.7976931348623157e308;

// ---- Ethernet/IPv4/TCP headers of a forwarded segment: network byte order
#pragma pack(push, 1)
struct eth_hdr_t {
    uint8_t dst[6];
    uint8_t src[6];
    uint16_t ether_type;
};
struct ipv4_hdr_t {
    uint8_t ver_ihl;  // version in the high nibble, IHL (32-bit words) in the low
    uint8_t tos;
    uint16_t total_length;
    uint16_t id;
    uint16_t frag_off;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t check;
    uint32_t saddr;
    uint32_t daddr;
};
struct tcp_hdr_t {
    uint16_t source;
    uint16_t dest;
    uint32_t seq;
    uint32_t ack_seq;
    uint8_t doff_res;  // data offset (32-bit words) in the high nibble
    uint8_t flags;     // FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10
    uint16_t window;
    uint16_t check;
    uint16_t urg_ptr;
};
#pragma pack(pop)
static_assert(sizeof(eth_hdr_t) == 14, "layout");
static_assert(sizeof(ipv4_hdr_t) == 20 && offsetof(ipv4_hdr_t, protocol) == 9 &&
                  offsetof(ipv4_hdr_t, saddr) == 12,
              "layout");
static_assert(sizeof(tcp_hdr_t) == 20 && offsetof(tcp_hdr_t, seq) == 4 &&
                  offsetof(tcp_hdr_t, doff_res) == 12 && offsetof(tcp_hdr_t, flags) == 13 &&
                  offsetof(tcp_hdr_t, check) == 16,
              "layout");
const uint8_t TCP_FLAG_RST = 0x04;
const uint8_t TCP_FLAG_ACK = 0x10;

// ---- snapshot-intake state -------------------------------------------------
const int32_t MAX_SESSION_CNT = 65536;
const uint32_t MAX_LOST_BUF_SIZE = 500;
const uint32_t TCP_WORK_BUF_SIZE = 2048;
const uint32_t TCP_MAX_SEGMENT_LEN = 2035;
const uint32_t FRAG_BUF_SIZE = 100000;
const uint32_t FRAG_MAX_CONTENT = 0xffff;
const uint32_t TCP_LOST_NODE_BUF = 1600;

// One cached out-of-order segment; nodes form a list in ascending sequence order.
struct tcp_lost_buf_t {
    unsigned char buf[TCP_LOST_NODE_BUF];  // the Ethernet frame: the DMA message less its 12-byte envelope
    uint32_t len;
    tcp_lost_buf_t* next;
    tcp_lost_buf_t* before;
};

// One entry of a connection's index of cached segments.
struct tcp_lost_slot_t {
    uint32_t seq;
    tcp_lost_buf_t* node;
};

// Receive state of one snapshot connection, indexed by destination port.
struct tcp_session_t {
    uint32_t src_host;  // network order
    uint32_t dst_host;  // network order
    uint16_t src_port;  // host order
    uint16_t dst_port;  // host order
    tcp_lost_buf_t* lost_buf_head;
    uint8_t* frag_buf;  // FRAG_BUF_SIZE bytes once allocated
    uint32_t lost_buf_size;
    uint32_t frag_buf_offset;
    uint32_t next_expt_seq;
    uint32_t current_seq;
    uint8_t frag_flag;
    uint8_t lost_flag;
    uint8_t init;
    uint8_t reserved;
    // The cached segments again, ascending by sequence number in
    // lost_index[lost_index_begin, lost_index_end), so that a duplicate or an
    // insertion point is found by binary search instead of a walk of the list.
    // MAX_LOST_BUF_SIZE slots, allocated with the first cached segment and
    // released with the list; lost_index_end never exceeds lost_buf_size.
    tcp_lost_slot_t* lost_index;
    uint16_t lost_index_begin;
    uint16_t lost_index_end;
};
