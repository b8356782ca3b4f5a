// The macro code's declarations (host/macro/TivraExcelIntf.bas) against the
// C declarations of addin/EntryPoints.h and the names addin/exports.list
// exports: a declaration of a name the library does not export, a type or an
// argument count that differs from the C function, or an entry point with no
// declaration, would make the spreadsheet call the library wrongly, and
// nothing in the C++ build would notice.
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// Holds the three texts that are compared. Each test takes a fresh copy from disk, and a drift row
// edits one text of that copy only in memory.
struct Sources
{
    QString header;  // addin/EntryPoints.h
    QString exports; // addin/exports.list
    QString module;  // host/macro/TivraExcelIntf.bas
};

// A path that cannot be opened yields an empty string rather than a failure. For the header and
// the export list, declarationProblems then reports that nothing was read; the module's emptiness
// is checked by moduleMatchesTheLibrary.
QString readText(const char *path)
{
    QFile f(QString::fromUtf8(path));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

Sources repositorySources()
{
    // The three paths come from macros the build defines. Each call reads the files again, so
    // every row starts from the files as they are now.
    return {readText(TIVRA_ENTRY_POINTS_HEADER), readText(TIVRA_EXPORT_LIST), readText(TIVRA_MACRO_MODULE)};
}

struct CParameter
{
    // Kept in the form normalisedType gives, with one space before each star, so "const char*" and
    // "const char *" compare equal.
    QString type; // "int", "short", "char *", "const char *"
};

struct CFunction
{
    QString result;
    QList<CParameter> parameters;
};

// Collapses whitespace, glues any " *" to its star, then puts exactly one space before every star.
// For example, "const   char*" simplifies to "const char*" and ends as "const char *".
QString normalisedType(QString type)
{
    type = type.simplified();
    type.replace(QStringLiteral(" *"), QStringLiteral("*"));
    type.replace(QLatin1Char('*'), QStringLiteral(" *"));
    return type.trimmed();
}

// "TIVRA_EXPORT int writeLog(int level, const char *text);" per entry point.
QHash<QString, CFunction> entryPoints(const QString &header)
{
    // The result type is read lazily, so the last word before "(" becomes the name (group 2) and
    // the words before it the type (group 1). Group 3 runs up to the first ")". MultilineOption
    // makes "^" match at each line start, so each declaration must begin its own line and end in
    // ";".
    static const QRegularExpression declaration(
        QStringLiteral(R"re(^\s*TIVRA_EXPORT\s+([\w\s\*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;)re"),
        QRegularExpression::MultilineOption);
    // Strips the trailing identifier: "const char *text" becomes "const char *". A parameter
    // written as a bare type would lose that word too, so this reading relies on the header naming
    // its parameters.
    static const QRegularExpression parameterName(QStringLiteral(R"re(\b\w+\s*$)re"));
    QHash<QString, CFunction> functions;
    for (auto it = declaration.globalMatch(header); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        CFunction f;
        f.result = normalisedType(m.captured(1));
        const QString list = m.captured(3).trimmed();
        // An empty list and "(void)" both mean no parameters, C's two spellings of it.
        if (!list.isEmpty() && list != QLatin1String("void")) {
            const QStringList parameters = list.split(QLatin1Char(','));
            for (const QString &p : parameters) {
                QString type = p.trimmed();
                type.remove(parameterName);
                f.parameters.append({normalisedType(type)});
            }
        }
        // A second declaration of the same name replaces the first in the hash.
        functions.insert(m.captured(2), f);
    }
    return functions;
}

// The names of the version script's "global:" part.
// The export list's lines are "function NAME" or "data NAME".
QSet<QString> exportedNames(const QString &list)
{
    // Only a line that is wholly a keyword and one identifier counts, so braces, labels and other
    // lines are skipped. A "data" name counts as exported too, but then fails the entry-point
    // lookup.
    static const QRegularExpression line(QStringLiteral(R"re(^\s*(?:function|data)\s+(\w+)\s*$)re"),
                                         QRegularExpression::MultilineOption);
    QSet<QString> names;
    for (auto it = line.globalMatch(list); it.hasNext();)
        names.insert(it.next().captured(1));
    return names;
}

struct VbaArgument
{
    // False also when neither ByVal nor ByRef is written.
    bool byVal = false;
    QString type;
};

// One Declare line as read. When readable is false, only line is meaningful, and
// declarationProblems reports it without checking anything else.
struct VbaDeclaration
{
    QString line;
    bool ptrSafe = false;
    bool isFunction = false;
    QString name;
    QString symbol; // the Alias, else the name
    QString library;
    QList<VbaArgument> arguments;
    // Empty when the line has no "As" clause, which the result check reports as Variant.
    QString result;
    bool readable = true;
};

// VBA is case-insensitive; a line ending in " _" goes on on the next one; a
// "'" outside a string starts a comment.
QStringList logicalLines(const QString &module)
{
    // Stripping happens before the continuation test, so a line such as "Function writeLog _ '
    // note" still continues. Blank lines append empty entries, which declarations skips.
    QStringList lines;
    QString pending;
    // Removing every '\r' lets CRLF and LF files split alike; the continuation row inserts "\r\n"
    // to exercise this.
    const QStringList physical = QString(module).remove(QLatin1Char('\r')).split(QLatin1Char('\n'));
    for (const QString &line : physical) {
        QString code;
        bool inString = false;
        for (const QChar c : line) {
            if (c == QLatin1Char('"'))
                inString = !inString;
            else if (c == QLatin1Char('\'') && !inString)
                break;
            code += c;
        }
        code = code.trimmed();
        // Only a space followed by "_" continues a line, so an identifier ending in "_" is left
        // alone. chopped(1) keeps the space: "Function writeLog _" plus "Lib ..." joins as
        // "Function writeLog Lib ...".
        if (code.endsWith(QLatin1String(" _"))) {
            pending += code.chopped(1);
            continue;
        }
        lines.append((pending + code).simplified());
        pending.clear();
    }
    return lines;
}

QList<VbaDeclaration> declarations(const QString &module)
{
    // A loose test: any logical line holding the word Declare, in any case, is treated as a
    // declaration. A line the strict pattern rejects is therefore reported as unreadable rather
    // than ignored.
    static const QRegularExpression mentionsDeclare(QStringLiteral(R"re(\bDeclare\b)re"),
                                                    QRegularExpression::CaseInsensitiveOption);
    // Groups: 1 PtrSafe, 2 Function or Sub, 3 name, 4 Lib path, 5 Alias, 6 argument list (read up
    // to the first ")"), 7 result type. Nothing may follow the optional "As Type".
    static const QRegularExpression declare(
        QStringLiteral(R"re(^(?:(?:Public|Private)\s+)?Declare\s+(PtrSafe\s+)?(Function|Sub)\s+(\w+)\s+)re"
                       R"re(Lib\s+"([^"]*)"(?:\s+Alias\s+"([^"]*)")?\s*\(([^)]*)\)(?:\s+As\s+(\w+))?$)re"),
        QRegularExpression::CaseInsensitiveOption);
    // Each argument must be an optional ByVal or ByRef, a name, "As" and a one-word type. Anything
    // else, such as Optional, array parentheses or a missing As, makes the declaration unreadable.
    static const QRegularExpression argument(QStringLiteral(R"re(^(?:(ByVal|ByRef)\s+)?\w+\s+As\s+(\w+)$)re"),
                                             QRegularExpression::CaseInsensitiveOption);
    QList<VbaDeclaration> found;
    const QStringList lines = logicalLines(module);
    for (const QString &line : lines) {
        if (!line.contains(mentionsDeclare))
            continue;
        VbaDeclaration d;
        d.line = line;
        const QRegularExpressionMatch m = declare.match(line);
        if (!m.hasMatch()) {
            d.readable = false;
            found.append(d);
            continue;
        }
        // An unmatched group has length 0, so this tests whether PtrSafe was written.
        d.ptrSafe = m.capturedLength(1) > 0;
        d.isFunction = m.captured(2).compare(QLatin1String("Function"), Qt::CaseInsensitive) == 0;
        d.name = m.captured(3);
        d.library = m.captured(4);
        // An empty Alias "" counts as no Alias, and the VBA name is used as the symbol.
        d.symbol = m.capturedLength(5) > 0 ? m.captured(5) : d.name;
        d.result = m.captured(7);
        const QString list = m.captured(6).trimmed();
        if (!list.isEmpty()) {
            const QStringList arguments = list.split(QLatin1Char(','));
            for (const QString &a : arguments) {
                const QRegularExpressionMatch am = argument.match(a.trimmed());
                // One unreadable argument marks the whole declaration unreadable and stops
                // reading. The arguments kept so far are never checked.
                if (!am.hasMatch()) {
                    d.readable = false;
                    break;
                }
                // Without a word, VBA passes by reference.
                d.arguments.append({am.captured(1).compare(QLatin1String("ByVal"), Qt::CaseInsensitive) == 0,
                                    am.captured(2)});
            }
        }
        found.append(d);
    }
    return found;
}

bool same(const QString &a, const char *b)
{
    // A case-insensitive comparison, as VBA keywords and type names are case-insensitive; the "own
    // spelling" row relies on it.
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The VBA type of a C value of that type passed or returned by value, or
// nothing where VBA has none.
QString vbaValueType(const QString &c)
{
    // Pairs C int with VBA Long and C short with VBA Integer, both 32 and 16 bits. Any other type,
    // such as "long", "unsigned int" or "char", gives an empty string, which callers treat as no
    // fit.
    if (c == QLatin1String("int"))
        return QStringLiteral("Long");
    if (c == QLatin1String("short"))
        return QStringLiteral("Integer");
    if (c == QLatin1String("double"))
        return QStringLiteral("Double");
    if (c == QLatin1String("float"))
        return QStringLiteral("Single");
    return QString();
}

// Office for Mac passes a C string as ByVal String; any pointer as ByVal
// LongPtr; a pointer to a value as ByRef of that value's type.
bool argumentFits(const VbaArgument &a, const QString &c)
{
    // A value parameter fits only ByVal with the matching VBA type. For example, int fits "ByVal x
    // As Long" but not "x As Long".
    if (!c.endsWith(QLatin1Char('*'))) {
        const QString v = vbaValueType(c);
        return a.byVal && !v.isEmpty() && same(a.type, v.toLatin1().constData());
    }
    // Drops the star and one "const ". For example, "const char *" leaves "char", and "char * *"
    // leaves "char *".
    QString pointee = c.chopped(1).trimmed();
    if (pointee.startsWith(QLatin1String("const ")))
        pointee = pointee.mid(6);
    // ByVal, any pointer fits LongPtr, and a char pointer also fits String. ByRef, the pointee
    // must have a VBA value type, so "int *" fits ByRef Long, while "char *" ByRef String does not
    // fit.
    if (a.byVal)
        return same(a.type, "LongPtr") || (pointee == QLatin1String("char") && same(a.type, "String"));
    const QString v = vbaValueType(pointee);
    return !v.isEmpty() && same(a.type, v.toLatin1().constData());
}

QString cSignature(const QString &name, const CFunction &f)
{
    // Parameter names are not kept, so messages read like "int writeLog(int, const char *)".
    QStringList types;
    for (const CParameter &p : f.parameters)
        types << p.type;
    return QStringLiteral("%1 %2(%3)").arg(f.result, name, types.join(QStringLiteral(", ")));
}

// Every way the module and the library disagree, one line each.
QStringList declarationProblems(const Sources &sources, const QString &libraryFileName)
{
    // For each readable declaration, the checks run in order: PtrSafe, export, entry point,
    // result, argument count, then each argument. An unexported symbol or a missing entry point
    // ends that declaration's checks, and a count mismatch skips the per-argument checks.
    QStringList problems;
    const QHash<QString, CFunction> functions = entryPoints(sources.header);
    const QSet<QString> exported = exportedNames(sources.exports);
    if (functions.isEmpty())
        problems << QStringLiteral("no entry point read from addin/EntryPoints.h");
    if (exported.isEmpty())
        problems << QStringLiteral("no exported name read from addin/exports.list");

    // Keyed by symbol, so a declaration that aliases an entry point under another VBA name counts
    // for that entry point.
    QHash<QString, int> declared;
    QSet<QString> libraries;
    const QList<VbaDeclaration> all = declarations(sources.module);
    for (const VbaDeclaration &d : all) {
        if (!d.readable) {
            problems << QStringLiteral("cannot read the declaration: %1").arg(d.line);
            continue;
        }
        ++declared[d.symbol];
        // Lib paths are collected before the export check, so even declarations of unexported
        // names have their paths checked.
        libraries.insert(d.library);
        if (!d.ptrSafe)
            problems << QStringLiteral("%1: declared without PtrSafe, which 64-bit Office requires").arg(d.name);
        if (!exported.contains(d.symbol)) {
            problems << QStringLiteral("%1: the library does not export it").arg(d.symbol);
            continue;
        }
        const auto f = functions.constFind(d.symbol);
        if (f == functions.cend()) {
            problems << QStringLiteral("%1: not an entry point of addin/EntryPoints.h").arg(d.symbol);
            continue;
        }
        const QString c = cSignature(d.symbol, *f);
        // A void C function needs a Sub, and any other needs a Function whose As type equals
        // vbaValueType of the result. A C result without a VBA type is always reported. For
        // example, int declared "As Integer" gives "result As Integer does not fit int
        // changeVideoPathBack(...)".
        if (f->result == QLatin1String("void")) {
            if (d.isFunction)
                problems << QStringLiteral("%1: a Function, but %2 returns nothing").arg(d.symbol, c);
        } else if (!d.isFunction) {
            problems << QStringLiteral("%1: a Sub, but %2 returns a value").arg(d.symbol, c);
        } else if (vbaValueType(f->result).isEmpty()
                   || !same(d.result, vbaValueType(f->result).toLatin1().constData())) {
            problems << QStringLiteral("%1: result As %2 does not fit %3")
                            .arg(d.symbol, d.result.isEmpty() ? QStringLiteral("Variant") : d.result, c);
        }
        // For example, writeLog declared with one argument against two C parameters gives
        // "writeLog: 1 arguments, but int writeLog(int, const char *) takes 2".
        if (d.arguments.size() != f->parameters.size()) {
            problems << QStringLiteral("%1: %2 arguments, but %3 takes %4")
                            .arg(d.symbol)
                            .arg(d.arguments.size())
                            .arg(c)
                            .arg(f->parameters.size());
            continue;
        }
        for (qsizetype i = 0; i < d.arguments.size(); ++i) {
            const VbaArgument &a = d.arguments.at(i);
            if (!argumentFits(a, f->parameters.at(i).type))
                problems << QStringLiteral("%1: argument %2 (%3 As %4) does not fit %5 of %6")
                                .arg(d.symbol)
                                .arg(i + 1)
                                .arg(a.byVal ? QStringLiteral("ByVal") : QStringLiteral("ByRef"), a.type,
                                     f->parameters.at(i).type, c);
        }
    }

    // Runs over the header's entry points only: each must be declared exactly once. Exported names
    // that are not in the header are not required.
    for (auto it = functions.cbegin(); it != functions.cend(); ++it) {
        const int n = declared.value(it.key());
        if (n == 0)
            problems << QStringLiteral("%1: no declaration in the module").arg(it.key());
        else if (n > 1)
            problems << QStringLiteral("%1: declared %2 times").arg(it.key()).arg(n);
    }

    // Each distinct Lib path must start with "/" and end with "/" plus the expected file name. A
    // path naming a ".2.dylib" or a bare file name fails here.
    for (const QString &library : std::as_const(libraries)) {
        if (!library.startsWith(QLatin1Char('/')) || !library.endsWith(QLatin1Char('/') + libraryFileName))
            problems << QStringLiteral("Lib \"%1\" is not an absolute path to %2").arg(library, libraryFileName);
    }
    if (libraries.size() > 1)
        problems << QStringLiteral("the declarations name %1 different Lib paths").arg(libraries.size());
    // QHash and QSet iterate in no fixed order, so sorting makes the list comparable and the
    // messages stable.
    problems.sort();
    return problems;
}

// The library file name the build passes in; every Lib path must end with it.
const QString kLibraryFileName = QStringLiteral(TIVRA_MAC_LIBRARY_FILE_NAME);

} // namespace

// moduleMatchesTheLibrary checks the files as they are. driftIsCaught applies one edit per row and
// checks that the edit is caught, or that it causes no problem at all.
class tst_macro_declarations : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void moduleMatchesTheLibrary();
    void driftIsCaught_data();
    void driftIsCaught();
};

void tst_macro_declarations::moduleMatchesTheLibrary()
{
    const Sources sources = repositorySources();
    // An unreadable module fails here, before the comparison's longer list of missing
    // declarations.
    QVERIFY(!sources.module.isEmpty());
    QCOMPARE(declarationProblems(sources, kLibraryFileName), QStringList());
}

// Picks which of the three texts in Sources a row edits.
enum class Text { Header, Exports, Module };

// Each row is a regular expression applied with QString::replace to one text, with "\\1"
// back-references in the replacement. The rows depend on the real files' exact text, which
// driftIsCaught checks.
void tst_macro_declarations::driftIsCaught_data()
{
    QTest::addColumn<Text>("text");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("replacement");
    // Words that one problem must all hold; none: the change is fine.
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("a declaration of a name the library does not export")
        << Text::Module << R"re(Function captureDocCam Lib)re" << "Function captureDocCamera Lib"
        << QStringList{"captureDocCamera", "does not export"};
    QTest::newRow("an exported name that is no entry point is no declaration either")
        << Text::Module << R"re(Function captureDocCam Lib)re" << "Function launchProgram Lib"
        << QStringList{"launchProgram", "not an entry point"};
    QTest::newRow("an entry point the export list no longer holds")
        << Text::Exports << R"re(\nfunction launchApplication\n)re" << "\n"
        << QStringList{"launchApplication", "does not export"};
    QTest::newRow("an entry point of EntryPoints.h without a declaration")
        << Text::Module << R"re([^\n]*Function notifyExcelIsActive [^\n]*\n)re" << ""
        << QStringList{"notifyExcelIsActive", "no declaration"};
    QTest::newRow("an entry point added to EntryPoints.h but not declared")
        << Text::Header << R"re(\}\s*$)re" << "TIVRA_EXPORT int pasteNow();\n}\n"
        << QStringList{"pasteNow", "no declaration"};
    // The capture holds the whole line with its newline, so "\\1\\1" leaves two identical
    // declarations, counted twice under one symbol.
    QTest::newRow("an entry point declared twice")
        << Text::Module << R"re(([^\n]*Function excelAddInClose [^\n]*\n))re" << "\\1\\1"
        << QStringList{"excelAddInClose", "declared 2 times"};
    QTest::newRow("an int passed ByRef, VBA's default, instead of ByVal")
        << Text::Module << R"re(ByVal level As Long)re" << "level As Long"
        << QStringList{"writeLog", "argument 1", "ByRef"};
    QTest::newRow("a short declared as a Long")
        << Text::Module << R"re(ByVal appId As Integer)re" << "ByVal appId As Long"
        << QStringList{"launchApplication", "argument 1", "short"};
    QTest::newRow("a string pointer declared as a Long")
        << Text::Module << R"re(ByVal buffer As String)re" << "ByVal buffer As Long"
        << QStringList{"getVersionNumber", "argument 1", "char *"};
    QTest::newRow("a missing argument")
        << Text::Module << R"re(\(ByVal level As Long, )re" << "("
        << QStringList{"writeLog", "1 arguments", "takes 2"};
    QTest::newRow("an argument the C function does not take")
        << Text::Module << R"re((Function captureDocCam Lib "[^"]*") \(\))re" << "\\1 (ByVal id As Long)"
        << QStringList{"captureDocCam", "1 arguments", "takes 0"};
    QTest::newRow("a C function that gained an argument")
        << Text::Header << R"re(int writeLog\(int level, const char \*text\))re"
        << "int writeLog(int level, const char *text, int length)"
        << QStringList{"writeLog", "2 arguments", "takes 3"};
    QTest::newRow("a result declared as an Integer")
        << Text::Module << R"re((Function changeVideoPathBack [^\n]*) As Long)re" << "\\1 As Integer"
        << QStringList{"changeVideoPathBack", "result As Integer"};
    QTest::newRow("a result left undeclared, so a Variant")
        << Text::Module << R"re((Function excelAddInOpen [^\n]*) As Long)re" << "\\1"
        << QStringList{"excelAddInOpen", "result As Variant"};
    QTest::newRow("a Sub for a C function that returns an int")
        << Text::Module << R"re(Function (getVersionNumber [^\n]*\)) As Long)re" << "Sub \\1"
        << QStringList{"getVersionNumber", "a Sub"};
    QTest::newRow("a declaration without PtrSafe")
        << Text::Module << R"re(Declare PtrSafe (Function excelAddInClose))re" << "Declare \\1"
        << QStringList{"excelAddInClose", "PtrSafe"};
    QTest::newRow("a Lib path to another version of the library")
        << Text::Module << R"re((Function captureDocCam Lib "[^"]*)\.1\.dylib")re" << "\\1.2.dylib\""
        << QStringList{"libTivraExcelIntf.2.dylib"};
    QTest::newRow("a relative Lib path")
        << Text::Module << R"re(Lib "/[^"]*/(libTivraExcelIntf[^"]*)")re" << "Lib \"\\1\""
        << QStringList{"not an absolute path"};
    // "Alias" with no quoted name after it breaks the strict pattern, while the line still
    // mentions Declare, so it is reported as unreadable.
    QTest::newRow("a declaration VBA would not read")
        << Text::Module << R"re(Function writeLog Lib ("[^"]*") )re" << "Function writeLog Lib \\1 Alias "
        << QStringList{"cannot read", "writeLog"};
    QTest::newRow("an Alias that names the exported function is fine")
        << Text::Module << R"re(Function launchApplication (Lib "[^"]*"))re"
        << "Function TivraLaunch \\1 Alias \"launchApplication\"" << QStringList{};
    // The inserted "\r\n" exercises both the carriage-return removal and the joining of continued
    // lines.
    QTest::newRow("a declaration continued on the next line is fine")
        << Text::Module << R"re((Function writeLog) (Lib))re" << "\\1 _\r\n    \\2" << QStringList{};
    QTest::newRow("VBA's own spelling of the words is free")
        << Text::Module << R"re(ByVal appId As Integer)re" << "byval appId as integer" << QStringList{};
}

