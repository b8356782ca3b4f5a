// The add-in as a guest in a host that has a life of its own: it leaves the
// process's C locale, signal dispositions and environment as it found them,
// and a call that would end the host from the wrong thread is refused.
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

private:
    struct Run
    {
        QStringList results;
        QStringList stateLines;
        QString errors;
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
    if (!r.finished)
        host.kill();
    static const QRegularExpression resultLine(QStringLiteral("^\\w+(@\\w+)? = -?\\d+$"));
    const QStringList lines = QString::fromUtf8(host.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (resultLine.match(line).hasMatch())
            r.results << line;
        else if (!line.isEmpty() && !line.startsWith(QLatin1String("end@")) && line != QLatin1String("done"))
            r.stateLines << line;
    }
    r.finished = r.finished && lines.contains(QStringLiteral("done"));
    r.errors = QString::fromUtf8(host.readAllStandardError());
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
    const QString sameSignals = QStringLiteral("signals same");
    for (int i = 0; i < calls.size(); ++i) {
        expectedResults << calls.at(i) + QStringLiteral(" = 0");
        expectedState << QStringLiteral("locale same") << sameSignals << QStringLiteral("environment same") << numbers;
        // With servers, the sessions' first write (which makes Qt ignore
        // SIGPIPE until the session's answer sets it back) may still be
        // under way as open returns; once a capture has been answered,
        // or the add-in is closed, it is not.
        if (servers && calls.at(i) == QLatin1String("open") && r.stateLines.size() > 4 * i + 1)
            r.stateLines[4 * i + 1] = sameSignals;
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

QTEST_GUILESS_MAIN(TestGuest)
#include "tst_guest.moc"
