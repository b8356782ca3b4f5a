// The suite's system library (libKelnoMacSystem).
#pragma once

#include "SuiteExport.h"

// Starts the program at the zero-terminated UTF-16 path without waiting
// for it. Negative when it could not be started. The path stays the
// caller's.
extern "C" KELNO_SUITE_API int osalLunchProgram(const unsigned short *path);
