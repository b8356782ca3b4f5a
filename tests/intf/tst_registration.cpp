// One instance's part in the hand-over through capture.ini, alone in a
// temporary folder: no data manager, no polling thread; a capture request
// is a function the test gives. And the record functions and the trigger
// names it relies on.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <thread>

#include "intf/CaptureIni.h"
#include "intf/Registration.h"
#include "FileTestSupport.h"
#include "LogSystem.h"
#include "RecordingLogger.h"
#include "RefusedFlock.h"
#include "RenameKeepsChangeTime.h"

// capture.ini's opening for reading fails with this error while it is not
// zero, as when the host has no descriptors left: played for the product's
// calls by this definition of openat, found before the C library's.
std::atomic<int> captureIniOpenError{0};

extern "C" int openat(int folder, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    const int error = captureIniOpenError.load();
    if (error != 0 && (flags & O_ACCMODE) == O_RDONLY && std::strcmp(name, "capture.ini") == 0) {
        errno = error;
        return -1;
    }
    using Real = int (*)(int, const char *, int, ...);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "openat"));
    return real(folder, name, flags, mode);
}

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

enum class NameKind { Trigger, Serving, Torn, None };

// Who brings capture.ini back while our capture request is on its way.
enum class Peer {
    RegistersIntoIt, // an instance that takes it back and registers into it
    RenamesItBack,   // a peer renames the same file back as it stands
};

// The one entry of the folder that is neither capture.ini nor its lock.
QString outOfPlace(const QString &folder)
{
    const QStringList all = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    QStringList out;
    for (const QString &name : all) {
        if (name != QLatin1String("capture.ini") && name != QLatin1String("capture.ini.lock"))
            out << name;
    }
    return out.size() == 1 ? out.first() : QString();
}

} // namespace

Q_DECLARE_METATYPE(Replacement)
Q_DECLARE_METATYPE(Peer)
Q_DECLARE_METATYPE(NameKind)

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
    void namesInTheCaptureFolderAreToldApart_data();
    void namesInTheCaptureFolderAreToldApart();
    void filesThatOnlyLookLikeTriggersAreNotTakenBack();
    void aHandOverAgainWhileServingIsServedToo_data();
    void aHandOverAgainWhileServingIsServedToo();
    void aHandOverThatCannotGoBackWaits_data();
    void aHandOverThatCannotGoBackWaits();
    void aFailingRegistrationBacksOff();
    void aFreedDiskBringsTheRegistrationAtOnce();
    void passingFailuresAreTriedAgain_data();
    void passingFailuresAreTriedAgain();
    void registrationStartsOnARecordBoundary_data();
    void registrationStartsOnARecordBoundary();
    void strandedHandOversComeBack_data();
    void strandedHandOversComeBack();
    void aHandOverAgainIsNotTakenForOneThatStood_data();
    void aHandOverAgainIsNotTakenForOneThatStood();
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
    renameKeepsChangeTime = false;
    captureIniOpenError = 0;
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
    QTest::newRow("an unterminated tail after our record is dropped with it")
        << QByteArray("{0a},PPT;{self},EXCEL;half") << QByteArray("{0a},PPT;");
    QTest::newRow("records in other scripts pass through byte for byte")
        << QByteArray("{0a},T\xc3\xa4st\xe2\x82\xac;{self},EXCEL;") << QByteArray("{0a},T\xc3\xa4st\xe2\x82\xac;");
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
    // Our record starts after the last record's ";", never after the
    // unfinished text behind it.
    const QByteArray body = capture_ini::withoutByteOrderMark(content);
    const QByteArray registered = capture_ini::withRecord(content, kSelf, kExcel);
    QCOMPARE(registered, body.left(body.lastIndexOf(';') + 1) + record(kSelf));
    // Registering, then withdrawing, leaves what withdrawing alone leaves.
    QCOMPARE(capture_ini::withoutRecordsOf(registered, kSelf), withdrawn);
}

