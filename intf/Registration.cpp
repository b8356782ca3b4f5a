#include "intf/Registration.h"

#include <QThread>

#include <cerrno>

#include "intf/CaptureIni.h"

namespace capture_ini {

namespace {

QString withError(const QString &text, int error)
{
    return text + QStringLiteral(" (") + qt_error_string(error) + QLatin1Char(')');
}

// The sticky bit of a shared folder lets only capture.ini's owner rename
// it: the suite's rename to our trigger name would work (the suite owns the
// file), ours back would not, and capture.ini with every record would stay
// out for good; nor may we replace it with a rewrite. Whether we find it so
// before trying (Folder::mayRename) or the folder refuses a rewrite
// (Rewrite::Refused), the cause is the same, and said once.
QString ownerOnlyCause()
{
    return QStringLiteral("capture.ini is another user's in a folder that lets only its owner rename it, so a "
                          "hand-over to this instance could not come back");
}

QString noLockCause(const Lock &lock)
{
    return withError(QStringLiteral("no lock can be taken in the capture folder"), lock.error());
}

// Errors that pass by themselves: no descriptors or memory left for the
// moment, a disk full until someone frees it, a volume that did not answer
// in time.
bool isPassing(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EIO:
    case EINTR:
    case EAGAIN:
    case EBUSY:
    case ENOSPC:
    case EDQUOT:
    case ETIMEDOUT:
    case ESTALE:
        return true;
    default:
        return false;
    }
}

// A suite that puts hand-over after hand-over at our trigger's name while
// each capture request is on its way is served this many times in one
// check; the next check serves on.
constexpr int kMostServedInOneCheck = 8;

constexpr std::chrono::milliseconds kWithdrawalPoll{20};

} // namespace

Registration::Registration(const QString &captureFolder, const QString &instanceId, Timing t)
    : folderPath(captureFolder), id(instanceId), timing(t),
      retries(Backoff::Policy{t.retryFirst, 2, t.retryCap}, t.clock)
{
}

QString Registration::captureIniPath() const
{
    return folderPath + QLatin1Char('/') + fileName();
}

void Registration::say(LogSystem::LogLevel level, const char *writer, const QString &text) const
{
    _Log::text(level, QStringLiteral("Registration::") + QLatin1String(writer) + QLatin1Char(' ') + text);
}

void Registration::registerInstance(const QString &officeId)
{
    current = State::Waiting;
    attemptRegistration(officeId, timing.lockWait);
}

// Stranded hand-overs are looked for at ticks alone. A change to the
// folder is as often as not the suite handing capture.ini over: a look
// then finds it out, at a trigger's name, hand-over after hand-over, the
// same file (capture.ini is one file) at the same name, and would take a
// burst of live hand-overs for one that has stood. A tick falls where it
// may.
void Registration::check(const QString &officeId, const CaptureRequest &request, Occasion occasion)
{
    followReplacedFolder();
    if (registrationDue())
        attemptRegistration(officeId, std::chrono::milliseconds(0));
    if (!folder.isOpen())
        return;
    bringBackServed();
    serveTrigger(officeId, request);
    if (occasion == Occasion::Tick)
        lookForStranded();
}

// ---- Registration

// An attempt that wrote in the folder and failed waits out its back-off,
// since the changes it made bring checks at once; a change by someone else
// (a file removed to free a full disk) ends the wait early, but never
// before the first wait has passed. Other attempts change nothing and are
// made at each check.
bool Registration::registrationDue()
{
    if (current != State::Waiting)
        return false;
    if (!retries.shouldRejectRequest())
        return true;
    if (retries.now() - retries.lastFailure() < timing.retryFirst)
        return false;
    const std::optional<shared_file::FileVersion> now = folder.version();
    return now && folderAfterAttempt && !(*now == *folderAfterAttempt);
}

