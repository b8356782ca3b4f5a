// capture.ini and its trigger file between hosts that are killed mid-way,
// a suite that hands a capture over at the worst moment, a lock file that
// cannot be used, a full disk and a capture folder moved under our feet: the
// add-in in the host program, as the host loads it. Every case ends with the
// other applications' records intact and nothing stranded.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostProcess.h"
#include "SoakSupport.h"
#include "StandinSuite.h"

using namespace soak;

namespace {

const QRegularExpression kOurRecord(
    QStringLiteral("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\},EXCEL;"));

// Other applications' records, about `bytes` of them.
QByteArray foreignRecords(int bytes)
{
    QByteArray records;
    for (int i = 0; records.size() < bytes; ++i)
        records += QStringLiteral("{%1-0000-4000-8000-000000000000},PPT;").arg(i, 8, 16, QLatin1Char('0')).toLatin1();
    return records;
}

QString captureFolderOf(const StandinSuite &suite)
{
    return suite.stateDir() + QStringLiteral("/suite/ScreenCapture");
}

// The capture folder made, holding a capture.ini with the records.
bool holdsCaptureIni(const QString &folder, const QByteArray &records)
{
    return QDir().mkpath(folder) && writeBytes(folder + QStringLiteral("/capture.ini"), records);
}

// What stands at the lock file's name.
enum class LockFile { Folder, Dangling, Fifo };

QStringList triggersIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("{*}*.ini")}, QDir::Files | QDir::System);
}

void finishCleanly(HostProcess &host)
{
    const QString rest = host.finish();
    QVERIFY2(host.process.exitStatus() == QProcess::NormalExit && host.process.exitCode() == 0,
             qPrintable(rest.right(8000)));
}

} // namespace

Q_DECLARE_METATYPE(LockFile)

class tst_handover : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void suiteHandingOverAtOnceStrandsNothing();
    void handOverLeftByAKilledHostIsTakenBack();
    void instancesExcludeEachOtherWhateverTheLockFile_data();
    void instancesExcludeEachOtherWhateverTheLockFile();
    void registrationCutShortLeavesCaptureIniWhole_data();
    void registrationCutShortLeavesCaptureIniWhole();
    void registrationPastTheReadBoundIsRefused();
    void captureFolderMovedAfterOpenRedirectsNothing();
    void relativeCaptureFolderWritesNothing();
};

// The suite renames capture.ini to our trigger as soon as our record is in
// it: right after the registration, and again whenever our record is back
// in a capture.ini it has not handed over (the hand-over's rename back).
// Open and close, over and over: capture.ini is always back after a close,
// holding the other application's record alone.
void tst_handover::suiteHandingOverAtOnceStrandsNothing()
{
    StandinSuite suite(StandinSuite::WithoutServers);
    const QString folder = captureFolderOf(suite);
    const QString captureIni = folder + QStringLiteral("/capture.ini");
    const QByteArray foreign = foreignRecords(200);
    QVERIFY(suite.isValid() && holdsCaptureIni(folder, foreign));
    suite.setControl(QStringLiteral("handover-at-once"), QByteArray());

    HostProcess host(suite);
    const QString requests = suite.stateDir() + QStringLiteral("/dm-capture-requests.log");
    for (int cycle = 0; cycle < 16; ++cycle) {
        const int served = lineCount(requests);
        QCOMPARE(host.call(QStringLiteral("open")), 0);
        // Every other time the hand-over is served while open; otherwise
        // the close comes while it is on its way, or out.
        if (cycle % 2 == 0)
            QTRY_VERIFY_WITH_TIMEOUT(lineCount(requests) > served, 20000);
        QCOMPARE(host.call(QStringLiteral("close")), 0);
        QCOMPARE(triggersIn(folder), QStringList());
        QVERIFY2(readBytes(captureIni) == foreign,
                 readBytes(captureIni).right(200).constData());
    }
    finishCleanly(host);
}

