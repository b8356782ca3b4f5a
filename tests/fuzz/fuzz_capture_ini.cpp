// Any capture.ini content through the record rewrites: no crash, the same
// result as the plainest reading of the format (split at every ";", drop
// the text after the last one, leave out the pieces that are ours; our
// record appended after the last ";"), and
// the rewrites keep their promises — our records gone, everyone else's
// intact.
#include <cstddef>
#include <cstdint>

#include <QList>

#include "intf/CaptureIni.h"

namespace {

// The model: the records as pieces, ours left out.
QByteArray withoutRecordsModel(const QByteArray &content, const QByteArray &id)
{
    QList<QByteArray> pieces = capture_ini::withoutByteOrderMark(content).split(';');
    pieces.removeLast();
    QByteArray kept;
    for (const QByteArray &piece : std::as_const(pieces)) {
        const qsizetype comma = piece.indexOf(',');
        if ((comma < 0 ? piece : piece.left(comma)) == id || piece.contains(id + ','))
            continue;
        kept += piece + ';';
    }
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    const QString self = QStringLiteral("{6f1c0d2e-8a4b-4c3d-9e5f-0123456789ab}");

    const QByteArray registered = capture_ini::withRecord(content, self, QStringLiteral("EXCEL"));
    const QByteArray withdrawn = capture_ini::withoutRecordsOf(registered, self);
    const QByteArray direct = capture_ini::withoutRecordsOf(content, self);

    if (direct != withoutRecordsModel(content, self.toUtf8()))
        __builtin_trap();
    // Our record starts on a record boundary of its own: an unfinished tail
    // before it would have made it unreachable.
    const QByteArray record = (self + QStringLiteral(",EXCEL;")).toUtf8();
    const QByteArray body = capture_ini::withoutByteOrderMark(content);
    if (registered != body.left(body.lastIndexOf(';') + 1) + record
        || !capture_ini::holdsRecord(registered, record))
        __builtin_trap();

    // Each rewrite drops one leading byte-order mark, which makes files that
    // start with several of them change at every rewrite: for those, not
    // crashing is all there is to check.
    if (body != content)
        return 0;
    // Registering then withdrawing is the same as withdrawing alone.
    if (withdrawn != direct)
        __builtin_trap();
    // Withdrawing twice changes nothing more, and what is left ends a record.
    if (capture_ini::withoutByteOrderMark(direct) == direct
        && capture_ini::withoutRecordsOf(direct, self) != direct)
        __builtin_trap();
    if (!direct.isEmpty() && !direct.endsWith(';'))
        __builtin_trap();
    // Nothing but our records and the unfinished tail is ever dropped.
    const qsizetype last = body.lastIndexOf(';');
    const QByteArray records = last < 0 ? QByteArray() : body.left(last + 1);
    if (direct.size() > records.size())
        __builtin_trap();
    if (!records.contains(self.toUtf8()) && direct != records)
        __builtin_trap();
    return 0;
}
