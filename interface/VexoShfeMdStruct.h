// The quote record the card writes for every decoded multicast update and the
// library hands to the application unchanged. Written by the card,
// little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Fields are declared in wire order, and the surrounding pack(1) removes compiler padding, so each
// offset is the sum of the sizes before it. Inserting, resizing or reordering a field shifts
// everything after it away from where the card writes; the assertions below turn such a change
// into a build error.
struct VexoShfeMdType {
    uint32_t inst_no;  // row of the instrument in its feed's contract table
    // An id filling all 16 bytes would leave no terminating NUL, so bound string reads by the
    // array size.
    char inst_id[16];  // instrument id, NUL-padded
    uint32_t update_time;
    uint16_t update_milli_sec;
    uint16_t type;
    uint32_t change_no;
    int32_t last_px;
    uint32_t volume;
    int64_t turnover;
    int64_t open_interest;
    // Book levels are price and volume pairs of 8 bytes: bid level n starts at 56 + 8 * (n - 1),
    // so level 3 is at 72; asks follow the same rule from 96.
    int32_t bid1_px;
    uint32_t bid1_vol;
    int32_t bid2_px;
    uint32_t bid2_vol;
    int32_t bid3_px;
    uint32_t bid3_vol;
    int32_t bid4_px;
    uint32_t bid4_vol;
    int32_t bid5_px;
    uint32_t bid5_vol;
    int32_t ask1_px;
    uint32_t ask1_vol;
    int32_t ask2_px;
    uint32_t ask2_vol;
    int32_t ask3_px;
    uint32_t ask3_vol;
    int32_t ask4_px;
    uint32_t ask4_vol;
    int32_t ask5_px;
    uint32_t ask5_vol;
    uint32_t bid_volume;
    // Packing places this at 140, which is not a multiple of 8. Copy it by value instead of
    // pointing an int64_t pointer at it.
    int64_t bid_amount;
    uint32_t ask_volume;
    int64_t ask_amount;
    int32_t high_price;
    int32_t low_price;
    uint32_t max_inst_no;  // the feed's highest instrument number, from the card's registers
    bool last_tick_flag;
    // Brings the record from 173 bytes to 176.
    unsigned char reverse[3];
};
#pragma pack(pop)

// Without packing, bid_amount would typically align to 144 and the record would grow to 184 bytes.
static_assert(sizeof(VexoShfeMdType) == 176, "quote record is 176 bytes");
static_assert(offsetof(VexoShfeMdType, inst_no) == 0, "layout");
static_assert(offsetof(VexoShfeMdType, inst_id) == 4, "layout");
static_assert(offsetof(VexoShfeMdType, update_time) == 20, "layout");
static_assert(offsetof(VexoShfeMdType, update_milli_sec) == 24, "layout");
static_assert(offsetof(VexoShfeMdType, type) == 26, "layout");
static_assert(offsetof(VexoShfeMdType, change_no) == 28, "layout");
static_assert(offsetof(VexoShfeMdType, last_px) == 32, "layout");
static_assert(offsetof(VexoShfeMdType, volume) == 36, "layout");
static_assert(offsetof(VexoShfeMdType, turnover) == 40, "layout");
static_assert(offsetof(VexoShfeMdType, open_interest) == 48, "layout");
// Only prices are checked in the book; each volume occupies the 4 bytes left before the next
// checked offset.
static_assert(offsetof(VexoShfeMdType, bid1_px) == 56, "layout");
static_assert(offsetof(VexoShfeMdType, bid2_px) == 64, "layout");
static_assert(offsetof(VexoShfeMdType, bid3_px) == 72, "layout");
static_assert(offsetof(VexoShfeMdType, bid4_px) == 80, "layout");
static_assert(offsetof(VexoShfeMdType, bid5_px) == 88, "layout");
static_assert(offsetof(VexoShfeMdType, ask1_px) == 96, "layout");
static_assert(offsetof(VexoShfeMdType, ask2_px) == 104, "layout");
static_assert(offsetof(VexoShfeMdType, ask3_px) == 112, "layout");
static_assert(offsetof(VexoShfeMdType, ask4_px) == 120, "layout");
static_assert(offsetof(VexoShfeMdType, ask5_px) == 128, "layout");
static_assert(offsetof(VexoShfeMdType, bid_volume) == 136, "layout");
static_assert(offsetof(VexoShfeMdType, bid_amount) == 140, "layout");
static_assert(offsetof(VexoShfeMdType, ask_volume) == 148, "layout");
static_assert(offsetof(VexoShfeMdType, ask_amount) == 152, "layout");
static_assert(offsetof(VexoShfeMdType, high_price) == 160, "layout");
static_assert(offsetof(VexoShfeMdType, low_price) == 164, "layout");
static_assert(offsetof(VexoShfeMdType, max_inst_no) == 168, "layout");
static_assert(offsetof(VexoShfeMdType, last_tick_flag) == 172, "layout");
// Also confirms that bool takes one byte here, since last_tick_flag starts at 172.
static_assert(offsetof(VexoShfeMdType, reverse) == 173, "layout");
