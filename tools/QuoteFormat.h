// Text forms of the quote record shared by the command-line tools: the
// one-line table form, CSV (with its header line) and JSON. Prices and amounts
// stay in the record's units (hundredths) in CSV and JSON; the table form
// shows them divided by 100.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "interface/VexoShfeMdStruct.h"

namespace vexotools {

// The record's type is the feed that decoded it: 0 and 1 are SHFE's feeds,
// 2 and 3 INE's.
inline const char* ExchangeOf(const VexoShfeMdType& q) { return q.type >= 2 && q.type <= 3 ? "ine" : "shfe"; }

// The instrument id as a C string (the record's field is NUL-padded and may
// fill all 16 bytes).
struct InstrumentId {
    char text[17];
    explicit InstrumentId(const VexoShfeMdType& q) {
        memcpy(text, q.inst_id, 16);
        text[16] = '\0';
    }
};

inline const char* CsvHeader() {
    return "inst_no,inst_id,update_time,update_milli_sec,change_no,last_px,volume,turnover,open_interest,"
           "bid1_px,bid1_vol,ask1_px,ask1_vol,high_price,low_price,max_inst_no,last_tick_flag\n";
}

inline void PrintQuote(FILE* out, const VexoShfeMdType& q, bool csv) {
    const InstrumentId id(q);
    if (csv) {
        fprintf(out, "%u,%s,%u,%u,%u,%d,%u,%" PRId64 ",%" PRId64 ",%d,%u,%d,%u,%d,%d,%u,%u\n", q.inst_no,
                id.text, q.update_time, q.update_milli_sec, q.change_no, q.last_px, q.volume, q.turnover,
                q.open_interest, q.bid1_px, q.bid1_vol, q.ask1_px, q.ask1_vol, q.high_price, q.low_price,
                q.max_inst_no, q.last_tick_flag ? 1u : 0u);
    } else {
        fprintf(out, "#%-5u %-16s t=%u.%03u chg=%u last=%.2f vol=%u bid=%.2fx%u ask=%.2fx%u oi=%" PRId64 "\n",
                q.inst_no, id.text, q.update_time, q.update_milli_sec, q.change_no, q.last_px / 100.0,
                q.volume, q.bid1_px / 100.0, q.bid1_vol, q.ask1_px / 100.0, q.ask1_vol, q.open_interest);
    }
}

// Writes the record as one JSON object (no newline) into buf; returns its
// length, or 0 when it does not fit. Instrument ids are letters and digits,
// but any byte that JSON cannot carry raw is escaped.
inline size_t QuoteJson(const VexoShfeMdType& q, char* buf, size_t size) {
    size_t n = 0;
    bool fits = true;
    auto put = [&](const char* fmt, auto... args) {
        if (!fits) return;
        const int len = snprintf(buf + n, size - n, fmt, args...);
        if (len < 0 || static_cast<size_t>(len) >= size - n) {
            fits = false;
        } else {
            n += static_cast<size_t>(len);
        }
    };
    put("{\"exchange\":\"%s\",\"inst_no\":%u,\"inst_id\":\"", ExchangeOf(q), q.inst_no);
    const InstrumentId id(q);
    for (const char* c = id.text; *c != '\0'; ++c) {
        const unsigned char b = static_cast<unsigned char>(*c);
        if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') {
            put("\\u%04x", static_cast<unsigned>(b));
        } else {
            put("%c", b);
        }
    }
    put("\",\"update_time\":%u,\"update_milli_sec\":%u,\"type\":%u,\"change_no\":%u,\"last_px\":%d,"
        "\"volume\":%u,"
        "\"turnover\":%" PRId64 ",\"open_interest\":%" PRId64,
        q.update_time, static_cast<unsigned>(q.update_milli_sec), static_cast<unsigned>(q.type), q.change_no,
        q.last_px, q.volume, q.turnover, q.open_interest);
    const int32_t bidPx[5] = {q.bid1_px, q.bid2_px, q.bid3_px, q.bid4_px, q.bid5_px};
    const uint32_t bidVol[5] = {q.bid1_vol, q.bid2_vol, q.bid3_vol, q.bid4_vol, q.bid5_vol};
    const int32_t askPx[5] = {q.ask1_px, q.ask2_px, q.ask3_px, q.ask4_px, q.ask5_px};
    const uint32_t askVol[5] = {q.ask1_vol, q.ask2_vol, q.ask3_vol, q.ask4_vol, q.ask5_vol};
    for (int side = 0; side < 2; ++side) {
        put("%s", side == 0 ? ",\"bid\":[" : ",\"ask\":[");
        for (int i = 0; i < 5; ++i) {
            put(i == 0 ? "[%d,%u]" : ",[%d,%u]", side == 0 ? bidPx[i] : askPx[i],
                side == 0 ? bidVol[i] : askVol[i]);
        }
        put("%s", "]");
    }
    put(",\"bid_volume\":%u,\"bid_amount\":%" PRId64 ",\"ask_volume\":%u,\"ask_amount\":%" PRId64
        ",\"high_price\":%d,\"low_price\":%d,\"max_inst_no\":%u,\"last_tick_flag\":%s}",
        q.bid_volume, q.bid_amount, q.ask_volume, q.ask_amount, q.high_price, q.low_price, q.max_inst_no,
        q.last_tick_flag ? "true" : "false");
    return fits ? n : 0;
}

}  // namespace vexotools
