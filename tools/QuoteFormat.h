// Text forms of the quote record shared by the command-line tools: the
// one-line table form, CSV (with its header line) and JSON. Prices and amounts
// stay in the record's units (hundredths) in JSON; CSV carries them in both
// the record's unit and yuan; the table form shows yuan.
#pragma once

#include <time.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Hundredths as an exact decimal text in yuan ("-1.60", "78123.40").
inline int FormatYuan(char* buf, size_t size, int64_t hundredths) {
    const bool negative = hundredths < 0;
    const uint64_t magnitude =
        negative ? static_cast<uint64_t>(-(hundredths + 1)) + 1 : static_cast<uint64_t>(hundredths);
    return snprintf(buf, size, "%s%" PRIu64 ".%02u", negative ? "-" : "", magnitude / 100,
                    static_cast<unsigned>(magnitude % 100));
}

// The record's update time (seconds since the epoch, and milliseconds) as a
// local date-time, "YYYY-MM-DD HH:MM:SS.mmm"; the date and time of a second
// are worked out once.
class CLocalTime {
  public:
    const char* Format(uint32_t seconds, unsigned millis) {
        if (!m_valid || seconds != m_second) {
            const time_t t = static_cast<time_t>(seconds);
            struct tm local {};
            if (localtime_r(&t, &local) == nullptr ||
                strftime(m_prefix, sizeof m_prefix, "%Y-%m-%d %H:%M:%S", &local) == 0) {
                snprintf(m_prefix, sizeof m_prefix, "@%u", seconds);
            }
            m_second = seconds;
            m_valid = true;
        }
        snprintf(m_text, sizeof m_text, "%s.%03u", m_prefix, millis % 1000);
        return m_text;
    }

  private:
    bool m_valid = false;
    uint32_t m_second = 0;
    char m_prefix[48] = {};
    char m_text[56] = {};
};

// The quote forms of vexo-md-dump and vexo-md-sub.
//
// CSV: a header line, then one row per record; every field of the record, by
// default in the order of kCsvColumns. A column named like the record's field
// holds it in the record's unit (hundredths for prices and amounts); its
// "_yuan" twin holds the same value in yuan, exact to the hundredth, and is
// empty for a price of 0 (no price). update_time is the local date-time with
// milliseconds. Ids are letters and digits; any other byte of an id is
// written as \xNN, and an id with a comma or quote is quoted.
//
// Table: one line per record, prices in yuan, the local update time.
class CQuotePrinter {
  public:
    enum EKind { EXCHANGE, INST_ID, UINT, INT, PRICE_YUAN, AMOUNT_YUAN, LOCAL_TIME, FLAG };
    struct SColumn {
        const char* name;
        EKind kind;
        size_t offset;  // of the record's field
        size_t size;
        bool byDefault;
    };

