// The stand-in log system and file logger, which the add-in's log rests on.
#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QSet>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LogSystem.h"
#include "LogSystemControl.h"
#include "RecordingLogger.h"

namespace {
LogSystem::LogLevel level(int n)
{
    return LogSystem::LogLevel(n);
}

void logf(int module, int lvl, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogSystem::getSysLogSystem()->log(module, level(lvl), QString::fromUtf8(format), args);
    va_end(args);
}

QStringList fileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Complains when the log system still writes to it after it was replaced.
class RetiringLogger : public SysLogger
{
public:
    void writeLine(const QString &) override
    {
        if (retired.load())
            lateWrites.fetchAndAddRelaxed(1);
        // Stay inside long enough for a racing replacement to overtake us.
        for (int i = 0; i < 200; ++i)
            spin.fetchAndAddRelaxed(1);
    }
    std::atomic<bool> retired{false};
    QAtomicInt lateWrites;
    QAtomicInt spin;
};
} // namespace

// What sits at the log file's name that is no regular file.
enum class Occupant { Fifo, FifoWithAReader, Link, DanglingLink, Folder };
Q_DECLARE_METATYPE(Occupant)

class TestLogSystem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void levelRule_data();
    void levelRule();
    void lineCarriesStampLevelModuleAndMessage();
    void formatting_data();
    void formatting();
    void stoppedOrWithoutLoggerIsHarmless();
    void refusedRegistrationAnswersMinusOne();
    void linesFromManyThreadsAreAllPresentAndWhole();
    void setLoggerWaitsForWritersOfTheOldLogger();

    void firstFileName_data();
    void firstFileName();
    void continuesTodaysNewestFileUnderTheBound_data();
    void continuesTodaysNewestFileUnderTheBound();
    void startsTheNextSerialAtTheBound();
    void startsANewFileWhenTheDateChanges();
    void createsTheFileOnlyWhenFirstNeeded();
    void somethingElseAtTheNameIsNeverWrittenThrough_data();
    void somethingElseAtTheNameIsNeverWrittenThrough();
    void rolloverPassesOverALinkAtTheNextSerial();

private:
    int module = -1;
    RecordingLogger recorder;
    std::unique_ptr<QTemporaryDir> dir;
};

void TestLogSystem::initTestCase()
{
    qunsetenv("KELNO_STANDIN_LOG_LEVEL");
    module = LogSystem::getSysLogSystem()->registerLoggedModule(QStringLiteral("test/logsystem"));
    QVERIFY(module >= 0);
}

void TestLogSystem::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    LogSystem *sys = LogSystem::getSysLogSystem();
    sys->setLogger(&recorder);
    sys->setLogLevel(level(7));
    sys->startLog();
    recorder.takeLines();
}

void TestLogSystem::cleanup()
{
    LogSystem::getSysLogSystem()->setLogger(nullptr);
    qunsetenv("KELNO_STANDIN_LOG_LEVEL");
    standin::logcontrol::setToday(QDate());
    standin::logcontrol::setFileSizeLimit(0);
    standin::logcontrol::setRefuseRegistrations(false);
}

void TestLogSystem::levelRule_data()
{
    QTest::addColumn<int>("setLevel");
    QTest::addColumn<QString>("debugSetting");
    QTest::addColumn<int>("messageLevel");
    QTest::addColumn<bool>("written");

    QTest::newRow("a notice at the set level is written") << 4 << QString() << 4 << true;
    QTest::newRow("a failure below the set level is written") << 4 << QString() << 2 << true;
    QTest::newRow("a trace above the set level is dropped") << 4 << QString() << 7 << false;
    QTest::newRow("the debug setting lets traces through") << 4 << "7" << 7 << true;
    QTest::newRow("the debug setting can silence notices") << 4 << "3" << 4 << false;
    QTest::newRow("a debug setting that is no number is ignored") << 4 << "loud" << 7 << false;
}

void TestLogSystem::levelRule()
{
    QFETCH(int, setLevel);
    QFETCH(QString, debugSetting);
    QFETCH(int, messageLevel);
    QFETCH(bool, written);

    if (!debugSetting.isNull())
        qputenv("KELNO_STANDIN_LOG_LEVEL", debugSetting.toUtf8());
    LogSystem::getSysLogSystem()->setLogLevel(level(setLevel));
    logf(module, messageLevel, "message");
    QCOMPARE(recorder.takeLines().size(), written ? 1 : 0);
}

