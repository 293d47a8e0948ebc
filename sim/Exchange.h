// The exchange emulator: an instrument universe, the MDQP snapshot encoder,
// the TCP segmenter that turns a snapshot into real Ethernet/IPv4/TCP frames,
// the fault plan applied to those frames, and pcap files of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"

namespace vexosim {

using Frame = std::vector<uint8_t>;  // one Ethernet frame, as on the wire

struct Level {
    double price = 0;  // exchange units; 0 = no level
    int32_t volume = 0;
};

// One instrument as the exchange publishes it. Prices in exchange units
// (the library stores hundredths).
struct Instrument {
    EMDQPDataType feed = SHFE_2PS;
    int32_t inst_no = 0;       // row number in the feed's table
    std::string inst_id;       // up to 30 characters
    char product_class = '1';  // '1' futures, '2' options
    int32_t volume_multiple = 1;
    double price_tick = 1;
    double codec_price = 0;
    double upper_limit_price = 0;
    double lower_limit_price = 0;
    double last_price = 0;
    int32_t volume = 0;
    double turnover = 0;
    double open_interest = 0;
    double highest_price = 0;
    double lowest_price = 0;
    int32_t update_mill_sec = 0;
    int32_t change_no = 0;
    Level bids[5];  // best first; a level with price 0 is absent
    Level asks[5];
    int32_t bid_volume = 0;
    double bid_amount = 0;
    int32_t ask_volume = 0;
    double ask_amount = 0;
    // Sent in the snapshot but not kept by the library's instrument row.
    std::string underlying_inst_id;  // the product for futures, the future for options
    double strike_price = 0;         // options only
    char options_type = 0;           // '1' call, '2' put, 0 for futures
    double open_price = 0;
    double pre_settlement_price = 0;
    double pre_close_price = 0;
    double pre_open_interest = 0;
};

struct Universe {
    std::vector<Instrument> instruments;

    // Realistic SHFE and INE futures and options, for every feed (the 4ps
    // feeds carry the same instruments as their 2ps feeds), instrument numbers
    // with gaps, 1- and 2-letter products, option ids longer than 6
    // characters, and at least one id containing "TAS".
    static Universe BuiltIn();
    // BuiltIn with 4ps feeds of their own: SHFE 4ps carries the SHFE futures
    // only, numbered from the SHFE 2ps row count up, two rows apart (a larger
    // count from a shorter snapshot); INE 4ps carries the INE futures only,
    // numbered from 0 (a smaller count). The 2ps feeds are BuiltIn's.
    static Universe BuiltInWithOwn4ps();
    // Loads the instrument static-information CSV the library writes (header
    // line, then SHFE rows, then INE rows, each numbered from 0). Rows with an
    // empty name are skipped. Each exchange's rows go to both of its feeds.
    // A contract_no of 0 after the first row starts the INE rows, so a file
    // that holds INE rows only reads as SHFE. Books are synthesised inside
    // the limits (five levels where the limits leave room). On failure `out`
    // is left untouched and `error` reads "<path>:<line>: <what is wrong>".
    static bool LoadCsv(const std::string& path, Universe& out, std::string& error);

    std::vector<const Instrument*> ForFeed(EMDQPDataType feed) const;
};

// Where a feed's snapshot connection runs. Addresses and ports in host order.
struct FeedEndpoint {
    uint32_t server_ip = 0x0A000001;  // the exchange's snapshot server
    uint32_t card_ip = 0x0A000064;    // the card
    uint16_t server_port = 33022;     // the configured snapshot port
    uint16_t card_port = 50000;       // the card's local port: the library's session index
    uint8_t server_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint8_t card_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x64};
    int16_t topic_id = 1000;
};

// Faults applied to a feed's frames. All are deterministic for one seed.
struct FaultPlan {
    uint32_t seed = 1;        // also lays out the messages (instruments per message)
    int reorder_window = 0;   // shuffle frames within windows of this many (0: none)
    int duplicate_every = 0;  // repeat every n-th frame (0: none)
    // Send a copy of every n-th frame with a bad TCP checksum before the good one (0: none).
    int corrupt_checksum_every = 0;
    // After this many frames, send RST+ACK and start the snapshot again on a new connection.
    int rst_after = -1;
    int lose_every = 0;  // drop every n-th frame for good, the sender retransmits it at the end (0: none)
    bool never_ends = false;  // the last message (flag 0x01) is never sent
    int bad_books = 0;        // this many instruments get a book that fails the price check (crossed)
    // A server as a real one sends, beyond its data segments and its FIN:
    bool handshake = false;       // its SYN+ACK first (MSS, SACK permitted, timestamps, window scale)
    bool tcp_timestamps = false;  // the timestamp option on every segment, as Linux sends it
    int ack_every = 0;            // a pure ACK and a window update after every n-th data segment (0: none)
    bool keepalive = false;       // a keep-alive after the last data segment (sequence number one below)
    bool no_fin = false;          // nothing at all after the last message
    int packet_no_step = 0;  // each message's packet number this much above the one before (0: all equal)
};

