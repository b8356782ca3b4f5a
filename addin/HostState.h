// What the library's guests (Qt, the suite's libraries) change in the host's
// process as a side effect, and the library puts back: the C locale of every
// category (the Qt application object sets it from the environment) and
// SIGPIPE's disposition (Qt's sockets ignore the signal for the whole process
// at their first write). A host that never set its locale would otherwise
// print and read numbers the user's way ("1,5") once the add-in opened, and
// every process it starts later would inherit the ignored signal.
#pragma once

#include <csignal>
#include <string>
#include <vector>

class HostState
{
public:
    static HostState capture();

    // Sets back each locale category that differs from the capture. For the
    // moment right after the application object is made, while no other
    // thread of the library runs: setlocale is no call to make while others
    // may be using the locale.
    void restoreLocale() const;

    // Sets back SIGPIPE when it is ignored and was not before. Only that:
    // other signals' handlers may be the host's own, set after the capture,
    // or ones Qt needs for as long as it runs (on some systems a SIGCHLD
    // handler for its child processes, which calls the host's in turn).
    void restoreBrokenPipe() const;

    // For a thread of the library's that writes to sockets: a peer that has
    // gone answers its writes with an error, not with the end of the host.
    static void blockBrokenPipe();

    // The same for the length of a call on a thread of the host's (the
    // capture request may write to its session's socket there): on the way
    // out, a broken pipe the call caused is taken, not left to the host.
    class BrokenPipeBlocked
    {
    public:
        BrokenPipeBlocked();
        ~BrokenPipeBlocked();
        BrokenPipeBlocked(const BrokenPipeBlocked &) = delete;
        BrokenPipeBlocked &operator=(const BrokenPipeBlocked &) = delete;

    private:
        sigset_t before;
        bool wasBlocked = false;
    };

private:
    struct Category
    {
        int category;
        std::string name;
    };
    std::string allCategories;
    std::vector<Category> categories;
    bool hasBrokenPipe = false;
    struct sigaction brokenPipe;
};