// A host killed while its capture.ini was out at its trigger name leaves the
// trigger for good. A later instance waits for it only as long as a live
// hand-over could take, then takes every record in it back and registers.
void tst_handover::handOverLeftByAKilledHostIsTakenBack()
{
    StandinSuite suite(StandinSuite::WithoutServers);
    const QString folder = captureFolderOf(suite);
    const QString captureIni = folder + QStringLiteral("/capture.ini");
    const QByteArray foreign = foreignRecords(200);
    QVERIFY(suite.isValid() && holdsCaptureIni(folder, foreign));

    QString stranded;
    {
        HostProcess killed(suite);
        QCOMPARE(killed.call(QStringLiteral("open")), 0);
        const QString id = ourInstanceId(readBytes(captureIni), foreign);
        QVERIFY(!id.isEmpty());
        killed.process.kill();
        killed.process.waitForFinished();
        stranded = folder + QLatin1Char('/') + id + QStringLiteral("EXCEL.ini");
        QVERIFY(QFile::rename(captureIni, stranded));
    }

    HostProcess host(suite);
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QVERIFY(!QFileInfo::exists(captureIni));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(captureIni), qPrintable(echo.tail()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(readBytes(captureIni).count("EXCEL;") == 2, 10000);
    QVERIFY(readBytes(captureIni).startsWith(foreign));
    QTRY_COMPARE(echo.count(2, QStringLiteral("Registration::takeBackStranded a hand-over never came back, "
                                              "capture.ini is taken back from: ")
                                   + stranded),
                 1);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    // The killed host's record stays, as a killed host's does; ours went.
    const QByteArray left = readBytes(captureIni);
    QVERIFY(left.startsWith(foreign));
    QCOMPARE(left.count("EXCEL;"), 1);
    finishCleanly(host);
}

// Four instances with 250 KB of other records, while the lock file cannot
// be used: they still take turns, so no record of another application or of
// a live instance is lost, none of a closed instance stays, and a reader
// that takes no lock only ever sees whole records, each once.
void tst_handover::instancesExcludeEachOtherWhateverTheLockFile_data()
{
    QTest::addColumn<LockFile>("lockFile");
    QTest::newRow("a folder at the lock file's name") << LockFile::Folder;
    QTest::newRow("a dangling link at the lock file's name") << LockFile::Dangling;
    QTest::newRow("a FIFO at the lock file's name") << LockFile::Fifo;
}

void tst_handover::instancesExcludeEachOtherWhateverTheLockFile()
{
    QFETCH(LockFile, lockFile);
    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    const QString folder = captureFolderOf(suite);
    const QString captureIni = folder + QStringLiteral("/capture.ini");
    const QString lock = folder + QStringLiteral("/capture.ini.lock");
    QVERIFY(QDir().mkpath(folder));
    switch (lockFile) {
    case LockFile::Folder:
        QVERIFY(QDir().mkpath(lock));
        break;
    case LockFile::Dangling:
        QVERIFY(QFile::link(folder + QStringLiteral("/nowhere"), lock));
        break;
    case LockFile::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
        break;
    }
    const QByteArray foreign = foreignRecords(250 * 1024);
    QVERIFY(writeBytes(captureIni, foreign));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const QByteArray seen = readBytes(captureIni);
            if (seen.isEmpty())
                continue;
            const QByteArray ours = seen.startsWith(foreign) ? seen.mid(foreign.size()) : QByteArray("torn");
            const QList<QByteArray> records = ours.split(';');
            bool whole = records.last().isEmpty();
            QSet<QByteArray> distinct;
            for (qsizetype i = 0; whole && i + 1 < records.size(); ++i)
                whole = kOurRecord.match(QString::fromLatin1(records[i] + ';')).hasMatch() && !distinct.contains(records[i]);
            if (!whole)
                ++torn;
        }
    });

    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int i = 0; i < 4; ++i)
        hosts.push_back(std::make_unique<HostProcess>(suite));
    for (int round = 0; round < 4; ++round) {
        for (auto &h : hosts)
            h->send(QStringLiteral("open"));
        for (auto &h : hosts)
            QCOMPARE(h->result(), 0);
        const QByteArray open = readBytes(captureIni);
        QVERIFY(open.startsWith(foreign));
        QCOMPARE(QString::fromLatin1(open.mid(foreign.size())).count(kOurRecord), 4);
        for (auto &h : hosts)
            h->send(QStringLiteral("close"));
        for (auto &h : hosts)
            QCOMPARE(h->result(), 0);
        QVERIFY(readBytes(captureIni) == foreign);
    }
    done = true;
    reader.join();
    QCOMPARE(torn.load(), 0);
    QVERIFY(!QFileInfo(lock).isFile());
    for (auto &h : hosts)
        finishCleanly(*h);
}

