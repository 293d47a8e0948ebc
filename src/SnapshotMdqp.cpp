// MDQP snapshot decoding into the instrument tables. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

void CVexoShfeMdApiImpl::_FinishFeedSnapshot(CVexoShfeMdApiImpl&, EMDQPDataType, uint16_t) {}
int32_t CVexoShfeMdApiImpl::_ParseMdqp(mdqp_t*, uint16_t, CVexoShfeMdApiImpl&) { return -1; }
bool CVexoShfeMdApiImpl::_ProtectInstNo(const EMDQPDataType&, int32_t&) { return false; }
int32_t CVexoShfeMdApiImpl::_FieldID1004(packet_no_t&, const EMDQPDataType&, CVexoShfeMdApiImpl&) { return 0; }
int32_t CVexoShfeMdApiImpl::_FieldID0101(inst_info_t&, const EMDQPDataType&, CVexoShfeMdApiImpl&) { return 0; }
int32_t CVexoShfeMdApiImpl::_FieldID0102(deal_info_t&, const EMDQPDataType&, CVexoShfeMdApiImpl&) { return 0; }
int32_t CVexoShfeMdApiImpl::_FieldID0103(price_detail_t&, const EMDQPDataType&, CVexoShfeMdApiImpl&, int, bool) {
    return 0;
}
int32_t CVexoShfeMdApiImpl::_FieldID0104(order_statistics_info_t&, const EMDQPDataType&, CVexoShfeMdApiImpl&) {
    return 0;
}
