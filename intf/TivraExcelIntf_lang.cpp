#include "intf/TivraExcelIntf.h"

#include "TivraDataManager.h"
#include "intf/LanguageExchange.h"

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

// In the host's thread at the set-up; in the polling thread when the
// language checks set the files up later, or make lang_ppt.ini again in a
// folder made anew. The data manager is there from before the polling
// thread starts until after it ends.
void TivraExcelIntf::setUpLanguageFiles()
{
    language = std::make_unique<language_files::LanguageExchange>(captureFolder, [this] {
        // No language from the data manager leaves the file empty.
        QString lang;
        if (dataManager)
            dataManager->getCurrentLang(lang);
        return lang;
    });
    language->setUp();
}

void TivraExcelIntf::checkLangIni()
{
    if (!language)
        return;
    language->check([this](const language_files::LanguageExchange::Report &report) {
        Q_EMIT languageChanged(report.language);
    });
}

void TivraExcelIntf::removeLanguageFiles()
{
    if (language)
        language->tearDown();
}
