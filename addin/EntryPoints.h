// The functions the add-in's macro code calls, under plain names.
#pragma once

#include "mac/TivraExport.h"

extern "C" {
TIVRA_EXPORT int excelAddInOpen();
TIVRA_EXPORT int excelAddInClose();
TIVRA_EXPORT int captureDocCam();
TIVRA_EXPORT int changeVideoPathBack();
TIVRA_EXPORT int getVersionNumber(char *buffer);
TIVRA_EXPORT int writeLog(int level, const char *text);
TIVRA_EXPORT int notifyExcelIsActive();
TIVRA_EXPORT int launchApplication(short appId);
}
