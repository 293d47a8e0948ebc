/*
 * Writes small configuration files with exact bytes, has a CIniReader load them, and compares what
 * its typed lookups return. The fixture gives a test its own temporary directory, and WriteFile
 * records the paths so that TearDown can remove them. Line rules and number conversions are tables
 * run through one loop; the rest follow what a reader holds after a second load, whether that load
 * succeeds or is refused. A lookup has no separate result for "not found", so the tests pass
 * defaults that no stored value equals.
 */
#include "public/config/IniReader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Given as the default, this tells a missing key from an empty one: "k=" reads back as "", while a
// lookup that finds nothing reads back as "<absent>".
const char kAbsent[] = "<absent>";

class IniReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/ini_reader_test.XXXXXX";
        // mkdtemp writes the chosen name into the array, hence a local writable copy. If it fails,
        // SetUp returns here with m_dir still empty, which TearDown checks.
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        m_dir = dirTemplate;
    }

    void TearDown() override {
        // The files go first because rmdir removes nothing but an empty directory.
        for (const std::string& path : m_files) {
            unlink(path.c_str());
        }
        if (!m_dir.empty()) {
            rmdir(m_dir.c_str());
        }
    }

    std::string WriteFile(const std::string& content) {
        // The number of files written so far makes the name unique: config0.ini, then config1.ini.
        // A test that loads twice thus reads two different paths.
        const std::string path = m_dir + "/config" + std::to_string(m_files.size()) + ".ini";
        // Binary mode and an explicit size put the bytes on disk as given, including NUL bytes and
        // lone CRs, which several cases depend on.
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            EXPECT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
            fclose(file);
        }
        m_files.push_back(path);
        return path;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
};

struct Lookup {
    const char* section;
    const char* key;
    std::optional<std::string> value;  // nullopt: the default comes back
};

// One whole file and the lookups made on it. A case often asks for the same key in two sections,
// to show where the key went as well as where it did not.
struct LineCase {
    const char* name;
    std::string content;
    std::vector<Lookup> lookups;
};

