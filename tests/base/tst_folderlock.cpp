// The lock on a shared folder: two holders exclude each other, whatever
// stands at the companion's name; where no flock works, the lock file made
// exclusively, what is taken for stale, and that its removal never hits a
// successor's.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "RefusedFlock.h"
#include "base/FolderLock.h"

using namespace test_support;
using namespace std::chrono_literals;
using shared_file::FolderLock;

namespace {

const QString kCompanion = QStringLiteral("capture.ini.lock");
const QString kLockFile = QStringLiteral("capture.ini.lck");

// What stands at the companion's name.
enum class Kind { File, Missing, Folder, Dangling, Fifo };

// The lock file that stands before a lock is taken.
enum class Standing {
    None,
    Live,       // a process of this host that runs
    Ended,      // a process of this host that has ended
    OtherHost,  // we cannot tell whether its process runs
    OtherHostOld, // the same, its time on the volume long past
};

// What happens to it between the first look and the look kStaleAfter
// later.
enum class Meanwhile { NoSecondLook, Nothing, Rewritten, Replaced };

// A process of this host that has ended.
qint64 endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return qint64(child);
}

QByteArray hostName()
{
    return QSysInfo::machineHostName().toLocal8Bit();
}

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Standing)
Q_DECLARE_METATYPE(Meanwhile)

class tst_folderlock : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup() { flockRefused = false; }
    void lockExcludesWhateverStandsAtTheCompanion_data();
    void lockExcludesWhateverStandsAtTheCompanion();
    void lockFileWhereNoFlockWorks_data();
    void lockFileWhereNoFlockWorks();
    void racersPastAStaleLockFileNeverHoldItTogether();

private:
    QString pathOf(const QString &name) const { return dir->path() + QLatin1Char('/') + name; }
    QStringList entries() const
    {
        return QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    std::unique_ptr<QTemporaryDir> dir;
    shared_file::Folder here;
};

void tst_folderlock::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(here.open(dir->path()));
}

void tst_folderlock::lockExcludesWhateverStandsAtTheCompanion_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("a lock file") << Kind::File;
    QTest::newRow("no lock file yet") << Kind::Missing;
    QTest::newRow("a folder at the lock file's name") << Kind::Folder;
    QTest::newRow("a dangling link at the lock file's name") << Kind::Dangling;
    QTest::newRow("a FIFO at the lock file's name") << Kind::Fifo;
}

void tst_folderlock::lockExcludesWhateverStandsAtTheCompanion()
{
    QFETCH(Kind, kind);
    const QString path = pathOf(kCompanion);
    const QString nowhere = pathOf(QStringLiteral("nowhere/victim.txt"));
    switch (kind) {
    case Kind::File:
        QVERIFY(writeBytes(path, QByteArray()));
        break;
    case Kind::Missing:
        break;
    case Kind::Folder:
        QVERIFY(QDir().mkpath(path));
        break;
    case Kind::Dangling:
        QVERIFY(QFile::link(nowhere, path));
        break;
    case Kind::Fifo:
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        break;
    }
    shared_file::Folder first, second;
    QVERIFY(first.open(dir->path()) && second.open(dir->path()));
    QElapsedTimer took;
    took.start();
    {
        const FolderLock held(first, kCompanion, 0ms);
        QCOMPARE(held.status(), FolderLock::Status::Held);
        const FolderLock other(second, kCompanion, 50ms);
        QCOMPARE(other.status(), FolderLock::Status::Busy);
    }
    const FolderLock afterwards(second, kCompanion, 0ms);
    QCOMPARE(afterwards.status(), FolderLock::Status::Held);
    QVERIFY2(took.elapsed() < 30000, "a lock waited on what stands at the lock file's name");
    QVERIFY(!QFileInfo::exists(nowhere));
    // A lock file made here is one every user of the folder can open.
    if (kind == Kind::Missing) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(int(st.st_mode & 0777), int(0666 & ~mask));
    }
}