void TestLogSystem::lineCarriesStampLevelModuleAndMessage()
{
    logf(module, 6, "captured %d", 1);
    const QStringList lines = recorder.takeLines();
    QCOMPARE(lines.size(), 1);
    const RecordingLogger::Entry e = RecordingLogger::parse(lines.first());
    QCOMPARE(e, (RecordingLogger::Entry{6, QStringLiteral("test/logsystem"), QStringLiteral("captured 1")}));
}

void TestLogSystem::formatting_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    const QByteArray longText(100000, 'x');
    QTest::newRow("numbers and text fill the conversions")
        << QByteArray("code 0x%08x, server: %s") << 255 << QByteArray("Srv") << "code 0x000000ff, server: Srv";
    QTest::newRow("a signed number keeps its sign")
        << QByteArray("id %d! %s") << -32768 << QByteArray() << "id -32768! ";
    QTest::newRow("a percent sign inside a text argument stays")
        << QByteArray("%d %s") << 1 << QByteArray("50%s done %n") << "1 50%s done %n";
    QTest::newRow("a text far longer than any buffer is written whole")
        << QByteArray("%d:%s") << 7 << longText << QStringLiteral("7:") + QString::fromLatin1(longText);
    QTest::newRow("UTF-8 text and format come out as the same characters")
        << QByteArray("Größe %d %s") << 3 << QByteArray("Ölfass ✓") << QStringLiteral("Größe 3 Ölfass ✓");
}

void TestLogSystem::formatting()
{
    QFETCH(QByteArray, format);
    QFETCH(int, number);
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);

    logf(module, 4, format.constData(), number, text.constData());
    const QList<RecordingLogger::Entry> entries = recorder.takeEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().message, expected);
}

void TestLogSystem::stoppedOrWithoutLoggerIsHarmless()
{
    LogSystem *sys = LogSystem::getSysLogSystem();
    sys->stopLog();
    logf(module, 2, "while stopped");
    QVERIFY(recorder.takeLines().isEmpty());

    sys->setLogger(nullptr);
    sys->startLog();
    logf(module, 2, "without logger");
    logf(12345, 2, "unknown module");

    sys->setLogger(&recorder);
    logf(module, 2, "back");
    const QList<RecordingLogger::Entry> entries = recorder.takeEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().message, QStringLiteral("back"));
}

void TestLogSystem::refusedRegistrationAnswersMinusOne()
{
    standin::logcontrol::setRefuseRegistrations(true);
    QCOMPARE(LogSystem::getSysLogSystem()->registerLoggedModule(QStringLiteral("test/refused")), -1);
    standin::logcontrol::setRefuseRegistrations(false);
    QVERIFY(LogSystem::getSysLogSystem()->registerLoggedModule(QStringLiteral("test/refused")) >= 0);
}

void TestLogSystem::linesFromManyThreadsAreAllPresentAndWhole()
{
    const QString path = dir->filePath(QStringLiteral("ExcelSupport-YYMMDD-999.log"));
    AutoSerialFileLogger fileLogger(path);
    LogSystem::getSysLogSystem()->setLogger(&fileLogger);

    constexpr int threads = 6;
    constexpr int perThread = 1500;
    const QByteArray payload(300, 'p');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t, &payload] {
            for (int i = 0; i < perThread; ++i)
                logf(module, 4, "thread %d line %d %s end", t, i, payload.constData());
        });
    }
    for (auto &w : workers)
        w.join();
    LogSystem::getSysLogSystem()->setLogger(&recorder);

    const QStringList lines = fileLines(fileLogger.currentFileName());
    QCOMPARE(lines.size(), threads * perThread);
    const QRegularExpression whole(QStringLiteral("^thread (\\d) line (\\d+) p{300} end$"));
    QSet<QString> seen;
    for (const QString &line : lines) {
        const RecordingLogger::Entry e = RecordingLogger::parse(line);
        const QRegularExpressionMatch m = whole.match(e.message);
        QVERIFY2(m.hasMatch(), qPrintable(line.left(120)));
        seen.insert(m.captured(1) + QLatin1Char('/') + m.captured(2));
    }
    QCOMPARE(seen.size(), threads * perThread);
}

