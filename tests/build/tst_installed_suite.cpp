// The product built against an installed suite: a prefix that holds only the
// suite's libraries (here the stand-ins' builds, copied there with nothing
// else of them) and, on a system without Cocoa, the library that plays it.
// The configure must take nothing from the stand-ins' sources, and the
// library it builds must open, capture and close through the host program,
// in the build tree and once installed, where it finds the suite through its
// run path alone.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "HostProcess.h"
#include "StandinSuite.h"

class tst_installed_suite : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void buildTakesNothingOfTheStandins();
    void installedLibraryLooksOnlyInTheSuitesFolder();
    void sessionOpensCapturesAndCloses_data();
    void sessionOpensCapturesAndCloses();

private:
    // Output is appended, not replaced, so a failure message shows every earlier step's output
    // too. The default timeout is fifteen minutes.
    bool run(const QString &program, const QStringList &args, int timeoutMs = 15 * 60 * 1000)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        const bool ok = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        log += QString::fromUtf8(p.readAll());
        return ok;
    }

    QTemporaryDir work;
    QString prefix;
    QString build;
    QString installed;
    QString log;
};

void tst_installed_suite::initTestCase()
{
    QVERIFY(work.isValid());
    prefix = work.path() + QStringLiteral("/suite-dylibs");
    build = work.path() + QStringLiteral("/build");
    installed = work.path() + QStringLiteral("/installed");
    QVERIFY(QDir().mkpath(prefix));
    // A '|'-separated list of exactly five paths. Only the files themselves are copied into the
    // prefix.
    const QStringList libraries = QStringLiteral(SUITE_LIBRARIES).split(QLatin1Char('|'));
    QCOMPARE(libraries.size(), 5);
    for (const QString &lib : libraries)
        QVERIFY2(QFile::copy(lib, prefix + QLatin1Char('/') + QFileInfo(lib).fileName()), qPrintable(lib));

    // Configure, build and install run in this order: the two targets are built, then installed
    // under installed. All later tests rely on this.
    QVERIFY2(run(QStringLiteral(CMAKE_COMMAND),
                 {QStringLiteral("-S"), QStringLiteral(SOURCE_ROOT), QStringLiteral("-B"), build,
                  QStringLiteral("-G"), QStringLiteral("Ninja"), QStringLiteral("-DCMAKE_BUILD_TYPE=RelWithDebInfo"),
                  QStringLiteral("-DCMAKE_CXX_COMPILER=" CXX_COMPILER), QStringLiteral("-DTIVRA_SUITE=installed"),
                  QStringLiteral("-DTIVRA_SUITE_DIR=") + prefix}),
             qPrintable(log));
    QVERIFY2(run(QStringLiteral(CMAKE_COMMAND),
                 {QStringLiteral("--build"), build, QStringLiteral("-j"), QStringLiteral("2"), QStringLiteral("--target"),
                  QStringLiteral("TivraExcelIntf"), QStringLiteral("tivra_host")}),
             qPrintable(log));
    QVERIFY2(run(QStringLiteral(CMAKE_COMMAND), {QStringLiteral("--install"), build, QStringLiteral("--prefix"), installed}),
             qPrintable(log));
}

