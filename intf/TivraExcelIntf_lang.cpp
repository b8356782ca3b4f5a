#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>

#include "TivraDataManager.h"
#include "intf/TivraExcelIntf_files.h"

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

    // Created only where nothing bears the name: an existing file keeps the
    // language it holds, and anything else (a pipe would block the open) is
    // left alone.
    const QString langPpt = langIniFolder + QStringLiteral("/lang_ppt.ini");
    struct stat st;
    if (::stat(QFile::encodeName(langPpt).constData(), &st) != 0 && errno == ENOENT)
        intf_files::writeUtf8(langPpt, curLang);
}

void TivraExcelIntf::checkLangIni()
{
    if (langIniFolder.isEmpty())
        return;
    const QString changed = langIniFolder + QStringLiteral("/langChanged_excel.ini");
    if (!intf_files::statRegularFile(changed))
        return;
    const QString lang = intf_files::readUtf8(changed).value_or(QString());
    Q_EMIT languageChanged(lang);
    QFile::rename(changed, langIniFolder + QStringLiteral("/lang_excel.ini"));
}

void TivraExcelIntf::removeLanguageFiles()
{
    if (langIniFolder.isEmpty())
        return;
    for (const char *name : {"/lang_ppt.ini", "/langChanged_ppt.ini"}) {
        const QString path = langIniFolder + QLatin1String(name);
        if (intf_files::statRegularFile(path))
            QFile::remove(path);
    }
}
