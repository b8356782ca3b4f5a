// One instance's part in the hand-over through capture.ini, alone in a
// temporary folder: no data manager, no polling thread; a capture request
// is a function the test gives. And the record functions and the trigger
// names it relies on.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "intf/CaptureIni.h"
#include "intf/Registration.h"
#include "FileTestSupport.h"
#include "LogSystem.h"
#include "RecordingLogger.h"
#include "RefusedFlock.h"

using namespace std::chrono_literals;
using capture_ini::Registration;
using namespace test_support;

namespace {

const QString kSelf = QStringLiteral("{6f1c0d2e-8a4b-4c3d-9e5f-0123456789ab}");
const QString kOther = QStringLiteral("{0f0f0f0f-1111-2222-3333-444455556666}");
const QString kExcel = QStringLiteral("EXCEL");

bool renamePath(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

QByteArray record(const QString &id, const QString &office = QStringLiteral("EXCEL"))
{
    return (id + QLatin1Char(',') + office + QLatin1Char(';')).toUtf8();
}

QByteArray withSelf(const QByteArray &text)
{
    return QByteArray(text).replace("{self}", kSelf.toUtf8());
}

// How the suite puts another capture folder at its path.
enum class Replacement {
    Removed,
    MovedAway,
    MovedAwayAndLinked,
    BehindItsLinkMadeAgain, // reached through a link, the folder behind it removed and made again
};

} // namespace

Q_DECLARE_METATYPE(Replacement)

class tst_registration : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void recordsAreFoundInTheBytes_data();
    void recordsAreFoundInTheBytes();
    void onlyTheTriggerFormIsATrigger_data();
    void onlyTheTriggerFormIsATrigger();
    void filesThatOnlyLookLikeTriggersAreNotTakenBack();
    void aHandOverAgainWhileServingIsServedToo_data();
    void aHandOverAgainWhileServingIsServedToo();
    void aFailingRegistrationBacksOff();
    void aSecondUserInAStickyFolder_data();
    void aSecondUserInAStickyFolder();
    void registersWhereNoFlockWorks();
    void aCaptureFolderMadeAnewIsFollowed_data();
    void aCaptureFolderMadeAnewIsFollowed();
    void aHandOverDuringTheWithdrawalGoesBack();
    void withdrawalsWaitingForAHandOverLeaveTheLockFree();
    void retriesWhileHandedOverChangeNothingInTheFolder_data();
    void retriesWhileHandedOverChangeNothingInTheFolder();

private:
    QString captureIni() const { return folder + QStringLiteral("/capture.ini"); }
    QString triggerOf(const QString &id) const { return folder + QLatin1Char('/') + id + QStringLiteral("EXCEL.ini"); }
    QStringList entries() const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    static Registration::Timing quick()
    {
        Registration::Timing t;
        t.lockWait = 200ms;
        return t;
    }

    // The lines the registrations log with this message, since the last
    // call.
    int logged(const QString &message)
    {
        int n = 0;
        const QList<RecordingLogger::Entry> entries = recorder.takeEntries();
        for (const RecordingLogger::Entry &e : entries)
            n += e.message == message;
        return n;
    }

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    RecordingLogger recorder;
};

void tst_registration::initTestCase()
{
    LogSystem *sys = LogSystem::getSysLogSystem();
    sys->setLogger(&recorder);
    sys->setLogLevel(LogSystem::LogLevel(7));
    sys->startLog();
}

void tst_registration::cleanupTestCase()
{
    LogSystem::getSysLogSystem()->setLogger(nullptr);
}

void tst_registration::init()
{
    flockRefused = false;
    recorder.takeLines();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    folder = dir->path() + QStringLiteral("/ScreenCapture");
    QVERIFY(QDir().mkpath(folder));
}

void tst_registration::cleanup()
{
    flockRefused = false;
    dir.reset();
}

