// vexo-card-sim: the simulated card's program. For now it writes the frames
// of the exchange's snapshot service to a pcap file; the options are parsed
// into one record so that further modes (the shared-memory daemon) slot in
// beside the pcap writer.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/Exchange.h"

namespace {

struct Options {
    std::string write_pcap;
    std::string universe = "builtin";
    std::vector<EMDQPDataType> feeds = {SHFE_2PS, INE_2PS};
    vexosim::SnapshotOptions snapshot;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-card-sim --write-pcap FILE [options]\n"
            "\n"
            "Writes the exchange's snapshot service, as the card would receive it, to a pcap file\n"
            "(Ethernet/IPv4/TCP frames, server to card, one connection per feed).\n"
            "\n"
            "  --write-pcap FILE       write the frames to FILE (classic pcap, Ethernet)\n"
            "  --universe builtin|CSV  the instruments: the built-in SHFE/INE set (default), or an\n"
            "                          instrument static-information CSV file\n"
            "  --feeds LIST            comma-separated feeds out of shfe2ps, shfe4ps, ine2ps, ine4ps\n"
            "                          (default shfe2ps,ine2ps)\n"
            "  --mss N                 TCP payload bytes per segment, 1 to 1460 (default 1460); the\n"
            "                          library takes a connection only from a first segment above 44\n"
            "  --isn N                 first sequence number of each connection, 0 to 4294967295\n"
            "                          (default 1000; sequence numbers wrap)\n"
            "  --reorder N             shuffle the frames within windows of N (0: none)\n"
            "  --duplicate-every N     send every N-th frame twice (0: none)\n"
            "  --corrupt-every N       send a copy of every N-th frame with a bad TCP checksum before\n"
            "                          the good frame (0: none)\n"
            "  --rst-after N           after N frames send RST+ACK, then the whole snapshot again on a\n"
            "                          new connection (card port + 1, new initial sequence number)\n"
            "  --lose-every N          hold back every N-th frame and send it at the end, as a\n"
            "                          retransmission (0: none)\n"
            "  --never-ends            leave out the last message, so the snapshot never completes\n"
            "  --bad-books N           give N instruments per feed a crossed book, which fails the\n"
            "                          price check\n"
            "  --seed N                seed of the faults and of the message layout (default 1)\n"
            "  --help                  this text\n"
            "\n"
            "Feeds: shfe2ps and ine2ps from server port 33022, shfe4ps and ine4ps from 22000; topics\n"
            "1000, 1101, 5000, 5101; server 10.0.0.(1 + feed), card 10.0.0.100, card port\n"
            "50000 + 16 * feed, feeds numbered shfe2ps 0, shfe4ps 1, ine2ps 2, ine4ps 3.\n"
            "Exit status: 0 done, 1 the file could not be written, 2 bad options or input.\n");
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

bool ParseFeeds(const std::string& list, std::vector<EMDQPDataType>& feeds, std::string& error) {
    std::vector<EMDQPDataType> out;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        const std::string name =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        EMDQPDataType feed;
        if (!vexosim::ParseFeedName(name, feed)) {
            error = "--feeds: \"" + name + "\" is not a feed (shfe2ps, shfe4ps, ine2ps, ine4ps)";
            return false;
        }
        for (EMDQPDataType f : out) {
            if (f == feed) {
                error = "--feeds: " + name + " is named twice";
                return false;
            }
        }
        out.push_back(feed);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    feeds = out;
    return true;
}

enum class Parsed { Run, Help, Error };

Parsed ParseArgs(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        auto need = [&](std::string& out) {
            if (!has_value) {
                if (i + 1 >= argc) {
                    error = arg + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            out = value;
            return true;
        };
        auto number = [&](uint64_t min, uint64_t max, uint64_t& out) {
            std::string text;
            if (!need(text)) return false;
            if (!ParseNumber(text, max, out) || out < min) {
                error = arg + ": \"" + text + "\" is not a number from " + std::to_string(min) + " to " +
                        std::to_string(max);
                return false;
            }
            return true;
        };
        auto count = [&](int& out) {
            uint64_t v = 0;
            if (!number(0, 1000000, v)) return false;
            out = static_cast<int>(v);
            return true;
        };
        uint64_t v = 0;
        vexosim::FaultPlan& f = o.snapshot.faults;
        if (arg == "--help" || arg == "-h") {
            if (has_value) {
                error = "--help takes no value";
                return Parsed::Error;
            }
            return Parsed::Help;
        } else if (arg == "--write-pcap") {
            if (!need(o.write_pcap)) return Parsed::Error;
            if (o.write_pcap.empty()) {
                error = "--write-pcap needs a file name";
                return Parsed::Error;
            }
        } else if (arg == "--universe") {
            if (!need(o.universe)) return Parsed::Error;
        } else if (arg == "--feeds") {
            std::string list;
            if (!need(list) || !ParseFeeds(list, o.feeds, error)) return Parsed::Error;
        } else if (arg == "--mss") {
            if (!number(1, 1460, v)) return Parsed::Error;
            o.snapshot.mss = static_cast<uint32_t>(v);
        } else if (arg == "--isn") {
            if (!number(0, UINT32_MAX, v)) return Parsed::Error;
            o.snapshot.initial_seq = static_cast<uint32_t>(v);
        } else if (arg == "--seed") {
            if (!number(0, UINT32_MAX, v)) return Parsed::Error;
            f.seed = static_cast<uint32_t>(v);
        } else if (arg == "--reorder") {
            if (!count(f.reorder_window)) return Parsed::Error;
        } else if (arg == "--duplicate-every") {
            if (!count(f.duplicate_every)) return Parsed::Error;
        } else if (arg == "--corrupt-every") {
            if (!count(f.corrupt_checksum_every)) return Parsed::Error;
        } else if (arg == "--rst-after") {
            if (!count(f.rst_after)) return Parsed::Error;
        } else if (arg == "--lose-every") {
            if (!count(f.lose_every)) return Parsed::Error;
        } else if (arg == "--bad-books") {
            if (!count(f.bad_books)) return Parsed::Error;
        } else if (arg == "--never-ends") {
            if (has_value) {
                error = "--never-ends takes no value";
                return Parsed::Error;
            }
            f.never_ends = true;
        } else {
            error = "unknown option \"" + arg + "\"";
            return Parsed::Error;
        }
    }
    if (o.write_pcap.empty()) {
        error = "nothing to do: give --write-pcap FILE";
        return Parsed::Error;
    }
    return Parsed::Run;
}

std::string Ip(uint32_t host_order) {
    char text[INET_ADDRSTRLEN] = {};
    const uint32_t net = htonl(host_order);
    inet_ntop(AF_INET, &net, text, sizeof text);
    return text;
}

size_t CountMessages(const std::vector<uint8_t>& stream) {
    size_t n = 0;
    for (size_t at = 0; at + 8 <= stream.size(); ++n) {
        at += 8 + (static_cast<size_t>(stream[at + 2]) | static_cast<size_t>(stream[at + 3]) << 8);
    }
    return n;
}

int WritePcapMode(const Options& o) {
    vexosim::Universe universe;
    if (o.universe == "builtin") {
        universe = vexosim::Universe::BuiltIn();
    } else {
        std::string error;
        if (!vexosim::Universe::LoadCsv(o.universe, universe, error)) {
            fprintf(stderr, "vexo-card-sim: --universe: %s\n", error.c_str());
            return 2;
        }
    }

    // The feeds' connections interleave frame by frame, as they would reach the card.
    std::vector<std::vector<vexosim::Frame>> per_feed;
    size_t most = 0;
    for (EMDQPDataType feed : o.feeds) {
        const vexosim::FeedEndpoint ep = vexosim::DefaultEndpoint(feed);
        const std::vector<uint8_t> stream = vexosim::EncodeSnapshot(universe, feed, ep.topic_id, o.snapshot);
        per_feed.push_back(vexosim::BuildSnapshotFrames(universe, feed, ep, o.snapshot));
        most = std::max(most, per_feed.back().size());
        printf("%-8s %5zu instruments, %5zu messages, %8zu bytes, %6zu frames: %s:%u -> %s:%u, topic %d\n",
               vexosim::FeedName(feed), universe.ForFeed(feed).size(), CountMessages(stream), stream.size(),
               per_feed.back().size(), Ip(ep.server_ip).c_str(), ep.server_port, Ip(ep.card_ip).c_str(),
               ep.card_port, ep.topic_id);
    }
    std::vector<vexosim::Frame> frames;
    for (size_t i = 0; i < most; ++i) {
        for (const auto& feed_frames : per_feed) {
            if (i < feed_frames.size()) frames.push_back(feed_frames[i]);
        }
    }

    const vexosim::FaultPlan& f = o.snapshot.faults;
    printf(
        "mss %u, isn %u, seed %u; faults: reorder %d, duplicate-every %d, corrupt-every %d, rst-after %d, "
        "lose-every %d, never-ends %s, bad-books %d\n",
        o.snapshot.mss, o.snapshot.initial_seq, f.seed, f.reorder_window, f.duplicate_every,
        f.corrupt_checksum_every, f.rst_after, f.lose_every, f.never_ends ? "yes" : "no", f.bad_books);
    std::string error;
    if (!vexosim::WritePcap(o.write_pcap, frames, error)) {
        fprintf(stderr, "vexo-card-sim: %s\n", error.c_str());
        return 1;
    }
    printf("wrote %zu frames to %s\n", frames.size(), o.write_pcap.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    switch (ParseArgs(argc, argv, o, error)) {
        case Parsed::Help:
            Usage(stdout);
            return 0;
        case Parsed::Error:
            fprintf(stderr, "vexo-card-sim: %s\n", error.c_str());
            fprintf(stderr, "Try 'vexo-card-sim --help'.\n");
            return 2;
        case Parsed::Run:
            break;
    }
    return WritePcapMode(o);
}
