// The operations on files other programs share, against what such programs
// may leave at a name: a regular file, nothing, a link to a file elsewhere,
// a dangling link, a FIFO, a folder.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FileTestSupport.h"
#include "RefusedExchange.h"
#include "base/SharedFile.h"

using namespace test_support;

namespace {

const QByteArray kVictim("somebody else's file\n");

// What other programs may leave at a name.
enum class Kind {
    File,
    Missing,
    Link, // to a file elsewhere
    Dangling,
    Fifo,
    Folder,
};

// How the folder at a path is reached, and what comes to stand there
// after it was opened.
enum class Reached { Itself, ThroughLink };
enum class Afterwards {
    Nothing,
    MadeAgain,       // the folder (behind the link) removed and made again
    LinkInItsPlace,  // moved away, and a link to another folder put at its path
    AnotherLink,     // the link replaced by a link to another folder
    FolderInItsPlace // the link replaced by a folder itself
};

// What another program does to capture.ini while we rewrite it.
enum class Meanwhile {
    Nothing,
    Renamed,  // a hand-over
    Appended, // a write in place
    SameSize, // a write in place to the same size, its time put back
    Replaced, // a new file put in its place
};

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Meanwhile)
Q_DECLARE_METATYPE(Reached)
Q_DECLARE_METATYPE(Afterwards)
Q_DECLARE_METATYPE(shared_file::State)
Q_DECLARE_METATYPE(shared_file::Rewrite)

class tst_sharedfile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void whatStandsAtTheName_data();
    void whatStandsAtTheName();
    void rewriteChangesOnlyARegularFile_data();
    void rewriteChangesOnlyARegularFile();
    void readsAreBounded();
    void renameNeverReplaces();
    void newFileReplacesWhateverWasThere();
    void rewriteLosesNothingOthersDidMeanwhile_data();
    void rewriteLosesNothingOthersDidMeanwhile();
    void readersWithoutTheLockSeeWholeContent();
    void rewriteCutShortLeavesTheOldContent_data();
    void rewriteCutShortLeavesTheOldContent();
    void rewriteKeepsTheFilesMode();
    void heldFolderIsNotRedirected();
    void aReplacedFolderIsFollowedTheWayItWasReached_data();
    void aReplacedFolderIsFollowedTheWayItWasReached();
    void newFileCutShortLeavesTheOldOne();
    void listingGivesEachRegularFileItsTime();
    void refusedWhereOnlyTheOwnerMayReplace_data();
    void refusedWhereOnlyTheOwnerMayReplace();

private:
    // Puts `kind` at `name` in the folder.
    QString place(Kind kind, const QString &name = QStringLiteral("shared.ini"))
    {
        const QString path = dir->path() + QLatin1Char('/') + name;
        bool made = true;
        switch (kind) {
        case Kind::File:
            made = writeBytes(path, "{0a},PPT;");
            break;
        case Kind::Missing:
            break;
        case Kind::Link:
            made = writeBytes(victim(), kVictim) && QFile::link(victim(), path);
            break;
        case Kind::Dangling:
            made = QFile::link(victim(), path);
            break;
        case Kind::Fifo:
            made = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
            break;
        case Kind::Folder:
            made = QDir().mkpath(path);
            break;
        }
        if (!made)
            QTest::qFail(qPrintable(QStringLiteral("cannot put it at ") + path), __FILE__, __LINE__);
        return path;
    }
    QString victim() const { return elsewhere->path() + QStringLiteral("/victim.txt"); }
    // The link's target is as it was, and a dangling one still points at
    // nothing.
    void victimUntouched(Kind kind)
    {
        if (kind == Kind::Link)
            QCOMPARE(readBytes(victim()), kVictim);
        if (kind == Kind::Dangling)
            QVERIFY(!QFileInfo::exists(victim()));
    }

    static QString nameOf(const QString &path) { return QFileInfo(path).fileName(); }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QTemporaryDir> elsewhere;
    // The folder the cases work in, held as the interface object holds its
    // capture folder.
    shared_file::Folder here;
};

void tst_sharedfile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    elsewhere = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid() && elsewhere->isValid());
    QVERIFY(here.open(dir->path()));
}

