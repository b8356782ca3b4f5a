// The language files one instance shares with the suite, alone in a
// temporary folder: no data manager, no polling thread; the language in
// force is a function the test gives, and the suite's moves in the middle
// of a check are played at the unit's seams.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "FileTestSupport.h"
#include "LogSystem.h"
#include "RecordingLogger.h"
#include "intf/LanguageExchange.h"

using language_files::LanguageExchange;
using namespace test_support;

namespace {

// Written under another name and renamed into place, as the suite does, so
// that the result is always a new file; true when it is in place.
bool putFile(const QString &path, const QByteArray &bytes)
{
    const QString tmp = path + QStringLiteral(".part");
    return writeBytes(tmp, bytes)
        && ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0;
}

// What the suite does at a seam of the check.
enum class Move {
    Nothing,
    NewChange,         // writes its next change
    UnwrittenChange,   // makes a change file, not written yet
    TakenAppears,      // a lang_excel.ini comes (another instance's take)
    TakenAndNewChange, // both
};

// How another language folder comes to stand at its path.
enum class Replacement { Removed, MovedAway };

struct Reports
{
    QStringList taken;
    QStringList inPlace;
    LanguageExchange::Reporter reporter()
    {
        return [this](const LanguageExchange::Report &r) { (r.taken ? taken : inPlace) << r.language; };
    }
};

} // namespace

Q_DECLARE_METATYPE(Move)
Q_DECLARE_METATYPE(Replacement)

class tst_languageexchange : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void changeIsTakenAndReported_data();
    void changeIsTakenAndReported();
    void aChangeThatCannotBeTakenIsSaidOnce();
    void theSuiteMovesMidCheck_data();
    void theSuiteMovesMidCheck();
    void aFloodOfChangesWithAConsumer();
    void aChangeLeftTakenByAnInstanceThatEndedGoesBack_data();
    void aChangeLeftTakenByAnInstanceThatEndedGoesBack();
    void setUpFindsItsFolder_data();
    void setUpFindsItsFolder();
    void aParentThatCannotBeReadLeavesTheCaptureFolder();
    void aFolderMadeAgainIsFollowed_data();
    void aFolderMadeAgainIsFollowed();

private:
    QString lang(const QString &name) const { return langFolder + QLatin1Char('/') + name; }
    QString change() const { return lang(QStringLiteral("langChanged_excel.ini")); }
    QString taken() const { return lang(QStringLiteral("lang_excel.ini")); }
    QString ownLanguage() const { return lang(QStringLiteral("lang_ppt.ini")); }
    // What the folder holds besides lang_ppt.ini: no name of ours is left.
    QStringList others() const
    {
        QStringList names = QDir(langFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.removeAll(QStringLiteral("lang_ppt.ini"));
        return names;
    }
    int logged(const QString &text)
    {
        int n = 0;
        const QList<RecordingLogger::Entry> entries = recorder.takeEntries();
        for (const RecordingLogger::Entry &e : entries)
            n += e.message.contains(text);
        return n;
    }
    std::unique_ptr<LanguageExchange> setUpExchange(LanguageExchange::Seams seams = {})
    {
        auto exchange = std::make_unique<LanguageExchange>(captureFolder, [] { return QStringLiteral("de_DE"); },
                                                           std::move(seams));
        exchange->setUp();
        return exchange;
    }

    std::unique_ptr<QTemporaryDir> dir;
    QString langFolder;
    QString captureFolder;
    RecordingLogger recorder;
};

void tst_languageexchange::initTestCase()
{
    LogSystem *sys = LogSystem::getSysLogSystem();
    sys->setLogger(&recorder);
    sys->setLogLevel(LogSystem::LogLevel(7));
    sys->startLog();
}

void tst_languageexchange::cleanupTestCase()
{
    LogSystem::getSysLogSystem()->setLogger(nullptr);
}

void tst_languageexchange::init()
{
    recorder.takeLines();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    langFolder = dir->path() + QStringLiteral("/Shared");
    captureFolder = langFolder + QStringLiteral("/ScreenCapture");
    QVERIFY(QDir().mkpath(captureFolder));
}

