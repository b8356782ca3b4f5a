// The bridge built in this process, with short restart delays, against the
// stand-in suite's servers: its capture session coming up, its restarts
// after failures and after a session that stood, a capture's wait for a
// session, and its teardown whatever its sessions are doing.
//
// What the connector reports is heard by a listener of the test's own,
// registered after the bridge's on the event thread. The checks on time are
// floors (an attempt never comes sooner than its delay) and bounds many
// times wider than what they tell apart.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>

#include "StandinSuite.h"
#include "addin/Connectors.h"
#include "addin/EventThread.h"
#include "addin/MacExcelBridge.h"
#include "base/OwnerThread.h"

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

// Starts the bridge's event thread, as open does, and has the probe hear
// its capture connector from as soon as that is published.
bool start(MacExcelBridge &b, Probe &probe)
{
    b.eventThread->start();
    QDeadlineTimer published(20000);
    while (!b.captureConnector.load()) {
        if (published.hasExpired())
            return false;
        QTest::qWait(10);
    }
    owner_thread::Waiting waiting;
    waiting.processEvents = true;
    return owner_thread::runOn(
        b.eventThread, [&b, &probe] { b.captureConnector.load()->registerEventListener(&probe); }, waiting);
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

// The capture dialog as if it had never been installed: every attempt
// fails to start it.
bool uninstallCaptureServer(const StandinSuite &suite)
{
    return QDir(QDir::cleanPath(QFileInfo(captureServerExecutable(suite)).path() + QStringLiteral("/../..")))
        .removeRecursively();
}

// A server still starting when the test ends is waited for, so that the
// suite stops it with the others.
void waitForCaptureServer(const StandinSuite &suite)
{
    for (int i = 0; i < 400 && suite.serverPids(kCaptureServer).isEmpty(); ++i)
        QThread::msleep(50);
}

} // namespace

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
    MacExcelBridge b(timing(40, 320));
    QVERIFY(start(b, probe));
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
// session stands longer than the cap, and the server goes: the bridge is
// back as soon as the server is started again, not a cap later. How long a
// start takes is measured on the first comeback, where the delay is known.
void tst_bridge_sessions::serverBackAfterAStoodSessionIsReconnectedAtOnce()
{
    const int restartDelay = 50;
    const int cap = 3000;
    StandinSuite suite;
    QVERIFY(suite.isValid());
    useSuite(suite);
    suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());
    suite.setControl(QStringLiteral("capture-start-delay-ms"), "1000");
    Probe probe;
    MacExcelBridge b(timing(restartDelay, cap));
    QVERIFY(start(b, probe));
    QTRY_VERIFY_WITH_TIMEOUT(probe.count(Probe::Closed) >= 6, 30000);

    // Serves again from its next start.
    QVERIFY(QFile::remove(suite.stateDir() + QStringLiteral("/control/capture-hang-up")));
    QVERIFY(QFile::remove(suite.stateDir() + QStringLiteral("/control/capture-start-delay-ms")));
    suite.killServers(kCaptureServer);
    QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Ready), 1, 30000);
    const QList<Clock::time_point> hangUps = probe.times(Probe::Closed);
    const Clock::time_point firstReady = probe.times(Probe::Ready).constFirst();
    const int delayThen = qMin(restartDelay << qMin(int(hangUps.size()) - 1, 16), cap);
    const qint64 startTook = msBetween(hangUps.constLast(), firstReady) - delayThen;

    QTest::qWait(cap + 500);
    const int closed = probe.count(Probe::Closed);
    suite.killServers(kCaptureServer);
    QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Ready), 2, 30000);
    QCOMPARE(probe.count(Probe::Closed), closed + 1);
    const qint64 back = msBetween(probe.times(Probe::Closed).constLast(), probe.times(Probe::Ready).constLast());
    QVERIFY2(back - startTook < cap / 2,
             qPrintable(QStringLiteral("back %1 ms after the session that stood, a start takes %2 ms")
                            .arg(back)
                            .arg(startTook)));
    QCOMPARE(b.execDocCamCapture(), 0);
}