// What a name in the capture folder is to the hand-over: an instance's
// trigger, a serving name an instance holds capture.ini under, a name the
// suite made from a record cut short before an instance's id, or nothing.
void tst_registration::namesInTheCaptureFolderAreToldApart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<NameKind>("kind");
    QTest::newRow("an instance id and EXCEL") << kSelf + QStringLiteral("EXCEL.ini") << NameKind::Trigger;
    QTest::newRow("another add-in's office id") << kSelf + QStringLiteral("PPT.ini") << NameKind::Trigger;
    QTest::newRow("an id in upper case") << kSelf.toUpper() + QStringLiteral("EXCEL.ini") << NameKind::Trigger;
    QTest::newRow("an office id nobody knows") << kSelf + QStringLiteral("NOTES.ini") << NameKind::None;
    QTest::newRow("an office id in lower case") << kSelf + QStringLiteral("excel.ini") << NameKind::None;
    QTest::newRow("no office id") << kSelf + QStringLiteral(".ini") << NameKind::None;
    QTest::newRow("not a UUID in the braces") << QStringLiteral("{backup of capture}EXCEL.ini") << NameKind::None;
    QTest::newRow("a short id") << QStringLiteral("{0a}EXCEL.ini") << NameKind::None;
    QTest::newRow("a UUID without braces")
        << QStringLiteral("6f1c0d2e-8a4b-4c3d-9e5f-0123456789abEXCEL.ini") << NameKind::None;
    QTest::newRow("the null UUID") << QUuid().toString() + QStringLiteral("EXCEL.ini") << NameKind::None;
    QTest::newRow("another ending") << kSelf + QStringLiteral("EXCEL.ini.bak") << NameKind::None;
    QTest::newRow("capture.ini itself") << QStringLiteral("capture.ini") << NameKind::None;
    QTest::newRow("a serving name") << capture_ini::servingName(kSelf, kExcel, 12) << NameKind::Serving;
    QTest::newRow("a serving name without its count") << QLatin1Char('.') + kSelf + QStringLiteral("EXCEL.ini.")
                                                      << NameKind::None;
    QTest::newRow("a serving name with letters for a count")
        << QLatin1Char('.') + kSelf + QStringLiteral("EXCEL.ini.1a") << NameKind::None;
    QTest::newRow("a rewrite's temporary file") << QStringLiteral(".capture.ini.AbC123") << NameKind::None;
    QTest::newRow("a record cut short before an id") << QStringLiteral("{bbbbbbbb-bbbb-") + kSelf + QStringLiteral("EXCEL.ini")
                                                    << NameKind::Torn;
    QTest::newRow("any text before an id") << QStringLiteral("x") + kSelf + QStringLiteral("PPT.ini") << NameKind::Torn;
    QTest::newRow("text before something that is no id")
        << QStringLiteral("x{backup of capture, made by hand}EXCEL.ini") << NameKind::None;
}

void tst_registration::namesInTheCaptureFolderAreToldApart()
{
    QFETCH(QString, name);
    QFETCH(NameKind, kind);
    QCOMPARE(capture_ini::isTriggerName(name), kind == NameKind::Trigger);
    QCOMPARE(capture_ini::isServingName(name), kind == NameKind::Serving);
    QCOMPARE(capture_ini::isTornTriggerName(name), kind == NameKind::Torn);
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

// The suite takes its time to answer a capture request; meanwhile
// capture.ini goes back by someone else's hand (an instance that took it
// for abandoned) and the suite hands it over to us once more. That second
// hand-over is served before capture.ini goes back, also on a volume where
// a rename leaves the file's change time as it was: there the same file
// handed over again looks as it did when it was first served.
void tst_registration::aHandOverAgainWhileServingIsServedToo_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<bool>("keepsChangeTime");
    QTest::newRow("another instance took it back and registered into it") << Peer::RegistersIntoIt << false;
    QTest::newRow("the same file was renamed back and handed over again") << Peer::RenamesItBack << false;
    QTest::newRow("the same file handed over again where a rename keeps the change time")
        << Peer::RenamesItBack << true;
    QTest::newRow("registered into where a rename keeps the change time") << Peer::RegistersIntoIt << true;
}

