// One host process opening and closing the add-in many times while the
// suite hands over screen captures, changes the language and loses its
// capture server now and then: at the end the process holds what it held
// after its first cycle, and the shared files hold only what others put
// there.
#include <QDir>
#include <QFile>
#include <QTest>

#include "HostProcess.h"
#include "SoakSupport.h"
#include "StandinSuite.h"

using namespace soak;

class tst_soak : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cyclesLeaveNothingBehind();
};

namespace {

const QString kCaptureReady =
    QStringLiteral("MacExcelBridge::sessionHelloedAndReady server: PptDocCamCaptureDialogServer");
const QString kCaptureClosed = QStringLiteral("MacExcelBridge::sessionClosed server: PptDocCamCaptureDialogServer");
const QString kCaptured = QStringLiteral("MacExcelBridge::execDocCamCapture captured");
// Another suite application's registration, there before us and after us.
const QByteArray kThirdParty = QByteArrayLiteral("{0f0f0f0f-1111-2222-3333-444455556666},PPT;");

// What happens in which cycle: each thing every 50 cycles, at its own
// offset, so every kind of event meets a few hundred plain cycles between.
enum Offset { Capture = 10, Trigger = 20, ServerKill = 30, LanguageFile = 35, LanguageEvent = 40, Launch = 45 };
constexpr int kPeriod = 50;

int cycles()
{
    const int fromEnv = qEnvironmentVariableIntValue("TIVRA_SOAK_CYCLES");
    return fromEnv > 0 ? fromEnv : TIVRA_SOAK_CYCLES;
}

} // namespace