// "{self}" stands for our id in the content and in what the withdrawal
// leaves.
void tst_registration::recordsAreFoundInTheBytes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("withdrawn");
    QTest::newRow("an empty file") << QByteArray() << QByteArray();
    QTest::newRow("others' records alone stay as they are")
        << QByteArray("{0a},PPT;{0b},WORD;") << QByteArray("{0a},PPT;{0b},WORD;");
    QTest::newRow("ours between two others") << QByteArray("{0a},PPT;{self},EXCEL;{0c},WORD;")
                                             << QByteArray("{0a},PPT;{0c},WORD;");
    QTest::newRow("a byte-order mark alone") << QByteArray("\xef\xbb\xbf") << QByteArray();
    QTest::newRow("a byte-order mark before our record")
        << QByteArray("\xef\xbb\xbf{self},EXCEL;{0c},WORD;") << QByteArray("{0c},WORD;");
    QTest::newRow("an unterminated tail is dropped") << QByteArray("{0a},PPT;{0b},WO") << QByteArray("{0a},PPT;");
    QTest::newRow("only a tail") << QByteArray("no record here") << QByteArray();
    QTest::newRow("our id in the tail is the tail's") << QByteArray("{0a},PPT;{self},EXC") << QByteArray("{0a},PPT;");
    QTest::newRow("empty records stay") << QByteArray(";;{0a},PPT;;{self},EXCEL;;") << QByteArray(";;{0a},PPT;;;");
    QTest::newRow("our record after unfinished text goes with the text")
        << QByteArray("{0a},PPT;half{self},EXCEL;{0c},WORD;") << QByteArray("{0a},PPT;{0c},WORD;");
    QTest::newRow("also when that text holds a comma") << QByteArray("{0a},PPT;x,y{self},EXCEL;")
                                                       << QByteArray("{0a},PPT;");
    QTest::newRow("several of ours, first and last")
        << QByteArray("{self},EXCEL;{0a},PPT;{self},EXCEL;{0b},PPT;{self},PPT;") << QByteArray("{0a},PPT;{0b},PPT;");
    QTest::newRow("our id without an office") << QByteArray("{0a},PPT;{self};") << QByteArray("{0a},PPT;");
    QTest::newRow("an id that only begins with ours is another's")
        << QByteArray("{self}x,EXCEL;{0a},PPT;") << QByteArray("{self}x,EXCEL;{0a},PPT;");
    QTest::newRow("our id as another record's office is that record's")
        << QByteArray("{0a},{self};") << QByteArray("{0a},{self};");
    QTest::newRow("bytes that are not UTF-8 are kept as they stand")
        << QByteArray("{0a},P\xff\xfePT;{self},EXCEL;{0c},\xc3(;\x80") << QByteArray("{0a},P\xff\xfePT;{0c},\xc3(;");
    QTest::newRow("a NUL byte is a byte like any other")
        << QByteArray("{0a},P\0T;{self},EXCEL;", 22) << QByteArray("{0a},P\0T;", 9);
    QTest::newRow("a line break before our id is part of our record, spaces in others' stay")
        << QByteArray("{0a}, PPT;\n{self},EXCEL;\r\n") << QByteArray("{0a}, PPT;");
}

void tst_registration::recordsAreFoundInTheBytes()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, withdrawn);
    content = withSelf(content);
    withdrawn = withSelf(withdrawn);
    QCOMPARE(capture_ini::withoutRecordsOf(content, kSelf), withdrawn);
    const QByteArray body = capture_ini::withoutByteOrderMark(content);
    const QByteArray registered = capture_ini::withRecord(content, kSelf, kExcel);
    QCOMPARE(registered, body + record(kSelf));
    // Registering, then withdrawing, leaves what withdrawing alone leaves.
    QCOMPARE(capture_ini::withoutRecordsOf(registered, kSelf), withdrawn);
}

