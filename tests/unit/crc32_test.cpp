/*
 * Checks CRC-32C routines against fixed table entries, published vectors and one another, then
 * against ISA-L where the build defines VEXO_HAVE_ISAL. The tests pass a running checksum by
 * reference, so its initial content is the start value and the call overwrites it with the result,
 * while the return code reports 0 or -1 separately. Most cases loop over one shared list of entry
 * points, with the byte-at-a-time routine as reference for the sliced one. Input is either a
 * literal or reproducible pseudo-random bytes, so a failure repeats exactly.
 */
#include "public/crc/Crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#ifdef VEXO_HAVE_ISAL
#if __has_include(<isa-l/crc.h>)
#include <isa-l/crc.h>
#else
#include <isa-l.h>
#endif
#endif

namespace {

using CrcFn = int32_t (*)(uint32_t&, const uint8_t*, int32_t);

// Pairs an entry point with the label printed on failure. Only functions matching CrcFn fit, so
// crc32c_sb8_64_bit, which takes a fourth lead-in argument, is called directly by the tests that
// need it.
struct NamedPath {
    const char* name;
    CrcFn fn;
};

// An entry added here is picked up by each test that loops over the list, including the refusal
// test, so it must return -1 and leave the value alone on null or non-positive input.
const NamedPath kPaths[] = {
    {"calculate_crc32c", &CCrc32::calculate_crc32c},
    {"singletable_crc32c", &CCrc32::singletable_crc32c},
    {"multitable_crc32c", &CCrc32::multitable_crc32c},
};

// Deterministic bytes with no structure that a table bug could hide behind.
std::vector<uint8_t> Noise(size_t size) {
    std::vector<uint8_t> bytes(size);
    // The fixed seed makes a shorter request a prefix of a longer one.
    uint32_t state = 0x12345678u;
    for (uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of a generator modulo 2^32 have short periods:
        // the lowest byte would repeat every 256 steps.
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// Reference result from the single-table routine. It uses EXPECT_EQ because ASSERT_EQ needs a
// function returning void, so after a failure the caller still gets a value and carries on.
uint32_t OneByte(uint32_t start, const uint8_t* data, int32_t length) {
    uint32_t crc = start;
    EXPECT_EQ(CCrc32::singletable_crc32c(crc, data, length), 0);
    return crc;
}

// Entry 128 shows the reflected polynomial itself: seven shifts bring the single set bit of 0x80
// down to bit 0, and the eighth shifts it out and XORs in 0x82F63B78.
static_assert(CCrc32::crc32Table[1] == 0xF26B8303u && CCrc32::crc32Table[128] == 0x82F63B78u &&
                  CCrc32::sctp_crc_tableil8_o40[1] == 0x13A29877u &&
                  CCrc32::sctp_crc_tableil8_o88[1] == 0x493C7D27u,
              "the tables are built at compile time");

TEST(Crc32Test, TablesHoldTheCastagnoliValues) {
    struct Spot {
        const char* name;
        // A reference, so the lookup reads the real table and not a copy.
        const CCrc32::Table& table;
        size_t index;
        uint32_t expected;
    };
    // Each further slice advances the previous one by a zero byte. T1[1] is (T0[1] >> 8) ^
    // T0[0x03], that is 0x00F26B83 ^ 0x1350F3F4 = 0x13A29877.
    const Spot spots[] = {
        {"T0[0]", CCrc32::crc32Table, 0, 0u},
        {"T0[1]", CCrc32::crc32Table, 1, 0xF26B8303u},
        {"T0[128]", CCrc32::crc32Table, 128, 0x82F63B78u},
        {"sliced T0[1]", CCrc32::sctp_crc_tableil8_o32, 1, 0xF26B8303u},
        {"sliced T0[128]", CCrc32::sctp_crc_tableil8_o32, 128, 0x82F63B78u},
        {"T1[1]", CCrc32::sctp_crc_tableil8_o40, 1, 0x13A29877u},
        {"T7[1]", CCrc32::sctp_crc_tableil8_o88, 1, 0x493C7D27u},
    };
    for (const Spot& spot : spots) {
        SCOPED_TRACE(spot.name);
        EXPECT_EQ(spot.table[spot.index], spot.expected);
    }
}

TEST(Crc32Test, AbcFromZeroOnEveryPath) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    for (const NamedPath& path : kPaths) {
        SCOPED_TRACE(path.name);
        uint32_t crc = 0;
        EXPECT_EQ(path.fn(crc, abc, 3), 0);
        EXPECT_EQ(crc, 0x562F9CCDu);
    }
}

// RFC 3720 B.4 gives the standard CRC-32C: register preset to all ones, result
// inverted. These operations do neither, so starting them from 0xFFFFFFFF must
// leave the bitwise complement of each published value.
TEST(Crc32Test, MatchesPublishedIscsiVectors) {
    std::vector<uint8_t> incrementing(32);
    std::vector<uint8_t> decrementing(32);
    for (uint8_t i = 0; i < 32; ++i) {
        incrementing[i] = i;
        decrementing[i] = static_cast<uint8_t>(31 - i);
    }
    const std::vector<uint8_t> readCommand = {
        0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
        0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    struct Vector {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t published;
    };
    const Vector vectors[] = {
        {"32 bytes of zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
        {"32 bytes of 0xFF", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
        {"32 incrementing bytes", incrementing, 0x46DD794Eu},
        {"32 decrementing bytes", decrementing, 0x113FDB5Cu},
        {"iSCSI read command", readCommand, 0xD9963A56u},
    };
    for (const Vector& v : vectors) {
        for (const NamedPath& path : kPaths) {
            SCOPED_TRACE(std::string(v.name) + " via " + path.name);
            uint32_t crc = 0xFFFFFFFFu;
            ASSERT_EQ(path.fn(crc, v.data.data(), static_cast<int32_t>(v.data.size())), 0);
            // For the zero block, the published 0x8A9136AA means the register must end as
            // 0x756EC955.
            EXPECT_EQ(crc, ~v.published);
        }
    }
}

// Compares the routines on short, long and unaligned input. The eight offsets cover each address
// remainder modulo 8, whatever the alignment of the vector's storage.
TEST(Crc32Test, SlicedPathEqualsOneBytePathAtEveryAlignment) {
    // Must hold the largest offset plus the longest length: 7 + 65537 = 65544 bytes.
    const std::vector<uint8_t> bytes = Noise(70000);
    std::vector<int32_t> lengths;
    for (int32_t len = 1; len <= 64; ++len) {
        lengths.push_back(len);
    }
    // These vary the tail left after 8-byte blocks: 255 leaves 7 bytes, 4096 leaves none and 65537
    // leaves 1.
    lengths.insert(lengths.end(), {255, 1000, 4096, 65537});

    for (size_t offset = 0; offset < 8; ++offset) {
        const uint8_t* data = bytes.data() + offset;
        for (int32_t len : lengths) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(len));
            // The start value is nonzero so that a routine ignoring the caller's value would be
            // caught.
            const uint32_t expected = OneByte(0xA5A5A5A5u, data, len);
            for (const NamedPath& path : kPaths) {
                uint32_t crc = 0xA5A5A5A5u;
                ASSERT_EQ(path.fn(crc, data, len), 0) << path.name;
                EXPECT_EQ(crc, expected) << path.name;
            }
            // Where the one-at-a-time lead-in stops changes only speed, not the value.
            for (uint32_t initBytes = 0; initBytes <= 9; ++initBytes) {
                // Reset on each pass, since the previous call left its result in the variable. For
                // lengths up to 8, some of these lead-ins are longer than the data.
                uint32_t crc = 0xA5A5A5A5u;
                ASSERT_EQ(CCrc32::crc32c_sb8_64_bit(crc, data, len, initBytes), 0);
                EXPECT_EQ(crc, expected) << "init_bytes " << initBytes;
            }
        }
    }
}

// Checksumming two pieces in turn, with the first result as the second start value, must equal one
// pass over the whole buffer.
TEST(Crc32Test, ContinuesFromTheCallersValue) {
    const std::vector<uint8_t> bytes = Noise(1000);
    uint32_t whole = 0;
    ASSERT_EQ(CCrc32::calculate_crc32c(whole, bytes.data(), 1000), 0);
    // Both pieces must be non-empty, because a zero length returns -1. A split at 0 or 1000 would
    // therefore fail the assertions.
    for (int32_t split : {1, 3, 4, 7, 500, 999}) {
        SCOPED_TRACE("split at " + std::to_string(split));
        uint32_t crc = 0;
        ASSERT_EQ(CCrc32::calculate_crc32c(crc, bytes.data(), split), 0);
        ASSERT_EQ(CCrc32::calculate_crc32c(crc, bytes.data() + split, 1000 - split), 0);
        EXPECT_EQ(crc, whole);
    }
}

TEST(Crc32Test, RefusesEmptyOrNullInputWithoutTouchingTheValue) {
    const uint8_t byte = 0x42;
    struct Input {
        const char* name;
        const uint8_t* data;
        int32_t length;
    };
    // The last two rows use a valid pointer, so the length alone has to cause the refusal; the
    // null row has a positive length for the same reason.
    const Input inputs[] = {
        {"null buffer", nullptr, 16},
        {"zero length", &byte, 0},
        {"negative length", &byte, -5},
    };
    for (const Input& input : inputs) {
        for (const NamedPath& path : kPaths) {
            SCOPED_TRACE(std::string(input.name) + " via " + path.name);
            uint32_t crc = 0xDEADBEEFu;
            EXPECT_EQ(path.fn(crc, input.data, input.length), -1);
            EXPECT_EQ(crc, 0xDEADBEEFu);
        }
        SCOPED_TRACE(std::string(input.name) + " via crc32c_sb8_64_bit");
        uint32_t crc = 0xDEADBEEFu;
        EXPECT_EQ(CCrc32::crc32c_sb8_64_bit(crc, input.data, input.length, 1), -1);
        EXPECT_EQ(crc, 0xDEADBEEFu);
    }
}

TEST(Crc32Test, LeadInLongerThanBufferReadsOnlyTheBuffer) {
    // Exactly sized heap blocks, so a read past the end shows up under AddressSanitizer.
    for (int32_t len = 1; len <= 3; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        std::vector<uint8_t> bytes = Noise(static_cast<size_t>(len));
        const uint32_t expected = OneByte(0, bytes.data(), len);
        uint32_t crc = 0;
        // The lead-in of 4 exceeds each length tried here, so it has to be cut to the buffer's
        // size.
        ASSERT_EQ(CCrc32::crc32c_sb8_64_bit(crc, bytes.data(), len, 4), 0);
        EXPECT_EQ(crc, expected);
        crc = 0;
        ASSERT_EQ(CCrc32::multitable_crc32c(crc, bytes.data(), len), 0);
        EXPECT_EQ(crc, expected);
    }
}

#ifdef VEXO_HAVE_ISAL
// crc32_iscsi takes the register as given and returns it as left, with no
// preset and no final inversion (checked: "abc" from 0 gives 0x562F9CCD, and
// a zero length returns the start value unchanged), which is this checksum's
// convention, so the two must agree for any start value.
TEST(Crc32Test, AgreesWithAnIndependentImplementation) {
    // Not const, because crc32_iscsi takes a pointer to non-const bytes. The furthest read ends at
    // 7 + 65536 = 65543.
    std::vector<uint8_t> bytes = Noise(70000);
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (int32_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 1023, 4096, 65536}) {
                SCOPED_TRACE("start " + std::to_string(start) + " offset " + std::to_string(offset) +
                             " length " + std::to_string(len));
                uint32_t crc = start;
                ASSERT_EQ(CCrc32::calculate_crc32c(crc, bytes.data() + offset, len), 0);
                // ISA-L takes the start value as an argument and returns the result, so it is
                // given start and not crc, which the call above has already overwritten.
                EXPECT_EQ(crc, crc32_iscsi(bytes.data() + offset, len, start));
            }
        }
    }
    unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(crc32_iscsi(abc, 3, 0), 0x562F9CCDu);
    // An empty buffer is where the conventions part: ISA-L hands back the start value, while the
    // CCrc32 routines return -1. That is why the lengths compared above begin at 1.
    EXPECT_EQ(crc32_iscsi(abc, 0, 0x1234u), 0x1234u);
}
#endif

}  // namespace