// The host may write only so many bytes per file, fewer than capture.ini
// holds: its registration's new capture.ini cannot be written whole. Left
// as the system has it, the signal for a file grown too large kills the
// host in the middle of that write; ignored, the write fails as on a full
// disk. Either way capture.ini keeps its old records, byte for byte, and
// nothing half-written is left for the next instance to append to.
void tst_handover::registrationCutShortLeavesCaptureIniWhole_data()
{
    QTest::addColumn<bool>("dies");
    QTest::newRow("the host dies in the middle of writing the records") << true;
    QTest::newRow("the disk is full") << false;
}

void tst_handover::registrationCutShortLeavesCaptureIniWhole()
{
    QFETCH(bool, dies);
    StandinSuite suite(StandinSuite::WithoutServers);
    const QString folder = captureFolderOf(suite);
    const QString captureIni = folder + QStringLiteral("/capture.ini");
    const QByteArray foreign = foreignRecords(256 * 1024);
    QVERIFY(suite.isValid() && holdsCaptureIni(folder, foreign));

    {
        HostProcess host(suite, [dies](QProcess &p) {
            p.setChildProcessModifier([dies] {
                ::signal(SIGXFSZ, dies ? SIG_DFL : SIG_IGN);
                struct rlimit limit = {128 * 1024, 128 * 1024};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            });
        });
        Echo echo(host);
        if (dies) {
            host.send(QStringLiteral("open"));
            QVERIFY(host.process.waitForFinished(60000));
            QCOMPARE(host.process.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(host.call(QStringLiteral("open")), 0);
            QTRY_COMPARE(echo.count(2, QStringLiteral("Registration::attemptRegistration not registered in capture.ini "
                                                      "yet, capture.ini cannot be written (File too large): ")
                                           + captureIni),
                         1);
            // Tried again, said once. Each attempt writes the new content
            // under a temporary name of its own: two more are two more
            // tries.
            test_support::FolderEvents attempts(folder, IN_CREATE, QByteArrayLiteral(".capture.ini."));
            QVERIFY(attempts.valid());
            QTRY_VERIFY_WITH_TIMEOUT(attempts.count() >= 2, 30000);
            QVERIFY2(echo.count(2, QStringLiteral("Registration::attemptRegistration not registered in capture.ini "
                                                  "yet, capture.ini cannot be written (File too large): ")
                                       + captureIni)
                         == 1,
                     qPrintable(echo.tail()));
            QCOMPARE(host.call(QStringLiteral("close")), 0);
            finishCleanly(host);
        }
    }
    QVERIFY(readBytes(captureIni) == foreign);

    // The next instance, with room to write, registers and withdraws.
    HostProcess next(suite);
    QCOMPARE(next.call(QStringLiteral("open")), 0);
    QCOMPARE(QString::fromLatin1(readBytes(captureIni).mid(foreign.size())).count(kOurRecord), 1);
    QCOMPARE(next.call(QStringLiteral("close")), 0);
    QVERIFY(readBytes(captureIni) == foreign);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral("capture.ini"), QStringLiteral("capture.ini.lock")}));
    finishCleanly(next);
}

