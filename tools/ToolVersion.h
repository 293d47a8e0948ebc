// The one answer every tool of the project gives to --version:
//   <tool> <project version> (library build stamp: <stamp>)
// on standard output, exit status 0.
#pragma once

#include <cstdio>

#include "VexoVersion.h"
#include "src/VexoShfeMdApiImpl.h"

namespace vexotools {

inline void PrintVersion(const char* tool) {
    printf("%s %s (library build stamp: %s)\n", tool, VEXO_PROJECT_VERSION, VEXO_U50_VERSION.data());
}

}  // namespace vexotools
