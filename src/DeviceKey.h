// The configuration's `device` key: which card and which DMA channel a
// process serves. Shared by the start-up and the configuration checker.
#pragma once

#include <cstdint>

// The highest DMA channel a card has (channels 0 to 15).
constexpr int32_t DEVICE_MAX_CHANNEL = 15;

// True only for the whole text "xilinx<card>:<channel>" in decimal digits, a
// card index that fits 16 bits and a channel 0-15; card and channel are set
// only then. A null value, a sign, blanks or trailing text are refused.
bool ParseDeviceKey(const char* value, uint16_t& card, int32_t& channel);
