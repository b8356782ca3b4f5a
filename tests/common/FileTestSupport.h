// What the file tests share: whole files read and written, whether another
// user can reach a folder, the changes to a folder's names as the kernel
// reports them, and work run in a child process (which may become another
// user, or be given limits of its own).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// False unless the file now holds exactly the bytes.
[[nodiscard]] inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Whether a user who is neither owner nor group member can enter the
// folder: it and every folder above it must let others through.
inline bool othersCanEnter(const QString &folder)
{
    struct stat st;
    for (QDir d(QFileInfo(folder).absoluteFilePath());; d.cdUp()) {
        if (::stat(QFile::encodeName(d.absolutePath()).constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (d.isRoot())
            return true;
    }
}

// The names made in, removed from or renamed into or out of a folder, as
// inotify reports them: only the events asked for, and only for names that
// begin with the prefix, when one is given.
class FolderEvents
{
public:
    explicit FolderEvents(const QString &folder,
                          std::uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO,
                          const QByteArray &namePrefix = QByteArray())
        : prefix(namePrefix)
    {
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && ::inotify_add_watch(fd, QFile::encodeName(folder).constData(), events) < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~FolderEvents()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FolderEvents(const FolderEvents &) = delete;
    FolderEvents &operator=(const FolderEvents &) = delete;

    bool valid() const { return fd >= 0; }

    // How many have come since the watch began.
    int count()
    {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) {
            for (ssize_t i = 0; i < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buf + i);
                if (prefix.isEmpty() || (event->len > 0 && QByteArray(event->name).startsWith(prefix)))
                    ++seen;
                i += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

    // How many have come since the last call.
    int take()
    {
        const int all = count();
        const int since = all - taken;
        taken = all;
        return since;
    }

private:
    QByteArray prefix;
    int fd = -1;
    int seen = 0;
    int taken = 0;
};

// The exit code of a child process that could not become the unprivileged
// user.
inline constexpr int kNoUnprivilegedUser = 77;

// Becomes the unprivileged user (nobody) for good: the superuser playing
// another user.
inline bool becomeUnprivilegedUser()
{
    return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Runs `work` in a child process, which ends with the exit code it returns
// (or dies of a signal on its way); the child's wait status, as waitpid
// reports it, or nothing when no child could be made.
inline std::optional<int> waitStatusOf(const std::function<int()> &work)
{
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0)
        ::_exit(work());
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return std::nullopt;
    return status;
}

// Runs `work` in a child process, as the unprivileged user when asked: 0
// when it answered true, 1 when false, kNoUnprivilegedUser when the child
// could not become that user, -1 when it did not end by exiting.
inline int exitCodeOf(const std::function<bool()> &work, bool asUnprivilegedUser = false)
{
    const std::optional<int> status = waitStatusOf([&] {
        if (asUnprivilegedUser && !becomeUnprivilegedUser())
            return kNoUnprivilegedUser;
        return work() ? 0 : 1;
    });
    if (!status || !WIFEXITED(*status))
        return -1;
    return WEXITSTATUS(*status);
}

} // namespace test_support
