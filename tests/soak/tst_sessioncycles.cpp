// Many sessions, one after another in one host, as a day of lessons opens
// and closes the add-in: the last leaves the host's threads, descriptors
// and sockets as the first did. A long run, labelled with the soak.
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "StandinSuite.h"

class tst_sessioncycles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void repeatedCyclesLeaveNothingBehind();
};

void tst_sessioncycles::repeatedCyclesLeaveNothingBehind()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    const int cycles = qEnvironmentVariableIntValue("TIVRA_SESSION_CYCLES") > 0
        ? qEnvironmentVariableIntValue("TIVRA_SESSION_CYCLES")
        : 200;
    // The captures are answered but not pasted: the workbook is closed.
    QFile::remove(suite.stateDir() + QStringLiteral("/excel/running"));
    const QString run = suite.runHost({QStringLiteral("repeat 1 open; capture; close"), QStringLiteral("stats"),
                                       QStringLiteral("repeat %1 open; capture; close").arg(cycles - 1),
                                       QStringLiteral("stats")},
                                      30 * 60 * 1000);
    static const QRegularExpression stats(QStringLiteral("stats: threads (\\d+), fds (\\d+), sockets (\\d+)"));
    QList<QRegularExpressionMatch> seen;
    QRegularExpressionMatchIterator it = stats.globalMatch(run);
    while (it.hasNext())
        seen << it.next();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(1).captured(1), seen.at(0).captured(1));
    QCOMPARE(seen.at(1).captured(2), seen.at(0).captured(2));
    QCOMPARE(seen.at(1).captured(3), seen.at(0).captured(3));
    QCOMPARE(run.count(QStringLiteral("excelAddInClose() = 0")), 2);
    QCOMPARE(suite.countLogLines(6, QStringLiteral("MacExcelBridge::execDocCamCapture captured")), cycles);
}

QTEST_GUILESS_MAIN(tst_sessioncycles)
#include "tst_sessioncycles.moc"