// Each cause is said once, however many attempts it lasts and whatever
// other causes come between.
void Registration::attemptRegistration(const QString &officeId, std::chrono::milliseconds lockWait)
{
    const Outcome outcome = registerUnderLock(officeId, lockWait);
    switch (outcome.kind) {
    case Outcome::Done:
        current = State::Registered;
        retries.reset();
        folderAfterAttempt.reset();
        return;
    case Outcome::Later:
        current = State::Waiting;
        break;
    case Outcome::Never:
        current = State::Refused;
        break;
    }
    if (outcome.backOff) {
        retries.informOfRequest(false);
        folderAfterAttempt = folder.version();
    } else {
        retries.reset();
        folderAfterAttempt.reset();
    }
    if (!registrationCauses.first(outcome.cause))
        return;
    say(log_level::failure, "attemptRegistration",
        QStringLiteral("not registered in capture.ini")
            + (outcome.kind == Outcome::Later ? QStringLiteral(" yet, ") : QStringLiteral(", ")) + outcome.cause
            + QStringLiteral(": ") + captureIniPath());
}

// Appends our record to capture.ini under its lock. Later when it is worth
// trying again: the capture folder is not there yet, the lock was busy, or
// capture.ini is out being handed over (a hand-over stands in its place,
// and a capture.ini made now would keep it from coming back), or it was
// renamed or changed while we wrote, or could not be read or written for a
// passing cause. Never where a hand-over to us could not come back, and
// never over anything but a regular file, a file that cannot be read
// (rewritten, it would lose the other instances' records), or a file our
// record would grow past what any reader of ours takes in.
Registration::Outcome Registration::registerUnderLock(const QString &officeId, std::chrono::milliseconds lockWait)
{
    const Outcome opened = openFolder();
    if (opened.kind != Outcome::Done)
        return opened;
    const Lock lock(folder, lockWait, &lockStaleness);
    if (lock.status() == Lock::Status::Busy)
        return {Outcome::Later, QStringLiteral("another instance holds the lock")};
    if (!lock.held())
        return {Outcome::Later, noLockCause(lock)};
    // What a writer killed mid-way left goes once an instance, as it first
    // registers in the folder, not at every retry: listing the folder marks
    // it read, which the next flush of the file system then has to write as
    // well.
    if (!leftoversCleared) {
        folder.removeLeftoversOf(fileName());
        leftoversCleared = true;
    }
    Outcome outcome = captureIniInPlace();
    if (outcome.kind == Outcome::Done)
        outcome = appendRecord(officeId);
    // The lock file was made and removed: the folder changed.
    if (outcome.kind == Outcome::Later && lock.heldByFile())
        outcome.backOff = true;
    return outcome;
}

Registration::Outcome Registration::openFolder()
{
    if (folder.isOpen())
        return {};
    int error = 0;
    if (folder.open(folderPath, &error))
        return {};
    return {error == ENOENT || isPassing(error) ? Outcome::Later : Outcome::Never,
            withError(QStringLiteral("the capture folder cannot be opened"), error)};
}

// Done when a capture.ini of ours to append to stands at the name, or none
// does and nothing is out being handed over: then it is made with our
// record, and `current` says so.
Registration::Outcome Registration::captureIniInPlace()
{
    switch (folder.state(fileName())) {
    case shared_file::State::Other:
        return {Outcome::Never, QStringLiteral("something other than a regular file bears its name")};
    case shared_file::State::Regular:
        forgetAllBut({});
        break;
    case shared_file::State::Missing:
        if (!takeBackStranded())
            return {Outcome::Later, QStringLiteral("capture.ini is out being handed over")};
        break;
    }
    if (folder.state(fileName()) == shared_file::State::Regular && !folder.mayRename(fileName()))
        return {Outcome::Never, ownerOnlyCause()};
    return {};
}

Registration::Outcome Registration::appendRecord(const QString &officeId)
{
    const auto append = [&](const QByteArray &content) { return withRecord(content, id, officeId); };
    if (folder.state(fileName()) == shared_file::State::Missing) {
        int error = 0;
        if (folder.create(fileName(), append(QByteArray()), &error))
            return {};
        if (error == EEXIST)
            return {Outcome::Later, QStringLiteral("capture.ini was made by someone else meanwhile"), true};
        return {Outcome::Later, withError(QStringLiteral("capture.ini cannot be made"), error), true};
    }
    return causeOf(folder.rewrite(fileName(), append));
}

