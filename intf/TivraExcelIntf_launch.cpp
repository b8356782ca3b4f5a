#include "intf/Launcher.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <vector>

#include "KelnoMacSystem.h"
#include "base/SharedFile.h"
#include "intf/SuiteApps.h"
#include "log/Log.h"

namespace launcher {

QByteArray updaterScriptLine(const QString &argumentsTail)
{
    // The folder with its spaces escaped for the shell, as the updater's name
    // already is.
    QString folder = QString::fromLatin1(suite_apps::kSuiteAppsFolder);
    folder.replace(QStringLiteral(" "), QStringLiteral("\\ "), Qt::CaseSensitive);
    const QString updater = QString::fromLatin1(__tivraUpdaterName);
    return (folder + updater + QLatin1String(suite_apps::kBundleExecutableInfix) + updater + argumentsTail
            + QLatin1Char('\n'))
        .toUtf8();
}

// The script is written by us rather than by a shell command, so nothing in
// the temporary folder's name can become part of a command. It is a new
// file renamed into place: a link or a FIFO that stood at its name is
// replaced, never written through or blocked on. The shell's chmod 777 would
// let any local user rewrite a script we then run; it is made executable
// for everyone and writable by its owner only.
UpdaterScript writeUpdaterScript(const QString &fileName, const QString &argumentsTail)
{
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    UpdaterScript script;
    script.path = temp + QLatin1Char('/') + fileName;
    // No temporary folder, or a name for one that is not there: the script
    // would land somewhere else, the root folder for an empty name.
    if (temp.isEmpty() || !QDir(temp).exists())
        return script;
    script.written = shared_file::replaceWithNewFile(script.path, updaterScriptLine(argumentsTail), 0755);
    return script;
}

void logLaunchFailure(const QString &path)
{
    _Log::text(logLevel(2), QStringLiteral("Launch program failed. Path: ") + path);
    _Log::log(logLevel(2), QStringLiteral("At %s, %s, line %d"), "TivraExcelIntf.cpp",
              "void launchProgram(QString, QStringList)", __LINE__);
}

} // namespace launcher

QString _binPathForServer(QString name)
{
    if (name == QLatin1String(__tivraDeviceSettingName))
        return suite_apps::bundleExecutable(suite_apps::kSuiteAppsFolder, name);
    if (name == QLatin1String(__tivraUpdaterName)) {
        const launcher::UpdaterScript script = launcher::writeUpdaterScript(
            QStringLiteral("updaterLauncherPptInStealth.sh"), QStringLiteral(" PPT inStealth"));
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
        launcher::logLaunchFailure(path);
}
