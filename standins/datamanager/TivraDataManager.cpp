// Stand-in of the suite's data manager.
//
// The object lives in the thread that creates it (the add-in's event
// thread) and emits every signal from there: its timers and the watch on
// the control folder are its children. The calls the add-in makes from other
// threads (isReady, setCurActiveOffice, getScreenCaptureData, getCurrentLang
// from the host thread, CaptureImgToOffice and getCurrentLang from the
// polling thread) touch
// only atomics, files and state under a mutex; the capture itself is handed
// to the object's own thread, the way the suite answers once a capture is
// ready. setCurActiveOffice and CaptureImgToOffice also tell the data
// manager's own server, writing to its socket from the calling thread. The
// controls are described in docs/standins.md.

#include "TivraDataManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <QProcess>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "DataService.h"
#include "Runtime.h"
#include "StandinRoot.h"
#include "TestCard.h"
#include "Wire.h"

namespace {

constexpr int kReadyDelayMs = 200;
constexpr int kControlPollMs = 100;
// A change to the control folder is taken once the folder has been quiet
// this long: a control written straight to its name is then whole.
constexpr int kControlSettleMs = 10;
constexpr int kCaptureDelayMs = 50;

QString controlFile(const char *name)
{
    return standin::controlDir() + QLatin1Char('/') + QLatin1String(name);
}

// A control's whole content, surrounding white space trimmed so that
// `echo de_DE > language` works; false when there is no such file.
bool readControl(const char *name, QString &value)
{
    QFile f(controlFile(name));
    if (!QFileInfo(f.fileName()).isFile() || !f.open(QIODevice::ReadOnly))
        return false;
    value = QString::fromUtf8(f.readAll()).trimmed();
    return true;
}

// Takes an event control: reads it and removes it, so each write is one
// event. Writers create it under another name and rename it into place.
bool takeControl(const char *name, QString &value)
{
    if (!readControl(name, value))
        return false;
    QFile::remove(controlFile(name));
    return true;
}

QString defaultCaptureFolder()
{
    return standin::stateDir() + QStringLiteral("/suite/ScreenCapture");
}

QString captureFolder()
{
    QString folder;
    if (!readControl("capture-folder", folder))
        folder = defaultCaptureFolder();
    return folder;
}

namespace runtime = Nexora::runtime;
namespace wire = Nexora::wire;
namespace data = Nexora::data;

// The data manager's session with its own server, written from whichever
// thread calls: one message per call, no answer awaited. The server is
// started when none runs; a session that fails is made anew at the next
// call, which starts a server again when the last one is gone.
class ServerLink
{
public:
    ~ServerLink()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0)
            ::close(fd);
    }

    void startServer()
    {
        std::lock_guard<std::mutex> lock(mutex);
        launch();
    }

    void send(data::Message message, const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd < 0 && !connectNow())
            return;
        wire::Frame request;
        request.kind = wire::Kind::Request;
        request.service = data::kService;
        request.message = message;
        request.payload = text.toUtf8();
        write(wire::encode(request));
    }

