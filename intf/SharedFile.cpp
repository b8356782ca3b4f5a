#include "intf/SharedFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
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
// it be a FIFO; kept only if it is a regular file. `missing` tells nothing
// at the name from something that is not a regular file.
int openRegularAt(int dirFd, const QByteArray &name, int flags, bool *missing = nullptr)
{
    const int fd = ::openat(dirFd, name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (missing)
        *missing = fd < 0 && errno == ENOENT;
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
    qint64 at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + at, size_t(bytes.size() - at), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        at += n;
    }
    return true;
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

// The new content of `name` is written under ".<name>.XXXXXX" beside it:
// hidden from anyone listing the folder, and recognisable as ours should a
// crash leave it behind.
QByteArray temporaryPrefix(const QByteArray &name)
{
    return '.' + name + '.';
}
constexpr int kTemporarySuffix = 6;

bool isTemporaryOf(const QByteArray &candidate, const QByteArray &name)
{
    const QByteArray prefix = temporaryPrefix(name);
    return candidate.size() == prefix.size() + kTemporarySuffix && candidate.startsWith(prefix);
}

// A new file with the bytes under a fresh temporary name, its data on disk
// before anyone can see it under the real name; mode -1 leaves the mode to
// the umask. The temporary name, or an empty one when anything failed, with
// the system's error number in `error` (errno itself may not outlive the
// clean-up); then nothing is left behind.
QByteArray writeTemporary(int dirFd, const QByteArray &name, const QByteArray &bytes, int mode, int *error)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray temporary = temporaryPrefix(name);
        for (int i = 0; i < kTemporarySuffix; ++i)
            temporary += alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet) - 1)];
        const int fd = ::openat(dirFd, temporary.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            *error = errno;
            return QByteArray();
        }
        bool ok = (mode < 0 || ::fchmod(fd, mode_t(mode)) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0;
        *error = ok ? 0 : errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            *error = errno;
        }
        if (ok)
            return temporary;
        ::unlinkat(dirFd, temporary.constData(), 0);
        if (*error == 0)
            *error = EIO;
        return QByteArray();
    }
    *error = EEXIST;
    return QByteArray();
}

