// What CMake makes of this tree for macOS: the tree configured with
// CMAKE_SYSTEM_NAME=Darwin, so that CMake's own Apple platform rules turn
// cmake/Apple.cmake and the rest into compile, link and install commands,
// which are read back here. Nothing is compiled, linked or installed: the
// toolchain is this machine's clang, the SDK an empty folder, the suite's
// libraries empty files, Qt this machine's, and `sw_vers` (which CMake asks
// for the macOS version before it allows run paths) a script. What the
// commands then make of the library is for a Mac to check (docs/macos.md).
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

namespace {

// The second run path the installed library must end with. The rpath test below requires the final
// set to be exactly this and suiteDir, with nothing else.
const QString kQtFrameworks = QStringLiteral("/Library/Application Support/Kelno/QtFrameworks");

// Returns an empty string when the file can't be opened, so a missing build.ninja or install
// script shows up as failed contains() or compare checks rather than as an error of its own.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The variables of one build statement of build.ninja ("  NAME = value"
// lines under "build <output>: ...").
QString ninjaVariable(const QString &ninja, const QString &output, const QString &name)
{
    // The search starts at a newline so that only a line beginning "build <output>:" matches. The
    // ':' makes the output end exactly there, so a longer output that starts with the same path is
    // not taken.
    const qsizetype start = ninja.indexOf(QLatin1String("\nbuild ") + output + QLatin1Char(':'));
    // The marker text puts the missing output's name into a failing QCOMPARE of the value itself.
    if (start < 0)
        return QStringLiteral("<no build statement for %1>").arg(output);
    // The statement runs to the next blank line, or to the end of the file when no blank line
    // follows it.
    const qsizetype end = ninja.indexOf(QLatin1String("\n\n"), start + 1);
    const QStringList lines = ninja.mid(start, end < 0 ? -1 : end - start).split(QLatin1Char('\n'));
    // The prefix includes the two-space indent and " = ", so asking for FLAGS never matches an "
    // ARCH_FLAGS = ..." line.
    const QString prefix = QLatin1String("  ") + name + QLatin1String(" = ");
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    // The statement exists but has no such variable; callers can't tell this from a variable set
    // to nothing.
    return QString();
}

// Collects group 1 of every match, in the order found. Comparisons against expected lists
// therefore also check order and repeats: "-arch arm64 -arch x86_64" with "-arch (\\S+)" gives
// ["arm64", "x86_64"].
QStringList captures(const QString &text, const QString &pattern)
{
    QStringList found;
    QRegularExpressionMatchIterator it = QRegularExpression(pattern).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(1);
    return found;
}

// The names of addin/exports.list as Apple's linker spells them.
QStringList appleExportNames()
{
    QStringList names;
    const QStringList lines = readAll(QStringLiteral(SOURCE_ROOT "/addin/exports.list")).split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        // Splits on any run of whitespace. Only lines of exactly two words whose first word is
        // "function" or "data" count; blank lines and any other shape are skipped.
        const QStringList words = raw.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        // One underscore is prepended, so "function excelAddInOpen" becomes "_excelAddInOpen" and
        // a mangled name "_ZN..." becomes "__ZN...", as exportsExactlyTheList expects.
        if (words.size() == 2 && (words.at(0) == QLatin1String("function") || words.at(0) == QLatin1String("data")))
            names << QLatin1Char('_') + words.at(1);
    }
    return names;
}

// Outputs as build.ninja names them, relative to the build folder. The versioned name is the file
// the link statement produces.
const QString kLibrary = QStringLiteral("addin/libTivraExcelIntf.1.0.0.dylib");
// One C++ object and one Objective-C++ object of the same target, so flag checks cover both
// languages.
const QString kEntryPointsObject = QStringLiteral("CMakeFiles/tivra_core.dir/addin/EntryPoints.cpp.o");
const QString kBackendObject = QStringLiteral("CMakeFiles/tivra_core.dir/mac/CocoaLayer_mac.mm.o");

} // namespace

