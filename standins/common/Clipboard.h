// The system pasteboard as the stand-ins share it between processes: the
// one picture it holds in clipboardFile(), and its change count, which
// moves each time the pasteboard gets a new owner, in clipboardCountFile().
// Both change together under a lock on the state folder; a reader takes the
// same lock, shared, and creates nothing.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "StandinRoot.h"

namespace standin {

inline QString clipboardCountFile()
{
    return stateDir() + QStringLiteral("/clipboard-change-count");
}

struct Clipboard
{
    qint64 changeCount = 0;
    // Nothing when the pasteboard is empty.
    std::optional<QByteArray> png;
};

namespace clipboard_detail {

// A picture of more than this is not the stand-in suite's.
constexpr qint64 kMaxPicture = qint64(256) << 20;

class StateLock
{
public:
    explicit StateLock(int how)
    {
        fd = ::open(QFile::encodeName(stateDir()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        while (::flock(fd, how) < 0) {
            if (errno != EINTR) {
                ::close(fd);
                fd = -1;
                return;
            }
        }
    }
    ~StateLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
    bool isLocked() const { return fd >= 0; }

private:
    int fd = -1;
};

inline std::optional<QByteArray> readWhole(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxPicture)
        return std::nullopt;
    return f.read(kMaxPicture);
}

// Under a temporary name, then renamed: a reader never sees half of it.
inline bool writeWhole(const QString &path, const QByteArray &bytes)
{
    const QString partial = path + QStringLiteral(".part");
    QFile f(partial);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        QFile::remove(partial);
        return false;
    }
    f.close();
    return ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) == 0;
}

inline qint64 countOnDisk()
{
    const std::optional<QByteArray> text = readWhole(clipboardCountFile());
    return text ? text->trimmed().toLongLong() : 0;
}

} // namespace clipboard_detail

inline Clipboard readClipboard()
{
    using namespace clipboard_detail;
    Clipboard c;
    StateLock lock(LOCK_SH);
    if (!lock.isLocked())
        return c;
    c.changeCount = countOnDisk();
    c.png = readWhole(clipboardFile());
    return c;
}

inline qint64 readClipboardChangeCount()
{
    using namespace clipboard_detail;
    StateLock lock(LOCK_SH);
    return lock.isLocked() ? countOnDisk() : 0;
}

// Puts `png` on the pasteboard (none: empties it). A new owner moves the
// change count, as clearing the pasteboard before writing does; adding to
// what the owner just cleared does not. Answers the change count after, or
// -1 when the pasteboard could not be changed.
inline qint64 changeClipboard(const std::optional<QByteArray> &png, bool newOwner)
{
    using namespace clipboard_detail;
    if (!QDir().mkpath(stateDir()))
        return -1;
    StateLock lock(LOCK_EX);
    if (!lock.isLocked())
        return -1;
    qint64 count = countOnDisk();
    if (newOwner && !writeWhole(clipboardCountFile(), QByteArray::number(++count) + '\n'))
        return -1;
    if (png) {
        if (!writeWhole(clipboardFile(), *png))
            return -1;
    } else if (QFile::exists(clipboardFile()) && !QFile::remove(clipboardFile())) {
        return -1;
    }
    return count;
}

} // namespace standin
