#include "intf/TivraExcelIntf.h"

#include <QMutexLocker>
#include <QThread>
#include <QUuid>

#include "TivraDataManager.h"
#include "intf/CaptureIni.h"
#include "intf/FolderWatch.h"
#include "intf/OwnerThread.h"
#include "intf/SharedFile.h"
#include "log/Log.h"

bool TivraExcelIntf::isAutoSwitch2KelnoTapAndSet2False()
{
    if (!initialized || !dataManager)
        return true;
    return dataManager->getIsSwitch2KelnoRibbonTapAndSet2False();
}

void TivraExcelIntf::setCurDocStatus(QString excelID, bool isActive)
{
    TivraDataManager *dm = dataManager;
    {
        QMutexLocker lock(&stateMutex);
        curOfficeId = excelID;
    }
    // Without a data manager there is no capture folder to register in; the
    // set-up waits for a call that has one.
    if (officeIniPending && dm) {
        setOfficeIniData();
        officeIniPending = false;
    }
    {
        QMutexLocker lock(&stateMutex);
        if (isActive) {
            if (!activeOfficeIds.contains(excelID))
                activeOfficeIds.append(excelID);
        } else {
            activeOfficeIds.removeOne(excelID);
        }
    }
    if (dm)
        dm->setCurActiveOffice(excelID, isActive);
}

void TivraExcelIntf::setOfficeIniData()
{
    dataManager->getScreenCaptureData(captureFirstValue, captureFolder, captureThirdValue,
                                      captureFourthValue, captureFifthValue);
    instanceUuid = QUuid::createUuid().toString();
    // An empty folder would put the files at the root of the file system.
    if (captureFolder.isEmpty())
        return;
    captureIniPath = captureFolder + QStringLiteral("/capture.ini");

    registrationPending = !registerInstance(timing.lockWait);
    setUpLanguageFiles();
    startCaptureCheckThread();
}

// Appends our record to capture.ini under its lock. False only when the lock
// could not be had in time: then nothing was written and it is worth trying
// again. Anything but a regular file at the name is left alone, and so is a
// file that cannot be read, which rewritten would lose the other instances'
// records.
bool TivraExcelIntf::registerInstance(std::chrono::milliseconds lockWait)
{
    const shared_file::CaptureIniLock lock(captureFolder, lockWait);
    if (!lock.held())
        return false;
    QString officeId;
    {
        QMutexLocker locker(&stateMutex);
        officeId = curOfficeId;
    }
    const QByteArray record = capture_ini::withRecord(QByteArray(), instanceUuid, officeId);
    if (shared_file::state(captureIniPath) == shared_file::State::Missing
        && shared_file::create(captureIniPath, record)) {
        registered = true;
        return true;
    }
    // Present, or made by someone else since we looked.
    if (const auto content = shared_file::read(captureIniPath))
        registered = shared_file::rewrite(captureIniPath, capture_ini::withRecord(*content, instanceUuid, officeId));
    return true;
}

void TivraExcelIntf::startCaptureCheckThread()
{
    captureCheckThread = new QThread(this);
    captureCheckThread->setObjectName(QStringLiteral("TivraPolling"));
    FolderWatch::Settings settings;
    settings.captureFolder = captureFolder;
    settings.languageFolder = langIniFolder;
    settings.captureInterval = timing.captureCheckInterval;
    settings.languageInterval = timing.languageCheckInterval;
    settings.watchFolders = timing.watchFolders;
    folderWatch = new FolderWatch(settings);
    folderWatch->moveToThread(captureCheckThread);
    connect(captureCheckThread, &QThread::started, folderWatch, &FolderWatch::start);
    connect(folderWatch, &FolderWatch::captureCheckDue, this, &TivraExcelIntf::checkOfficeCaptureIni,
            Qt::DirectConnection);
    connect(folderWatch, &FolderWatch::languageCheckDue, this, &TivraExcelIntf::checkLangIni,
            Qt::DirectConnection);
    captureCheckThread->start();
    // The watch is set up as the thread starts, before its loop handles
    // anything: once an empty piece of work has run there, a change to
    // either folder is seen.
    owner_thread::runOn(captureCheckThread, [] {}, owner_thread::Waiting());
}

bool TivraExcelIntf::runChecksNow()
{
    return owner_thread::runOn(
        captureCheckThread,
        [this] {
            checkOfficeCaptureIni();
            checkLangIni();
        },
        owner_thread::Waiting());
}

void TivraExcelIntf::checkOfficeCaptureIni()
{
    if (registrationPending)
        registrationPending = !registerInstance(std::chrono::milliseconds(0));

    QString officeId;
    {
        QMutexLocker lock(&stateMutex);
        officeId = curOfficeId;
    }
    const QString trigger =
        captureFolder + QLatin1Char('/') + instanceUuid + officeId + QStringLiteral(".ini");
    shared_file::FileId id;
    if (shared_file::state(trigger, &id) != shared_file::State::Regular) {
        triggerRenamePending = false;
        return;
    }

    // A trigger whose rename back failed (a capture.ini exists again) has
    // been served already: later checks only retry the rename, until the
    // file at that name is another one.
    const bool served = triggerRenamePending && id == shared_file::FileId{pendingTriggerDevice, pendingTriggerInode};
    if (!served && dataManager)
        dataManager->CaptureImgToOffice(officeId);

    if (shared_file::renameNoReplace(trigger, captureIniPath)) {
        triggerRenamePending = false;
    } else {
        triggerRenamePending = true;
        pendingTriggerDevice = id.device;
        pendingTriggerInode = id.inode;
    }
}

void TivraExcelIntf::checkAndEmitPasteImg(QString id)
{
    bool active;
    {
        QMutexLocker lock(&stateMutex);
        active = activeOfficeIds.contains(id);
    }
    if (active)
        Q_EMIT imageInsertRequested();
}

// The polling thread stops its own timers and watch and quits its loop:
// once that has run there, it runs no check and touches nothing of ours any
// more. Then it is left to end, asked again at every stop poll.
void TivraExcelIntf::stopCaptureCheckThread()
{
    if (!captureCheckThread)
        return;
    QThread *thread = captureCheckThread;
    owner_thread::Waiting waiting;
    waiting.poll = timing.stopPoll;
    waiting.onPoll = [thread] { thread->quit(); };
    const bool stoppedThere = owner_thread::runOn(
        thread,
        [this] {
            delete folderWatch;
            folderWatch = nullptr;
            QThread::currentThread()->quit();
        },
        waiting);
    owner_thread::waitFinished(thread, waiting);
    if (!stoppedThere) {
        delete folderWatch;
        folderWatch = nullptr;
    }
}

void TivraExcelIntf::withdrawRegistration()
{
    if (!registered || shared_file::state(captureIniPath) != shared_file::State::Regular)
        return;
    const shared_file::CaptureIniLock lock(captureFolder, timing.lockWait);
    if (!lock.held()) {
        // As a host that was killed would, we leave the record; rewriting
        // without the lock could lose another instance's.
        _Log::text(logLevel(2),
                   QStringLiteral("TivraExcelIntf::withdrawRegistration capture.ini stays locked, this "
                                  "instance's record is left in it: ")
                       + captureIniPath);
        return;
    }
    if (const auto content = shared_file::read(captureIniPath))
        shared_file::rewrite(captureIniPath, capture_ini::withoutRecordsOf(*content, instanceUuid));
}
