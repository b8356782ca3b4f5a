// The operations on files other programs share, against what such programs
// may leave at a name: a regular file, nothing, a link to a file elsewhere,
// a dangling link, a FIFO, a folder.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "intf/SharedFile.h"

namespace {

// Returns an empty array when the file cannot be opened, so a comparison with expected bytes fails
// on the content instead of stopping the test at the open.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failing QVERIFY here returns from this helper only; the failure is recorded and the calling
// test goes on to its own checks.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// What the link's target holds, so victimUntouched can tell whether anything was written through a
// link.
const QByteArray kVictim("somebody else's file\n");

} // namespace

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

private:
    // Puts `kind` at `name` in the folder: "file", "missing", "link" (to a
    // file elsewhere), "dangling", "fifo", "folder".
    QString place(const QString &kind, const QString &name = QStringLiteral("shared.ini"))
    {
        const QString path = dir->path() + QLatin1Char('/') + name;
        // Each kind leaves one thing at the name; "missing" matches no branch, so nothing is made
        // there.
        if (kind == QLatin1String("file"))
            writeBytes(path, "{0a},PPT;");
        else if (kind == QLatin1String("link") || kind == QLatin1String("dangling"))
            QFile::link(victim(), path);
        else if (kind == QLatin1String("fifo"))
            ::mkfifo(QFile::encodeName(path).constData(), 0600);
        else if (kind == QLatin1String("folder"))
            QDir().mkpath(path);
        // The target is written only for "link": "dangling" gets the same link, but its target is
        // never created, so that link leads to nothing.
        if (kind == QLatin1String("link"))
            writeBytes(victim(), kVictim);
        return path;
    }
    // The target lies in a second temporary folder, so the links that place makes lead out of the
    // folder under test.
    QString victim() const { return elsewhere->path() + QStringLiteral("/victim.txt"); }
    // The link's target is as it was, and a dangling one still points at
    // nothing.
    void victimUntouched(const QString &kind)
    {
        if (kind == QLatin1String("link"))
            QCOMPARE(readBytes(victim()), kVictim);
        if (kind == QLatin1String("dangling"))
            QVERIFY(!QFileInfo::exists(victim()));
    }

    // Both folders are remade by init before every test function and data row; replacing a
    // QTemporaryDir removes the previous folder and its contents, so each row starts empty.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QTemporaryDir> elsewhere;
};

void tst_sharedfile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    elsewhere = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid() && elsewhere->isValid());
}

void tst_sharedfile::whatStandsAtTheName_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("creatable");
    QTest::addColumn<bool>("removable");
    const int regular = int(shared_file::State::Regular), missing = int(shared_file::State::Missing),
              other = int(shared_file::State::Other);
    // Each row gives the state reported and whether read, create and removeRegular succeed: only a
    // regular file is read, only an empty name is created over, and only a regular file is
    // removed, which for "missing" is the one create has just written.
    QTest::newRow("a regular file is read and removed, not created over") << "file" << regular << true << false << true;
    QTest::newRow("where nothing is, a file is created, and then removed") << "missing" << missing << false << true << true;
    QTest::newRow("a link to a file elsewhere is neither read, written through nor removed")
        << "link" << other << false << false << false;
    QTest::newRow("a dangling link creates nothing where it points") << "dangling" << other << false << false << false;
    QTest::newRow("a FIFO is not waited on") << "fifo" << other << false << false << false;
    QTest::newRow("a folder is left alone") << "folder" << other << false << false << false;
}

void tst_sharedfile::whatStandsAtTheName()
{
    QFETCH(QString, kind);
    QFETCH(int, state);
    QFETCH(bool, readable);
    QFETCH(bool, creatable);
    QFETCH(bool, removable);
    const QString path = place(kind);

    QCOMPARE(int(shared_file::state(path)), state);
    // Guards the FIFO row: opening a FIFO for reading in the usual way blocks until a writer opens
    // it, so a read that waited would take at least as long as the bound, or never return.
    QElapsedTimer took;
    took.start();
    QCOMPARE(shared_file::read(path).has_value(), readable);
    QVERIFY2(took.elapsed() < 30000, "the read waited on what stands at the name");
    // create runs on every row; wherever something already stands at the name it must fail and
    // leave that thing as it was.
    QCOMPARE(shared_file::create(path, "new;"), creatable);
    if (creatable)
        QCOMPARE(readBytes(path), QByteArray("new;"));
    // Runs after create, so for "missing" it removes the new file; for every kind other than a
    // regular file it must refuse.
    QCOMPARE(shared_file::removeRegular(path), removable);
    victimUntouched(kind);
}

void tst_sharedfile::rewriteChangesOnlyARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("result");
    QTest::newRow("a regular file is rewritten") << "file" << int(shared_file::Rewrite::Done);
    QTest::newRow("a missing file is not made") << "missing" << int(shared_file::Rewrite::Missing);
    QTest::newRow("a link is not written through") << "link" << int(shared_file::Rewrite::LeftAlone);
    QTest::newRow("a dangling link makes nothing") << "dangling" << int(shared_file::Rewrite::LeftAlone);
    QTest::newRow("a FIFO is not waited on") << "fifo" << int(shared_file::Rewrite::LeftAlone);
}

