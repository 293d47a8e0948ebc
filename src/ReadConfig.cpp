// The configuration model and its fingerprint. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

void U50ConfigInfo::Reset() {}
int32_t CVexoShfeMdApiImpl::_ReadConfig() { return -1; }
int32_t CVexoShfeMdApiImpl::_GetConfigCrc(uint32_t&) { return -1; }
