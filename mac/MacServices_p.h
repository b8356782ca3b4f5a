// What of the macOS services only this library and its tests see.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// The paste notes once per process, for each refusal number, that it
// addresses Excel alone; a test that plays several processes in one starts
// each afresh with this.
void forgetExcelAloneNote();

namespace mac {

// What the general pasteboard held at one moment: each of its items in
// every type it offered, and the pasteboard's change count then.
struct PasteboardCopy
{
    struct Representation
    {
        QString type;
        QByteArray data;
    };
    using Item = QList<Representation>;

    // -1: the pasteboard was not read.
    qint64 changeCount = -1;
    QList<Item> items;

    bool holdsData() const;
};

// Any thread. Waits for the main thread's own pasteboard work around a
// paste (a few milliseconds, never the paste script), at most a few
// seconds; nothing is copied when the wait runs out. While a hand-over's
// copy stands on the pasteboard for its paste, the copy is of what the
// pasteboard held before it: what it holds for everyone else.
PasteboardCopy copyPasteboard();

// The main thread. Puts the copy on the pasteboard, pastes it as
// pastePictureCallback() does, and puts back what the pasteboard held
// before, unless another writer replaced the copy meanwhile. A copy that
// holds nothing, or that the pasteboard would not take, pastes what the
// pasteboard holds (after the failed write, what it held before, put back).
void pasteCopy(const PasteboardCopy &copy);

} // namespace mac