void tst_registration::onlyTheTriggerFormIsATrigger_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("trigger");
    QTest::newRow("an instance id and EXCEL") << kSelf + QStringLiteral("EXCEL.ini") << true;
    QTest::newRow("another add-in's office id") << kSelf + QStringLiteral("PPT.ini") << true;
    QTest::newRow("an id in upper case") << kSelf.toUpper() + QStringLiteral("EXCEL.ini") << true;
    QTest::newRow("an office id nobody knows") << kSelf + QStringLiteral("NOTES.ini") << false;
    QTest::newRow("an office id in lower case") << kSelf + QStringLiteral("excel.ini") << false;
    QTest::newRow("no office id") << kSelf + QStringLiteral(".ini") << false;
    QTest::newRow("not a UUID in the braces") << QStringLiteral("{backup of capture}EXCEL.ini") << false;
    QTest::newRow("a short id") << QStringLiteral("{0a}EXCEL.ini") << false;
    QTest::newRow("a UUID without braces")
        << QStringLiteral("6f1c0d2e-8a4b-4c3d-9e5f-0123456789abEXCEL.ini") << false;
    QTest::newRow("the null UUID") << QUuid().toString() + QStringLiteral("EXCEL.ini") << false;
    QTest::newRow("another ending") << kSelf + QStringLiteral("EXCEL.ini.bak") << false;
    QTest::newRow("capture.ini itself") << QStringLiteral("capture.ini") << false;
}

void tst_registration::onlyTheTriggerFormIsATrigger()
{
    QFETCH(QString, name);
    QFETCH(bool, trigger);
    QCOMPARE(capture_ini::isTriggerName(name), trigger);
}

// capture.ini is missing, and beside it stand files named like triggers
// that are none: they are not renamed to capture.ini however long they
// stand, and the instance makes capture.ini with its own record.
void tst_registration::filesThatOnlyLookLikeTriggersAreNotTakenBack()
{
    const QStringList lookalikes{QStringLiteral("{backup of capture}EXCEL.ini"), kOther + QStringLiteral("NOTES.ini")};
    for (const QString &name : lookalikes)
        QVERIFY(writeBytes(folder + QLatin1Char('/') + name, "not records"));
    Registration::Timing timing = quick();
    timing.triggerAbandon = 0ms;
    Registration registration(folder, kSelf, timing);
    registration.registerInstance(kExcel);
    QVERIFY(registration.isRegistered());
    QCOMPARE(readBytes(captureIni()), record(kSelf));
    for (const QString &name : lookalikes)
        QCOMPARE(readBytes(folder + QLatin1Char('/') + name), QByteArray("not records"));
}

// The suite takes its time to answer a capture request; meanwhile the
// trigger goes back to capture.ini by someone else's hand (an instance that
// took it for abandoned) and the suite hands capture.ini over to us once
// more. That second hand-over is served before capture.ini goes back.
void tst_registration::aHandOverAgainWhileServingIsServedToo_data()
{
    QTest::addColumn<bool>("otherRegisters");
    QTest::newRow("another instance took it back and registered into it") << true;
    QTest::newRow("the same file was renamed back and handed over again") << false;
}

