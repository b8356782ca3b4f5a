// What the stand-in Cocoa lets a test look at.
#pragma once

namespace standin {

enum class Cursor { None, Arrow, ResizeUpDown, ResizeLeftRight, OpenHand, ClosedHand };

// The cursor last made current in this process; None until one is set.
Cursor currentCursor();
void resetCursor();

} // namespace standin
