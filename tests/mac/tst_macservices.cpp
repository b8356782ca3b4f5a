// The macOS services over the stand-in Cocoa: the paste script against the
// stand-in interpreter, the string conversion, the cursor, and the volume
// lookups against a Volumes folder of symbolic links to real file systems.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "CocoaStandin.h"
#include "LogSystem.h"
#include "RecordingLogger.h"
#include "TestCard.h"
#include "mac/CocoaLayer_p.h"
#include "mac/MacServices.h"
#include "mac/HandOverPaste.h"
#include "mac/MacServices_p.h"
#include "mac/MainThread.h"

namespace {

// The module every expected entry carries; the race and refusal tests count registrations under
// the same string.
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

// Makes the parent folders first, so Root's setters can write into standin folders nothing has
// made yet; false on a failed open or a short write.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The device number of the file system holding the path, or dev_t(-1) when stat fails.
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
    // readdir gives entries unsorted, in the order a lookup walking the folder meets them, which
    // is what firstListedEntryWins and unreadableEntryIsLoggedAndSkipped need to know.
    while (const dirent *e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        // The . and .. entries are skipped, so the list holds only the Volumes entries themselves.
        if (name != "." && name != "..")
            names << QFile::decodeName(name);
    }
    ::closedir(dir);
    return names;
}

// What the stand-in file manager says when a query of that path fails.
QString attributesFailure(const QString &path)
{
    // Asks for the file-system attributes of the path and keeps only the error's description,
    // which the lookup tests splice into the line they expect.
    NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
    NSError *error = nullptr;
    const QByteArray utf8 = path.toUtf8();
    cocoa::fileManagerAttributesOfFileSystemForPath(cocoa::fileManagerDefaultManager(),
                                                    cocoa::stringWithUTF8String(utf8.constData()),
                                                    &error);
    // The description is turned into a QString before the pool drains, since the autoreleased
    // error and string are released by the drain.
    const QString description = NSStringToQString(cocoa::errorLocalizedDescription(error));
    cocoa::autoreleasePoolDrain(pool);
    return description;
}

// The same as attributesFailure, but for a folder listing, as the "Browse /Volumes/" stage makes.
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
    // The environment is pointed at this root and its home before anything runs, so every standin
    // call and every HOME lookup in the test resolves inside the temporary folder.
    Root()
    {
        qputenv("KELNO_STANDIN_ROOT", dir.path().toUtf8());
        qputenv("HOME", home().toUtf8());
        QDir().mkpath(home());
        QDir().mkpath(dir.path() + QStringLiteral("/usr/bin"));
        // ok is false when the temporary folder failed or the interpreter link could not be made;
        // pasteOutcomes removes that link to make the interpreter fail to start.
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

    // Each setter leaves a file under the excel folder that the standin spreadsheet reads; for a
    // flag, an empty file is enough.
    void setRunning() const { writeFile(excel() + QStringLiteral("/running"), QByteArray()); }
    void setSandboxed() const { writeFile(excel() + QStringLiteral("/sandboxed"), QByteArray()); }
    // The paste script's System Events part fails with that number.
    void failSystemEvents(int number) const
    {
        writeFile(excel() + QStringLiteral("/system-events-error-number"), QByteArray::number(number));
    }
    void setActiveCell(const QString &cell) const { writeFile(excel() + QStringLiteral("/active-cell"), cell.toUtf8()); }
    // The startup disk as macOS 10.15 and later have it: the system volume
    // at "/", the Data volume beside it.
    bool splitStartupDisk() const
    {
        // Both the layout file and the Data folder must be made for the split layout to hold.
        return writeFile(control(QStringLiteral("volume-layout")), "split\n")
            && QDir().mkpath(dir.path() + QStringLiteral("/System/Volumes/Data"));
    }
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
        // Only files named picture-*.png, sorted by name, so picture-001 comes before picture-002
        // in every comparison.
        return QDir(workbook()).entryList({QStringLiteral("picture-*.png")}, QDir::Files, QDir::Name);
    }

    bool addVolume(const QString &name, const QString &target) const
    {
        QDir().mkpath(volumes());
        // Each Volumes entry is a link named after the volume; a link whose target does not exist
        // makes an entry whose attributes cannot be read.
        return QFile::link(target, volumes() + QLatin1Char('/') + name);
    }
    // The errors file is overwritten with one path, so a second call replaces the first rather
    // than adding to it.
    void failQueriesOf(const QString &path) const { writeFile(control(QStringLiteral("filesystem-errors")), path.toUtf8() + '\n'); }

private:
    // Removed with its contents when the Root goes out of scope, so each test function or row gets
    // a root of its own.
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

// Every paste error line starts with this; the error text follows the separator.
const QString kPasteError = QStringLiteral("callback ExcelPastePictureCallback - error : ");

// The paste script without the System Events check: its last four lines, run once System Events
// was refused.
const QString kExcelAloneScript = QStringList{
    QStringLiteral("tell application \"Microsoft Excel\""),
    QStringLiteral("   set hasActiveWorkBook to exists active workbook"),
    QStringLiteral("   if hasActiveWorkBook then paste special on worksheet active sheet"),
    QStringLiteral("end tell"),
}.join(QLatin1Char('\n'));

// The note logged at level 4 when a refusal sends the paste to the spreadsheet alone; the number
// comes first, then the message.
QString excelAloneNote(int number, const QString &message)
{
    return QStringLiteral("callback ExcelPastePictureCallback - System Events refused (%1) : %2 - pasting through Microsoft Excel alone")
        .arg(QString::number(number), message);
}

// One picture's placement read from a drawing: the anchor element's name, the zero-based column
// and row of its start cell and its extent in EMU; -1 marks a value never found.
struct Anchor
{
    QString kind;
    int column = -1;
    int row = -1;
    qint64 width = -1;
    qint64 height = -1;
    bool operator==(const Anchor &o) const
    {
        return kind == o.kind && column == o.column && row == o.row && width == o.width && height == o.height;
    }
};

// Lets QCOMPARE print an Anchor when two lists differ; QTest reaches this overload by
// argument-dependent lookup in the same namespace.
char *toString(const Anchor &a)
{
    return QTest::toString(QStringLiteral("%1 at column %2 row %3, %4 x %5 EMU")
                               .arg(a.kind)
                               .arg(a.column)
                               .arg(a.row)
                               .arg(a.width)
                               .arg(a.height));
}

// One member of a zip archive, read by python3's zipfile, which also checks
// every member's checksum.
bool zipMember(const QString &archive, const QString &member, QByteArray *content)
{
    // zipfile's testzip returns the first member with a bad checksum or None, so the assert turns
    // any bad member into a nonzero exit.
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "assert z.testzip() is None\n"
                                 "sys.stdout.buffer.write(z.read(sys.argv[2]))"),
                  archive, member});
    // Any failure, whether not started, over a minute, crashed or nonzero exit, gives false and
    // leaves content untouched.
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return false;
    *content = python.readAllStandardOutput();
    return true;
}

