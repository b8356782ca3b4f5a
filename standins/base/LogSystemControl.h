// Controls of the stand-in log system, for tests that need to steer it from
// inside their own process. The product never includes this header.
#pragma once

#include <QDate>
#include <QString>

#include "SuiteExport.h"

namespace standin {
namespace logcontrol {

// How many times a module of that name asked to be registered.
KELNO_SUITE_API int registrationCalls(const QString &moduleName);

// While set, registerLoggedModule answers -1.
KELNO_SUITE_API void setRefuseRegistrations(bool refuse);

// registerLoggedModule sleeps this long before it answers, which widens
// the window of a racing first registration.
KELNO_SUITE_API void setRegistrationDelayMs(int ms);

// Size at which a file logger starts its next serial file; 0 restores the
// default of 4 MiB. File loggers look at it before every line.
KELNO_SUITE_API void setFileSizeLimit(qint64 bytes);

// The date the log system and the file loggers take as today; an invalid
// date restores the real one.
KELNO_SUITE_API void setToday(const QDate &date);

inline constexpr qint64 kDefaultFileSizeLimit = 4 * 1024 * 1024;

} // namespace logcontrol
} // namespace standin