void tst_sharedfile::whatStandsAtTheName_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<shared_file::State>("state");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("creatable");
    QTest::addColumn<bool>("removable");
    using shared_file::State;
    QTest::newRow("a regular file is read and removed, not created over")
        << Kind::File << State::Regular << true << false << true;
    QTest::newRow("where nothing is, a file is created, and then removed")
        << Kind::Missing << State::Missing << false << true << true;
    QTest::newRow("a link to a file elsewhere is neither read, written through nor removed")
        << Kind::Link << State::Other << false << false << false;
    QTest::newRow("a dangling link creates nothing where it points")
        << Kind::Dangling << State::Other << false << false << false;
    QTest::newRow("a FIFO is not waited on") << Kind::Fifo << State::Other << false << false << false;
    QTest::newRow("a folder is left alone") << Kind::Folder << State::Other << false << false << false;
}

void tst_sharedfile::whatStandsAtTheName()
{
    QFETCH(Kind, kind);
    QFETCH(shared_file::State, state);
    QFETCH(bool, readable);
    QFETCH(bool, creatable);
    QFETCH(bool, removable);
    const QString path = place(kind);

    QCOMPARE(shared_file::state(path), state);
    QElapsedTimer took;
    took.start();
    QCOMPARE(here.read(nameOf(path)).has_value(), readable);
    QVERIFY2(took.elapsed() < 30000, "the read waited on what stands at the name");
    QCOMPARE(here.create(nameOf(path), "new;"), creatable);
    if (creatable)
        QCOMPARE(readBytes(path), QByteArray("new;"));
    QCOMPARE(here.removeRegular(nameOf(path)), removable);
    victimUntouched(kind);
}

void tst_sharedfile::rewriteChangesOnlyARegularFile_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<shared_file::Rewrite>("result");
    using shared_file::Rewrite;
    QTest::newRow("a regular file is rewritten") << Kind::File << Rewrite::Done;
    QTest::newRow("a missing file is not made") << Kind::Missing << Rewrite::Missing;
    QTest::newRow("a link is not written through") << Kind::Link << Rewrite::LeftAlone;
    QTest::newRow("a dangling link makes nothing") << Kind::Dangling << Rewrite::LeftAlone;
    QTest::newRow("a FIFO is not waited on") << Kind::Fifo << Rewrite::LeftAlone;
}

void tst_sharedfile::rewriteChangesOnlyARegularFile()
{
    QFETCH(Kind, kind);
    QFETCH(shared_file::Rewrite, result);
    const QString path = place(kind);
    QCOMPARE(here.rewrite(nameOf(path), [](const QByteArray &old) { return old + "{0b},EXCEL;"; }).status, result);
    if (kind == Kind::File) {
        QCOMPARE(readBytes(path), QByteArray("{0a},PPT;{0b},EXCEL;"));
        QCOMPARE(here.rewrite(nameOf(path), [](const QByteArray &) { return QByteArray("x;"); }).status,
                 shared_file::Rewrite::Done);
        QCOMPARE(readBytes(path), QByteArray("x;"));
    } else {
        QVERIFY(!QFileInfo(path).isFile() || QFileInfo(path).isSymLink());
    }
    victimUntouched(kind);
}

void tst_sharedfile::readsAreBounded()
{
    const QString path = place(Kind::File);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(shared_file::kReadLimit));
    }
    QCOMPARE(here.read(nameOf(path))->size(), shared_file::kReadLimit);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(shared_file::kReadLimit + 1));
    }
    QVERIFY(!here.read(nameOf(path)));
    // Too large to read is too large to rewrite: it stays as it is.
    QCOMPARE(here.rewrite(nameOf(path), [](const QByteArray &) { return QByteArray(); }).status,
             shared_file::Rewrite::LeftAlone);
    QCOMPARE(QFileInfo(path).size(), shared_file::kReadLimit + 1);
}

void tst_sharedfile::renameNeverReplaces()
{
    const QString from = place(Kind::File, QStringLiteral("trigger.ini"));
    const QString to = dir->path() + QStringLiteral("/capture.ini");
    QVERIFY(writeBytes(to, "the newcomer's;"));
    QVERIFY(!here.renameNoReplace(nameOf(from), nameOf(to)));
    QCOMPARE(readBytes(to), QByteArray("the newcomer's;"));
    QCOMPARE(readBytes(from), QByteArray("{0a},PPT;"));

    QVERIFY(QFile::remove(to));
    QVERIFY(here.renameNoReplace(nameOf(from), nameOf(to)));
    QCOMPARE(readBytes(to), QByteArray("{0a},PPT;"));
    QVERIFY(!QFileInfo::exists(from));

    // A link is not moved into capture.ini's place.
    const QString link = place(Kind::Link, QStringLiteral("linked.ini"));
    QVERIFY(QFile::remove(to));
    QVERIFY(!here.renameNoReplace(nameOf(link), nameOf(to)));
    QVERIFY(!QFileInfo::exists(to));
    victimUntouched(Kind::Link);
}

