// The macOS services over the stand-in Cocoa: the paste script against the
// stand-in interpreter, the string conversion, the cursor, and the volume
// lookups against a Volumes folder of symbolic links to real file systems.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "CocoaStandin.h"
#include "LogSystem.h"
#include "RecordingLogger.h"
#include "TestCard.h"
#include "mac/CocoaLayer_p.h"
#include "mac/MacServices.h"
#include "mac/MainThread.h"

namespace {

const QString kModule = QStringLiteral("tivraSuite/excelIntf");

using Entry = RecordingLogger::Entry;

Entry logEntry(int level, const QString &message)
{
    return Entry{level, kModule, message};
}

// Everything the routine logs, whatever its level.
QList<Entry> logged(const std::function<void()> &run)
{
    LogSystem *logSystem = LogSystem::getSysLogSystem();
    RecordingLogger recorder;
    logSystem->setLogger(&recorder);
    logSystem->setLogLevel(LogSystem::LogLevel(7));
    logSystem->startLog();
    run();
    logSystem->stopLog();
    logSystem->setLogger(nullptr);
    return recorder.takeEntries();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

dev_t deviceOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : dev_t(-1);
}

// The entry names of a folder in the order readdir gives them.
QStringList readdirOrder(const QString &folder)
{
    QStringList names;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent *e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names << QFile::decodeName(name);
    }
    ::closedir(dir);
    return names;
}

// What the stand-in file manager says when a query of that path fails.
QString attributesFailure(const QString &path)
{
    NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
    NSError *error = nullptr;
    const QByteArray utf8 = path.toUtf8();
    cocoa::fileManagerAttributesOfFileSystemForPath(cocoa::fileManagerDefaultManager(),
                                                    cocoa::stringWithUTF8String(utf8.constData()),
                                                    &error);
    const QString description = NSStringToQString(cocoa::errorLocalizedDescription(error));
    cocoa::autoreleasePoolDrain(pool);
    return description;
}

QString listingFailure(const QString &path)
{
    NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
    NSError *error = nullptr;
    const QByteArray utf8 = path.toUtf8();
    cocoa::fileManagerContentsOfDirectoryAtPath(cocoa::fileManagerDefaultManager(),
                                                cocoa::stringWithUTF8String(utf8.constData()), &error);
    const QString description = NSStringToQString(cocoa::errorLocalizedDescription(error));
    cocoa::autoreleasePoolDrain(pool);
    return description;
}

// A stand-in root of its own: the interpreter in its place, the
// spreadsheet's state, the Volumes folder and a home folder.
class Root
{
public:
    Root()
    {
        qputenv("KELNO_STANDIN_ROOT", dir.path().toUtf8());
        qputenv("HOME", home().toUtf8());
        QDir().mkpath(home());
        QDir().mkpath(dir.path() + QStringLiteral("/usr/bin"));
        ok = dir.isValid()
            && QFile::link(QStringLiteral(STANDIN_OSASCRIPT), dir.path() + QStringLiteral("/usr/bin/osascript"));
    }

    bool isValid() const { return ok; }
    QString path() const { return dir.path(); }
    QString home() const { return dir.path() + QStringLiteral("/home"); }
    QString excel() const { return dir.path() + QStringLiteral("/standin/excel"); }
    QString workbook() const { return excel() + QStringLiteral("/workbook"); }
    QString clipboard() const { return dir.path() + QStringLiteral("/standin/clipboard.png"); }
    QString control(const QString &name) const { return dir.path() + QStringLiteral("/standin/control/") + name; }
    QString volumes() const { return dir.path() + QStringLiteral("/Volumes"); }

    void setRunning() const { writeFile(excel() + QStringLiteral("/running"), QByteArray()); }
    void openWorkbook() const { QDir().mkpath(workbook()); }
    void setScriptError(const QString &message) const
    {
        writeFile(excel() + QStringLiteral("/script-error"), message.toUtf8());
    }
    bool putPictureOnClipboard() const
    {
        QDir().mkpath(QFileInfo(clipboard()).absolutePath());
        return standin::writeTestCard(clipboard(), standin::CardKind::DocumentCamera);
    }
    QStringList pictures() const
    {
        return QDir(workbook()).entryList({QStringLiteral("picture-*.png")}, QDir::Files, QDir::Name);
    }