void TestLogSystem::setLoggerWaitsForWritersOfTheOldLogger()
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([this, &stop] {
            while (!stop.load())
                logf(module, 4, "busy");
        });
    }
    std::vector<std::unique_ptr<RetiringLogger>> loggers;
    for (int round = 0; round < 300; ++round) {
        loggers.push_back(std::make_unique<RetiringLogger>());
        LogSystem::getSysLogSystem()->setLogger(loggers.back().get());
        if (loggers.size() > 1)
            loggers[loggers.size() - 2]->retired = true;
        QThread::yieldCurrentThread();
    }
    LogSystem::getSysLogSystem()->setLogger(nullptr);
    loggers.back()->retired = true;
    stop = true;
    for (auto &w : writers)
        w.join();

    int late = 0;
    for (const auto &l : loggers)
        late += l->lateWrites.loadRelaxed();
    QCOMPARE(late, 0);
}

void TestLogSystem::firstFileName_data()
{
    QTest::addColumn<QString>("fileNameTemplate");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("expected");

    QTest::newRow("the date and a three-digit serial fill the template")
        << "ExcelSupport-YYMMDD-999.log" << QDate(2024, 1, 5) << "ExcelSupport-240105-001.log";
    QTest::newRow("placeholders in the folder are left alone")
        << "999-YYMMDD/ExcelSupport-YYMMDD-999.log" << QDate(2031, 12, 31)
        << "999-YYMMDD/ExcelSupport-311231-001.log";
    QTest::newRow("a 999 before the date is part of the name")
        << "App999-YYMMDD-999.log" << QDate(2025, 6, 30) << "App999-250630-001.log";
}

void TestLogSystem::firstFileName()
{
    QFETCH(QString, fileNameTemplate);
    QFETCH(QDate, today);
    QFETCH(QString, expected);

    standin::logcontrol::setToday(today);
    QDir(dir->path()).mkpath(QFileInfo(dir->filePath(expected)).path());
    AutoSerialFileLogger logger(dir->filePath(fileNameTemplate));
    logger.writeLine(QStringLiteral("first"));
    QCOMPARE(logger.currentFileName(), dir->filePath(expected));
    QCOMPARE(fileLines(dir->filePath(expected)), QStringList{QStringLiteral("first")});
}

void TestLogSystem::continuesTodaysNewestFileUnderTheBound_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<int>("bytesInEach");
    QTest::addColumn<QString>("expected");

    QTest::newRow("without files of today serial 001 is started")
        << QStringList{QStringLiteral("ExcelSupport-240104-005.log")} << 10 << "ExcelSupport-240105-001.log";
    QTest::newRow("today's newest small file is continued")
        << QStringList{QStringLiteral("ExcelSupport-240105-001.log"), QStringLiteral("ExcelSupport-240105-003.log")}
        << 10 << "ExcelSupport-240105-003.log";
    QTest::newRow("a full newest file is followed by the next serial")
        << QStringList{QStringLiteral("ExcelSupport-240105-003.log")} << 100 << "ExcelSupport-240105-004.log";
    QTest::newRow("files of other names do not count")
        << QStringList{QStringLiteral("OtherApp-240105-007.log"), QStringLiteral("ExcelSupport-240105-7.log")}
        << 10 << "ExcelSupport-240105-001.log";
}

void TestLogSystem::continuesTodaysNewestFileUnderTheBound()
{
    QFETCH(QStringList, existing);
    QFETCH(int, bytesInEach);
    QFETCH(QString, expected);

    standin::logcontrol::setToday(QDate(2024, 1, 5));
    standin::logcontrol::setFileSizeLimit(100);
    for (const QString &name : existing) {
        QFile f(dir->filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytesInEach - 1, 'o') + '\n');
    }
    AutoSerialFileLogger logger(dir->filePath(QStringLiteral("ExcelSupport-YYMMDD-999.log")));
    logger.writeLine(QStringLiteral("new"));
    QCOMPARE(logger.currentFileName(), dir->filePath(expected));
    QCOMPARE(fileLines(dir->filePath(expected)).last(), QStringLiteral("new"));
    for (const QString &name : existing) {
        if (name != expected)
            QCOMPARE(QFileInfo(dir->filePath(name)).size(), qint64(bytesInEach));
    }
}

