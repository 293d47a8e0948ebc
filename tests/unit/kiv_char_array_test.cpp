/*
 * Runs the fixed-capacity character array through table-driven checks of copying, appending,
 * number formatting, comparing, splitting and parsing. Each row of the table holds a small closure
 * that performs an operation and returns the outcome as a string, which one loop compares with the
 * expected text. Text and Pieces turn arrays and vectors of arrays into such strings, and Text
 * also checks the terminator, so rows that go through it test the bound as well. Two further tests
 * cover viewing a raw record field as an array in place and copying an array as plain memory.
 */
#include "public/string/KivCharArray.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Small = CKivCharArray<8>;  // room for 7 characters

// The text of an array, checking on the way that it is terminated inside its N bytes.
template <size_t N>
std::string Text(const CKivCharArray<N>& arr) {
    // The non-fatal EXPECT form is required here: ASSERT_LT returns without a value, which does
    // not compile in a function returning std::string.
    EXPECT_LT(arr.Length(), N) << "text not terminated inside the array";
    return std::string(arr.data(), arr.Length());
}

// The brackets make empty pieces visible: "a", "" and "b" give "[a][][b]", while a vector without
// pieces gives an empty string.
template <size_t M>
std::string Pieces(const std::vector<CKivCharArray<M>>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        out += "[" + Text(piece) + "]";
    }
    return out;
}

// Results are compared as strings so that texts, lengths, comparison results and parsed numbers
// fit one table; numbers pass through std::to_string first.
struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
};

