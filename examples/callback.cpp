// Sample application, callback mode: the library calls OnMarketData for each
// quote, inside the receive call, on our thread. Uses only the public headers
// and libVexoShfeMdApi.so.
//
//   example_callback <config.ini> [--count N]
//
// Ends on Ctrl-C (the library turns SIGINT and SIGTERM into the end of the
// receive loop), after N quotes, or when a bring-up fails.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VexoShfeMdApi.h"
#include "VexoShfeMdStruct.h"

namespace {

class QuotePrinter : public CVexoShfeMdSpi {
  public:
    QuotePrinter(CVexoShfeMdApi& api, unsigned long long count) : m_api(api), m_count(count) {}

    // The record points into the library's receive buffer: read it here, keep
    // no pointer to it.
    void OnMarketData(const VexoShfeMdType& md) override {
        char instId[sizeof md.inst_id + 1];
        memcpy(instId, md.inst_id, sizeof md.inst_id);
        instId[sizeof md.inst_id] = '\0';
        printf("%-16s no=%u time=%u.%03u last=%d vol=%u bid1=%d x %u ask1=%d x %u oi=%" PRId64 "\n", instId,
               md.inst_no, md.update_time, md.update_milli_sec, md.last_px, md.volume, md.bid1_px,
               md.bid1_vol, md.ask1_px, md.ask1_vol, md.open_interest);
        // VexoStop may be called from here: the next receive call ends the loop.
        ++m_received;
        if (m_count != 0 && m_received >= m_count) m_api.VexoStop();
    }

    unsigned long long Received() const { return m_received; }

  private:
    CVexoShfeMdApi& m_api;
    unsigned long long m_count;
    unsigned long long m_received = 0;
};

void Usage(const char* program) { fprintf(stderr, "usage: %s <config.ini> [--count N]\n", program); }

}  // namespace

int main(int argc, char** argv) {
    const char* config = nullptr;
    unsigned long long count = 0;  // 0: no limit
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = strtoull(argv[++i], nullptr, 10);
        } else if (config == nullptr && argv[i][0] != '-') {
            config = argv[i];
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    if (config == nullptr) {
        Usage(argv[0]);
        return 2;
    }

    CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
    // A null address means memory ran out; read through a volatile so that the
    // test survives the optimiser, which assumes references are never null.
    CVexoShfeMdApi* volatile lpApi = &api;
    if (lpApi == nullptr) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    QuotePrinter printer(api, count);
    // Starts and then receives on this thread until a stop, an exit signal or
    // a failed bring-up; -1 when the start itself failed.
    const int32_t nRet = api.VexoRecvStart(printer, config);
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    if (nRet != 0) {
        fprintf(stderr, "start failed, see the log\n");
        return 1;
    }
    printf("received %llu quotes\n", printer.Received());
    return 0;
}
