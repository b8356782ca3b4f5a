#include "intf/TivraExcelIntf.h"
// placeholder: language synchronisation
QString TivraExcelIntf::getCurLanguage() { return QStringLiteral("en_US"); }
void TivraExcelIntf::_langchanged(QString) {}
void TivraExcelIntf::checkLangIni() {}
void TivraExcelIntf::removeLanguageFiles() {}
