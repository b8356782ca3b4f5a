// The workbook is a zip archive; only its drawing parts change. Every other
// member is carried over as it was compressed, and the drawings are stored
// uncompressed, which every reader of the format accepts.
#include "OneCellAnchors.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <zlib.h>

namespace standin {
namespace {

constexpr quint32 localSignature = 0x04034b50;
constexpr quint32 centralSignature = 0x02014b50;
constexpr quint32 endSignature = 0x06054b50;
constexpr qsizetype localHeaderSize = 30;
constexpr qsizetype centralHeaderSize = 46;
constexpr qsizetype endRecordSize = 22;
constexpr qint64 emuPerPixel = 9525;

quint16 get16(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(b.constData() + at);
    return quint16(p[0] | p[1] << 8);
}

quint32 get32(const QByteArray &b, qsizetype at)
{
    return quint32(get16(b, at)) | quint32(get16(b, at + 2)) << 16;
}

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}

void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v & 0xffff));
    put16(b, quint16(v >> 16));
}

bool inflateRaw(const QByteArray &compressed, quint32 size, QByteArray *out)
{
    out->resize(qsizetype(size));
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    stream.next_out = reinterpret_cast<Bytef *>(out->data());
    stream.avail_out = uInt(size);
    const int result = inflate(&stream, Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream.total_out == size;
    inflateEnd(&stream);
    return whole;
}

// The drawing's anchors are taken in document order, which is the order
// the pictures were inserted in.
bool rewriteDrawing(QByteArray *xml, const QList<QSize> &sizes)
{
    static const QRegularExpression anchor(
        QStringLiteral("<xdr:twoCellAnchor[^>]*>(.*?)</xdr:twoCellAnchor>"),
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression from(QStringLiteral("<xdr:from>.*?</xdr:from>"),
                                         QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression to(QStringLiteral("<xdr:to>.*?</xdr:to>"),
                                       QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression pictureExtent(QStringLiteral("<a:ext cx=\"\\d+\" cy=\"\\d+\"/>"));

    const QString text = QString::fromUtf8(*xml);
    QString result;
    qsizetype done = 0;
    qsizetype index = 0;
    QRegularExpressionMatchIterator it = anchor.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (index >= sizes.size())
            return false;
        QString body = match.captured(1);
        const QRegularExpressionMatch start = from.match(body);
        if (!start.hasMatch() || !to.match(body).hasMatch() || !pictureExtent.match(body).hasMatch())
            return false;
        const QString cx = QString::number(sizes.at(index).width() * emuPerPixel);
        const QString cy = QString::number(sizes.at(index).height() * emuPerPixel);
        const QString extent = QStringLiteral("cx=\"") + cx + QStringLiteral("\" cy=\"") + cy + QStringLiteral("\"/>");
        body.replace(to, QString());
        body.replace(pictureExtent, QStringLiteral("<a:ext ") + extent);
        body.insert(start.capturedEnd(), QStringLiteral("<xdr:ext ") + extent);
        result += QStringView(text).mid(done, match.capturedStart() - done);
        result += QStringLiteral("<xdr:oneCellAnchor>") + body + QStringLiteral("</xdr:oneCellAnchor>");
        done = match.capturedEnd();
        ++index;
    }
    if (index != sizes.size())
        return false;
    result += QStringView(text).mid(done);
    *xml = result.toUtf8();
    return true;
}

} // namespace

QString anchorPicturesAtOneCell(const QString &path, const QList<QSize> &sizes)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("The workbook could not be read again.");
    const QByteArray zip = in.readAll();
    in.close();

    const QString malformed = QStringLiteral("The workbook is not an archive the stand-in can read.");
    qsizetype end = zip.size() - endRecordSize;
    while (end >= 0 && get32(zip, end) != endSignature)
        --end;
    if (end < 0)
        return malformed;
    const quint16 count = get16(zip, end + 10);
    qsizetype central = qsizetype(get32(zip, end + 16));

    QByteArray members;
    QByteArray directory;
    int drawings = 0;
    for (quint16 i = 0; i < count; ++i) {
        if (central + centralHeaderSize > zip.size() || get32(zip, central) != centralSignature)
            return malformed;
        const quint16 flags = get16(zip, central + 8);
        quint16 method = get16(zip, central + 10);
        const quint16 time = get16(zip, central + 12);
        const quint16 date = get16(zip, central + 14);
        quint32 crc = get32(zip, central + 16);
        quint32 compressedSize = get32(zip, central + 20);
        quint32 size = get32(zip, central + 24);
        const quint16 nameLength = get16(zip, central + 28);
        const qsizetype next = central + centralHeaderSize + nameLength + get16(zip, central + 30)
            + get16(zip, central + 32);
        const qsizetype local = qsizetype(get32(zip, central + 42));
        const QByteArray name = zip.mid(central + centralHeaderSize, nameLength);
        if (compressedSize == 0xffffffff || size == 0xffffffff || local + localHeaderSize > zip.size()
            || get32(zip, local) != localSignature)
            return malformed;
        const qsizetype data = local + localHeaderSize + get16(zip, local + 26) + get16(zip, local + 28);
        if (data + qsizetype(compressedSize) > zip.size())
            return malformed;
        QByteArray content = zip.mid(data, qsizetype(compressedSize));

        if (name.startsWith("xl/drawings/drawing") && name.endsWith(".xml")) {
            QByteArray xml;
            if (method == Z_DEFLATED) {
                if (!inflateRaw(content, size, &xml))
                    return malformed;
            } else if (method == 0) {
                xml = content;
            } else {
                return malformed;
            }
            if (!rewriteDrawing(&xml, sizes))
                return QStringLiteral("The workbook's drawing does not hold the pictures pasted.");
            content = xml;
            method = 0;
            size = compressedSize = quint32(content.size());
            crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(content.constData()), uInt(content.size())));
            ++drawings;
        }

        const quint32 offset = quint32(members.size());
        // Sizes and checksum are in the header, so no data descriptor follows.
        const quint16 headerFlags = quint16(flags & ~0x0008);
        put32(members, localSignature);
        put16(members, 20);
        put16(members, headerFlags);
        put16(members, method);
        put16(members, time);
        put16(members, date);
        put32(members, crc);
        put32(members, compressedSize);
        put32(members, size);
        put16(members, nameLength);
        put16(members, 0);
        members.append(name);
        members.append(content);

        put32(directory, centralSignature);
        put16(directory, get16(zip, central + 4));
        put16(directory, 20);
        put16(directory, headerFlags);
        put16(directory, method);
        put16(directory, time);
        put16(directory, date);
        put32(directory, crc);
        put32(directory, compressedSize);
        put32(directory, size);
        put16(directory, nameLength);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, get16(zip, central + 36));
        put32(directory, get32(zip, central + 38));
        put32(directory, offset);
        directory.append(name);
        central = next;
    }
    if (drawings == 0 && !sizes.isEmpty())
        return QStringLiteral("The workbook has no drawing for the pictures pasted.");

    QByteArray out = members + directory;
    put32(out, endSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, quint32(directory.size()));
    put32(out, quint32(members.size()));
    put16(out, 0);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit())
        return QStringLiteral("The workbook could not be rewritten.");
    return QString();
}

} // namespace standin
