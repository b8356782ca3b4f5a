#include "addin/HostState.h"

#include <QLocalSocket>

#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const int kCategories[] = {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES};

std::string localeName(int category)
{
    const char *name = std::setlocale(category, nullptr);
    return name ? name : std::string();
}

bool isHandler(const struct sigaction &sa)
{
    return (sa.sa_flags & SA_SIGINFO) || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
}

bool isDefault(const struct sigaction &sa)
{
    return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL;
}

// Pending for this thread: one that this thread blocks (a host blocks it
// around a write of its own, and takes it afterwards), or one that every
// thread blocks.
bool brokenPipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Both ends close-on-exec: the host may start a program on another thread
// at this very moment.
bool closeOnExecPair(int fds[2])
{
#if defined(SOCK_CLOEXEC)
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// Qt's one change to SIGPIPE comes with the first write through any of its
// sockets in the process, the suite's included (they share the process's
// Qt). One byte to a peer of our own makes it come now, on this thread,
// rather than at some session's first write on another.
void haveQtIgnoreBrokenPipe()
{
    int pair[2];
    if (!closeOnExecPair(pair))
        return;
    {
        QLocalSocket socket;
        if (socket.setSocketDescriptor(pair[0], QLocalSocket::ConnectedState, QIODevice::WriteOnly)) {
            socket.write("\n", 1);
            socket.flush();
            socket.abort();
        } else {
            ::close(pair[0]);
        }
    }
    ::close(pair[1]);
}
} // namespace

HostState HostState::capture()
{
    HostState s;
    s.allCategories = localeName(LC_ALL);
    for (int category : kCategories)
        s.categories.push_back({category, localeName(category)});
    return s;
}

void HostState::restoreLocale() const
{
    if (!allCategories.empty() && localeName(LC_ALL) != allCategories)
        std::setlocale(LC_ALL, allCategories.c_str());
    for (const Category &c : categories) {
        if (!c.name.empty() && localeName(c.category) != c.name)
            std::setlocale(c.category, c.name.c_str());
    }
}

void HostState::settleBrokenPipe()
{
    struct sigaction before;
    std::memset(&before, 0, sizeof before);
    if (::sigaction(SIGPIPE, nullptr, &before) != 0)
        return;
    // Qt's change makes the action SIG_IGN, if only for a moment, and a
    // signal pending when its action becomes SIG_IGN is discarded, blocked
    // or not. Where the host's handler is put back, so is the signal it
    // would have had: pending on this thread again, for the handler to run
    // when the host unblocks it, or for the host to take.
    const bool wasPending = brokenPipePending();
    haveQtIgnoreBrokenPipe();
    if (isHandler(before)) {
        ::sigaction(SIGPIPE, &before, nullptr);
        if (wasPending && !brokenPipePending())
            ::pthread_kill(::pthread_self(), SIGPIPE);
    } else if (isDefault(before)) {
        // Ignored, as Qt has just set it; or, when Qt made its change at an
        // earlier open and the host set the default back since, as Qt would
        // have set it, had it looked again.
        struct sigaction ignored;
        std::memset(&ignored, 0, sizeof ignored);
        ignored.sa_handler = SIG_IGN;
        sigemptyset(&ignored.sa_mask);
        ::sigaction(SIGPIPE, &ignored, nullptr);
    }
}
