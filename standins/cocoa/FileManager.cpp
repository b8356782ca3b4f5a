// The file manager of the stand-in Cocoa, over the real file system.
//
// Only "/Volumes" and what lies under it is resolved under the stand-in
// root: the entries there may be symbolic links to folders on other file
// systems, which gives tests real volumes without mounting anything. Every
// other path, "/" included, is the real one, so the startup volume is the
// file system that holds "/".
#include "Objects_p.h"

#include <QFile>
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

QString fileSystemPath(const QString &path)
{
    if (path == QLatin1String("/Volumes") || path.startsWith(QLatin1String("/Volumes/")))
        return standin::mapPath(path);
    return path;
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
    struct stat info;
    int failure = 0;
    if (failsOnPurpose(path->text))
        failure = EIO;
    else if (::stat(QFile::encodeName(fileSystemPath(path->text)).constData(), &info) != 0)
        failure = errno;
    if (failure) {
        if (error)
            *error = fileError(failure, path->text);
        return nullptr;
    }
    auto *attributes = autoreleased(new NSDictionary);
    attributes->insert(QStringLiteral("NSFileSystemNumber"), new NSNumber(qint64(info.st_dev)));
    return attributes;
}

NSArray *fileManagerContentsOfDirectoryAtPath(NSFileManager *manager, NSString *path,
                                              NSError **error)
{
    if (!manager || !path)
        return nullptr;
    DIR *dir = nullptr;
    int failure = 0;
    if (failsOnPurpose(path->text))
        failure = EIO;
    else if (!(dir = ::opendir(QFile::encodeName(fileSystemPath(path->text)).constData())))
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
