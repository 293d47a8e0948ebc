// libFuzzer entry for the MDQP decoder; the harness is in MdqpFuzz.h.
#include <cstdlib>

#include "fuzz/MdqpFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vexofuzz::RunMdqpInput(data, size)) abort();
    return 0;
}