    // Every column, in the default order; the last two only on request.
    static const std::vector<SColumn>& Columns() {
#define VEXO_COL(name, kind, field) \
    SColumn { name, kind, offsetof(VexoShfeMdType, field), sizeof(VexoShfeMdType::field), true }
#define VEXO_LEVEL(side, n)                                                                               \
    VEXO_COL(#side #n "_px", INT, side##n##_px), VEXO_COL(#side #n "_px_yuan", PRICE_YUAN, side##n##_px), \
        VEXO_COL(#side #n "_vol", UINT, side##n##_vol)
        static const std::vector<SColumn> columns = {
            VEXO_COL("exchange", EXCHANGE, type),
            VEXO_COL("inst_id", INST_ID, inst_id),
            VEXO_COL("inst_no", UINT, inst_no),
            VEXO_COL("type", UINT, type),
            VEXO_COL("update_time", LOCAL_TIME, update_time),
            VEXO_COL("change_no", UINT, change_no),
            VEXO_COL("last_px", INT, last_px),
            VEXO_COL("last_px_yuan", PRICE_YUAN, last_px),
            VEXO_COL("volume", UINT, volume),
            VEXO_COL("turnover", INT, turnover),
            VEXO_COL("turnover_yuan", AMOUNT_YUAN, turnover),
            VEXO_COL("open_interest", INT, open_interest),
            VEXO_LEVEL(bid, 1),
            VEXO_LEVEL(bid, 2),
            VEXO_LEVEL(bid, 3),
            VEXO_LEVEL(bid, 4),
            VEXO_LEVEL(bid, 5),
            VEXO_LEVEL(ask, 1),
            VEXO_LEVEL(ask, 2),
            VEXO_LEVEL(ask, 3),
            VEXO_LEVEL(ask, 4),
            VEXO_LEVEL(ask, 5),
            VEXO_COL("bid_volume", UINT, bid_volume),
            VEXO_COL("bid_amount", INT, bid_amount),
            VEXO_COL("bid_amount_yuan", AMOUNT_YUAN, bid_amount),
            VEXO_COL("ask_volume", UINT, ask_volume),
            VEXO_COL("ask_amount", INT, ask_amount),
            VEXO_COL("ask_amount_yuan", AMOUNT_YUAN, ask_amount),
            VEXO_COL("high_price", INT, high_price),
            VEXO_COL("high_price_yuan", PRICE_YUAN, high_price),
            VEXO_COL("low_price", INT, low_price),
            VEXO_COL("low_price_yuan", PRICE_YUAN, low_price),
            VEXO_COL("max_inst_no", UINT, max_inst_no),
            VEXO_COL("last_tick_flag", FLAG, last_tick_flag),
            SColumn{"update_seconds", UINT, offsetof(VexoShfeMdType, update_time), sizeof(uint32_t), false},
            SColumn{"update_milli_sec", UINT, offsetof(VexoShfeMdType, update_milli_sec), sizeof(uint16_t),
                    false},
        };
#undef VEXO_LEVEL
#undef VEXO_COL
        return columns;
    }

    // The table form, or CSV with the default columns.
    explicit CQuotePrinter(bool csv = false) : m_csv(csv) {
        for (size_t i = 0; i < Columns().size(); ++i) {
            if (Columns()[i].byDefault) m_chosen.push_back(i);
        }
    }

    // CSV with the columns of a comma-separated list, in its order. false,
    // with the reason in `error`, for an empty list or an unknown name.
    bool ChooseCsvColumns(const std::string& list, std::string& error) {
        std::vector<size_t> chosen;
        size_t begin = 0;
        while (begin <= list.size()) {
            size_t end = list.find(',', begin);
            if (end == std::string::npos) end = list.size();
            const std::string name = list.substr(begin, end - begin);
            begin = end + 1;
            size_t i = 0;
            while (i < Columns().size() && name != Columns()[i].name) ++i;
            if (i == Columns().size()) {
                error = "unknown field \"" + name + "\"; the fields are:";
                for (const SColumn& c : Columns()) error += std::string(" ") + c.name;
                return false;
            }
            chosen.push_back(i);
        }
        m_chosen = chosen;
        m_csv = true;
        return true;
    }

    bool Csv() const { return m_csv; }

    // The column names, one a line, those on request marked so.
    static void PrintColumns(FILE* out) {
        for (const SColumn& c : Columns()) fprintf(out, "%s%s\n", c.name, c.byDefault ? "" : " (on request)");
    }

    // The CSV header line (with its newline); nothing for the table form.
    std::string Header() const {
        std::string header;
        if (!m_csv) return header;
        for (size_t i = 0; i < m_chosen.size(); ++i) {
            if (i != 0) header += ',';
            header += Columns()[m_chosen[i]].name;
        }
        return header + "\n";
    }

    void Print(FILE* out, const VexoShfeMdType& q) {
        if (!m_csv) return PrintTable(out, q);
        std::string& row = m_row;
        row.clear();
        char buf[64];
        for (size_t i = 0; i < m_chosen.size(); ++i) {
            if (i != 0) row += ',';
            const SColumn& c = Columns()[m_chosen[i]];
            const unsigned char* field = reinterpret_cast<const unsigned char*>(&q) + c.offset;
            switch (c.kind) {
                case EXCHANGE:
                    row += ExchangeOf(q);
                    break;
                case INST_ID:
                    AppendId(row, q);
                    break;
                case UINT:
                    snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(Unsigned(field, c.size)));
                    row += buf;
                    break;
                case INT:
                    snprintf(buf, sizeof buf, "%" PRId64, Signed(field, c.size));
                    row += buf;
                    break;
                case PRICE_YUAN: {
                    const int64_t v = Signed(field, c.size);
                    if (v != 0) {
                        FormatYuan(buf, sizeof buf, v);
                        row += buf;
                    }
                    break;
                }
                case AMOUNT_YUAN:
                    FormatYuan(buf, sizeof buf, Signed(field, c.size));
                    row += buf;
                    break;
                case LOCAL_TIME:
                    row += m_time.Format(q.update_time, q.update_milli_sec);
                    break;
                case FLAG:
                    row += *field != 0 ? '1' : '0';
                    break;
            }
        }
        row += '\n';
        fwrite(row.data(), 1, row.size(), out);
    }

  private:
    void PrintTable(FILE* out, const VexoShfeMdType& q) {
        const InstrumentId id(q);
        char last[32], bid[32], ask[32];
        FormatYuan(last, sizeof last, q.last_px);
        FormatYuan(bid, sizeof bid, q.bid1_px);
        FormatYuan(ask, sizeof ask, q.ask1_px);
        fprintf(out, "#%-5u %-16s %-4s %s chg=%u last=%s vol=%u bid=%sx%u ask=%sx%u oi=%" PRId64 "\n",
                q.inst_no, id.text, ExchangeOf(q), m_time.Format(q.update_time, q.update_milli_sec),
                q.change_no, last, q.volume, bid, q.bid1_vol, ask, q.ask1_vol, q.open_interest);
    }

    static uint64_t Unsigned(const unsigned char* p, size_t size) {
        uint64_t v = 0;
        memcpy(&v, p, size);  // little-endian, as the record is
        return v;
    }
    static int64_t Signed(const unsigned char* p, size_t size) {
        if (size == 4) {
            int32_t v;
            memcpy(&v, p, 4);
            return v;
        }
        int64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    static void AppendId(std::string& row, const VexoShfeMdType& q) {
        const InstrumentId id(q);
        std::string text;
        bool quote = false;
        for (const char* c = id.text; *c != '\0'; ++c) {
            const unsigned char b = static_cast<unsigned char>(*c);
            if (b < 0x20 || b >= 0x7f || b == '\\') {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", b);
                text += hex;
            } else {
                if (b == ',' || b == '"') quote = true;
                if (b == '"') text += '"';
                text += static_cast<char>(b);
            }
        }
        if (quote) text = "\"" + text + "\"";
        row += text;
    }

    bool m_csv;
    std::vector<size_t> m_chosen;
    CLocalTime m_time;
    std::string m_row;
};

// The default forms, for callers that keep no printer of their own.
// A tool's --fields LIST, checked while the options are read: 0 when LIST
// names columns, 1 once "help" has listed them, 2 when the error was said.
inline int CheckFieldsOption(const char* tool, const std::string& fields) {
    if (fields == "help") {
        CQuotePrinter::PrintColumns(stdout);
        return 1;
    }
    CQuotePrinter check;
    std::string error;
    if (!check.ChooseCsvColumns(fields, error)) {
        fprintf(stderr, "%s: --fields: %s\n", tool, error.c_str());
        return 2;
    }
    return 0;
}

inline const char* CsvHeader() {
    static const std::string header = CQuotePrinter(true).Header();
    return header.c_str();
}

inline void PrintQuote(FILE* out, const VexoShfeMdType& q, bool csv) {
    static CQuotePrinter table(false), rows(true);
    (csv ? rows : table).Print(out, q);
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
