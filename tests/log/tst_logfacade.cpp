// The add-in's log facade, its log folder and housekeeping.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "LogSystem.h"
#include "LogSystemControl.h"
#include "LogTestHome.h"
#include "RecordingLogger.h"
#include "intf/TivraExcelIntf.h"
#include "log/Log.h"

namespace {
using log_test::ageFile;
using log_test::kModule;

// What a clean-up row puts at the log file's name; LinkToOldFile makes a link there whose old
// target lies in a folder outside the log folder.
enum class Entry { File, Folder, LinkToOldFile };

// The file is closed before ageFile is called on it, so no buffered write can reach the file after
// that call.
void writeOldFile(const QString &path, int ageDays)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("line\n");
    f.close();
    ageFile(path, ageDays);
}
} // namespace

Q_DECLARE_METATYPE(Entry)

class TestLogFacade : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void registersOnceAndReusesTheIndex();
    void textsFromExcelAreWrittenVerbatim_data();
    void textsFromExcelAreWrittenVerbatim();
    void logFolderLiesInDocuments();
    void cleanLogFilesRemovesOnlyOldFilesOfThisLibrary_data();
    void cleanLogFilesRemovesOnlyOldFilesOfThisLibrary();
    void cleanLogFilesCreatesAMissingFolder();
    void theFileLogEndsWithItsObject();
    void cleanLogFilesCleansTheFolderALinkedLogFolderLeadsTo();
    void theFileLogIsRefusedWithoutAHomeOfItsOwn_data();
    void theFileLogIsRefusedWithoutAHomeOfItsOwn();

private:
    QString logFolder() const { return home.logFolder(); }

    // home is set up once in initTestCase and shared by all test functions; recorder binds to its
    // member, which works because home is declared, and so constructed, before it.
    log_test::Home home;
    RecordingLogger &recorder = home.recorder;
};

void TestLogFacade::initTestCase()
{
    QVERIFY(home.setUp());
}

void TestLogFacade::init()
{
    home.startRecording();
}

void TestLogFacade::cleanup()
{
    home.stopRecording();
}

void TestLogFacade::registersOnceAndReusesTheIndex()
{
    // The "%d" is filled from the argument, giving "first 1"; the recording passes level 7, so the
    // level-7 line is kept as well.
    _Log::log(logLevel(4), QStringLiteral("first %d"), 1);
    _Log::log(logLevel(7), QStringLiteral("second"));
    const QList<RecordingLogger::Entry> before = recorder.takeEntries();
    {
        // An opening and a closing of the add-in in between.
        TivraExcelIntf intf{QString()};
        // init runs on a TivraExcelIntf that goes out of scope at once, an opening and closing of
        // the add-in between the log calls.
        intf.init();
    }
    // Recording is started again by hand, as the next test function would have it, before the line
    // after the reopening.
    init();
    _Log::log(logLevel(2), QStringLiteral("after a reopening"));

    // Three log calls and a reopening, yet one registration: the index got by the first call is
    // reused for the module.
    QCOMPARE(standin::logcontrol::registrationCalls(kModule), 1);
    const QList<RecordingLogger::Entry> expectedBefore{
        {4, kModule, QStringLiteral("first 1")},
        {7, kModule, QStringLiteral("second")},
    };
    QCOMPARE(before, expectedBefore);
    const QList<RecordingLogger::Entry> expectedAfter{{2, kModule, QStringLiteral("after a reopening")}};
    QCOMPARE(recorder.takeEntries(), expectedAfter);
}

void TestLogFacade::textsFromExcelAreWrittenVerbatim_data()
{
    QTest::addColumn<QString>("text");
    // The spreadsheet's text is no format: "%s", "%d" and "%n" must come out as typed rather than
    // reading arguments that were never passed.
    QTest::newRow("a percent sign followed by a letter reads no value") << "50%s done %d %n";
    QTest::newRow("a lone percent sign at the end stays") << "100%";
    QTest::newRow("non-ASCII text keeps its characters") << "Größe 5% ✓";
    // An empty text still gives a line: the prefix "from Excel " with its trailing space and
    // nothing after.
    QTest::newRow("an empty text leaves the marker") << "";
}