// The anchors of a sheet's drawing: the cell each picture starts at and the
// extent the anchor gives it.
QList<Anchor> drawingAnchors(const QByteArray &xml)
{
    QList<Anchor> anchors;
    QXmlStreamReader reader(xml);
    // The name of the "from" or "to" element being read, so col and row are taken only inside
    // "from", the start cell; cleared at its end tag.
    QString inside;
    while (!reader.atEnd()) {
        reader.readNext();
        const QStringView name = reader.name();
        if (reader.isStartElement()) {
            if (name == QLatin1String("oneCellAnchor") || name == QLatin1String("twoCellAnchor")
                || name == QLatin1String("absoluteAnchor")) {
                // A new anchor starts; the elements read after it fill in this last one.
                anchors.append(Anchor{name.toString()});
            } else if (anchors.isEmpty()) {
                // Elements before the first anchor are skipped, so anchors.last() below is never
                // called on an empty list.
                continue;
            } else if (name == QLatin1String("from") || name == QLatin1String("to")) {
                inside = name.toString();
            } else if (name == QLatin1String("col") && inside == QLatin1String("from")) {
                anchors.last().column = reader.readElementText().toInt();
            } else if (name == QLatin1String("row") && inside == QLatin1String("from")) {
                anchors.last().row = reader.readElementText().toInt();
            } else if (name == QLatin1String("ext")
                       && reader.namespaceUri() != QLatin1String("http://schemas.openxmlformats.org/drawingml/2006/main")) {
                anchors.last().width = reader.attributes().value(QLatin1String("cx")).toLongLong();
                anchors.last().height = reader.attributes().value(QLatin1String("cy")).toLongLong();
            }
        } else if (reader.isEndElement() && (name == QLatin1String("from") || name == QLatin1String("to"))) {
            inside.clear();
        }
    }
    // A parse error becomes an anchor whose kind carries the message, so the comparison fails and
    // prints why.
    if (reader.hasError())
        anchors.append(Anchor{QStringLiteral("unreadable drawing: ") + reader.errorString()});
    return anchors;
}

// Every picture's shape must carry the same extent as its anchor.
QList<QPair<qint64, qint64>> shapeExtents(const QByteArray &xml)
{
    // Collects every ext in drawingml's main namespace, in document order, as cx and cy pairs, to
    // compare one for one with the anchors' extents.
    QList<QPair<qint64, qint64>> extents;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("ext")
            && reader.namespaceUri() == QLatin1String("http://schemas.openxmlformats.org/drawingml/2006/main"))
            extents.append({reader.attributes().value(QLatin1String("cx")).toLongLong(),
                            reader.attributes().value(QLatin1String("cy")).toLongLong()});
    }
    return extents;
}

// Picks which of the two lookups a row runs.
enum Routine { RootPath, VideoTmpPath };

// Where a looked-up path lies, and whether the test makes the file there.
enum class PathKind { MadeInHome, MissingFromHome, System, External };

QString lookUp(Routine routine, const QString &path)
{
    return routine == RootPath ? getRootPath(path) : getVideoTmpPath(path);
}

QString stageLabel(Routine routine)
{
    // The label each routine logs its stages under: getTmpPath() for getRootPath,
    // getVideoTmpPath() for the other.
    return routine == RootPath ? QStringLiteral("getTmpPath()") : QStringLiteral("getVideoTmpPath()");
}

} // namespace

// Declared so these types can be the types of data columns.
Q_DECLARE_METATYPE(standin::Cursor)
Q_DECLARE_METATYPE(Anchor)
Q_DECLARE_METATYPE(Routine)
Q_DECLARE_METATYPE(PathKind)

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
    void handOverPaste_data();
    void handOverPaste();
    void cameraCapturePastesWhatWasAnnouncedFirst();
    void pasteWhereSystemEventsIsRefused_data();
    void pasteWhereSystemEventsIsRefused();
    void aRefusalStaysForTheProcess_data();
    void aRefusalStaysForTheProcess();
    void pastedPictureSitsAtTheActiveCell_data();
    void pastedPictureSitsAtTheActiveCell();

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
    void startupDiskLayouts_data();
    void startupDiskLayouts();
    void standinVolumeNumbers_data();
    void standinVolumeNumbers();
};

void tst_MacServices::initTestCase()
{
    // The stand-in log system's debug override would change what is written.
    qunsetenv("KELNO_STANDIN_LOG_LEVEL");
}

void tst_MacServices::pasteOutcomes_data()
{
    // Each flag sets up one piece of state; a null scriptError writes no error file, and a null
    // expectedError means nothing may be logged.
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("workbook");
    QTest::addColumn<bool>("clipboard");
    QTest::addColumn<bool>("interpreter");
    QTest::addColumn<QString>("scriptError");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<int>("pictures");

    const QString none;
    // With the spreadsheet not running, or with no workbook, the script ends quietly: no picture
    // and no line.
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
    // The expected error is an empty but non-null string, so one error line is expected that ends
    // right after the separator: the message outside ASCII is dropped, not garbled.
    QTest::newRow("a message outside ascii leaves the line ending at the separator")
        << true << true << true << true << QStringLiteral("Einfügen fehlgeschlagen") << QString(QStringLiteral("")) << 0;
    QTest::newRow("an empty clipboard is the spreadsheet's error")
        << true << true << false << true << none
        << QStringLiteral("Microsoft Excel got an error: There is nothing on the clipboard to paste.") << 0;
    // Removing the interpreter link makes the start fail; the error text carries the system's
    // reason.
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

    // isNull tells "no line" apart from "a line with an empty message", which the row above
    // expects.
    if (expectedError.isNull())
        QCOMPARE(entries, QList<Entry>());
    else
        QCOMPARE(entries, QList<Entry>{logEntry(2, kPasteError + expectedError)});
    QCOMPARE(root.pictures().size(), pictures);
    // A paste never makes the workbook folder: it exists exactly where the row opened one.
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
    // The first picture's bytes are kept before the clipboard changes, to compare with
    // picture-001.
    const QByteArray first = readFile(root.clipboard());
    QCOMPARE(logged(pastePictureCallback), QList<Entry>());
    const QByteArray workbookAfterOne = readFile(xlsx);

    // A different picture, so the second paste cannot pass for the first.
    QVERIFY(writeFile(root.clipboard(), QByteArray()));
    // A screen-capture card, so the second picture's bytes differ from the document-camera card of
    // the first.
    QVERIFY(standin::writeTestCard(root.clipboard(), standin::CardKind::ScreenCapture));
    const QByteArray second = readFile(root.clipboard());
    QCOMPARE(logged(pastePictureCallback), QList<Entry>());
    const QByteArray workbookAfterTwo = readFile(xlsx);

    // Pictures are numbered in paste order from 001, each holding exactly the bytes on the
    // clipboard at its paste.
    QCOMPARE(root.pictures(), (QStringList{QStringLiteral("picture-001.png"), QStringLiteral("picture-002.png")}));
    QCOMPARE(readFile(root.workbook() + QStringLiteral("/picture-001.png")), first);
    QCOMPARE(readFile(root.workbook() + QStringLiteral("/picture-002.png")), second);

    // A real workbook: a zip archive holding one picture per paste.
    QVERIFY(workbookAfterOne.startsWith("PK"));
    // A zip archive stores member names uncompressed in its headers, so they can be found in the
    // raw bytes: image2 is absent after one paste and present after two.
    QVERIFY(workbookAfterOne.contains("xl/media/image1.png"));
    QVERIFY(!workbookAfterOne.contains("xl/media/image2.png"));
    QVERIFY(workbookAfterTwo.contains("xl/media/image2.png"));
    QVERIFY(workbookAfterTwo.size() > workbookAfterOne.size());
}

