#include "intf/Registration.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

#include "intf/CaptureIni.h"
#include "log/Log.h"

// The log lines keep the interface object's names: the protocol is its
// part, and the suite's support reads them under those names.

namespace capture_ini {

namespace {

QString errorText(int error)
{
    return qt_error_string(error);
}

// A sticky shared folder lets only capture.ini's owner replace it: a
// rewrite of ours cannot be done there, and a hand-over to us could not be
// renamed back either.
QString refusedCause(int error)
{
    return QStringLiteral("the capture folder lets only capture.ini's owner replace it (") + errorText(error)
        + QLatin1Char(')');
}

QString noLockCause(const Lock &lock)
{
    return QStringLiteral("no lock can be taken in the capture folder (") + errorText(lock.error()) + QLatin1Char(')');
}

// A suite that puts hand-over after hand-over at our trigger's name while
// each capture request is on its way is served this many times in one
// check; the next check serves on.
constexpr int kMostServedInOneCheck = 8;

} // namespace

Registration::Registration(const QString &captureFolder, const QString &instanceId, Timing t)
    : folderPath(captureFolder), id(instanceId), timing(t)
{
}

QString Registration::captureIniPath() const
{
    return folderPath + QLatin1Char('/') + fileName();
}

void Registration::registerInstance(const QString &officeId)
{
    registrationPending = true;
    attemptRegistration(officeId, timing.lockWait);
}

void Registration::check(const QString &officeId, const CaptureRequest &request)
{
    followReplacedFolder();
    if (registrationPending && std::chrono::steady_clock::now() >= nextAttempt)
        attemptRegistration(officeId, std::chrono::milliseconds(0));
    if (folder.isOpen())
        serveTrigger(officeId, request);
}

// Each cause is said once, however many attempts it lasts and whatever
// other causes come between.
void Registration::attemptRegistration(const QString &officeId, std::chrono::milliseconds lockWait)
{
    const Outcome outcome = registerUnderLock(officeId, lockWait);
    registrationPending = outcome.kind == Outcome::Later;
    if (outcome.kind == Outcome::Later && outcome.wroteInFolder) {
        retryDelay = outcome.failedToWrite && retryDelay.count() > 0 ? std::min(retryDelay * 2, timing.retryCap)
                                                                     : timing.retryFirst;
        nextAttempt = std::chrono::steady_clock::now() + retryDelay;
    } else {
        retryDelay = std::chrono::milliseconds(0);
        nextAttempt = {};
    }
    if (outcome.kind == Outcome::Done || registrationCauses.contains(outcome.cause))
        return;
    registrationCauses.append(outcome.cause);
    _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::registerInstance not registered in capture.ini")
                   + (outcome.kind == Outcome::Later ? QStringLiteral(" yet, ") : QStringLiteral(", "))
                   + outcome.cause + QStringLiteral(": ") + captureIniPath());
}