// The cases fix how a line is classified. With "[a]\nk = [x]\nafter = 1\n" the brackets win over
// the equals sign: the second line opens section x, so k exists nowhere and after is found in x,
// not in a.
TEST_F(IniReaderTest, AppliesLineRules) {
    const std::vector<LineCase> cases = {
        {"KeyWithSpacesAndTrailingComment",
         "[config]\n log_level = 8 # verbose\n",
         {{"config", "log_level", "8"}}},
        {"HeaderWithLeadingSpaces", "   [config]\nk=v\n", {{"config", "k", "v"}}},
        {"BracketsInValueMakeAHeader",
         "[a]\nk = [x]\nafter = 1\n",
         {{"a", "k", std::nullopt}, {"x", "after", "1"}, {"a", "after", std::nullopt}}},
        {"BracketsInTrailingCommentMakeAHeader",
         "[a]\nk = v # see [x]\nafter = 1\n",
         {{"a", "k", std::nullopt}, {"x", "after", "1"}}},
        {"HashAtLineStartIsAComment", "[a]\n#k=v\n", {{"a", "#k", std::nullopt}, {"a", "k", std::nullopt}}},
        {"HashAfterBlanksLeavesNoEquals",
         "[a]\n  # k=v\n",
         {{"a", "# k", std::nullopt}, {"a", "k", std::nullopt}}},
        {"SemicolonIsPartOfTheKey", "[a]\n;k=v\n", {{"a", ";k", "v"}, {"a", "k", std::nullopt}}},
        {"EmptyValueIsPresent", "[a]\nk=\n", {{"a", "k", ""}}},
        {"BlankValueIsPresentAndEmpty", "[a]\nk = \t \n", {{"a", "k", ""}}},
        {"LeadingEqualsHasNoKey", "[a]\n=v\n", {{"a", "", std::nullopt}}},
        {"SecondEqualsBelongsToValue", "[a]\nk = x=y\n", {{"a", "k", "x=y"}}},
        {"LaterDuplicateKeyWins", "[a]\nk=1\nk=2\n", {{"a", "k", "2"}}},
        {"KeysBeforeFirstHeaderGoToEmptySection",
         "k=v\n[a]\nj=w\n",
         {{"", "k", "v"}, {"a", "k", std::nullopt}}},
        {"CrLfLineEndsAreTrimmed", "[a]\r\nk = v \r\n", {{"a", "k", "v"}}},
        // An editor's CR-only file read as one line would lose every key.
        {"LoneCrEndsALine", "[a]\rk = v\rj = w", {{"a", "k", "v"}, {"a", "j", "w"}}},
        {"MixedLineEnds",
         "[a]\r\nk = v\rj = w\nl = x\n\r\n",
         {{"a", "k", "v"}, {"a", "j", "w"}, {"a", "l", "x"}}},
        {"Utf8ByteOrderMarkIsDropped", "\xEF\xBB\xBFk = v\n[a]\n", {{"", "k", "v"}}},
        {"EightBitCommentsStayText", "[a]\n# \xC9\xCF\xBA\xA3\nk = v\n", {{"a", "k", "v"}}},
        {"LastLineNeedsNoNewline", "[a]\nk=v", {{"a", "k", "v"}}},
        {"NamesAreCaseSensitive",
         "[Config]\nKey=v\n",
         {{"config", "Key", std::nullopt}, {"Config", "key", std::nullopt}}},
        {"TabsAndInnerSpaces", "[a]\n\tmy key\t=\tsome value\t\n", {{"a", "my key", "some value"}}},
        {"LineWithoutEqualsIsSkipped",
         "[a]\nnoequals\nk=v\n",
         {{"a", "noequals", std::nullopt}, {"a", "k", "v"}}},
        {"OpenBracketWithoutCloseIsSkipped", "k=v\n[a\nj=w\n", {{"", "j", "w"}, {"a", "j", std::nullopt}}},
        {"CloseBeforeOpenIsNotAHeader", "[a]\n]x[\nk=v\n", {{"a", "k", "v"}}},
        {"SectionNameIsUntrimmedBetweenBrackets",
         "[ a ]\nk=v\n",
         {{" a ", "k", "v"}, {"a", "k", std::nullopt}}},
        {"RepeatedHeaderMergesSections",
         "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n",
         {{"a", "x", "1"}, {"a", "z", "3"}, {"b", "y", "2"}, {"b", "z", std::nullopt}}},
        {"UnknownSectionGivesDefault", "[a]\nk=v\n", {{"b", "k", std::nullopt}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reader per case keeps the sections of one case out of the next; most cases use
        // the same names a and k.
        CIniReader reader;
        ASSERT_TRUE(reader.ReadConfig(WriteFile(c.content)));
        for (const Lookup& lookup : c.lookups) {
            SCOPED_TRACE(std::string(lookup.section) + "/" + lookup.key);
            EXPECT_EQ(reader.ReadString(lookup.section, lookup.key, kAbsent), lookup.value.value_or(kAbsent));
        }
    }
}

// The results expected from one text in three widths. Narrowing keeps the low bits: 70000 as 16
// bits is 70000 - 65536 = 4464, and -1 becomes 65535 or 4294967295.
struct ConversionCase {
    const char* text;
    int32_t asInt32;
    uint32_t asUInt32;
    uint16_t asUInt16;
};

TEST_F(IniReaderTest, ConvertsDecimalTextOnLookup) {
    const std::vector<ConversionCase> cases = {
        {"8", 8, 8, 8},
        {"", 0, 0, 0},
        {"-1", -1, 4294967295u, 65535},
        {"70000", 70000, 70000, 4464},
        {"+7", 7, 7, 7},
        {"12abc", 12, 12, 12},
        {"abc", 0, 0, 0},
        {"0x10", 0, 0, 0},
        {"010", 10, 10, 10},
        {"-2147483648", INT32_MIN, 2147483648u, 0},
    };
    // All texts go into one section as k0, k1 and so on. The empty text gives "k1 = ", a key that
    // is present, so it must convert to 0 and not fall back to the default.
    std::string content = "[n]\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        content += "k" + std::to_string(i) + " = " + cases[i].text + "\n";
    }
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(WriteFile(content)));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string("text '") + cases[i].text + "'");
        const std::string key = "k" + std::to_string(i);
        // 99 is none of the expected numbers, so a lookup that wrongly took the default would
        // show.
        EXPECT_EQ(reader.ReadInt32("n", key.c_str(), 99), cases[i].asInt32);
        EXPECT_EQ(reader.ReadUInt32("n", key.c_str(), 99), cases[i].asUInt32);
        EXPECT_EQ(reader.ReadUInt16("n", key.c_str(), 99), cases[i].asUInt16);
    }
}

