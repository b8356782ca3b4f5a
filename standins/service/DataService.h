// The stand-in data manager's own server: what the data manager writes to
// it, in the frames of Wire.h. docs/standins.md describes both ends.
#pragma once

#include <QString>
#include <QtGlobal>

namespace Nexora::data {

// The server's program, in the suite's apps folder, and its service name
// (its socket and pid file in the run folder).
inline QString serverExecutable()
{
    return QStringLiteral(
        "/Library/Application Support/Kelno/apps/TivraDataServer.app/Contents/MacOS/TivraDataServer");
}
inline QString serviceName()
{
    return QStringLiteral("TivraSuiteDataServer");
}

constexpr quint16 kService = 0x8020;
constexpr quint32 kVersion = 100;

// Requests without an answer (tag 0); the payload is UTF-8 text.
enum Message : quint16 {
    kActiveOffice = 0x0001,   // "<office id>,1" or "<office id>,0"
    kCaptureToOffice = 0x0002, // "<office id>"
};

} // namespace Nexora::data
