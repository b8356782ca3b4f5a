// What the library's guests (Qt, the suite's libraries) change in the host's
// process as a side effect, and what the library does about it.
//
// The C locale: the Qt application object sets every category from the
// environment. A host that never set its locale would otherwise print and
// read numbers the user's way ("1,5") once the add-in opened; each category
// is set back at once.
//
// SIGPIPE: Qt's sockets write with a plain write() and rely on SIGPIPE being
// ignored. Qt ignores it for the whole process at the first write through
// one of its sockets, once, and never looks again. Darwin hands the SIGPIPE
// of a write to a peer that has gone to the whole process, to any thread
// that does not block it: setting the disposition back to default, or
// blocking the signal on the library's own threads, leaves the host to die
// of the next write to a server that crashed. So at open the library has
// Qt make its one change at a moment of its choosing, and settles the
// disposition there and then; after that it never touches SIGPIPE again.
#pragma once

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

    // On the opening thread, once the application object exists and before
    // any session does. A host that left SIGPIPE at its default finds it
    // ignored, as Qt sets it, from here on and after close too: the library
    // stays loaded, and Qt would not ignore it again. A host that installed
    // a handler of its own keeps it, and a SIGPIPE pending for this thread
    // stays pending for it (for a host at its default, ignoring it discards
    // the one pending, as it would had the host ignored it itself).
    // Whatever the host chooses afterwards stands: neither Qt nor the
    // library changes it.
    static void settleBrokenPipe();

private:
    struct Category
    {
        int category;
        std::string name;
    };
    std::string allCategories;
    std::vector<Category> categories;
};