// A capture waits for a session that is on its way, however long the
// dialog takes to start; it answers at once while the session is down
// after a failure: a server that hangs up, or none at all.
void tst_bridge_sessions::captureWaitsOnlyForASessionOnItsWay_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("answer");
    QTest::newRow("a dialog slow to start is waited for") << QStringLiteral("slow start") << 0;
    QTest::newRow("a dialog that hangs up is not") << QStringLiteral("hang-up") << -2;
    QTest::newRow("nor a dialog that is not installed") << QStringLiteral("missing") << -2;
}

void tst_bridge_sessions::captureWaitsOnlyForASessionOnItsWay()
{
    QFETCH(QString, fault);
    QFETCH(int, answer);
    StandinSuite suite;
    QVERIFY(suite.isValid());
    useSuite(suite);
    if (fault == QStringLiteral("slow start")) {
        suite.setControl(QStringLiteral("capture-start-delay-ms"), "1500");
    } else if (fault == QStringLiteral("hang-up")) {
        suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());
    } else {
        QVERIFY(uninstallCaptureServer(suite));
    }
    Probe probe;
    MacExcelBridge b(timing(25, 200));
    QVERIFY(start(b, probe));
    if (answer != 0)
        QTRY_VERIFY_WITH_TIMEOUT(probe.failures() >= 1, 30000);

    QElapsedTimer took;
    took.start();
    QCOMPARE(b.execDocCamCapture(), answer);
    if (answer == 0) {
        QCOMPARE(probe.count(Probe::Ready), 1);
        QCOMPARE(probe.failures(), 0);
        QVERIFY(b.dataManager.load());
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
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("restartDelay");
    QTest::newRow("a session up") << QStringLiteral("up") << 25;
    QTest::newRow("an attempt on its way") << QStringLiteral("coming") << 25;
    QTest::newRow("a restart pending") << QStringLiteral("restart pending") << 600000;
    QTest::newRow("attempts failing") << QStringLiteral("failing") << 25;
}

void tst_bridge_sessions::teardownWhateverTheSessionsAreDoing()
{
    QFETCH(QString, state);
    QFETCH(int, restartDelay);
    StandinSuite suite;
    QVERIFY(suite.isValid());
    useSuite(suite);
    if (state == QStringLiteral("coming")) {
        suite.setControl(QStringLiteral("capture-start-delay-ms"), "4000");
    } else if (state == QStringLiteral("restart pending")) {
        suite.setControl(QStringLiteral("capture-start-delay-ms"), "500");
        suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());
    } else if (state == QStringLiteral("failing")) {
        QVERIFY(uninstallCaptureServer(suite));
    }
    Probe probe;
    auto b = std::make_unique<MacExcelBridge>(timing(restartDelay, qMax(restartDelay, 2000)));
    QVERIFY(start(*b, probe));
    if (state == QStringLiteral("up"))
        QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Ready), 1, 20000);
    else if (state == QStringLiteral("restart pending"))
        QTRY_COMPARE_WITH_TIMEOUT(probe.count(Probe::Closed), 1, 20000);
    else if (state == QStringLiteral("failing"))
        QTRY_VERIFY_WITH_TIMEOUT(probe.count(Probe::Timeout) >= 2, 20000);
    const int failures = probe.failures();

    QElapsedTimer took;
    took.start();
    b.reset();
    QVERIFY2(took.elapsed() < 30000, qPrintable(QString::number(took.elapsed())));
    QVERIFY(!QCoreApplication::instance());
    // The teardown is no failure the listeners hear of.
    QCOMPARE(probe.failures(), failures);
    if (state == QStringLiteral("coming"))
        waitForCaptureServer(suite);
}

QTEST_APPLESS_MAIN(tst_bridge_sessions)
#include "tst_bridge_sessions.moc"
