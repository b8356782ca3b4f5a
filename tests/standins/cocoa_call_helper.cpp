// Makes one call of the stand-in Cocoa, on the main thread or on a thread
// named "worker", and exits 0 when it returned.
//   cocoa_call_helper CALL main|worker
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "CocoaStandin.h"
#include "mac/CocoaLayer_p.h"

namespace {

bool makeCall(const char *call)
{
    if (std::strcmp(call, "script") == 0) {
        NSAppleScript *script = cocoa::appleScriptAlloc();
        cocoa::appleScriptRelease(script);
    } else if (std::strcmp(call, "init") == 0) {
        cocoa::appleScriptInitWithSource(nullptr, nullptr);
    } else if (std::strcmp(call, "execute") == 0) {
        cocoa::appleScriptExecuteAndReturnError(nullptr, nullptr);
    } else if (std::strcmp(call, "release") == 0) {
        cocoa::appleScriptRelease(nullptr);
    } else if (std::strcmp(call, "arrow") == 0) {
        cocoa::cursorArrowCursor();
    } else if (std::strcmp(call, "upDown") == 0) {
        cocoa::cursorResizeUpDownCursor();
    } else if (std::strcmp(call, "leftRight") == 0) {
        cocoa::cursorResizeLeftRightCursor();
    } else if (std::strcmp(call, "openHand") == 0) {
        cocoa::cursorOpenHandCursor();
    } else if (std::strcmp(call, "closedHand") == 0) {
        cocoa::cursorClosedHandCursor();
    } else if (std::strcmp(call, "set") == 0) {
        cocoa::cursorSet(nullptr);
    } else if (std::strcmp(call, "pasteboard") == 0) {
        cocoa::pasteboardGeneralPasteboard();
    } else if (std::strcmp(call, "changeCount") == 0) {
        cocoa::pasteboardChangeCount(nullptr);
    } else if (std::strcmp(call, "runLoopMode") == 0) {
        cocoa::mainRunLoopInDefaultMode();
    } else if (std::strcmp(call, "string") == 0) {
        NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
        cocoa::stringLength(cocoa::stringWithUTF8String("thread-safe"));
        cocoa::fileManagerDisplayNameAtPath(cocoa::fileManagerDefaultManager(), cocoa::stringWithUTF8String("/"));
        cocoa::autoreleasePoolDrain(pool);
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const char *call = argv[1];
    if (std::strcmp(argv[2], "main") == 0)
        return makeCall(call) ? 0 : 2;
    bool known = false;
    std::thread worker([&] {
#if defined(__APPLE__)
        pthread_setname_np("worker");
#else
        pthread_setname_np(pthread_self(), "worker");
#endif
        known = makeCall(call);
    });
    worker.join();
    return known ? 0 : 2;
}
