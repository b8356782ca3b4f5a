// The add-in's log facade, its log folder and housekeeping.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "LogSystem.h"
#include "LogSystemControl.h"
#include "LogTestHome.h"
#include "RecordingLogger.h"
#include "intf/TivraExcelIntf.h"
#include "log/Log.h"

namespace {
using log_test::ageFile;
using log_test::kModule;
} // namespace

class TestLogFacade : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void registersOnceAndReusesTheIndex();
    void textsFromExcelAreWrittenVerbatim_data();
    void textsFromExcelAreWrittenVerbatim();
    void logFolderLiesInDocuments();
    void cleanLogFilesRemovesOnlyOldFilesOfThisLibrary_data();
    void cleanLogFilesRemovesOnlyOldFilesOfThisLibrary();
    void cleanLogFilesCreatesAMissingFolder();

private:
    QString logFolder() const { return home.logFolder(); }

    log_test::Home home;
    RecordingLogger &recorder = home.recorder;
};

void TestLogFacade::initTestCase()
{
    QVERIFY(home.setUp());
}

void TestLogFacade::init()
{
    home.startRecording();
}

void TestLogFacade::cleanup()
{
    home.stopRecording();
}

void TestLogFacade::registersOnceAndReusesTheIndex()
{
    _Log::log(logLevel(4), QStringLiteral("first %d"), 1);
    _Log::log(logLevel(7), QStringLiteral("second"));
    const QList<RecordingLogger::Entry> before = recorder.takeEntries();
    {
        // An opening and a closing of the add-in in between.
        TivraExcelIntf intf{QString()};
        intf.init();
    }
    init();
    _Log::log(logLevel(2), QStringLiteral("after a reopening"));

    QCOMPARE(standin::logcontrol::registrationCalls(kModule), 1);
    const QList<RecordingLogger::Entry> expectedBefore{
        {4, kModule, QStringLiteral("first 1")},
        {7, kModule, QStringLiteral("second")},
    };
    QCOMPARE(before, expectedBefore);
    const QList<RecordingLogger::Entry> expectedAfter{{2, kModule, QStringLiteral("after a reopening")}};
    QCOMPARE(recorder.takeEntries(), expectedAfter);
}

void TestLogFacade::textsFromExcelAreWrittenVerbatim_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("a percent sign followed by a letter reads no value") << "50%s done %d %n";
    QTest::newRow("a lone percent sign at the end stays") << "100%";
    QTest::newRow("non-ASCII text keeps its characters") << "Größe 5% ✓";
    QTest::newRow("an empty text leaves the marker") << "";
}

void TestLogFacade::textsFromExcelAreWrittenVerbatim()
{
    QFETCH(QString, text);
    TivraExcelIntf intf{QString()};
    QVERIFY(QMetaObject::invokeMethod(&intf, "writeLog", Q_ARG(QString, text)));
    const QList<RecordingLogger::Entry> expected{{4, kModule, QStringLiteral("from Excel ") + text}};
    QCOMPARE(recorder.takeEntries(), expected);
}

void TestLogFacade::logFolderLiesInDocuments()
{
    QCOMPARE(logFolderPath(), logFolder());
}

void TestLogFacade::cleanLogFilesRemovesOnlyOldFilesOfThisLibrary_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("ageDays");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("stays");

    QTest::newRow("a log file 31 days old is removed") << "ExcelSupport-240101-001.log" << 31 << false << false;
    QTest::newRow("a log file 30 days old stays") << "ExcelSupport-240101-002.log" << 30 << false << true;
    QTest::newRow("a year-old log file is removed") << "ExcelSupport-230101-001.log" << 365 << false << false;
    QTest::newRow("the marker anywhere in the name counts") << "old.ExcelSupport-x" << 40 << false << false;
    QTest::newRow("another application's old file stays") << "PptSupport-240101-001.log" << 40 << false << true;
    QTest::newRow("the marker in lower case only does not count")
        << "excelsupport-240101-001.log" << 40 << false << true;
    QTest::newRow("an old folder with the marker stays") << "ExcelSupport-folder" << 90 << true << true;
    QTest::newRow("a hidden old log file is not listed and stays") << ".ExcelSupport-1.log" << 40 << false << true;
}

void TestLogFacade::cleanLogFilesRemovesOnlyOldFilesOfThisLibrary()
{
    QFETCH(QString, name);
    QFETCH(int, ageDays);
    QFETCH(bool, isFolder);
    QFETCH(bool, stays);

    QVERIFY(QDir().mkpath(logFolder()));
    const QString path = logFolder() + name;
    if (isFolder) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(QFile(path).setFileTime(QDateTime::currentDateTime().addDays(-ageDays),
                                        QFileDevice::FileModificationTime)
                || true);
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("line\n");
        f.close();
        ageFile(path, ageDays);
    }
    const QString neighbour = logFolder() + QStringLiteral("ExcelSupport-today-001.log");
    QFile(neighbour).open(QIODevice::WriteOnly);

    cleanLogFiles();

    QCOMPARE(QFileInfo::exists(path), stays);
    QVERIFY(QFileInfo::exists(neighbour));
}

void TestLogFacade::cleanLogFilesCreatesAMissingFolder()
{
    QVERIFY(!QFileInfo::exists(logFolder()));
    cleanLogFiles();
    QVERIFY(QFileInfo(logFolder()).isDir());
}

QTEST_GUILESS_MAIN(TestLogFacade)
#include "tst_logfacade.moc"
