// libFuzzer entry for the simulator's pcap readers; the harness is in PcapFuzz.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/PcapFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* why = vexofuzz::RunPcapInput(data, size)) {
        fprintf(stderr, "pcap_fuzz: %s\n", why);
        abort();
    }
    return 0;
}