void tst_MacServices::pasteRunsTheFixedScript()
{
    Root root;
    QVERIFY(root.isValid());
    // Nothing is set up, so the spreadsheet is not running; only the text handed to the
    // interpreter matters here.
    pastePictureCallback();

    // Pinning the length means a change to kPasteScript itself, which the sandbox rows also
    // compare against, fails here too.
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
        // The other thread hands a paste to the main thread through runOnMainThread, with no
        // context, while this thread pastes directly.
        std::thread other(mac::runOnMainThread, [](void *) { pastePictureCallback(); }, nullptr);
        pastePictureCallback();
        // Joined before the queue runs, so the handed paste is surely queued when
        // standin_runMainQueue plays the main loop's turn.
        other.join();
        standin_runMainQueue();
    });

    QCOMPARE(entries, QList<Entry>());
    QCOMPARE(root.pictures(), (QStringList{QStringLiteral("picture-001.png"), QStringLiteral("picture-002.png")}));
    // No Cocoa call was made from the other thread; its paste ran only on the main thread.
    QCOMPARE(standin::callsOffMainThread(), 0);
}

// Whether a capture was asked for before the announcement: not at all, granted at once, or held
// back and asked later from the main queue.
enum class Ask { None, AtOnce, Waited };
// What holds the main loop when the announcement comes: nothing, a modal panel or a camera
// capture.
enum class During { Nothing, ModalPanel, CameraCapture };
Q_DECLARE_METATYPE(Ask)
Q_DECLARE_METATYPE(During)

// A hand-over's paste on the main thread, judged by the change count alone:
// the picture the suite wrote after an ask that had to wait is pasted, and
// where the count shows that nothing, or more than the suite's one write,
// came after that ask, nothing is pasted rather than another picture. A
// modal panel or a camera capture holds the paste until it is over.
void tst_MacServices::handOverPaste_data()
{
    QTest::addColumn<Ask>("ask");
    // writes: how many pictures reach the clipboard after the ask; 1 is the suite's own write, 0
    // means none came, 2 means another write followed it.
    QTest::addColumn<int>("writes");
    QTest::addColumn<During>("during");
    QTest::addColumn<bool>("pasted");
    QTest::addColumn<QString>("line");

    const QString none;
    QTest::newRow("an ask that waited, answered by the suite's one write, is pasted")
        << Ask::Waited << 1 << During::Nothing << true << none;
    QTest::newRow("an ask that waited with nothing written after it pastes nothing, with one line")
        << Ask::Waited << 0 << During::Nothing << false
        << QStringLiteral("MacExcelBridge::imageInsertRequest not pasted - nothing was put on the clipboard after "
                          "the capture was asked for");
    QTest::newRow("an ask that waited with another program's write after it pastes nothing, with one line")
        << Ask::Waited << 2 << During::Nothing << false
        << QStringLiteral("MacExcelBridge::imageInsertRequest not pasted - another program wrote the clipboard after "
                          "the capture was asked for; it may not hold the announced picture");
    QTest::newRow("an ask made at once pastes what the clipboard holds") << Ask::AtOnce << 1 << During::Nothing
                                                                         << true << none;
    QTest::newRow("an announcement nobody asked for pastes what the clipboard holds")
        << Ask::None << 1 << During::Nothing << true << none;
    // No ask and no write: the clipboard is unchanged since the paste made before it, so the
    // announcement is merged and logged at level 4.
    QTest::newRow("nothing new since the last paste is not pasted again")
        << Ask::None << 0 << During::Nothing << false
        << QStringLiteral("MacExcelBridge::imageInsertRequest merged - nothing new on the clipboard since the paste "
                          "before it");
    QTest::newRow("announced in a modal panel, pasted once the loop is back in its default mode")
        << Ask::Waited << 1 << During::ModalPanel << true << none;
    QTest::newRow("announced during a camera capture, pasted once the capture is over")
        << Ask::None << 1 << During::CameraCapture << true << none;
}