    bool addVolume(const QString &name, const QString &target) const
    {
        QDir().mkpath(volumes());
        return QFile::link(target, volumes() + QLatin1Char('/') + name);
    }
    void failQueriesOf(const QString &path) const { writeFile(control(QStringLiteral("filesystem-errors")), path.toUtf8() + '\n'); }

private:
    QTemporaryDir dir;
    bool ok = false;
};

// The script the add-in runs, line for line.
const QString kPasteScript = QStringList{
    QStringLiteral("tell application \"System Events\""),
    QStringLiteral("   set excelIsRunning to exists process \"Microsoft Excel\""),
    QStringLiteral("end tell"),
    QStringLiteral("if excelIsRunning then tell application \"Microsoft Excel\""),
    QStringLiteral("   set hasActiveWorkBook to exists active workbook"),
    QStringLiteral("   if hasActiveWorkBook then paste special on worksheet active sheet"),
    QStringLiteral("end tell"),
}.join(QLatin1Char('\n'));

const QString kPasteError = QStringLiteral("callback ExcelPastePictureCallback - error : ");

enum Routine { RootPath, VideoTmpPath };

QString lookUp(Routine routine, const QString &path)
{
    return routine == RootPath ? getRootPath(path) : getVideoTmpPath(path);
}

QString stageLabel(Routine routine)
{
    return routine == RootPath ? QStringLiteral("getTmpPath()") : QStringLiteral("getVideoTmpPath()");
}

} // namespace

Q_DECLARE_METATYPE(standin::Cursor)
Q_DECLARE_METATYPE(Routine)

class tst_MacServices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void pasteOutcomes_data();
    void pasteOutcomes();
    void pasteAddsEachPictureToTheWorkbook();
    void pasteRunsTheFixedScript();
    void pasteHandedToTheMainThreadWhileItPastesBothArrive();

    void stringConversion_data();
    void stringConversion();
    void nilStringIsEmpty();

    void cursor_data();
    void cursor();

    void volumeLookup_data();
    void volumeLookup();
    void firstListedEntryWins_data();
    void firstListedEntryWins();
    void unreadableEntryIsLoggedAndSkipped_data();
    void unreadableEntryIsLoggedAndSkipped();
    void failedStageIsLoggedAndGivesNothing_data();
    void failedStageIsLoggedAndGivesNothing();
};

void tst_MacServices::initTestCase()
{
    // The stand-in log system's debug override would change what is written.
    qunsetenv("KELNO_STANDIN_LOG_LEVEL");
}

void tst_MacServices::pasteOutcomes_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("workbook");
    QTest::addColumn<bool>("clipboard");
    QTest::addColumn<bool>("interpreter");
    QTest::addColumn<QString>("scriptError");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<int>("pictures");

    const QString none;
    QTest::newRow("excel not running pastes nothing and logs nothing")
        << false << true << true << true << none << none << 0;
    QTest::newRow("excel without a workbook pastes nothing and logs nothing")
        << true << false << true << true << none << none << 0;
    QTest::newRow("excel with a workbook takes the picture")
        << true << true << true << true << none << none << 1;
    QTest::newRow("a failing script logs its message")
        << true << true << true << true << QStringLiteral("Microsoft Excel got an error: Can't paste.")
        << QStringLiteral("Microsoft Excel got an error: Can't paste.") << 0;
    QTest::newRow("a message with percent signs is logged verbatim")
        << true << true << true << true << QStringLiteral("100% of %s and %n failed")
        << QStringLiteral("100% of %s and %n failed") << 0;
    QTest::newRow("a message outside ascii leaves the line ending at the separator")
        << true << true << true << true << QStringLiteral("Einfügen fehlgeschlagen") << QString(QStringLiteral("")) << 0;
    QTest::newRow("an empty clipboard is the spreadsheet's error")
        << true << true << false << true << none
        << QStringLiteral("Microsoft Excel got an error: There is nothing on the clipboard to paste.") << 0;
    QTest::newRow("an interpreter that cannot start is an error")
        << true << true << true << false << none
        << QStringLiteral("The script interpreter could not be started: No such file or directory") << 0;
}

