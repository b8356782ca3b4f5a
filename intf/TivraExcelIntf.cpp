#include "intf/TivraExcelIntf.h"
// placeholder: lifecycle, logging set-up and launcher helpers
TivraExcelIntf::TivraExcelIntf(QString) {}
TivraExcelIntf::~TivraExcelIntf() {}
void TivraExcelIntf::init() {}
void TivraExcelIntf::writeLog(QString) {}
void TivraExcelIntf::shutDownLogging() {}
void TivraExcelIntf::deleteDataManager() {}
QString _binPathForServer(QString) { return QString(); }
void launchProgram(QString, QStringList) {}
