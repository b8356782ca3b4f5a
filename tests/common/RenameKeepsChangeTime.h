// A volume whose renames leave the renamed file's change time as it was,
// as HFS+ does (it touches only the folders'), or as a file server's cached
// change time reads: played for the product's looks at names, whose change
// time reads as the last write of the file's content. This definition of
// fstatat, in the test program, is found before the C library's. Include
// it in one source of a test program and set renameKeepsChangeTime while
// the volume should be played.
#pragma once

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

inline std::atomic<bool> renameKeepsChangeTime{false};

extern "C" int fstatat(int folder, const char *name, struct stat *status, int flags) noexcept
{
    using Real = int (*)(int, const char *, struct stat *, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fstatat"));
    const int result = real(folder, name, status, flags);
    if (result == 0 && renameKeepsChangeTime.load())
        status->st_ctim = status->st_mtim;
    return result;
}
