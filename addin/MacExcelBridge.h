// The object the exported entry points drive, from open to close.
//
// Who owns what. Owner: the thread that creates and deletes it. "host" is
// the thread that opened (the macro code's); the entry points refuse every
// other thread (EntryPoints.cpp), so "host" is also the only thread that
// reaches the bridge through them. "main" is the process's main thread,
// which runs the main queue between macro calls; in the spreadsheet it is
// the host thread. "handed over": owner_thread::runOn, and on the host
// thread instead once the owner's loop is over.
//
// Object               Owner                        Called from, and how
// -------------------  ---------------------------  ---------------------------------------------
// bridge               host (excelAddInOpen,        host: open, capture, video record, teardown;
//                      excelAddInClose)             event thread: session callbacks, restarts
//                                                   (capture session state under sessionMutex);
//                                                   any thread: imageInsertRequest, direct
// hand-over pastes     mac/HandOverPaste (process-  imageInsertRequest announces them on any
//                      wide, never deleted)         thread; the main thread pastes them there;
//                                                   they reach no bridge, only the serial of the
//                                                   one that serves them
// QCoreApplication     host (bridge's constructor   host only
//                      and destructor)
// interface object     host (bridge's constructor   host: setCurDocStatus and its other slots;
// (TivraExcelIntf)     and destructor, first)       event thread: init(); polling thread: its
//                                                   checks; data manager's thread: its slots,
//                                                   direct. Only the office ids (curOfficeId,
//                                                   activeOfficeIds) are shared under its
//                                                   stateMutex; the rest is set on the host
//                                                   thread before the polling thread starts or
//                                                   after it stopped, or is that thread's own
// event thread         host (bridge)                runs setUpOnEventThread, then its loop; the
//                                                   teardown's work on it is handed over
// the two connectors,  event thread (made by        event thread: callbacks, restarts; host:
// their proxies        setUpOnEventThread; their    proxy.sendAndWaitIntReply only; published
//                      deletion handed over)        to the host through atomics
// data manager         event thread (intf init();   host: isReady() (open's poll) and, through
//                      deletion handed over)        the interface object's slots, which the
//                                                   macro code may call by name:
//                                                   setCurActiveOffice and getScreenCaptureData
//                                                   (setCurDocStatus), getCurrentLang
//                                                   (setCurDocStatus, getCurLanguage),
//                                                   getIsSwitch2KelnoRibbonTapAndSet2False
//                                                   (isAutoSwitch2KelnoTapAndSet2False);
//                                                   polling thread: CaptureImgToOffice, getCurrentLang; its
//                                                   signals on its own thread reach _langchanged
//                                                   and checkAndEmitPasteImg directly. Published
//                                                   through an atomic for open's poll
// polling thread,      host (intf's child, at the   its own timers and watch; the watch is moved
// its folder watch     first setCurDocStatus); the  there before the thread starts
//                      watch's deletion handed over
// restart timers       event thread, with the       event thread
//                      connector as context:
//                      deleting it cancels them
//
// The two hand-overs at close wait differently. The interface object's
// destructor hands the data manager's deletion to the event thread and
// sleeps until it has run: that deletion is this library's own work and
// needs nothing of the host thread. The bridge's destructor then hands the
// connectors' teardown over and handles the host thread's Qt events while it
// waits, as the design has it: the connectors' shutdown is the suite's
// service library, which may post to the application's thread and wait for
// it. That wait handles Qt's events only: Qt's own dispatcher on a Mac is
// not CoreFoundation's unless the host chose it, and CoreFoundation never
// runs the main queue from inside a main-queue block, so no hand-over paste
// runs inside the close; one that comes due after it finds the bridge no
// longer serving and is dropped.

#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "KelnoService.h"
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
    // `captureObserver`, when given, hears the capture connector's events
    // after the bridge, from the first attempt on (tests watch the sessions
    // with it).
    explicit MacExcelBridge(BridgeTiming timing = BridgeTiming(),
                            Nexora::LocalConnectorEventListener *captureObserver = nullptr);
    ~MacExcelBridge() override;
    MacExcelBridge(const MacExcelBridge &) = delete;
    MacExcelBridge &operator=(const MacExcelBridge &) = delete;

    // What opening does once the bridge is built, on the host thread: starts
    // the event thread, waits for the data manager (a look every 100 ms,
    // without limit, as designed: opening does not return before the suite's
    // data manager is ready), then reports "EXCEL" active. From that report
    // on the bridge serves the hand-overs' pastes. Once only.
    void open();

    // Tells the suite that the workbook, "EXCEL", is the active document, or
    // no longer is.
    void reportExcelActive(bool active);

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
    // host's through the macro code. Hands the paste to the main thread
    // (mac/HandOverPaste) and returns; touches no pasteboard.
    void imageInsertRequest();
    // The macro code finds this slot by its name and its parameters' names:
    // "hetght" is spelt as it knows it, and stays so.
    void videoInsertRequest(QString fullVideoPath, int width, int hetght);

private:
    // The connector's listener, on the event thread.
    void sessionHelloedAndReady(Nexora::LocalConnector *connector) override;
    void sessionHelloFailed(Nexora::LocalConnector *connector, qint32 reasonCode) override;
    void sessionClosed(Nexora::LocalConnector *connector) override;
    void launchAndConnectTimeout(Nexora::LocalConnector *connector) override;

    // On the event thread, before its loop: the interface object's set-up,
    // then the two connectors, each with its first session on its way.
    void setUpOnEventThread();
    void tearDownConnectors();
    // On the event thread, so that a capture knows a session is on its way.
    void startSession(Nexora::LocalConnector *connector);
    void restartLater(Nexora::LocalConnector *connector);

    TivraExcelIntf *intf = nullptr;
    QCoreApplication *app = nullptr;
    EventThread *eventThread = nullptr;
    // Published by the event thread, polled by the host thread.
    std::atomic<TivraDataManager *> dataManager{nullptr};
    std::atomic<PDocCamCaptureConnector *> captureConnector{nullptr};
    std::atomic<TivraExcelAddinConnector *> addinConnector{nullptr};
    Nexora::LocalConnectorEventListener *const captureObserver;
    // Tells this bridge from those built before and after it in the process.
    const quint64 serial;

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
