// The frames a connector and a server exchange over their local socket.
// docs/wire.md describes the format; this header is its one definition.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace Nexora::wire {

constexpr char kMagic[2] = {'K', 'N'};
constexpr quint8 kFormatVersion = 1;
constexpr int kHeaderSize = 16;
constexpr quint32 kMaxPayload = 256 * 1024;
// A hello names few services with few versions each; the bounds keep a
// hostile count from turning into a large allocation.
constexpr int kMaxHelloServices = 32;
constexpr int kMaxHelloVersions = 32;

enum class Kind : quint8 {
    Hello = 1,
    HelloAccepted = 2,
    HelloRefused = 3,
    Request = 4,
    Reply = 5,
    Push = 6,
};

struct Frame
{
    Kind kind = Kind::Hello;
    quint16 service = 0;
    quint16 message = 0;
    // Request id of a request and its reply (0: no reply wanted), reason
    // code of a refusal, otherwise 0.
    quint32 tag = 0;
    QByteArray payload;
};

QByteArray encode(const Frame &frame);

// Splits a byte stream into frames. Once broken it stays broken: the
// session that fed it is to be closed.
class FrameReader
{
public:
    enum Status { NeedMore, Ready, Broken };

    void append(const QByteArray &bytes);
    Status next(Frame *frame);
    QString error() const { return err; }

private:
    Status fail(const QString &why);

    QByteArray buffer;
    QString err;
};

struct Offer
{
    quint16 service = 0;
    QList<quint32> versions;
};

struct Accepted
{
    quint16 service = 0;
    quint32 version = 0;
};

QByteArray encodeHello(const QList<Offer> &offers);
bool decodeHello(const QByteArray &payload, QList<Offer> *offers);
QByteArray encodeAccepted(const QList<Accepted> &accepted);
bool decodeAccepted(const QByteArray &payload, QList<Accepted> *accepted);
QByteArray encodeInt(qint32 value);
bool decodeInt(const QByteArray &payload, qint32 *value);

// Why a hello was refused; sessionHelloFailed carries these.
enum Reason : qint32 {
    kReasonNoService = 0x0101,         // the hello offered no service
    kReasonUnknownService = 0x0102,    // the server does not serve a service offered
    kReasonNoCommonVersion = 0x0103,   // no protocol version both sides speak
    kReasonForeignPeer = 0x0201,       // the peer runs as another user (found by the connector)
};

// The diagnose service every stand-in server carries.
constexpr quint16 kDiagnoseService = 0x7F01;
constexpr quint32 kDiagnoseVersion = 1;
enum DiagnoseMessage : quint16 {
    kDiagnosePing = 0x0001,      // answers the server's process id
    kDiagnoseUptime = 0x0002,    // answers the server's uptime in seconds
    kDiagnoseLeaving = 0x0003,   // one way: the client is shutting down
    kDiagnosePushBack = 0x0004,  // answers 0, then pushes kDiagnosePushed with the same payload
    kDiagnosePushed = 0x0104,
};

} // namespace Nexora::wire
