// Snapshot intake, MDQP side: one complete message at a time from the TCP
// reassembly, decoded into the instrument table of the feed its connection is
// tied to. Runs inside a DMA poll on the bring-up thread.
//
// The walk resolves the feed's table once per message and applies each field
// through the same inline code the _FieldID handlers wrap.
#include <cstring>
#include <limits>

#include "src/VexoShfeMdApiImpl.h"

namespace {

// Once-only warnings, per process: resetting the snapshot state leaves them alone.
bool shfe_cnt_flag = true;
bool ine_cnt_flag = true;
bool shfe_cnt_80_flag = true;
bool ine_cnt_80_flag = true;

constexpr double Pow2(int n) { return n == 0 ? 1.0 : 2.0 * Pow2(n - 1); }

// Hundredths, rounded half away from zero, saturated at the type's limits
// (NaN gives 0) so that no exchange value makes the conversion undefined.
template <typename T>
__attribute__((noinline, cold)) T SaturatedHundredthsOf(double v) {
    if (v != v) return 0;
    const double scaled = v >= 0 ? v * 100.0 + 0.5 : v * 100.0 - 0.5;
    // 2^digits is exact; truncation is defined strictly inside (min - 1, max + 1).
    constexpr double upper = Pow2(std::numeric_limits<T>::digits);
    if (scaled >= upper) return std::numeric_limits<T>::max();
    if (std::numeric_limits<T>::is_signed) {
        if (scaled <= -upper - 1.0) return std::numeric_limits<T>::min();
    } else if (scaled <= -1.0) {
        return 0;
    }
    return static_cast<T>(scaled);
}

// Below this magnitude the scaled value fits T with room to spare, so the
// common case needs one test; NaN, the no-value marker and the rest fail it.
template <typename T>
constexpr double FastLimit() {
    return Pow2(std::numeric_limits<T>::digits) / 128.0;
}

template <typename T>
inline bool InFastRange(double v) {
    if constexpr (std::numeric_limits<T>::is_signed) return __builtin_fabs(v) < FastLimit<T>();
    return v >= 0.0 && v < FastLimit<T>();
}

// The same result as the saturating form: adding -0.5 is subtracting 0.5,
// and -0.0 rounds to 0 either way. No branch on the sign.
template <typename T>
inline T FastHundredthsOf(double v) {
    return static_cast<T>(v * 100.0 + __builtin_copysign(0.5, v));
}

template <typename T>
inline T ToHundredthsOf(double v) {
    if (__builtin_expect(InFastRange<T>(v), 1)) return FastHundredthsOf<T>(v);
    return SaturatedHundredthsOf<T>(v);
}

// The no-value marker, or anything above it, is no value.
template <typename T>
inline T HundredthsOrZero(double v) {
    if (__builtin_expect(InFastRange<T>(v), 1)) return FastHundredthsOf<T>(v);
    return v >= MDQP_NO_VALUE ? 0 : SaturatedHundredthsOf<T>(v);
}

inline int32_t Price(double v) { return ToHundredthsOf<int32_t>(v); }
inline int32_t PriceOrZero(double v) { return HundredthsOrZero<int32_t>(v); }
// A book level's price: only the marker itself is no price; anything above saturates.
inline int32_t LevelPrice(double v) {
    // The usual level, a positive price in range: rounded up by a half.
    const bool positive = v > 0.0;
    const bool inRange = v < FastLimit<int32_t>();
    if (__builtin_expect(positive & inRange, 1)) return static_cast<int32_t>(v * 100.0 + 0.5);
    if (__builtin_expect(InFastRange<int32_t>(v), 1)) return FastHundredthsOf<int32_t>(v);
    return v == MDQP_NO_VALUE ? 0 : SaturatedHundredthsOf<int32_t>(v);
}

// Open interest is a count: rounded, not scaled.
inline uint64_t OpenInterest(double v) {
    if (v != v) return 0;
    const double rounded = v + 0.5;
    if (rounded >= Pow2(64)) return std::numeric_limits<uint64_t>::max();
    if (rounded <= -1.0) return 0;
    return static_cast<uint64_t>(rounded);
}

inline bool IsShfe(EMDQPDataType feed) { return feed == SHFE_2PS || feed == SHFE_4PS; }

inline uint32_t PacketNoRegister(EMDQPDataType feed) {
    switch (feed) {
        case SHFE_2PS:
            return SHFE_2PS_PKTNO_ADDR;
        case SHFE_4PS:
            return SHFE_4PS_PKTNO_ADDR;
        case INE_2PS:
            return INE_2PS_PKTNO_ADDR;
        default:
            return INE_4PS_PKTNO_ADDR;
    }
}

inline SInstTableType* TableOf(CVexoShfeMdApiImpl& api, EMDQPDataType feed) {
    U50InstTable& t = api.m_writableInstTable;
    switch (feed) {
        case SHFE_2PS:
            return t.shfe2psInstTable;
        case SHFE_4PS:
            return t.shfe4psInstTable;
        case INE_2PS:
            return t.ine2psInstTable;
        default:
            return t.ine4psInstTable;
    }
}

// The span of written rows kept for the table TableOf gives.
inline RowSpan& WrittenOf(CVexoShfeMdApiImpl& api, EMDQPDataType feed) { return api.FeedWrittenRows(feed); }

inline uint64_t& CountOf(CVexoShfeMdApiImpl& api, EMDQPDataType feed) {
    U50InstCount& c = api.m_u50InstCount;
    switch (feed) {
        case SHFE_2PS:
            return c.shfe_inst_cnt_2ps;
        case SHFE_4PS:
            return c.shfe_inst_cnt_4ps;
        case INE_2PS:
            return c.ine_inst_cnt_2ps;
        default:
            return c.ine_inst_cnt_4ps;
    }
}

// The first rejection of each exchange in the process is logged.
__attribute__((noinline, cold)) void WarnOutOfRange(bool shfe, int32_t inst_no) {
    // The decoder checks rows inline; the warning is the row check's own.
    VEXO_LOG_OPERATION("_ProtectInstNo");
    if (shfe) {
        if (shfe_cnt_flag) {
            LOGW("shfe inst_no[%d] is out of range [%d]", inst_no, SHFE_MAX_CNT);
            shfe_cnt_flag = false;
        }
    } else if (ine_cnt_flag) {
        LOGW("ine inst_no[%d] is out of range  [%d]", inst_no, INE_MAX_CNT);
        ine_cnt_flag = false;
    }
}

inline bool RowFits(bool shfe, int32_t inst_no) {
    const int32_t rows = shfe ? SHFE_MAX_CNT : INE_MAX_CNT;
    if (__builtin_expect(inst_no >= 0 && inst_no < rows, 1)) return true;
    WarnOutOfRange(shfe, inst_no);
    return false;
}

// ---- the fields, applied to a row whose number has been checked --------------

inline void ApplyInstInfo(SInstTableType& row, uint64_t& count, const inst_info_t& b) {
    const int32_t instNo = b.inst_no;
    // The count is the highest row seen plus one, not the instruments received.
    if (count < static_cast<uint64_t>(instNo) + 1) count = static_cast<uint64_t>(instNo) + 1;
    row.price_tick = Price(b.price_tick);
    row.codec_price = PriceOrZero(b.codec_price);
    row.vol_multiple = static_cast<uint32_t>(b.volume_multiple);
    CKivCharArray<1>::BuffCast(row.inst_id).CopyFrom(b.inst_id);
}

// The deal fields stored as they come.
inline void ApplyDealCounts(SInstTableType& row, const deal_info_t& b) {
    row.change_no = static_cast<uint32_t>(b.change_no);
    row.update_mill_sec = static_cast<uint32_t>(b.update_mill_sec);
    row.volume = static_cast<uint32_t>(b.volume);
}

// Every value by its own rule. The handler's form, and the decoder's for a
// body with an unusual value.
inline void ApplyDealInfoByRule(SInstTableType& row, const deal_info_t& b) {
    row.last_price = PriceOrZero(b.last_price);
    row.turnover = HundredthsOrZero<uint64_t>(b.turnover);
    row.upper_limit_price = PriceOrZero(b.upper_limit_price);
    row.lower_limit_price = PriceOrZero(b.lower_limit_price);
    row.high_price = PriceOrZero(b.highest_price);
    row.low_price = PriceOrZero(b.lowest_price);
    row.open_interest = OpenInterest(b.open_interest);
    ApplyDealCounts(row, b);
}

// The same result, with one test for the usual body, every value in its
// plain range: the five prices through the sum of their magnitudes (a NaN or
// an infinity fails it, and no price passes that would fail alone).
inline void ApplyDealInfo(SInstTableType& row, const deal_info_t& b) {
    const double last = b.last_price;
    const double turnover = b.turnover;
    const double upper = b.upper_limit_price;
    const double lower = b.lower_limit_price;
    const double high = b.highest_price;
    const double low = b.lowest_price;
    const double openInterest = b.open_interest;
    const double magnitudes = __builtin_fabs(last) + __builtin_fabs(upper) + __builtin_fabs(lower) +
                              __builtin_fabs(high) + __builtin_fabs(low);
    const unsigned all = static_cast<unsigned>(magnitudes < FastLimit<int32_t>()) &
                         static_cast<unsigned>(InFastRange<uint64_t>(turnover)) &
                         static_cast<unsigned>(openInterest >= 0.0) &
                         static_cast<unsigned>(openInterest < Pow2(52));
    if (__builtin_expect(all == 0, 0)) {
        ApplyDealInfoByRule(row, b);
        return;
    }
    row.last_price = FastHundredthsOf<int32_t>(last);
    row.turnover = FastHundredthsOf<uint64_t>(turnover);
    row.upper_limit_price = FastHundredthsOf<int32_t>(upper);
    row.lower_limit_price = FastHundredthsOf<int32_t>(lower);
    row.high_price = FastHundredthsOf<int32_t>(high);
    row.low_price = FastHundredthsOf<int32_t>(low);
    // The same rounded value as OpenInterest; below 2^52 it converts
    // through int64, without the unsigned conversion's longer sequence.
    row.open_interest = static_cast<uint64_t>(static_cast<int64_t>(openInterest + 0.5));
    ApplyDealCounts(row, b);
}

// The twenty level fields of a row run bid5..bid1 then ask5..ask1, each
// price followed by its volume: level k (0 is level 1) of a side lies at
// SIDE_LEVEL5[side] + (4 - k) * 8. The row is packed, so its fields are
// reached by copy, not by pointer.
const size_t SIDE_LEVEL5[2] = {offsetof(SInstTableType, bid5_price), offsetof(SInstTableType, ask5_price)};
static_assert(offsetof(SInstTableType, bid1_price) == offsetof(SInstTableType, bid5_price) + 32 &&
                  offsetof(SInstTableType, bid1_vol) == offsetof(SInstTableType, bid1_price) + 4 &&
                  offsetof(SInstTableType, ask1_price) == offsetof(SInstTableType, ask5_price) + 32 &&
                  offsetof(SInstTableType, ask1_vol) == offsetof(SInstTableType, ask1_price) + 4,
              "levels are 8 bytes apart, level 5 first");
inline size_t LevelOffset(int side, unsigned level) { return SIDE_LEVEL5[side] + (4 - level) * 8; }
// bid5_price up to and including ask1_vol: the twenty level fields.
const size_t BOOK_FIRST = offsetof(SInstTableType, bid5_price);
const size_t BOOK_SIZE = offsetof(SInstTableType, open_interest) - BOOK_FIRST;

inline int32_t GetI32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A level's price and, after it, its volume.
inline void StoreLevel(uint8_t* at, int32_t price, int32_t volume) {
    memcpy(at, &price, sizeof price);
    memcpy(at + sizeof price, &volume, sizeof volume);
}

inline bool LevelTakes(bool buy, int32_t held, int32_t price) {
    // Buy: empty (0 or less) or not above the new price; sell: empty or not below it.
    return held <= 0 || (buy ? held <= price : held >= price);
}

// The level a price goes to, the rule spelt out over the row as it stands:
// the first of levels 1 to 4 that takes it, else level 5.
inline unsigned LevelInRow(const uint8_t* row, int side, int32_t price) {
    for (unsigned k = 0; k < 4; ++k) {
        if (LevelTakes(side == 0, GetI32(row + LevelOffset(side, k)), price)) return k;
    }
    return 4;
}

// The handler's form, every step by the rule: the price scaled by the
// general conversion, its level found over the row.
inline void ApplyPriceDetail(SInstTableType& row, const price_detail_t& b, bool flag) {
    const double value = b.price;
    const int32_t price = value == MDQP_NO_VALUE ? 0 : SaturatedHundredthsOf<int32_t>(value);
    uint8_t* r = reinterpret_cast<uint8_t*>(&row);
    // The first level of a run replaces the instrument's whole book.
    if (flag) memset(r + BOOK_FIRST, 0, BOOK_SIZE);
    if (b.direction != DIRECTION_BUY && b.direction != DIRECTION_SELL) return;
    const int side = b.direction == DIRECTION_BUY ? 0 : 1;
    StoreLevel(r + LevelOffset(side, LevelInRow(r, side, price)), price, b.volume);
}

// What a run of levels knows of one side of the row it is filling. While
// the side is in order, its levels from 1 on hold positive prices strictly
// getting worse, `last` the worst of them, the levels after them are empty
// and `next` is where the next level goes: a worse price is stored there
// without looking at the row. Out of order, `last` is a bound no price
// passes, so every level takes the rule itself.
struct SideRun {
    uint8_t* next;
    int32_t last;
};

// Where a side starts: a bid passes below INT32_MAX, an ask above 0 (prices
// of 0 or less always take the rule).
inline SideRun FreshSide(uint8_t* row, int side) {
    return SideRun{row + LevelOffset(side, 0), side == 0 ? std::numeric_limits<int32_t>::max() : 0};
}
inline SideRun UnknownSide(int side) {
    return SideRun{nullptr,
                   side == 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max()};
}

template <int SIDE>
inline void PlaceLevel(SideRun& s, uint8_t* row, int32_t price, int32_t volume) {
    uint8_t* at;
    const bool worse = SIDE == 0 ? price < s.last : price > s.last;
    if (__builtin_expect(worse & (price > 0), 1)) {
        // Worse than every level held: the first empty level, or level 5
        // when levels 1 to 4 are all held.
        at = s.next;
        if (at != row + LevelOffset(SIDE, 4)) s.next = at - 8;
        s.last = price;
    } else {
        at = row + LevelOffset(SIDE, LevelInRow(row, SIDE, price));
        s = UnknownSide(SIDE);
    }
    StoreLevel(at, price, volume);
}

inline void PlaceLevelBody(SideRun& bid, SideRun& ask, uint8_t* row, const uint8_t* body) {
    const char direction = static_cast<char>(body[offsetof(price_detail_t, direction)]);
    double value;
    memcpy(&value, body + offsetof(price_detail_t, price), sizeof value);
    const int32_t volume = GetI32(body + offsetof(price_detail_t, volume));
    const int32_t price = LevelPrice(value);
    if (direction == DIRECTION_BUY) {
        PlaceLevel<0>(bid, row, price, volume);
    } else if (direction == DIRECTION_SELL) {
        PlaceLevel<1>(ask, row, price, volume);
    }
}

inline void ApplyOrderStatistics(SInstTableType& row, const order_statistics_info_t& b) {
    row.bid_volume = static_cast<uint32_t>(b.bid_volume);
    row.bid_amount = HundredthsOrZero<int64_t>(b.bid_amount);
    row.ask_volume = static_cast<uint32_t>(b.ask_volume);
    row.ask_amount = HundredthsOrZero<int64_t>(b.ask_amount);
}

__attribute__((noinline, cold)) void LogFieldPastMessage(uint16_t id, uint32_t size, uint32_t off,
                                                         uint32_t end) {
    LOGW(
        "field id: %02x of %u bytes at offset %u reaches past the message of %u bytes, rest of the message "
        "ignored",
        id, size, off, end);
}
__attribute__((noinline, cold)) void LogFieldUndersized(uint16_t id, uint32_t size, uint32_t need) {
    LOGW("field id: %02x of %u bytes is smaller than its %u-byte body, rest of the message ignored", id, size,
         need);
}
__attribute__((noinline, cold)) void LogUnknownField(uint16_t id) { LOGE("unknown field id: %02x", id); }

// Reads the row number of a body whose size has been checked.
inline int32_t InstNoAt(const uint8_t* body, size_t offset) { return GetI32(body + offset); }

// The usual level field: 0x0103 with its 17-byte body, read as one word.
const uint32_t LEVEL_FIELD_HEADER = FIELD_ID_PRICE_DETAIL | static_cast<uint32_t>(sizeof(price_detail_t))
                                                                << 16;
const uint32_t LEVEL_FIELD_STEP = sizeof(field_t) + sizeof(price_detail_t);

// A run of price levels: the 0x0103 field at `off`, whose header and body
// size have been checked, and the well-formed 0x0103 fields that follow it.
// The book is cleared for the first level's row only. Returns the offset of
// the first field after the run; a level field cut short or reaching past
// the message also ends the run, for the general walk to report.
uint32_t ApplyLevelRun(const uint8_t* base, uint32_t off, uint32_t length, uint32_t msgEnd,
                       SInstTableType* table, RowSpan& written, bool shfe) {
    SideRun bid = UnknownSide(0);
    SideRun ask = UnknownSide(1);
    uint8_t* row = nullptr;
    // The row number of `row`, or a value no row number can have.
    int64_t rowInst = INT64_MIN;
    // The first level of the run: its row's book is cleared.
    const uint8_t* body = base + off + sizeof(field_t);
    int32_t instNo = InstNoAt(body, offsetof(price_detail_t, inst_no));
    if (RowFits(shfe, instNo)) {
        written.Add(instNo);
        row = reinterpret_cast<uint8_t*>(&table[instNo]);
        rowInst = instNo;
        memset(row + BOOK_FIRST, 0, BOOK_SIZE);
        bid = FreshSide(row, 0);
        ask = FreshSide(row, 1);
        PlaceLevelBody(bid, ask, row, body);
    }
    uint16_t firstSize;
    memcpy(&firstSize, base + off + 2, sizeof firstSize);
    uint32_t step = static_cast<uint32_t>(sizeof(field_t)) + firstSize;
    for (;;) {
        off += step;
        if (off >= length) return off;
        uint32_t header;
        memcpy(&header, base + off, sizeof header);
        // The usual level field: its step is a constant, so the next field's
        // offset does not wait for this header to be read, only the branch
        // that checks it.
        if (__builtin_expect(header == LEVEL_FIELD_HEADER && off + LEVEL_FIELD_STEP <= msgEnd, 1)) {
            step = LEVEL_FIELD_STEP;
        } else {
            const uint32_t size = header >> 16;
            if ((header & 0xFFFFu) != FIELD_ID_PRICE_DETAIL || size < sizeof(price_detail_t) ||
                off + sizeof(field_t) + size > msgEnd) {
                return off;
            }
            step = static_cast<uint32_t>(sizeof(field_t)) + size;
        }
        body = base + off + sizeof(field_t);
        instNo = InstNoAt(body, offsetof(price_detail_t, inst_no));
        if (__builtin_expect(instNo != rowInst, 0)) {
            if (!RowFits(shfe, instNo)) continue;
            // Another instrument's levels inside the run: its book is not cleared and not known.
            written.Add(instNo);
            row = reinterpret_cast<uint8_t*>(&table[instNo]);
            rowInst = instNo;
            bid = UnknownSide(0);
            ask = UnknownSide(1);
        }
        PlaceLevelBody(bid, ask, row, body);
    }
}

}  // namespace