// Most tests only read what one configure wrote into the "default" build folder set up in
// initTestCase. The architecture and reconfigure tests each configure a folder of their own under
// work, and the Qt version test runs a script without configuring anything.
class tst_apple_configure : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void architecturesAndDeploymentTarget_data();
    void architecturesAndDeploymentTarget();
    void universalFollowsTheOptionOnEachConfigure();
    void onlyTheProductAndTheHostAreConfigured();
    void cocoaBackendIsObjectiveCppWithManualRetainRelease();
    void libraryIsNamedThroughTheRunPath();
    void exportsExactlyTheList();
    void installedLibraryRunsFromTheSuitesFoldersOnly();
    void installsLibraryHostAndMacroModule();
    void qtMustServeTheDeploymentTarget_data();
    void qtMustServeTheDeploymentTarget();

private:
    // Configures (again, if it exists) the build folder `name`; returns
    // false with CMake's output in `log` when CMake fails.
    bool configure(const QString &name, const QStringList &args = {}, const QStringList &env = {});
    // One folder per name, so each named configure keeps its own CMake cache between calls and
    // shares none with the others.
    QString buildDir(const QString &name) const { return work.path() + QLatin1String("/build-") + name; }
    QString ninja(const QString &name) const { return readAll(buildDir(name) + QLatin1String("/build.ninja")); }

    // Holds the fake suite, SDK, bin folder and every build folder; it is removed when the test
    // object is destroyed.
    QTemporaryDir work;
    QString suiteDir;
    // Overwritten by each configure, so a failure message shows only the last CMake run's output.
    QString log;
};

void tst_apple_configure::initTestCase()
{
    // These are compile-time definitions; an empty one means the tool wasn't found, and the whole
    // test case is skipped.
    if (QStringLiteral(CLANG_C).isEmpty() || QStringLiteral(CLANG_CXX).isEmpty() || QStringLiteral(NINJA).isEmpty())
        QSKIP("needs clang, clang++ and ninja (scripts/setup.sh installs them)");
    QVERIFY(work.isValid());
    // A space in the suite's folder, as in the real one.
    suiteDir = work.path() + QLatin1String("/suite dylibs");
    QVERIFY(QDir().mkpath(suiteDir));
    // Empty files: nothing is linked, so only their paths reach the generated commands.
    for (const char *lib : {"KelnoBase", "KelnoService", "TivraDataManager", "KelnoMacSystem"}) {
        QFile f(suiteDir + QLatin1String("/lib") + QLatin1String(lib) + QLatin1String(".dylib"));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir().mkpath(work.path() + QLatin1String("/sdk")));
    QVERIFY(QDir().mkpath(work.path() + QLatin1String("/bin")));
    // The fake sw_vers always prints 13.0. configure puts its folder first on PATH so it is found
    // before any real one.
    QFile swVers(work.path() + QLatin1String("/bin/sw_vers"));
    QVERIFY(swVers.open(QIODevice::WriteOnly));
    swVers.write("#!/bin/sh\necho 13.0\n");
    swVers.close();
    // Without the owner's execute bit the script could not be run.
    QVERIFY(swVers.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // Configured once here; later tests read this folder and assume it exists.
    QVERIFY2(configure(QStringLiteral("default")), qPrintable(log));
}

bool tst_apple_configure::configure(const QString &name, const QStringList &args, const QStringList &env)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The builder's choices come from the rows only.
    environment.remove(QStringLiteral("CMAKE_OSX_ARCHITECTURES"));
    environment.remove(QStringLiteral("MACOSX_DEPLOYMENT_TARGET"));
    environment.remove(QStringLiteral("SDKROOT"));
    environment.insert(QStringLiteral("PATH"),
                       work.path() + QLatin1String("/bin:") + environment.value(QStringLiteral("PATH")));
    // Each "NAME=value" pair is split at its first '='. section(..., 1) keeps the rest, so "A=b=c"
    // sets A to "b=c".
    for (const QString &pair : env)
        environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));

    QStringList arguments{
        QStringLiteral("-S"), QStringLiteral(SOURCE_ROOT), QStringLiteral("-B"), buildDir(name),
        QStringLiteral("-G"), QStringLiteral("Ninja"), QStringLiteral("-DCMAKE_MAKE_PROGRAM=" NINJA),
        QStringLiteral("-DCMAKE_SYSTEM_NAME=Darwin"), QStringLiteral("-DCMAKE_OSX_SYSROOT=") + work.path() + QLatin1String("/sdk"),
        QStringLiteral("-DCMAKE_C_COMPILER=" CLANG_C), QStringLiteral("-DCMAKE_CXX_COMPILER=" CLANG_CXX),
        QStringLiteral("-DCMAKE_OBJCXX_COMPILER=" CLANG_CXX),
        // Apple's linker and install_name_tool are not here; nothing is linked or installed.
        QStringLiteral("-DCMAKE_C_COMPILER_WORKS=ON"), QStringLiteral("-DCMAKE_CXX_COMPILER_WORKS=ON"),
        QStringLiteral("-DCMAKE_OBJCXX_COMPILER_WORKS=ON"), QStringLiteral("-DCMAKE_INSTALL_NAME_TOOL=install_name_tool"),
        QStringLiteral("-DCMAKE_BUILD_TYPE=Release"), QStringLiteral("-DQt6_DIR=" QT6_DIR),
        QStringLiteral("-DTIVRA_SUITE_DIR=") + suiteDir};
    QProcess cmake;
    cmake.setProcessEnvironment(environment);
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    // Row arguments come after the fixed ones, so the fixed -D settings and the row's choices
    // reach CMake together.
    cmake.start(QStringLiteral(CMAKE_COMMAND), arguments + args);
    // A timeout, a crash or a nonzero exit all count as failure. The output is read afterwards
    // either way, so log shows whatever CMake printed.
    const bool ok = cmake.waitForFinished(120000) && cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0;
    log = QString::fromUtf8(cmake.readAll());
    return ok;
}

