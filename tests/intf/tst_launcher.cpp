// Starting the suite's applications by id, against a stand-in suite laid out
// in a temporary folder: the started stand-in application notes how it was
// started in launched.log.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "LogSystem.h"
#include "RecordingLogger.h"
#include "StandinRoot.h"
#include "addin/EntryPoints.h"
#include "intf/Launcher.h"

namespace {
const QString kModule = QStringLiteral("tivraSuite/excelIntf");
const QString kAppsFolder = QStringLiteral("/Library/Application Support/Kelno/apps/");
const QString kSuiteApps = QStringLiteral("/Applications/Zovor Ozovo/");
const QByteArray kUpdaterLine =
    "/Applications/Zovor\\ Ozovo/Check\\ for\\ updates.app/Contents/MacOS/Check\\ for\\ updates PPT";
// Executable for everyone, writable by its owner only: a script we run must
// not be open to other users' changes.
const QFileDevice::Permissions kScriptMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
    | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

QString executable(const QString &folder, const QString &name)
{
    return folder + name + QStringLiteral(".app/Contents/MacOS/") + name;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

RecordingLogger::Entry entry(int level, const QString &message)
{
    return RecordingLogger::Entry{level, kModule, message};
}

// The second line of a failed start, "At <file>, <function>, line <n>",
// names where the failure was reported: the file by its name alone, and at
// its line n of the product's sources, a report of a failed start. An empty
// `function` takes any.
void verifyReportPlace(const QString &message, const QString &function)
{
    static const QRegularExpression form(QStringLiteral("^At ([^/,]+\\.(?:cpp|mm)), (.+), line ([0-9]+)$"));
    const QRegularExpressionMatch m = form.match(message);
    QVERIFY2(m.hasMatch(), qPrintable(message));
    if (!function.isEmpty())
        QCOMPARE(m.captured(2), function);
    const int line = m.captured(3).toInt();
    QVERIFY2(line > 0, qPrintable(message));

    QStringList sources;
    for (const char *folder : {"addin", "intf", "mac", "log"}) {
        const QString path = QStringLiteral(TIVRA_SOURCE_DIR "/") + QLatin1String(folder) + QLatin1Char('/') + m.captured(1);
        if (QFileInfo::exists(path))
            sources << path;
    }
    QVERIFY2(sources.size() == 1, qPrintable(QStringLiteral("no one source file named: ") + message));
    const QList<QByteArray> lines = readAll(sources.first()).split('\n');
    QVERIFY2(line <= lines.size(), qPrintable(message));
    QVERIFY2(lines.at(line - 1).contains("logLaunchFailure"), lines.at(line - 1).constData());
}
} // namespace

class TestLauncher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void closedAddinAnswersEveryIdWithOnlyTheWarning_data();
    void closedAddinAnswersEveryIdWithOnlyTheWarning();
    void invalidIdsAreRefused_data();
    void invalidIdsAreRefused();
    void startsTheApplicationOfTheId_data();
    void startsTheApplicationOfTheId();
    void updaterScriptIsWrittenAndStarted();
    void binPathForServer_data();
    void binPathForServer();
    void failedStartIsLoggedAndStillAnswersZero_data();
    void failedStartIsLoggedAndStillAnswersZero();
    void updaterScriptLine_data();
    void updaterScriptLine();
    void oddTemporaryFolderWritesOnlyItsScript_data();
    void oddTemporaryFolderWritesOnlyItsScript();
    void whatStandsAtTheScriptsNameIsReplacedNotFollowed_data();
    void whatStandsAtTheScriptsNameIsReplacedNotFollowed();
    void unusableTemporaryFolderRefusesTheUpdater_data();
    void unusableTemporaryFolderRefusesTheUpdater();

private:
    void layOutSuite();
    QString rooted(const QString &literal) const { return root() + literal; }
    QString root() const { return base.path() + QStringLiteral("/root"); }
    QString tmp() const { return base.path() + QStringLiteral("/tmp"); }
    QString launchedLog() const { return root() + QStringLiteral("/standin/launched.log"); }
    QString osalJournal() const { return root() + QStringLiteral("/standin/osal-launches.log"); }
    QStringList launched() const
    {
        return QString::fromUtf8(readAll(launchedLog())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir base;
    QString initialCwd;
    RecordingLogger recorder;
};

void TestLauncher::initTestCase()
{
    QVERIFY(base.isValid());
    qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root()));
    qputenv("HOME", QFile::encodeName(base.path() + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base.path() + QStringLiteral("/home/.config")));
    qunsetenv("KELNO_STANDIN_LOG_LEVEL");
    initialCwd = QDir::currentPath();
}

