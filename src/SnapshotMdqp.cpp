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

// The same operations as the saturating form, so the results are identical.
template <typename T>
inline T FastHundredthsOf(double v) {
    return static_cast<T>(v >= 0 ? v * 100.0 + 0.5 : v * 100.0 - 0.5);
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
    U50InstTable& t = api.m_u50InstTable;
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

inline void ApplyDealInfo(SInstTableType& row, const deal_info_t& b) {
    row.last_price = PriceOrZero(b.last_price);
    row.turnover = HundredthsOrZero<uint64_t>(b.turnover);
    row.upper_limit_price = PriceOrZero(b.upper_limit_price);
    row.lower_limit_price = PriceOrZero(b.lower_limit_price);
    row.high_price = PriceOrZero(b.highest_price);
    row.low_price = PriceOrZero(b.lowest_price);
    row.open_interest = OpenInterest(b.open_interest);
    row.change_no = static_cast<uint32_t>(b.change_no);
    row.update_mill_sec = static_cast<uint32_t>(b.update_mill_sec);
    row.volume = static_cast<uint32_t>(b.volume);
}

// Book level fields by level (0 is level 1), as byte offsets: the row is
// packed, so its fields are reached by copy, not by pointer. Each volume
// follows its price.
const size_t LEVEL_PRICE[2][5] = {
    {offsetof(SInstTableType, bid1_price), offsetof(SInstTableType, bid2_price),
     offsetof(SInstTableType, bid3_price), offsetof(SInstTableType, bid4_price),
     offsetof(SInstTableType, bid5_price)},
    {offsetof(SInstTableType, ask1_price), offsetof(SInstTableType, ask2_price),
     offsetof(SInstTableType, ask3_price), offsetof(SInstTableType, ask4_price),
     offsetof(SInstTableType, ask5_price)},
};
const size_t LEVEL_VOL_AFTER_PRICE = 4;
// bid5_price up to and including ask1_vol: the twenty level fields.
const size_t BOOK_FIRST = offsetof(SInstTableType, bid5_price);
const size_t BOOK_SIZE = offsetof(SInstTableType, open_interest) - BOOK_FIRST;

inline int32_t GetI32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void SetI32(uint8_t* p, int32_t v) { memcpy(p, &v, sizeof v); }

// The ten level prices of the row a run of levels is working on, as last
// stored, so that placing a level does not re-read the row it has just
// written. Per side, while `ordered` holds, levels 1..filled hold positive
// prices strictly getting worse and the levels after them are empty.
struct BookCursor {
    SInstTableType* row = nullptr;
    int32_t price[2][5];  // [bid, ask][level 1..5]
    uint32_t filled[2];
    bool ordered[2];
};

inline void ApplyPriceDetail(BookCursor& cursor, SInstTableType& row, const price_detail_t& b, bool flag) {
    const double value = b.price;
    const int32_t price = LevelPrice(value);
    uint8_t* r = reinterpret_cast<uint8_t*>(&row);
    if (flag) {
        // The first level of a run replaces the instrument's whole book.
        memset(r + BOOK_FIRST, 0, BOOK_SIZE);
        memset(cursor.price, 0, sizeof cursor.price);
        cursor.filled[0] = cursor.filled[1] = 0;
        cursor.ordered[0] = cursor.ordered[1] = true;
        cursor.row = &row;
    } else if (cursor.row != &row) {
        for (int side = 0; side < 2; ++side) {
            for (int k = 0; k < 5; ++k) cursor.price[side][k] = GetI32(r + LEVEL_PRICE[side][k]);
            cursor.ordered[side] = false;
        }
        cursor.row = &row;
    }
    const char direction = b.direction;
    if (direction != DIRECTION_BUY && direction != DIRECTION_SELL) return;
    const bool buy = direction == DIRECTION_BUY;
    const int side = buy ? 0 : 1;
    int32_t(&held)[5] = cursor.price[side];
    unsigned level;
    const uint32_t n = cursor.filled[side];
    if (cursor.ordered[side] && price > 0 && (n == 0 || (buy ? price < held[n - 1] : price > held[n - 1]))) {
        // Worse than every level held: the rule picks the first empty level,
        // or level 5 when levels 1 to 4 are all held.
        level = n < 4 ? n : 4;
        if (n < 5 && level == n) cursor.filled[side] = n + 1;
    } else {
        // The rule itself: the first of levels 1 to 4 that is empty or no
        // better than the new price takes it, else level 5. Nothing is shifted.
        unsigned takes = 1u << 4;
        for (unsigned k = 0; k < 4; ++k) {
            const bool noBetter = buy ? held[k] <= price : held[k] >= price;
            takes |= static_cast<unsigned>(held[k] <= 0 || noBetter) << k;
        }
        level = static_cast<unsigned>(__builtin_ctz(takes));
        cursor.ordered[side] = false;
    }
    held[level] = price;
    const size_t at = LEVEL_PRICE[side][level];
    SetI32(r + at, price);
    SetI32(r + at + LEVEL_VOL_AFTER_PRICE, b.volume);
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
inline int32_t InstNoAt(const uint8_t* body, size_t offset) {
    int32_t v;
    memcpy(&v, body + offset, sizeof v);
    return v;
}

// Asks for the rows the message's instrument fields name before the walk
// needs them: a message names a few instruments, each row spread over three
// cache lines that are rarely still cached.
inline void PrefetchRows(const uint8_t* base, uint32_t length, const SInstTableType* table, int32_t rows) {
    const uint32_t msgEnd = length + sizeof(mdqp_t);
    int32_t last = -1;
    for (uint32_t off = sizeof(mdqp_t); off < length;) {
        uint16_t id;
        uint16_t size;
        memcpy(&id, base + off, sizeof id);
        memcpy(&size, base + off + 2, sizeof size);
        const uint32_t bodyOff = off + sizeof(field_t);
        if (bodyOff + size > msgEnd) return;
        if (id == FIELD_ID_INST_INFO && size >= sizeof(inst_info_t)) {
            const int32_t instNo = InstNoAt(base + bodyOff, offsetof(inst_info_t, inst_no));
            if (instNo != last && instNo >= 0 && instNo < rows) {
                const char* row = reinterpret_cast<const char*>(&table[instNo]);
                __builtin_prefetch(row, 1);
                __builtin_prefetch(row + 64, 1);
                __builtin_prefetch(row + 128, 1);
                last = instNo;
            }
        }
        off = bodyOff + size;
    }
}

}  // namespace

int32_t CVexoShfeMdApiImpl::_ParseMdqp(mdqp_t* mdqp, uint16_t dstport, CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    // Port 0 stands for "no connection tied", never for a connection.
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
    uint64_t& count = CountOf(api, feed);

    // The caller holds length + 8 bytes at mdqp; no field is read beyond them.
    uint8_t* base = reinterpret_cast<uint8_t*>(mdqp);
    const uint32_t length = mdqp->length;
    const uint32_t msgEnd = length + sizeof(mdqp_t);
    PrefetchRows(base, length, table, shfe ? SHFE_MAX_CNT : INE_MAX_CNT);
    uint16_t prevFieldId = 0;
    BookCursor cursor;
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
        switch (fh.field_id) {
            case FIELD_ID_PRICE_DETAIL:
                if (fh.field_size < sizeof(price_detail_t)) {
                    undersized = sizeof(price_detail_t);
                    break;
                }
                instNo = InstNoAt(body, offsetof(price_detail_t, inst_no));
                if (RowFits(shfe, instNo)) {
                    ApplyPriceDetail(cursor, table[instNo], *reinterpret_cast<price_detail_t*>(body),
                                     prevFieldId != FIELD_ID_PRICE_DETAIL);
                }
                break;
            case FIELD_ID_INST_INFO:
                if (fh.field_size < sizeof(inst_info_t)) {
                    undersized = sizeof(inst_info_t);
                    break;
                }
                instNo = InstNoAt(body, offsetof(inst_info_t, inst_no));
                if (RowFits(shfe, instNo)) {
                    ApplyInstInfo(table[instNo], count, *reinterpret_cast<inst_info_t*>(body));
                }
                break;
            case FIELD_ID_DEAL_INFO:
                if (fh.field_size < sizeof(deal_info_t)) {
                    undersized = sizeof(deal_info_t);
                    break;
                }
                instNo = InstNoAt(body, offsetof(deal_info_t, inst_no));
                if (RowFits(shfe, instNo)) {
                    ApplyDealInfo(table[instNo], *reinterpret_cast<deal_info_t*>(body));
                }
                break;
            case FIELD_ID_ORDER_STATISTICS:
                if (fh.field_size < sizeof(order_statistics_info_t)) {
                    undersized = sizeof(order_statistics_info_t);
                    break;
                }
                instNo = InstNoAt(body, offsetof(order_statistics_info_t, inst_no));
                if (RowFits(shfe, instNo)) {
                    ApplyOrderStatistics(table[instNo], *reinterpret_cast<order_statistics_info_t*>(body));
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
        prevFieldId = fh.field_id;
        off = bodyOff + fh.field_size;
    }

    if (mdqp->flag == MDQP_FLAG_LAST) _FinishFeedSnapshot(api, feed, dstport);
    return 0;
}

bool CVexoShfeMdApiImpl::_ProtectInstNo(const EMDQPDataType& refMDQPDataType, int32_t& inst_no) {
    return RowFits(IsShfe(refMDQPDataType), inst_no);
}

int32_t CVexoShfeMdApiImpl::_FieldID1004(packet_no_t& refPktNo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    (void)refShfeMdApiImpl.m_drvRegEnyx.WriteRegister(PacketNoRegister(refMDQPDataType),
                                                      static_cast<uint32_t>(refPktNo.packet_no));
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0101(inst_info_t& refInstInfo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    ApplyInstInfo(TableOf(refShfeMdApiImpl, refMDQPDataType)[refInstInfo.inst_no],
                  CountOf(refShfeMdApiImpl, refMDQPDataType), refInstInfo);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0102(deal_info_t& refDealInfo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    ApplyDealInfo(TableOf(refShfeMdApiImpl, refMDQPDataType)[refDealInfo.inst_no], refDealInfo);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0103(price_detail_t& refPriceDetail, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl, int dstport, bool flag) {
    (void)dstport;
    BookCursor cursor;
    ApplyPriceDetail(cursor, TableOf(refShfeMdApiImpl, refMDQPDataType)[refPriceDetail.inst_no],
                     refPriceDetail, flag);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0104(order_statistics_info_t& refOrderStatisticsInfo,
                                         const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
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
    (void)api.m_drvRegEnyx.WriteRegister(shfe ? SHFE_INST_CNT : INE_INST_CNT, static_cast<uint32_t>(count));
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
