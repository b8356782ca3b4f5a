// Every operation on a file in a folder other programs share (capture.ini,
// the trigger file, the language files) or in the temporary folder (the
// updater scripts) goes through here, so that none of them can forget a
// rule:
//
// - a name is never followed through a symbolic link, and never opened in
//   a way that blocks on a FIFO: anything but a regular file at the name is
//   left alone;
// - a read is bounded: a file larger than any real content is unreadable;
// - a rename never replaces what is at the target, and is never a copy;
// - capture.ini is rewritten only under its lock.
//
// The platform's calls stand behind these functions; a port changes
// SharedFile.cpp alone.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace shared_file {

enum class State { Missing, Regular, Other };

// Which file a name stood for: a later look can tell a new file at the same
// name from the old one.
struct FileId
{
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileId &o) const { return device == o.device && inode == o.inode; }
};

// What stands at the name itself (a link is Other, whatever it points to);
// for a regular file, its identity into `id` when asked.
State state(const QString &path, FileId *id = nullptr);

// Records are 45 bytes and a language name a few: far below this.
inline constexpr qint64 kReadLimit = 1024 * 1024;

// The whole content of the regular file at the name, or nothing when it is
// anything else, cannot be read or holds more than `limit` bytes.
std::optional<QByteArray> read(const QString &path, qint64 limit = kReadLimit);

enum class Rewrite {
    Done,
    Missing,   // nothing bears the name
    LeftAlone, // not a regular file, or more than the read limit holds
    Failed,    // it could not be read or written
};

// Replaces the content of the regular file at the name with
// change(content), through one open: should the file be renamed meanwhile
// (the suite hands capture.ini over that way), the change goes with it. The
// file is never emptied first: the new content is written over the old one
// and the file then cut to its length, so a reader that takes no lock sees
// the old records throughout, and a full disk costs at most the new bytes.
Rewrite rewrite(const QString &path, const std::function<QByteArray(const QByteArray &)> &change);

// Creates the file with the bytes, only where nothing at all bears the name
// (not even a dangling link); false, and nothing left behind, otherwise.
bool create(const QString &path, const QByteArray &bytes);

// Writes a new regular file with the bytes and mode under a name of its own
// in the same folder, then renames it to `path`, replacing what is there
// without following it. The folder must exist. False when anything fails;
// then nothing is left behind.
bool replaceWithNewFile(const QString &path, const QByteArray &bytes, int mode);

// Renames `from`, a regular file, to `to` only while nothing bears that
// name; an existing `to` fails the rename and both stay as they were.
bool renameNoReplace(const QString &from, const QString &to);

// Removes the name if it is a regular file.
bool removeRegular(const QString &path);

// The lock of capture.ini: flock() on capture.ini.lock beside it, taken
// by every instance of this library in any process around each rewrite.
// capture.ini itself is replaced by the suite's renames, so a lock on it
// would guard a file that may be gone; flock, unlike fcntl locks, also
// excludes two instances in the same process. The wait is bounded so that
// a holder that never lets go cannot freeze the host; a caller that finds
// the lock busy must not rewrite the file. Where the folder allows no lock
// at all (a file system without flock, a folder we may not write in),
// nobody can hold one, and the caller goes ahead as the suite's own
// programs, which take none, do.
class CaptureIniLock
{
public:
    enum class Status {
        Held,
        Busy,       // another holder kept it past the wait, or the folder is not there yet
        Unavailable // no lock can be taken in this folder
    };

    CaptureIniLock(const QString &captureFolder, std::chrono::milliseconds wait);
    ~CaptureIniLock();
    CaptureIniLock(const CaptureIniLock &) = delete;
    CaptureIniLock &operator=(const CaptureIniLock &) = delete;

    Status status() const { return result; }
    bool mayRewrite() const { return result != Status::Busy; }

private:
    int fd = -1;
    Status result = Status::Busy;
};

} // namespace shared_file
