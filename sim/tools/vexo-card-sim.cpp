// vexo-card-sim: the simulated card's program. It serves the card of one
// accelerator index to the processes of that card's channels, through
// shared memory, until SIGINT or SIGTERM; or, with --write-pcap, it writes
// the frames of the exchange's snapshot service to a pcap file and exits.
#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/FpgaRegisterCommon.h"
#include "platform/enyx_hw.h"
#include "sim/Daemon.h"
#include "sim/Exchange.h"
#include "sim/QuoteReplay.h"
#include "sim/SimControl.h"
#include "tools/recording/RecordingFile.h"
#include "src/VexoShfeMdApiImpl.h"
#include "tools/ToolVersion.h"

namespace {

struct Options {
    std::string write_pcap;
    std::string universe = "builtin";
    std::vector<EMDQPDataType> feeds = {SHFE_2PS, INE_2PS};
    vexosim::SnapshotOptions snapshot;
    // The daemon.
    int card = 0;
    double rate = vexosim::CardOptions().quote_rate;
    uint32_t hw_version = vexosim::CardOptions().hw_version;
    int64_t verdict = vexosim::CardOptions().forced_verdict;
    uint32_t min_soft_version = vexosim::CardOptions().min_soft_version;
    bool hbm2_never_ready = false;
    bool unaligned_dma = false;
    std::string events;  // the event plan's file
    uint32_t mmio_read_ns = 0;
    uint32_t mmio_write_ns = 0;
    // The capacity run.
    int bench_channels = 0;
    double bench_seconds = 3;
    // A recording to replay in place of made-up quotes; speed 0: as fast as possible.
    std::string replay_quotes;
    double speed = 1;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vexo-card-sim --card N [options]          serve the simulated card N\n"
            "       vexo-card-sim --write-pcap FILE [options]  write its snapshot traffic to a pcap file\n"
            "\n"
            "Serving: runs the card of accelerator index N (0 to 7) with the exchange emulator\n"
            "behind it, in the shared-memory segment /vexo_card_sim_<N>, until SIGINT or SIGTERM,\n"
            "then removes the segment. Every process that opens card N (device = xilinx<N>:<channel>)\n"
            "while this runs shares this card, one channel per process; channel 0's process brings\n"
            "it up. Refuses to start (exit 1) while another live daemon serves card N; replaces the\n"
            "segment of one that died.\n"
            "\n"
            "  --card N                accelerator index of the card to serve, 0 to 7: the simulated\n"
            "                          host has eight cards (default 0)\n"
            "  --rate N                quotes per second once started, 0 to 10000000 (0: as fast as\n"
            "                          the channels take them; default 1000)\n"
            "  --hw-version X          hardware version the card reports (hex 0x... or decimal)\n"
            "  --min-soft-version X    the lowest software version word the card takes (hex 0x...\n"
            "                          or decimal, first dotted component in bits 31..24; default\n"
            "                          0x01010100): VERSION_CHECK_RESULT reads 0 until a version is\n"
            "                          written after a reset, then 2 below this, else 1\n"
            "  --verdict N             force VERSION_CHECK_RESULT to N once a version is written\n"
            "  --hbm2-never-ready      the card's memory never reports ready after a reset\n"
            "  --unaligned-dma         DMA messages packed at odd addresses instead of 8-aligned\n"
            "  --events FILE           the events the card raises by itself, from FILE (below)\n"
            "  --mmio-read-ns N        what each register read of an attached process costs, in ns,\n"
            "                          0 to 1000000000, spent as a busy wait (default 0)\n"
            "  --mmio-write-ns N       the same for each register write (default 0)\n"
            "  --scenario FILE         settings from FILE (below); options on the command line win\n"
            "  --replay-quotes FILE    deliver the quotes of a recording (vexo-md-dump --record) in\n"
            "                          place of made-up ones: the snapshot holds the recording's\n"
            "                          instruments at their rows, and from the logical start on each\n"
            "                          record goes, unchanged, to every channel subscribed to its row,\n"
            "                          in order and with the recorded spacing (--rate is not used)\n"
            "  --speed X               the recorded spacing divided by X (default 1; up to 1000000)\n"
            "  --as-fast-as-possible   no spacing: each quote as soon as every ring it goes to has room\n"
            "\n"
            "Capacity run (prints one line, then exits):\n"
            "  --bench-channels N      serve card N (--card) to N consumer threads of this process,\n"
            "                          channels 0 to N-1, each subscribed to every one of 64\n"
            "                          instruments, at --rate quotes per second per channel (0: as fast\n"
            "                          as the channels take them), and print\n"
            "                          \"serve channels=N rate=R delivered=D shortfall=S lost=L\": D the\n"
            "                          quotes per second each channel got, S the quotes the card fell\n"
            "                          behind on and L those lost to a full ring (all channels). The\n"
            "                          card's thread runs on the first processor of this process's\n"
            "                          affinity (taskset), each consumer on one of the next ones\n"
            "  --bench-seconds S       how long the capacity run measures (default 3, 0.1 to 600)\n"
            "\n"
            "Writing a capture:\n"
            "  --write-pcap FILE       write the frames to FILE (classic pcap, Ethernet/IPv4/TCP,\n"
            "                          server to card, one connection per feed) and exit\n"
            "  --feeds LIST            comma-separated feeds out of shfe2ps, shfe4ps, ine2ps, ine4ps\n"
            "                          (default shfe2ps,ine2ps); a served card has all four\n"
            "\n"
            "Both (a served card applies the snapshot options and faults to every feed):\n"
            "  --universe builtin|CSV  the instruments: the built-in SHFE/INE set (default), or an\n"
            "                          instrument static-information CSV file\n"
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
            "  --handshake             the server's SYN+ACK first (options MSS, SACK permitted,\n"
            "                          timestamps, window scale, as Linux sends them)\n"
            "  --tcp-options ts|none   ts: the timestamp option on every segment, as Linux sends it\n"
            "                          (data segments then carry mss - 12 bytes); default none\n"
            "  --ack-every N           a pure ACK and a window update after every N-th data segment\n"
            "                          (0: none)\n"
            "  --keepalive             a keep-alive (no data, one below the next sequence number)\n"
            "                          after the last data segment\n"
            "  --no-fin                the server sends nothing at all after its last message (no\n"
            "                          FIN); the snapshot itself is complete\n"
            "  --packet-no-step N      each message's packet number N above the one before, as a\n"
            "                          real feed numbers them (default 0: all carry the same)\n"
            "  --seed N                seed of the faults and of the message layout (default 1)\n"
            "  --help                  this text\n"
            "\n"
            "Scenario file: one setting per line, \"key = value\", the key being a long option's name\n"
            "without the dashes; switches take yes or no. '#' or ';' starts a comment line, and ' #'\n"
            "a trailing comment; [section] lines only group lines and are ignored. For example:\n"
            "    [card]\n"
            "    card = 5\n"
            "    rate = 2000\n"
            "    hbm2-never-ready = no\n"
            "    [snapshot]\n"
            "    reorder = 4        # shuffle within windows of 4 frames\n"
            "    never-ends = yes\n"
            "\n"
            "Event plan: one event a line, \"<seconds> <kind> <values>\", '#' starts a comment.\n"
            "Lost-packet, price and time-out events count their seconds from the card's first\n"
            "logical start and are raised once each, on channel 0:\n"
            "    <s> lost-a FEED        packets lost on the feed's group A (event_data0 bit 7 + 8f)\n"
            "    <s> lost-b FEED        packets lost on the feed's group B (event_data3 bit f)\n"
            "    <s> price FEED BITS    price errors, BITS 1 to 15 of the feed (event_data1 bits\n"
            "                           (BITS << 8f), only those PRICE_PROTECT_EVENT_MASK lets through)\n"
            "    <s> timeout S0 S1 S2 S3  feeds silent for S seconds (shfe2ps, shfe4ps, ine2ps,\n"
            "                           ine4ps; 0: not silent): each feed's last-update register is\n"
            "                           set to the event's time minus its S, event_data0 bit 6 + 8f is\n"
            "                           set for each silent feed, which then sends nothing until a reset\n"
            "    <s> memory-ready       the memory reports ready <s> seconds after every reset (in\n"
            "                           place of the default 1 s)\n"
            "f is the feed's number below; <s> may have a fraction (2.5). For example:\n"
            "    1.5  memory-ready\n"
            "    30   lost-a shfe2ps\n"
            "    90   timeout 40 0 75 0   # shfe2ps silent 40 s, ine2ps 75 s\n"
            "\n"
            "Feeds: shfe2ps and ine2ps from server port 33022, shfe4ps and ine4ps from 22000; topics\n"
            "1000, 1101, 5000, 5101; server 10.0.0.(1 + feed), card 10.0.0.100, card port\n"
            "50000 + 16 * feed, feeds numbered shfe2ps 0, shfe4ps 1, ine2ps 2, ine4ps 3.\n"
            "Exit status: 0 done (or stopped by a signal), 1 the file or the segment could not be\n"
            "written, or a live daemon serves the card already, 2 bad options or input.\n");
}