void tst_MacServices::handOverPaste()
{
    QFETCH(Ask, ask);
    QFETCH(int, writes);
    QFETCH(During, during);
    QFETCH(bool, pasted);
    QFETCH(QString, line);

    Root root;
    QVERIFY(root.isValid());
    root.setRunning();
    root.openWorkbook();
    QVERIFY(root.putPictureOnClipboard());
    // What the clipboard held before is pasted already.
    pastePictureCallback();
    // The baseline paste leaves one picture; a pasted announcement makes it two.
    QCOMPARE(root.pictures().size(), 1);

    // Any value will do, as long as serve, announce and stopServing get the same one.
    constexpr quint64 kSerial = 4711;
    mac::hand_over::serve(kSerial);
    // Static so the capture-less lambda given to setAsker can count the asks; reset each row,
    // since a static keeps its value across rows.
    static std::atomic<int> asks{0};
    asks = 0;
    mac::hand_over::setAsker([] { asks.fetch_add(1); });
    if (ask == Ask::AtOnce) {
        // With no capture under way, tryToAsk asks at once and succeeds.
        QVERIFY(mac::hand_over::tryToAsk());
    } else if (ask == Ask::Waited) {
        // A camera capture under way holds the ask back until it is over.
        mac::hand_over::cameraCaptureBegins();
        // A capture is under way, so the ask is held back and the asker is not called.
        QVERIFY(!mac::hand_over::tryToAsk());
        mac::hand_over::cameraCaptureEnds(false);
        // Even after the capture ends the held ask has not been made; it waits for the main queue.
        QCOMPARE(asks.load(), 0);
        // QTRY_COMPARE re-evaluates the comma expression, running the main queue each time, until
        // the asker has been called once or the timeout passes.
        QTRY_COMPARE((standin_runMainQueue(), asks.load()), 1);
    }

    for (int i = 0; i < writes; ++i)
        QVERIFY(standin::writeTestCard(root.clipboard(), standin::CardKind::ScreenCapture));
    // The bytes on the clipboard at the announcement, which picture-002 must equal when the row
    // pastes.
    const QByteArray announced = readFile(root.clipboard());
    // Set for every row, so a modal loop left by an earlier row is cleared where During is
    // Nothing.
    standin::setMainLoopModal(during == During::ModalPanel);
    if (during == During::CameraCapture)
        mac::hand_over::cameraCaptureBegins();
    // The announcing thread makes no pasteboard call.
    const int callsBefore = standin::pasteboardCallsMade();
    mac::hand_over::announce(kSerial);
    // The call count is unchanged: announce only hands the work to the main thread and reads
    // nothing itself.
    QCOMPARE(standin::pasteboardCallsMade(), callsBefore);
    // In the rows without a hold, the paste happens on this run; with a panel or capture it must
    // wait, so one picture stays.
    QList<Entry> entries = logged([] { standin_runMainQueue(); });
    if (during != During::Nothing) {
        QCOMPARE(root.pictures().size(), 1);
        standin::setMainLoopModal(false);
        if (during == During::CameraCapture)
            mac::hand_over::cameraCaptureEnds(false);
        // The hold has ended, so the held paste must happen in these runs of the main queue.
        entries += logged([] {
            standin_runMainQueue();
            standin_runMainQueue();
        });
    }
    // The asker and the served serial are removed before the checks, so an early return from a
    // failing check leaves nothing installed for the next row.
    mac::hand_over::setAsker(nullptr);
    mac::hand_over::stopServing(kSerial);

    // A merged announcement is logged at level 4, every other line at level 2.
    const int level = line.contains(QLatin1String("merged")) ? 4 : 2;
    QCOMPARE(entries, line.isNull() ? QList<Entry>() : QList<Entry>{logEntry(level, line)});
    QCOMPARE(root.pictures().size(), pasted ? 2 : 1);
    // The pasted picture is the one on the clipboard at the announcement, not a later one.
    if (pasted)
        QCOMPARE(readFile(root.workbook() + QStringLiteral("/picture-002.png")), announced);
    QCOMPARE(standin::callsOffMainThread(), 0);
    // No ask is left outstanding for the next.
    QCOMPARE(asks.load(), ask == Ask::Waited ? 1 : 0);
}

// A camera capture begun on the main thread first pastes what the suite
// announced before it: the capture's picture will take the clipboard.
void tst_MacServices::cameraCapturePastesWhatWasAnnouncedFirst()
{
    Root root;
    QVERIFY(root.isValid());
    root.setRunning();
    root.openWorkbook();
    // The announced picture is a screen-capture card, so it differs from the document-camera card
    // the capture puts on the clipboard later.
    QVERIFY(standin::writeTestCard(root.clipboard(), standin::CardKind::ScreenCapture));
    const QByteArray announced = readFile(root.clipboard());
    constexpr quint64 kSerial = 4712;
    mac::hand_over::serve(kSerial);
    mac::hand_over::announce(kSerial);
    // Beginning the capture pastes the announced picture at once, before the capture can replace
    // the clipboard, so picture-001 exists without running the main queue.
    mac::hand_over::cameraCaptureBegins();
    QCOMPARE(root.pictures(), QStringList{QStringLiteral("picture-001.png")});
    QCOMPARE(readFile(root.workbook() + QStringLiteral("/picture-001.png")), announced);
    // The capture's picture now takes the clipboard.
    QVERIFY(root.putPictureOnClipboard());
    mac::hand_over::cameraCaptureEnds(true);
    // The capture's picture is pasted next, so the second picture equals what the clipboard holds
    // now.
    pastePictureCallback();
    standin_runMainQueue();
    mac::hand_over::stopServing(kSerial);
    QCOMPARE(root.pictures().size(), 2);
    QCOMPARE(readFile(root.workbook() + QStringLiteral("/picture-002.png")), readFile(root.clipboard()));
}

// Two pastes in each row, as one process would make them.
void tst_MacServices::pasteWhereSystemEventsIsRefused_data()
{
    // systemEventsError is the number the System Events part fails with, 0 for none;
    // scriptErrorNumber is the number given to scriptError, null for none.
    QTest::addColumn<bool>("sandboxed");
    QTest::addColumn<int>("systemEventsError");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("scriptError");
    QTest::addColumn<QString>("scriptErrorNumber");
    QTest::addColumn<QList<Entry>>("expectedLog");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<QString>("lastScript");

    const QString none;
    const QString refused = QStringLiteral("Not authorized to send Apple events to System Events.");
    const QString notRunning = QStringLiteral("Microsoft Excel got an error: Application isn't running.");
    const QString cannotPaste = QStringLiteral("Microsoft Excel got an error: Can't paste.");
    const QString notFound = QStringLiteral("Can't get application \"System Events\".");
    const QString timedOut = QStringLiteral("System Events got an error: AppleEvent timed out.");
    const QString privilege = QStringLiteral("System Events got an error: A privilege violation occurred.");
    const QString otherSystemEvents = QStringLiteral("System Events got an error.");

    QTest::newRow("outside a sandbox the paste script pastes and nothing is noted")
        << false << 0 << true << none << none << QList<Entry>() << 2 << kPasteScript;
    // In the sandbox the refusal number -1743 with its message is noted once, then both pastes go
    // to the spreadsheet alone.
    QTest::newRow("in the sandbox the spreadsheet alone pastes, noted once for both pastes")
        << true << 0 << true << none << none << QList<Entry>{logEntry(4, excelAloneNote(-1743, refused))} << 2
        << kExcelAloneScript;
    // The refusal is noted once, and then each paste logs the spreadsheet's own error with no
    // picture.
    QTest::newRow("in the sandbox with the spreadsheet gone each paste logs the spreadsheet's error")
        << true << 0 << false << none << none
        << QList<Entry>{logEntry(4, excelAloneNote(-1743, refused)), logEntry(2, kPasteError + notRunning),
                        logEntry(2, kPasteError + notRunning)}
        << 0 << kExcelAloneScript;
    QTest::newRow("System Events not answering in time: the spreadsheet alone pastes, noted once")
        << false << -1712 << true << none << none << QList<Entry>{logEntry(4, excelAloneNote(-1712, timedOut))} << 2
        << kExcelAloneScript;
    QTest::newRow("System Events refused for privilege: the spreadsheet alone pastes, noted once")
        << false << -10004 << true << none << none << QList<Entry>{logEntry(4, excelAloneNote(-10004, privilege))}
        << 2 << kExcelAloneScript;
    // -1708 is not among the refusals: each paste logs the error and the full paste script stays
    // the last one run.
    QTest::newRow("any other error of System Events is no refusal: logged, and no second script runs")
        << false << -1708 << true << none << none
        << QList<Entry>{logEntry(2, kPasteError + otherSystemEvents), logEntry(2, kPasteError + otherSystemEvents)}
        << 0 << kPasteScript;
    QTest::newRow("an error that is not a refusal is logged and no second script runs")
        << false << 0 << true << cannotPaste << none
        << QList<Entry>{logEntry(2, kPasteError + cannotPaste), logEntry(2, kPasteError + cannotPaste)} << 0
        << kPasteScript;
    // The refused message with -1744 is no refusal: the number, not the text, decides.
    QTest::newRow("a refusal numbered otherwise than the sandbox's gives no second script")
        << false << 0 << true << refused << QStringLiteral("-1744")
        << QList<Entry>{logEntry(2, kPasteError + refused), logEntry(2, kPasteError + refused)} << 0
        << kPasteScript;
    // -600 with the not-running message counts as a refusal, unlike -1744 above; the spreadsheet
    // is then tried alone and fails on each paste.
    QTest::newRow("System Events not running is a refusal: the spreadsheet alone is tried")
        << false << 0 << true << notRunning << QStringLiteral("-600")
        << QList<Entry>{logEntry(4, excelAloneNote(-600, notRunning)), logEntry(2, kPasteError + notRunning),
                        logEntry(2, kPasteError + notRunning)}
        << 0 << kExcelAloneScript;
    QTest::newRow("System Events not to be found is a refusal: the spreadsheet alone is tried")
        << false << 0 << true << notFound << QStringLiteral("-10814")
        << QList<Entry>{logEntry(4, excelAloneNote(-10814, notFound)), logEntry(2, kPasteError + notFound),
                        logEntry(2, kPasteError + notFound)}
        << 0 << kExcelAloneScript;
}

