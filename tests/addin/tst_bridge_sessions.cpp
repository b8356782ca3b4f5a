// The bridge built in this process, with short restart delays, against the
// stand-in suite's servers: its capture session coming up, its restarts
// after failures and after a session that stood, a capture's wait for a
// session, and its teardown whatever its sessions are doing.
//
// Each bridge is opened as excelAddInOpen opens it. What the connector
// reports is heard by a listener of the test's own, which the bridge
// registers after itself on the event thread. The checks on time are floors
// (an attempt never comes sooner than its delay) and bounds many times
// wider than what they tell apart.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>

#include "CocoaStandin.h"
#include "StandinSuite.h"
#include "TestCard.h"
#include "addin/MacExcelBridge.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const QString kCaptureServer = QStringLiteral("PptDocCamCaptureDialog");

// The capture connector's events as they came, on the event thread.
class Probe : public Nexora::LocalConnectorEventListener
{
public:
    enum Kind { Timeout, Ready, HelloFailed, Closed };

    void launchAndConnectTimeout(Nexora::LocalConnector *) override { add(Timeout); }
    void sessionHelloedAndReady(Nexora::LocalConnector *) override { add(Ready); }
    void sessionHelloFailed(Nexora::LocalConnector *, qint32) override { add(HelloFailed); }
    void sessionClosed(Nexora::LocalConnector *) override { add(Closed); }

    QList<Clock::time_point> times(Kind kind) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        QList<Clock::time_point> found;
        for (const Event &e : events)
            if (e.kind == kind)
                found << e.at;
        return found;
    }

    int count(Kind kind) const { return int(times(kind).size()); }

    // Failures of any kind.
    int failures() const { return count(Timeout) + count(HelloFailed) + count(Closed); }

private:
    struct Event
    {
        Kind kind;
        Clock::time_point at;
    };
    void add(Kind kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.append({kind, Clock::now()});
    }
    mutable std::mutex mutex;
    QList<Event> events;
};

// The variables the stand-ins and the interface object read, pointed at
// this suite; set while no bridge runs.
void useSuite(const StandinSuite &suite)
{
    const QProcessEnvironment env = suite.environment();
    for (const char *name : {"KELNO_STANDIN_ROOT", "HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, env.value(QString::fromLatin1(name)).toLocal8Bit());
}

BridgeTiming timing(int restartDelayMs, int capMs)
{
    BridgeTiming t;
    t.restartDelay = milliseconds(restartDelayMs);
    t.restartDelayCap = milliseconds(capMs);
    // Far longer than any wait a check below allows.
    t.sessionWait = milliseconds(60000);
    return t;
}

qint64 msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

QString captureServerExecutable(const StandinSuite &suite)
{
    return suite.root()
        + QStringLiteral("/Library/Application Support/Kelno/apps/PptDocCamCaptureDialog.app/Contents/MacOS/"
                         "PptDocCamCaptureDialog");
}

QString captureServerBundle(const StandinSuite &suite)
{
    return QDir::cleanPath(QFileInfo(captureServerExecutable(suite)).path() + QStringLiteral("/../.."));
}

// The capture dialog as if it had never been installed: every attempt
// fails to start it.
bool uninstallCaptureServer(const StandinSuite &suite)
{
    return QDir(captureServerBundle(suite)).removeRecursively();
}

// The capture dialog installed again, as the stand-in root had it.
bool reinstallCaptureServer(const StandinSuite &suite, const QString &program)
{
    return QDir().mkpath(QFileInfo(captureServerExecutable(suite)).path())
        && QFile::link(program, captureServerExecutable(suite));
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

enum class Fault { SlowStart, HangUp, NotInstalled };
enum class SessionState { Up, Coming, RestartPending, Failing };
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(SessionState)

class tst_bridge_sessions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hangUpsAreRetriedLaterEachTimeUpToTheCap();
    void serverBackAfterAStoodSessionIsReconnectedAtOnce();
    void captureWaitsOnlyForASessionOnItsWay_data();
    void captureWaitsOnlyForASessionOnItsWay();
    void teardownWhateverTheSessionsAreDoing_data();
    void teardownWhateverTheSessionsAreDoing();
    void handOversQueuedTogether_data();
    void handOversQueuedTogether();
    void handOverToABridgeThatDoesNotServeReadsNoPasteboard();
};

// QtTest's crash handler takes SIGPIPE as fatal, and the bridge keeps a
// handler it finds: a write to a server that hangs up would end the test.
// This process plays a host that left SIGPIPE at its default.
void tst_bridge_sessions::initTestCase()
{
    std::signal(SIGPIPE, SIG_DFL);
}

// Attempt n after n hang-ups in a row comes no sooner than the restart
// delay doubled n - 1 times, up to the cap; and at the cap the attempts go
// on, twelve within seconds, where doubling without a cap would take more
// than a minute.
void tst_bridge_sessions::hangUpsAreRetriedLaterEachTimeUpToTheCap()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    useSuite(suite);
    suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());
    suite.setControl(QStringLiteral("capture-start-delay-ms"), "1000");
    Probe probe;
    MacExcelBridge b(timing(40, 320), &probe);
    b.open();
    QTRY_VERIFY_WITH_TIMEOUT(probe.count(Probe::Closed) >= 12, 30000);

    const QList<Clock::time_point> closes = probe.times(Probe::Closed);
    const int schedule[] = {40, 80, 160, 320};
    for (int i = 1; i < closes.size(); ++i) {
        const int delay = schedule[qMin(i - 1, 3)];
        const qint64 gap = msBetween(closes.at(i - 1), closes.at(i));
        QVERIFY2(gap >= delay * 3 / 4,
                 qPrintable(QStringLiteral("attempt %1 came %2 ms after the hang-up before it, its delay is %3 ms")
                                .arg(i + 1)
                                .arg(gap)
                                .arg(delay)));
    }
    QCOMPARE(probe.count(Probe::Ready), 0);
}

