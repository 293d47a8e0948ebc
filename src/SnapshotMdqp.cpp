// Snapshot intake, MDQP side: one complete message at a time from the TCP
// reassembly, decoded into the instrument table of the feed its connection is
// tied to. Runs inside a DMA poll on the bring-up thread.
#include <cmath>
#include <cstring>
#include <limits>

#include "src/VexoShfeMdApiImpl.h"

namespace {

// Once-only warnings, per process: resetting the snapshot state leaves them alone.
bool shfe_cnt_flag = true;
bool ine_cnt_flag = true;
bool shfe_cnt_80_flag = true;
bool ine_cnt_80_flag = true;

// Hundredths, rounded half away from zero, saturated at the type's limits
// (NaN gives 0) so that no exchange value makes the conversion undefined.
template <typename T>
T ToHundredthsOf(double v) {
    if (std::isnan(v)) return 0;
    const double scaled = v >= 0 ? v * 100.0 + 0.5 : v * 100.0 - 0.5;
    // 2^(digits) is exact in a double; truncation is defined strictly inside (min - 1, max + 1).
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (scaled >= upper) return std::numeric_limits<T>::max();
    if (std::numeric_limits<T>::is_signed) {
        if (scaled <= -upper - 1.0) return std::numeric_limits<T>::min();
    } else if (scaled <= -1.0) {
        return 0;
    }
    return static_cast<T>(scaled);
}

inline int32_t Price(double v) { return ToHundredthsOf<int32_t>(v); }
// The no-value marker, or anything above it, is no price.
inline int32_t PriceOrZero(double v) { return v >= MDQP_NO_VALUE ? 0 : Price(v); }

// Open interest is a count: rounded, not scaled.
uint64_t OpenInterest(double v) {
    if (std::isnan(v)) return 0;
    const double rounded = v + 0.5;
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    if (rounded <= -1.0) return 0;
    return static_cast<uint64_t>(rounded);
}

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

inline bool IsShfe(EMDQPDataType feed) { return feed == SHFE_2PS || feed == SHFE_4PS; }

// Book level fields of a row by level (0 is level 1), as byte offsets: the
// row is packed, so its fields are reached by copy, not by pointer.
const size_t BID_PRICE[5] = {offsetof(SInstTableType, bid1_price), offsetof(SInstTableType, bid2_price),
                             offsetof(SInstTableType, bid3_price), offsetof(SInstTableType, bid4_price),
                             offsetof(SInstTableType, bid5_price)};
const size_t ASK_PRICE[5] = {offsetof(SInstTableType, ask1_price), offsetof(SInstTableType, ask2_price),
                             offsetof(SInstTableType, ask3_price), offsetof(SInstTableType, ask4_price),
                             offsetof(SInstTableType, ask5_price)};
// Each volume follows its price.
const size_t LEVEL_VOL_AFTER_PRICE = 4;
// bid5_price up to and including ask1_vol: the twenty level fields.
const size_t BOOK_FIRST = offsetof(SInstTableType, bid5_price);
const size_t BOOK_SIZE = offsetof(SInstTableType, open_interest) - BOOK_FIRST;

inline int32_t GetI32(const SInstTableType& row, size_t off) {
    int32_t v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(&row) + off, sizeof v);
    return v;
}
inline void SetI32(SInstTableType& row, size_t off, int32_t v) {
    memcpy(reinterpret_cast<uint8_t*>(&row) + off, &v, sizeof v);
}

// Places one level: the first of levels 1 to 4 that is empty or no better
// than the new price takes it, else level 5. Nothing is shifted.
void PlaceLevel(SInstTableType& row, const size_t (&priceOff)[5], int32_t price, int32_t volume, bool buy) {
    size_t level = 4;
    for (size_t k = 0; k < 4; ++k) {
        const int32_t held = GetI32(row, priceOff[k]);
        if (held <= 0 || (buy ? held <= price : held >= price)) {
            level = k;
            break;
        }
    }
    SetI32(row, priceOff[level], price);
    SetI32(row, priceOff[level] + LEVEL_VOL_AFTER_PRICE, volume);
}

}  // namespace

