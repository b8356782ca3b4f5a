#include "addin/EntryPoints.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <cstring>

#include "addin/MacExcelBridge.h"
#include "intf/Launcher.h"
#include "log/Log.h"
#include "mac/MacServices.h"

namespace {
constexpr char kVersion[] = "4.5.2146.147";
constexpr size_t kVersionBufferSize = 64;

// The Qt application object and every object of the add-in made with it
// belong to the thread that opened: used or deleted on another thread they
// end the host. Only that thread reaches the bridge; every other thread is
// answered from the phase alone and never reads the handle, so no call can
// find a bridge that is being built or torn down.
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

enum class Caller { Opener, Closed, OtherThread };

Caller caller()
{
    if (openerMark.opener)
        return Caller::Opener;
    return phase.load() == Phase::Closed ? Caller::Closed : Caller::OtherThread;
}

void refuseOtherThread(const char *function)
{
    _Log::text(log_level::failure, QLatin1String(function)
                   + (openerEnded ? QStringLiteral(" - the thread that opened the AddIn has ended; it stays open!")
                                  : QStringLiteral(" - not the thread that opened the AddIn!")));
}

// The bridge for the opening thread; null, after the refusal's line, for
// any other thread or while closed.
MacExcelBridge *bridgeFor(const char *function)
{
    switch (caller()) {
    case Caller::Opener:
        return bridge;
    case Caller::Closed:
        _Log::text(log_level::failure, QLatin1String(function) + QStringLiteral(" - AddIn is not opened!"));
        return nullptr;
    case Caller::OtherThread:
        refuseOtherThread(function);
        return nullptr;
    }
    return nullptr;
}
} // namespace

int excelAddInOpen()
{
    if (openerMark.opener) {
        _Log::log(log_level::failure, QStringLiteral("AddIn is already opened!"));
        return -1;
    }
    Phase closed = Phase::Closed;
    if (!phase.compare_exchange_strong(closed, Phase::Opening)) {
        refuseOtherThread("excelAddInOpen");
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
    switch (caller()) {
    case Caller::Opener:
        break;
    case Caller::Closed:
        _Log::log(log_level::failure, QStringLiteral("AddIn is not opened!"));
        return -1;
    case Caller::OtherThread:
        // Nothing can close it any more once the opening thread has ended:
        // it stays open, and its threads run, until the process ends.
        refuseOtherThread("excelAddInClose");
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
    switch (caller()) {
    case Caller::Opener:
        bridge->reportExcelActive(true);
        break;
    case Caller::Closed:
        // The macro code should only call this while open; while closed
        // there is no document to report, and the call stays a quiet no-op.
        break;
    case Caller::OtherThread:
        refuseOtherThread("notifyExcelIsActive");
        break;
    }
    return 0;
}

// The applications and how each is started are the launcher's; the add-in
// only refuses while it is closed, and off the thread that opened it.
int launchApplication(short appId)
{
    switch (caller()) {
    case Caller::Opener:
        break;
    case Caller::Closed:
        _Log::log(log_level::failure, QStringLiteral("launchApplication - AddIn is not opened!"));
        return -1;
    case Caller::OtherThread:
        refuseOtherThread("launchApplication");
        return -1;
    }
    return launcher::launchApplication(appId);
}