void tst_languageexchange::changeIsTakenAndReported_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("takenStands"); // a lang_excel.ini from before
    QTest::newRow("a name with a line break is reported with it and taken")
        << QByteArray("de_DE\n") << QStringLiteral("de_DE\n") << false;
    QTest::newRow("a name in another script is reported as it stands")
        << QByteArray("\xe4\xb8\xad\xe6\x96\x87") << QStringLiteral("\u4e2d\u6587") << false;
    QTest::newRow("a byte-order mark is no part of the name")
        << QByteArray("\xef\xbb\xbf" "fr_FR") << QStringLiteral("fr_FR") << false;
    QTest::newRow("an existing lang_excel.ini keeps the change in place, reported at every check")
        << QByteArray("de_DE") << QStringLiteral("de_DE") << true;
}

void tst_languageexchange::changeIsTakenAndReported()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, language);
    QFETCH(bool, takenStands);
    if (takenStands)
        QVERIFY(writeBytes(taken(), "fr_FR"));
    auto exchange = setUpExchange();
    QVERIFY(putFile(change(), content));
    Reports reports;
    exchange->check(reports.reporter());
    exchange->check(reports.reporter());
    if (takenStands) {
        QCOMPARE(reports.taken, QStringList());
        QCOMPARE(reports.inPlace, (QStringList{language, language}));
        QCOMPARE(readBytes(change()), content);
        QCOMPARE(readBytes(taken()), QByteArray("fr_FR"));
    } else {
        QCOMPARE(reports.taken, QStringList{language});
        QCOMPARE(reports.inPlace, QStringList());
        QVERIFY(!QFileInfo::exists(change()));
        QCOMPARE(readBytes(taken()), content);
    }
    QCOMPARE(others().size(), takenStands ? 2 : 1);
}

// While the change cannot be taken (here a folder bears the target's name,
// then a file), every check tries again: the cause is said once however
// many checks it lasts, and again only when a take fails anew after one
// that succeeded.
void tst_languageexchange::aChangeThatCannotBeTakenIsSaidOnce()
{
    const QString line = QStringLiteral("LanguageExchange::check langChanged_excel.ini is not taken to "
                                        "lang_excel.ini (");
    QVERIFY(QDir().mkpath(taken()));
    auto exchange = setUpExchange();
    QVERIFY(putFile(change(), "de_DE"));
    Reports reports;
    for (int i = 0; i < 3; ++i)
        exchange->check(reports.reporter());
    QCOMPARE(logged(line), 1);
    QCOMPARE(readBytes(change()), QByteArray("de_DE"));

    QVERIFY(QDir().rmdir(taken()));
    exchange->check(reports.reporter());
    QCOMPARE(readBytes(taken()), QByteArray("de_DE"));
    QVERIFY(!QFileInfo::exists(change()));
    QCOMPARE(logged(line), 0);

    // The lang_excel.ini just taken is now in the way of the next change.
    QVERIFY(putFile(change(), "fr_FR"));
    for (int i = 0; i < 3; ++i)
        exchange->check(reports.reporter());
    QCOMPARE(logged(line), 1);
    QCOMPARE(readBytes(taken()), QByteArray("de_DE"));
    QCOMPARE(reports.taken, QStringList{QStringLiteral("de_DE")});
    QCOMPARE(reports.inPlace.size(), 6);
}

