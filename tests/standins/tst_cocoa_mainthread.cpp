// The stand-in Cocoa holds the Mac's main-thread rules: the calls Apple
// allows on the main thread only, and the library's pasteboard calls, end
// the process when made elsewhere; work handed to the main thread waits for
// its loop, and work for its default mode waits out a modal panel; and a
// script run off the main thread gets the spreadsheet's answers only while
// that loop runs.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <poll.h>
#include <thread>
#include <vector>

#include "CocoaStandin.h"
#include "TestCard.h"
#include "mac/CocoaLayer_p.h"

namespace {

const char kPasteScript[] =
    "tell application \"System Events\"\n"
    "   set excelIsRunning to exists process \"Microsoft Excel\"\n"
    "end tell\n"
    "if excelIsRunning then tell application \"Microsoft Excel\"\n"
    "   set hasActiveWorkBook to exists active workbook\n"
    "   if hasActiveWorkBook then paste special on worksheet active sheet\n"
    "end tell";

bool queueReadable()
{
    pollfd p = {standin_mainQueueFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

struct ScriptResult
{
    QString message;
    qint64 number = 0;
};

// Runs the paste script as the add-in does; the error's text and number,
// empty and 0 when it worked.
ScriptResult runPasteScript()
{
    ScriptResult result;
    NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
    NSAppleScript *script =
        cocoa::appleScriptInitWithSource(cocoa::appleScriptAlloc(), cocoa::stringWithUTF8String(kPasteScript));
    NSDictionary *error = nullptr;
    cocoa::appleScriptExecuteAndReturnError(script, &error);
    if (error) {
        NSString *message = cocoa::dictionaryValueForKey(error, cocoa::appleScriptErrorMessageKey());
        result.message = QString::fromUtf8(cocoa::stringCStringUsingEncoding(message, cocoa::UTF8StringEncoding));
        result.number = cocoa::numberLongValue(
            cocoa::dictionaryObjectForKey(error, cocoa::stringWithUTF8String("NSAppleScriptErrorNumber")));
    }
    cocoa::appleScriptRelease(script);
    cocoa::autoreleasePoolDrain(pool);
    return result;
}

} // namespace

class tst_cocoa_mainthread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void mainThreadOnlyCalls_data();
    void mainThreadOnlyCalls();
    void defaultModeWorkWaitsOutAModalPanel();
    void mainQueueRunsInOrderOnItsLoop();
    void workQueuedWhileTheLoopRunsWaitsForItsNextTurn();
    void queueingFromManyThreads();
    void scriptOffTheMainThread_data();
    void scriptOffTheMainThread();
};

void tst_cocoa_mainthread::cleanup()
{
    standin::setMainThreadRule(standin::MainThreadRule::Abort);
    standin::setMainLoopModal(false);
    standin_runMainQueue();
}

void tst_cocoa_mainthread::mainThreadOnlyCalls_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("named");

    QTest::newRow("making a script object") << "script" << "[NSAppleScript alloc]";
    QTest::newRow("giving a script its source") << "init" << "[NSAppleScript initWithSource:]";
    QTest::newRow("running a script") << "execute" << "[NSAppleScript executeAndReturnError:]";
    QTest::newRow("releasing a script") << "release" << "[NSAppleScript release]";
    QTest::newRow("the arrow cursor") << "arrow" << "[NSCursor arrowCursor]";
    QTest::newRow("the up-down cursor") << "upDown" << "[NSCursor resizeUpDownCursor]";
    QTest::newRow("the left-right cursor") << "leftRight" << "[NSCursor resizeLeftRightCursor]";
    QTest::newRow("the open hand") << "openHand" << "[NSCursor openHandCursor]";
    QTest::newRow("the closed hand") << "closedHand" << "[NSCursor closedHandCursor]";
    QTest::newRow("setting a cursor") << "set" << "[NSCursor set]";
    QTest::newRow("the general pasteboard") << "pasteboard" << "[NSPasteboard generalPasteboard]";
    QTest::newRow("the pasteboard's change count") << "changeCount" << "[NSPasteboard changeCount]";
    QTest::newRow("the main run loop's mode") << "runLoopMode" << "[NSRunLoop currentMode] of the main run loop";
    QTest::newRow("strings and the file manager are for any thread") << "string" << QString();
}

