// The shared library exports the factory and the destroy function by name,
// and nothing else: every other operation is reached through the virtual table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const char kLibrary[] = VEXO_BINARY_DIR "/libVexoShfeMdApi.so";

// Runs a command and returns what it wrote on standard output.
bool RunCommand(const std::string& command, std::string& output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    return pclose(pipe) == 0;
}

// Demangled names of the library's defined dynamic symbols.
std::set<std::string> DefinedDynamicSymbols() {
    std::string out;
    EXPECT_TRUE(RunCommand(std::string("nm -D --defined-only -C '") + kLibrary + "'", out)) << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>"; the name may contain blanks once demangled.
        const size_t first = line.find(' ');
        if (first == std::string::npos || first + 3 > line.size()) continue;
        names.insert(line.substr(first + 3));
    }
    return names;
}

TEST(ExportTest, SharedLibraryExportsOnlyFactoryAndDestroy) {
    struct stat st;
    ASSERT_EQ(stat(kLibrary, &st), 0) << kLibrary << " has not been built";
    const std::set<std::string> expected = {
        "CVexoShfeMdApi::CreateVexoShfeMdApi()",
        "CVexoShfeMdApi::DestroyVexoShfeMdApi(CVexoShfeMdApi&)",
    };
    EXPECT_EQ(DefinedDynamicSymbols(), expected);
}

TEST(ExportTest, ExportedSymbolsAreFunctions) {
    std::string out;
    ASSERT_TRUE(RunCommand(std::string("nm -D --defined-only '") + kLibrary + "' | c++filt", out));
    std::istringstream lines(out);
    std::string address, type, name;
    int functions = 0;
    while (lines >> address >> type) {
        std::getline(lines, name);
        SCOPED_TRACE(name);
        EXPECT_EQ(type, "T");
        ++functions;
    }
    EXPECT_EQ(functions, 2);
}

}  // namespace
