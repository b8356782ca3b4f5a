#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include "TivraDataManager.h"
#include "base/SharedFile.h"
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
        langDir.create(QStringLiteral("lang_ppt.ini"), curLang.toUtf8());
}

void TivraExcelIntf::checkLangIni()
{
    if (!langDir.isOpen())
        return;
    const QString changed = QStringLiteral("langChanged_excel.ini");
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
    langDir.renameNoReplace(changed, QStringLiteral("lang_excel.ini"));
}

void TivraExcelIntf::removeLanguageFiles()
{
    if (!langDir.isOpen())
        return;
    langDir.removeRegular(QStringLiteral("lang_ppt.ini"));
    langDir.removeRegular(QStringLiteral("langChanged_ppt.ini"));
}
