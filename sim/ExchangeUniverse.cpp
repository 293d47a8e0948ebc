// The instrument universe of the exchange emulator: the built-in SHFE and INE
// instruments, the CSV loader, and the books synthesised for loaded rows.
// Prices are worked out in integer hundredths and only then turned into
// exchange units, so that every price is an exact hundredth on the way back.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "sim/Exchange.h"

namespace vexosim {

namespace {

double FromH(int64_t hundredths) { return static_cast<double>(hundredths) / 100.0; }

// Rounds to a multiple of tick towards minus infinity. C++ division truncates towards zero, so a
// negative value off the grid needs one step more: -7 with tick 5 gives quotient -1, lowered to
// -2, so -10. The tick must be positive.
int64_t SnapDown(int64_t h, int64_t tick) {
    int64_t q = h / tick;
    if (h % tick != 0 && h < 0) --q;
    return q * tick;
}

// Mirrors SnapDown through zero: 7 with tick 5 becomes -7, snaps to -10 and returns as 10.
int64_t SnapUp(int64_t h, int64_t tick) { return -SnapDown(-h, tick); }

// One side of a book, best first, every level strictly inside (lower, upper).
void FillSide(Level* side, int64_t best, int64_t step_sign, int levels, int64_t tick, int max_gap,
              int64_t lower, int64_t upper, int max_volume, DetRng& rng) {
    int64_t price = best;
    int filled = 0;
    // The first level sits exactly at best and draws no gap. Because the loop stops at the first
    // price it cannot use, the filled levels are contiguous from index 0 and the rest of the side
    // keeps its former content.
    for (int k = 0; k < levels && filled < 5; ++k) {
        if (k > 0) price += step_sign * tick * rng.Range(1, max_gap);
        // Zero is refused because a price of 0 stands for an empty level. Stopping early also
        // skips the remaining draws, so the limits influence what later users of the same
        // generator receive.
        if (price <= lower || price >= upper || price == 0) break;
        side[filled].price = FromH(price);
        side[filled].volume = static_cast<int32_t>(rng.Range(1, max_volume));
        ++filled;
        // Where levels are filled, a level at or below zero counts as empty,
        // so a further level would overwrite a negative one.
        if (price < 0) break;
    }
}

// Order statistics consistent with the book: resting volume beyond the five
// levels, valued at the best price.
void FillOrderStatistics(Instrument& in, DetRng& rng) {
    // The sums are kept in 64 bits while the extra volume is drawn, and narrowed at the end. Five
    // levels of 300 sum to 1500, and the draw can raise that to 7500 at most.
    int64_t bid_volume = 0;
    int64_t ask_volume = 0;
    for (int k = 0; k < 5; ++k) {
        bid_volume += in.bids[k].volume;
        ask_volume += in.asks[k].volume;
    }
    if (bid_volume > 0) bid_volume += rng.Range(0, bid_volume * 4);
    if (ask_volume > 0) ask_volume += rng.Range(0, ask_volume * 4);
    in.bid_volume = static_cast<int32_t>(bid_volume);
    in.ask_volume = static_cast<int32_t>(ask_volume);
    // In floating point: exact for every built-in instrument, and no signed
    // overflow for a loaded row at the loader's limits.
    in.bid_amount = static_cast<double>(bid_volume) * static_cast<double>(ToHundredths64(in.bids[0].price)) *
                    in.volume_multiple / 100.0;
    // Lots times hundredths times multiple, divided by 100, gives currency: 10 lots at 78000.00
    // with multiple 5 are 10 * 7800000 * 5 / 100 = 3900000. An empty side has volume 0 and so
    // amount 0.
    in.ask_amount = static_cast<double>(ask_volume) * static_cast<double>(ToHundredths64(in.asks[0].price)) *
                    in.volume_multiple / 100.0;
}

// Selects the ranges FillMarket draws from: traded volume, number of levels, widest gap between
// levels and largest level volume. DEAD has neither trades nor a book.
enum Liquidity { LIQUID, MEDIUM, THIN, DEAD };

// What FillMarket needs to know beyond the instrument itself. A positive limit_amount takes
// precedence over limit_pct: futures use the percentage, while options pass an amount worked out
// from their underlying.
struct Quote {
    int64_t settle;  // pre-settlement, hundredths
    int64_t tick;
    int limit_pct;
    int64_t limit_amount;  // 0: settle * limit_pct / 100
    int64_t floor_price;   // the lowest listable price (a tick for options)
    Liquidity liquidity;
    bool negative_allowed;
};

// Trading state and book of one instrument around its pre-settlement price.
void FillMarket(Instrument& in, const Quote& q, DetRng& rng) {
    const int64_t tick = q.tick;
    // A copper settlement of 7800000 at 8 percent gives 624000, which is 6240.00 either way.
    const int64_t amount = q.limit_amount > 0 ? q.limit_amount : q.settle * q.limit_pct / 100;
    // Both limits are rounded inwards, so neither goes beyond the permitted move and both lie on
    // the tick grid.
    int64_t upper = SnapDown(q.settle + amount, tick);
    int64_t lower = SnapUp(q.settle - amount, tick);
    // An option's limit amount comes from its future and can exceed the premium, which would put
    // the lower limit below zero. The floor lifts it to one tick.
    if (lower < q.floor_price) lower = q.floor_price;
    in.price_tick = FromH(tick);
    in.pre_settlement_price = FromH(q.settle);
    in.codec_price = q.negative_allowed ? 0 : FromH(q.settle);
    in.upper_limit_price = FromH(upper);
    in.lower_limit_price = FromH(lower);
    in.update_mill_sec = static_cast<int32_t>(rng.Range(0, 1) * 500);
    in.change_no = static_cast<int32_t>(rng.Range(1, 60));

    int64_t last = 0;
    int64_t volume = 0;
    int levels = 5;
    int max_gap = 1;
    int max_level_volume = 300;
    switch (q.liquidity) {
        case LIQUID:
            volume = rng.Range(20000, 250000);
            break;
        case MEDIUM:
            volume = rng.Range(300, 20000);
            levels = static_cast<int>(rng.Range(3, 5));
            max_gap = 2;
            max_level_volume = 60;
            break;
        case THIN:
            volume = rng.Range(0, 200);
            levels = static_cast<int>(rng.Range(0, 3));
            max_gap = 4;
            max_level_volume = 15;
            break;
        case DEAD:
            levels = 0;
            break;
    }
    int64_t centre = q.settle;
    // A THIN instrument may draw a volume of 0 and then takes the other branch: it has no last,
    // open, high or low price, and its book is centred on the settlement.
    if (volume > 0) {
        last = q.settle + tick * rng.Range(-12, 12);
        // The last price is moved one tick inside a limit it reaches or passes, since FillSide
        // accepts only prices strictly between the limits and the book is built around this one.
        if (last >= upper) last = upper - tick;
        if (last <= lower) last = lower + tick;
        if (last == 0 && !q.negative_allowed) last = tick;
        centre = last;
        int64_t high = last + tick * rng.Range(0, 25);
        int64_t low = last - tick * rng.Range(0, 25);
        in.highest_price = FromH(high > upper ? upper : high);
        in.lowest_price = FromH(low < lower ? lower : low);
        int64_t open = last + tick * rng.Range(-10, 10);
        in.open_price = FromH(open > upper ? upper : (open < lower ? lower : open));
        in.last_price = FromH(last);
        in.volume = static_cast<int32_t>(volume);
        // The product is formed in 64-bit hundredths: 100000 lots at 7800000 with multiple 5 make
        // 3900000000000, far beyond 32 bits.
        in.turnover = FromH(volume * last * in.volume_multiple);
        // The added 1 keeps open interest above zero for anything that traded, and the added 50
        // keeps the range wide at small volumes: one lot gives a range of 1 to 52.
        in.open_interest = static_cast<double>(rng.Range(volume / 4 + 1, volume * 2 + 50));
        in.pre_open_interest = in.open_interest + static_cast<double>(rng.Range(-200, 200));
        if (in.pre_open_interest < 0) in.pre_open_interest = 0;
    } else {
        in.open_interest = static_cast<double>(q.liquidity == DEAD ? 0 : rng.Range(0, 400));
        in.pre_open_interest = in.open_interest;
    }
    in.pre_close_price = FromH(q.settle + tick * rng.Range(-3, 3));

    // A thin book may show one side only.
    int bid_levels = levels;
    int ask_levels = levels;
    if (q.liquidity == THIN && levels > 0) {
        // A draw of 0 removes the bids and 1 removes the asks, while 2 and 3 leave both sides in
        // place.
        int64_t side = rng.Range(0, 3);
        if (side == 0) bid_levels = 0;
        if (side == 1) ask_levels = 0;
    }
    int64_t spread = q.liquidity == LIQUID ? 1 : rng.Range(1, 3);
    // The bid never lies above the centre and the ask is at least one tick above it. With a spread
    // of 3 and a draw of 2, the bid is two ticks below the centre and the ask one tick above.
    int64_t bid1 = centre - tick * rng.Range(0, spread - 1);
    int64_t ask1 = bid1 + tick * spread;
    // A side whose first price touches a limit stays empty. With a one-tick spread and a last
    // price one tick below the upper limit, the ask would land on the limit, so only bids are
    // shown.
    FillSide(in.bids, bid1, -1, bid_levels, tick, max_gap, lower, upper, max_level_volume, rng);
    FillSide(in.asks, ask1, +1, ask_levels, tick, max_gap, lower, upper, max_level_volume, rng);
    FillOrderStatistics(in, rng);
}

// ListedFuture keeps pointers to these entries, which works because the product tables below have
// static storage.
struct FutureProduct {
    const char* id;
    int32_t multiple;
    int64_t tick;   // hundredths
    int64_t price;  // hundredths, front month
    int limit_pct;
    bool even_months_only;
};

// SHFE futures. "x" is hypothetical: no one-letter product is listed on
// either exchange, but instrument ids must cope with one.
const FutureProduct kShfeFutures[] = {
    {"cu", 5, 1000, 7800000, 8, false},   {"al", 5, 500, 2050000, 8, false},
    {"zn", 5, 500, 2300000, 8, false},    {"pb", 5, 500, 1700000, 8, false},
    {"ni", 1, 1000, 12500000, 10, false}, {"sn", 1, 1000, 27000000, 12, false},
    {"au", 1000, 2, 78000, 12, false},    {"ag", 15, 100, 950000, 13, false},
    {"rb", 10, 100, 320000, 7, false},    {"wr", 10, 100, 340000, 8, false},
    {"hc", 10, 100, 330000, 7, false},    {"ss", 5, 500, 1300000, 8, false},
    {"fu", 10, 100, 290000, 10, false},   {"bu", 10, 100, 350000, 9, false},
    {"ru", 10, 500, 1500000, 9, false},   {"sp", 10, 200, 550000, 8, false},
    {"ao", 20, 100, 300000, 9, false},    {"br", 5, 500, 1200000, 10, false},
    {"x", 10, 100, 450000, 8, false},
};

// Keep "sc" first: BuiltIn passes element 0 to Tas as the source of tick, price and multiple for
// the "sc" rows.
const FutureProduct kIneFutures[] = {
    {"sc", 1000, 10, 48000, 8, false},  {"lu", 10, 100, 340000, 10, false},
    {"nr", 10, 500, 1250000, 9, false}, {"bc", 5, 1000, 7000000, 8, false},
    {"ec", 50, 10, 170000, 18, true},
};

// The strike count should be odd. Options walks from -(strikes / 2) to strikes / 2, so 11 gives -5
// to 5, and 10 would give the same eleven strikes.
struct OptionSeries {
    const char* product;
    int64_t strike_step;  // hundredths
    int strikes;          // per side of the money, the money included once
    int64_t tick;         // hundredths
    int months;           // the first `months` listed months of the underlying
    int first_month;      // index of the first underlying month (0 = front)
};

// Each strike yields a call and a put. The "cu" entry covers month indexes 1 and 2, the February
// and March futures, with 11 strikes each: 2 * 11 * 2 = 44 options. An index of 4 picks the May
// future.
const OptionSeries kShfeOptions[] = {
    {"cu", 100000, 11, 100, 2, 1}, {"au", 800, 11, 2, 2, 1},    {"ag", 10000, 9, 100, 1, 1},
    {"al", 10000, 7, 100, 1, 1},   {"zn", 20000, 7, 100, 1, 1}, {"ru", 25000, 7, 100, 1, 4},
    {"rb", 5000, 7, 50, 1, 4},
};

const OptionSeries kIneOptions[] = {
    {"sc", 500, 11, 5, 2, 1},
};

// Passes the settlement and product of a future from Futures to Options, which needs them to place
// strikes and to price premiums.
struct ListedFuture {
    std::string id;
    int64_t settle;
    const FutureProduct* product;
};

// Collects the rows of one feed. All methods share one row counter and one random generator, so
// their results depend on call order: an added, removed or moved draw changes every value drawn
// after it. Futures must run before Options, which reads the list that Futures fills.
class Builder {
  public:
    Builder(EMDQPDataType feed, uint64_t seed) : m_feed(feed), m_rng(seed) {}

