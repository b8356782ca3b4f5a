#include "addin/MacExcelBridge.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QStringList>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

#include "TivraDataManager.h"
#include "addin/Connectors.h"
#include "addin/EventThread.h"
#include "addin/HostState.h"
#include "base/Backoff.h"
#include "base/OwnerThread.h"
#include "intf/SuiteApps.h"
#include "intf/TivraExcelIntf.h"
#include "log/Log.h"
#include "mac/HandOverPaste.h"

MacExcelBridge *bridge = nullptr;

namespace {
// QCoreApplication keeps references to both for its whole life.
int appArgc = 1;
char appArg0[] = "MacExcelBridge";
char *appArgv[] = {appArg0, nullptr};

std::atomic<quint64> lastSerial{0};

// The interface object's paste request comes on whichever thread emits it
// (the polling thread, the data manager's) and is handled there: the
// bridge's own thread may be the host's, blocked in a capture or a close.
constexpr Qt::ConnectionType kOnTheEmittersThread = Qt::DirectConnection;

QString serverExecutable(const char *name)
{
    return suite_apps::bundleExecutable(suite_apps::kAppsFolder, QString::fromLatin1(name));
}

} // namespace

MacExcelBridge::MacExcelBridge(BridgeTiming t, Nexora::LocalConnectorEventListener *observer)
    : captureObserver(observer), serial(++lastSerial), timing(t)
{
    video.fullVideoPath = QStringLiteral("");
    const HostState before = HostState::capture();
    app = new QCoreApplication(appArgc, appArgv);
    // Qt reads the system's locale from the environment itself: the C
    // library's is the host's.
    before.restoreLocale();
    HostState::settleBrokenPipe();
    QCoreApplication::setLibraryPaths(QStringList{QLatin1String(suite_apps::kPlugInsFolder)});
    intf = new TivraExcelIntf(QString());
    connect(intf, &TivraExcelIntf::imageInsertRequested, this, &MacExcelBridge::imageInsertRequest,
            kOnTheEmittersThread);
    eventThread = new EventThread([this] { setUpOnEventThread(); });
    eventThread->setObjectName(QStringLiteral("TivraEventThread"));
}

void MacExcelBridge::open()
{
    eventThread->start();
    for (;;) {
        usleep(100000);
        TivraDataManager *dm = dataManager.load();
        if (dm && dm->isReady())
            break;
    }
    // Serving before the first report, which starts the hand-overs: one
    // announced right after it must find the bridge serving.
    mac::hand_over::serve(serial);
    reportExcelActive(true);
}

void MacExcelBridge::reportExcelActive(bool active)
{
    intf->setCurDocStatus(QStringLiteral("EXCEL"), active);
}

void MacExcelBridge::setUpOnEventThread()
{
    intf->init();
    dataManager = intf->dataManagerInstance();

    auto *capture = new PDocCamCaptureConnector(serverExecutable(excelDocCamCaptureDialogName));
    captureConnector = capture;
    capture->registerEventListener(this);
    if (captureObserver)
        capture->registerEventListener(captureObserver);
    startSession(capture);

    auto *addin = new TivraExcelAddinConnector(serverExecutable(excelAddinName));
    addinConnector = addin;
    addin->registerEventListener(this);
    startSession(addin);
}

MacExcelBridge::~MacExcelBridge()
{
    mac::hand_over::stopServing(serial);
    // The interface object hands the data manager's deletion to the event
    // thread itself, so it is gone before we get on.
    delete intf;
    intf = nullptr;

    // The connectors belong to the event thread: quitting its loop and
    // tearing them down happen there, while the loop still runs. The host
    // thread handles its own events meanwhile. Should the loop be over
    // already, nothing runs there any more and the teardown falls to us.
    owner_thread::Waiting waiting;
    waiting.processEvents = true;
    const bool tornDownThere = owner_thread::runOn(
        eventThread,
        [this] {
            QThread::currentThread()->quit();
            tearDownConnectors();
        },
        waiting);
    if (!tornDownThere) {
        eventThread->quit();
        tearDownConnectors();
    }
    owner_thread::waitFinished(eventThread, waiting);

    dataManager = nullptr;
    delete eventThread;
    eventThread = nullptr;
    delete app;
    app = nullptr;
}

