#include "intf/SharedFile.h"

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shared_file {

namespace {

QByteArray nativeName(const QString &path)
{
    return QFile::encodeName(path);
}

// Opened without following a link at the name and without blocking should
// it be a FIFO; kept only if it is a regular file.
int openRegular(const QByteArray &name, int flags)
{
    const int fd = ::open(name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// The kernel's rename that refuses an existing target, where there is one.
// Without it, a hard link does the same: it fails on an existing target,
// and the old name is removed only once the new one stands.
bool renameExclusive(const QByteArray &from, const QByteArray &to)
{
#if defined(__APPLE__)
    if (::renamex_np(from.constData(), to.constData(), RENAME_EXCL) == 0)
        return true;
    if (errno != ENOTSUP && errno != EINVAL)
        return false;
#elif defined(__linux__)
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

} // namespace

State state(const QString &path, FileId *id)
{
    struct stat st;
    if (::lstat(nativeName(path).constData(), &st) != 0)
        return errno == ENOENT ? State::Missing : State::Other;
    if (!S_ISREG(st.st_mode))
        return State::Other;
    if (id)
        *id = FileId{quint64(st.st_dev), quint64(st.st_ino)};
    return State::Regular;
}

std::optional<QByteArray> read(const QString &path, qint64 limit)
{
    const int fd = openRegular(nativeName(path), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes;
    bool ok = true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size > limit) {
        ok = false;
    } else {
        // The size may change while we read: read to the end, but never
        // more than the limit allows.
        bytes.resize(qsizetype(st.st_size) + 1);
        qint64 got = 0;
        for (;;) {
            if (got == bytes.size()) {
                if (got > limit) {
                    ok = false;
                    break;
                }
                bytes.resize(qsizetype(qMin<qint64>(limit + 1, got * 2 + 1)));
            }
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += n;
        }
        if (got > limit)
            ok = false;
        bytes.truncate(qsizetype(got));
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return bytes;
}

bool rewrite(const QString &path, const QByteArray &bytes)
{
    const int fd = openRegular(nativeName(path), O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, 0) == 0 && writeAll(fd, bytes);
    ::close(fd);
    return ok;
}

bool create(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(nativeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, bytes);
    ::close(fd);
    return ok;
}

bool replaceWithNewFile(const QString &path, const QByteArray &bytes, int mode)
{
    QByteArray temporary = nativeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fchmod(fd, mode_t(mode)) == 0 && writeAll(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.constData(), nativeName(path).constData()) == 0;
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}

bool renameNoReplace(const QString &from, const QString &to)
{
    if (state(from) != State::Regular)
        return false;
    return renameExclusive(nativeName(from), nativeName(to));
}

bool removeRegular(const QString &path)
{
    if (state(path) != State::Regular)
        return false;
    return ::unlink(nativeName(path).constData()) == 0;
}

CaptureIniLock::CaptureIniLock(const QString &captureFolder, std::chrono::milliseconds wait)
{
    const QByteArray name = nativeName(captureFolder + QStringLiteral("/capture.ini.lock"));
    const int lockFd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (lockFd < 0)
        return;
    struct stat st;
    if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(lockFd);
        return;
    }
    QElapsedTimer waited;
    waited.start();
    while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= wait.count()) {
            ::close(lockFd);
            return;
        }
        // Holders keep it for one read and rewrite of a small file.
        ::usleep(5000);
    }
    fd = lockFd;
}

CaptureIniLock::~CaptureIniLock()
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace shared_file
