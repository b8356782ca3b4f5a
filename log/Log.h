// The one logging call of this library.
#pragma once

#include <QString>

#include "LogSystem.h"

class _Log
{
public:
    // printf-style. Variable text (names, paths, error texts, texts from
    // the host) must travel as an argument of a fixed format ("%s" with
    // UTF-8 bytes), never inside the format, so a "%" in it stays a "%".
    static void log(LogSystem::LogLevel level, QString format, ...);
};

// Removes this library's log files that are 31 or more days old.
void cleanLogFiles();

// The log folder, with a final "/".
QString logFolderPath();