// The suite acts in the middle of a check. Whatever becomes lang_excel.ini
// has been reported as taken, with what it held; a change taken off its
// name is reported or goes back there, never dropped unsaid. Then the
// suite takes lang_excel.ini away (and finishes writing a change file it
// made), and the next check takes what is left.
void tst_languageexchange::theSuiteMovesMidCheck_data()
{
    QTest::addColumn<Move>("beforeTake");
    QTest::addColumn<Move>("afterTake");
    QTest::addColumn<QStringList>("taken");     // reported as taken by the first check
    QTest::addColumn<QStringList>("inPlace");   // reported in place by the first check
    QTest::addColumn<QByteArray>("takenFile");  // lang_excel.ini then; null: none
    QTest::addColumn<QByteArray>("changeFile"); // langChanged_excel.ini then; null: none
    QTest::addColumn<QStringList>("takenLast"); // reported as taken after the next check

    const QString de = QStringLiteral("de_DE"), fr = QStringLiteral("fr_FR"), nl = QStringLiteral("nl_NL");
    QTest::newRow("a change that replaced the first before the take is the one taken")
        << Move::NewChange << Move::Nothing << QStringList{fr} << QStringList() << QByteArray("fr_FR")
        << QByteArray() << QStringList{fr};
    QTest::newRow("an unwritten change file in place of the first is left for a later look")
        << Move::UnwrittenChange << Move::Nothing << QStringList() << QStringList() << QByteArray()
        << QByteArray("") << QStringList{nl};
    QTest::newRow("a lang_excel.ini that came before the take keeps the change in place, reported there")
        << Move::TakenAppears << Move::Nothing << QStringList() << QStringList{de} << QByteArray("it_IT")
        << QByteArray("de_DE") << QStringList{de};
    QTest::newRow("a change written once the first is taken waits for the next check")
        << Move::Nothing << Move::NewChange << QStringList{de} << QStringList() << QByteArray("de_DE")
        << QByteArray("fr_FR") << QStringList{de, fr};
    QTest::newRow("a lang_excel.ini that came once the change is taken sends it back, reported in place")
        << Move::Nothing << Move::TakenAppears << QStringList() << QStringList{de} << QByteArray("it_IT")
        << QByteArray("de_DE") << QStringList{de};
    QTest::newRow("a change taken that can go neither on nor back is reported, the newer one stays")
        << Move::Nothing << Move::TakenAndNewChange << QStringList() << QStringList{de} << QByteArray("it_IT")
        << QByteArray("fr_FR") << QStringList{fr};
    QTest::newRow("an unwritten file taken while a newer change stands goes, unreported, the newer one stays")
        << Move::UnwrittenChange << Move::NewChange << QStringList() << QStringList() << QByteArray()
        << QByteArray("fr_FR") << QStringList{fr};
}

void tst_languageexchange::theSuiteMovesMidCheck()
{
    QFETCH(Move, beforeTake);
    QFETCH(Move, afterTake);
    QFETCH(QStringList, taken);
    QFETCH(QStringList, inPlace);
    QFETCH(QByteArray, takenFile);
    QFETCH(QByteArray, changeFile);
    QFETCH(QStringList, takenLast);

    // Each once; checked here.
    bool armed = true;
    int played = 0;
    bool moved = true;
    const auto play = [&](Move move) {
        if (!armed)
            return;
        ++played;
        if (move == Move::TakenAppears || move == Move::TakenAndNewChange)
            moved = moved && putFile(this->taken(), "it_IT");
        if (move == Move::UnwrittenChange)
            moved = moved && putFile(change(), "");
        if (move == Move::NewChange || move == Move::TakenAndNewChange)
            moved = moved && putFile(change(), "fr_FR");
    };
    LanguageExchange::Seams seams;
    seams.beforeTake = [&] { play(beforeTake); };
    seams.afterTake = [&] { play(afterTake); };
    auto exchange = setUpExchange(seams);

    QVERIFY(putFile(change(), "de_DE"));
    Reports reports;
    exchange->check(reports.reporter());
    QVERIFY(played == 2 && moved);
    armed = false;
    QCOMPARE(reports.taken, taken);
    QCOMPARE(reports.inPlace, inPlace);
    QCOMPARE(QFileInfo::exists(this->taken()), !takenFile.isNull());
    QCOMPARE(readBytes(this->taken()), takenFile);
    QCOMPARE(QFileInfo::exists(change()), !changeFile.isNull());
    QCOMPARE(readBytes(change()), changeFile);

    QVERIFY(!QFileInfo::exists(this->taken()) || QFile::remove(this->taken()));
    const bool changeLeft = QFileInfo::exists(change());
    if (changeLeft && QFileInfo(change()).size() == 0)
        QVERIFY(writeBytes(change(), "nl_NL"));
    exchange->check(reports.reporter());
    QCOMPARE(reports.taken, takenLast);
    QVERIFY(!QFileInfo::exists(change()));
    QCOMPARE(QFileInfo::exists(this->taken()), changeLeft);
    if (changeLeft)
        QCOMPARE(QString::fromUtf8(readBytes(this->taken())), takenLast.last());
    QCOMPARE(others(), changeLeft ? QStringList{QStringLiteral("lang_excel.ini")} : QStringList());
}

