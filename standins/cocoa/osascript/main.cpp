// Stand-in of the script interpreter: plays System Events and the
// spreadsheet application for the one script the add-in runs, the paste.
//
// The script arrives as osascript takes it, each line after its own "-e".
// An error message goes to the error output and the exit status is 1; a
// script that ends quietly exits with 0. The state it plays lives under
// standin::excelDir():
//   running         present while the spreadsheet application runs
//   workbook/       present while a workbook is open; a paste adds to it
//   script-error    present: every script fails with its text (UTF-8)
// The last script received is kept in standin::stateDir()/osascript/last-script.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdio>

#include <xlsxwriter.h>

#include "StandinRoot.h"

namespace {

const char pasteScript[] =
    "tell application \"System Events\"\n"
    "   set excelIsRunning to exists process \"Microsoft Excel\"\n"
    "end tell\n"
    "if excelIsRunning then tell application \"Microsoft Excel\"\n"
    "   set hasActiveWorkBook to exists active workbook\n"
    "   if hasActiveWorkBook then paste special on worksheet active sheet\n"
    "end tell";

int fail(const QString &message)
{
    const QByteArray bytes = message.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fputc('\n', stderr);
    return 1;
}

void record(const QString &script)
{
    const QString folder = standin::stateDir() + QStringLiteral("/osascript");
    QDir().mkpath(folder);
    QSaveFile file(folder + QStringLiteral("/last-script"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(script.toUtf8());
        file.commit();
    }
}

quint32 bigEndian32(const QByteArray &bytes, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

// Height in pixels at which a picture shows on a sheet: its pixel height at
// 96 dots per inch, scaled by the resolution the picture states.
bool pictureHeight(const QByteArray &png, double *height)
{
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (png.size() < 33 || !png.startsWith(QByteArray(signature, 8))
        || png.mid(12, 4) != "IHDR")
        return false;
    *height = bigEndian32(png, 20);
    qsizetype at = 8;
    while (at + 12 <= png.size()) {
        const quint32 length = bigEndian32(png, at);
        const QByteArray type = png.mid(at + 4, 4);
        if (type == "IDAT" || at + 12 + qsizetype(length) > png.size())
            break;
        if (type == "pHYs" && length == 9 && png.at(at + 16) == 1) {
            const double dpi = bigEndian32(png, at + 12) * 0.0254;
            if (dpi > 0)
                *height = *height * 96.0 / dpi;
            break;
        }
        at += 12 + qsizetype(length);
    }
    return *height > 0;
}

QStringList pictureList(const QString &workbook)
{
    QFile list(workbook + QStringLiteral("/pictures.txt"));
    if (!list.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Rewrites workbook.xlsx with every picture pasted so far, one under the
// other on the one sheet.
QString writeWorkbook(const QString &workbook, const QStringList &pictures)
{
    const QString target = workbook + QStringLiteral("/workbook.xlsx");
    const QString partial = workbook + QStringLiteral("/.workbook.xlsx.partial");
    const QByteArray partialName = QFile::encodeName(partial);
    lxw_workbook *book = workbook_new(partialName.constData());
    if (!book)
        return QStringLiteral("The workbook could not be written.");
    lxw_worksheet *sheet = workbook_add_worksheet(book, "Sheet1");
    lxw_row_t row = 0;
    for (const QString &name : pictures) {
        const QString path = workbook + QLatin1Char('/') + name;
        QFile picture(path);
        double height = 0;
        if (!picture.open(QIODevice::ReadOnly) || !pictureHeight(picture.readAll(), &height))
            continue;
        const QByteArray pathName = QFile::encodeName(path);
        lxw_image_options options = {};
        options.x_scale = 1;
        options.y_scale = 1;
        worksheet_insert_image_opt(sheet, row, 0, pathName.constData(), &options);
        // Rows are 20 pixels high by default; one empty row between pictures.
        row += lxw_row_t(std::ceil(height / 20.0)) + 1;
    }
    const lxw_error result = workbook_close(book);
    if (result != LXW_NO_ERROR) {
        QFile::remove(partial);
        return QStringLiteral("The workbook could not be written: ")
            + QString::fromUtf8(lxw_strerror(result));
    }
    QFile::remove(target);
    if (!QFile::rename(partial, target))
        return QStringLiteral("The workbook could not be saved.");
    return QString();
}

int paste(const QString &workbook)
{
    // Two pastes may run at once: the host's and the capture hand-over's.
    QLockFile lock(workbook + QStringLiteral("/.paste.lock"));
    if (!lock.tryLock(30000))
        return fail(QStringLiteral("Microsoft Excel got an error: The workbook is busy."));

    QFile clipboard(standin::clipboardFile());
    if (!clipboard.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Microsoft Excel got an error: There is nothing on the clipboard to paste."));
    const QByteArray png = clipboard.readAll();
    double height = 0;
    if (!pictureHeight(png, &height))
        return fail(QStringLiteral("Microsoft Excel got an error: The clipboard contents cannot be pasted."));

    QStringList pictures = pictureList(workbook);
    const QString name =
        QStringLiteral("picture-%1.png").arg(pictures.size() + 1, 3, 10, QLatin1Char('0'));
    QSaveFile copy(workbook + QLatin1Char('/') + name);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(png) != png.size() || !copy.commit())
        return fail(QStringLiteral("Microsoft Excel got an error: The picture could not be stored."));

    QFile list(workbook + QStringLiteral("/pictures.txt"));
    if (!list.open(QIODevice::WriteOnly | QIODevice::Append)
        || list.write((name + QLatin1Char('\n')).toUtf8()) < 0)
        return fail(QStringLiteral("Microsoft Excel got an error: The picture could not be listed."));
    list.close();
    pictures.append(name);

    const QString problem = writeWorkbook(workbook, pictures);
    if (!problem.isEmpty())
        return fail(QStringLiteral("Microsoft Excel got an error: ") + problem);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList lines;
    for (int i = 1; i < argc; i += 2) {
        if (qstrcmp(argv[i], "-e") != 0 || i + 1 >= argc)
            return fail(QStringLiteral("usage: osascript -e statement [-e statement ...]"));
        lines.append(QString::fromUtf8(argv[i + 1]));
    }
    const QString script = lines.join(QLatin1Char('\n'));
    record(script);

    const QString excel = standin::excelDir();
    QFile forced(excel + QStringLiteral("/script-error"));
    if (forced.open(QIODevice::ReadOnly)) {
        QString message = QString::fromUtf8(forced.readAll());
        while (message.endsWith(QLatin1Char('\n')))
            message.chop(1);
        return fail(message);
    }

    if (script != QLatin1String(pasteScript))
        return fail(QStringLiteral("The stand-in interpreter understands only the paste script."));

    if (!QFileInfo::exists(excel + QStringLiteral("/running")))
        return 0;
    const QString workbook = excel + QStringLiteral("/workbook");
    if (!QFileInfo(workbook).isDir())
        return 0;
    return paste(workbook);
}
