// The add-in loaded into the host program and driven through its entry
// points against the stand-in suite, as the spreadsheet's macro code does.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTest>

#include "HostProcess.h"
#include "StandinSuite.h"

class tst_session : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refusalsWhileClosed();
    void openCaptureAndClose_data();
    void openCaptureAndClose();
    void writeLogIsVerbatimAtTheCallersLevel();
    void versionFillsSixtyFourBytes();
    void opensAndCapturesWithoutServers();
    void killedCaptureServerComesBack();
    void screenCapturesTheSuiteAnnouncesArePasted_data();
    void screenCapturesTheSuiteAnnouncesArePasted();
    void handOversDuringACapturePasteTheirOwnPictures_data();
    void handOversDuringACapturePasteTheirOwnPictures();
    void handOverDuringAModalPanelWaitsForIt();
    void closeWithAPasteQueued_data();
    void closeWithAPasteQueued();
    void logFileIsNamedByDateAndSerial();
};

static int logCount(const QString &text, int level, const QString &message)
{
    int n = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines)
        n += StandinSuite::isLine(line, level, message);
    return n;
}

void tst_session::refusalsWhileClosed()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("close")), -1);
    QCOMPARE(host.call(QStringLiteral("capture")), -1);
    QCOMPARE(host.call(QStringLiteral("version")), -1);
    QVERIFY(host.output.contains(QStringLiteral("text \"xxxx")));
    QCOMPARE(host.call(QStringLiteral("videoback")), -1);
    QCOMPARE(host.call(QStringLiteral("notify")), 0);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("open")), -1);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), -1);
    const QString echoed = host.finish();

    QCOMPARE(logCount(echoed, 2, QStringLiteral("AddIn is not opened!")), 2);
    QCOMPARE(logCount(echoed, 2, QStringLiteral("captureDocCam - AddIn is not opened!")), 1);
    QCOMPARE(logCount(echoed, 2, QStringLiteral("getVersionNumber - AddIn is not opened!")), 1);
    QCOMPARE(logCount(echoed, 2, QStringLiteral("changeVideoPathBack - AddIn is not opened!")), 1);
    QCOMPARE(logCount(echoed, 2, QStringLiteral("AddIn is already opened!")), 1);
    // The second open left the first bridge alone: one open, one close.
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), 1);
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInClose()")), 1);
    QCOMPARE(suite.countLogLines(2, QStringLiteral("AddIn is already opened!")), 1);
}

void tst_session::openCaptureAndClose_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("pasted");
    QTest::newRow("captured_is_pasted") << QByteArray("1") << 6
                                        << QStringLiteral("MacExcelBridge::execDocCamCapture captured") << 1;
    QTest::newRow("cancelled_pastes_nothing") << QByteArray("0") << 6
                                              << QStringLiteral("MacExcelBridge::execDocCamCapture cancelled") << 0;
    QTest::newRow("unknown_reply_pastes_nothing")
        << QByteArray("2") << 2 << QStringLiteral("MacExcelBridge::execDocCamCapture unknown reply") << 0;
}

void tst_session::openCaptureAndClose()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(int, pasted);

    StandinSuite suite;
    QVERIFY(suite.isValid());
    suite.setControl(QStringLiteral("capture-answer"), answer);
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("capture")), 0);
    QCOMPARE(host.call(QStringLiteral("videoback")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    host.finish();

    QCOMPARE(suite.countLogLines(level, message), 1);
    QCOMPARE(int(suite.workbookPictures().size()), pasted);
}

void tst_session::writeLogIsVerbatimAtTheCallersLevel()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("log 3 100% sure: %s %d %n %%")), 0);
    QCOMPARE(host.call(QStringLiteral("log 5 plain words")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    // Also while closed: it never fails.
    QCOMPARE(host.call(QStringLiteral("log 2 after close")), 0);
    const QString echoed = host.finish();

    QCOMPARE(suite.countLogLines(3, QStringLiteral("100% sure: %s %d %n %%")), 1);
    QCOMPARE(suite.countLogLines(5, QStringLiteral("plain words")), 1);
    QCOMPARE(logCount(echoed, 2, QStringLiteral("after close")), 1);
}

void tst_session::versionFillsSixtyFourBytes()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("version")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    host.finish();
    // 12 characters, then zero bytes up to byte 64.
    QVERIFY2(host.output.contains(QStringLiteral("getVersionNumber() = 0, text \"4.5.2146.147\", zero bytes 52 of 64")),
             qPrintable(host.output));
}

