#include "mac/MainThread.h"

#include "mac/CocoaLayer_p.h"

void mac::runOnMainThread(void (*work)(void *), void *context)
{
    cocoa::dispatchAsyncMain(work, context);
}

bool mac::onMainThread()
{
    return cocoa::threadIsMainThread();
}
