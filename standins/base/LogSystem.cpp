#include "LogSystem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <vector>

#include "LogSystemControl.h"

namespace {

struct Controls
{
    QMutex mutex;
    QHash<QString, int> registrationCalls;
    std::atomic<bool> refuse{false};
    std::atomic<int> registrationDelayMs{0};
    std::atomic<qint64> fileSizeLimit{0};
    // Julian day of the stand-in's today; 0 for the real date.
    std::atomic<qint64> todayJulianDay{0};
};

Controls &controls()
{
    // Never destroyed: loggers may still write while the process exits.
    static Controls *c = new Controls;
    return *c;
}

QDateTime now()
{
    QDateTime t = QDateTime::currentDateTime();
    const qint64 jd = controls().todayJulianDay.load();
    if (jd != 0)
        t.setDate(QDate::fromJulianDay(jd));
    return t;
}

qint64 fileSizeLimit()
{
    const qint64 limit = controls().fileSizeLimit.load();
    return limit > 0 ? limit : standin::logcontrol::kDefaultFileSizeLimit;
}

// The suite's debug setting, played by the environment: it wins over the
// level the application asks for.
int levelOverride(int requested)
{
    bool ok = false;
    const int forced = qEnvironmentVariableIntValue("KELNO_STANDIN_LOG_LEVEL", &ok);
    return ok ? forced : requested;
}

QString formatMessage(const QString &format, va_list args)
{
    const QByteArray fmt = format.toUtf8();
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt.constData(), copy);
    va_end(copy);
    if (n < 0)
        return format;
    if (size_t(n) < sizeof small)
        return QString::fromUtf8(small, n);
    std::vector<char> big(size_t(n) + 1);
    va_copy(copy, args);
    std::vsnprintf(big.data(), big.size(), fmt.constData(), copy);
    va_end(copy);
    return QString::fromUtf8(big.data(), n);
}

} // namespace

namespace standin {
namespace logcontrol {

int registrationCalls(const QString &moduleName)
{
    QMutexLocker lock(&controls().mutex);
    return controls().registrationCalls.value(moduleName);
}

void setRefuseRegistrations(bool refuse)
{
    controls().refuse = refuse;
}

void setRegistrationDelayMs(int ms)
{
    controls().registrationDelayMs = ms;
}

void setFileSizeLimit(qint64 bytes)
{
    controls().fileSizeLimit = bytes;
}

void setToday(const QDate &date)
{
    controls().todayJulianDay = date.isValid() ? date.toJulianDay() : 0;
}

} // namespace logcontrol
} // namespace standin

SysLogger::~SysLogger() = default;

// ---------------------------------------------------------------------------

class AutoSerialFileLogger::Private
{
public:
    explicit Private(const QString &fileNameTemplate);

    QString fileName(const QDate &date, int serial) const;
    // Highest serial among today's existing files, 0 when there is none.
    int newestSerial(const QDate &date) const;
    bool open(const QDate &date, int serial);

    QMutex mutex;
    QString folder;
    // The file name cut at its two placeholders; an absent placeholder
    // leaves its part empty.
    QString beforeDate;
    QString betweenDateAndSerial;
    QString afterSerial;
    bool hasDate = false;
    bool hasSerial = false;
    int serialWidth = 3;

    QFile file;
    QDate fileDate;
    int serial = 0;
    qint64 size = 0;
};

AutoSerialFileLogger::Private::Private(const QString &fileNameTemplate)
{
    // Only the file name carries placeholders: a folder called "999" stays.
    const int slash = fileNameTemplate.lastIndexOf(QLatin1Char('/'));
    folder = fileNameTemplate.left(slash + 1);
    const QString name = fileNameTemplate.mid(slash + 1);

    const QLatin1String dateToken("YYMMDD");
    const QLatin1String serialToken("999");
    const int datePos = name.indexOf(dateToken);
    hasDate = datePos >= 0;
    const int searchFrom = hasDate ? datePos + int(dateToken.size()) : 0;
    int serialPos = name.indexOf(serialToken, searchFrom);
    if (!hasDate)
        serialPos = name.lastIndexOf(serialToken);
    hasSerial = serialPos >= 0;

    if (hasDate && hasSerial) {
        beforeDate = name.left(datePos);
        betweenDateAndSerial = name.mid(searchFrom, serialPos - searchFrom);
        afterSerial = name.mid(serialPos + 3);
    } else if (hasDate) {
        beforeDate = name.left(datePos);
        afterSerial = name.mid(searchFrom);
    } else if (hasSerial) {
        betweenDateAndSerial = name.left(serialPos);
        afterSerial = name.mid(serialPos + 3);
    } else {
        afterSerial = name;
    }
}

QString AutoSerialFileLogger::Private::fileName(const QDate &date, int n) const
{
    QString name = beforeDate;
    if (hasDate)
        name += date.toString(QStringLiteral("yyMMdd"));
    name += betweenDateAndSerial;
    if (hasSerial)
        name += QStringLiteral("%1").arg(n, serialWidth, 10, QLatin1Char('0'));
    name += afterSerial;
    return folder + name;
}

