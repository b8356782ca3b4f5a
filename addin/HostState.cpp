#include "addin/HostState.h"

#include <clocale>
#include <cstring>
#include <pthread.h>

namespace {
const int kCategories[] = {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES};

std::string localeName(int category)
{
    const char *name = std::setlocale(category, nullptr);
    return name ? name : std::string();
}
} // namespace

HostState HostState::capture()
{
    HostState s;
    s.allCategories = localeName(LC_ALL);
    for (int category : kCategories)
        s.categories.push_back({category, localeName(category)});
    std::memset(&s.brokenPipe, 0, sizeof s.brokenPipe);
    s.hasBrokenPipe = ::sigaction(SIGPIPE, nullptr, &s.brokenPipe) == 0;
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

void HostState::restoreBrokenPipe() const
{
    if (!hasBrokenPipe || (!(brokenPipe.sa_flags & SA_SIGINFO) && brokenPipe.sa_handler == SIG_IGN))
        return;
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    if (::sigaction(SIGPIPE, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
        ::sigaction(SIGPIPE, &brokenPipe, nullptr);
}

void HostState::blockBrokenPipe()
{
    sigset_t brokenPipeOnly;
    sigemptyset(&brokenPipeOnly);
    sigaddset(&brokenPipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipeOnly, nullptr);
}

HostState::BrokenPipeBlocked::BrokenPipeBlocked()
{
    sigset_t brokenPipeOnly;
    sigemptyset(&brokenPipeOnly);
    sigaddset(&brokenPipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipeOnly, &before);
    wasBlocked = sigismember(&before, SIGPIPE) == 1;
}

HostState::BrokenPipeBlocked::~BrokenPipeBlocked()
{
    if (wasBlocked)
        return;
    // A SIGPIPE raised by this thread's own write waits on the thread: it is
    // taken here, as the ignored signal Qt had set up would have been.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t brokenPipeOnly;
        sigemptyset(&brokenPipeOnly);
        sigaddset(&brokenPipeOnly, SIGPIPE);
        const struct timespec now = {0, 0};
#if defined(__APPLE__)
        int taken = 0;
        sigwait(&brokenPipeOnly, &taken);
        (void)now;
#else
        sigtimedwait(&brokenPipeOnly, nullptr, &now);
#endif
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