void tst_registration::aHandOverAgainWhileServingIsServedToo()
{
    QFETCH(Peer, peer);
    QFETCH(bool, keepsChangeTime);
    QVERIFY(writeBytes(captureIni(), record(kOther, QStringLiteral("PPT"))));
    Registration ours(folder, kSelf, quick());
    ours.registerInstance(kExcel);
    QVERIFY(ours.isRegistered());
    renameKeepsChangeTime = keepsChangeTime;
    QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));

    Registration::Timing impatient = quick();
    impatient.triggerAbandon = 0ms;
    Registration second(folder, QUuid::createUuid().toString(), impatient);
    int requests = 0;
    ours.check(kExcel, [&](const QString &office) {
        QCOMPARE(office, kExcel);
        if (++requests > 1)
            return;
        if (peer == Peer::RegistersIntoIt) {
            second.registerInstance(kExcel);
            QVERIFY(second.isRegistered());
        } else {
            const QString out = outOfPlace(folder);
            QVERIFY2(!out.isEmpty(), qPrintable(entries().join(QLatin1Char(' '))));
            QVERIFY(renamePath(folder + QLatin1Char('/') + out, captureIni()));
        }
        QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));
    });
    renameKeepsChangeTime = false;
    QCOMPARE(requests, 2);
    QVERIFY(!QFileInfo::exists(triggerOf(kSelf)));
    const QByteArray back = readBytes(captureIni());
    QVERIFY2(back.startsWith(record(kOther, QStringLiteral("PPT")) + record(kSelf)), back.constData());
    QCOMPARE(back.count(';'), peer == Peer::RegistersIntoIt ? 3 : 2);
    QCOMPARE(outOfPlace(folder), QString());

    // And a hand-over is served once.
    QVERIFY(renamePath(captureIni(), triggerOf(kSelf)));
    requests = 0;
    ours.check(kExcel, [&](const QString &) { ++requests; });
    QCOMPARE(requests, 1);
    QCOMPARE(readBytes(captureIni()), back);
}

// A capture.ini stands again when a hand-over would go back (the suite
// wrote one before handing over, or while the capture request was on its
// way): the hand-over never replaces it. The suite is asked once; the
// hand-over waits off the trigger's name, said once, and goes back once the
// newcomer is gone, without a new request. A hand-over made meanwhile is
// served in its turn, and goes back after the first.
void tst_registration::aHandOverThatCannotGoBackWaits_data()
{
    QTest::addColumn<bool>("duringTheRequest");
    QTest::newRow("capture.ini stood before the hand-over") << false;
    QTest::newRow("capture.ini was written while the request was on its way") << true;
}