    // Numbers rise with occasional gaps, as instruments listed and delisted
    // over a year leave them.
    int32_t NextNo() {
        // From 3, the next number is 4, or 5 to 7 when the first draw is 0 and a gap of 1 to 3 is
        // added.
        int32_t no = m_next;
        m_next += 1 + (m_rng.Range(0, 4) == 0 ? static_cast<int32_t>(m_rng.Range(1, 3)) : 0);
        return no;
    }
    // The counter only moves forward, so row numbers stay unique and rising. A target already
    // passed has no effect.
    void JumpTo(int32_t no) {
        if (no > m_next) m_next = no;
    }

    void Futures(const FutureProduct* products, size_t count, std::vector<ListedFuture>& listed) {
        for (size_t p = 0; p < count; ++p) {
            const FutureProduct& fp = products[p];
            // Each product starts at the next multiple of 16 plus an offset of up to 5. From the
            // initial 3 the rounding gives 18 / 16 * 16 = 16, so the first product begins between
            // 16 and 21.
            JumpTo((m_next + 15) / 16 * 16 + static_cast<int32_t>(m_rng.Range(0, 5)));
            int listed_months = 0;
            for (int m = 1; m <= 12; ++m) {
                // listed_months does not advance for a skipped month, so the price curve and the
                // liquidity bands count listed contracts and not calendar months.
                if (fp.even_months_only && m % 2 != 0) continue;
                char id[32];
                snprintf(id, sizeof(id), "%s26%02d", fp.id, m);
                Instrument in;
                in.feed = m_feed;
                in.inst_no = NextNo();
                in.inst_id = id;
                in.product_class = '1';
                in.volume_multiple = fp.multiple;
                in.underlying_inst_id = fp.id;
                // Each listed month adds a 400th of the front price: for "cu" the fifth month is
                // 7800000 * 4 / 400 = 78000 above the first, before noise of up to 20 ticks.
                // Snapping brings the sum back to a multiple of the tick.
                Quote q;
                // A mild contango along the curve, off the tick grid by noise.
                q.settle = SnapDown(
                    fp.price + fp.price * listed_months / 400 + fp.tick * m_rng.Range(-20, 20), fp.tick);
                q.tick = fp.tick;
                q.limit_pct = fp.limit_pct;
                q.limit_amount = 0;
                q.floor_price = fp.tick;
                // The first three listed months are LIQUID, the next five MEDIUM and the others
                // THIN, with December DEAD. A product listed in even months only reaches December
                // as its sixth contract, which is still MEDIUM.
                q.liquidity =
                    listed_months < 3 ? LIQUID : (listed_months < 8 ? MEDIUM : (m == 12 ? DEAD : THIN));
                q.negative_allowed = false;
                FillMarket(in, q, m_rng);
                // Months are appended in rising order, and Options relies on that when it selects
                // underlyings by position.
                listed.push_back({in.inst_id, q.settle, &fp});
                m_out.push_back(in);
                ++listed_months;
            }
        }
    }