private:
    // With the mutex held.
    bool connectNow()
    {
        QString error;
        const QString path = runtime::socketPath(data::serviceName());
        if (!runtime::checkServiceName(data::serviceName(), &error)
            || !runtime::ensurePrivateDir(runtime::runDir(), &error) || !runtime::checkSocketPath(path, &error))
            return false;
        int err = 0;
        fd = runtime::connectSocket(path, &err);
        if (fd < 0) {
            if (err == ENOENT || err == ECONNREFUSED)
                launch();
            return false;
        }
        if (!runtime::peerIsSameUser(fd, &error)) {
            ::close(fd);
            fd = -1;
            return false;
        }
        launched = false;
        wire::Offer offer;
        offer.service = data::kService;
        offer.versions = {data::kVersion};
        wire::Frame hello;
        hello.kind = wire::Kind::Hello;
        hello.payload = wire::encodeHello({offer});
        return write(wire::encode(hello));
    }

    // A plain write(), as a library written without SIGPIPE in mind does.
    // A server that has gone makes it fail with EPIPE; Darwin then raises
    // SIGPIPE on the whole process, whatever thread wrote, and so does this
    // stand-in (Linux raises it on the writing thread as well). A full
    // socket drops the message. With the mutex held.
    bool write(const QByteArray &bytes)
    {
        ssize_t n;
        do {
            n = ::write(fd, bytes.constData(), size_t(bytes.size()));
        } while (n < 0 && errno == EINTR);
        if (n >= 0)
            return true;
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return true;
        ::close(fd);
        fd = -1;
        if (err == EPIPE)
            ::kill(::getpid(), SIGPIPE);
        return false;
    }

    // Once until a session is made: a server that holds its pid file is
    // alive, perhaps still on its way up. With the mutex held.
    void launch()
    {
        QString error;
        if (launched || !runtime::ensurePrivateDir(runtime::runDir(), &error)
            || runtime::lockHolder(runtime::pidFilePath(data::serviceName())) != 0)
            return;
        const QString program = standin::mapPath(data::serverExecutable());
        if (!QFileInfo(program).isExecutable())
            return;
        QProcess process;
        process.setProgram(program);
        process.setWorkingDirectory(QStringLiteral("/"));
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(runtime::serverLogPath(data::serviceName()), QIODevice::Append);
        process.setStandardErrorFile(runtime::serverLogPath(data::serviceName()), QIODevice::Append);
        launched = process.startDetached();
    }

    std::mutex mutex;
    int fd = -1;
    bool launched = false;
};

} // namespace

class TivraDataManagerPrivate
{
public:
    std::atomic<bool> ready{false};
    ServerLink server;
    QMutex logMutex;
    // The records already handed over by this suite; each goes once.
    QStringList handedOver;

    void appendStateLine(const char *file, const QString &line)
    {
        QMutexLocker lock(&logMutex);
        QDir().mkpath(standin::stateDir());
        QFile f(standin::stateDir() + QLatin1Char('/') + QLatin1String(file));
        if (f.open(QIODevice::WriteOnly | QIODevice::Append))
            f.write((line + QLatin1Char('\n')).toUtf8());
    }

    // The suite hands a capture over to an Excel instance by renaming
    // capture.ini to the instance's trigger name. With the control set, it
    // does so as soon as it sees an EXCEL record it has not handed over yet,
    // the newest first: the harshest timing a suite can have, right after
    // a registration or while the instance closes.
    void handOverAtOnce()
    {
        QString unused;
        if (!readControl("handover-at-once", unused))
            return;
        const QString folder = captureFolder();
        QFile ini(folder + QStringLiteral("/capture.ini"));
        if (!ini.open(QIODevice::ReadOnly))
            return;
        QList<QByteArray> records = ini.readAll().split(';');
        ini.close();
        records.removeLast();
        for (auto it = records.crbegin(); it != records.crend(); ++it) {
            const QList<QByteArray> fields = it->split(',');
            const QString id = QString::fromUtf8(fields.value(0));
            if (fields.value(1) != "EXCEL" || handedOver.contains(id))
                continue;
            const QByteArray from = QFile::encodeName(ini.fileName());
            const QByteArray to = QFile::encodeName(folder + QLatin1Char('/') + id + QStringLiteral("EXCEL.ini"));
            if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
                handedOver.append(id);
                appendStateLine("dm-handovers.log", id);
            }
            return;
        }
    }

    static void pollControls(TivraDataManager *q)
    {
        QString value;
        if (takeControl("language-event", value))
            Q_EMIT q->languageSettingChanged(value);
        if (takeControl("paste-event", value)) {
            standin::writeTestCard(standin::clipboardFile(), standin::CardKind::ScreenCapture);
            Q_EMIT q->pasteImg2ActiveOffice(value);
        }
    }
};