void tst_MacServices::pasteWhereSystemEventsIsRefused()
{
    QFETCH(bool, sandboxed);
    QFETCH(int, systemEventsError);
    QFETCH(bool, running);
    QFETCH(QString, scriptError);
    QFETCH(QString, scriptErrorNumber);
    QFETCH(QList<Entry>, expectedLog);
    QFETCH(int, pictures);
    QFETCH(QString, lastScript);

    Root root;
    QVERIFY(root.isValid());
    if (running)
        root.setRunning();
    if (sandboxed)
        root.setSandboxed();
    if (systemEventsError != 0)
        root.failSystemEvents(systemEventsError);
    root.openWorkbook();
    QVERIFY(root.putPictureOnClipboard());
    if (!scriptError.isNull())
        root.setScriptError(scriptError);
    if (!scriptErrorNumber.isNull())
        QVERIFY(writeFile(root.excel() + QStringLiteral("/script-error-number"), scriptErrorNumber.toUtf8()));
    // Forgets the note and any refusal from earlier rows, so each row starts as a fresh process
    // would and its first paste asks System Events.
    forgetExcelAloneNote();

    const QList<Entry> entries = logged([] {
        pastePictureCallback();
        pastePictureCallback();
    });

    QCOMPARE(entries, expectedLog);
    QCOMPARE(root.pictures().size(), pictures);
    // Which script ran last: the full paste script or the spreadsheet-alone one.
    QCOMPARE(QString::fromUtf8(readFile(root.path() + QStringLiteral("/standin/osascript/last-script"))),
             lastScript);
}

// Whatever refuses the check stays so while the process lives: the refusal
// is noted the first time it comes, and every later paste addresses the
// spreadsheet alone at once, without asking System Events again (where it
// timed out, each would cost the main thread two minutes), even where
// System Events would answer by now.
void tst_MacServices::aRefusalStaysForTheProcess_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("message");
    QTest::newRow("System Events not answering in time")
        << -1712 << QStringLiteral("System Events got an error: AppleEvent timed out.");
    QTest::newRow("System Events refused for privilege")
        << -10004 << QStringLiteral("System Events got an error: A privilege violation occurred.");
}

void tst_MacServices::aRefusalStaysForTheProcess()
{
    QFETCH(int, number);
    QFETCH(QString, message);

    Root root;
    QVERIFY(root.isValid());
    root.setRunning();
    root.openWorkbook();
    QVERIFY(root.putPictureOnClipboard());
    forgetExcelAloneNote();
    root.failSystemEvents(number);
    // The first paste meets the refusal and notes it once.
    QCOMPARE(logged([] { pastePictureCallback(); }), QList<Entry>{logEntry(4, excelAloneNote(number, message))});

    const QString lastScript = root.path() + QStringLiteral("/standin/osascript/last-script");
    // Removing the error file lets System Events answer from now on, and removing last-script lets
    // the check below see only scripts run after this point.
    QVERIFY(QFile::remove(root.excel() + QStringLiteral("/system-events-error-number")));
    QVERIFY(QFile::remove(lastScript));
    QCOMPARE(logged([] {
                 pastePictureCallback();
                 pastePictureCallback();
             }),
             QList<Entry>());
    // Three pictures, one per paste across both logged runs.
    QCOMPARE(root.pictures().size(), 3);
    // The last script is still the spreadsheet-alone one: System Events was not asked again.
    QCOMPARE(QString::fromUtf8(readFile(lastScript)), kExcelAloneScript);
}