// What a rewrite's result means for a registration or a withdrawal: done,
// worth another attempt, or not in this folder.
Registration::Outcome Registration::causeOf(const shared_file::RewriteResult &result)
{
    switch (result.status) {
    case shared_file::Rewrite::Done:
        return {};
    case shared_file::Rewrite::Missing:
        return {Outcome::Later, QStringLiteral("capture.ini was renamed away meanwhile"), true};
    case shared_file::Rewrite::Changed:
        return {Outcome::Later, QStringLiteral("capture.ini was changed meanwhile"), true};
    case shared_file::Rewrite::Failed:
        // A full disk, a quota, a size limit: each may be lifted.
        return {Outcome::Later, withError(QStringLiteral("capture.ini cannot be written"), result.error), true};
    case shared_file::Rewrite::Unreadable:
        // Nothing was written: tried again at each check, which comes
        // within a tick of the cause going away.
        return {isPassing(result.error) ? Outcome::Later : Outcome::Never,
                withError(QStringLiteral("capture.ini cannot be read"), result.error)};
    case shared_file::Rewrite::Refused:
        return {Outcome::Never, ownerOnlyCause()};
    case shared_file::Rewrite::LeftAlone:
        return {Outcome::Never,
                QStringLiteral("capture.ini holds more than %1 bytes, or is no regular file").arg(shared_file::kReadLimit)};
    case shared_file::Rewrite::TooLarge:
        return {Outcome::Never,
                QStringLiteral("the record would grow capture.ini past %1 bytes").arg(shared_file::kReadLimit)};
    }
    return {Outcome::Never, QString()};
}

// ---- The hand-over

// The suite may remove the capture folder and make it again while we run:
// the folder we hold then sees no trigger any more, and our record went
// with it. The new one is held (never through a link put at the path), and
// our record goes into it. A folder that was moved away keeps the record
// it had.
void Registration::followReplacedFolder()
{
    if (!folder.reopenIfReplaced())
        return;
    ++followed;
    say(log_level::notice, "followReplacedFolder",
        QStringLiteral("another capture folder stands at its path, it is the one used from now on: ") + folderPath);
    current = State::Waiting;
    leftoversCleared = false;
    retries.reset();
    folderAfterAttempt.reset();
    registrationCauses.clear();
    handOverCauses.clear();
    seen.clear();
    served.clear();
    missingSince.reset();
    lastLook.reset();
}

// The hand-over is taken off the trigger's name before the suite is asked
// for the capture, and goes back to capture.ini from its serving name: so
// whatever stands at the trigger's name is a hand-over made since, even
// where a rename leaves a file's change time as it was and the volume
// makes inodes from names. Should the suite hand over to us again while a
// capture request is on its way (another instance took the serving name
// back as abandoned, and the suite then handed capture.ini to us once
// more), that hand-over is served in turn.
void Registration::serveTrigger(const QString &officeId, const CaptureRequest &request)
{
    const QString trigger = triggerName(id, officeId);
    for (int round = 0; round < kMostServedInOneCheck; ++round) {
        const QString serving = servingName(id, officeId, servedCount + 1);
        int error = 0;
        if (!folder.renameNoReplace(trigger, serving, &error)) {
            // Missing, or something other than a regular file: no hand-over.
            if (error != ENOENT && error != EINVAL
                && handOverCauses.first(withError(QStringLiteral("cannot be taken off its name"), error)))
                say(log_level::failure, "serveTrigger",
                    withError(QStringLiteral("a hand-over cannot be taken off its name, it is not served"), error)
                        + QStringLiteral(": ") + folderPath + QLatin1Char('/') + trigger);
            return;
        }
        ++servedCount;
        served.append(serving);
        if (request)
            request(officeId);
        bringBackServed();
    }
}

