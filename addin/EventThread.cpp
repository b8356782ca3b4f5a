#include "addin/EventThread.h"

#include <utility>

#include "addin/HostState.h"

EventThread::EventThread(std::function<void()> s) : setUp(std::move(s)) {}

void EventThread::run()
{
    // The sessions' sockets are written here, and the host's process does
    // not ignore SIGPIPE for them (HostState).
    HostState::blockBrokenPipe();
    setUp();
    exec();
}