// Each row pastes one picture per active cell listed ("" leaves the cell as
// the spreadsheet has it); a picture is "WxH" pixels, "@dpi" the resolution
// it states.
void tst_MacServices::pastedPictureSitsAtTheActiveCell_data()
{
    QTest::addColumn<QStringList>("activeCells");
    QTest::addColumn<QStringList>("pictureSpecs");
    QTest::addColumn<QList<Anchor>>("anchors");
    QTest::addColumn<QString>("expectedError");

    const QString oneCell = QStringLiteral("oneCellAnchor");
    // Builds the expected one-cell anchor with pixel sizes in EMU at 9525 per pixel (914400 per
    // inch at 96 pixels per inch); 640 x 360 gives 6096000 x 3429000.
    auto at = [&](int column, int row, qint64 width, qint64 height) {
        return Anchor{oneCell, column, row, width * 9525, height * 9525};
    };
    // A null cell writes no active-cell file, so the spreadsheet keeps A1.
    QTest::newRow("without an active cell set the picture sits at A1 at its pixel size")
        << QStringList{QString()} << QStringList{QStringLiteral("640x360")} << QList<Anchor>{at(0, 0, 640, 360)}
        << QString();
    // C5 is column 2 and row 4, counted from zero.
    QTest::newRow("the picture sits at the active cell")
        << QStringList{QStringLiteral("C5")} << QStringList{QStringLiteral("320x200")}
        << QList<Anchor>{at(2, 4, 320, 200)} << QString();
    // A stated resolution must not scale the extent: 300 x 150 pixels still gives 300 and 150
    // times 9525.
    QTest::newRow("a picture that states 300 dpi still shows at its pixel size")
        << QStringList{QStringLiteral("B2")} << QStringList{QStringLiteral("300x150@300")}
        << QList<Anchor>{at(1, 1, 300, 150)} << QString();
    QTest::newRow("a picture that states 72 dpi still shows at its pixel size")
        << QStringList{QStringLiteral("B2")} << QStringList{QStringLiteral("640x360@72")}
        << QList<Anchor>{at(1, 1, 640, 360)} << QString();
    // The second cell is null, so the active cell stays D4 and both pictures start there.
    QTest::newRow("a paste leaves the active cell where it is, so the next picture covers the first")
        << QStringList{QStringLiteral("D4"), QString()}
        << QStringList{QStringLiteral("200x100"), QStringLiteral("120x80")}
        << QList<Anchor>{at(3, 3, 200, 100), at(3, 3, 120, 80)} << QString();
    // AB is column 27 counted from zero (A to Z are 0 to 25, AA is 26), and row 300 is 299.
    QTest::newRow("pictures pasted at cells chosen between pastes keep their own cells")
        << QStringList{QStringLiteral("A1"), QStringLiteral("AB300")}
        << QStringList{QStringLiteral("200x100"), QStringLiteral("120x80")}
        << QList<Anchor>{at(0, 0, 200, 100), at(27, 299, 120, 80)} << QString();
    // Row zero does not exist, and XFE below is one column past XFD; either fails the paste with
    // no picture.
    QTest::newRow("an active cell that is no cell fails the paste")
        << QStringList{QStringLiteral("A0")} << QStringList{QStringLiteral("200x100")} << QList<Anchor>()
        << QStringLiteral("Microsoft Excel got an error: The active cell \"A0\" is not a cell.");
    QTest::newRow("an active cell beyond the last column fails the paste")
        << QStringList{QStringLiteral("XFE1")} << QStringList{QStringLiteral("200x100")} << QList<Anchor>()
        << QStringLiteral("Microsoft Excel got an error: The active cell \"XFE1\" is not a cell.");
}

void tst_MacServices::pastedPictureSitsAtTheActiveCell()
{
    QFETCH(QStringList, activeCells);
    QFETCH(QStringList, pictureSpecs);
    QFETCH(QList<Anchor>, anchors);
    QFETCH(QString, expectedError);

    Root root;
    QVERIFY(root.isValid());
    root.setRunning();
    root.openWorkbook();
    QList<Entry> entries;
    for (qsizetype i = 0; i < pictureSpecs.size(); ++i) {
        // Width x height, then an optional @ and a resolution in dots per inch; static, so it is
        // compiled once.
        static const QRegularExpression spec(QStringLiteral("^(\\d+)x(\\d+)(?:@(\\d+))?$"));
        const QRegularExpressionMatch match = spec.match(pictureSpecs.at(i));
        QVERIFY(match.hasMatch());
        // Each picture gets its own fill colour from i, so no two pastes put the same bytes on the
        // clipboard.
        QImage picture(match.captured(1).toInt(), match.captured(2).toInt(), QImage::Format_RGB32);
        picture.fill(qRgb(40 * int(i), 120, 200));
        if (!match.captured(3).isEmpty()) {
            // Dots per inch to dots per metre: 300 / 0.0254 gives 11811, and 72 gives 2835.
            const int dotsPerMeter = qRound(match.captured(3).toInt() / 0.0254);
            picture.setDotsPerMeterX(dotsPerMeter);
            picture.setDotsPerMeterY(dotsPerMeter);
        }
        QDir().mkpath(QFileInfo(root.clipboard()).absolutePath());
        QVERIFY(picture.save(root.clipboard(), "PNG"));
        // The active cell is written only where the row names one; a null entry leaves it as the
        // last paste had it.
        if (!activeCells.at(i).isNull())
            root.setActiveCell(activeCells.at(i));
        entries += logged(pastePictureCallback);
    }

    // An error row pastes once: one error line and no picture.
    if (!expectedError.isEmpty()) {
        QCOMPARE(entries, QList<Entry>{logEntry(2, kPasteError + expectedError)});
        QCOMPARE(root.pictures(), QStringList());
        return;
    }
    QCOMPARE(entries, QList<Entry>());
    QByteArray drawing;
    // The drawing is read after every paste, so it holds one anchor per paste, in paste order.
    QVERIFY(zipMember(root.workbook() + QStringLiteral("/workbook.xlsx"), QStringLiteral("xl/drawings/drawing1.xml"),
                      &drawing));
    QCOMPARE(drawingAnchors(drawing), anchors);
    QList<QPair<qint64, qint64>> extents;
    // Each shape's extent must equal its anchor's, in the same order.
    for (const Anchor &anchor : std::as_const(anchors))
        extents.append({anchor.width, anchor.height});
    QCOMPARE(shapeExtents(drawing), extents);
}

