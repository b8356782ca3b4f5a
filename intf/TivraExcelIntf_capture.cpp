#include "intf/TivraExcelIntf.h"

#include <QDir>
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

// Appends our record to capture.ini under its lock. False when it is worth
// trying again later: the lock was busy, or capture.ini is out being handed
// over (a trigger file stands in its place, and a capture.ini made now
// would keep the hand-over from coming back), or it was renamed while we
// wrote. Anything but a regular file at the name is left alone, and so is a
// file that cannot be read, which rewritten would lose the other
// instances' records.
bool TivraExcelIntf::registerInstance(std::chrono::milliseconds lockWait)
{
    const shared_file::CaptureIniLock lock(captureFolder, lockWait);
    if (!lock.mayRewrite())
        return false;
    QString officeId;
    {
        QMutexLocker locker(&stateMutex);
        officeId = curOfficeId;
    }
    switch (shared_file::state(captureIniPath)) {
    case shared_file::State::Missing:
        if (!QDir(captureFolder).entryList({QStringLiteral("{*}*.ini")}, QDir::Files | QDir::System).isEmpty())
            return false;
        if (shared_file::create(captureIniPath, capture_ini::withRecord(QByteArray(), instanceUuid, officeId))) {
            registered = true;
            return true;
        }
        // Made by someone else since we looked, or not to be made at all.
        return shared_file::state(captureIniPath) == shared_file::State::Missing;
    case shared_file::State::Regular:
        switch (shared_file::rewrite(captureIniPath, [&](const QByteArray &content) {
            return capture_ini::withRecord(content, instanceUuid, officeId);
        })) {
        case shared_file::Rewrite::Done:
            registered = true;
            return true;
        case shared_file::Rewrite::Missing:
            return false;
        case shared_file::Rewrite::LeftAlone:
        case shared_file::Rewrite::Failed:
            return true;
        }
        return true;
    case shared_file::State::Other:
        return true;
    }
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
    settings.languageFilesToFollow = {langIniFolder + QStringLiteral("/langChanged_excel.ini")};
    folderWatch = new FolderWatch(settings);
    folderWatch->moveToThread(captureCheckThread);
    connect(captureCheckThread, &QThread::started, folderWatch, &FolderWatch::start);
    // Should the thread ever end without the stop below, the watch still
    // goes with it, in that thread.
    connect(captureCheckThread, &QThread::finished, folderWatch, &QObject::deleteLater);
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
    const bool served = triggerRenamePending && id == pendingTrigger;
    if (!served && dataManager)
        dataManager->CaptureImgToOffice(officeId);

    if (shared_file::renameNoReplace(trigger, captureIniPath)) {
        triggerRenamePending = false;
    } else {
        triggerRenamePending = true;
        pendingTrigger = id;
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
// more. The wait for it lasts as long as a check that is running takes; it
// must not be cut short by asking the loop to quit, which would end it
// before the stop ran. Then the thread is left to end, asked again at every
// stop poll.
void TivraExcelIntf::stopCaptureCheckThread()
{
    if (!captureCheckThread)
        return;
    QThread *thread = captureCheckThread;
    owner_thread::Waiting stopping;
    stopping.poll = timing.stopPoll;
    owner_thread::runOn(
        thread,
        [this] {
            delete folderWatch;
            folderWatch = nullptr;
            QThread::currentThread()->quit();
        },
        stopping);
    owner_thread::Waiting ending = stopping;
    ending.onPoll = [thread] { thread->quit(); };
    owner_thread::waitFinished(thread, ending);
}

void TivraExcelIntf::withdrawRegistration()
{
    if (!registered || shared_file::state(captureIniPath) != shared_file::State::Regular)
        return;
    const shared_file::CaptureIniLock lock(captureFolder, timing.lockWait);
    if (!lock.mayRewrite()) {
        // As a host that was killed would, we leave the record; rewriting
        // without the lock could lose another instance's.
        _Log::text(logLevel(2),
                   QStringLiteral("TivraExcelIntf::withdrawRegistration capture.ini stays locked, this "
                                  "instance's record is left in it: ")
                       + captureIniPath);
        return;
    }
    // A capture.ini that is missing is not written.
    shared_file::rewrite(captureIniPath,
                         [this](const QByteArray &content) { return capture_ini::withoutRecordsOf(content, instanceUuid); });
}