    void Tas(const std::string& product, const FutureProduct& fp, int months) {
        JumpTo((m_next + 15) / 16 * 16);
        for (int m = 1; m <= months; ++m) {
            char id[32];
            // Month numbers start at 02, so two months of "sc" are scTAS2602 and scTAS2603.
            snprintf(id, sizeof(id), "%sTAS26%02d", product.c_str(), m + 1);
            Instrument in;
            in.feed = m_feed;
            in.inst_no = NextNo();
            in.inst_id = id;
            in.product_class = '1';
            in.volume_multiple = fp.multiple;
            in.underlying_inst_id = product;
            // Trade-at-settlement prices are offsets from the settlement, up
            // to ten ticks either way, negative ones included.
            const int64_t tick = fp.tick;
            in.price_tick = FromH(tick);
            in.codec_price = 0;
            in.upper_limit_price = FromH(10 * tick);
            in.lower_limit_price = FromH(-10 * tick);
            in.change_no = m;
            if (m == 1) {
                in.last_price = FromH(-2 * tick);
                in.highest_price = FromH(3 * tick);
                in.lowest_price = FromH(-4 * tick);
                in.volume = 412;
                // The traded prices are only offsets, so turnover is valued at the product's price
                // less the two ticks of the last trade. For "sc" that is 412 * (48000 - 20) * 1000
                // = 19767760000 hundredths, or 197677600.00.
                in.turnover = FromH(412 * (fp.price - 2 * tick) * fp.multiple);
                in.open_interest = 0;
                // One bid level: a negative level 1 counts as empty where
                // the levels are filled, so a second bid would overwrite it.
                in.bids[0] = {FromH(-1 * tick), 25};
                in.asks[0] = {FromH(1 * tick), 18};
                in.asks[1] = {FromH(2 * tick), 40};
                in.asks[2] = {FromH(4 * tick), 7};
            } else {
                // Later months have not traded and show a single ask, which gives a book without
                // bids and a row whose last price is unset.
                in.asks[0] = {FromH(3 * tick), 5};
            }
            // In the first month the best bid is one tick below zero, so its bid amount comes out
            // negative.
            FillOrderStatistics(in, m_rng);
            m_out.push_back(in);
        }
    }

