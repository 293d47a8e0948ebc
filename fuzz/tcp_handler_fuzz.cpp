// libFuzzer entry for the snapshot TCP handler; the harness is in TcpHandlerFuzz.h.
#include <cstdlib>

#include "fuzz/TcpHandlerFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vexofuzz::RunTcpHandlerInput(data, size)) abort();  // the two cuts of one stream disagree
    return 0;
}