struct SnapshotOptions {
    uint32_t mss = 1460;
    uint32_t initial_seq = 1000;
    int32_t snap_no = 1;
    FaultPlan faults;
    int32_t packet_no = 1;  // multicast packet number the snapshot stands at; every message carries it
    int32_t trading_day = 20260430;  // yyyymmdd, in the first message and in every deal field
};

// The connection that follows a RST+ACK of the fault plan: the card's port
// is one higher and the server's sequence numbers start this much further.
const uint32_t RECONNECT_SEQ_OFFSET = 0x3B9ACA00u;

// The feed's snapshot as the MDQP byte stream of one connection: the first
// message has flag 0x11 and a snap field with the topic id, the last flag 0x01.
// Instruments go in ascending inst_no, whole (one price run each) within one
// message, 1 to 9 to a message: the first message is 34 bytes, the last 16,
// the others from about 330 to about 4700. `faults.bad_books` and
// `faults.never_ends` act here; the other faults act on frames. The stream is
// at least 50 bytes, so a first segment exceeds 44 bytes whenever mss does.
std::vector<uint8_t> EncodeSnapshot(const Universe& universe, EMDQPDataType feed, int16_t topic_id,
                                    const SnapshotOptions& options);

// Cuts a byte stream into TCP segments of at most `mss` payload bytes, as
// Ethernet frames from the server to the card with correct IPv4 and TCP
// checksums, starting at `initial_seq`. Sequence numbers wrap modulo 2^32.
// An mss of 0 is taken as 1, one above 65495 as 65495 (the IPv4 limit).
// Frames shorter than 60 bytes are padded to the Ethernet minimum.
std::vector<Frame> SegmentStream(const std::vector<uint8_t>& stream, const FeedEndpoint& endpoint,
                                 uint32_t mss, uint32_t initial_seq);

// EncodeSnapshot + SegmentStream + the fault plan, in this order on each
// connection: lost frames move to the end, windows are shuffled (the first
// frame of a connection never moves: the library ties a connection to its
// feed from it), duplicates follow their frame, corrupted copies precede it.
// With `rst_after` >= 0 the first connection stops after that many frames,
// a RST+ACK follows, and the whole snapshot comes again, with the same
// faults but no reset, from card_port + 1 with initial_seq + RECONNECT_SEQ_OFFSET.
// A connection that sends the whole snapshot ends with a FIN+ACK after all
// its data (the server closes its side; the library completes a snapshot on
// the first segment after its last message); under `never_ends` or `no_fin`
// none does. The handshake, ACKs, window updates and keep-alive are laid in
// after the frame faults, so they never move: the SYN+ACK (sequence number
// one below the first data byte) comes first, each ACK and window update
// carries the next byte not yet sent, the keep-alive one below it. With
// `tcp_timestamps` each data segment holds mss - 12 bytes, as Linux's do.
std::vector<Frame> BuildSnapshotFrames(const Universe& universe, EMDQPDataType feed,
                                       const FeedEndpoint& endpoint, const SnapshotOptions& options);

// A RST+ACK frame on the endpoint's connection at `seq`.
Frame MakeRstAck(const FeedEndpoint& endpoint, uint32_t seq);

// Classic little-endian pcap, Ethernet link type, through libpcap (ReadPcap
// also takes pcapng). Records are stamped 10 us apart from a fixed time,
// so the same frames give the same file. A capture of another link type, or
// with a record cut short of its frame, is an error.
bool WritePcap(const std::string& path, const std::vector<Frame>& frames, std::string& error);
bool ReadPcap(const std::string& path, std::vector<Frame>& frames, std::string& error);

// Scaling the library applies: hundredths, half away from zero. Saturates
// at the type's limits; NaN gives 0.
int32_t ToHundredths(double value);
int64_t ToHundredths64(double value);

// ---- additions for the card model and the tools ---------------------------

// A FIN+ACK frame, without payload, on the endpoint's connection at `seq`.
Frame MakeFinAck(const FeedEndpoint& endpoint, uint32_t seq);

// The default connection of a feed: snapshot ports 33022 (2ps) and 22000
// (4ps), topics 1000, 1101, 5000, 5101, server 10.0.0.(1 + feed), card port
// 50000 + 16 * feed (room for the reconnections of a fault plan).
FeedEndpoint DefaultEndpoint(EMDQPDataType feed);
// "shfe2ps", "shfe4ps", "ine2ps", "ine4ps".
const char* FeedName(EMDQPDataType feed);
bool ParseFeedName(const std::string& name, EMDQPDataType& feed);

// The ids of the instruments whose books `plan.bad_books` crosses in the
// feed's snapshot (instruments with both sides, never TAS).
std::vector<std::string> BadBookInstruments(const Universe& universe, EMDQPDataType feed,
                                            const FaultPlan& plan);

// The emulator's generator: the same sequence on every platform, which the
// distributions of <random> do not promise.
class DetRng {
  public:
    explicit DetRng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi]; lo when hi < lo.
    int64_t Range(int64_t lo, int64_t hi) {
        if (hi <= lo) return lo;
        return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }

  private:
    uint64_t m_state;
};

}  // namespace vexosim