void tst_registration::aHandOverAgainWhileServingIsServedToo()
{
    QFETCH(bool, otherRegisters);
    QVERIFY(writeBytes(captureIni(), record(kOther, QStringLiteral("PPT"))));
    Registration ours(folder, kSelf, quick());
    ours.registerInstance(kExcel);
    QVERIFY(ours.isRegistered());
    QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));

    Registration::Timing impatient = quick();
    impatient.triggerAbandon = 0ms;
    Registration second(folder, QUuid::createUuid().toString(), impatient);
    int requests = 0;
    ours.check(kExcel, [&](const QString &office) {
        QCOMPARE(office, kExcel);
        if (++requests > 1)
            return;
        if (otherRegisters) {
            second.registerInstance(kExcel);
            QVERIFY(second.isRegistered());
        } else {
            // A rename marks the file: wait until the file system's clock
            // has moved past the suite's first one, as it has after the
            // seconds a slow answer takes.
            struct stat trigger;
            QVERIFY(::stat(QFile::encodeName(triggerOf(kSelf)).constData(), &trigger) == 0);
            const QString probe = folder + QStringLiteral("/probe");
            QVERIFY(QTest::qWaitFor([&] {
                struct stat st;
                return writeBytes(probe, "x") && ::stat(QFile::encodeName(probe).constData(), &st) == 0
                    && (st.st_ctim.tv_sec != trigger.st_ctim.tv_sec || st.st_ctim.tv_nsec != trigger.st_ctim.tv_nsec);
            }));
            QVERIFY(QFile::remove(probe));
            QVERIFY(renamePath(triggerOf(kSelf), captureIni()));
        }
        QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));
    });
    QCOMPARE(requests, 2);
    QVERIFY(!QFileInfo::exists(triggerOf(kSelf)));
    const QByteArray back = readBytes(captureIni());
    QVERIFY2(back.startsWith(record(kOther, QStringLiteral("PPT")) + record(kSelf)), back.constData());
    QCOMPARE(back.count(';'), otherRegisters ? 3 : 2);

    // And a trigger that stays the file served is served once.
    QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));
    requests = 0;
    ours.check(kExcel, [&](const QString &) { ++requests; });
    QCOMPARE(requests, 1);
    QCOMPARE(readBytes(captureIni()), back);
}

// A registration that cannot write (the host may write only so many bytes,
// as on a full disk) makes and removes a temporary file at each attempt.
// The checks that the folder's changes bring, its own among them, try
// again only once the back-off is over, and it doubles up to its cap. Run
// in a child process, which alone gets the limit.
void tst_registration::aFailingRegistrationBacksOff()
{
    QByteArray others;
    while (others.size() < 8192)
        others += record(QUuid::createUuid().toString(), QStringLiteral("PPT"));
    QVERIFY(writeBytes(captureIni(), others));
    const int status = exitCodeOf([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        FolderEvents events(folder);
        if (!events.valid())
            return false;

        // At every check, as a busy folder brings them: nothing is tried
        // while the back-off lasts.
        Registration::Timing patient = quick();
        patient.retryFirst = std::chrono::hours(1);
        Registration waiting(folder, kSelf, patient);
        waiting.registerInstance(kExcel);
        if (waiting.isRegistered() || events.take() == 0)
            return false;
        for (int i = 0; i < 50; ++i)
            waiting.check(kExcel, {});
        if (events.take() != 0)
            return false;

        // Attempts come no sooner than their back-off: 40, 80, then 80 ms.
        Registration::Timing brief = quick();
        brief.retryFirst = 40ms;
        brief.retryCap = 80ms;
        // An attempt is known to have come after the check that made it
        // began and before it returned.
        auto lastBegan = std::chrono::steady_clock::now();
        Registration retrying(folder, kSelf, brief);
        retrying.registerInstance(kExcel);
        events.take();
        for (const auto least : {40ms, 80ms, 80ms}) {
            const auto until = std::chrono::steady_clock::now() + 10s;
            std::chrono::steady_clock::time_point began;
            do {
                if (std::chrono::steady_clock::now() > until)
                    return false;
                began = std::chrono::steady_clock::now();
                retrying.check(kExcel, {});
            } while (events.take() == 0);
            if (std::chrono::steady_clock::now() - lastBegan < least)
                return false;
            lastBegan = began;
        }
        return !retrying.isRegistered();
    });
    QCOMPARE(status, 0);
    QVERIFY(readBytes(captureIni()) == others);
    QCOMPARE(entries(), (QStringList{QStringLiteral("capture.ini"), QStringLiteral("capture.ini.lock")}));
}

