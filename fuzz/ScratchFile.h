// A file of the fuzzing process's own that each input is written to, for the
// readers that take a path: an anonymous memory file, named through
// /proc/self/fd, rewritten for every input. It lives in no directory, so a
// run that crashes leaves nothing behind, and no disk is touched.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vexofuzz {

class ScratchFile {
  public:
    explicit ScratchFile(const char* stem) {
        m_fd = memfd_create(stem, MFD_CLOEXEC);
        if (m_fd < 0) abort();
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~ScratchFile() { close(m_fd); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Replaces the content with exactly these bytes.
    void Write(const uint8_t* data, size_t size) {
        if (ftruncate(m_fd, 0) != 0) abort();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(m_fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) abort();
            done += static_cast<size_t>(n);
        }
    }
    const std::string& path() const { return m_path; }

  private:
    int m_fd = -1;
    std::string m_path;
};

// One scratch file per stem, kept for the whole run.
inline ScratchFile& Scratch(const char* stem) {
    static ScratchFile* files[8] = {};
    static const char* stems[8] = {};
    for (int i = 0; i < 8; ++i) {
        if (stems[i] == nullptr) {
            stems[i] = stem;
            files[i] = new ScratchFile(stem);
            // Removed at exit, also when libFuzzer ends the run with exit().
            atexit([] {
                for (ScratchFile*& f : files) {
                    delete f;
                    f = nullptr;
                }
            });
            return *files[i];
        }
        if (std::string(stems[i]) == stem) return *files[i];
    }
    abort();
}

}  // namespace vexofuzz
