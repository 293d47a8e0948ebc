// The snapshot price check. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

int32_t CVexoShfeMdApiImpl::ShfePriceCheck(CVexoShfeMdApiImpl&) { return 0; }
int32_t CVexoShfeMdApiImpl::ShfeInstPriceCheck(SInstTableType*, int32_t, CVexoShfeMdApiImpl&) { return 0; }
int32_t CVexoShfeMdApiImpl::CheckPrice(std::vector<int32_t>&, int32_t&, int32_t&) { return 0; }
bool CVexoShfeMdApiImpl::isShfeTasInst(const std::string&) { return false; }