// The kernel's rename that refuses an existing target, where there is one.
// Without it, a hard link does the same: it fails on an existing target,
// and the old name is removed only once the new one stands. A file system
// that has neither (some network and removable volumes) gets the plain
// rename after a look at the target: the best it allows.
bool renameExclusiveAt(int dirFd, const QByteArray &from, const QByteArray &to)
{
#if defined(__APPLE__)
    if (::renameatx_np(dirFd, from.constData(), dirFd, to.constData(), RENAME_EXCL) == 0)
        return true;
    if (errno != ENOTSUP && errno != EINVAL)
        return false;
#elif defined(__linux__)
    if (::renameat2(dirFd, from.constData(), dirFd, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // linkat without AT_SYMLINK_FOLLOW links the name itself, never what a
    // link put there meanwhile points to.
    if (::linkat(dirFd, from.constData(), dirFd, to.constData(), 0) == 0) {
        if (::unlinkat(dirFd, from.constData(), 0) == 0)
            return true;
        ::unlinkat(dirFd, to.constData(), 0);
        return false;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        return false;
    struct stat st;
    if (::fstatat(dirFd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return ::renameat(dirFd, from.constData(), dirFd, to.constData()) == 0;
}

// The two names change places in one step; fails with ENOENT when either
// is gone, and with EINVAL or ENOTSUP where the file system cannot do it.
bool exchangeAt(int dirFd, const QByteArray &a, const QByteArray &b)
{
#if defined(__APPLE__)
    return ::renameatx_np(dirFd, a.constData(), dirFd, b.constData(), RENAME_SWAP) == 0;
#elif defined(__linux__)
    return ::renameat2(dirFd, a.constData(), dirFd, b.constData(), RENAME_EXCHANGE) == 0;
#else
    errno = ENOTSUP;
    return false;
#endif
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameContent(const struct stat &a, const struct stat &b)
{
#if defined(__APPLE__)
    const auto &am = a.st_mtimespec;
    const auto &bm = b.st_mtimespec;
#else
    const auto &am = a.st_mtim;
    const auto &bm = b.st_mtim;
#endif
    return a.st_size == b.st_size && am.tv_sec == bm.tv_sec && am.tv_nsec == bm.tv_nsec;
}

} // namespace

Folder::~Folder()
{
    if (fd >= 0)
        ::close(fd);
}

Folder::Folder(Folder &&other) noexcept
    : fd(other.fd), folderPath(std::move(other.folderPath))
{
    other.fd = -1;
}

Folder &Folder::operator=(Folder &&other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.fd;
        folderPath = std::move(other.folderPath);
        other.fd = -1;
    }
    return *this;
}

bool Folder::open(const QString &path, int *error)
{
    const int opened = ::open(nativeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        if (error)
            *error = errno;
        return false;
    }
    if (fd >= 0)
        ::close(fd);
    fd = opened;
    folderPath = path;
    return true;
}

State Folder::state(const QString &name, FileId *id) const
{
    struct stat st;
    if (::fstatat(fd, nativeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? State::Missing : State::Other;
    if (!S_ISREG(st.st_mode))
        return State::Other;
    if (id)
        *id = FileId{quint64(st.st_dev), quint64(st.st_ino)};
    return State::Regular;
}

std::optional<QByteArray> Folder::read(const QString &name, qint64 limit) const
{
    const int file = openRegularAt(fd, nativeName(name), O_RDONLY);
    if (file < 0)
        return std::nullopt;
    std::optional<QByteArray> bytes = readAll(file, limit);
    ::close(file);
    return bytes;
}

RewriteResult Folder::rewrite(const QString &name, const std::function<QByteArray(const QByteArray &)> &change,
                              qint64 limit) const
{
    const QByteArray target = nativeName(name);
    bool missing = false;
    const int file = openRegularAt(fd, target, O_RDONLY, &missing);
    if (file < 0)
        return {missing ? Rewrite::Missing : Rewrite::LeftAlone, 0};
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{file};

    struct stat before;
    if (::fstat(file, &before) != 0)
        return {Rewrite::Failed, errno};
    const std::optional<QByteArray> content = readAll(file, limit);
    if (!content)
        return {Rewrite::LeftAlone, 0};
    const QByteArray changed = change(*content);
    if (changed.size() > limit)
        return {Rewrite::TooLarge, 0};

    int writeError = 0;
    const QByteArray temporary = writeTemporary(fd, target, changed, int(before.st_mode & 07777), &writeError);
    if (temporary.isEmpty())
        return {Rewrite::Failed, writeError};
    const auto discard = [&](Rewrite status, int error = 0) {
        ::unlinkat(fd, temporary.constData(), 0);
        return RewriteResult{status, error};
    };

    if (!exchangeAt(fd, temporary, target)) {
        if (errno == ENOENT)
            return discard(Rewrite::Missing);
        if (errno != EINVAL && errno != ENOTSUP && errno != ENOSYS)
            return discard(Rewrite::Failed, errno);
        // A file system that cannot exchange two names: the new file
        // replaces the old one only while the old one is still the one we
        // read. Between that look and the rename, a capture.ini the suite
        // renames away could come back; no better is possible there.
        struct stat now;
        if (::fstatat(fd, target.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            return discard(Rewrite::Missing);
        struct stat still;
        if (!sameFile(now, before) || ::fstat(file, &still) != 0 || !sameContent(still, before))
            return discard(Rewrite::Changed);
        if (::renameat(fd, temporary.constData(), fd, target.constData()) != 0)
            return discard(Rewrite::Failed, errno);
        return {Rewrite::Done, 0};
    }

    // The temporary name now holds what stood at the name. Had someone put
    // another file there, or written into ours, since we read it, our
    // content would undo their change: the two change places again.
    struct stat swapped;
    struct stat after;
    const bool unchanged = ::fstatat(fd, temporary.constData(), &swapped, AT_SYMLINK_NOFOLLOW) == 0
        && sameFile(swapped, before) && ::fstat(file, &after) == 0 && sameContent(after, before);
    if (!unchanged) {
        if (!exchangeAt(fd, temporary, target))
            return {Rewrite::Failed, errno};
        return discard(Rewrite::Changed);
    }
    ::unlinkat(fd, temporary.constData(), 0);
    return {Rewrite::Done, 0};
}

bool Folder::create(const QString &name, const QByteArray &bytes, int *error) const
{
    const QByteArray target = nativeName(name);
    int failure = 0;
    const QByteArray temporary = writeTemporary(fd, target, bytes, -1, &failure);
    bool ok = !temporary.isEmpty();
    if (ok && !renameExclusiveAt(fd, temporary, target)) {
        failure = errno;
        ok = false;
        ::unlinkat(fd, temporary.constData(), 0);
    }
    if (error)
        *error = failure;
    return ok;
}

bool Folder::renameNoReplace(const QString &from, const QString &to, int *error) const
{
    const State fromState = state(from);
    if (fromState != State::Regular) {
        if (error)
            *error = fromState == State::Missing ? ENOENT : EINVAL;
        return false;
    }
    if (renameExclusiveAt(fd, nativeName(from), nativeName(to)))
        return true;
    if (error)
        *error = errno;
    return false;
}

bool Folder::removeRegular(const QString &name) const
{
    if (state(name) != State::Regular)
        return false;
    return ::unlinkat(fd, nativeName(name).constData(), 0) == 0;
}

QStringList Folder::regularFiles(const std::function<bool(const QString &)> &accept) const
{
    QStringList names;
    const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return names;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return names;
    }
    while (const struct dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (accept(name) && state(name) == State::Regular)
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

void Folder::removeLeftoversOf(const QString &name) const
{
    const QByteArray target = nativeName(name);
    const QStringList leftovers =
        regularFiles([&](const QString &candidate) { return isTemporaryOf(nativeName(candidate), target); });
    for (const QString &leftover : leftovers)
        ::unlinkat(fd, nativeName(leftover).constData(), 0);
}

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

bool isRootedFolder(const QString &path)
{
    return !path.isEmpty() && QDir::isAbsolutePath(path) && QDir::cleanPath(path) != QLatin1String("/");
}

FolderLock::FolderLock(const Folder &folder, const QString &companion, std::chrono::milliseconds wait)
{
    if (!folder.isOpen()) {
        errorNumber = EBADF;
        return;
    }
    // A descriptor of our own: flock belongs to the open file, and the
    // folder's own descriptor serves every other call meanwhile.
    folderFd = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock needs no write access: a lock file made by another user serves.
    // Anything but a regular file at its name (a folder, a link, a FIFO) is
    // not used, and the folder's lock serves alone.
    fileFd = openRegularAt(folder.descriptor(), nativeName(companion), O_RDONLY | O_CREAT);
    bool folderLocked = false;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (!folderLocked && folderFd >= 0) {
            if (::flock(folderFd, LOCK_EX | LOCK_NB) == 0) {
                folderLocked = true;
            } else if (errno != EWOULDBLOCK && errno != EINTR) {
                errorNumber = errno;
                ::close(folderFd);
                folderFd = -1;
            }
        }
        bool fileLocked = fileFd < 0;
        if (!fileLocked && (folderLocked || folderFd < 0)) {
            if (::flock(fileFd, LOCK_EX | LOCK_NB) == 0) {
                fileLocked = true;
            } else if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(fileFd);
                fileFd = -1;
                fileLocked = true;
            }
        }
        if (folderFd < 0 && fileFd < 0) {
            // Neither can be locked here: nobody can hold a lock, and we do
            // not rewrite without one.
            if (errorNumber == 0)
                errorNumber = ENOLCK;
            result = Status::Unavailable;
            return;
        }
        if ((folderLocked || folderFd < 0) && fileLocked) {
            result = Status::Held;
            return;
        }
        if (waited.elapsed() >= wait.count()) {
            result = Status::Busy;
            return;
        }
        // Holders keep it for one read and rewrite of a small file.
        ::usleep(5000);
    }
}

FolderLock::~FolderLock()
{
    if (fileFd >= 0)
        ::close(fileFd);
    if (folderFd >= 0)
        ::close(folderFd);
}

} // namespace shared_file