// Takes plain decimal digits up to max and leaves value untouched on failure. Twenty characters
// are enough for the largest 64-bit number, 18446744073709551615.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number, so anything but digits is refused first.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one. A 20-digit number above the 64-bit range is caught this way.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

// Hex with 0x, or decimal.
bool ParseWord(const std::string& text, uint32_t& value) {
    // A bare "0x" is too short for this branch and goes on to ParseNumber, which refuses it
    // because of the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Ten characters are 0x and eight digits, exactly 32 bits, so the multiplication below
        // cannot overflow. "0x01010100" gives 16843008.
        if (text.size() > 10) return false;
        uint32_t v = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            v = v * 16 + static_cast<uint32_t>(digit);
        }
        value = v;
        return true;
    }
    // Parsed in 64 bits with a 32-bit limit, so 4294967296 is refused instead of wrapping to 0.
    uint64_t v = 0;
    if (!ParseNumber(text, UINT32_MAX, v)) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The words must match exactly, in lower case. Any other text, the empty one included, returns
// false and leaves value as it was.
bool ParseSwitch(const std::string& text, bool& value) {
    if (text == "yes" || text == "true" || text == "on" || text == "1") {
        value = true;
    } else if (text == "no" || text == "false" || text == "off" || text == "0") {
        value = false;
    } else {
        return false;
    }
    return true;
}

// Splits the list at its commas and keeps the order given. The result is gathered in a local
// vector, so feeds stays unchanged when a name is wrong or repeated. For "shfe2ps,ine4ps" the
// first comma is at 7, the second name starts at 8, and finding no further comma ends the loop.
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
        // A repeated feed would put the same connection into the capture twice. The list is
        // compared by parsed value, not by spelling.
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

// One option, from the command line or a scenario line.
struct Setting {
    // The dashes are part of the name, for scenario keys too, so that Apply compares one form
    // only.
    std::string name;  // "--card"
    // Tells a bare switch from one given with an empty value, such as "--no-fin" from "--no-fin=".
    bool has_value = false;
    std::string value;
    // Apply puts this in front of its error messages, and also uses its being empty to tell that
    // the setting came from the command line.
    std::string where;  // "" on the command line, else "FILE:LINE: "
};

const char* const kValueOptions[] = {"--write-pcap",
                                     "--universe",
                                     "--feeds",
                                     "--mss",
                                     "--isn",
                                     "--seed",
                                     "--reorder",
                                     "--duplicate-every",
                                     "--corrupt-every",
                                     "--rst-after",
                                     "--lose-every",
                                     "--bad-books",
                                     "--card",
                                     "--rate",
                                     "--hw-version",
                                     "--verdict",
                                     "--min-soft-version",
                                     "--tcp-options",
                                     "--ack-every",
                                     "--packet-no-step",
                                     "--events",
                                     "--bench-channels",
                                     "--bench-seconds",
                                     "--scenario"};