void tst_sharedfile::newFileReplacesWhateverWasThere()
{
    const std::pair<Kind, QString> kinds[] = {{Kind::Missing, QStringLiteral("missing.sh")},
                                              {Kind::File, QStringLiteral("file.sh")},
                                              {Kind::Link, QStringLiteral("link.sh")},
                                              {Kind::Dangling, QStringLiteral("dangling.sh")},
                                              {Kind::Fifo, QStringLiteral("fifo.sh")}};
    for (const auto &[kind, name] : kinds) {
        const QString path = place(kind, name);
        QVERIFY2(shared_file::replaceWithNewFile(path, "run me\n", 0755), qPrintable(name));
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        QCOMPARE(readBytes(path), QByteArray("run me\n"));
        QCOMPARE(QFileInfo(path).permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
        victimUntouched(kind);
        if (kind == Kind::Link)
            QVERIFY(QFile::remove(victim()));
    }
    // A folder cannot be replaced: false, and nothing is left behind.
    const QString folder = place(Kind::Folder, QStringLiteral("folder.sh"));
    const QStringList before = QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY(!shared_file::replaceWithNewFile(folder, "run me\n", 0755));
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

// What the suite or another program does to the file between our read and
// our write (the change function runs right there).
void tst_sharedfile::rewriteLosesNothingOthersDidMeanwhile_data()
{
    QTest::addColumn<bool>("exchanges");
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::addColumn<shared_file::Rewrite>("result");
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<bool>("renamedAway");
    using shared_file::Rewrite;
    // A volume that exchanges two names in one step, and one that cannot,
    // where the new file replaces the old one after a look.
    for (const bool exchanges : {true, false}) {
        const QByteArray volume = exchanges ? "exchanging names, " : "without an exchange of names, ";
        QTest::newRow(volume + "left alone: rewritten")
            << exchanges << Meanwhile::Nothing << Rewrite::Done << QByteArray("{0a},PPT;{0b},EXCEL;") << false;
        QTest::newRow(volume + "renamed away (a hand-over): nothing is brought back in its place")
            << exchanges << Meanwhile::Renamed << Rewrite::Missing << QByteArray() << true;
        QTest::newRow(volume + "written in place: their content stays")
            << exchanges << Meanwhile::Appended << Rewrite::Changed << QByteArray("{0a},PPT;{0c},WORD;") << false;
        QTest::newRow(volume
                      + "written in place to the same size, its time put back as a coarse clock leaves it: their "
                        "content stays")
            << exchanges << Meanwhile::SameSize << Rewrite::Changed << QByteArray("{0z},PPT;") << false;
        QTest::newRow(volume + "replaced by a new file: the new file stays")
            << exchanges << Meanwhile::Replaced << Rewrite::Changed << QByteArray("{0d},PPT;") << false;
    }
}

void tst_sharedfile::rewriteLosesNothingOthersDidMeanwhile()
{
    QFETCH(bool, exchanges);
    QFETCH(Meanwhile, meanwhile);
    QFETCH(shared_file::Rewrite, result);
    QFETCH(QByteArray, left);
    QFETCH(bool, renamedAway);
    const QString path = place(Kind::File, QStringLiteral("capture.ini"));
    const QString trigger = dir->path() + QStringLiteral("/{0b}EXCEL.ini");
    bool wrote = true;
    const auto change = [&](const QByteArray &old) {
        switch (meanwhile) {
        case Meanwhile::Nothing:
            break;
        case Meanwhile::Renamed:
            QFile::rename(path, trigger);
            break;
        case Meanwhile::Appended: {
            QFile f(path);
            if (f.open(QIODevice::Append))
                f.write("{0c},WORD;");
            break;
        }
        case Meanwhile::SameSize: {
            struct stat st;
            ::stat(QFile::encodeName(path).constData(), &st);
            wrote = writeBytes(path, "{0z},PPT;");
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
            break;
        }
        case Meanwhile::Replaced:
            wrote = writeBytes(path + QStringLiteral(".new"), "{0d},PPT;");
            ::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), QFile::encodeName(path).constData());
            break;
        }
        return old + "{0b},EXCEL;";
    };
    exchangeRefused = !exchanges;
    const shared_file::Rewrite status = here.rewrite(QStringLiteral("capture.ini"), change).status;
    exchangeRefused = false;
    QCOMPARE(status, result);
    QVERIFY(wrote);
    QCOMPARE(QFileInfo::exists(path), !renamedAway);
    if (renamedAway)
        QCOMPARE(readBytes(trigger), QByteArray("{0a},PPT;"));
    else
        QCOMPARE(readBytes(path), left);
    // Nothing of ours is left beside it.
    QStringList expected{QStringLiteral("capture.ini")};
    if (renamedAway)
        expected = QStringList{QStringLiteral("{0b}EXCEL.ini")};
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), expected);
}

