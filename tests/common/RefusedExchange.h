// A volume that cannot exchange two names in one step, as some network and
// FAT volumes cannot, played for the product's calls: this definition of
// renameat2, in the test program, is found before the C library's. Include
// it in one source of a test program and set exchangeRefused while the
// refusal should hold; renames without the exchange go through.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>

inline std::atomic<bool> exchangeRefused{false};

extern "C" int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags) noexcept
{
    if (exchangeRefused.load() && (flags & RENAME_EXCHANGE)) {
        errno = EINVAL;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *, unsigned int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
    return real(fromFolder, from, toFolder, to, flags);
}
