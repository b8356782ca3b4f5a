#include "addin/EntryPoints.h"
// placeholder until the launcher lands
int launchApplication(short) { return -1; }