int32_t CVexoShfeMdApiImpl::_ParseMdqp(mdqp_t* mdqp, uint16_t dstport, CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    VEXO_LOG_OPERATION("_ParseMdqp");
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    // Port 0 stands for "no connection tied", never for a connection: every
    // feed not yet bound holds 0, so a segment to port 0 would be decoded as
    // an unbound feed's.
    const U50DstPort& ports = api.m_u50DstPort;
    int32_t feedNo = -1;
    if (dstport != 0) {
        if (dstport == ports.port_shfe_2ps) {
            feedNo = SHFE_2PS;
        } else if (dstport == ports.port_shfe_4ps) {
            feedNo = SHFE_4PS;
        } else if (dstport == ports.port_ine_2ps) {
            feedNo = INE_2PS;
        } else if (dstport == ports.port_ine_4ps) {
            feedNo = INE_4PS;
        }
    }
    if (feedNo < 0) {
        const tcp_session_t& s = api.m_sessions[dstport];
        LOGD("src_host[%u] src_port[%d] dst_host[%u] dst_port[%d] unknown.", s.src_host, s.src_port,
             s.dst_host, s.dst_port);
        return -1;
    }
    const EMDQPDataType feed = static_cast<EMDQPDataType>(feedNo);
    const bool shfe = IsShfe(feed);
    SInstTableType* table = TableOf(api, feed);
    RowSpan& written = WrittenOf(api, feed);
    uint64_t& count = CountOf(api, feed);

    // The caller holds length + 8 bytes at mdqp; no field is read beyond them.
    uint8_t* base = reinterpret_cast<uint8_t*>(mdqp);
    const uint32_t length = mdqp->length;
    const uint32_t msgEnd = length + sizeof(mdqp_t);
    for (uint32_t off = sizeof(mdqp_t); off < length;) {
        field_t fh;
        memcpy(&fh, base + off, sizeof fh);
        const uint32_t bodyOff = off + sizeof(field_t);
        if (bodyOff + fh.field_size > msgEnd) {
            LogFieldPastMessage(fh.field_id, fh.field_size, off, msgEnd);
            break;
        }
        uint8_t* body = base + bodyOff;
        int32_t instNo;
        uint32_t undersized = 0;
        // A field of its usual size steps a constant distance, so the next
        // header's address does not wait for this one's size to be read.
        switch (fh.field_id) {
            case FIELD_ID_PRICE_DETAIL:
                if (fh.field_size < sizeof(price_detail_t)) {
                    undersized = sizeof(price_detail_t);
                    break;
                }
                // A run is taken whole, so a level here always starts one.
                off = ApplyLevelRun(base, off, length, msgEnd, table, written, shfe);
                continue;
            case FIELD_ID_INST_INFO:
                if (fh.field_size < sizeof(inst_info_t)) {
                    undersized = sizeof(inst_info_t);
                    break;
                }
                instNo = InstNoAt(body, offsetof(inst_info_t, inst_no));
                if (RowFits(shfe, instNo)) {
                    written.Add(instNo);
                    ApplyInstInfo(table[instNo], count, *reinterpret_cast<inst_info_t*>(body));
                }
                if (fh.field_size == sizeof(inst_info_t)) {
                    off = bodyOff + sizeof(inst_info_t);
                    continue;
                }
                break;
            case FIELD_ID_DEAL_INFO:
                if (fh.field_size < sizeof(deal_info_t)) {
                    undersized = sizeof(deal_info_t);
                    break;
                }
                instNo = InstNoAt(body, offsetof(deal_info_t, inst_no));
                if (RowFits(shfe, instNo)) {
                    written.Add(instNo);
                    ApplyDealInfo(table[instNo], *reinterpret_cast<deal_info_t*>(body));
                }
                if (fh.field_size == sizeof(deal_info_t)) {
                    off = bodyOff + sizeof(deal_info_t);
                    continue;
                }
                break;
            case FIELD_ID_ORDER_STATISTICS:
                if (fh.field_size < sizeof(order_statistics_info_t)) {
                    undersized = sizeof(order_statistics_info_t);
                    break;
                }
                instNo = InstNoAt(body, offsetof(order_statistics_info_t, inst_no));
                if (RowFits(shfe, instNo)) {
                    written.Add(instNo);
                    ApplyOrderStatistics(table[instNo], *reinterpret_cast<order_statistics_info_t*>(body));
                }
                if (fh.field_size == sizeof(order_statistics_info_t)) {
                    off = bodyOff + sizeof(order_statistics_info_t);
                    continue;
                }
                break;
            case FIELD_ID_PACKET_NO:
                if (fh.field_size < sizeof(packet_no_t)) {
                    undersized = sizeof(packet_no_t);
                    break;
                }
                _FieldID1004(*reinterpret_cast<packet_no_t*>(body), feed, api);
                break;
            case 0x0031:
            case 0x0032:
            case FIELD_ID_SNAP:
            case 0x1002:
            case 0x1003:
                break;
            default:
                LogUnknownField(fh.field_id);
                break;
        }
        if (undersized != 0) {
            LogFieldUndersized(fh.field_id, fh.field_size, undersized);
            break;
        }
        off = bodyOff + fh.field_size;
    }

    if (mdqp->flag == MDQP_FLAG_LAST) _FinishFeedSnapshot(api, feed, dstport);
    return 0;
}