// A record more would take capture.ini past what any instance reads: it
// could never be withdrawn, and the next instance would not register
// either. Refused, and said.
void tst_handover::registrationPastTheReadBoundIsRefused()
{
    StandinSuite suite(StandinSuite::WithoutServers);
    const QString folder = captureFolderOf(suite);
    const QString captureIni = folder + QStringLiteral("/capture.ini");
    const QByteArray foreign = foreignRecords(1024 * 1024 - 40);
    QVERIFY(foreign.size() <= 1024 * 1024 && foreign.size() + 45 > 1024 * 1024);
    QVERIFY(suite.isValid() && holdsCaptureIni(folder, foreign));

    HostProcess host(suite);
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QVERIFY(readBytes(captureIni) == foreign);
    QCOMPARE(echo.count(2, QStringLiteral("Registration::attemptRegistration not registered in capture.ini, the record "
                                          "would grow capture.ini past 1048576 bytes: ")
                               + captureIni),
             1);
    finishCleanly(host);
}

// The capture folder is replaced by a link to another folder while the
// add-in is open: the trigger found there is not ours to serve, and the
// capture.ini there is not rewritten at close.
void tst_handover::captureFolderMovedAfterOpenRedirectsNothing()
{
    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    const QString folder = captureFolderOf(suite);
    QVERIFY(QDir().mkpath(folder));
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    const QString id = ourInstanceId(readBytes(folder + QStringLiteral("/capture.ini")), QByteArray());
    QVERIFY(!id.isEmpty());

    const QString moved = folder + QStringLiteral(".moved");
    const QString elsewhere = suite.root() + QStringLiteral("/elsewhere");
    QVERIFY(QFile::rename(folder, moved));
    QVERIFY(QDir().mkpath(elsewhere));
    const QByteArray theirs = id.toUtf8() + ",EXCEL;{0a},PPT;";
    QVERIFY(writeBytes(elsewhere + QLatin1Char('/') + id + QStringLiteral("EXCEL.ini"), theirs));
    QVERIFY(writeBytes(elsewhere + QStringLiteral("/capture.ini.keep"), theirs));
    QVERIFY(QFile::link(elsewhere, folder));
    // The suite hands over in the folder we hold: once that is served, the
    // checks have looked since the link came, and found nothing through it.
    QVERIFY(QFile::rename(moved + QStringLiteral("/capture.ini"), moved + QLatin1Char('/') + id + QStringLiteral("EXCEL.ini")));
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(suite.stateDir() + QStringLiteral("/dm-capture-requests.log")), 1, 20000);
    QTRY_VERIFY(QFileInfo::exists(moved + QStringLiteral("/capture.ini")));
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QCOMPARE(lineCount(suite.stateDir() + QStringLiteral("/dm-capture-requests.log")), 1);
    QCOMPARE(readBytes(moved + QStringLiteral("/capture.ini")), QByteArray());
    QCOMPARE(readBytes(elsewhere + QLatin1Char('/') + id + QStringLiteral("EXCEL.ini")), theirs);
    QVERIFY(!QFileInfo::exists(elsewhere + QStringLiteral("/capture.ini")));
    finishCleanly(host);
}

// The data manager names a relative capture folder: nothing is written
// under the host's working folder, and the refusal is said once.
void tst_handover::relativeCaptureFolderWritesNothing()
{
    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    const QString working = suite.root() + QStringLiteral("/working");
    QVERIFY(QDir().mkpath(working + QStringLiteral("/Shared/ScreenCapture")));
    suite.setControl(QStringLiteral("capture-folder"), "Shared/ScreenCapture");
    HostProcess host(suite, [working](QProcess &p) { p.setWorkingDirectory(working); });
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QCOMPARE(echo.count(2, QStringLiteral("TivraExcelIntf::setOfficeIniData the hand-over and the language files are "
                                          "refused, the capture folder is not an absolute path: \"Shared/ScreenCapture\"")),
             2);
    QCOMPARE(QDir(working + QStringLiteral("/Shared/ScreenCapture")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QCOMPARE(QDir(working + QStringLiteral("/Shared")).entryList(QDir::Files | QDir::Hidden), QStringList());
    finishCleanly(host);
}

QTEST_GUILESS_MAIN(tst_handover)
#include "tst_handover.moc"
