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

// The bytes from the start of the file on; what stood beyond them stays.
bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + at, size_t(bytes.size() - at), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// The kernel's rename that refuses an existing target, where there is one.
// Without it, a hard link does the same: it fails on an existing target,
// and the old name is removed only once the new one stands. A file system
// that has neither (some network and removable volumes) gets the plain
// rename after a look at the target: the best it allows.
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
    // linkat without AT_SYMLINK_FOLLOW links the name itself, never what a
    // link put there meanwhile points to.
    if (::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) == 0) {
        if (::unlink(from.constData()) == 0)
            return true;
        ::unlink(to.constData());
        return false;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        return false;
    struct stat st;
    if (::lstat(to.constData(), &st) == 0 || errno != ENOENT)
        return false;
    return ::rename(from.constData(), to.constData()) == 0;
}

// The whole content of the open file, or nothing when it holds more than
// the limit or cannot be read. The size may change while we read: read to
// the end, but never more than the limit allows.
std::optional<QByteArray> readAll(int fd, qint64 limit)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size > limit)
        return std::nullopt;
    QByteArray bytes;
    bytes.resize(qsizetype(st.st_size) + 1);
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit)
                return std::nullopt;
            bytes.resize(qsizetype(qMin<qint64>(limit + 1, got * 2 + 1)));
        }
        const ssize_t n = ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += n;
    }
    if (got > limit)
        return std::nullopt;
    bytes.truncate(qsizetype(got));
    return bytes;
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
    std::optional<QByteArray> bytes = readAll(fd, limit);
    ::close(fd);
    return bytes;
}

Rewrite rewrite(const QString &path, const std::function<QByteArray(const QByteArray &)> &change)
{
    const QByteArray name = nativeName(path);
    const int fd = openRegular(name, O_RDWR);
    if (fd < 0) {
        struct stat st;
        return ::lstat(name.constData(), &st) != 0 && errno == ENOENT ? Rewrite::Missing : Rewrite::LeftAlone;
    }
    Rewrite result = Rewrite::LeftAlone;
    if (const std::optional<QByteArray> content = readAll(fd, kReadLimit)) {
        const QByteArray changed = change(*content);
        result = writeAll(fd, changed) && ::ftruncate(fd, off_t(changed.size())) == 0 ? Rewrite::Done
                                                                                       : Rewrite::Failed;
    }
    ::close(fd);
    return result;
}

bool create(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = nativeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, bytes) && ::close(fd) == 0;
    if (!ok) {
        ::close(fd);
        ::unlink(name.constData());
    }
    return ok;
}

bool replaceWithNewFile(const QString &path, const QByteArray &bytes, int mode)
{
    QByteArray temporary = nativeName(path) + ".XXXXXX";
    // Close-on-exec from the start: a program another thread starts must
    // not inherit a script we are still writing.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode_t(mode)) == 0 && writeAll(fd, bytes);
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
    // flock needs no write access: a lock file made by another user serves.
    const QByteArray name = nativeName(captureFolder + QStringLiteral("/capture.ini.lock"));
    const int lockFd = ::open(name.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (lockFd < 0) {
        // A folder that is not there yet may come: that is worth a later try.
        result = errno == ENOENT ? Status::Busy : Status::Unavailable;
        return;
    }
    struct stat st;
    if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(lockFd);
        result = Status::Unavailable;
        return;
    }
    QElapsedTimer waited;
    waited.start();
    while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            ::close(lockFd);
            result = Status::Unavailable;
            return;
        }
        if (waited.elapsed() >= wait.count()) {
            ::close(lockFd);
            result = Status::Busy;
            return;
        }
        // Holders keep it for one read and rewrite of a small file.
        ::usleep(5000);
    }
    fd = lockFd;
    result = Status::Held;
}

CaptureIniLock::~CaptureIniLock()
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace shared_file
