#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>
#include <QUuid>

#include "TivraDataManager.h"
#include "intf/CaptureIni.h"
#include "intf/FolderWatch.h"
#include "base/OwnerThread.h"
#include "base/SharedFile.h"
#include "intf/LanguageFiles.h"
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

namespace {

QString errorText(int error)
{
    return qt_error_string(error);
}

QString noLockCause(const capture_ini::Lock &lock)
{
    return QStringLiteral("no lock can be taken in the capture folder (") + errorText(lock.error()) + QLatin1Char(')');
}

} // namespace

QString TivraExcelIntf::currentOfficeId() const
{
    QMutexLocker lock(&stateMutex);
    return curOfficeId;
}

void TivraExcelIntf::setOfficeIniData()
{
    dataManager->getScreenCaptureData(captureFirstValue, captureFolder, captureThirdValue,
                                      captureFourthValue, captureFifthValue);
    instanceUuid = QUuid::createUuid().toString();
    // An empty folder would put the files at the root of the file system, a
    // relative one wherever the host's working folder happens to be.
    if (!shared_file::isRootedFolder(captureFolder)) {
        _Log::text(logLevel(2), QStringLiteral("TivraExcelIntf::setOfficeIniData the hand-over and the language "
                                               "files are refused, the capture folder is not an absolute path: \"")
                       + captureFolder + QLatin1Char('"'));
        return;
    }
    captureIniPath = captureFolder + QLatin1Char('/') + capture_ini::fileName();

    registerOrLog(timing.lockWait);
    setUpLanguageFiles();
    startCaptureCheckThread();
}

// Each cause is said once, however many checks it lasts and whatever
// other causes come between.
void TivraExcelIntf::registerOrLog(std::chrono::milliseconds lockWait)
{
    const FileOutcome outcome = registerInstance(lockWait);
    registrationPending = outcome.kind == FileOutcome::Later;
    if (outcome.kind == FileOutcome::Done || registrationCauses.contains(outcome.cause))
        return;
    registrationCauses.append(outcome.cause);
    _Log::text(logLevel(2), QStringLiteral("TivraExcelIntf::registerInstance not registered in capture.ini")
                   + (outcome.kind == FileOutcome::Later ? QStringLiteral(" yet, ") : QStringLiteral(", "))
                   + outcome.cause + QStringLiteral(": ") + captureIniPath);
}