void tst_macro_declarations::driftIsCaught()
{
    QFETCH(Text, text);
    QFETCH(QString, pattern);
    QFETCH(QString, replacement);
    QFETCH(QStringList, expected);

    Sources sources = repositorySources();
    // A reference into the copy, so the edit reaches the sources passed to declarationProblems.
    QString &target = text == Text::Header ? sources.header
        : text == Text::Exports            ? sources.exports
                                           : sources.module;
    const QString before = target;
    target.replace(QRegularExpression(pattern), replacement);
    // Fails when the pattern matches nothing, since the row would then check the unedited files.
    QVERIFY2(target != before, "the row's pattern no longer matches the file it changes");

    const QStringList problems = declarationProblems(sources, kLibraryFileName);
    if (expected.isEmpty()) {
        QCOMPARE(problems, QStringList());
        return;
    }
    // A row passes when at least one problem holds every expected word; other problems may appear
    // as well.
    bool found = false;
    for (const QString &problem : problems) {
        bool all = true;
        for (const QString &word : expected)
            all = all && problem.contains(word);
        found = found || all;
    }
    QVERIFY2(found, qPrintable(QStringLiteral("no problem holds \"%1\"; found:\n%2")
                                   .arg(expected.join(QStringLiteral("\", \"")), problems.join(QLatin1Char('\n')))));
}

// Runs without an application object, which is enough for reading files and matching strings.
QTEST_APPLESS_MAIN(tst_macro_declarations)
#include "tst_macro_declarations.moc"