void tst_installed_suite::buildTakesNothingOfTheStandins()
{
    QVERIFY(!QDir(build + QStringLiteral("/standins")).exists());
    QFile commands(build + QStringLiteral("/compile_commands.json"));
    QVERIFY(commands.open(QIODevice::ReadOnly));
    const QByteArray all = commands.readAll();
    QVERIFY(all.contains("/addin/EntryPoints.cpp"));
    QVERIFY2(!all.contains(QByteArray(SOURCE_ROOT "/standins")), "a compile command names the stand-ins");

    // The library it made needs the suite's libraries from the prefix.
    QProcess readelf;
    // readelf -d lists the library's needed libraries and its run path entries.
    readelf.start(QStringLiteral("readelf"),
                  {QStringLiteral("-d"), build + QStringLiteral("/addin/libTivraExcelIntf.so.1.0.0")});
    QVERIFY(readelf.waitForFinished());
    const QString dynamic = QString::fromUtf8(readelf.readAll());
    for (const char *lib : {"libKelnoBase.so", "libKelnoService.so", "libTivraDataManager.so", "libKelnoMacSystem.so"})
        QVERIFY2(dynamic.contains(QLatin1String(lib)), lib);
    QVERIFY2(dynamic.contains(prefix), qPrintable(dynamic));
    QVERIFY2(!dynamic.contains(QStringLiteral(BINARY_ROOT "/standins")), qPrintable(dynamic));
}

void tst_installed_suite::installedLibraryLooksOnlyInTheSuitesFolder()
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"),
                  {QStringLiteral("-d"), installed + QStringLiteral("/lib/libTivraExcelIntf.so.1.0.0")});
    QVERIFY(readelf.waitForFinished());
    const QString dynamic = QString::fromUtf8(readelf.readAll());
    // The trailing "]\n" makes the prefix the only runpath entry. No old-style rpath entry may
    // appear either.
    QVERIFY2(dynamic.contains(QStringLiteral("Library runpath: [") + prefix + QStringLiteral("]\n")), qPrintable(dynamic));
    QVERIFY2(!dynamic.contains(QStringLiteral("Library rpath:")), qPrintable(dynamic));

    // The installed host loads the installed library unless told otherwise.
    QProcess host;
    // With --help, the host prints the library path it would load.
    host.start(installed + QStringLiteral("/bin/tivra_host"), {QStringLiteral("--help")});
    QVERIFY(host.waitForFinished());
    const QString help = QString::fromUtf8(host.readAllStandardOutput());
    // The expected path uses the install folder's canonical form, so a temporary folder reached
    // through a symlink still compares equal.
    QVERIFY2(help.contains(QStringLiteral("\nlibrary: ") + QDir(installed).canonicalPath() +
                           QStringLiteral("/bin/../lib/libTivraExcelIntf.so.1\n")),
             qPrintable(help));
}

void tst_installed_suite::sessionOpensCapturesAndCloses_data()
{
    QTest::addColumn<QString>("hostProgram");
    // Host paths are relative to work, which the test prepends.
    QTest::newRow("the library in the build tree") << QStringLiteral("/build/host/tivra_host");
    QTest::newRow("the installed library, the installed host's default") << QStringLiteral("/installed/bin/tivra_host");
}

void tst_installed_suite::sessionOpensCapturesAndCloses()
{
    QFETCH(QString, hostProgram);
    StandinSuite suite;
    QVERIFY(suite.isValid());
    QProcess host;
    // The host gets only this environment, not the test's own.
    host.setProcessEnvironment(suite.environment());
    // Three commands in one run, in this order: open, capture, close.
    host.start(work.path() + hostProgram,
               {QStringLiteral("-c"), QStringLiteral("open"), QStringLiteral("-c"), QStringLiteral("capture"),
                QStringLiteral("-c"), QStringLiteral("close")});
    QVERIFY(host.waitForFinished(120000));
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    // The exit code and each call's printed result must all be zero.
    QCOMPARE(host.exitCode(), 0);
    QVERIFY2(out.contains(QStringLiteral("excelAddInOpen() = 0")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("captureDocCam() = 0")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("excelAddInClose() = 0")), qPrintable(out));
    // Captured and pasted, so the whole way through the installed libraries.
    QCOMPARE(suite.countLogLines(6, QStringLiteral("MacExcelBridge::execDocCamCapture captured")), 1);
    // Exactly one picture in the workbook after one capture.
    QCOMPARE(int(suite.workbookPictures().size()), 1);
}

QTEST_GUILESS_MAIN(tst_installed_suite)
#include "tst_installed_suite.moc"
