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
    int32_t inst_no = 0;     // row number in the feed's table
    std::string inst_id;     // up to 30 characters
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
};

struct Universe {
    std::vector<Instrument> instruments;

    // Realistic SHFE and INE futures and options, for every feed (the 4ps
    // feeds carry the same instruments as their 2ps feeds), instrument numbers
    // with gaps, 1- and 2-letter products, option ids longer than 6
    // characters, and at least one id containing "TAS".
    static Universe BuiltIn();
    // Loads the instrument static-information CSV the library writes (header
    // line, then SHFE rows, then INE rows, each numbered from 0). Rows with an
    // empty name are skipped. Each exchange's rows go to both of its feeds.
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
    uint32_t seed = 1;
    int reorder_window = 0;        // shuffle frames within windows of this many (0: none)
    int duplicate_every = 0;       // repeat every n-th frame (0: none)
    int corrupt_checksum_every = 0;  // send a copy of every n-th frame with a bad TCP checksum before the good one
    int rst_after = -1;            // after this many frames, send RST+ACK and start the snapshot again on a new connection
    int lose_every = 0;            // drop every n-th frame for good, the sender retransmits it at the end (0: none)
    bool never_ends = false;       // the last message (flag 0x01) is never sent
    int bad_books = 0;             // this many instruments get a book that fails the price check (crossed)
};

struct SnapshotOptions {
    uint32_t mss = 1460;
    uint32_t initial_seq = 1000;
    int32_t snap_no = 1;
    FaultPlan faults;
};

// The feed's snapshot as the MDQP byte stream of one connection: the first
// message has flag 0x11 and a snap field with the topic id, the last flag 0x01.
std::vector<uint8_t> EncodeSnapshot(const Universe& universe, EMDQPDataType feed, int16_t topic_id,
                                    const SnapshotOptions& options);

// Cuts a byte stream into TCP segments of at most `mss` payload bytes, as
// Ethernet frames from the server to the card with correct IPv4 and TCP
// checksums, starting at `initial_seq`.
std::vector<Frame> SegmentStream(const std::vector<uint8_t>& stream, const FeedEndpoint& endpoint, uint32_t mss,
                                 uint32_t initial_seq);

// EncodeSnapshot + SegmentStream + the fault plan.
std::vector<Frame> BuildSnapshotFrames(const Universe& universe, EMDQPDataType feed, const FeedEndpoint& endpoint,
                                       const SnapshotOptions& options);

// A RST+ACK frame on the endpoint's connection at `seq`.
Frame MakeRstAck(const FeedEndpoint& endpoint, uint32_t seq);

// Classic little-endian pcap, Ethernet link type.
bool WritePcap(const std::string& path, const std::vector<Frame>& frames, std::string& error);
bool ReadPcap(const std::string& path, std::vector<Frame>& frames, std::string& error);

// Scaling the library applies: hundredths, half away from zero.
int32_t ToHundredths(double value);

}  // namespace vexosim
