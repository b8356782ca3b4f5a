#include "base/SharedFile_p.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shared_file::sys {

namespace {

Status statusFrom(const struct stat &st)
{
    Status s;
    s.id = FileId{quint64(st.st_dev), quint64(st.st_ino)};
    s.regular = S_ISREG(st.st_mode);
    s.size = qint64(st.st_size);
#if defined(__APPLE__)
    s.modifiedSeconds = qint64(st.st_mtimespec.tv_sec);
    s.modifiedNanoseconds = qint64(st.st_mtimespec.tv_nsec);
    s.changedSeconds = qint64(st.st_ctimespec.tv_sec);
    s.changedNanoseconds = qint64(st.st_ctimespec.tv_nsec);
#else
    s.modifiedSeconds = qint64(st.st_mtim.tv_sec);
    s.modifiedNanoseconds = qint64(st.st_mtim.tv_nsec);
    s.changedSeconds = qint64(st.st_ctim.tv_sec);
    s.changedNanoseconds = qint64(st.st_ctim.tv_nsec);
#endif
    s.mode = int(st.st_mode & 07777);
    s.owner = quint64(st.st_uid);
    return s;
}

State stateFrom(int statResult, const struct stat &st, Status *status)
{
    if (statResult != 0)
        return errno == ENOENT ? State::Missing : State::Other;
    if (!S_ISREG(st.st_mode))
        return State::Other;
    if (status)
        *status = statusFrom(st);
    return State::Regular;
}

Handle openFolderWith(const QByteArray &path, int flags, int *error)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0)
        *error = errno;
    return fd < 0 ? kNone : fd;
}

// Never follows a link at the name, never blocks on a FIFO; EINVAL for
// anything but a regular file.
Handle openRegularWith(Handle folder, const QByteArray &name, int flags, int *error)
{
    const int fd = ::openat(folder, name.constData(), O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0666);
    if (fd < 0) {
        *error = errno;
        return kNone;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = EINVAL;
        ::close(fd);
        return kNone;
    }
    return fd;
}

} // namespace

Handle openFolder(const QByteArray &path, int *error)
{
    return openFolderWith(path, 0, error);
}

Handle openFolderNoFollow(const QByteArray &path, int *error)
{
    return openFolderWith(path, O_NOFOLLOW, error);
}

Handle reopenFolder(Handle folder)
{
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? kNone : fd;
}

void close(Handle handle)
{
    if (handle != kNone)
        ::close(handle);
}

bool closeWritten(Handle file, int *error)
{
    if (::close(file) == 0)
        return true;
    *error = errno;
    return false;
}

Handle openRegular(Handle folder, const QByteArray &name, bool create, bool *missing, int *error)
{
    int failure = 0;
    const Handle fd = openRegularWith(folder, name, O_RDONLY | (create ? O_CREAT : 0), &failure);
    if (missing)
        *missing = fd == kNone && failure == ENOENT;
    if (error)
        *error = failure;
    return fd;
}

State stateAt(Handle folder, const QByteArray &name, Status *status)
{
    struct stat st;
    const int result = ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW);
    return stateFrom(result, st, status);
}

State stateOfPath(const QByteArray &path, Status *status)
{
    struct stat st;
    const int result = ::lstat(path.constData(), &st);
    return stateFrom(result, st, status);
}

bool folderAt(const QByteArray &path, Status *status, bool followLink)
{
    struct stat st;
    const int result = followLink ? ::stat(path.constData(), &st) : ::lstat(path.constData(), &st);
    if (result != 0 || !S_ISDIR(st.st_mode))
        return false;
    *status = statusFrom(st);
    return true;
}

bool linkAt(const QByteArray &path, QByteArray *target)
{
    char says[PATH_MAX + 1];
    const ssize_t n = ::readlink(path.constData(), says, sizeof says);
    if (n < 0 || n > PATH_MAX)
        return false;
    *target = QByteArray(says, qsizetype(n));
    return true;
}

bool statusOf(Handle file, Status *status, int *error)
{
    struct stat st;
    if (::fstat(file, &st) != 0) {
        *error = errno;
        return false;
    }
    *status = statusFrom(st);
    return true;
}

qint64 readAt(Handle file, qint64 offset, char *into, qint64 size, int *error)
{
    for (;;) {
        const ssize_t n = ::pread(file, into, size_t(size), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && error)
            *error = errno;
        return qint64(n);
    }
}

