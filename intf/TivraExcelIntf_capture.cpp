#include "intf/TivraExcelIntf.h"

#include <QMutexLocker>
#include <QThread>
#include <QUuid>

#include "TivraDataManager.h"
#include "base/OwnerThread.h"
#include "intf/FolderWatch.h"
#include "intf/LanguageFiles.h"
#include "intf/Registration.h"
#include "log/Log.h"
#include "mac/HandOverPaste.h"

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

QString TivraExcelIntf::currentOfficeId() const
{
    QMutexLocker lock(&stateMutex);
    return curOfficeId;
}

void TivraExcelIntf::setOfficeIniData()
{
    dataManager->getScreenCaptureData(captureFirstValue, captureFolder, captureThirdValue,
                                      captureFourthValue, captureFifthValue);
    // An empty folder would put the files at the root of the file system, a
    // relative one wherever the host's working folder happens to be.
    if (!shared_file::isRootedFolder(captureFolder)) {
        _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::setOfficeIniData the hand-over and the language "
                                               "files are refused, the capture folder is not an absolute path: \"")
                       + captureFolder + QLatin1Char('"'));
        return;
    }

    registration = std::make_unique<capture_ini::Registration>(captureFolder, QUuid::createUuid().toString(),
                                                               timing.registration);
    registration->registerInstance(currentOfficeId());
    setUpLanguageFiles();
    startCaptureCheckThread();
}

void TivraExcelIntf::startCaptureCheckThread()
{
    captureCheckThread = new QThread(this);
    captureCheckThread->setObjectName(QStringLiteral("TivraPolling"));
    FolderWatch::Settings settings;
    settings.captureFolder = captureFolder;
    const QString languageFolder = language->folderPath();
    settings.languageFolder = languageFolder;
    settings.captureInterval = timing.captureCheckInterval;
    settings.languageInterval = timing.languageCheckInterval;
    settings.watchFolders = timing.watchFolders;
    settings.languageFilesToFollow = {languageFolder + QLatin1Char('/') + language_files::change()};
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
    // A capture the order held back is asked for on the polling thread, as
    // soon as the main thread lets it go.
    FolderWatch *watch = folderWatch;
    mac::hand_over::setAsker(
        [this, watch] { QMetaObject::invokeMethod(watch, [this] { askOwedCapture(); }, Qt::QueuedConnection); });
    captureCheckThread->start();
    // The watch is set up as the thread starts, before its loop handles
    // anything: once a piece of work has run there, a change to either
    // folder is seen. That piece is one check of each, for whatever came
    // before the watch did: a suite that hands a capture over as soon as it
    // sees our record would otherwise wait for the first tick.
    owner_thread::runOn(
        captureCheckThread,
        [this] {
            checkOfficeCaptureIni();
            checkLangIni();
        },
        owner_thread::Waiting());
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

void TivraExcelIntf::checkOfficeCaptureIni(bool folderChanged)
{
    if (!registration)
        return;
    askOwedCapturesIfAllowed();
    const int followed = registration->foldersFollowed();
    registration->check(
        currentOfficeId(),
        [this](const QString &officeId) {
            owedCaptures.append(officeId);
            askOwedCapturesIfAllowed();
        },
        folderChanged ? capture_ini::Registration::Occasion::FolderChanged : capture_ini::Registration::Occasion::Tick);
    // The check looked at the capture folder's path: a new folder there is
    // watched anew from that one look, and the language folder above it is
    // looked at then.
    if (registration->foldersFollowed() != followed && folderWatch)
        folderWatch->watchAnewWhereReplaced();
}

// The gate between a hand-over and the suite's capture. The clipboard holds
// one picture, and the library never keeps a copy of it: the next capture
// is asked for only once the one before it has been pasted and no camera
// capture is under way (mac/HandOverPaste). The trigger goes back to
// capture.ini at once all the same, whether the ask went or waits: a camera
// capture may outlast any peer's patience with a trigger that stands.
void TivraExcelIntf::askOwedCapturesIfAllowed()
{
    while (!owedCaptures.isEmpty() && mac::hand_over::tryToAsk())
        askOwedCapture();
}

void TivraExcelIntf::askOwedCapture()
{
    if (owedCaptures.isEmpty() || !dataManager) {
        mac::hand_over::notAsked();
        return;
    }
    dataManager->CaptureImgToOffice(owedCaptures.takeFirst());
    // The rest wait for their turn.
    askOwedCapturesIfAllowed();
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
    mac::hand_over::setAsker(nullptr);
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
    if (registration)
        registration->withdraw(currentOfficeId());
}
