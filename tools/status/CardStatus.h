// vexo-card-status's model: what it reads of a card (registers a read cannot
// disturb) and of the channels' counters pages, the view made of two such
// samples, and the renderings of that view (text, one line, JSON).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "platform/enyx_hw.h"
#include "public/counters/CounterPage.h"

namespace vexostatus {

extern const char* const kFeedNames[FEED_COUNT];  // EMDQPDataType order

// One reading of the card and the pages, at one time.
struct Sample {
    int64_t monoNs = 0;
    int64_t wallNs = 0;
    bool reachable = false;
    std::string reason;  // why not, when not reachable
    uint32_t compileVer = 0;
    uint32_t compileDate = 0;
    uint32_t hwVersion = 0;
    uint32_t verdict = 0;
    uint32_t memory = 0;  // HBM2_STATUS
    uint32_t fibre = 0;
    uint32_t dma = 0;
    uint32_t configCrc = 0;
    uint32_t shfeInstruments = 0;
    uint32_t ineInstruments = 0;
    uint32_t events = 0;
    uint32_t packets[FEED_COUNT] = {};
    uint32_t lastUpdate[FEED_COUNT] = {};  // wall seconds
    std::vector<vexo::CounterPageView> pages;
    // A simulated card's own figures per channel ring, where the hardware
    // access library is the simulator's (a real card has none): channels
    // with anything to say only.
    struct SimChannel {
        int channel = 0;
        uint64_t sent = 0;       // messages handed to the host
        uint64_t lost = 0;       // lost to a full ring
        uint64_t shortfall = 0;  // due at the paced rate, never produced
    };
    bool simulated = false;
    std::vector<SimChannel> sim;
};

// The card, opened through the hardware access library as a channel opens
// it, for reads only.
class CardReader {
  public:
    // False with `reason` when the card cannot be opened, or when the only
    // card there is a simulated one private to this process (no daemon
    // serves the index), which no other process can see.
    bool Open(int card, std::string& reason);
    // Reads every register of the view; false (sample.reason) when a read fails.
    bool Read(Sample& sample) const;
    const std::string& Hosting() const { return m_hosting; }

  private:
    bool m_open = false;
    std::string m_hosting;
    enyx_hw_accelerator* m_acc = nullptr;
};

// What --config adds: the file, its fingerprint by the library's own code,
// the feeds it enables (managing channel), and where its pages go.
struct ConfigInfo {
    bool given = false;
    std::string path;
    bool loaded = false;
    std::string error;
    uint32_t fingerprint = 0;
    bool managing = false;
    bool enabled[FEED_COUNT] = {};
    std::string countersPath;
};
// Reads the file with the library's reader and rules; nothing is logged.
ConfigInfo LoadConfig(const std::string& path);

struct ChannelView {
    vexo::CounterPageView page;
    double receivedPerS = 0;
    double deliveredPerS = 0;
    double dropsPerS = 0;
};

struct FeedView {
    bool enabledKnown = false;
    bool enabled = false;
    uint32_t packets = 0;
    double packetsPerS = 0;
    uint32_t lastUpdate = 0;
    double ageS = -1;  // -1: never updated
    bool silent = false;
};

struct View {
    int card = 0;
    std::string hosting;
    double intervalS = 0;
    Sample now;
    FeedView feeds[FEED_COUNT];
    double eventsPerS = 0;
    std::vector<ChannelView> channels;
    ConfigInfo config;
    std::vector<std::string> problems;
    // 0 healthy, 1 the card reports a problem, 2 the card cannot be opened.
    int Status() const { return !now.reachable ? 2 : problems.empty() ? 0 : 1; }
};

// The view from two samples `interval` apart (before may equal now: no rates).
View MakeView(int card, const std::string& hosting, const Sample& before, const Sample& now,
              const ConfigInfo& config);

// Rates of the last minute, per feed, for the terminal's sparklines.
class History {
  public:
    void Add(const View& view);
    std::string Sparkline(int feed) const;

  private:
    std::deque<double> m_rates[FEED_COUNT];
    size_t m_keep = 60;

  public:
    void KeepSeconds(double seconds, double interval);
};

std::string RenderText(const View& view, const History* history);
std::string RenderLine(const View& view);
std::string RenderJson(const View& view);

}  // namespace vexostatus
