// Stand-in of the script interpreter: plays System Events and the
// spreadsheet application for the scripts the add-in runs, the paste and
// the paste that addresses the spreadsheet alone.
//
// The script arrives as osascript takes it, each line after its own "-e".
// An error goes to the error output as osascript writes it (the script's
// range, "execution error:", the message and the error number in
// brackets) and the exit status is 1; a script that ends quietly exits
// with 0. The state it plays lives under standin::excelDir():
//   running              present while the spreadsheet application runs
//   sandboxed            present: the spreadsheet is sandboxed, so an Apple
//                        event to System Events is refused
//   system-events-error-number
//                        present: the paste script's System Events part
//                        fails with that error number (-1712 not answered
//                        in time, -10004 a privilege violation, ...)
//   active-cell          the active cell (A1 without it)
//   workbook/            present while a workbook is open; a paste adds to it
//   script-error         present: every script fails with its text (UTF-8)
//   script-error-number  the number that error comes with (-2700 without it)
//   paste-delay-ms       a paste takes this long once it has taken the
//                        clipboard (at most a minute)
//   paste-hold           present: a paste that has taken the clipboard
//                        waits until it is gone (at most a minute)
// The last script received is kept in standin::stateDir()/osascript/last-script;
// a paste makes osascript/clipboard-taken there once it has read the clipboard.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdio>

#include <xlsxwriter.h>

#include "OneCellAnchors.h"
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

const char excelAlonePasteScript[] =
    "tell application \"Microsoft Excel\"\n"
    "   set hasActiveWorkBook to exists active workbook\n"
    "   if hasActiveWorkBook then paste special on worksheet active sheet\n"
    "end tell";

// AppleScript's error numbers for the failures played here.
enum : int {
    genericError = -2700,
    applicationNotRunning = -600,
    eventNotPermitted = -1743,
    eventTimedOut = -1712,
    privilegeViolation = -10004,
};

// What System Events answers with an error of that number.
QString systemEventsError(int number)
{
    switch (number) {
    case eventNotPermitted:
        return QStringLiteral("Not authorized to send Apple events to System Events.");
    case eventTimedOut:
        return QStringLiteral("System Events got an error: AppleEvent timed out.");
    case privilegeViolation:
        return QStringLiteral("System Events got an error: A privilege violation occurred.");
    default:
        return QStringLiteral("System Events got an error.");
    }
}

// The script received, whose length an error's range covers.
QString received;

int fail(const QString &message, int number = genericError)
{
    const QByteArray bytes = QStringLiteral("0:%1: execution error: %2 (%3)\n")
                                 .arg(QString::number(received.size()), message, QString::number(number))
                                 .toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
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

// A pasted picture shows at its pixel size at 96 dots per inch, whatever
// resolution the picture states.
bool pictureSize(const QByteArray &png, QSize *size)
{
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (png.size() < 33 || !png.startsWith(QByteArray(signature, 8)) || png.mid(12, 4) != "IHDR")
        return false;
    const quint32 width = bigEndian32(png, 16);
    const quint32 height = bigEndian32(png, 20);
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff)
        return false;
    *size = QSize(int(width), int(height));
    return true;
}

struct Cell
{
    lxw_row_t row = 0;
    lxw_col_t column = 0;
};

// "A1" to "XFD1048576", the whole reference and nothing else.
bool parseCell(const QString &text, Cell *cell)
{
    static const QRegularExpression reference(QStringLiteral("^([A-Z]{1,3})([1-9][0-9]{0,6})$"));
    const QRegularExpressionMatch match = reference.match(text);
    if (!match.hasMatch())
        return false;
    quint32 column = 0;
    for (const QChar letter : match.capturedView(1))
        column = column * 26 + quint32(letter.unicode() - 'A' + 1);
    const quint32 row = match.capturedView(2).toUInt();
    if (column > 16384 || row > 1048576)
        return false;
    cell->column = lxw_col_t(column - 1);
    cell->row = lxw_row_t(row - 1);
    return true;
}

// The active cell, which a paste leaves where it is, as the spreadsheet does.
bool activeCell(QString *reference)
{
    QFile control(standin::excelDir() + QStringLiteral("/active-cell"));
    if (!control.open(QIODevice::ReadOnly)) {
        *reference = QStringLiteral("A1");
        return true;
    }
    *reference = QString::fromUtf8(control.readAll()).trimmed();
    Cell cell;
    return parseCell(*reference, &cell);
}

