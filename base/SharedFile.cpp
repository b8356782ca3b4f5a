#include "base/SharedFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include "base/SharedFile_p.h"

namespace shared_file {

namespace {

QByteArray nativeName(const QString &path)
{
    return QFile::encodeName(path);
}

// The whole content of the open file, or nothing when it holds more than
// the limit or cannot be read (then the system's error number in `error`
// when asked; none for a file past the limit). The size may change while
// we read: read to the end, but never more than the limit allows.
std::optional<QByteArray> readAll(sys::Handle file, qint64 limit, int *error = nullptr)
{
    sys::Status st;
    int failure = 0;
    if (!sys::statusOf(file, &st, &failure) || st.size > limit) {
        if (error)
            *error = failure;
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.resize(qsizetype(st.size) + 1);
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit)
                return std::nullopt;
            bytes.resize(qsizetype(qMin<qint64>(limit + 1, got * 2 + 1)));
        }
        const qint64 n = sys::readAt(file, got, bytes.data() + got, bytes.size() - got, error);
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

// Whether the open file still holds exactly these bytes. Compared a piece
// at a time: a second copy of a large file beside the content and the
// changed content would push the heap past the allocator's trim threshold,
// and every rewrite would fault its memory back in.
bool holdsStill(sys::Handle file, const QByteArray &content)
{
    sys::Status st;
    int error = 0;
    if (!sys::statusOf(file, &st, &error) || st.size != content.size())
        return false;
    char piece[16 * 1024];
    qint64 at = 0;
    for (;;) {
        const qint64 n = sys::readAt(file, at, piece, qint64(sizeof piece));
        if (n < 0)
            return false;
        if (n == 0)
            return at == content.size();
        if (at + n > content.size() || std::memcmp(piece, content.constData() + at, size_t(n)) != 0)
            return false;
        at += n;
    }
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
// the system's error number in `error`; then nothing is left behind.
QByteArray writeTemporary(sys::Handle folder, const QByteArray &name, const QByteArray &bytes, int mode, int *error)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray temporary = temporaryPrefix(name);
        for (int i = 0; i < kTemporarySuffix; ++i)
            temporary += alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet) - 1)];
        *error = 0;
        const sys::Handle file = sys::createNew(folder, temporary, error);
        if (file == sys::kNone) {
            if (*error == EEXIST)
                continue;
            return QByteArray();
        }
        bool ok = (mode < 0 || sys::setMode(file, mode, error)) && sys::writeAll(file, bytes, error)
            && sys::sync(file, error);
        if (ok)
            ok = sys::closeWritten(file, error);
        else
            sys::close(file);
        if (ok)
            return temporary;
        sys::remove(folder, temporary);
        if (*error == 0)
            *error = EIO;
        return QByteArray();
    }
    *error = EEXIST;
    return QByteArray();
}

} // namespace

Folder::~Folder()
{
    sys::close(fd);
}

Folder::Folder(Folder &&other) noexcept
    : fd(other.fd), heldId(other.heldId), reached(std::move(other.reached))
{
    other.fd = -1;
}

Folder &Folder::operator=(Folder &&other) noexcept
{
    if (this != &other) {
        sys::close(fd);
        fd = other.fd;
        heldId = other.heldId;
        reached = std::move(other.reached);
        other.fd = -1;
    }
    return *this;
}

bool Folder::open(const QString &path, int *error)
{
    int failure = 0;
    sys::Status st;
    const sys::Handle opened = sys::openFolder(nativeName(path), &failure);
    if (opened == sys::kNone || !sys::statusOf(opened, &st, &failure)) {
        sys::close(opened);
        if (error)
            *error = failure;
        return false;
    }
    sys::close(fd);
    fd = opened;
    heldId = st.id;
    reached = FolderPath::reach(path);
    return true;
}

FolderPath FolderPath::reach(const QString &path)
{
    FolderPath reaching;
    reaching.folderPath = path;
    reaching.viaLink = sys::linkAt(nativeName(path), &reaching.linkTarget);
    return reaching;
}

std::optional<FileId> FolderPath::folderNow() const
{
    const QByteArray path = nativeName(folderPath);
    sys::Status st;
    if (viaLink) {
        QByteArray link;
        if (sys::linkAt(path, &link)) {
            if (link != linkTarget || !sys::folderAt(path, &st, true))
                return std::nullopt;
            return st.id;
        }
    }
    if (!sys::folderAt(path, &st))
        return std::nullopt;
    return st.id;
}

// One look at the path a check; the folder held is not asked anything: a
// folder removed and made again, or moved and made again, is another
// folder at the path either way.
bool Folder::reopenIfReplaced()
{
    if (fd < 0)
        return false;
    const std::optional<FileId> now = reached.folderNow();
    if (!now || *now == heldId)
        return false;
    // Opened the same way as it was looked at: should what stands at the
    // path change between the look and the open, the folder opened is
    // another than the one looked at, and is not held.
    int error = 0;
    const QByteArray path = nativeName(reached.path());
    const sys::Handle opened =
        reached.throughLink() ? sys::openFolder(path, &error) : sys::openFolderNoFollow(path, &error);
    if (opened == sys::kNone)
        return false;
    sys::Status st;
    if (!sys::statusOf(opened, &st, &error) || !(st.id == *now)) {
        sys::close(opened);
        return false;
    }
    sys::close(fd);
    fd = opened;
    heldId = st.id;
    return true;
}