// In a shared folder with the sticky bit (as /Users/Shared), a second user
// may not replace the first user's capture.ini, nor rename a hand-over of
// it back: the second user does not register, whatever the file's mode
// would let it write, and the file stays the first user's as it was.
void tst_registration::aSecondUserInAStickyFolder_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("registers");
    QTest::newRow("a file everyone may write: not registered, left as it is") << 0666 << false;
    QTest::newRow("a file only its owner may write: not registered, left as it is") << 0644 << false;
}

void tst_registration::aSecondUserInAStickyFolder()
{
    QFETCH(int, mode);
    QFETCH(bool, registers);
    if (::geteuid() != 0)
        QSKIP("a second user is played by the superuser becoming another");
    if (!othersCanEnter(QFileInfo(dir->path()).path()))
        QSKIP("an unprivileged user cannot enter the temporary folder; a TMPDIR that others may enter lets this run");
    QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 01777) == 0);
    const QByteArray others = record(kOther, QStringLiteral("PPT"));
    QVERIFY(writeBytes(captureIni(), others));
    QVERIFY(::chmod(QFile::encodeName(captureIni()).constData(), mode_t(mode)) == 0);

    const int status = exitCodeOf(
        [&] {
            Registration registration(folder, kSelf, quick());
            registration.registerInstance(kExcel);
            if (registration.isRegistered() != registers)
                return false;
            if (readBytes(captureIni()) != (registers ? others + record(kSelf) : others))
                return false;
            registration.withdraw(kExcel);
            return !registration.isRegistered();
        },
        true);
    if (status == kNoUnprivilegedUser)
        QSKIP("cannot become an unprivileged user");
    QCOMPARE(status, 0);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(captureIni()).constData(), &st) == 0);
    QCOMPARE(st.st_uid, uid_t(0));
    QCOMPARE(int(st.st_mode & 07777), mode);
    QCOMPARE(readBytes(captureIni()), others);
    QCOMPARE(entries(), (QStringList{QStringLiteral("capture.ini"), QStringLiteral("capture.ini.lock")}));
}

// Where flock works on nothing, the lock is a file made exclusively: an
// instance registers and withdraws under it, waits while another holds it,
// and leaves none behind.
void tst_registration::registersWhereNoFlockWorks()
{
    flockRefused = true;
    QVERIFY(writeBytes(captureIni(), record(kOther, QStringLiteral("PPT"))));
    Registration registration(folder, kSelf, quick());
    {
        shared_file::Folder held;
        QVERIFY(held.open(folder));
        const capture_ini::Lock other(held, 0ms);
        QVERIFY(other.held() && other.heldByFile());
        registration.registerInstance(kExcel);
        QVERIFY(!registration.isRegistered());
    }
    registration.check(kExcel, {});
    QVERIFY(registration.isRegistered());
    QCOMPARE(readBytes(captureIni()), record(kOther, QStringLiteral("PPT")) + record(kSelf));
    registration.withdraw(kExcel);
    QCOMPARE(readBytes(captureIni()), record(kOther, QStringLiteral("PPT")));
    QCOMPARE(entries(), (QStringList{QStringLiteral("capture.ini"), QStringLiteral("capture.ini.lock")}));
}

// The suite removes its capture folder and makes it again, or moves it
// away and makes another, while we run: the new folder is the one used
// from then on, our record goes into it and a hand-over there is served;
// for a folder reached through a link, the one made again behind that
// link. A link put where the folder stood is not followed.
void tst_registration::aCaptureFolderMadeAnewIsFollowed_data()
{
    QTest::addColumn<Replacement>("how");
    QTest::addColumn<bool>("followed");
    QTest::newRow("removed and made again") << Replacement::Removed << true;
    QTest::newRow("moved away and another made") << Replacement::MovedAway << true;
    QTest::newRow("moved away and a link to another put in its place") << Replacement::MovedAwayAndLinked << false;
    QTest::newRow("reached through a link, the folder behind it removed and made again")
        << Replacement::BehindItsLinkMadeAgain << true;
}

