// One instance's part in the screen-capture hand-over through capture.ini:
// its record in the file, the suite's hand-over to it (capture.ini renamed
// to the instance's trigger name), and its withdrawal.
//
// Made when the interface object sets the hand-over up, in the host's
// thread; from then on used by the polling thread's checks alone, and by
// the host's thread again at the close, once that thread has ended.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include "base/FolderLock.h"
#include "base/SharedFile.h"

namespace capture_ini {

class Registration
{
public:
    struct Timing
    {
        // How long a rewrite of capture.ini waits for its lock at the
        // set-up and at the close; the checks do not wait.
        std::chrono::milliseconds lockWait{2000};
        // How long another instance's trigger file may stand in
        // capture.ini's place before a registration that waits for it takes
        // it back. A live hand-over ends at its owner's next capture check,
        // within a tick of the fallback timer plus the data manager's call;
        // a trigger left by a host that was killed, or by one that closed as
        // the suite handed over, would otherwise keep every later instance
        // from registering.
        std::chrono::milliseconds triggerAbandon{10000};
        // A registration that failed after writing in the capture folder
        // (a full disk, a file that changed under it) is tried again no
        // sooner than this, then after twice as long each time, up to the
        // cap: its own temporary files change the folder, and the checks
        // those changes bring must not try again at once.
        std::chrono::milliseconds retryFirst{1000};
        std::chrono::milliseconds retryCap{60000};
    };

    // Serving a hand-over: asks the suite for the capture for the office id.
    using CaptureRequest = std::function<void(const QString &officeId)>;

    // Nothing is touched until register() or a check.
    Registration(const QString &captureFolder, const QString &instanceId, Timing timing);

    QString instanceId() const { return id; }
    QString captureIniPath() const;
    bool isRegistered() const { return registered; }
    // Whether the capture folder is there and held.
    bool holdsFolder() const { return folder.isOpen(); }
    // How many times a check found another capture folder at its path and
    // held that one from then on.
    int foldersFollowed() const { return followed; }

    // The first attempt, at the set-up: our record appended to capture.ini
    // under its lock, waiting for the lock up to lockWait. What keeps it
    // from happening is logged, and the checks try again.
    void registerInstance(const QString &officeId);

    // One capture check, at a tick or a change to the folder: the folder
    // opened again should another now stand at its path, a registration
    // still to make tried when it is due, and a hand-over to us served and
    // renamed back to capture.ini.
    void check(const QString &officeId, const CaptureRequest &request);

    // At the close: a hand-over to us that came meanwhile goes back without
    // a capture, and our record leaves capture.ini.
    void withdraw(const QString &officeId);

private:
    struct Outcome
    {
        enum Kind { Done, Later, Never } kind = Done;
        QString cause;
        // Whether the attempt made and removed files in the folder (a
        // temporary file, the lock file): such an attempt is tried again
        // only when its back-off is over.
        bool wroteInFolder = false;
        // Whether it failed to write, and its back-off grows.
        bool failedToWrite = false;
    };

    void attemptRegistration(const QString &officeId, std::chrono::milliseconds lockWait);
    Outcome registerUnderLock(const QString &officeId, std::chrono::milliseconds lockWait);
    bool takeBackAbandonedHandOver(const QStringList &triggers);
    void followReplacedFolder();
    void serveTrigger(const QString &officeId, const CaptureRequest &request);
    void handBackOwnTrigger(const QString &officeId);
    Outcome withdrawRecord(const QString &officeId);
    bool waitForHandOverToComeBack(const QString &officeId);

    const QString folderPath;
    const QString id;
    const Timing timing;
    shared_file::Folder folder;
    // What our tries at the lock saw of lock files in their way.
    shared_file::FolderLock::Staleness lockStaleness;

    bool registered = false;
    bool registrationPending = false;
    int followed = 0;
    // What a writer killed in the middle of a rewrite left in the folder
    // held has been removed.
    bool leftoversCleared = false;
    // No attempt before this; the back-off that put it there.
    std::chrono::steady_clock::time_point nextAttempt;
    std::chrono::milliseconds retryDelay{0};
    // The causes logged for a registration that did not happen, so that
    // retries say each once.
    QStringList registrationCauses;

    // Other instances' trigger files seen standing in capture.ini's place
    // while we wait to register, since when.
    struct SeenTrigger
    {
        QString name;
        shared_file::FileId id;
        std::chrono::steady_clock::time_point since;
    };
    QList<SeenTrigger> seenTriggers;

    // Our trigger as we served it, while its rename back to capture.ini
    // has not succeeded.
    std::optional<shared_file::FileVersion> servedTrigger;
};

} // namespace capture_ini
