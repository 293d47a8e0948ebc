// The snapshot side of the exchange emulator: the MDQP byte stream of one
// feed's snapshot, its cutting into Ethernet/IPv4/TCP frames, and the fault
// plan applied to those frames. Everything here is pure and deterministic.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/FpgaStructCommon.h"
#include "sim/Exchange.h"

namespace vexosim {

namespace {

// ---- MDQP --------------------------------------------------------------------

// Little-endian writer over a growing byte vector; MDQP is packed, so values
// go byte by byte whatever their alignment.
class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : m_out(out) {}
    void U8(uint8_t v) { m_out.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void F64(double v) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        U32(static_cast<uint32_t>(bits));
        U32(static_cast<uint32_t>(bits >> 32));
    }
    // A NUL-padded character field; the text is cut to leave room for the NUL.
    void Chars(const std::string& text, size_t size) {
        size_t n = std::min(text.size(), size - 1);
        for (size_t i = 0; i < size; ++i) U8(i < n ? static_cast<uint8_t>(text[i]) : 0);
    }
    size_t Size() const { return m_out.size(); }
    void Patch16(size_t at, uint16_t v) {
        m_out[at] = static_cast<uint8_t>(v);
        m_out[at + 1] = static_cast<uint8_t>(v >> 8);
    }

  private:
    std::vector<uint8_t>& m_out;
};

class MessageWriter {
  public:
    explicit MessageWriter(std::vector<uint8_t>& stream) : m_w(stream) {}

    void Begin(uint8_t flag) {
        m_start = m_w.Size();
        m_w.U8(flag);
        m_w.U8(static_cast<uint8_t>(MDQP_TYPE_SNAPSHOT));
        m_w.U16(0);  // length, patched by End
        m_w.I32(0);  // request_id
    }
    void End() { m_w.Patch16(m_start + 2, static_cast<uint16_t>(m_w.Size() - m_start - sizeof(mdqp_t))); }
    Writer& Field(uint16_t id, uint16_t size) {
        m_w.U16(id);
        m_w.U16(size);
        return m_w;
    }

  private:
    Writer m_w;
    size_t m_start = 0;
};

// Prices that may be absent go out as the no-value marker when they are 0.
double PriceOrNone(double v) { return v == 0 ? MDQP_NO_VALUE : v; }

void PutInstInfo(MessageWriter& m, const Instrument& in) {
    Writer& w = m.Field(FIELD_ID_INST_INFO, sizeof(inst_info_t));
    w.Chars(in.inst_id, 31);
    w.Chars(in.underlying_inst_id, 31);
    w.U8(static_cast<uint8_t>(in.product_class));
    w.F64(PriceOrNone(in.strike_price));
    w.U8(static_cast<uint8_t>(in.options_type));
    w.I32(in.volume_multiple);
    w.F64(1.0);  // underlying_multiple
    w.I32(1);    // is_trading
    w.Chars("CNY", 4);
    w.F64(in.price_tick);
    w.F64(PriceOrNone(in.codec_price));
    w.I32(in.inst_no);
}

void PutDealInfo(MessageWriter& m, const Instrument& in, int32_t trading_day) {
    Writer& w = m.Field(FIELD_ID_DEAL_INFO, sizeof(deal_info_t));
    w.I32(in.inst_no);
    w.F64(PriceOrNone(in.last_price));
    w.I32(in.volume);
    w.F64(in.turnover);
    w.F64(in.open_interest);
    w.F64(PriceOrNone(in.highest_price));
    w.F64(PriceOrNone(in.lowest_price));
    w.F64(PriceOrNone(in.open_price));
    w.F64(MDQP_NO_VALUE);  // close_price: the session is open
    w.F64(MDQP_NO_VALUE);  // settlement_price: not known before the close
    w.F64(PriceOrNone(in.upper_limit_price));
    w.F64(PriceOrNone(in.lower_limit_price));
    w.F64(PriceOrNone(in.pre_settlement_price));
    w.F64(PriceOrNone(in.pre_close_price));
    w.F64(in.pre_open_interest);
    w.F64(MDQP_NO_VALUE);  // pre_delta
    w.F64(MDQP_NO_VALUE);  // curr_delta
    char day[16];
    snprintf(day, sizeof day, "%08d", static_cast<int>(trading_day % 100000000));
    w.Chars(day, 9);
    w.Chars("10:15:30", 9);
    w.I32(in.update_mill_sec);
    w.I32(in.change_no);
}

void PutLevels(MessageWriter& m, const Instrument& in, const Level* side, char direction) {
    for (int k = 0; k < 5; ++k) {
        if (side[k].price == 0) continue;  // an absent level is not sent
        Writer& w = m.Field(FIELD_ID_PRICE_DETAIL, sizeof(price_detail_t));
        w.I32(in.inst_no);
        w.U8(static_cast<uint8_t>(direction));
        w.F64(side[k].price);
        w.I32(side[k].volume);
    }
}

void PutOrderStatistics(MessageWriter& m, const Instrument& in) {
    Writer& w = m.Field(FIELD_ID_ORDER_STATISTICS, sizeof(order_statistics_info_t));
    w.I32(in.inst_no);
    w.I32(in.bid_volume);
    w.F64(in.bid_amount);
    w.I32(in.ask_volume);
    w.F64(in.ask_amount);
}

// One instrument, whole. Its price levels are one unbroken run of 0x0103
// fields: the receiver clears a book at the first level of a run, so a
// second run for the same instrument would wipe the first.
void PutInstrument(MessageWriter& m, const Instrument& in, int32_t trading_day) {
    PutInstInfo(m, in);
    PutDealInfo(m, in, trading_day);
    if (in.inst_no % 2 == 0) {
        PutLevels(m, in, in.bids, DIRECTION_BUY);
        PutLevels(m, in, in.asks, DIRECTION_SELL);
    } else {
        PutLevels(m, in, in.asks, DIRECTION_SELL);
        PutLevels(m, in, in.bids, DIRECTION_BUY);
    }
    PutOrderStatistics(m, in);
}

bool IsTas(const std::string& id) { return id.find("TAS") != std::string::npos; }

std::vector<Instrument> SortedFeed(const Universe& universe, EMDQPDataType feed) {
    std::vector<Instrument> rows;
    for (const Instrument* in : universe.ForFeed(feed)) rows.push_back(*in);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Instrument& a, const Instrument& b) { return a.inst_no < b.inst_no; });
    return rows;
}

