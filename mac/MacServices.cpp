#include "mac/MacServices.h"

#include <QFile>
#include <QStandardPaths>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "log/Log.h"
#include "mac/CocoaLayer_p.h"
#include "mac/HandOverPaste.h"
#include "mac/MacServices_p.h"

namespace {

const char pasteScript[] =
    "tell application \"System Events\"\n"
    "   set excelIsRunning to exists process \"Microsoft Excel\"\n"
    "end tell\n"
    "if excelIsRunning then tell application \"Microsoft Excel\"\n"
    "   set hasActiveWorkBook to exists active workbook\n"
    "   if hasActiveWorkBook then paste special on worksheet active sheet\n"
    "end tell";
static_assert(sizeof(pasteScript) - 1 == 286, "the paste script is 286 characters");

// Excel's sandbox lets it send Apple events to itself but not to System
// Events, so where the check above is refused the paste addresses Excel
// alone; the script runs inside Excel, so Excel is running.
const char excelAlonePasteScript[] =
    "tell application \"Microsoft Excel\"\n"
    "   set hasActiveWorkBook to exists active workbook\n"
    "   if hasActiveWorkBook then paste special on worksheet active sheet\n"
    "end tell";

// Refusals of the System Events check, by number because the messages are
// localised: not authorised to send it Apple events (errAEEventNotPermitted),
// no such process (procNotFound), no such application
// (kLSApplicationNotFoundErr), no answer in time (errAETimeout), a privilege
// violation (errAEPrivilegeError). The script runs inside Excel, whose part
// is answered in the process itself: these come from the System Events part.
bool isRefusal(qint64 number)
{
    return number == -1743 || number == -600 || number == -10814 || number == -1712 || number == -10004;
}

// What refuses the check does not change while the process lives, so each
// refusal is noted once per process, not at every paste, and once one has
// come, every later paste addresses Excel alone at once: asking System
// Events again would cost each paste the refusal's wait, two minutes of the
// host's main thread where the check timed out. Like everything the
// library's threads may still use as the host exits, never destroyed.
struct NotedRefusals
{
    std::mutex mutex;
    std::set<qint64> numbers;
};

NotedRefusals &notedRefusals()
{
    static NotedRefusals *noted = new NotedRefusals;
    return *noted;
}

bool firstNoteOf(qint64 number)
{
    NotedRefusals &noted = notedRefusals();
    std::lock_guard<std::mutex> lock(noted.mutex);
    return noted.numbers.insert(number).second;
}

bool systemEventsRefused()
{
    NotedRefusals &noted = notedRefusals();
    std::lock_guard<std::mutex> lock(noted.mutex);
    return !noted.numbers.empty();
}

// The change count the pasteboard had when the library last pasted on the
// main thread (-1: never). Only the main thread sets it.
std::atomic<qint64> lastPasted{-1};

// The callers may be threads that Cocoa never gave a pool of their own, so
// each routine drains what it autoreleased before it returns.
class AutoreleasePool
{
public:
    AutoreleasePool() : pool(cocoa::autoreleasePoolNew()) {}
    ~AutoreleasePool() { cocoa::autoreleasePoolDrain(pool); }
    AutoreleasePool(const AutoreleasePool &) = delete;
    AutoreleasePool &operator=(const AutoreleasePool &) = delete;

private:
    NSAutoreleasePool *pool;
};

NSString *toNSString(const QString &text)
{
    return cocoa::stringWithCharacters(reinterpret_cast<const char16_t *>(text.utf16()),
                                       cocoa::UInteger(text.size()));
}

struct VolumeTexts
{
    const char *destStage;
    const char *rootStage;
    const char *browseStage;
    const char *volumeFormat;
};

const VolumeTexts rootPathTexts = {
    "getTmpPath() - Get dest system number",
    "getTmpPath() - Get root attributes",
    "getTmpPath() - Browse /Volumes/",
    "getTmpPath() - Get attributes of %1 error : %2",
};

const VolumeTexts videoTmpPathTexts = {
    "getVideoTmpPath() - Get dest system number",
    "getVideoTmpPath() - Get root attributes",
    "getVideoTmpPath() - Browse /Volumes/",
    "getVideoTmpPath() - Get attributes of %1 error : %2",
};

// Both markers are filled in one pass: a volume name or a description that
// itself holds "%1" or "%2" must come out verbatim.
QString fill(const char *format, const QString &first, NSError *error)
{
    return QString::fromLatin1(format).arg(first,
                                           NSStringToQString(cocoa::errorLocalizedDescription(error)));
}

bool fileSystemNumber(NSFileManager *manager, NSString *path, NSError **error, qint64 *number)
{
    NSDictionary *attributes = cocoa::fileManagerAttributesOfFileSystemForPath(manager, path, error);
    if (*error)
        return false;
    *number = cocoa::numberLongValue(
        cocoa::dictionaryObjectForKey(attributes, cocoa::fileSystemNumberKey()));
    return true;
}

// Since macOS 10.15 "/" is the sealed system volume and the user's files
// lie on the Data volume, joined to "/" by firmlinks and not listed in
// /Volumes; both are the startup volume. An older system has no such
// folder, so a failed query is its absence.
bool onDataVolume(NSFileManager *manager, qint64 number)
{
    NSError *error = nullptr;
    qint64 dataNumber = 0;
    return fileSystemNumber(manager, cocoa::stringWithUTF8String("/System/Volumes/Data"), &error, &dataNumber)
        && dataNumber == number;
}

// The mount point of the volume that holds path; withHome appends the home
// folder when that volume is the startup volume.
QString volumePath(const QString &path, const VolumeTexts &texts, bool withHome)
{
    if (!QFile::exists(path))
        return QString();

    AutoreleasePool pool;
    NSFileManager *manager = cocoa::fileManagerDefaultManager();
    NSString *volumesFormat = cocoa::stringWithUTF8String("/Volumes/%@");
    NSError *error = nullptr;

    NSString *folder = cocoa::stringByDeletingLastPathComponent(toNSString(path));
    qint64 destNumber = 0;
    if (!fileSystemNumber(manager, folder, &error, &destNumber)) {
        _Log::text(log_level::failure, fill("%1 error : %2", QString::fromLatin1(texts.destStage), error));
        return QString();
    }

    NSString *root = cocoa::stringWithUTF8String("/");
    qint64 rootNumber = 0;
    if (!fileSystemNumber(manager, root, &error, &rootNumber)) {
        _Log::text(log_level::failure, fill("%1 error : %2", QString::fromLatin1(texts.rootStage), error));
        return QString();
    }

    if (rootNumber == destNumber || onDataVolume(manager, destNumber)) {
        const QString startup = NSStringToQString(cocoa::stringWithFormat(
            volumesFormat, cocoa::fileManagerDisplayNameAtPath(manager, root)));
        if (!withHome)
            return startup;
        return startup + QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    }

    NSArray *entries = cocoa::fileManagerContentsOfDirectoryAtPath(
        manager, cocoa::stringWithUTF8String("/Volumes"), &error);
    if (error) {
        _Log::text(log_level::failure, fill("%1 error : %2", QString::fromLatin1(texts.browseStage), error));
        return QString();
    }

    NSEnumerator *enumerator = cocoa::arrayObjectEnumerator(entries);
    while (NSString *entry = cocoa::enumeratorNextObject(enumerator)) {
        NSString *volume = cocoa::stringWithFormat(volumesFormat, entry);
        qint64 volumeNumber = 0;
        if (!fileSystemNumber(manager, volume, &error, &volumeNumber)) {
            _Log::text(log_level::failure, fill(texts.volumeFormat, NSStringToQString(volume), error));
            error = nullptr;
            continue;
        }
        if (volumeNumber == destNumber)
            return NSStringToQString(volume);
    }
    return QString();
}

struct ScriptFailure
{
    bool failed = false;
    qint64 number = 0;
    QString message;
};

ScriptFailure runScript(const char *source)
{
    AutoreleasePool pool;
    NSAppleScript *script =
        cocoa::appleScriptInitWithSource(cocoa::appleScriptAlloc(), cocoa::stringWithUTF8String(source));
    NSDictionary *errorInfo = nullptr;
    cocoa::appleScriptExecuteAndReturnError(script, &errorInfo);
    ScriptFailure failure;
    if (errorInfo) {
        NSString *message =
            cocoa::dictionaryValueForKey(errorInfo, cocoa::appleScriptErrorMessageKey());
        failure.failed = true;
        failure.number = cocoa::numberLongValue(
            cocoa::dictionaryObjectForKey(errorInfo, cocoa::appleScriptErrorNumberKey()));
        failure.message = QString::fromLatin1(
            cocoa::stringCStringUsingEncoding(message, cocoa::ASCIIStringEncoding));
    }
    cocoa::appleScriptRelease(script);
    return failure;
}

void paste()
{
    // What the spreadsheet is about to paste, as the change count tells it:
    // the hand-overs' pastes never paste one picture twice. Only the count,
    // and only on the main thread: the pasteboard's data is the user's.
    if (cocoa::threadIsMainThread()) {
        AutoreleasePool pool;
        lastPasted.store(cocoa::pasteboardChangeCount(cocoa::pasteboardGeneralPasteboard()));
    }
    ScriptFailure failure;
    if (systemEventsRefused()) {
        failure = runScript(excelAlonePasteScript);
    } else {
        failure = runScript(pasteScript);
        if (failure.failed && isRefusal(failure.number)) {
            if (firstNoteOf(failure.number)) {
                _Log::text(log_level::notice,
                           QStringLiteral("callback ExcelPastePictureCallback - System Events refused (")
                               + QString::number(failure.number) + QStringLiteral(") : ") + failure.message
                               + QStringLiteral(" - pasting through Microsoft Excel alone"));
            }
            failure = runScript(excelAlonePasteScript);
        }
    }
    if (failure.failed) {
        _Log::text(log_level::failure, QStringLiteral("callback ") + QStringLiteral("ExcelPastePictureCallback")
                       + QStringLiteral(" - error : ") + failure.message);
    }
}

} // namespace

