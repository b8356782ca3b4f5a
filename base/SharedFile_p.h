// The system's side of the shared-file rules: each call the rules make of
// the operating system, in its own terms. SharedFile.cpp decides what is
// done and in which order (names, bounds, checks, retries, the lock's wait);
// SharedFile_posix.cpp makes the calls on POSIX systems, Linux and macOS,
// which differ only there. Error numbers are the system's (errno values);
// none of these functions leaves its caller to read errno.
#pragma once

#include <QByteArray>
#include <QList>

#include "base/SharedFile.h"

namespace shared_file::sys {

// An open file or folder; kNone for none.
using Handle = int;
inline constexpr Handle kNone = -1;

struct Status
{
    FileId id;
    bool regular = false;
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;
    // The last change to the file's name or attributes (a rename sets it).
    qint64 changedSeconds = 0;
    qint64 changedNanoseconds = 0;
    int mode = 0; // the permission bits, the sticky bit among them
    quint64 owner = 0; // the user who owns it
};

// The folder at the path, links on the way followed.
Handle openFolder(const QByteArray &path, int *error);
// A handle of its own on an open folder: a lock belongs to the handle.
Handle reopenFolder(Handle folder);
void close(Handle handle);
// Closes a file that was written, with the error the system reports for
// data it could not keep.
bool closeWritten(Handle file, int *error);

// The folder at the path only where the path's last name is a folder
// itself, not a link to one.
Handle openFolderNoFollow(const QByteArray &path, int *error);

// The regular file at the name, opened without following a link at the
// name and without blocking should it be a FIFO; kNone for anything else.
// `missing` tells that nothing bears the name; `error` why it failed
// (EINVAL or ELOOP: something else than a regular file bears the name).
// `create` makes an empty file where nothing does.
Handle openRegular(Handle folder, const QByteArray &name, bool create, bool *missing = nullptr,
                   int *error = nullptr);

// What stands at the name itself, a link being Other; for a regular file,
// its status into `status` when asked.
State stateAt(Handle folder, const QByteArray &name, Status *status = nullptr);
// The same for a whole path.
State stateOfPath(const QByteArray &path, Status *status = nullptr);
// Whether the path names a folder, with its status: the path's last name
// a folder itself, or also a link to one when links are followed.
bool folderAt(const QByteArray &path, Status *status, bool followLink = false);
// Whether the path's last name is a link itself, with what the link says
// (its target as written in it).
bool linkAt(const QByteArray &path, QByteArray *target);
bool statusOf(Handle file, Status *status, int *error);

// Reads at most `size` bytes at the offset; the count read, 0 at the end,
// -1 on an error (its number into `error` when asked).
qint64 readAt(Handle file, qint64 offset, char *into, qint64 size, int *error = nullptr);
// Writes all the bytes from the start of the file.
bool writeAll(Handle file, const QByteArray &bytes, int *error);
// Writes the bytes at the offset, all of them.
bool writeAt(Handle file, qint64 offset, const char *bytes, qint64 size, int *error);
bool setMode(Handle file, int mode, int *error);
// The file's data on the disk itself, not only handed to the drive.
bool sync(Handle file, int *error);

// A new file at the name, only where nothing bears it (EEXIST otherwise).
Handle createNew(Handle folder, const QByteArray &name, int *error);
bool remove(Handle folder, const QByteArray &name);

// Renames unless something bears the target: with the kernel's own
// refusal where there is one, else a hard link and the removal of the old
// name, else (file systems that have neither) the plain rename after a look
// at the target, the best they allow.
bool renameExclusive(Handle folder, const QByteArray &from, const QByteArray &to, int *error);
// A rename that replaces the target, for file systems that cannot exchange.
bool renameReplacing(Handle folder, const QByteArray &from, const QByteArray &to, int *error);

enum class Exchange { Done, Missing, Unsupported, Failed };
// The two names change places in one step; Missing when either is gone.
Exchange exchange(Handle folder, const QByteArray &a, const QByteArray &b, int *error);

// Whether an error of a rename with flags says that the file system does
// not offer it, rather than that it failed.
bool isUnsupported(int error);
// Whether an error of a rename says that the folder refuses it to us for
// the file's owner (a sticky folder and someone else's file).
bool isRefusedForOwner(int error);

// The names in the folder, "." and ".." included.
QList<QByteArray> names(Handle folder);

enum class Lock { Held, Busy, Refused };
// The exclusive lock of the open file or folder, without waiting for it.
Lock tryLock(Handle handle, int *error);

// The user this process acts as for the file system.
quint64 effectiveUser();
// This process's id, and whether a process of that id runs on this host.
qint64 processId();
bool processRuns(qint64 pid);
// This host's name, as the system gives it.
QByteArray hostName();

} // namespace shared_file::sys
