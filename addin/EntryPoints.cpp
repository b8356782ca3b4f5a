#include "addin/EntryPoints.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <cstring>

#include "addin/MacExcelBridge.h"
#include "intf/Launcher.h"
#include "log/Log.h"
#include "mac/MacServices.h"
#include "mac/MainThread.h"

namespace {
constexpr char kVersion[] = "4.5.2146.147";
constexpr size_t kVersionBufferSize = 64;

// The Qt application object and every object of the add-in made with it
// belong to the thread that opened: used or deleted on another thread they
// end the host. Only that thread reaches the bridge, and only while it is
// open; every other call is answered from the phase alone and never reads
// the handle, so no call can find a bridge that is being built or torn
// down.
enum class Phase { Closed, Opening, Open, Closing };
std::atomic<Phase> phase{Phase::Closed};

// Marked on the opening thread for as long as it lives; a thread that
// comes later under the same id is not marked.
std::atomic<bool> openerEnded{false};
struct OpenerMark
{
    bool opener = false;
    ~OpenerMark()
    {
        if (opener)
            openerEnded = true;
    }
};
thread_local OpenerMark openerMark;

// The handle is a plain pointer the host may read; the library writes it
// atomically.
void setBridge(MacExcelBridge *b)
{
    __atomic_store_n(&bridge, b, __ATOMIC_RELEASE);
}

enum class Caller { Opener, OpenerBusy, Closed, OtherThread };

// The opening thread reaches the bridge only while it is open: while it
// opens or closes, the host's own work may come due on that thread (a close
// waits with the thread's events handled, and on a host with a main loop of
// its own, a GLib or Qt loop, that runs the host's timers too) and call in
// again, while the bridge is being built or deleted.
Caller caller()
{
    const Phase now = phase.load();
    if (openerMark.opener)
        return now == Phase::Open ? Caller::Opener : Caller::OpenerBusy;
    return now == Phase::Closed ? Caller::Closed : Caller::OtherThread;
}

// The level-2 line of a refused call, for every caller but the opening
// thread while open.
void refuse(const char *function, Caller who)
{
    QString why;
    switch (who) {
    case Caller::Opener:
        return;
    case Caller::OpenerBusy:
        why = phase.load() == Phase::Opening ? QStringLiteral(" - the AddIn is still opening!")
                                             : QStringLiteral(" - the AddIn is closing!");
        break;
    case Caller::Closed:
        why = QStringLiteral(" - AddIn is not opened!");
        break;
    case Caller::OtherThread:
        why = openerEnded ? QStringLiteral(" - the thread that opened the AddIn has ended; it stays open!")
                          : QStringLiteral(" - not the thread that opened the AddIn!");
        break;
    }
    _Log::text(log_level::failure, QLatin1String(function) + why);
}

// The bridge for the opening thread while open; null, after the refusal's
// line, for anyone else.
MacExcelBridge *bridgeFor(const char *function)
{
    const Caller who = caller();
    if (who == Caller::Opener)
        return bridge;
    refuse(function, who);
    return nullptr;
}
} // namespace

int excelAddInOpen()
{
    const Caller who = caller();
    if (who == Caller::Opener) {
        _Log::log(log_level::failure, QStringLiteral("AddIn is already opened!"));
        return -1;
    }
    Phase closed = Phase::Closed;
    if (who == Caller::OpenerBusy || !phase.compare_exchange_strong(closed, Phase::Opening)) {
        refuse("excelAddInOpen", who == Caller::OpenerBusy ? who : Caller::OtherThread);
        return -1;
    }
    openerMark.opener = true;
    openerEnded = false;
    setBridge(new MacExcelBridge);
    bridge->open();
    phase = Phase::Open;
    _Log::log(log_level::notice, QStringLiteral("excelAddInOpen()"));
    return 0;
}

int excelAddInClose()
{
    switch (const Caller who = caller()) {
    case Caller::Opener:
        break;
    case Caller::Closed:
        _Log::log(log_level::failure, QStringLiteral("AddIn is not opened!"));
        return -1;
    case Caller::OpenerBusy:
    case Caller::OtherThread:
        // Nothing can close it any more once the opening thread has ended:
        // it stays open, and its threads run, until the process ends. A
        // close called inside the close's own wait is refused too.
        refuse("excelAddInClose", who);
        return -1;
    }
    phase = Phase::Closing;
    _Log::log(log_level::notice, QStringLiteral("excelAddInClose()"));
    bridge->reportExcelActive(false);
    delete bridge;
    setBridge(nullptr);
    openerMark.opener = false;
    phase = Phase::Closed;
    return 0;
}

int captureDocCam()
{
    MacExcelBridge *b = bridgeFor("captureDocCam");
    if (!b)
        return -1;
    // The paste script runs on the calling thread, and only the main thread
    // may run one. A host that opened on another thread gets no capture at
    // all rather than a capture it could not paste: the dialog is not
    // shown, and a paste handed to the main thread would land when that
    // thread's loop gets to it, with whatever the clipboard holds by then,
    // or never where that thread waits for this one.
    if (!mac::onMainThread()) {
        _Log::text(log_level::failure,
                   QStringLiteral("captureDocCam - not the main thread, the only one that may paste!"));
        return -1;
    }
    if (b->execDocCamCapture() == 0)
        pastePictureCallback();
    return 0;
}

int changeVideoPathBack()
{
    MacExcelBridge *b = bridgeFor("changeVideoPathBack");
    if (!b)
        return -1;
    const MacExcelBridge::VideoRecord video = b->videoRecord();
    if (!video.changedVideoPath.isEmpty())
        QFile::rename(video.changedVideoPath, video.fullVideoPath);
    return 0;
}

int getVersionNumber(char *buffer)
{
    if (!bridgeFor("getVersionNumber"))
        return -1;
    if (!buffer)
        return -1;
    std::strncpy(buffer, kVersion, kVersionBufferSize);
    buffer[std::strlen(kVersion)] = '\0';
    return 0;
}

int writeLog(int level, const char *text)
{
    const QString message = QString::fromLatin1(text ? text : "");
    _Log::text(logLevel(level), message);
    return 0;
}

int notifyExcelIsActive()
{
    switch (const Caller who = caller()) {
    case Caller::Opener:
        bridge->reportExcelActive(true);
        break;
    case Caller::Closed:
        // The macro code should only call this while open; while closed
        // there is no document to report, and the call stays a quiet no-op.
        break;
    case Caller::OpenerBusy:
    case Caller::OtherThread:
        refuse("notifyExcelIsActive", who);
        break;
    }
    return 0;
}

// The applications and how each is started are the launcher's; the add-in
// only refuses while it is closed, and off the thread that opened it.
int launchApplication(short appId)
{
    if (!bridgeFor("launchApplication"))
        return -1;
    return launcher::launchApplication(appId);
}