// Only the scenario reader consults this list, through IsSwitch; on the command line a switch is
// recognised by its branch in Apply.
const char* const kSwitchOptions[] = {"--never-ends",    "--hbm2-never-ready", "--handshake", "--keepalive",
                                      "--unaligned-dma", "--no-fin",           "--help",      "-h"};

// Replaying a recording in place of made-up quotes.
const char* const kReplayOptions[] = {"--replay-quotes", "--speed"};
const char* const kReplaySwitches[] = {"--as-fast-as-possible"};

// The price of a register access on the bus.
const char* const kCostOptions[] = {"--mmio-read-ns", "--mmio-write-ns"};

bool TakesValue(const std::string& name) {
    for (const char* o : kValueOptions) {
        if (name == o) return true;
    }
    for (const char* o : kCostOptions) {
        if (name == o) return true;
    }
    for (const char* o : kReplayOptions) {
        if (name == o) return true;
    }
    return false;
}

bool IsSwitch(const std::string& name) {
    for (const char* o : kSwitchOptions) {
        if (name == o) return true;
    }
    for (const char* o : kReplaySwitches) {
        if (name == o) return true;
    }
    return false;
}

// Applies one setting. A switch from a scenario carries yes or no.
bool Apply(const Setting& s, Options& o, std::string& error) {
    const std::string& arg = s.name;
    const std::string& value = s.value;
    auto fail = [&](const std::string& what) {
        error = s.where + what;
        return false;
    };
    auto number = [&](uint64_t min, uint64_t max, uint64_t& out) {
        if (!ParseNumber(value, max, out) || out < min) {
            return fail(arg + ": \"" + value + "\" is not a number from " + std::to_string(min) + " to " +
                        std::to_string(max));
        }
        return true;
    };
    auto count = [&](int& out) {
        uint64_t v = 0;
        if (!number(0, 1000000, v)) return false;
        out = static_cast<int>(v);
        return true;
    };
    auto flag = [&](bool& out) {
        if (!s.has_value) {
            out = true;
            return true;
        }
        if (s.where.empty()) return fail(arg + " takes no value");
        if (!ParseSwitch(value, out)) return fail(arg + ": \"" + value + "\" is not yes or no");
        return true;
    };
    uint64_t v = 0;
    vexosim::FaultPlan& f = o.snapshot.faults;
    if (arg == "--write-pcap") {
        if (value.empty()) return fail("--write-pcap needs a file name");
        o.write_pcap = value;
    } else if (arg == "--replay-quotes") {
        if (value.empty()) return fail("--replay-quotes needs a file name");
        o.replay_quotes = value;
    } else if (arg == "--speed") {
        char* end = nullptr;
        const double x = strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(x > 0) || x > 1e6) {
            return fail("--speed: \"" + value + "\" is not a number above 0 and up to 1000000");
        }
        o.speed = x;
    } else if (arg == "--as-fast-as-possible") {
        bool on = false;
        if (!flag(on)) return false;
        if (on) o.speed = 0;
    } else if (arg == "--universe") {
        if (value.empty()) return fail("--universe needs builtin or a file name");
        o.universe = value;
    } else if (arg == "--feeds") {
        if (!ParseFeeds(value, o.feeds, error)) return fail(error);
    } else if (arg == "--mss") {
        if (!number(1, 1460, v)) return false;
        o.snapshot.mss = static_cast<uint32_t>(v);
    } else if (arg == "--isn") {
        if (!number(0, UINT32_MAX, v)) return false;
        o.snapshot.initial_seq = static_cast<uint32_t>(v);
    } else if (arg == "--seed") {
        if (!number(0, UINT32_MAX, v)) return false;
        f.seed = static_cast<uint32_t>(v);
    } else if (arg == "--reorder") {
        return count(f.reorder_window);
    } else if (arg == "--duplicate-every") {
        return count(f.duplicate_every);
    } else if (arg == "--corrupt-every") {
        return count(f.corrupt_checksum_every);
    } else if (arg == "--rst-after") {
        return count(f.rst_after);
    } else if (arg == "--lose-every") {
        return count(f.lose_every);
    } else if (arg == "--bad-books") {
        return count(f.bad_books);
    } else if (arg == "--never-ends") {
        return flag(f.never_ends);
    } else if (arg == "--handshake") {
        return flag(f.handshake);
    } else if (arg == "--keepalive") {
        return flag(f.keepalive);
    } else if (arg == "--no-fin") {
        return flag(f.no_fin);
    } else if (arg == "--ack-every") {
        return count(f.ack_every);
    } else if (arg == "--packet-no-step") {
        return count(f.packet_no_step);
    } else if (arg == "--tcp-options") {
        if (value == "ts") {
            f.tcp_timestamps = true;
        } else if (value == "none") {
            f.tcp_timestamps = false;
        } else {
            return fail("--tcp-options: \"" + value + "\" is not ts or none");
        }
    } else if (arg == "--card") {
        if (!number(0, vexosim::kMaxCards - 1, v)) return false;
        o.card = static_cast<int>(v);
    } else if (arg == "--bench-channels") {
        if (!number(1, CHANNEL_SIZE, v)) return false;
        o.bench_channels = static_cast<int>(v);
    } else if (arg == "--bench-seconds") {
        char* end = nullptr;
        const double seconds = strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(seconds >= 0.1 && seconds <= 600)) {
            return fail("--bench-seconds: \"" + value + "\" is not a number of seconds from 0.1 to 600");
        }
        o.bench_seconds = seconds;
    } else if (arg == "--rate") {
        if (!number(0, 10000000, v)) return false;
        o.rate = static_cast<double>(v);
    } else if (arg == "--hw-version") {
        if (!ParseWord(value, o.hw_version))
            return fail("--hw-version: \"" + value + "\" is not a 32-bit number");
    } else if (arg == "--verdict") {
        if (!number(0, UINT32_MAX, v)) return false;
        o.verdict = static_cast<int64_t>(v);
    } else if (arg == "--min-soft-version") {
        if (!ParseWord(value, o.min_soft_version))
            return fail("--min-soft-version: \"" + value + "\" is not a 32-bit number");
    } else if (arg == "--events") {
        if (value.empty()) return fail("--events needs a file name");
        o.events = value;
    } else if (arg == "--unaligned-dma") {
        return flag(o.unaligned_dma);
    } else if (arg == "--hbm2-never-ready") {
        return flag(o.hbm2_never_ready);
    } else if (arg == "--mmio-read-ns" || arg == "--mmio-write-ns") {
        if (!number(0, 1000000000, v)) return false;
        (arg == "--mmio-read-ns" ? o.mmio_read_ns : o.mmio_write_ns) = static_cast<uint32_t>(v);
    } else {
        return fail("unknown option \"" + arg + "\"");
    }
    return true;
}