TivraDataManager::TivraDataManager(QString)
    : d(new TivraDataManagerPrivate)
{
    QDir().mkpath(defaultCaptureFolder());
    QDir().mkpath(standin::controlDir());
    d->server.startServer();

    auto *readyTimer = new QTimer(this);
    readyTimer->setSingleShot(true);
    connect(readyTimer, &QTimer::timeout, this, &TivraDataManager::receiveServerReady);
    readyTimer->start(kReadyDelayMs);

    // Event controls are taken when the control folder changes, so the
    // thread sleeps while nothing happens; a folder that cannot be watched
    // is polled instead. Either way the first look comes after one poll
    // interval, when the creator has connected to the signals.
    const auto poll = [this] {
        TivraDataManagerPrivate::pollControls(this);
        d->handOverAtOnce();
    };
    auto *watcher = new QFileSystemWatcher(this);
    if (watcher->addPath(standin::controlDir())) {
        auto *settle = new QTimer(this);
        settle->setSingleShot(true);
        settle->setInterval(kControlSettleMs);
        connect(settle, &QTimer::timeout, this, poll);
        connect(watcher, &QFileSystemWatcher::directoryChanged, settle, qOverload<>(&QTimer::start));
        // The capture folder too, for a hand-over at once.
        if (QFileInfo(captureFolder()).isDir())
            watcher->addPath(captureFolder());
        QTimer::singleShot(kControlPollMs, this, poll);
    } else {
        delete watcher;
        auto *controlTimer = new QTimer(this);
        connect(controlTimer, &QTimer::timeout, this, poll);
        controlTimer->start(kControlPollMs);
    }
}

TivraDataManager::~TivraDataManager()
{
    delete d;
}

bool TivraDataManager::isReady()
{
    return d->ready.load();
}

void TivraDataManager::setCurActiveOffice(QString id, bool isActive)
{
    const QString record = id + (isActive ? QStringLiteral(",1") : QStringLiteral(",0"));
    d->appendStateLine("dm-active-office.log", record);
    d->server.send(data::kActiveOffice, record);
}

void TivraDataManager::getScreenCaptureData(QString &first, QString &captureFolder, bool &third,
                                            QString &fourth, int &fifth)
{
    QString folder;
    if (!readControl("capture-folder", folder))
        folder = defaultCaptureFolder();
    first = standin::stateDir() + QStringLiteral("/suite");
    captureFolder = folder;
    third = false;
    fourth = QStringLiteral("png");
    fifth = 0;
}

void TivraDataManager::getCurrentLang(QString &lang)
{
    QString value;
    if (readControl("language", value))
        lang = value;
}

void TivraDataManager::CaptureImgToOffice(QString id)
{
    d->appendStateLine("dm-capture-requests.log", id);
    d->server.send(data::kCaptureToOffice, id);
    // Another application's capture.ini, written while the caller is still
    // between its check and its rename back: what a race with the suite
    // looks like, on demand.
    QString racing;
    if (takeControl("capture-ini-on-request", racing)) {
        QFile ini(captureFolder() + QStringLiteral("/capture.ini"));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(racing.toUtf8());
    }
    // A suite that takes its time to answer keeps the caller in its check.
    QString slow;
    if (readControl("capture-request-delay-ms", slow))
        QThread::msleep(ulong(qBound(0, slow.toInt(), 60000)));
    // Called from a foreign thread: the capture is taken and announced in
    // the object's own thread; if the object is gone by then, so is the
    // queued call.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            QTimer::singleShot(kCaptureDelayMs, this, [this, id] {
                standin::writeTestCard(standin::clipboardFile(),
                                       standin::CardKind::ScreenCapture);
                Q_EMIT pasteImg2ActiveOffice(id);
            });
        },
        Qt::QueuedConnection);
}

bool TivraDataManager::getIsSwitch2KelnoRibbonTapAndSet2False()
{
    QString unused;
    return takeControl("ribbon-tab-switch", unused);
}

void TivraDataManager::receiveServerReady()
{
    d->ready.store(true);
    Q_EMIT serverReady();
}

void TivraDataManager::receiveWBLevelChanged(QString doccamName, int level)
{
    Q_EMIT wbLevelChanged(doccamName, level);
}