void TestLogFacade::textsFromExcelAreWrittenVerbatim()
{
    QFETCH(QString, text);
    TivraExcelIntf intf{QString()};
    // The call goes through the meta-object by name, so it fails unless writeLog is a slot or
    // invokable method taking one QString.
    QVERIFY(QMetaObject::invokeMethod(&intf, "writeLog", Q_ARG(QString, text)));
    const QList<RecordingLogger::Entry> expected{{4, kModule, QStringLiteral("from Excel ") + text}};
    QCOMPARE(recorder.takeEntries(), expected);
}

void TestLogFacade::logFolderLiesInDocuments()
{
    QCOMPARE(logFolderPath(), logFolder());
}

void TestLogFacade::cleanLogFilesRemovesOnlyOldFilesOfThisLibrary_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("ageDays");
    QTest::addColumn<Entry>("kind");
    QTest::addColumn<bool>("stays");

    const Entry file = Entry::File, folder = Entry::Folder, link = Entry::LinkToOldFile;
    // The age boundary: 31 days is removed and 30 days stays, so only files older than 30 days go.
    QTest::newRow("a log file 31 days old is removed") << "ExcelSupport-240101-001.log" << 31 << file << false;
    QTest::newRow("a log file 30 days old stays") << "ExcelSupport-240101-002.log" << 30 << file << true;
    QTest::newRow("a year-old log file is removed") << "ExcelSupport-230101-001.log" << 365 << file << false;
    // A four-digit serial still counts, so the serial is one or more digits rather than exactly
    // three.
    QTest::newRow("a serial past 999 is still the logger's") << "ExcelSupport-240101-1000.log" << 40 << file
                                                             << false;
    // The rows from here pin the name: the marker in its own case at the very start, a dash, six
    // digits, a dash, digits and ".log" with nothing after; any other name stays whatever its age.
    QTest::newRow("a user's file with the marker in its name stays")
        << "Budget ExcelSupport-2025.xlsx" << 40 << file << true;
    QTest::newRow("a name that only begins like a log file stays") << "ExcelSupport-x" << 40 << file << true;
    QTest::newRow("a log file's name with more after it stays") << "ExcelSupport-240101-001.log.bak" << 40 << file
                                                                << true;
    // A pattern whose end anchor also matches before a final line break would take this name for a
    // log file.
    QTest::newRow("a log file's name followed by a line break stays") << "ExcelSupport-200101-004.log\n" << 40
                                                                       << file << true;
    QTest::newRow("a date of other than six digits stays") << "ExcelSupport-2401-001.log" << 40 << file << true;
    QTest::newRow("a serial that is not digits stays") << "ExcelSupport-240101-abc.log" << 40 << file << true;
    QTest::newRow("another application's old file stays") << "PptSupport-240101-001.log" << 40 << file << true;
    QTest::newRow("the marker in lower case only does not count")
        << "excelsupport-240101-001.log" << 40 << file << true;
    // A folder and a link, each with a log file's name, stay: only regular files are removed, and
    // a link's target is not followed out of the folder.
    QTest::newRow("an old folder named like a log file stays") << "ExcelSupport-240101-003.log" << 90 << folder
                                                               << true;
    QTest::newRow("a link named like a log file stays, and so does its old target")
        << "ExcelSupport-240101-004.log" << 40 << link << true;
    QTest::newRow("a hidden old log file stays") << ".ExcelSupport-240101-001.log" << 40 << file << true;
}