// After hang-ups the delay is at its cap; the server then serves, its
// session stands longer than the cap, and the server goes for good (it is
// no longer installed): the bridge's next attempt comes at once, not a cap
// later, and fails at once. Installed again, the server is back and
// captures.
void tst_bridge_sessions::serverBackAfterAStoodSessionIsReconnectedAtOnce()
{
    const int restartDelay = 50;
    const int cap = 3000;
    StandinSuite suite;
    QVERIFY(suite.isValid());
    useSuite(suite);
    suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());
    suite.setControl(QStringLiteral("capture-start-delay-ms"), "1000");
    const QString program = QFileInfo(captureServerExecutable(suite)).symLinkTarget();
    QVERIFY(!program.isEmpty());
    Probe probe;
    MacExcelBridge b(timing(restartDelay, cap), &probe);
    b.open();
    QTRY_VERIFY_WITH_TIMEOUT(probe.count(Probe::Closed) >= 6, 30000);

    // Serves again from its next start.
    QVERIFY(QFile::remove(suite.stateDir() + QStringLiteral("/control/capture-hang-up")));
    QVERIFY(QFile::remove(suite.stateDir() + QStringLiteral("/control/capture-start-delay-ms")));
    suite.killServers(kCaptureServer);
    QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Ready), 1, 30000);
    const Clock::time_point ready = probe.times(Probe::Ready).constFirst();
    const int closed = probe.count(Probe::Closed);

    // What is tested is a session that stood longer than the cap.
    QTRY_VERIFY_WITH_TIMEOUT(msBetween(ready, Clock::now()) > cap + 200, 30000);
    QCOMPARE(probe.count(Probe::Closed), closed);
    QVERIFY(uninstallCaptureServer(suite));
    suite.killServers(kCaptureServer);
    QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Timeout), 1, 30000);
    QCOMPARE(probe.count(Probe::Closed), closed + 1);
    // A missing server's attempt fails at the service library's next retry
    // tick; at the cap it would come three seconds later.
    const qint64 next = msBetween(probe.times(Probe::Closed).constLast(), probe.times(Probe::Timeout).constFirst());
    QVERIFY2(next < cap / 2, qPrintable(QStringLiteral("the next attempt failed %1 ms after the session that stood "
                                                       "had closed")
                                            .arg(next)));

    QVERIFY(reinstallCaptureServer(suite, program));
    QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Ready), 2, 30000);
    QCOMPARE(b.execDocCamCapture(), 0);
}

