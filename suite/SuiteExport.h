// Visibility of the suite's closed libraries. Their classes are public
// symbols of those libraries; this library only links against them.
#pragma once

#define KELNO_SUITE_API __attribute__((visibility("default")))
