#include "addin/EntryPoints.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <cstring>
#include <unistd.h>

#include "KelnoService.h"
#include "TivraDataManager.h"
#include "addin/EventThread.h"
#include "addin/MacExcelBridge.h"
#include "intf/TivraExcelIntf.h"
#include "log/Log.h"
#include "mac/MacServices.h"

namespace {
const QString kOfficeId = QStringLiteral("EXCEL");
constexpr char kVersion[] = "4.5.2146.147";
constexpr size_t kVersionBufferSize = 64;

// The Qt application object and every object of the add-in made with it
// belong to the thread that opened: deleting them on another thread ends the
// host. Marked on that thread for as long as it lives; a thread that comes
// later under the same id is not marked.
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
} // namespace

int excelAddInOpen()
{
    if (bridge) {
        _Log::log(logLevel(2), QStringLiteral("AddIn is already opened!"));
        return -1;
    }
    bridge = new MacExcelBridge;
    openerMark.opener = true;
    openerEnded = false;
    bridge->eventThread->start();
    for (;;) {
        usleep(100000);
        TivraDataManager *dm = bridge->dataManager.load();
        if (dm && dm->isReady())
            break;
    }
    bridge->intf->setCurDocStatus(kOfficeId, true);
    _Log::log(logLevel(4), QStringLiteral("excelAddInOpen()"));
    return 0;
}

int excelAddInClose()
{
    if (!bridge) {
        _Log::log(logLevel(2), QStringLiteral("AddIn is not opened!"));
        return -1;
    }
    if (!openerMark.opener) {
        // Nothing can close it any more once the opening thread has ended:
        // it stays open, and its threads run, until the process ends.
        _Log::log(logLevel(2), openerEnded
                      ? QStringLiteral("excelAddInClose - the thread that opened the AddIn has ended; it stays open!")
                      : QStringLiteral("excelAddInClose - not the thread that opened the AddIn!"));
        return -1;
    }
    _Log::log(logLevel(4), QStringLiteral("excelAddInClose()"));
    bridge->intf->setCurDocStatus(kOfficeId, false);
    delete bridge;
    bridge = nullptr;
    openerMark.opener = false;
    return 0;
}

int captureDocCam()
{
    if (!bridge) {
        _Log::log(logLevel(2), QStringLiteral("captureDocCam - AddIn is not opened!"));
        return -1;
    }
    if (bridge->execDocCamCapture() == 0)
        pastePictureCallback();
    return 0;
}

int changeVideoPathBack()
{
    if (!bridge) {
        _Log::log(logLevel(2), QStringLiteral("changeVideoPathBack - AddIn is not opened!"));
        return -1;
    }
    const MacExcelBridge::VideoRecord video = bridge->videoRecord();
    if (!video.changedVideoPath.isEmpty())
        QFile::rename(video.changedVideoPath, video.fullVideoPath);
    return 0;
}

int getVersionNumber(char *buffer)
{
    if (!bridge) {
        _Log::log(logLevel(2), QStringLiteral("getVersionNumber - AddIn is not opened!"));
        return -1;
    }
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
    // The macro code should only call this while open; while closed there
    // is no document to report, and the call stays a quiet no-op.
    if (bridge)
        bridge->intf->setCurDocStatus(kOfficeId, true);
    return 0;
}