void tst_registration::aHandOverThatCannotGoBackWaits()
{
    QFETCH(bool, duringTheRequest);
    Registration ours(folder, kSelf, quick());
    ours.registerInstance(kExcel);
    QVERIFY(ours.isRegistered());
    const QByteArray newcomer("{0b},WORD;");
    QVERIFY(QFile::remove(captureIni()));
    if (!duringTheRequest)
        QVERIFY(writeBytes(captureIni(), newcomer));
    QVERIFY(writeBytes(triggerOf(kSelf), "first;"));
    int requests = 0;
    const auto request = [&](const QString &) {
        if (++requests == 1 && duringTheRequest)
            QVERIFY(writeBytes(captureIni(), newcomer));
    };
    for (int i = 0; i < 3; ++i)
        ours.check(kExcel, request);
    QCOMPARE(requests, 1);
    QVERIFY(!QFileInfo::exists(triggerOf(kSelf)));
    QCOMPARE(readBytes(captureIni()), newcomer);
    const QString waiting = folder + QLatin1Char('/') + capture_ini::servingName(kSelf, kExcel, 1);
    QCOMPARE(logged(QStringLiteral("Registration::bringBackServed the hand-over cannot go back to capture.ini (")
                    + qt_error_string(EEXIST) + QStringLiteral("), it waits at: ") + waiting),
             1);

    QVERIFY(writeBytes(triggerOf(kSelf), "second;"));
    ours.check(kExcel, request);
    QCOMPARE(requests, 2);
    QVERIFY(!QFileInfo::exists(triggerOf(kSelf)));

    for (const QByteArray &back : {QByteArray("first;"), QByteArray("second;")}) {
        QVERIFY(QFile::remove(captureIni()));
        ours.check(kExcel, request);
        QCOMPARE(readBytes(captureIni()), back);
    }
    QCOMPARE(requests, 2);
    QCOMPARE(outOfPlace(folder), QString());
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

// A full disk (played by the size the host may write): the registration
// waits out its back-off while only its own attempts change the folder, and
// comes at the first check after someone else's change to the folder (the
// file removed that freed the disk), once its first wait has passed. The
// retries' clock is played.
void tst_registration::aFreedDiskBringsTheRegistrationAtOnce()
{
    QByteArray others;
    while (others.size() < 8192)
        others += record(QUuid::createUuid().toString(), QStringLiteral("PPT"));
    QVERIFY(writeBytes(captureIni(), others));
    QVERIFY(writeBytes(folder + QStringLiteral("/big.bin"), QByteArray(100, 'x')));
    const int status = exitCodeOf([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        FolderEvents events(folder);
        auto now = std::chrono::steady_clock::now();
        Registration::Timing timing = quick();
        timing.retryFirst = 1s;
        timing.retryCap = std::chrono::hours(1);
        timing.clock = [&] { return now; };
        Registration registration(folder, kSelf, timing);
        const auto attempted = [&](std::chrono::milliseconds later) {
            now += later;
            events.take();
            registration.check(kExcel, {});
            return events.take() != 0;
        };
        registration.registerInstance(kExcel);
        // Failed: tried again after 1 s, then after 2 s; its own changes
        // to the folder bring nothing sooner.
        if (registration.isRegistered() || !events.valid() || attempted(900ms) || !attempted(100ms)
            || attempted(1500ms) || registration.isRegistered())
            return false;
        // The disk is freed by someone who removes a file there: the next
        // check registers, before the 2 s are over.
        limit.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        if (!QFile::remove(folder + QStringLiteral("/big.bin")))
            return false;
        now += 100ms;
        registration.check(kExcel, {});
        return registration.isRegistered();
    });
    QCOMPARE(status, 0);
    QVERIFY(readBytes(captureIni()) == others + record(kSelf));
}

// capture.ini cannot be opened for a cause that passes (no descriptors
// left, a volume that did not answer): the registration is tried again at
// the next checks, the log names the cause once, and once it has passed the
// record goes in.
void tst_registration::passingFailuresAreTriedAgain_data()
{
    QTest::addColumn<int>("error");
    QTest::newRow("the host has no descriptors left") << EMFILE;
    QTest::newRow("the system has no descriptors left") << ENFILE;
    QTest::newRow("no memory for the moment") << ENOMEM;
    QTest::newRow("the volume failed to answer") << EIO;
}

void tst_registration::passingFailuresAreTriedAgain()
{
    QFETCH(int, error);
    QVERIFY(writeBytes(captureIni(), record(kOther, QStringLiteral("PPT"))));
    const QString cause = QStringLiteral("Registration::attemptRegistration not registered in capture.ini yet, "
                                         "capture.ini cannot be read (")
        + qt_error_string(error) + QStringLiteral("): ") + captureIni();
    captureIniOpenError = error;
    Registration registration(folder, kSelf, quick());
    registration.registerInstance(kExcel);
    for (int i = 0; i < 3; ++i)
        registration.check(kExcel, {});
    QVERIFY(!registration.isRegistered());
    QCOMPARE(logged(cause), 1);
    captureIniOpenError = 0;
    registration.check(kExcel, {});
    QVERIFY(registration.isRegistered());
    QCOMPARE(readBytes(captureIni()), record(kOther, QStringLiteral("PPT")) + record(kSelf));
}

// capture.ini ends in a record cut short (a crash or a power cut mid-write):
// our record starts on a boundary of its own, so the suite reads our id as
// ours and its hand-over comes to our trigger's name, and back.
void tst_registration::registrationStartsOnARecordBoundary_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("kept");
    QTest::newRow("a record cut short after others") << QByteArray("{0a},PPT;{bbbbbbbb-bbbb-")
                                                     << QByteArray("{0a},PPT;");
    QTest::newRow("nothing but a record cut short") << QByteArray("{bbbbbbbb-bbbb-") << QByteArray();
    QTest::newRow("a record cut short before its office") << QByteArray("{0a},PPT;{0b},WO")
                                                          << QByteArray("{0a},PPT;");
}

void tst_registration::registrationStartsOnARecordBoundary()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, kept);
    QVERIFY(writeBytes(captureIni(), before));
    Registration registration(folder, kSelf, quick());
    registration.registerInstance(kExcel);
    QVERIFY(registration.isRegistered());
    const QByteArray registered = readBytes(captureIni());
    QCOMPARE(registered, kept + record(kSelf));
    // The suite names the trigger after the id its records give.
    const QByteArray lastRecord = registered.mid(kept.size());
    const QString suitesName = QString::fromUtf8(lastRecord.left(lastRecord.indexOf(','))) + kExcel;
    QVERIFY(renamePath(captureIni(), folder + QLatin1Char('/') + suitesName + QStringLiteral(".ini")));
    int requests = 0;
    registration.check(kExcel, [&](const QString &) { ++requests; });
    QCOMPARE(requests, 1);
    QCOMPARE(readBytes(captureIni()), registered);
}