bool writeAt(Handle file, qint64 offset, const char *bytes, qint64 size, int *error)
{
    qint64 at = 0;
    while (at < size) {
        const ssize_t n = ::pwrite(file, bytes + at, size_t(size - at), off_t(offset + at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n == 0 ? EIO : errno;
            return false;
        }
        at += n;
    }
    return true;
}

bool writeAll(Handle file, const QByteArray &bytes, int *error)
{
    return writeAt(file, 0, bytes.constData(), bytes.size(), error);
}

bool setMode(Handle file, int mode, int *error)
{
    if (::fchmod(file, mode_t(mode)) == 0)
        return true;
    *error = errno;
    return false;
}

// On macOS fsync hands the data to the drive, which may keep it in its
// cache past a power cut, and write it after what follows; F_FULLFSYNC has
// the drive write it out. What a rewrite needs is only the order (the new
// file's data on the disk before the rename that publishes it), which
// F_BARRIERFSYNC gives for less; but it is implemented on APFS and HFS+ with
// drives that support barriers only, and the files here are small and
// rewritten seldom, so the full flush stays. Some file systems (network
// volumes among them) refuse F_FULLFSYNC: fsync is then the best there is.
#if defined(F_FULLFSYNC)
constexpr int kFullSync = F_FULLFSYNC;
#else
constexpr int kFullSync = -1;
#endif

bool sync(Handle file, int *error)
{
    if (kFullSync >= 0 && ::fcntl(file, kFullSync) == 0)
        return true;
    if (::fsync(file) == 0)
        return true;
    *error = errno;
    return false;
}

Handle createNew(Handle folder, const QByteArray &name, int *error)
{
    const int fd = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        *error = errno;
    return fd < 0 ? kNone : fd;
}

bool remove(Handle folder, const QByteArray &name)
{
    return ::unlinkat(folder, name.constData(), 0) == 0;
}

bool renameExclusive(Handle folder, const QByteArray &from, const QByteArray &to, int *error)
{
#if defined(__APPLE__)
    if (::renameatx_np(folder, from.constData(), folder, to.constData(), RENAME_EXCL) == 0)
        return true;
    if (!isUnsupported(errno)) {
        *error = errno;
        return false;
    }
#elif defined(__linux__)
    if (::renameat2(folder, from.constData(), folder, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        *error = errno;
        return false;
    }
#endif
    // linkat without AT_SYMLINK_FOLLOW links the name itself, never what a
    // link put there meanwhile points to.
    if (::linkat(folder, from.constData(), folder, to.constData(), 0) == 0) {
        if (::unlinkat(folder, from.constData(), 0) == 0)
            return true;
        *error = errno;
        ::unlinkat(folder, to.constData(), 0);
        return false;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (::fstatat(folder, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        *error = EEXIST;
        return false;
    }
    return renameReplacing(folder, from, to, error);
}

bool renameReplacing(Handle folder, const QByteArray &from, const QByteArray &to, int *error)
{
    if (::renameat(folder, from.constData(), folder, to.constData()) == 0)
        return true;
    *error = errno;
    return false;
}

Exchange exchange(Handle folder, const QByteArray &a, const QByteArray &b, int *error)
{
#if defined(__APPLE__)
    const int result = ::renameatx_np(folder, a.constData(), folder, b.constData(), RENAME_SWAP);
#elif defined(__linux__)
    const int result = ::renameat2(folder, a.constData(), folder, b.constData(), RENAME_EXCHANGE);
#else
    errno = ENOTSUP;
    const int result = -1;
#endif
    if (result == 0)
        return Exchange::Done;
    *error = errno;
    if (errno == ENOENT)
        return Exchange::Missing;
    if (isUnsupported(errno))
        return Exchange::Unsupported;
    return Exchange::Failed;
}

// Darwin answers ENOTSUP (45) where a file system lacks a rename flag (HFS+
// has RENAME_EXCL but no RENAME_SWAP; a file server has neither) and keeps
// EOPNOTSUPP (102) for sockets; both are taken, since either says only "not
// here". On Linux the two are one number.
bool isUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool isRefusedForOwner(int error)
{
    return error == EPERM || error == EACCES;
}

QList<QByteArray> names(Handle folder)
{
    QList<QByteArray> found;
    const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return found;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return found;
    }
    while (const struct dirent *entry = ::readdir(dir))
        found.append(QByteArray(entry->d_name));
    ::closedir(dir);
    return found;
}

Lock tryLock(Handle handle, int *error)
{
    if (::flock(handle, LOCK_EX | LOCK_NB) == 0)
        return Lock::Held;
    if (errno == EWOULDBLOCK || errno == EINTR)
        return Lock::Busy;
    *error = errno;
    return Lock::Refused;
}

quint64 effectiveUser()
{
    return quint64(::geteuid());
}

qint64 processId()
{
    return qint64(::getpid());
}

bool processRuns(qint64 pid)
{
    if (pid <= 0 || pid > qint64(INT_MAX))
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QByteArray hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return QByteArray();
    return QByteArray(name);
}

} // namespace shared_file::sys
