// Sample application, buffer-fetch mode: each receive call copies one quote
// into a record of ours. Uses only the public headers and libVexoShfeMdApi.so.
//
//   example_buffer_fetch <config.ini> [--count N]
//
// Ends on Ctrl-C (the library turns SIGINT and SIGTERM into a -1 from the
// receive call), after N quotes, or when the receive call reports -1.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VexoShfeMdApi.h"
#include "VexoShfeMdStruct.h"

namespace {

void Usage(const char* program) { fprintf(stderr, "usage: %s <config.ini> [--count N]\n", program); }

void PrintQuote(const VexoShfeMdType& md) {
    char instId[sizeof md.inst_id + 1];
    memcpy(instId, md.inst_id, sizeof md.inst_id);
    instId[sizeof md.inst_id] = '\0';
    // Prices are the card's integers in hundredths of the exchange's unit.
    printf("%-16s no=%u time=%u.%03u last=%d vol=%u bid1=%d x %u ask1=%d x %u oi=%" PRId64 "\n", instId,
           md.inst_no, md.update_time, md.update_milli_sec, md.last_px, md.volume, md.bid1_px, md.bid1_vol,
           md.ask1_px, md.ask1_vol, md.open_interest);
}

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
    if (api.VexoStart(config) != 0) {
        fprintf(stderr, "start failed, see the log\n");
        CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
        return 1;
    }

    // The record stays ours; the library copies each quote into it.
    VexoShfeMdType md;
    memset(&md, 0, sizeof md);
    unsigned long long received = 0;
    for (;;) {
        const int32_t nRet = api.VexoRecv(md);
        if (nRet < 0) break;      // stopped, exit signal or failed bring-up
        if (nRet == 0) continue;  // nothing this poll: spin, the thread is ours
        PrintQuote(md);
        ++received;
        if (count != 0 && received >= count) break;
    }
    api.VexoStop();
    CVexoShfeMdApi::DestroyVexoShfeMdApi(api);
    printf("received %llu quotes\n", received);
    return 0;
}