// Whatever we took off the trigger's name goes back to capture.ini, never
// over a capture.ini that stands again; one that cannot go back yet is
// tried again at every check.
void Registration::bringBackServed()
{
    for (const QString &serving : QStringList(served)) {
        if (bringBack(serving, "bringBackServed"))
            served.removeOne(serving);
    }
}

// True when the name is done with: back at capture.ini, or gone (another
// instance took it back as abandoned).
bool Registration::bringBack(const QString &name, const char *writer)
{
    int error = 0;
    if (folder.renameNoReplace(name, fileName(), &error)) {
        handOverCauses.clear();
        return true;
    }
    if (error == ENOENT || error == EINVAL)
        return true;
    if (handOverCauses.first(withError(QStringLiteral("cannot go back"), error)))
        say(log_level::failure, writer,
            withError(QStringLiteral("the hand-over cannot go back to capture.ini"), error)
                + QStringLiteral(", it waits at: ") + folderPath + QLatin1Char('/') + name);
    return false;
}

// A hand-over that came as we closed, after the polling thread stopped:
// capture.ini is still out at our trigger's name. It goes back, without a
// capture request, so that our withdrawal finds it and no later instance
// has to wait for it.
void Registration::handBackOwnTrigger(const QString &officeId)
{
    bringBackServed();
    if (current == State::Registered)
        bringBack(triggerName(id, officeId), "handBackOwnTrigger");
}

// A running instance's share: capture.ini found missing at two looks
// strandedLook apart is looked for at others' names. Not at once: while a
// live hand-over is out, every instance in the folder sees capture.ini
// gone, and their looks would compete with the instance serving it. One
// look a strandedLook at most, however many changes the folder brings.
void Registration::lookForStranded()
{
    const auto now = retries.now();
    if (lastLook && now - *lastLook < timing.strandedLook)
        return;
    lastLook = now;
    // capture.ini in its place says that every hand-over came back: what
    // stands at a trigger's name later is another hand-over, even where it
    // is the same file at the same name (capture.ini is one file, handed
    // over and back again and again) and the looks between missed its
    // return.
    if (folder.state(fileName()) != shared_file::State::Missing) {
        missingSince.reset();
        seen.clear();
    } else if (!missingSince)
        missingSince = now;
    else if (takeBackStranded())
        missingSince.reset();
}

// capture.ini is missing. Out at another instance's name, it comes back
// from here when no instance will bring it back: at once where the suite
// made the name from a record that names no instance (text a crash left
// before an id), or where the trigger's instance has no record in it any
// more (it closed as the suite handed over); after the abandon time
// anywhere, a serving name of an instance that died among them. Never over
// a capture.ini that came meanwhile, so every record in it survives. A file
// that only looks like a hand-over is none. True when nothing is out or
// capture.ini is back; false while a hand-over is out.
bool Registration::takeBackStranded()
{
    const auto isCandidate = [this](const QString &name) {
        if (name.startsWith(id) || name.startsWith(QLatin1Char('.') + id))
            return false;
        return isServingName(name) || !recordBehindName(name).isEmpty();
    };
    const QList<shared_file::Folder::RegularFile> files = folder.regularFilesWithTimes(isCandidate);
    QStringList looked;
    bool out = false;
    for (const shared_file::Folder::RegularFile &file : files) {
        bool takeNow = false;
        if (isServingName(file.name)) {
            takeNow = hasStoodFor(file.name, file.id, timing.triggerAbandon);
        } else {
            // Any other name is a hand-over only where its content holds
            // the record the suite made the name from.
            const std::optional<QByteArray> content = folder.read(file.name);
            const bool trigger = isTriggerName(file.name);
            if (!trigger && !(content && holdsRecord(*content, recordBehindName(file.name))))
                continue;
            const bool stood = hasStoodFor(file.name, file.id, timing.triggerAbandon);
            const bool closed = trigger && content && !namesInstance(*content, file.name.left(38));
            takeNow = stood || closed || isTornTriggerName(file.name);
        }
        looked.append(file.name);
        out = true;
        if (takeNow && folder.renameNoReplace(file.name, fileName())) {
            say(log_level::failure, "takeBackStranded",
                QStringLiteral("a hand-over never came back, capture.ini is taken back from: ") + folderPath
                    + QLatin1Char('/') + file.name);
            forgetAllBut({});
            return true;
        }
    }
    forgetAllBut(looked);
    return !out;
}

