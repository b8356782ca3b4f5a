// What makes the polling thread run its checks: its two timers, and a watch
// on the capture folder and the language folder so that a hand-over or a
// language change is taken at once rather than at the next tick. The ticks
// stay, exactly as they were, as the fallback for wherever watching is not
// possible (a folder on a network volume, no watches left, a folder that
// appears only later).
//
// Made on the interface object's thread, moved to the polling thread before
// it starts, and from then on used and deleted there only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>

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
        bool watchFolders = true;
    };

    explicit FolderWatch(Settings settings);
    ~FolderWatch() override;

public Q_SLOTS:
    // In the polling thread, once it runs.
    void start();

Q_SIGNALS:
    void captureCheckDue();
    void languageCheckDue();

private:
    void watchFolders();
    void folderChanged(const QString &folder);
    void followFiles();

    const Settings settings;
    QTimer captureTimer;
    QTimer languageTimer;
    // A change is taken once the folder has been quiet this long, so that a
    // file another program is still writing is not read half-written.
    QTimer captureSettle;
    QTimer languageSettle;
    QFileSystemWatcher *watcher = nullptr;
    // Both folders are watched: the ticks need not look at them.
    bool allWatched = false;
};
