#include "KelnoMacSystem.h"
// placeholder
int osalLunchProgram(const unsigned short *) { return -1; }
