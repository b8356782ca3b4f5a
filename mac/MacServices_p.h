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

// Any thread. Waits for a paste the main thread is making (it puts
// pictures of its own on the pasteboard for a moment), at most a few
// seconds; nothing is copied when the wait runs out.
PasteboardCopy copyPasteboard();

// The main thread. Puts the copy on the pasteboard, pastes it as
// pastePictureCallback() does, and puts back what the pasteboard held
// before, unless another writer replaced the copy meanwhile. A copy that
// holds nothing pastes what the pasteboard holds.
void pasteCopy(const PasteboardCopy &copy);

} // namespace mac
