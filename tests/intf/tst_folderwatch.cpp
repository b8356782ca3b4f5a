// What makes the polling thread check: the ticks, and the watch on folders
// that can be watched, tried again without a word at every tick for those
// that cannot.
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

#include "intf/FolderWatch.h"

using namespace std::chrono_literals;

namespace {
std::atomic<int> warnings{0};
QtMessageHandler previousHandler = nullptr;

void countWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        ++warnings;
    previousHandler(type, context, message);
}

// What keeps a folder from being watched for a while.
enum class Obstacle { FailingWatch, Missing, Unreadable, Removed, RemovedWhileHeld };

FolderWatch::Settings settingsFor(const QString &folder)
{
    FolderWatch::Settings s;
    s.captureFolder = folder;
    s.captureInterval = 1h;
    s.languageInterval = 1h;
    s.retryFirst = 10ms;
    s.retryCap = 40ms;
    return s;
}
} // namespace

Q_DECLARE_METATYPE(Obstacle)

class TestFolderWatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void retriesWaitLongerEachTimeUpToTheCap_data();
    void retriesWaitLongerEachTimeUpToTheCap();
    void anUnwatchableFolderIsNotTriedAtEveryTick();
    void anUnreadableFolderPrintsNothing();
    void aFolderThatBecomesWatchableIsWatched_data();
    void aFolderThatBecomesWatchableIsWatched();
    void changesComingWithoutPauseStillBringTheCaptureCheck();
    void aCaptureFolderWatchedAgainIsCheckedAtOnce();
    void aReplacedFolderIsWatchedTheWayItWasReached_data();
    void aReplacedFolderIsWatchedTheWayItWasReached();
};

void TestFolderWatch::initTestCase()
{
    previousHandler = qInstallMessageHandler(countWarnings);
}

void TestFolderWatch::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void TestFolderWatch::init()
{
    warnings = 0;
}

void TestFolderWatch::retriesWaitLongerEachTimeUpToTheCap_data()
{
    QTest::addColumn<int>("previousMs");
    QTest::addColumn<int>("expectedMs");

    QTest::newRow("the first attempt after a failure waits a second") << 0 << 1000;
    QTest::newRow("each further one twice as long") << 1000 << 2000;
    QTest::newRow("still doubling below the cap") << 16000 << 32000;
    QTest::newRow("doubling stops at the cap") << 32000 << 60000;
    QTest::newRow("at the cap it stays there") << 60000 << 60000;
}

void TestFolderWatch::retriesWaitLongerEachTimeUpToTheCap()
{
    QFETCH(int, previousMs);
    QFETCH(int, expectedMs);
    const FolderWatch::Settings defaults{};
    QCOMPARE(FolderWatch::nextRetry(std::chrono::milliseconds(previousMs), defaults).count(), qint64(expectedMs));
}

void TestFolderWatch::anUnwatchableFolderIsNotTriedAtEveryTick()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FolderWatch::Settings s = settingsFor(dir.path());
    s.captureInterval = 5ms;
    s.retryFirst = 1h;
    int attempts = 0;
    // As a watch fails when no watches are left: Qt warns and refuses.
    s.addWatch = [&attempts](QFileSystemWatcher &, const QString &folder) {
        ++attempts;
        qWarning("inotify_add_watch(%s) failed: (No space left on device)", qPrintable(folder));
        return false;
    };
    FolderWatch watch(s);
    int ticks = 0;
    connect(&watch, &FolderWatch::captureCheckDue, this, [&ticks](bool folderChanged) { ticks += !folderChanged; });
    watch.start();

    QTRY_VERIFY(ticks >= 20);
    QCOMPARE(attempts, 1);
    QCOMPARE(warnings.load(), 1);
    QVERIFY(watch.watchedFolders().isEmpty());
}

