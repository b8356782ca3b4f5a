// The suite's process-wide log system (libKelnoBase).
#pragma once

#include <QString>
#include <cstdarg>

#include "SuiteExport.h"

class KELNO_SUITE_API SysLogger
{
public:
    virtual ~SysLogger();
    // One finished line, without its line break. Called with the log
    // system's lock held, so a logger never sees two lines at once.
    virtual void writeLine(const QString &line) = 0;
};

class KELNO_SUITE_API AutoSerialFileLogger : public SysLogger
{
public:
    // "YYMMDD" in the template becomes the date, "999" the serial number.
    explicit AutoSerialFileLogger(QString fileNameTemplate);
    ~AutoSerialFileLogger() override;
    AutoSerialFileLogger(const AutoSerialFileLogger &) = delete;
    AutoSerialFileLogger &operator=(const AutoSerialFileLogger &) = delete;

    void writeLine(const QString &line) override;

    // The file the next line goes to; empty before the first line.
    QString currentFileName() const;

private:
    class Private;
    Private *d;
};

class KELNO_SUITE_API LogSystem
{
public:
    // Levels are plain numbers: lower is more severe, as in syslog.
    enum LogLevel : int {};

    static LogSystem *getSysLogSystem();

    int registerLoggedModule(QString moduleName);
    void log(int moduleIndex, LogLevel level, QString format, va_list args);
    void setLogger(SysLogger *logger);
    void setLogLevel(LogLevel level);
    void startLog();
    void stopLog();

    LogSystem(const LogSystem &) = delete;
    LogSystem &operator=(const LogSystem &) = delete;

private:
    LogSystem();
    ~LogSystem();
    class Private;
    Private *d;
};
