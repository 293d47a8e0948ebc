// Sample application in the shape of the standard futures market-data API:
// an SPI derived from CVexoDepthMdSpi, an API object from the factory,
// subscriptions by instrument id once the front is connected, depth quotes
// on the API's thread. Uses only VexoDepthMdApi.h and libVexoDepthMdApi.so.
//
//   example_depth_api <config.ini> [--cpu N] [--count N] <instrument id>...
//
// Ends after N quotes (0: no limit), on Ctrl-C, or when the channel stops.
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VexoDepthMdApi.h"

namespace {

// A price the feed did not fill prints as "-".
void PrintPrice(const char* name, double price) {
    if (price == DBL_MAX) {
        printf(" %s=-", name);
    } else {
        printf(" %s=%.2f", name, price);
    }
}

class CMdHandler : public CVexoDepthMdSpi {
  public:
    CMdHandler(CVexoDepthMdApi* api, std::vector<char*> ids, unsigned long long count)
        : m_api(api), m_ids(std::move(ids)), m_count(count) {}

    void OnFrontConnected() override {
        printf("front connected, trading day %s\n", m_api->GetTradingDay());
        if (!m_ids.empty()) m_api->SubscribeMarketData(m_ids.data(), static_cast<int>(m_ids.size()));
        fflush(stdout);
    }

    void OnFrontDisconnected(int nReason) override {
        printf("front disconnected, reason %d\n", nReason);
        fflush(stdout);
        m_ended.store(true);
    }

    void OnRspSubMarketData(VexoDepthSpecificInstrumentField* pSpecificInstrument,
                            VexoDepthRspInfoField* pRspInfo, int, bool) override {
        printf("subscribe %s: %d %s\n", pSpecificInstrument->instrument_id, pRspInfo->error_id,
               pRspInfo->error_msg);
        fflush(stdout);
    }

    // The field is valid during this call only: copy what is kept.
    void OnRtnDepthMarketData(VexoDepthMarketDataField* md) override {
        printf("%s %s %s.%03d %s", md->trading_day, md->update_time, md->exchange_id, md->update_millisec,
               md->instrument_id);
        PrintPrice("last", md->last_price);
        printf(" vol=%d", md->volume);
        PrintPrice("bid1", md->bid_price[0]);
        printf(" x %d", md->bid_volume[0]);
        PrintPrice("ask1", md->ask_price[0]);
        printf(" x %d", md->ask_volume[0]);
        PrintPrice("upper", md->upper_limit_price);
        PrintPrice("lower", md->lower_limit_price);
        printf(" oi=%.0f\n", md->open_interest);
        if (m_count != 0 && ++m_received >= m_count) {
            fflush(stdout);
            m_ended.store(true);
        }
    }

    bool Ended() const { return m_ended.load(); }

  private:
    CVexoDepthMdApi* m_api;
    std::vector<char*> m_ids;
    unsigned long long m_count;
    unsigned long long m_received = 0;
    std::atomic<bool> m_ended{false};
};

void Usage(const char* program) {
    fprintf(stderr, "usage: %s <config.ini> [--cpu N] [--count N] <instrument id>...\n", program);
}

}  // namespace

int main(int argc, char** argv) {
    const char* config = nullptr;
    int cpu = -1;
    unsigned long long count = 0;
    std::vector<char*> ids;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) {
            cpu = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = strtoull(argv[++i], nullptr, 10);
        } else if (argv[i][0] == '-') {
            Usage(argv[0]);
            return 2;
        } else if (config == nullptr) {
            config = argv[i];
        } else {
            ids.push_back(argv[i]);
        }
    }
    if (config == nullptr) {
        Usage(argv[0]);
        return 2;
    }

    CVexoDepthMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();
    if (api == nullptr) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    CMdHandler handler(api, ids, count);
    api->RegisterSpi(&handler);
    if (api->Init(config, cpu) != 0) {
        fprintf(stderr, "Init failed\n");
        api->Release();
        return 1;
    }
    // The quotes arrive on the API's thread; this one only waits for the end.
    while (!handler.Ended()) usleep(10000);
    api->Release();
    return 0;
}
