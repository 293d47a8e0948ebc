// The card's event reports on the managing channel. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

bool CVexoShfeMdApiImpl::_CheckLostUdpPktHandler(const U50Event&) { return false; }
