// libFuzzer entry for the simulator's static-information CSV loader; the harness is in StaticInfoCsvFuzz.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/StaticInfoCsvFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* why = vexofuzz::RunStaticInfoCsvInput(data, size)) {
        fprintf(stderr, "static_info_csv_fuzz: %s\n", why);
        abort();
    }
    return 0;
}