void tst_MacServices::pasteOutcomes()
{
    QFETCH(bool, running);
    QFETCH(bool, workbook);
    QFETCH(bool, clipboard);
    QFETCH(bool, interpreter);
    QFETCH(QString, scriptError);
    QFETCH(QString, expectedError);
    QFETCH(int, pictures);

    Root root;
    QVERIFY(root.isValid());
    if (running)
        root.setRunning();
    if (workbook)
        root.openWorkbook();
    if (clipboard)
        QVERIFY(root.putPictureOnClipboard());
    if (!interpreter)
        QVERIFY(QFile::remove(root.path() + QStringLiteral("/usr/bin/osascript")));
    if (!scriptError.isNull())
        root.setScriptError(scriptError);

    const QList<Entry> entries = logged(pastePictureCallback);

    if (expectedError.isNull())
        QCOMPARE(entries, QList<Entry>());
    else
        QCOMPARE(entries, QList<Entry>{logEntry(2, kPasteError + expectedError)});
    QCOMPARE(root.pictures().size(), pictures);
    QCOMPARE(QFileInfo::exists(root.workbook()), workbook);
}

void tst_MacServices::pasteAddsEachPictureToTheWorkbook()
{
    Root root;
    QVERIFY(root.isValid());
    root.setRunning();
    root.openWorkbook();
    const QString xlsx = root.workbook() + QStringLiteral("/workbook.xlsx");

    QVERIFY(root.putPictureOnClipboard());
    const QByteArray first = readFile(root.clipboard());
    QCOMPARE(logged(pastePictureCallback), QList<Entry>());
    const QByteArray workbookAfterOne = readFile(xlsx);

    // A different picture, so the second paste cannot pass for the first.
    QVERIFY(writeFile(root.clipboard(), QByteArray()));
    QVERIFY(standin::writeTestCard(root.clipboard(), standin::CardKind::ScreenCapture));
    const QByteArray second = readFile(root.clipboard());
    QCOMPARE(logged(pastePictureCallback), QList<Entry>());
    const QByteArray workbookAfterTwo = readFile(xlsx);

    QCOMPARE(root.pictures(), (QStringList{QStringLiteral("picture-001.png"), QStringLiteral("picture-002.png")}));
    QCOMPARE(readFile(root.workbook() + QStringLiteral("/picture-001.png")), first);
    QCOMPARE(readFile(root.workbook() + QStringLiteral("/picture-002.png")), second);

    // A real workbook: a zip archive holding one picture per paste.
    QVERIFY(workbookAfterOne.startsWith("PK"));
    QVERIFY(workbookAfterOne.contains("xl/media/image1.png"));
    QVERIFY(!workbookAfterOne.contains("xl/media/image2.png"));
    QVERIFY(workbookAfterTwo.contains("xl/media/image2.png"));
    QVERIFY(workbookAfterTwo.size() > workbookAfterOne.size());
}

void tst_MacServices::pasteRunsTheFixedScript()
{
    Root root;
    QVERIFY(root.isValid());
    pastePictureCallback();

    QCOMPARE(kPasteScript.size(), 286);
    QCOMPARE(QString::fromUtf8(readFile(root.path() + QStringLiteral("/standin/osascript/last-script"))),
             kPasteScript);
}

// Another thread's paste is handed to the main thread while that one
// pastes: it runs there once the main loop gets to it, and both arrive.
void tst_MacServices::pasteHandedToTheMainThreadWhileItPastesBothArrive()
{
    Root root;
    QVERIFY(root.isValid());
    root.setRunning();
    root.openWorkbook();
    QVERIFY(root.putPictureOnClipboard());

    const QList<Entry> entries = logged([] {
        std::thread other(mac::runOnMainThread, [](void *) { pastePictureCallback(); }, nullptr);
        pastePictureCallback();
        other.join();
        standin_runMainQueue();
    });

    QCOMPARE(entries, QList<Entry>());
    QCOMPARE(root.pictures(), (QStringList{QStringLiteral("picture-001.png"), QStringLiteral("picture-002.png")}));
    QCOMPARE(standin::callsOffMainThread(), 0);
}

