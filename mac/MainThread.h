// Work for the host's main thread, where Cocoa's main-thread-only calls
// (the paste script, the cursor) belong.
#pragma once

namespace mac {

// Queues work(context) for the main thread's run loop and returns at once;
// it runs there later, after whatever the main thread is busy with. Never
// wait for it from a thread the main thread may be waiting for.
void runOnMainThread(void (*work)(void *), void *context);

// Whether the calling thread is the main thread: the only one on which a
// paste script may run (NSAppleScript ends the process elsewhere).
bool onMainThread();

} // namespace mac
