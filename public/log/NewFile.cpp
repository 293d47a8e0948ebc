#include "public/log/NewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexo {

namespace {

const int kMaxVariants = 99;

// O_EXCL makes the call fail on anything at the name, a dangling link
// included, so nothing is followed and no FIFO is opened; O_NONBLOCK keeps
// even a misbehaving file system from blocking on one.
int CreateExclusive(const std::string& name, bool append) {
    const int flags =
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
    const int fd = open(name.c_str(), flags, 0666);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

std::string VariedName(const std::string& name, int n) {
    const size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
    return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

int OpenNewFile(const std::string& name, bool append, std::string& opened) {
    opened.clear();
    for (int n = 0; n <= kMaxVariants; ++n) {
        const std::string candidate = n == 0 ? name : VariedName(name, n);
        const int fd = CreateExclusive(candidate, append);
        if (fd >= 0) {
            opened = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace vexo
