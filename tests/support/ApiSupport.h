// An API object owned by a test: made by the factory, destroyed by
// DestroyVexoShfeMdApi. About 14 MB, so never on the stack.
#pragma once

#include <memory>

#include "src/VexoShfeMdApiImpl.h"

namespace vexotest {

struct ApiDeleter {
    void operator()(CVexoShfeMdApiImpl* p) const {
        if (p != nullptr) CVexoShfeMdApi::DestroyVexoShfeMdApi(*p);
    }
};
using Api = std::unique_ptr<CVexoShfeMdApiImpl, ApiDeleter>;

inline Api MakeImpl() {
    return Api(static_cast<CVexoShfeMdApiImpl*>(&CVexoShfeMdApi::CreateVexoShfeMdApi()));
}

}  // namespace vexotest
