// The add-in as a guest in a host that has a life of its own: it leaves the
// process's C locale, signal dispositions and environment as it found them
// (SIGPIPE aside: a host that left it at its default finds it ignored from
// open on), a SIGPIPE never ends the host through it, and a call that would
// end the host from the wrong thread is refused.
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "StandinSuite.h"

namespace {
const QString kGerman = QStringLiteral("de_DE.UTF-8");
} // namespace

class TestGuest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void leavesTheProcessAsItFoundIt_data();
    void leavesTheProcessAsItFoundIt();
    void callsFromOtherThreads_data();
    void callsFromOtherThreads();
    void brokenPipeNeverEndsTheHost_data();
    void brokenPipeNeverEndsTheHost();

private:
    struct Run
    {
        QStringList results;
        QStringList stateLines;
        QString errors;
        int handlerRan = -1;
        bool finished = false;
    };
    Run run(const QStringList &arguments, StandinSuite::Servers servers = StandinSuite::WithServers);

    QTemporaryDir locales;
    QString localeProblem;
};

void TestGuest::initTestCase()
{
    // The host runs under a German locale; built here into a folder of our
    // own, so nothing is installed on the machine.
    QVERIFY(locales.isValid());
    const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
    if (localedef.isEmpty()) {
        localeProblem = QStringLiteral("localedef is not installed");
        return;
    }
    QProcess def;
    def.start(localedef, {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
                          locales.filePath(kGerman)});
    if (!def.waitForFinished(120000) || !QFileInfo(locales.filePath(kGerman)).isDir())
        localeProblem = QStringLiteral("localedef could not build de_DE.UTF-8 (are the locales' sources there?): ")
            + QString::fromLocal8Bit(def.readAllStandardError());
}

TestGuest::Run TestGuest::run(const QStringList &arguments, StandinSuite::Servers servers)
{
    StandinSuite suite(servers);
    Run r;
    if (!suite.isValid())
        return r;
    suite.setControl(QStringLiteral("capture-answer"), "0");
    QProcessEnvironment env = suite.environment();
    env.insert(QStringLiteral("LOCPATH"), locales.path());
    env.insert(QStringLiteral("LANG"), kGerman);
    env.insert(QStringLiteral("LC_ALL"), kGerman);
    env.remove(QStringLiteral("KELNO_STANDIN_LOG_LEVEL"));
    QProcess host;
    host.setProcessEnvironment(env);
    host.start(QStringLiteral(GUEST_HOST), QStringList{QStringLiteral(TIVRA_LIBRARY)} + arguments);
    r.finished = host.waitForFinished(120000) && host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0;
    QString ending;
    if (host.state() != QProcess::NotRunning) {
        host.kill();
        host.waitForFinished();
        ending = QStringLiteral("the host did not finish in time\n");
    } else if (host.exitStatus() == QProcess::CrashExit) {
        ending = QStringLiteral("the host was ended by signal %1\n").arg(host.exitCode());
    }
    static const QRegularExpression resultLine(QStringLiteral("^[\\w:.=-]+(@\\w+)? = -?\\d+$"));
    static const QRegularExpression handlerLine(QStringLiteral("^host handler ran (\\d+)$"));
    const QStringList lines = QString::fromUtf8(host.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QRegularExpressionMatch handler = handlerLine.match(line);
        if (resultLine.match(line).hasMatch())
            r.results << line;
        else if (handler.hasMatch())
            r.handlerRan = handler.captured(1).toInt();
        else if (!line.isEmpty() && !line.startsWith(QLatin1String("end@")) && line != QLatin1String("done"))
            r.stateLines << line;
    }
    r.finished = r.finished && lines.contains(QStringLiteral("done"));
    r.errors = ending + QString::fromUtf8(host.readAllStandardError());
    return r;
}

void TestGuest::leavesTheProcessAsItFoundIt_data()
{
    QTest::addColumn<bool>("servers");
    QTest::addColumn<QStringList>("hostLocale");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("numbers");

    const QStringList session{QStringLiteral("open"), QStringLiteral("capture"), QStringLiteral("close")};
    const QStringList germanNumbers{QStringLiteral("locale:LC_NUMERIC=") + kGerman};
    const QStringList someGerman{QStringLiteral("locale:LC_TIME=") + kGerman,
                                 QStringLiteral("locale:LC_MONETARY=") + kGerman,
                                 QStringLiteral("locale:LC_COLLATE=") + kGerman};
    QTest::newRow("a host that never set its locale keeps the C locale through open, capture and close")
        << true << QStringList() << session << "numbers 1.5 2.5";
    QTest::newRow("a host that set some categories itself keeps each of them")
        << true << someGerman << session << "numbers 1.5 2.5";
    QTest::newRow("a host that writes numbers the German way keeps doing so")
        << true << germanNumbers << session << "numbers 1,5 2,0";
    QTest::newRow("opened and closed twice, the second time is no different")
        << true << QStringList() << (session + session) << "numbers 1.5 2.5";
    QTest::newRow("without servers to talk to, the same right after open")
        << false << QStringList() << QStringList{QStringLiteral("open"), QStringLiteral("close")} << "numbers 1.5 2.5";
    QTest::newRow("without servers, a host with its own categories keeps them right after open")
        << false << someGerman << QStringList{QStringLiteral("open"), QStringLiteral("close")} << "numbers 1.5 2.5";
}

