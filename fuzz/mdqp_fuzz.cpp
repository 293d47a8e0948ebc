// libFuzzer entry for the MDQP decoder; the harness is in MdqpFuzz.h.
#include "fuzz/MdqpFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vexofuzz::RunMdqpInput(data, size);
    return 0;
}
