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
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ~Private() { close(); }

    QString fileName(const QDate &date, int serial) const;
    // Highest serial among today's names taken by anything at all, 0 when
    // there is none.
    int newestSerial(const QDate &date) const;
    bool open(const QDate &date, int serial);
    void close();
    bool write(const QByteArray &bytes);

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

    int fd = -1;
    QString openName;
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
        return 0;
    QString prefix = beforeDate;
    if (hasDate)
        prefix += date.toString(QStringLiteral("yyMMdd"));
    prefix += betweenDateAndSerial;
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(prefix) + QStringLiteral("(\\d{3,9})")
        + QRegularExpression::escape(afterSerial)));
    int newest = 0;
    // Links, pipes and folders count too: a serial taken by something that
    // is no log file is passed over like a full one.
    const QStringList names = QDir(folder.isEmpty() ? QStringLiteral(".") : folder)
                                  .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                             QDir::NoSort);
    for (const QString &n : names) {
        const QRegularExpressionMatch m = pattern.match(n);
        if (m.hasMatch())
            newest = qMax(newest, m.captured(1).toInt());
    }
    return newest;
}

bool AutoSerialFileLogger::Private::open(const QDate &date, int n)
{
    close();
    const QString name = fileName(date, n);
    // Whatever sits at the name and is not a regular file is refused: a
    // link is not followed (the log never writes over what it points to),
    // and a pipe is not waited on (the add-in's event thread logs).
    int f;
    do {
        f = ::open(QFile::encodeName(name).constData(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (f < 0 && errno == EINTR);
    if (f < 0)
        return false;
    struct stat st;
    const int flags = ::fcntl(f, F_GETFL);
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0
        || ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(f);
        return false;
    }
    fd = f;
    openName = name;
    fileDate = date;
    serial = n;
    size = st.st_size;
    return true;
}

void AutoSerialFileLogger::Private::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    openName.clear();
}

bool AutoSerialFileLogger::Private::write(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
        size += n;
    }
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
    bool ready = d->fd >= 0 && d->fileDate == today;
    if (ready && d->size >= limit && d->hasSerial)
        ready = d->open(today, d->serial + 1);
    if (!ready && !d->hasSerial) {
        ready = d->open(today, 0);
    } else if (!ready) {
        const int newest = d->newestSerial(today);
        ready = newest > 0 && d->open(today, newest) && d->size < limit;
        if (!ready)
            ready = d->open(today, newest + 1);
    }
    if (!ready)
        return;
    d->write(line.toUtf8() + '\n');
}

QString AutoSerialFileLogger::currentFileName() const
{
    QMutexLocker lock(&d->mutex);
    return d->openName;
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
