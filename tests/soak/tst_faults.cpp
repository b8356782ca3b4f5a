// The add-in in the host program against a suite with something broken:
// each case ends with open, capture and close working again and with the
// files of others intact.
//
// The tests run as root, for whom permission bits stop no write; a folder
// that cannot be written is played by a regular file standing where the
// folder should be.
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QFileInfo>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "HostProcess.h"
#include "SoakSupport.h"
#include "StandinSuite.h"

using namespace soak;

class tst_faults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void logFolderUnusable_data();
    void logFolderUnusable();
    void captureFolderUnusable_data();
    void captureFolderUnusable();
    void foreignCaptureIniSurvives_data();
    void foreignCaptureIniSurvives();
    void temporaryFolderUnusable();
    void captureServerNeverStarts_data();
    void captureServerNeverStarts();
    void serverHangsUpOnEverySession();
    void firstCaptureWaitsForASlowDialog();
    void fifoAtTodaysLogFileName();
    void lockHeldPastItsBoundLosesNoRecord();
};

namespace {

const QString kCaptureServer = QStringLiteral("PptDocCamCaptureDialogServer");
const QString kCaptureReady = QStringLiteral("MacExcelBridge::sessionHelloedAndReady server: ") + kCaptureServer;
const QString kCaptureClosed = QStringLiteral("MacExcelBridge::sessionClosed server: ") + kCaptureServer;
const QString kCaptureTimeout = QStringLiteral("MacExcelBridge::launchAndConnectTimeout server: ") + kCaptureServer;
const QString kAddinReady =
    QStringLiteral("MacExcelBridge::sessionHelloedAndReady server: TivraSuiteExcelAddinServer");
const QString kAddinClosed = QStringLiteral("MacExcelBridge::sessionClosed server: TivraSuiteExcelAddinServer");
const QString kCaptured = QStringLiteral("MacExcelBridge::execDocCamCapture captured");
const QString kUnknownReply = QStringLiteral("MacExcelBridge::execDocCamCapture unknown reply");

QString captureServerExecutable(const StandinSuite &suite)
{
    return suite.root()
        + QStringLiteral("/Library/Application Support/Kelno/apps/PptDocCamCaptureDialog.app/Contents/MacOS/"
                         "PptDocCamCaptureDialog");
}

// Open, wait for the capture session, capture a picture, close: what a
// working add-in does. Leaves the picture count in `pictures`.
void openCaptureClose(HostProcess &host, Echo &echo, const StandinSuite &suite, int pictures)
{
    const int ready = echo.count(4, kCaptureReady);
    const int captured = echo.count(6, kCaptured);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(echo.count(4, kCaptureReady) > ready, qPrintable(echo.tail()), 20000);
    QCOMPARE(host.call(QStringLiteral("capture")), 0);
    QCOMPARE(echo.count(6, kCaptured), captured + 1);
    QCOMPARE(int(suite.workbookPictures().size()), pictures);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
}

void finishCleanly(HostProcess &host)
{
    // What the host still had to say: a sanitizer's report, if it crashed.
    const QString rest = host.finish();
    QVERIFY2(host.process.exitStatus() == QProcess::NormalExit && host.process.exitCode() == 0,
             qPrintable(rest.right(8000)));
}

} // namespace

void tst_faults::logFolderUnusable_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<bool>("firstSessionLogged");
    // Not detected, not reported: the lines of that session reach the log
    // system and no file; the next session logs again once the folder can
    // be made.
    QTest::newRow("a file where the log folder's parent should be is survived")
        << QStringLiteral("home/Documents/Kelno") << false;
    QTest::newRow("a file where the log folder should be is survived")
        << QStringLiteral("home/Documents/Kelno/Log/Tivra_Suite") << false;
    QTest::newRow("a missing Documents folder is made for the log") << QStringLiteral("home/Documents") << true;
}

void tst_faults::logFolderUnusable()
{
    QFETCH(QString, blocked);
    QFETCH(bool, firstSessionLogged);

    StandinSuite suite;
    QVERIFY(suite.isValid());
    const QString path = suite.root() + QLatin1Char('/') + blocked;
    QVERIFY(QDir(path).removeRecursively());
    if (!firstSessionLogged) {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeBytes(path, "someone else's file"));
    }

    HostProcess host(suite);
    Echo echo(host);
    openCaptureClose(host, echo, suite, 1);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), firstSessionLogged ? 1 : 0);
    if (!firstSessionLogged)
        QCOMPARE(readBytes(path), QByteArray("someone else's file"));

    // Set right, the same host process logs again.
    QFile::remove(path);
    openCaptureClose(host, echo, suite, 2);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), firstSessionLogged ? 2 : 1);
    QCOMPARE(suite.countLogLines(6, kCaptured), firstSessionLogged ? 2 : 1);
    QCOMPARE(echo.count(4, QStringLiteral("excelAddInOpen()")), 2);
    finishCleanly(host);
}

