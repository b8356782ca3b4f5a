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
// - a rewrite is whole: a reader, or whoever comes after a crash or a full
//   disk, finds the old content or the new, never a mix;
// - a file several writers rewrite (capture.ini) is rewritten only under
//   its folder's lock (FolderLock.h).
//
// SharedFile.cpp holds these rules; the system's calls stand behind them in
// SharedFile_posix.cpp (SharedFile_p.h says what each must do), which is all
// a port to another system changes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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

// A file as it stands at a name: which file, and the last change to its
// name or attributes. A file renamed away and back, or written since, is
// another version of the same file.
struct FileVersion
{
    FileId id;
    qint64 changedSeconds = 0;
    qint64 changedNanoseconds = 0;
    bool operator==(const FileVersion &o) const
    {
        return id == o.id && changedSeconds == o.changedSeconds && changedNanoseconds == o.changedNanoseconds;
    }
};

// Records are 45 bytes and a language name a few: far below this.
inline constexpr qint64 kReadLimit = 1024 * 1024;

enum class Rewrite {
    Done,
    Missing,   // nothing bears the name (it may have been renamed away meanwhile)
    LeftAlone, // not a regular file, or more than the read limit holds
    TooLarge,  // the new content would hold more than the read limit
    Changed,   // someone else changed the file while we worked; nothing was changed
    Unreadable, // the regular file at the name could not be opened or read (see error)
    Failed,     // the new content could not be written (see error)
    Refused,    // the folder lets only the file's owner replace it (see error)
};

struct RewriteResult
{
    Rewrite status = Rewrite::Failed;
    int error = 0; // the system's error number, for Unreadable, Failed and Refused
};

// A folder's path, and the way the folder was first reached there: as a
// folder standing at the path itself, or through a link standing there
// (as the suite's own settings may put its folder). "Another folder at the
// path" means one reached the same way: through that same link, or as a
// folder itself; a link put later where a folder stood, or one that points
// elsewhere than the first, redirects nothing.
class FolderPath
{
public:
    FolderPath() = default;
    // The way the path reaches its folder now.
    static FolderPath reach(const QString &path);

    QString path() const { return folderPath; }
    bool throughLink() const { return viaLink; }
    // Which folder the path reaches now that way; nothing when none does.
    // One look at the path, two through a link.
    std::optional<FileId> folderNow() const;

private:
    QString folderPath;
    bool viaLink = false;
    // What the link said: a link put in its place later, even one the
    // file system gives the same inode, says something else.
    QByteArray linkTarget;
};

// A folder held open from the moment it is first opened: the names below
// are looked up in the folder it was then, so a link put in its place later
// redirects nothing. Moves only.
class Folder
{
public:
    Folder() = default;
    ~Folder();
    Folder(Folder &&other) noexcept;
    Folder &operator=(Folder &&other) noexcept;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // Opens the folder at the path (links on the way are followed, as
    // anyone naming it would); false, with the error number, when there is
    // none.
    bool open(const QString &path, int *error = nullptr);
    bool isOpen() const { return fd >= 0; }

    // Holds the folder that the path it was opened by now reaches, the way
    // it reached the one held (FolderPath), when that is another folder
    // than the one held (the one held was removed, or moved away and
    // another made in its place); true when it did.
    bool reopenIfReplaced();
    QString path() const { return reached.path(); }
    int descriptor() const { return fd; }

    // What stands at the name itself (a link is Other, whatever it points
    // to); for a regular file, its identity into `id` when asked.
    State state(const QString &name, FileId *id = nullptr) const;
    // The folder itself as it stands now: a name made, removed or renamed
    // in it makes a new version.
    std::optional<FileVersion> version() const;
    // The regular file at the name as it stands now; nothing for anything
    // else.
    std::optional<FileVersion> version(const QString &name) const;

    // The whole content of the regular file at the name, or nothing when it
    // is anything else, cannot be read or holds more than `limit` bytes.
    std::optional<QByteArray> read(const QString &name, qint64 limit = kReadLimit) const;

    // Replaces the content of the regular file at the name with
    // change(content): the new content is written to a new file beside it,
    // which then changes places with it in one step. A reader sees the old
    // file or the new one; a crash or a full disk leaves the old one. Should
    // the file have been renamed away meanwhile (the suite hands capture.ini
    // over that way), nothing is brought back in its place: Missing. Should
    // it have been changed meanwhile (another file at the name, or other
    // bytes in it than were read), the old file goes back: Changed. A folder
    // that lets only the file's owner replace it (a sticky shared folder,
    // someone else's file) refuses the rewrite: Refused, and nothing
    // changes. Only for a caller that holds the file's lock.
    RewriteResult rewrite(const QString &name, const std::function<QByteArray(const QByteArray &)> &change,
                          qint64 limit = kReadLimit) const;

    // Makes the file with the bytes, whole, only where nothing at all bears
    // the name (not even a dangling link); false, and nothing left behind,
    // otherwise.
    bool create(const QString &name, const QByteArray &bytes, int *error = nullptr) const;

    // Renames `from`, a regular file, to `to` only while nothing bears that
    // name; an existing `to` fails the rename and both stay as they were.
    // On failure, the system's error number in *error when asked (ENOENT or
    // EINVAL when `from` is missing or no regular file).
    bool renameNoReplace(const QString &from, const QString &to, int *error = nullptr) const;

    // Whether we may rename the regular file at the name away and back: a
    // folder with the sticky bit lets only the file's owner, the folder's
    // owner or the superuser rename it. False for anything else at the name.
    bool mayRename(const QString &name) const;

    // Removes the name if it is a regular file.
    bool removeRegular(const QString &name) const;

    // The names of the regular files in the folder for which `accept`
    // answers true: a link at a name is none, whatever it points to.
    QStringList regularFiles(const std::function<bool(const QString &)> &accept) const;
    // A regular file of the folder, with the time of its last change.
    struct RegularFile
    {
        QString name;
        FileId id;
        qint64 modifiedSeconds = 0; // since the epoch
    };
    // The same files, each with its identity and time.
    QList<RegularFile> regularFilesWithTimes(const std::function<bool(const QString &)> &accept) const;

    // Removes what a writer killed between its new file and the change of
    // places left behind. Only for a caller that holds the lock every writer
    // of `name` takes: then no such file is in use.
    void removeLeftoversOf(const QString &name) const;

private:
    int fd = -1;
    FileId heldId;
    FolderPath reached;
};

// What stands at the full path itself, as Folder::state says.
State state(const QString &path, FileId *id = nullptr);

// Writes a new regular file with the bytes and mode under a name of its own
// in the same folder, its data on disk as for every file written here, then
// renames it to `path`, replacing what is there without following it. The
// folder must exist. False when anything fails; then nothing is left behind.
bool replaceWithNewFile(const QString &path, const QByteArray &bytes, int mode);

// A path that says where it is by itself: absolute, and not the root of the
// file system. A relative path would land wherever the host's working
// folder happens to be.
bool isRootedFolder(const QString &path);

} // namespace shared_file