// Where flock works on nothing (some network volumes), the lock is a file
// made only where none stands. One left by a holder that is gone is taken
// for stale: its maker's process ended on this host, or it was seen
// unchanged for as long as no holder keeps it, by our clock (the volume's
// is not ours, and its time says nothing). A holder of the flocks still
// waits for a live one.
void tst_folderlock::lockFileWhereNoFlockWorks_data()
{
    QTest::addColumn<bool>("flockWorks");
    QTest::addColumn<Standing>("standing");
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::addColumn<bool>("held");
    QTest::newRow("no flock and no lock file: made, and gone once let go")
        << false << Standing::None << Meanwhile::NoSecondLook << true;
    QTest::newRow("no flock, a live holder's lock file: busy")
        << false << Standing::Live << Meanwhile::NoSecondLook << false;
    QTest::newRow("no flock, a live holder's lock file seen unchanged long past any hold: taken")
        << false << Standing::Live << Meanwhile::Nothing << true;
    QTest::newRow("no flock, one left by a process that ended on this host: taken")
        << false << Standing::Ended << Meanwhile::NoSecondLook << true;
    QTest::newRow("no flock, another host's: busy")
        << false << Standing::OtherHost << Meanwhile::NoSecondLook << false;
    QTest::newRow("no flock, another host's with a time long past, seen once: busy")
        << false << Standing::OtherHostOld << Meanwhile::NoSecondLook << false;
    QTest::newRow("no flock, another host's seen unchanged long past any hold: taken")
        << false << Standing::OtherHost << Meanwhile::Nothing << true;
    QTest::newRow("no flock, another host's rewritten between the looks: busy")
        << false << Standing::OtherHost << Meanwhile::Rewritten << false;
    QTest::newRow("no flock, another host's replaced by a new one between the looks: busy")
        << false << Standing::OtherHost << Meanwhile::Replaced << false;
    QTest::newRow("flock held, a live lock file of a holder without: busy")
        << true << Standing::Live << Meanwhile::NoSecondLook << false;
    QTest::newRow("flock held, a stale lock file: removed")
        << true << Standing::Ended << Meanwhile::NoSecondLook << true;
}

void tst_folderlock::lockFileWhereNoFlockWorks()
{
    QFETCH(bool, flockWorks);
    QFETCH(Standing, standing);
    QFETCH(Meanwhile, meanwhile);
    QFETCH(bool, held);
    const QString lockFile = pathOf(kLockFile);
    QByteArray maker;
    switch (standing) {
    case Standing::None:
        break;
    case Standing::Live:
        maker = QByteArray::number(qint64(::getpid())) + '\n' + hostName() + '\n';
        break;
    case Standing::Ended:
        maker = QByteArray::number(endedProcess()) + '\n' + hostName() + '\n';
        break;
    case Standing::OtherHost:
    case Standing::OtherHostOld:
        maker = "1\nanother host\n";
        break;
    }
    if (!maker.isEmpty())
        QVERIFY(writeBytes(lockFile, maker));
    if (standing == Standing::OtherHostOld) {
        const struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(lockFile).constData(), times, 0) == 0);
    }

    // Our clock, played: the looks lie kStaleAfter apart without the wait.
    FolderLock::Staleness staleness;
    auto now = std::chrono::steady_clock::now();
    staleness.clock = [&now] { return now; };
    flockRefused = !flockWorks;
    if (meanwhile != Meanwhile::NoSecondLook) {
        QVERIFY(!FolderLock(here, kCompanion, 0ms, kLockFile, &staleness).held());
        now += FolderLock::kStaleAfter;
        if (meanwhile == Meanwhile::Rewritten) {
            maker = "1\nanother host\n\n";
            QVERIFY(writeBytes(lockFile, maker));
        } else if (meanwhile == Meanwhile::Replaced) {
            QVERIFY(QFile::remove(lockFile));
            QVERIFY(writeBytes(lockFile, maker));
            // The new file's time differs from the old one's.
            const struct timespec times[2] = {{::time(nullptr) - 5, 0}, {::time(nullptr) - 5, 0}};
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(lockFile).constData(), times, 0) == 0);
        }
    }
    {
        const FolderLock lock(here, kCompanion, 50ms, kLockFile, &staleness);
        flockRefused = false;
        QCOMPARE(lock.held(), held);
        QCOMPARE(lock.heldByFile(), held && !flockWorks);
        if (lock.heldByFile())
            QVERIFY(readBytes(lockFile).startsWith(QByteArray::number(qint64(::getpid())) + '\n' + hostName() + '\n'));
        else if (held)
            QVERIFY(!QFileInfo::exists(lockFile));
        else
            QCOMPARE(readBytes(lockFile), maker);
    }
    QCOMPARE(QFileInfo::exists(lockFile), !held);
    // Nothing else of ours is left in the folder.
    QStringList expected{kCompanion};
    if (!held)
        expected.prepend(kLockFile);
    QCOMPARE(entries(), expected);
}

