// The simulator's loader of the instrument static-information CSV under any
// bytes. One input is the whole file. Nothing may crash, overflow or read
// outside its buffers, and:
//  - a refused file leaves the universe as it was, and the reason names the
//    file and a line;
//  - a loaded universe holds what a table can: each feed's instruments with
//    rising numbers inside the table, names of 1 to 30 printable characters,
//    each once, a positive tick, limits in order, books strictly inside the
//    limits, bids falling and asks rising; each exchange's 4ps feed carries
//    the same instruments as its 2ps feed;
//  - written out again in the same form and loaded back, it gives the same
//    rows (the two 64-bit amounts aside, which pass through a double).
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/ScratchFile.h"
#include "sim/Exchange.h"

namespace vexofuzz {

const char kStaticInfoHeader[] =
    "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
    "vol_multiple,upper_limit_price,lower_limit_price";

inline const char* CheckUniverse(const vexosim::Universe& u) {
    for (EMDQPDataType feed : {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS}) {
        const int32_t rows = feed == SHFE_2PS || feed == SHFE_4PS ? SHFE_MAX_CNT : INE_MAX_CNT;
        int32_t previous = -1;
        for (const vexosim::Instrument* in : u.ForFeed(feed)) {
            if (in->inst_no <= previous || in->inst_no >= rows)
                return "instrument numbers not rising in the table";
            previous = in->inst_no;
            if (in->inst_id.empty() || in->inst_id.size() > 30) return "a name of no or too many characters";
            for (unsigned char c : in->inst_id) {
                if (c <= 0x20 || c >= 0x7F) return "a name with a blank or non-ASCII character";
            }
            if (!(in->price_tick > 0)) return "a tick that is not positive";
            if (in->upper_limit_price < in->lower_limit_price) return "limits out of order";
            for (int side = 0; side < 2; ++side) {
                const vexosim::Level* levels = side == 0 ? in->bids : in->asks;
                for (int k = 0; k < 5 && levels[k].price != 0; ++k) {
                    if (levels[k].price <= in->lower_limit_price || levels[k].price >= in->upper_limit_price)
                        return "a book level outside the limits";
                    if (levels[k].volume <= 0) return "a book level without volume";
                    if (k > 0 && (side == 0 ? levels[k].price >= levels[k - 1].price
                                            : levels[k].price <= levels[k - 1].price))
                        return "book levels out of order";
                }
            }
            if (in->bids[0].price != 0 && in->asks[0].price != 0 && in->bids[0].price >= in->asks[0].price)
                return "a crossed book";
        }
    }
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        const std::vector<const vexosim::Instrument*> two = u.ForFeed(feed);
        const std::vector<const vexosim::Instrument*> four = u.ForFeed(feed == SHFE_2PS ? SHFE_4PS : INE_4PS);
        if (two.size() != four.size()) return "the 4ps feed differs from the 2ps feed";
        for (size_t i = 0; i < two.size(); ++i) {
            if (two[i]->inst_id != four[i]->inst_id || two[i]->inst_no != four[i]->inst_no)
                return "the 4ps feed differs from the 2ps feed";
        }
    }
    return nullptr;
}

// The 2ps rows in the file's form; the INE rows restart at 0, with an unused
// row where they (or the SHFE rows) would not.
inline std::string WriteStaticInfo(const vexosim::Universe& u) {
    std::string out = std::string(kStaticInfoHeader) + "\n";
    char line[512];
    const char kUnused[] = "0,,0,0,0,0,0,0,0,0,0,0\n";
    const std::vector<const vexosim::Instrument*> shfe = u.ForFeed(SHFE_2PS);
    const std::vector<const vexosim::Instrument*> ine = u.ForFeed(INE_2PS);
    if (shfe.empty() && !ine.empty()) out += kUnused;
    for (int part = 0; part < 2; ++part) {
        const std::vector<const vexosim::Instrument*>& rows = part == 0 ? shfe : ine;
        if (part == 1 && !rows.empty() && rows.front()->inst_no != 0) out += kUnused;
        for (const vexosim::Instrument* in : rows) {
            snprintf(line, sizeof line, "%d,%s,%d,0,%d,0,%d,%d,%d,%d,%d,%d\n", in->inst_no,
                     in->inst_id.c_str(), in->change_no, vexosim::ToHundredths(in->last_price), in->volume,
                     vexosim::ToHundredths(in->price_tick), vexosim::ToHundredths(in->codec_price),
                     in->volume_multiple, vexosim::ToHundredths(in->upper_limit_price),
                     vexosim::ToHundredths(in->lower_limit_price));
            out += line;
        }
    }
    return out;
}

// Which check failed, or nullptr when none did.
inline const char* RunStaticInfoCsvInput(const uint8_t* data, size_t size) {
    ScratchFile& file = Scratch("vexo_csv_fuzz_");
    file.Write(data, size);
    vexosim::Universe u;
    u.instruments.resize(1);
    u.instruments[0].inst_id = "sentinel";
    std::string error;
    if (!vexosim::Universe::LoadCsv(file.path(), u, error)) {
        if (u.instruments.size() != 1 || u.instruments[0].inst_id != "sentinel")
            return "a refused file changed the universe";
        const std::string prefix = file.path() + ":";
        if (error.compare(0, prefix.size(), prefix) != 0 || error.size() <= prefix.size() ||
            error[prefix.size()] < '1' || error[prefix.size()] > '9')
            return "a refusal that names no file and line";
        return nullptr;
    }
    if (const char* why = CheckUniverse(u)) return why;

    const std::string again = WriteStaticInfo(u);
    ScratchFile& second = Scratch("vexo_csv_fuzz_again_");
    second.Write(reinterpret_cast<const uint8_t*>(again.data()), again.size());
    vexosim::Universe reloaded;
    if (!vexosim::Universe::LoadCsv(second.path(), reloaded, error))
        return "the universe written out is refused";
    if (WriteStaticInfo(reloaded) != again) return "the universe written out loads differently";
    return nullptr;
}

}  // namespace vexofuzz