void tst_MacServices::stringConversion_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("plain text") << QStringLiteral("/Volumes/USB");
    QTest::newRow("an empty string") << QString(QStringLiteral(""));
    QTest::newRow("a character beyond U+FFFF counts two units")
        << (QStringLiteral("a") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("b"));
    QTest::newRow("a leading byte-order mark is kept") << QString(QChar(0xFEFF)) + QStringLiteral("x");
    QTest::newRow("an unpaired surrogate is kept") << QString(QChar(0xD800)) + QStringLiteral("y");
    QTest::newRow("an embedded nul is kept") << QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b");
}

void tst_MacServices::stringConversion()
{
    QFETCH(QString, text);

    NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
    NSString *s = cocoa::stringWithCharacters(reinterpret_cast<const char16_t *>(text.utf16()),
                                              cocoa::UInteger(text.size()));
    const cocoa::UInteger length = cocoa::stringLength(s);
    const QString converted = NSStringToQString(s);
    cocoa::autoreleasePoolDrain(pool);

    QCOMPARE(converted, text);
    QCOMPARE(cocoa::UInteger(converted.size()), length);
}

void tst_MacServices::nilStringIsEmpty()
{
    QVERIFY(NSStringToQString(nullptr).isEmpty());
}

void tst_MacServices::cursor_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<standin::Cursor>("expected");
    QTest::addColumn<bool>("unknown");

    QTest::newRow("0 is the arrow") << 0 << standin::Cursor::Arrow << false;
    QTest::newRow("5 resizes up and down") << 5 << standin::Cursor::ResizeUpDown << false;
    QTest::newRow("6 resizes left and right") << 6 << standin::Cursor::ResizeLeftRight << false;
    QTest::newRow("17 is the open hand") << 17 << standin::Cursor::OpenHand << false;
    QTest::newRow("18 is the closed hand") << 18 << standin::Cursor::ClosedHand << false;
    QTest::newRow("1 is unknown and falls back to the arrow") << 1 << standin::Cursor::Arrow << true;
    QTest::newRow("19 is unknown and falls back to the arrow") << 19 << standin::Cursor::Arrow << true;
    QTest::newRow("-1 is unknown and logged as negative") << -1 << standin::Cursor::Arrow << true;
}

void tst_MacServices::cursor()
{
    QFETCH(int, id);
    QFETCH(standin::Cursor, expected);
    QFETCH(bool, unknown);

    standin::resetCursor();
    const QList<Entry> entries = logged([id] { nsChangeCursor(id); });

    QCOMPARE(standin::currentCursor(), expected);
    if (unknown)
        QCOMPARE(entries, QList<Entry>{logEntry(3, QStringLiteral("Unknown cursor: %1").arg(id))});
    else
        QCOMPARE(entries, QList<Entry>());
}

