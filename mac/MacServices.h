// macOS services the add-in exports with typed symbols.
#pragma once

#include <QString>
#include <QtGlobal>

#include "base/TivraExport.h"

// Cocoa's string class; only pointers to it cross this boundary. Declared
// the way Objective-C++ files that include Foundation first accept too; in
// C++ it is a plain class, so the exported name keeps its "P8NSString".
Q_FORWARD_DECLARE_OBJC_CLASS(NSString);

TIVRA_EXPORT void pastePictureCallback();
TIVRA_EXPORT QString NSStringToQString(NSString *s);
TIVRA_EXPORT void nsChangeCursor(int id);
TIVRA_EXPORT QString getRootPath(QString path);
TIVRA_EXPORT QString getVideoTmpPath(QString path);