void tst_faults::captureFolderUnusable_data()
{
    QTest::addColumn<bool>("fileInTheWay");
    QTest::newRow("a missing capture folder means no registration, silently") << false;
    QTest::newRow("a file where the capture folder should be is left untouched") << true;
}

void tst_faults::captureFolderUnusable()
{
    QFETCH(bool, fileInTheWay);

    StandinSuite suite;
    QVERIFY(suite.isValid());
    const QString shared = suite.root() + QStringLiteral("/shared");
    const QString captureFolder = shared + QStringLiteral("/ScreenCapture");
    QVERIFY(QDir().mkpath(shared));
    suite.setControl(QStringLiteral("capture-folder"), captureFolder.toUtf8());
    suite.setControl(QStringLiteral("language"), "de_DE");
    if (fileInTheWay)
        QVERIFY(writeBytes(captureFolder, "not a folder"));

    HostProcess host(suite);
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    // The language file goes to the parent all the same, and away again.
    QCOMPARE(readBytes(shared + QStringLiteral("/lang_ppt.ini")), QByteArray("de_DE"));
    QTRY_VERIFY_WITH_TIMEOUT(echo.count(4, kCaptureReady) == 1, 20000);
    QCOMPARE(host.call(QStringLiteral("capture")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QCOMPARE(int(suite.workbookPictures().size()), 1);
    QStringList left = QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(left, fileInTheWay ? QStringList{QStringLiteral("ScreenCapture")} : QStringList());
    if (fileInTheWay)
        QCOMPARE(readBytes(captureFolder), QByteArray("not a folder"));
    // "Not examined": nothing at level 2 beyond what the sessions say.
    QCOMPARE(echo.count(2, kUnknownReply), 0);

    // With the folder there, the same host registers and withdraws.
    QFile::remove(captureFolder);
    QVERIFY(QDir().mkpath(captureFolder));
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    const QByteArray registered = readBytes(captureFolder + QStringLiteral("/capture.ini"));
    QVERIFY2(!ourInstanceId(registered, QByteArray()).isEmpty(), registered.constData());
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QCOMPARE(readBytes(captureFolder + QStringLiteral("/capture.ini")), QByteArray());
    finishCleanly(host);
}

void tst_faults::foreignCaptureIniSurvives_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<bool>("registers");

    // Records are 45 bytes: a file this large is not read whole by anyone
    // careful, so it is neither read nor rewritten, and we do not register.
    QByteArray big;
    for (int i = 0; big.size() < 5 * 1024 * 1024; ++i)
        big += QStringLiteral("{%1-0000-4000-8000-000000000000},PPT;").arg(i, 8, 16, QLatin1Char('0')).toLatin1();
    QTest::newRow("several megabytes of other records are left exactly as they are") << big << big << false;
    const QByteArray nul("{0f0f0f0f-1111-2222-3333-444455556666},PP\0T;", 44);
    QTest::newRow("records holding NUL bytes are kept byte for byte") << nul << nul << true;
    const QByteArray latin1("{0f0f0f0f-1111-2222-3333-444455556666},Caf\xe9;");
    QTest::newRow("records in Latin-1, not UTF-8, are kept byte for byte") << latin1 << latin1 << true;
    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary += char((i * 37 + 11) & 0xff);
    const QByteArray records = binary.left(binary.lastIndexOf(';') + 1);
    QTest::newRow("binary records are kept byte for byte") << records << records << true;
    // The rules drop what follows the last ";" when the record is withdrawn.
    QTest::newRow("binary with an unfinished tail keeps everything up to its last separator")
        << binary << records << true;
}

void tst_faults::foreignCaptureIniSurvives()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, kept);
    QFETCH(bool, registers);

    StandinSuite suite;
    QVERIFY(suite.isValid());
    const QString captureFolder = suite.stateDir() + QStringLiteral("/suite/ScreenCapture");
    const QString captureIni = captureFolder + QStringLiteral("/capture.ini");
    QVERIFY(QDir().mkpath(captureFolder));
    QVERIFY(writeBytes(captureIni, content));

    HostProcess host(suite);
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    // Our record starts on a record boundary: an unfinished tail gives way.
    const QByteArray registered = readBytes(captureIni);
    QVERIFY(registered == content || registers);
    QVERIFY(!registers || (registered.startsWith(kept) && registered.size() == kept.size() + 45));
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QVERIFY(readBytes(captureIni) == kept);

    openCaptureClose(host, echo, suite, 1);

    if (QTest::currentTestFailed())

        return;
    QVERIFY(readBytes(captureIni) == kept);
    // Silence: nothing here is examined, and nothing was lost.
    QCOMPARE(echo.count(2, kUnknownReply), 0);
    finishCleanly(host);
}

