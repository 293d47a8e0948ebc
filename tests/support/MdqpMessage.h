// Builds one MDQP message byte by byte, as the exchange would send it, for
// tests of the reassembly and the decoder (including malformed ones).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/FpgaStructCommon.h"

namespace vexotest {

class MdqpMessage {
  public:
    using Bytes = std::vector<uint8_t>;

    explicit MdqpMessage(uint8_t flag = MDQP_FLAG_MORE) : m_bytes{flag, 0x32, 0, 0, 0, 0, 0, 0} {}
    MdqpMessage& Field(uint16_t id, const Bytes& body) {
        return Field(id, body, static_cast<uint16_t>(body.size()));
    }
    // A field whose size word says `size`, whatever the body holds.
    MdqpMessage& Field(uint16_t id, const Bytes& body, uint16_t size) {
        Put16(id);
        Put16(size);
        m_bytes.insert(m_bytes.end(), body.begin(), body.end());
        return *this;
    }
    template <typename T>
    MdqpMessage& Body(uint16_t id, const T& body) {
        Bytes b(sizeof body);
        memcpy(b.data(), &body, sizeof body);
        return Field(id, b);
    }
    MdqpMessage& Snap(int16_t topic, int32_t snapNo) {
        Bytes b(6);
        memcpy(&b[0], &topic, 2);
        memcpy(&b[2], &snapNo, 4);
        return Field(FIELD_ID_SNAP, b);
    }
    MdqpMessage& PacketNo(int32_t n) {
        packet_no_t p = {n};
        return Body(FIELD_ID_PACKET_NO, p);
    }
    // A skipped field with a body of `body` bytes.
    MdqpMessage& Pad(size_t body) { return Field(0x0031, Bytes(body, 0)); }
    // A skipped field that brings the message to `total` bytes.
    MdqpMessage& PadTo(size_t total) { return Pad(total - m_bytes.size() - 4); }
    MdqpMessage& Raw(const Bytes& b) {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    size_t Size() const { return m_bytes.size(); }
    // The message with its length word: the bytes after the header, or `length`.
    Bytes Done(int length = -1) const {
        Bytes out = m_bytes;
        const uint16_t n = static_cast<uint16_t>(length < 0 ? out.size() - 8 : static_cast<size_t>(length));
        memcpy(&out[2], &n, 2);
        return out;
    }

  private:
    void Put16(uint16_t v) {
        m_bytes.push_back(static_cast<uint8_t>(v));
        m_bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    Bytes m_bytes;
};

}  // namespace vexotest
