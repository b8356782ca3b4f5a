// capture.ini, the hand-over file in the capture folder: its name, the
// trigger file the suite renames it to, its lock, and its records.
//
// The records: "<instance id>,<office id>;" one after the other, nothing
// between them, nothing after the last but what someone else left there.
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

#include <chrono>

#include "base/SharedFile.h"

namespace capture_ini {

inline QString fileName()
{
    return QStringLiteral("capture.ini");
}

// What the suite renames capture.ini to when it hands a capture over to an
// instance: that instance's id (a UUID in braces) followed by the office
// id and ".ini".
inline QString triggerName(const QString &instanceId, const QString &officeId)
{
    return instanceId + officeId + QStringLiteral(".ini");
}

// Whether a name is some instance's trigger file, whatever its ids.
inline bool isTriggerName(const QString &name)
{
    return name.startsWith(QLatin1Char('{')) && name.endsWith(QLatin1String(".ini")) && name.contains(QLatin1Char('}'));
}

// The companion lock file beside capture.ini, taken by earlier versions of
// this library alone.
inline QString lockFileName()
{
    return QStringLiteral("capture.ini.lock");
}

// The lock every instance of this library, in any process, takes around
// each rewrite of capture.ini: the capture folder's lock, with
// capture.ini.lock as its companion file. (capture.ini itself is replaced
// by the suite's renames and by our own rewrites, so a lock on it would
// guard a file that may be gone.)
class Lock : public shared_file::FolderLock
{
public:
    Lock(const shared_file::Folder &captureFolder, std::chrono::milliseconds wait)
        : FolderLock(captureFolder, lockFileName(), wait)
    {
    }
};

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
