// The exchange emulator, checked against readers written here from the wire
// layouts (byte offsets, not the shared structures), against an independent
// checksum computation, and against tshark where it is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "sim/Exchange.h"
#include "support/ClassicPcap.h"
#include "support/TestSupport.h"

namespace {

using vexosim::FaultPlan;
using vexosim::FeedEndpoint;
using vexosim::Frame;
using vexosim::Instrument;
using vexosim::SnapshotOptions;
using vexosim::Universe;

// The largest finite double, which the feed sends for a price that has no value. H turns it into
// 0, whereas the library's ToHundredths saturates it to INT32_MAX.
const double kNoValue = 1.7976931348623157e308;

// ---- little-endian and big-endian reads by offset ---------------------------------

uint32_t Le(const uint8_t* p, int bytes) {
    // Starts at the highest byte and shifts, so the result depends neither on the host's byte
    // order nor on alignment. The bytes 34 12 give 0x12 and then 0x1234. At most 4 bytes fit the
    // result.
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
int32_t LeI32(const uint8_t* p) { return static_cast<int32_t>(Le(p, 4)); }
double LeF64(const uint8_t* p) {
    // The bits are gathered in an integer and copied into the double with memcpy, which avoids
    // reading the buffer through a misaligned or wrongly typed pointer.
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    double d;
    memcpy(&d, &bits, 8);
    return d;
}
uint32_t Be(const uint8_t* p, int bytes) {
    // The mirror of Le for network headers: the first byte is the most significant, so 08 00 gives
    // 0x0800.
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Hundredths the way a reader of the feed would take them.
int64_t H(double v) { return v >= kNoValue ? 0 : std::llround(v * 100.0); }

// ---- the MDQP stream, decoded from the field tables ------------------------------

struct Row {
    std::string id;
    char product_class = 0;
    int32_t vol_multiple = 0;
    // Prices and amounts are held as whole hundredths, so rows can be compared exactly without a
    // tolerance for floating point.
    int64_t tick = 0, codec = 0;
    int64_t last = 0, upper = 0, lower = 0, high = 0, low = 0, turnover = 0;
    int32_t volume = 0, change_no = 0, mill = 0;
    // Stays a double because the stream carries it unscaled, and encoding and decoding must return
    // the same value.
    double open_interest = 0;
    std::vector<std::pair<int64_t, int32_t>> bids, asks;  // best first
    int32_t bid_volume = 0, ask_volume = 0;
    int64_t bid_amount = 0, ask_amount = 0;
    int fields = 0;  // 0x0101, 0x0102 and 0x0104 seen, as bits
    int runs = 0;    // runs of 0x0103 fields
};

// What Decode found in one stream. Besides the rows it keeps the flag and size of each message,
// from which the tests judge how the stream was cut into messages.
struct Decoded {
    std::string problem;  // empty when the stream is well formed
    int16_t topic = 0;
    int32_t snap_no = 0;
    std::vector<uint8_t> flags;
    std::vector<size_t> sizes;  // whole message sizes
    std::vector<int32_t> packet_nos;
    size_t messages_without_packet_no = 0;
    std::map<int32_t, Row> rows;
};

// Walks messages, and inside each message its fields. A length that does not fit ends the walk at
// once, since nothing after it can be located. A wrong type, direction or place of a field is
// noted in problem and decoding goes on, so a later problem may replace the text. Callers check
// problem before they trust the rows.
Decoded Decode(const std::vector<uint8_t>& s) {
    Decoded d;
    size_t at = 0;
    while (at < s.size()) {
        if (s.size() - at < 8) {
            d.problem = "stream ends inside a message header";
            return d;
        }
        const uint8_t* m = s.data() + at;
        // The length in bytes 2 and 3 counts the body without the 8-byte header, so a message with
        // length 100 takes 108 bytes of the stream.
        const size_t length = Le(m + 2, 2);
        if (m[1] != '2') d.problem = "type_id is not '2'";
        if (s.size() - at < 8 + length) {
            d.problem = "stream ends inside a message";
            return d;
        }
        d.flags.push_back(m[0]);
        d.sizes.push_back(8 + length);
        bool packet_no = false;
        // The instrument whose price levels are being read, or -1 outside a run. It starts afresh
        // in each message, so levels of one instrument spread over two messages count as two runs.
        int32_t run_inst = -1;
        size_t f = 8;
        while (f < 8 + length) {
            if (8 + length - f < 4) {
                d.problem = "field header cut by the message end";
                return d;
            }
            const uint16_t id = static_cast<uint16_t>(Le(m + f, 2));
            const size_t size = Le(m + f + 2, 2);
            const uint8_t* b = m + f + 4;
            // Checked before anything is read from the body, so b never leads past the message.
            if (f + 4 + size > 8 + length) {
                d.problem = "field body reaches past the message";
                return d;
            }
            // The exact size of each known field. This check is what keeps the fixed offsets below
            // in range: in 0x0102 the last read is 4 bytes at 150, which ends at 154, and in
            // 0x0103 it is 4 bytes at 13, which ends at 17.
            static const std::map<uint16_t, size_t> sizes = {{0x1001, 6},   {0x1002, 4},   {0x1004, 4},
                                                             {0x0101, 112}, {0x0102, 154}, {0x0103, 17},
                                                             {0x0104, 28}};
            auto known = sizes.find(id);
            if (known == sizes.end() || known->second != size) {
                d.problem = "unexpected field " + std::to_string(id) + " of size " + std::to_string(size);
                return d;
            }
            if (id != 0x0103) run_inst = -1;
            switch (id) {
                case 0x1001:
                    // The flag of the current message has been added already, so a size of 1 means
                    // the first message.
                    if (d.flags.size() != 1) d.problem = "snap field outside the first message";
                    d.topic = static_cast<int16_t>(Le(b, 2));
                    d.snap_no = LeI32(b + 2);
                    break;
                case 0x1004:
                    packet_no = true;
                    d.packet_nos.push_back(LeI32(b));
                    break;
                case 0x0101: {
                    // The map creates the row when the first field for this number arrives, so the
                    // fields of an instrument may come in any order. The bits in fields tell later
                    // which kinds were seen.
                    Row& r = d.rows[LeI32(b + 108)];
                    // strnlen stops at 31 bytes, so an id that fills its space without a
                    // terminator does not run into the next member.
                    r.id.assign(reinterpret_cast<const char*>(b),
                                strnlen(reinterpret_cast<const char*>(b), 31));
                    r.product_class = static_cast<char>(b[62]);
                    r.vol_multiple = LeI32(b + 72);
                    r.tick = H(LeF64(b + 92));
                    r.codec = H(LeF64(b + 100));
                    r.fields |= 1;
                    break;
                }
                case 0x0102: {
                    Row& r = d.rows[LeI32(b)];
                    r.last = H(LeF64(b + 4));
                    r.volume = LeI32(b + 12);
                    r.turnover = H(LeF64(b + 16));
                    r.open_interest = LeF64(b + 24);
                    r.high = H(LeF64(b + 32));
                    r.low = H(LeF64(b + 40));
                    r.upper = H(LeF64(b + 72));
                    r.lower = H(LeF64(b + 80));
                    r.mill = LeI32(b + 146);
                    r.change_no = LeI32(b + 150);
                    r.fields |= 2;
                    break;
                }
                case 0x0103: {
                    const int32_t inst = LeI32(b);
                    Row& r = d.rows[inst];
                    if (run_inst != inst) {
                        r.runs++;
                        run_inst = inst;
                    }
                    // Levels are appended in the order they arrive. Best first is therefore a
                    // property the stream must have, and the comparison with Expected fails if it
                    // has not.
                    const auto level = std::make_pair(H(LeF64(b + 5)), LeI32(b + 13));
                    if (b[4] == '0') {
                        r.bids.push_back(level);
                    } else if (b[4] == '1') {
                        r.asks.push_back(level);
                    } else {
                        d.problem = "price level with direction " + std::to_string(b[4]);
                    }
                    break;
                }
                case 0x0104: {
                    Row& r = d.rows[LeI32(b)];
                    r.bid_volume = LeI32(b + 4);
                    r.bid_amount = H(LeF64(b + 8));
                    r.ask_volume = LeI32(b + 16);
                    r.ask_amount = H(LeF64(b + 20));
                    r.fields |= 4;
                    break;
                }
            }
            f += 4 + size;
        }
        if (!packet_no) d.messages_without_packet_no++;
        at += 8 + length;
    }
    return d;
}

// Turns an instrument into the row that decoding its fields should give. Both sides scale with H,
// so rounding cannot make them differ.
Row Expected(const Instrument& in) {
    Row r;
    r.id = in.inst_id;
    r.product_class = in.product_class;
    r.vol_multiple = in.volume_multiple;
    r.tick = H(in.price_tick);
    r.codec = H(in.codec_price);
    r.last = H(in.last_price);
    r.upper = H(in.upper_limit_price);
    r.lower = H(in.lower_limit_price);
    r.high = H(in.highest_price);
    r.low = H(in.lowest_price);
    r.turnover = H(in.turnover);
    r.volume = in.volume;
    r.change_no = in.change_no;
    r.mill = in.update_mill_sec;
    r.open_interest = in.open_interest;
    // Levels with price 0 are empty and are not expected in the stream, so they are left out here
    // too.
    for (const auto& l : in.bids) {
        if (l.price != 0) r.bids.emplace_back(H(l.price), l.volume);
    }
    for (const auto& l : in.asks) {
        if (l.price != 0) r.asks.emplace_back(H(l.price), l.volume);
    }
    r.bid_volume = in.bid_volume;
    r.ask_volume = in.ask_volume;
    r.bid_amount = H(in.bid_amount);
    r.ask_amount = H(in.ask_amount);
    return r;
}

// Uses EXPECT throughout, so one run shows every member that differs. It does not compare fields
// and runs, which Expected leaves at 0 and the caller checks itself.
void ExpectSameRow(const Row& want, const Row& got) {
    EXPECT_EQ(want.id, got.id);
    EXPECT_EQ(want.product_class, got.product_class);
    EXPECT_EQ(want.vol_multiple, got.vol_multiple);
    EXPECT_EQ(want.tick, got.tick);
    EXPECT_EQ(want.codec, got.codec);
    EXPECT_EQ(want.last, got.last);
    EXPECT_EQ(want.upper, got.upper);
    EXPECT_EQ(want.lower, got.lower);
    EXPECT_EQ(want.high, got.high);
    EXPECT_EQ(want.low, got.low);
    EXPECT_EQ(want.turnover, got.turnover);
    EXPECT_EQ(want.volume, got.volume);
    EXPECT_EQ(want.change_no, got.change_no);
    EXPECT_EQ(want.mill, got.mill);
    EXPECT_EQ(want.open_interest, got.open_interest);
    EXPECT_EQ(want.bids, got.bids);
    EXPECT_EQ(want.asks, got.asks);
    EXPECT_EQ(want.bid_volume, got.bid_volume);
    EXPECT_EQ(want.ask_volume, got.ask_volume);
    EXPECT_EQ(want.bid_amount, got.bid_amount);
    EXPECT_EQ(want.ask_amount, got.ask_amount);
}

// The book rule the library applies before it accepts a snapshot: read from
// ask5 down to bid5, the non-zero prices lie within the limits and fall
// strictly, and no price follows an empty level. 0, -1 (limits) or -2 (order).
int PriceRule(const std::vector<std::pair<int64_t, int32_t>>& bids,
              const std::vector<std::pair<int64_t, int32_t>>& asks, int64_t upper, int64_t lower) {
    // Ten prices from ask5 to ask1 and then bid1 to bid5, with 0 where a side has fewer levels.
    // Asks {101, 102} and bids {100, 99} give 0 0 0 102 101 100 99 0 0 0, which passes. With a
    // best bid of 103 the step from 101 to 103 rises and gives -2.
    std::vector<int64_t> list;
    for (int k = 4; k >= 0; --k) list.push_back(k < static_cast<int>(asks.size()) ? asks[k].first : 0);
    for (int k = 0; k < 5; ++k) list.push_back(k < static_cast<int>(bids.size()) ? bids[k].first : 0);
    // INT32_MAX stands for "no price so far". While it holds, zeros are skipped, so missing asks
    // at the top are allowed and an entirely empty book passes.
    int64_t prev = INT32_MAX;
    for (int64_t p : list) {
        if (p == 0 && prev == INT32_MAX) continue;
        if (p != 0 && (p < lower || p > upper)) return -1;
        // The second condition lets zeros repeat once the prices have ended. The step from the
        // last price to the first 0 already passes as a fall.
        if (p < prev || (p == 0 && prev == 0)) {
            prev = p;
            continue;
        }
        return -2;
    }
    return 0;
}

// ---- frames, parsed by offset ------------------------------------------------------

struct Seg {
    uint16_t ethertype = 0;
    uint8_t version = 0, ihl = 0, protocol = 0, doff = 0, flags = 0;
    uint16_t total_length = 0, frag = 0, sport = 0, dport = 0;
    uint32_t saddr = 0, daddr = 0, seq = 0;
    // Set apart from the result of Parse: a frame with a wrong checksum still parses, so tests can
    // look at the headers of a corrupted copy.
    bool ip_ok = false, tcp_ok = false;
    std::vector<uint8_t> payload;
};

// Verifies a checksum the receiver's way: the ones' complement sum of the
// covered bytes, checksum included, is all ones.
bool SumsToAllOnes(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // An odd last byte is taken as the high half of a word padded with zero, as the Internet
        // checksum requires. The 64-bit sum collects the carries, and the loop below folds them
        // back: 0x1FFFE becomes 0xFFFF.
        sum += static_cast<uint64_t>(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    }
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

// Fills s from an Ethernet frame and returns false when the lengths do not allow the headers to be
// read. It does not check the EtherType or the protocol; those go into s for the caller to
// compare.
bool Parse(const Frame& f, Seg& s) {
    // 54 is 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP without options.
    if (f.size() < 54) return false;
    s.ethertype = static_cast<uint16_t>(Be(&f[12], 2));
    const uint8_t* ip = &f[14];
    s.version = ip[0] >> 4;
    s.ihl = ip[0] & 0x0F;
    s.total_length = static_cast<uint16_t>(Be(ip + 2, 2));
    s.frag = static_cast<uint16_t>(Be(ip + 6, 2));
    s.protocol = ip[9];
    s.saddr = Be(ip + 12, 4);
    s.daddr = Be(ip + 16, 4);
    // Options in the IP header are not accepted. The total length may be smaller than the frame,
    // because short frames are padded, but it must hold at least the two 20-byte headers.
    if (s.ihl != 5 || 14u + s.total_length > f.size() || s.total_length < 40) return false;
    s.ip_ok = SumsToAllOnes(std::vector<uint8_t>(ip, ip + 20));
    const uint8_t* tcp = ip + 20;
    s.sport = static_cast<uint16_t>(Be(tcp, 2));
    s.dport = static_cast<uint16_t>(Be(tcp + 2, 2));
    s.seq = Be(tcp + 4, 4);
    s.doff = tcp[12] >> 4;
    s.flags = tcp[13];
    // Taken from the IP header and not from the frame size, so Ethernet padding does not end up in
    // the checksum or the payload.
    const size_t seg_len = s.total_length - 20u;
    // The TCP checksum also covers a pseudo header: both addresses, a zero byte, the protocol and
    // the segment length. Without it a segment sent to the wrong address would still look correct.
    std::vector<uint8_t> pseudo(ip + 12, ip + 20);
    pseudo.push_back(0);
    pseudo.push_back(ip[9]);
    pseudo.push_back(static_cast<uint8_t>(seg_len >> 8));
    pseudo.push_back(static_cast<uint8_t>(seg_len));
    pseudo.insert(pseudo.end(), tcp, tcp + seg_len);
    s.tcp_ok = SumsToAllOnes(pseudo);
    // The data offset counts 32-bit words, so 8 means the payload starts after 32 bytes, behind
    // the options.
    s.payload.assign(tcp + s.doff * 4u, tcp + seg_len);
    return true;
}

// Records a test failure when the frame does not parse but does not stop the test. The returned
// Seg is then filled just as far as Parse got.
Seg ParseOrDie(const Frame& f) {
    Seg s;
    EXPECT_TRUE(Parse(f, s));
    return s;
}

// The byte stream of one connection, from the frames with valid checksums,
// placed by sequence number relative to `isn` (modulo 2^32). Overlapping
// copies must agree; a hole fails.
bool Reassemble(const std::vector<Frame>& frames, uint16_t dport, uint32_t isn, std::vector<uint8_t>& out) {
    // Sorted by offset in the stream, so the frames may come in any order and one walk at the end
    // finds the holes.
    std::map<uint32_t, std::vector<uint8_t>> pieces;
    for (const Frame& f : frames) {
        Seg s;
        // Corrupted copies, other connections and segments without data are passed over, as a
        // receiver of this connection would do with them.
        if (!Parse(f, s) || !s.ip_ok || !s.tcp_ok || s.dport != dport || s.payload.empty()) continue;
        // Unsigned subtraction keeps offsets right across the wrap: sequence number 0x10 with isn
        // 0xFFFFFFF0 gives offset 0x20.
        auto& slot = pieces[s.seq - isn];
        // A second segment at the same offset must be identical, length included. A retransmission
        // cut differently would count as an error.
        if (!slot.empty() && slot != s.payload) return false;
        slot = s.payload;
    }
    out.clear();
    for (const auto& p : pieces) {
        // Each piece must begin exactly where the one before it ended. A gap fails here, and so
        // does a piece that begins inside the previous one.
        if (p.first != out.size()) return false;
        out.insert(out.end(), p.second.begin(), p.second.end());
    }
    return true;
}

// Frame lists compared with a readable account of the first difference.
::testing::AssertionResult SameFrames(const std::vector<Frame>& want, const std::vector<Frame>& got) {
    // Compares the common part first, so when frames are missing in the middle the message names
    // the place and not merely the two counts.
    for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
        if (want[i] != got[i]) {
            return ::testing::AssertionFailure()
                   << "frame " << i << " differs (" << want[i].size() << " vs " << got[i].size() << " bytes)";
        }
    }
    if (want.size() != got.size()) {
        return ::testing::AssertionFailure() << want.size() << " frames expected, " << got.size() << " found";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
    const size_t n = std::min(want.size(), got.size());
    // The mismatch is searched in the shorter length. If one stream is a prefix of the other, at
    // equals n and the sizes decide: 5 bytes against 3 equal ones are reported as differing from
    // byte 3.
    const size_t at = std::mismatch(want.begin(), want.begin() + n, got.begin()).first - want.begin();
    if (at == n && want.size() == got.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "streams differ from byte " << at << " (" << want.size() << " vs " << got.size() << " bytes)";
}

// Built once and shared by the tests as a constant. Tests that need to show it is reproducible
// call Universe::BuiltIn again.
const Universe& BuiltIn() {
    static const Universe u = Universe::BuiltIn();
    return u;
}

// Takes the leading letters of an id and drops the TAS mark: "cu2401" gives "cu", and "scTAS2602"
// gives "scTAS" and then "sc". An id that starts with a digit gives an empty product.
std::string ProductOf(const std::string& id) {
    size_t i = 0;
    while (i < id.size() && isalpha(static_cast<unsigned char>(id[i]))) ++i;
    std::string p = id.substr(0, i);
    size_t tas = p.find("TAS");
    if (tas != std::string::npos) p.erase(tas);
    return p;
}

// ---- the universe ------------------------------------------------------------------

TEST(ExchangeUniverse, BuiltInHasRealisticInstruments) {
    const Universe& u = BuiltIn();
    struct Case {
        EMDQPDataType feed;
        EMDQPDataType twin;
        int32_t rows;
        size_t min, max;
        std::set<std::string> products;
    };
    // The bounds on the number of instruments are wide, so the universe can grow or shrink a
    // little. rows is the size of the feed's table, which every instrument number must stay below.
    const Case cases[] = {
        {SHFE_2PS,
         SHFE_4PS,
         16384,
         250,
         1000,
         {"cu", "al", "zn", "pb", "ni", "sn", "au", "ag", "rb", "wr", "hc", "ss", "fu", "bu", "ru", "sp",
          "ao", "br"}},
        {INE_2PS, INE_4PS, 4096, 60, 200, {"sc", "lu", "nr", "bc", "ec"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vexosim::FeedName(c.feed));
        auto rows = u.ForFeed(c.feed);
        ASSERT_GE(rows.size(), c.min);
        ASSERT_LE(rows.size(), c.max);
        std::set<int32_t> nos;
        std::set<std::string> ids, products;
        size_t options = 0, tas = 0, one_letter = 0, two_letter = 0;
        for (const Instrument* in : rows) {
            EXPECT_GE(in->inst_no, 0);
            EXPECT_LT(in->inst_no, c.rows);
            EXPECT_TRUE(nos.insert(in->inst_no).second) << "repeated inst_no " << in->inst_no;
            EXPECT_TRUE(ids.insert(in->inst_id).second) << "repeated id " << in->inst_id;
            EXPECT_LE(in->inst_id.size(), 15u) << in->inst_id;
            const std::string product = ProductOf(in->inst_id);
            products.insert(product);
            // A comparison adds 1 or 0 to the count.
            one_letter += product.size() == 1;
            two_letter += product.size() == 2;
            if (in->inst_id.find("TAS") != std::string::npos) tas++;
            if (in->product_class == '2') {
                options++;
                EXPECT_GT(in->inst_id.size(), 6u) << in->inst_id;
                // The search starts behind the product letters, so in "au2602C780" it begins at
                // index 2 and finds the C at index 6.
                EXPECT_NE(in->inst_id.find_first_of("CP", product.size()), std::string::npos) << in->inst_id;
            }
        }
        for (const std::string& p : c.products) EXPECT_EQ(products.count(p), 1u) << p;
        // If the numbers span more values than there are instruments, some are unused: 0, 1 and 3
        // span 4 values for 3 instruments. Code that takes the row number for a running count
        // would then fail.
        EXPECT_GT(*nos.rbegin() - *nos.begin() + 1, static_cast<int32_t>(nos.size()))
            << "numbers have no gaps";
        EXPECT_GE(options, 40u);
        EXPECT_GT(two_letter, 0u);
        if (c.feed == SHFE_2PS) {
            EXPECT_GT(one_letter, 0u);
        } else {
            EXPECT_GT(tas, 0u);
        }

        auto twins = u.ForFeed(c.twin);
        // Asserted because the loop uses one index for both lists. It also requires the twin feed
        // to list its instruments in the same order.
        ASSERT_EQ(twins.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(twins[i]->inst_no, rows[i]->inst_no);
            EXPECT_EQ(twins[i]->inst_id, rows[i]->inst_id);
        }
    }
    // Deterministic: the same bytes every time.
    EXPECT_EQ(vexosim::EncodeSnapshot(Universe::BuiltIn(), SHFE_2PS, 1000, SnapshotOptions()),
              vexosim::EncodeSnapshot(u, SHFE_2PS, 1000, SnapshotOptions()));
}

TEST(ExchangeUniverse, BuiltInBooksSitStrictlyInsideTheLimits) {
    size_t full = 0, one_sided = 0, empty = 0;
    for (const Instrument& in : BuiltIn().instruments) {
        SCOPED_TRACE(in.inst_id);
        const Row r = Expected(in);
        // A fatal check, since the tick is a divisor in the grid test below.
        ASSERT_GT(r.tick, 0);
        EXPECT_LT(r.lower, r.upper);
        if (in.inst_id.find("TAS") != std::string::npos) continue;  // exempt from the rule
        EXPECT_EQ(PriceRule(r.bids, r.asks, r.upper, r.lower), 0);
        EXPECT_GT(r.lower, 0);
        const int64_t settle = H(in.pre_settlement_price);
        EXPECT_LT(r.lower, settle);
        EXPECT_GT(r.upper, settle);
        // A last price of 0 means that the instrument has not traded, and then its high, low and
        // turnover say nothing.
        if (r.last != 0) {
            EXPECT_LE(r.lower, r.last);
            EXPECT_GE(r.upper, r.last);
            EXPECT_LE(r.low, r.last);
            EXPECT_GE(r.high, r.last);
            EXPECT_GT(r.turnover, 0);
        }
        for (const auto* side : {&r.bids, &r.asks}) {
            for (const auto& l : *side) {
                EXPECT_GT(l.first, r.lower);
                EXPECT_LT(l.first, r.upper);
                // Works on whole hundredths, where the remainder is exact. A price of 7801000 with
                // a tick of 1000 leaves 0.
                EXPECT_EQ(l.first % r.tick, 0) << "off the tick grid: " << l.first;
                EXPECT_GT(l.second, 0);
            }
        }
        if (!r.bids.empty() && !r.asks.empty()) {
            EXPECT_GT(r.asks[0].first, r.bids[0].first);
        }
        full += r.bids.size() == 5 && r.asks.size() == 5;
        // Comparing the two flags with != is true when exactly one side is empty.
        one_sided += r.bids.empty() != r.asks.empty();
        empty += r.bids.empty() && r.asks.empty();
    }
    // These counts make sure that the checks above met full, one-sided and empty books, since a
    // universe of empty books would pass the loops without testing anything.
    EXPECT_GT(full, 100u);
    EXPECT_GT(one_sided, 0u);
    EXPECT_GT(empty, 0u);
}

// ---- the snapshot stream -----------------------------------------------------------

TEST(ExchangeEncoder, SnapshotDecodesBackToTheUniverse) {
    const Universe& u = BuiltIn();
    struct Case {
        EMDQPDataType feed;
        int16_t topic;
        int32_t snap_no;
    };
    // Topic and snapshot number differ from feed to feed, so a value taken from another feed does
    // not go unnoticed.
    for (const Case& c : {Case{SHFE_2PS, 1000, 7}, Case{SHFE_4PS, 1101, 8}, Case{INE_2PS, 5000, 9},
                          Case{INE_4PS, 5101, 10}}) {
        SCOPED_TRACE(vexosim::FeedName(c.feed));
        SnapshotOptions o;
        o.snap_no = c.snap_no;
        o.packet_no = 4242;
        const std::vector<uint8_t> stream = vexosim::EncodeSnapshot(u, c.feed, c.topic, o);
        const Decoded d = Decode(stream);
        ASSERT_EQ(d.problem, "");
        EXPECT_EQ(d.topic, c.topic);
        EXPECT_EQ(d.snap_no, c.snap_no);
        // At least three messages are needed because the search for the largest one below leaves
        // out the first and the last.
        ASSERT_GE(d.flags.size(), 3u);
        // The flag is 0x11 while more messages follow and 0x01 on the last. A reader recognises
        // the end of the snapshot by it.
        for (size_t i = 0; i + 1 < d.flags.size(); ++i) EXPECT_EQ(d.flags[i], 0x11) << "message " << i;
        EXPECT_EQ(d.flags.back(), 0x01);
        EXPECT_EQ(d.messages_without_packet_no, 0u);
        for (int32_t p : d.packet_nos) EXPECT_EQ(p, 4242);

        // Many sizes: some below a segment, some across several.
        const size_t smallest = *std::min_element(d.sizes.begin(), d.sizes.end());
        const size_t largest = *std::max_element(d.sizes.begin() + 1, d.sizes.end() - 1);
        EXPECT_LT(smallest, 600u);
        // More than 2920 bytes means that such a message touches at least three segments of 1460
        // bytes, so its middle segment holds no message header.
        EXPECT_GT(largest, 2u * 1460);
        EXPECT_LE(largest, 5000u);
        EXPECT_GT(std::set<size_t>(d.sizes.begin(), d.sizes.end()).size(), 10u);

        const auto instruments = u.ForFeed(c.feed);
        // With equal counts and every expected number found below, the stream holds no row that
        // the universe does not have.
        ASSERT_EQ(d.rows.size(), instruments.size());
        for (const Instrument* in : instruments) {
            SCOPED_TRACE(in->inst_id);
            auto it = d.rows.find(in->inst_no);
            ASSERT_NE(it, d.rows.end());
            // 7 is 1 + 2 + 4: the fields 0x0101, 0x0102 and 0x0104 were all seen for this
            // instrument.
            EXPECT_EQ(it->second.fields, 7);
            EXPECT_LE(it->second.runs, 1) << "price levels split into several runs";
            ExpectSameRow(Expected(*in), it->second);
        }
    }
}

TEST(ExchangeEncoder, NeverEndsDropsOnlyTheLastMessage) {
    SnapshotOptions o;
    const std::vector<uint8_t> full = vexosim::EncodeSnapshot(BuiltIn(), INE_2PS, 5000, o);
    o.faults.never_ends = true;
    const std::vector<uint8_t> cut = vexosim::EncodeSnapshot(BuiltIn(), INE_2PS, 5000, o);
    const Decoded d = Decode(cut);
    ASSERT_EQ(d.problem, "");
    ASSERT_LT(cut.size(), full.size());
    // The shortened stream is a prefix of the full one, so the fault changes nothing in front of
    // the message it drops.
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
    EXPECT_EQ(Decode(full).flags.size(), d.flags.size() + 1);
    for (uint8_t flag : d.flags) EXPECT_EQ(flag, 0x11);
    // No instrument is lost with the last message, so a reader has all rows and still waits for
    // the end.
    EXPECT_EQ(d.rows.size(), BuiltIn().ForFeed(INE_2PS).size());
}

TEST(ExchangeEncoder, BadBooksFailThePriceRule) {
    for (int count : {1, 3, 7}) {
        SCOPED_TRACE(count);
        SnapshotOptions o;
        o.faults.bad_books = count;
        // The seed differs with the count (12, 14 and 18), so the three rounds do not rest on one
        // choice of instruments.
        o.faults.seed = 11u + static_cast<uint32_t>(count);
        const Decoded d = Decode(vexosim::EncodeSnapshot(BuiltIn(), SHFE_2PS, 1000, o));
        ASSERT_EQ(d.problem, "");
        std::set<std::string> failing;
        for (const auto& kv : d.rows) {
            const Row& r = kv.second;
            // TAS instruments are exempt from the rule and must not be counted as bad books.
            if (r.id.find("TAS") == std::string::npos && PriceRule(r.bids, r.asks, r.upper, r.lower) != 0) {
                failing.insert(r.id);
                EXPECT_LT(r.asks[0].first, r.bids[0].first) << r.id << " is not crossed";
            }
        }
        // Must be given the same fault plan, seed included, to name the instruments that the
        // encoder picked.
        const auto named = vexosim::BadBookInstruments(BuiltIn(), SHFE_2PS, o.faults);
        EXPECT_EQ(failing, std::set<std::string>(named.begin(), named.end()));
        // Checks the number as well as the names, since two equally short lists would pass the
        // comparison above.
        EXPECT_EQ(failing.size(), static_cast<size_t>(count));
    }
}

TEST(ExchangeEncoder, EmptyUniverseStillMakesAnAcceptableFirstSegment) {
    const std::vector<uint8_t> stream =
        vexosim::EncodeSnapshot(Universe(), SHFE_2PS, 1000, SnapshotOptions());
    const Decoded d = Decode(stream);
    ASSERT_EQ(d.problem, "");
    // The first segment must hold more than 44 bytes; 45 is the smallest segment size the library
    // takes.
    EXPECT_GT(stream.size(), 44u);
    EXPECT_EQ(d.flags, (std::vector<uint8_t>{0x11, 0x01}));
    EXPECT_EQ(d.topic, 1000);
}

// ---- frames ------------------------------------------------------------------------

TEST(ExchangeSegmenter, FramesCarryCorrectHeadersAndChecksums) {
    const std::vector<uint8_t> whole = vexosim::EncodeSnapshot(BuiltIn(), INE_2PS, 5000, SnapshotOptions());
    // A short piece keeps the case with one byte a segment to 3001 frames.
    const std::vector<uint8_t> head(whole.begin(), whole.begin() + 3001);  // odd length
    struct Case {
        const char* name;
        const std::vector<uint8_t>* stream;
        uint32_t mss;
        uint32_t isn;
    };
    // 0xFFFFFC00 lies 1024 bytes before the wrap and 0xFFFFC000 lies 16384 before it, so both
    // streams cross zero. 0x7FFFFFFF crosses the sign bit, which would upset a signed comparison.
    // The odd size of 999 makes the checksum pad its last byte.
    const Case cases[] = {
        {"ethernet mss", &whole, 1460, 1000},
        {"smallest the library takes", &whole, 45, 7},
        {"one byte a segment, wrapping", &head, 1, 0xFFFFFC00u},
        {"wraps mid-stream", &whole, 536, 0xFFFFC000u},
        {"odd mss", &whole, 999, 0x7FFFFFFFu},
    };
    const FeedEndpoint ep = vexosim::DefaultEndpoint(INE_2PS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Frame> frames = vexosim::SegmentStream(*c.stream, ep, c.mss, c.isn);
        // Division rounded up: 3001 bytes at 1460 a segment would need (3001 + 1459) / 1460 = 3
        // frames.
        ASSERT_EQ(frames.size(), (c.stream->size() + c.mss - 1) / c.mss);
        uint32_t seq = c.isn;
        bool wrapped = false;
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const Frame& f = frames[i];
            Seg s;
            ASSERT_TRUE(Parse(f, s));
            // Frames below the Ethernet minimum are padded to 60 bytes. One byte of payload makes
            // 55 and is padded; 45 bytes make 99 and are not.
            EXPECT_EQ(f.size(), std::max<size_t>(60, 54 + s.payload.size()));
            EXPECT_TRUE(std::equal(ep.card_mac, ep.card_mac + 6, f.begin()));
            EXPECT_TRUE(std::equal(ep.server_mac, ep.server_mac + 6, f.begin() + 6));
            EXPECT_EQ(s.ethertype, 0x0800);
            EXPECT_EQ(s.version, 4);
            EXPECT_EQ(s.protocol, 6);
            // The mask covers the more-fragments bit and the fragment offset but leaves out the
            // don't-fragment bit, which may be set or clear.
            EXPECT_EQ(s.frag & 0x3FFF, 0) << "fragmented";
            EXPECT_TRUE(s.ip_ok);
            EXPECT_TRUE(s.tcp_ok);
            EXPECT_EQ(s.doff, 5);
            // PSH and ACK.
            EXPECT_EQ(s.flags, 0x18);
            EXPECT_EQ(s.saddr, ep.server_ip);
            EXPECT_EQ(s.daddr, ep.card_ip);
            EXPECT_EQ(s.sport, ep.server_port);
            EXPECT_EQ(s.dport, ep.card_port);
            EXPECT_EQ(s.seq, seq);
            EXPECT_LE(s.payload.size(), c.mss);
            EXPECT_GT(s.payload.size(), 0u);
            // A sequence number below the initial one shows that the counter has passed zero.
            wrapped |= s.seq < c.isn;
            seq += static_cast<uint32_t>(s.payload.size());
        }
        if (c.isn > 0xF0000000u) {
            EXPECT_TRUE(wrapped);
        }
        std::vector<uint8_t> back;
        // Reads the frames back through the independent parser, so the payloads are checked by
        // content and not just by length.
        ASSERT_TRUE(Reassemble(frames, ep.card_port, c.isn, back));
        EXPECT_TRUE(SameBytes(*c.stream, back));
    }
}

TEST(ExchangeSegmenter, ControlSegmentsAreEmptyWithValidChecksums) {
    const FeedEndpoint ep = vexosim::DefaultEndpoint(SHFE_4PS);
    // 0x14 is RST with ACK and 0x11 is FIN with ACK. The sequence number 0xFFFFFFFF has all bits
    // set, so a number cut or changed on its way into the header would show.
    const struct {
        const char* name;
        Frame frame;
        uint8_t flags;
    } cases[] = {
        {"RST+ACK", vexosim::MakeRstAck(ep, 0xFFFFFFFFu), 0x14},
        {"FIN+ACK", vexosim::MakeFinAck(ep, 0xFFFFFFFFu), 0x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Seg s = ParseOrDie(c.frame);
        EXPECT_EQ(s.flags, c.flags);
        EXPECT_TRUE(s.payload.empty());
        EXPECT_EQ(s.total_length, 40);
        EXPECT_EQ(c.frame.size(), 60u);  // padded to the Ethernet minimum
        EXPECT_TRUE(s.ip_ok);
        EXPECT_TRUE(s.tcp_ok);
        EXPECT_EQ(s.seq, 0xFFFFFFFFu);
        EXPECT_EQ(s.sport, 22000);
        EXPECT_EQ(s.dport, 50016);
    }
}

TEST(ExchangeSegmenter, DefaultEndpointsKeepFeedsApartAcrossReconnections) {
    const struct {
        EMDQPDataType feed;
        uint16_t server_port;
        int16_t topic;
    } cases[] = {
        {SHFE_2PS, 33022, 1000}, {SHFE_4PS, 22000, 1101}, {INE_2PS, 33022, 5000}, {INE_4PS, 22000, 5101}};
    std::set<uint16_t> card_ports;
    std::set<uint32_t> servers;
    for (const auto& c : cases) {
        SCOPED_TRACE(vexosim::FeedName(c.feed));
        const FeedEndpoint ep = vexosim::DefaultEndpoint(c.feed);
        EXPECT_EQ(ep.server_port, c.server_port);
        EXPECT_EQ(ep.topic_id, c.topic);
        EXPECT_TRUE(servers.insert(ep.server_ip).second);
        EXPECT_TRUE(card_ports.insert(ep.card_port).second);
        // The port after each card port goes into the same set, because a reconnection uses it.
        // All eight ports must differ: with 50016 for one feed, no other feed may use 50017.
        EXPECT_TRUE(card_ports.insert(static_cast<uint16_t>(ep.card_port + 1)).second)
            << "reconnection collides";
        EMDQPDataType parsed;
        ASSERT_TRUE(vexosim::ParseFeedName(vexosim::FeedName(c.feed), parsed));
        EXPECT_EQ(parsed, c.feed);
    }
}

// ---- the fault plan ----------------------------------------------------------------

struct FaultCase {
    // One entry of the fault table: set changes a plan that starts without faults, and check looks
    // at the frames that result. The common loop removes the closing FIN before it calls check.
    const char* name;
    std::function<void(FaultPlan&)> set;
    // Frames as built, the clean segmentation of the same stream, and the stream.
    std::function<void(const std::vector<Frame>&, const std::vector<Frame>&, const std::vector<uint8_t>&)>
        check;
};

std::vector<Seg> ParseAll(const std::vector<Frame>& frames) {
    std::vector<Seg> out;
    for (const Frame& f : frames) out.push_back(ParseOrDie(f));
    return out;
}

TEST(ExchangeFaults, EachFaultShowsInTheFrames) {
    const FeedEndpoint ep = vexosim::DefaultEndpoint(SHFE_2PS);
    // 32768 bytes before the wrap. As a constant it can be used in the lambdas below without being
    // captured, while ep has to be captured.
    const uint32_t isn = 0xFFFF8000u;  // every case also wraps
    const FaultCase cases[] = {
        {"no faults", [](FaultPlan&) {},
         [](const std::vector<Frame>& got, const std::vector<Frame>& clean, const std::vector<uint8_t>&) {
             EXPECT_TRUE(SameFrames(clean, got));
         }},
        {"reorder within windows of 4", [](FaultPlan& p) { p.reorder_window = 4; },
         [](const std::vector<Frame>& got, const std::vector<Frame>& clean, const std::vector<uint8_t>&) {
             ASSERT_EQ(got.size(), clean.size());
             EXPECT_TRUE(got[0] == clean[0]) << "the first segment moved";
             EXPECT_FALSE(SameFrames(clean, got));
             for (size_t i = 1; i < got.size(); ++i) {
                 size_t from = std::find(clean.begin(), clean.end(), got[i]) - clean.begin();
                 ASSERT_LT(from, clean.size());
                 // The first frame stays in place, so the windows begin at frame 1: frames 1 to 4,
                 // then 5 to 8. A frame that moved from 4 to 1 has (4 - 1) / 4 == (1 - 1) / 4 and
                 // is still in its window.
                 EXPECT_EQ((from - 1) / 4, (i - 1) / 4) << "frame " << from << " left its window";
             }
         }},
        {"duplicate every 3rd", [](FaultPlan& p) { p.duplicate_every = 3; },
         [](const std::vector<Frame>& got, const std::vector<Frame>& clean, const std::vector<uint8_t>&) {
             // Integer division, so 10 frames get 3 copies, after the 3rd, 6th and 9th.
             ASSERT_EQ(got.size(), clean.size() + clean.size() / 3);
             size_t g = 0;
             for (size_t i = 0; i < clean.size(); ++i) {
                 // g runs through the built frames and i through the clean ones. g moves one step
                 // further at each copy, which fixes both the place of the copy and its content.
                 EXPECT_TRUE(got[g++] == clean[i]) << "frame " << i;
                 if ((i + 1) % 3 == 0) {
                     EXPECT_TRUE(got[g++] == clean[i]) << "no copy after frame " << i;
                 }
             }
         }},
        {"corrupted copy before every 5th", [](FaultPlan& p) { p.corrupt_checksum_every = 5; },
         [](const std::vector<Frame>& got, const std::vector<Frame>& clean, const std::vector<uint8_t>&) {
             ASSERT_EQ(got.size(), clean.size() + clean.size() / 5);
             const std::vector<Seg> segs = ParseAll(got);
             size_t bad = 0;
             for (size_t i = 0; i < segs.size(); ++i) {
                 EXPECT_TRUE(segs[i].ip_ok);
                 // Good frames need no further check here. Each bad one must be followed directly
                 // by a good frame with the same sequence number and length, so a receiver that
                 // drops the bad copy misses nothing.
                 if (segs[i].tcp_ok) continue;
                 ++bad;
                 ASSERT_LT(i + 1, segs.size());
                 EXPECT_TRUE(segs[i + 1].tcp_ok) << "the good frame does not follow";
                 EXPECT_EQ(segs[i + 1].seq, segs[i].seq);
                 EXPECT_EQ(segs[i + 1].payload.size(), segs[i].payload.size());
             }
             EXPECT_EQ(bad, clean.size() / 5);
         }},
        {"RST+ACK after 7 frames, then again on a new connection", [](FaultPlan& p) { p.rst_after = 7; },
         [ep](const std::vector<Frame>& got, const std::vector<Frame>& clean,
              const std::vector<uint8_t>& stream) {
             ASSERT_GT(got.size(), 8u);
             EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + 7, got.begin()));
             const Seg rst = ParseOrDie(got[7]);
             EXPECT_EQ(rst.flags, 0x14);
             EXPECT_EQ(rst.dport, ep.card_port);
             EXPECT_TRUE(rst.tcp_ok);
             const Seg last = ParseOrDie(got[6]);
             // The reset carries the number that the next data byte would have had. Seven payloads
             // of at most 1460 bytes stay short of the wrap, so this sum needs no reduction to 32
             // bits.
             EXPECT_EQ(rst.seq, last.seq + last.payload.size());
             // Skips the seven data frames and the reset, which leaves the second connection
             // alone.
             const std::vector<Frame> second(got.begin() + 8, got.end());
             for (const Seg& s : ParseAll(second)) EXPECT_EQ(s.dport, ep.card_port + 1);
             std::vector<uint8_t> back;
             // The second connection has its own sequence base and its own port. It sends the
             // stream again from the first byte and does not continue where the reset struck.
             ASSERT_TRUE(Reassemble(second, static_cast<uint16_t>(ep.card_port + 1),
                                    isn + vexosim::RECONNECT_SEQ_OFFSET, back));
             EXPECT_TRUE(SameBytes(stream, back));
             EXPECT_EQ(second.size(), clean.size());
         }},
        {"every 4th lost, retransmitted at the end", [](FaultPlan& p) { p.lose_every = 4; },
         [](const std::vector<Frame>& got, const std::vector<Frame>& clean, const std::vector<uint8_t>&) {
             ASSERT_EQ(got.size(), clean.size());
             std::vector<Frame> kept, lost;
             // Splits the clean frames as the fault should: frames 4, 8, 12 and so on are lost,
             // the rest are kept. The built list must be the kept frames followed by the lost
             // ones, both in their old order.
             for (size_t i = 0; i < clean.size(); ++i) ((i + 1) % 4 == 0 ? lost : kept).push_back(clean[i]);
             ASSERT_FALSE(lost.empty());
             EXPECT_TRUE(std::equal(kept.begin(), kept.end(), got.begin()));
             EXPECT_TRUE(std::equal(lost.begin(), lost.end(), got.begin() + kept.size()));
         }},
        {"never ends", [](FaultPlan& p) { p.never_ends = true; },
         [ep](const std::vector<Frame>& got, const std::vector<Frame>&, const std::vector<uint8_t>& stream) {
             std::vector<uint8_t> back;
             ASSERT_TRUE(Reassemble(got, ep.card_port, isn, back));
             const Decoded d = Decode(back);
             EXPECT_EQ(d.problem, "");
             ASSERT_FALSE(d.flags.empty());
             EXPECT_EQ(d.flags.back(), 0x11);
             EXPECT_LT(back.size(), stream.size());
             // Compares the number of rows with the complete stream, as just the message that ends
             // the snapshot is held back.
             EXPECT_EQ(d.rows.size(), Decode(stream).rows.size());
         }},
        {"two bad books", [](FaultPlan& p) { p.bad_books = 2; },
         [ep](const std::vector<Frame>& got, const std::vector<Frame>&, const std::vector<uint8_t>&) {
             std::vector<uint8_t> back;
             ASSERT_TRUE(Reassemble(got, ep.card_port, isn, back));
             int failing = 0;
             for (const auto& kv : Decode(back).rows) {
                 const Row& r = kv.second;
                 failing += r.id.find("TAS") == std::string::npos &&
                            PriceRule(r.bids, r.asks, r.upper, r.lower) != 0;
             }
             EXPECT_EQ(failing, 2);
         }},
        {"all at once",
         [](FaultPlan& p) {
             // The intervals differ from one another, so the faults fall on different frames and
             // also meet on some.
             p.reorder_window = 5;
             p.duplicate_every = 4;
             p.corrupt_checksum_every = 6;
             p.lose_every = 9;
             p.rst_after = 20;
         },
         [ep](const std::vector<Frame>& got, const std::vector<Frame>&, const std::vector<uint8_t>& stream) {
             std::vector<uint8_t> back;
             // Looks at the second connection alone, since the reset cuts the first one off before
             // the stream is complete.
             ASSERT_TRUE(Reassemble(got, static_cast<uint16_t>(ep.card_port + 1),
                                    isn + vexosim::RECONNECT_SEQ_OFFSET, back));
             EXPECT_TRUE(SameBytes(stream, back));
         }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotOptions o;
        o.initial_seq = isn;
        o.faults.seed = 5;
        c.set(o.faults);
        const std::vector<Frame> got = vexosim::BuildSnapshotFrames(BuiltIn(), SHFE_2PS, ep, o);
        // A second build with the same options must give the same bytes. Otherwise a failure could
        // not be repeated from its seed.
        EXPECT_TRUE(SameFrames(vexosim::BuildSnapshotFrames(BuiltIn(), SHFE_2PS, ep, o), got))
            << "not deterministic";
        SnapshotOptions plain;
        plain.initial_seq = isn;
        plain.faults.seed = o.faults.seed;  // the seed also lays the messages out
        // Encoded without faults, so this is what a receiver should end up with. clean is its
        // plain segmentation, against which the checks compare.
        const std::vector<uint8_t> stream = vexosim::EncodeSnapshot(BuiltIn(), SHFE_2PS, ep.topic_id, plain);
        const std::vector<Frame> clean = vexosim::SegmentStream(stream, ep, o.mss, isn);
        // A connection that completes ends with FIN+ACK, and nothing else does.
        std::vector<Frame> body = got;
        if (!o.faults.never_ends) {
            ASSERT_FALSE(body.empty());
            // A negative rst_after means that there is no reset.
            const bool again = o.faults.rst_after >= 0;
            const Seg fin = ParseOrDie(body.back());
            EXPECT_EQ(fin.flags, 0x11) << "the connection does not close";
            EXPECT_TRUE(fin.payload.empty());
            EXPECT_TRUE(fin.ip_ok && fin.tcp_ok);
            EXPECT_EQ(fin.dport, again ? ep.card_port + 1 : ep.card_port);
            // The FIN comes right behind the last data byte. The sum is taken in 32 bits and wraps
            // like the sequence numbers in the frames.
            EXPECT_EQ(fin.seq, (again ? isn + vexosim::RECONNECT_SEQ_OFFSET : isn) +
                                   static_cast<uint32_t>(stream.size()));
            // Taken off so that the checks can compare the number of frames with clean, which
            // holds data segments alone.
            body.pop_back();
        }
        for (const Seg& s : ParseAll(body)) EXPECT_EQ(s.flags & 0x01, 0) << "FIN before the end";
        c.check(body, clean, stream);
        // Whatever the faults, every connection's good frames add up to the stream.
        if (!o.faults.never_ends && o.faults.bad_books == 0 && o.faults.rst_after < 0) {
            // The excluded plans change the bytes of the stream or finish it on the other port,
            // and their own checks cover them.
            std::vector<uint8_t> back;
            ASSERT_TRUE(Reassemble(got, ep.card_port, isn, back));
            EXPECT_TRUE(SameBytes(stream, back));
        }
    }
}

TEST(ExchangeFaults, SeedChangesTheShuffle) {
    const FeedEndpoint ep = vexosim::DefaultEndpoint(SHFE_2PS);
    SnapshotOptions a, b;
    // Both plans have the same window, so the seed is the one setting in which they differ.
    a.faults.reorder_window = b.faults.reorder_window = 6;
    a.faults.seed = 1;
    b.faults.seed = 2;
    EXPECT_FALSE(SameFrames(vexosim::BuildSnapshotFrames(BuiltIn(), SHFE_2PS, ep, a),
                            vexosim::BuildSnapshotFrames(BuiltIn(), SHFE_2PS, ep, b)));
}

// ---- pcap --------------------------------------------------------------------------

std::vector<Frame> SampleFrames() {
    // The reset and the corrupted copies give the capture frames without data, two connections and
    // wrong checksums. A capture file must carry all of them unchanged.
    SnapshotOptions o;
    o.faults.rst_after = 3;
    o.faults.corrupt_checksum_every = 7;
    std::vector<Frame> frames =
        vexosim::BuildSnapshotFrames(BuiltIn(), INE_2PS, vexosim::DefaultEndpoint(INE_2PS), o);
    frames.push_back(Frame(17, 0xAB));  // not a frame of ours: still a record
    return frames;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

std::string ClassicHeader(uint32_t link) {
    // The six words fill the 24 bytes exactly. On a little-endian host 0x00040002 is stored as the
    // two 16-bit numbers 2 and 4, the major and minor version. The last word is the link type, the
    // one value that the tests vary.
    std::string h(24, '\0');
    const uint32_t words[] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, link};
    memcpy(&h[0], words, sizeof words);
    return h;
}

std::string Record(uint32_t incl, uint32_t orig, const std::string& data) {
    // The captured length, the original length and the data are given separately, so a test can
    // write a header that does not match what follows it.
    std::string r(16, '\0');
    const uint32_t words[] = {1777510800u, 0, incl, orig};
    memcpy(&r[0], words, sizeof words);
    return r + data;
}

TEST(ExchangePcap, WriteThenReadGivesTheSameFrames) {
    vexotest::TempDir dir;
    const std::vector<Frame> frames = SampleFrames();
    using Writer = bool (*)(const std::string&, const std::vector<Frame>&, std::string&);
    using Reader = bool (*)(const std::string&, std::vector<Frame>&, std::string&);
    struct Case {
        const char* name;
        Writer write;
        Reader read;
    };
    // The crossed pairs show that each side understands the other, which writing and reading with
    // the same code would not prove.
    const Case cases[] = {
        {"default", vexosim::WritePcap, vexosim::ReadPcap},
        {"classic writer, default reader", vexosim::WriteClassicPcap, vexosim::ReadPcap},
        {"default writer, classic reader", vexosim::WritePcap, vexosim::ReadClassicPcap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("frames.pcap");
        std::string error;
        ASSERT_TRUE(c.write(path, frames, error)) << error;
        std::vector<Frame> back;
        ASSERT_TRUE(c.read(path, back, error)) << error;
        EXPECT_TRUE(SameFrames(frames, back));
    }
    // Both writers give the same file, and the header the format defines.
    std::string error;
    ASSERT_TRUE(vexosim::WritePcap(dir.File("a.pcap"), frames, error)) << error;
    ASSERT_TRUE(vexosim::WriteClassicPcap(dir.File("b.pcap"), frames, error)) << error;
    const std::string a = ReadBytes(dir.File("a.pcap"));
    EXPECT_EQ(a, ReadBytes(dir.File("b.pcap")));
    EXPECT_EQ(a.substr(0, 24), ClassicHeader(1));

    // Starts with one frame in it, so reading an empty capture has to clear the list and not
    // merely add nothing.
    std::vector<Frame> none{Frame(60, 1)};
    ASSERT_TRUE(vexosim::WritePcap(dir.File("empty.pcap"), {}, error)) << error;
    ASSERT_TRUE(vexosim::ReadPcap(dir.File("empty.pcap"), none, error)) << error;
    EXPECT_TRUE(none.empty());
}

TEST(ExchangePcap, RejectsOtherLinkTypesAndBrokenFiles) {
    vexotest::TempDir dir;
    const std::string frame(60, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        const char* classic_says;
        const char* both_say;  // libpcap words its own errors; ours where we check ourselves
    };
    // The records are well formed except for the one defect under test. In the case of the short
    // snapshot length, for example, all 60 bytes are present and the header alone says that the
    // frame had 1514.
    const Case cases[] = {
        {"linux cooked capture", ClassicHeader(113) + Record(60, 60, frame),
         "link type is 113 (Linux cooked)", "not Ethernet (1)"},
        {"raw IP capture", ClassicHeader(101) + Record(60, 60, frame), "link type is 101 (raw IP)",
         "not Ethernet (1)"},
        {"short snapshot length", ClassicHeader(1) + Record(60, 1514, frame), "short snapshot length",
         "record 0 holds 60 of the frame's 1514 bytes"},
        {"file cut inside a frame", ClassicHeader(1) + Record(60, 60, frame.substr(0, 30)), "is cut off",
         "record 0"},
        {"file cut inside a record header", ClassicHeader(1) + Record(60, 60, frame).substr(0, 10),
         "cut-off header", "record 0"},
        {"not a capture", std::string("hello, this is not a pcap file at all"), "not a classic pcap file",
         "bad.pcap"},
        {"shorter than a header", std::string("\xD4\xC3\xB2", 3), "too short", "bad.pcap"},
        {"absurd record length", ClassicHeader(1) + Record(0x7FFFFFF0u, 0x7FFFFFF0u, frame),
         "more than any frame", "record 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("bad.pcap");
        ASSERT_TRUE(WriteBytes(path, c.bytes));
        // A reader that fails must leave the caller's list as it was, so the list holds a
        // recognisable frame beforehand.
        const std::vector<Frame> before{Frame(60, 7)};
        std::vector<Frame> frames = before;
        std::string error;
        EXPECT_FALSE(vexosim::ReadClassicPcap(path, frames, error));
        EXPECT_NE(error.find(c.classic_says), std::string::npos) << error;
        EXPECT_TRUE(SameFrames(before, frames));
        // Cleared so that the text found below must come from the second reader.
        error.clear();
        EXPECT_FALSE(vexosim::ReadPcap(path, frames, error));
        EXPECT_NE(error.find(c.both_say), std::string::npos) << error;
        EXPECT_TRUE(SameFrames(before, frames));
    }
    std::vector<Frame> frames;
    std::string error;
    EXPECT_FALSE(vexosim::ReadPcap(dir.File("missing.pcap"), frames, error));
    EXPECT_NE(error.find("missing.pcap"), std::string::npos) << error;
    EXPECT_FALSE(vexosim::WritePcap(dir.File("no/such/dir.pcap"), SampleFrames(), error));
    EXPECT_NE(error.find("no/such/dir.pcap"), std::string::npos) << error;
}

TEST(ExchangePcap, EveryTruncationIsReadOrRefused) {
    vexotest::TempDir dir;
    std::string error;
    const std::vector<Frame> frames = {Frame(60, 1), Frame(61, 2), Frame(1514, 3)};
    ASSERT_TRUE(vexosim::WriteClassicPcap(dir.File("whole.pcap"), frames, error)) << error;
    const std::string whole = ReadBytes(dir.File("whole.pcap"));
    // Record boundaries: a prefix that ends on one reads as the frames before it.
    std::map<size_t, size_t> boundaries = {{24, 0}};
    size_t at = 24;
    // Each record takes a 16-byte header and the frame. The boundaries are 24, then 24 + 76 = 100,
    // 100 + 77 = 177 and 177 + 1530 = 1707, the size of the file. at is advanced inside the
    // subscript, so the key is the end of frame i.
    for (size_t i = 0; i < frames.size(); ++i) boundaries[at += 16 + frames[i].size()] = i + 1;
    // The loop includes the full length, so the uncut file is read as well.
    for (size_t n = 0; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(WriteBytes(dir.File("cut.pcap"), whole.substr(0, n)));
        for (auto read : {vexosim::ReadClassicPcap, vexosim::ReadPcap}) {
            std::vector<Frame> got;
            const bool ok = read(dir.File("cut.pcap"), got, error);
            auto b = boundaries.find(n);
            // Success is allowed at exactly the recorded boundaries. A prefix of 24 bytes is a
            // valid capture with no frames, and 25 bytes are an error.
            ASSERT_EQ(ok, b != boundaries.end()) << error;
            if (ok) {
                EXPECT_TRUE(SameFrames(std::vector<Frame>(frames.begin(), frames.begin() + b->second), got));
            }
        }
    }
}

// Runs a command with a time limit, returning its exit status and output.
int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    // The command goes through a shell, so callers must quote what the shell would interpret.
    // Error output is merged into the result so that it appears in failure messages.
    FILE* p = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = pclose(p);
    // A command that was ended by a signal gives -1, the same as one that could not be started.
    // The pipe has been read to its end before pclose, so the child cannot hang on a full pipe.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Frames tshark lists under `filter`, with the checksum checks on; -1 when
// tshark fails.
int TsharkCount(const std::string& path, const std::string& extra, const std::string& filter,
                std::string& output) {
    // The filter is put in single quotes because it contains spaces and ||, which the shell would
    // otherwise take as its own.
    const int rc = RunCommand("/usr/bin/tshark -n -r " + path +
                                  " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE " + extra + " -Y '" +
                                  filter + "'",
                              output);
    if (rc != 0) return -1;
    int frames = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Because error output is merged in, the notice tshark prints when run as root could be
        // counted as a frame. That line and blank ones are skipped.
        if (line.find("Running as user") != std::string::npos ||
            line.find_first_not_of(' ') == std::string::npos)
            continue;
        ++frames;
    }
    return frames;
}

// Bad checksums, expert errors and malformed packets.
const char kBroken[] =
    "ip.checksum.status == 0 || tcp.checksum.status == 0 || _ws.expert.severity >= error || _ws.malformed";
// Anything of warning level, the TCP analysis included (retransmissions,
// segments not captured, unseen acknowledgements). The heuristic IPsec-over-TCP
// dissector is off: it claims MDQP payloads that begin with zero bytes and then
// warns about ESP sequence numbers.
const char kNoHeuristics[] = "--disable-protocol tcpencap";
const char kWarnings[] = "_ws.expert.severity >= warning";

TEST(ExchangePcap, TsharkFindsNoBadChecksumsOrExpertErrors) {
    if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
    vexotest::TempDir dir;
    std::vector<Frame> frames;
    // All four feeds go into one capture. Their server addresses and card ports differ, so tshark
    // sees four separate connections.
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS, SHFE_4PS, INE_4PS}) {
        SnapshotOptions o;
        o.initial_seq = feed == INE_2PS ? 0xFFFFF000u : 1000u;  // one stream wraps
        const auto f = vexosim::BuildSnapshotFrames(BuiltIn(), feed, vexosim::DefaultEndpoint(feed), o);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    std::string error, output;
    ASSERT_TRUE(vexosim::WritePcap(dir.File("clean.pcap"), frames, error)) << error;
    EXPECT_EQ(TsharkCount(dir.File("clean.pcap"), "", kBroken, output), 0) << output;
    EXPECT_EQ(TsharkCount(dir.File("clean.pcap"), kNoHeuristics, kWarnings, output), 0) << output;
    // Every frame must be recognised as TCP. Without this, the two zero counts above could also
    // come from frames that tshark did not dissect at all.
    EXPECT_EQ(TsharkCount(dir.File("clean.pcap"), "", "tcp", output), static_cast<int>(frames.size()))
        << output;

    // The check is not blind: corrupted copies show up.
    SnapshotOptions o;
    o.faults.corrupt_checksum_every = 10;
    const auto bad = vexosim::BuildSnapshotFrames(BuiltIn(), SHFE_2PS, vexosim::DefaultEndpoint(SHFE_2PS), o);
    ASSERT_TRUE(vexosim::WritePcap(dir.File("bad.pcap"), bad, error)) << error;
    int corrupted = 0;
    // The expected number comes from the checksum code in these tests, so two independent
    // implementations have to agree on which frames are bad.
    for (const Seg& s : ParseAll(bad)) corrupted += !s.tcp_ok;
    ASSERT_GT(corrupted, 0);
    EXPECT_EQ(TsharkCount(dir.File("bad.pcap"), "", "tcp.checksum.status == 0", output), corrupted) << output;

    SnapshotOptions shuffled;
    shuffled.faults.reorder_window = 4;
    const auto reordered =
        vexosim::BuildSnapshotFrames(BuiltIn(), SHFE_2PS, vexosim::DefaultEndpoint(SHFE_2PS), shuffled);
    ASSERT_TRUE(vexosim::WritePcap(dir.File("reordered.pcap"), reordered, error)) << error;
    // The same proof for the warning filter: reordered segments must raise warnings, so a count of
    // 0 for the clean capture means something.
    EXPECT_GT(TsharkCount(dir.File("reordered.pcap"), kNoHeuristics, kWarnings, output), 0) << output;
}

// The server's side of a connection as a real server sends it: each option
// adds its segments and leaves the data stream whole.
TEST(ExchangeSegments, ServerTrafficOptionsAddTheirSegmentsAroundTheSameStream) {
    const vexosim::FeedEndpoint ep = vexosim::DefaultEndpoint(SHFE_2PS);
    SnapshotOptions plain;
    const std::vector<uint8_t> stream = vexosim::EncodeSnapshot(BuiltIn(), SHFE_2PS, ep.topic_id, plain);
    struct Case {
        const char* name;
        void (*set)(vexosim::FaultPlan&);
        bool syn_first;
        uint8_t data_offset;  // in words
        size_t max_payload;
        bool fin_last;
    };
    // Timestamps take 12 bytes with their padding. The header grows from 5 to 8 words, and the
    // payload that fits shrinks from 1460 to 1448 bytes.
    const Case cases[] = {
        {"plain", [](vexosim::FaultPlan&) {}, false, 5, 1460, true},
        {"handshake", [](vexosim::FaultPlan& f) { f.handshake = true; }, true, 5, 1460, true},
        {"timestamps", [](vexosim::FaultPlan& f) { f.tcp_timestamps = true; }, false, 8, 1448, true},
        {"acks and window updates", [](vexosim::FaultPlan& f) { f.ack_every = 4; }, false, 5, 1460, true},
        {"keep-alive", [](vexosim::FaultPlan& f) { f.keepalive = true; }, false, 5, 1460, true},
        {"no FIN", [](vexosim::FaultPlan& f) { f.no_fin = true; }, false, 5, 1460, false},
        {"all with reordering",
         [](vexosim::FaultPlan& f) {
             f.handshake = f.tcp_timestamps = f.keepalive = f.no_fin = true;
             f.ack_every = 3;
             f.reorder_window = 4;
         },
         true, 8, 1448, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotOptions o;
        c.set(o.faults);
        const std::vector<Frame> frames = vexosim::BuildSnapshotFrames(BuiltIn(), SHFE_2PS, ep, o);
        ASSERT_FALSE(frames.empty());
        size_t data = 0, pure_acks = 0, keepalives = 0, syns = 0, fins = 0;
        // The end of the data seen so far, as a sequence number. Segments without payload are told
        // apart by where they lie relative to it, so the loop must take the frames in order.
        uint32_t next = o.initial_seq;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Seg seg = ParseOrDie(frames[i]);
            EXPECT_TRUE(seg.ip_ok && seg.tcp_ok) << i;
            if ((seg.flags & 0x02) != 0) {
                ++syns;
                EXPECT_EQ(i, 0u);
                // A SYN uses up one sequence number, so it carries the one before the first data
                // byte.
                EXPECT_EQ(seg.seq, o.initial_seq - 1);
                EXPECT_EQ(seg.doff, 10);  // MSS, SACK permitted, timestamps, NOP, window scale
                continue;
            }
            EXPECT_EQ(seg.doff, c.data_offset) << i;
            if ((seg.flags & 0x01) != 0) {
                ++fins;
                EXPECT_EQ(i, frames.size() - 1);
            } else if (!seg.payload.empty()) {
                ++data;
                EXPECT_LE(seg.payload.size(), c.max_payload);
                // Moves forward just for data at or beyond the current end, compared modulo 2^32.
                // A reordered segment 1460 bytes behind gives a difference of 0xFFFFFA4C, which is
                // not below 0x80000000, and next stays.
                if (seg.seq - next < 0x80000000u) next = seg.seq + static_cast<uint32_t>(seg.payload.size());
            } else if (seg.seq == next - 1) {
                // A keep-alive repeats the number just before the next expected byte, which sets
                // it apart from a plain acknowledgement.
                ++keepalives;
            } else {
                ++pure_acks;
                // An acknowledgement must lie between the start of the stream and the end of the
                // data sent before it. Both sides are taken relative to the initial number, which
                // keeps the comparison right across a wrap.
                EXPECT_EQ(seg.seq - o.initial_seq <= next - o.initial_seq, true) << i;
            }
        }
        EXPECT_EQ(syns, c.syn_first ? 1u : 0u);
        EXPECT_EQ(fins, c.fin_last ? 1u : 0u);
        EXPECT_EQ(keepalives, o.faults.keepalive ? 1u : 0u);
        // Each full group of ack_every data segments adds two empty segments, an acknowledgement
        // and a window update. Ten data segments with a step of 4 give 2 * (10 / 4) = 4.
        EXPECT_EQ(pure_acks,
                  o.faults.ack_every > 0 ? 2 * (data / static_cast<size_t>(o.faults.ack_every)) : 0u);
        std::vector<uint8_t> back;
        ASSERT_TRUE(Reassemble(frames, ep.card_port, o.initial_seq, back));
        EXPECT_EQ(back, stream);
    }
}

TEST(ExchangeEncoder, PacketNumbersRiseFromMessageToMessageByTheStep) {
    // Step 0 leaves one number for all messages, and 7 gives 500, 507, 514 and so on.
    for (int step : {0, 1, 7}) {
        SCOPED_TRACE(step);
        SnapshotOptions o;
        o.packet_no = 500;
        o.faults.packet_no_step = step;
        const Decoded d = Decode(vexosim::EncodeSnapshot(BuiltIn(), SHFE_2PS, 1000, o));
        ASSERT_GT(d.packet_nos.size(), 10u);
        for (size_t i = 1; i < d.packet_nos.size(); ++i)
            EXPECT_EQ(d.packet_nos[i] - d.packet_nos[i - 1], step);
        EXPECT_EQ(d.packet_nos.front(), 500);
    }
}

TEST(ExchangePcap, TsharkReadsTheToolsServerLikeCaptureWithoutErrorsOrWarnings) {
    const std::string tool = std::string(VEXO_BINARY_DIR) + "/vexo-card-sim";
    if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "vexo-card-sim is not built";
    vexotest::TempDir dir;
    const std::string pcap = dir.File("server.pcap");
    std::string output;
    // The extra options begin with a blank because they are appended directly to --no-fin.
    for (const char* extra : {"", " --handshake --ack-every 5 --keepalive --packet-no-step 1"}) {
        SCOPED_TRACE(extra);
        ASSERT_EQ(RunCommand(tool + " --write-pcap " + pcap + " --tcp-options ts --no-fin" + extra, output),
                  0)
            << output;
        std::vector<Frame> frames;
        std::string error;
        ASSERT_TRUE(vexosim::ReadPcap(pcap, frames, error)) << error;
        EXPECT_EQ(TsharkCount(pcap, "", kBroken, output), 0) << output;
        EXPECT_EQ(TsharkCount(pcap, kNoHeuristics, kWarnings, output), 0) << output;
        // Every frame must carry the timestamp option, those of the handshake and the keep-alive
        // included.
        EXPECT_EQ(TsharkCount(pcap, "", "tcp.options.timestamp.tsval", output),
                  static_cast<int>(frames.size()))
            << output;
        EXPECT_EQ(TsharkCount(pcap, "", "tcp.flags.fin == 1", output), 0) << output;
    }
}

// ---- CSV ---------------------------------------------------------------------------

const char kHeader[] =
    "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
    "vol_multiple,upper_limit_price,lower_limit_price";

// The file the library writes: every row below the count, empty ones included.
std::string LibraryCsv(const Universe& u, const char* eol) {
    std::string out = std::string(kHeader) + eol;
    // The two 2PS feeds are enough, because the 4PS feeds have the same instruments and the file
    // has no rows of its own for them.
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        std::map<int32_t, const Instrument*> rows;
        for (const Instrument* in : u.ForFeed(feed)) rows[in->inst_no] = in;
        // One more than the highest number in use. The ordered map keeps that number at its end,
        // and a feed without instruments writes no rows.
        const int32_t count = rows.empty() ? 0 : rows.rbegin()->first + 1;
        for (int32_t no = 0; no < count; ++no) {
            auto it = rows.find(no);
            if (it == rows.end()) {
                // A number without an instrument still gets a line, with an empty name and zeros.
                // Numbers 0 and 2 thus give three lines, and the contract number rises by 1 from
                // line to line.
                out += std::to_string(no) + ",,0,0,0,0,0,0,0,0,0,0" + eol;
                continue;
            }
            const Instrument& in = *it->second;
            std::ostringstream line;
            // Open interest is rounded to a whole number. Prices and turnover are written in
            // hundredths, while volume and the multiple stay as they are.
            line << no << ',' << in.inst_id << ',' << in.change_no << ','
                 << static_cast<uint64_t>(in.open_interest + 0.5) << ',' << H(in.last_price) << ','
                 << H(in.turnover) << ',' << in.volume << ',' << H(in.price_tick) << ',' << H(in.codec_price)
                 << ',' << in.volume_multiple << ',' << H(in.upper_limit_price) << ','
                 << H(in.lower_limit_price) << eol;
            out += line.str();
        }
    }
    return out;
}

TEST(ExchangeCsv, LoadsTheFileTheLibraryWrites) {
    vexotest::TempDir dir;
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
        const std::string path = dir.File("static.csv");
        ASSERT_TRUE(vexotest::WriteTextFile(path, LibraryCsv(BuiltIn(), eol)));
        Universe loaded;
        std::string error;
        ASSERT_TRUE(Universe::LoadCsv(path, loaded, error)) << error;
        // Writing the loaded universe out again must give the same text. LF is used on both sides,
        // so the line ending of the input drops out of the comparison.
        EXPECT_EQ(LibraryCsv(loaded, "\n"), LibraryCsv(BuiltIn(), "\n"));
        for (auto pair : {std::make_pair(SHFE_2PS, SHFE_4PS), std::make_pair(INE_2PS, INE_4PS)}) {
            const auto rows = loaded.ForFeed(pair.first);
            const auto twins = loaded.ForFeed(pair.second);
            ASSERT_EQ(rows.size(), BuiltIn().ForFeed(pair.first).size());
            ASSERT_EQ(twins.size(), rows.size());
            size_t with_book = 0;
            for (size_t i = 0; i < rows.size(); ++i) {
                SCOPED_TRACE(rows[i]->inst_id);
                EXPECT_EQ(twins[i]->inst_id, rows[i]->inst_id);
                EXPECT_EQ(twins[i]->inst_no, rows[i]->inst_no);
                const Row r = Expected(*rows[i]);
                EXPECT_EQ(PriceRule(r.bids, r.asks, r.upper, r.lower), 0);
                for (const auto* side : {&r.bids, &r.asks}) {
                    for (const auto& l : *side) {
                        EXPECT_GT(l.first, r.lower);
                        EXPECT_LT(l.first, r.upper);
                    }
                }
                // The file has no columns for price levels, so the loader makes the books itself.
                // More than half of the instruments must get five levels on both sides.
                with_book += r.bids.size() == 5 && r.asks.size() == 5;
            }
            EXPECT_GT(with_book, rows.size() / 2);
        }
        // What loads, encodes and decodes like any universe.
        const Decoded d = Decode(vexosim::EncodeSnapshot(loaded, INE_4PS, 5101, SnapshotOptions()));
        EXPECT_EQ(d.problem, "");
        EXPECT_EQ(d.rows.size(), loaded.ForFeed(INE_4PS).size());
    }
}

TEST(ExchangeCsv, ReportsBadInputWithItsLine) {
    const std::string h = std::string(kHeader) + "\n";
    // A valid row on which most cases are modelled, so that one change to it is the reason for the
    // error. Prices are in hundredths: 7800000 is 78000.00.
    const std::string ok = "0,cu2601,1,10,7800000,0,0,1000,0,5,8400000,7200000\n";
    struct Case {
        const char* name;
        std::string text;
        const char* expect;
    };
    const Case cases[] = {
        {"empty file", "", ":1: the file is empty"},
        {"wrong header", "no,name\n" + ok, ":1: the header line must be exactly"},
        {"missing column", h + "0,cu2601,1,10,7800000,0,0,1000,0,5,8400000\n",
         ":2: expected 12 comma-separated fields, found 11"},
        {"extra column", h + ok.substr(0, ok.size() - 1) + ",9\n",
         ":2: expected 12 comma-separated fields, found 13"},
        {"not a number", h + "0,cu2601,1,10,7800000,0,12x,1000,0,5,8400000,7200000\n",
         ":2: volume \"12x\" is not"},
        {"negative row", h + "-1,cu2601,1,10,7800000,0,0,1000,0,5,8400000,7200000\n",
         ":2: contract_no \"-1\""},
        {"price beyond 32 bits", h + "0,cu2601,1,10,2147483648,0,0,1000,0,5,8400000,7200000\n",
         ":2: last_price"},
        {"row beyond the SHFE table", h + "16384,cu2601,1,10,7800000,0,0,1000,0,5,8400000,7200000\n",
         ":2: contract_no 16384 is beyond the SHFE table of 16384 rows"},
        {"row beyond the INE table",
         h + ok + "0,sc2601,1,1,48000,0,0,10,0,1000,52000,44000\n" +
             "4096,sc2602,1,1,48000,0,0,10,0,1000,52000,44000\n",
         ":4: contract_no 4096 is beyond the INE table of 4096 rows"},
        {"rows going back",
         h + "5,cu2601,1,10,7800000,0,0,1000,0,5,8400000,7200000\n" +
             "3,cu2602,1,10,7800000,0,0,1000,0,5,8400000,7200000\n",
         ":3: contract_no 3 does not follow 5"},
        {"a third part",
         h + ok + "0,sc2601,1,1,48000,0,0,10,0,1000,52000,44000\n" +
             "0,xx2601,1,1,48000,0,0,10,0,1000,52000,44000\n",
         ":4: contract_no restarts at 0 a second time"},
        {"zero tick", h + "0,cu2601,1,10,7800000,0,0,0,0,5,8400000,7200000\n",
         ":2: price_tick must be positive"},
        {"limits upside down", h + "0,cu2601,1,10,7800000,0,0,1000,0,5,7200000,8400000\n",
         ":2: upper_limit_price 7200000 is below lower_limit_price 8400000"},
        {"same id twice", h + ok + "1,cu2601,1,10,7800000,0,0,1000,0,5,8400000,7200000\n",
         ":3: contract_name \"cu2601\" appears twice"},
        {"id too long", h + "0,abcdefghijklmnopqrstuvwxyz012345,1,10,7800000,0,0,1000,0,5,8400000,7200000\n",
         ":2: contract_name \"abcdefghijklmnopqrstuvwxyz012345\" is longer than 30"},
        {"blank in id", h + "0,cu 2601,1,10,7800000,0,0,1000,0,5,8400000,7200000\n",
         ":2: contract_name \"cu 2601\" holds a blank"},
        {"binary garbage", std::string("\x7f\x45LF\x00\x01\x02\n", 8) + ok,
         ":1: the header line must be exactly"},
        {"control character", h + "0,cu2601,1,10\t,7800000,0,0,1000,0,5,8400000,7200000\n",
         ":2: control character"},
        {"order amounts beyond 64 bits",
         h + "0,cu2601,1,10,2147483000,0,0,1,0,3435974,2147483647,2147482000\n",
         ":2: vol_multiple 3435974 with limit prices up to 2147483647 gives order amounts beyond 64 bits"},
    };
    vexotest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("bad.csv");
        ASSERT_TRUE(WriteBytes(path, c.text));
        // Filled beforehand so that a failed load can be seen to leave the caller's universe
        // alone.
        Universe out;
        out.instruments.resize(1);
        out.instruments[0].inst_id = "kept";
        std::string error;
        EXPECT_FALSE(Universe::LoadCsv(path, out, error));
        // Each expected text begins with a colon and the line number, so joining it to the path
        // checks the file name, the line and the reason together.
        EXPECT_NE(error.find(path + c.expect), std::string::npos) << error;
        ASSERT_EQ(out.instruments.size(), 1u);
        EXPECT_EQ(out.instruments[0].inst_id, "kept");
    }
    Universe out;
    std::string error;
    EXPECT_FALSE(Universe::LoadCsv(dir.File("missing.csv"), out, error));
    EXPECT_NE(error.find("missing.csv: cannot open"), std::string::npos) << error;

    // One multiple below that, the largest book's amounts still fit.
    ASSERT_TRUE(WriteBytes(dir.File("edge.csv"),
                           h + "0,cu2601,1,10,2147483000,0,0,1,0,3435973,2147483647,2147482000\n"));
    // The multiple 3435973 is one below the refused 3435974, which pins the limit from both sides.
    ASSERT_TRUE(Universe::LoadCsv(dir.File("edge.csv"), out, error)) << error;
    ASSERT_FALSE(out.instruments.empty());
    EXPECT_GT(out.instruments[0].bid_amount, 0);
    EXPECT_LT(vexosim::ToHundredths64(out.instruments[0].ask_amount), std::numeric_limits<int64_t>::max());
}

TEST(ExchangeCsv, EveryTruncationLoadsOrFailsWithItsLine) {
    vexotest::TempDir dir;
    // The rows cover the special forms: a gap with an empty name, an option, and a TAS instrument
    // with a negative last price and a negative lower limit.
    const std::string text =
        std::string(kHeader) +
        "\n0,cu2601,1,10,7800000,0,0,1000,0,5,8400000,7200000\n2,,0,0,0,0,0,0,0,0,0,0\n"
        "3,au2602C780,4,55,1234,99,7,2,0,1000,9000,2\n0,scTAS2602,1,0,-20,0,0,10,0,1000,100,-100\n";
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(WriteBytes(dir.File("cut.csv"), text.substr(0, n)));
        Universe u;
        std::string error;
        // Either result is allowed, because a cut inside the last number can leave a shorter
        // number that is still valid. A refusal must name the file, and what loads must have books
        // that pass the rule.
        if (!Universe::LoadCsv(dir.File("cut.csv"), u, error)) {
            EXPECT_NE(error.find(dir.File("cut.csv") + ":"), std::string::npos) << error;
            continue;
        }
        for (const Instrument& in : u.instruments) {
            const Row r = Expected(in);
            EXPECT_EQ(PriceRule(r.bids, r.asks, r.upper, r.lower), 0) << in.inst_id;
        }
    }
}

TEST(ExchangeCsv, RowsWithoutLimitsGetNoBook) {
    vexotest::TempDir dir;
    const std::string path = dir.File("nolimits.csv");
    // The first row has no limits at all. In the second they are 200 hundredths apart, a fifth of
    // the tick of 1000, so a bid and a higher ask on the grid cannot both lie between them.
    ASSERT_TRUE(vexotest::WriteTextFile(
        path, std::string(kHeader) + "\n0,cu2601,1,10,7800000,0,0,1000,0,5,0,0\n1,cu2602,1,10,7800000,0,0,"
                                     "1000,0,5,7800100,7799900\n"));
    Universe u;
    std::string error;
    ASSERT_TRUE(Universe::LoadCsv(path, u, error)) << error;
    for (const Instrument* in : u.ForFeed(SHFE_2PS)) {
        SCOPED_TRACE(in->inst_id);
        EXPECT_EQ(in->bids[0].price, 0);  // no price lies strictly inside
        EXPECT_EQ(in->asks[0].price, 0);
    }
}

// ---- scaling -----------------------------------------------------------------------

TEST(ExchangeScaling, ToHundredthsRoundsHalfAwayFromZero) {
    struct Case {
        double value;
        int32_t want;
    };
    // Covers halves on both sides of zero, values beyond 32 bits, which stop at the nearest limit,
    // and NaN, which becomes 0.
    const Case cases[] = {
        {0.0, 0},
        {12.345, 1235},
        {12.344, 1234},
        {-1.60, -160},
        {-0.005, -1},
        {0.005, 1},
        {-12.345, -1235},
        {78000.0, 7800000},
        {0.02, 2},
        {-0.0, 0},
        {21474836.47, INT32_MAX},
        {1e300, INT32_MAX},
        {-1e300, INT32_MIN},
        {kNoValue, INT32_MAX},
        {NAN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(vexosim::ToHundredths(c.value), c.want);
        // For positive values the result must equal the usual cast after adding 0.5. Negative ones
        // are left out because the cast cuts towards zero: -12.345 would give -1234 and not -1235.
        // Below 2e7 the product stays within 32 bits, and NaN fails both comparisons.
        if (c.value >= 0 && c.value < 2e7) {
            EXPECT_EQ(vexosim::ToHundredths(c.value), static_cast<int32_t>(c.value * 100 + 0.5));
        }
    }
    // 3900000000000 is far beyond 32 bits, so this would fail if the value passed through the
    // narrower conversion.
    EXPECT_EQ(vexosim::ToHundredths64(39000000000.0), 3900000000000LL);
    EXPECT_EQ(vexosim::ToHundredths64(-1.60), -160);
}

// ---- the program -------------------------------------------------------------------

TEST(ExchangeTool, WritesTheSelectedFeedsAndRejectsBadOptions) {
    const std::string tool = std::string(VEXO_BINARY_DIR) + "/vexo-card-sim";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "vexo-card-sim is not built";
    vexotest::TempDir dir;
    std::string out;
    ASSERT_EQ(RunCommand(tool + " --help", out), 0) << out;
    // Besides the options the list holds two event names, lost-a and memory-ready, which the help
    // text must mention as well.
    for (const char* option : {"--write-pcap", "--universe",   "--feeds",           "--mss",
                               "--isn",        "--reorder",    "--duplicate-every", "--corrupt-every",
                               "--rst-after",  "--lose-every", "--never-ends",      "--bad-books",
                               "--seed",       "--handshake",  "--tcp-options",     "--ack-every",
                               "--keepalive",  "--no-fin",     "--packet-no-step",  "--min-soft-version",
                               "--events",     "lost-a",       "memory-ready",      "--help"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option << " is not documented";
    }
    const std::string pcap = dir.File("out.pcap");
    // Numbers just outside a range are among them: 1461 is one above the largest segment size, and
    // 4294967296 is 2^32, one more than a sequence number can hold. Each call must end with status
    // 2 and name the option or value at fault.
    const struct {
        const char* args;
        const char* says;
    } bad[] = {
        {"", "--write-pcap"},
        {"--write-pcap", "needs a value"},
        {"--mss 0 --write-pcap X", "--mss"},
        {"--mss 1461 --write-pcap X", "--mss"},
        {"--isn 4294967296 --write-pcap X", "--isn"},
        {"--reorder -1 --write-pcap X", "--reorder"},
        {"--seed x --write-pcap X", "--seed"},
        {"--feeds shfe2ps,cme --write-pcap X", "cme"},
        {"--universe /nonexistent.csv --write-pcap X", "nonexistent.csv"},
        {"--frobnicate --write-pcap X", "--frobnicate"},
        {"--tcp-options sack --write-pcap X", "--tcp-options"},
        {"--card 6 --events /nonexistent/plan", "--events"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(RunCommand(tool + " " + c.args, out), 2) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }

    ASSERT_EQ(
        RunCommand(tool + " --write-pcap " + pcap + " --feeds shfe2ps,ine4ps --reorder 3 --seed 9", out), 0)
        << out;
    std::vector<Frame> frames;
    std::string error;
    ASSERT_TRUE(vexosim::ReadPcap(pcap, frames, error)) << error;
    std::map<uint16_t, std::vector<Frame>> by_port;
    // Splits the capture by connection through the card's port. The frames of one port keep their
    // order, which the comparison below needs.
    for (const Frame& f : frames) by_port[ParseOrDie(f).dport].push_back(f);
    ASSERT_EQ(by_port.size(), 2u);
    for (EMDQPDataType feed : {SHFE_2PS, INE_4PS}) {
        SCOPED_TRACE(vexosim::FeedName(feed));
        SnapshotOptions o;
        o.faults.reorder_window = 3;
        o.faults.seed = 9;
        const FeedEndpoint ep = vexosim::DefaultEndpoint(feed);
        // The program must produce the same frames as the library called with the same options.
        // This shows that --reorder and --seed reach both feeds.
        EXPECT_TRUE(SameFrames(vexosim::BuildSnapshotFrames(BuiltIn(), feed, ep, o), by_port[ep.card_port]));
    }
    EXPECT_NE(out.find("shfe2ps"), std::string::npos) << out;
    EXPECT_NE(out.find(pcap), std::string::npos) << out;
}

}  // namespace
