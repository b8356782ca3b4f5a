#include "log/Log.h"
// placeholder until the log facade lands
void _Log::log(LogSystem::LogLevel, QString, ...) {}
void cleanLogFiles() {}
QString logFolderPath() { return QString(); }
