#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>

#include "TivraDataManager.h"
#include "base/SharedFile.h"
#include "intf/LanguageFiles.h"
#include "log/Log.h"

QString TivraExcelIntf::getCurLanguage()
{
    QString lang = QStringLiteral("en_US");
    if (dataManager)
        dataManager->getCurrentLang(lang);
    return lang;
}

void TivraExcelIntf::_langchanged(QString lang)
{
    Q_EMIT languageChanged(lang);
}

// The language files live in the folder above the capture folder. Where
// that folder is not there yet, the set-up is done by the language checks
// once it is, as the registration waits for the capture folder: otherwise no
// language would be followed for the whole session.
void TivraExcelIntf::setUpLanguageFiles()
{
    langIniFolder = QFileInfo(QDir::cleanPath(captureFolder)).path();
    // A capture folder directly below the root would put them at the root
    // of the file system.
    if (!shared_file::isRootedFolder(langIniFolder)) {
        _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::setUpLanguageFiles the language files are refused, "
                                               "their folder would be the root of the file system: ")
                       + langIniFolder);
        langIniFolder.clear();
        return;
    }
    openLanguageFolder();
}

// A folder that is not there yet is looked for again at every language
// check; one that is there and refuses us is given up. Each cause is said
// once.
void TivraExcelIntf::openLanguageFolder()
{
    int error = 0;
    languageSetUpPending = false;
    if (!langDir.open(langIniFolder, &error)) {
        languageSetUpPending = error == ENOENT;
        const QString cause = qt_error_string(error);
        if (languageFolderCauses.first(cause)) {
            _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::setUpLanguageFiles the language files ")
                           + (languageSetUpPending ? QStringLiteral("wait for") : QStringLiteral("are refused by"))
                           + QStringLiteral(" their folder (") + cause + QStringLiteral("): ") + langIniFolder);
        }
        return;
    }
    // The language in force when the file is made. Created only where
    // nothing at all bears the name: an existing file keeps the language it
    // holds, and anything else is left alone.
    if (dataManager)
        dataManager->getCurrentLang(curLang);
    langDir.create(language_files::ownLanguage(), curLang.toUtf8());
}

// The change file is renamed first and what was renamed is reported: the
// suite takes lang_excel.ini for the language we follow, so a change it
// writes while we look must not become lang_excel.ini unreported. Reading
// first and renaming after would take whatever stands at the name by then.
void TivraExcelIntf::checkLangIni()
{
    if (languageSetUpPending)
        openLanguageFolder();
    if (!langDir.isOpen())
        return;
    const QString changed = language_files::change();
    if (langDir.state(changed) != shared_file::State::Regular)
        return;
    // A file the suite has made but not written yet holds no change: it is
    // left for a later look, when the folder watch sees it written.
    const std::optional<QByteArray> inPlace = langDir.read(changed);
    if (inPlace && inPlace->isEmpty())
        return;
    if (timing.beforeLanguageChangeTaken)
        timing.beforeLanguageChangeTaken();

    int error = 0;
    if (!langDir.renameNoReplace(changed, language_files::taken(), &error)) {
        // Gone, or no longer a file, since we looked: nothing was taken and
        // nothing stands to be reported.
        if (langDir.state(changed) != shared_file::State::Regular)
            return;
        // It stays where it is (a lang_excel.ini the suite has not taken
        // away yet, a folder that refuses the rename), and every check
        // reports it and tries again.
        logFailedTake(error);
        reportLanguage(inPlace.value_or(QByteArray()));
        return;
    }
    languageRenameCauses.clear();
    const std::optional<QByteArray> taken = langDir.read(language_files::taken());
    if (taken && taken->isEmpty()) {
        // What was renamed is not the file looked at but an unwritten one
        // made in its place since: it goes back for a later look. Should a
        // newer change stand there already, it stays, naming no language.
        langDir.renameNoReplace(language_files::taken(), changed);
        return;
    }
    // Should the suite have taken lang_excel.ini away already, what we read
    // before the rename is what it took, unless the suite replaced the
    // change in that very instant: no portable call renames a file by what
    // it is rather than by its name.
    reportLanguage(taken ? *taken : inPlace.value_or(QByteArray()));
}

// A leading byte-order mark is not part of the name, as for any UTF-8 text
// reader; what cannot be read is an empty name.
void TivraExcelIntf::reportLanguage(const QByteArray &content)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString lang = utf8.decode(content);
    Q_EMIT languageChanged(lang);
}

// Each cause is said once, until a rename succeeds.
void TivraExcelIntf::logFailedTake(int error)
{
    const QString cause = qt_error_string(error);
    if (!languageRenameCauses.first(cause))
        return;
    _Log::text(log_level::failure, QStringLiteral("TivraExcelIntf::checkLangIni ") + language_files::change()
                   + QStringLiteral(" is not renamed to ") + language_files::taken() + QStringLiteral(" (") + cause
                   + QStringLiteral("): ") + langIniFolder + QLatin1Char('/') + language_files::change());
}

void TivraExcelIntf::removeLanguageFiles()
{
    if (!langDir.isOpen())
        return;
    langDir.removeRegular(language_files::ownLanguage());
    langDir.removeRegular(language_files::ownLanguageChange());
}