// Four processes race past a lock file left by a process that ended, on a
// volume where no flock works, round after round: each judges it stale and
// would remove it, but only one removal may happen, or the second removes
// the first one's new lock file (a local volume gives it the freed inode
// at once; a file server may give every file at the name the same one).
// Never do two hold the lock at once.
void tst_folderlock::racersPastAStaleLockFileNeverHoldItTogether()
{
    constexpr int kRacers = 4;
    constexpr int kRounds = 5000;
    struct Shared
    {
        std::atomic<int> holders;
        std::atomic<int> together;
        std::atomic<int> won;
    };
    void *mapped = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    QVERIFY(mapped != MAP_FAILED);
    Shared *shared = new (mapped) Shared{{0}, {0}, {0}};
    const QByteArray stale = QByteArray::number(endedProcess()) + '\n' + hostName() + '\n';

    // Each racer waits for a byte on its own pipe to race once, and
    // answers on the shared one. Whatever ends the test, the racers end
    // with it: their pipes close, and they are waited for.
    int go[kRacers][2];
    int done[2];
    QVERIFY(::pipe(done) == 0);
    pid_t racers[kRacers] = {};
    struct Racers
    {
        int (&go)[kRacers][2];
        pid_t (&pids)[kRacers];
        int started = 0;
        bool ended = true;
        ~Racers() { end(); }
        bool end()
        {
            for (int i = 0; i < started; ++i)
                ::close(go[i][1]);
            for (int i = 0; i < started; ++i) {
                int status = 0;
                ended = ::waitpid(pids[i], &status, 0) == pids[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0
                    && ended;
            }
            started = 0;
            return ended;
        }
    } running{go, racers};
    flockRefused = true;
    for (int i = 0; i < kRacers; ++i) {
        QVERIFY(::pipe(go[i]) == 0);
        racers[i] = ::fork();
        QVERIFY(racers[i] >= 0);
        if (racers[i] == 0) {
            for (int j = 0; j < i; ++j)
                ::close(go[j][1]);
            ::close(go[i][1]);
            ::close(done[0]);
            shared_file::Folder folder;
            if (!folder.open(dir->path()))
                ::_exit(2);
            FolderLock::Staleness staleness;
            char byte = 0;
            while (::read(go[i][0], &byte, 1) == 1) {
                {
                    const FolderLock lock(folder, kCompanion, 0ms, kLockFile, &staleness);
                    if (lock.held()) {
                        if (shared->holders.fetch_add(1) != 0)
                            shared->together.fetch_add(1);
                        shared->won.fetch_add(1);
                        ::usleep(200);
                        shared->holders.fetch_sub(1);
                    }
                }
                if (::write(done[1], &byte, 1) != 1)
                    ::_exit(3);
            }
            ::_exit(0);
        }
        ::close(go[i][0]);
        running.started = i + 1;
    }
    flockRefused = false;
    ::close(done[1]);
    int rounds = 0;
    for (; rounds < kRounds && shared->together.load() == 0; ++rounds) {
        if (!writeBytes(pathOf(kLockFile), stale))
            break;
        for (int i = 0; i < kRacers; ++i)
            QVERIFY(::write(go[i][1], "r", 1) == 1);
        for (int i = 0; i < kRacers; ++i) {
            char byte = 0;
            QVERIFY(::read(done[0], &byte, 1) == 1);
        }
    }
    QVERIFY(running.end());
    ::close(done[0]);
    const int together = shared->together.load();
    const int won = shared->won.load();
    ::munmap(mapped, sizeof(Shared));
    QVERIFY2(together == 0, qPrintable(QStringLiteral("two held the lock at once in round %1").arg(rounds)));
    QCOMPARE(rounds, kRounds);
    QVERIFY(won >= kRounds);
    // Every stale file went, and nothing of the removals is left.
    QCOMPARE(entries(), QStringList{kCompanion});
}

QTEST_APPLESS_MAIN(tst_folderlock)
#include "tst_folderlock.moc"