bool CVexoShfeMdApiImpl::_ProtectInstNo(const EMDQPDataType& refMDQPDataType, int32_t& inst_no) {
    VEXO_LOG_OPERATION("_ProtectInstNo");
    return RowFits(IsShfe(refMDQPDataType), inst_no);
}

int32_t CVexoShfeMdApiImpl::_FieldID1004(packet_no_t& refPktNo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    VEXO_LOG_OPERATION("_FieldID1004");
    (void)refShfeMdApiImpl._WriteCardRegister(PacketNoRegister(refMDQPDataType),
                                              static_cast<uint32_t>(refPktNo.packet_no));
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0101(inst_info_t& refInstInfo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    WrittenOf(refShfeMdApiImpl, refMDQPDataType).Add(refInstInfo.inst_no);
    ApplyInstInfo(TableOf(refShfeMdApiImpl, refMDQPDataType)[refInstInfo.inst_no],
                  CountOf(refShfeMdApiImpl, refMDQPDataType), refInstInfo);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0102(deal_info_t& refDealInfo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    WrittenOf(refShfeMdApiImpl, refMDQPDataType).Add(refDealInfo.inst_no);
    ApplyDealInfoByRule(TableOf(refShfeMdApiImpl, refMDQPDataType)[refDealInfo.inst_no], refDealInfo);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0103(price_detail_t& refPriceDetail, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl, int dstport, bool flag) {
    (void)dstport;
    WrittenOf(refShfeMdApiImpl, refMDQPDataType).Add(refPriceDetail.inst_no);
    ApplyPriceDetail(TableOf(refShfeMdApiImpl, refMDQPDataType)[refPriceDetail.inst_no], refPriceDetail,
                     flag);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0104(order_statistics_info_t& refOrderStatisticsInfo,
                                         const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    WrittenOf(refShfeMdApiImpl, refMDQPDataType).Add(refOrderStatisticsInfo.inst_no);
    ApplyOrderStatistics(TableOf(refShfeMdApiImpl, refMDQPDataType)[refOrderStatisticsInfo.inst_no],
                         refOrderStatisticsInfo);
    return 0;
}

void CVexoShfeMdApiImpl::_FinishFeedSnapshot(CVexoShfeMdApiImpl& refShfeMdApiImpl, EMDQPDataType feed,
                                             uint16_t dstport) {
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    api.m_finishedMask.enabled_mask = static_cast<uint8_t>(api.m_finishedMask.enabled_mask | FeedBit(feed));
    const uint64_t count = CountOf(api, feed);
    const bool shfe = IsShfe(feed);
    (void)api._WriteCardRegister(shfe ? SHFE_INST_CNT : INE_INST_CNT, static_cast<uint32_t>(count));
    // The connection is no longer tied to the feed: later messages on it are ignored.
    api.m_sessions[dstport].init = 0;
    api.FeedPort(feed) = 0;
    switch (feed) {
        case SHFE_2PS:
            LOGI("shfe2ps init finished, total instruments:%lu", count);
            if (count > static_cast<uint64_t>(SHFE_MAX_CNT_80) && shfe_cnt_80_flag) {
                LOGW("shfe_inst_cnt_2ps is %lu, more than 80%% max cnt.", count);
                shfe_cnt_80_flag = false;
            }
            break;
        case SHFE_4PS:
            LOGI("shfe4ps init finished, total instruments:%lu", count);
            if (count > static_cast<uint64_t>(SHFE_MAX_CNT_80) && shfe_cnt_80_flag) {
                LOGW("shfe_inst_cnt_4ps is %lu, more than 80%% max cnt.", count);
                shfe_cnt_80_flag = false;
            }
            break;
        case INE_2PS:
            LOGI("ine2ps init finished, total instruments:%lu", count);
            if (count > static_cast<uint64_t>(INE_MAX_CNT_80) && ine_cnt_80_flag) {
                LOGW("ine_inst_cnt_2ps is %lu, more than 80%% max cnt. ", count);
                ine_cnt_80_flag = false;
            }
            break;
        case INE_4PS:
            LOGI("ine4ps init finished, total instruments:%lu", count);
            if (count > static_cast<uint64_t>(INE_MAX_CNT_80) && ine_cnt_80_flag) {
                LOGW("ine_inst_cnt_4ps is %lu, more than 80%% max cnt. ", count);
                ine_cnt_80_flag = false;
            }
            break;
    }
}