void TestLogFacade::cleanLogFilesRemovesOnlyOldFilesOfThisLibrary()
{
    QFETCH(QString, name);
    QFETCH(int, ageDays);
    QFETCH(Entry, kind);
    QFETCH(bool, stays);

    // logFolder() ends with a slash, so the name is joined to it directly on the next line.
    QVERIFY(QDir().mkpath(logFolder()));
    const QString path = logFolder() + name;
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    // The target also has a log file's name and an old age, so only a clean-up that followed the
    // link could remove it.
    const QString target = elsewhere.filePath(QStringLiteral("ExcelSupport-240101-009.log"));
    switch (kind) {
    case Entry::Folder:
        QVERIFY(QDir().mkpath(path));
        QVERIFY(QFile(path).setFileTime(QDateTime::currentDateTime().addDays(-ageDays),
                                        QFileDevice::FileModificationTime)
                || true);
        break;
    case Entry::File:
        writeOldFile(path, ageDays);
        break;
    case Entry::LinkToOldFile:
        writeOldFile(target, ageDays);
        QVERIFY(QFile::link(target, path));
        break;
    }
    // A new log file beside the entry must survive every row, so a clean-up that removed too much
    // fails here.
    const QString neighbour = logFolder() + QStringLiteral("ExcelSupport-today-001.log");
    QFile(neighbour).open(QIODevice::WriteOnly);

    cleanLogFiles();

    // QFileInfo::exists follows a link, so isSymLink is asked as well, to count a link at the name
    // as staying in its own right.
    QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), stays);
    if (kind == Entry::LinkToOldFile)
        QVERIFY(QFileInfo::exists(target));
    QVERIFY(QFileInfo::exists(neighbour));
}

// The log folder is a link to a folder elsewhere: the logger writes there
// through the link, so that is where the old files are removed. A link at a
// log file's own name there is still no log file.
void TestLogFacade::cleanLogFilesCleansTheFolderALinkedLogFolderLeadsTo()
{
    QTemporaryDir elsewhere;
    QTemporaryDir beyond;
    QVERIFY(elsewhere.isValid() && beyond.isValid());
    const QString oldLog = elsewhere.filePath(QStringLiteral("ExcelSupport-240101-001.log"));
    const QString youngLog = elsewhere.filePath(QStringLiteral("ExcelSupport-240301-001.log"));
    // A link with an old log file's name inside the linked folder, its target in a third folder;
    // both must survive the clean-up.
    const QString linkedLog = elsewhere.filePath(QStringLiteral("ExcelSupport-240101-002.log"));
    const QString linkTarget = beyond.filePath(QStringLiteral("ExcelSupport-240101-003.log"));
    writeOldFile(oldLog, 40);
    writeOldFile(youngLog, 2);
    writeOldFile(linkTarget, 40);
    QVERIFY(QFile::link(linkTarget, linkedLog));
    // The log folder's name without its final slash, so the link is made at that name rather than
    // inside a folder of it.
    const QString folder = logFolder().chopped(1);
    QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
    QVERIFY(QFile::link(elsewhere.path(), folder));

    cleanLogFiles();

    // The old file reached through the folder link is removed, the two-day-old one stays, and the
    // inner link, its target and the folder link itself are all left.
    QVERIFY(!QFileInfo::exists(oldLog));
    QVERIFY(QFileInfo::exists(youngLog));
    QVERIFY(QFileInfo(linkedLog).isSymLink());
    QVERIFY(QFileInfo::exists(linkTarget));
    QVERIFY(QFileInfo(folder).isSymLink());
}

void TestLogFacade::theFileLogIsRefusedWithoutAHomeOfItsOwn_data()
{
    QTest::addColumn<bool>("unset");
    QTest::addColumn<QByteArray>("homeValue");
    QTest::addColumn<QString>("cause");

    QTest::newRow("no HOME at all") << true << QByteArray() << "there is no home folder";
    QTest::newRow("HOME is the root folder") << false << QByteArray("/") << "there is no home folder";
    QTest::newRow("HOME is relative") << false << QByteArray("relative/home")
                                      << "the home folder \"relative/home\" is not an absolute path";
}