int AutoSerialFileLogger::Private::newestSerial(const QDate &date) const
{
    if (!hasSerial)
        return QFileInfo::exists(fileName(date, 0)) ? 1 : 0;
    QString prefix = beforeDate;
    if (hasDate)
        prefix += date.toString(QStringLiteral("yyMMdd"));
    prefix += betweenDateAndSerial;
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(prefix) + QStringLiteral("(\\d{3,9})")
        + QRegularExpression::escape(afterSerial)));
    int newest = 0;
    const QStringList names = QDir(folder.isEmpty() ? QStringLiteral(".") : folder)
                                  .entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QString &n : names) {
        const QRegularExpressionMatch m = pattern.match(n);
        if (m.hasMatch())
            newest = qMax(newest, m.captured(1).toInt());
    }
    return newest;
}

bool AutoSerialFileLogger::Private::open(const QDate &date, int n)
{
    file.close();
    file.setFileName(fileName(date, n));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    fileDate = date;
    serial = n;
    size = file.size();
    return true;
}

AutoSerialFileLogger::AutoSerialFileLogger(QString fileNameTemplate)
    : d(new Private(fileNameTemplate))
{
}

AutoSerialFileLogger::~AutoSerialFileLogger()
{
    delete d;
}

void AutoSerialFileLogger::writeLine(const QString &line)
{
    QMutexLocker lock(&d->mutex);
    const QDate today = now().date();
    const qint64 limit = fileSizeLimit();
    bool ready = d->file.isOpen() && d->fileDate == today;
    if (ready && d->size >= limit && d->hasSerial)
        ready = d->open(today, d->serial + 1);
    if (!ready) {
        const int newest = d->newestSerial(today);
        const bool appendToNewest =
            newest > 0 && (!d->hasSerial || QFileInfo(d->fileName(today, newest)).size() < limit);
        if (!d->open(today, appendToNewest ? newest : newest + 1))
            return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    const qint64 written = d->file.write(bytes);
    d->file.flush();
    if (written > 0)
        d->size += written;
}

QString AutoSerialFileLogger::currentFileName() const
{
    QMutexLocker lock(&d->mutex);
    return d->file.isOpen() ? d->file.fileName() : QString();
}

// ---------------------------------------------------------------------------

class LogSystem::Private
{
public:
    QMutex mutex;
    QStringList modules;
    SysLogger *logger = nullptr;
    int requestedLevel = 4;
    int level = levelOverride(4);
    bool started = false;
};

LogSystem::LogSystem()
    : d(new Private)
{
}

LogSystem::~LogSystem()
{
    delete d;
}

LogSystem *LogSystem::getSysLogSystem()
{
    // Never destroyed: modules log until the very end of the process.
    static LogSystem *system = new LogSystem;
    return system;
}

int LogSystem::registerLoggedModule(QString moduleName)
{
    Controls &c = controls();
    {
        QMutexLocker lock(&c.mutex);
        ++c.registrationCalls[moduleName];
    }
    if (const int delay = c.registrationDelayMs.load())
        QThread::msleep(ulong(delay));
    if (c.refuse.load())
        return -1;
    QMutexLocker lock(&d->mutex);
    const int existing = d->modules.indexOf(moduleName);
    if (existing >= 0)
        return existing;
    d->modules.append(moduleName);
    return int(d->modules.size() - 1);
}

void LogSystem::log(int moduleIndex, LogLevel level, QString format, va_list args)
{
    // KELNO_STANDIN_LOG_ECHO plays the suite's console: every line of every
    // level goes to standard error as well, logger or not, so tests can see
    // what is logged while no file logger is installed.
    const bool echo = qEnvironmentVariableIsSet("KELNO_STANDIN_LOG_ECHO");
    {
        QMutexLocker lock(&d->mutex);
        if (moduleIndex < 0 || moduleIndex >= d->modules.size())
            return;
        if (!echo && (!d->started || !d->logger || int(level) > d->level))
            return;
    }
    const QString message = formatMessage(format, args);

    // Written under the lock, so setLogger can promise that no thread is
    // still inside the logger it replaces. The stamp is taken there too: the
    // lines of a file then stand in the order of their stamps.
    QMutexLocker lock(&d->mutex);
    const QString line = now().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QStringLiteral(" [")
        + QString::number(int(level)) + QStringLiteral("] ") + d->modules.at(moduleIndex)
        + QStringLiteral(": ") + message;
    if (echo) {
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        std::fflush(stderr);
    }
    if (!d->started || !d->logger || int(level) > d->level)
        return;
    d->logger->writeLine(line);
}

void LogSystem::setLogger(SysLogger *logger)
{
    QMutexLocker lock(&d->mutex);
    d->logger = logger;
}

void LogSystem::setLogLevel(LogLevel level)
{
    QMutexLocker lock(&d->mutex);
    d->requestedLevel = int(level);
    d->level = levelOverride(d->requestedLevel);
}

void LogSystem::startLog()
{
    QMutexLocker lock(&d->mutex);
    d->level = levelOverride(d->requestedLevel);
    d->started = true;
}

void LogSystem::stopLog()
{
    QMutexLocker lock(&d->mutex);
    d->started = false;
}
