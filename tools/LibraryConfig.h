// Reads a configuration file with the library's own reader, as a start-up
// would, for the tools that report on it: the log off, and the lines the
// reader prints on standard output dropped, so that a tool's own output
// stays its own. Used by the tools' main threads only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "public/log/CommonLog.h"
#include "src/VexoShfeMdApiImpl.h"

namespace vexotools {

// The object holding the file's configuration record (m_u50ConfigInfo),
// with readRc the reader's status (0: the start-up would read it); null
// when no object can be made or the file name does not fit.
inline std::unique_ptr<CVexoShfeMdApiImpl> ReadConfigAsTheLibraryDoes(const std::string& path,
                                                                      int32_t& readRc) {
    readRc = -1;
    std::unique_ptr<CVexoShfeMdApiImpl> impl(new (std::nothrow) CVexoShfeMdApiImpl());
    if (!impl || path.size() >= impl->m_configFileName.Size()) return nullptr;
    impl->m_configFileName.UnSafeCopyFrom(path.c_str());
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    readRc = impl->_ReadConfig();
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    // The reader applies the file's log_level: the tool logs nothing.
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
    return impl;
}

}  // namespace vexotools
