// The file manager of the stand-in Cocoa, over the real file system.
//
// Only "/Volumes" and "/System/Volumes/Data", and what lies under them, are
// resolved under the stand-in root: the entries of the Volumes folder may be
// symbolic links to folders on other file systems, which gives tests real
// volumes without mounting anything. Every other path, "/" included, is the
// real one, so the startup volume is the file system that holds "/".
//
// A control chooses the startup disk's layout. The older one is a single
// volume at "/", which holds the home folder. Since macOS 10.15 the disk
// is split: the sealed system volume at "/" and the Data volume at
// /System/Volumes/Data, which holds the home folder (firmlinks join it to
// "/"). This machine has one file system where a Mac has two, so the Data
// volume's number is played: the folder's own number does not count.
#include "Objects_p.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "StandinRoot.h"
#include "mac/CocoaLayer_p.h"

namespace {

// Cocoa's error codes for the cases the stand-in reports.
enum : int {
    FileReadUnknownError = 256,
    FileReadNoPermissionError = 257,
    FileReadNoSuchFileError = 260,
};

const QString leftQuote = QStringLiteral("\u201c");
const QString rightQuote = QStringLiteral("\u201d");
const QString apostrophe = QStringLiteral("\u2019");

QString lastComponent(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path == QLatin1String("/"))
        return path;
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The file-system number the Data volume answers with: no Linux device
// number in use looks like it.
constexpr qint64 dataVolumeNumber = 0x44617461;

bool isUnder(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

bool splitLayout()
{
    QFile control(standin::controlDir() + QStringLiteral("/volume-layout"));
    return control.open(QIODevice::ReadOnly) && control.readAll().trimmed() == "split";
}

const QString dataFolder = QStringLiteral("/System/Volumes/Data");

// Where the path is on this machine; empty where the layout has nothing.
QString fileSystemPath(const QString &path, bool split)
{
    if (isUnder(path, QStringLiteral("/Volumes")))
        return standin::mapPath(path);
    if (isUnder(path, dataFolder))
        return split ? standin::mapPath(path) : QString();
    return path;
}

bool inHomeFolder(const QString &realPath)
{
    const QString home = QFileInfo(qEnvironmentVariable("HOME")).canonicalFilePath();
    return !home.isEmpty() && isUnder(QFileInfo(realPath).canonicalFilePath(), home);
}

qint64 fileSystemNumber(const QString &path, const QString &realPath, dev_t device, bool split)
{
    if (split) {
        if (isUnder(path, dataFolder) || inHomeFolder(realPath))
            return dataVolumeNumber;
    } else if (inHomeFolder(realPath)) {
        struct stat root;
        if (::stat("/", &root) == 0)
            return qint64(root.st_dev);
    }
    return qint64(device);
}

// Paths whose queries the control file makes fail, as a disk that has just
// gone away would.
bool failsOnPurpose(const QString &path)
{
    QFile control(standin::controlDir() + QStringLiteral("/filesystem-errors"));
    if (!control.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = QString::fromUtf8(control.readAll()).split(QLatin1Char('\n'));
    return lines.contains(path);
}

NSError *fileError(int errorNumber, const QString &path)
{
    const QString name = leftQuote + lastComponent(path) + rightQuote;
    switch (errorNumber) {
    case ENOENT:
    case ENOTDIR:
        return standin::makeError(FileReadNoSuchFileError,
                                  QStringLiteral("The file ") + name + QStringLiteral(" couldn")
                                      + apostrophe
                                      + QStringLiteral("t be opened because there is no such file."));
    case EACCES:
    case EPERM:
        return standin::makeError(FileReadNoPermissionError,
                                  QStringLiteral("The file ") + name + QStringLiteral(" couldn")
                                      + apostrophe + QStringLiteral("t be opened because you don")
                                      + apostrophe
                                      + QStringLiteral("t have permission to view it."));
    default:
        return standin::makeError(FileReadUnknownError, QStringLiteral("The file ") + name
                                                            + QStringLiteral(" couldn") + apostrophe
                                                            + QStringLiteral("t be opened."));
    }
}

NSError *folderError(int errorNumber, const QString &path)
{
    const QString name = leftQuote + lastComponent(path) + rightQuote;
    switch (errorNumber) {
    case ENOENT:
        return standin::makeError(FileReadNoSuchFileError, QStringLiteral("The folder ") + name
                                                               + QStringLiteral(" doesn") + apostrophe
                                                               + QStringLiteral("t exist."));
    case EACCES:
    case EPERM:
        return standin::makeError(
            FileReadNoPermissionError,
            QStringLiteral("The folder ") + name + QStringLiteral(" couldn") + apostrophe
                + QStringLiteral("t be opened because you don") + apostrophe
                + QStringLiteral("t have permission to see its contents."));
    default:
        return fileError(errorNumber, path);
    }
}

} // namespace

namespace cocoa {

NSFileManager *fileManagerDefaultManager()
{
    static NSFileManager *manager = [] {
        auto *m = new NSFileManager;
        m->makeImmortal();
        return m;
    }();
    return manager;
}

NSDictionary *fileManagerAttributesOfFileSystemForPath(NSFileManager *manager, NSString *path,
                                                       NSError **error)
{
    if (!manager || !path)
        return nullptr;
    const bool split = splitLayout();
    const QString realPath = fileSystemPath(path->text, split);
    struct stat info;
    int failure = 0;
    if (failsOnPurpose(path->text))
        failure = EIO;
    else if (realPath.isEmpty())
        failure = ENOENT;
    else if (::stat(QFile::encodeName(realPath).constData(), &info) != 0)
        failure = errno;
    if (failure) {
        if (error)
            *error = fileError(failure, path->text);
        return nullptr;
    }
    auto *attributes = autoreleased(new NSDictionary);
    attributes->insert(QStringLiteral("NSFileSystemNumber"),
                       new NSNumber(fileSystemNumber(path->text, realPath, info.st_dev, split)));
    return attributes;
}

NSArray *fileManagerContentsOfDirectoryAtPath(NSFileManager *manager, NSString *path,
                                              NSError **error)
{
    if (!manager || !path)
        return nullptr;
    const QString realPath = fileSystemPath(path->text, splitLayout());
    DIR *dir = nullptr;
    int failure = 0;
    if (failsOnPurpose(path->text))
        failure = EIO;
    else if (realPath.isEmpty())
        failure = ENOENT;
    else if (!(dir = ::opendir(QFile::encodeName(realPath).constData())))
        failure = errno;
    if (failure) {
        if (error)
            *error = folderError(failure, path->text);
        return nullptr;
    }
    auto *entries = autoreleased(new NSArray);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        entries->append(new NSString(QFile::decodeName(name)));
    }
    ::closedir(dir);
    return entries;
}

NSString *fileManagerDisplayNameAtPath(NSFileManager *manager, NSString *path)
{
    if (!manager || !path)
        return nullptr;
    const QString name = lastComponent(path->text);
    if (name != QLatin1String("/"))
        return standin::makeString(name);
    QFile control(standin::controlDir() + QStringLiteral("/startup-volume-name"));
    if (control.open(QIODevice::ReadOnly)) {
        QString text = QString::fromUtf8(control.readAll());
        while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
            text.chop(1);
        if (!text.isEmpty())
            return standin::makeString(text);
    }
    return standin::makeString(QStringLiteral("Macintosh HD"));
}

} // namespace cocoa
