// A lock on a shared folder, for a file in it that several writers rewrite,
// held from construction (within a bounded wait) to destruction.
//
// flock() on the folder itself, which any folder we can open allows and
// nobody can replace by something else; beside it, on the companion file
// `companion` where that is a regular file (made when missing), for writers
// that take only that one. Anything but a regular file at the companion's
// name (a folder, a link, a FIFO) is not used, and the folder's lock serves
// alone. flock, unlike fcntl locks, also excludes two holders in the same
// process. The wait is bounded so that a holder that never lets go cannot
// freeze the caller. A caller that does not hold the lock must not rewrite
// the file, and tries again later.
//
// Some file systems (network volumes) refuse flock on the folder and on the
// file alike. There the lock is the file `exclusive`, made only where
// nothing bears its name and removed when its holder lets go; it names its
// maker's process and host, and a token of its own claim. One left behind
// is stale once its maker's process is gone from this host, or once it has
// been seen unchanged for kStaleAfter by our own steady clock (the volume's
// clock is not ours). Whether flock works is the file system's answer, the
// same for every instance in the folder, so they all take the same kind of
// lock; a holder of the flocks still waits while a live `exclusive` stands,
// for an instance that was refused flock for a passing reason.
//
// A stale file is removed by one remover at a time: the remover holds
// `exclusive`.rm, made the same way, and under it looks at the file again,
// then renames it to a name of its own without replacing, and removes it
// only if what it moved is the file it judged stale; a successor's file
// moved by mistake goes back. No look at a name and later removal by that
// name can hit a successor's file, which may bear the same inode (a local
// volume reuses a freed one at once, a file server may make it from the
// name).
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>

#include "base/SeenUnchanged.h"
#include "base/SharedFile.h"

namespace shared_file {

class FolderLock
{
public:
    enum class Status {
        Held,
        Busy,       // another holder kept it past the wait
        Unavailable // the folder is not open, or allows no lock at all
    };

    // A lock file as one look finds it: the file, its time on the volume's
    // clock, and what its maker wrote in it.
    struct LockFileLook
    {
        FileId id;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanoseconds = 0;
        QByteArray maker;
        bool operator==(const LockFileLook &o) const
        {
            return id == o.id && modifiedSeconds == o.modifiedSeconds
                && modifiedNanoseconds == o.modifiedNanoseconds && maker == o.maker;
        }
    };

    // What one user of the lock saw of lock files in its way, from one try
    // to the next: staleness by age needs looks kStaleAfter apart, far
    // longer than one try waits. Kept by the caller, one per folder, used
    // by one thread at a time.
    struct Staleness
    {
        std::function<SeenUnchanged<LockFileLook>::Clock::time_point()> clock = [] {
            return SeenUnchanged<LockFileLook>::Clock::now();
        };
        SeenUnchanged<LockFileLook> lockFile;
        SeenUnchanged<LockFileLook> removerFile;
    };

    // How long a lock file must be seen unchanged to be taken for stale
    // whoever made it: far longer than a holder keeps it.
    static constexpr std::chrono::seconds kStaleAfter{30};

    // Without `staleness`, only what this one wait sees counts.
    FolderLock(const Folder &folder, const QString &companion, std::chrono::milliseconds wait,
               const QString &exclusive = QString(), Staleness *staleness = nullptr);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    Status status() const { return result; }
    bool held() const { return result == Status::Held; }
    int error() const { return errorNumber; }
    // Whether the lock is the `exclusive` file, made in the folder.
    bool heldByFile() const { return !exclusiveMaker.isEmpty(); }

private:
    enum class Claim { Held, Busy, Refused };
    bool tryFlocks();
    Claim claimExclusive();
    bool exclusiveIsLive();

    int dirFd = -1; // the folder's own handle, borrowed
    int folderFd = -1;
    int fileFd = -1;
    bool folderLocked = false;
    bool fileLocked = false;
    QByteArray exclusiveName;
    // What we wrote in `exclusive` while we hold it: it tells ours from
    // anyone else's, whatever the file system says of identity.
    QByteArray exclusiveMaker;
    Staleness ownStaleness;
    Staleness *memory;
    Status result = Status::Unavailable;
    int errorNumber = 0;
};

} // namespace shared_file
