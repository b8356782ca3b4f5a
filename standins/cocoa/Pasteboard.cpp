// The general pasteboard of the stand-in Cocoa: the stand-in suite's shared
// clipboard (standins/common/Clipboard.h), which the capture dialog, the
// data manager and the script interpreter's paste use too, each from its
// own threads and processes. Of it the library may ask its change count,
// on the main thread only; Cocoa's messages that read or write the
// pasteboard's data are not here at all, so the library cannot make them.
#include "Objects_p.h"

#include "Clipboard.h"
#include "mac/CocoaLayer_p.h"

namespace cocoa {

NSPasteboard *pasteboardGeneralPasteboard()
{
    standin::PasteboardCall call("[NSPasteboard generalPasteboard]");
    static NSPasteboard *general = [] {
        auto *p = new NSPasteboard;
        p->makeImmortal();
        return p;
    }();
    return general;
}

qint64 pasteboardChangeCount(NSPasteboard *pasteboard)
{
    standin::PasteboardCall call("[NSPasteboard changeCount]");
    return pasteboard ? standin::readClipboardChangeCount() : 0;
}

} // namespace cocoa