void MacExcelBridge::tearDownConnectors()
{
    if (PDocCamCaptureConnector *c = captureConnector.load()) {
        c->unregisterEventListener(this);
        if (captureObserver)
            c->unregisterEventListener(captureObserver);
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

void MacExcelBridge::startSession(Nexora::LocalConnector *connector)
{
    setCaptureSession(connector, Session::Coming);
    connector->startLaunchAndConnect();
}

void MacExcelBridge::setCaptureSession(Nexora::LocalConnector *connector, Session state, bool failed)
{
    if (connector != captureConnector.load())
        return;
    std::lock_guard<std::mutex> lock(sessionMutex);
    captureSession = state;
    if (state == Session::Ready)
        captureFailing = false;
    if (failed)
        captureFailing = true;
    sessionChanged.notify_all();
}

int MacExcelBridge::execDocCamCapture()
{
    // A first capture right after opening finds the capture session still
    // on its way (the dialog server may take a while to start): it waits for
    // it, as long as the service library itself would, rather than answer
    // "unknown" for nothing; so does a capture while a session that worked
    // is being restarted. A session that is down, no server at all, or a
    // server whose last attempt failed (one that starts and dies would keep
    // the host waiting at every capture) is answered at once.
    if (eventThread->isRunning()) {
        std::unique_lock<std::mutex> lock(sessionMutex);
        sessionChanged.wait_for(lock, timing.sessionWait,
                                [this] { return captureSession != Session::Coming || captureFailing; });
    }
    PDocCamCaptureConnector *connector = captureConnector.load();
    // The clipboard is the camera's from here until the capture's own paste:
    // no hand-over is asked for or pasted meanwhile.
    mac::hand_over::cameraCaptureBegins();
    const int answer = connector
        ? connector->proxy.sendAndWaitIntReply(PDocCamCaptureProxy::kCaptureRequest, QByteArray())
        : Nexora::BaseProxy::kNoAnswer;
    mac::hand_over::cameraCaptureEnds(answer == 1);
    if (answer == 1) {
        _Log::log(log_level::outcome, QStringLiteral("MacExcelBridge::execDocCamCapture captured"));
        return 0;
    }
    if (answer == 0) {
        _Log::log(log_level::outcome, QStringLiteral("MacExcelBridge::execDocCamCapture cancelled"));
        return -1;
    }
    _Log::log(log_level::failure, QStringLiteral("MacExcelBridge::execDocCamCapture unknown reply"));
    return -2;
}

MacExcelBridge::VideoRecord MacExcelBridge::videoRecord() const
{
    QMutexLocker lock(&videoMutex);
    return video;
}

// Announced on the data manager's thread or the polling thread, while the
// main thread may be waiting for either (in a capture, in a close): the
// paste script must run on the main thread, and its Apple events are
// answered there too, so waiting for it here would hold both up.
void MacExcelBridge::imageInsertRequest()
{
    _Log::log(log_level::trace, QStringLiteral("MacExcelBridge::imageInsertRequest"));
    mac::hand_over::announce(serial);
}

void MacExcelBridge::videoInsertRequest(QString path, int w, int h)
{
    _Log::log(log_level::trace, QStringLiteral("MacExcelBridge::videoInsertRequest path %s, width %d, height %d"),
              path.toUtf8().constData(), w, h);
    QMutexLocker lock(&videoMutex);
    video.fullVideoPath = path;
    video.changedVideoPath = QString();
    video.width = w;
    video.height = h;
}

MacExcelBridge::Restarts &MacExcelBridge::restartsOf(Nexora::LocalConnector *connector)
{
    return connector == captureConnector.load() ? captureRestarts : addinRestarts;
}

// A server that takes every session and drops it, or that cannot be
// started, would otherwise be reconnected (and logged) many times a second
// for as long as the add-in is open. The delay grows with each failure up
// to its cap. It starts small again only after a session that stood for a
// while, so a server that was restarted is back at once, while one that
// says hello and drops the session at once still waits the cap.
std::chrono::milliseconds MacExcelBridge::nextRestartDelay(std::chrono::milliseconds previous,
                                                           std::chrono::milliseconds stood,
                                                           const BridgeTiming &timing)
{
    if (stood >= timing.restartDelayCap)
        return timing.restartDelay;
    return Backoff::next(previous, Backoff::Policy{timing.restartDelay, 2, timing.restartDelayCap});
}

void MacExcelBridge::restartLater(Nexora::LocalConnector *connector)
{
    Restarts &r = restartsOf(connector);
    const auto stood = r.ready ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - r.readySince)
                               : std::chrono::milliseconds(0);
    r.delay = nextRestartDelay(r.delay, stood, timing);
    r.ready = false;
    // The connector is the timer's context: deleting it (the teardown, on
    // the connector's own thread) cancels a restart still pending.
    QTimer::singleShot(r.delay, connector, [this, connector] { startSession(connector); });
}

void MacExcelBridge::sessionHelloedAndReady(Nexora::LocalConnector *connector)
{
    _Log::log(log_level::notice, QStringLiteral("MacExcelBridge::sessionHelloedAndReady server: %s"),
              connector->serverName().toUtf8().constData());
    Restarts &r = restartsOf(connector);
    r.ready = true;
    r.readySince = std::chrono::steady_clock::now();
    setCaptureSession(connector, Session::Ready);
}

void MacExcelBridge::sessionHelloFailed(Nexora::LocalConnector *connector, qint32 reasonCode)
{
    _Log::log(log_level::failure, QStringLiteral("MacExcelBridge::sessionHelloFailed reason code: 0x%08x, server: %s"),
              unsigned(reasonCode), connector->serverName().toUtf8().constData());
    restartsOf(connector).ready = false;
    setCaptureSession(connector, Session::Down, true);
}

void MacExcelBridge::sessionClosed(Nexora::LocalConnector *connector)
{
    _Log::log(log_level::failure, QStringLiteral("MacExcelBridge::sessionClosed server: %s"),
              connector->serverName().toUtf8().constData());
    // Closed before it was ready, the attempt failed.
    setCaptureSession(connector, Session::Down, !restartsOf(connector).ready);
    restartLater(connector);
}

void MacExcelBridge::launchAndConnectTimeout(Nexora::LocalConnector *connector)
{
    _Log::log(log_level::failure, QStringLiteral("MacExcelBridge::launchAndConnectTimeout server: %s"),
              connector->serverName().toUtf8().constData());
    setCaptureSession(connector, Session::Down, true);
    restartLater(connector);
}
