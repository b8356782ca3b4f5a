// A wall clock that runs ahead of or behind the file system's, as a host's
// often does against a file server, played for the product's calls: this
// definition of time, in the test program, is found before the C library's.
// Include it in one source of a test program and set clockAheadSeconds
// while the skew should hold.
#pragma once

#include <atomic>
#include <ctime>
#include <dlfcn.h>

inline std::atomic<long> clockAheadSeconds{0};

extern "C" time_t time(time_t *now) noexcept
{
    using Real = time_t (*)(time_t *);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "time"));
    const time_t skewed = real(nullptr) + time_t(clockAheadSeconds.load());
    if (now)
        *now = skewed;
    return skewed;
}
