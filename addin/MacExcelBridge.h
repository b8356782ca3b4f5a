// The object the exported entry points drive, from open to close.
//
// Who owns what. Owner: the thread that creates and deletes it. "host" is
// the thread that opened (the macro code's; it also runs the main queue's
// pastes between macro calls). "handed over": owner_thread::runOn, and on
// the host thread instead once the owner's loop is over.
//
// Object               Owner                        Called from, and how
// -------------------  ---------------------------  ---------------------------------------------
// bridge               host (excelAddInOpen,        host: capture, video record, teardown;
//                      excelAddInClose)             event thread: session callbacks, restarts
//                                                   (capture session state under sessionMutex);
//                                                   any thread: imageInsertRequest, direct
// QCoreApplication     host (bridge's constructor   host only
//                      and destructor)
// interface object     host (bridge's constructor   host: setCurDocStatus; event thread: init();
// (TivraExcelIntf)     and destructor, first)       polling thread: its checks, direct;
//                                                   data manager's thread: its signals, direct;
//                                                   what they share under its stateMutex
// event thread         host (bridge)                runs setUpOnEventThread, then its loop; the
//                                                   teardown's work on it is handed over
// the two connectors,  event thread (made by        event thread: callbacks, restarts; host:
// their proxies        setUpOnEventThread; their    proxy.sendAndWaitIntReply only; published
//                      deletion handed over)        to the host through atomics
// data manager         event thread (intf init();   see TivraDataManager.h; published through
//                      deletion handed over)        an atomic for open's isReady() poll
// polling thread,      host (intf's child, at the   its own timers and watch; the watch is moved
// its folder watch     first setCurDocStatus); the  there before the thread starts
//                      watch's deletion handed over
// restart timers       event thread, with the       event thread
//                      connector as context:
//                      deleting it cancels them

#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "KelnoService.h"
#include "addin/HostState.h"
#include "base/TivraExport.h"

class EventThread;
class PDocCamCaptureConnector;
class QCoreApplication;
class TivraDataManager;
class TivraExcelAddinConnector;
class TivraExcelIntf;

// moc names the listener base as written here, and the host's macro code
// casts to it by that name.
using Nexora::LocalConnectorEventListener;

// The bridge's clocks. Each defaults to the system's value; only tests set
// others.
struct BridgeTiming
{
    // After a session closed or failed to come up, the next attempt waits
    // this long, twice as long after each further failure, up to the cap.
    std::chrono::milliseconds restartDelay{25};
    std::chrono::milliseconds restartDelayCap{2000};
    // How long a capture waits for a capture session that is still being
    // launched or connected: the service library's connect time-out.
    std::chrono::milliseconds sessionWait{10000};
};

class MacExcelBridge : public QObject, public LocalConnectorEventListener
{
    Q_OBJECT
public:
    explicit MacExcelBridge(BridgeTiming timing = BridgeTiming());
    ~MacExcelBridge() override;
    MacExcelBridge(const MacExcelBridge &) = delete;
    MacExcelBridge &operator=(const MacExcelBridge &) = delete;

    // 0 captured, -1 cancelled, -2 any other answer. Blocks the caller.
    int execDocCamCapture();

    // The video record, read as one.
    struct VideoRecord
    {
        QString fullVideoPath;
        QString changedVideoPath;
        int width = 0;
        int height = 0;
    };
    VideoRecord videoRecord() const;

    // The wait before the next attempt after a session closed or failed to
    // come up, given the wait before this one (none yet: zero) and how long
    // the session that ended had been up (never: zero).
    static std::chrono::milliseconds nextRestartDelay(std::chrono::milliseconds previous,
                                                      std::chrono::milliseconds stood, const BridgeTiming &timing);

public Q_SLOTS:
    // Called on any thread: the polling thread, the data manager's, the
    // host's through the macro code. Hands the paste to the host's main
    // thread and returns at once.
    void imageInsertRequest();
    void videoInsertRequest(QString fullVideoPath, int width, int hetght);

public:
    // The connector's listener, on the event thread.
    void sessionHelloedAndReady(Nexora::LocalConnector *connector) override;
    void sessionHelloFailed(Nexora::LocalConnector *connector, qint32 reasonCode) override;
    void sessionClosed(Nexora::LocalConnector *connector) override;
    void launchAndConnectTimeout(Nexora::LocalConnector *connector) override;

    TivraExcelIntf *intf = nullptr;
    QCoreApplication *app = nullptr;
    // The host's process as it was before the application object was made.
    HostState hostState;
    EventThread *eventThread = nullptr;
    // Published by the event thread, polled by the host thread.
    std::atomic<TivraDataManager *> dataManager{nullptr};
    std::atomic<PDocCamCaptureConnector *> captureConnector{nullptr};
    std::atomic<TivraExcelAddinConnector *> addinConnector{nullptr};
    // Tells this bridge from those built before and after it in the process.
    const quint64 serial;
    // Set on the host thread as the teardown begins.
    bool closing = false;

private:
    // On the event thread, before its loop: the interface object's set-up,
    // then the two connectors, each with its first session on its way.
    void setUpOnEventThread();
    void tearDownConnectors();
    // On the event thread, so that a capture knows a session is on its way.
    void startSession(Nexora::LocalConnector *connector);
    void restartLater(Nexora::LocalConnector *connector);

    const BridgeTiming timing;

    mutable QMutex videoMutex;
    VideoRecord video;

    // The capture session as the host thread's capture sees it: on its way
    // (from the event thread's start, then launching, connecting, hello),
    // ready, or down (failed, closed, or waiting for its next attempt); and
    // whether an attempt failed since it was last ready. Set by the event
    // thread.
    enum class Session { Down, Coming, Ready };
    std::mutex sessionMutex;
    std::condition_variable sessionChanged;
    Session captureSession = Session::Coming;
    bool captureFailing = false;
    void setCaptureSession(Nexora::LocalConnector *connector, Session state, bool failed = false);

    // Event-thread only: each connector's next restart delay, and when its
    // session last came up.
    struct Restarts
    {
        std::chrono::milliseconds delay{0};
        std::chrono::steady_clock::time_point readySince{};
        bool ready = false;
    };
    Restarts captureRestarts;
    Restarts addinRestarts;
    Restarts &restartsOf(Nexora::LocalConnector *connector);
};

extern "C" TIVRA_EXPORT MacExcelBridge *bridge;
