// What makes the polling thread run its checks: its two timers, and a watch
// on the capture folder and the language folder so that a hand-over or a
// language change is taken at once rather than at the next tick. The ticks
// stay as the fallback for wherever watching is not possible (a folder on a
// network volume, no watches left, no permission, a folder that appears only
// later); the capture check, at each tick, looks whether the capture folder
// was replaced, which its watch does not tell, and has it watched anew. Watching is tried again at a slow back-off,
// and only on folders that can be read, so that nothing is printed on the
// host's standard error for a folder that stays unwatchable.
//
// Made on the interface object's thread, moved to the polling thread before
// it starts, and from then on used and deleted there only.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

#include "base/SharedFile.h"

class QFileSystemWatcher;

class FolderWatch : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QString captureFolder;
        QString languageFolder;
        // Files of the language folder another program writes in place: a
        // change to the folder shows only their creation, so their writes
        // are followed too, and the check waits until they are quiet.
        QStringList languageFilesToFollow;
        std::chrono::milliseconds captureInterval;
        std::chrono::milliseconds languageInterval;
        // How long the language folder must be quiet before a change there
        // is checked: a writer may write a change file in place in more
        // than one piece.
        std::chrono::milliseconds languageSettle{10};
        bool watchFolders = true;
        // A folder that cannot be watched is tried again after the first
        // wait, then after twice as long each time, up to the cap: never at
        // every tick, since a failing watch may print a warning each time.
        std::chrono::milliseconds retryFirst{1000};
        std::chrono::milliseconds retryCap{60000};
        // How a folder is put under watch; tests play one that fails.
        std::function<bool(QFileSystemWatcher &watcher, const QString &folder)> addWatch;
    };

    // The wait before the next attempt to watch, after one that waited
    // `previous` (none yet: zero) failed.
    static std::chrono::milliseconds nextRetry(std::chrono::milliseconds previous, const Settings &settings);

    explicit FolderWatch(Settings settings);
    ~FolderWatch() override;

    // The folders under watch now.
    QStringList watchedFolders() const;

    // Watches anew a folder that is gone, or another folder at its path.
    // The capture check calls it when it finds another capture folder: the
    // tick looks at the path once, for both.
    void watchAnewWhereReplaced();

public Q_SLOTS:
    // In the polling thread, once it runs.
    void start();

Q_SIGNALS:
    // A check of the capture folder is due: at a tick, or at once for a
    // change to the folder (`folderChanged`).
    void captureCheckDue(bool folderChanged);
    void languageCheckDue();

private:
    void watchFolders();
    void retryLater();
    void folderChanged(const QString &folder);
    void followFiles();

    const Settings settings;
    QTimer captureTimer;
    QTimer languageTimer;
    // A change to the language folder is taken once it has been quiet a
    // while. A capture folder watched again may already hold what no
    // change will announce: it is checked at the loop's next turn, not in
    // the middle of the check that found it.
    QTimer captureWatchedAgain;
    QTimer languageSettle;
    QTimer retryTimer;
    std::chrono::milliseconds retryDelay{0};
    QFileSystemWatcher *watcher = nullptr;
    // Which folder each path named when its watch was set, and the way the
    // path reached it when first watched, kept for every later watch.
    QHash<QString, shared_file::FileId> watchedIds;
    QHash<QString, shared_file::FolderPath> reached;
    // Both folders are watched: no attempt to watch is due.
    bool allWatched = false;
    bool captureWatchedBefore = false;
};
