// The few system calls whose form differs between Linux and macOS, for the
// stand-ins, the tests and the benchmarks: each function hides one
// difference, so that callers never ask which system they are on. Linux
// keeps the call it always made; only system headers, so that programs
// without Qt may use it too.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#if defined(__APPLE__)
#include <crt_externs.h>
#else
#include <sys/syscall.h>
extern char **environ;
#endif

namespace portable {

// The process's environment, for posix_spawn. On macOS only programs are
// linked with environ; a library (as the stand-ins that spawn are) asks
// the system for it.
inline char **environment()
{
#if defined(__APPLE__)
    return *_NSGetEnviron();
#else
    return environ;
#endif
}

// Sets close-on-exec on a descriptor; false (errno set) when it cannot.
inline bool setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

namespace detail {
// Both ends close-on-exec, or both closed and false (errno kept).
inline bool closeOnExecBoth(int fds[2])
{
    if (setCloseOnExec(fds[0]) && setCloseOnExec(fds[1]))
        return true;
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = saved;
    return false;
}
} // namespace detail

// A pipe whose ends programs started later do not inherit. Linux sets the
// flag as the pipe is made. macOS has no pipe2: the flag follows at once,
// and a program another thread starts in that moment keeps the write end
// open for its life, so a reader that waits for the end of the data should
// not rely on the end alone there.
inline bool closeOnExecPipe(int fds[2])
{
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    return ::pipe(fds) == 0 && detail::closeOnExecBoth(fds);
#endif
}

// A local stream socket, close-on-exec; -1 (errno set) when it cannot be
// made. Where the system has no SOCK_CLOEXEC the flag follows at once, with
// the same moment of exposure as closeOnExecPipe's.
inline int closeOnExecSocket()
{
#if defined(SOCK_CLOEXEC)
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && !setCloseOnExec(fd)) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
#endif
}

// A connected pair of local stream sockets, both close-on-exec; as for
// closeOnExecSocket where the system has no SOCK_CLOEXEC.
inline bool closeOnExecSocketPair(int fds[2])
{
#if defined(SOCK_CLOEXEC)
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
#else
    return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 && detail::closeOnExecBoth(fds);
#endif
}

// The effective user of the process at the other end of a connected local
// socket (as of its connect or listen); false with errno when the system
// cannot tell.
inline bool peerUserId(int fd, uid_t *uid)
{
#if defined(SO_PEERCRED)
    struct ucred cred;
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    *uid = cred.uid;
    return true;
#else
    gid_t gid;
    return ::getpeereid(fd, uid, &gid) == 0;
#endif
}

// Whether the calling thread is the process's initial thread: the one a
// Mac calls the main thread, where the run loop and Cocoa's main-thread-only
// calls belong.
inline bool isInitialThread()
{
#if defined(__APPLE__)
    return ::pthread_main_np() != 0;
#else
    return ::syscall(SYS_gettid) == ::getpid();
#endif
}

// The calling thread's system-wide id, as a debugger or ps shows it.
inline unsigned long long threadId()
{
#if defined(__APPLE__)
    __uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
#else
    return static_cast<unsigned long long>(::syscall(SYS_gettid));
#endif
}

// The calling thread's name; empty when it has none.
inline void threadName(char *buffer, size_t size)
{
    if (size == 0)
        return;
    buffer[0] = '\0';
    if (::pthread_getname_np(::pthread_self(), buffer, size) != 0)
        buffer[0] = '\0';
}

} // namespace portable
