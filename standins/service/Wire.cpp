#include "Wire.h"

#include <QtEndian>

#include <cstring>

namespace Nexora::wire {

namespace {

void put16(QByteArray &out, quint16 v)
{
    uchar b[2];
    qToBigEndian(v, b);
    out.append(reinterpret_cast<const char *>(b), 2);
}

void put32(QByteArray &out, quint32 v)
{
    uchar b[4];
    qToBigEndian(v, b);
    out.append(reinterpret_cast<const char *>(b), 4);
}

// Reads big-endian fields off the front of a payload; any read past the
// end leaves it failed.
class Cursor
{
public:
    explicit Cursor(const QByteArray &bytes) : data(bytes) {}
    quint16 u16()
    {
        if (!has(2))
            return 0;
        const quint16 v = qFromBigEndian<quint16>(data.constData() + pos);
        pos += 2;
        return v;
    }
    quint32 u32()
    {
        if (!has(4))
            return 0;
        const quint32 v = qFromBigEndian<quint32>(data.constData() + pos);
        pos += 4;
        return v;
    }
    bool ok() const { return good; }
    bool atEnd() const { return pos == data.size(); }

private:
    bool has(int n)
    {
        if (data.size() - pos < n)
            good = false;
        return good;
    }
    const QByteArray &data;
    qsizetype pos = 0;
    bool good = true;
};

bool knownKind(quint8 k)
{
    return k >= quint8(Kind::Hello) && k <= quint8(Kind::Push);
}

} // namespace

QByteArray encode(const Frame &frame)
{
    QByteArray out;
    out.reserve(kHeaderSize + frame.payload.size());
    out.append(kMagic, 2);
    out.append(char(kFormatVersion));
    out.append(char(frame.kind));
    put16(out, frame.service);
    put16(out, frame.message);
    put32(out, frame.tag);
    put32(out, quint32(frame.payload.size()));
    out.append(frame.payload);
    return out;
}

void FrameReader::append(const QByteArray &bytes)
{
    if (err.isEmpty())
        buffer.append(bytes);
}

FrameReader::Status FrameReader::fail(const QString &why)
{
    err = why;
    buffer.clear();
    return Broken;
}

FrameReader::Status FrameReader::next(Frame *frame)
{
    if (!err.isEmpty())
        return Broken;
    // Judge the header as soon as its bytes are there, so that a bad or
    // oversized frame is refused before its body is waited for.
    if (buffer.size() >= 2 && std::memcmp(buffer.constData(), kMagic, 2) != 0)
        return fail(QStringLiteral("bad frame magic"));
    if (buffer.size() >= 3 && quint8(buffer.at(2)) != kFormatVersion)
        return fail(QStringLiteral("unsupported frame format version %1").arg(quint8(buffer.at(2))));
    if (buffer.size() >= 4 && !knownKind(quint8(buffer.at(3))))
        return fail(QStringLiteral("unknown frame kind %1").arg(quint8(buffer.at(3))));
    if (buffer.size() < kHeaderSize)
        return NeedMore;
    const auto *h = buffer.constData();
    const quint32 length = qFromBigEndian<quint32>(h + 12);
    if (length > kMaxPayload)
        return fail(QStringLiteral("frame of %1 bytes exceeds the bound of %2").arg(length).arg(kMaxPayload));
    if (buffer.size() < kHeaderSize + qsizetype(length))
        return NeedMore;
    frame->kind = Kind(quint8(h[3]));
    frame->service = qFromBigEndian<quint16>(h + 4);
    frame->message = qFromBigEndian<quint16>(h + 6);
    frame->tag = qFromBigEndian<quint32>(h + 8);
    frame->payload = buffer.mid(kHeaderSize, length);
    buffer.remove(0, kHeaderSize + length);
    return Ready;
}

QByteArray encodeHello(const QList<Offer> &offers)
{
    QByteArray out;
    put16(out, quint16(offers.size()));
    for (const Offer &o : offers) {
        put16(out, o.service);
        put16(out, quint16(o.versions.size()));
        for (quint32 v : o.versions)
            put32(out, v);
    }
    return out;
}

bool decodeHello(const QByteArray &payload, QList<Offer> *offers)
{
    Cursor in(payload);
    const int count = in.u16();
    if (!in.ok() || count > kMaxHelloServices)
        return false;
    QList<Offer> result;
    for (int i = 0; i < count; ++i) {
        Offer o;
        o.service = in.u16();
        const int versions = in.u16();
        if (!in.ok() || versions > kMaxHelloVersions)
            return false;
        for (int j = 0; j < versions; ++j)
            o.versions.append(in.u32());
        for (const Offer &seen : std::as_const(result))
            if (seen.service == o.service)
                return false;
        result.append(o);
    }
    if (!in.ok() || !in.atEnd())
        return false;
    *offers = result;
    return true;
}

QByteArray encodeAccepted(const QList<Accepted> &accepted)
{
    QByteArray out;
    put16(out, quint16(accepted.size()));
    for (const Accepted &a : accepted) {
        put16(out, a.service);
        put32(out, a.version);
    }
    return out;
}

bool decodeAccepted(const QByteArray &payload, QList<Accepted> *accepted)
{
    Cursor in(payload);
    const int count = in.u16();
    if (!in.ok() || count > kMaxHelloServices)
        return false;
    QList<Accepted> result;
    for (int i = 0; i < count; ++i) {
        Accepted a;
        a.service = in.u16();
        a.version = in.u32();
        result.append(a);
    }
    if (!in.ok() || !in.atEnd())
        return false;
    *accepted = result;
    return true;
}

QByteArray encodeInt(qint32 value)
{
    QByteArray out;
    put32(out, quint32(value));
    return out;
}

bool decodeInt(const QByteArray &payload, qint32 *value)
{
    Cursor in(payload);
    *value = qint32(in.u32());
    return in.ok() && in.atEnd();
}

} // namespace Nexora::wire