// The suite's programs read capture.ini without any lock: whatever moment
// they read at, they find the old records or the new, each whole.
void tst_sharedfile::readersWithoutTheLockSeeWholeContent()
{
    QByteArray shorter, longer;
    for (int i = 0; i < 2000; ++i)
        shorter += QStringLiteral("{%1-0000-4000-8000-000000000000},PPT;").arg(i, 8, 16, QLatin1Char('0')).toLatin1();
    longer = shorter + "{0f0f0f0f-1111-2222-3333-444455556666},EXCEL;";
    const QString path = dir->path() + QStringLiteral("/capture.ini");
    QVERIFY(writeBytes(path, shorter));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray seen = f.readAll();
            if (seen != shorter && seen != longer)
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) {
        const auto result = here.rewrite(nameOf(path), [&](const QByteArray &old) { return old == shorter ? longer : shorter; });
        QCOMPARE(result.status, shared_file::Rewrite::Done);
    }
    QTRY_VERIFY(reads.load() > 0);
    done = true;
    reader.join();
    QCOMPARE(torn.load(), 0);
}

// A child process rewrites a file while it may write only so many bytes:
// with the signal a full file size raises left as it is, it dies in the
// middle of writing; ignored, the write fails as on a full disk. Either way
// the file holds its old content, and what the attempt left beside it goes
// at the next rewrite under the lock.
void tst_sharedfile::rewriteCutShortLeavesTheOldContent_data()
{
    QTest::addColumn<bool>("dies");
    QTest::newRow("the writer dies half-way through the new content") << true;
    QTest::newRow("a full disk fails the rewrite") << false;
}

void tst_sharedfile::rewriteCutShortLeavesTheOldContent()
{
    QFETCH(bool, dies);
    QByteArray old;
    for (int i = 0; i < 200; ++i)
        old += QStringLiteral("{%1-0000-4000-8000-000000000000},PPT;").arg(i, 8, 16, QLatin1Char('0')).toLatin1();
    const QString path = dir->path() + QStringLiteral("/capture.ini");
    QVERIFY(writeBytes(path, old));

    const std::optional<int> status = waitStatusOf([&] {
        ::signal(SIGXFSZ, dies ? SIG_DFL : SIG_IGN);
        struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto result = here.rewrite(nameOf(path), [](const QByteArray &content) { return content + content; });
        return result.status == shared_file::Rewrite::Failed && result.error == EFBIG ? 42 : 1;
    });
    QVERIFY(status);
    if (dies)
        QVERIFY2(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ, qPrintable(QString::number(*status)));
    else
        QVERIFY2(WIFEXITED(*status) && WEXITSTATUS(*status) == 42, qPrintable(QString::number(*status)));
    QVERIFY(readBytes(path) == old);

    here.removeLeftoversOf(QStringLiteral("capture.ini"));
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("capture.ini")});
}

// The new file takes the old one's place: the access the suite gave it
// comes with it.
void tst_sharedfile::rewriteKeepsTheFilesMode()
{
    const QString path = place(Kind::File);
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0664) == 0);
    QCOMPARE(here.rewrite(nameOf(path), [](const QByteArray &old) { return old + "x;"; }).status,
             shared_file::Rewrite::Done);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), 0664);
}

// Once held, a folder replaced by a link to another folder redirects
// nothing: the files are still looked for where the folder was.
void tst_sharedfile::heldFolderIsNotRedirected()
{
    const QString shared = dir->path() + QStringLiteral("/ScreenCapture");
    QVERIFY(QDir().mkpath(shared));
    shared_file::Folder folder;
    QVERIFY(folder.open(shared));
    const QString moved = dir->path() + QStringLiteral("/Moved");
    QVERIFY(QFile::rename(shared, moved));
    QVERIFY(QFile::link(elsewhere->path(), shared));
    QVERIFY(writeBytes(elsewhere->path() + QStringLiteral("/capture.ini"), kVictim));

    QCOMPARE(folder.state(QStringLiteral("capture.ini")), shared_file::State::Missing);
    QVERIFY(folder.create(QStringLiteral("capture.ini"), "{0a},EXCEL;"));
    QCOMPARE(readBytes(moved + QStringLiteral("/capture.ini")), QByteArray("{0a},EXCEL;"));
    QCOMPARE(readBytes(elsewhere->path() + QStringLiteral("/capture.ini")), kVictim);
}

