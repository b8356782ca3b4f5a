#include "intf/Launcher.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KelnoMacSystem.h"
#include "base/SharedFile.h"
#include "intf/SuiteApps.h"
#include "log/Log.h"

namespace launcher {

namespace {

struct UpdaterVariant
{
    const char *scriptName;
    const char *argumentsTail;
};

UpdaterVariant variant(Updater updater)
{
    switch (updater) {
    case Updater::Stealth:
        return {"updaterLauncherPptInStealth.sh", " PPT inStealth"};
    case Updater::Visible:
        break;
    }
    return {"updaterLauncherPpt.sh", " PPT"};
}

struct Application
{
    short id;
    const char *progress;
    const char *const *name; // none: the updater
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

QByteArray updaterScriptLine(Updater updater)
{
    // The folder with its spaces escaped for the shell, as the updater's name
    // already is.
    QString folder = QString::fromLatin1(suite_apps::kSuiteAppsFolder);
    folder.replace(QStringLiteral(" "), QStringLiteral("\\ "), Qt::CaseSensitive);
    const QString updaterName = QString::fromLatin1(__tivraUpdaterName);
    return (folder + updaterName + QLatin1String(suite_apps::kBundleExecutableInfix) + updaterName
            + QLatin1String(variant(updater).argumentsTail) + QLatin1Char('\n'))
        .toUtf8();
}

// The script is written by us rather than by a shell command, so nothing in
// the temporary folder's name can become part of a command. It is a new
// file renamed into place: a link or a FIFO that stood at its name is
// replaced, never written through or blocked on. The shell's chmod 777 would
// let any local user rewrite a script we then run; it is made executable
// for everyone and writable by its owner only.
UpdaterScript writeUpdaterScript(Updater updater)
{
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    UpdaterScript script;
    script.path = temp + QLatin1Char('/') + QLatin1String(variant(updater).scriptName);
    // No temporary folder, or a name for one that is not there: the script
    // would land somewhere else, the root folder for an empty name.
    if (temp.isEmpty() || !QDir(temp).exists())
        return script;
    script.written = shared_file::replaceWithNewFile(script.path, updaterScriptLine(updater), 0755);
    return script;
}

void launchUpdater()
{
    const UpdaterScript script = writeUpdaterScript(Updater::Visible);
    if (script.written)
        launchProgram(script.path, QStringList());
    else
        logLaunchFailure(script.path, LAUNCHER_HERE);
}

int launchApplication(short appId)
{
    const Application *app = nullptr;
    for (const Application &a : applications) {
        if (a.id == appId)
            app = &a;
    }
    if (!app) {
        _Log::log(log_level::failure, QStringLiteral("launchApplication - Invalid app id %d!"), int(appId));
        return -1;
    }
    _Log::log(log_level::trace, QString::fromLatin1(app->progress));
    if (app->name)
        launchProgram(_binPathForServer(QString::fromLatin1(*app->name)), QStringList());
    else
        launchUpdater();
    return 0;
}

void logLaunchFailure(const QString &path, const Place &place)
{
    const char *slash = std::strrchr(place.file, '/');
    _Log::text(log_level::failure, QStringLiteral("Launch program failed. Path: ") + path);
    _Log::log(log_level::failure, QStringLiteral("At %s, %s, line %d"), slash ? slash + 1 : place.file, place.function,
              place.line);
}

} // namespace launcher

QString _binPathForServer(QString name)
{
    if (name == QLatin1String(__tivraDeviceSettingName))
        return suite_apps::bundleExecutable(suite_apps::kSuiteAppsFolder, name);
    if (name == QLatin1String(__tivraUpdaterName)) {
        const launcher::UpdaterScript script = launcher::writeUpdaterScript(launcher::Updater::Stealth);
        // A script that could not be written is no program to start.
        return script.written ? script.path : QString();
    }
    return suite_apps::bundleExecutable(suite_apps::kAppsFolder, name);
}

void launchProgram(QString path, QStringList)
{
    std::vector<unsigned short> buffer(size_t(path.size()) + 1);
    std::copy(path.utf16(), path.utf16() + path.size(), buffer.begin());
    buffer.back() = 0;
    if (osalLunchProgram(buffer.data()) < 0)
        launcher::logLaunchFailure(path, LAUNCHER_HERE);
}
