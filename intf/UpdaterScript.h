// The one-line updater scripts that the launcher writes before it starts
// the updater.
#pragma once

#include <QByteArray>
#include <QString>

// Writes the script <temporary folder>/<scriptName> through the shell: one
// line that starts the updater with the words of argumentsTail (" PPT",
// " PPT inStealth"), made mode 777. Returns the script's path.
QString writeUpdaterScript(const QString &scriptName, const QString &argumentsTail);

// The shell command that writeUpdaterScript runs for that script path.
QByteArray updaterScriptCommand(const QString &scriptPath, const QString &argumentsTail);

// The word as the shell must see it to take it literally: unchanged when it
// holds only [A-Za-z0-9_./-], else single-quoted.
QString shellWord(const QString &word);