void forgetExcelAloneNote()
{
    NotedRefusals &noted = notedRefusals();
    std::lock_guard<std::mutex> lock(noted.mutex);
    noted.numbers.clear();
}

void pastePictureCallback()
{
    paste();
    mac::hand_over::pasted();
}

qint64 mac::lastPastedChangeCount()
{
    return lastPasted.load();
}

QString NSStringToQString(NSString *s)
{
    const cocoa::UInteger n = cocoa::stringLength(s);
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[n + 1]);
    if (!buffer)
        return QString();
    buffer[n] = 0;
    cocoa::stringGetCharacters(s, buffer.get(), 0, n);
    // Qt's UTF-16 decoder would drop a leading byte-order mark; the units are
    // taken over exactly as Cocoa has them, as many as its length says.
    return QString(reinterpret_cast<const QChar *>(buffer.get()), qsizetype(n));
}

void nsChangeCursor(int id)
{
    AutoreleasePool pool;
    NSCursor *cursor = nullptr;
    switch (id) {
    case 0:
        cursor = cocoa::cursorArrowCursor();
        break;
    case 5:
        cursor = cocoa::cursorResizeUpDownCursor();
        break;
    case 6:
        cursor = cocoa::cursorResizeLeftRightCursor();
        break;
    case 17:
        cursor = cocoa::cursorOpenHandCursor();
        break;
    case 18:
        cursor = cocoa::cursorClosedHandCursor();
        break;
    default:
        _Log::log(log_level::warning, QStringLiteral("Unknown cursor: %d"), id);
        cursor = cocoa::cursorArrowCursor();
        break;
    }
    cocoa::cursorSet(cursor);
}

QString getRootPath(QString path)
{
    return volumePath(path, rootPathTexts, false);
}

QString getVideoTmpPath(QString path)
{
    return volumePath(path, videoTmpPathTexts, true);
}
