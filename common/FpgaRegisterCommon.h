// The card's register map: register numbers (32-bit word indices in the
// market-data core's register space, not byte offsets) and the value
// encodings the host uses when writing them.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>

// ---- global registers ------------------------------------------------------
const uint32_t COMPILE_VER = 0x0004;
const uint32_t COMPILE_DATE = 0x0005;
const uint32_t GLOBAL_RST = 0x0010;
const uint32_t MODEL_SEL = 0x0100;
const uint32_t EVENT_MODEL_SEL = 0x0101;  // read back: the card's hardware version
const uint32_t SOFT_VERSION = 0x0102;
const uint32_t VERSION_CHECK_RESULT = 0x0103;
const uint32_t GLOBAL_DMA_DIRECT = 0x1000;
const uint32_t CONFIG_CRC = 0x1001;
const uint32_t SHFE_2PS_MAX_INST_NO = 0x1005;
const uint32_t SHFE_4PS_MAX_INST_NO = 0x1006;
const uint32_t INE_2PS_MAX_INST_NO = 0x1007;
const uint32_t INE_4PS_MAX_INST_NO = 0x1008;
const uint32_t LAST_TICK_CHANNEL = 0x1009;
const uint32_t REPEATED_QUOTE_UPLOAD = 0x1010;
const uint32_t EVENT_CNT = 0x1207;
const uint32_t FUTURE2_INST_PKT_CNT = 0x1220;
const uint32_t ENERGY2_INST_PKT_CNT = 0x1230;
const uint32_t FUTURE4_INST_PKT_CNT = 0x1240;
const uint32_t ENERGY4_INST_PKT_CNT = 0x1250;
const uint32_t EVENT_UPLOAD = 0x1F10;
const uint32_t PRICE_PROTECT_EVENT_MASK = 0x1F11;
const uint32_t SHFE_INST_CNT = 0x1F14;
const uint32_t INE_INST_CNT = 0x1F15;
const uint32_t Fiber_STATUS = 0x2030;
const uint32_t FIBRE_CALBE_CONN = 0x2030;
const uint32_t DMA_STATUS = 0x2031;
const uint32_t HBM2_STATUS = 0x2032;
const uint32_t SHFE_LAST_TS_2PS = 0x2040;
const uint32_t INE_LAST_TS_2PS = 0x2041;
const uint32_t SHFE_LAST_TS_4PS = 0x2042;
const uint32_t INE_LAST_TS_4PS = 0x2043;

// ---- network routes 1..4 ---------------------------------------------------
const uint32_t NET_ROUTE = 0x3000;
const uint32_t NET_DST_MAC10 = 0x3001, NET_DST_MAC20 = 0x3011, NET_DST_MAC30 = 0x3021, NET_DST_MAC40 = 0x3031;
const uint32_t NET_DST_MAC11 = 0x3002, NET_DST_MAC21 = 0x3012, NET_DST_MAC31 = 0x3022, NET_DST_MAC41 = 0x3032;
const uint32_t NET_DST_IP1 = 0x3003, NET_DST_IP2 = 0x3013, NET_DST_IP3 = 0x3023, NET_DST_IP4 = 0x3033;
const uint32_t NET_DST_PORT1 = 0x3004, NET_DST_PORT2 = 0x3014, NET_DST_PORT3 = 0x3024, NET_DST_PORT4 = 0x3034;
const uint32_t NET_SRC_MAC10 = 0x3005, NET_SRC_MAC20 = 0x3015, NET_SRC_MAC30 = 0x3025, NET_SRC_MAC40 = 0x3035;
const uint32_t NET_SRC_MAC11 = 0x3006, NET_SRC_MAC21 = 0x3016, NET_SRC_MAC31 = 0x3026, NET_SRC_MAC41 = 0x3036;
const uint32_t NET_SRC_IP1 = 0x3007, NET_SRC_IP2 = 0x3017, NET_SRC_IP3 = 0x3027, NET_SRC_IP4 = 0x3037;
const uint32_t NET_SRC_PORT1 = 0x3008, NET_SRC_PORT2 = 0x3018, NET_SRC_PORT3 = 0x3028, NET_SRC_PORT4 = 0x3038;
// Register of field f (1..8, in the order above) of route r (1..4).
constexpr uint32_t NetRouteReg(uint32_t route, uint32_t field) { return 0x3000 + 0x10 * (route - 1) + field; }

// ---- per-rate registers: the 4ps register is the 2ps one plus 0x10000 ------
const uint32_t RATE_4PS_OFFSET = 0x10000;
const uint32_t L_2PS_RST = 0x10010;
const uint32_t L_4PS_RST = 0x20010;

const uint32_t SHFE_2PS_WRITE_ADDR = 0x11000;
const uint32_t SHFE_2PS_WRITE_DATA = 0x11001;
const uint32_t SHFE_2PS_READ_ADDR = 0x11002;
const uint32_t SHFE_2PS_READ_DATA = 0x11003;
const uint32_t INE_2PS_WRITE_ADDR = 0x11004;
const uint32_t INE_2PS_WRITE_DATA = 0x11005;
const uint32_t INE_2PS_READ_ADDR = 0x11006;
const uint32_t INE_2PS_READ_DATA = 0x11007;
const uint32_t SHFE_4PS_WRITE_ADDR = 0x21000;
const uint32_t SHFE_4PS_WRITE_DATA = 0x21001;
const uint32_t SHFE_4PS_READ_ADDR = 0x21002;
const uint32_t SHFE_4PS_READ_DATA = 0x21003;
const uint32_t INE_4PS_WRITE_ADDR = 0x21004;
const uint32_t INE_4PS_WRITE_DATA = 0x21005;
const uint32_t INE_4PS_READ_ADDR = 0x21006;
const uint32_t INE_4PS_READ_DATA = 0x21007;