// Appends our record to capture.ini under its lock. Later when it is worth
// trying again: the capture folder is not there yet, the lock was busy, or
// capture.ini is out being handed over (a trigger file stands in its place,
// and a capture.ini made now would keep the hand-over from coming back), or
// it was renamed or changed while we wrote. Anything but a regular file at
// the name is left alone, and so is a file that cannot be read, which
// rewritten would lose the other instances' records, and a file our record
// would grow past what any reader of ours takes in.
TivraExcelIntf::FileOutcome TivraExcelIntf::registerInstance(std::chrono::milliseconds lockWait)
{
    if (!captureDir.isOpen()) {
        int error = 0;
        if (!captureDir.open(captureFolder, &error))
            return {error == ENOENT ? FileOutcome::Later : FileOutcome::Never,
                    QStringLiteral("the capture folder cannot be opened (") + errorText(error) + QLatin1Char(')')};
    }
    const capture_ini::Lock lock(captureDir, lockWait);
    if (lock.status() == capture_ini::Lock::Status::Busy)
        return {FileOutcome::Later, QStringLiteral("another instance holds the lock")};
    if (!lock.held())
        return {FileOutcome::Later, noLockCause(lock)};
    captureDir.removeLeftoversOf(capture_ini::fileName());

    const QString officeId = currentOfficeId();
    const auto appendRecord = [&](const QByteArray &content) {
        return capture_ini::withRecord(content, instanceUuid, officeId);
    };

    switch (captureDir.state(capture_ini::fileName())) {
    case shared_file::State::Other:
        return {FileOutcome::Never, QStringLiteral("something other than a regular file bears its name")};
    case shared_file::State::Missing: {
        const QStringList triggers = captureDir.regularFiles(capture_ini::isTriggerName);
        if (triggers.isEmpty()) {
            int error = 0;
            if (captureDir.create(capture_ini::fileName(), appendRecord(QByteArray()), &error)) {
                registered = true;
                return {};
            }
            if (error == EEXIST)
                return {FileOutcome::Later, QStringLiteral("capture.ini was made by someone else meanwhile")};
            return {FileOutcome::Later, QStringLiteral("capture.ini cannot be made (") + errorText(error) + QLatin1Char(')')};
        }
        if (!takeBackAbandonedHandOver(triggers))
            return {FileOutcome::Later, QStringLiteral("capture.ini is out being handed over")};
        break;
    }
    case shared_file::State::Regular:
        seenTriggers.clear();
        break;
    }

    const shared_file::RewriteResult result = captureDir.rewrite(capture_ini::fileName(), appendRecord);
    switch (result.status) {
    case shared_file::Rewrite::Done:
        registered = true;
        return {};
    case shared_file::Rewrite::Missing:
        return {FileOutcome::Later, QStringLiteral("capture.ini was renamed away meanwhile")};
    case shared_file::Rewrite::Changed:
        return {FileOutcome::Later, QStringLiteral("capture.ini was changed meanwhile")};
    case shared_file::Rewrite::Failed:
        return {FileOutcome::Later, QStringLiteral("capture.ini cannot be written (") + errorText(result.error) + QLatin1Char(')')};
    case shared_file::Rewrite::LeftAlone:
        return {FileOutcome::Never, QStringLiteral("capture.ini cannot be read whole, or holds more than %1 bytes")
                                        .arg(shared_file::kReadLimit)};
    case shared_file::Rewrite::TooLarge:
        return {FileOutcome::Never, QStringLiteral("the record would grow capture.ini past %1 bytes")
                                        .arg(shared_file::kReadLimit)};
    }
    return {FileOutcome::Never, QString()};
}

