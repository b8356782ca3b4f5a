// The plain reference of the round-trip benchmarks: a second process that
// answers every four bytes on a local socket pair with the same four.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include "Portable.h"

// Reads or writes exactly n bytes; false when the peer is gone.
inline bool full(int fd, char *buf, size_t n, bool writing)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = writing ? ::write(fd, buf + done, n - done) : ::read(fd, buf + done, n - done);
        if (r <= 0)
            return false;
        done += size_t(r);
    }
    return true;
}

// Forks the echo peer; our end of the pair in *fd. Fork it while this
// process has one thread. The socket is close-on-exec, so programs started
// later (servers, the add-in's launches) do not keep it open and the peer
// sees the end when we close it.
inline pid_t startEcho(int *fd)
{
    int pair[2];
    if (!portable::closeOnExecSocketPair(pair))
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        char buf[4];
        while (full(pair[1], buf, 4, false) && full(pair[1], buf, 4, true)) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    *fd = pair[0];
    return pid;
}
