#include "intf/LanguageExchange.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <cerrno>

#include "intf/LanguageFiles.h"
#include "log/Log.h"

namespace language_files {

namespace {

// A leading byte-order mark is not part of the name, as for any UTF-8 text
// reader; what cannot be read is an empty name.
QString languageIn(const std::optional<QByteArray> &content)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(content.value_or(QByteArray()));
}

// The capture folder's parent, unless that is the root of the file system
// (a capture folder directly below it), which is not ours to write in.
QString parentOf(const QString &captureFolder)
{
    const QString parent = QFileInfo(QDir::cleanPath(captureFolder)).path();
    return shared_file::isRootedFolder(parent) ? parent : QString();
}

} // namespace

LanguageExchange::LanguageExchange(const QString &capture, CurrentLanguage current, Seams s,
                                   std::chrono::milliseconds strandedWait)
    : captureFolder(QDir::cleanPath(capture)), currentLanguage(std::move(current)), seams(std::move(s)),
      privateName(takenBy(QUuid::createUuid().toString(QUuid::WithoutBraces))), strandedAfter(strandedWait)
{
}

QString LanguageExchange::folderPath() const
{
    if (folder.isOpen())
        return folder.path();
    const QString parent = parentOf(captureFolder);
    return parent.isEmpty() ? captureFolder : parent;
}

// The parent is where the suite's other applications look; where it cannot
// be opened (it is the root, it refuses us, or the capture folder is all
// that is granted to us) the capture folder itself serves. Where neither is
// there yet, the checks look again; one that is there and refuses us is
// not looked at again.
void LanguageExchange::setUp()
{
    waiting = false;
    QStringList refusals;
    for (const QString &candidate : {parentOf(captureFolder), captureFolder}) {
        if (candidate.isEmpty()) {
            refusals << QStringLiteral("(it is the root of the file system): /");
            continue;
        }
        int error = 0;
        if (folder.open(candidate, &error))
            break;
        waiting = waiting || error == ENOENT;
        refusals << QStringLiteral("(") + qt_error_string(error) + QStringLiteral("): ") + candidate;
    }
    const QString outcome = folder.isOpen()
        ? QStringLiteral(" are in the capture folder, not in its parent")
        : (waiting ? QStringLiteral(" wait for their folder") : QStringLiteral(" are refused by their folder"));
    waiting = waiting && !folder.isOpen();
    for (const QString &refusal : std::as_const(refusals)) {
        const QString line = QStringLiteral("LanguageExchange::setUp the language files") + outcome
            + QLatin1Char(' ') + refusal;
        if (folderCauses.contains(line))
            continue;
        folderCauses.append(line);
        _Log::text(log_level::failure, line);
    }
    if (!folder.isOpen())
        return;
    makeOwnLanguage();
    lookForStranded();
}

// The language in force when the file is made. Created only where nothing
// at all bears the name: an existing file keeps the language it holds, and
// anything else is left alone.
void LanguageExchange::makeOwnLanguage()
{
    const QString lang = currentLanguage ? currentLanguage() : QString();
    folder.create(ownLanguage(), lang.toUtf8());
}

// A folder removed and made again, or moved away and another made in its
// place, is the one the suite now writes in: lang_ppt.ini is made there.
void LanguageExchange::followReplacedFolder()
{
    if (!folder.reopenIfReplaced())
        return;
    _Log::text(log_level::notice, QStringLiteral("LanguageExchange::check another language folder stands at its "
                                                 "path, it is the one used from now on: ")
                   + folder.path());
    takeCauses.clear();
    makeOwnLanguage();
    lookForStranded();
}

// An instance that ended between its take and the change's rename on left
// the change at its own name, where nobody would ever take it: once it has
// stood there far longer than any take lasts, it goes back to its name.
// Looked for when a folder is opened; a name is never used again, so one
// still there is the same file.
void LanguageExchange::lookForStranded()
{
    const QString prefix = takenBy(QString());
    stranded = folder.regularFiles(
        [&](const QString &name) { return name.startsWith(prefix) && name != privateName; });
    strandedSeen = std::chrono::steady_clock::now();
}

