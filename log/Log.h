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

// A level as the log system numbers it; the macro code's own levels pass
// through as they come.
constexpr LogSystem::LogLevel logLevel(int n)
{
    return LogSystem::LogLevel(n);
}

// The levels this library writes at. The log system has no names for them,
// and its files show the numbers, which the suite's support reads.
namespace log_level {
// Failures and refusals.
inline constexpr LogSystem::LogLevel failure = logLevel(2);
// A request the library does not know and answers with a default.
inline constexpr LogSystem::LogLevel warning = logLevel(3);
// Open and close, a session that is ready, texts from the spreadsheet; the
// level the log file is written at.
inline constexpr LogSystem::LogLevel notice = logLevel(4);
// What a capture came to.
inline constexpr LogSystem::LogLevel outcome = logLevel(6);
// Launches and insert requests.
inline constexpr LogSystem::LogLevel trace = logLevel(7);
} // namespace log_level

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
