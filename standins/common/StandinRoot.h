// Where the stand-ins keep what the real operating system and suite would.
//
// The product always uses the literal install paths. The stand-ins, which
// play the operating system, resolve such a path under the folder named by
// KELNO_STANDIN_ROOT when it is set, so tests and the demo run against a
// suite laid out in a folder of their own. It is read on every call, so a
// test may change it between cases.
#pragma once

#include <QDir>
#include <QString>
#include <QtGlobal>

#include <unistd.h>

namespace standin {

inline QString root()
{
    return qEnvironmentVariable("KELNO_STANDIN_ROOT");
}

// A literal absolute path as the stand-in operating system sees it.
inline QString mapPath(const QString &literalPath)
{
    const QString r = root();
    if (r.isEmpty() || !literalPath.startsWith(QLatin1Char('/')))
        return literalPath;
    return QDir::cleanPath(r + literalPath);
}

// State the stand-in suite keeps for itself: clipboard, workbook, controls.
inline QString stateDir()
{
    const QString r = root();
    if (!r.isEmpty())
        return QDir::cleanPath(r + QStringLiteral("/standin"));
    return QDir::tempPath() + QStringLiteral("/kelno-standin-") + QString::number(::getuid());
}

// The system clipboard: the picture the next paste takes.
inline QString clipboardFile()
{
    return stateDir() + QStringLiteral("/clipboard.png");
}

// The stand-in spreadsheet application's state (running, workbook).
inline QString excelDir()
{
    return stateDir() + QStringLiteral("/excel");
}

// Controls of the stand-in servers and the data manager.
inline QString controlDir()
{
    return stateDir() + QStringLiteral("/control");
}

} // namespace standin
