// Pictures the stand-in suite puts on the stand-in clipboard.
#pragma once

#include <QString>

namespace standin {

enum class CardKind { DocumentCamera, ScreenCapture };

// Writes a PNG test card showing the current time, each card a picture of
// its own; false if it could not be written. Written under a temporary name
// and renamed, so a reader never sees half a picture. Written to
// clipboardFile(), it is a change of the stand-in pasteboard (Clipboard.h).
bool writeTestCard(const QString &path, CardKind kind);

} // namespace standin