// Paths in the rows: "<proc>" and "<sys>" are other file systems on every
// Linux system; "<tmp>" is a file in the test's own folder.
void tst_MacServices::volumeLookup_data()
{
    QTest::addColumn<QStringList>("volumes");
    QTest::addColumn<QString>("startupName");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("rootPath");
    QTest::addColumn<QString>("videoTmpPath");

    const QStringList noVolumesFolder;
    const QString defaultName;
    QTest::newRow("the root folder is on the startup volume, whose entry is not listed")
        << noVolumesFolder << defaultName << QStringLiteral("/")
        << QStringLiteral("/Volumes/Macintosh HD") << QStringLiteral("/Volumes/Macintosh HD<home>");
    QTest::newRow("a file in a temporary folder on the startup volume")
        << noVolumesFolder << defaultName << QStringLiteral("<tmp>")
        << QStringLiteral("/Volumes/Macintosh HD") << QStringLiteral("/Volumes/Macintosh HD<home>");
    QTest::newRow("the startup volume is named by its display name")
        << noVolumesFolder << QStringLiteral("Boot 100% Disk") << QStringLiteral("/")
        << QStringLiteral("/Volumes/Boot 100% Disk") << QStringLiteral("/Volumes/Boot 100% Disk<home>");
    QTest::newRow("a file on another volume gives that volume's entry")
        << QStringList{QStringLiteral("Macintosh HD=/"), QStringLiteral("USB=/proc")} << defaultName
        << QStringLiteral("/proc/self/status") << QStringLiteral("/Volumes/USB") << QStringLiteral("/Volumes/USB");
    QTest::newRow("a folder is looked up by the volume of its parent")
        << QStringList{QStringLiteral("SYS=/sys")} << defaultName << QStringLiteral("/sys")
        << QStringLiteral("/Volumes/Macintosh HD") << QStringLiteral("/Volumes/Macintosh HD<home>");
    QTest::newRow("a folder with a final slash is looked up by its parent")
        << QStringList{QStringLiteral("SYS=/sys")} << defaultName << QStringLiteral("/sys/kernel/")
        << QStringLiteral("/Volumes/SYS") << QStringLiteral("/Volumes/SYS");
    QTest::newRow("a volume without an entry gives nothing")
        << QStringList{QStringLiteral("Macintosh HD=/"), QStringLiteral("USB=/proc")} << defaultName
        << QStringLiteral("/sys/kernel") << QString() << QString();
    QTest::newRow("an empty Volumes folder gives nothing")
        << QStringList{QString()} << defaultName << QStringLiteral("/sys/kernel") << QString() << QString();
    QTest::newRow("a path that does not exist gives nothing though its folder does")
        << QStringList{QStringLiteral("USB=/proc")} << defaultName << QStringLiteral("/proc/self/no such file")
        << QString() << QString();
    QTest::newRow("a path that does not exist on the startup volume gives nothing")
        << noVolumesFolder << defaultName << QStringLiteral("/no such folder here") << QString() << QString();
}

void tst_MacServices::volumeLookup()
{
    QFETCH(QStringList, volumes);
    QFETCH(QString, startupName);
    QFETCH(QString, path);
    QFETCH(QString, rootPath);
    QFETCH(QString, videoTmpPath);

    Root root;
    QVERIFY(root.isValid());
    for (const QString &volume : std::as_const(volumes)) {
        QVERIFY(QDir().mkpath(root.volumes()));
        if (!volume.isEmpty())
            QVERIFY(root.addVolume(volume.section(QLatin1Char('='), 0, 0), volume.section(QLatin1Char('='), 1)));
    }
    if (!startupName.isNull())
        QVERIFY(writeFile(root.control(QStringLiteral("startup-volume-name")), startupName.toUtf8()));
    if (path == QLatin1String("<tmp>")) {
        path = root.path() + QStringLiteral("/clip.mov");
        QVERIFY(writeFile(path, "movie"));
        if (deviceOf(path) != deviceOf(QStringLiteral("/")))
            QSKIP("the temporary folder is not on the file system of /");
    }
    videoTmpPath.replace(QStringLiteral("<home>"), root.home());

    QString rootResult;
    QString videoResult;
    const QList<Entry> entries = logged([&] {
        rootResult = getRootPath(path);
        videoResult = getVideoTmpPath(path);
    });

    QCOMPARE(rootResult, rootPath);
    QCOMPARE(videoResult, videoTmpPath);
    QCOMPARE(entries, QList<Entry>());
}

void tst_MacServices::firstListedEntryWins_data()
{
    QTest::addColumn<Routine>("routine");
    QTest::newRow("getRootPath takes the first of two entries of one volume") << RootPath;
    QTest::newRow("getVideoTmpPath takes the first of two entries of one volume") << VideoTmpPath;
}

void tst_MacServices::firstListedEntryWins()
{
    QFETCH(Routine, routine);

    Root root;
    QVERIFY(root.isValid());
    QVERIFY(root.addVolume(QStringLiteral("Alpha"), QStringLiteral("/proc")));
    QVERIFY(root.addVolume(QStringLiteral("Beta"), QStringLiteral("/proc")));
    const QStringList order = readdirOrder(root.volumes());
    QCOMPARE(order.size(), 2);

    QCOMPARE(lookUp(routine, QStringLiteral("/proc/self/status")), QStringLiteral("/Volumes/") + order.first());
}