int32_t CVexoShfeMdApiImpl::_ParseMdqp(mdqp_t* mdqp, uint16_t dstport, CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    // Port 0 stands for "no connection tied", never for a connection.
    int32_t feedNo = -1;
    if (dstport != 0) {
        for (int32_t f = SHFE_2PS; f <= INE_4PS; ++f) {
            if (api.FeedPort(f) == dstport) {
                feedNo = f;
                break;
            }
        }
    }
    if (feedNo < 0) {
        const tcp_session_t& s = api.m_sessions[dstport];
        LOGD("src_host[%u] src_port[%d] dst_host[%u] dst_port[%d] unknown.", s.src_host, s.src_port,
             s.dst_host, s.dst_port);
        return -1;
    }
    const EMDQPDataType feed = static_cast<EMDQPDataType>(feedNo);

    // The caller holds length + 8 bytes at mdqp; no field is read beyond them.
    uint8_t* base = reinterpret_cast<uint8_t*>(mdqp);
    const uint32_t length = mdqp->length;
    const uint32_t msgEnd = length + sizeof(mdqp_t);
    uint16_t prevFieldId = 0;
    for (uint32_t off = sizeof(mdqp_t); off < length;) {
        field_t fh;
        memcpy(&fh, base + off, sizeof fh);
        const uint32_t bodyOff = off + sizeof(field_t);
        if (bodyOff + fh.field_size > msgEnd) {
            LOGW(
                "field id: %02x of %u bytes at offset %u reaches past the message of %u bytes, rest of the "
                "message "
                "ignored",
                fh.field_id, static_cast<uint32_t>(fh.field_size), off, msgEnd);
            break;
        }
        uint8_t* body = base + bodyOff;
        size_t need = 0;
        switch (fh.field_id) {
            case FIELD_ID_PACKET_NO:
                need = sizeof(packet_no_t);
                break;
            case FIELD_ID_INST_INFO:
                need = sizeof(inst_info_t);
                break;
            case FIELD_ID_DEAL_INFO:
                need = sizeof(deal_info_t);
                break;
            case FIELD_ID_PRICE_DETAIL:
                need = sizeof(price_detail_t);
                break;
            case FIELD_ID_ORDER_STATISTICS:
                need = sizeof(order_statistics_info_t);
                break;
            default:
                break;
        }
        if (fh.field_size < need) {
            LOGW("field id: %02x of %u bytes is smaller than its %u-byte body, rest of the message ignored",
                 fh.field_id, static_cast<uint32_t>(fh.field_size), static_cast<uint32_t>(need));
            break;
        }
        int32_t instNo = 0;
        switch (fh.field_id) {
            case 0x0031:
            case 0x0032:
            case FIELD_ID_SNAP:
            case 0x1002:
            case 0x1003:
                break;
            case FIELD_ID_PACKET_NO:
                _FieldID1004(*reinterpret_cast<packet_no_t*>(body), feed, api);
                break;
            case FIELD_ID_INST_INFO: {
                inst_info_t& info = *reinterpret_cast<inst_info_t*>(body);
                instNo = info.inst_no;
                if (_ProtectInstNo(feed, instNo)) _FieldID0101(info, feed, api);
                break;
            }
            case FIELD_ID_DEAL_INFO: {
                deal_info_t& deal = *reinterpret_cast<deal_info_t*>(body);
                instNo = deal.inst_no;
                if (_ProtectInstNo(feed, instNo)) _FieldID0102(deal, feed, api);
                break;
            }
            case FIELD_ID_PRICE_DETAIL: {
                price_detail_t& level = *reinterpret_cast<price_detail_t*>(body);
                instNo = level.inst_no;
                if (_ProtectInstNo(feed, instNo)) {
                    _FieldID0103(level, feed, api, dstport, prevFieldId != FIELD_ID_PRICE_DETAIL);
                }
                break;
            }
            case FIELD_ID_ORDER_STATISTICS: {
                order_statistics_info_t& stats = *reinterpret_cast<order_statistics_info_t*>(body);
                instNo = stats.inst_no;
                if (_ProtectInstNo(feed, instNo)) _FieldID0104(stats, feed, api);
                break;
            }
            default:
                LOGE("unknown field id: %02x", fh.field_id);
                break;
        }
        prevFieldId = fh.field_id;
        off = bodyOff + fh.field_size;
    }

    if (mdqp->flag == MDQP_FLAG_LAST) _FinishFeedSnapshot(api, feed, dstport);
    return 0;
}

bool CVexoShfeMdApiImpl::_ProtectInstNo(const EMDQPDataType& refMDQPDataType, int32_t& inst_no) {
    if (IsShfe(refMDQPDataType)) {
        if (inst_no >= 0 && inst_no < SHFE_MAX_CNT) return true;
        if (shfe_cnt_flag) {
            LOGW("shfe inst_no[%d] is out of range [%d]", inst_no, SHFE_MAX_CNT);
            shfe_cnt_flag = false;
        }
        return false;
    }
    if (inst_no >= 0 && inst_no < INE_MAX_CNT) return true;
    if (ine_cnt_flag) {
        LOGW("ine inst_no[%d] is out of range  [%d]", inst_no, INE_MAX_CNT);
        ine_cnt_flag = false;
    }
    return false;
}

