// Every committed regression input and seed of the fuzz harnesses for the
// configuration file, the static-information CSV, the pcap readers and the
// DMA dispatch, through the harnesses themselves: a fault a fuzzer once
// found stays found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/DmaDispatchFuzz.h"
#include "fuzz/IniConfigFuzz.h"
#include "fuzz/PcapFuzz.h"
#include "fuzz/StaticInfoCsvFuzz.h"
#include "support/TestSupport.h"

namespace {

using Harness = const char* (*)(const uint8_t*, size_t);

struct HarnessCase {
    const char* name;
    Harness run;
};

const HarnessCase kHarnesses[] = {
    {"ini_config_fuzz", &vexofuzz::RunIniConfigInput},
    {"static_info_csv_fuzz", &vexofuzz::RunStaticInfoCsvInput},
    {"pcap_fuzz", &vexofuzz::RunPcapInput},
    {"dma_dispatch_fuzz", &vexofuzz::RunDmaDispatchInput},
};

TEST(FuzzReplayTest, ReplaysEveryRegressionInputAndSeedOfEachHarness) {
    // The dispatch's loss events dump registers into the log: keep it here.
    vexotest::LogCapture log(0);
    for (const HarnessCase& h : kHarnesses) {
        int replayed = 0;
        for (const char* dir : {"regressions", "corpus"}) {
            const std::string path = std::string(VEXO_SOURCE_DIR) + "/fuzz/" + dir + "/" + h.name;
            for (const std::string& name : vexotest::ListDir(path)) {
                SCOPED_TRACE(path + "/" + name);
                const std::string text = vexotest::ReadTextFile(path + "/" + name);
                const std::vector<uint8_t> bytes(text.begin(), text.end());
                const char* why = h.run(bytes.data(), bytes.size());
                EXPECT_EQ(nullptr, why) << (why != nullptr ? why : "");
                ++replayed;
            }
        }
        EXPECT_GT(replayed, 0) << h.name << " has neither seeds nor regressions";
    }
}

}  // namespace
