// Every test program works in a directory of its own, made before its first
// test and removed after its last: what the library writes to the current
// directory (its log when no log_path is set, the DMA captures) never lands
// in the build tree that ctest runs the programs in. Linked into every test
// program as an object of its own, so that nothing has to refer to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class RunDirectory : public ::testing::Environment {
  public:
    void SetUp() override {
        // The child of a death test runs where its parent started and ends
        // with _exit: it would never remove a directory of its own.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        char started[PATH_MAX];
        if (getcwd(started, sizeof started) == nullptr) return;
        // Named by the program, so that one left behind (a killed run) says whose it is.
        std::string name = std::string("/tmp/vexo_run_") + program_invocation_short_name + "_XXXXXX";
        char* const made = &name[0];
        if (mkdtemp(made) == nullptr) {
            perror("test run directory");
            return;
        }
        if (chdir(made) != 0) {
            perror("test run directory");
            rmdir(made);
            return;
        }
        m_started = started;
        m_dir = made;
    }
    void TearDown() override {
        if (m_dir.empty()) return;
        if (chdir(m_started.c_str()) != 0) perror(m_started.c_str());
        // A process a test started may still be ending in the directory and
        // write into it meanwhile: try again for a while.
        const std::string remove = "rm -rf '" + m_dir + "'";
        for (int attempt = 0; attempt < 20; ++attempt) {
            (void)!system(remove.c_str());
            if (access(m_dir.c_str(), F_OK) != 0) return;
            usleep(100000);
        }
        fprintf(stderr, "test run directory %s could not be removed\n", m_dir.c_str());
    }

  private:
    std::string m_started;
    std::string m_dir;
};

::testing::Environment* const g_runDirectory = ::testing::AddGlobalTestEnvironment(new RunDirectory);

}  // namespace
