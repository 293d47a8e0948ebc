#pragma once

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) over raw bytes. The
// value is neither conditioned on entry nor inverted on exit: the caller's
// value is the starting register and the result is the register as left, so
// the configuration fingerprint is the register after the file from 0.
//
// The tables are computed at compile time from the polynomial (constexpr),
// so they are constant data with no start-up step and no initialisation order.

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc32c_detail {

using Table = std::array<uint32_t, 256>;

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

// Slicing-by-8 tables: [0] is the byte-at-a-time table, [k] advances a byte
// that sits k bytes further back.
constexpr std::array<Table, 8> BuildTables() {
    std::array<Table, 8> tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
        }
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const uint32_t prev = tables[k - 1][i];
            tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xFFu];
        }
    }
    return tables;
}

inline constexpr std::array<Table, 8> kTables = BuildTables();

}  // namespace crc32c_detail

class CCrc32 {
  public:
    using Table = crc32c_detail::Table;

    static constexpr Table crc32Table = crc32c_detail::kTables[0];
    static constexpr Table sctp_crc_tableil8_o32 = crc32c_detail::kTables[0];
    static constexpr Table sctp_crc_tableil8_o40 = crc32c_detail::kTables[1];
    static constexpr Table sctp_crc_tableil8_o48 = crc32c_detail::kTables[2];
    static constexpr Table sctp_crc_tableil8_o56 = crc32c_detail::kTables[3];
    static constexpr Table sctp_crc_tableil8_o64 = crc32c_detail::kTables[4];
    static constexpr Table sctp_crc_tableil8_o72 = crc32c_detail::kTables[5];
    static constexpr Table sctp_crc_tableil8_o80 = crc32c_detail::kTables[6];
    static constexpr Table sctp_crc_tableil8_o88 = crc32c_detail::kTables[7];

    // Each folds length bytes into crc32c in place and returns 0, or returns -1
    // without touching crc32c when buffer is null or length is not positive.
    // All give the same value for the same bytes; only their speed differs.

    // Picks the one-byte path for up to 3 bytes, the sliced path otherwise.
    static int32_t calculate_crc32c(uint32_t& crc32c, const uint8_t* buffer, int32_t length);
    static int32_t singletable_crc32c(uint32_t& crc32c, const uint8_t* buffer, int32_t length);
    // Takes bytes one at a time up to the next 4-byte boundary (a whole word
    // when already aligned), then 8 bytes per step.
    static int32_t multitable_crc32c(uint32_t& crc32c, const uint8_t* buffer, int32_t length);
    // The sliced kernel: init_bytes leading bytes one at a time, then 8-byte
    // blocks, then the rest one at a time. init_bytes beyond length is cut to it.
    static int32_t crc32c_sb8_64_bit(uint32_t& crc, const uint8_t* p_buf, int32_t length,
                                     uint32_t init_bytes);
};
