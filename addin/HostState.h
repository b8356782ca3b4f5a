// What the library's guests (Qt, the suite's libraries) change in the host's
// process as a side effect, and the library puts back: the C locale of every
// category (the Qt application object sets it from the environment) and the
// disposition of every signal (Qt's sockets ignore SIGPIPE at their first
// write). A host that never set its locale would otherwise print and read
// numbers the user's way ("1,5") once the add-in opened, and a process it
// starts later would inherit the ignored signal.
#pragma once

#include <csignal>
#include <string>
#include <vector>

class HostState
{
public:
    static HostState capture();

    // Sets back whatever differs from the capture, and only that. Call it
    // where no other thread of the library can be using the locale.
    void restore() const;

    // Only the ignored SIGPIPE the sockets leave behind, for the threads that
    // run while the host may use its locale. Threads of the library that
    // write to sockets block the signal instead (blockBrokenPipe()).
    void restoreBrokenPipe() const;

    // For a thread of the library's that writes to sockets: a peer that has
    // gone answers its writes with an error, not with the end of the host.
    static void blockBrokenPipe();

private:
    struct Category
    {
        int category;
        std::string name;
    };
    std::string allCategories;
    std::vector<Category> categories;
    struct Disposition
    {
        int signal;
        struct sigaction action;
    };
    std::vector<Disposition> dispositions;
};
