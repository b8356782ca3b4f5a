// The main thread as Cocoa has it: the calls Apple allows there only, and
// the main queue, which the host's run loop drains. The host here is a
// program that loads the add-in (the host program, a test); it runs the
// loop through the functions of CocoaStandin.h.
#include "Objects_p.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>

#include "Portable.h"
#include "mac/CocoaLayer_p.h"

namespace {

std::atomic<standin::MainThreadRule> rule{standin::MainThreadRule::Abort};
std::atomic<int> offMainCalls{0};

std::atomic<int> pasteboardMade{0};

struct Work
{
    void (*function)(void *);
    void *context;
    // Performed in the default run-loop mode only, not in a modal one.
    bool defaultModeOnly;
};

// A pipe holds one byte while work the loop may run now is queued, so a
// loop can wait for work and for its own input in one poll. While the loop
// is in a modal mode (a modal panel, menu tracking), work for the default
// mode only stays queued, and does not wake the loop.
class MainQueue
{
public:
    MainQueue()
    {
        if (portable::closeOnExecPipe(wake)) {
            for (int fd : wake)
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }

    void push(Work work)
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued.push_back(work);
        updateWake();
    }

    std::deque<Work> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::deque<Work> taken;
        std::deque<Work> left;
        for (const Work &w : queued)
            (modal && w.defaultModeOnly ? left : taken).push_back(w);
        queued.swap(left);
        updateWake();
        return taken;
    }

    void setModal(bool m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        modal = m;
        updateWake();
    }

    bool isModal() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return modal;
    }

    int fd() const { return wake[0]; }

private:
    // With the mutex held.
    void updateWake()
    {
        bool runnable = false;
        for (const Work &w : queued)
            runnable = runnable || !(modal && w.defaultModeOnly);
        if (runnable == signalled || wake[0] < 0)
            return;
        if (runnable) {
            const char byte = 1;
            while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
            }
        } else {
            char bytes[16];
            while (::read(wake[0], bytes, sizeof bytes) > 0) {
            }
        }
        signalled = runnable;
    }

    mutable std::mutex mutex;
    std::deque<Work> queued;
    bool modal = false;
    bool signalled = false;
    int wake[2] = {-1, -1};
};

MainQueue &mainQueue()
{
    static MainQueue *queue = new MainQueue;
    return *queue;
}

void report(const char *call, const char *outcome)
{
    char name[64];
    portable::threadName(name, sizeof name);
    std::fprintf(stderr,
                 "stand-in Cocoa: %s called off the main thread, on thread \"%s\" (id %llu); "
                 "Cocoa allows it on the main thread only%s\n",
                 call, name, portable::threadId(), outcome);
    std::fflush(stderr);
}

// What a script run off the main thread leaves for the main loop: the
// spreadsheet's part of it. A waiter that has given up marks it abandoned,
// and the loop then leaves it.
struct AppleEvent
{
    std::function<void()> handle;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool abandoned = false;
};

void handleAppleEvent(void *context)
{
    std::unique_ptr<std::shared_ptr<AppleEvent>> held(static_cast<std::shared_ptr<AppleEvent> *>(context));
    AppleEvent &event = **held;
    {
        std::lock_guard<std::mutex> lock(event.mutex);
        if (event.abandoned)
            return;
    }
    event.handle();
    std::lock_guard<std::mutex> lock(event.mutex);
    event.done = true;
    event.answered.notify_all();
}

} // namespace

namespace standin {

bool onMainThread()
{
    return portable::isInitialThread();
}

void requireMainThread(const char *call)
{
    if (onMainThread())
        return;
    offMainCalls.fetch_add(1);
    if (rule.load() == MainThreadRule::Report) {
        report(call, " (let through)");
        return;
    }
    report(call, "");
    std::abort();
}

bool handOnMainLoop(std::function<void()> handle, std::chrono::milliseconds timeout)
{
    auto event = std::make_shared<AppleEvent>();
    event->handle = std::move(handle);
    cocoa::dispatchAsyncMain(handleAppleEvent, new std::shared_ptr<AppleEvent>(event));
    std::unique_lock<std::mutex> lock(event->mutex);
    if (event->answered.wait_for(lock, timeout, [&] { return event->done; }))
        return true;
    event->abandoned = true;
    return false;
}

PasteboardCall::PasteboardCall(const char *call)
{
    pasteboardMade.fetch_add(1);
    requireMainThread(call);
}

int pasteboardCallsMade()
{
    return pasteboardMade.load();
}

void setMainLoopModal(bool modal)
{
    mainQueue().setModal(modal);
}

bool mainLoopModal()
{
    return mainQueue().isModal();
}

void setMainThreadRule(MainThreadRule r)
{
    rule.store(r);
}

int callsOffMainThread()
{
    return offMainCalls.load();
}

} // namespace standin

extern "C" int standin_mainQueueFd()
{
    return mainQueue().fd();
}

extern "C" int standin_runMainQueue()
{
    standin::requireMainThread("the main loop");
    std::deque<Work> work = mainQueue().take();
    for (const Work &w : work)
        w.function(w.context);
    return int(work.size());
}

extern "C" int standin_playModalPanel(int milliseconds)
{
    standin::requireMainThread("a modal panel");
    mainQueue().setModal(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int ran = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        if (standin_waitForMainQueue(int(left)))
            ran += standin_runMainQueue();
    }
    mainQueue().setModal(false);
    return ran;
}

extern "C" int standin_waitForMainQueue(int timeoutMs)
{
    pollfd p = {mainQueue().fd(), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return n > 0 ? 1 : 0;
}

namespace cocoa {

void dispatchAsyncMain(void (*work)(void *), void *context)
{
    if (work)
        mainQueue().push(Work{work, context, false});
}

void performOnMainThreadInDefaultMode(void (*work)(void *), void *context)
{
    if (work)
        mainQueue().push(Work{work, context, true});
}

bool mainRunLoopInDefaultMode()
{
    standin::requireMainThread("[NSRunLoop currentMode] of the main run loop");
    return !mainQueue().isModal();
}

bool threadIsMainThread()
{
    return standin::onMainThread();
}

} // namespace cocoa