void TestLauncher::init()
{
    QDir(root()).removeRecursively();
    QDir(tmp()).removeRecursively();
    layOutSuite();
    QVERIFY(QDir().mkpath(tmp()));
    qputenv("TMPDIR", QFile::encodeName(tmp()));

    LogSystem *sys = LogSystem::getSysLogSystem();
    sys->setLogger(&recorder);
    sys->setLogLevel(LogSystem::LogLevel(7));
    sys->startLog();
    recorder.takeLines();
}

void TestLauncher::cleanup()
{
    LogSystem::getSysLogSystem()->setLogger(nullptr);
    QDir::setCurrent(initialCwd);
}

void TestLauncher::layOutSuite()
{
    const QList<QPair<QString, QString>> programs{
        {kAppsFolder, QStringLiteral("Capture")},
        {kAppsFolder, QStringLiteral("KelnoVisionCaptureWidget")},
        {kAppsFolder, QStringLiteral("TivraSetting")},
        {kAppsFolder, QStringLiteral("TivraExcelAddin")},
        {kSuiteApps, QStringLiteral("Device Manager")},
        {kSuiteApps, QStringLiteral("Check for updates")},
    };
    for (const auto &p : programs) {
        const QString path = rooted(executable(p.first, p.second));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(QFile::link(QStringLiteral(STANDIN_APP), path));
    }
}

void TestLauncher::closedAddinAnswersEveryIdWithOnlyTheWarning_data()
{
    QTest::addColumn<int>("appId");
    QTest::newRow("capture") << 1;
    QTest::newRow("updater") << 5;
    QTest::newRow("device manager") << 9;
    QTest::newRow("excel add-in application") << 10;
    QTest::newRow("an invalid id") << 4;
    QTest::newRow("a negative id") << -1;
}

void TestLauncher::closedAddinAnswersEveryIdWithOnlyTheWarning()
{
    QFETCH(int, appId);
    // The entry point itself, in a process that never opened the add-in.
    QCOMPARE(::launchApplication(short(appId)), -1);
    QCOMPARE(recorder.takeEntries(), QList<RecordingLogger::Entry>{entry(2, "launchApplication - AddIn is not opened!")});
    QVERIFY(!QFileInfo::exists(osalJournal()));
    QVERIFY(QDir(tmp()).isEmpty());
}

void TestLauncher::invalidIdsAreRefused_data()
{
    QTest::addColumn<int>("appId");
    for (int id : {0, 4, 6, 7, 8, 11, -1, 32767, -32768})
        QTest::addRow("id %d is no application", id) << id;
}

void TestLauncher::invalidIdsAreRefused()
{
    QFETCH(int, appId);
    QCOMPARE(launcher::launchApplication(short(appId)), -1);
    QCOMPARE(recorder.takeEntries(),
             QList<RecordingLogger::Entry>{entry(2, QStringLiteral("launchApplication - Invalid app id %1!").arg(appId))});
    QVERIFY(!QFileInfo::exists(osalJournal()));
}

