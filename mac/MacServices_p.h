// What of the macOS services only this library and its tests see.
#pragma once

#include <QtGlobal>

// The paste notes once per process, for each refusal number, that it
// addresses Excel alone; a test that plays several processes in one starts
// each afresh with this.
void forgetExcelAloneNote();

namespace mac {

// The pasteboard's change count as the library's last paste on the main
// thread found it, just before the spreadsheet pasted (-1: none yet). The
// count is all the library reads of the pasteboard.
qint64 lastPastedChangeCount();

} // namespace mac
