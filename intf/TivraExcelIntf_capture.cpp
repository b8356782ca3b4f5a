#include "intf/TivraExcelIntf.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TivraDataManager.h"
#include "intf/CaptureIni.h"
#include "intf/TivraExcelIntf_files.h"

namespace {

constexpr int kCaptureCheckIntervalMs = 1000;
constexpr int kLanguageCheckIntervalMs = 500;
constexpr int kStopPollMicroseconds = 100000;

// capture.ini is read, changed and rewritten by every instance of this
// library, in any process. Without a lock, two instances registering or
// withdrawing at the same moment each rewrite the file from what they read
// and one record is lost. The lock is flock() on a file of its own beside
// capture.ini: capture.ini itself is replaced by the suite's renames, so a
// lock on it would guard a file that may be gone, and flock (unlike fcntl
// locks) also excludes two interface objects of the same process. The wait
// is bounded so that an instance stuck while holding the lock cannot freeze
// the host; after it, the rewrite goes ahead as it would without a lock.
class CaptureIniLock
{
public:
    explicit CaptureIniLock(const QString &captureFolder)
    {
        const QByteArray path = QFile::encodeName(captureFolder + QStringLiteral("/capture.ini.lock"));
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            return;
        QElapsedTimer waited;
        waited.start();
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() > kMaxWaitMs)
                return;
            ::usleep(kRetryMicroseconds);
        }
    }
    ~CaptureIniLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    CaptureIniLock(const CaptureIniLock &) = delete;
    CaptureIniLock &operator=(const CaptureIniLock &) = delete;

private:
    static constexpr qint64 kMaxWaitMs = 2000;
    static constexpr useconds_t kRetryMicroseconds = 5000;
    int fd = -1;
};

// Only a missing file may be created or a regular one rewritten: whatever
// else bears the name (a directory, a pipe that would block the open) is
// left alone.
enum class FileState { Missing, Regular, Other };

FileState fileState(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? FileState::Missing : FileState::Other;
    return S_ISREG(st.st_mode) ? FileState::Regular : FileState::Other;
}

} // namespace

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

    {
        CaptureIniLock lock(captureFolder);
        QByteArray content;
        bool writable = true;
        switch (fileState(captureIniPath)) {
        case FileState::Missing:
            break;
        case FileState::Regular:
            // A file that cannot be read is not rewritten: that would drop
            // the records of the other instances.
            if (const auto bytes = intf_files::readBytes(captureIniPath))
                content = *bytes;
            else
                writable = false;
            break;
        case FileState::Other:
            writable = false;
            break;
        }
        if (writable)
            intf_files::writeBytes(captureIniPath, capture_ini::withRecord(content, instanceUuid, curOfficeId));
    }

    setUpLanguageFiles();

    captureCheckThread = new QThread(this);
    connect(
        captureCheckThread, &QThread::finished, this,
        [this] { captureCheckDone.store(true, std::memory_order_release); }, Qt::DirectConnection);
    const auto addTimer = [this](int intervalMs, void (TivraExcelIntf::*check)()) {
        // Created, started, fired and deleted in the polling thread only.
        auto *timer = new QTimer;
        timer->setInterval(intervalMs);
        timer->moveToThread(captureCheckThread);
        connect(timer, &QTimer::timeout, this, check, Qt::DirectConnection);
        connect(captureCheckThread, &QThread::started, timer, qOverload<>(&QTimer::start));
        connect(captureCheckThread, &QThread::finished, timer, &QObject::deleteLater);
    };
    addTimer(kCaptureCheckIntervalMs, &TivraExcelIntf::checkOfficeCaptureIni);
    addTimer(kLanguageCheckIntervalMs, &TivraExcelIntf::checkLangIni);
    captureCheckThread->start();
}

void TivraExcelIntf::checkOfficeCaptureIni()
{
    QString officeId;
    {
        QMutexLocker lock(&stateMutex);
        officeId = curOfficeId;
    }
    const QString trigger =
        captureFolder + QLatin1Char('/') + instanceUuid + officeId + QStringLiteral(".ini");
    struct stat st;
    if (!intf_files::statRegularFile(trigger, &st)) {
        triggerRenamePending = false;
        return;
    }

    // A trigger whose rename back failed (a capture.ini exists again) has
    // been served already: later ticks only retry the rename, until the
    // file at that name is another one.
    const bool served = triggerRenamePending && pendingTriggerDevice == quint64(st.st_dev)
        && pendingTriggerInode == quint64(st.st_ino);
    if (!served && dataManager)
        dataManager->CaptureImgToOffice(officeId);

    if (QFile::rename(trigger, captureIniPath)) {
        triggerRenamePending = false;
    } else {
        triggerRenamePending = true;
        pendingTriggerDevice = quint64(st.st_dev);
        pendingTriggerInode = quint64(st.st_ino);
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

void TivraExcelIntf::stopCaptureCheckThread()
{
    if (!captureCheckThread || !captureCheckThread->isRunning())
        return;
    captureCheckThread->quit();
    while (!captureCheckThread->isFinished() || !captureCheckDone.load(std::memory_order_acquire)) {
        ::usleep(kStopPollMicroseconds);
        captureCheckThread->quit();
    }
}

void TivraExcelIntf::withdrawRegistration()
{
    if (captureIniPath.isEmpty() || !intf_files::statRegularFile(captureIniPath))
        return;
    CaptureIniLock lock(captureFolder);
    if (fileState(captureIniPath) != FileState::Regular)
        return;
    const auto bytes = intf_files::readBytes(captureIniPath);
    if (!bytes)
        return;
    intf_files::writeBytes(captureIniPath, capture_ini::withoutRecordsOf(*bytes, instanceUuid));
}