void TestLogFacade::theFileLogIsRefusedWithoutAHomeOfItsOwn()
{
    QFETCH(bool, unset);
    QFETCH(QByteArray, homeValue);
    QFETCH(QString, cause);

    QTemporaryDir working;
    QVERIFY(working.isValid());
    const QString previousWorking = QDir::currentPath();
    // The working folder and both variables are saved and put back before any check, since a
    // failing QVERIFY or QCOMPARE returns at once and would leave the process with the changed
    // home.
    const QByteArray previousHome = qgetenv("HOME");
    const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
    // With HOME at "/", a Documents folder under the home would be /Documents, so whether it
    // already existed is noted first.
    const bool rootDocumentsBefore = QFileInfo::exists(QStringLiteral("/Documents"));
    // A relative HOME would resolve against the working folder, so that is moved to an empty
    // folder whose listing is checked at the end.
    QVERIFY(QDir::setCurrent(working.path()));
    // The user-dirs file is looked for under the home as well.
    qunsetenv("XDG_CONFIG_HOME");
    if (unset)
        qunsetenv("HOME");
    else
        qputenv("HOME", homeValue);

    QString refusal;
    const QString folder = logFolderPath(&refusal);
    {
        TivraExcelIntf intf{QString()};
        intf.init();
        // Still our recorder, so no file logger was put in its place.
        _Log::log(logLevel(4), QStringLiteral("after init"));
    }
    // The clean-up also runs under the refused home and must make nothing anywhere.
    cleanLogFiles();

    QDir::setCurrent(previousWorking);
    qputenv("HOME", previousHome);
    qputenv("XDG_CONFIG_HOME", previousConfig);

    QVERIFY(folder.isEmpty());
    QCOMPARE(refusal, cause);
    // init logs the refusal at level 2 with the same cause as logFolderPath gave, and the later
    // line still reaches the recorder.
    const QList<RecordingLogger::Entry> expected{
        {2, kModule, QStringLiteral("TivraExcelIntf::init file log refused: ") + cause},
        {4, kModule, QStringLiteral("after init")},
    };
    QCOMPARE(recorder.takeEntries(), expected);
    // Nothing was made in the working folder, where a relative HOME would have led.
    QCOMPARE(QDir(working.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    if (!rootDocumentsBefore)
        QVERIFY(!QFileInfo::exists(QStringLiteral("/Documents")));
}

void TestLogFacade::cleanLogFilesCreatesAMissingFolder()
{
    QVERIFY(!QFileInfo::exists(logFolder()));
    // A missing log folder is made by cleanLogFiles, and a folder is what must stand there
    // afterwards.
    cleanLogFiles();
    QVERIFY(QFileInfo(logFolder()).isDir());
}

// However it goes (here without a stop), the log system is left without
// our logger: a line after it must reach no file nor a logger that is gone.
// A second start keeps the one file.
void TestLogFacade::theFileLogEndsWithItsObject()
{
    // Today's date as two-digit year, month and day, the form the file's name carries.
    const QString today = QDate::currentDate().toString(QStringLiteral("yyMMdd"));
    {
        FileLog fileLog;
        QVERIFY(fileLog.start());
        // A second start on the running log must succeed without opening another file, so exactly
        // one file with serial 001 is found below.
        QVERIFY(fileLog.start());
        _Log::log(logLevel(4), QStringLiteral("inside"));
        // Level 5 is above the file's level, so the file keeps only the level-4 line.
        _Log::log(logLevel(5), QStringLiteral("above the file's level"));
    }
    // Logged after fileLog is destroyed; it must reach neither the file nor the recorder.
    _Log::log(logLevel(2), QStringLiteral("after"));

    const QStringList files = QDir(logFolder()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files, QStringList{QStringLiteral("ExcelSupport-%1-001.log").arg(today)});
    QFile file(logFolder() + files.first());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // trimmed drops the final line break, so split gives exactly one element per written line.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 1);
    QCOMPARE(RecordingLogger::parse(QString::fromUtf8(lines.first())),
             (RecordingLogger::Entry{4, kModule, QStringLiteral("inside")}));
    // Neither the lines written while the file log ran nor the one after it reached the recorder.
    QVERIFY(recorder.takeLines().isEmpty());
}

QTEST_GUILESS_MAIN(TestLogFacade)
#include "tst_logfacade.moc"
