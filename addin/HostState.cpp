#include "addin/HostState.h"

#include <clocale>
#include <cstring>
#include <pthread.h>

namespace {
const int kCategories[] = {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES};

bool sameMask(const sigset_t &a, const sigset_t &b)
{
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&a, s) != sigismember(&b, s))
            return false;
    }
    return true;
}

bool sameAction(const struct sigaction &a, const struct sigaction &b)
{
    const bool aInfo = (a.sa_flags & SA_SIGINFO) != 0;
    const bool bInfo = (b.sa_flags & SA_SIGINFO) != 0;
    if (aInfo != bInfo)
        return false;
    if (aInfo ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler)
        return false;
    return a.sa_flags == b.sa_flags && sameMask(a.sa_mask, b.sa_mask);
}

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
    for (int signal = 1; signal < NSIG; ++signal) {
        Disposition d;
        d.signal = signal;
        std::memset(&d.action, 0, sizeof d.action);
        if (::sigaction(signal, nullptr, &d.action) == 0)
            s.dispositions.push_back(d);
    }
    return s;
}

void HostState::restore() const
{
    if (!allCategories.empty() && localeName(LC_ALL) != allCategories)
        std::setlocale(LC_ALL, allCategories.c_str());
    for (const Category &c : categories) {
        if (!c.name.empty() && localeName(c.category) != c.name)
            std::setlocale(c.category, c.name.c_str());
    }
    for (const Disposition &d : dispositions) {
        struct sigaction now;
        std::memset(&now, 0, sizeof now);
        if (::sigaction(d.signal, nullptr, &now) == 0 && !sameAction(now, d.action))
            ::sigaction(d.signal, &d.action, nullptr);
    }
}

void HostState::restoreBrokenPipe() const
{
    for (const Disposition &d : dispositions) {
        if (d.signal != SIGPIPE)
            continue;
        struct sigaction now;
        std::memset(&now, 0, sizeof now);
        if (::sigaction(SIGPIPE, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN
            && !sameAction(now, d.action))
            ::sigaction(SIGPIPE, &d.action, nullptr);
    }
}

void HostState::blockBrokenPipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}
