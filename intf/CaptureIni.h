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
#include <QStringView>
#include <QUuid>

#include <chrono>

#include "base/FolderLock.h"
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

// The office ids of the suite's add-ins that register in capture.ini.
inline QList<QString> knownOfficeIds()
{
    return {QStringLiteral("EXCEL"), QStringLiteral("PPT"), QStringLiteral("WORD")};
}

// Whether a name is some instance's trigger file: an instance id (a UUID in
// braces, as QUuid writes it, in either case) followed by a known office id
// and ".ini". Another file that merely looks like one, left beside
// capture.ini, is no hand-over: taking it back would make its content the
// records.
inline bool isTriggerName(const QString &name)
{
    constexpr qsizetype idLength = 38;
    const QLatin1String suffix(".ini");
    if (name.size() <= idLength + suffix.size() || !name.endsWith(suffix) || name.at(0) != QLatin1Char('{')
        || name.at(idLength - 1) != QLatin1Char('}'))
        return false;
    const QUuid id = QUuid::fromString(QStringView(name).left(idLength));
    if (id.isNull())
        return false;
    return knownOfficeIds().contains(name.mid(idLength, name.size() - idLength - suffix.size()));
}

// The companion lock file beside capture.ini, taken by earlier versions of
// this library alone.
inline QString lockFileName()
{
    return QStringLiteral("capture.ini.lock");
}

// The lock where the file system allows no flock: a file made only where
// none stands, removed when its holder lets go.
inline QString exclusiveLockFileName()
{
    return QStringLiteral("capture.ini.lck");
}

// The lock every instance of this library, in any process, takes around
// each rewrite of capture.ini: the capture folder's lock, with
// capture.ini.lock as its companion file, or capture.ini.lck where neither
// can be locked. (capture.ini itself is replaced by the suite's renames and
// by our own rewrites, so a lock on it would guard a file that may be
// gone.) `staleness` carries what one instance saw of lock files in its
// way from one try to the next.
class Lock : public shared_file::FolderLock
{
public:
    Lock(const shared_file::Folder &captureFolder, std::chrono::milliseconds wait, Staleness *staleness = nullptr)
        : FolderLock(captureFolder, lockFileName(), wait, exclusiveLockFileName(), staleness)
    {
    }
};

// A leading byte-order mark is not part of the first record; the file is
// written back without one, as a UTF-8 text reader and writer would.
inline QByteArray withoutByteOrderMark(const QByteArray &content)
{
    return content.startsWith("\xEF\xBB\xBF") ? content.mid(3) : content;
}

// Our record starts on a record boundary of its own: whatever follows the
// last ";" (a record cut short by a crash or a power cut mid-write) is no
// record, and is dropped as the withdrawal drops it. Appended after it, our
// id would read as that text and ours together, the suite would hand over
// to a name no instance serves, and capture.ini would be stranded there.
inline QByteArray withRecord(const QByteArray &content, const QString &instanceId, const QString &officeId)
{
    const QByteArray body = withoutByteOrderMark(content);
    const qsizetype boundary = body.lastIndexOf(';') + 1;
    const QByteArray record = (instanceId + QLatin1Char(',') + officeId + QLatin1Char(';')).toUtf8();
    QByteArray result;
    result.reserve(boundary + record.size());
    result.append(body.constData(), boundary);
    result += record;
    return result;
}

// Whether the content holds the record, whole and on a record boundary.
inline bool holdsRecord(const QByteArray &content, const QByteArray &record)
{
    const QByteArray body = withoutByteOrderMark(content);
    for (qsizetype at = body.indexOf(record); at >= 0; at = body.indexOf(record, at + 1)) {
        if (at == 0 || body.at(at - 1) == ';')
            return true;
    }
    return false;
}

// Whether any record in the content names the instance. Read loosely, so
// that an instance whose record an earlier version appended after
// unfinished text still counts as registered.
inline bool namesInstance(const QByteArray &content, const QString &instanceId)
{
    return content.contains((instanceId + QLatin1Char(',')).toUtf8());
}