int32_t CVexoShfeMdApiImpl::_FieldID1004(packet_no_t& refPktNo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    (void)refShfeMdApiImpl.m_drvRegEnyx.WriteRegister(PacketNoRegister(refMDQPDataType),
                                                      static_cast<uint32_t>(refPktNo.packet_no));
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0101(inst_info_t& refInstInfo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    const int32_t instNo = refInstInfo.inst_no;
    uint64_t& count = refShfeMdApiImpl.FeedCount(refMDQPDataType);
    // The count is the highest row seen plus one, not the instruments received.
    if (count < static_cast<uint64_t>(instNo) + 1) count = static_cast<uint64_t>(instNo) + 1;
    SInstTableType& row = refShfeMdApiImpl.FeedTable(refMDQPDataType)[instNo];
    row.price_tick = Price(refInstInfo.price_tick);
    row.codec_price = PriceOrZero(refInstInfo.codec_price);
    row.vol_multiple = static_cast<uint32_t>(refInstInfo.volume_multiple);
    CKivCharArray<1>::BuffCast(row.inst_id).CopyFrom(refInstInfo.inst_id);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0102(deal_info_t& refDealInfo, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    SInstTableType& row = refShfeMdApiImpl.FeedTable(refMDQPDataType)[refDealInfo.inst_no];
    row.last_price = PriceOrZero(refDealInfo.last_price);
    row.turnover = refDealInfo.turnover >= MDQP_NO_VALUE ? 0 : ToHundredthsOf<uint64_t>(refDealInfo.turnover);
    row.upper_limit_price = PriceOrZero(refDealInfo.upper_limit_price);
    row.lower_limit_price = PriceOrZero(refDealInfo.lower_limit_price);
    row.high_price = PriceOrZero(refDealInfo.highest_price);
    row.low_price = PriceOrZero(refDealInfo.lowest_price);
    row.open_interest = OpenInterest(refDealInfo.open_interest);
    row.change_no = static_cast<uint32_t>(refDealInfo.change_no);
    row.update_mill_sec = static_cast<uint32_t>(refDealInfo.update_mill_sec);
    row.volume = static_cast<uint32_t>(refDealInfo.volume);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0103(price_detail_t& refPriceDetail, const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl, int dstport, bool flag) {
    (void)dstport;
    const double value = refPriceDetail.price;
    const int32_t price = value == MDQP_NO_VALUE ? 0 : Price(value);
    SInstTableType& row = refShfeMdApiImpl.FeedTable(refMDQPDataType)[refPriceDetail.inst_no];
    // The first level of a run replaces the instrument's whole book.
    if (flag) memset(reinterpret_cast<uint8_t*>(&row) + BOOK_FIRST, 0, BOOK_SIZE);
    const int32_t volume = refPriceDetail.volume;
    if (refPriceDetail.direction == DIRECTION_BUY) {
        PlaceLevel(row, BID_PRICE, price, volume, true);
    } else if (refPriceDetail.direction == DIRECTION_SELL) {
        PlaceLevel(row, ASK_PRICE, price, volume, false);
    }
    return 0;
}

int32_t CVexoShfeMdApiImpl::_FieldID0104(order_statistics_info_t& refOrderStatisticsInfo,
                                         const EMDQPDataType& refMDQPDataType,
                                         CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    SInstTableType& row = refShfeMdApiImpl.FeedTable(refMDQPDataType)[refOrderStatisticsInfo.inst_no];
    const double bidAmount = refOrderStatisticsInfo.bid_amount;
    const double askAmount = refOrderStatisticsInfo.ask_amount;
    row.bid_volume = static_cast<uint32_t>(refOrderStatisticsInfo.bid_volume);
    row.bid_amount = bidAmount >= MDQP_NO_VALUE ? 0 : ToHundredthsOf<int64_t>(bidAmount);
    row.ask_volume = static_cast<uint32_t>(refOrderStatisticsInfo.ask_volume);
    row.ask_amount = askAmount >= MDQP_NO_VALUE ? 0 : ToHundredthsOf<int64_t>(askAmount);
    return 0;
}

void CVexoShfeMdApiImpl::_FinishFeedSnapshot(CVexoShfeMdApiImpl& refShfeMdApiImpl, EMDQPDataType feed,
                                             uint16_t dstport) {
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    api.m_finishedMask.enabled_mask = static_cast<uint8_t>(api.m_finishedMask.enabled_mask | FeedBit(feed));
    const uint64_t count = api.FeedCount(feed);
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
