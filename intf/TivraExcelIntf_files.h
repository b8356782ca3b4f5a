// Small file helpers shared by the hand-over and language files of the
// interface object. The files are exchanged with the suite's other
// applications: UTF-8 without a byte-order mark, no line breaks added,
// rewritten whole.
#pragma once

#include <QFile>
#include <QString>
#include <QStringConverter>
#include <QTextStream>

#include <sys/stat.h>

#include <optional>

namespace intf_files {

// One stat() of the path; true only for a regular file (symbolic links are
// followed, as the suite's own checks do).
inline bool statRegularFile(const QString &path, struct stat *st = nullptr)
{
    struct stat local;
    struct stat *s = st ? st : &local;
    return ::stat(QFile::encodeName(path).constData(), s) == 0 && S_ISREG(s->st_mode);
}

// The whole file as UTF-8 text, or nothing when it cannot be opened or read.
inline std::optional<QString> readUtf8(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QTextStream in(&f);
    in.setEncoding(QStringConverter::Utf8);
    QString text = in.readAll();
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    return text;
}

// The whole file as it is, or nothing when it cannot be opened or read.
inline std::optional<QByteArray> readBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// Creates or empties the file and writes the bytes; results are not examined.
inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    f.write(bytes);
}

// Creates or empties the file and writes the text; results are not examined.
inline void writeUtf8(const QString &path, const QString &text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QTextStream out(&f);
    out.setEncoding(QStringConverter::Utf8);
    out.setGenerateByteOrderMark(false);
    out << text;
    out.flush();
}

} // namespace intf_files