void tst_faults::temporaryFolderUnusable()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    const QString tmp = suite.root() + QStringLiteral("/tmp");
    QVERIFY(QDir(tmp).removeRecursively());
    QVERIFY(writeBytes(tmp, "not a folder"));
    const QFileInfo systemScript(QStringLiteral("/tmp/updaterLauncherPpt.sh"));
    const QDateTime systemScriptTime = systemScript.exists() ? systemScript.lastModified() : QDateTime();

    HostProcess host(suite);
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("launch 5")), 0);
    // The script could not be written, so it cannot be started: said once.
    QTRY_COMPARE(echo.count(2, QStringLiteral("Launch program failed. Path: ") + tmp
                                   + QStringLiteral("/updaterLauncherPpt.sh")),
                 1);
    QCOMPARE(readBytes(tmp), QByteArray("not a folder"));
    // Nothing was written anywhere else instead.
    QFileInfo after(QStringLiteral("/tmp/updaterLauncherPpt.sh"));
    QCOMPARE(after.exists(), systemScriptTime.isValid());
    if (after.exists())
        QCOMPARE(after.lastModified(), systemScriptTime);

    // The rest of the add-in does not mind.
    QCOMPARE(host.call(QStringLiteral("launch 1")), 0);
    QTRY_COMPARE(lineCount(suite.stateDir() + QStringLiteral("/launched.log")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(echo.count(4, kCaptureReady) == 1, 20000);
    QCOMPARE(host.call(QStringLiteral("capture")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    openCaptureClose(host, echo, suite, 2);
    if (QTest::currentTestFailed())
        return;
    finishCleanly(host);
}

void tst_faults::captureServerNeverStarts_data()
{
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<int>("mode");
    // An empty program: no bundle at all.
    QTest::newRow("a missing bundle: open completes, capture answers at once") << QByteArray() << 0;
    QTest::newRow("an executable without execute permission: the same")
        << QByteArray("#!/bin/sh\nexit 0\n") << 0644;
    // Started, it might still come up: the first capture waits for that
    // attempt to end, later ones do not wait for the next attempts.
    QTest::newRow("a server that dies at start: captures after the first failed attempt answer at once")
        << QByteArray("#!/bin/sh\nexit 3\n") << 0755;
}

void tst_faults::captureServerNeverStarts()
{
    QFETCH(QByteArray, program);
    QFETCH(int, mode);

    StandinSuite suite;
    QVERIFY(suite.isValid());
    const QString executable = captureServerExecutable(suite);
    const QString realServer = QFileInfo(executable).symLinkTarget();
    QVERIFY(!realServer.isEmpty());
    const QString bundle = QDir::cleanPath(QFileInfo(executable).path() + QStringLiteral("/../.."));
    if (program.isEmpty()) {
        QVERIFY(QDir(bundle).removeRecursively());
    } else {
        QVERIFY(QFile::remove(executable));
        QVERIFY(writeBytes(executable, program));
        QVERIFY(::chmod(QFile::encodeName(executable).constData(), mode_t(mode)) == 0);
    }

    suite.setEnvironment(QStringLiteral("KELNO_STANDIN_CONNECT_TIMEOUT_MS"), QStringLiteral("3000"));
    HostProcess host(suite);
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    // Bounded only to fail rather than hang.
    QCOMPARE(host.call(QStringLiteral("capture"), 20000), 0);
    QCOMPARE(echo.count(2, kUnknownReply), 1);
    QVERIFY(suite.workbookPictures().isEmpty());
    // Tried again after every time-out, and said so.
    QTRY_VERIFY2_WITH_TIMEOUT(echo.count(2, kCaptureTimeout) >= 2, qPrintable(echo.tail()), 20000);
    // Right after a time-out the next attempt is on its way, but the last
    // one failed: the capture is answered before that attempt ends. Judged
    // by the order of the host's lines, from a line the host writes as the
    // capture starts, not by when this test reads them.
    const int timeouts = echo.count(2, kCaptureTimeout);
    QTRY_VERIFY2_WITH_TIMEOUT(echo.count(2, kCaptureTimeout) > timeouts, qPrintable(echo.tail()), 20000);
    const QString captureStarts = QStringLiteral("the next capture starts");
    QCOMPARE(host.call(QStringLiteral("log 4 ") + captureStarts), 0);
    QCOMPARE(host.call(QStringLiteral("capture"), 20000), 0);
    QTRY_COMPARE(echo.count(2, kUnknownReply), 2);
    QCOMPARE(echo.countBetween(4, captureStarts, 2, kUnknownReply, 2, kCaptureTimeout), 0);
    QTRY_VERIFY_WITH_TIMEOUT(echo.count(4, kAddinReady) == 1, 20000);

    // Installed again, the server is found by a later attempt of the same
    // session.
    QFile::remove(executable);
    QVERIFY(QDir().mkpath(QFileInfo(executable).path()));
    QVERIFY(QFile::link(realServer, executable));
    QTRY_VERIFY2_WITH_TIMEOUT(echo.count(4, kCaptureReady) == 1, qPrintable(echo.tail()), 20000);
    QCOMPARE(host.call(QStringLiteral("capture")), 0);
    QCOMPARE(echo.count(6, kCaptured), 1);
    QCOMPARE(int(suite.workbookPictures().size()), 1);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    openCaptureClose(host, echo, suite, 2);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(echo.count(2, kAddinClosed), 0);
    finishCleanly(host);
}

void tst_faults::serverHangsUpOnEverySession()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    suite.setControl(QStringLiteral("capture-hang-up"), QByteArray());

    HostProcess host(suite);
    Echo echo(host);
    QElapsedTimer sinceOpen;
    sinceOpen.start();
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    // Each hang-up is said and followed by a new attempt, later each time
    // (25 ms, doubling, two seconds at most; the schedule itself is tested
    // with the bridge in-process): the attempts go on past the doubling,
    // and never outrun the schedule, so the log is not flooded for as long
    // as the add-in stays open. By any time after open the schedule allows
    // eight attempts in the first 3.2 seconds and one more every two
    // seconds after; the bound leaves room for a slow start. It holds at
    // any moment: taken once the eleventh hang-up is seen, past the
    // doubling, which attempts made without a delay reach at once.
    QTRY_VERIFY2_WITH_TIMEOUT(echo.count(2, kCaptureClosed) >= 11, qPrintable(echo.tail()), 30000);
    const qint64 elapsed = sinceOpen.elapsed();
    const int attempts = echo.count(2, kCaptureClosed);
    QVERIFY2(attempts <= 10 + elapsed / 2000, qPrintable(QStringLiteral("%1 hang-ups in %2 ms").arg(attempts).arg(elapsed)));
    QCOMPARE(host.call(QStringLiteral("capture"), 10000), 0);
    QCOMPARE(echo.count(2, kUnknownReply), 1);
    QCOMPARE(echo.count(4, kCaptureReady), 0);
    QTRY_VERIFY_WITH_TIMEOUT(echo.count(4, kAddinReady) == 1, 20000);
    // One server all along: the attempts reconnect, they do not launch more.
    QCOMPARE(int(suite.processesUnderRoot(QStringLiteral("PptDocCamCaptureDialog")).size()), 1);

    // A server that serves again is taken up by the same session.
    QFile::remove(suite.stateDir() + QStringLiteral("/control/capture-hang-up"));
    suite.killServers(QStringLiteral("PptDocCamCaptureDialog"));
    QTRY_VERIFY2_WITH_TIMEOUT(echo.count(4, kCaptureReady) == 1, qPrintable(echo.tail()), 20000);
    QCOMPARE(host.call(QStringLiteral("capture")), 0);
    QCOMPARE(echo.count(6, kCaptured), 1);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QCOMPARE(echo.count(2, kAddinClosed), 0);
    openCaptureClose(host, echo, suite, 2);
    if (QTest::currentTestFailed())
        return;
    finishCleanly(host);
}


// The dialog server takes a second and a half to come up after the add-in
// opened: the first capture waits for its session instead of answering
// "unknown" for nothing.
void tst_faults::firstCaptureWaitsForASlowDialog()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    suite.setControl(QStringLiteral("capture-start-delay-ms"), "1500");
    HostProcess host(suite);
    Echo echo(host);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(echo.count(4, kCaptureReady), 0);
    QCOMPARE(host.call(QStringLiteral("capture"), 20000), 0);
    QCOMPARE(echo.count(6, kCaptured), 1);
    QCOMPARE(echo.count(2, kUnknownReply), 0);
    QCOMPARE(int(suite.workbookPictures().size()), 1);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    finishCleanly(host);
}

// Something that is no log file stands at today's log file name: the log
// goes on in the next file, and opening does not wait on it.
void tst_faults::fifoAtTodaysLogFileName()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    QVERIFY(QDir().mkpath(suite.logFolder()));
    const QString today = QDate::currentDate().toString(QStringLiteral("yyMMdd"));
    const QString fifo = suite.logFolder() + QStringLiteral("/ExcelSupport-%1-001.log").arg(today);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    HostProcess host(suite);
    Echo echo(host);
    openCaptureClose(host, echo, suite, 1);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), 1);
    QVERIFY(QFileInfo::exists(suite.logFolder() + QStringLiteral("/ExcelSupport-%1-002.log").arg(today)));
    finishCleanly(host);
}

