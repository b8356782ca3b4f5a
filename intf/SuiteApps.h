// The suite's applications: where they are installed, how a bundle names
// its executable, and the names the add-in's macro code reads.
#pragma once

#include <QString>

#include "base/TivraExport.h"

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

namespace suite_apps {

// Folders the suite is installed in, with their final "/".
inline constexpr char kAppsFolder[] = "/Library/Application Support/Kelno/apps/";
inline constexpr char kSuiteAppsFolder[] = "/Applications/Zovor Ozovo/";
// The suite's Qt plug-ins: the only folder the add-in's Qt loads plug-ins
// from.
inline constexpr char kPlugInsFolder[] = "/Library/Application Support/Kelno/PlugIns/";
inline constexpr char kBundleExecutableInfix[] = ".app/Contents/MacOS/";

// The executable of the application `name` installed in `folder`: the
// bundle <name>.app, and in it the executable named like the bundle.
inline QString bundleExecutable(const char *folder, const QString &name)
{
    return QLatin1String(folder) + name + QLatin1String(kBundleExecutableInfix) + name;
}

} // namespace suite_apps