// The suite writes changes as fast as it can, each replacing the one
// before if that was not taken yet, while the checks run one after the
// other, and a consumer takes lang_excel.ini away the moment it is there.
// Every change that reached lang_excel.ini is reported as taken, once, and
// nothing else is.
void tst_languageexchange::aFloodOfChangesWithAConsumer()
{
    auto exchange = setUpExchange();
    const QString consumed = dir->path() + QStringLiteral("/consumed");
    std::atomic<bool> writing{true};
    std::atomic<bool> consuming{true};
    QStringList took;
    std::thread consumer([&] {
        const QByteArray from = QFile::encodeName(taken());
        const QByteArray to = QFile::encodeName(consumed);
        while (consuming) {
            if (::rename(from.constData(), to.constData()) != 0)
                continue;
            took << QString::fromUtf8(readBytes(consumed));
            ::unlink(to.constData());
        }
    });
    std::thread suite([&] {
        for (int i = 0; i < 5000; ++i)
            putFile(change(), "xx_" + QByteArray::number(i));
        writing = false;
    });
    Reports reports;
    while (writing)
        exchange->check(reports.reporter());
    suite.join();
    // The last change may wait for the consumer a while.
    QDeadlineTimer deadline(std::chrono::seconds(10));
    while (QFileInfo::exists(change()) && !deadline.hasExpired())
        exchange->check(reports.reporter());
    consuming = false;
    consumer.join();
    if (QFileInfo::exists(taken()))
        took << QString::fromUtf8(readBytes(taken()));

    QVERIFY(!QFileInfo::exists(change()));
    QVERIFY(took.size() > 1);
    QCOMPARE(reports.taken, took);
    QVERIFY(took.contains(QStringLiteral("xx_4999")));
}

void tst_languageexchange::aChangeLeftTakenByAnInstanceThatEndedGoesBack_data()
{
    QTest::addColumn<bool>("strandedLongEnough");
    QTest::addColumn<bool>("newerChange");
    QTest::addColumn<QStringList>("taken");
    QTest::newRow("it goes back to its name and is taken") << true << false << QStringList{QStringLiteral("fr_FR")};
    QTest::newRow("a newer change at its name supersedes it") << true << true << QStringList{QStringLiteral("de_DE")};
    QTest::newRow("one whose take may still be under way is left alone") << false << false << QStringList();
}

void tst_languageexchange::aChangeLeftTakenByAnInstanceThatEndedGoesBack()
{
    QFETCH(bool, strandedLongEnough);
    QFETCH(bool, newerChange);
    QFETCH(QStringList, taken);
    const QString left = lang(QStringLiteral(".langChanged_excel.ini.0a1b2c3d-0000-4000-8000-000000000000"));
    QVERIFY(writeBytes(left, "fr_FR"));
    if (newerChange)
        QVERIFY(putFile(change(), "de_DE"));
    LanguageExchange exchange(captureFolder, [] { return QStringLiteral("de_DE"); }, {},
                              strandedLongEnough ? std::chrono::milliseconds(0) : std::chrono::hours(1));
    exchange.setUp();
    Reports reports;
    exchange.check(reports.reporter());
    QCOMPARE(reports.taken, taken);
    QCOMPARE(QFileInfo::exists(left), !strandedLongEnough);
    QCOMPARE(readBytes(this->taken()), taken.isEmpty() ? QByteArray() : taken.first().toUtf8());
}

void tst_languageexchange::setUpFindsItsFolder_data()
{
    QTest::addColumn<bool>("parentThere");
    QTest::addColumn<bool>("captureThere");
    QTest::newRow("the capture folder's parent holds the files") << true << true;
    QTest::newRow("the parent alone there holds the files") << true << false;
    QTest::newRow("neither there: the checks set the files up once the parent is") << false << false;
}

// The files go to the capture folder's parent. Where that is not there
// yet, the set-up waits and the checks make it once it is: lang_ppt.ini
// made, change files taken from then on.
void tst_languageexchange::setUpFindsItsFolder()
{
    QFETCH(bool, parentThere);
    QFETCH(bool, captureThere);
    if (!captureThere)
        QVERIFY(QDir(captureFolder).removeRecursively());
    if (!parentThere)
        QVERIFY(QDir(langFolder).removeRecursively());
    QVERIFY(QFileInfo::exists(ownLanguage()) == false);

    auto exchange = setUpExchange();
    Reports reports;
    exchange->check(reports.reporter());
    QCOMPARE(exchange->isSetUp(), parentThere);
    QCOMPARE(QFileInfo::exists(ownLanguage()), parentThere);
    QCOMPARE(logged(QStringLiteral("LanguageExchange::setUp the language files wait for their folder (")),
             parentThere ? 0 : 2);
    if (!parentThere) {
        exchange->check(reports.reporter());
        QCOMPARE(logged(QStringLiteral("LanguageExchange::setUp")), 0);
        QVERIFY(QDir().mkpath(langFolder));
        exchange->check(reports.reporter());
    }
    QCOMPARE(exchange->folderPath(), langFolder);
    QCOMPARE(readBytes(ownLanguage()), QByteArray("de_DE"));
    QVERIFY(!QFileInfo::exists(captureFolder + QStringLiteral("/lang_ppt.ini")));

    QVERIFY(putFile(change(), "fr_FR"));
    exchange->check(reports.reporter());
    QCOMPARE(reports.taken, QStringList{QStringLiteral("fr_FR")});
    QCOMPARE(readBytes(taken()), QByteArray("fr_FR"));
    exchange->tearDown();
    QVERIFY(!QFileInfo::exists(ownLanguage()));
}

