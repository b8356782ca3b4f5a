// What the stand-in Cocoa lets a test look at, and the main loop a program
// that loads the add-in runs. The pasteboard itself is the stand-in suite's
// shared one (standins/common/Clipboard.h).
#pragma once

namespace standin {

enum class Cursor { None, Arrow, ResizeUpDown, ResizeLeftRight, OpenHand, ClosedHand };

// The cursor last made current in this process; None until one is set.
Cursor currentCursor();
void resetCursor();

// What a call that Cocoa allows on the main thread only does when it comes
// from another thread: Abort (the default) ends the process with a message
// on standard error naming the call and the thread; Report writes the same
// message and lets the call go on, as a Mac without a checker would, so a
// test can show what happens next.
enum class MainThreadRule { Abort, Report };
void setMainThreadRule(MainThreadRule rule);
// Calls made off the main thread so far, reported or not.
int callsOffMainThread();

// The pasteboard (NSPasteboard and its items) is any thread's, one thread
// at a time; a call made while another thread is in one is reported or
// ends the process as the rule above says. Calls made so, reported or not:
int pasteboardCallsAtOnce();
// Pasteboard calls under way now, on any thread.
int pasteboardCallsUnderWay();
// Pasteboard calls made so far in the process, on any thread.
int pasteboardCallsMade();
// Each pasteboard call lasts at least this long (0, the default: as long
// as it takes), so that a test can have two threads meet in it.
void setPasteboardCallLength(int milliseconds);
// The next `count` writeObjects: calls fail (answer false and write
// nothing), as when the pasteboard server cannot take the data; what
// clearContents removed before stays removed.
void failPasteboardWrites(int count);
// While set, an item's dataForType: answers nil for every type it lists,
// as for data whose provider no longer gives it (a promise whose owner has
// quit).
void withholdPasteboardData(bool withhold);

} // namespace standin

// The main loop's side of the main queue, what CFRunLoop and the main
// dispatch queue do on a Mac. Unmangled, so that a program that loads the
// add-in with dlopen finds them through its handle.
extern "C" {
// Readable while work is queued for the main thread.
int standin_mainQueueFd();
// Runs, on the main thread, the work queued so far, in order; work queued
// meanwhile waits for the next call. Answers how many ran. Called off the
// main thread it is refused as Cocoa's main-thread-only calls are.
int standin_runMainQueue();
// Waits up to timeoutMs (-1: no limit) for queued work; 1 when there is.
int standin_waitForMainQueue(int timeoutMs);
}
