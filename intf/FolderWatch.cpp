#include "intf/FolderWatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>

#include "base/Backoff.h"
#include "base/SharedFile.h"

#include <algorithm>

FolderWatch::FolderWatch(Settings s)
    : settings(std::move(s)), captureTimer(this), languageTimer(this), captureWatchedAgain(this), languageSettle(this),
      retryTimer(this)
{
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &FolderWatch::watchFolders);
    captureTimer.setInterval(settings.captureInterval);
    languageTimer.setInterval(settings.languageInterval);
    captureWatchedAgain.setSingleShot(true);
    captureWatchedAgain.setInterval(0);
    languageSettle.setSingleShot(true);
    languageSettle.setInterval(settings.languageSettle);
    connect(&captureTimer, &QTimer::timeout, this, [this] { Q_EMIT captureCheckDue(false); });
    connect(&languageTimer, &QTimer::timeout, this, &FolderWatch::languageCheckDue);
    connect(&captureWatchedAgain, &QTimer::timeout, this, [this] { Q_EMIT captureCheckDue(false); });
    connect(&languageSettle, &QTimer::timeout, this, &FolderWatch::languageCheckDue);
}

FolderWatch::~FolderWatch() = default;

void FolderWatch::start()
{
    captureTimer.start();
    languageTimer.start();
    if (!settings.watchFolders)
        return;
    watcher = new QFileSystemWatcher(this);
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, &FolderWatch::folderChanged);
    connect(watcher, &QFileSystemWatcher::fileChanged, this, [this] { languageSettle.start(); });
    watchFolders();
    followFiles();
}

std::chrono::milliseconds FolderWatch::nextRetry(std::chrono::milliseconds previous, const Settings &settings)
{
    return Backoff::next(previous, Backoff::Policy{settings.retryFirst, 2, settings.retryCap});
}

void FolderWatch::watchFolders()
{
    if (!watcher || allWatched)
        return;
    const QStringList watched = watcher->directories();
    allWatched = true;
    for (const QString &folder : {settings.captureFolder, settings.languageFolder}) {
        if (folder.isEmpty() || watched.contains(folder))
            continue;
        // Qt warns about a folder it cannot watch, unless it is missing:
        // one that cannot be read is not even tried.
        const QFileInfo info(folder);
        const shared_file::FolderPath path = reached.contains(folder) ? reached.value(folder)
                                                                      : shared_file::FolderPath::reach(folder);
        const std::optional<shared_file::FileId> id = path.folderNow();
        const bool added = id && info.isReadable()
            && (settings.addWatch ? settings.addWatch(*watcher, folder) : watcher->addPath(folder));
        if (!added) {
            allWatched = false;
            continue;
        }
        reached.insert(folder, path);
        watchedIds.insert(folder, *id);
        // A capture folder watched again (made again, or readable at last)
        // may already hold what no change will announce.
        if (folder == settings.captureFolder) {
            if (captureWatchedBefore && !captureWatchedAgain.isActive())
                captureWatchedAgain.start();
            captureWatchedBefore = true;
        }
    }
    if (allWatched) {
        retryDelay = std::chrono::milliseconds(0);
        retryTimer.stop();
    } else {
        retryLater();
    }
}

void FolderWatch::retryLater()
{
    if (retryTimer.isActive())
        return;
    retryDelay = nextRetry(retryDelay, settings);
    retryTimer.start(retryDelay);
}

QStringList FolderWatch::watchedFolders() const
{
    return watcher ? watcher->directories() : QStringList();
}

// A folder that is gone, or another at its path (reached the way the first
// one was, as the hand-over's folder is: a link put where a folder stood
// is none), is watched anew: at once where there is one, else soon, then
// less and less often. A folder
// removed while someone holds it open (the hand-over holds the capture
// folder) keeps its watch, which hears nothing more: only its path tells,
// looked at when the folder above it changes (the language folder is the
// capture folder's parent) and when the capture check, which looks at the
// capture folder's path at every tick, finds another folder there.
void FolderWatch::watchAnewWhereReplaced()
{
    if (!watcher)
        return;
    bool lost = false;
    for (const QString &folder : {settings.captureFolder, settings.languageFolder}) {
        if (folder.isEmpty() || !watchedIds.contains(folder))
            continue;
        const std::optional<shared_file::FileId> now = reached.value(folder).folderNow();
        const bool listed = watcher->directories().contains(folder);
        if (now && listed && watchedIds.value(folder) == *now)
            continue;
        if (listed)
            watcher->removePath(folder);
        watchedIds.remove(folder);
        lost = true;
    }
    if (!lost)
        return;
    allWatched = false;
    retryDelay = std::chrono::milliseconds(0);
    retryTimer.stop();
    watchFolders();
}

// The suite hands capture.ini over by a rename, which is whole the moment
// it is seen: the capture check runs at once, in this event, with no look
// at either folder's path (the check looks at the capture folder's path
// itself). A folder the system says is gone has lost its watch, and a
// change to the language folder, the capture folder's parent, is where a
// capture folder made again shows: only then are the paths looked at. A
// language file may be written in place by another program: its change is
// taken once the folder has been quiet a while (Settings), so that it is
// not read half-written.
void FolderWatch::folderChanged(const QString &folder)
{
    if (folder == settings.captureFolder)
        Q_EMIT captureCheckDue(true);
    if (folder == settings.languageFolder || !watcher->directories().contains(folder))
        watchAnewWhereReplaced();
    if (folder == settings.languageFolder) {
        followFiles();
        languageSettle.start();
    }
}

void FolderWatch::followFiles()
{
    const QStringList followed = watcher->files();
    for (const QString &file : settings.languageFilesToFollow) {
        if (!followed.contains(file) && shared_file::state(file) == shared_file::State::Regular)
            watcher->addPath(file);
    }
}
