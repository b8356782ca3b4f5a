#include "base/SharedFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>

#include "base/SharedFile_p.h"

namespace shared_file {

namespace {

QByteArray nativeName(const QString &path)
{
    return QFile::encodeName(path);
}

// The whole content of the open file, or nothing when it holds more than
// the limit or cannot be read. The size may change while we read: read to
// the end, but never more than the limit allows.
std::optional<QByteArray> readAll(sys::Handle file, qint64 limit)
{
    sys::Status st;
    int error = 0;
    if (!sys::statusOf(file, &st, &error) || st.size > limit)
        return std::nullopt;
    QByteArray bytes;
    bytes.resize(qsizetype(st.size) + 1);
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit)
                return std::nullopt;
            bytes.resize(qsizetype(qMin<qint64>(limit + 1, got * 2 + 1)));
        }
        const qint64 n = sys::readAt(file, got, bytes.data() + got, bytes.size() - got);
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

// Whether the open file still holds exactly these bytes.
bool holdsStill(sys::Handle file, const QByteArray &content, qint64 limit)
{
    const std::optional<QByteArray> now = readAll(file, limit);
    return now && *now == content;
}

qsizetype commonPrefix(const QByteArray &a, const QByteArray &b)
{
    const qsizetype n = qMin(a.size(), b.size());
    qsizetype i = 0;
    while (i < n && a.at(i) == b.at(i))
        ++i;
    return i;
}

// Someone else's file in a sticky folder, which we may write but not
// replace. What a crash or a reader in the middle finds is in SharedFile.h.
RewriteResult rewriteInPlace(sys::Handle folder, const QByteArray &target, sys::Handle readHandle,
                             const sys::Status &before, const QByteArray &content, const QByteArray &changed,
                             qint64 limit, int refusal)
{
    int error = 0;
    const sys::Handle out = sys::openRegularForWriting(folder, target, &error);
    if (out == sys::kNone)
        return {error == ENOENT ? Rewrite::Missing : Rewrite::Failed, error == ENOENT ? 0 : refusal};
    struct Closer
    {
        sys::Handle file;
        ~Closer() { sys::close(file); }
    } closer{out};
    sys::Status now;
    if (!sys::statusOf(out, &now, &error))
        return {Rewrite::Failed, error};
    if (!(now.id == before.id) || !holdsStill(readHandle, content, limit))
        return {Rewrite::Changed, 0};

    // Only the bytes that differ are written: a record appended leaves the
    // records before it untouched, even should the write stop half-way.
    const qsizetype same = commonPrefix(content, changed);
    const bool written = sys::writeAt(out, same, changed.constData() + same, changed.size() - same, &error)
        && (changed.size() >= content.size() || sys::truncate(out, changed.size(), &error))
        && sys::sync(out, &error);
    if (!written) {
        // The old bytes back, as far as the disk takes them.
        int ignored = 0;
        sys::writeAt(out, same, content.constData() + same, content.size() - same, &ignored);
        sys::truncate(out, content.size(), &ignored);
        sys::sync(out, &ignored);
        return {Rewrite::Failed, error};
    }
    return {Rewrite::Done, 0, true};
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
    : fd(other.fd), heldId(other.heldId), folderPath(std::move(other.folderPath))
{
    other.fd = -1;
}

Folder &Folder::operator=(Folder &&other) noexcept
{
    if (this != &other) {
        sys::close(fd);
        fd = other.fd;
        heldId = other.heldId;
        folderPath = std::move(other.folderPath);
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
    folderPath = path;
    return true;
}

// One look at the path a check; the folder held is not asked anything: a
// folder removed and made again, or moved and made again, is another
// folder at the path either way.
bool Folder::reopenIfReplaced()
{
    if (fd < 0)
        return false;
    const QByteArray path = nativeName(folderPath);
    sys::Status now;
    if (!sys::folderAt(path, &now) || now.id == heldId)
        return false;
    int error = 0;
    const sys::Handle opened = sys::openFolderNoFollow(path, &error);
    if (opened == sys::kNone)
        return false;
    sys::Status st;
    if (!sys::statusOf(opened, &st, &error) || !(st.id == now.id)) {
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

RewriteResult Folder::rewrite(const QString &name, const std::function<QByteArray(const QByteArray &)> &change,
                              qint64 limit) const
{
    const QByteArray target = nativeName(name);
    bool missing = false;
    const sys::Handle file = sys::openRegular(fd, target, false, &missing);
    if (file == sys::kNone)
        return {missing ? Rewrite::Missing : Rewrite::LeftAlone, 0};
    struct Closer
    {
        sys::Handle file;
        ~Closer() { close(); }
        void close()
        {
            sys::close(file);
            file = sys::kNone;
        }
    } closer{file};

    int error = 0;
    sys::Status before;
    if (!sys::statusOf(file, &before, &error))
        return {Rewrite::Failed, error};
    const std::optional<QByteArray> content = readAll(file, limit);
    if (!content)
        return {Rewrite::LeftAlone, 0};
    const QByteArray changed = change(*content);
    if (changed.size() > limit)
        return {Rewrite::TooLarge, 0};

    const QByteArray temporary = writeTemporary(fd, target, changed, before.mode, &error);
    if (temporary.isEmpty())
        return {Rewrite::Failed, error};
    const auto discard = [&](Rewrite status, int errorNumber = 0) {
        sys::remove(fd, temporary);
        return RewriteResult{status, errorNumber};
    };
    const auto inPlace = [&](int refusal) {
        sys::remove(fd, temporary);
        return rewriteInPlace(fd, target, file, before, *content, changed, limit, refusal);
    };

    switch (sys::exchange(fd, temporary, target, &error)) {
    case sys::Exchange::Done:
        break;
    case sys::Exchange::Missing:
        return discard(Rewrite::Missing);
    case sys::Exchange::Failed:
        if (sys::isRefusedForOwner(error))
            return inPlace(error);
        return discard(Rewrite::Failed, error);
    case sys::Exchange::Unsupported: {
        // A file system that cannot exchange two names: the new file
        // replaces the old one only while the old one is still the one we
        // read. Between that look and the rename, a capture.ini the suite
        // renames away could come back; no better is possible there.
        sys::Status now;
        if (sys::stateAt(fd, target, &now) == State::Missing)
            return discard(Rewrite::Missing);
        if (!(now.id == before.id) || !holdsStill(file, *content, limit))
            return discard(Rewrite::Changed);
        if (!sys::renameReplacing(fd, temporary, target, &error)) {
            if (sys::isRefusedForOwner(error))
                return inPlace(error);
            return discard(Rewrite::Failed, error);
        }
        return {Rewrite::Done, 0};
    }
    }

    // The temporary name now holds what stood at the name. Had someone put
    // another file there, or written into ours, since we read it, our
    // content would undo their change: the two change places again. The
    // bytes are compared, not the size and the time, which a write in place
    // within the clock's grain (a second, on some volumes) leaves as they
    // were.
    sys::Status swapped;
    const bool unchanged = sys::stateAt(fd, temporary, &swapped) == State::Regular && swapped.id == before.id
        && holdsStill(file, *content, limit);
    if (!unchanged) {
        if (sys::exchange(fd, temporary, target, &error) != sys::Exchange::Done)
            return {Rewrite::Failed, error};
        return discard(Rewrite::Changed);
    }
    // Closed first: a file still open when its last name goes is kept on
    // the side until it is closed, which costs the file system a second
    // update of its own.
    closer.close();
    sys::remove(fd, temporary);
    return {Rewrite::Done, 0};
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

std::optional<FileId> folderId(const QString &path)
{
    sys::Status st;
    if (!sys::folderAt(nativeName(path), &st, true))
        return std::nullopt;
    return st.id;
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