void tst_session::opensAndCapturesWithoutServers()
{
    StandinSuite suite(StandinSuite::WithoutServers);
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QCOMPARE(host.call(QStringLiteral("capture"), 10000), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    host.finish();
    QCOMPARE(suite.countLogLines(2, QStringLiteral("MacExcelBridge::execDocCamCapture unknown reply")), 1);
    QVERIFY(suite.workbookPictures().isEmpty());
}

void tst_session::killedCaptureServerComesBack()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    const QString ready = QStringLiteral("MacExcelBridge::sessionHelloedAndReady server: PptDocCamCaptureDialogServer");
    const QString closed = QStringLiteral("MacExcelBridge::sessionClosed server: PptDocCamCaptureDialogServer");
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    QTRY_COMPARE_WITH_TIMEOUT(suite.countLogLines(4, ready), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(
        suite.countLogLines(4, QStringLiteral("MacExcelBridge::sessionHelloedAndReady server: TivraSuiteExcelAddinServer")),
        1, 20000);

    suite.killServers(QStringLiteral("PptDocCamCaptureDialog"));
    QTRY_COMPARE_WITH_TIMEOUT(suite.countLogLines(2, closed), 1, 20000);
    // The add-in launches it again and gets its session back.
    QTRY_COMPARE_WITH_TIMEOUT(suite.countLogLines(4, ready), 2, 20000);
    QCOMPARE(host.call(QStringLiteral("capture")), 0);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    host.finish();

    QVERIFY2(suite.countLogLines(2, closed) == 1,
             qPrintable(suite.logLines().filter(QStringLiteral("Server")).join(QLatin1Char('\n'))));
    QCOMPARE(suite.countLogLines(2, QStringLiteral("MacExcelBridge::sessionClosed server: TivraSuiteExcelAddinServer")), 0);
    QCOMPARE(suite.countLogLines(6, QStringLiteral("MacExcelBridge::execDocCamCapture captured")), 1);
    QCOMPARE(int(suite.workbookPictures().size()), 1);
}

// The data manager's paste request reaches the loaded add-in through the
// connection its interface object makes at open, which stands on the meta
// tables the add-in library carries for the suite's data manager.
void tst_session::screenCapturesTheSuiteAnnouncesArePasted_data()
{
    QTest::addColumn<QByteArray>("announcedFor");
    QTest::addColumn<int>("pasted");
    QTest::newRow("a capture announced for EXCEL is pasted") << QByteArray("EXCEL") << 1;
    QTest::newRow("a capture announced for another office is not") << QByteArray("PPT") << 0;
}

void tst_session::screenCapturesTheSuiteAnnouncesArePasted()
{
    QFETCH(QByteArray, announcedFor);
    QFETCH(int, pasted);
    StandinSuite suite;
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    suite.setControl(QStringLiteral("paste-event"), announcedFor);
    // The data manager takes the control within a tenth of a second.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(suite.stateDir() + QStringLiteral("/control/paste-event")), 20000);
    if (pasted)
        QTRY_COMPARE_WITH_TIMEOUT(int(suite.workbookPictures().size()), pasted, 20000);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    host.finish();
    QCOMPARE(int(suite.workbookPictures().size()), pasted);
    QCOMPARE(suite.countLogLines(7, QStringLiteral("MacExcelBridge::imageInsertRequest")), pasted);
}

static const QString kInsertRequest = QStringLiteral("MacExcelBridge::imageInsertRequest");
static const QString kPasteDropped =
    QStringLiteral("MacExcelBridge::imageInsertRequest dropped - the add-in was closed before the paste ran");

// Sends the command that starts a capture, and hands a screen capture over
// while the host's main thread waits in it for the capture dialog.
static void handOverDuringCapture(StandinSuite &suite, HostProcess &host, const QString &command)
{
    suite.setControl(QStringLiteral("capture-delay-ms"), "4000");
    host.send(command);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(suite.stateDir() + QStringLiteral("/capture-requests.log")), 20000);
    suite.setControl(QStringLiteral("paste-event"), "EXCEL");
    QTRY_COMPARE_WITH_TIMEOUT(suite.countLogLines(7, kInsertRequest), 1, 20000);
}

static QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

static int lineIndex(const QStringList &lines, int level, const QString &message, int occurrence = 1)
{
    for (int i = 0; i < lines.size(); ++i)
        if (StandinSuite::isLine(lines.at(i), level, message) && --occurrence == 0)
            return i;
    return -1;
}

// The suite's hand-over as it makes it: capture.ini renamed to the
// instance's trigger name. True once the instance has renamed it back.
static bool handOverThroughTrigger(StandinSuite &suite)
{
    const QString folder = suite.stateDir() + QStringLiteral("/suite/ScreenCapture/");
    const QString ini = folder + QStringLiteral("capture.ini");
    QString id;
    for (const QByteArray &record : readAll(ini).split(';')) {
        const QList<QByteArray> fields = record.split(',');
        if (fields.value(1) == "EXCEL")
            id = QString::fromUtf8(fields.value(0));
    }
    if (id.isEmpty() || !QFile::rename(ini, folder + id + QStringLiteral("EXCEL.ini")))
        return false;
    return QTest::qWaitFor([&] { return QFile::exists(ini); }, 20000);
}

static QStringList captureRequests(const StandinSuite &suite)
{
    return QString::fromUtf8(readAll(suite.stateDir() + QStringLiteral("/dm-capture-requests.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

static QList<QByteArray> workbookPictures(const StandinSuite &suite)
{
    QList<QByteArray> pictures;
    for (const QString &name : suite.workbookPictures())
        pictures << readAll(suite.stateDir() + QStringLiteral("/excel/workbook/") + name);
    return pictures;
}

// Hand-overs while the capture dialog is open: the trigger goes back to
// capture.ini at once, but the suite is asked for the screen capture only
// once the camera capture is over, and for each next one only once the one
// before it is pasted. So each paste takes its own picture, none twice,
// while the library reads none of the clipboard's data and makes its
// pasteboard calls on the main thread alone (the stand-in ends the host
// otherwise).
void tst_session::handOversDuringACapturePasteTheirOwnPictures_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("handOvers");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("one during a capture that captures: both pictures")
        << QByteArray("1") << 1 << QStringLiteral("MacExcelBridge::execDocCamCapture captured");
    QTest::newRow("three during a cancelled capture: each its own")
        << QByteArray("0") << 3 << QStringLiteral("MacExcelBridge::execDocCamCapture cancelled");
}

void tst_session::handOversDuringACapturePasteTheirOwnPictures()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, handOvers);
    QFETCH(QString, outcome);
    const bool captured = answer == "1";

    StandinSuite suite;
    QVERIFY(suite.isValid());
    suite.setControl(QStringLiteral("capture-answer"), answer);
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    suite.setControl(QStringLiteral("capture-delay-ms"), "4000");
    host.send(QStringLiteral("capture"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(suite.stateDir() + QStringLiteral("/capture-requests.log")), 20000);
    for (int i = 0; i < handOvers; ++i)
        QVERIFY(handOverThroughTrigger(suite));
    // Renamed back, none asked for while the dialog is open.
    QCOMPARE(captureRequests(suite), QStringList());
    QCOMPARE(suite.countLogLines(6, outcome), 0);
    QCOMPARE(host.result(), 0);
    const int pictures = handOvers + (captured ? 1 : 0);
    QTRY_COMPARE_WITH_TIMEOUT(int(suite.workbookPictures().size()), pictures, 30000);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    const QString echoed = host.finish();

    QCOMPARE(host.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.process.exitCode(), 0);
    QVERIFY2(!echoed.contains(QStringLiteral("off the main thread")), qPrintable(echoed));
    QCOMPARE(captureRequests(suite).size(), handOvers);
    const QList<QByteArray> pasted = workbookPictures(suite);
    QCOMPARE(int(pasted.size()), pictures);
    for (int i = 0; i < pasted.size(); ++i)
        for (int j = i + 1; j < pasted.size(); ++j)
            QVERIFY2(pasted.at(i) != pasted.at(j),
                     qPrintable(QStringLiteral("pictures %1 and %2").arg(i + 1).arg(j + 1)));
    // The last one pasted is the suite's last screen capture, still on the
    // clipboard: the library wrote nothing back.
    QCOMPARE(pasted.last(), readAll(suite.stateDir() + QStringLiteral("/clipboard.png")));
    // Every announcement came after the capture's outcome.
    const QStringList lines = suite.logLines();
    QVERIFY(lineIndex(lines, 6, outcome) < lineIndex(lines, 7, kInsertRequest));
    QCOMPARE(suite.countLogLines(7, kInsertRequest), handOvers);
    QCOMPARE(logCount(echoed, 2, kPasteDropped), 0);
}

// A modal panel runs the main queue, but a paste there would go into the
// panel: the hand-over's paste waits until the loop is back in its default
// mode.
void tst_session::handOverDuringAModalPanelWaitsForIt()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    host.send(QStringLiteral("modal 8000"));
    suite.setControl(QStringLiteral("paste-event"), "EXCEL");
    QTRY_COMPARE_WITH_TIMEOUT(suite.countLogLines(7, kInsertRequest), 1, 20000);
    // Time enough for a paste the panel let through.
    QTest::qWait(1000);
    QVERIFY(suite.workbookPictures().isEmpty());
    QVERIFY(host.result() >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(int(suite.workbookPictures().size()), 1, 20000);
    QCOMPARE(host.call(QStringLiteral("close")), 0);
    host.finish();
}

// A macro that captures and closes in one go leaves the hand-over's paste
// queued behind the close: the close does not wait for it, and the main
// loop, getting to it later, finds the session that asked for it gone.
void tst_session::closeWithAPasteQueued_data()
{
    QTest::addColumn<QString>("macro");
    QTest::addColumn<int>("results");
    QTest::newRow("closed") << QStringLiteral("repeat 1 capture; close") << 2;
    QTest::newRow("closed and opened again") << QStringLiteral("repeat 1 capture; close; open") << 3;
}

void tst_session::closeWithAPasteQueued()
{
    QFETCH(QString, macro);
    QFETCH(int, results);

    StandinSuite suite;
    QVERIFY(suite.isValid());
    HostProcess host(suite);
    QCOMPARE(host.call(QStringLiteral("open")), 0);
    handOverDuringCapture(suite, host, macro);
    for (int i = 0; i < results; ++i)
        QCOMPARE(host.result(), 0);
    if (results == 3)
        QCOMPARE(host.call(QStringLiteral("close")), 0);
    const QString echoed = host.finish();

    QCOMPARE(host.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.process.exitCode(), 0);
    QVERIFY2(!echoed.contains(QStringLiteral("off the main thread")), qPrintable(echoed));
    QCOMPARE(logCount(echoed, 2, kPasteDropped), 1);
    // Only the capture's own picture.
    QCOMPARE(int(suite.workbookPictures().size()), 1);
}

void tst_session::logFileIsNamedByDateAndSerial()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    QCOMPARE(suite.runHost({QStringLiteral("open"), QStringLiteral("close")}).count(QStringLiteral(" = 0")), 2);
    const QStringList files = QDir(suite.logFolder()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QString expected = QStringLiteral("ExcelSupport-%1-001.log")
                                 .arg(QDate::currentDate().toString(QStringLiteral("yyMMdd")));
    QCOMPARE(files.first(), expected);
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), 1);
}

QTEST_GUILESS_MAIN(tst_session)
#include "tst_session.moc"