void TestGuest::leavesTheProcessAsItFoundIt()
{
    QFETCH(bool, servers);
    QFETCH(QStringList, hostLocale);
    QFETCH(QStringList, calls);
    QFETCH(QString, numbers);
    if (!localeProblem.isEmpty())
        QSKIP(qPrintable(localeProblem));

    Run r = run(hostLocale + calls, servers ? StandinSuite::WithServers : StandinSuite::WithoutServers);
    QVERIFY2(r.finished, qPrintable(r.errors));
    QStringList expectedResults;
    QStringList expectedState;
    for (int i = 0; i < calls.size(); ++i) {
        expectedResults << calls.at(i) + QStringLiteral(" = 0");
        // The host left SIGPIPE at its default: ignored from open on, as Qt
        // sets it, and after close as well.
        expectedState << QStringLiteral("locale same") << QStringLiteral("signals same")
                      << QStringLiteral("sigpipe ignored") << QStringLiteral("environment same") << numbers;
    }
    QCOMPARE(r.results, expectedResults);
    QCOMPARE(r.stateLines, expectedState);
}

void TestGuest::callsFromOtherThreads_data()
{
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<QString>("logged");

    QTest::newRow("close from another thread is refused; the opening thread then closes")
        << QStringList{QStringLiteral("open@A"), QStringLiteral("close"), QStringLiteral("close@A"),
                       QStringLiteral("end@A")}
        << QStringList{QStringLiteral("open@A = 0"), QStringLiteral("close = -1"), QStringLiteral("close@A = 0")}
        << "[2] tivraSuite/excelIntf: excelAddInClose - not the thread that opened the AddIn!";
    QTest::newRow("once the opening thread has ended every close is refused and the host lives on")
        << QStringList{QStringLiteral("open@A"), QStringLiteral("end@A"), QStringLiteral("close"),
                       QStringLiteral("close@B"), QStringLiteral("writeLog")}
        << QStringList{QStringLiteral("open@A = 0"), QStringLiteral("close = -1"), QStringLiteral("close@B = -1"),
                       QStringLiteral("writeLog = 0")}
        << "[2] tivraSuite/excelIntf: excelAddInClose - the thread that opened the AddIn has ended; it stays open!";
    // Every other entry point alike: refused with its answer.
    const struct
    {
        const char *call;
        const char *function;
        int answer;
    } afterTheOpenerEnded[] = {
        {"open", "excelAddInOpen", -1},
        {"capture", "captureDocCam", -1},
        {"videoback", "changeVideoPathBack", -1},
        {"version", "getVersionNumber", -1},
        {"notify", "notifyExcelIsActive", 0},
        {"launch", "launchApplication", -1},
    };
    for (const auto &e : afterTheOpenerEnded) {
        const QString call = QLatin1String(e.call);
        QTest::addRow("once the opening thread has ended %s is refused and the host lives on", e.function)
            << QStringList{QStringLiteral("open@A"), QStringLiteral("end@A"), call}
            << QStringList{QStringLiteral("open@A = 0"), call + QStringLiteral(" = ") + QString::number(e.answer)}
            << QStringLiteral("[2] tivraSuite/excelIntf: ") + QLatin1String(e.function)
                   + QStringLiteral(" - the thread that opened the AddIn has ended; it stays open!");
    }
    // The paste script may run on the main thread only: a capture would
    // end the host when it pastes.
    QTest::newRow("a capture on an opening thread that is not the main thread is refused, and the host lives on")
        << QStringList{QStringLiteral("open@A"), QStringLiteral("control:capture-answer=1"),
                       QStringLiteral("capture@A"), QStringLiteral("close@A"), QStringLiteral("end@A")}
        << QStringList{QStringLiteral("open@A = 0"), QStringLiteral("control:capture-answer=1 = 0"),
                       QStringLiteral("capture@A = -1"), QStringLiteral("close@A = 0")}
        << "[2] tivraSuite/excelIntf: captureDocCam - not the main thread, the only one that may paste!";
    QTest::newRow("writeLog is taken from any thread")
        << QStringList{QStringLiteral("open"), QStringLiteral("writeLog@B"), QStringLiteral("close"),
                       QStringLiteral("writeLog@C")}
        << QStringList{QStringLiteral("open = 0"), QStringLiteral("writeLog@B = 0"), QStringLiteral("close = 0"),
                       QStringLiteral("writeLog@C = 0")}
        << "[4] tivraSuite/excelIntf: from writeLog@C";
    // (The other way round, with the first thread ended before the second
    // opens, works as well, but Qt keeps the ended thread's data for good.)
    QTest::newRow("after a close, another thread may open and close")
        << QStringList{QStringLiteral("open"), QStringLiteral("close"), QStringLiteral("open@A"),
                       QStringLiteral("close@A"), QStringLiteral("end@A")}
        << QStringList{QStringLiteral("open = 0"), QStringLiteral("close = 0"), QStringLiteral("open@A = 0"),
                       QStringLiteral("close@A = 0")}
        << "[4] tivraSuite/excelIntf: excelAddInClose()";
}