    void Options(const OptionSeries* series, size_t count, const std::vector<ListedFuture>& listed,
                 int32_t start) {
        // The start is a minimum: if the earlier rows already run past it, numbering simply
        // continues from there.
        JumpTo(start);
        for (size_t s = 0; s < count; ++s) {
            const OptionSeries& os = series[s];
            JumpTo((m_next + 31) / 32 * 32);
            int seen = 0;
            for (const ListedFuture& f : listed) {
                // The prefix alone is not enough, because a product "s" would also match "sn2601".
                // The character after the prefix must therefore be a digit.
                if (f.id.compare(0, strlen(os.product), os.product) != 0 ||
                    !isdigit(static_cast<unsigned char>(f.id[strlen(os.product)])))
                    continue;
                // Only futures of this product are counted, so the index is the position among its
                // own listed months, with 0 as the front month.
                int index = seen++;
                if (index < os.first_month || index >= os.first_month + os.months) continue;
                // Rounds the settlement to the nearest strike, halves upwards. With a step of
                // 100000, 7849000 gives 7899000 / 100000 = 78 and so 7800000, while 7851000 gives
                // 7900000.
                const int64_t atm = (f.settle + os.strike_step / 2) / os.strike_step * os.strike_step;
                for (char cp : {'C', 'P'}) {
                    for (int k = -(os.strikes / 2); k <= os.strikes / 2; ++k) {
                        const int64_t strike = atm + k * os.strike_step;
                        char id[48];
                        // The id carries the strike in whole units, as in cu2602C78000. Strike
                        // steps must therefore be multiples of 100 hundredths, or different
                        // strikes could share an id.
                        snprintf(id, sizeof(id), "%s%c%lld", f.id.c_str(), cp,
                                 static_cast<long long>(strike / 100));
                        Instrument in;
                        in.feed = m_feed;
                        in.inst_no = NextNo();
                        in.inst_id = id;
                        in.product_class = '2';
                        in.volume_multiple = f.product->multiple;
                        in.underlying_inst_id = f.id;
                        in.strike_price = FromH(strike);
                        in.options_type = cp == 'C' ? '1' : '2';
                        const int64_t intrinsic = cp == 'C' ? std::max<int64_t>(0, f.settle - strike)
                                                            : std::max<int64_t>(0, strike - f.settle);
                        const double distance = static_cast<double>(std::llabs(f.settle - strike));
                        // Time value is 3 percent of the future at the money and falls by a factor
                        // of e for each 4 percent of distance. At a settlement of 7800000 it is
                        // 234000 at the money and about 86000 for a strike 312000 away.
                        const int64_t time_value = static_cast<int64_t>(
                            static_cast<double>(f.settle) * 0.03 *
                            std::exp(-distance / (0.04 * static_cast<double>(f.settle))));
                        Quote q;
                        q.tick = os.tick;
                        // Far strikes would otherwise snap to a premium of 0. Three ticks also
                        // keep the previous close, drawn up to three ticks below the settlement,
                        // from going negative.
                        q.settle = std::max<int64_t>(SnapDown(intrinsic + time_value, os.tick), 3 * os.tick);
                        q.limit_pct = 0;
                        // A premium can move as far as its future does, so the limit is the
                        // future's percentage applied to the future's settlement and not to the
                        // premium.
                        q.limit_amount = f.settle * f.product->limit_pct / 100;
                        q.floor_price = os.tick;
                        q.liquidity = std::llabs(k) <= 1 ? LIQUID : (std::llabs(k) <= 3 ? MEDIUM : THIN);
                        // In months after the first of a series only the five strikes nearest the
                        // money keep a market.
                        if (index > os.first_month && std::llabs(k) > 2) q.liquidity = DEAD;
                        q.negative_allowed = false;
                        FillMarket(in, q, m_rng);
                        m_out.push_back(in);
                    }
                }
            }
        }
    }