// A trigger file that has stood in capture.ini's place for longer than any
// live hand-over takes was left by an instance that will not rename it back:
// it is renamed back here, never over a capture.ini that came meanwhile, so
// that every record in it survives. True when capture.ini is back.
bool TivraExcelIntf::takeBackAbandonedHandOver(const QStringList &triggers)
{
    const auto now = std::chrono::steady_clock::now();
    QList<SeenTrigger> seen;
    for (const QString &name : triggers) {
        shared_file::FileId id;
        if (captureDir.state(name, &id) != shared_file::State::Regular)
            continue;
        SeenTrigger entry{name, id, now};
        for (const SeenTrigger &before : std::as_const(seenTriggers)) {
            if (before.name == name && before.id == id)
                entry.since = before.since;
        }
        seen.append(entry);
    }
    seenTriggers = seen;
    for (const SeenTrigger &trigger : std::as_const(seenTriggers)) {
        if (now - trigger.since < timing.triggerAbandon)
            continue;
        if (captureDir.renameNoReplace(trigger.name, capture_ini::fileName())) {
            _Log::text(logLevel(2), QStringLiteral("TivraExcelIntf::registerInstance a hand-over never came back, "
                                                   "capture.ini is taken back from: ")
                           + captureFolder + QLatin1Char('/') + trigger.name);
            seenTriggers.clear();
            return true;
        }
    }
    return false;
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
    settings.languageFilesToFollow = {langIniFolder + QLatin1Char('/') + language_files::change()};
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

void TivraExcelIntf::checkOfficeCaptureIni()
{
    if (registrationPending)
        registerOrLog(std::chrono::milliseconds(0));
    if (!captureDir.isOpen())
        return;

    const QString officeId = currentOfficeId();
    const QString trigger = capture_ini::triggerName(instanceUuid, officeId);
    shared_file::FileId id;
    if (captureDir.state(trigger, &id) != shared_file::State::Regular) {
        triggerRenamePending = false;
        return;
    }

    // A trigger whose rename back failed (a capture.ini exists again) has
    // been served already: later checks only retry the rename, until the
    // file at that name is another one.
    const bool served = triggerRenamePending && id == pendingTrigger;
    if (!served && dataManager)
        dataManager->CaptureImgToOffice(officeId);

    if (captureDir.renameNoReplace(trigger, capture_ini::fileName())) {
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

// A hand-over that came as we closed, after the polling thread stopped:
// capture.ini is still out at our trigger's name. It goes back, without a
// capture request, so that our withdrawal finds it and no later instance
// has to wait for it.
void TivraExcelIntf::handBackOwnTrigger()
{
    if (!registered)
        return;
    const QString trigger = capture_ini::triggerName(instanceUuid, currentOfficeId());
    if (captureDir.state(trigger) != shared_file::State::Regular || captureDir.renameNoReplace(trigger, capture_ini::fileName()))
        return;
    _Log::text(logLevel(2), QStringLiteral("TivraExcelIntf::handBackOwnTrigger capture.ini exists again, the "
                                           "hand-over stays at: ")
                   + captureFolder + QLatin1Char('/') + trigger);
}

void TivraExcelIntf::withdrawRegistration()
{
    handBackOwnTrigger();
    const FileOutcome outcome = withdrawRecord();
    if (outcome.kind == FileOutcome::Done)
        return;
    // As a host that was killed would, we leave the record rather than
    // lose another instance's.
    _Log::text(logLevel(2), QStringLiteral("TivraExcelIntf::withdrawRegistration ") + outcome.cause
                   + QStringLiteral(", this instance's record is left in it: ") + captureIniPath);
}

bool TivraExcelIntf::waitForHandOverToComeBack()
{
    QElapsedTimer waited;
    waited.start();
    while (captureDir.state(capture_ini::fileName()) == shared_file::State::Missing && !captureDir.regularFiles(capture_ini::isTriggerName).isEmpty()) {
        if (waited.elapsed() >= timing.lockWait.count())
            return false;
        QThread::msleep(20);
    }
    return captureDir.state(capture_ini::fileName()) == shared_file::State::Regular;
}

TivraExcelIntf::FileOutcome TivraExcelIntf::withdrawRecord()
{
    if (!registered)
        return {};
    const capture_ini::Lock lock(captureDir, timing.lockWait);
    if (lock.status() == capture_ini::Lock::Status::Busy)
        return {FileOutcome::Never, QStringLiteral("capture.ini stays locked")};
    if (!lock.held())
        return {FileOutcome::Never, noLockCause(lock)};
    captureDir.removeLeftoversOf(capture_ini::fileName());
    // Changed: someone wrote capture.ini between our read and our write,
    // and has it back; read it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const shared_file::RewriteResult result = captureDir.rewrite(capture_ini::fileName(), [this](const QByteArray &content) {
            return capture_ini::withoutRecordsOf(content, instanceUuid);
        });
        switch (result.status) {
        case shared_file::Rewrite::Done:
            return {};
        case shared_file::Rewrite::Changed:
            continue;
        case shared_file::Rewrite::Missing:
            // Out at another instance's trigger name, it is back within
            // that instance's next check.
            if (waitForHandOverToComeBack())
                continue;
            return {FileOutcome::Never, QStringLiteral("capture.ini is missing")};
        case shared_file::Rewrite::Failed:
            return {FileOutcome::Never,
                    QStringLiteral("capture.ini cannot be written (") + errorText(result.error) + QLatin1Char(')')};
        case shared_file::Rewrite::LeftAlone:
        case shared_file::Rewrite::TooLarge:
            return {FileOutcome::Never, QStringLiteral("capture.ini cannot be read whole")};
        }
    }
    return {FileOutcome::Never, QStringLiteral("capture.ini kept changing")};
}
