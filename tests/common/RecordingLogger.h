// A logger that keeps the lines the log system hands it, for tests that
// look at what was logged.
#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include "LogSystem.h"

class RecordingLogger : public SysLogger
{
public:
    struct Entry
    {
        int level = -1;
        QString module;
        QString message;
        bool operator==(const Entry &o) const
        {
            return level == o.level && module == o.module && message == o.message;
        }
    };

    void writeLine(const QString &line) override
    {
        QMutexLocker lock(&mutex);
        lines.append(line);
    }

    QStringList takeLines()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(lines, QStringList());
    }

    // "<date> <time> [<level>] <module>: <message>"
    static Entry parse(const QString &line)
    {
        static const QRegularExpression layout(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[(\\d+)\\] ([^:]*): (.*)$"),
            QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch m = layout.match(line);
        if (!m.hasMatch())
            return Entry{-1, QString(), line};
        return Entry{m.captured(1).toInt(), m.captured(2), m.captured(3)};
    }

    QList<Entry> takeEntries()
    {
        QList<Entry> entries;
        const QStringList taken = takeLines();
        for (const QString &l : taken)
            entries.append(parse(l));
        return entries;
    }

private:
    QMutex mutex;
    QStringList lines;
};

inline char *toString(const RecordingLogger::Entry &e)
{
    return qstrdup(QStringLiteral("[%1] %2: %3").arg(e.level).arg(e.module, e.message).toUtf8().constData());
}
