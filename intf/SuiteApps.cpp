#include "intf/SuiteApps.h"

namespace {
// One text for the two names of the add-in application.
constexpr char excelAddinText[] = "TivraExcelAddin";
} // namespace

extern "C" {
const char *__tivraCaptureName = "Capture";
const char *__tivraCaptureWidgetName = "KelnoVisionCaptureWidget";
const char *__tivraSettingName = "TivraSetting";
// Written the way a shell needs it; _binPathForServer compares against it.
const char *__tivraUpdaterName = "Check\\ for\\ updates";
const char *__tivraDeviceSettingName = "Device Manager";
const char *__tivraExcelAddinName = excelAddinText;
const char *__tivraClassManagementName = "TivraClassManagement";
const char *__tivraRecordName = "Recorder";
const char *__tsbServerName = "TivraStatusBroker";
const char *__trServerName = "TivraRecorder";
const char *__tcServerName = "TivraCapture";
const char *excelAddinName = excelAddinText;
const char *excelDocCamCaptureDialogName = "PptDocCamCaptureDialog";
}