    std::vector<Instrument>& out() { return m_out; }

  private:
    EMDQPDataType m_feed;
    DetRng m_rng;
    std::vector<Instrument> m_out;
    int32_t m_next = 3;
};

// Appends the rows as they are, then a copy of each under the twin feed, so both feeds share row
// numbers, prices and books. The two vectors must be different objects, since inserting a vector's
// own range into itself is undefined.
void AddWithTwin(std::vector<Instrument>& all, const std::vector<Instrument>& rows, EMDQPDataType twin) {
    all.insert(all.end(), rows.begin(), rows.end());
    for (Instrument in : rows) {
        in.feed = twin;
        all.push_back(in);
    }
}

// ---- CSV -----------------------------------------------------------------------

const char kCsvHeader[] =
    "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
    "vol_multiple,upper_limit_price,lower_limit_price";

// Accepts an optional sign and digits only, without the leading blanks strtoll would skip. On
// failure the value is left untouched. The bounds lo and hi are inclusive.
bool ParseSigned(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!(isdigit(static_cast<unsigned char>(c)) || (i == 0 && (c == '-' || c == '+')))) return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // Overflow is reported through errno, which is why it is cleared before the call. A lone sign
    // passes the character check but converts nothing, so end still points at it and it is refused
    // here.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    value = v;
    return true;
}

// Signs are refused up front because strtoull accepts "-1" and wraps it to a huge value.
bool ParseUnsigned(const std::string& text, uint64_t hi, uint64_t& value) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > hi) return false;
    value = v;
    return true;
}

// cu2601C78000 and cu2601C-78000 qualify. scTAS2602 does not, because nothing follows its digits,
// and neither does a name with a hyphen before the C or P.
bool LooksLikeOption(const std::string& id) {
    // product letters, month digits, C or P, strike digits
    size_t i = 0;
    while (i < id.size() && isalpha(static_cast<unsigned char>(id[i]))) ++i;
    size_t digits = i;
    while (i < id.size() && isdigit(static_cast<unsigned char>(id[i]))) ++i;
    if (i == digits || i >= id.size() || (id[i] != 'C' && id[i] != 'P')) return false;
    ++i;
    if (i < id.size() && id[i] == '-') ++i;
    if (i >= id.size()) return false;
    while (i < id.size() && isdigit(static_cast<unsigned char>(id[i]))) ++i;
    return i == id.size();
}

// The most resting volume FillOrderStatistics gives a synthesised side: five
// levels of at most 50, and up to four times that beyond them.
const int64_t kMaxSynthesisedSideVolume = 5 * 50 * 5;