// Indices into `rows` of the books the plan crosses, ascending.
std::vector<size_t> PickBadBooks(const std::vector<Instrument>& rows, const FaultPlan& plan) {
    std::vector<size_t> eligible;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Instrument& in = rows[i];
        const int64_t tick = ToHundredths64(in.price_tick);
        if (IsTas(in.inst_id) || tick <= 0 || in.asks[0].price == 0) continue;
        // The crossed ask a tick under the best bid must still be a price.
        if (ToHundredths64(in.bids[0].price) <= tick) continue;
        eligible.push_back(i);
    }
    DetRng rng(0xBADB00Cull ^ (static_cast<uint64_t>(plan.seed) << 20));
    const size_t want =
        plan.bad_books > 0 ? std::min(eligible.size(), static_cast<size_t>(plan.bad_books)) : 0;
    for (size_t i = 0; i < want; ++i) {
        size_t j = i + static_cast<size_t>(rng.Range(0, static_cast<int64_t>(eligible.size() - i - 1)));
        std::swap(eligible[i], eligible[j]);
    }
    eligible.resize(want);
    std::sort(eligible.begin(), eligible.end());
    return eligible;
}

// Asks rising from a tick below the best bid: each side is in order, the
// book as a whole is crossed.
void CrossBook(Instrument& in) {
    const int64_t tick = ToHundredths64(in.price_tick);
    const int64_t start = ToHundredths64(in.bids[0].price) - tick;
    for (int k = 0; k < 5; ++k) {
        if (in.asks[k].price == 0) break;
        in.asks[k].price = static_cast<double>(start + k * tick) / 100.0;
    }
}

// ---- frames ------------------------------------------------------------------

const size_t kEth = sizeof(eth_hdr_t);
const size_t kIp = sizeof(ipv4_hdr_t);
const size_t kTcp = sizeof(tcp_hdr_t);
const size_t kHeaders = kEth + kIp + kTcp;
const size_t kMinFrame = 60;
const uint32_t kCardNextSeq = 0x00C0FFEEu;  // what the server acknowledges: the card sends nothing
const uint16_t kWindow = 65535;
const uint8_t kFlagPsh = 0x08;
const uint8_t kFlagFin = 0x01;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// RFC 1071 sum of big-endian words, not yet complemented.
uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    return sum;
}
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

