#include "mac/HandOverPaste.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "mac/CocoaLayer_p.h"
#include "mac/MacServices.h"
#include "mac/MacServices_p.h"

namespace {

using Clock = std::chrono::steady_clock;

// A paste waiting for the main thread: who asked, and the change count the
// main thread read just before the ask it answers (-1: nobody asked).
struct Waiting
{
    quint64 askedBy = 0;
    qint64 countAtAsk = -1;
};

struct State
{
    std::mutex mutex;
    quint64 serving = 0;
    std::vector<Waiting> waiting;
    // The default-mode paste is on the main queue.
    bool pasteQueued = false;
    // The main thread is in the pastes it took.
    bool pasting = false;
    // Camera captures waiting for their answer, and those that captured
    // and wait for their own paste.
    int cameraCaptures = 0;
    int capturesAwaitingPaste = 0;
    bool cameraBusy() const { return cameraCaptures > 0 || capturesAwaitingPaste > 0; }

    enum class Ask { None, Preparing, Outstanding } ask = Ask::None;
    Clock::time_point askedAt;
    qint64 countAtAsk = -1;
    bool wanted = false;
    std::function<void()> asker;

    bool askMayGo(Clock::time_point now) const
    {
        const bool answered =
            ask == Ask::None || (ask == Ask::Outstanding && now - askedAt >= mac::hand_over::kAnswerWait);
        return answered && !cameraBusy() && !pasting && waiting.empty();
    }
};

// The library is never unloaded, and a paste may come due after a close:
// never destroyed.
State &state()
{
    static State *s = new State;
    return *s;
}

void pasteWaiting(void *);
void prepareAsk(void *);

// Under the mutex.
void queuePaste(State &s)
{
    if (s.pasteQueued || s.waiting.empty() || s.cameraBusy())
        return;
    s.pasteQueued = true;
    cocoa::performOnMainThreadInDefaultMode(pasteWaiting, nullptr);
}

// Under the mutex.
void askIfDue(State &s)
{
    if (!s.wanted || !s.asker || !s.askMayGo(Clock::now()))
        return;
    s.ask = State::Ask::Preparing;
    cocoa::performOnMainThreadInDefaultMode(prepareAsk, nullptr);
}

qint64 changeCount()
{
    return cocoa::pasteboardChangeCount(cocoa::pasteboardGeneralPasteboard());
}

void logLine(LogSystem::LogLevel level, const char *what)
{
    _Log::text(level, QStringLiteral("MacExcelBridge::imageInsertRequest ") + QLatin1String(what));
}

// One announced picture, on the main thread. The clipboard may no longer
// hold it, and the only thing the library may look at to tell is the
// change count: where it cannot tell, nothing is pasted rather than
// another picture.
void pasteOne(const Waiting &w, quint64 serving)
{
    if (w.askedBy != serving) {
        logLine(log_level::failure, "dropped - the add-in was closed before the paste ran");
        return;
    }
    const qint64 now = changeCount();
    if (w.countAtAsk >= 0) {
        if (now == w.countAtAsk) {
            logLine(log_level::failure, "not pasted - nothing was put on the clipboard after the capture was asked "
                                        "for");
            return;
        }
        if (now != w.countAtAsk + 1) {
            logLine(log_level::failure, "not pasted - another program wrote the clipboard after the capture was "
                                        "asked for; it may not hold the announced picture");
            return;
        }
    }
    if (now == mac::lastPastedChangeCount()) {
        logLine(log_level::notice, "merged - nothing new on the clipboard since the paste before it");
        return;
    }
    pastePictureCallback();
}

void pasteWaiting(void *)
{
    State &s = state();
    std::vector<Waiting> taken;
    quint64 serving;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.pasteQueued = false;
        // A capture begun meanwhile keeps them: its end queues them again.
        if (s.cameraBusy() || s.pasting)
            return;
        taken.swap(s.waiting);
        s.pasting = true;
        serving = s.serving;
    }
    for (const Waiting &w : taken)
        pasteOne(w, serving);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pasting = false;
    queuePaste(s);
    askIfDue(s);
}

void prepareAsk(void *)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ask != State::Ask::Preparing)
        return;
    if (!s.wanted || !s.asker || s.cameraBusy() || s.pasting || !s.waiting.empty()) {
        // Something came first; whatever ends it asks again.
        s.ask = State::Ask::None;
        return;
    }
    s.countAtAsk = changeCount();
    s.ask = State::Ask::Outstanding;
    s.askedAt = Clock::now();
    s.wanted = false;
    // Under the mutex, so that an asker removed is never called after: it
    // only hands the ask on.
    s.asker();
}

// A captured picture's paste is over, or the main loop got back after the
// capture, whichever comes first.
void capturePasteOver(void *)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.capturesAwaitingPaste == 0)
        return;
    --s.capturesAwaitingPaste;
    queuePaste(s);
    askIfDue(s);
}

} // namespace

void mac::hand_over::serve(quint64 serial)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.serving = serial;
    // An ask of a session closed before its answer came is nobody's.
    if (s.ask == State::Ask::Outstanding)
        s.ask = State::Ask::None;
}

void mac::hand_over::stopServing(quint64 serial)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.serving == serial)
        s.serving = 0;
}

void mac::hand_over::announce(quint64 askedBy)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Waiting w{askedBy, -1};
    if (s.ask == State::Ask::Outstanding) {
        w.countAtAsk = s.countAtAsk;
        s.ask = State::Ask::None;
    }
    s.waiting.push_back(w);
    queuePaste(s);
}

void mac::hand_over::cameraCaptureBegins()
{
    if (cocoa::threadIsMainThread() && cocoa::mainRunLoopInDefaultMode())
        pasteWaiting(nullptr);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.cameraCaptures;
}

void mac::hand_over::cameraCaptureEnds(bool captured)
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.cameraCaptures > 0)
            --s.cameraCaptures;
        if (!captured) {
            queuePaste(s);
            askIfDue(s);
            return;
        }
        ++s.capturesAwaitingPaste;
    }
    // Should the capture's own paste never come (a caller that does not
    // paste), the main loop's next turn ends the wait.
    cocoa::dispatchAsyncMain(capturePasteOver, nullptr);
}

void mac::hand_over::pasted()
{
    capturePasteOver(nullptr);
}

void mac::hand_over::setAsker(std::function<void()> asker)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.asker = std::move(asker);
    if (!s.asker) {
        s.wanted = false;
        return;
    }
    askIfDue(s);
}

bool mac::hand_over::tryToAsk()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.serving == 0)
        return true;
    if (s.askMayGo(Clock::now())) {
        s.ask = State::Ask::Outstanding;
        s.askedAt = Clock::now();
        s.countAtAsk = -1;
        return true;
    }
    s.wanted = true;
    askIfDue(s);
    return false;
}

void mac::hand_over::notAsked()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ask == State::Ask::Outstanding)
        s.ask = State::Ask::None;
    askIfDue(s);
}