void TestLogSystem::startsTheNextSerialAtTheBound()
{
    standin::logcontrol::setToday(QDate(2024, 1, 5));
    constexpr int limit = 200;
    standin::logcontrol::setFileSizeLimit(limit);
    AutoSerialFileLogger logger(dir->filePath(QStringLiteral("ExcelSupport-YYMMDD-999.log")));
    QStringList written;
    for (int i = 0; i < 40; ++i) {
        written.append(QStringLiteral("line %1 of the rollover test").arg(i, 2, 10, QLatin1Char('0')));
        logger.writeLine(written.last());
    }

    const QStringList files = QDir(dir->path()).entryList(QDir::Files, QDir::Name);
    QVERIFY2(files.size() > 3, qPrintable(files.join(QLatin1Char(' '))));
    QStringList read;
    for (int i = 0; i < files.size(); ++i) {
        QCOMPARE(files.at(i), QStringLiteral("ExcelSupport-240105-%1.log").arg(i + 1, 3, 10, QLatin1Char('0')));
        const qint64 size = QFileInfo(dir->filePath(files.at(i))).size();
        if (i + 1 < files.size()) {
            QVERIFY(size >= limit);
            QVERIFY(size < limit + 40);
        }
        read += fileLines(dir->filePath(files.at(i)));
    }
    QCOMPARE(read, written);
}

void TestLogSystem::startsANewFileWhenTheDateChanges()
{
    AutoSerialFileLogger logger(dir->filePath(QStringLiteral("ExcelSupport-YYMMDD-999.log")));
    standin::logcontrol::setToday(QDate(2024, 2, 28));
    logger.writeLine(QStringLiteral("before midnight"));
    standin::logcontrol::setToday(QDate(2024, 2, 29));
    logger.writeLine(QStringLiteral("after midnight"));

    QCOMPARE(fileLines(dir->filePath(QStringLiteral("ExcelSupport-240228-001.log"))),
             QStringList{QStringLiteral("before midnight")});
    QCOMPARE(fileLines(dir->filePath(QStringLiteral("ExcelSupport-240229-001.log"))),
             QStringList{QStringLiteral("after midnight")});
}

void TestLogSystem::createsTheFileOnlyWhenFirstNeeded()
{
    const QString sub = dir->filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(sub));
    AutoSerialFileLogger logger(sub + QStringLiteral("/ExcelSupport-YYMMDD-999.log"));
    QVERIFY(logger.currentFileName().isEmpty());
    QVERIFY(QDir(sub).isEmpty());

    logger.writeLine(QStringLiteral("one"));
    // Flushed at once: another reader sees the line while the logger lives.
    QCOMPARE(fileLines(logger.currentFileName()), QStringList{QStringLiteral("one")});
}

void TestLogSystem::somethingElseAtTheNameIsNeverWrittenThrough_data()
{
    QTest::addColumn<QString>("fileNameTemplate");
    QTest::addColumn<QString>("occupied");
    QTest::addColumn<Occupant>("what");
    QTest::addColumn<QString>("expected");

    const QString serial = QStringLiteral("ExcelSupport-YYMMDD-999.log");
    const QString first = QStringLiteral("ExcelSupport-240105-001.log");
    const QString second = QStringLiteral("ExcelSupport-240105-002.log");
    const QString undated = QStringLiteral("ExcelSupport-YYMMDD.log");
    const QString single = QStringLiteral("ExcelSupport-240105.log");

    QTest::newRow("a FIFO nobody reads is passed over without waiting") << serial << first << Occupant::Fifo << second;
    QTest::newRow("a FIFO someone reads gets no line") << serial << first << Occupant::FifoWithAReader << second;
    QTest::newRow("a link to a file elsewhere leaves that file as it was")
        << serial << first << Occupant::Link << second;
    QTest::newRow("a dangling link creates no file where it points")
        << serial << first << Occupant::DanglingLink << second;
    QTest::newRow("a folder is passed over") << serial << first << Occupant::Folder << second;
    QTest::newRow("without a serial to move on to a FIFO loses the lines without waiting")
        << undated << single << Occupant::Fifo << QString();
    QTest::newRow("without a serial to move on to a link loses the lines") << undated << single << Occupant::Link
                                                                             << QString();
    QTest::newRow("without a serial to move on to a folder loses the lines quietly")
        << undated << single << Occupant::Folder << QString();
}

