// What of the macOS services only this library and its tests see.
#pragma once

// The paste notes once per process that it addresses Excel alone; a test
// that plays several processes in one starts each afresh with this.
void forgetExcelAloneNote();