void tst_MacServices::stringConversion_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("plain text") << QStringLiteral("/Volumes/USB");
    // An empty but non-null string, so an empty NSString is converted, not a nil one.
    QTest::newRow("an empty string") << QString(QStringLiteral(""));
    // A character beyond U+FFFF takes two UTF-16 units, so this text is four units long.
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
    // Built from the raw UTF-16 units and their count, not from a nul-terminated string, so a nul,
    // a byte-order mark and an unpaired surrogate all reach the NSString.
    NSString *s = cocoa::stringWithCharacters(reinterpret_cast<const char16_t *>(text.utf16()),
                                              cocoa::UInteger(text.size()));
    // Both length and conversion are taken before the pool drains, while the NSString still lives.
    const cocoa::UInteger length = cocoa::stringLength(s);
    const QString converted = NSStringToQString(s);
    cocoa::autoreleasePoolDrain(pool);

    QCOMPARE(converted, text);
    // The lengths agree in UTF-16 units, so no unit was dropped or added.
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

    // Known ids set their cursor; any other id falls back to the arrow and logs one level-3 line
    // with the id.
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

    // Reset first, so a cursor left by an earlier row cannot pass for this row's result.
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
    QTest::addColumn<bool>("made");

    // An empty list makes no Volumes folder at all, while QStringList{QString()} makes an empty
    // one; a null name writes no startup-name file.
    const QStringList noVolumesFolder;
    const QString defaultName;
    QTest::newRow("the root folder is on the startup volume, whose entry is not listed")
        << noVolumesFolder << defaultName << QStringLiteral("/")
        << QStringLiteral("/Volumes/Macintosh HD") << QStringLiteral("/Volumes/Macintosh HD<home>") << false;
    QTest::newRow("a file in a temporary folder on the startup volume")
        << noVolumesFolder << defaultName << QStringLiteral("<tmp>/clip.mov")
        << QStringLiteral("/Volumes/Macintosh HD") << QStringLiteral("/Volumes/Macintosh HD<home>") << true;
    QTest::newRow("the startup volume is named by its display name")
        << noVolumesFolder << QStringLiteral("Boot 100% Disk") << QStringLiteral("/")
        << QStringLiteral("/Volumes/Boot 100% Disk") << QStringLiteral("/Volumes/Boot 100% Disk<home>") << false;
    QTest::newRow("a file on another volume gives that volume's entry")
        << QStringList{QStringLiteral("Macintosh HD=/"), QStringLiteral("USB=/proc")} << defaultName
        << QStringLiteral("/proc/self/status") << QStringLiteral("/Volumes/USB") << QStringLiteral("/Volumes/USB")
        << false;
    // A path without a final slash is looked up by its parent, here "/", so /sys gives the startup
    // volume, not SYS.
    QTest::newRow("a folder is looked up by the volume of its parent")
        << QStringList{QStringLiteral("SYS=/sys")} << defaultName << QStringLiteral("/sys")
        << QStringLiteral("/Volumes/Macintosh HD") << QStringLiteral("/Volumes/Macintosh HD<home>") << false;
    // With a final slash, /sys/kernel/ is looked up by /sys, which is the file system SYS leads
    // to.
    QTest::newRow("a folder with a final slash is looked up by its parent")
        << QStringList{QStringLiteral("SYS=/sys")} << defaultName << QStringLiteral("/sys/kernel/")
        << QStringLiteral("/Volumes/SYS") << QStringLiteral("/Volumes/SYS") << false;
    // No entry leads to the file system of /sys, so both lookups give nothing and log nothing.
    QTest::newRow("a volume without an entry gives nothing")
        << QStringList{QStringLiteral("Macintosh HD=/"), QStringLiteral("USB=/proc")} << defaultName
        << QStringLiteral("/sys/kernel") << QString() << QString() << false;
    QTest::newRow("an empty Volumes folder gives nothing")
        << QStringList{QString()} << defaultName << QStringLiteral("/sys/kernel") << QString() << QString() << false;
    // The folder /proc/self exists, but the path itself does not, and that alone gives nothing.
    QTest::newRow("a path that does not exist gives nothing though its folder does")
        << QStringList{QStringLiteral("USB=/proc")} << defaultName << QStringLiteral("/proc/self/no such file")
        << QString() << QString() << false;
    QTest::newRow("a path that does not exist on the startup volume gives nothing")
        << noVolumesFolder << defaultName << QStringLiteral("/no such folder here") << QString() << QString() << false;
}

void tst_MacServices::volumeLookup()
{
    QFETCH(QStringList, volumes);
    QFETCH(QString, startupName);
    QFETCH(QString, path);
    QFETCH(QString, rootPath);
    QFETCH(QString, videoTmpPath);
    QFETCH(bool, made);

    Root root;
    QVERIFY(root.isValid());
    // Each "name=target" item makes a link; an empty item only makes the folder.
    for (const QString &volume : std::as_const(volumes)) {
        QVERIFY(QDir().mkpath(root.volumes()));
        if (!volume.isEmpty())
            QVERIFY(root.addVolume(volume.section(QLatin1Char('='), 0, 0), volume.section(QLatin1Char('='), 1)));
    }
    if (!startupName.isNull())
        QVERIFY(writeFile(root.control(QStringLiteral("startup-volume-name")), startupName.toUtf8()));
    path.replace(QStringLiteral("<tmp>"), root.path());
    if (made) {
        QVERIFY(writeFile(path, "movie"));
        // The row expects the startup volume, so it is skipped where the temporary folder lies on
        // another file system than /.
        if (deviceOf(path) != deviceOf(QStringLiteral("/")))
            QSKIP("the temporary folder is not on the file system of /");
    }
    // The video folder on the startup volume is the home folder under the startup entry, so <home>
    // is filled into the expected value.
    videoTmpPath.replace(QStringLiteral("<home>"), root.home());

    QString rootResult;
    QString videoResult;
    // Both lookups run on one path in one logged run, and neither may log.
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
    // Two entries lead to /proc; the one readdir lists first is the one the lookup must give.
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
    // The entry's target inside targets does not exist yet, so the entry dangles.
    QVERIFY(root.addVolume(unreadable, targets + QLatin1Char('/') + unreadable));
    QString match;
    if (laterMatch) {
        QVERIFY(root.addVolume(QStringLiteral("Found"), targets + QStringLiteral("/Found")));
        const QStringList order = readdirOrder(root.volumes());
        QCOMPARE(order.size(), 2);
        // The names are reassigned after listing: the first listed becomes the dangling one, and
        // the last listed gets its target linked to /proc, so the dangling entry is met before the
        // match.
        unreadable = order.first();
        match = order.last();
        QVERIFY(QFile::link(QStringLiteral("/proc"), targets + QLatin1Char('/') + match));
    }
    const QString volume = QStringLiteral("/Volumes/") + unreadable;
    // The same query the lookup makes, so its description is exactly what the lookup's line must
    // carry.
    const QString description = attributesFailure(volume);
    QVERIFY(!description.isEmpty());

    QString result;
    const QList<Entry> entries = logged([&] { result = lookUp(routine, QStringLiteral("/proc/self/status")); });

    QCOMPARE(result, match.isEmpty() ? QString() : QStringLiteral("/Volumes/") + match);
    // One level-2 line: the routine's label, the stage, the volume path and the error's
    // description.
    QCOMPARE(entries, QList<Entry>{logEntry(2, stageLabel(routine) + QStringLiteral(" - Get attributes of ")
                                                   + volume + QStringLiteral(" error : ") + description)});
}

void tst_MacServices::failedStageIsLoggedAndGivesNothing_data()
{
    QTest::addColumn<Routine>("routine");
    QTest::addColumn<QString>("failingPath");
    QTest::addColumn<QString>("stage");

    // Three rows per routine, their names prefixed by the routine's name.
    for (Routine routine : {RootPath, VideoTmpPath}) {
        const QByteArray name = routine == RootPath ? "getRootPath" : "getVideoTmpPath";
        // /proc/self is the folder of /proc/self/status, queried in the "Get dest system number"
        // stage.
        QTest::newRow(name + " logs a failed query of the file's folder")
            << routine << QStringLiteral("/proc/self") << QStringLiteral("Get dest system number");
        QTest::newRow(name + " logs a failed query of the root folder")
            << routine << QStringLiteral("/") << QStringLiteral("Get root attributes");
        // A null failingPath makes no Volumes folder, so the listing stage fails.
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
        // Queries of that one path now fail, and attributesFailure gets the same description the
        // lookup will log.
        root.failQueriesOf(failingPath);
        description = attributesFailure(failingPath);
    }
    QVERIFY(!description.isEmpty());

    // Starts non-empty, so the empty result below can only come from the lookup.
    QString result = QStringLiteral("unset");
    const QList<Entry> entries = logged([&] { result = lookUp(routine, QStringLiteral("/proc/self/status")); });

    QCOMPARE(result, QString());
    QCOMPARE(entries, QList<Entry>{logEntry(2, stageLabel(routine) + QStringLiteral(" - ") + stage
                                                   + QStringLiteral(" error : ") + description)});
}

