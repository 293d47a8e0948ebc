// The library's row of an instrument, from the exchange's values.
#include "support/UniverseRows.h"

namespace vexotest {

using vexosim::ToHundredths;
using vexosim::ToHundredths64;

SInstTableType ExpectedRow(const vexosim::Instrument& in) {
    SInstTableType r;
    // Zeroing the whole row leaves word 0, absent book levels and unused id bytes at 0, so rows
    // can be compared as raw bytes.
    memset(&r, 0, sizeof r);
    // At most 15 characters are copied, so the last of the 16 bytes stays 0 as terminator.
    const std::string id = in.inst_id.substr(0, 15);
    memcpy(r.inst_id, id.data(), id.size());
    r.price_tick = ToHundredths(in.price_tick);
    r.codec_price = ToHundredths(in.codec_price);
    r.vol_multiple = static_cast<uint32_t>(in.volume_multiple);
    r.change_no = static_cast<uint32_t>(in.change_no);
    r.update_mill_sec = static_cast<uint32_t>(in.update_mill_sec);
    // The levels are separate fields; these arrays let one loop reach them by index, best level
    // first.
    int32_t* bidPrice[5] = {&r.bid1_price, &r.bid2_price, &r.bid3_price, &r.bid4_price, &r.bid5_price};
    uint32_t* bidVol[5] = {&r.bid1_vol, &r.bid2_vol, &r.bid3_vol, &r.bid4_vol, &r.bid5_vol};
    int32_t* askPrice[5] = {&r.ask1_price, &r.ask2_price, &r.ask3_price, &r.ask4_price, &r.ask5_price};
    uint32_t* askVol[5] = {&r.ask1_vol, &r.ask2_vol, &r.ask3_vol, &r.ask4_vol, &r.ask5_vol};
    for (int k = 0; k < 5; ++k) {
        // A zero price marks an absent level: its volume stays 0 too, whatever the exchange's
        // value holds. Bids and asks are tested apart, so a one-sided level works.
        if (in.bids[k].price != 0) {
            *bidPrice[k] = ToHundredths(in.bids[k].price);
            *bidVol[k] = static_cast<uint32_t>(in.bids[k].volume);
        }
        if (in.asks[k].price != 0) {
            *askPrice[k] = ToHundredths(in.asks[k].price);
            *askVol[k] = static_cast<uint32_t>(in.asks[k].volume);
        }
    }
    // Adding 0.5 before truncation rounds a non-negative value to the nearest whole: 1234.6
    // becomes 1235, not 1234.
    r.open_interest = static_cast<uint64_t>(in.open_interest + 0.5);
    r.turnover = static_cast<uint64_t>(ToHundredths64(in.turnover));
    r.volume = static_cast<uint32_t>(in.volume);
    r.last_price = ToHundredths(in.last_price);
    r.upper_limit_price = ToHundredths(in.upper_limit_price);
    r.lower_limit_price = ToHundredths(in.lower_limit_price);
    r.bid_volume = static_cast<uint32_t>(in.bid_volume);
    r.bid_amount = ToHundredths64(in.bid_amount);
    r.ask_volume = static_cast<uint32_t>(in.ask_volume);
    r.ask_amount = ToHundredths64(in.ask_amount);
    r.high_price = ToHundredths(in.highest_price);
    r.low_price = ToHundredths(in.lowest_price);
    return r;
}

}  // namespace vexotest