const uint8_t kFlagSyn = 0x02;
// The card's timestamp clock as the server last saw it (echoed in TSecr).
const uint32_t kCardTsVal = 0x0051F00Du;
const uint32_t kServerTsBase = 0x1A2B3C4Du;
const size_t kTsOption = 12;    // NOP, NOP, timestamps
const size_t kSynOptions = 20;  // MSS, SACK permitted, timestamps, NOP, window scale

// What a segment carries beyond its flags and payload.
struct TcpShape {
    uint16_t window = kWindow;
    bool timestamps = false;
    uint32_t tsval = 0;
    bool syn_options = false;  // the options of Linux's SYN+ACK
    uint16_t mss = 1460;
};

size_t OptionBytes(const TcpShape& shape) {
    return shape.syn_options ? kSynOptions : (shape.timestamps ? kTsOption : 0);
}

Frame BuildFrame(const FeedEndpoint& ep, uint32_t seq, uint8_t flags, const uint8_t* payload, size_t len,
                 uint16_t ip_id, const TcpShape& shape = TcpShape()) {
    const size_t tcpHeader = kTcp + OptionBytes(shape);
    Frame f(std::max(kEth + kIp + tcpHeader + len, kMinFrame), 0);
    uint8_t* eth = f.data();
    memcpy(eth, ep.card_mac, 6);
    memcpy(eth + 6, ep.server_mac, 6);
    Put16(eth + 12, 0x0800);

    uint8_t* ip = eth + kEth;
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(kIp + tcpHeader + len));
    Put16(ip + 4, ip_id);
    Put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, ep.server_ip);
    Put32(ip + 16, ep.card_ip);
    Put16(ip + 10, Fold(SumWords(ip, kIp, 0)));

    uint8_t* tcp = ip + kIp;
    Put16(tcp, ep.server_port);
    Put16(tcp + 2, ep.card_port);
    Put32(tcp + 4, seq);
    Put32(tcp + 8, kCardNextSeq);
    tcp[12] = static_cast<uint8_t>(tcpHeader / 4 << 4);
    tcp[13] = flags;
    Put16(tcp + 14, shape.window);
    uint8_t* opt = tcp + kTcp;
    if (shape.syn_options) {
        const uint8_t syn[kSynOptions] = {2,
                                          4,
                                          static_cast<uint8_t>(shape.mss >> 8),
                                          static_cast<uint8_t>(shape.mss),
                                          4,
                                          2,
                                          8,
                                          10,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          1,
                                          3,
                                          3,
                                          7};
        memcpy(opt, syn, sizeof syn);
        Put32(opt + 8, shape.tsval);
        Put32(opt + 12, kCardTsVal);
    } else if (shape.timestamps) {
        opt[0] = 1;
        opt[1] = 1;
        opt[2] = 8;
        opt[3] = 10;
        Put32(opt + 4, shape.tsval);
        Put32(opt + 8, kCardTsVal);
    }
    if (len > 0) memcpy(tcp + tcpHeader, payload, len);
    uint8_t pseudo[12];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    Put16(pseudo + 10, static_cast<uint16_t>(tcpHeader + len));
    Put16(tcp + 16, Fold(SumWords(tcp, tcpHeader + len, SumWords(pseudo, sizeof pseudo, 0))));
    return f;
}

size_t TcpHeaderSize(const Frame& f) {
    return f.size() < kHeaders ? kTcp : static_cast<size_t>(f[kEth + kIp + 12] >> 4) * 4;
}
size_t PayloadSize(const Frame& f) {
    if (f.size() < kHeaders) return 0;
    const size_t total = Get16(f.data() + kEth + 2);
    const size_t headers = kIp + TcpHeaderSize(f);
    return total > headers ? total - headers : 0;
}
uint32_t SeqOf(const Frame& f) { return f.size() < kHeaders ? 0 : Get32(f.data() + kEth + kIp + 4); }

// The same frame with one payload byte changed and the checksum left as it
// was: what a receiver sees when a segment is damaged on the way.
Frame Corrupted(const Frame& f) {
    Frame bad = f;
    const size_t len = PayloadSize(f);
    if (len > 0) {
        bad[kEth + kIp + TcpHeaderSize(f) + len / 2] ^= 0x5A;
    } else if (bad.size() >= kHeaders) {
        bad[kEth + kIp + 17] ^= 0x01;
    }
    return bad;
}

