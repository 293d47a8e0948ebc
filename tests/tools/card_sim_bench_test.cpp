// vexo-card-sim's capacity run as bench/run uses it: one summary line a
// script can read, with the quotes each channel got, what the card fell
// behind on and what full rings lost; its settings are checked first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tools/ToolRun.h"

namespace {

const std::string kCardSim = VEXO_BINARY_DIR "/vexo-card-sim";

// The tool is given its own simulator namespace through the environment, and the caller's setting
// goes back afterwards.
class CardSimBenchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kCardSim.c_str(), X_OK) != 0) GTEST_SKIP() << "build the vexo-card-sim target first";
        // A card of this test's own: other checkouts run the same test.
        const char* ns = getenv("VEXO_SIM_NAMESPACE");
        // Copied before the setenv below, which may change or free the string getenv pointed to.
        if (ns != nullptr) m_namespace = ns;
        m_hadNamespace = ns != nullptr;
        // With a namespace of "ci" and process id 4711 the variable becomes "ci_simbench4711", so
        // two runs at once differ by their process ids.
        setenv("VEXO_SIM_NAMESPACE", (m_namespace + "_simbench" + std::to_string(getpid())).c_str(), 1);
    }
    void TearDown() override {
        if (m_hadNamespace) {
            // An unset variable and an empty one are different to getenv, hence the two ways back.
            setenv("VEXO_SIM_NAMESPACE", m_namespace.c_str(), 1);
        } else {
            unsetenv("VEXO_SIM_NAMESPACE");
        }
    }
    vexotest::TempDir m_dir;
    std::string m_namespace;
    bool m_hadNamespace = false;
};

TEST_F(CardSimBenchTest, CapacityRunEndsWithTheServeLine) {
    const vexotest::ToolResult r = vexotest::RunTool(
        {kCardSim, "--card", "6", "--bench-channels", "2", "--rate", "20000", "--bench-seconds", "0.3"},
        m_dir.path(), 60);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(0, r.exitCode) << r.err;
    const size_t at = r.out.find("serve channels=2 rate=20000 delivered=");
    ASSERT_NE(std::string::npos, at) << r.out;
    std::istringstream line(r.out.substr(at));
    std::string word;
    double delivered = -1;
    // The start values of -1 fail the checks below, so a field absent from the line is noticed.
    long long shortfall = -1, lost = -1;
    while (line >> word) {
        // The offsets skip the field's name: "delivered=" and "shortfall=" are ten characters
        // long, "lost=" is five.
        if (word.rfind("delivered=", 0) == 0) delivered = std::stod(word.substr(10));
        if (word.rfind("shortfall=", 0) == 0) shortfall = std::stoll(word.substr(10));
        if (word.rfind("lost=", 0) == 0) lost = std::stoll(word.substr(5));
    }
    EXPECT_GT(delivered, 0) << r.out;
    // Unlike the quotes delivered, these two may be 0: their amount depends on how well the
    // machine keeps up, so the test asks just that they are reported.
    EXPECT_GE(shortfall, 0) << r.out;
    EXPECT_GE(lost, 0) << r.out;
}

TEST_F(CardSimBenchTest, RefusesSettingsOutOfRange) {
    const struct Case {
        const char* option;
        const char* value;
    } cases[] = {{"--bench-channels", "0"},
                 {"--bench-channels", "17"},
                 {"--bench-seconds", "0.01"},
                 {"--bench-seconds", "x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        const vexotest::ToolResult r = vexotest::RunTool({kCardSim, c.option, c.value}, m_dir.path(), 30);
        EXPECT_EQ(2, r.exitCode);
        // The message must name the option, so that a refusal for another reason does not pass.
        EXPECT_NE(std::string::npos, r.err.find(c.option)) << r.err;
    }
}

}  // namespace
