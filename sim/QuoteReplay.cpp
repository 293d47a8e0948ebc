#include "sim/QuoteReplay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace vexosim {

namespace {

std::string IdOf(const VexoShfeMdType& q) {
    return std::string(q.inst_id, strnlen(q.inst_id, sizeof q.inst_id));
}

// Prices of a record in hundredths: last, the book, high and low.
void Prices(const VexoShfeMdType& q, std::vector<int32_t>& out) {
    const int32_t all[13] = {q.last_px, q.bid1_px, q.bid2_px, q.bid3_px, q.bid4_px,    q.bid5_px,  q.ask1_px,
                             q.ask2_px, q.ask3_px, q.ask4_px, q.ask5_px, q.high_price, q.low_price};
    for (int32_t p : all) {
        if (p != 0) out.push_back(p);
    }
}

// The snapshot price check's rule: non-zero prices fall strictly from the
// worst ask to the worst bid, and an empty level after a price is followed
// by empty levels only.
bool BookFalls(const VexoShfeMdType& q) {
    const int32_t list[10] = {q.ask5_px, q.ask4_px, q.ask3_px, q.ask2_px, q.ask1_px,
                              q.bid1_px, q.bid2_px, q.bid3_px, q.bid4_px, q.bid5_px};
    int64_t previous = INT32_MAX;
    for (int32_t p : list) {
        if (p == 0 && previous == INT32_MAX) continue;
        if (p < previous || (p == 0 && previous == 0)) {
            previous = p;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

Universe ReplayUniverse(const QuoteTape& tape, const Universe& base) {
    struct Entry {
        const VexoShfeMdType* first;
        std::vector<int32_t> prices;
    };
    std::map<std::pair<int, uint32_t>, Entry> rows;
    for (const TapeQuote& t : tape.quotes) {
        const VexoShfeMdType& q = t.record;
        const int feed = q.type < FEED_COUNT ? static_cast<int>(q.type) : static_cast<int>(SHFE_2PS);
        const uint32_t limit = (feed == SHFE_2PS || feed == SHFE_4PS) ? SHFE_MAX_CNT : INE_MAX_CNT;
        if (q.inst_no >= limit || q.inst_id[0] == '\0') continue;
        auto it = rows.find({feed, q.inst_no});
        if (it == rows.end()) {
            it = rows.emplace(std::make_pair(feed, q.inst_no), Entry{&q, {}}).first;
        } else if (IdOf(*it->second.first) != IdOf(q)) {
            continue;  // the row belongs to the instrument seen first
        }
        Prices(q, it->second.prices);
    }

    Universe out;
    for (const auto& row : rows) {
        const VexoShfeMdType& q = *row.second.first;
        const std::string id = IdOf(q);
        const EMDQPDataType feed = static_cast<EMDQPDataType>(row.first.first);
        const Instrument* known = nullptr;
        for (const Instrument& in : base.instruments) {
            if (in.inst_id.substr(0, 15) != id.substr(0, 15)) continue;
            if (known == nullptr || in.feed == feed) known = &in;
            if (in.feed == feed) break;
        }
        Instrument in;
        if (known != nullptr) in = *known;
        in.inst_id = id;
        in.feed = feed;
        in.inst_no = static_cast<int32_t>(row.first.second);
        in.last_price = q.last_px / 100.0;
        in.volume = static_cast<int32_t>(q.volume);
        in.turnover = q.turnover / 100.0;
        in.open_interest = static_cast<double>(q.open_interest);
        in.highest_price = q.high_price / 100.0;
        in.lowest_price = q.low_price / 100.0;
        in.change_no = static_cast<int32_t>(q.change_no);
        in.update_mill_sec = q.update_milli_sec;
        in.bid_volume = static_cast<int32_t>(q.bid_volume);
        in.bid_amount = q.bid_amount / 100.0;
        in.ask_volume = static_cast<int32_t>(q.ask_volume);
        in.ask_amount = q.ask_amount / 100.0;
        const bool book = BookFalls(q);
        const int32_t bidPx[5] = {q.bid1_px, q.bid2_px, q.bid3_px, q.bid4_px, q.bid5_px};
        const uint32_t bidVol[5] = {q.bid1_vol, q.bid2_vol, q.bid3_vol, q.bid4_vol, q.bid5_vol};
        const int32_t askPx[5] = {q.ask1_px, q.ask2_px, q.ask3_px, q.ask4_px, q.ask5_px};
        const uint32_t askVol[5] = {q.ask1_vol, q.ask2_vol, q.ask3_vol, q.ask4_vol, q.ask5_vol};
        for (int k = 0; k < 5; ++k) {
            in.bids[k] = book ? Level{bidPx[k] / 100.0, static_cast<int32_t>(bidVol[k])} : Level{};
            in.asks[k] = book ? Level{askPx[k] / 100.0, static_cast<int32_t>(askVol[k])} : Level{};
        }
        const std::vector<int32_t>& prices = row.second.prices;
        if (!prices.empty()) {
            const double lo = *std::min_element(prices.begin(), prices.end()) / 100.0;
            const double hi = *std::max_element(prices.begin(), prices.end()) / 100.0;
            const bool held = (in.upper_limit_price != 0 || in.lower_limit_price != 0) &&
                              in.lower_limit_price <= lo && hi <= in.upper_limit_price;
            if (!held) {
                const double margin = std::max(1.0, std::max(std::fabs(lo), std::fabs(hi)) * 0.1);
                in.lower_limit_price = std::floor(lo - margin);
                in.upper_limit_price = std::ceil(hi + margin);
            }
        }
        if (in.price_tick <= 0) in.price_tick = 1;
        if (in.volume_multiple <= 0) in.volume_multiple = 1;
        out.instruments.push_back(in);
    }
    return out;
}

}  // namespace vexosim
