#include "Runtime.h"

#include "Portable.h"
#include "StandinRoot.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Nexora::runtime {

QString runDir()
{
    return standin::stateDir() + QStringLiteral("/run");
}

QString socketPath(const QString &serviceName)
{
    return runDir() + QLatin1Char('/') + serviceName;
}

QString pidFilePath(const QString &serviceName)
{
    return socketPath(serviceName) + QStringLiteral(".pid");
}

QString serverLogPath(const QString &serviceName)
{
    return socketPath(serviceName) + QStringLiteral(".log");
}

bool checkServiceName(const QString &serviceName, QString *error)
{
    if (serviceName.isEmpty() || serviceName.startsWith(QLatin1Char('.'))
        || serviceName.contains(QLatin1Char('/')) || serviceName.contains(QChar(0))) {
        *error = QStringLiteral("service name \"%1\" is not a plain file name").arg(serviceName);
        return false;
    }
    return true;
}

bool ensurePrivateDir(const QString &path, QString *error)
{
    const QByteArray p = QFile::encodeName(path);
    // One level above at most: a stand-in root that was removed stays
    // removed rather than being made again by a connector still retrying.
    const QByteArray parent = QFile::encodeName(QFileInfo(path).path());
    if (::mkdir(parent.constData(), 0755) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2")
                     .arg(QFileInfo(path).path(), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st;
    if (::lstat(p.constData(), &st) != 0) {
        *error = QStringLiteral("cannot inspect %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 belongs to user %2, not to this user").arg(path).arg(st.st_uid);
        return false;
    }
    if (st.st_mode & 077) {
        *error = QStringLiteral("%1 is open to group or others (mode %2)")
                     .arg(path)
                     .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    return true;
}

bool checkSocketPath(const QString &path, QString *error)
{
    const QByteArray p = QFile::encodeName(path);
    if (p.size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        *error = QStringLiteral("socket path of %1 bytes does not fit the %2 a local socket address holds: %3")
                     .arg(p.size())
                     .arg(sizeof(sockaddr_un::sun_path) - 1)
                     .arg(path);
        return false;
    }
    return true;
}

int connectSocket(const QString &path, int *err)
{
    const QByteArray p = QFile::encodeName(path);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (p.size() >= qsizetype(sizeof addr.sun_path)) {
        *err = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, p.constData(), p.size());
    // Close-on-exec from the start where the system allows: the host may be
    // starting a program on another thread at this very moment.
    const int fd = portable::closeOnExecSocket();
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *err = errno;
        ::close(fd);
        return -1;
    }
    *err = 0;
    return fd;
}

bool peerIsSameUser(int fd, QString *error)
{
    uid_t peer = uid_t(-1);
    if (!portable::peerUserId(fd, &peer)) {
        *error = QStringLiteral("cannot read the peer's credentials: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (peer != ::geteuid()) {
        *error = QStringLiteral("peer runs as user %1, not as this user").arg(peer);
        return false;
    }
    return true;
}

pid_t lockHolder(const QString &pidFile)
{
    const int fd = ::open(QFile::encodeName(pidFile).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    pid_t holder = 0;
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        holder = fl.l_pid;
    ::close(fd);
    return holder;
}

PidLock::~PidLock()
{
    release();
}

PidLock::Result PidLock::acquire(const QString &path, QString *error)
{
    const QByteArray p = QFile::encodeName(path);
    // The previous holder removes the file as it leaves; a lock taken on a
    // file that was removed meanwhile guards nothing, so start over then.
    for (int tries = 0; tries < 10; ++tries) {
        const int f = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (f < 0) {
            *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return Failed;
        }
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(f, F_SETLK, &fl) != 0) {
            const int e = errno;
            ::close(f);
            if (e == EACCES || e == EAGAIN)
                return HeldByOther;
            *error = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(e)));
            return Failed;
        }
        struct stat opened, named;
        if (::fstat(f, &opened) != 0 || ::lstat(p.constData(), &named) != 0 || opened.st_ino != named.st_ino
            || opened.st_dev != named.st_dev) {
            ::close(f);
            continue;
        }
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(f, 0) != 0 || ::write(f, pid.constData(), size_t(pid.size())) != pid.size()) {
            *error = QStringLiteral("cannot write %1").arg(path);
            ::close(f);
            return Failed;
        }
        fd = f;
        filePath = path;
        return Acquired;
    }
    *error = QStringLiteral("%1 keeps being replaced").arg(path);
    return Failed;
}

void PidLock::release()
{
    if (fd < 0)
        return;
    // Only our own file: the folder may have been removed and made anew
    // for a server that came after us.
    struct stat held, named;
    const QByteArray p = QFile::encodeName(filePath);
    if (::fstat(fd, &held) == 0 && ::lstat(p.constData(), &named) == 0 && held.st_ino == named.st_ino
        && held.st_dev == named.st_dev)
        ::unlink(p.constData());
    ::close(fd);
    fd = -1;
}

} // namespace Nexora::runtime
