// Figures of the calling process, for the host program's "stats" and the
// session benchmark: threads, resident memory, open descriptors. Linux has
// them in /proc/self; macOS answers through libproc and lists descriptors
// in /dev/fd. A figure the system cannot give is -1.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <libproc.h>
#endif

namespace process_figures {

#if defined(__linux__)
// The number after "Key:" on its line of /proc/self/status.
inline long statusField(const char *key)
{
    long value = -1;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        const size_t keyLength = std::strlen(key);
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, key, keyLength) == 0) {
                value = std::atol(line + keyLength);
                break;
            }
        }
        std::fclose(f);
    }
    return value;
}
#elif defined(__APPLE__)
inline bool taskInfo(proc_taskinfo *info)
{
    return proc_pidinfo(getpid(), PROC_PIDTASKINFO, 0, info, int(sizeof *info)) == int(sizeof *info);
}
#endif

inline int threadCount()
{
#if defined(__linux__)
    return int(statusField("Threads:"));
#elif defined(__APPLE__)
    proc_taskinfo info;
    return taskInfo(&info) ? int(info.pti_threadnum) : -1;
#else
    return -1;
#endif
}

inline long residentKiB()
{
#if defined(__linux__)
    return statusField("VmRSS:");
#elif defined(__APPLE__)
    proc_taskinfo info;
    return taskInfo(&info) ? long(info.pti_resident_size / 1024) : -1;
#else
    return -1;
#endif
}

struct Descriptors
{
    int open = -1;
    int sockets = -1;
};

// Every open descriptor but the one the listing itself uses.
inline Descriptors openDescriptors()
{
#if defined(__linux__)
    const char *folder = "/proc/self/fd";
#else
    const char *folder = "/dev/fd";
#endif
    Descriptors d;
    DIR *listing = opendir(folder);
    if (!listing)
        return d;
    const int own = dirfd(listing);
    d.open = 0;
    d.sockets = 0;
    while (dirent *e = readdir(listing)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own)
            continue;
        ++d.open;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            ++d.sockets;
    }
    closedir(listing);
    return d;
}

} // namespace process_figures