// The suite may remove its folder and make it again while we hold it: the
// new one is held from then on, reached the way the first one was. A
// folder reached through a link (the suite's settings may name one) is
// followed when the folder behind the link is made again; a link put where
// a folder stood, or another link put in place of the first, redirects
// nothing.
void tst_sharedfile::aReplacedFolderIsFollowedTheWayItWasReached_data()
{
    QTest::addColumn<Reached>("reached");
    QTest::addColumn<Afterwards>("afterwards");
    QTest::addColumn<bool>("followed");
    QTest::newRow("a folder left as it is stays held") << Reached::Itself << Afterwards::Nothing << false;
    QTest::newRow("a folder made again is followed") << Reached::Itself << Afterwards::MadeAgain << true;
    QTest::newRow("a link put where the folder stood is not followed")
        << Reached::Itself << Afterwards::LinkInItsPlace << false;
    QTest::newRow("through a link left as it is, the folder stays held")
        << Reached::ThroughLink << Afterwards::Nothing << false;
    QTest::newRow("through a link, the folder behind it made again is followed")
        << Reached::ThroughLink << Afterwards::MadeAgain << true;
    QTest::newRow("through a link, another link put in its place is not followed")
        << Reached::ThroughLink << Afterwards::AnotherLink << false;
    QTest::newRow("through a link, a folder put in its place is followed")
        << Reached::ThroughLink << Afterwards::FolderInItsPlace << true;
}

void tst_sharedfile::aReplacedFolderIsFollowedTheWayItWasReached()
{
    QFETCH(Reached, reached);
    QFETCH(Afterwards, afterwards);
    QFETCH(bool, followed);
    const QString path = dir->path() + QStringLiteral("/ScreenCapture");
    const QString behind = dir->path() + QStringLiteral("/Behind");
    const QString elsewhereFolder = elsewhere->path();
    QVERIFY(QDir().mkpath(reached == Reached::ThroughLink ? behind : path));
    if (reached == Reached::ThroughLink)
        QVERIFY(QFile::link(behind, path));
    shared_file::Folder folder;
    QVERIFY(folder.open(path));

    // The place the folder now held should be in, and the folder's
    // replacement made there.
    QString now = reached == Reached::ThroughLink ? behind : path;
    switch (afterwards) {
    case Afterwards::Nothing:
        break;
    case Afterwards::MadeAgain:
        QVERIFY(QDir(now).removeRecursively() && QDir().mkpath(now));
        break;
    case Afterwards::LinkInItsPlace:
        QVERIFY(QFile::rename(path, dir->path() + QStringLiteral("/Moved")));
        QVERIFY(QFile::link(elsewhereFolder, path));
        now = dir->path() + QStringLiteral("/Moved");
        break;
    case Afterwards::AnotherLink:
        QVERIFY(QFile::remove(path) && QFile::link(elsewhereFolder, path));
        break;
    case Afterwards::FolderInItsPlace:
        QVERIFY(QFile::remove(path) && QDir().mkpath(path));
        now = path;
        break;
    }
    QCOMPARE(folder.reopenIfReplaced(), followed);
    QVERIFY(folder.create(QStringLiteral("capture.ini"), "{0a},EXCEL;"));
    QCOMPARE(readBytes(now + QStringLiteral("/capture.ini")), QByteArray("{0a},EXCEL;"));
    QVERIFY(!QFileInfo::exists(elsewhereFolder + QStringLiteral("/capture.ini")));
}

// A full disk while the new script is written: the old one stays as it
// was, and nothing is left beside it.
void tst_sharedfile::newFileCutShortLeavesTheOldOne()
{
    const QString path = dir->path() + QStringLiteral("/updater.sh");
    QVERIFY(writeBytes(path, "echo old\n"));
    const std::optional<int> status = waitStatusOf([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return shared_file::replaceWithNewFile(path, QByteArray(8192, '#'), 0755) ? 1 : 42;
    });
    QVERIFY(status);
    QVERIFY2(WIFEXITED(*status) && WEXITSTATUS(*status) == 42, qPrintable(QString::number(*status)));
    QCOMPARE(readBytes(path), QByteArray("echo old\n"));
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("updater.sh")});
}

