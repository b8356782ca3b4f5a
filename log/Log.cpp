#include "log/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <mutex>

#include "base/SharedFile.h"

namespace {
// The names of the file logger's files: this prefix, then its template of
// the date and the serial ("YYMMDD-999" becomes 240105-001).
constexpr char kLogFilePrefix[] = "ExcelSupport-";
constexpr char kLogFileTemplate[] = "YYMMDD-999.log";

const QString moduleName = QStringLiteral("tivraSuite/excelIntf");
// -2 not registered yet, -1 refused, else the log system's module index.
std::atomic<int> moduleNdx{-2};
std::atomic<LogSystem *> _logSystem{nullptr};
// The host thread and the event thread may both make the first call.
std::once_flag registration;

void registerModule()
{
    LogSystem *system = LogSystem::getSysLogSystem();
    _logSystem.store(system, std::memory_order_release);
    moduleNdx.store(system->registerLoggedModule(moduleName), std::memory_order_release);
}
} // namespace

void _Log::log(LogSystem::LogLevel level, QString format, ...)
{
    if (moduleNdx.load(std::memory_order_acquire) == -2)
        std::call_once(registration, registerModule);
    const int ndx = moduleNdx.load(std::memory_order_acquire);
    if (ndx == -1)
        return;
    LogSystem *system = _logSystem.load(std::memory_order_acquire);
    if (!system)
        return;
    va_list args;
    va_start(args, format);
    system->log(ndx, level, format, args);
    va_end(args);
}

void _Log::text(LogSystem::LogLevel level, const QString &message)
{
    log(level, QStringLiteral("%s"), message.toUtf8().constData());
}

QString logFolderPath(QString *refusal)
{
    // Without a home of its own (none set, or a relative one) the Documents
    // folder would be the root's or the working folder's.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QString cause;
    if (home.isEmpty() || QDir::cleanPath(home) == QLatin1String("/"))
        cause = QStringLiteral("there is no home folder");
    else if (QDir::isRelativePath(home))
        cause = QStringLiteral("the home folder \"%1\" is not an absolute path").arg(home);
    else if (documents.isEmpty())
        cause = QStringLiteral("there is no Documents folder");
    else if (QDir::isRelativePath(documents) || QDir::cleanPath(documents) == QLatin1String("/"))
        cause = QStringLiteral("the Documents folder \"%1\" is not a folder of the user's").arg(documents);
    if (!cause.isEmpty()) {
        if (refusal)
            *refusal = cause;
        return QString();
    }
    return QDir(QStringLiteral("%1/Kelno/Log/Tivra_Suite").arg(documents)).absolutePath()
        + QLatin1Char('/');
}

bool isLogFileName(const QString &name)
{
    // Anchored as a whole: a plain '$' also matches before a final line
    // break, which a name may hold.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(QLatin1String(kLogFilePrefix)) + QStringLiteral("[0-9]{6}-[0-9]+\\.log")));
    return form.match(name).hasMatch();
}

namespace {

void makeFolder(const QString &folder)
{
    if (!QFileInfo::exists(folder))
        QDir().mkpath(folder);
}

// In the folder the logger writes to: a log folder that is a link (or a
// link on the way to it) is followed, as the logger follows it. A name in it
// is not: only regular files of the logger's name form are removed, never a
// link, whatever it points to.
void removeOldLogFiles(const QString &folder)
{
    shared_file::Folder logs;
    if (!logs.open(folder))
        return;
    const QDate today = QDate::currentDate();
    const QList<shared_file::Folder::RegularFile> files = logs.regularFilesWithTimes(isLogFileName);
    for (const shared_file::Folder::RegularFile &file : files) {
        if (QDateTime::fromSecsSinceEpoch(file.modifiedSeconds).date().daysTo(today) >= 31)
            logs.removeRegular(file.name);
    }
}

} // namespace

void cleanLogFiles()
{
    const QString folder = logFolderPath();
    if (folder.isEmpty())
        return;
    makeFolder(folder);
    removeOldLogFiles(folder);
}

bool FileLog::start(QString *refusal)
{
    if (logSystem)
        return true;
    const QString folder = logFolderPath(refusal);
    if (folder.isEmpty())
        return false;
    makeFolder(folder);
    // Before the logger starts: it may take the name of an old file.
    removeOldLogFiles(folder);
    logSystem = LogSystem::getSysLogSystem();
    fileLogger = new AutoSerialFileLogger(folder + QLatin1String(kLogFilePrefix) + QLatin1String(kLogFileTemplate));
    logSystem->setLogger(fileLogger);
    logSystem->setLogLevel(log_level::notice);
    logSystem->startLog();
    return true;
}

void FileLog::stop()
{
    if (!logSystem)
        return;
    logSystem->stopLog();
    logSystem->setLogger(nullptr);
    delete fileLogger;
    fileLogger = nullptr;
    logSystem = nullptr;
}
