/*
 * Plays Cocoa's shared cursors. Each factory applies the main-thread rule, then returns the one
 * NSCursor of its kind, built on first call. cursorSet records that cursor's kind in a
 * process-wide atomic, which currentCursor reads and resetCursor puts back to None.
 */
#include "Objects_p.h"

#include "mac/CocoaLayer_p.h"

namespace {

// Atomic, because currentCursor and resetCursor make no main-thread check and take no lock.
std::atomic<standin::Cursor> current{standin::Cursor::None};

NSCursor *shared(standin::Cursor kind)
{
    auto *cursor = new NSCursor(kind);
    cursor->makeImmortal();
    return cursor;
}

} // namespace

namespace standin {

Cursor currentCursor()
{
    return current.load();
}

void resetCursor()
{
    current.store(Cursor::None);
}

} // namespace standin

namespace cocoa {

NSCursor *cursorArrowCursor()
{
    standin::requireMainThread("[NSCursor arrowCursor]");
    // The function-local static builds each kind once, on its first call, and keeps the pointer
    // for the whole process.
    static NSCursor *cursor = shared(standin::Cursor::Arrow);
    return cursor;
}

NSCursor *cursorResizeUpDownCursor()
{
    standin::requireMainThread("[NSCursor resizeUpDownCursor]");
    static NSCursor *cursor = shared(standin::Cursor::ResizeUpDown);
    return cursor;
}

NSCursor *cursorResizeLeftRightCursor()
{
    standin::requireMainThread("[NSCursor resizeLeftRightCursor]");
    static NSCursor *cursor = shared(standin::Cursor::ResizeLeftRight);
    return cursor;
}

NSCursor *cursorOpenHandCursor()
{
    standin::requireMainThread("[NSCursor openHandCursor]");
    static NSCursor *cursor = shared(standin::Cursor::OpenHand);
    return cursor;
}

NSCursor *cursorClosedHandCursor()
{
    standin::requireMainThread("[NSCursor closedHandCursor]");
    static NSCursor *cursor = shared(standin::Cursor::ClosedHand);
    return cursor;
}

void cursorSet(NSCursor *cursor)
{
    standin::requireMainThread("[NSCursor set]");
    // A null cursor leaves the current kind as it was.
    if (cursor)
        current.store(cursor->kind);
}

} // namespace cocoa