State Folder::state(const QString &name, FileId *id) const
{
    sys::Status st;
    const State s = sys::stateAt(fd, nativeName(name), &st);
    if (s == State::Regular && id)
        *id = st.id;
    return s;
}

std::optional<FileVersion> Folder::version() const
{
    sys::Status st;
    int error = 0;
    if (fd < 0 || !sys::statusOf(fd, &st, &error))
        return std::nullopt;
    return FileVersion{st.id, st.changedSeconds, st.changedNanoseconds};
}

std::optional<FileVersion> Folder::version(const QString &name) const
{
    sys::Status st;
    if (sys::stateAt(fd, nativeName(name), &st) != State::Regular)
        return std::nullopt;
    return FileVersion{st.id, st.changedSeconds, st.changedNanoseconds};
}

std::optional<QByteArray> Folder::read(const QString &name, qint64 limit) const
{
    const sys::Handle file = sys::openRegular(fd, nativeName(name), false);
    if (file == sys::kNone)
        return std::nullopt;
    std::optional<QByteArray> bytes = readAll(file, limit);
    sys::close(file);
    return bytes;
}

namespace {

// A rewrite between its read and its change of places: the file read, still
// open, what it held, and the new content written beside it.
struct Prepared
{
    sys::Handle folder;
    QByteArray target;
    sys::Handle file;
    sys::Status before;
    QByteArray content;
    QByteArray temporary;

    RewriteResult discard(Rewrite status, int error = 0) const
    {
        sys::remove(folder, temporary);
        return {status, error};
    }
    // Whether the file we read, at `now`, is as we read it. The bytes are
    // compared, not the size and the time, which a write in place within
    // the clock's grain (a second, on some volumes) leaves as they were.
    bool unchanged(const sys::Status &now) const
    {
        return now.id == before.id && holdsStill(file, content);
    }
};

// A folder that refuses us the change of places for the file's owner (a
// sticky shared folder, someone else's file) refuses a rewrite.
Rewrite failure(int error)
{
    return sys::isRefusedForOwner(error) ? Rewrite::Refused : Rewrite::Failed;
}

// The new file and the old change places in one step; should the old one
// have changed since we read it (another file put at the name, or written
// into), they change back, and its change stays. Nothing where the file
// system cannot exchange two names.
std::optional<RewriteResult> exchangeWith(const Prepared &p, sys::Handle &readHandle)
{
    int error = 0;
    switch (sys::exchange(p.folder, p.temporary, p.target, &error)) {
    case sys::Exchange::Done:
        break;
    case sys::Exchange::Missing:
        return p.discard(Rewrite::Missing);
    case sys::Exchange::Failed:
        return p.discard(failure(error), error);
    case sys::Exchange::Unsupported:
        return std::nullopt;
    }
    sys::Status swapped;
    if (!(sys::stateAt(p.folder, p.temporary, &swapped) == State::Regular && p.unchanged(swapped))) {
        if (sys::exchange(p.folder, p.temporary, p.target, &error) != sys::Exchange::Done)
            return RewriteResult{Rewrite::Failed, error};
        return p.discard(Rewrite::Changed);
    }
    // Closed first: a file still open when its last name goes is kept on
    // the side until it is closed, which costs the file system a second
    // update of its own.
    sys::close(readHandle);
    readHandle = sys::kNone;
    sys::remove(p.folder, p.temporary);
    return RewriteResult{Rewrite::Done, 0};
}

// For a file system that cannot exchange two names: the new file replaces
// the old one only while the old one is still the one we read. Between that
// look and the rename, a capture.ini the suite renames away could come
// back; no better is possible there.
RewriteResult replaceIfUnchanged(const Prepared &p)
{
    sys::Status now;
    if (sys::stateAt(p.folder, p.target, &now) == State::Missing)
        return p.discard(Rewrite::Missing);
    if (!p.unchanged(now))
        return p.discard(Rewrite::Changed);
    int error = 0;
    if (!sys::renameReplacing(p.folder, p.temporary, p.target, &error))
        return p.discard(failure(error), error);
    return {Rewrite::Done, 0};
}

} // namespace