QStringList listed(const QString &workbook, const QString &file)
{
    QFile list(workbook + QLatin1Char('/') + file);
    if (!list.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool appendLine(const QString &workbook, const QString &file, const QString &line)
{
    QFile list(workbook + QLatin1Char('/') + file);
    return list.open(QIODevice::WriteOnly | QIODevice::Append) && list.write((line + QLatin1Char('\n')).toUtf8()) >= 0;
}

// Rewrites workbook.xlsx with every picture pasted so far, each at the cell
// that was active when it was pasted.
QString writeWorkbook(const QString &workbook, const QStringList &pictures, const QStringList &cells)
{
    const QString target = workbook + QStringLiteral("/workbook.xlsx");
    const QString partial = workbook + QStringLiteral("/.workbook.xlsx.partial");
    const QByteArray partialName = QFile::encodeName(partial);
    lxw_workbook *book = workbook_new(partialName.constData());
    if (!book)
        return QStringLiteral("The workbook could not be written.");
    lxw_worksheet *sheet = workbook_add_worksheet(book, "Sheet1");
    QList<QSize> sizes;
    for (qsizetype i = 0; i < pictures.size(); ++i) {
        const QString path = workbook + QLatin1Char('/') + pictures.at(i);
        QFile picture(path);
        QSize size;
        Cell cell;
        if (!picture.open(QIODevice::ReadOnly) || !pictureSize(picture.readAll(), &size)
            || !parseCell(cells.value(i), &cell))
            continue;
        const QByteArray pathName = QFile::encodeName(path);
        lxw_image_options options = {};
        options.x_scale = 1;
        options.y_scale = 1;
        options.object_position = LXW_OBJECT_MOVE_DONT_SIZE;
        if (worksheet_insert_image_opt(sheet, cell.row, cell.column, pathName.constData(), &options)
            == LXW_NO_ERROR)
            sizes.append(size);
    }
    const lxw_error result = workbook_close(book);
    if (result != LXW_NO_ERROR) {
        QFile::remove(partial);
        return QStringLiteral("The workbook could not be written: ")
            + QString::fromUtf8(lxw_strerror(result));
    }
    const QString anchored = standin::anchorPicturesAtOneCell(partial, sizes);
    if (!anchored.isEmpty()) {
        QFile::remove(partial);
        return anchored;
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
    // A test that changes the clipboard while the spreadsheet pastes waits
    // for this, then knows the paste has its picture.
    QFile taken(standin::stateDir() + QStringLiteral("/osascript/clipboard-taken"));
    if (taken.open(QIODevice::WriteOnly))
        taken.close();
    QFile delayControl(standin::controlDir() + QStringLiteral("/paste-delay-ms"));
    if (delayControl.open(QIODevice::ReadOnly))
        QThread::msleep(ulong(qBound(0, delayControl.read(32).trimmed().toInt(), 60000)));
    const QString hold = standin::controlDir() + QStringLiteral("/paste-hold");
    QDeadlineTimer holdLimit(60000);
    while (QFileInfo::exists(hold) && !holdLimit.hasExpired())
        QThread::msleep(10);
    QSize size;
    if (!pictureSize(png, &size))
        return fail(QStringLiteral("Microsoft Excel got an error: The clipboard contents cannot be pasted."));
    QString cell;
    if (!activeCell(&cell))
        return fail(QStringLiteral("Microsoft Excel got an error: The active cell \"") + cell
                    + QStringLiteral("\" is not a cell."));

    QStringList pictures = listed(workbook, QStringLiteral("pictures.txt"));
    QStringList cells = listed(workbook, QStringLiteral("cells.txt"));
    // A picture pasted before cells were kept sits at the first cell.
    while (cells.size() < pictures.size())
        cells.append(QStringLiteral("A1"));
    const QString name =
        QStringLiteral("picture-%1.png").arg(pictures.size() + 1, 3, 10, QLatin1Char('0'));
    QSaveFile copy(workbook + QLatin1Char('/') + name);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(png) != png.size() || !copy.commit())
        return fail(QStringLiteral("Microsoft Excel got an error: The picture could not be stored."));

    if (!appendLine(workbook, QStringLiteral("pictures.txt"), name))
        return fail(QStringLiteral("Microsoft Excel got an error: The picture could not be listed."));
    pictures.append(name);
    QFile cellList(workbook + QStringLiteral("/cells.txt"));
    if (!cellList.open(QIODevice::WriteOnly) || cellList.write((cells.join(QLatin1Char('\n')) + QLatin1Char('\n') + cell + QLatin1Char('\n')).toUtf8()) < 0)
        return fail(QStringLiteral("Microsoft Excel got an error: The picture could not be listed."));
    cellList.close();
    cells.append(cell);

    const QString problem = writeWorkbook(workbook, pictures, cells);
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
    received = lines.join(QLatin1Char('\n'));
    const QString &script = received;
    record(script);

    const QString excel = standin::excelDir();
    QFile forced(excel + QStringLiteral("/script-error"));
    if (forced.open(QIODevice::ReadOnly)) {
        QString message = QString::fromUtf8(forced.readAll());
        while (message.endsWith(QLatin1Char('\n')))
            message.chop(1);
        QFile numberFile(excel + QStringLiteral("/script-error-number"));
        bool isNumber = false;
        const int number = numberFile.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(numberFile.readAll()).trimmed().toInt(&isNumber)
            : 0;
        return fail(message, isNumber ? number : int(genericError));
    }

    const bool excelAlone = script == QLatin1String(excelAlonePasteScript);
    if (script != QLatin1String(pasteScript) && !excelAlone)
        return fail(QStringLiteral("The stand-in interpreter understands only the paste script."));

    const bool running = QFileInfo::exists(excel + QStringLiteral("/running"));
    if (excelAlone) {
        if (!running)
            return fail(QStringLiteral("Microsoft Excel got an error: Application isn't running."),
                        applicationNotRunning);
    } else {
        if (QFileInfo::exists(excel + QStringLiteral("/sandboxed")))
            return fail(systemEventsError(eventNotPermitted), eventNotPermitted);
        QFile systemEvents(excel + QStringLiteral("/system-events-error-number"));
        if (systemEvents.open(QIODevice::ReadOnly)) {
            bool isNumber = false;
            const int number = QString::fromUtf8(systemEvents.read(32)).trimmed().toInt(&isNumber);
            const int failure = isNumber ? number : int(genericError);
            return fail(systemEventsError(failure), failure);
        }
        if (!running)
            return 0;
    }
    const QString workbook = excel + QStringLiteral("/workbook");
    if (!QFileInfo(workbook).isDir())
        return 0;
    return paste(workbook);
}
