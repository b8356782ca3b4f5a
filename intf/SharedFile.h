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

// Empties the regular file at the name and writes the bytes into it; false
// (and nothing written) when the name holds anything else or is missing.
bool rewrite(const QString &path, const QByteArray &bytes);

// Creates the file with the bytes, only where nothing at all bears the name
// (not even a dangling link); false otherwise.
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
// a holder that never lets go cannot freeze the host; a caller that does
// not get the lock must not rewrite the file.
class CaptureIniLock
{
public:
    CaptureIniLock(const QString &captureFolder, std::chrono::milliseconds wait);
    ~CaptureIniLock();
    CaptureIniLock(const CaptureIniLock &) = delete;
    CaptureIniLock &operator=(const CaptureIniLock &) = delete;

    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

} // namespace shared_file
