#include "intf/FolderWatch.h"

#include <QDir>
#include <QFileSystemWatcher>

#include "intf/SharedFile.h"

namespace {
constexpr std::chrono::milliseconds kSettle{10};
} // namespace

FolderWatch::FolderWatch(Settings s)
    : settings(std::move(s)), captureTimer(this), languageTimer(this), captureSettle(this), languageSettle(this)
{
    captureTimer.setInterval(settings.captureInterval);
    languageTimer.setInterval(settings.languageInterval);
    for (QTimer *settle : {&captureSettle, &languageSettle}) {
        settle->setSingleShot(true);
        settle->setInterval(kSettle);
    }
    connect(&captureTimer, &QTimer::timeout, this, [this] {
        // A folder that could not be watched may be watchable now.
        if (settings.watchFolders)
            watchFolders();
        Q_EMIT captureCheckDue();
    });
    connect(&languageTimer, &QTimer::timeout, this, &FolderWatch::languageCheckDue);
    connect(&captureSettle, &QTimer::timeout, this, &FolderWatch::captureCheckDue);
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

void FolderWatch::watchFolders()
{
    if (!watcher || allWatched)
        return;
    const QStringList watched = watcher->directories();
    allWatched = true;
    for (const QString &folder : {settings.captureFolder, settings.languageFolder}) {
        if (folder.isEmpty() || watched.contains(folder))
            continue;
        if (!QDir(folder).exists() || !watcher->addPath(folder))
            allWatched = false;
    }
}

void FolderWatch::folderChanged(const QString &folder)
{
    // A folder that is gone is no longer watched: a tick looks for it again.
    if (!QDir(folder).exists() || !watcher->directories().contains(folder))
        allWatched = false;
    if (folder == settings.captureFolder)
        captureSettle.start();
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
