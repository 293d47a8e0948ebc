// libFuzzer entry for the INI reader and the configuration; the harness is in IniConfigFuzz.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/IniConfigFuzz.h"

// The library's log also goes to stdout, and the loss events raise its mask
// for a register dump: both are sent nowhere, so a long run fills no disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    std::string nowhere = "/dev/null";
    CCommonLog::GetInstance().SetLogPath(nowhere);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* why = vexofuzz::RunIniConfigInput(data, size)) {
        fprintf(stderr, "ini_config_fuzz: %s\n", why);
        abort();
    }
    return 0;
}
