// The bring-up controller, the card initialisation and the version check. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

int32_t CVexoShfeMdApiImpl::_ChechAndVexoSubDmaUp() { return 0; }
int32_t CVexoShfeMdApiImpl::_VexoSubDmaUp(uint32_t) { return 0; }
int32_t CVexoShfeMdApiImpl::_StartDmaUp() { return 0; }
int32_t CVexoShfeMdApiImpl::_InitFpga() { return -1; }
int32_t CVexoShfeMdApiImpl::_SetRegIpAndPort(uint32_t, uint32_t, const CAddressType&, bool) { return 0; }
int32_t CVexoShfeMdApiImpl::Chk_SysVersion() { return 0; }
