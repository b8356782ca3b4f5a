#include "addin/EntryPoints.h"

#include <QString>
#include <QStringList>

#include "addin/MacExcelBridge.h"
#include "intf/Launcher.h"
#include "intf/SuiteApps.h"
#include "log/Log.h"

namespace {
struct Application
{
    short id;
    const char *progress;
    const char *const *name;
};

const Application applications[] = {
    {1, "launchApplication - capture", &__tivraCaptureName},
    {2, "launchApplication - kelnoCaptureWidget", &__tivraCaptureWidgetName},
    {3, "launchApplication - setting", &__tivraSettingName},
    {5, "launchApplication - updater", nullptr},
    {9, "launchApplication - device setting", &__tivraDeviceSettingName},
    {10, "launchApplication - excel addin", &__tivraExcelAddinName},
};
} // namespace

int launchApplication(short appId)
{
    if (!bridge) {
        _Log::log(logLevel(2), QStringLiteral("launchApplication - AddIn is not opened!"));
        return -1;
    }
    const Application *app = nullptr;
    for (const Application &a : applications) {
        if (a.id == appId)
            app = &a;
    }
    if (!app) {
        _Log::log(logLevel(2), QStringLiteral("launchApplication - Invalid app id %d!"), int(appId));
        return -1;
    }
    _Log::log(logLevel(7), QString::fromLatin1(app->progress));

    if (!app->name) {
        const launcher::UpdaterScript script =
            launcher::writeUpdaterScript(QStringLiteral("updaterLauncherPpt.sh"), QStringLiteral(" PPT"));
        if (script.written)
            launchProgram(script.path, QStringList());
        else
            launcher::logLaunchFailure(script.path);
        return 0;
    }
    launchProgram(_binPathForServer(QString::fromLatin1(*app->name)), QStringList());
    return 0;
}
