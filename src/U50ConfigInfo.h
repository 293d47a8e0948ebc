// The configuration record of one channel, filled from its INI file at start.
#pragma once

#include <cstdint>
#include <string>

#include "common/FpgaDataType.h"
#include "public/log/CommonLog.h"
#include "public/string/KivCharArray.h"

struct U50MultiIpAndPort {
    CAddressType shfe2ps_ip_a;
    CAddressType shfe2ps_ip_b;
    CAddressType shfe4ps_ip_a;
    CAddressType shfe4ps_ip_b;
    CAddressType ine2ps_ip_a;
    CAddressType ine2ps_ip_b;
    CAddressType ine4ps_ip_a;
    CAddressType ine4ps_ip_b;
};

struct U50TopicID {
    int32_t shfe2ps_topic_id;
    int32_t shfe4ps_topic_id;
    int32_t ine2ps_topic_id;
    int32_t ine4ps_topic_id;
};

struct U50SnapTcpPort {
    uint16_t shfe2ps_snap_port;
    uint16_t shfe4ps_snap_port;
    uint16_t ine2ps_snap_port;
    uint16_t ine4ps_snap_port;
};

struct U50MaxInstNo {
    int32_t shfe2ps_max_inst_no;
    int32_t shfe4ps_max_inst_no;
    int32_t ine2ps_max_inst_no;
    int32_t ine4ps_max_inst_no;
};

struct U50ChannelInfo {
    CInstrumentListType insts;
    bool options;
    bool recvall;
};

struct U50ConfigInfo {
    int32_t bus_id;
    int32_t channel_id;
    int32_t cpucore;
    UEnabledMask enabled_mask;
    U50MultiIpAndPort multiIpAndPort;
    U50TopicID topicID;
    U50SnapTcpPort snapTcpPort;
    U50MaxInstNo maxInstNo;
    uint32_t last_tick_channel;
    uint32_t detect_interval;
    int32_t board_id;
    ELOGLEVEL log_level;
    CMACType DSTMAC;
    CIPType DSTIP;
    uint16_t DSTPORT;
    CMACType SRCMAC;
    CIPType SRCIP;
    uint16_t SRCPORT;
    int32_t TARGETROUTE;
    bool debug_flag;
    uint16_t error_instno;
    uint16_t error_case;
    uint16_t error_limit_parts;
    uint32_t dma_sleep;
    bool crc_mux_check;
    bool repeat_quote_upload;
    uint32_t price_protect_event_mask;
    U50ChannelInfo channelInfo[CHANNEL_SIZE];
    uint16_t wait_snap_timeout;
    uint16_t init_tcpcnt;
    std::string log_path;
    // Directory of the contract index file; empty: /tmp.
    std::string contract_index_path;
    bool model_sel;
    bool event_model_sel;
    bool shield_price_check;
    bool dma_data_flag;
    // The managing channel writes the subscriptions reading each row's
    // subscription word once for all channels; the card ends up the same.
    bool fast_subscribe;
    // The object's counters page (on unless `counters = 0`), in `counters_path`.
    bool counters;
    std::string counters_path;

    // Zeroes every field, then sets the initial values.
    void Reset();
};
