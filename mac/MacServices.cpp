#include "mac/MacServices.h"

#include <QFile>
#include <QStandardPaths>

#include <memory>
#include <new>

#include "log/Log.h"
#include "mac/CocoaLayer_p.h"
#include "mac/MainThread.h"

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
        _Log::text(logLevel(2), fill("%1 error : %2", QString::fromLatin1(texts.destStage), error));
        return QString();
    }

    NSString *root = cocoa::stringWithUTF8String("/");
    qint64 rootNumber = 0;
    if (!fileSystemNumber(manager, root, &error, &rootNumber)) {
        _Log::text(logLevel(2), fill("%1 error : %2", QString::fromLatin1(texts.rootStage), error));
        return QString();
    }

    if (rootNumber == destNumber) {
        const QString startup = NSStringToQString(cocoa::stringWithFormat(
            volumesFormat, cocoa::fileManagerDisplayNameAtPath(manager, root)));
        if (!withHome)
            return startup;
        return startup + QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    }

    NSArray *entries = cocoa::fileManagerContentsOfDirectoryAtPath(
        manager, cocoa::stringWithUTF8String("/Volumes"), &error);
    if (error) {
        _Log::text(logLevel(2), fill("%1 error : %2", QString::fromLatin1(texts.browseStage), error));
        return QString();
    }

    NSEnumerator *enumerator = cocoa::arrayObjectEnumerator(entries);
    while (NSString *entry = cocoa::enumeratorNextObject(enumerator)) {
        NSString *volume = cocoa::stringWithFormat(volumesFormat, entry);
        qint64 volumeNumber = 0;
        if (!fileSystemNumber(manager, volume, &error, &volumeNumber)) {
            _Log::text(logLevel(2), fill(texts.volumeFormat, NSStringToQString(volume), error));
            error = nullptr;
            continue;
        }
        if (volumeNumber == destNumber)
            return NSStringToQString(volume);
    }
    return QString();
}

} // namespace

void pastePictureCallback()
{
    AutoreleasePool pool;
    NSAppleScript *script = cocoa::appleScriptInitWithSource(
        cocoa::appleScriptAlloc(), cocoa::stringWithUTF8String(pasteScript));
    NSDictionary *errorInfo = nullptr;
    cocoa::appleScriptExecuteAndReturnError(script, &errorInfo);
    if (errorInfo) {
        NSString *message =
            cocoa::dictionaryValueForKey(errorInfo, cocoa::appleScriptErrorMessageKey());
        const QString text = QString::fromLatin1(
            cocoa::stringCStringUsingEncoding(message, cocoa::ASCIIStringEncoding));
        _Log::text(logLevel(2), QStringLiteral("callback ") + QStringLiteral("ExcelPastePictureCallback")
                       + QStringLiteral(" - error : ") + text);
    }
    cocoa::appleScriptRelease(script);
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
        _Log::log(logLevel(3), QStringLiteral("Unknown cursor: %d"), id);
        cursor = cocoa::cursorArrowCursor();
        break;
    }
    cocoa::cursorSet(cursor);
}

void mac::runOnMainThread(void (*work)(void *), void *context)
{
    cocoa::dispatchAsyncMain(work, context);
}

QString getRootPath(QString path)
{
    return volumePath(path, rootPathTexts, false);
}

QString getVideoTmpPath(QString path)
{
    return volumePath(path, videoTmpPathTexts, true);
}