void ApplyFrameFaults(std::vector<Frame>& frames, const FaultPlan& plan, DetRng& rng) {
    if (plan.lose_every > 0) {
        std::vector<Frame> kept;
        std::vector<Frame> lost;
        for (size_t i = 0; i < frames.size(); ++i) {
            const bool lose = i != 0 && (i + 1) % static_cast<size_t>(plan.lose_every) == 0;
            (lose ? lost : kept).push_back(std::move(frames[i]));
        }
        for (Frame& f : lost) kept.push_back(std::move(f));
        frames.swap(kept);
    }
    if (plan.reorder_window >= 2) {
        const size_t w = static_cast<size_t>(plan.reorder_window);
        for (size_t start = 1; start < frames.size(); start += w) {
            const size_t end = std::min(start + w, frames.size());
            for (size_t i = end - 1; i > start; --i) {
                size_t j = start + static_cast<size_t>(rng.Range(0, static_cast<int64_t>(i - start)));
                std::swap(frames[i], frames[j]);
            }
        }
    }
    if (plan.duplicate_every > 0) {
        std::vector<Frame> out;
        for (size_t i = 0; i < frames.size(); ++i) {
            out.push_back(frames[i]);
            if ((i + 1) % static_cast<size_t>(plan.duplicate_every) == 0) out.push_back(frames[i]);
        }
        frames.swap(out);
    }
    if (plan.corrupt_checksum_every > 0) {
        std::vector<Frame> out;
        for (size_t i = 0; i < frames.size(); ++i) {
            if ((i + 1) % static_cast<size_t>(plan.corrupt_checksum_every) == 0)
                out.push_back(Corrupted(frames[i]));
            out.push_back(frames[i]);
        }
        frames.swap(out);
    }
}

}  // namespace

std::vector<uint8_t> EncodeSnapshot(const Universe& universe, EMDQPDataType feed, int16_t topic_id,
                                    const SnapshotOptions& options) {
    std::vector<Instrument> rows = SortedFeed(universe, feed);
    for (size_t i : PickBadBooks(rows, options.faults)) CrossBook(rows[i]);

    std::vector<uint8_t> stream;
    MessageWriter m(stream);
    m.Begin(MDQP_FLAG_MORE);
    Writer& snap = m.Field(FIELD_ID_SNAP, sizeof(snap_t));
    snap.U16(static_cast<uint16_t>(topic_id));
    snap.I32(options.snap_no);
    m.Field(0x1002, 4).I32(options.trading_day);
    m.Field(FIELD_ID_PACKET_NO, sizeof(packet_no_t)).I32(options.packet_no);
    m.End();

    DetRng layout(0x4D445150ull ^ (static_cast<uint64_t>(options.faults.seed) << 8) ^
                  static_cast<uint64_t>(feed));
    // A real feed numbers its packets: each message stands one step further.
    int32_t packetNo = options.packet_no;
    const auto nextPacketNo = [&] {
        packetNo = static_cast<int32_t>(static_cast<uint32_t>(packetNo) +
                                        static_cast<uint32_t>(options.faults.packet_no_step));
        return packetNo;
    };
    size_t next = 0;
    while (next < rows.size()) {
        // Mostly mid-sized messages, now and then one instrument alone or
        // nine together (several segments long).
        const int64_t pick = layout.Range(0, 9);
        const size_t count = pick == 0 ? 1 : (pick == 9 ? 9 : static_cast<size_t>(layout.Range(2, 6)));
        m.Begin(MDQP_FLAG_MORE);
        m.Field(FIELD_ID_PACKET_NO, sizeof(packet_no_t)).I32(nextPacketNo());
        for (size_t k = 0; k < count && next < rows.size(); ++k)
            PutInstrument(m, rows[next++], options.trading_day);
        m.End();
    }

    if (!options.faults.never_ends) {
        m.Begin(MDQP_FLAG_LAST);
        m.Field(FIELD_ID_PACKET_NO, sizeof(packet_no_t)).I32(nextPacketNo());
        m.End();
    }
    return stream;
}