RewriteResult Folder::rewrite(const QString &name, const std::function<QByteArray(const QByteArray &)> &change,
                              qint64 limit) const
{
    const QByteArray target = nativeName(name);
    bool missing = false;
    int error = 0;
    sys::Handle file = sys::openRegular(fd, target, false, &missing, &error);
    if (file == sys::kNone) {
        if (missing)
            return {Rewrite::Missing, 0};
        if (error == EINVAL || error == ELOOP)
            return {Rewrite::LeftAlone, 0};
        return {Rewrite::Unreadable, error};
    }
    struct Closer
    {
        sys::Handle &file;
        ~Closer() { sys::close(file); }
    } closer{file};

    sys::Status before;
    if (!sys::statusOf(file, &before, &error))
        return {Rewrite::Unreadable, error};
    std::optional<QByteArray> content = readAll(file, limit, &error);
    if (!content)
        return {error ? Rewrite::Unreadable : Rewrite::LeftAlone, error};
    QByteArray temporary;
    {
        // The new content is not kept past its write: for a file near the
        // limit, every copy held costs the heap.
        const QByteArray changed = change(*content);
        if (changed.size() > limit)
            return {Rewrite::TooLarge, 0};
        temporary = writeTemporary(fd, target, changed, before.mode, &error);
    }
    if (temporary.isEmpty())
        return {Rewrite::Failed, error};

    const Prepared prepared{fd, target, file, before, std::move(*content), temporary};
    if (std::optional<RewriteResult> exchanged = exchangeWith(prepared, file))
        return *exchanged;
    return replaceIfUnchanged(prepared);
}

bool Folder::create(const QString &name, const QByteArray &bytes, int *error) const
{
    const QByteArray target = nativeName(name);
    int failure = 0;
    const QByteArray temporary = writeTemporary(fd, target, bytes, -1, &failure);
    bool ok = !temporary.isEmpty();
    if (ok && !sys::renameExclusive(fd, temporary, target, &failure)) {
        ok = false;
        sys::remove(fd, temporary);
    }
    if (error)
        *error = failure;
    return ok;
}

bool Folder::renameNoReplace(const QString &from, const QString &to, int *error) const
{
    int failure = 0;
    const State fromState = state(from);
    if (fromState != State::Regular)
        failure = fromState == State::Missing ? ENOENT : EINVAL;
    else if (sys::renameExclusive(fd, nativeName(from), nativeName(to), &failure))
        return true;
    if (error)
        *error = failure;
    return false;
}

bool Folder::mayRename(const QString &name) const
{
    sys::Status folderStatus;
    sys::Status file;
    int error = 0;
    if (!sys::statusOf(fd, &folderStatus, &error) || sys::stateAt(fd, nativeName(name), &file) != State::Regular)
        return false;
    constexpr int kSticky = 01000;
    const quint64 self = sys::effectiveUser();
    return !(folderStatus.mode & kSticky) || self == 0 || file.owner == self || folderStatus.owner == self;
}

bool Folder::removeRegular(const QString &name) const
{
    if (state(name) != State::Regular)
        return false;
    return sys::remove(fd, nativeName(name));
}

QStringList Folder::regularFiles(const std::function<bool(const QString &)> &accept) const
{
    QStringList found;
    const QList<RegularFile> files = regularFilesWithTimes(accept);
    for (const RegularFile &file : files)
        found.append(file.name);
    return found;
}

QList<Folder::RegularFile> Folder::regularFilesWithTimes(const std::function<bool(const QString &)> &accept) const
{
    QList<RegularFile> found;
    const QList<QByteArray> entries = sys::names(fd);
    for (const QByteArray &entry : entries) {
        const QString name = QFile::decodeName(entry);
        sys::Status st;
        if (accept(name) && sys::stateAt(fd, entry, &st) == State::Regular)
            found.append(RegularFile{name, st.id, st.modifiedSeconds});
    }
    return found;
}

void Folder::removeLeftoversOf(const QString &name) const
{
    const QByteArray target = nativeName(name);
    const QStringList leftovers =
        regularFiles([&](const QString &candidate) { return isTemporaryOf(nativeName(candidate), target); });
    for (const QString &leftover : leftovers)
        sys::remove(fd, nativeName(leftover));
}

State state(const QString &path, FileId *id)
{
    sys::Status st;
    const State s = sys::stateOfPath(nativeName(path), &st);
    if (s == State::Regular && id)
        *id = st.id;
    return s;
}

bool replaceWithNewFile(const QString &path, const QByteArray &bytes, int mode)
{
    const QFileInfo where(path);
    const QByteArray name = nativeName(where.fileName());
    if (name.isEmpty())
        return false;
    int error = 0;
    const sys::Handle folder = sys::openFolder(nativeName(where.path()), &error);
    if (folder == sys::kNone)
        return false;
    const QByteArray temporary = writeTemporary(folder, name, bytes, mode, &error);
    bool ok = !temporary.isEmpty();
    if (ok && !sys::renameReplacing(folder, temporary, name, &error)) {
        sys::remove(folder, temporary);
        ok = false;
    }
    sys::close(folder);
    return ok;
}

bool isRootedFolder(const QString &path)
{
    return !path.isEmpty() && QDir::isAbsolutePath(path) && QDir::cleanPath(path) != QLatin1String("/");
}

} // namespace shared_file