void TestGuest::callsFromOtherThreads()
{
    QFETCH(QStringList, calls);
    QFETCH(QStringList, results);
    QFETCH(QString, logged);

    const Run r = run(calls);
    QVERIFY2(r.finished, qPrintable(r.errors));
    QCOMPARE(r.results, results);
    QVERIFY2(r.errors.contains(logged), qPrintable(r.errors));
}

// Servers that die, and servers that stop reading without closing, make
// the sessions' and the data manager's writes fail with a broken pipe, on
// the event thread, the polling thread and the host's: the stand-ins raise
// SIGPIPE on the whole process each time, as Darwin does.
void TestGuest::brokenPipeNeverEndsTheHost_data()
{
    QTest::addColumn<bool>("ownHandler");
    QTest::addColumn<bool>("ignoresAfterOpen");

    QTest::newRow("a host that left SIGPIPE at its default") << false << false;
    QTest::newRow("a host with a handler of its own") << true << false;
    QTest::newRow("a host that starts ignoring SIGPIPE after open") << false << true;
    QTest::newRow("a host that trades its handler for ignoring SIGPIPE after open") << true << true;
}

void TestGuest::brokenPipeNeverEndsTheHost()
{
    QFETCH(bool, ownHandler);
    QFETCH(bool, ignoresAfterOpen);

    QStringList calls{QStringLiteral("open")};
    if (ignoresAfterOpen)
        calls << QStringLiteral("ignoreSigpipe");
    calls << QStringLiteral("capture")
          // Every server from here on stops reading its sessions after the
          // hello, and all three die: the data manager's next write, a hand-
          // over's on the polling thread, finds its server gone.
          << QStringLiteral("control:stop-reading") << QStringLiteral("kill:3")
          << QStringLiteral("control:handover-at-once") << QStringLiteral("await:dm-capture-requests.log")
          << QStringLiteral("mainqueue") << QStringLiteral("notify") << QStringLiteral("capture")
          << QStringLiteral("version") << QStringLiteral("videoback") << QStringLiteral("launch")
          << QStringLiteral("writeLog") << QStringLiteral("paste") << QStringLiteral("close")
          << QStringLiteral("open") << QStringLiteral("notify") << QStringLiteral("capture")
          << QStringLiteral("close") << QStringLiteral("hostWrite");
    const QStringList host = ownHandler ? QStringList{QStringLiteral("sigpipe:handler")} : QStringList();

    const Run r = run(host + calls);
    QVERIFY2(r.finished, qPrintable(r.errors));
    QStringList expectedResults;
    QStringList expectedState;
    QString sigpipe = ownHandler ? QStringLiteral("sigpipe the host's handler") : QStringLiteral("sigpipe ignored");
    for (const QString &call : std::as_const(calls)) {
        expectedResults << call + (call.startsWith(QLatin1String("kill:")) ? QStringLiteral(" = 3") : QStringLiteral(" = 0"));
        if (call == QLatin1String("ignoreSigpipe"))
            sigpipe = QStringLiteral("sigpipe ignored");
        expectedState << QStringLiteral("locale same") << QStringLiteral("signals same") << sigpipe
                      << QStringLiteral("environment same") << QStringLiteral("numbers 1.5 2.5");
    }
    QCOMPARE(r.results, expectedResults);
    QCOMPARE(r.stateLines, expectedState);
    // The host's own handler took the broken pipes meant for it: at least
    // the data manager's after its server died, and the host's own write.
    if (ownHandler && !ignoresAfterOpen)
        QVERIFY2(r.handlerRan >= 2, qPrintable(QString::number(r.handlerRan)));
}

QTEST_GUILESS_MAIN(TestGuest)
#include "tst_guest.moc"
