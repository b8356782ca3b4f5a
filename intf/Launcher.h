// Starting the suite's applications: their program paths, the start through
// the suite's system library, and the updater's scripts.
#pragma once

#include <QString>
#include <QStringList>

#include "base/TivraExport.h"

// The macro code finds these by their bare names, so they have C linkage
// although they speak Qt types; clang (the Mac compiler) warns about that by
// default.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" TIVRA_EXPORT QString _binPathForServer(QString name);
extern "C" TIVRA_EXPORT void launchProgram(QString path, QStringList args);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace launcher {

// The updater's start script in the temporary folder: one line that starts
// the updater with the words of `argumentsTail` (" PPT", " PPT inStealth").
struct UpdaterScript
{
    QString path;
    bool written = false;
};
UpdaterScript writeUpdaterScript(const QString &fileName, const QString &argumentsTail);

// What the script holds for those words.
QByteArray updaterScriptLine(const QString &argumentsTail);

// The two lines that say a program was not started.
void logLaunchFailure(const QString &path);

} // namespace launcher
