// How long a thing another process left (a lock file, a file standing at a
// name) has been seen as it is, by our own steady clock. A file's times are
// the clock of the volume it lies on, which on a file server is not ours
// and may be whole seconds; what we saw, and when, is ours. A thing seen
// the same at every look for long enough is taken for left behind.
#pragma once

#include <chrono>
#include <optional>

namespace shared_file {

// `Look` is what one look finds (its == tells the same thing unchanged).
// Looks far apart count as much as looks close together: nothing says the
// thing changed between them and changed back.
template <typename Look>
class SeenUnchanged
{
public:
    using Clock = std::chrono::steady_clock;

    // How long what this look found has been seen unchanged: zero for what
    // differs from the last look.
    Clock::duration look(const Look &found, Clock::time_point at)
    {
        if (!seen || !(*seen == found)) {
            seen = found;
            since = at;
        }
        return at - since;
    }
    // Nothing stands there any more: the next find starts afresh.
    void forget() { seen.reset(); }

private:
    std::optional<Look> seen;
    Clock::time_point since;
};

} // namespace shared_file