void LanguageExchange::putBackStranded()
{
    for (const QString &name : std::as_const(stranded)) {
        if (folder.state(name) != shared_file::State::Regular)
            continue;
        _Log::text(log_level::notice, QStringLiteral("LanguageExchange::check a change another instance left taken "
                                                     "goes back to ")
                       + change() + QStringLiteral(": ") + folder.path() + QLatin1Char('/') + name);
        // A change standing at the name was written after it: it is the
        // newer one.
        if (!folder.renameNoReplace(name, change()))
            folder.removeRegular(name);
    }
    stranded.clear();
}

// What is reported is what was taken: the change is renamed to a name of
// ours first and read there, so that neither a change the suite writes
// meanwhile nor a lang_excel.ini it takes away at once can stand in for
// it. A change that stays at its name because lang_excel.ini stands is
// reported at every check while it stays, so that the language is followed
// where the suite leaves lang_excel.ini in place.
void LanguageExchange::check(const Reporter &report)
{
    if (waiting)
        setUp();
    if (!folder.isOpen())
        return;
    followReplacedFolder();
    if (!stranded.isEmpty() && std::chrono::steady_clock::now() - strandedSeen >= strandedAfter)
        putBackStranded();
    if (folder.state(change()) != shared_file::State::Regular)
        return;
    // A file the suite has made but not written yet holds no change: it is
    // left for a later look, when the folder watch sees it written.
    const std::optional<QByteArray> inPlace = folder.read(change());
    if (inPlace && inPlace->isEmpty())
        return;
    // Taken only where it can go on: a take and a rename back at every
    // check would change the folder, which brings the next check at once.
    if (folder.state(taken()) != shared_file::State::Missing) {
        logFailedTake(EEXIST);
        report({languageIn(inPlace), false});
        return;
    }
    if (seams.beforeTake)
        seams.beforeTake();
    int error = 0;
    if (!folder.renameNoReplace(change(), privateName, &error)) {
        // Gone, or no longer a file, since we looked: nothing was taken.
        if (folder.state(change()) != shared_file::State::Regular)
            return;
        logFailedTake(error);
        report({languageIn(inPlace), false});
        return;
    }
    handOn(report);
}

// The change taken is at our name. It is reported once it is in
// lang_excel.ini, so that a change that ends there is reported once, with
// what it held when it was taken.
void LanguageExchange::handOn(const Reporter &report)
{
    if (seams.afterTake)
        seams.afterTake();
    std::optional<QByteArray> content = folder.read(privateName);
    if (content && content->isEmpty()) {
        // Not the file looked at, but an unwritten one made in its place
        // since: it goes back for a later look.
        if (folder.renameNoReplace(privateName, change()))
            return;
        // A newer change stands there already. The suite writes a file it
        // has made before it makes the next, so what this one holds by now
        // is a change older than that one; still nothing is no change, and
        // what could yet come into it is older than the change that stands.
        content = folder.read(privateName);
        if (content && content->isEmpty()) {
            folder.removeRegular(privateName);
            return;
        }
    }
    int error = 0;
    if (folder.renameNoReplace(privateName, taken(), &error)) {
        takeCauses.clear();
        report({languageIn(content), true});
        return;
    }
    // lang_excel.ini came meanwhile: the change goes back to its name and
    // stays there as one that cannot go on.
    logFailedTake(error);
    if (!folder.renameNoReplace(privateName, change())) {
        // A newer change stands at its name too: this one is reported, and
        // goes no further, since the newer change supersedes it.
        folder.removeRegular(privateName);
    }
    report({languageIn(content), false});
}

// Each cause is said once, until a take succeeds.
void LanguageExchange::logFailedTake(int error)
{
    const QString cause = qt_error_string(error);
    if (takeCauses.contains(cause))
        return;
    takeCauses.append(cause);
    _Log::text(log_level::failure, QStringLiteral("LanguageExchange::check ") + change()
                   + QStringLiteral(" is not taken to ") + taken() + QStringLiteral(" (") + cause
                   + QStringLiteral("): ") + folder.path() + QLatin1Char('/') + change());
}

void LanguageExchange::tearDown()
{
    if (!folder.isOpen())
        return;
    folder.removeRegular(ownLanguage());
    folder.removeRegular(ownLanguageChange());
}

} // namespace language_files