void TestLauncher::startsTheApplicationOfTheId_data()
{
    QTest::addColumn<int>("appId");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QString>("program");

    QTest::newRow("1 starts the capture application from the apps folder")
        << 1 << "launchApplication - capture" << executable(kAppsFolder, QStringLiteral("Capture"));
    QTest::newRow("2 starts the capture widget from the apps folder")
        << 2 << "launchApplication - kelnoCaptureWidget"
        << executable(kAppsFolder, QStringLiteral("KelnoVisionCaptureWidget"));
    QTest::newRow("3 starts the settings from the apps folder")
        << 3 << "launchApplication - setting" << executable(kAppsFolder, QStringLiteral("TivraSetting"));
    QTest::newRow("9 starts the device manager from the suite folder, space unescaped")
        << 9 << "launchApplication - device setting"
        << "/Applications/Zovor Ozovo/Device Manager.app/Contents/MacOS/Device Manager";
    QTest::newRow("10 starts the excel add-in application from the apps folder")
        << 10 << "launchApplication - excel addin" << executable(kAppsFolder, QStringLiteral("TivraExcelAddin"));
}

void TestLauncher::startsTheApplicationOfTheId()
{
    QFETCH(int, appId);
    QFETCH(QString, progress);
    QFETCH(QString, program);

    QCOMPARE(launcher::launchApplication(short(appId)), 0);
    QCOMPARE(recorder.takeEntries(), QList<RecordingLogger::Entry>{entry(7, progress)});
    // Its path alone: no argument reaches it.
    QTRY_COMPARE(launched(), QStringList{rooted(program)});
    QVERIFY(QDir(tmp()).isEmpty());
}

void TestLauncher::updaterScriptIsWrittenAndStarted()
{
    QCOMPARE(launcher::launchApplication(5), 0);
    QCOMPARE(recorder.takeEntries(), QList<RecordingLogger::Entry>{entry(7, "launchApplication - updater")});

    const QString script = tmp() + QStringLiteral("/updaterLauncherPpt.sh");
    QCOMPARE(readAll(script), kUpdaterLine + '\n');
    QCOMPARE(QFile::permissions(script), kScriptMode);
    QCOMPARE(QDir(tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("updaterLauncherPpt.sh")});
    QCOMPARE(readAll(osalJournal()), QFile::encodeName(script) + "\t0\n");
    // The script's one line starts the updater with its one argument.
    QTRY_COMPARE(launched(),
                 QStringList{rooted(executable(kSuiteApps, QStringLiteral("Check for updates"))) + "\tPPT"});
}

void TestLauncher::binPathForServer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QByteArray>("stealthScript");

    QTest::newRow("the updater's shell-escaped name writes the stealth script and returns it")
        << "Check\\ for\\ updates" << "<tmp>/updaterLauncherPptInStealth.sh" << kUpdaterLine + " inStealth\n";
    QTest::newRow("the updater's name without backslashes is an apps-folder application")
        << "Check for updates" << executable(kAppsFolder, QStringLiteral("Check for updates")) << QByteArray();
    QTest::newRow("the device manager lies in the suite folder with its space as it is")
        << "Device Manager" << "/Applications/Zovor Ozovo/Device Manager.app/Contents/MacOS/Device Manager"
        << QByteArray();
    QTest::newRow("the device manager in lower case is an apps-folder application")
        << "device manager" << executable(kAppsFolder, QStringLiteral("device manager")) << QByteArray();
    QTest::newRow("a name the suite does not have still gets its apps-folder path")
        << "NoSuchApp" << executable(kAppsFolder, QStringLiteral("NoSuchApp")) << QByteArray();
}

void TestLauncher::binPathForServer()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QFETCH(QByteArray, stealthScript);
    expected.replace(QStringLiteral("<tmp>"), tmp());

    QCOMPARE(_binPathForServer(name), expected);
    if (stealthScript.isEmpty()) {
        QVERIFY(QDir(tmp()).isEmpty());
    } else {
        QCOMPARE(readAll(expected), stealthScript);
        QCOMPARE(QFile::permissions(expected), kScriptMode);
    }
    // Nothing is started here, whatever the name.
    QVERIFY(!QFileInfo::exists(osalJournal()));
    QVERIFY(recorder.takeLines().isEmpty());
}

void TestLauncher::failedStartIsLoggedAndStillAnswersZero_data()
{
    QTest::addColumn<bool>("presentButNotExecutable");
    QTest::newRow("the program is missing") << false;
    QTest::newRow("the program is a file without execute permission") << true;
}

