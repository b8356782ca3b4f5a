// A file system that refuses flock on everything, as some network volumes
// do, played for the product's calls: this definition of flock, in the test
// program, is found before the C library's. Include it in one source of a
// test program and set flockRefused while the refusal should hold.
#pragma once

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/file.h>

inline std::atomic<bool> flockRefused{false};

extern "C" int flock(int fd, int operation) noexcept
{
    if (flockRefused.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}
