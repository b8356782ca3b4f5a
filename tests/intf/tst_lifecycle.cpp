// The interface object's own life: what init() sets up (the log file, the
// data manager) and what its destruction ends, in their order.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

#include "LogSystem.h"
#include "LogTestHome.h"
#include "RecordingLogger.h"
#include "TivraDataManager.h"
#include "intf/TivraExcelIntf.h"
#include "log/Log.h"

namespace {
using log_test::ageFile;
using log_test::kModule;

// Returns the file's non-empty lines, or an empty list if it cannot be opened. removeAll drops
// empty strings, including the one split leaves after a final newline: "a\nb\n" splits to "a",
// "b", "" and comes back as "a", "b".
QStringList linesOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

// Plays the add-in's event thread: initialises the object and runs a loop.
class EventThreadStandIn : public QThread
{
public:
    explicit EventThreadStandIn(TivraExcelIntf *i)
        : intf(i)
    {
    }
    // init() runs on this thread, so the data manager it makes belongs here, which
    // dataManagerIsDeletedInItsOwnThread checks against &owner.
    void run() override
    {
        intf->init();
        dataManager = intf->dataManagerInstance();
        exec();
    }
    TivraExcelIntf *intf;
    // Atomic because run() stores it on the owner thread while the test thread polls it.
    std::atomic<TivraDataManager *> dataManager{nullptr};
};
} // namespace

class TestLifecycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void initWritesTheLogFileAndDestructionEndsIt();
    void secondInitDoesNothing();
    void dataManagerIsDeletedInItsOwnThread_data();
    void dataManagerIsDeletedInItsOwnThread();

private:
    QString logFolder() const { return home.logFolder(); }

    log_test::Home home;
    // Bound to a member of home, which is declared above, so home is built before this reference
    // is taken.
    RecordingLogger &recorder = home.recorder;
};

void TestLifecycle::initTestCase()
{
    QVERIFY(home.setUp());
}

void TestLifecycle::init()
{
    home.startRecording();
}

void TestLifecycle::cleanup()
{
    home.stopRecording();
}

void TestLifecycle::initWritesTheLogFileAndDestructionEndsIt()
{
    // The name is today's date as six digits (yyMMdd) followed by "-001", the first numbered file
    // of the day.
    const QString file = logFolder() + QStringLiteral("ExcelSupport-")
        + QDate::currentDate().toString(QStringLiteral("yyMMdd")) + QStringLiteral("-001.log");
    {
        TivraExcelIntf intf{QString()};
        intf.init();
        intf.writeLog(QStringLiteral("hello"));
        _Log::log(logLevel(7), QStringLiteral("a trace above the product's level"));
        const QStringList lines = linesOf(file);
        // Only the writeLog line is in the file: it is stored at level 4 with "from Excel " before
        // the text, and the level-7 trace is not written.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(RecordingLogger::parse(lines.first()),
                 (RecordingLogger::Entry{4, kModule, QStringLiteral("from Excel hello")}));
    }
    // After intf is destroyed, this line reaches neither the log file nor the recorder.
    _Log::log(logLevel(2), QStringLiteral("after the close"));
    QCOMPARE(linesOf(file).size(), 1);
    QVERIFY(recorder.takeLines().isEmpty());
}

void TestLifecycle::secondInitDoesNothing()
{
    TivraExcelIntf intf{QString()};
    intf.init();
    TivraDataManager *first = intf.dataManagerInstance();
    QVERIFY(first);

    // Housekeeping would remove this on a second run.
    const QString old = logFolder() + QStringLiteral("ExcelSupport-230101-001.log");
    // The temporary QFile creates the file empty and closes it at the end of the statement;
    // ageFile then backdates it.
    QFile(old).open(QIODevice::WriteOnly);
    ageFile(old, 60);

    intf.init();
    QCOMPARE(intf.dataManagerInstance(), first);
    QVERIFY(QFileInfo::exists(old));

    intf.writeLog(QStringLiteral("once"));
    // A single file for today shows that the second init() did not start another numbered log
    // file.
    const QStringList logFiles = QDir(logFolder()).entryList(
        QStringList{QStringLiteral("ExcelSupport-") + QDate::currentDate().toString(QStringLiteral("yyMMdd"))
                    + QStringLiteral("-*")},
        QDir::Files);
    QCOMPARE(logFiles.size(), 1);
    QCOMPARE(linesOf(logFolder() + logFiles.first()).size(), 1);
}

void TestLifecycle::dataManagerIsDeletedInItsOwnThread_data()
{
    QTest::addColumn<bool>("ownerStillRuns");
    QTest::newRow("the owner thread still runs its loop") << true;
    QTest::newRow("the owner thread has already finished") << false;
}

void TestLifecycle::dataManagerIsDeletedInItsOwnThread()
{
    QFETCH(bool, ownerStillRuns);

    auto *intf = new TivraExcelIntf(QString());
    EventThreadStandIn owner(intf);
    owner.start();
    // Polls, processing events, until run() has published the pointer.
    QTRY_VERIFY(owner.dataManager.load());
    TivraDataManager *dm = owner.dataManager.load();
    QCOMPARE(dm->thread(), &owner);

    std::atomic<QThread *> deletedIn{nullptr};
    std::atomic<bool> deleted{false};
    // With a direct connection the lambda runs on whichever thread deletes dm, so it records that
    // thread; the atomics cover a write from the owner thread.
    QObject::connect(
        dm, &QObject::destroyed, this,
        [&] {
            deletedIn = QThread::currentThread();
            deleted = true;
        },
        Qt::DirectConnection);

    // Once the owner's loop has ended, the expected deleting thread becomes the test thread.
    if (!ownerStillRuns) {
        owner.quit();
        QVERIFY(owner.wait());
    }
    delete intf;
    QVERIFY(deleted.load());
    QCOMPARE(deletedIn.load(), ownerStillRuns ? static_cast<QThread *>(&owner) : QThread::currentThread());

    // Ends the loop in the first row. In the second row the thread has already finished, so wait()
    // returns at once.
    owner.quit();
    QVERIFY(owner.wait());
}

QTEST_GUILESS_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
