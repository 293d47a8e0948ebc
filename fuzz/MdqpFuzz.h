// The MDQP decoder under arbitrary messages. One input is
//
//   selector (1 byte), then one MDQP message (header and fields)
//
// The selector's low two bits name the feed whose connection the message
// arrives on, bit 2 turns the price check's shield on. The message is
// decoded from a heap buffer of exactly its size; its length word is held to
// what the buffer has, as the reassembly guarantees. The price check then
// runs over the tables. Nothing may crash or read outside the buffer.
//
// Differential: the same message is also walked field by field through the
// field handlers, into a second object, as plainly as the walk is
// described; the decoder's own walk, with its fast paths for runs of price
// levels and fields of the usual sizes, must fill exactly the same rows.
#pragma once

#include <set>

#include "fuzz/FuzzSupport.h"

namespace vexofuzz {

// The walk, spelt out: every field in turn, each instrument field checked by
// _ProtectInstNo and handed to its handler, levels told whether they start a run.
inline void ReferenceDecode(uint8_t* msg, uint16_t dstport, EMDQPDataType feed, CVexoShfeMdApiImpl& api) {
    uint16_t length;
    memcpy(&length, msg + 2, 2);
    const uint32_t end = length + 8u;
    uint16_t previous = 0;
    for (uint32_t off = 8; off < length;) {
        uint16_t id;
        uint16_t fieldSize;
        memcpy(&id, msg + off, 2);
        memcpy(&fieldSize, msg + off + 2, 2);
        if (off + 4 + fieldSize > end) break;
        uint8_t* body = msg + off + 4;
        int32_t instNo = 0;
        size_t need = 0;
        switch (id) {
            case FIELD_ID_INST_INFO:
                need = sizeof(inst_info_t);
                if (fieldSize >= need) {
                    memcpy(&instNo, body + offsetof(inst_info_t, inst_no), 4);
                    if (CVexoShfeMdApiImpl::_ProtectInstNo(feed, instNo))
                        CVexoShfeMdApiImpl::_FieldID0101(*reinterpret_cast<inst_info_t*>(body), feed, api);
                }
                break;
            case FIELD_ID_DEAL_INFO:
                need = sizeof(deal_info_t);
                if (fieldSize >= need) {
                    memcpy(&instNo, body, 4);
                    if (CVexoShfeMdApiImpl::_ProtectInstNo(feed, instNo))
                        CVexoShfeMdApiImpl::_FieldID0102(*reinterpret_cast<deal_info_t*>(body), feed, api);
                }
                break;
            case FIELD_ID_PRICE_DETAIL:
                need = sizeof(price_detail_t);
                if (fieldSize >= need) {
                    memcpy(&instNo, body, 4);
                    if (CVexoShfeMdApiImpl::_ProtectInstNo(feed, instNo))
                        CVexoShfeMdApiImpl::_FieldID0103(*reinterpret_cast<price_detail_t*>(body), feed, api,
                                                         dstport, previous != FIELD_ID_PRICE_DETAIL);
                }
                break;
            case FIELD_ID_ORDER_STATISTICS:
                need = sizeof(order_statistics_info_t);
                if (fieldSize >= need) {
                    memcpy(&instNo, body, 4);
                    if (CVexoShfeMdApiImpl::_ProtectInstNo(feed, instNo))
                        CVexoShfeMdApiImpl::_FieldID0104(*reinterpret_cast<order_statistics_info_t*>(body),
                                                         feed, api);
                }
                break;
            case FIELD_ID_PACKET_NO:
                need = sizeof(packet_no_t);
                if (fieldSize >= need)
                    CVexoShfeMdApiImpl::_FieldID1004(*reinterpret_cast<packet_no_t*>(body), feed, api);
                break;
            default:
                break;
        }
        if (fieldSize < need) break;  // a body cut short ends the walk
        previous = id;
        off += 4 + fieldSize;
    }
    if (msg[0] == MDQP_FLAG_LAST) CVexoShfeMdApiImpl::_FinishFeedSnapshot(api, feed, dstport);
}

// False when the decoder and the spelt-out walk disagree.
inline bool RunMdqpInput(const uint8_t* data, size_t size) {
    if (size < 1 + sizeof(mdqp_t)) return true;
    const int feed = data[0] & 0x03;
    const bool shield = (data[0] & 0x04) != 0;
    const size_t n = size - 1;
    if (n - sizeof(mdqp_t) > 0xFFFF) return true;
    uint8_t* msg = static_cast<uint8_t*>(malloc(n));
    if (msg == nullptr) return true;
    memcpy(msg, data + 1, n);
    uint16_t length;
    memcpy(&length, msg + 2, 2);
    if (length > n - sizeof(mdqp_t)) {
        length = static_cast<uint16_t>(n - sizeof(mdqp_t));
        memcpy(msg + 2, &length, 2);
    }
    std::set<int32_t> rows;
    RowsNamedBy(msg, n, rows);

    const uint16_t port = static_cast<uint16_t>(CARD_PORT + feed);
    CVexoShfeMdApiImpl& api = Object(0);
    CVexoShfeMdApiImpl& reference = Object(1);
    api.m_u50ConfigInfo.shield_price_check = shield;
    api.FeedPort(feed) = port;
    reference.FeedPort(feed) = port;
    CVexoShfeMdApiImpl::_ParseMdqp(reinterpret_cast<mdqp_t*>(msg), port, api);
    ReferenceDecode(msg, port, static_cast<EMDQPDataType>(feed), reference);
    free(msg);
    const bool same = SameRows(api, reference, rows) && api.FeedPort(feed) == reference.FeedPort(feed);
    (void)CVexoShfeMdApiImpl::ShfePriceCheck(api);

    static unsigned runs = 0;
    const bool everything = ++runs % 256 == 0;
    Reset(api, rows, {port}, everything);
    Reset(reference, rows, {port}, everything);
    return same;
}

}  // namespace vexofuzz