// Rows give command-line arguments, environment pairs, the -arch values expected in order (empty
// means no -arch at all), and the single -mmacosx-version-min expected.
void tst_apple_configure::architecturesAndDeploymentTarget_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QStringList>("architectures");
    QTest::addColumn<QString>("minimum");

    // The order, arm64 then x86_64, must match the order of the flags on each command.
    const QStringList universal{QStringLiteral("arm64"), QStringLiteral("x86_64")};
    QTest::newRow("unless the builder chooses, the library is universal for macOS 11.0")
        << QStringList() << QStringList() << universal << QStringLiteral("11.0");
    QTest::newRow("without TIVRA_UNIVERSAL the toolchain builds for its own architecture")
        << QStringList{QStringLiteral("-DTIVRA_UNIVERSAL=OFF")} << QStringList() << QStringList()
        << QStringLiteral("11.0");
    QTest::newRow("the builder's architectures replace the universal pair")
        << QStringList{QStringLiteral("-DCMAKE_OSX_ARCHITECTURES=arm64")} << QStringList()
        << QStringList{QStringLiteral("arm64")} << QStringLiteral("11.0");
    QTest::newRow("so do architectures from the environment")
        << QStringList() << QStringList{QStringLiteral("CMAKE_OSX_ARCHITECTURES=x86_64")}
        << QStringList{QStringLiteral("x86_64")} << QStringLiteral("11.0");
    QTest::newRow("the builder's deployment target replaces 11.0")
        << QStringList{QStringLiteral("-DCMAKE_OSX_DEPLOYMENT_TARGET=12.3")} << QStringList() << universal
        << QStringLiteral("12.3");
    QTest::newRow("so does a deployment target from the environment")
        << QStringList() << QStringList{QStringLiteral("MACOSX_DEPLOYMENT_TARGET=13.1")} << universal
        << QStringLiteral("13.1");
}

void tst_apple_configure::architecturesAndDeploymentTarget()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QStringList, architectures);
    QFETCH(QString, minimum);

    // The data tag becomes the folder name, with each run of non-word characters replaced by '-'.
    // For example, "the builder's architectures replace the universal pair" gives
    // "the-builder-s-architectures-replace-the-universal-pair". Each row thus configures a fresh
    // folder with no cache left by another row.
    const QString name = QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W+")),
                                                                            QStringLiteral("-"));
    QVERIFY2(configure(name, args, env), qPrintable(log));
    const QString build = ninja(name);
    // Every object and the link, C++ and Objective-C++ alike.
    for (const auto &[output, variable] :
         {std::pair{kEntryPointsObject, QStringLiteral("FLAGS")}, std::pair{kBackendObject, QStringLiteral("FLAGS")},
          std::pair{kLibrary, QStringLiteral("ARCH_FLAGS")}}) {
        // Compile statements carry the flags in FLAGS, while the link statement's architectures
        // are read from ARCH_FLAGS. The same two regexes apply to both.
        const QString flags = ninjaVariable(build, output, variable);
        QCOMPARE(captures(flags, QStringLiteral("-arch (\\S+)")), architectures);
        // Exactly one version-minimum flag, with the row's value.
        QCOMPARE(captures(flags, QStringLiteral("-mmacosx-version-min=(\\S+)")), QStringList{minimum});
    }
}

