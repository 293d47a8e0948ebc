// Snapshot TCP stream reassembly. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

void CVexoShfeMdApiImpl::_TcpHandler(const unsigned char*, unsigned int, void*) {}
int32_t CVexoShfeMdApiImpl::_InitTcpSession(tcp_session_t&, int32_t) { return -1; }
uint16_t CVexoShfeMdApiImpl::TcpCheckSum(void*, int32_t) { return 0; }
void CVexoShfeMdApiImpl::ResetSession(tcp_session_t&) {}
void CVexoShfeMdApiImpl::_Cleandata(CVexoShfeMdApiImpl&) {}
bool CVexoShfeMdApiImpl::_SnapshotCompletionStep(CVexoShfeMdApiImpl&) { return true; }