void TestLauncher::failedStartIsLoggedAndStillAnswersZero()
{
    QFETCH(bool, presentButNotExecutable);

    const QString literal = executable(kAppsFolder, QStringLiteral("TivraSetting"));
    QVERIFY(QFile::remove(rooted(literal)));
    if (presentButNotExecutable) {
        QFile f(rooted(literal));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("echo never\n");
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    QCOMPARE(launcher::launchApplication(3), 0);
    const QList<RecordingLogger::Entry> entries = recorder.takeEntries();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.at(0), entry(7, "launchApplication - setting"));
    QCOMPARE(entries.at(1), entry(2, QStringLiteral("Launch program failed. Path: ") + literal));
    QCOMPARE(entries.at(2).level, 2);
    verifyReportPlace(entries.at(2).message, QStringLiteral("void launchProgram(QString, QStringList)"));
    QVERIFY(launched().isEmpty());
}

void TestLauncher::updaterScriptLine_data()
{
    QTest::addColumn<int>("updater");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("the updater script starts the updater with PPT")
        << int(launcher::Updater::Visible) << kUpdaterLine + '\n';
    QTest::newRow("the stealth script adds inStealth")
        << int(launcher::Updater::Stealth) << kUpdaterLine + " inStealth\n";
}

void TestLauncher::updaterScriptLine()
{
    QFETCH(int, updater);
    QFETCH(QByteArray, line);
    QCOMPARE(launcher::updaterScriptLine(launcher::Updater(updater)), line);
}

void TestLauncher::oddTemporaryFolderWritesOnlyItsScript_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::newRow("a folder name with spaces") << "my temp files";
    QTest::newRow("a folder name with a single quote") << "it's; touch pwned";
    QTest::newRow("a folder name with a command substitution") << "$(touch pwned)";
    QTest::newRow("a folder name with backquotes") << "`touch pwned`";
    QTest::newRow("a folder name with a command separator") << "x; touch pwned; y";
    QTest::newRow("a folder name with a line break") << "a\ntouch pwned\nb";
    QTest::newRow("a folder name with double quotes and a backslash") << "\"q\\\" ; touch pwned";
    QTest::newRow("a folder name with a redirection") << "t > pwned";
    QTest::newRow("a folder name beyond ASCII") << "Temporär ⏳";
}

void TestLauncher::oddTemporaryFolderWritesOnlyItsScript()
{
    QFETCH(QString, folderName);

    const QString odd = tmp() + QLatin1Char('/') + folderName;
    QVERIFY(QDir().mkpath(odd));
    qputenv("TMPDIR", QFile::encodeName(odd));
    // Anything a shell ran by mistake would leave its file here.
    const QString canary = base.path() + QStringLiteral("/cwd");
    QVERIFY(QDir().mkpath(canary));
    QVERIFY(QDir::setCurrent(canary));

    QCOMPARE(launcher::launchApplication(5), 0);

    const QString script = odd + QStringLiteral("/updaterLauncherPpt.sh");
    QCOMPARE(readAll(script), kUpdaterLine + '\n');
    QCOMPARE(QFile::permissions(script), kScriptMode);
    QCOMPARE(QDir(odd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("updaterLauncherPpt.sh")});
    QCOMPARE(QDir(tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 1);
    QTRY_COMPARE(launched(),
                 QStringList{rooted(executable(kSuiteApps, QStringLiteral("Check for updates"))) + "\tPPT"});
    QVERIFY(QDir(canary).isEmpty());
    QDir(canary).removeRecursively();
}

// Another program, or another user in a shared temporary folder, may have
// put something at the script's name: it is replaced by a new file of ours,
// never written through, never waited on.
void TestLauncher::whatStandsAtTheScriptsNameIsReplacedNotFollowed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link to another file leaves that file as it was") << "link";
    QTest::newRow("a dangling link creates nothing where it points") << "dangling";
    QTest::newRow("a FIFO does not block the launch") << "fifo";
    QTest::newRow("an old script of ours is replaced") << "file";
}

