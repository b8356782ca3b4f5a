#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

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

void TivraExcelIntf::setUpLanguageFiles()
{
    const QString parent = QFileInfo(QDir::cleanPath(captureFolder)).path();
    langIniFolder = QFileInfo(parent).isDir() ? parent : captureFolder;

    dataManager->getCurrentLang(curLang);

    // A capture folder directly below the root would put them at the root
    // of the file system.
    if (!shared_file::isRootedFolder(langIniFolder)) {
        _Log::text(logLevel(2), QStringLiteral("TivraExcelIntf::setUpLanguageFiles the language files are refused, "
                                               "their folder would be the root of the file system: ")
                       + langIniFolder);
        langIniFolder.clear();
        return;
    }
    langDir.open(langIniFolder);

    // Created only where nothing at all bears the name: an existing file
    // keeps the language it holds, and anything else is left alone.
    if (langDir.isOpen())
        langDir.create(language_files::ownLanguage(), curLang.toUtf8());
}

void TivraExcelIntf::checkLangIni()
{
    if (!langDir.isOpen())
        return;
    const QString changed = language_files::change();
    if (langDir.state(changed) != shared_file::State::Regular)
        return;
    // A file the suite has made but not written yet holds no change: it is
    // left for a later look, when the folder watch sees it written. A
    // leading byte-order mark is not part of the name, as for any UTF-8 text
    // reader; what cannot be read is an empty name.
    const std::optional<QByteArray> content = langDir.read(changed);
    if (content && content->isEmpty())
        return;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString lang = utf8.decode(content.value_or(QByteArray()));
    Q_EMIT languageChanged(lang);
    takeChangeOrLog();
}

// The change file stays where it is while the rename fails (a
// lang_excel.ini the suite has not taken away yet, a folder that refuses
// it), and every check reports it and tries again: each cause is said
// once, until a rename succeeds.
void TivraExcelIntf::takeChangeOrLog()
{
    int error = 0;
    if (langDir.renameNoReplace(language_files::change(), language_files::taken(), &error)) {
        languageRenameCauses.clear();
        return;
    }
    const QString cause = qt_error_string(error);
    if (languageRenameCauses.contains(cause))
        return;
    languageRenameCauses.append(cause);
    _Log::text(logLevel(2), QStringLiteral("TivraExcelIntf::checkLangIni ") + language_files::change()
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