// Carriage returns count as blanks, so a scenario file with Windows line ends reads the same: "
// rate = 2000\r" becomes "rate = 2000". Text made of blanks alone gives an empty string.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Turns the file into settings in line order and appends them to out. Only the shape of a line and
// its key are checked here; values are left to Apply, which reports them with the place stored in
// each setting. A key that appears twice is kept twice, and the later line wins when they are
// applied.
bool ReadScenario(const std::string& path, std::vector<Setting>& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "--scenario: cannot open " + path;
        return false;
    }
    std::string line;
    // The number goes up in the loop header, so blank, comment and section lines that are skipped
    // with continue still count and messages point at the right line.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // A # starts a comment only at the start of the line or after a blank, so it can be part
        // of a file name. In "universe = a#1.csv # mine" the first one is passed over and the line
        // is cut at the second.
        for (size_t hash = line.find('#'); hash != std::string::npos; hash = line.find('#', hash + 1)) {
            if (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t') {
                line.resize(hash);
                break;
            }
        }
        const std::string text = Trim(line);
        // A semicolon marks a comment only as the first character after the blanks; further on it
        // belongs to the value.
        if (text.empty() || text[0] == ';') continue;
        if (text.front() == '[') {
            if (text.back() != ']') {
                error = where + "a section line ends with ]";
                return false;
            }
            continue;
        }
        // The line is split at the first equals sign, so a value may contain more of them.
        const size_t eq = text.find('=');
        if (eq == std::string::npos) {
            error = where + "expected key = value";
            return false;
        }
        Setting s;
        s.name = "--" + Trim(text.substr(0, eq));
        s.value = Trim(text.substr(eq + 1));
        // Set even when the value is empty, so that "no-fin =" is refused by ParseSwitch and not
        // taken for a bare switch that means yes.
        s.has_value = true;
        s.where = where;
        // Both names are in the option lists and would pass the check below, but Apply has no
        // branch for them. Refusing them here also means that scenarios cannot nest.
        if (s.name == "--scenario" || s.name == "--help") {
            error = where + s.name.substr(2) + " cannot stand in a scenario";
            return false;
        }
        // Checked here and not left to Apply, so that the message shows the key as it is written
        // in the file, without dashes.
        if (!TakesValue(s.name) && !IsSwitch(s.name)) {
            error = where + "unknown key \"" + s.name.substr(2) + "\"";
            return false;
        }
        out.push_back(s);
    }
    return true;
}

enum class Parsed { Pcap, Serve, Bench, Help, Error };

Parsed ParseArgs(int argc, char** argv, Options& o, std::string& error) {
    std::vector<Setting> line;
    std::string scenario;
    for (int i = 1; i < argc; ++i) {
        Setting s;
        s.name = argv[i];
        const size_t eq = s.name.find('=');
        if (s.name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            s.value = s.name.substr(eq + 1);
            s.name.resize(eq);
            s.has_value = true;
        }
        if (s.name == "--help" || s.name == "-h") {
            if (s.has_value) {
                error = "--help takes no value";
                return Parsed::Error;
            }
            return Parsed::Help;
        }
        if (TakesValue(s.name) && !s.has_value) {
            if (i + 1 >= argc) {
                error = s.name + " needs a value";
                return Parsed::Error;
            }
            s.value = argv[++i];
            s.has_value = true;
        }
        if (s.name == "--scenario") {
            if (!scenario.empty()) {
                error = "--scenario is given twice";
                return Parsed::Error;
            }
            scenario = s.value;
            continue;
        }
        line.push_back(s);
    }
    std::vector<Setting> settings;
    if (!scenario.empty() && !ReadScenario(scenario, settings, error)) return Parsed::Error;
    settings.insert(settings.end(), line.begin(), line.end());
    for (const Setting& s : settings) {
        if (!Apply(s, o, error)) return Parsed::Error;
    }
    if (!o.write_pcap.empty()) return Parsed::Pcap;
    if (o.bench_channels > 0) return Parsed::Bench;
    if (argc < 2) {
        error = "nothing to do: give --write-pcap FILE to write a capture, or --card N to serve a card";
        return Parsed::Error;
    }
    return Parsed::Serve;
}

// Prints its own message on failure, so both modes only have to return status 2.
bool LoadUniverse(const Options& o, vexosim::Universe& universe) {
    // The word is reserved; a file with this very name can still be given with a path, as
    // "./builtin".
    if (o.universe == "builtin") {
        universe = vexosim::Universe::BuiltIn();
        return true;
    }
    std::string error;
    if (!vexosim::Universe::LoadCsv(o.universe, universe, error)) {
        fprintf(stderr, "vexo-card-sim: --universe: %s\n", error.c_str());
        return false;
    }
    return true;
}

std::string Ip(uint32_t host_order) {
    char text[INET_ADDRSTRLEN] = {};
    const uint32_t net = htonl(host_order);
    inet_ntop(AF_INET, &net, text, sizeof text);
    return text;
}

