// macOS services the add-in exports with typed symbols.
#pragma once

#include <QString>

#include "mac/TivraExport.h"

// Cocoa's string class; only pointers to it cross this boundary.
class NSString;

TIVRA_EXPORT void pastePictureCallback();
TIVRA_EXPORT QString NSStringToQString(NSString *s);
TIVRA_EXPORT void nsChangeCursor(int id);
TIVRA_EXPORT QString getRootPath(QString path);
TIVRA_EXPORT QString getVideoTmpPath(QString path);
