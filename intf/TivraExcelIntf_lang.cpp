#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include "TivraDataManager.h"
#include "intf/SharedFile.h"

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

    // Created only where nothing at all bears the name: an existing file
    // keeps the language it holds, and anything else is left alone.
    shared_file::create(langIniFolder + QStringLiteral("/lang_ppt.ini"), curLang.toUtf8());
}

void TivraExcelIntf::checkLangIni()
{
    if (langIniFolder.isEmpty())
        return;
    const QString changed = langIniFolder + QStringLiteral("/langChanged_excel.ini");
    if (shared_file::state(changed) != shared_file::State::Regular)
        return;
    // A file the suite has made but not written yet holds no change: it is
    // left for a later look, when the folder watch sees it written. A
    // leading byte-order mark is not part of the name, as for any UTF-8 text
    // reader; what cannot be read is an empty name.
    const std::optional<QByteArray> content = shared_file::read(changed);
    if (content && content->isEmpty())
        return;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString lang = utf8.decode(content.value_or(QByteArray()));
    Q_EMIT languageChanged(lang);
    shared_file::renameNoReplace(changed, langIniFolder + QStringLiteral("/lang_excel.ini"));
}

void TivraExcelIntf::removeLanguageFiles()
{
    if (langIniFolder.isEmpty())
        return;
    shared_file::removeRegular(langIniFolder + QStringLiteral("/lang_ppt.ini"));
    shared_file::removeRegular(langIniFolder + QStringLiteral("/langChanged_ppt.ini"));
}