void tst_cocoa_mainthread::mainThreadOnlyCalls()
{
    QFETCH(QString, call);
    QFETCH(QString, named);

    QProcess onMain;
    onMain.start(QStringLiteral(CALL_HELPER), {call, QStringLiteral("main")});
    QVERIFY(onMain.waitForFinished(30000));
    QCOMPARE(onMain.exitStatus(), QProcess::NormalExit);
    QCOMPARE(onMain.exitCode(), 0);
    QCOMPARE(onMain.readAllStandardError(), QByteArray());

    QProcess elsewhere;
    elsewhere.start(QStringLiteral(CALL_HELPER), {call, QStringLiteral("worker")});
    QVERIFY(elsewhere.waitForFinished(30000));
    const QString error = QString::fromUtf8(elsewhere.readAllStandardError());
    if (named.isEmpty()) {
        QCOMPARE(elsewhere.exitStatus(), QProcess::NormalExit);
        QCOMPARE(elsewhere.exitCode(), 0);
        QCOMPARE(error, QString());
        return;
    }
    QCOMPARE(elsewhere.exitStatus(), QProcess::CrashExit);
    QVERIFY2(error.contains(named + QStringLiteral(" called off the main thread, on thread \"worker\" (id ")),
             qPrintable(error));
}

// A modal panel runs the main queue but not the work for the default mode,
// which runs, in its place in the order, once the loop is back in it.
void tst_cocoa_mainthread::defaultModeWorkWaitsOutAModalPanel()
{
    static std::vector<int> ran;
    ran.clear();
    auto record = [](void *context) { ran.push_back(int(reinterpret_cast<quintptr>(context))); };
    cocoa::performOnMainThreadInDefaultMode(record, reinterpret_cast<void *>(quintptr(1)));
    cocoa::dispatchAsyncMain(record, reinterpret_cast<void *>(quintptr(2)));

    standin::setMainLoopModal(true);
    QVERIFY(!cocoa::mainRunLoopInDefaultMode());
    QCOMPARE(standin_runMainQueue(), 1);
    QCOMPARE(ran, std::vector<int>{2});
    // Only default-mode work is left: the loop is not woken for it.
    QVERIFY(!queueReadable());
    cocoa::performOnMainThreadInDefaultMode(record, reinterpret_cast<void *>(quintptr(3)));
    QVERIFY(!queueReadable());

    standin::setMainLoopModal(false);
    QVERIFY(cocoa::mainRunLoopInDefaultMode());
    QVERIFY(queueReadable());
    QCOMPARE(standin_runMainQueue(), 2);
    QCOMPARE(ran, (std::vector<int>{2, 1, 3}));
    QVERIFY(!queueReadable());

    // The panel as a host plays it: the main queue's work that comes while
    // it is up runs in it, the default mode's after it.
    ran.clear();
    std::thread other([&] {
        cocoa::performOnMainThreadInDefaultMode(record, reinterpret_cast<void *>(quintptr(4)));
        cocoa::dispatchAsyncMain(record, reinterpret_cast<void *>(quintptr(5)));
    });
    other.join();
    QCOMPARE(standin_playModalPanel(50), 1);
    QCOMPARE(ran, std::vector<int>{5});
    QVERIFY(!standin::mainLoopModal());
    QCOMPARE(standin_runMainQueue(), 1);
    QCOMPARE(ran, (std::vector<int>{5, 4}));
}

void tst_cocoa_mainthread::mainQueueRunsInOrderOnItsLoop()
{
    QVERIFY(standin_mainQueueFd() >= 0);
    QCOMPARE(standin_runMainQueue(), 0);
    QVERIFY(!queueReadable());
    QCOMPARE(standin_waitForMainQueue(0), 0);

    static std::vector<int> ran;
    ran.clear();
    auto record = [](void *context) { ran.push_back(int(reinterpret_cast<quintptr>(context))); };
    std::thread other([&] {
        for (int i = 1; i <= 3; ++i)
            cocoa::dispatchAsyncMain(record, reinterpret_cast<void *>(quintptr(i)));
    });
    other.join();
    // Nothing runs until the loop does.
    QVERIFY(ran.empty());
    QVERIFY(queueReadable());
    QCOMPARE(standin_waitForMainQueue(0), 1);

    QCOMPARE(standin_runMainQueue(), 3);
    QCOMPARE(ran, (std::vector<int>{1, 2, 3}));
    QVERIFY(!queueReadable());
}

