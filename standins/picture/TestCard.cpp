#include "TestCard.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTime>
#include <QUuid>

#include "Clipboard.h"

namespace standin {
namespace {

// 5x7 glyphs for the clock, one row a byte, high bit left.
const unsigned char kDigits[11][7] = {
    {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70}, // 0
    {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70}, // 1
    {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8}, // 2
    {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70}, // 3
    {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10}, // 4
    {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70}, // 5
    {0x30, 0x40, 0x80, 0xF0, 0x88, 0x88, 0x70}, // 6
    {0xF8, 0x08, 0x10, 0x20, 0x40, 0x40, 0x40}, // 7
    {0x70, 0x88, 0x88, 0x70, 0x88, 0x88, 0x70}, // 8
    {0x70, 0x88, 0x88, 0x78, 0x08, 0x10, 0x60}, // 9
    {0x00, 0x60, 0x60, 0x00, 0x60, 0x60, 0x00}, // :
};

void drawGlyph(QImage &img, int glyph, int x0, int y0, int scale, QRgb color)
{
    for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
            if (kDigits[glyph][row] & (0x80 >> col))
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        img.setPixel(x0 + col * scale + dx, y0 + row * scale + dy, color);
}

} // namespace

bool writeTestCard(const QString &path, CardKind kind)
{
    constexpr int w = 640, h = 360;
    QImage img(w, h, QImage::Format_RGB32);
    if (kind == CardKind::DocumentCamera) {
        // Colour bars: what a camera test card looks like.
        const QRgb bars[] = {qRgb(192, 192, 192), qRgb(192, 192, 0), qRgb(0, 192, 192),
                             qRgb(0, 192, 0),     qRgb(192, 0, 192), qRgb(192, 0, 0),
                             qRgb(0, 0, 192)};
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y)
                img.setPixel(x, y, bars[x * 7 / w]);
    } else {
        // A desktop-like gradient with a window: what a screen capture is.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.setPixel(x, y, qRgb(20, 60 + y * 120 / h, 120 + x * 100 / w));
        for (int y = 60; y < 260; ++y)
            for (int x = 120; x < 520; ++x)
                img.setPixel(x, y, y < 84 ? qRgb(70, 70, 90) : qRgb(245, 245, 245));
    }

    const QString clock = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    constexpr int scale = 6;
    const int textWidth = int(clock.size()) * 6 * scale;
    const int x0 = (w - textWidth) / 2, y0 = h - 7 * scale - 30;
    for (int y = y0 - 10; y < y0 + 7 * scale + 10; ++y)
        for (int x = x0 - 10; x < x0 + textWidth + 4; ++x)
            img.setPixel(x, y, qRgb(0, 0, 0));
    for (int i = 0; i < clock.size(); ++i) {
        const QChar c = clock.at(i);
        const int glyph = c == QLatin1Char(':') ? 10 : c.digitValue();
        if (glyph >= 0)
            drawGlyph(img, glyph, x0 + i * 6 * scale, y0, scale, qRgb(255, 255, 255));
    }

    // Two cards drawn in the same second are still two pictures.
    img.setText(QStringLiteral("Card"), QUuid::createUuid().toString());

    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !img.save(&buffer, "PNG"))
        return false;
    // A card put on the clipboard gives the pasteboard a new owner.
    if (QDir::cleanPath(path) == QDir::cleanPath(clipboardFile()))
        return changeClipboard(png, true) >= 0;
    QDir().mkpath(QFileInfo(path).absolutePath());
    return clipboard_detail::writeWhole(path, png);
}

} // namespace standin