std::string Hex(uint32_t value) {
    // The text needs 11 bytes: the prefix, eight digits and the terminating zero.
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Walks the stream from header to header without looking into the bodies. A message is an 8-byte
// header, with the length of its body in bytes 2 and 3, low byte first, and then the body. Length
// bytes 0x10 and 0x01 mean 272, so the next header is 280 bytes on.
size_t CountMessages(const std::vector<uint8_t>& stream) {
    size_t n = 0;
    // Requiring eight more bytes keeps the two length reads inside the stream, and ends the loop
    // when fewer than a header's worth are left. An empty stream counts 0.
    for (size_t at = 0; at + 8 <= stream.size(); ++n) {
        at += 8 + (static_cast<size_t>(stream[at + 2]) | static_cast<size_t>(stream[at + 3]) << 8);
    }
    return n;
}

// Both modes print this line, so a capture and a served card describe their settings in the same
// words. The seed is part of it, as it is needed to repeat a run. A new fault option has to be
// added to the format and to the arguments in the same position.
std::string FaultLine(const vexosim::SnapshotOptions& s) {
    const vexosim::FaultPlan& f = s.faults;
    char line[768];
    snprintf(
        line, sizeof line,
        "mss %u, isn %u, seed %u; faults: reorder %d, duplicate-every %d, corrupt-every %d, rst-after %d, "
        "lose-every %d, never-ends %s, bad-books %d; server: handshake %s, tcp-options %s, ack-every %d, "
        "keepalive %s, no-fin %s, packet-no-step %d",
        s.mss, s.initial_seq, f.seed, f.reorder_window, f.duplicate_every, f.corrupt_checksum_every,
        f.rst_after, f.lose_every, f.never_ends ? "yes" : "no", f.bad_books, f.handshake ? "yes" : "no",
        f.tcp_timestamps ? "ts" : "none", f.ack_every, f.keepalive ? "yes" : "no", f.no_fin ? "yes" : "no",
        f.packet_no_step);
    return line;
}

// The recording as a tape, and the line that tells what it holds. False with
// a message on stderr when it cannot be read.
bool LoadTape(const Options& o, std::shared_ptr<vexosim::QuoteTape>& out, std::string& line) {
    vexorec::Recording rec;
    std::string error;
    if (!vexorec::Read(o.replay_quotes, rec, error)) {
        fprintf(stderr, "vexo-card-sim: --replay-quotes: %s\n", error.c_str());
        return false;
    }
    if (rec.cut) {
        fprintf(
            stderr,
            "vexo-card-sim: --replay-quotes %s: the recording was cut (no end frame%s); replaying its %zu "
            "whole frames\n",
            o.replay_quotes.c_str(),
            rec.cut_bytes != 0 ? (", " + std::to_string(rec.cut_bytes) + " bytes of a partial frame").c_str()
                               : "",
            rec.frames.size());
    }
    std::shared_ptr<vexosim::QuoteTape> tape = std::make_shared<vexosim::QuoteTape>();
    tape->speed = o.speed;
    tape->quotes.reserve(rec.frames.size());
    const int64_t first = rec.frames.empty() ? 0 : rec.frames.front().recv_wall_ns;
    for (const vexorec::Frame& f : rec.frames) {
        vexosim::TapeQuote q;
        // A clock stepped back during the recording makes no quote earlier than the one before it.
        q.at_ns =
            std::max<int64_t>(f.recv_wall_ns - first, tape->quotes.empty() ? 0 : tape->quotes.back().at_ns);
        q.record = f.record;
        tape->quotes.push_back(q);
    }
    const double span = tape->quotes.empty() ? 0 : tape->quotes.back().at_ns / 1e9;
    char speed[64];
    if (o.speed > 0) {
        snprintf(speed, sizeof speed, "at speed %g", o.speed);
    } else {
        snprintf(speed, sizeof speed, "as fast as the channels take them");
    }
    char text[512];
    snprintf(text, sizeof text,
             "quotes: replaying %s (card %d channel %d, recorded on %s): %zu quotes over %.1f s%s, %s once "
             "started",
             o.replay_quotes.c_str(), rec.header.card, rec.header.channel,
             rec.header.host.empty() ? "an unnamed host" : rec.header.host.c_str(), tape->quotes.size(), span,
             rec.dropped != 0 ? (" (" + std::to_string(rec.dropped) + " lost while recording)").c_str() : "",
             speed);
    line = text;
    out = tape;
    return true;
}

int WritePcapMode(const Options& o) {
    vexosim::Universe universe;
    if (!LoadUniverse(o, universe)) return 2;
    if (!o.replay_quotes.empty()) {
        // The snapshot a replay of this recording starts from.
        std::shared_ptr<vexosim::QuoteTape> tape;
        std::string line;
        if (!LoadTape(o, tape, line)) return 2;
        universe = vexosim::ReplayUniverse(*tape, universe);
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

    printf("%s\n", FaultLine(o.snapshot).c_str());
    std::string error;
    if (!vexosim::WritePcap(o.write_pcap, frames, error)) {
        fprintf(stderr, "vexo-card-sim: %s\n", error.c_str());
        return 1;
    }
    printf("wrote %zu frames to %s\n", frames.size(), o.write_pcap.c_str());
    return 0;
}

// "0-15", "0,3,5-7".
std::string ChannelList(uint16_t mask) {
    std::string out;
    // Each pass finds the start of a run of set bits and follows it to its end. Mask 0x00e9 has
    // bits 0, 3, 5, 6 and 7 set and gives "0,3,5-7".
    for (int ch = 0; ch < CHANNEL_SIZE; ++ch) {
        if (((mask >> ch) & 1u) == 0) continue;
        int last = ch;
        while (last + 1 < CHANNEL_SIZE && ((mask >> (last + 1)) & 1u) != 0) ++last;
        if (!out.empty()) out += ",";
        out += std::to_string(ch);
        // A run of one channel is written as a single number, and two neighbours already as a
        // range, such as "5-6".
        if (last > ch) out += "-" + std::to_string(last);
        // Continues after the run; the loop's own increment then steps past its last channel.
        ch = last;
    }
    // An empty mask gives the word none, so the printed line does not end in nothing.
    return out.empty() ? "none" : out;
}

int ServeMode(const Options& o) {
    vexosim::DaemonSettings settings;
    settings.accelerator_index = o.card;
    if (!LoadUniverse(o, settings.universe)) return 2;
    if (o.universe != "builtin") {
        // Other processes load the same file by this name, from any directory.
        char resolved[PATH_MAX];
        if (realpath(o.universe.c_str(), resolved) == nullptr) {
            fprintf(stderr, "vexo-card-sim: --universe %s: %s\n", o.universe.c_str(), strerror(errno));
            return 2;
        }
        settings.universe_source = resolved;
    }
    std::string replayLine;
    if (!o.replay_quotes.empty()) {
        std::shared_ptr<vexosim::QuoteTape> tape;
        if (!LoadTape(o, tape, replayLine)) return 2;
        settings.universe = vexosim::ReplayUniverse(*tape, settings.universe);
        settings.tape = tape;
    }
    vexosim::CardOptions& card = settings.card;
    card.quote_rate = o.rate;
    card.hw_version = o.hw_version;
    card.forced_verdict = o.verdict;
    card.min_soft_version = o.min_soft_version;
    if (o.hbm2_never_ready) card.hbm2_ready_after_us = -1;
    card.unaligned_messages = o.unaligned_dma;
    if (!o.events.empty()) {
        std::ifstream in(o.events);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        if (!in.good() && !in.eof()) {
            fprintf(stderr, "vexo-card-sim: --events: cannot read %s\n", o.events.c_str());
            return 2;
        }
        if (!vexosim::ParseEventPlan(text, card.events, error)) {
            fprintf(stderr, "vexo-card-sim: --events %s: %s\n", o.events.c_str(), error.c_str());
            return 2;
        }
    }
    card.mmio_read_ns = o.mmio_read_ns;
    card.mmio_write_ns = o.mmio_write_ns;
    for (vexosim::SnapshotOptions& s : card.snapshot) s = o.snapshot;

    // Signals are taken by this thread alone, with sigwait; the card's
    // thread inherits the block.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    std::unique_ptr<vexosim::CardDaemon> daemon = vexosim::CardDaemon::Start(settings, error);
    if (daemon == nullptr) {
        fprintf(stderr, "vexo-card-sim: %s\n", error.c_str());
        return 1;
    }
    printf("vexo-card-sim: card %d, segment %s (%.1f MiB), pid %d\n", o.card, daemon->Segment().c_str(),
           sizeof(vexosim::CardSegment) / 1048576.0, static_cast<int>(getpid()));
    if (!daemon->Replaced().empty()) printf("replaced the stale segment %s\n", daemon->Replaced().c_str());
    if (settings.tape != nullptr) {
        printf("universe of the replay (static data from %s):", settings.universe_source.c_str());
    } else {
        printf("universe %s:", settings.universe_source.c_str());
    }
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        const EMDQPDataType f = static_cast<EMDQPDataType>(feed);
        printf("%s %s %zu", feed == 0 ? "" : ",", vexosim::FeedName(f), settings.universe.ForFeed(f).size());
    }
    printf(" instruments\n");
    printf("channels with streams: %s (CUSTOM_CHAN<n>_DATA)\n", ChannelList(card.channel_mask).c_str());
    printf("snapshot service:");
    for (int feed = 0; feed < FEED_COUNT; ++feed) {
        printf("%s %s port %u topic %d", feed == 0 ? "" : ",",
               vexosim::FeedName(static_cast<EMDQPDataType>(feed)), card.snap_port[feed],
               card.topic_id[feed]);
    }
    printf("\nsnapshot of every feed: %s\n", FaultLine(o.snapshot).c_str());
    const std::string verdict = card.forced_verdict >= 0
                                    ? "forced version verdict " + std::to_string(card.forced_verdict)
                                    : "lowest software version taken " + Hex(card.min_soft_version);
    if (card.hbm2_ready_after_us < 0) {
        printf("card: hardware version 0x%08x, %s, memory never ready\n", card.hw_version, verdict.c_str());
    } else {
        printf("card: hardware version 0x%08x, %s, memory ready %.1f s after a reset\n", card.hw_version,
               verdict.c_str(), card.hbm2_ready_after_us / 1e6);
    }
    if (settings.tape != nullptr) {
        printf("%s\n", replayLine.c_str());
    } else if (card.quote_rate > 0) {
        printf("quotes: %.0f per second once started\n", card.quote_rate);
    } else {
        printf("quotes: as fast as the channels take them once started\n");
    }
    if (card.events.count > 0) printf("event plan: %d events from %s\n", card.events.count, o.events.c_str());
    if (card.mmio_read_ns != 0 || card.mmio_write_ns != 0) {
        printf("register accesses: %u ns a read, %u ns a write\n", card.mmio_read_ns, card.mmio_write_ns);
    }
    printf("serving; stop with Ctrl-C or SIGTERM\n");
    fflush(stdout);

    // A status line every kStatusSeconds while the card falls behind its
    // rate, so that a load test can tell quotes the card never sent from
    // quotes a host lost.
    constexpr int kStatusSeconds = 10;
    int signal = 0;
    uint64_t shortfallSeen[CHANNEL_SIZE] = {};
    for (;;) {
        const timespec wait = {kStatusSeconds, 0};
        signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal == SIGINT || signal == SIGTERM) break;
        std::string behind;
        uint64_t total = 0;
        for (int ch = 0; ch < CHANNEL_SIZE; ++ch) {
            const uint64_t now = daemon->Shortfall(ch);
            if (now == shortfallSeen[ch]) continue;
            behind += " " + std::to_string(ch) + ": " + std::to_string(now - shortfallSeen[ch]) + ";";
            total += now - shortfallSeen[ch];
            shortfallSeen[ch] = now;
        }
        if (total != 0) {
            printf(
                "vexo-card-sim: behind the rate of %.0f quotes/s: %llu quotes never sent in the last %d s "
                "(shortfall), by channel:%s\n",
                card.quote_rate, static_cast<unsigned long long>(total), kStatusSeconds, behind.c_str());
        }
    }
    if (settings.tape != nullptr) {
        const vexosim::QuoteGenState q = daemon->Quotes();
        printf("replay: %llu of %zu quotes played since the last start, %u of them matched no row\n",
               static_cast<unsigned long long>(q.emitted), settings.tape->quotes.size(), q.replay_skipped);
    }
    std::string counts;
    for (int ch = 0; ch < CHANNEL_SIZE; ++ch) {
        const uint64_t sent = daemon->MessagesSent(ch);
        const uint64_t dropped = daemon->Dropped(ch);
        const uint64_t shortfall = daemon->Shortfall(ch);
        if (sent == 0 && dropped == 0 && shortfall == 0) continue;
        counts += " " + std::to_string(ch) + ": " + std::to_string(sent) + " taken, " +
                  std::to_string(dropped) + " lost to a full ring, " + std::to_string(shortfall) +
                  " never sent (the card behind its rate);";
    }
    daemon->Stop();
    printf("vexo-card-sim: %s, stopped. Channels:%s\n", signal == SIGINT ? "SIGINT" : "SIGTERM",
           counts.empty() ? " no messages" : counts.c_str());
    if (daemon->Removed()) {
        printf("segment %s removed\n", daemon->Segment().c_str());
    } else {
        printf("segment %s left to the daemon that replaced this one\n", daemon->Segment().c_str());
    }
    return 0;
}

