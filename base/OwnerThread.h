// Work handed to the thread that owns some objects, and waits for it.
//
// Objects with a Qt thread affinity (the data manager, the connectors, the
// polling thread's timers) must be torn down by their own thread while its
// event loop still runs, and their owner on another thread must know when
// that has happened before it goes on. This is the one place that does it.
//
// Ordering, for us and for the thread sanitizer alike: Qt hands queued
// calls over and reports a thread's end through locking the sanitizer
// cannot see (futexes inside Qt), so neither a queued functor nor
// QThread::isFinished() orders what the other thread did before what we do
// next. Here, the work is handed over and its completion reported through a
// standard mutex: everything the owning thread did up to the end of the
// work happens before runOn() returns true. A caller that needs the thread
// to leave its objects alone afterwards makes that the work's last act
// (stop its timers, quit its loop) rather than relying on the thread's end.
#pragma once

#include <QThread>

#include <chrono>
#include <functional>

namespace owner_thread {

// How the calling thread waits: it sleeps, or it keeps handling its own
// Qt events (a host thread that others may post to). Each wait lasts at
// most `poll`; then `onPoll`, if set, runs.
struct Waiting
{
    bool processEvents = false;
    std::chrono::milliseconds poll{10};
    std::function<void()> onPoll;
};

// Runs `work` on `thread` and returns true once it has run there. Returns
// false, without running it, when the thread is not running or its loop
// ended before it got to the work: that thread no longer uses anything of
// ours, and the caller may do the work itself.
bool runOn(QThread *thread, std::function<void()> work, const Waiting &waiting);

// Returns once `thread` has finished.
void waitFinished(QThread *thread, const Waiting &waiting);

} // namespace owner_thread