void tst_MacServices::unreadableEntryIsLoggedAndSkipped_data()
{
    QTest::addColumn<Routine>("routine");
    QTest::addColumn<QString>("unreadable");
    QTest::addColumn<bool>("laterMatch");

    QTest::newRow("getRootPath logs a dangling entry and finds the next")
        << RootPath << QStringLiteral("Gone") << true;
    QTest::newRow("getVideoTmpPath logs a dangling entry and finds the next")
        << VideoTmpPath << QStringLiteral("Gone") << true;
    QTest::newRow("a volume name holding markers is logged verbatim")
        << RootPath << QStringLiteral("Disk %2 %1 100%s") << false;
    QTest::newRow("a volume name outside ascii is logged as it is")
        << VideoTmpPath << QStringLiteral("Sauvegarde été") << false;
}

void tst_MacServices::unreadableEntryIsLoggedAndSkipped()
{
    QFETCH(Routine, routine);
    QFETCH(QString, unreadable);
    QFETCH(bool, laterMatch);

    Root root;
    QVERIFY(root.isValid());
    // Each entry leads through a link of its own in "targets", so which
    // entry works can be chosen after the listing order is known without
    // touching the Volumes folder again.
    const QString targets = root.path() + QStringLiteral("/targets");
    QVERIFY(QDir().mkpath(targets));
    QVERIFY(root.addVolume(unreadable, targets + QLatin1Char('/') + unreadable));
    QString match;
    if (laterMatch) {
        QVERIFY(root.addVolume(QStringLiteral("Found"), targets + QStringLiteral("/Found")));
        const QStringList order = readdirOrder(root.volumes());
        QCOMPARE(order.size(), 2);
        unreadable = order.first();
        match = order.last();
        QVERIFY(QFile::link(QStringLiteral("/proc"), targets + QLatin1Char('/') + match));
    }
    const QString volume = QStringLiteral("/Volumes/") + unreadable;
    const QString description = attributesFailure(volume);
    QVERIFY(!description.isEmpty());

    QString result;
    const QList<Entry> entries = logged([&] { result = lookUp(routine, QStringLiteral("/proc/self/status")); });

    QCOMPARE(result, match.isEmpty() ? QString() : QStringLiteral("/Volumes/") + match);
    QCOMPARE(entries, QList<Entry>{logEntry(2, stageLabel(routine) + QStringLiteral(" - Get attributes of ")
                                                   + volume + QStringLiteral(" error : ") + description)});
}

void tst_MacServices::failedStageIsLoggedAndGivesNothing_data()
{
    QTest::addColumn<Routine>("routine");
    QTest::addColumn<QString>("failingPath");
    QTest::addColumn<QString>("stage");

    for (Routine routine : {RootPath, VideoTmpPath}) {
        const QByteArray name = routine == RootPath ? "getRootPath" : "getVideoTmpPath";
        QTest::newRow(name + " logs a failed query of the file's folder")
            << routine << QStringLiteral("/proc/self") << QStringLiteral("Get dest system number");
        QTest::newRow(name + " logs a failed query of the root folder")
            << routine << QStringLiteral("/") << QStringLiteral("Get root attributes");
        QTest::newRow(name + " logs a missing Volumes folder")
            << routine << QString() << QStringLiteral("Browse /Volumes/");
    }
}

void tst_MacServices::failedStageIsLoggedAndGivesNothing()
{
    QFETCH(Routine, routine);
    QFETCH(QString, failingPath);
    QFETCH(QString, stage);

    Root root;
    QVERIFY(root.isValid());
    QString description;
    if (failingPath.isEmpty()) {
        description = listingFailure(QStringLiteral("/Volumes"));
    } else {
        QVERIFY(root.addVolume(QStringLiteral("USB"), QStringLiteral("/proc")));
        root.failQueriesOf(failingPath);
        description = attributesFailure(failingPath);
    }
    QVERIFY(!description.isEmpty());

    QString result = QStringLiteral("unset");
    const QList<Entry> entries = logged([&] { result = lookUp(routine, QStringLiteral("/proc/self/status")); });

    QCOMPARE(result, QString());
    QCOMPARE(entries, QList<Entry>{logEntry(2, stageLabel(routine) + QStringLiteral(" - ") + stage
                                                   + QStringLiteral(" error : ") + description)});
}

QTEST_GUILESS_MAIN(tst_MacServices)
#include "tst_macservices.moc"
