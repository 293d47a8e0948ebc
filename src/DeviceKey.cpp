#include "src/DeviceKey.h"

#include <cstring>

namespace {

// Reads one run of decimal digits at *text, no larger than limit, and moves
// past it. Refuses an empty run and any value above limit, whatever its length.
bool ReadBounded(const char*& text, uint32_t limit, uint32_t& value) {
    const char* p = text;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10u + static_cast<uint32_t>(*p - '0');
        if (v > limit) return false;
        ++p;
    }
    if (p == text) return false;
    text = p;
    value = v;
    return true;
}

}  // namespace

bool ParseDeviceKey(const char* value, uint16_t& card, int32_t& channel) {
    static const char PREFIX[] = "xilinx";
    if (value == nullptr || std::strncmp(value, PREFIX, sizeof(PREFIX) - 1) != 0) return false;
    const char* p = value + sizeof(PREFIX) - 1;
    uint32_t cardValue = 0;
    uint32_t channelValue = 0;
    if (!ReadBounded(p, UINT16_MAX, cardValue) || *p++ != ':') return false;
    if (!ReadBounded(p, static_cast<uint32_t>(DEVICE_MAX_CHANNEL), channelValue) || *p != '\0') return false;
    card = static_cast<uint16_t>(cardValue);
    channel = static_cast<int32_t>(channelValue);
    return true;
}