void TestLauncher::whatStandsAtTheScriptsNameIsReplacedNotFollowed()
{
    QFETCH(QString, kind);
    const QString script = tmp() + QStringLiteral("/updaterLauncherPpt.sh");
    const QString elsewhere = base.path() + QStringLiteral("/elsewhere");
    QDir(elsewhere).removeRecursively();
    QVERIFY(QDir().mkpath(elsewhere));
    const QString victim = elsewhere + QStringLiteral("/victim.txt");
    const QByteArray victimBytes("somebody else's file\n");
    if (kind == QLatin1String("link") || kind == QLatin1String("dangling")) {
        if (kind == QLatin1String("link")) {
            QFile f(victim);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(victimBytes);
            f.close();
            QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        QVERIFY(QFile::link(victim, script));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(script).constData(), 0600), 0);
    } else {
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("echo stale\n");
    }

    QElapsedTimer took;
    took.start();
    QCOMPARE(launcher::launchApplication(5), 0);
    QVERIFY2(took.elapsed() < 30000, "the launch waited on what stood at the script's name");

    const QFileInfo written(script);
    QVERIFY(written.isFile() && !written.isSymLink());
    QCOMPARE(readAll(script), kUpdaterLine + '\n');
    QCOMPARE(QFile::permissions(script), kScriptMode);
    if (kind == QLatin1String("link")) {
        QCOMPARE(readAll(victim), victimBytes);
        QCOMPARE(QFile::permissions(victim), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                     | QFileDevice::WriteUser);
    }
    if (kind == QLatin1String("dangling"))
        QVERIFY(!QFileInfo::exists(victim));
    QCOMPARE(QDir(tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("updaterLauncherPpt.sh")});
    QTRY_COMPARE(launched(),
                 QStringList{rooted(executable(kSuiteApps, QStringLiteral("Check for updates"))) + "\tPPT"});
}

// Without a temporary folder the script would land elsewhere (the root
// folder for an empty name): the launch is refused with the failure lines
// and nothing is written or started.
void TestLauncher::unusableTemporaryFolderRefusesTheUpdater_data()
{
    QTest::addColumn<QString>("tmpdir");
    QTest::addColumn<QString>("expectedScript");
    // Qt then reports an empty temporary folder.
    QTest::newRow("TMPDIR names no folder") << "<base>/no-such-folder" << "/updaterLauncherPpt.sh";
    // Qt reports it as it stands; it is no folder to write into.
    QTest::newRow("TMPDIR names a file") << "<base>/a-file" << "<base>/a-file/updaterLauncherPpt.sh";
}

void TestLauncher::unusableTemporaryFolderRefusesTheUpdater()
{
    QFETCH(QString, tmpdir);
    QFETCH(QString, expectedScript);
    tmpdir.replace(QStringLiteral("<base>"), base.path());
    expectedScript.replace(QStringLiteral("<base>"), base.path());
    {
        QFile file(base.path() + QStringLiteral("/a-file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    qputenv("TMPDIR", QFile::encodeName(tmpdir));
    const QStringList before = QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    QCOMPARE(launcher::launchApplication(5), 0);

    const QList<RecordingLogger::Entry> entries = recorder.takeEntries();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.at(0), entry(7, "launchApplication - updater"));
    QCOMPARE(entries.at(1), entry(2, QStringLiteral("Launch program failed. Path: ") + expectedScript));
    QCOMPARE(entries.at(2).level, 2);
    // Reported where the script was found unwritten: nothing reached
    // launchProgram.
    verifyReportPlace(entries.at(2).message, QString());
    QVERIFY2(!entries.at(2).message.contains(QStringLiteral("launchProgram")), qPrintable(entries.at(2).message));
    QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    QVERIFY(!QFileInfo::exists(osalJournal()));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/updaterLauncherPpt.sh")));
    // The stealth script is not written either, and no path is given out.
    QCOMPARE(_binPathForServer(QStringLiteral("Check\\ for\\ updates")), QString());
}

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