namespace {

// The data segments of one connection; with timestamps the option takes its
// 12 bytes out of each segment's mss, as Linux counts it.
std::vector<Frame> Segments(const std::vector<uint8_t>& stream, const FeedEndpoint& endpoint, uint32_t mss,
                            uint32_t initial_seq, bool timestamps) {
    const size_t room = 65535 - kIp - kTcp - (timestamps ? kTsOption : 0);
    size_t limit = std::min<size_t>(std::max<uint32_t>(mss, 1), room);
    if (timestamps && limit > kTsOption + 1) limit -= kTsOption;
    std::vector<Frame> frames;
    uint32_t seq = initial_seq;
    uint16_t ip_id = static_cast<uint16_t>(initial_seq * 2654435761u >> 16);
    TcpShape shape;
    shape.timestamps = timestamps;
    for (size_t at = 0; at < stream.size(); at += limit) {
        const size_t len = std::min(limit, stream.size() - at);
        shape.tsval = kServerTsBase + static_cast<uint32_t>(frames.size());
        frames.push_back(
            BuildFrame(endpoint, seq, TCP_FLAG_ACK | kFlagPsh, stream.data() + at, len, ip_id++, shape));
        seq += static_cast<uint32_t>(len);
    }
    return frames;
}

// The segments a real server sends besides its data, laid into one
// connection's frames after the frame faults: the SYN+ACK of the handshake
// first, a pure ACK and a window update after every n-th data segment, a
// keep-alive (one sequence number below the next byte, no data) after the
// last data segment.
void AddServerSegments(std::vector<Frame>& frames, const FeedEndpoint& ep, uint32_t isn,
                       const FaultPlan& plan, uint32_t mss) {
    TcpShape shape;
    shape.timestamps = plan.tcp_timestamps;
    uint32_t tsval = kServerTsBase + static_cast<uint32_t>(frames.size());
    const auto control = [&](uint32_t seq, uint8_t flags, uint16_t window) {
        shape.tsval = ++tsval;
        shape.window = window;
        return BuildFrame(ep, seq, flags, nullptr, 0, 0, shape);
    };
    std::vector<Frame> out;
    if (plan.handshake) {
        TcpShape syn;
        syn.syn_options = true;
        syn.tsval = kServerTsBase - 1;
        syn.window = kWindow;
        syn.mss = static_cast<uint16_t>(std::min<uint32_t>(mss, 65495));
        out.push_back(BuildFrame(ep, isn - 1, kFlagSyn | TCP_FLAG_ACK, nullptr, 0, 0, syn));
    }
    uint32_t sent = 0;  // bytes of the stream sent so far, whatever the order
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint32_t end = SeqOf(frames[i]) - isn + static_cast<uint32_t>(PayloadSize(frames[i]));
        if (end - sent < 0x80000000u) sent = end;
        out.push_back(std::move(frames[i]));
        if (plan.ack_every > 0 && (i + 1) % static_cast<size_t>(plan.ack_every) == 0) {
            // The card's data would have been acknowledged here; the window
            // shrinks and opens again as the card's reads catch up.
            out.push_back(control(isn + sent, TCP_FLAG_ACK, kWindow));
            out.push_back(
                control(isn + sent, TCP_FLAG_ACK, static_cast<uint16_t>(kWindow - 1024 * (i % 8 + 1))));
        }
    }
    if (plan.keepalive) out.push_back(control(isn + sent - 1, TCP_FLAG_ACK, kWindow));
    frames.swap(out);
}

}  // namespace

std::vector<Frame> SegmentStream(const std::vector<uint8_t>& stream, const FeedEndpoint& endpoint,
                                 uint32_t mss, uint32_t initial_seq) {
    return Segments(stream, endpoint, mss, initial_seq, false);
}

Frame MakeRstAck(const FeedEndpoint& endpoint, uint32_t seq) {
    return BuildFrame(endpoint, seq, TCP_FLAG_RST | TCP_FLAG_ACK, nullptr, 0, 0);
}

Frame MakeFinAck(const FeedEndpoint& endpoint, uint32_t seq) {
    return BuildFrame(endpoint, seq, kFlagFin | TCP_FLAG_ACK, nullptr, 0, 0);
}

