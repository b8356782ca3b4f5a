// Every entry point but writeLog belongs to the thread that opened the
// add-in while it is open: called from a second thread of the host while
// the add-in opens, while it is open and while it closes, or on the opening
// thread itself from the host's main loop while it opens or closes, each is
// refused with its answer and a level-2 line, and the host lives on. The
// hosts are programs of their own (thread_host, loop_host), so that a call
// that ended the process fails its row alone.
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "StandinSuite.h"

namespace {
// How long the stand-in data manager holds the hand-over that keeps each
// close under way while the second thread calls.
constexpr int kHandOverHoldMs = 1500;
constexpr int kRounds = 2;
} // namespace

class tst_entry_threads : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondThreadWhileOpeningOpenAndClosing_data();
    void secondThreadWhileOpeningOpenAndClosing();
    void hostsLoopWhileOpeningAndClosing_data();
    void hostsLoopWhileOpeningAndClosing();
};

void tst_entry_threads::secondThreadWhileOpeningOpenAndClosing_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("refusal");

    const auto refused = [](const char *function) {
        return QStringLiteral("[2] tivraSuite/excelIntf: ") + QLatin1String(function)
            + QStringLiteral(" - not the thread that opened the AddIn!");
    };
    QTest::newRow("excelAddInOpen") << QStringLiteral("open") << refused("excelAddInOpen");
    QTest::newRow("excelAddInClose") << QStringLiteral("close") << refused("excelAddInClose");
    QTest::newRow("captureDocCam") << QStringLiteral("capture") << refused("captureDocCam");
    QTest::newRow("changeVideoPathBack") << QStringLiteral("videoback") << refused("changeVideoPathBack");
    QTest::newRow("getVersionNumber, its buffer untouched") << QStringLiteral("version")
                                                            << refused("getVersionNumber");
    QTest::newRow("notifyExcelIsActive, answering 0") << QStringLiteral("notify") << refused("notifyExcelIsActive");
    QTest::newRow("launchApplication") << QStringLiteral("launch") << refused("launchApplication");
    QTest::newRow("writeLog is taken from any thread") << QStringLiteral("writeLog") << QString();
}

void tst_entry_threads::secondThreadWhileOpeningOpenAndClosing()
{
    QFETCH(QString, call);
    QFETCH(QString, refusal);

    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    suite.setControl(QStringLiteral("handover-at-once"), QByteArray());
    suite.setControl(QStringLiteral("capture-request-delay-ms"), QByteArray::number(kHandOverHoldMs));
    QProcess host;
    host.setProcessEnvironment(suite.environment());
    host.start(QStringLiteral(THREAD_HOST), {QStringLiteral(TIVRA_LIBRARY), call, QString::number(kRounds),
                                             QString::number(kHandOverHoldMs)});
    QVERIFY(host.waitForFinished(300000));
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    const QString errors = QString::fromUtf8(host.readAllStandardError());
    QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0,
             qPrintable(out + QLatin1Char('\n') + errors.right(4000)));
    QVERIFY2(out.endsWith(QStringLiteral("done\n")), qPrintable(out));

    static const QRegularExpression calls(QStringLiteral("^calls opening (\\d+) open (\\d+) closing (\\d+)$"),
                                          QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = calls.match(out);
    QVERIFY2(m.hasMatch(), qPrintable(out));
    for (int phase = 1; phase <= 3; ++phase)
        QVERIFY2(m.captured(phase).toInt() > 0, qPrintable(out));
    QVERIFY2(!out.contains(QStringLiteral("unexpected")), qPrintable(out));
    if (refusal.isEmpty())
        QVERIFY(errors.contains(QStringLiteral("[4] tivraSuite/excelIntf: from the second thread")));
    else
        QVERIFY2(errors.contains(refusal), qPrintable(errors.right(4000)));
    // The opening thread's own session went its whole way each round.
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), kRounds);
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInClose()")), kRounds);
}

// The close waits for the event thread with the opening thread's events
// handled: a host's timer that comes due there calls in on the thread whose
// bridge is being deleted.
void tst_entry_threads::hostsLoopWhileOpeningAndClosing_data()
{
    QTest::addColumn<QString>("loop");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("refusal");

    const struct
    {
        const char *call;
        const char *function;
    } calls[] = {
        {"close", "excelAddInClose"},  {"notify", "notifyExcelIsActive"},  {"open", "excelAddInOpen"},
        {"capture", "captureDocCam"},  {"videoback", "changeVideoPathBack"}, {"version", "getVersionNumber"},
        {"launch", "launchApplication"},
    };
    for (const char *loop : {"glib", "qt"}) {
        for (const auto &c : calls) {
            QTest::addRow("%s called from a %s loop's timer is refused while closing", c.function, loop)
                << QString::fromLatin1(loop) << QString::fromLatin1(c.call)
                << QStringLiteral("[2] tivraSuite/excelIntf: ") + QLatin1String(c.function)
                    + QStringLiteral(" - the AddIn is closing!");
        }
        QTest::addRow("writeLog from a %s loop's timer is taken while closing", loop)
            << QString::fromLatin1(loop) << QStringLiteral("writeLog") << QString();
    }
}

void tst_entry_threads::hostsLoopWhileOpeningAndClosing()
{
    QFETCH(QString, loop);
    QFETCH(QString, call);
    QFETCH(QString, refusal);

    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    suite.setControl(QStringLiteral("handover-at-once"), QByteArray());
    suite.setControl(QStringLiteral("capture-request-delay-ms"), QByteArray::number(kHandOverHoldMs));
    QProcess host;
    host.setProcessEnvironment(suite.environment());
    host.start(QStringLiteral(LOOP_HOST), {QStringLiteral(TIVRA_LIBRARY), loop, call});
    QVERIFY(host.waitForFinished(120000));
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    const QString errors = QString::fromUtf8(host.readAllStandardError());
    QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0,
             qPrintable(out + QLatin1Char('\n') + errors.right(4000)));
    QVERIFY2(out.endsWith(QStringLiteral("done\n")), qPrintable(out));

    // The open's own wait handles no events, so nothing comes due there;
    // whatever would is refused all the same.
    static const QRegularExpression calls(QStringLiteral("^calls opening (\\d+) closing (\\d+)$"),
                                          QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = calls.match(out);
    QVERIFY2(m.hasMatch(), qPrintable(out));
    QVERIFY2(m.captured(2).toInt() > 0, qPrintable(out));
    QVERIFY2(!out.contains(QStringLiteral("unexpected")), qPrintable(out));
    if (refusal.isEmpty())
        QVERIFY(errors.contains(QStringLiteral("[4] tivraSuite/excelIntf: from the host's loop")));
    else
        QVERIFY2(errors.contains(refusal), qPrintable(errors.right(4000)));
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), 1);
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInClose()")), 1);
}

QTEST_GUILESS_MAIN(tst_entry_threads)
#include "tst_entry_threads.moc"