// The universal pair is not written into the builder's cache entry, where a
// later configure would take it for the builder's own choice.
void tst_apple_configure::universalFollowsTheOptionOnEachConfigure()
{
    // The same folder is configured three times, so its cache persists from one call to the next.
    const QString name = QStringLiteral("reconfigured");
    const QStringList universal{QStringLiteral("arm64"), QStringLiteral("x86_64")};
    QVERIFY2(configure(name), qPrintable(log));
    QCOMPARE(captures(ninjaVariable(ninja(name), kLibrary, QStringLiteral("ARCH_FLAGS")), QStringLiteral("-arch (\\S+)")),
             universal);
    // With the option off, the link carries no -arch at all. That could not hold if the first
    // configure had stored the pair in the cache as the builder's architectures.
    QVERIFY2(configure(name, {QStringLiteral("-DTIVRA_UNIVERSAL=OFF")}), qPrintable(log));
    QCOMPARE(captures(ninjaVariable(ninja(name), kLibrary, QStringLiteral("ARCH_FLAGS")), QStringLiteral("-arch (\\S+)")),
             QStringList());
    // Turning the option back on in the same cache brings the pair back.
    QVERIFY2(configure(name, {QStringLiteral("-DTIVRA_UNIVERSAL=ON")}), qPrintable(log));
    QCOMPARE(captures(ninjaVariable(ninja(name), kLibrary, QStringLiteral("ARCH_FLAGS")), QStringLiteral("-arch (\\S+)")),
             universal);
}

void tst_apple_configure::onlyTheProductAndTheHostAreConfigured()
{
    // Relies on the configure that initTestCase ran.
    const QString build = ninja(QStringLiteral("default"));
    QVERIFY(build.contains(QLatin1String("\nbuild ") + kLibrary + QLatin1Char(':')));
    QVERIFY(build.contains(QLatin1String("\nbuild host/tivra_host:")));
    // Neither a build subfolder for these source folders nor any path into them may appear in
    // build.ninja.
    for (const char *folder : {"standins", "tests", "bench"}) {
        QVERIFY2(!QDir(buildDir(QStringLiteral("default")) + QLatin1Char('/') + QLatin1String(folder)).exists(), folder);
        QVERIFY2(!build.contains(QLatin1String(SOURCE_ROOT "/") + QLatin1String(folder) + QLatin1Char('/')), folder);
    }
}

void tst_apple_configure::cocoaBackendIsObjectiveCppWithManualRetainRelease()
{
    const QString build = ninja(QStringLiteral("default"));
    const qsizetype statement = build.indexOf(QLatin1String("\nbuild ") + kBackendObject + QLatin1Char(':'));
    QVERIFY(statement >= 0);
    // A statement reads "build <output>: <rule> <inputs>". Splitting from the newline on spaces
    // gives "\nbuild", then "<output>:", then the rule as section 2. This relies on the output
    // path having no spaces.
    const QString rule = build.mid(statement).section(QLatin1Char(' '), 2, 2);
    QVERIFY2(rule.startsWith(QLatin1String("OBJCXX_COMPILER__")), qPrintable(rule));
    const QString flags = ninjaVariable(build, kBackendObject, QStringLiteral("FLAGS"));
    QVERIFY2(flags.contains(QLatin1String("-fno-objc-arc")), qPrintable(flags));
    QVERIFY2(!flags.contains(QLatin1String("-fobjc-arc")), qPrintable(flags));
    QVERIFY2(flags.contains(QLatin1String("-std=c++17")), qPrintable(flags));
    QVERIFY2(flags.contains(QLatin1String("-fvisibility=hidden")), qPrintable(flags));
    // The C++ sources stay C++.
    QVERIFY(build.mid(build.indexOf(QLatin1String("\nbuild ") + kEntryPointsObject + QLatin1Char(':')))
                .section(QLatin1Char(' '), 2, 2)
                .startsWith(QLatin1String("CXX_COMPILER__")));
}

