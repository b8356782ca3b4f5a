#include "intf/TivraExcelIntf.h"
// placeholder: screen-capture hand-over
bool TivraExcelIntf::isAutoSwitch2KelnoTapAndSet2False() { return true; }
void TivraExcelIntf::setCurDocStatus(QString, bool) {}
void TivraExcelIntf::checkAndEmitPasteImg(QString) {}
void TivraExcelIntf::checkOfficeCaptureIni() {}
void TivraExcelIntf::setOfficeIniData() {}
void TivraExcelIntf::stopCaptureCheckThread() {}
void TivraExcelIntf::withdrawRegistration() {}