const uint32_t SHFE_2PS_IP_A = 0x11100, SHFE_4PS_IP_A = 0x21100;
const uint32_t INE_2PS_IP_A = 0x11101, INE_4PS_IP_A = 0x21101;
const uint32_t SHFE_2PS_PORT_A = 0x11102, SHFE_4PS_PORT_A = 0x21102;
const uint32_t INE_2PS_PORT_A = 0x11103, INE_4PS_PORT_A = 0x21103;
const uint32_t SHFE_2PS_IP_B = 0x11104, SHFE_4PS_IP_B = 0x21104;
const uint32_t INE_2PS_IP_B = 0x11105, INE_4PS_IP_B = 0x21105;
const uint32_t SHFE_2PS_PORT_B = 0x11106, SHFE_4PS_PORT_B = 0x21106;
const uint32_t INE_2PS_PORT_B = 0x11107, INE_4PS_PORT_B = 0x21107;
const uint32_t SHFE_2PS_PKTNO_ADDR = 0x11110, SHFE_4PS_PKTNO_ADDR = 0x21110;
const uint32_t INE_2PS_PKTNO_ADDR = 0x11111, INE_4PS_PKTNO_ADDR = 0x21111;
const uint32_t DETECT_INTERVAL_2PS = 0x11112, DETECT_INTERVAL_4PS = 0x21112;
const uint32_t LOGICAL_START_2PS = 0x11120, LOGICAL_START_4PS = 0x21120;
const uint32_t MUX0_2PS_PKTS = 0x12015, MUX0_4PS_PKTS = 0x22015;
const uint32_t MUX1_2PS_PKTS = 0x1201B, MUX1_4PS_PKTS = 0x2201B;

// Written to a WRITE_ADDR register to end the loading of that contract table.
const uint32_t INST_TABLE_DONE = 0xFFFFFFFF;
const uint32_t HBM2_READY = 3;
const uint32_t GLOBAL_DMA_DIRECT_SNAPSHOT = 15;

// The four access registers of one feed's contract table.
struct ContractTableRegs {
    uint32_t writeAddr;
    uint32_t writeData;
    uint32_t readAddr;
    uint32_t readData;
};
// Indexed by EMDQPDataType (SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS).
constexpr ContractTableRegs CONTRACT_TABLE_REGS[4] = {
    {SHFE_2PS_WRITE_ADDR, SHFE_2PS_WRITE_DATA, SHFE_2PS_READ_ADDR, SHFE_2PS_READ_DATA},
    {SHFE_4PS_WRITE_ADDR, SHFE_4PS_WRITE_DATA, SHFE_4PS_READ_ADDR, SHFE_4PS_READ_DATA},
    {INE_2PS_WRITE_ADDR, INE_2PS_WRITE_DATA, INE_2PS_READ_ADDR, INE_2PS_READ_DATA},
    {INE_4PS_WRITE_ADDR, INE_4PS_WRITE_DATA, INE_4PS_READ_ADDR, INE_4PS_READ_DATA},
};

// Word address of word k of contract-table row n.
constexpr uint32_t ContractWordAddr(uint32_t row, uint32_t word) { return row * 64 + word; }

// ---- value encodings (inline: the card simulator decodes with the same rules)
// Dotted IPv4 text to register value: first octet in bits 31..24; text that
// does not convert gives 0xFFFFFFFF.
inline uint32_t EncodeIpv4(const char* text) { return ntohl(inet_addr(text)); }

// MAC text "b0:b1:b2:b3:b4:b5" (hex). Fields that do not parse stay 0.
struct MacBytes {
    unsigned int b[6];
};
inline MacBytes ParseMac(const char* text) {
    MacBytes mac = {{0, 0, 0, 0, 0, 0}};
    if (text != nullptr) {
        (void)sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &mac.b[0], &mac.b[1], &mac.b[2], &mac.b[3],
                     &mac.b[4], &mac.b[5]);
    }
    return mac;
}
// High word: (b0 << 8) | b1, masked to 16 bits.
inline uint32_t EncodeMacHigh(const MacBytes& mac) { return ((mac.b[0] << 8) | mac.b[1]) & 0xFFFF; }
// Low word: (b2 << 24) | (b3 << 16) | (b4 << 8) | (b5 + add); the sum is not
// masked, so a carry lands in b4's lowest bit.
inline uint32_t EncodeMacLow(const MacBytes& mac, uint32_t add = 0) {
    return (mac.b[2] << 24) | (mac.b[3] << 16) | (mac.b[4] << 8) | (mac.b[5] + add);
}
// Software version "a.b.c.d", each component read as hexadecimal, laid in
// memory in text order and read as a little-endian word (a lowest): the value
// the host logs before converting it to network order.
inline uint32_t SoftVersionMemoryWord(const char* text) {
    unsigned int v[4] = {0, 0, 0, 0};
    if (text != nullptr) {
        (void)sscanf(text, "%x.%x.%x.%x", &v[0], &v[1], &v[2], &v[3]);
    }
    return (v[0] & 0xFF) | ((v[1] & 0xFF) << 8) | ((v[2] & 0xFF) << 16) | ((v[3] & 0xFF) << 24);
}
// The register word: a in bits 31..24, d in bits 7..0.
inline uint32_t EncodeSoftVersion(const char* text) { return htonl(SoftVersionMemoryWord(text)); }
