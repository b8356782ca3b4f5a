// The records of capture.ini: "<instance id>,<office id>;" one after the
// other, nothing between them, nothing after the last but what someone
// else left there.
//
// The file is shared with the suite's other applications, so this works on
// its bytes rather than on decoded text: the separators are ASCII and never
// occur inside a UTF-8 sequence, so the result is the same as splitting the
// text, while another application's bytes pass through unchanged even where
// they are not valid UTF-8 (a decode and re-encode would replace them).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace capture_ini {

// A leading byte-order mark is not part of the first record; the file is
// written back without one, as a UTF-8 text reader and writer would.
inline QByteArray withoutByteOrderMark(const QByteArray &content)
{
    return content.startsWith("\xEF\xBB\xBF") ? content.mid(3) : content;
}

inline QByteArray withRecord(const QByteArray &content, const QString &instanceId, const QString &officeId)
{
    return withoutByteOrderMark(content) + (instanceId + QLatin1Char(',') + officeId + QLatin1Char(';')).toUtf8();
}

// Every record whose instance id is the given one is left out; the text
// after the last ";" is dropped; empty records stay. Registration appends
// right after whatever unfinished text the file ended with, so our record
// may carry that text in front of its id: such a record is ours too (an
// instance id is unique), or it would stay in the file for ever.
inline QByteArray withoutRecordsOf(const QByteArray &content, const QString &instanceId)
{
    const QByteArray id = instanceId.toUtf8();
    const QByteArray idAndComma = id + ',';
    QList<QByteArray> pieces = withoutByteOrderMark(content).split(';');
    pieces.removeLast();
    QByteArray kept;
    kept.reserve(content.size());
    for (const QByteArray &piece : std::as_const(pieces)) {
        const qsizetype comma = piece.indexOf(',');
        if ((comma < 0 ? piece : piece.left(comma)) == id || piece.contains(idAndComma))
            continue;
        kept += piece;
        kept += ';';
    }
    return kept;
}

} // namespace capture_ini