// A book for a loaded row: five levels a tick apart around the last price (or
// the middle of the limits), each strictly inside the limits and above zero
// (an empty level after a negative one breaks the price order); as many as fit.
void SynthesiseBook(Instrument& in, int64_t last, int64_t tick, int64_t upper, int64_t lower) {
    // The seed depends on the row number and feed alone, so a row gets the same generator whatever
    // other rows the CSV holds.
    DetRng rng(0xB00Cull * 1000003ull + static_cast<uint64_t>(in.inst_no) * 7919ull +
               static_cast<uint64_t>(in.feed));
    // Raising the lower bound to 0 keeps bids positive. If the upper limit is not positive either,
    // the width check that follows leaves the book empty.
    if (lower < 0) lower = 0;
    if (upper - lower < 2 * tick) return;  // no price strictly inside
    // A last price on or outside the limits, such as 0 for no trade, gives way to the middle. With
    // limits 1000 and 1100, tick 10 and last 0, the centre is 1050: bids run from 1050 down to
    // 1010, and asks from 1060 to 1090, where the limit stops the fifth.
    int64_t centre = last > lower && last < upper ? last : lower + (upper - lower) / 2;
    int64_t bid1 = SnapDown(centre, tick);
    // Limits need not lie on the tick grid. With lower limit 1005, last 1007 and tick 10, snapping
    // gives 1000, which is below the limit, so the bid moves up to 1010.
    if (bid1 <= lower) bid1 += tick;
    if (bid1 >= upper) bid1 -= tick;
    if (bid1 == 0) bid1 += tick;  // 0 would read as no price
    FillSide(in.bids, bid1, -1, 5, tick, 1, lower, upper, 50, rng);
    FillSide(in.asks, bid1 + tick, +1, 5, tick, 1, lower, upper, 50, rng);
    FillOrderStatistics(in, rng);
}

}  // namespace

// The seeds are fixed, so each call returns the same universe. Rows come in the order SHFE_2PS,
// SHFE_4PS, INE_2PS, INE_4PS, with each 4PS block copied from the finished 2PS rows.
Universe Universe::BuiltIn() {
    Universe u;
    Builder shfe(SHFE_2PS, 0x5348464532505331ull);
    std::vector<ListedFuture> shfe_listed;
    shfe.Futures(kShfeFutures, sizeof(kShfeFutures) / sizeof(kShfeFutures[0]), shfe_listed);
    shfe.Options(kShfeOptions, sizeof(kShfeOptions) / sizeof(kShfeOptions[0]), shfe_listed, 1200);
    AddWithTwin(u.instruments, shfe.out(), SHFE_4PS);

    Builder ine(INE_2PS, 0x494E453250533100ull);
    std::vector<ListedFuture> ine_listed;
    ine.Futures(kIneFutures, sizeof(kIneFutures) / sizeof(kIneFutures[0]), ine_listed);
    // The trade-at-settlement rows come between futures and options, so their numbers and draws
    // precede those of the options.
    ine.Tas("sc", kIneFutures[0], 2);
    ine.Options(kIneOptions, sizeof(kIneOptions) / sizeof(kIneOptions[0]), ine_listed, 400);
    AddWithTwin(u.instruments, ine.out(), INE_4PS);
    return u;
}

// Derives a universe in which the 4PS feeds have their own numbering and carry futures only. A row
// number then no longer identifies the same instrument on a 2PS feed and its 4PS twin, so lookups
// must include the feed.
Universe Universe::BuiltInWithOwn4ps() {
    Universe u = BuiltIn();
    int32_t shfe2psRows = 0;
    for (const Instrument& in : u.instruments) {
        // One above the highest SHFE_2PS number, so the SHFE_4PS rows cannot share a number with
        // them. This needs a complete pass before any row is renumbered.
        if (in.feed == SHFE_2PS) shfe2psRows = std::max(shfe2psRows, in.inst_no + 1);
    }
    std::vector<Instrument> out;
    int32_t shfeNext = shfe2psRows;
    int32_t ineNext = 0;
    for (Instrument& in : u.instruments) {
        if (in.feed == SHFE_4PS || in.feed == INE_4PS) {
            if (in.product_class != '1') continue;
            int32_t& next = in.feed == SHFE_4PS ? shfeNext : ineNext;
            in.inst_no = next;
            // SHFE rows advance by 2 and leave every other number unused, while INE rows are dense
            // from 0. The reference above makes the step update the right counter.
            next += in.feed == SHFE_4PS ? 2 : 1;
        }
        out.push_back(in);
    }
    u.instruments.swap(out);
    return u;
}