// Appends our record to capture.ini under its lock. Later when it is worth
// trying again: the capture folder is not there yet, the lock was busy, or
// capture.ini is out being handed over (a trigger file stands in its place,
// and a capture.ini made now would keep the hand-over from coming back), or
// it was renamed or changed while we wrote, or could not be written. Anything
// but a regular file at the name is left alone, and so is a file that cannot
// be read, which rewritten would lose the other instances' records, and a
// file our record would grow past what any reader of ours takes in.
Registration::Outcome Registration::registerUnderLock(const QString &officeId, std::chrono::milliseconds lockWait)
{
    if (!folder.isOpen()) {
        int error = 0;
        if (!folder.open(folderPath, &error))
            return {error == ENOENT ? Outcome::Later : Outcome::Never,
                    QStringLiteral("the capture folder cannot be opened (") + errorText(error) + QLatin1Char(')')};
    }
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

    const auto appendRecord = [&](const QByteArray &content) { return withRecord(content, id, officeId); };
    const auto wrote = [](Outcome::Kind kind, const QString &cause, bool failed) {
        return Outcome{kind, cause, true, failed};
    };

    switch (folder.state(fileName())) {
    case shared_file::State::Other:
        return {Outcome::Never, QStringLiteral("something other than a regular file bears its name")};
    case shared_file::State::Missing: {
        const QStringList triggers = folder.regularFiles(isTriggerName);
        if (triggers.isEmpty()) {
            int error = 0;
            if (folder.create(fileName(), appendRecord(QByteArray()), &error)) {
                registered = true;
                return {};
            }
            if (error == EEXIST)
                return wrote(Outcome::Later, QStringLiteral("capture.ini was made by someone else meanwhile"), false);
            return wrote(Outcome::Later, QStringLiteral("capture.ini cannot be made (") + errorText(error) + QLatin1Char(')'),
                         true);
        }
        if (!takeBackAbandonedHandOver(triggers))
            return {Outcome::Later, QStringLiteral("capture.ini is out being handed over"), lock.heldByFile(), false};
        break;
    }
    case shared_file::State::Regular:
        seenTriggers.clear();
        break;
    }

    const shared_file::RewriteResult result = folder.rewrite(fileName(), appendRecord);
    switch (result.status) {
    case shared_file::Rewrite::Done:
        registered = true;
        return {};
    case shared_file::Rewrite::Missing:
        return wrote(Outcome::Later, QStringLiteral("capture.ini was renamed away meanwhile"), false);
    case shared_file::Rewrite::Changed:
        return wrote(Outcome::Later, QStringLiteral("capture.ini was changed meanwhile"), false);
    case shared_file::Rewrite::Failed:
        return wrote(Outcome::Later,
                     QStringLiteral("capture.ini cannot be written (") + errorText(result.error) + QLatin1Char(')'), true);
    case shared_file::Rewrite::Refused:
        return {Outcome::Never, refusedCause(result.error)};
    case shared_file::Rewrite::LeftAlone:
        return {Outcome::Never, QStringLiteral("capture.ini cannot be read whole, or holds more than %1 bytes")
                                    .arg(shared_file::kReadLimit)};
    case shared_file::Rewrite::TooLarge:
        return {Outcome::Never,
                QStringLiteral("the record would grow capture.ini past %1 bytes").arg(shared_file::kReadLimit)};
    }
    return {Outcome::Never, QString()};
}

// A trigger file that has stood in capture.ini's place for longer than any
// live hand-over takes was left by an instance that will not rename it back:
// it is renamed back here, never over a capture.ini that came meanwhile, so
// that every record in it survives. True when capture.ini is back.
bool Registration::takeBackAbandonedHandOver(const QStringList &triggers)
{
    const auto now = std::chrono::steady_clock::now();
    QList<SeenTrigger> seen;
    for (const QString &name : triggers) {
        shared_file::FileId fileId;
        if (folder.state(name, &fileId) != shared_file::State::Regular)
            continue;
        SeenTrigger entry{name, fileId, now};
        for (const SeenTrigger &before : std::as_const(seenTriggers)) {
            if (before.name == name && before.id == fileId)
                entry.since = before.since;
        }
        seen.append(entry);
    }
    seenTriggers = seen;
    for (const SeenTrigger &trigger : std::as_const(seenTriggers)) {
        if (now - trigger.since < timing.triggerAbandon)
            continue;
        if (folder.renameNoReplace(trigger.name, fileName())) {
            _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::registerInstance a hand-over never came back, "
                                                   "capture.ini is taken back from: ")
                           + folderPath + QLatin1Char('/') + trigger.name);
            seenTriggers.clear();
            return true;
        }
    }
    return false;
}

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
    _Log::text(log_level::notice, QStringLiteral("TivraExcelIntf::checkOfficeCaptureIni another capture folder stands at its "
                                           "path, it is the one used from now on: ")
                   + folderPath);
    registered = false;
    registrationPending = true;
    leftoversCleared = false;
    nextAttempt = {};
    retryDelay = std::chrono::milliseconds(0);
    registrationCauses.clear();
    seenTriggers.clear();
    servedTrigger.reset();
}

// Only the trigger served goes back to capture.ini. Should the suite hand
// over to us again while a capture request is on its way (another instance
// took our trigger back in the meantime, as one abandoned, and the suite
// then handed capture.ini to us once more), the trigger at the name is
// another one, which is served in turn before it is renamed back: a
// hand-over is told from the one served by the file and its last rename,
// not by the name. Between the last look and the rename back lie only a
// few system calls.
void Registration::serveTrigger(const QString &officeId, const CaptureRequest &request)
{
    const QString trigger = triggerName(id, officeId);
    std::optional<shared_file::FileVersion> found = folder.version(trigger);
    if (!found) {
        servedTrigger.reset();
        return;
    }
    // A trigger whose rename back failed (a capture.ini exists again) has
    // been served already: later checks only retry the rename, until the
    // file at that name is another one.
    if (!(servedTrigger && *servedTrigger == *found)) {
        for (int served = 0; served < kMostServedInOneCheck && found && !(servedTrigger && *servedTrigger == *found);
             ++served) {
            servedTrigger = found;
            if (request)
                request(officeId);
            found = folder.version(trigger);
        }
        if (!found) {
            servedTrigger.reset();
            return;
        }
        if (!(*servedTrigger == *found))
            return;
    }
    if (folder.renameNoReplace(trigger, fileName()))
        servedTrigger.reset();
}

