// Pictures the stand-in suite puts on the stand-in clipboard.
#pragma once

#include <QString>

namespace standin {

enum class CardKind { DocumentCamera, ScreenCapture };

// Writes a PNG test card showing the current time; false if it could not
// be written. Written under a temporary name and renamed, so a reader never
// sees half a picture.
bool writeTestCard(const QString &path, CardKind kind);

} // namespace standin
