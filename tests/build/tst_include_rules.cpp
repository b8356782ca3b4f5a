// The include rules of the product's folders, checked over small trees:
// the check must pass a tree that keeps them and name each file that breaks
// them.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Each test runs CHECK_SCRIPT in CMake's script mode over a folder and judges the result by its
// exit code and output.
class tst_include_rules : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void checksTheTree_data();
    void checksTheTree();
    void theProductKeepsThem();

private:
    // Exit code and output of the check over `tree`.
    static int check(const QString &tree, QString *output)
    {
        QProcess cmake;
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(CMAKE_COMMAND),
                    {QStringLiteral("-DSOURCE_DIR=") + tree, QStringLiteral("-P"), QStringLiteral(CHECK_SCRIPT)});
        // On timeout, -1 is returned and *output is left as the caller set it.
        if (!cmake.waitForFinished(60000))
            return -1;
        *output = QString::fromUtf8(cmake.readAll());
        return cmake.exitCode();
    }
};

namespace {
void put(const QString &root, const QString &path, const QByteArray &text)
{
    // Parent folders are made first, so rows can place files in folders the base tree lacks.
    QDir().mkpath(QFileInfo(root + QLatin1Char('/') + path).path());
    QFile f(root + QLatin1Char('/') + path);
    // A failed QVERIFY returns from put only; the failure is recorded, and the calling test goes
    // on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}
} // namespace

// Rows give a path relative to the tree root, its contents, and whether the check should pass with
// it.
void tst_include_rules::checksTheTree_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("holds");

    // The base tree gives the order intf, mac, log, base, with the suite's header below them all.
    // Suite.h is included by its bare name although it lives in suite/.
    QTest::newRow("a folder may include its own and lower folders, Qt, the system and the suite")
        << QStringLiteral("intf/Good.cpp")
        << QByteArray("#include \"intf/Lower.h\"\n#include \"mac/Mac.h\"\n#include \"log/Log.h\"\n"
                      "#include \"base/Base.h\"\n#include \"Suite.h\"\n#include <QString>\n#include <sys/stat.h>\n#include <atomic>\n")
        << true;
    QTest::newRow("the Objective-C++ backend may import the frameworks")
        << QStringLiteral("mac/Backend.mm") << QByteArray("#import <Foundation/Foundation.h>\n#include \"mac/Mac.h\"\n")
        << true;
    // The source's own base name decides which moc file it may include: Good.cpp may include
    // Good.moc.
    QTest::newRow("a source may include moc's output for its own classes")
        << QStringLiteral("intf/Good.cpp") << QByteArray("#include \"Good.moc\"\n") << true;
    QTest::newRow("but not another file's")
        << QStringLiteral("intf/Bad.cpp") << QByteArray("#include \"Other.moc\"\n") << false;
    QTest::newRow("a lower folder including a higher one fails")
        << QStringLiteral("log/Bad.cpp") << QByteArray("#include \"intf/Lower.h\"\n") << false;
    QTest::newRow("the base folder including the log's fails")
        << QStringLiteral("base/Bad.cpp") << QByteArray("#include \"log/Log.h\"\n") << false;
    QTest::newRow("mac including the interface object's folder fails")
        << QStringLiteral("mac/Bad.h") << QByteArray("#include \"intf/Lower.h\"\n") << false;
    QTest::newRow("a stand-in header in quotes fails")
        << QStringLiteral("intf/Bad.cpp") << QByteArray("#include \"StandinRoot.h\"\n") << false;
    QTest::newRow("a stand-in header by its path fails")
        << QStringLiteral("addin/Bad.cpp") << QByteArray("#include \"standins/common/StandinRoot.h\"\n") << false;
    QTest::newRow("a stand-in header in angle brackets fails")
        << QStringLiteral("mac/Bad.cpp") << QByteArray("#include <StandinRoot.h>\n") << false;
    // Spaces between '#' and "include" must still be recognised.
    QTest::newRow("a test's header fails")
        << QStringLiteral("addin/Bad.cpp") << QByteArray("#  include \"tests/common/Helper.h\"\n") << false;
    QTest::newRow("a header that exists nowhere fails")
        << QStringLiteral("addin/Bad.cpp") << QByteArray("#include \"addin/Missing.h\"\n") << false;
}

void tst_include_rules::checksTheTree()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(bool, holds);

    // A fresh tree per row, so one row's bad file never reaches another row.
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const QString root = tree.path();
    // Each base header includes only the next folder down, so the base tree keeps the rules
    // itself. Any failure then comes from the row's file alone.
    put(root, QStringLiteral("intf/Lower.h"), "#pragma once\n#include \"mac/Mac.h\"\n");
    put(root, QStringLiteral("mac/Mac.h"), "#pragma once\n#include \"log/Log.h\"\n");
    put(root, QStringLiteral("log/Log.h"), "#pragma once\n#include \"base/Base.h\"\n");
    put(root, QStringLiteral("base/Base.h"), "#pragma once\n#include \"Suite.h\"\n");
    put(root, QStringLiteral("suite/Suite.h"), "#pragma once\n#include <QObject>\n");
    put(root, QStringLiteral("standins/common/StandinRoot.h"), "#pragma once\n");
    put(root, QStringLiteral("tests/common/Helper.h"), "#pragma once\n");
    put(root, file, text);

    QString output;
    const int code = check(root, &output);
    if (holds) {
        QVERIFY2(code == 0, qPrintable(output));
    } else {
        QVERIFY2(code != 0, qPrintable(output));
        // A failing check must name the file as "path:" in its output.
        QVERIFY2(output.contains(file + QLatin1Char(':')), qPrintable(output));
    }
}

void tst_include_rules::theProductKeepsThem()
{
    QString output;
    // The real source tree must pass.
    QVERIFY2(check(QStringLiteral(SOURCE_ROOT), &output) == 0, qPrintable(output));
}

QTEST_APPLESS_MAIN(tst_include_rules)
#include "tst_include_rules.moc"
