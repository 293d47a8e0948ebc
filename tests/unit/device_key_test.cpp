// The `device` key: only the whole text xilinx<card>:<channel> with a 16-bit
// card index and a channel 0-15 names a card and channel.
#include <gtest/gtest.h>

#include <string>

#include "src/DeviceKey.h"

namespace {

TEST(DeviceKeyTest, AcceptsOnlyAWholeKeyWithinRange) {
    struct Case {
        const char* value;
        bool ok;
        uint16_t card;
        int32_t channel;
    } cases[] = {
        {"xilinx0:0", true, 0, 0},
        {"xilinx1:3", true, 1, 3},
        {"xilinx7:15", true, 7, 15},
        {"xilinx65535:15", true, 65535, 15},
        {"xilinx007:03", true, 7, 3},
        // Wrapping through the 16-bit index would name another card.
        {"xilinx65536:0", false, 0, 0},
        {"xilinx65537:3", false, 0, 0},
        {"xilinx99999999999999999999:1", false, 0, 0},
        {"xilinx0:16", false, 0, 0},
        {"xilinx0:4294967296", false, 0, 0},
        // Anything but the exact shape.
        {"xilinx0-3", false, 0, 0},
        {"xilinx0", false, 0, 0},
        {"xilinx0:", false, 0, 0},
        {"xilinx:5", false, 0, 0},
        {"xilinx-1:3", false, 0, 0},
        {"xilinx1:-3", false, 0, 0},
        {"xilinx+1:3", false, 0, 0},
        {"xilinx 1:3", false, 0, 0},
        {"xilinx1 :3", false, 0, 0},
        {"xilinx1:3 ", false, 0, 0},
        {"xilinx1:3x", false, 0, 0},
        {"xilinx1:3:4", false, 0, 0},
        {"Xilinx1:3", false, 0, 0},
        {"card0:1", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("[") + k.value + "]");
        uint16_t card = 77;
        int32_t channel = 77;
        ASSERT_EQ(ParseDeviceKey(k.value, card, channel), k.ok);
        // A refused value leaves both outputs as they were.
        EXPECT_EQ(card, k.ok ? k.card : 77);
        EXPECT_EQ(channel, k.ok ? k.channel : 77);
    }
    uint16_t card = 0;
    int32_t channel = 0;
    EXPECT_FALSE(ParseDeviceKey(nullptr, card, channel));
}

}  // namespace
