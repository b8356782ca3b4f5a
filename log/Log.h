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

    // A whole message that is not a format: written as it stands.
    static void text(LogSystem::LogLevel level, const QString &message);
};

// The system names no levels: they are the numbers 2 (failures and
// refusals) to 7 (traces).
constexpr LogSystem::LogLevel logLevel(int n)
{
    return LogSystem::LogLevel(n);
}

// Removes this library's log files that are 31 or more days old: regular
// files in the log folder named as the file logger names them, nothing else.
// A log folder that is a link is cleaned where it leads, as the logger
// writes there.
void cleanLogFiles();

// Whether a file name has the file logger's form, ExcelSupport-YYMMDD-<serial>.log.
bool isLogFileName(const QString &name);

// The log folder, with a final "/"; empty when the user's Documents folder
// is no place to write in (no home folder, or a relative one), and then the
// cause in *refusal.
QString logFolderPath(QString *refusal = nullptr);

// This library's log file in the log folder, written at level 4 and below
// through the suite's log system while it is started.
class FileLog
{
public:
    FileLog() = default;
    ~FileLog() { stop(); }
    FileLog(const FileLog &) = delete;
    FileLog &operator=(const FileLog &) = delete;

    // Makes the log folder, removes the old log files (cleanLogFiles) and
    // then starts the log; false, with the cause in *refusal, when there is
    // no log folder (as logFolderPath says), and then nothing is done. A
    // second start while started does nothing.
    bool start(QString *refusal = nullptr);

    // The log system writes nowhere any more; our logger is gone.
    void stop();

private:
    LogSystem *logSystem = nullptr;
    AutoSerialFileLogger *fileLogger = nullptr;
};
