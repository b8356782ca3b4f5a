// What the soak and fault tests share: the host's echoed log lines read as
// they come, its resource figures, zombies among its children, and files
// placed the way the suite places them.
#pragma once

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QTest>

#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "HostProcess.h"
#include "StandinSuite.h"

namespace soak {

using test_support::readBytes;
using test_support::writeBytes;

// Written under another name and renamed into place, so a poller never
// reads half a file.
inline bool placeFile(const QString &path, const QByteArray &bytes)
{
    const QString part = path + QStringLiteral(".part");
    return writeBytes(part, bytes)
        && ::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) == 0;
}

inline int lineCount(const QString &path)
{
    return int(readBytes(path).count('\n'));
}

// The host's standard error, where the stand-in log system echoes every
// line, counted by level and message as it arrives. Reading as we go keeps
// a long session's pipe drained.
class Echo
{
public:
    explicit Echo(HostProcess &h) : host(h) {}

    int count(int level, const QString &message)
    {
        pull();
        return counts.value(key(level, message));
    }

    // All lines seen so far, for failure messages.
    QString tail() const { return lastLines.join(QLatin1Char('\n')); }

    void pull()
    {
        pending += host.process.readAllStandardError();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            lastLines.append(line);
            if (lastLines.size() > 40)
                lastLines.removeFirst();
            static const QRegularExpression shape(QStringLiteral("\\[(\\d+)\\] tivraSuite/excelIntf: (.*)$"));
            const QRegularExpressionMatch m = shape.match(line);
            if (m.hasMatch()) {
                const QString k = key(m.captured(1).toInt(), m.captured(2));
                ++counts[k];
                inOrder.append(k);
            }
        }
    }

    // How many lines of the message came between the last line `from` and
    // the first line `to` after it, in the order the host wrote them: lines
    // of several threads, whenever this test gets to read them.
    int countBetween(int fromLevel, const QString &from, int toLevel, const QString &to, int level,
                     const QString &message)
    {
        pull();
        const qsizetype start = inOrder.lastIndexOf(key(fromLevel, from));
        if (start < 0)
            return -1;
        const QString end = key(toLevel, to);
        const QString wanted = key(level, message);
        int n = 0;
        for (qsizetype i = start + 1; i < inOrder.size() && inOrder.at(i) != end; ++i)
            n += inOrder.at(i) == wanted;
        return n;
    }

private:
    static QString key(int level, const QString &message) { return QString::number(level) + QLatin1Char('|') + message; }

    HostProcess &host;
    QByteArray pending;
    QHash<QString, int> counts;
    QStringList inOrder;
    QStringList lastLines;
};

struct Stats
{
    int threads = -1;
    int fds = -1;
    int sockets = -1;
    bool operator==(const Stats &o) const { return threads == o.threads && fds == o.fds && sockets == o.sockets; }
};

inline QString toString(const Stats &s)
{
    return QStringLiteral("threads %1, fds %2, sockets %3").arg(s.threads).arg(s.fds).arg(s.sockets);
}

// The host's own figures ("stats"), read from its standard output.
inline Stats hostStats(HostProcess &host)
{
    static int serial = 0;
    const QString marker = QStringLiteral("stats-done-%1").arg(++serial);
    host.process.write("stats\necho " + marker.toUtf8() + '\n');
    static const QRegularExpression shape(QStringLiteral("stats: threads (\\d+), fds (\\d+), sockets (\\d+)"));
    Stats s;
    for (int waited = 0; waited < 600; ++waited) {
        while (host.process.canReadLine()) {
            const QString line = QString::fromUtf8(host.process.readLine()).trimmed();
            host.output += line + QLatin1Char('\n');
            const QRegularExpressionMatch m = shape.match(line);
            if (m.hasMatch())
                s = {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
            if (line == marker)
                return s;
        }
        host.process.waitForReadyRead(100);
    }
    return s;
}

// Children of that process that ended and were never collected.
inline QList<pid_t> zombieChildren(qint64 parent)
{
    QList<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &e : entries) {
        bool numeric = false;
        const pid_t pid = e.toInt(&numeric);
        if (!numeric)
            continue;
        const QByteArray stat = readBytes(QStringLiteral("/proc/%1/stat").arg(e));
        // "pid (comm) S ppid ...": the name may hold blanks, the ')' ends it.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(0) == "Z" && fields.at(1).toLongLong() == parent)
            found << pid;
    }
    return found;
}

// The record this add-in instance holds in capture.ini: the braced id of
// the one EXCEL record that is not in `others`.
inline QString ourInstanceId(const QByteArray &captureIni, const QByteArray &others)
{
    const QString text = QString::fromUtf8(captureIni.mid(others.size()));
    static const QRegularExpression record(QStringLiteral("(\\{[0-9a-f-]{36}\\}),EXCEL;"));
    const QRegularExpressionMatch m = record.match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace soak
