// When a process started, as the kernel counts it: what tells a live process
// from a later one that reuses its pid. Read by the counters pages' readers
// and by the simulated card's hosting, on any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexo {

// Clock ticks since boot at which process `pid` started (/proc/<pid>/stat
// field 22), 0 when there is no such process or its line does not parse.
inline uint64_t ProcessStartTicks(int pid) {
    if (pid <= 0) return 0;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // Fields after the command name, which may itself hold spaces and ')':
    // state is the 3rd field of the line, starttime the 22nd.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    ++p;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return 0;
    }
    return std::strtoull(p, nullptr, 10);
}

}  // namespace vexo
