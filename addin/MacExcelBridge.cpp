#include "addin/MacExcelBridge.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QStringList>
#include <QTimer>

#include "addin/Connectors.h"
#include "addin/EventThread.h"
#include "intf/TivraExcelIntf.h"
#include "log/Log.h"
#include "mac/MacServices.h"

MacExcelBridge *bridge = nullptr;

namespace {
// QCoreApplication keeps references to both for its whole life.
int appArgc = 1;
char appArg0[] = "MacExcelBridge";
char *appArgv[] = {appArg0, nullptr};


// A server that takes every connection and drops it at once would
// otherwise have the event thread reconnect, and log, in a tight loop.
constexpr int kRestartDelayMs = 25;

// The connector is the timer's context: deleting it (the bridge's teardown,
// on the connector's own thread) cancels a restart still pending.
void restartSoon(Nexora::LocalConnector *connector)
{
    QTimer::singleShot(kRestartDelayMs, connector, [connector] { connector->startLaunchAndConnect(); });
}
} // namespace

MacExcelBridge::MacExcelBridge()
{
    video.fullVideoPath = QStringLiteral("");
    app = new QCoreApplication(appArgc, appArgv);
    QCoreApplication::setLibraryPaths(
        QStringList{QStringLiteral("/Library/Application Support/Kelno/PlugIns/")});
    intf = new TivraExcelIntf(QString());
    connect(intf, SIGNAL(imageInsertRequested()), this, SLOT(imageInsertRequest()),
            Qt::DirectConnection);
    eventThread = new EventThread;
    eventContext = new QObject;
    eventContext->moveToThread(eventThread);
}

MacExcelBridge::~MacExcelBridge()
{
    // The interface object hands the data manager's deletion to the event
    // thread itself, so it is gone before we get on.
    delete intf;
    intf = nullptr;

    if (eventThread->isRunning()) {
        // The connectors belong to the event thread: quitting its loop and
        // tearing them down happen there, while the loop still runs. The
        // flag, not only the thread's own state, tells us it is over: it is
        // what orders that thread's last use of this object before what we
        // do to it next, for us and for the thread sanitizer alike.
        std::atomic<bool> tornDown{false};
        QMetaObject::invokeMethod(
            eventContext,
            [this, &tornDown] {
                QThread::currentThread()->quit();
                tearDownConnectors();
                tornDown.store(true, std::memory_order_release);
            },
            Qt::QueuedConnection);
        while (!eventThread->isFinished()) {
            QCoreApplication::processEvents();
            QThread::yieldCurrentThread();
        }
        // Only we end that loop, and only through the call above; should it
        // ever end otherwise, the call never ran and the thread is over.
        if (!tornDown.load(std::memory_order_acquire))
            tearDownConnectors();
    } else {
        // Never started, or already over: nothing runs there any more.
        eventThread->quit();
        tearDownConnectors();
    }

    dataManager = nullptr;
    delete eventThread;
    eventThread = nullptr;
    delete eventContext;
    eventContext = nullptr;
    delete app;
    app = nullptr;
}

void MacExcelBridge::tearDownConnectors()
{
    if (PDocCamCaptureConnector *c = captureConnector.load()) {
        c->unregisterEventListener(this);
        c->shutdown();
        delete c;
        captureConnector = nullptr;
    }
    if (TivraExcelAddinConnector *c = addinConnector.load()) {
        c->unregisterEventListener(this);
        c->diagnoseProxy.shutdown();
        c->shutdown();
        delete c;
        addinConnector = nullptr;
    }
}

int MacExcelBridge::execDocCamCapture()
{
    // Before the event thread has made the connector there is no session
    // to ask: that is answered like a session that gives no answer.
    PDocCamCaptureConnector *connector = captureConnector.load();
    const int answer = connector
        ? connector->proxy.sendAndWaitIntReply(PDocCamCaptureProxy::kCaptureRequest, QByteArray())
        : Nexora::BaseProxy::kNoAnswer;
    if (answer == 1) {
        _Log::log(logLevel(6), QStringLiteral("MacExcelBridge::execDocCamCapture captured"));
        return 0;
    }
    if (answer == 0) {
        _Log::log(logLevel(6), QStringLiteral("MacExcelBridge::execDocCamCapture cancelled"));
        return -1;
    }
    _Log::log(logLevel(2), QStringLiteral("MacExcelBridge::execDocCamCapture unknown reply"));
    return -2;
}

MacExcelBridge::VideoRecord MacExcelBridge::videoRecord() const
{
    QMutexLocker lock(&videoMutex);
    return video;
}

void MacExcelBridge::imageInsertRequest()
{
    _Log::log(logLevel(7), QStringLiteral("MacExcelBridge::imageInsertRequest"));
    pastePictureCallback();
}

void MacExcelBridge::videoInsertRequest(QString path, int w, int h)
{
    _Log::log(logLevel(7), QStringLiteral("MacExcelBridge::videoInsertRequest path %s, width %d, height %d"),
              path.toUtf8().constData(), w, h);
    QMutexLocker lock(&videoMutex);
    video.fullVideoPath = path;
    video.changedVideoPath = QString();
    video.width = w;
    video.height = h;
}

void MacExcelBridge::sessionHelloedAndReady(Nexora::LocalConnector *connector)
{
    _Log::log(logLevel(4), QStringLiteral("MacExcelBridge::sessionHelloedAndReady server: %s"),
              connector->serverName().toUtf8().constData());
}

void MacExcelBridge::sessionHelloFailed(Nexora::LocalConnector *connector, qint32 reasonCode)
{
    _Log::log(logLevel(2), QStringLiteral("MacExcelBridge::sessionHelloFailed reason code: 0x%08x, server: %s"),
              unsigned(reasonCode), connector->serverName().toUtf8().constData());
}

void MacExcelBridge::sessionClosed(Nexora::LocalConnector *connector)
{
    _Log::log(logLevel(2), QStringLiteral("MacExcelBridge::sessionClosed server: %s"),
              connector->serverName().toUtf8().constData());
    restartSoon(connector);
}

void MacExcelBridge::launchAndConnectTimeout(Nexora::LocalConnector *connector)
{
    _Log::log(logLevel(2), QStringLiteral("MacExcelBridge::launchAndConnectTimeout server: %s"),
              connector->serverName().toUtf8().constData());
    restartSoon(connector);
}
