/*
 * Folds a byte buffer into a CRC register that the caller holds, so a long input can be fed in
 * pieces by passing the same variable again. The entry point chooses a path by length; the
 * multi-table path works out an alignment prefix and leaves the loops to the sliced kernel.
 * Nothing is kept between calls.
 */
#include "public/crc/Crc32.h"

#include <cstdint>
#include <cstring>

namespace {

inline uint32_t ByteStep(uint32_t crc, uint8_t byte) {
    return CCrc32::crc32Table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// The blocks are defined on little-endian words whatever the host's order.
inline uint32_t LoadLe32(const uint8_t* p) {
    uint32_t word;
    // memcpy allows any address: a direct kernel call may pass an init_bytes that leaves p
    // unaligned.
    memcpy(&word, p, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    return word;
}

}  // namespace

int32_t CCrc32::calculate_crc32c(uint32_t& crc32c, const uint8_t* buffer, int32_t length) {
    if (length <= 3) {
        return singletable_crc32c(crc32c, buffer, length);
    }
    return multitable_crc32c(crc32c, buffer, length);
}

int32_t CCrc32::singletable_crc32c(uint32_t& crc32c, const uint8_t* buffer, int32_t length) {
    if (buffer == nullptr || length < 1) {
        return -1;
    }
    uint32_t crc = crc32c;
    for (int32_t i = 0; i < length; ++i) {
        crc = ByteStep(crc, buffer[i]);
    }
    crc32c = crc;
    return 0;
}

int32_t CCrc32::multitable_crc32c(uint32_t& crc32c, const uint8_t* buffer, int32_t length) {
    if (buffer == nullptr || length < 1) {
        return -1;
    }
    // Ranges from 1 to 4, never 0: an address with remainder 1 gives 3, an aligned one 4.
    const uint32_t to_even_word = 4u - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer) % 4u);
    return crc32c_sb8_64_bit(crc32c, buffer, length, to_even_word);
}

int32_t CCrc32::crc32c_sb8_64_bit(uint32_t& crc, const uint8_t* p_buf, int32_t length, uint32_t init_bytes) {
    if (p_buf == nullptr || length < 1) {
        return -1;
    }
    const uint32_t total = static_cast<uint32_t>(length);
    // More leading bytes than there are bytes would make the block count wrap
    // and read far past the buffer.
    if (init_bytes > total) {
        init_bytes = total;
    }
    // With 21 bytes and init_bytes 3, 18 remain: running_length is 16 and end_bytes 2.
    const uint32_t running_length = ((total - init_bytes) / 8u) * 8u;
    const uint32_t end_bytes = total - init_bytes - running_length;

    uint32_t value = crc;
    for (uint32_t i = 0; i < init_bytes; ++i) {
        value = sctp_crc_tableil8_o32[(value ^ *p_buf++) & 0xFFu] ^ (value >> 8);
    }
    for (uint32_t i = 0; i < running_length / 8u; ++i) {
        // The 4-byte register is absorbed entirely by the block's first word, so the second word
        // is looked up unmixed. The earliest byte has seven more behind it and takes o88; the last
        // has none and takes o32.
        value ^= LoadLe32(p_buf);
        value = sctp_crc_tableil8_o88[value & 0xFFu] ^ sctp_crc_tableil8_o80[(value >> 8) & 0xFFu] ^
                sctp_crc_tableil8_o72[(value >> 16) & 0xFFu] ^ sctp_crc_tableil8_o64[value >> 24];
        const uint32_t w = LoadLe32(p_buf + 4);
        value = value ^ sctp_crc_tableil8_o56[w & 0xFFu] ^ sctp_crc_tableil8_o48[(w >> 8) & 0xFFu] ^
                sctp_crc_tableil8_o40[(w >> 16) & 0xFFu] ^ sctp_crc_tableil8_o32[w >> 24];
        p_buf += 8;
    }
    for (uint32_t i = 0; i < end_bytes; ++i) {
        value = sctp_crc_tableil8_o32[(value ^ *p_buf++) & 0xFFu] ^ (value >> 8);
    }
    crc = value;
    return 0;
}
