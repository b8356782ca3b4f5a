// What the file benchmarks play of the suite: a file written whole, then
// moved into place by a rename, as the suite hands capture.ini and the
// language changes over; and their samples in milliseconds.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>

inline double millis(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline bool renameFile(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}
