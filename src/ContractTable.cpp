// Contract tables: loading, subscriptions, the static-information file. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

int32_t CVexoShfeMdApiImpl::_WriteContractTable(SInstTableType*, bool, uint32_t, uint32_t, int32_t, int32_t) {
    return 0;
}
int32_t CVexoShfeMdApiImpl::_ContractSubscribeManager(int32_t) { return 0; }
int32_t CVexoShfeMdApiImpl::_ContractUnsubscribe(SInstTableType*, uint32_t, uint32_t, uint32_t, uint32_t, int32_t,
                                                 int32_t) {
    return 0;
}
int32_t CVexoShfeMdApiImpl::_ContractSubscribe(SInstTableType*, bool, uint32_t, uint32_t, uint32_t, uint32_t, int32_t,
                                               int32_t, CInstrumentType&) {
    return 0;
}
int32_t CVexoShfeMdApiImpl::_InstStaticInfoWriteFile() { return -1; }