// capture.ini stands out at a name no instance will bring it back from,
// while an instance of ours runs (registered, not waiting to register): it
// takes it back, once capture.ini has been missing at its checks for a
// second (played here), which a live hand-over never is. At once where the suite made the name from a record cut
// short (no instance bears that id), or where the trigger's instance has no
// record in it any more (it closed as the suite handed over); after the
// abandon time where the instance may still be there. A file that only
// looks like a hand-over stays.
void tst_registration::strandedHandOversComeBack_data()
{
    const QString torn = QStringLiteral("{bbbbbbbb-bbbb-") + kOther;
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("abandoned"); // the abandon time is over as soon as it is seen
    QTest::addColumn<bool>("takenBack");
    QTest::newRow("a name made from a record cut short, at once")
        << torn + QStringLiteral("EXCEL.ini") << QByteArray("{0a},PPT;") + torn.toUtf8() + ",EXCEL;" << false << true;
    QTest::newRow("the trigger of an instance that has closed, at once")
        << kOther + QStringLiteral("EXCEL.ini") << QByteArray("{0a},PPT;") << false << true;
    QTest::newRow("the trigger of an instance still registered, not before the abandon time")
        << kOther + QStringLiteral("EXCEL.ini") << record(kOther) << false << false;
    QTest::newRow("the trigger of an instance still registered, after the abandon time")
        << kOther + QStringLiteral("EXCEL.ini") << record(kOther) << true << true;
    QTest::newRow("the serving name of an instance that died serving, after the abandon time")
        << capture_ini::servingName(kOther, kExcel, 3) << record(kOther) << true << true;
    QTest::newRow("the serving name of an instance serving now, not before the abandon time")
        << capture_ini::servingName(kOther, kExcel, 3) << record(kOther) << false << false;
    QTest::newRow("a name made from an id of another form, not before the abandon time")
        << QStringLiteral("sheet-7EXCEL.ini") << QByteArray("sheet-7,EXCEL;") << false << false;
    QTest::newRow("a name made from an id of another form, after the abandon time")
        << QStringLiteral("sheet-7EXCEL.ini") << QByteArray("sheet-7,EXCEL;") << true << true;
    QTest::newRow("a file that only looks like a hand-over, never")
        << QStringLiteral("{backup of capture}EXCEL.ini") << QByteArray("not records") << true << false;
}

void tst_registration::strandedHandOversComeBack()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, abandoned);
    QFETCH(bool, takenBack);
    auto now = std::chrono::steady_clock::now();
    Registration::Timing timing = quick();
    timing.triggerAbandon = abandoned ? 0ms : std::chrono::milliseconds(std::chrono::hours(1));
    timing.clock = [&] { return now; };
    Registration running(folder, kSelf, timing);
    running.registerInstance(kExcel);
    QVERIFY(running.isRegistered());
    QVERIFY(QFile::remove(captureIni()));
    const QString stranded = folder + QLatin1Char('/') + name;
    QVERIFY(writeBytes(stranded, content));

    running.check(kExcel, {});
    QVERIFY(QFileInfo::exists(stranded));
    now += timing.strandedLook;
    running.check(kExcel, {});
    QCOMPARE(QFileInfo::exists(stranded), !takenBack);
    QCOMPARE(QFileInfo::exists(captureIni()), takenBack);
    if (takenBack) {
        QCOMPARE(readBytes(captureIni()), content);
        QCOMPARE(logged(QStringLiteral("Registration::takeBackStranded a hand-over never came back, capture.ini is "
                                       "taken back from: ")
                        + stranded),
                 1);
    }
}

// The suite hands capture.ini, one file, over to the same instance again
// and again: each time the same file stands at the same trigger name.
// Looks that saw it out during one hand-over do not count towards the
// next one's abandon time once a look has seen capture.ini back; and the
// checks that the hand-overs' own changes bring, which would find it out
// hand-over after hand-over, do not look at all. The time also passes for
// real, for a clock the tracking might read on its own.
void tst_registration::aHandOverAgainIsNotTakenForOneThatStood_data()
{
    QTest::addColumn<bool>("seenBack");
    QTest::newRow("capture.ini seen back by a tick between the hand-overs") << true;
    QTest::newRow("the next hand-over checked only at its changes") << false;
}