void tst_cocoa_mainthread::workQueuedWhileTheLoopRunsWaitsForItsNextTurn()
{
    static int runs = 0;
    runs = 0;
    struct Again
    {
        static void work(void *)
        {
            if (++runs == 1)
                cocoa::dispatchAsyncMain(work, nullptr);
        }
    };
    cocoa::dispatchAsyncMain(Again::work, nullptr);
    QCOMPARE(standin_runMainQueue(), 1);
    QCOMPARE(runs, 1);
    QVERIFY(queueReadable());
    QCOMPARE(standin_runMainQueue(), 1);
    QCOMPARE(runs, 2);
    QVERIFY(!queueReadable());
}

// Producers on several threads while the loop drains: each piece of work
// runs once, on the main thread (a race here is ThreadSanitizer's to find).
void tst_cocoa_mainthread::queueingFromManyThreads()
{
    static std::atomic<int> ran{0};
    static std::atomic<int> offMain{0};
    static std::thread::id mainThread;
    ran = 0;
    offMain = 0;
    mainThread = std::this_thread::get_id();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    auto work = [](void *) {
        if (std::this_thread::get_id() != mainThread)
            offMain.fetch_add(1);
        ran.fetch_add(1);
    };
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([work] {
            for (int i = 0; i < kEach; ++i)
                cocoa::dispatchAsyncMain(work, nullptr);
        });
    }
    while (ran.load() < kThreads * kEach) {
        if (standin_waitForMainQueue(10000) == 0)
            break;
        standin_runMainQueue();
    }
    for (std::thread &p : producers)
        p.join();
    standin_runMainQueue();
    QCOMPARE(ran.load(), kThreads * kEach);
    QCOMPARE(offMain.load(), 0);
}

void tst_cocoa_mainthread::scriptOffTheMainThread_data()
{
    QTest::addColumn<bool>("mainLoopRuns");
    QTest::addColumn<bool>("spreadsheetRuns");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("pictures");

    QTest::newRow("answered while the main thread runs its loop") << true << true << QString() << 1;
    QTest::newRow("times out while the main thread is busy")
        << false << true << QStringLiteral("AppleEvent timed out.") << 0;
    QTest::newRow("no spreadsheet running, nothing to wait for") << false << false << QString() << 0;
}

void tst_cocoa_mainthread::scriptOffTheMainThread()
{
    QFETCH(bool, mainLoopRuns);
    QFETCH(bool, spreadsheetRuns);
    QFETCH(QString, error);
    QFETCH(int, pictures);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root.path()));
    const QString state = root.path() + QStringLiteral("/standin");
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/usr/bin")));
    QVERIFY(QFile::link(QStringLiteral(STANDIN_OSASCRIPT), root.path() + QStringLiteral("/usr/bin/osascript")));
    QVERIFY(QDir().mkpath(state + QStringLiteral("/excel/workbook")));
    QVERIFY(QDir().mkpath(state + QStringLiteral("/control")));
    if (spreadsheetRuns) {
        QFile running(state + QStringLiteral("/excel/running"));
        QVERIFY(running.open(QIODevice::WriteOnly));
    }
    QVERIFY(standin::writeTestCard(state + QStringLiteral("/clipboard.png"), standin::CardKind::ScreenCapture));
    QFile timeout(state + QStringLiteral("/control/apple-event-timeout-ms"));
    QVERIFY(timeout.open(QIODevice::WriteOnly));
    timeout.write(mainLoopRuns ? "600000" : "300");
    timeout.close();

    standin::setMainThreadRule(standin::MainThreadRule::Report);
    const int offMainBefore = standin::callsOffMainThread();
    std::atomic<bool> finished{false};
    ScriptResult result;
    std::thread other([&] {
        result = runPasteScript();
        finished = true;
    });
    if (mainLoopRuns) {
        QTRY_VERIFY_WITH_TIMEOUT((standin_runMainQueue(), finished.load()), 60000);
    } else {
        // The main thread is busy elsewhere until the script gave up.
        QTRY_VERIFY_WITH_TIMEOUT(finished.load(), 60000);
    }
    other.join();
    // An answer the loop finds only now comes too late: nothing happens.
    standin_runMainQueue();

    QCOMPARE(result.message, error);
    QCOMPARE(result.number, error.isEmpty() ? 0 : -1712);
    QCOMPARE(int(QDir(state + QStringLiteral("/excel/workbook")).entryList({QStringLiteral("*.png")}).size()), pictures);
    // alloc, initWithSource:, executeAndReturnError:, release.
    QCOMPARE(standin::callsOffMainThread() - offMainBefore, 4);
}

QTEST_GUILESS_MAIN(tst_cocoa_mainthread)
#include "tst_cocoa_mainthread.moc"