std::vector<Frame> BuildSnapshotFrames(const Universe& universe, EMDQPDataType feed,
                                       const FeedEndpoint& endpoint, const SnapshotOptions& options) {
    const std::vector<uint8_t> stream = EncodeSnapshot(universe, feed, endpoint.topic_id, options);
    const FaultPlan& plan = options.faults;
    DetRng rng((static_cast<uint64_t>(plan.seed) << 32) ^ 0x46524D53ull ^ static_cast<uint64_t>(feed) << 4);

    // A server that has sent the whole snapshot closes its side; the receiver
    // completes the snapshot on the first segment after the last message.
    const auto close = [&](std::vector<Frame>& list, const FeedEndpoint& ep, uint32_t isn) {
        AddServerSegments(list, ep, isn, plan, options.mss);
        if (plan.never_ends || plan.no_fin) return;
        Frame fin = MakeFinAck(ep, isn + static_cast<uint32_t>(stream.size()));
        if (plan.tcp_timestamps) {
            TcpShape shape;
            shape.timestamps = true;
            shape.tsval = kServerTsBase + static_cast<uint32_t>(list.size()) + 1;
            fin = BuildFrame(ep, isn + static_cast<uint32_t>(stream.size()), kFlagFin | TCP_FLAG_ACK, nullptr,
                             0, 0, shape);
        }
        list.push_back(fin);
    };
    std::vector<Frame> frames =
        Segments(stream, endpoint, options.mss, options.initial_seq, plan.tcp_timestamps);
    ApplyFrameFaults(frames, plan, rng);
    if (plan.rst_after < 0) {
        close(frames, endpoint, options.initial_seq);
        return frames;
    }

    frames.resize(std::min(frames.size(), static_cast<size_t>(plan.rst_after)));
    uint32_t sent = 0;  // bytes of the stream the receiver could hold so far
    for (const Frame& f : frames) {
        sent = std::max(sent, SeqOf(f) - options.initial_seq + static_cast<uint32_t>(PayloadSize(f)));
    }
    if (plan.handshake) {
        FaultPlan opening;
        opening.handshake = true;
        AddServerSegments(frames, endpoint, options.initial_seq, opening, options.mss);
    }
    frames.push_back(MakeRstAck(endpoint, options.initial_seq + sent));

    FeedEndpoint again = endpoint;
    again.card_port = static_cast<uint16_t>(endpoint.card_port + 1);
    std::vector<Frame> second =
        Segments(stream, again, options.mss, options.initial_seq + RECONNECT_SEQ_OFFSET, plan.tcp_timestamps);
    ApplyFrameFaults(second, plan, rng);
    close(second, again, options.initial_seq + RECONNECT_SEQ_OFFSET);
    for (Frame& f : second) frames.push_back(std::move(f));
    return frames;
}

std::vector<std::string> BadBookInstruments(const Universe& universe, EMDQPDataType feed,
                                            const FaultPlan& plan) {
    std::vector<Instrument> rows = SortedFeed(universe, feed);
    std::vector<std::string> ids;
    for (size_t i : PickBadBooks(rows, plan)) ids.push_back(rows[i].inst_id);
    return ids;
}

FeedEndpoint DefaultEndpoint(EMDQPDataType feed) {
    static const int16_t topics[FEED_COUNT] = {1000, 1101, 5000, 5101};
    FeedEndpoint ep;
    const int f = static_cast<int>(feed) & 3;
    ep.server_ip = 0x0A000001u + static_cast<uint32_t>(f);
    ep.server_port = (feed == SHFE_2PS || feed == INE_2PS) ? 33022 : 22000;
    // 16 apart: a connection reset by the fault plan comes back on the next port.
    ep.card_port = static_cast<uint16_t>(50000 + 16 * f);
    ep.server_mac[5] = static_cast<uint8_t>(0x01 + f);
    ep.topic_id = topics[f];
    return ep;
}

const char* FeedName(EMDQPDataType feed) {
    switch (feed) {
        case SHFE_2PS:
            return "shfe2ps";
        case SHFE_4PS:
            return "shfe4ps";
        case INE_2PS:
            return "ine2ps";
        case INE_4PS:
            return "ine4ps";
    }
    return "unknown";
}

bool ParseFeedName(const std::string& name, EMDQPDataType& feed) {
    for (int f = 0; f < FEED_COUNT; ++f) {
        if (name == FeedName(static_cast<EMDQPDataType>(f))) {
            feed = static_cast<EMDQPDataType>(f);
            return true;
        }
    }
    return false;
}

}  // namespace vexosim
