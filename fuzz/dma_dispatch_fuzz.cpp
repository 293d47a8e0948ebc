// libFuzzer entry for the receive path's DMA dispatch; the harness is in DmaDispatchFuzz.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/DmaDispatchFuzz.h"

// The library's log also goes to stdout, and the loss events raise its mask
// for a register dump: both are sent nowhere, so a long run fills no disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    std::string nowhere = "/dev/null";
    CCommonLog::GetInstance().SetLogPath(nowhere);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* why = vexofuzz::RunDmaDispatchInput(data, size)) {
        fprintf(stderr, "dma_dispatch_fuzz: %s\n", why);
        abort();
    }
    return 0;
}