void tst_registration::aHandOverAgainIsNotTakenForOneThatStood()
{
    QFETCH(bool, seenBack);
    auto now = std::chrono::steady_clock::now();
    Registration::Timing timing = quick();
    timing.strandedLook = 50ms;
    timing.triggerAbandon = 100ms;
    timing.clock = [&] { return now; };
    QVERIFY(writeBytes(captureIni(), record(kOther)));
    Registration running(folder, kSelf, timing);
    running.registerInstance(kExcel);
    QVERIFY(running.isRegistered());
    const QString trigger = triggerOf(kOther);
    const auto check = [&](Registration::Occasion occasion) {
        now += timing.strandedLook;
        running.check(kExcel, {}, occasion);
    };
    const Registration::Occasion next = seenBack ? Registration::Occasion::Tick : Registration::Occasion::FolderChanged;

    QVERIFY(QFile::rename(captureIni(), trigger));
    check(Registration::Occasion::Tick);
    check(Registration::Occasion::Tick);
    QVERIFY(QFileInfo::exists(trigger));
    QVERIFY(QFile::rename(trigger, captureIni()));
    if (seenBack)
        check(Registration::Occasion::Tick);
    QThread::msleep(150);
    now += 150ms;
    QVERIFY(QFile::rename(captureIni(), trigger));
    check(next);
    check(next);
    QVERIFY(QFileInfo::exists(trigger));
    QVERIFY(!QFileInfo::exists(captureIni()));
    QCOMPARE(logged(QStringLiteral("Registration::takeBackStranded a hand-over never came back, capture.ini is taken "
                                   "back from: ")
                    + trigger),
             0);
}

// In a shared folder with the sticky bit (as /Users/Shared), a second user
// may neither rename the first user's capture.ini nor replace it: the suite
// (its owner) could hand it over to the second user's instance, which could
// never rename it back, and capture.ini with every record would stay out
// for good. So that instance does not register, says why once, and writes
// nothing, whatever the file's mode; where no capture.ini stands yet, the
// one it makes is its own, and it registers.
void tst_registration::aSecondUserInAStickyFolder_data()
{
    QTest::addColumn<int>("mode"); // -1: no capture.ini
    QTest::addColumn<bool>("registers");
    QTest::newRow("a file everyone may write: not registered, left as it is") << 0666 << false;
    QTest::newRow("a file only its owner may write: not registered, left as it is") << 0644 << false;
    QTest::newRow("no capture.ini yet: the one made is the second user's, registered") << -1 << true;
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
    const QByteArray others = mode < 0 ? QByteArray() : record(kOther, QStringLiteral("PPT"));
    if (mode >= 0) {
        QVERIFY(writeBytes(captureIni(), others));
        QVERIFY(::chmod(QFile::encodeName(captureIni()).constData(), mode_t(mode)) == 0);
    }
    const QString refusal = QStringLiteral("Registration::attemptRegistration not registered in capture.ini, capture.ini "
                                           "is another user's in a folder that lets only its owner rename it, so a "
                                           "hand-over to this instance could not come back: ")
        + captureIni();
    logged(refusal);

    const int status = exitCodeOf(
        [&] {
            FolderEvents events(folder);
            Registration registration(folder, kSelf, quick());
            registration.registerInstance(kExcel);
            if (registration.isRegistered() != registers)
                return false;
            if (readBytes(captureIni()) != (registers ? record(kSelf) : others))
                return false;
            if (!registers) {
                events.take();
                for (int i = 0; i < 5; ++i)
                    registration.check(kExcel, {});
                if (events.take() != 0 || logged(refusal) != 1)
                    return false;
            }
            registration.withdraw(kExcel);
            return !registration.isRegistered();
        },
        true);
    if (status == kNoUnprivilegedUser)
        QSKIP("cannot become an unprivileged user");
    QCOMPARE(status, 0);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(captureIni()).constData(), &st) == 0);
    QCOMPARE(st.st_uid == uid_t(0), mode >= 0);
    if (mode >= 0)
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
        QStringLiteral("Registration::waitForHandOverToComeBack capture.ini is out being handed over, the withdrawal "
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
