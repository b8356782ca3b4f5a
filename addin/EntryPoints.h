// The functions the add-in's macro code calls, under plain names.
//
// Threads: call every one of them from the host's main thread, the one that
// runs the macro code. The add-in's Qt objects belong to the thread that
// opened it, so every entry point but writeLog is refused on any other
// thread, while the add-in opens, is open, or closes, rather than ending the
// host: it does nothing, logs a level-2 line and answers -1
// (notifyExcelIsActive answers 0, as always). So is every one called on the
// opening thread itself while the add-in opens or closes: the close waits
// for its threads with that thread's events handled, and a host's own loop
// that runs there (GLib's, Qt's) may call in. Once the opening thread has
// ended, nothing can close the add-in any more and it stays open until the
// process ends. writeLog may be called from any thread, open or closed.
// captureDocCam pastes on the calling thread, which must be the main
// thread: opened on another, it is refused, and nothing is captured.
//
// The add-in leaves the host's process as it found it: the C library's
// locale (every category), the disposition of every signal but SIGPIPE and
// the environment are the same after open and after close as before open.
// SIGPIPE left at its default is ignored from open on, and stays so after
// close, as Qt's sockets need it; a handler of the host's stays, and so
// does whatever the host chooses after open.
#pragma once

#include "base/TivraExport.h"

extern "C" {
TIVRA_EXPORT int excelAddInOpen();
TIVRA_EXPORT int excelAddInClose();
TIVRA_EXPORT int captureDocCam();
TIVRA_EXPORT int changeVideoPathBack();
TIVRA_EXPORT int getVersionNumber(char *buffer);
TIVRA_EXPORT int writeLog(int level, const char *text);
TIVRA_EXPORT int notifyExcelIsActive();
TIVRA_EXPORT int launchApplication(short appId);
}