// A parent that the user may pass through but not read (or a sandbox that
// grants the capture folder alone): the files go to the capture folder.
void tst_languageexchange::aParentThatCannotBeReadLeavesTheCaptureFolder()
{
    const bool asOther = ::geteuid() == 0;
    if (asOther && !othersCanEnter(QFileInfo(dir->path()).path()))
        QSKIP("an unprivileged user cannot enter the temporary folder; a TMPDIR that others may enter lets this run");
    QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(captureFolder).constData(), 0777) == 0);
    QVERIFY(::chmod(QFile::encodeName(langFolder).constData(), 0311) == 0);
    const QString inCapture = captureFolder + QStringLiteral("/");
    const int status = exitCodeOf(
        [&] {
            LanguageExchange exchange(captureFolder, [] { return QStringLiteral("de_DE"); });
            exchange.setUp();
            if (!exchange.isSetUp() || exchange.folderPath() != captureFolder)
                return false;
            if (readBytes(inCapture + QStringLiteral("lang_ppt.ini")) != "de_DE")
                return false;
            Reports reports;
            if (!putFile(inCapture + QStringLiteral("langChanged_excel.ini"), "fr_FR"))
                return false;
            exchange.check(reports.reporter());
            if (reports.taken != QStringList{QStringLiteral("fr_FR")})
                return false;
            exchange.tearDown();
            return !QFileInfo::exists(inCapture + QStringLiteral("lang_ppt.ini"));
        },
        asOther);
    QVERIFY(::chmod(QFile::encodeName(langFolder).constData(), 0755) == 0);
    if (status == kNoUnprivilegedUser)
        QSKIP("cannot become an unprivileged user");
    QCOMPARE(status, 0);
    QCOMPARE(readBytes(inCapture + QStringLiteral("lang_excel.ini")), QByteArray("fr_FR"));
    QVERIFY(!QFileInfo::exists(ownLanguage()));
}

void tst_languageexchange::aFolderMadeAgainIsFollowed_data()
{
    QTest::addColumn<Replacement>("how");
    QTest::newRow("removed and made again") << Replacement::Removed;
    QTest::newRow("moved away and another made in its place") << Replacement::MovedAway;
}

// The suite's folder removed and made again: lang_ppt.ini is made again
// there, and the changes written there are taken.
void tst_languageexchange::aFolderMadeAgainIsFollowed()
{
    QFETCH(Replacement, how);
    auto exchange = setUpExchange();
    Reports reports;
    exchange->check(reports.reporter());
    if (how == Replacement::Removed)
        QVERIFY(QDir(langFolder).removeRecursively());
    else
        QVERIFY(QDir().rename(langFolder, dir->path() + QStringLiteral("/Old")));
    QVERIFY(QDir().mkpath(captureFolder));
    QVERIFY(putFile(change(), "fr_FR"));
    exchange->check(reports.reporter());
    QCOMPARE(reports.taken, QStringList{QStringLiteral("fr_FR")});
    QCOMPARE(readBytes(taken()), QByteArray("fr_FR"));
    QCOMPARE(readBytes(ownLanguage()), QByteArray("de_DE"));
    QCOMPARE(logged(QStringLiteral("LanguageExchange::check another language folder stands at its path")), 1);
    exchange->tearDown();
    QVERIFY(!QFileInfo::exists(ownLanguage()));
}

QTEST_GUILESS_MAIN(tst_languageexchange)
#include "tst_languageexchange.moc"