// Another process holds capture.ini's lock for longer than an instance
// waits for it, while several hosts open and close: nobody rewrites the file
// without the lock, so the other application's record is never lost. An
// instance that could not register registers once the lock is free; one
// that cannot withdraw leaves its record, as a killed host would.
void tst_faults::lockHeldPastItsBoundLosesNoRecord()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    const QString captureFolder = suite.stateDir() + QStringLiteral("/suite/ScreenCapture");
    const QString captureIni = captureFolder + QStringLiteral("/capture.ini");
    QVERIFY(QDir().mkpath(captureFolder));
    const QByteArray foreign("{0f0f0f0f-1111-2222-3333-444455556666},PPT;");
    QVERIFY(writeBytes(captureIni, foreign));
    const int lockFd = ::open(QFile::encodeName(captureFolder + QStringLiteral("/capture.ini.lock")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    QVERIFY(lockFd >= 0);
    // The hosts' polling threads take the lock for a moment as they
    // register: held means held once they let go.
    const auto hold = [lockFd] {
        return QTest::qWaitFor([lockFd] { return ::flock(lockFd, LOCK_EX | LOCK_NB) == 0; }, 10000);
    };
    const auto release = [lockFd] { ::flock(lockFd, LOCK_UN); };
    static const QRegularExpression record(
        QStringLiteral("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\},EXCEL;"));
    const auto ours = [&] { return int(QString::fromUtf8(readBytes(captureIni)).count(record)); };
    const auto foreignKept = [&] { return readBytes(captureIni).startsWith(foreign); };

    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int i = 0; i < 3; ++i)
        hosts.push_back(std::make_unique<HostProcess>(suite));
    Echo firstEcho(*hosts[0]);

    // All open while the lock is held: none writes.
    QVERIFY(hold());
    for (auto &h : hosts)
        h->send(QStringLiteral("open"));
    for (auto &h : hosts)
        QCOMPARE(h->result(), 0);
    QCOMPARE(readBytes(captureIni), foreign);

    // Free, they register from their polling threads.
    release();
    QTRY_COMPARE_WITH_TIMEOUT(ours(), 3, 20000);
    QVERIFY(foreignKept());

    // The first closes while the lock is held again: its record stays.
    QVERIFY(hold());
    QCOMPARE(hosts[0]->call(QStringLiteral("close")), 0);
    QCOMPARE(ours(), 3);
    QVERIFY(foreignKept());
    QCOMPARE(firstEcho.count(2, QStringLiteral("Registration::withdraw capture.ini stays locked, this "
                                               "instance's record is left in it: ")
                                    + captureIni),
             1);
    release();

    // The others close and cycle while the lock comes and goes.
    for (int round = 0; round < 3; ++round) {
        const bool held = round % 2 == 0 && hold();
        for (size_t i = 1; i < hosts.size(); ++i)
            hosts[i]->send(QStringLiteral("close"));
        for (size_t i = 1; i < hosts.size(); ++i)
            QCOMPARE(hosts[i]->result(), 0);
        QVERIFY(foreignKept());
        if (held)
            release();
        for (size_t i = 1; i < hosts.size(); ++i)
            hosts[i]->send(QStringLiteral("open"));
        for (size_t i = 1; i < hosts.size(); ++i)
            QCOMPARE(hosts[i]->result(), 0);
        QVERIFY(foreignKept());
    }
    for (size_t i = 1; i < hosts.size(); ++i)
        QCOMPARE(hosts[i]->call(QStringLiteral("close")), 0);
    ::close(lockFd);

    // What is left: the other application's record first, as it was, and
    // the records whose withdrawal found the lock held, whole.
    const QByteArray left = readBytes(captureIni);
    QVERIFY2(left.startsWith(foreign), left.constData());
    QCOMPARE(QString::fromUtf8(left.mid(foreign.size())).remove(record), QString());
    QVERIFY(ours() >= 1);
    for (auto &h : hosts)
        finishCleanly(*h);
}

QTEST_GUILESS_MAIN(tst_faults)
#include "tst_faults.moc"