// ---- the capacity run --------------------------------------------------------

// The card's register side and its streams, opened as the library opens them.
class BenchHost {
  public:
    explicit BenchHost(int index) {
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_index(filter, static_cast<uint64_t>(index));
        enyx_hw_accelerator_descriptor* acc[1] = {nullptr};
        if (enyx_hw_enumerate_accelerators(filter, acc, 1) == 1) {
            m_acc = enyx_hw_accelerator_get(acc[0]);
            enyx_hw_free_accelerator_descriptors(acc, 1);
        }
        enyx_hw_filter_destroy(filter);
        enyx_hw_mmio_descriptor* mmio[1] = {nullptr};
        if (m_acc == nullptr || enyx_hw_accelerator_enumerate_mmios(m_acc, nullptr, mmio, 1) != 1) return;
        m_mmio = enyx_hw_mmio_create(mmio[0]);
        enyx_hw_free_mmio_descriptors(mmio, 1);
        m_tree = enyx_hw_enumerate_cores(m_mmio);
        if (enyx_hw_core_enumerate(enyx_hw_core_tree_get_root(m_tree), CORE_ID, &m_core, 1) != 1)
            m_core = nullptr;
    }
    ~BenchHost() {
        for (enyx_hw_a2c_stream* s : m_streams) enyx_hw_a2c_stream_destroy(s);
        enyx_hw_destroy_tree(m_tree);
        enyx_hw_mmio_destroy(m_mmio);
    }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    bool ok() const { return m_core != nullptr; }
    bool Write(uint32_t reg, uint32_t value) {
        const enyx_hw_register_description desc{uint64_t{reg} * 4, 0, 32};
        if (enyx_hw_core_lock(m_core) != 0) return false;
        const int rc = enyx_hw_write(m_core, &desc, value);
        return enyx_hw_core_unlock(m_core) == 0 && rc == 0;
    }
    enyx_hw_a2c_stream* Stream(int channel) {
        const std::string name = "CUSTOM_CHAN" + std::to_string(channel) + "_DATA";
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_name(filter, name.c_str());
        enyx_hw_a2c_stream_descriptor* desc[1] = {nullptr};
        enyx_hw_a2c_stream* stream = nullptr;
        if (enyx_hw_accelerator_enumerate_a2c_streams(m_acc, filter, desc, 1) == 1) {
            stream = enyx_hw_a2c_stream_create(desc[0], nullptr);
            enyx_hw_free_a2c_stream_descriptors(desc, 1);
        }
        enyx_hw_filter_destroy(filter);
        if (stream != nullptr) m_streams.push_back(stream);
        return stream;
    }