// Any failure returns false with the path, usually a line number, and the reason in error. The
// caller's universe is replaced only once the whole input has been accepted.
bool Universe::LoadCsv(const std::string& path, Universe& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the file";
        return false;
    }
    auto fail = [&](size_t line, const std::string& what) {
        error = path + ":" + std::to_string(line) + ": " + what;
        return false;
    };

    std::vector<Instrument> shfe;
    std::vector<Instrument> ine;
    std::set<std::string> shfe_ids;
    std::set<std::string> ine_ids;
    std::string text;
    size_t line_no = 0;
    bool header_seen = false;
    int part = 0;  // 0: SHFE rows, 1: INE rows
    // Starting at -1 lets the first row carry any number from 0 up, and marks that no row has been
    // read yet.
    int64_t previous_no = -1;
    const size_t kMaxLine = 4096;

    while (std::getline(in, text)) {
        ++line_no;
        // The stream is binary, so the carriage return of a CRLF ending has to be removed here, or
        // the header comparison would fail.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.size() > kMaxLine) return fail(line_no, "line longer than 4096 characters");
        if (!header_seen) {
            // A UTF-8 byte order mark is tolerated on the first line only. The header must be that
            // first line: even a blank line ahead of it is refused.
            if (line_no == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
            if (text != kCsvHeader) {
                return fail(line_no, std::string("the header line must be exactly \"") + kCsvHeader + "\"");
            }
            header_seen = true;
            continue;
        }
        if (text.empty()) continue;
        for (unsigned char c : text) {
            if (c < 0x20 || c == 0x7F) return fail(line_no, "control character in the line");
        }

        std::vector<std::string> cols;
        size_t start = 0;
        // Splits on every comma without any quoting. Empty fields are kept, including one after a
        // trailing comma, so the column count stays reliable.
        while (true) {
            size_t comma = text.find(',', start);
            cols.push_back(
                text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (cols.size() != 12) {
            return fail(line_no, "expected 12 comma-separated fields, found " + std::to_string(cols.size()));
        }

        static const char* const names[12] = {"contract_no",   "contract_name",     "change_no",
                                              "open_interest", "last_price",        "turnover",
                                              "volume",        "price_tick",        "codec_price",
                                              "vol_multiple",  "upper_limit_price", "lower_limit_price"};
        auto bad = [&](int col, const char* expect) {
            return fail(line_no, std::string(names[col]) + " \"" + cols[col] + "\" is not " + expect);
        };
        const int64_t i32min = std::numeric_limits<int32_t>::min();
        const int64_t i32max = std::numeric_limits<int32_t>::max();
        const uint64_t u32max = std::numeric_limits<uint32_t>::max();
        const uint64_t u64max = std::numeric_limits<uint64_t>::max();
        int64_t contract_no = 0, last_price = 0, price_tick = 0, codec_price = 0, upper = 0, lower = 0;
        uint64_t change_no = 0, open_interest = 0, turnover = 0, volume = 0, vol_multiple = 0;
        if (!ParseSigned(cols[0], 0, i32max, contract_no)) return bad(0, "a row number from 0");
        if (!ParseUnsigned(cols[2], u32max, change_no)) return bad(2, "an unsigned 32-bit number");
        if (!ParseUnsigned(cols[3], u64max, open_interest)) return bad(3, "an unsigned 64-bit number");
        if (!ParseSigned(cols[4], i32min, i32max, last_price)) return bad(4, "a signed 32-bit number");
        if (!ParseUnsigned(cols[5], u64max, turnover)) return bad(5, "an unsigned 64-bit number");
        if (!ParseUnsigned(cols[6], u32max, volume)) return bad(6, "an unsigned 32-bit number");
        if (!ParseSigned(cols[7], i32min, i32max, price_tick)) return bad(7, "a signed 32-bit number");
        if (!ParseSigned(cols[8], i32min, i32max, codec_price)) return bad(8, "a signed 32-bit number");
        if (!ParseUnsigned(cols[9], u32max, vol_multiple)) return bad(9, "an unsigned 32-bit number");
        if (!ParseSigned(cols[10], i32min, i32max, upper)) return bad(10, "a signed 32-bit number");
        if (!ParseSigned(cols[11], i32min, i32max, lower)) return bad(11, "a signed 32-bit number");

        // Rows numbered 0, 5, 9, 0, 3 are three SHFE rows followed by two INE rows. INE rows can
        // only come after at least one SHFE row; a row with an empty name is enough, because it is
        // counted before names are looked at.
        if (contract_no == 0 && previous_no >= 0) {
            if (part == 1)
                return fail(
                    line_no,
                    "contract_no restarts at 0 a second time; only SHFE and INE rows may follow the header");
            part = 1;
        } else if (contract_no <= previous_no) {
            return fail(line_no, "contract_no " + std::to_string(contract_no) + " does not follow " +
                                     std::to_string(previous_no) +
                                     " (rows must rise; 0 starts the INE rows)");
        }
        previous_no = contract_no;
        const int64_t rows = part == 0 ? SHFE_MAX_CNT : INE_MAX_CNT;
        if (contract_no >= rows) {
            return fail(line_no, std::string("contract_no ") + std::to_string(contract_no) +
                                     " is beyond the " + (part == 0 ? "SHFE" : "INE") + " table of " +
                                     std::to_string(rows) + " rows");
        }

        const std::string& name = cols[1];
        // The skip comes after the number and order checks, so an unnamed row must still be well
        // formed and takes its place in the numbering.
        if (name.empty()) continue;  // a row no instrument uses
        if (name.size() > 30)
            return fail(line_no, "contract_name \"" + name + "\" is longer than 30 characters");
        for (unsigned char c : name) {
            if (!isgraph(c))
                return fail(line_no, "contract_name \"" + name + "\" holds a blank or a non-ASCII character");
        }
        // Names are unique within an exchange only; the same name may appear once in each part.
        std::set<std::string>& ids = part == 0 ? shfe_ids : ine_ids;
        if (!ids.insert(name).second) {
            return fail(line_no, "contract_name \"" + name + "\" appears twice among the " +
                                     (part == 0 ? "SHFE" : "INE") + " rows");
        }
        // SnapDown divides by the tick, so zero must be stopped before a book is built.
        if (price_tick <= 0) return fail(line_no, "price_tick must be positive, got " + cols[7]);
        if (upper < lower)
            return fail(line_no, "upper_limit_price " + cols[10] + " is below lower_limit_price " + cols[11]);
        // The columns are parsed as unsigned 32-bit values, but Instrument stores these three as
        // int32_t, so the upper half of the range is refused instead of turning negative.
        if (vol_multiple > static_cast<uint64_t>(i32max)) return bad(9, "a volume multiple below 2^31");
        if (volume > static_cast<uint64_t>(i32max)) return bad(6, "a volume below 2^31");
        if (change_no > static_cast<uint64_t>(i32max)) return bad(2, "a change number below 2^31");
        // A synthesised side is worth volume x price x multiple hundredths,
        // which the order amounts carry in 64 bits.
        const int64_t widest = std::max(upper < 0 ? -upper : upper, lower < 0 ? -lower : lower);
        // Dividing the limit avoids the overflow that multiplying could cause, and the zero test
        // guards the division. With the widest price at 2147483647, multiples up to 3435973 pass.
        if (widest != 0 && static_cast<int64_t>(vol_multiple) >
                               std::numeric_limits<int64_t>::max() / kMaxSynthesisedSideVolume / widest) {
            return fail(line_no, "vol_multiple " + cols[9] + " with limit prices up to " +
                                     std::to_string(widest) +
                                     " gives order amounts beyond 64 bits; lower one of them");
        }

        Instrument ins;
        ins.feed = part == 0 ? SHFE_2PS : INE_2PS;
        ins.inst_no = static_cast<int32_t>(contract_no);
        ins.inst_id = name;
        // The CSV has no class column, so the class is inferred from the shape of the name.
        ins.product_class = LooksLikeOption(name) ? '2' : '1';
        ins.change_no = static_cast<int32_t>(change_no);
        ins.open_interest = static_cast<double>(open_interest);
        ins.last_price = FromH(last_price);
        ins.turnover = static_cast<double>(turnover) / 100.0;
        ins.volume = static_cast<int32_t>(volume);
        ins.price_tick = FromH(price_tick);
        ins.codec_price = FromH(codec_price);
        ins.volume_multiple = static_cast<int32_t>(vol_multiple);
        ins.upper_limit_price = FromH(upper);
        ins.lower_limit_price = FromH(lower);
        // The CSV has no settlement column either, so the codec price stands in for it.
        ins.pre_settlement_price = ins.codec_price;
        // Limits of 0 mean none known: any book would fail the price rule.
        if (upper != 0 || lower != 0) SynthesiseBook(ins, last_price, price_tick, upper, lower);
        (part == 0 ? shfe : ine).push_back(ins);
    }
    // getline ends the loop both at the end of the input and on a read error. Without this test a
    // partly read file would be accepted.
    if (in.bad()) return fail(line_no, "read error");
    if (!header_seen)
        return fail(line_no == 0 ? 1 : line_no, "the file is empty: the header line is missing");

    Universe u;
    // The books were made while only 2PS rows existed, so each 4PS twin receives a copy of the
    // same book and not one drawn for its own feed.
    AddWithTwin(u.instruments, shfe, SHFE_4PS);
    AddWithTwin(u.instruments, ine, INE_4PS);
    out = std::move(u);
    return true;
}

// The pointers refer to elements of instruments and become invalid when that vector is resized or
// replaced. Rows keep the order they have there.
std::vector<const Instrument*> Universe::ForFeed(EMDQPDataType feed) const {
    std::vector<const Instrument*> rows;
    for (const Instrument& in : instruments) {
        if (in.feed == feed) rows.push_back(&in);
    }
    return rows;
}

// Rounds to the nearest hundredth, halves away from zero. Adding a half matters because 0.29 *
// 100.0 is slightly below 29 in floating point and plain truncation would give 28. NaN gives 0.
int64_t ToHundredths64(double value) {
    if (std::isnan(value)) return 0;
    const double scaled = value * 100.0;
    // 2^63 as a double; anything at or beyond it saturates.
    if (scaled >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    // Casting a double outside the 64-bit range is undefined, so both ends, infinities included,
    // are caught before any cast.
    if (scaled <= -9223372036854775807.0) return std::numeric_limits<int64_t>::min();
    if (value >= 0) return static_cast<int64_t>(scaled + 0.5);
    return -static_cast<int64_t>(-scaled + 0.5);
}

// Clamps to the 32-bit range instead of wrapping, so a price too large for the type stays at the
// extreme with its sign intact.
int32_t ToHundredths(double value) {
    const int64_t v = ToHundredths64(value);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace vexosim