// A hand-over that came as we closed, after the polling thread stopped:
// capture.ini is still out at our trigger's name. It goes back, without a
// capture request, so that our withdrawal finds it and no later instance
// has to wait for it.
void Registration::handBackOwnTrigger(const QString &officeId)
{
    if (!registered)
        return;
    const QString trigger = triggerName(id, officeId);
    if (folder.state(trigger) != shared_file::State::Regular || folder.renameNoReplace(trigger, fileName()))
        return;
    _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::handBackOwnTrigger capture.ini exists again, the "
                                           "hand-over stays at: ")
                   + folderPath + QLatin1Char('/') + trigger);
}

void Registration::withdraw(const QString &officeId)
{
    handBackOwnTrigger(officeId);
    const Outcome outcome = withdrawRecord(officeId);
    if (outcome.kind == Outcome::Done)
        return;
    // As a host that was killed would, we leave the record rather than
    // lose another instance's.
    _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::withdrawRegistration ") + outcome.cause
                   + QStringLiteral(", this instance's record is left in it: ") + captureIniPath());
}

// Our own polling thread has stopped: a hand-over to us that comes now
// goes back from here, or nobody would bring it back. The lock is not held
// meanwhile: another instance closing at the same time waits for the same
// hand-over, not for us.
bool Registration::waitForHandOverToComeBack(const QString &officeId)
{
    QElapsedTimer waited;
    waited.start();
    bool said = false;
    for (;;) {
        handBackOwnTrigger(officeId);
        if (folder.state(fileName()) != shared_file::State::Missing || folder.regularFiles(isTriggerName).isEmpty())
            break;
        if (!said) {
            _Log::text(log_level::notice, QStringLiteral("TivraExcelIntf::withdrawRegistration capture.ini is out "
                                                         "being handed over, the withdrawal waits for it: ")
                           + captureIniPath());
            said = true;
        }
        if (waited.elapsed() >= timing.lockWait.count())
            return false;
        QThread::msleep(20);
    }
    return folder.state(fileName()) == shared_file::State::Regular;
}

Registration::Outcome Registration::withdrawRecord(const QString &officeId)
{
    if (!registered)
        return {};
    // Changed: someone wrote capture.ini between our read and our write,
    // and has it back; read it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        shared_file::RewriteResult result;
        {
            const Lock lock(folder, timing.lockWait, &lockStaleness);
            if (lock.status() == Lock::Status::Busy)
                return {Outcome::Never, QStringLiteral("capture.ini stays locked")};
            if (!lock.held())
                return {Outcome::Never, noLockCause(lock)};
            result = folder.rewrite(fileName(),
                                    [this](const QByteArray &content) { return withoutRecordsOf(content, id); });
        }
        switch (result.status) {
        case shared_file::Rewrite::Done:
            registered = false;
            return {};
        case shared_file::Rewrite::Changed:
            continue;
        case shared_file::Rewrite::Missing:
            // Out at another instance's trigger name, it is back within
            // that instance's next check; out at ours, the suite handed
            // over since we looked, and we bring it back.
            if (waitForHandOverToComeBack(officeId))
                continue;
            return {Outcome::Never, QStringLiteral("capture.ini is missing")};
        case shared_file::Rewrite::Failed:
            return {Outcome::Never,
                    QStringLiteral("capture.ini cannot be written (") + errorText(result.error) + QLatin1Char(')')};
        case shared_file::Rewrite::Refused:
            return {Outcome::Never, refusedCause(result.error)};
        case shared_file::Rewrite::LeftAlone:
        case shared_file::Rewrite::TooLarge:
            return {Outcome::Never, QStringLiteral("capture.ini cannot be read whole")};
        }
    }
    return {Outcome::Never, QStringLiteral("capture.ini kept changing")};
}

} // namespace capture_ini