// Whatever sits at today's log name that is no regular file must neither
// hold up the caller nor be written through; the lines go to the next
// serial when the template has one.
void TestLogSystem::somethingElseAtTheNameIsNeverWrittenThrough()
{
    QFETCH(QString, fileNameTemplate);
    QFETCH(QString, occupied);
    QFETCH(Occupant, what);
    QFETCH(QString, expected);

    standin::logcontrol::setToday(QDate(2024, 1, 5));
    const QString logs = dir->filePath(QStringLiteral("logs"));
    const QString elsewhere = dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(logs));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString name = logs + QLatin1Char('/') + occupied;
    const QString target = elsewhere + QStringLiteral("/precious.txt");
    const QByteArray precious("keep me exactly as I am\n");
    {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(precious);
    }
    const QString absent = elsewhere + QStringLiteral("/absent.log");

    int reader = -1;
    auto closeReader = qScopeGuard([&reader] {
        if (reader >= 0)
            ::close(reader);
    });
    switch (what) {
    case Occupant::Fifo:
    case Occupant::FifoWithAReader:
        QVERIFY(::mkfifo(QFile::encodeName(name).constData(), 0600) == 0);
        if (what == Occupant::FifoWithAReader) {
            reader = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(reader >= 0);
        }
        break;
    case Occupant::Link:
        QVERIFY(QFile::link(target, name));
        break;
    case Occupant::DanglingLink:
        QVERIFY(QFile::link(absent, name));
        break;
    case Occupant::Folder:
        QVERIFY(QDir().mkdir(name));
        break;
    }

    AutoSerialFileLogger fileLogger(logs + QLatin1Char('/') + fileNameTemplate);
    LogSystem::getSysLogSystem()->setLogger(&fileLogger);
    auto restore = qScopeGuard([this] { LogSystem::getSysLogSystem()->setLogger(&recorder); });
    std::atomic<bool> done{false};
    std::thread caller([this, &done] {
        logf(module, 4, "one");
        logf(module, 4, "two");
        done = true;
    });
    // A caller stuck on the FIFO is freed by a reader, so the test fails
    // instead of hanging.
    QDeadlineTimer patience(10000);
    while (!done.load() && !patience.hasExpired())
        QThread::msleep(5);
    const bool returned = done.load();
    if (!returned && reader < 0)
        reader = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    caller.join();
    QVERIFY2(returned, "a log call waited on what sits at the log's name");

    if (reader >= 0) {
        char c;
        QCOMPARE(::read(reader, &c, 1), ssize_t(0));
    }
    QFileInfo at(name);
    QVERIFY(at.exists() || at.isSymLink());
    QCOMPARE(at.isSymLink(), what == Occupant::Link || what == Occupant::DanglingLink);
    if (at.isSymLink())
        QCOMPARE(at.symLinkTarget(), what == Occupant::Link ? target : absent);
    if (what == Occupant::Folder)
        QVERIFY(QDir(name).isEmpty());
    {
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), precious);
    }
    QVERIFY(!QFileInfo::exists(absent));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("precious.txt")});

    QStringList inLogs = QDir(logs).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                              QDir::Name);
    if (expected.isEmpty()) {
        QCOMPARE(fileLogger.currentFileName(), QString());
        QCOMPARE(inLogs, QStringList{occupied});
    } else {
        QCOMPARE(fileLogger.currentFileName(), logs + QLatin1Char('/') + expected);
        QCOMPARE(inLogs, (QStringList{occupied, expected}));
        QStringList messages;
        for (const QString &line : fileLines(logs + QLatin1Char('/') + expected))
            messages << RecordingLogger::parse(line).message;
        QCOMPARE(messages, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    }
}

void TestLogSystem::rolloverPassesOverALinkAtTheNextSerial()
{
    standin::logcontrol::setToday(QDate(2024, 1, 5));
    standin::logcontrol::setFileSizeLimit(10);
    const QString target = dir->filePath(QStringLiteral("precious.txt"));
    {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("untouched\n");
    }
    const QString logs = dir->filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(logs));
    AutoSerialFileLogger logger(logs + QStringLiteral("/ExcelSupport-YYMMDD-999.log"));
    logger.writeLine(QStringLiteral("fills the first file"));
    QCOMPARE(logger.currentFileName(), logs + QStringLiteral("/ExcelSupport-240105-001.log"));
    // Planted while the logger is running, at the name its rollover takes.
    QVERIFY(QFile::link(target, logs + QStringLiteral("/ExcelSupport-240105-002.log")));
    logger.writeLine(QStringLiteral("after the rollover"));

    QCOMPARE(logger.currentFileName(), logs + QStringLiteral("/ExcelSupport-240105-003.log"));
    QCOMPARE(fileLines(logger.currentFileName()), QStringList{QStringLiteral("after the rollover")});
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("untouched\n"));
}

QTEST_APPLESS_MAIN(TestLogSystem)
#include "tst_logsystem.moc"