// A capture waits for a session that is on its way, however long the
// dialog takes to start; it answers at once while the session is down
// after a failure: a server that hangs up, or none at all.
void tst_bridge_sessions::captureWaitsOnlyForASessionOnItsWay_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("answer");
    QTest::newRow("a dialog slow to start is waited for") << Fault::SlowStart << 0;
    QTest::newRow("a dialog that hangs up is not") << Fault::HangUp << -2;
    QTest::newRow("nor a dialog that is not installed") << Fault::NotInstalled << -2;
}

void tst_bridge_sessions::captureWaitsOnlyForASessionOnItsWay()
{
    QFETCH(Fault, fault);
    QFETCH(int, answer);
    StandinSuite suite;
    QVERIFY(suite.isValid());
    useSuite(suite);
    switch (fault) {
    case Fault::SlowStart:
        suite.setControl(QStringLiteral("capture-start-delay-ms"), "1500");
        break;
    case Fault::HangUp:
        suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());
        break;
    case Fault::NotInstalled:
        QVERIFY(uninstallCaptureServer(suite));
        break;
    }
    Probe probe;
    MacExcelBridge b(timing(25, 200), &probe);
    b.open();
    if (answer != 0)
        QTRY_VERIFY_WITH_TIMEOUT(probe.failures() >= 1, 30000);

    QElapsedTimer took;
    took.start();
    QCOMPARE(b.execDocCamCapture(), answer);
    if (answer == 0) {
        QCOMPARE(probe.count(Probe::Ready), 1);
        QCOMPARE(probe.failures(), 0);
        // The data manager was there: opening reported the workbook to it.
        QCOMPARE(readAll(suite.stateDir() + QStringLiteral("/dm-active-office.log")), QByteArray("EXCEL,1\n"));
    } else {
        QCOMPARE(probe.count(Probe::Ready), 0);
        QVERIFY2(took.elapsed() < 30000, qPrintable(QString::number(took.elapsed())));
    }
}

// The teardown takes down what is there: a session up, an attempt still
// waiting for its server to listen, a restart waiting for its delay (far
// longer than the test), attempts that fail one after the other. Nothing
// of the bridge is called afterwards (the sanitizers would see it), and
// the application object is gone.
void tst_bridge_sessions::teardownWhateverTheSessionsAreDoing_data()
{
    QTest::addColumn<SessionState>("state");
    QTest::addColumn<int>("restartDelay");
    QTest::newRow("a session up") << SessionState::Up << 25;
    QTest::newRow("an attempt on its way") << SessionState::Coming << 25;
    QTest::newRow("a restart pending") << SessionState::RestartPending << 600000;
    QTest::newRow("attempts failing") << SessionState::Failing << 25;
}

void tst_bridge_sessions::teardownWhateverTheSessionsAreDoing()
{
    QFETCH(SessionState, state);
    QFETCH(int, restartDelay);
    StandinSuite suite;
    QVERIFY(suite.isValid());
    useSuite(suite);
    switch (state) {
    case SessionState::Up:
        break;
    case SessionState::Coming:
        suite.setControl(QStringLiteral("capture-start-delay-ms"), "4000");
        break;
    case SessionState::RestartPending:
        suite.setControl(QStringLiteral("capture-start-delay-ms"), "500");
        suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());
        break;
    case SessionState::Failing:
        QVERIFY(uninstallCaptureServer(suite));
        break;
    }
    Probe probe;
    auto b = std::make_unique<MacExcelBridge>(timing(restartDelay, qMax(restartDelay, 2000)), &probe);
    b->open();
    switch (state) {
    case SessionState::Up:
        QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Ready), 1, 20000);
        break;
    case SessionState::Coming:
        break;
    case SessionState::RestartPending:
        QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Closed), 1, 20000);
        break;
    case SessionState::Failing: {
        QTRY_VERIFY_WITH_TIMEOUT(probe.count(Probe::Timeout) >= 2, 20000);
        // Close right after an attempt has failed: the next one fails only
        // a launch-and-connect time-out later, well after the teardown has
        // unhooked the listeners. Closed at any moment, the interface
        // object's part of the teardown can outlast the attempt on its way,
        // whose time-out is then a true failure, not the teardown's.
        const int seen = probe.count(Probe::Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(probe.count(Probe::Timeout) > seen, 20000);
        break;
    }
    }
    const int failures = probe.failures();

    QElapsedTimer took;
    took.start();
    b.reset();
    QVERIFY2(took.elapsed() < 30000, qPrintable(QString::number(took.elapsed())));
    QVERIFY(!QCoreApplication::instance());
    // The teardown is no failure the listeners hear of.
    QCOMPARE(probe.failures(), failures);
    // A server still starting is waited for, so that the suite stops it
    // with the others.
    if (state == SessionState::Coming)
        (void)QTest::qWaitFor([&suite] { return !suite.serverPids(kCaptureServer).isEmpty(); }, 20000);
}

