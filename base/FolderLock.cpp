#include "base/FolderLock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <cerrno>

#include "base/SharedFile_p.h"

namespace shared_file {

namespace {

using Look = FolderLock::LockFileLook;

// A lock file holds a few dozen bytes; anything longer is read this far.
constexpr qint64 kMakerLimit = 512;

struct Found
{
    State state = State::Missing;
    Look look;
};

Look lookOf(const sys::Status &st)
{
    Look look;
    look.id = st.id;
    look.modifiedSeconds = st.modifiedSeconds;
    look.modifiedNanoseconds = st.modifiedNanoseconds;
    return look;
}

// What stands at the name, and for a regular file what it holds, both
// from the one file opened.
Found lookAt(sys::Handle folder, const QByteArray &name)
{
    bool missing = false;
    const sys::Handle file = sys::openRegular(folder, name, false, &missing);
    if (file == sys::kNone) {
        // Something at the name we cannot open stands there all the same;
        // a file we may not read is told by its identity and time alone.
        if (missing)
            return {};
        sys::Status st;
        const State state = sys::stateAt(folder, name, &st);
        return {state, state == State::Regular ? lookOf(st) : Look{}};
    }
    Found found{State::Regular, Look{}};
    sys::Status st;
    int error = 0;
    if (sys::statusOf(file, &st, &error))
        found.look = lookOf(st);
    QByteArray maker(kMakerLimit, '\0');
    const qint64 n = sys::readAt(file, 0, maker.data(), maker.size());
    maker.truncate(qsizetype(qMax<qint64>(n, 0)));
    found.look.maker = maker;
    sys::close(file);
    return found;
}

// The file at a name of its own renamed into its place is the same file:
// the same maker and the same time. Its identity is not asked, which a
// file server that makes inodes from names changes with the name.
bool sameFile(const Look &a, const Look &b)
{
    return a.maker == b.maker && a.modifiedSeconds == b.modifiedSeconds
        && a.modifiedNanoseconds == b.modifiedNanoseconds;
}

// Our process and host, and a token of this one claim: two claims, even in
// one process, never write the same.
QByteArray makerText()
{
    return QByteArray::number(sys::processId()) + '\n' + sys::hostName() + '\n'
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + '\n';
}

// Whether the maker written in a lock file is a process of this host that
// has ended.
bool makerEnded(const QByteArray &maker)
{
    const QList<QByteArray> lines = maker.split('\n');
    bool isNumber = false;
    const qint64 pid = lines.value(0).toLongLong(&isNumber);
    return isNumber && lines.size() >= 2 && lines.at(1) == sys::hostName() && !sys::processRuns(pid);
}

bool isStale(const Look &look, SeenUnchanged<Look> &seen, const FolderLock::Staleness &staleness)
{
    return makerEnded(look.maker) || seen.look(look, staleness.clock()) >= FolderLock::kStaleAfter;
}

enum class Made { Held, Busy, Refused };

// The file with our maker, made only where nothing bears the name.
Made makeLockFile(sys::Handle folder, const QByteArray &name, const QByteArray &maker, int *error)
{
    const sys::Handle made = sys::createNew(folder, name, error);
    if (made == sys::kNone)
        return *error == EEXIST ? Made::Busy : Made::Refused;
    const bool written = sys::writeAll(made, maker, error);
    if (sys::closeWritten(made, error) && written)
        return Made::Held;
    // Without its maker, nobody could tell it from a stale one but by age.
    sys::remove(folder, name);
    return Made::Refused;
}

// Removes the lock file we made, unless it is no longer ours: another
// remover took it for stale, and what stands at the name is a successor's.
void releaseLockFile(sys::Handle folder, const QByteArray &name, const QByteArray &maker)
{
    const Found found = lookAt(folder, name);
    if (found.state == State::Regular && found.look.maker == maker)
        sys::remove(folder, name);
}

QByteArray privateName(const QByteArray &name)
{
    return '.' + name + '.' + QByteArray::number(sys::processId()) + '.'
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

// Removes the file judged stale only if that is what the name still bears:
// whatever stands there is renamed to a name of our own in one step, and
// looked at there. A successor's file, moved by mistake, goes back to the
// name; should yet another stand there by then, the successor's hold was
// broken all the same, and its file goes rather than stay for good.
void removeIfStill(sys::Handle folder, const QByteArray &name, const Look &judged)
{
    const QByteArray aside = privateName(name);
    int error = 0;
    if (!sys::renameExclusive(folder, name, aside, &error))
        return;
    const Found moved = lookAt(folder, aside);
    if (moved.state == State::Regular && sameFile(moved.look, judged)) {
        sys::remove(folder, aside);
        return;
    }
    if (!sys::renameExclusive(folder, aside, name, &error) && error == EEXIST)
        sys::remove(folder, aside);
}

// One try at the lock of an open file or folder. One that the system
// refuses to lock is given up (closed, kNone), never waited for.
bool lockOnce(sys::Handle &handle, int *error)
{
    switch (sys::tryLock(handle, error)) {
    case sys::Lock::Held:
        return true;
    case sys::Lock::Busy:
        break;
    case sys::Lock::Refused:
        sys::close(handle);
        handle = sys::kNone;
        break;
    }
    return false;
}

} // namespace

FolderLock::FolderLock(const Folder &folder, const QString &companion, std::chrono::milliseconds wait,
                       const QString &exclusive, Staleness *given)
    : dirFd(folder.descriptor()), exclusiveName(QFile::encodeName(exclusive)),
      memory(given ? given : &ownStaleness)
{
    if (!folder.isOpen()) {
        errorNumber = EBADF;
        return;
    }
    // A handle of our own: the lock belongs to the open folder, and the
    // folder's own handle serves every other call meanwhile.
    folderFd = sys::reopenFolder(folder.descriptor());
    // The lock needs no write access: a lock file made by another user
    // serves. Anything but a regular file at its name (a folder, a link, a
    // FIFO) is not used, and the folder's lock serves alone.
    fileFd = sys::openRegular(folder.descriptor(), QFile::encodeName(companion), true);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const bool flocked = tryFlocks();
        if (folderFd == sys::kNone && fileFd == sys::kNone) {
            // Neither can be locked here: nobody can hold a flock, and we
            // do not rewrite without a lock.
            if (errorNumber == 0)
                errorNumber = ENOLCK;
            if (exclusiveName.isEmpty()) {
                result = Status::Unavailable;
                return;
            }
            switch (claimExclusive()) {
            case Claim::Held:
                result = Status::Held;
                return;
            case Claim::Refused:
                result = Status::Unavailable;
                return;
            case Claim::Busy:
                break;
            }
        } else if (flocked && (exclusiveName.isEmpty() || !exclusiveIsLive())) {
            result = Status::Held;
            return;
        }
        if (waited.elapsed() >= wait.count()) {
            result = Status::Busy;
            return;
        }
        // Holders keep it for one read and rewrite of a small file.
        QThread::usleep(5000);
    }
}

// Whether both flocks that can be taken are held; one the system refuses
// is given up, and with both given up there is none to hold.
bool FolderLock::tryFlocks()
{
    if (!folderLocked && folderFd != sys::kNone)
        folderLocked = lockOnce(folderFd, &errorNumber);
    // The companion is locked under the folder's lock, so that two holders
    // never each hold one of the two and wait for the other.
    if (!fileLocked && fileFd != sys::kNone && (folderLocked || folderFd == sys::kNone)) {
        int ignored = 0;
        fileLocked = lockOnce(fileFd, &ignored);
    }
    return (folderLocked || folderFd == sys::kNone) && (fileLocked || fileFd == sys::kNone);
}

// One try at making the exclusive file, and one more should the one that
// stood there be stale and removed.
FolderLock::Claim FolderLock::claimExclusive()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int error = 0;
        const QByteArray maker = makerText();
        switch (makeLockFile(dirFd, exclusiveName, maker, &error)) {
        case Made::Held:
            exclusiveMaker = maker;
            return Claim::Held;
        case Made::Refused:
            errorNumber = error;
            return Claim::Refused;
        case Made::Busy:
            break;
        }
        if (sys::stateAt(dirFd, exclusiveName) == State::Other) {
            // Something that is no lock file of ours bears the name for good.
            errorNumber = EEXIST;
            return Claim::Refused;
        }
        if (exclusiveIsLive())
            return Claim::Busy;
    }
    return Claim::Busy;
}

