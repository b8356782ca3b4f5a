#include "TivraDataManager.h"
// placeholder
TivraDataManager::TivraDataManager(QString) : d(nullptr) {}
TivraDataManager::~TivraDataManager() = default;
bool TivraDataManager::isReady() { return true; }
void TivraDataManager::setCurActiveOffice(QString, bool) {}
void TivraDataManager::getScreenCaptureData(QString &, QString &, bool &, QString &, int &) {}
void TivraDataManager::getCurrentLang(QString &) {}
void TivraDataManager::CaptureImgToOffice(QString) {}
bool TivraDataManager::getIsSwitch2KelnoRibbonTapAndSet2False() { return false; }
void TivraDataManager::receiveServerReady() {}
void TivraDataManager::receiveWBLevelChanged(QString, int) {}
