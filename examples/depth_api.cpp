// Sample application written for the standard futures market-data API and
// ported to the depth-quote adapter. The port changed only the block marked
// "port": the include and the type aliases for the class and struct names,
// and the factory call in main. Everything else is the usual shape of such a program:
// register the front, Init, log in from OnFrontConnected, subscribe from
// OnRspUserLogin, print from OnRtnDepthMarketData.
//
//   example_depth_api <front> [--count N] <instrument id>...
//
// The front of a local card is the channel's configuration file. Ends after
// N quotes (0: no limit), on Ctrl-C, or when the channel stops.
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ---- port -------------------------------------------------------------------
#include "VexoDepthMdApi.h"
using CMdApi = CVexoDepthMdApi;
using CMdSpi = CVexoDepthMdSpi;
using CDepthMarketDataField = VexoDepthMarketDataField;
using CSpecificInstrumentField = VexoDepthSpecificInstrumentField;
using CRspInfoField = VexoDepthRspInfoField;
using CReqUserLoginField = VexoDepthReqUserLoginField;
using CRspUserLoginField = VexoDepthRspUserLoginField;
// ---- end of port ------------------------------------------------------------

namespace {

// A price the feed did not fill prints as "-".
void PrintPrice(const char* name, double price) {
    if (price == DBL_MAX) {
        printf(" %s=-", name);
    } else {
        printf(" %s=%.2f", name, price);
    }
}

class CMdHandler : public CMdSpi {
  public:
    CMdHandler(CMdApi* api, std::vector<char*> ids, unsigned long long count)
        : m_api(api), m_ids(std::move(ids)), m_count(count) {}

    void OnFrontConnected() override {
        printf("front connected\n");
        CReqUserLoginField req;
        memset(&req, 0, sizeof req);
        strcpy(req.BrokerID, "9999");
        strcpy(req.UserID, "demo");
        if (m_api->ReqUserLogin(&req, ++m_requestId) != 0) printf("login request failed\n");
        fflush(stdout);
    }

    void OnFrontDisconnected(int nReason) override {
        printf("front disconnected, reason %d\n", nReason);
        fflush(stdout);
        m_ended.store(true);
    }

    void OnRspUserLogin(CRspUserLoginField* pRspUserLogin, CRspInfoField* pRspInfo, int nRequestID,
                        bool) override {
        if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
            printf("login %d failed: %d %s\n", nRequestID, pRspInfo->ErrorID, pRspInfo->ErrorMsg);
        } else {
            printf("logged in, trading day %s\n", pRspUserLogin->TradingDay);
            if (!m_ids.empty()) m_api->SubscribeMarketData(m_ids.data(), static_cast<int>(m_ids.size()));
        }
        fflush(stdout);
    }

    void OnRspError(CRspInfoField* pRspInfo, int nRequestID, bool) override {
        printf("request %d: error %d %s\n", nRequestID, pRspInfo->ErrorID, pRspInfo->ErrorMsg);
        fflush(stdout);
    }

    void OnRspSubMarketData(CSpecificInstrumentField* pSpecificInstrument, CRspInfoField* pRspInfo, int,
                            bool) override {
        printf("subscribe %s: %d %s\n", pSpecificInstrument->InstrumentID, pRspInfo->ErrorID,
               pRspInfo->ErrorMsg);
        fflush(stdout);
    }

    // The field is valid during this call only: copy what is kept.
    void OnRtnDepthMarketData(CDepthMarketDataField* md) override {
        printf("%s %s.%03d %s %s", md->TradingDay, md->UpdateTime, md->UpdateMillisec, md->ExchangeID,
               md->InstrumentID);
        PrintPrice("last", md->LastPrice);
        printf(" vol=%d", md->Volume);
        PrintPrice("bid1", md->BidPrice1);
        printf(" x %d", md->BidVolume1);
        PrintPrice("ask1", md->AskPrice1);
        printf(" x %d", md->AskVolume1);
        PrintPrice("upper", md->UpperLimitPrice);
        PrintPrice("lower", md->LowerLimitPrice);
        printf(" oi=%.0f\n", md->OpenInterest);
        if (m_count != 0 && ++m_received >= m_count) {
            fflush(stdout);
            m_ended.store(true);
        }
    }

    bool Ended() const { return m_ended.load(); }

  private:
    CMdApi* m_api;
    std::vector<char*> m_ids;
    unsigned long long m_count;
    unsigned long long m_received = 0;
    int m_requestId = 0;
    std::atomic<bool> m_ended{false};
};

void Usage(const char* program) {
    fprintf(stderr, "usage: %s <front> [--count N] <instrument id>...\n", program);
}

}  // namespace

int main(int argc, char** argv) {
    char* front = nullptr;
    unsigned long long count = 0;
    std::vector<char*> ids;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = strtoull(argv[++i], nullptr, 10);
        } else if (argv[i][0] == '-') {
            Usage(argv[0]);
            return 2;
        } else if (front == nullptr) {
            front = argv[i];
        } else {
            ids.push_back(argv[i]);
        }
    }
    if (front == nullptr) {
        Usage(argv[0]);
        return 2;
    }

    CMdApi* api = CVexoDepthMdApi::CreateVexoDepthMdApi();  // port: the factory call
    if (api == nullptr) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    printf("%s\n", CMdApi::GetApiVersion());
    CMdHandler handler(api, ids, count);
    api->RegisterSpi(&handler);
    api->RegisterFront(front);
    api->Init();
    // The quotes arrive on the API's thread; this one only waits for the end.
    while (!handler.Ended()) usleep(10000);
    api->Release();
    return 0;
}