// Announcements that wait together for the main loop, nobody's asks: the
// clipboard holds one picture, and the main thread pastes it once, with no
// pasteboard call before it runs; no pasteboard data is read or written by
// the library at any point (the stand-in pasteboard has nothing but the
// change count to offer it).
void tst_bridge_sessions::handOversQueuedTogether_data()
{
    QTest::addColumn<bool>("newPictureBetween");
    QTest::newRow("two announcing one picture paste it once") << false;
    QTest::newRow("two announcing two pictures paste the one the clipboard holds, once") << true;
}

void tst_bridge_sessions::handOversQueuedTogether()
{
    QFETCH(bool, newPictureBetween);
    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    useSuite(suite);
    const QString clipboard = suite.stateDir() + QStringLiteral("/clipboard.png");
    MacExcelBridge b(timing(25, 200));
    b.open();
    QVERIFY(standin::writeTestCard(clipboard, standin::CardKind::ScreenCapture));
    const int callsBefore = standin::pasteboardCallsMade();
    QVERIFY(QMetaObject::invokeMethod(&b, "imageInsertRequest"));
    if (newPictureBetween)
        QVERIFY(standin::writeTestCard(clipboard, standin::CardKind::ScreenCapture));
    QVERIFY(QMetaObject::invokeMethod(&b, "imageInsertRequest"));
    QCOMPARE(standin::pasteboardCallsMade(), callsBefore);
    const QByteArray last = readAll(clipboard);
    // With whatever the captures before left on the main queue.
    while (standin_runMainQueue() > 0) {
    }

    const QStringList pictures = suite.workbookPictures();
    QCOMPARE(int(pictures.size()), 1);
    QCOMPARE(readAll(suite.stateDir() + QStringLiteral("/excel/workbook/") + pictures.at(0)), last);
    QCOMPARE(suite.countLogLines(4, QStringLiteral("MacExcelBridge::imageInsertRequest merged - nothing new on the "
                                                   "clipboard since the paste before it")),
             1);
}

// A bridge that does not serve (not opened yet here; closing or closed
// alike) has its hand-overs' pastes dropped by the main loop.
void tst_bridge_sessions::handOverToABridgeThatDoesNotServeReadsNoPasteboard()
{
    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    useSuite(suite);
    QVERIFY(standin::writeTestCard(suite.stateDir() + QStringLiteral("/clipboard.png"),
                                   standin::CardKind::ScreenCapture));
    MacExcelBridge b(timing(25, 200));
    const int callsBefore = standin::pasteboardCallsMade();
    QVERIFY(QMetaObject::invokeMethod(&b, "imageInsertRequest"));
    QCOMPARE(standin::pasteboardCallsMade(), callsBefore);
    QCOMPARE(standin_runMainQueue(), 1);
    QVERIFY(suite.workbookPictures().isEmpty());
    QCOMPARE(standin::pasteboardCallsMade(), callsBefore);
}

QTEST_APPLESS_MAIN(tst_bridge_sessions)
#include "tst_bridge_sessions.moc"
