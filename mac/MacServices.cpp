#include "mac/MacServices.h"
// placeholder until the macOS services land
void pastePictureCallback() {}
QString NSStringToQString(NSString *) { return QString(); }
void nsChangeCursor(int) {}
QString getRootPath(QString) { return QString(); }
QString getVideoTmpPath(QString) { return QString(); }
