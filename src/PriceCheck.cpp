// The snapshot price check: before the tables go to the card, every book must
// lie within its limits and fall strictly from the worst ask to the worst bid.
// A book that does not shows a damaged snapshot. Runs inside the completion
// step on the bring-up thread.
#include <cstring>
#include <string>
#include <vector>

#include "src/VexoShfeMdApiImpl.h"

namespace {

const int32_t NO_PREVIOUS_PRICE = 2147483647;

// A book without a price passes whatever its limits and id.
inline bool HasNoPrice(const SInstTableType& row) {
    return (row.ask5_price | row.ask4_price | row.ask3_price | row.ask2_price | row.ask1_price |
            row.bid1_price | row.bid2_price | row.bid3_price | row.bid4_price | row.bid5_price) == 0;
}

// The row's id up to its NUL; the field need not hold one.
inline std::string RowInstId(const SInstTableType& row) {
    return std::string(row.inst_id, strnlen(row.inst_id, sizeof row.inst_id));
}

}  // namespace

int32_t CVexoShfeMdApiImpl::ShfePriceCheck(CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    VEXO_LOG_OPERATION("ShfePriceCheck");
    CVexoShfeMdApiImpl& api = refShfeMdApiImpl;
    const int32_t rows[FEED_COUNT] = {SHFE_MAX_CNT, SHFE_MAX_CNT, INE_MAX_CNT, INE_MAX_CNT};
    int32_t counts[FEED_COUNT];
    for (int32_t f = 0; f < FEED_COUNT; ++f) {
        counts[f] = static_cast<int32_t>(api.FeedCount(f));
        // A count can only come from a row number the table holds; the bound
        // keeps an altered count from reaching past the table.
        if (counts[f] > rows[f]) counts[f] = rows[f];
    }
    int32_t longest = 0;
    for (int32_t count : counts) longest = count > longest ? count : longest;
    // Row i of every feed, then row i + 1: the feeds are visited in turn.
    for (int32_t i = 0; i < longest; ++i) {
        for (int32_t f = 0; f < FEED_COUNT; ++f) {
            if (counts[f] > 0 && counts[f] > i) {
                // Read only: the const table leaves the written spans as they are.
                SInstTableType* table =
                    const_cast<SInstTableType*>(static_cast<const CVexoShfeMdApiImpl&>(api).FeedTable(f));
                // Most rows of a snapshot in progress hold no book yet.
                if (HasNoPrice(table[i])) continue;
                const int32_t ret = ShfeInstPriceCheck(table, i, api);
                if (ret != 0) return ret;
            }
        }
    }
    return 0;
}

int32_t CVexoShfeMdApiImpl::ShfeInstPriceCheck(SInstTableType* PinstTable, int32_t instIndex,
                                               CVexoShfeMdApiImpl& refShfeMdApiImpl) {
    VEXO_LOG_OPERATION("ShfeInstPriceCheck");
    const SInstTableType& row = PinstTable[instIndex];
    if (HasNoPrice(row)) return 0;  // nothing to build
    const std::string instId = RowInstId(row);
    if (isShfeTasInst(instId)) return 0;

    std::vector<int32_t> prices = {row.ask5_price, row.ask4_price, row.ask3_price, row.ask2_price,
                                   row.ask1_price, row.bid1_price, row.bid2_price, row.bid3_price,
                                   row.bid4_price, row.bid5_price};
    int32_t upper = row.upper_limit_price;
    int32_t lower = row.lower_limit_price;
    const int32_t ret = CheckPrice(prices, upper, lower);
    if (ret == 0) return 0;

    refShfeMdApiImpl.m_setPriceErrorInstId.insert(instId);
    LOGE("inst_id [%s] inst_no[%d]", instId.c_str(), instIndex);
    LOGE("upper_price is [%8d]", upper);
    LOGE("lower_price is [%8d]", lower);
    LOGE("ask5_price is [%8d]", row.ask5_price);
    LOGE("ask4_price is [%8d]", row.ask4_price);
    LOGE("ask3_price is [%8d]", row.ask3_price);
    LOGE("ask2_price is [%8d]", row.ask2_price);
    LOGE("ask1_price is [%8d]", row.ask1_price);
    LOGE("bid1_price is [%8d]", row.bid1_price);
    LOGE("bid2_price is [%8d]", row.bid2_price);
    LOGE("bid3_price is [%8d]", row.bid3_price);
    LOGE("bid4_price is [%8d]", row.bid4_price);
    LOGE("bid5_price is [%8d]", row.bid5_price);
    return refShfeMdApiImpl.m_u50ConfigInfo.shield_price_check ? 0 : ret;
}

int32_t CVexoShfeMdApiImpl::CheckPrice(std::vector<int32_t>& _price, int32_t& upper_limit_price,
                                       int32_t& lower_limit_price) {
    VEXO_LOG_OPERATION("CheckPrice");
    int32_t previous = NO_PREVIOUS_PRICE;
    const int32_t n = static_cast<int32_t>(_price.size());
    for (int32_t i = 0; i < n; ++i) {
        const int32_t price = _price[static_cast<size_t>(i)];
        // Empty levels before the first price.
        if (price == 0 && previous == NO_PREVIOUS_PRICE) continue;
        if (price != 0 && (price < lower_limit_price || price > upper_limit_price)) {
            LOGW(
                "(price > up) or (price < lower), price is %d, up is %d, lower is %d, shfe2psInstTable index "
                "is :%d",
                price, upper_limit_price, lower_limit_price, i);
            return -1;
        }
        if (price < previous || (price == 0 && previous == 0)) {
            previous = price;
            continue;
        }
        LOGW("The price is abnormal, price index is :%d ", i);
        return -2;
    }
    return 0;
}

bool CVexoShfeMdApiImpl::isShfeTasInst(const std::string& refShfeInstId) {
    return refShfeInstId.find("TAS") != std::string::npos;
}