TEST(KivCharArrayTest, OperationsKeepTextBoundedAndTerminated) {
    const std::vector<Case> cases = {
        {"UnSafeCopyFromExactlyNCharsKeepsNMinusOne", [] { return Text(Small().UnSafeCopyFrom("abcdefgh")); },
         "abcdefg"},
        {"UnSafeCopyFromLongerTextKeepsNMinusOne",
         [] { return Text(Small().UnSafeCopyFrom("abcdefghijklm")); }, "abcdefg"},
        {"UnSafeCopyFromShortTextCopiesAll", [] { return Text(Small().UnSafeCopyFrom("ab")); }, "ab"},
        {"UnSafeCopyFromNullLeavesArrayUnchanged",
         [] {
             Small s("keep");
             return Text(s.UnSafeCopyFrom(nullptr));
         },
         "keep"},
        {"LiteralLongerThanCapacityIsCut", [] { return Text(Small("CUSTOM_CHAN")); }, "CUSTOM_"},
        {"EmptyLiteralGivesEmptyText", [] { return Text(Small("")); }, ""},
        {"CopyFromLargeBufferStopsAtItsText",
         [] {
             char buf[256] = {};
             std::memcpy(buf, "239.1.1.1:20001", 15);
             // The text fills bytes 0 to 14 and byte 15 keeps its zero from the initialiser. With
             // 'z' in bytes 16 to 255, that zero is the sole terminator in the buffer.
             std::memset(buf + 16, 'z', sizeof(buf) - 16);
             return Text(CAddressType().CopyFrom(buf));
         },
         "239.1.1.1:20001"},
        {"CopyFromUnterminatedLargeBufferIsCut",
         [] {
             char buf[256];
             // There is no terminator in all 256 bytes, so the copy has to end at the capacity: 8
             // bytes less one for the terminator gives length 7.
             std::memset(buf, 'q', sizeof(buf));
             return std::to_string(Small().CopyFrom(buf).Length());
         },
         "7"},
        {"ThirtyOneByteIdentifierInSixteenByteFieldKeepsFifteen",
         [] {
             // The 30 characters and their terminator fill the field exactly. The 16-byte target
             // keeps the first 15, up to 'o'.
             char id[31] = "abcdefghijklmnopqrstuvwxyz0123";
             return Text(CKivCharArray<16>().CopyFrom(id));
         },
         "abcdefghijklmno"},
        {"AppendCharOnFullArrayChangesNothing", [] { return Text(Small("abcdefg").Append('x')); }, "abcdefg"},
        {"AppendCharAddsOneCharacter", [] { return Text(Small("ab").Append('x')); }, "abx"},
        {"AppendLiteralToNMinusFourCharsKeepsThree", [] { return Text(Small("abcd").Append("_DATA")); },
         "abcd_DA"},
        {"AppendLiteralThatFitsAppendsAll", [] { return Text(Small("ab").Append("_DATA")); }, "ab_DATA"},
        {"AppendWithLengthReadsOnlyThatMany", [] { return Text(Small("ab").Append("_DATA", 2)); }, "ab_D"},
        {"AppendWithLengthBeyondSourceStopsAtItsEnd",
         [] {
             const char raw[3] = {'x', 'y', 'z'};  // no terminator
             // Small still has room for five characters and raw has no terminator, so neither ends
             // this copy. The limit has to be the size of raw, 3, rather than the requested 100.
             return Text(Small("ab").Append(raw, 100));
         },
         "abxyz"},
        {"AppendZero", [] { return Text(Small("ch").Append(int32_t{0})); }, "ch0"},
        {"AppendNegative", [] { return Text(Small().Append(int32_t{-5})); }, "-5"},
        {"AppendPositiveAfterText", [] { return Text(Small("CH").Append(int32_t{15})); }, "CH15"},
        {"AppendMostNegative", [] { return Text(CKivCharArray<16>().Append(int32_t{INT32_MIN})); },
         "-2147483648"},
        {"AppendMostPositive", [] { return Text(CKivCharArray<16>().Append(int32_t{INT32_MAX})); },
         "2147483647"},
        {"AppendNumberToFullArrayChangesNothing", [] { return Text(Small("abcdefg").Append(int32_t{9})); },
         "abcdefg"},
        {"ParseIntFillingUpToNMinusTwoStaysInPlace", [] { return Text(Small("xyz").ParseInt(1234, 3)); },
         "xyz1234"},
        {"ParseIntShortNumberMovesDownToStart", [] { return Text(Small("ab").ParseInt(7, 2)); }, "ab7"},
        {"ParseIntTooLongKeepsLowDigitsTerminated", [] { return Text(Small("xyz").ParseInt(987654, 3)); },
         "xyz7654"},
        {"SubstringFromMiddle", [] { return Text(Small().CopyFrom(Small("abcdef"), 2, 3)); }, "cde"},
        {"SubstringLengthCutToSource", [] { return Text(Small().CopyFrom(Small("abcdef"), 4, 100)); }, "ef"},
        {"SubstringLengthCutToCapacity",
         [] { return Text(CKivCharArray<4>().CopyFrom(CKivCharArray<16>("abcdefgh"), 1, 6)); }, "bcd"},
        {"SubstringAtSourceLengthIsEmpty", [] { return Text(Small("old").CopyFrom(Small("abc"), 3, 2)); },
         ""},
        {"SubstringBeyondSourceLengthIsEmpty", [] { return Text(Small("old").CopyFrom(Small("abc"), 5, 2)); },
         ""},
        {"SubstringOfItselfMovesDown",
         [] {
             // Source and target overlap, since the text moves down within one array. The
             // requested length 10 is cut to the 4 characters left after position 2.
             Small s("abcdef");
             return Text(s.CopyFrom(s, 2, 10));
         },
         "cdef"},
        {"CompAllMatchesAll", [] { return std::to_string(Small("all").Comp("all")); }, "0"},
        {"CompAllRejectsAl", [] { return std::to_string(Small("al").Comp("all")); }, "1"},
        {"CompAllRejectsAllx", [] { return std::to_string(Small("allx").Comp("all")); }, "-1"},
        {"CompIsOneWhenRhsSortsAfter", [] { return std::to_string(Small("abc").Comp(Small("abd"))); }, "1"},
        {"CompIsMinusOneWhenRhsSortsBefore", [] { return std::to_string(Small("abd").Comp(Small("abc"))); },
         "-1"},
        {"CompComparesSigned", [] { return std::to_string(Small("\x80").Comp(Small("a"))); }, "1"},
        {"CompAgainstLongerArrayStopsAtThisArray",
         [] { return std::to_string(CKivCharArray<4>("abc").Comp(CKivCharArray<64>("abc"))); }, "0"},
        {"CompAgainstUnterminatedFieldMatchesItsPrefix",
         [] {
             // The field has no terminator, so the comparison must end after its 4 bytes; "abcdef"
             // then counts as equal to "abcd".
             const char field[4] = {'a', 'b', 'c', 'd'};
             return std::to_string(Small("abcdef").Comp(CKivCharArray<1>::BuffCast(field)));
         },
         "0"},
        {"SplitKeepsInnerEmptyPieceAndDropsTrailing",
         [] {
             // Three separators yield three pieces: "a", the empty one between the commas, and
             // "b". The empty rest after the last comma is not added.
             std::vector<Small> res;
             Small("a,,b,").SplitByChar(res, ',');
             return Pieces(res);
         },
         "[a][][b]"},
        {"SplitLeadingSeparatorGivesEmptyFirstPiece",
         [] {
             std::vector<Small> res;
             Small(",a").SplitByChar(res, ',');
             return Pieces(res);
         },
         "[][a]"},
        {"SplitWithoutSeparatorGivesOnePiece",
         [] {
             std::vector<Small> res;
             Small("abc").SplitByChar(res, ',');
             return Pieces(res);
         },
         "[abc]"},
        {"SplitEmptyTextGivesNone",
         [] {
             std::vector<Small> res;
             Small().SplitByChar(res, ',');
             return Pieces(res);
         },
         ""},
        {"SplitAddressOnColon",
         [] {
             std::vector<CAddressType> res;
             CAddressType("239.3.41.1:21001").SplitByChar(res, ':');
             return Pieces(res);
         },
         "[239.3.41.1][21001]"},
        {"SplitCutsPiecesToTheirCapacity",
         [] {
             // Piece capacity is independent of the source's. "abcdef" is cut to "abc", its rest
             // is dropped rather than becoming another piece, and splitting goes on after the
             // comma.
             std::vector<CKivCharArray<4>> res;
             CKivCharArray<32>("abcdef,gh").SplitByChar(res, ',');
             return Pieces(res);
         },
         "[abc][gh]"},
        {"SplitAppendsToExistingPieces",
         [] {
             // SplitByChar adds to the vector without clearing it, so a caller who reuses a vector
             // must empty it first.
             std::vector<Small> res{Small("x")};
             Small("a,b").SplitByChar(res, ',');
             return Pieces(res);
         },
         "[x][a][b]"},
        {"SplitIntoTheVectorHoldingTheSource",
         [] {
             // Appending to res can reallocate it and free the very array being split. The source
             // text must therefore survive the growth of its own vector, and the original element
             // must stay whole.
             std::vector<Small> res{Small("a,b,c")};
             res.front().SplitByChar(res, ',');
             return Pieces(res);
         },
         "[a,b,c][a][b][c]"},
        {"ToInt32StopsAtFirstNonDigit", [] { return std::to_string(Small("12abc").ToInt32()); }, "12"},
        {"ToInt32WithoutLeadingDigitsIsZero", [] { return std::to_string(Small("abc12").ToInt32()); }, "0"},
        {"ToInt32SkipsBlanksAndReadsSign", [] { return std::to_string(Small("  -42").ToInt32()); }, "-42"},
        {"ToInt32OfUnterminatedFieldReadsOnlyTheField",
         [] {
             // The second row lies directly behind the first, so a conversion that ran on to the
             // next terminator would read 1234567 instead of 1234.
             const char field[2][4] = {{'1', '2', '3', '4'}, {'5', '6', '7', '\0'}};
             return std::to_string(CKivCharArray<1>::BuffCast(field[0]).ToInt32());
         },
         "1234"},
        {"ClearEmptiesText",
         [] {
             Small s("abc");
             s.Clear();
             return Text(s);
         },
         ""},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message; as the check is non-fatal, the remaining rows still
        // run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(KivCharArrayTest, BuffCastViewsRecordFieldInPlace) {
    struct Row {
        char id[16];
        uint32_t tail;
    } row;
    std::memset(&row, 0, sizeof(row));
    // The guard directly follows the 16 bytes of id. None of its bytes is zero, so even a stray
    // terminator written one byte too far would change it.
    row.tail = 0xA5A5A5A5u;

    // This binding compiles only if BuffCast takes the size from the field: the view is a
    // CKivCharArray<16> although the function is reached through CKivCharArray<1>.
    CKivCharArray<16>& view = CKivCharArray<1>::BuffCast(row.id);
    EXPECT_EQ(static_cast<void*>(&view), static_cast<void*>(row.id));
    // The text is longer than the field; 15 characters, "cu2501-and-much", and a terminator fill
    // it exactly.
    view.UnSafeCopyFrom("cu2501-and-much-more-text");
    EXPECT_STREQ(row.id, "cu2501-and-much");
    EXPECT_EQ(row.tail, 0xA5A5A5A5u) << "a write through the view stayed inside the field";
    EXPECT_EQ(view.Size(), 16u);
}

TEST(KivCharArrayTest, IsAPlainBlockThatCopiesByValue) {
    static_assert(std::is_trivially_copyable<CInstrumentListType>::value, "copied as raw memory");
    // The capacities include the terminator, so CInstrumentType holds at most 31 characters. Equal
    // sizes also show that no separate length member is stored.
    static_assert(sizeof(CInstrumentType) == 32 && sizeof(CFPGADMANameType) == 64 &&
                      sizeof(CChannelNameType) == 64 && sizeof(CConfigFileNameType) == 256 &&
                      sizeof(CAddressType) == 256 && sizeof(CMACType) == 256 && sizeof(CIPType) == 256 &&
                      sizeof(CBufferType) == 1024 && sizeof(CInstrumentListType) == 4096,
                  "named capacities");

    CInstrumentType a("al2502");
    CInstrumentType b;
    std::memcpy(&b, &a, sizeof(a));
    // Changing the source after the raw copy shows that the two objects share no storage.
    a.Append('x');
    EXPECT_EQ(Text(b), "al2502");
    EXPECT_EQ(Text(a), "al2502x");
}

}  // namespace