bool Registration::hasStoodFor(const QString &name, const shared_file::FileId &file,
                               std::chrono::milliseconds abandon)
{
    return seen[name].look(file, retries.now()) >= abandon;
}

void Registration::forgetAllBut(const QStringList &looked)
{
    seen.removeIf([&](const auto &entry) { return !looked.contains(entry.key()); });
}

// ---- The withdrawal

void Registration::withdraw(const QString &officeId)
{
    const Deadline deadline = std::chrono::steady_clock::now() + timing.lockWait;
    handBackOwnTrigger(officeId);
    const Outcome outcome = withdrawRecord(officeId, deadline);
    if (outcome.kind == Outcome::Done)
        return;
    current = State::Withdrawn;
    // As a host that was killed would, we leave the record rather than
    // lose another instance's.
    say(log_level::failure, "withdraw",
        outcome.cause + QStringLiteral(", this instance's record is left in it: ") + captureIniPath());
}

// Our own polling thread has stopped: a hand-over to us that comes now
// goes back from here, or nobody would bring it back. The lock is not held
// meanwhile: another instance closing at the same time waits for the same
// hand-over, not for us.
bool Registration::waitForHandOverToComeBack(const QString &officeId, Deadline deadline)
{
    bool said = false;
    for (;;) {
        handBackOwnTrigger(officeId);
        if (folder.state(fileName()) != shared_file::State::Missing || takeBackStranded())
            break;
        if (!said) {
            say(log_level::notice, "waitForHandOverToComeBack",
                QStringLiteral("capture.ini is out being handed over, the withdrawal waits for it: ")
                    + captureIniPath());
            said = true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QThread::msleep(kWithdrawalPoll.count());
    }
    return folder.state(fileName()) == shared_file::State::Regular;
}

// Everything within one deadline: the lock, a hand-over out meanwhile, a
// rewrite that met another writer's and is made again.
Registration::Outcome Registration::withdrawRecord(const QString &officeId, Deadline deadline)
{
    if (current != State::Registered)
        return {};
    QString lastCause = QStringLiteral("capture.ini stays locked");
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {Outcome::Never, lastCause};
        shared_file::RewriteResult result;
        {
            const Lock lock(folder, left, &lockStaleness);
            if (lock.status() == Lock::Status::Busy)
                return {Outcome::Never, QStringLiteral("capture.ini stays locked")};
            if (!lock.held())
                return {Outcome::Never, noLockCause(lock)};
            if (folder.state(fileName()) == shared_file::State::Regular && !folder.mayRename(fileName()))
                return {Outcome::Never, ownerOnlyCause()};
            result = folder.rewrite(fileName(),
                                    [this](const QByteArray &content) { return withoutRecordsOf(content, id); });
        }
        if (result.status == shared_file::Rewrite::Done) {
            current = State::Withdrawn;
            return {};
        }
        if (result.status == shared_file::Rewrite::Missing) {
            // Out at another instance's name, it is back within that
            // instance's next check; out at ours, the suite handed over
            // since we looked, and we bring it back.
            if (waitForHandOverToComeBack(officeId, deadline))
                continue;
            return {Outcome::Never, QStringLiteral("capture.ini is missing")};
        }
        const Outcome outcome = causeOf(result);
        if (outcome.kind == Outcome::Never)
            return outcome;
        lastCause = outcome.cause;
        QThread::msleep(kWithdrawalPoll.count());
    }
}

} // namespace capture_ini