void TestFolderWatch::anUnreadableFolderPrintsNothing()
{
    if (geteuid() == 0)
        QSKIP("a folder's permissions do not stop the superuser from watching it");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0) == 0);
    FolderWatch::Settings s = settingsFor(folder);
    s.captureInterval = 5ms;
    FolderWatch watch(s);
    int ticks = 0;
    connect(&watch, &FolderWatch::captureCheckDue, this, [&ticks] { ++ticks; });
    watch.start();

    QTRY_VERIFY(ticks >= 20);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    QCOMPARE(warnings.load(), 0);
    QVERIFY(watch.watchedFolders().isEmpty());
}

void TestFolderWatch::aFolderThatBecomesWatchableIsWatched_data()
{
    QTest::addColumn<Obstacle>("obstacle");

    QTest::newRow("a watch that failed is tried again and succeeds") << Obstacle::FailingWatch;
    QTest::newRow("a folder that appears later is watched") << Obstacle::Missing;
    QTest::newRow("a folder that becomes readable is watched") << Obstacle::Unreadable;
    QTest::newRow("a folder removed and made again is watched again") << Obstacle::Removed;
    // Its watch then hears nothing more, and the system does not say it is
    // gone: the change to the folder above it tells.
    QTest::newRow("a folder removed and made again while held open is watched again") << Obstacle::RemovedWhileHeld;
}

void TestFolderWatch::aFolderThatBecomesWatchableIsWatched()
{
    QFETCH(Obstacle, obstacle);
    if (obstacle == Obstacle::Unreadable && geteuid() == 0)
        QSKIP("a folder's permissions do not stop the superuser from watching it");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("capture"));
    const QByteArray folderBytes = QFile::encodeName(folder);
    if (obstacle != Obstacle::Missing)
        QVERIFY(QDir().mkdir(folder));
    if (obstacle == Obstacle::Unreadable)
        QVERIFY(::chmod(folderBytes.constData(), 0) == 0);

    FolderWatch::Settings s = settingsFor(folder);
    const bool removed = obstacle == Obstacle::Removed || obstacle == Obstacle::RemovedWhileHeld;
    int held = -1;
    if (obstacle == Obstacle::RemovedWhileHeld) {
        s.languageFolder = dir.path();
        held = ::open(folderBytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0);
    }
    std::atomic<bool> refuse{obstacle == Obstacle::FailingWatch};
    int refused = 0;
    s.addWatch = [&refuse, &refused](QFileSystemWatcher &watcher, const QString &path) {
        if (refuse) {
            ++refused;
            return false;
        }
        return watcher.addPath(path);
    };
    FolderWatch watch(s);
    int checks = 0;
    connect(&watch, &FolderWatch::captureCheckDue, this, [&checks](bool folderChanged) { checks += folderChanged; });
    watch.start();

    if (removed) {
        QVERIFY(watch.watchedFolders().contains(folder));
        QVERIFY(QDir(folder).removeRecursively());
        QTRY_VERIFY(!watch.watchedFolders().contains(folder));
    } else {
        QVERIFY(!watch.watchedFolders().contains(folder));
    }

    if (obstacle == Obstacle::FailingWatch) {
        QTRY_VERIFY(refused >= 2);
        refuse = false;
    } else if (obstacle == Obstacle::Unreadable) {
        QVERIFY(::chmod(folderBytes.constData(), 0700) == 0);
    } else {
        QVERIFY(QDir().mkdir(folder));
    }
    QTRY_VERIFY(watch.watchedFolders().contains(folder));

    // Watched for real: a file put there makes a check due, with no tick,
    // and says it came from a change.
    checks = 0;
    QFile trigger(folder + QStringLiteral("/trigger.ini"));
    QVERIFY(trigger.open(QIODevice::WriteOnly));
    trigger.close();
    QTRY_VERIFY(checks > 0);
    QCOMPARE(warnings.load(), 0);
    if (held >= 0)
        ::close(held);
}