void tst_registration::aCaptureFolderMadeAnewIsFollowed()
{
    QFETCH(Replacement, how);
    QFETCH(bool, followed);
    const QString behind = dir->path() + QStringLiteral("/Behind");
    if (how == Replacement::BehindItsLinkMadeAgain) {
        QVERIFY(renamePath(folder, behind));
        QVERIFY(QFile::link(behind, folder));
    }
    Registration registration(folder, kSelf, quick());
    registration.registerInstance(kExcel);
    QVERIFY(registration.isRegistered());

    const QString moved = dir->path() + QStringLiteral("/Moved");
    const QString elsewhere = dir->path() + QStringLiteral("/Elsewhere");
    switch (how) {
    case Replacement::Removed:
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QDir().mkpath(folder));
        break;
    case Replacement::MovedAway:
        QVERIFY(renamePath(folder, moved));
        QVERIFY(QDir().mkpath(folder));
        break;
    case Replacement::MovedAwayAndLinked:
        QVERIFY(renamePath(folder, moved));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, folder));
        break;
    case Replacement::BehindItsLinkMadeAgain:
        QVERIFY(QDir(behind).removeRecursively());
        QVERIFY(QDir().mkpath(behind));
        break;
    }
    QVERIFY(writeBytes(captureIni(), record(kOther, QStringLiteral("PPT"))));

    int requests = 0;
    registration.check(kExcel, [&](const QString &) { ++requests; });
    QVERIFY(registration.isRegistered());
    const QByteArray registered = record(kOther, QStringLiteral("PPT")) + record(kSelf);
    QCOMPARE(readBytes(captureIni()), followed ? registered : record(kOther, QStringLiteral("PPT")));

    QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));
    registration.check(kExcel, [&](const QString &) { ++requests; });
    QCOMPARE(requests, followed ? 1 : 0);
    QCOMPARE(QFileInfo::exists(triggerOf(kSelf)), !followed);

    registration.withdraw(kExcel);
    if (followed) {
        QCOMPARE(readBytes(captureIni()), record(kOther, QStringLiteral("PPT")));
    } else {
        // The folder held all along is where the record is withdrawn.
        QCOMPARE(readBytes(moved + QStringLiteral("/capture.ini")), QByteArray());
        QVERIFY(QFileInfo::exists(triggerOf(kSelf)));
    }
    // A folder moved away keeps the record it had.
    if (how == Replacement::MovedAway)
        QCOMPARE(readBytes(moved + QStringLiteral("/capture.ini")), record(kSelf));
}

// The suite hands capture.ini over to us after the withdrawal has looked for
// a hand-over of ours (our polling thread has stopped by then): the
// withdrawal brings it back itself and takes our record out, rather than
// wait for an instance that will never rename it back.
void tst_registration::aHandOverDuringTheWithdrawalGoesBack()
{
    const QByteArray theirs = record(kOther, QStringLiteral("PPT"));
    QVERIFY(writeBytes(captureIni(), theirs));
    Registration::Timing patient = quick();
    patient.lockWait = 10s;
    Registration ours(folder, kSelf, patient);
    ours.registerInstance(kExcel);
    QVERIFY(ours.isRegistered());

    // The withdrawal makes the lock's companion file as it goes for the
    // lock, after its look for a hand-over: held by us, and the companion
    // removed, its coming back says the withdrawal is waiting.
    shared_file::Folder held;
    QVERIFY(held.open(folder));
    auto lock = std::make_unique<capture_ini::Lock>(held, 0ms);
    QVERIFY(lock->held());
    const QString companion = folder + QLatin1Char('/') + capture_ini::lockFileName();
    QVERIFY(QFile::remove(companion));
    std::thread closing([&] { ours.withdraw(kExcel); });
    const bool waiting = QTest::qWaitFor([&] { return QFileInfo::exists(companion); }, 10000);
    const bool handedOver = renamePath(captureIni(), triggerOf(kSelf));
    lock.reset();
    closing.join();
    QVERIFY(waiting);
    QVERIFY(handedOver);

    QVERIFY(!QFileInfo::exists(triggerOf(kSelf)));
    QCOMPARE(readBytes(captureIni()), theirs);
    QVERIFY(!ours.isRegistered());
}