  private:
    enyx_hw_accelerator* m_acc = nullptr;
    enyx_hw_mmio* m_mmio = nullptr;
    enyx_hw_core_tree* m_tree = nullptr;
    enyx_hw_core* m_core = nullptr;
    std::vector<enyx_hw_a2c_stream*> m_streams;
};

struct alignas(64) BenchConsumer {
    std::atomic<uint64_t> quotes{0};
};

void CountQuote(const uint8_t* data, uint32_t size, void* opaque) {
    uint32_t type = 0;
    if (size >= sizeof type) memcpy(&type, data, sizeof type);
    if (type != DMA_UDP) return;
    std::atomic<uint64_t>& n = static_cast<BenchConsumer*>(opaque)->quotes;
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The processor time the card's thread ("vexo-card") has had, and the time
// it waited runnable for a processor, in ns; -1 when it cannot be found.
int64_t CardThreadNs(int64_t* waited = nullptr) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int64_t ns = -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "vexo-card") continue;
        std::ifstream stat(task + "/schedstat");
        long long run = -1, wait = -1;
        if (stat >> run >> wait) {
            ns = run;
            if (waited != nullptr) *waited = wait;
        }
        break;
    }
    closedir(dir);
    return ns;
}

void PinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Serves the card to consumer threads of this process and measures what
// each channel gets against the rate, what the card fell behind on
// (shortfall) and what full rings lost.
int BenchMode(const Options& o) {
    cpu_set_t allowed;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        }
    }
    const int n = o.bench_channels;
    if (cpus.size() < static_cast<size_t>(n) + 1) {
        fprintf(stderr, "vexo-card-sim: %zu processors for the card's thread and %d consumers: they share\n",
                cpus.size(), n);
    }
    const auto cpuFor = [&cpus](int k) {
        return cpus.empty() ? -1 : cpus[static_cast<size_t>(k) % cpus.size()];
    };

    vexosim::DaemonSettings settings;
    settings.accelerator_index = o.card;
    settings.card.quote_rate = o.rate;
    settings.universe = vexosim::Universe::BuiltIn();
    // The card's threads take the processor the starting thread has then.
    PinTo(cpuFor(0));
    std::string error;
    std::unique_ptr<vexosim::CardDaemon> daemon = vexosim::CardDaemon::Start(settings, error);
    if (daemon == nullptr) {
        fprintf(stderr, "vexo-card-sim: %s\n", error.c_str());
        return 1;
    }
    if (!cpus.empty()) pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);

    BenchHost host(o.card);
    std::vector<enyx_hw_a2c_stream*> streams;
    for (int ch = 0; ch < n && host.ok(); ++ch) streams.push_back(host.Stream(ch));
    bool ok = host.ok() && std::find(streams.begin(), streams.end(), nullptr) == streams.end();
    constexpr uint32_t kRows = 64;
    const uint32_t word0 = SUBSCRIBE_VALID_BIT | ((1u << n) - 1u);
    for (uint32_t row = 0; row < kRows && ok; ++row) {
        SInstTableType r;
        memset(&r, 0, sizeof r);
        snprintf(r.inst_id, sizeof r.inst_id, "bench%02u", row);
        r.last_price = 7000000;
        r.price_tick = 1000;
        r.config = word0;
        uint32_t words[64];
        memcpy(words, &r, sizeof words);
        for (uint32_t k = 0; k < 64 && ok; ++k) {
            ok = host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeData, words[k]) &&
                 host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeAddr, ContractWordAddr(row, k));
        }
    }
    ok = ok && host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeData, 1) &&
         host.Write(CONTRACT_TABLE_REGS[SHFE_2PS].writeAddr, INST_TABLE_DONE) &&
         host.Write(SHFE_2PS_IP_A, 0xEF032A47u) && host.Write(SHFE_2PS_PORT_A, 21000) &&
         host.Write(SHFE_INST_CNT, kRows);
    if (!ok) {
        fprintf(stderr, "vexo-card-sim: cannot set the card up for the capacity run\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    std::unique_ptr<BenchConsumer[]> counts(new BenchConsumer[static_cast<size_t>(n)]);
    std::vector<std::thread> consumers;
    for (int ch = 0; ch < n; ++ch) {
        consumers.emplace_back([&, ch] {
            PinTo(cpuFor(ch + 1));
            while (!stop.load(std::memory_order_relaxed)) {
                enyx_hw_a2c_stream_poll_once(streams[static_cast<size_t>(ch)], CountQuote, &counts[ch]);
            }
        });
    }
    host.Write(LOGICAL_START_2PS, 1);
    // What the run has come to at one time; the figures are differences of two.
    struct Reading {
        uint64_t got = 0, shortfall = 0, lost = 0;  // over every channel
        int64_t busy = 0, wait = 0;                 // the card's thread, from /proc
        uint64_t work = 0, messages = 0;            // the card's steps that produced
    };
    const auto read = [&] {
        Reading r;
        for (int ch = 0; ch < n; ++ch) {
            r.got += counts[ch].quotes.load(std::memory_order_relaxed);
            r.shortfall += daemon->Shortfall(ch);
            r.lost += daemon->Dropped(ch);
        }
        r.busy = CardThreadNs(&r.wait);
        r.work = daemon->WorkNs();
        r.messages = daemon->WorkMessages();
        return r;
    };
    const timespec warm = {0, 300 * 1000 * 1000};
    nanosleep(&warm, nullptr);
    const Reading r0 = read();
    const int64_t start = vexosim::MonotonicNowNs();
    const int64_t span = static_cast<int64_t>(o.bench_seconds * 1e9);
    const timespec measure = {static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
    nanosleep(&measure, nullptr);
    const Reading r1 = read();
    const double seconds = static_cast<double>(vexosim::MonotonicNowNs() - start) / 1e9;
    if (r1.messages > r0.messages) {
        printf(
            "card thread: %.0f ns per message in the steps that produced (%.0f%% of the time), on a "
            "processor %.0f%% of the time, waiting for one %.0f%%\n",
            static_cast<double>(r1.work - r0.work) / static_cast<double>(r1.messages - r0.messages),
            static_cast<double>(r1.work - r0.work) / 1e7 / seconds,
            r0.busy >= 0 && r1.busy >= r0.busy ? static_cast<double>(r1.busy - r0.busy) / 1e7 / seconds
                                               : -1.0,
            r0.busy >= 0 && r1.wait >= r0.wait ? static_cast<double>(r1.wait - r0.wait) / 1e7 / seconds
                                               : -1.0);
    }
    host.Write(LOGICAL_START_2PS, 0);
    stop = true;
    for (std::thread& t : consumers) t.join();
    streams.clear();
    daemon->Stop();
    printf("serve channels=%d rate=%.0f delivered=%.0f shortfall=%llu lost=%llu\n", n, o.rate,
           static_cast<double>(r1.got - r0.got) / n / seconds,
           static_cast<unsigned long long>(r1.shortfall - r0.shortfall),
           static_cast<unsigned long long>(r1.lost - r0.lost));
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            vexotools::PrintVersion("vexo-card-sim");
            return 0;
        }
    }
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
        case Parsed::Pcap:
            return WritePcapMode(o);
        case Parsed::Bench:
            return BenchMode(o);
        case Parsed::Serve:
            break;
    }
    return ServeMode(o);
}