// Whether a live lock file stands; a stale one is removed, by one remover
// at a time, which looks at it again first: two that judged the same file
// stale would otherwise each remove a file, the second one the first one's
// successor.
bool FolderLock::exclusiveIsLive()
{
    const Found found = lookAt(dirFd, exclusiveName);
    if (found.state != State::Regular) {
        memory->lockFile.forget();
        return false;
    }
    if (!isStale(found.look, memory->lockFile, *memory))
        return true;

    const QByteArray removerName = exclusiveName + ".rm";
    const QByteArray maker = makerText();
    int error = 0;
    switch (makeLockFile(dirFd, removerName, maker, &error)) {
    case Made::Held: {
        const Found again = lookAt(dirFd, exclusiveName);
        if (again.state == State::Regular && again.look == found.look)
            removeIfStill(dirFd, exclusiveName, found.look);
        releaseLockFile(dirFd, removerName, maker);
        break;
    }
    case Made::Busy: {
        // Another remover is at work, or one left its file behind.
        const Found remover = lookAt(dirFd, removerName);
        if (remover.state != State::Regular)
            memory->removerFile.forget();
        else if (isStale(remover.look, memory->removerFile, *memory))
            removeIfStill(dirFd, removerName, remover.look);
        break;
    }
    case Made::Refused:
        break;
    }
    // Stale: it keeps nobody out, whether it is gone yet or not.
    return false;
}

FolderLock::~FolderLock()
{
    if (heldByFile())
        releaseLockFile(dirFd, exclusiveName, exclusiveMaker);
    sys::close(fileFd);
    sys::close(folderFd);
}

} // namespace shared_file
