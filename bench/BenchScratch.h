// A benchmark's scratch directory under /tmp, for its configuration files
// and the library's log, removed by Remove() or at destruction.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace vexobench {

class ScratchDir {
  public:
    // `prefix` names the benchmark: /tmp/<prefix>_XXXXXX.
    explicit ScratchDir(const std::string& prefix) : m_prefix("/tmp/" + prefix + "_") {
        std::string tmpl = m_prefix + "XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr) path = tmpl;
    }
    ~ScratchDir() { Remove(); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    void Remove() {
        // Only the directory mkdtemp made: the name is ours, not outside input.
        if (!path.empty() && path.rfind(m_prefix, 0) == 0) {
            const std::string cmd = "rm -rf '" + path + "'";
            (void)!std::system(cmd.c_str());
        }
        path.clear();
    }
    std::string File(const std::string& name) const { return path + "/" + name; }

    std::string path;

  private:
    std::string m_prefix;
};

}  // namespace vexobench
