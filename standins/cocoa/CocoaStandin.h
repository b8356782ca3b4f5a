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

// The pasteboard is called by the library on the main thread only: a call
// from another thread is refused as the rule above says. Of it the stand-in
// answers the general pasteboard and its change count, nothing that reads
// or writes its data. Pasteboard calls made so far in the process:
int pasteboardCallsMade();

// The main run loop's mode. While modal (a modal panel or menu tracking
// plays), work queued for the default mode only stays queued and does not
// make the main queue's descriptor readable; the main queue's own work
// still runs, as the main dispatch queue drains in every common mode.
void setMainLoopModal(bool modal);
bool mainLoopModal();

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
// Plays a modal panel for `milliseconds` on the main thread: the main loop
// in a modal mode, running the work it may run there as it comes, then
// back in its default mode. Answers how many pieces of work ran.
int standin_playModalPanel(int milliseconds);
}
