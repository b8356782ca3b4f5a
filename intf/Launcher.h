// Starting the suite's applications: their program paths, the start through
// the suite's system library, the applications the add-in starts by id, and
// the updater's scripts.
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

// The updater is started through a script in the temporary folder that
// starts it with its arguments: one script for the add-in's own start, one
// for the start in stealth that a suite application asks for by the
// updater's name.
enum class Updater {
    Visible, // updaterLauncherPpt.sh: "PPT"
    Stealth, // updaterLauncherPptInStealth.sh: "PPT inStealth"
};

struct UpdaterScript
{
    QString path;
    bool written = false;
};
UpdaterScript writeUpdaterScript(Updater updater);

// What the script holds.
QByteArray updaterScriptLine(Updater updater);

// Writes the visible updater's script and starts it; a script that cannot
// be written is reported as a start that failed.
void launchUpdater();

// Starts the application the add-in's macro code names by `appId`, with
// its progress line; -1, with a line that says so, for an id that names
// none.
int launchApplication(short appId);

// Where a failed start is reported: the source file, the function and the
// line of the report.
struct Place
{
    const char *file;
    const char *function;
    int line;
};

// The two lines that say a program was not started: its path, then the
// place of the report (the file's name without its folder).
void logLaunchFailure(const QString &path, const Place &place);

} // namespace launcher

// The place of the code this stands in.
#define LAUNCHER_HERE (launcher::Place{__FILE__, __PRETTY_FUNCTION__, __LINE__})
