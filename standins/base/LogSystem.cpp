#include "LogSystem.h"
// placeholder
SysLogger::~SysLogger() = default;
AutoSerialFileLogger::AutoSerialFileLogger(QString) : d(nullptr) {}
AutoSerialFileLogger::~AutoSerialFileLogger() = default;
void AutoSerialFileLogger::writeLine(const QString &) {}
QString AutoSerialFileLogger::currentFileName() const { return QString(); }
LogSystem::LogSystem() : d(nullptr) {}
LogSystem::~LogSystem() = default;
LogSystem *LogSystem::getSysLogSystem() { static LogSystem *s = new LogSystem; return s; }
int LogSystem::registerLoggedModule(QString) { return 0; }
void LogSystem::log(int, LogLevel, QString, va_list) {}
void LogSystem::setLogger(SysLogger *) {}
void LogSystem::setLogLevel(LogLevel) {}
void LogSystem::startLog() {}
void LogSystem::stopLog() {}