void tst_sharedfile::rewriteChangesOnlyARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(int, result);
    const QString path = place(kind);
    // The callback appends to the old content, so the expected "{0a},PPT;{0b},EXCEL;" shows that
    // the old bytes were handed in and the result written whole.
    QCOMPARE(int(shared_file::rewrite(path, [](const QByteArray &old) { return old + "{0b},EXCEL;"; })), result);
    if (kind == QLatin1String("file")) {
        QCOMPARE(readBytes(path), QByteArray("{0a},PPT;{0b},EXCEL;"));
        // Shorter content cuts the file to its length.
        QCOMPARE(shared_file::rewrite(path, [](const QByteArray &) { return QByteArray("x;"); }),
                 shared_file::Rewrite::Done);
        // Two bytes where twenty stood: reading "x;" alone shows the file was cut to length, not
        // just overwritten at its start.
        QCOMPARE(readBytes(path), QByteArray("x;"));
    } else {
        // QFileInfo::isFile follows a link, so a link passes here on its own terms; otherwise only
        // nothing, a FIFO or a folder may stand at the name, never a new regular file.
        QVERIFY(!QFileInfo(path).isFile() || QFileInfo(path).isSymLink());
    }
    victimUntouched(kind);
}

void tst_sharedfile::readsAreBounded()
{
    const QString path = place(QStringLiteral("file"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // A file of exactly kReadLimit bytes is still read whole; once it is one byte larger
        // below, read gives nothing.
        QVERIFY(f.resize(shared_file::kReadLimit));
    }
    QCOMPARE(shared_file::read(path)->size(), shared_file::kReadLimit);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(shared_file::kReadLimit + 1));
    }
    QVERIFY(!shared_file::read(path));
    // Too large to read is too large to rewrite: it stays as it is.
    QCOMPARE(shared_file::rewrite(path, [](const QByteArray &) { return QByteArray(); }),
             shared_file::Rewrite::LeftAlone);
    // The size is still one over the limit, so the empty content the callback returned was never
    // written.
    QCOMPARE(QFileInfo(path).size(), shared_file::kReadLimit + 1);
}

void tst_sharedfile::renameNeverReplaces()
{
    const QString from = place(QStringLiteral("file"), QStringLiteral("trigger.ini"));
    const QString to = dir->path() + QStringLiteral("/capture.ini");
    writeBytes(to, "the newcomer's;");
    // The destination exists, so renameNoReplace must fail and leave both files with their
    // content, where a plain POSIX rename would have replaced the destination.
    QVERIFY(!shared_file::renameNoReplace(from, to));
    QCOMPARE(readBytes(to), QByteArray("the newcomer's;"));
    QCOMPARE(readBytes(from), QByteArray("{0a},PPT;"));

    QVERIFY(QFile::remove(to));
    // With the destination removed, the same call now moves the file and leaves nothing at the
    // source.
    QVERIFY(shared_file::renameNoReplace(from, to));
    QCOMPARE(readBytes(to), QByteArray("{0a},PPT;"));
    QVERIFY(!QFileInfo::exists(from));

    // A link is not moved into capture.ini's place.
    const QString link = place(QStringLiteral("link"), QStringLiteral("linked.ini"));
    // The destination is freed first, so the refusal below can come only from the source being a
    // link.
    QVERIFY(QFile::remove(to));
    QVERIFY(!shared_file::renameNoReplace(link, to));
    QVERIFY(!QFileInfo::exists(to));
    victimUntouched(QStringLiteral("link"));
}

void tst_sharedfile::newFileReplacesWhateverWasThere()
{
    // Each kind gets its own name, the kind plus ".sh", so the iterations never meet at one name.
    for (const QString &kind : {QStringLiteral("missing"), QStringLiteral("file"), QStringLiteral("link"),
                                QStringLiteral("dangling"), QStringLiteral("fifo")}) {
        const QString path = place(kind, kind + QStringLiteral(".sh"));
        QVERIFY2(shared_file::replaceWithNewFile(path, "run me\n", 0755), qPrintable(kind));
        // A regular file, not a link, must now stand at the name: for "link" and "dangling" the
        // link itself is replaced rather than written through.
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        QCOMPARE(readBytes(path), QByteArray("run me\n"));
        // The mode asked for, 0755, gives group and others no write bit, and the new file must
        // carry neither.
        QCOMPARE(QFileInfo(path).permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
        victimUntouched(kind);
        // The victim is removed after the "link" iteration so that "dangling", next in the list
        // and linking to the same path, really points at nothing.
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::remove(victim()));
    }
    // A folder cannot be replaced: false, and nothing is left behind.
    const QString folder = place(QStringLiteral("folder"), QStringLiteral("folder.sh"));
    // The listing includes hidden entries, so a leftover temporary file of any name would make it
    // differ after the failed call.
    const QStringList before = QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY(!shared_file::replaceWithNewFile(folder, "run me\n", 0755));
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

QTEST_APPLESS_MAIN(tst_sharedfile)
#include "tst_sharedfile.moc"