void tst_apple_configure::libraryIsNamedThroughTheRunPath()
{
    const QString build = ninja(QStringLiteral("default"));
    // The install name is INSTALLNAME_DIR followed by SONAME. Together they must form
    // "@rpath/libTivraExcelIntf.1.dylib", so loaders find the library through their run path under
    // its major-version name.
    QCOMPARE(ninjaVariable(build, kLibrary, QStringLiteral("SONAME_FLAG")), QStringLiteral("-install_name"));
    QCOMPARE(ninjaVariable(build, kLibrary, QStringLiteral("INSTALLNAME_DIR")) +
                 ninjaVariable(build, kLibrary, QStringLiteral("SONAME")),
             QStringLiteral("@rpath/libTivraExcelIntf.1.dylib"));
    const QString flags = ninjaVariable(build, kLibrary, QStringLiteral("LINK_FLAGS"));
    QVERIFY2(flags.contains(QLatin1String("-compatibility_version 1.0.0")), qPrintable(flags));
    QVERIFY2(flags.contains(QLatin1String("-current_version 1.0.0")), qPrintable(flags));
}

void tst_apple_configure::exportsExactlyTheList()
{
    const QString build = ninja(QStringLiteral("default"));
    // The link line must name exactly one exported-symbols file. Its path is read back and
    // compared line by line with the names derived from exports.list.
    const QStringList lists = captures(ninjaVariable(build, kLibrary, QStringLiteral("LINK_FLAGS")),
                                       QStringLiteral("-exported_symbols_list -Xlinker (\\S+)"));
    QCOMPARE(lists.size(), 1);
    const QStringList exported = readAll(lists.first()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList expected = appleExportNames();
    // These two checks show that the parse found a C function and a mangled C++ name. Without
    // them, an empty list on both sides would pass the final compare.
    QVERIFY(expected.contains(QStringLiteral("_excelAddInOpen")));
    QVERIFY(expected.contains(QStringLiteral("__ZN16TivraDataManager16staticMetaObjectE")));
    QCOMPARE(exported, expected);
}

// The run paths the installed library ends with: those of the build tree
// (the link line's -rpath), less what the install script deletes, plus
// what it adds, as install_name_tool applies them.
void tst_apple_configure::installedLibraryRunsFromTheSuitesFoldersOnly()
{
    const QString build = ninja(QStringLiteral("default"));
    // A -rpath flag may sit in any of the three variables, so all three are joined and searched.
    const QString link = ninjaVariable(build, kLibrary, QStringLiteral("LINK_FLAGS")) + QLatin1Char(' ') +
        ninjaVariable(build, kLibrary, QStringLiteral("LINK_PATH")) + QLatin1Char(' ') +
        ninjaVariable(build, kLibrary, QStringLiteral("LINK_LIBRARIES"));
    QStringList rpaths;
    // Group 1 takes a quoted path, which the suite folder's space needs; group 2 takes a bare one.
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("-Wl,-rpath,(?:\"([^\"]*)\"|(\\S+))")).globalMatch(link);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // capturedLength(1) is 0 when the bare form matched, so group 2 is used.
        rpaths << (m.capturedLength(1) ? m.captured(1) : m.captured(2));
    }
    // The build machine finds the suite where the installed library will.
    QVERIFY2(rpaths.contains(suiteDir), qPrintable(link));

    // The install script that CMake writes for the addin folder; it holds the install_name_tool
    // calls.
    const QString install = readAll(buildDir(QStringLiteral("default")) + QLatin1String("/addin/cmake_install.cmake"));
    QVERIFY(install.contains(QLatin1String("install_name_tool")));
    // Only quoted paths are matched, for both deletions and additions.
    const QStringList deleted = captures(install, QStringLiteral("-delete_rpath \"([^\"]*)\""));
    const QStringList added = captures(install, QStringLiteral("-add_rpath \"([^\"]*)\""));
    QVERIFY(!added.isEmpty());
    // Each file of the library (the versioned one and the links) runs the
    // same commands; count them once.
    QSet<QString> installed(rpaths.cbegin(), rpaths.cend());
    // Deletions are applied before additions, so a path that is both deleted and added stays in
    // the result.
    for (const QString &path : deleted)
        installed.remove(path);
    for (const QString &path : added)
        installed.insert(path);
    // Set equality: exactly the suite's folder and kQtFrameworks, with no build-tree path left
    // over.
    QCOMPARE(installed, (QSet<QString>{suiteDir, kQtFrameworks}));
}