// The record the suite made a hand-over's name from: the name is the
// record's id and office id followed by ".ini". Empty for a name no record
// makes (no known office id before ".ini").
inline QByteArray recordBehindName(const QString &name)
{
    const QLatin1String suffix(".ini");
    if (!name.endsWith(suffix))
        return QByteArray();
    for (const QString &office : knownOfficeIds()) {
        const qsizetype idLength = name.size() - suffix.size() - office.size();
        if (idLength > 0 && QStringView(name).mid(idLength, office.size()) == office)
            return (name.left(idLength) + QLatin1Char(',') + office + QLatin1Char(';')).toUtf8();
    }
    return QByteArray();
}

// Whether the suite made the name from a record cut short with an
// instance's record appended right after it: unfinished text, then a
// trigger's name. No instance bears such an id, so none will serve it.
inline bool isTornTriggerName(const QString &name)
{
    constexpr qsizetype idLength = 38;
    const QLatin1String suffix(".ini");
    for (const QString &office : knownOfficeIds()) {
        const qsizetype end = name.size() - suffix.size() - office.size();
        if (end > idLength && name.endsWith(office + suffix) && isTriggerName(name.mid(end - idLength)))
            return true;
    }
    return false;
}

// Where an instance holds capture.ini while it serves a hand-over: the
// trigger is taken off its name first, so that whatever stands at the
// trigger's name is a hand-over made since. Hidden, and another name for
// each hand-over an instance serves ("." + trigger name + "." + a count),
// so that a peer that sees the same name stand for long knows it is the
// same hand-over, left by an instance that died while serving it.
inline QString servingName(const QString &instanceId, const QString &officeId, quint64 count)
{
    return QLatin1Char('.') + triggerName(instanceId, officeId) + QLatin1Char('.') + QString::number(count);
}

inline bool isServingName(const QString &name)
{
    if (!name.startsWith(QLatin1Char('.')))
        return false;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 1 || dot + 1 == name.size())
        return false;
    for (qsizetype i = dot + 1; i < name.size(); ++i) {
        if (!name.at(i).isDigit() || name.at(i).unicode() > 0x7f)
            return false;
    }
    return isTriggerName(name.mid(1, dot - 1));
}

// Every record whose instance id is the given one is left out; the text
// after the last ";" is dropped; empty records stay. Earlier versions
// appended their record right after whatever unfinished text the file ended
// with, so a record may carry that text in front of our id: such a record is
// ours too (an instance id is unique), or it would stay in the file for ever.
//
// Our records are found where the id stands in the bytes, and the bytes
// around them are copied as they are: a file of others' records is one
// copy, however many records it holds.
inline QByteArray withoutRecordsOf(const QByteArray &content, const QString &instanceId)
{
    const QByteArray id = instanceId.toUtf8();
    const QByteArray idAndComma = id + ',';
    const qsizetype start = content.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const qsizetype last = content.lastIndexOf(';');
    if (last < start)
        return QByteArray();
    QByteArray kept;
    kept.reserve(last + 1 - start);
    qsizetype copyFrom = start;
    qsizetype from = start;
    while (!id.isEmpty()) {
        const qsizetype hit = content.indexOf(id, from);
        if (hit < 0 || hit > last)
            break;
        const qsizetype end = content.indexOf(';', hit);
        if (end < 0 || end > last)
            break;
        qsizetype begin = hit;
        while (begin > from && content.at(begin - 1) != ';')
            --begin;
        const QByteArrayView piece(content.constData() + begin, end - begin);
        if (piece == id || piece.indexOf(idAndComma) >= 0) {
            kept.append(content.constData() + copyFrom, begin - copyFrom);
            copyFrom = end + 1;
        }
        from = end + 1;
    }
    kept.append(content.constData() + copyFrom, last + 1 - copyFrom);
    return kept;
}

} // namespace capture_ini
