// The one export macro: everything else in the library stays hidden.
#pragma once

#define TIVRA_EXPORT __attribute__((visibility("default")))