// Paths in the rows: "<home>" is the home folder. The Volumes folder holds
// the startup disk's entry, a link to "/", as macOS makes it, and "USB", a
// link to /proc, another file system.
void tst_MacServices::startupDiskLayouts_data()
{
    QTest::addColumn<bool>("split");
    QTest::addColumn<bool>("dataFails");
    QTest::addColumn<PathKind>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("rootPath");
    QTest::addColumn<QString>("videoTmpPath");

    const QString startup = QStringLiteral("/Volumes/Macintosh HD");
    const QString startupHome = QStringLiteral("/Volumes/Macintosh HD<home>");
    const QString usb = QStringLiteral("/Volumes/USB");
    // Each row is made twice, once for a single volume and once for the split layout.
    for (bool split : {false, true}) {
        const QByteArray layout = split ? "split disk: " : "single volume: ";
        QTest::newRow(layout + "a file in the home folder is on the startup volume")
            << split << false << PathKind::MadeInHome << QStringLiteral("<home>/clip.mov") << startup << startupHome;
        QTest::newRow(layout + "a file deep in the home folder is on the startup volume")
            << split << false << PathKind::MadeInHome << QStringLiteral("<home>/Documents/Movies/clip.mov") << startup
            << startupHome;
        QTest::newRow(layout + "a file of the system is on the startup volume")
            << split << false << PathKind::System << QStringLiteral("/usr/bin/env") << startup << startupHome;
        QTest::newRow(layout + "a file on an external volume gives that volume")
            << split << false << PathKind::External << QStringLiteral("/proc/self/status") << usb << usb;
        QTest::newRow(layout + "a missing file in the home folder gives nothing")
            << split << false << PathKind::MissingFromHome << QStringLiteral("<home>/no such clip.mov") << QString()
            << QString();
    }
    // In the split layout the home lies on the Data volume, so a failing query of it gives
    // nothing, and nothing is logged either.
    QTest::newRow("split disk whose Data volume cannot be read: a file in the home folder gives nothing")
        << true << true << PathKind::MadeInHome << QStringLiteral("<home>/clip.mov") << QString() << QString();
    // A system file lies on the system volume, so the failing Data volume does not matter.
    QTest::newRow("split disk whose Data volume cannot be read: a file of the system is still found")
        << true << true << PathKind::System << QStringLiteral("/usr/bin/env") << startup << startupHome;
}

void tst_MacServices::startupDiskLayouts()
{
    QFETCH(bool, split);
    QFETCH(bool, dataFails);
    QFETCH(PathKind, kind);
    QFETCH(QString, path);
    QFETCH(QString, rootPath);
    QFETCH(QString, videoTmpPath);

    Root root;
    QVERIFY(root.isValid());
    if (split)
        QVERIFY(root.splitStartupDisk());
    if (dataFails)
        root.failQueriesOf(QStringLiteral("/System/Volumes/Data"));
    // The startup entry leads to "/" as macOS makes it, and USB to /proc, another file system.
    QVERIFY(root.addVolume(QStringLiteral("Macintosh HD"), QStringLiteral("/")));
    QVERIFY(root.addVolume(QStringLiteral("USB"), QStringLiteral("/proc")));
    path.replace(QStringLiteral("<home>"), root.home());
    // Only MadeInHome writes the file; MissingFromHome leaves its path absent.
    if (kind == PathKind::MadeInHome)
        QVERIFY(writeFile(path, "movie"));
    // The row expects the startup volume, so it is skipped where the system's files lie on another
    // file system than /.
    if (kind == PathKind::System && deviceOf(path) != deviceOf(QStringLiteral("/")))
        QSKIP("the system's files are not on the file system of /");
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

// The numbers the stand-in plays for the two layouts, which the lookups
// above rely on.
void tst_MacServices::standinVolumeNumbers_data()
{
    QTest::addColumn<bool>("split");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");

    const QString data = QStringLiteral("/System/Volumes/Data");
    QTest::newRow("split disk: the Data volume is not the system volume")
        << true << data << QStringLiteral("/") << false;
    // In the split layout the home folder shares the Data volume's number.
    QTest::newRow("split disk: the home folder is on the Data volume") << true << QStringLiteral("<home>") << data << true;
    QTest::newRow("split disk: the startup disk's entry in Volumes is the system volume")
        << true << QStringLiteral("/Volumes/Macintosh HD") << QStringLiteral("/") << true;
    QTest::newRow("split disk: an external volume is neither")
        << true << QStringLiteral("/Volumes/USB") << data << false;
    QTest::newRow("single volume: the home folder is on the volume at /")
        << false << QStringLiteral("<home>") << QStringLiteral("/") << true;
}

void tst_MacServices::standinVolumeNumbers()
{
    QFETCH(bool, split);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);

    Root root;
    QVERIFY(root.isValid());
    if (split)
        QVERIFY(root.splitStartupDisk());
    QVERIFY(root.addVolume(QStringLiteral("Macintosh HD"), QStringLiteral("/")));
    QVERIFY(root.addVolume(QStringLiteral("USB"), QStringLiteral("/proc")));

    // Asks for the path's file-system attributes and reads the file-system number; true only when
    // no error came, and the number is read before the pool drains.
    auto number = [&](QString path, qint64 *result) {
        path.replace(QStringLiteral("<home>"), root.home());
        NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
        NSError *error = nullptr;
        const QByteArray utf8 = path.toUtf8();
        NSDictionary *attributes = cocoa::fileManagerAttributesOfFileSystemForPath(
            cocoa::fileManagerDefaultManager(), cocoa::stringWithUTF8String(utf8.constData()), &error);
        const bool ok = !error;
        *result = cocoa::numberLongValue(cocoa::dictionaryObjectForKey(attributes, cocoa::fileSystemNumberKey()));
        cocoa::autoreleasePoolDrain(pool);
        return ok;
    };
    qint64 firstNumber = 0;
    qint64 secondNumber = 0;
    QVERIFY(number(first, &firstNumber));
    QVERIFY(number(second, &secondNumber));
    QCOMPARE(firstNumber == secondNumber, same);
}

QTEST_GUILESS_MAIN(tst_MacServices)
#include "tst_macservices.moc"