TEST_F(IniReaderTest, AbsentEntriesGiveTheDefault) {
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(WriteFile("[a]\nk=5\n")));
    EXPECT_EQ(reader.ReadInt32("a", "missing", -7), -7);
    // Key k exists, but in section a: a lookup does not search other sections.
    EXPECT_EQ(reader.ReadUInt32("b", "k", 42u), 42u);
    EXPECT_EQ(reader.ReadUInt16("a", "missing", 65535), 65535);
    EXPECT_EQ(reader.ReadString("a", "missing", "dflt"), "dflt");
    // A null section or key counts as absent. The last lookup uses the same default with valid
    // names and gets 5, so the 3 here does come from the default.
    EXPECT_EQ(reader.ReadInt32(nullptr, "k", 3), 3);
    EXPECT_EQ(reader.ReadInt32("a", nullptr, 3), 3);
    EXPECT_EQ(reader.ReadInt32("a", "k", 3), 5);
}

TEST_F(IniReaderTest, MissingFileFailsAndLeavesReaderEmpty) {
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(WriteFile("[a]\nk=5\n")));
    // The reader already holds k=5. A failed load must drop it, or a caller would go on with
    // settings from another file.
    EXPECT_FALSE(reader.ReadConfig(m_dir + "/does_not_exist.ini"));
    EXPECT_EQ(reader.ReadInt32("a", "k", -1), -1);
    EXPECT_EQ(reader.ReadString("a", "k", "dflt"), "dflt");
}

// Read as text, such files would lose their keys silently, or keep a value
// cut at its NUL (insts = au2602,cu<NUL>2602 would subscribe every cu).
TEST_F(IniReaderTest, RefusesWhatIsNotATextFileSayingWhereAndWhy) {
    // Contents with NUL bytes carry their length, since a string built from a plain literal ends
    // at the first NUL. The literal for insts is split after \0 because the digits that follow
    // would otherwise join the octal escape.
    struct Case {
        const char* name;
        std::string content;
        const char* error;
    };
    const Case cases[] = {
        {"UTF-16 little-endian", std::string("\xFF\xFE[\0c\0]\0\n\0", 10), "is UTF-16 text"},
        {"UTF-16 big-endian", std::string("\xFE\xFF\0[\0c\0]\0\n", 10), "is UTF-16 text"},
        {"UTF-16 without a mark", std::string("[\0c\0]\0\n\0", 8), "is not a text file: NUL byte at line 1"},
        {"NUL inside a value",
         std::string("[c]\nk = 1\ninsts = au2602,cu\0"
                     "2602\n",
                     33),
         "holds a NUL byte in the value of key \"insts\" at line 3"},
        {"NUL in a comment", std::string("[c]\n# x\0\n", 9), "is not a text file: NUL byte at line 2"},
        {"control byte", "[c]\nk = \x01\n", "is not a text file: control byte 0x01 at line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIniReader reader;
        // Loading a valid file first lets the last check show that a refusal also discards the
        // earlier content.
        ASSERT_TRUE(reader.ReadConfig(WriteFile("[a]\nk=5\n")));
        EXPECT_FALSE(reader.ReadConfig(WriteFile(c.content)));
        EXPECT_NE(reader.Error().find(c.error), std::string::npos) << reader.Error();
        EXPECT_EQ(reader.ReadString("a", "k", kAbsent), kAbsent);
    }
    CIniReader reader;
    EXPECT_FALSE(reader.ReadConfig(m_dir));
    // Error() gives the reason without the path, so a caller has to add the file name to its own
    // message.
    EXPECT_EQ(reader.Error(), "is a directory");
    // A device is never read until memory runs out.
    EXPECT_FALSE(reader.ReadConfig("/dev/zero"));
    EXPECT_EQ(reader.Error(), "is larger than 16 MiB: no configuration is");
}

// Loading again replaces, it does not merge. That differs from a repeated header inside one file,
// whose keys are added to the same section.
TEST_F(IniReaderTest, ReloadReplacesEarlierContent) {
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(WriteFile("[a]\nold=1\n")));
    ASSERT_TRUE(reader.ReadConfig(WriteFile("[a]\nnew=2\n")));
    EXPECT_EQ(reader.ReadInt32("a", "old", -1), -1);
    EXPECT_EQ(reader.ReadInt32("a", "new", -1), 2);
}

// Success means that the file could be read as text, not that it held a key. An empty file passes
// too, so a caller must rely on its defaults.
TEST_F(IniReaderTest, FileWithoutUsableLinesStillReads) {
    CIniReader reader;
    EXPECT_TRUE(reader.ReadConfig(WriteFile("# only a comment\n\n   \nnoise\n")));
    EXPECT_TRUE(reader.ReadConfig(WriteFile("")));
}

}  // namespace