// Another program changes the capture folder again and again, with no
// pause a settle time would wait for: the capture check still comes, with
// no tick.
void TestFolderWatch::changesComingWithoutPauseStillBringTheCaptureCheck()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FolderWatch watch(settingsFor(dir.path()));
    std::atomic<int> checks{0};
    connect(&watch, &FolderWatch::captureCheckDue, this, [&checks] { ++checks; });
    watch.start();
    QVERIFY(watch.watchedFolders().contains(dir.path()));

    std::atomic<bool> stop{false};
    const QString busy = dir.path() + QStringLiteral("/busy.tmp");
    std::thread writer([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            QFile f(busy);
            if (f.open(QIODevice::WriteOnly))
                f.close();
            QFile::remove(busy);
            std::this_thread::sleep_for(1ms);
        }
    });
    QTRY_VERIFY(checks.load() > 0);
    stop = true;
    writer.join();
}

// A capture folder that is watched only after a while (here made again
// after it was removed) may hold what no change will announce: it is
// checked as soon as it is watched.
void TestFolderWatch::aCaptureFolderWatchedAgainIsCheckedAtOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("capture"));
    QVERIFY(QDir().mkdir(folder));
    FolderWatch watch(settingsFor(folder));
    int checks = 0;
    connect(&watch, &FolderWatch::captureCheckDue, this, [&checks] { ++checks; });
    watch.start();
    QVERIFY(watch.watchedFolders().contains(folder));

    QVERIFY(QDir(folder).removeRecursively());
    QTRY_VERIFY(!watch.watchedFolders().contains(folder));
    QTRY_VERIFY(checks > 0);
    checks = 0;
    QVERIFY(QDir().mkdir(folder));
    QTRY_VERIFY(watch.watchedFolders().contains(folder));
    QTRY_VERIFY(checks > 0);
}

// A folder replaced while watched is watched anew the way it was first
// reached, as the hand-over holds it: through the same link, made again
// behind it; never through a link put where the folder itself stood.
void TestFolderWatch::aReplacedFolderIsWatchedTheWayItWasReached_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("reached through a link, the folder behind it made again: watched again") << true;
    QTest::newRow("a folder itself, moved away and a link put at its path: not watched there") << false;
}

void TestFolderWatch::aReplacedFolderIsWatchedTheWayItWasReached()
{
    QFETCH(bool, throughLink);
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QVERIFY(dir.isValid() && elsewhere.isValid());
    const QString folder = dir.filePath(QStringLiteral("capture"));
    const QString behind = dir.filePath(QStringLiteral("behind"));
    QVERIFY(QDir().mkdir(throughLink ? behind : folder));
    if (throughLink)
        QVERIFY(QFile::link(behind, folder));
    // The folder above it is watched as well: its change tells of the
    // replacement, with no tick.
    FolderWatch::Settings s = settingsFor(folder);
    s.languageFolder = dir.path();
    FolderWatch watch(s);
    int checks = 0;
    connect(&watch, &FolderWatch::captureCheckDue, this, [&checks] { ++checks; });
    watch.start();
    QVERIFY(watch.watchedFolders().contains(folder));

    QString watchedNow = behind;
    if (throughLink) {
        QVERIFY(QDir(behind).removeRecursively());
        QVERIFY(QDir().mkdir(behind));
        QTRY_VERIFY(watch.watchedFolders().contains(folder));
    } else {
        QVERIFY(QFile::rename(folder, dir.filePath(QStringLiteral("moved"))));
        QVERIFY(QFile::link(elsewhere.path(), folder));
        QTRY_VERIFY(!watch.watchedFolders().contains(folder));
        watchedNow = elsewhere.path();
    }
    // A file put where the path now leads makes a check due only where
    // that folder is watched.
    QTest::qWait(100);
    checks = 0;
    QFile trigger(watchedNow + QStringLiteral("/trigger.ini"));
    QVERIFY(trigger.open(QIODevice::WriteOnly));
    trigger.close();
    if (throughLink) {
        QTRY_VERIFY(checks > 0);
    } else {
        QTest::qWait(100);
        QCOMPARE(checks, 0);
        QVERIFY(!watch.watchedFolders().contains(folder));
    }
}

QTEST_GUILESS_MAIN(TestFolderWatch)
#include "tst_folderwatch.moc"