void tst_soak::cyclesLeaveNothingBehind()
{
    StandinSuite suite;
    QVERIFY(suite.isValid());
    const QString state = suite.stateDir();
    const QString langFolder = state + QStringLiteral("/suite");
    const QString captureFolder = langFolder + QStringLiteral("/ScreenCapture");
    const QString captureIni = captureFolder + QStringLiteral("/capture.ini");
    QVERIFY(QDir().mkpath(captureFolder));
    QVERIFY(writeBytes(captureIni, kThirdParty));
    suite.setControl(QStringLiteral("language"), "de_DE");
    // Plain cycles capture too: cancelled, so only the planned captures paste.
    suite.setControl(QStringLiteral("capture-answer"), "0");

    HostProcess host(suite);
    Echo echo(host);
    const int total = cycles();
    int captures = 0, triggers = 0, launches = 0, languages = 0;
    QByteArray lastLanguage;
    Stats first;

    for (int i = 0; i < total; ++i) {
        const int phase = i % kPeriod;
        const int readyBefore = echo.count(4, kCaptureReady);
        int result = host.call(QStringLiteral("open"));
        QVERIFY2(result == 0, qPrintable(QStringLiteral("cycle %1: open = %2\n").arg(i).arg(result) + echo.tail()));

        if (phase == Capture) {
            suite.setControl(QStringLiteral("capture-answer"), "1");
            QTRY_VERIFY_WITH_TIMEOUT(echo.count(4, kCaptureReady) > readyBefore, 20000);
            QCOMPARE(host.call(QStringLiteral("capture")), 0);
            suite.setControl(QStringLiteral("capture-answer"), "0");
            ++captures;
            QCOMPARE(echo.count(6, kCaptured), captures);
        } else {
            // Usually before the session is ready: answered at once.
            QCOMPARE(host.call(QStringLiteral("capture")), 0);
        }

        if (phase == Trigger) {
            // The suite asks for a screen capture by renaming capture.ini
            // after our record; we ask the data manager, rename it back, and
            // paste what the data manager announces.
            const QString id = ourInstanceId(readBytes(captureIni), kThirdParty);
            QVERIFY2(!id.isEmpty(), readBytes(captureIni).constData());
            const QString trigger = captureFolder + QLatin1Char('/') + id + QStringLiteral("EXCEL.ini");
            QVERIFY(QFile::rename(captureIni, trigger));
            ++triggers;
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(captureIni), 10000);
            QVERIFY(!QFile::exists(trigger));
            QTRY_COMPARE_WITH_TIMEOUT(int(suite.workbookPictures().size()), captures + triggers, 10000);
        }

        if (phase == ServerKill) {
            QTRY_VERIFY_WITH_TIMEOUT(echo.count(4, kCaptureReady) > readyBefore, 20000);
            const int closedBefore = echo.count(2, kCaptureClosed);
            const int readyBeforeKill = echo.count(4, kCaptureReady);
            suite.killServers(QStringLiteral("PptDocCamCaptureDialog"));
            QTRY_VERIFY_WITH_TIMEOUT(echo.count(2, kCaptureClosed) > closedBefore, 20000);
            // Launched again and connected within the same session.
            QTRY_VERIFY_WITH_TIMEOUT(echo.count(4, kCaptureReady) > readyBeforeKill, 20000);
        }

        if (phase == LanguageFile) {
            // The suite has taken the last change; a new one arrives.
            QFile::remove(langFolder + QStringLiteral("/lang_excel.ini"));
            lastLanguage = "xx_" + QByteArray::number(++languages);
            QVERIFY(placeFile(langFolder + QStringLiteral("/langChanged_excel.ini"), lastLanguage));
            // Taken to the check's own name first, then to lang_excel.ini.
            QTRY_COMPARE_WITH_TIMEOUT(readBytes(langFolder + QStringLiteral("/lang_excel.ini")), lastLanguage, 10000);
            QVERIFY(!QFile::exists(langFolder + QStringLiteral("/langChanged_excel.ini")));
        }

        if (phase == LanguageEvent) {
            const QString control = state + QStringLiteral("/control/language-event");
            QVERIFY(placeFile(control, "fr_FR"));
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(control), 10000);
        }

        if (phase == Launch) {
            QCOMPARE(host.call(QStringLiteral("launch 1")), 0);
            ++launches;
        }

        if (i == 0) {
            QCOMPARE(readBytes(langFolder + QStringLiteral("/lang_ppt.ini")), QByteArray("de_DE"));
            QVERIFY(!ourInstanceId(readBytes(captureIni), kThirdParty).isEmpty());
        }

        result = host.call(QStringLiteral("close"));
        QVERIFY2(result == 0, qPrintable(QStringLiteral("cycle %1: close = %2\n").arg(i).arg(result) + echo.tail()));
        if (i == 0)
            first = hostStats(host);
        QVERIFY2(!QFile::exists(langFolder + QStringLiteral("/lang_ppt.ini")), qPrintable(QString::number(i)));
    }

    const Stats last = hostStats(host);
    QVERIFY2(first.threads > 0, qPrintable(host.output.right(2000)));
    QVERIFY2(last == first, qPrintable(toString(first) + QStringLiteral(" -> ") + toString(last)));
    // Every launched application has been collected.
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(state + QStringLiteral("/launched.log")), launches, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(zombieChildren(host.process.processId()).isEmpty(), 10000);
    QVERIFY(zombieChildren(QCoreApplication::applicationPid()).isEmpty());

    // Only the third party's record is left; no trigger, no stray file.
    QCOMPARE(readBytes(captureIni), kThirdParty);
    QStringList captureFiles = QDir(captureFolder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    captureFiles.removeAll(QStringLiteral("capture.ini.lock"));
    QCOMPARE(captureFiles, QStringList{QStringLiteral("capture.ini")});
    QVERIFY(!QFile::exists(langFolder + QStringLiteral("/lang_ppt.ini")));
    QVERIFY(!QFile::exists(langFolder + QStringLiteral("/langChanged_ppt.ini")));
    QVERIFY(!QFile::exists(langFolder + QStringLiteral("/langChanged_excel.ini")));
    if (languages > 0)
        QCOMPARE(readBytes(langFolder + QStringLiteral("/lang_excel.ini")), lastLanguage);
    QVERIFY(QDir(suite.root() + QStringLiteral("/tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    // Nothing lost on the way: every picture, every request, every line.
    QCOMPARE(int(suite.workbookPictures().size()), captures + triggers);
    QCOMPARE(lineCount(state + QStringLiteral("/dm-capture-requests.log")), triggers);
    QCOMPARE(echo.count(6, kCaptured), captures);
    QCOMPARE(echo.count(4, QStringLiteral("excelAddInOpen()")), total);
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInOpen()")), total);
    QCOMPARE(suite.countLogLines(4, QStringLiteral("excelAddInClose()")), total);

    host.finish();
    // A sanitizer that found a leak or a race ends the host with an error.
    QCOMPARE(host.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_soak)
#include "tst_soak.moc"
