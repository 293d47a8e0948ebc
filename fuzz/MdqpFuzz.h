// The MDQP decoder under arbitrary messages. One input is
//
//   selector (1 byte), then one MDQP message (header and fields)
//
// The selector's low two bits name the feed whose connection the message
// arrives on, bit 2 turns the price check's shield on. The message is
// decoded from a heap buffer of exactly its size; its length word is held to
// what the buffer has, as the reassembly guarantees. The price check then
// runs over the tables. Nothing may crash or read outside the buffer.
#pragma once

#include <set>

#include "fuzz/FuzzSupport.h"

namespace vexofuzz {

inline void RunMdqpInput(const uint8_t* data, size_t size) {
    if (size < 1 + sizeof(mdqp_t)) return;
    const int feed = data[0] & 0x03;
    const bool shield = (data[0] & 0x04) != 0;
    const size_t n = size - 1;
    if (n - sizeof(mdqp_t) > 0xFFFF) return;
    uint8_t* msg = static_cast<uint8_t*>(malloc(n));
    if (msg == nullptr) return;
    memcpy(msg, data + 1, n);
    uint16_t length;
    memcpy(&length, msg + 2, 2);
    if (length > n - sizeof(mdqp_t)) {
        length = static_cast<uint16_t>(n - sizeof(mdqp_t));
        memcpy(msg + 2, &length, 2);
    }
    std::set<int32_t> rows;
    RowsNamedBy(msg, n, rows);

    CVexoShfeMdApiImpl& api = Object(0);
    api.m_u50ConfigInfo.shield_price_check = shield;
    api.FeedPort(feed) = static_cast<uint16_t>(CARD_PORT + feed);
    CVexoShfeMdApiImpl::_ParseMdqp(reinterpret_cast<mdqp_t*>(msg), static_cast<uint16_t>(CARD_PORT + feed),
                                   api);
    free(msg);
    (void)CVexoShfeMdApiImpl::ShfePriceCheck(api);

    static unsigned runs = 0;
    Reset(api, rows, {static_cast<uint16_t>(CARD_PORT + feed)}, ++runs % 256 == 0);
}

}  // namespace vexofuzz