// Two instances close at once while capture.ini is out at a third's
// trigger name: each waits for it to come back without the lock, so
// neither keeps the other from it, and both records go once the third
// instance renames capture.ini back.
void tst_registration::withdrawalsWaitingForAHandOverLeaveTheLockFree()
{
    const QByteArray theirs = record(kOther, QStringLiteral("PPT"));
    QVERIFY(writeBytes(captureIni(), theirs));
    Registration::Timing patient = quick();
    patient.lockWait = 30s;
    Registration first(folder, QUuid::createUuid().toString(), patient);
    Registration second(folder, QUuid::createUuid().toString(), patient);
    Registration third(folder, kSelf, quick());
    for (Registration *r : {&first, &second, &third}) {
        r->registerInstance(kExcel);
        QVERIFY(r->isRegistered());
    }
    QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));

    const QString waiting =
        QStringLiteral("TivraExcelIntf::withdrawRegistration capture.ini is out being handed over, the withdrawal "
                       "waits for it: ")
        + captureIni();
    logged(waiting);
    std::thread closingFirst([&] { first.withdraw(kExcel); });
    std::thread closingSecond([&] { second.withdraw(kExcel); });
    int waited = 0;
    const bool bothWait = QTest::qWaitFor([&] { return (waited += logged(waiting)) == 2; }, 20000);
    int requests = 0;
    third.check(kExcel, [&](const QString &) { ++requests; });
    closingFirst.join();
    closingSecond.join();
    QVERIFY(bothWait);
    QCOMPARE(requests, 1);
    QCOMPARE(readBytes(captureIni()), theirs + record(kSelf));
    QVERIFY(!first.isRegistered());
    QVERIFY(!second.isRegistered());
}

// While capture.ini is out at another instance's trigger name, a
// registration waiting for it tries again at the checks. Those tries
// change nothing in the folder: a change would bring the next check at
// once, and wake every other watcher of the folder each time. What a writer
// killed meanwhile left there is cleared by the next instance, not by a
// retry.
void tst_registration::retriesWhileHandedOverChangeNothingInTheFolder_data()
{
    QTest::addColumn<bool>("flockWorks");
    QTest::newRow("flock works: each check looks under the lock") << true;
    QTest::newRow("no flock works: a try makes and removes the lock file, then waits out its back-off") << false;
}

void tst_registration::retriesWhileHandedOverChangeNothingInTheFolder()
{
    QFETCH(bool, flockWorks);
    QVERIFY(writeBytes(triggerOf(kOther), record(kOther, QStringLiteral("PPT"))));
    FolderEvents events(folder);
    QVERIFY(events.valid());
    flockRefused = !flockWorks;
    Registration::Timing patient = quick();
    patient.triggerAbandon = std::chrono::hours(1);
    patient.retryFirst = std::chrono::hours(1);
    Registration waiting(folder, kSelf, patient);
    waiting.registerInstance(kExcel);
    QVERIFY(!waiting.isRegistered());
    QVERIFY(writeBytes(folder + QStringLiteral("/.capture.ini.AbC123"), "half a rewrite"));
    events.take();

    for (int i = 0; i < 50; ++i)
        waiting.check(kExcel, {});
    QCOMPARE(events.take(), 0);
    QVERIFY(!waiting.isRegistered());
    QVERIFY(QFileInfo::exists(triggerOf(kOther)));
}

QTEST_GUILESS_MAIN(tst_registration)
#include "tst_registration.moc"
