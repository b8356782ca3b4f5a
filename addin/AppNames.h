// Names of the suite's applications, exported for the add-in's macro code.
#pragma once

#include "addin/TivraExport.h"

extern "C" {
TIVRA_EXPORT extern const char *__tivraCaptureName;
TIVRA_EXPORT extern const char *__tivraCaptureWidgetName;
TIVRA_EXPORT extern const char *__tivraSettingName;
TIVRA_EXPORT extern const char *__tivraUpdaterName;
TIVRA_EXPORT extern const char *__tivraDeviceSettingName;
TIVRA_EXPORT extern const char *__tivraExcelAddinName;
TIVRA_EXPORT extern const char *__tivraClassManagementName;
TIVRA_EXPORT extern const char *__tivraRecordName;
TIVRA_EXPORT extern const char *__tsbServerName;
TIVRA_EXPORT extern const char *__trServerName;
TIVRA_EXPORT extern const char *__tcServerName;
TIVRA_EXPORT extern const char *excelAddinName;
TIVRA_EXPORT extern const char *excelDocCamCaptureDialogName;
}

// Folders the suite is installed in, with their final "/".
inline constexpr char kAppsFolder[] = "/Library/Application Support/Kelno/apps/";
inline constexpr char kSuiteAppsFolder[] = "/Applications/Zovor Ozovo/";
inline constexpr char kBundleExecutableInfix[] = ".app/Contents/MacOS/";
