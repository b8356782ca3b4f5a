// One instance's part in the screen-capture hand-over through capture.ini:
// its record in the file, the suite's hand-over to it (capture.ini renamed
// to the instance's trigger name), and its withdrawal.
//
// Made when the interface object sets the hand-over up, in the host's
// thread; from then on used by the polling thread's checks alone, and by
// the host's thread again at the close, once that thread has ended.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include "base/Backoff.h"
#include "base/FolderLock.h"
#include "base/SayOnce.h"
#include "base/SeenUnchanged.h"
#include "base/SharedFile.h"
#include "log/Log.h"

namespace capture_ini {

class Registration
{
public:
    struct Timing
    {
        // How long a rewrite of capture.ini waits for its lock at the
        // set-up, and how long the whole withdrawal may take at the close;
        // the checks do not wait.
        std::chrono::milliseconds lockWait{2000};
        // How long another instance's hand-over may stand in capture.ini's
        // place before any instance of ours takes it back. A live hand-over
        // ends at its owner's next capture check, within a tick of the
        // fallback timer plus the data manager's call; one left by a host
        // that was killed would otherwise keep capture.ini from every
        // instance for good.
        std::chrono::milliseconds triggerAbandon{10000};
        // A registration that failed after writing in the capture folder
        // (a full disk, a file that changed under it) is tried again no
        // sooner than this, then after twice as long each time, up to the
        // cap: its own temporary files change the folder, and the checks
        // those changes bring must not try again at once. A change to the
        // folder by someone else (a file removed to free the disk) brings
        // the next attempt as soon as retryFirst has passed.
        std::chrono::milliseconds retryFirst{1000};
        std::chrono::milliseconds retryCap{60000};
        // How far apart a running instance's ticks look whether
        // capture.ini is there, and how long it must have been missing
        // before they look for it at other instances' names: a live
        // hand-over is back long before, and every instance in the folder
        // sees it go.
        std::chrono::milliseconds strandedLook{1000};
        // The clock of the retries, of that look and of how long a
        // hand-over has stood; the steady clock unless a test plays it.
        Backoff::Clock clock;
    };

    // Serving a hand-over: asks the suite for the capture for the office id.
    using CaptureRequest = std::function<void(const QString &officeId)>;

    enum class State {
        Unregistered, // nothing tried yet
        Waiting,      // not registered yet, tried again at the checks
        Registered,   // our record is in capture.ini
        Refused,      // never in this folder (said why); a folder made anew is tried again
        Withdrawn,    // our record is out of capture.ini, or stays for good (said why)
    };

    // Nothing is touched until register() or a check.
    Registration(const QString &captureFolder, const QString &instanceId, Timing timing);

    QString instanceId() const { return id; }
    QString captureIniPath() const;
    State state() const { return current; }
    bool isRegistered() const { return current == State::Registered; }
    // Whether the capture folder is there and held.
    bool holdsFolder() const { return folder.isOpen(); }
    // How many times a check found another capture folder at its path and
    // held that one from then on.
    int foldersFollowed() const { return followed; }

    // The first attempt, at the set-up: our record appended to capture.ini
    // under its lock, waiting for the lock up to lockWait. What keeps it
    // from happening is logged, and the checks try again.
    void registerInstance(const QString &officeId);

    // What brought a check.
    enum class Occasion {
        Tick,          // the polling thread's timer, or a first check
        FolderChanged, // a change to the capture folder
    };

    // One capture check: the folder opened again should another now stand
    // at its path, a registration still to make tried when it is due, a
    // hand-over to us served and renamed back to capture.ini, and, at a
    // tick, one stranded at another instance's name taken back.
    void check(const QString &officeId, const CaptureRequest &request, Occasion occasion = Occasion::Tick);

    // At the close: a hand-over to us that came meanwhile goes back without
    // a capture, and our record leaves capture.ini; all of it within
    // lockWait.
    void withdraw(const QString &officeId);

private:
    struct Outcome
    {
        enum Kind { Done, Later, Never } kind = Done;
        QString cause;
        // Whether the attempt wrote in the folder and failed (a temporary
        // file, the lock file): it is tried again only once its back-off
        // is over, or the folder changed by someone else's hand.
        bool backOff = false;
    };
    using Deadline = std::chrono::steady_clock::time_point;

    // Registration, in its steps.
    void attemptRegistration(const QString &officeId, std::chrono::milliseconds lockWait);
    bool registrationDue();
    Outcome registerUnderLock(const QString &officeId, std::chrono::milliseconds lockWait);
    Outcome openFolder();
    Outcome captureIniInPlace();
    Outcome appendRecord(const QString &officeId);
    static Outcome causeOf(const shared_file::RewriteResult &result);

    // The hand-over.
    void followReplacedFolder();
    void serveTrigger(const QString &officeId, const CaptureRequest &request);
    void bringBackServed();
    bool bringBack(const QString &name, const char *writer);
    void handBackOwnTrigger(const QString &officeId);
    bool takeBackStranded();
    void lookForStranded();

    // The withdrawal.
    Outcome withdrawRecord(const QString &officeId, Deadline deadline);
    bool waitForHandOverToComeBack(const QString &officeId, Deadline deadline);

    // Whether the file at the name has stood there, the same file, for
    // `abandon` by our own clock, since the first look that saw it
    // (SeenUnchanged) after capture.ini was last seen in its place;
    // forgetAllBut forgets every name not in `looked`.
    bool hasStoodFor(const QString &name, const shared_file::FileId &file, std::chrono::milliseconds abandon);
    void forgetAllBut(const QStringList &looked);

    void say(LogSystem::LogLevel level, const char *writer, const QString &text) const;

    const QString folderPath;
    const QString id;
    const Timing timing;
    shared_file::Folder folder;
    // What our tries at the lock saw of lock files in their way.
    shared_file::FolderLock::Staleness lockStaleness;

    State current = State::Unregistered;
    int followed = 0;
    // What a writer killed in the middle of a rewrite left in the folder
    // held has been removed.
    bool leftoversCleared = false;
    // Failed attempts that wrote in the folder, and the folder as our last
    // one left it: another version means someone else changed it.
    Backoff retries;
    std::optional<shared_file::FileVersion> folderAfterAttempt;
    // Each cause of a registration that did not happen, of a hand-over that
    // cannot come back, said once.
    SayOnce registrationCauses;
    SayOnce handOverCauses;

    // Others' hand-overs seen standing in capture.ini's place, by name: the
    // same rule as a lock file's (FolderLock), a file seen unchanged for
    // long enough on our own clock is taken for left behind.
    QHash<QString, shared_file::SeenUnchanged<shared_file::FileId>> seen;

    // Hand-overs to us taken off the trigger's name (their serving names)
    // whose rename back to capture.ini has not succeeded yet, and the count
    // that makes the next serving name.
    QStringList served;
    quint64 servedCount = 0;

    // The last look for capture.ini by the checks, and since when they
    // have found it missing.
    std::optional<std::chrono::steady_clock::time_point> lastLook;
    std::optional<std::chrono::steady_clock::time_point> missingSince;
};

} // namespace capture_ini