// Only regular files the filter accepts, each with the time it was last
// changed; what stands at a name that is not a regular file (a link to an
// old file included) is not listed.
void tst_sharedfile::listingGivesEachRegularFileItsTime()
{
    const QDateTime old = QDateTime::currentDateTime().addDays(-40);
    const std::pair<Kind, QString> kinds[] = {{Kind::File, QStringLiteral("a-file")},
                                              {Kind::Link, QStringLiteral("a-link")},
                                              {Kind::Dangling, QStringLiteral("a-dangling")},
                                              {Kind::Fifo, QStringLiteral("a-fifo")},
                                              {Kind::Folder, QStringLiteral("a-folder")}};
    for (const auto &[kind, name] : kinds)
        place(kind, name);
    place(Kind::File, QStringLiteral("b-file"));
    for (const QString &aged : {QStringLiteral("a-file"), victim()}) {
        QFile f(aged.startsWith(QLatin1Char('/')) ? aged : dir->path() + QLatin1Char('/') + aged);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
    }

    const QList<shared_file::Folder::RegularFile> files =
        here.regularFilesWithTimes([](const QString &name) { return name.startsWith(QLatin1String("a-")); });
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.first().name, QStringLiteral("a-file"));
    QCOMPARE(files.first().modifiedSeconds, old.toSecsSinceEpoch());
    shared_file::FileId id;
    QCOMPARE(here.state(QStringLiteral("a-file"), &id), shared_file::State::Regular);
    QVERIFY(files.first().id == id);
}

// In a shared folder with the sticky bit (as /Users/Shared), another user
// may not exchange our file for a new one, nor replace it: that user's
// rewrite is refused, and the file stays ours as it was, even where its
// mode would let that user write it in place. The other user is played by
// a child process that becomes an unprivileged user.
void tst_sharedfile::refusedWhereOnlyTheOwnerMayReplace_data()
{
    QTest::addColumn<bool>("exchanges");
    QTest::addColumn<int>("mode");
    for (const bool exchanges : {true, false}) {
        const QByteArray volume = exchanges ? "exchanging names, " : "without an exchange of names, ";
        QTest::newRow(volume + "a file everyone may write") << exchanges << 0666;
        QTest::newRow(volume + "a file only its owner may write") << exchanges << 0644;
    }
}

void tst_sharedfile::refusedWhereOnlyTheOwnerMayReplace()
{
    QFETCH(bool, exchanges);
    QFETCH(int, mode);
    if (::geteuid() != 0)
        QSKIP("another user is played by the superuser becoming one");
    if (!othersCanEnter(QFileInfo(dir->path()).path()))
        QSKIP("an unprivileged user cannot enter the temporary folder; a TMPDIR that others may enter lets this run");
    QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 01777) == 0);
    const QString path = dir->path() + QStringLiteral("/capture.ini");
    QVERIFY(writeBytes(path, "{0a},PPT;{0b},PPT;"));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);

    const std::optional<int> status = waitStatusOf([&] {
        if (!becomeUnprivilegedUser())
            return kNoUnprivilegedUser;
        exchangeRefused = !exchanges;
        shared_file::Folder folder;
        if (!folder.open(dir->path()))
            return 2;
        const auto rewritten =
            folder.rewrite(QStringLiteral("capture.ini"), [](const QByteArray &old) { return old + "{0c},EXCEL;"; });
        // Asked beforehand, the folder says the same.
        if (folder.mayRename(QStringLiteral("capture.ini")))
            return 3;
        return rewritten.status == shared_file::Rewrite::Refused && rewritten.error == EPERM ? 0 : 1;
    });
    QVERIFY(status);
    QVERIFY(WIFEXITED(*status));
    if (WEXITSTATUS(*status) == kNoUnprivilegedUser)
        QSKIP("cannot become an unprivileged user");
    QCOMPARE(WEXITSTATUS(*status), 0);
    QCOMPARE(readBytes(path), QByteArray("{0a},PPT;{0b},PPT;"));
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    QCOMPARE(st.st_uid, uid_t(0));
    QCOMPARE(int(st.st_mode & 07777), mode);
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("capture.ini")});
}

QTEST_APPLESS_MAIN(tst_sharedfile)
#include "tst_sharedfile.moc"
