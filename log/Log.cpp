#include "log/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>
#include <mutex>

namespace {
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

QString logFolderPath()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QDir(QStringLiteral("%1/Kelno/Log/Tivra_Suite").arg(documents)).absolutePath()
        + QLatin1Char('/');
}

void cleanLogFiles()
{
    const QString folder = logFolderPath();
    QDir dir(folder);
    if (!dir.exists())
        QDir().mkpath(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    const QDateTime now = QDateTime::currentDateTime();
    for (const QFileInfo &entry : entries) {
        if (entry.lastModified().daysTo(now) >= 31
            && entry.fileName().contains(QLatin1String("ExcelSupport-"), Qt::CaseSensitive))
            QFile::remove(entry.absoluteFilePath());
    }
}