void tst_apple_configure::installsLibraryHostAndMacroModule()
{
    const QString build = buildDir(QStringLiteral("default"));
    const QString library = readAll(build + QLatin1String("/addin/cmake_install.cmake"));
    QVERIFY2(library.contains(QLatin1String("file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib\" TYPE SHARED_LIBRARY")),
             qPrintable(library));
    // Each file is matched by its full build-tree path with the closing quote, so a longer name
    // can't stand in for it.
    for (const char *file : {"libTivraExcelIntf.1.0.0.dylib", "libTivraExcelIntf.1.dylib", "libTivraExcelIntf.dylib"})
        QVERIFY2(library.contains(build + QLatin1String("/addin/") + QLatin1String(file) + QLatin1Char('"')), file);
    const QString host = readAll(build + QLatin1String("/host/cmake_install.cmake"));
    QVERIFY2(host.contains(QLatin1String("DESTINATION \"${CMAKE_INSTALL_PREFIX}/bin\" TYPE EXECUTABLE FILES \"") + build +
                           QLatin1String("/host/tivra_host\"")),
             qPrintable(host));
    QVERIFY2(host.contains(QLatin1String("DESTINATION \"${CMAKE_INSTALL_PREFIX}/share/TivraExcelIntf\" TYPE FILE FILES \"" SOURCE_ROOT
                                         "/host/macro/TivraExcelIntf.bas\"")),
             qPrintable(host));
    // The installed host looks for the library it was installed with.
    const QString defines = ninjaVariable(ninja(QStringLiteral("default")), QStringLiteral("host/CMakeFiles/tivra_host.dir/main.cpp.o"),
                                          QStringLiteral("DEFINES"));
    QVERIFY2(defines.contains(QLatin1String("-DTIVRA_INSTALLED_LIBRARY=\\\"../lib/libTivraExcelIntf.1.dylib\\\"")),
             qPrintable(defines));
}

// Rows give a Qt version, a deployment target and the refusal text expected; an empty refusal
// means the pair is accepted.
void tst_apple_configure::qtMustServeTheDeploymentTarget_data()
{
    QTest::addColumn<QString>("qtVersion");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("Qt 6.5 serves macOS 11") << "6.5.3" << "11.0" << "";
    QTest::newRow("Qt 6.7 serves macOS 11") << "6.7.3" << "11.0" << "";
    QTest::newRow("Qt 6.8 needs macOS 12") << "6.8.0" << "11.0" << "raise CMAKE_OSX_DEPLOYMENT_TARGET to 12.0";
    QTest::newRow("Qt 6.8 serves macOS 12") << "6.8.2" << "12.0" << "";
    QTest::newRow("Qt 6.10 needs macOS 13") << "6.10.1" << "12.3" << "raise CMAKE_OSX_DEPLOYMENT_TARGET to 13.0";
    QTest::newRow("Qt 6.12 needs macOS 14.4") << "6.12.0" << "14.0" << "raise CMAKE_OSX_DEPLOYMENT_TARGET to 14.4";
}

// The script runs in CMake's script mode with only these two variables, so no project is
// configured.
void tst_apple_configure::qtMustServeTheDeploymentTarget()
{
    QFETCH(QString, qtVersion);
    QFETCH(QString, target);
    QFETCH(QString, refusal);

    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(CMAKE_COMMAND),
                {QStringLiteral("-DQT_VERSION=") + qtVersion, QStringLiteral("-DDEPLOYMENT_TARGET=") + target,
                 QStringLiteral("-P"), QStringLiteral(SOURCE_ROOT "/cmake/QtMacOS.cmake")});
    QVERIFY(cmake.waitForFinished(60000));
    // simplified() collapses each whitespace run, newlines included, into one space, so a refusal
    // message wrapped over several lines still matches. An empty refusal matches any output.
    const QString output = QString::fromUtf8(cmake.readAll()).simplified();
    // Nonzero exit exactly when a refusal is expected.
    QCOMPARE(cmake.exitCode() != 0, !refusal.isEmpty());
    QVERIFY2(output.contains(refusal), qPrintable(output));
}

QTEST_GUILESS_MAIN(tst_apple_configure)
#include "tst_apple_configure.moc"
