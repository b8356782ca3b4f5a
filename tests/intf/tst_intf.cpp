// The interface object's hand-over file, polling thread and language files,
// driven directly against the stand-in data manager.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileTestSupport.h"
#include "TivraDataManager.h"
#include "base/SharedFile.h"
#include "intf/TivraExcelIntf.h"

using namespace test_support;

namespace {

const QRegularExpression kRecord(
    QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\},EXCEL;$"));

// Written under another name and renamed into place, so a poller never sees
// a half-written file, and the result is always a new file (a new inode).
void placeFile(const QString &path, const QByteArray &bytes)
{
    const QString tmp = path + QStringLiteral(".part");
    QVERIFY(writeBytes(tmp, bytes));
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0);
}

// The same without the test's checks, for the polling thread: true when
// the file is in place.
bool putFile(const QString &path, const QByteArray &bytes)
{
    const QString tmp = path + QStringLiteral(".part");
    if (!writeBytes(tmp, bytes))
        return false;
    return ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0;
}

// What stands at a shared file's name that is not a regular file.
enum class Odd {
    Link, // to a file elsewhere
    Dangling,
    Fifo,
};

// What the suite puts in the folders for the checks to find.
enum class Put { Trigger, LanguageChange };

QStringList lines(const QString &path)
{
    QStringList l = QString::fromUtf8(readBytes(path)).split(QLatin1Char('\n'));
    l.removeAll(QString());
    return l;
}

// The environment of one suite in a folder of its own: the stand-ins'
// root, the user's home and the capture folder the data manager names.
struct SuiteEnv
{
    QString base;
    QString root() const { return base + QStringLiteral("/root"); }
    QString home() const { return base + QStringLiteral("/home"); }
    QString stateDir() const { return root() + QStringLiteral("/standin"); }
    QString controlDir() const { return stateDir() + QStringLiteral("/control"); }
    QString langFolder() const { return base + QStringLiteral("/shared"); }
    QString captureFolder() const { return langFolder() + QStringLiteral("/ScreenCapture"); }
    QString captureIni() const { return captureFolder() + QStringLiteral("/capture.ini"); }
    QString lang(const char *name) const { return langFolder() + QLatin1Char('/') + QLatin1String(name); }
    QStringList captureRequests() const { return lines(stateDir() + QStringLiteral("/dm-capture-requests.log")); }
    QStringList activeOfficeCalls() const { return lines(stateDir() + QStringLiteral("/dm-active-office.log")); }
    QString logFolder() const { return home() + QStringLiteral("/Documents/Kelno/Log/Tivra_Suite"); }
    // How many lines of the add-in's log at that level hold the text.
    int logLines(int level, const QString &text) const
    {
        int n = 0;
        const QStringList logs = QDir(logFolder()).entryList({QStringLiteral("ExcelSupport-*.log")}, QDir::Files);
        for (const QString &log : logs) {
            const QStringList all = lines(logFolder() + QLatin1Char('/') + log);
            for (const QString &line : all)
                n += line.contains(QStringLiteral("[%1] tivraSuite/excelIntf: ").arg(level)) && line.contains(text);
        }
        return n;
    }

    void setUp(const QString &folder)
    {
        base = folder;
        QDir().mkpath(controlDir());
        QDir().mkpath(home());
        QDir().mkpath(captureFolder());
        qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root()));
        qputenv("HOME", QFile::encodeName(home()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home() + QStringLiteral("/.config")));
        qputenv("TMPDIR", QFile::encodeName(base));
        setControl("capture-folder", captureFolder().toUtf8());
    }

    void setControl(const char *name, const QByteArray &value) const
    {
        placeFile(controlDir() + QLatin1Char('/') + QLatin1String(name), value);
    }
};

// Whether such a user can read the file (and run it, when asked).
bool othersCanReach(const QString &path, bool run = false)
{
    struct stat st;
    const mode_t needed = run ? S_IROTH | S_IXOTH : S_IROTH;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & needed) == needed
        && othersCanEnter(QFileInfo(path).absolutePath());
}

// Copies the file into folder, readable and runnable by anyone; the copy's
// path.
QString copyForOthers(const QString &path, const QString &folder)
{
    const QString copy = folder + QLatin1Char('/') + QFileInfo(path).fileName();
    if (!QFile::exists(copy) && !QFile::copy(path, copy))
        return QString();
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    return copy;
}

// The test program run as an unprivileged user needs to reach itself, the
// libraries it loads and the sanitizer's suppression files, which a clone
// in a private folder (mode 0700, as mktemp -d makes) keeps from that user.
// Whatever it cannot reach is copied into folder; the program to run and
// the environment to run it in. An empty program: that copy failed.
QString stageForOthers(const QString &folder, QProcessEnvironment *env)
{
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    const QString self = QCoreApplication::applicationFilePath();
    const QString program = othersCanReach(self, true) ? self : copyForOthers(self, folder);

    bool libraryCopied = false;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (maps.open(QIODevice::ReadOnly)) {
        QSet<QString> seen;
        for (const QByteArray &line : maps.readAll().split('\n')) {
            const int slash = line.indexOf('/');
            if (slash < 0)
                continue;
            const QString mapped = QFile::decodeName(line.mid(slash));
            if (seen.contains(mapped) || !QFileInfo(mapped).fileName().contains(QStringLiteral(".so")))
                continue;
            seen.insert(mapped);
            if (!othersCanReach(mapped)) {
                if (copyForOthers(mapped, folder).isEmpty())
                    return QString();
                libraryCopied = true;
            }
        }
    }
    if (libraryCopied) {
        const QString current = env->value(QStringLiteral("LD_LIBRARY_PATH"));
        env->insert(QStringLiteral("LD_LIBRARY_PATH"),
                    current.isEmpty() ? folder : folder + QLatin1Char(':') + current);
    }

    static const QRegularExpression suppressions(QStringLiteral("(^|:)suppressions=([^:]+)"));
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString key = QLatin1String(name);
        QString options = env->value(key);
        const QRegularExpressionMatch m = suppressions.match(options);
        if (!m.hasMatch() || othersCanReach(m.captured(2)))
            continue;
        const QString copy = copyForOthers(m.captured(2), folder);
        if (copy.isEmpty())
            return QString();
        options.replace(m.capturedStart(2), m.capturedLength(2), copy);
        env->insert(key, options);
    }
    return program;
}

// The registered instance id, taken from a capture.ini holding one record.
QString recordedUuid(const SuiteEnv &env)
{
    return QString::fromUtf8(readBytes(env.captureIni())).section(QLatin1Char(','), 0, 0);
}

} // namespace

Q_DECLARE_METATYPE(Odd)
Q_DECLARE_METATYPE(Put)

class TestIntf : public QObject
{
    Q_OBJECT

private:
    QByteArray initialTmpDir;
    std::unique_ptr<QTemporaryDir> dir;
    SuiteEnv env;
    std::unique_ptr<TivraExcelIntf> intf;

    // No tick and no watch runs a check by itself: the tests run them,
    // in the polling thread, when they want them.
    static IntfTiming quietTiming()
    {
        IntfTiming t;
        t.captureCheckInterval = std::chrono::hours(1);
        t.languageCheckInterval = std::chrono::hours(1);
        t.stopPoll = std::chrono::milliseconds(10);
        t.registration.lockWait = std::chrono::milliseconds(200);
        t.watchFolders = false;
        return t;
    }

    void openInterface(IntfTiming timing = quietTiming())
    {
        intf = std::make_unique<TivraExcelIntf>(QString(), timing);
        intf->init();
        QVERIFY(intf->dataManagerInstance());
    }

    void registerExcel(IntfTiming timing = quietTiming())
    {
        openInterface(timing);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(QFileInfo(env.captureIni()).isFile());
    }

    // Both checks have run once in the polling thread when this returns.
    void checkNow() { QVERIFY(intf->runChecksNow()); }

    // languageChanged as the polling thread emits it on its own (at a tick,
    // or at a change the watch sees) while the test reads it: kept under a
    // lock, and connected before that thread starts.
    struct LanguageReports
    {
        QStringList all() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return seen;
        }
        QObject receiver;
        mutable std::mutex mutex;
        QStringList seen;
    } languageReports;

    void registerExcelFollowingLanguage(IntfTiming timing)
    {
        openInterface(timing);
        connect(intf.get(), &TivraExcelIntf::languageChanged, &languageReports.receiver,
                [this](const QString &lang) {
                    std::lock_guard<std::mutex> lock(languageReports.mutex);
                    languageReports.seen << lang;
                },
                Qt::DirectConnection);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(QFileInfo(env.captureIni()).isFile());
    }

    QString triggerPath() const
    {
        return env.captureFolder() + QLatin1Char('/') + recordedUuid(env) + QStringLiteral("EXCEL.ini");
    }

    void sendPaste(const QByteArray &id)
    {
        env.setControl("paste-event", id);
        QTRY_VERIFY(!QFile::exists(env.controlDir() + QStringLiteral("/paste-event")));
    }

    static QString selfPath() { return QCoreApplication::applicationFilePath(); }

private Q_SLOTS:
    void initTestCase() { initialTmpDir = qgetenv("TMPDIR"); }

    void init()
    {
        // Each case points TMPDIR into its own folder, gone by now.
        if (initialTmpDir.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", initialTmpDir);
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        env.setUp(dir->path());
    }

    void cleanup()
    {
        intf.reset();
        dir.reset();
        std::lock_guard<std::mutex> lock(languageReports.mutex);
        languageReports.seen.clear();
    }

    void registrationAppendsOneRecord_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("without capture.ini the file holds only our record") << false << QByteArray() << QByteArray();
        QTest::newRow("an empty capture.ini gets only our record") << true << QByteArray() << QByteArray();
        QTest::newRow("other records come first, unchanged")
            << true << QByteArray("{0a},PPT;{0b},WORD;") << QByteArray("{0a},PPT;{0b},WORD;");
        QTest::newRow("a record cut short at the end gives way to ours")
            << true << QByteArray("{0a},PPT;{bbbbbbbb-bbbb-") << QByteArray("{0a},PPT;");
    }
    void registrationAppendsOneRecord()
    {
        QFETCH(bool, fileExists);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, kept);
        if (fileExists)
            QVERIFY(writeBytes(env.captureIni(), before));

        registerExcel();
        const QByteArray after = readBytes(env.captureIni());
        QVERIFY2(after.startsWith(kept), after.constData());
        const QString record = QString::fromUtf8(after.mid(kept.size()));
        QVERIFY2(kRecord.match(record).hasMatch(), qPrintable(record));

        // Later reports, active or not, never register again.
        intf->setCurDocStatus(QStringLiteral("EXCEL"), false);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QCOMPARE(readBytes(env.captureIni()), after);
    }

    void firstReportInactiveStillRegisters()
    {
        openInterface();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), false);
        QVERIFY(kRecord.match(QString::fromUtf8(readBytes(env.captureIni()))).hasMatch());
        QCOMPARE(env.activeOfficeCalls(), QStringList{QStringLiteral("EXCEL,0")});

        QSignalSpy inserts(intf.get(), &TivraExcelIntf::imageInsertRequested);
        sendPaste("EXCEL");
        QCOMPARE(inserts.count(), 0);
    }

    void pasteNotification_data()
    {
        QTest::addColumn<QStringList>("reports"); // "+ID" active, "-ID" inactive
        QTest::addColumn<QByteArray>("pastedId");
        QTest::addColumn<int>("inserts");
        QTest::newRow("a paste for the active EXCEL asks for an insert")
            << QStringList{QStringLiteral("+EXCEL")} << QByteArray("EXCEL") << 1;
        QTest::newRow("a paste for lower-case excel asks for nothing")
            << QStringList{QStringLiteral("+EXCEL")} << QByteArray("excel") << 0;
        QTest::newRow("a paste for another office asks for nothing")
            << QStringList{QStringLiteral("+EXCEL")} << QByteArray("PPT") << 0;
        QTest::newRow("active twice then inactive once leaves no entry")
            << QStringList{QStringLiteral("+EXCEL"), QStringLiteral("+EXCEL"), QStringLiteral("-EXCEL")}
            << QByteArray("EXCEL") << 0;
        QTest::newRow("marking an absent office inactive changes nothing")
            << QStringList{QStringLiteral("+EXCEL"), QStringLiteral("-WORD")} << QByteArray("EXCEL") << 1;
    }
    void pasteNotification()
    {
        QFETCH(QStringList, reports);
        QFETCH(QByteArray, pastedId);
        QFETCH(int, inserts);
        openInterface();
        QStringList expectedCalls;
        for (const QString &r : std::as_const(reports)) {
            const bool active = r.startsWith(QLatin1Char('+'));
            intf->setCurDocStatus(r.mid(1), active);
            expectedCalls << r.mid(1) + (active ? QStringLiteral(",1") : QStringLiteral(",0"));
        }
        // The data manager hears of every report, changed list or not.
        QCOMPARE(env.activeOfficeCalls(), expectedCalls);

        QSignalSpy spy(intf.get(), &TivraExcelIntf::imageInsertRequested);
        sendPaste(pastedId);
        QCOMPARE(spy.count(), inserts);
    }

    // A second init() must not connect the data manager's signals again:
    // one paste would then be pasted twice.
    void secondInitRelaysEachPasteOnce()
    {
        openInterface();
        TivraDataManager *first = intf->dataManagerInstance();
        intf->init();
        QCOMPARE(intf->dataManagerInstance(), first);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QSignalSpy inserts(intf.get(), &TivraExcelIntf::imageInsertRequested);
        QSignalSpy languages(intf.get(), &TivraExcelIntf::languageChanged);
        sendPaste("EXCEL");
        QCOMPARE(inserts.count(), 1);
        env.setControl("language-event", "de_DE");
        QTRY_COMPARE(languages.count(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(languages.count(), 1);
    }

    void triggerFileAsksForOneCapture()
    {
        registerExcel();
        QSignalSpy inserts(intf.get(), &TivraExcelIntf::imageInsertRequested);
        const QString trigger =
            env.captureFolder() + QLatin1Char('/') + recordedUuid(env) + QStringLiteral("EXCEL.ini");
        const QByteArray handedOver = readBytes(env.captureIni()) + "{0c},PPT;";
        QVERIFY(QFile::remove(env.captureIni()));
        placeFile(trigger, handedOver);

        checkNow();
        QVERIFY(!QFile::exists(trigger));
        QCOMPARE(readBytes(env.captureIni()), handedOver);
        QCOMPARE(env.captureRequests(), QStringList{QStringLiteral("EXCEL")});
        // The data manager answers with the paste for EXCEL, which is active.
        QVERIFY(inserts.wait(5000));
        QVERIFY(QFileInfo(env.stateDir() + QStringLiteral("/clipboard.png")).size() > 0);
    }

    void directoryNamedLikeTheTriggerIsIgnored()
    {
        registerExcel();
        const QString trigger =
            env.captureFolder() + QLatin1Char('/') + recordedUuid(env) + QStringLiteral("EXCEL.ini");
        QVERIFY(QFile::remove(env.captureIni()));
        QVERIFY(QDir().mkdir(trigger));
        checkNow();
        QVERIFY(QFileInfo(trigger).isDir());
        QVERIFY(!QFile::exists(env.captureIni()));
        QCOMPARE(env.captureRequests(), QStringList());
    }

    // The destructor withdraws our record, and only ours (the records' own
    // cases are the registration's).
    void withdrawalKeepsOtherRecords()
    {
        registerExcel();
        const QByteArray self = recordedUuid(env).toUtf8();
        QVERIFY(writeBytes(env.captureIni(), "{0a},PPT;" + self + ",EXCEL;{0c},WORD;"));
        intf.reset();
        QCOMPARE(readBytes(env.captureIni()), QByteArray("{0a},PPT;{0c},WORD;"));
    }

    void withdrawalCreatesNoMissingFile()
    {
        registerExcel();
        QVERIFY(QFile::remove(env.captureIni()));
        intf.reset();
        QVERIFY(!QFile::exists(env.captureIni()));
    }

    // Root reads any file whatever its mode, so the instance runs in a
    // helper process that drops to an unprivileged user first.
    void unreadableCaptureIniIsNeverOverwritten()
    {
        const bool asRoot = ::geteuid() == 0;
        if (asRoot && !othersCanEnter(QFileInfo(dir->path()).absolutePath()))
            QSKIP(qPrintable(QStringLiteral("an unprivileged user cannot enter the temporary folder %1; a TMPDIR "
                                            "that others may enter lets this run")
                                 .arg(QFileInfo(dir->path()).path())));
        QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0777) == 0);
        for (const QString &d : {env.base + QStringLiteral("/root"), env.stateDir(), env.controlDir(),
                                 env.home(), env.langFolder(), env.captureFolder()})
            QVERIFY(::chmod(QFile::encodeName(d).constData(), 0777) == 0);
        QVERIFY(writeBytes(env.captureIni(), "{0a},PPT;"));
        // Writable but unreadable: an instance that rewrote it from what it
        // could not read would drop the other record.
        QVERIFY(::chmod(QFile::encodeName(env.captureIni()).constData(), 0222) == 0);

        QProcess helper;
        QString program = selfPath();
        if (asRoot) {
            QProcessEnvironment helperEnv = QProcessEnvironment::systemEnvironment();
            program = stageForOthers(dir->path() + QStringLiteral("/helper"), &helperEnv);
            QVERIFY2(!program.isEmpty(), "could not copy what the helper needs where it can reach it");
            helper.setProcessEnvironment(helperEnv);
            helper.setWorkingDirectory(dir->path());
            helper.setChildProcessModifier([] {
                if (!becomeUnprivilegedUser())
                    ::_exit(kNoUnprivilegedUser);
            });
        }
        helper.start(program, {QStringLiteral("--register-and-withdraw")});
        QVERIFY2(helper.waitForFinished(30000), qPrintable(helper.errorString()));
        if (helper.exitCode() == kNoUnprivilegedUser)
            QSKIP("cannot drop to an unprivileged user to make capture.ini unreadable");
        QCOMPARE(helper.exitCode(), 0);
        // The instance did run: it told the data manager.
        QCOMPARE(env.activeOfficeCalls(), QStringList{QStringLiteral("EXCEL,1")});
        QVERIFY(::chmod(QFile::encodeName(env.captureIni()).constData(), 0644) == 0);
        QCOMPARE(readBytes(env.captureIni()), QByteArray("{0a},PPT;"));
    }

    void emptyCaptureFolderMeansNoRegistration()
    {
        env.setControl("capture-folder", QByteArray());
        const bool rootFileBefore = QFile::exists(QStringLiteral("/capture.ini"));
        openInterface();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QCOMPARE(env.activeOfficeCalls(), QStringList{QStringLiteral("EXCEL,1")});
        QCOMPARE(QFile::exists(QStringLiteral("/capture.ini")), rootFileBefore);
        QVERIFY(!QFile::exists(env.captureIni()));
        QVERIFY(!QFile::exists(env.lang("lang_ppt.ini")));
        QVERIFY(intf->findChildren<QThread *>().isEmpty());
    }

    void reportWithoutDataManagerStaysLocal()
    {
        intf = std::make_unique<TivraExcelIntf>(QString());
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(!QFile::exists(env.captureIni()));
        QCOMPARE(env.activeOfficeCalls(), QStringList());
        QVERIFY(intf->isAutoSwitch2KelnoTapAndSet2False());
        QCOMPARE(intf->getCurLanguage(), QStringLiteral("en_US"));

        // The set-up is only put off: the first report with a data manager
        // registers, and the earlier report still counts as active.
        intf->init();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(kRecord.match(QString::fromUtf8(readBytes(env.captureIni()))).hasMatch());
        QSignalSpy spy(intf.get(), &TivraExcelIntf::imageInsertRequested);
        sendPaste("EXCEL");
        QCOMPARE(spy.count(), 1);
    }

    void tabSwitchFlagIsPassedOn()
    {
        openInterface();
        QCOMPARE(intf->isAutoSwitch2KelnoTapAndSet2False(), false);
        env.setControl("ribbon-tab-switch", QByteArray());
        QCOMPARE(intf->isAutoSwitch2KelnoTapAndSet2False(), true);
        QCOMPARE(intf->isAutoSwitch2KelnoTapAndSet2False(), false);
    }

    void languageFileAtSetUp_data()
    {
        QTest::addColumn<bool>("dataManagerHasLanguage");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("the data manager's language is written") << true << false << QByteArray("de_DE");
        QTest::newRow("no language from the data manager gives an empty file")
            << false << false << QByteArray();
        QTest::newRow("an existing file keeps its language") << true << true << QByteArray("fr_FR\n");
    }
    void languageFileAtSetUp()
    {
        QFETCH(bool, dataManagerHasLanguage);
        QFETCH(bool, fileExists);
        QFETCH(QByteArray, expected);
        if (dataManagerHasLanguage)
            env.setControl("language", "de_DE");
        if (fileExists)
            QVERIFY(writeBytes(env.lang("lang_ppt.ini"), "fr_FR\n"));
        registerExcel();
        QVERIFY(QFileInfo(env.lang("lang_ppt.ini")).isFile());
        QCOMPARE(readBytes(env.lang("lang_ppt.ini")), expected);
        QVERIFY(!QFile::exists(env.captureFolder() + QStringLiteral("/lang_ppt.ini")));
    }

    void everyDataManagerNotificationIsPassedOn()
    {
        openInterface();
        QSignalSpy spy(intf.get(), &TivraExcelIntf::languageChanged);
        for (int i = 0; i < 2; ++i) {
            env.setControl("language-event", "de_DE");
            QTRY_COMPARE(spy.count(), i + 1);
        }
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("de_DE"));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("de_DE"));
    }

    void destructionRemovesOnlyTheSuiteFacingFiles_data()
    {
        QTest::addColumn<bool>("langPptPresent");
        QTest::newRow("both ppt files go, the excel files stay") << true;
        QTest::newRow("a lone langChanged_ppt.ini goes and lang_ppt.ini is not created") << false;
    }
    void destructionRemovesOnlyTheSuiteFacingFiles()
    {
        QFETCH(bool, langPptPresent);
        // lang_excel.ini makes the change file stay, so both excel files exist.
        QVERIFY(writeBytes(env.lang("lang_excel.ini"), "fr_FR"));
        QVERIFY(writeBytes(env.lang("langChanged_excel.ini"), "de_DE"));
        registerExcel();
        if (!langPptPresent)
            QVERIFY(QFile::remove(env.lang("lang_ppt.ini")));
        QVERIFY(writeBytes(env.lang("langChanged_ppt.ini"), "it_IT"));
        intf.reset();
        QVERIFY(!QFile::exists(env.lang("lang_ppt.ini")));
        QVERIFY(!QFile::exists(env.lang("langChanged_ppt.ini")));
        QCOMPARE(readBytes(env.lang("lang_excel.ini")), QByteArray("fr_FR"));
        QCOMPARE(readBytes(env.lang("langChanged_excel.ini")), QByteArray("de_DE"));
    }

    void currentLanguage_data()
    {
        QTest::addColumn<QByteArray>("control"); // null: no language control
        QTest::addColumn<QString>("expected");
        QTest::newRow("no language from the data manager answers en_US")
            << QByteArray() << QStringLiteral("en_US");
        QTest::newRow("the data manager's language is answered")
            << QByteArray("ja_JP") << QStringLiteral("ja_JP");
    }
    void currentLanguage()
    {
        QFETCH(QByteArray, control);
        QFETCH(QString, expected);
        if (!control.isNull())
            env.setControl("language", control);
        openInterface();
        QCOMPARE(intf->getCurLanguage(), expected);
    }


    // What stands at a shared file's name that is not a regular file is left
    // alone: never followed, written through, waited on or removed.
    void nonRegularSharedFilesAreLeftAlone_data()
    {
        QTest::addColumn<QString>("name"); // in the capture folder, or the language folder
        QTest::addColumn<Odd>("kind");
        QTest::newRow("capture.ini linked to another file: that file stays as it was")
            << "capture.ini" << Odd::Link;
        QTest::newRow("capture.ini as a dangling link: nothing is created where it points")
            << "capture.ini" << Odd::Dangling;
        QTest::newRow("capture.ini as a FIFO: open and close do not block") << "capture.ini" << Odd::Fifo;
        QTest::newRow("lang_ppt.ini linked to another file: that file stays as it was")
            << "lang_ppt.ini" << Odd::Link;
        QTest::newRow("lang_ppt.ini as a dangling link: nothing is created where it points")
            << "lang_ppt.ini" << Odd::Dangling;
        QTest::newRow("lang_ppt.ini as a FIFO is neither opened nor removed") << "lang_ppt.ini" << Odd::Fifo;
        QTest::newRow("langChanged_ppt.ini linked to another file is not removed")
            << "langChanged_ppt.ini" << Odd::Link;
        QTest::newRow("langChanged_excel.ini linked to another file is neither read nor moved")
            << "langChanged_excel.ini" << Odd::Link;
        QTest::newRow("langChanged_excel.ini as a FIFO does not block the check")
            << "langChanged_excel.ini" << Odd::Fifo;
    }
    void nonRegularSharedFilesAreLeftAlone()
    {
        QFETCH(QString, name);
        QFETCH(Odd, kind);
        const QString path = name == QLatin1String("capture.ini") ? env.captureIni() : env.lang(qPrintable(name));
        const QString elsewhere = env.base + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        const QString target = elsewhere + QStringLiteral("/notes.txt");
        const QByteArray targetBytes("{0a},PPT;a text file of somebody else's\n");
        switch (kind) {
        case Odd::Link:
            QVERIFY(writeBytes(target, targetBytes));
            QVERIFY(QFile::link(target, path));
            break;
        case Odd::Dangling:
            QVERIFY(QFile::link(target, path));
            break;
        case Odd::Fifo:
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            break;
        }

        openInterface();
        QSignalSpy reported(intf.get(), &TivraExcelIntf::languageChanged);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        checkNow();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), false);
        intf.reset();

        const QFileInfo after(path);
        if (kind == Odd::Fifo)
            QVERIFY(!after.isSymLink() && after.exists() && !after.isFile());
        else
            QVERIFY(after.isSymLink());
        if (kind == Odd::Link)
            QCOMPARE(readBytes(target), targetBytes);
        if (kind == Odd::Dangling)
            QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(QDir(elsewhere).entryList(QDir::Files).size(), kind == Odd::Link ? 1 : 0);
        QCOMPARE(reported.count(), 0);
        // The instance still told the data manager of its document.
        QCOMPARE(env.activeOfficeCalls(), (QStringList{QStringLiteral("EXCEL,1"), QStringLiteral("EXCEL,0")}));
        if (name == QLatin1String("langChanged_excel.ini"))
            QVERIFY(!QFileInfo::exists(env.lang("lang_excel.ini")));
    }

    void linkAtTheTriggersNameIsNotServed()
    {
        registerExcel();
        const QString target = env.base + QStringLiteral("/elsewhere.txt");
        QVERIFY(writeBytes(target, "not a trigger"));
        QVERIFY(QFile::remove(env.captureIni()));
        QVERIFY(QFile::link(target, triggerPath()));
        checkNow();
        QCOMPARE(env.captureRequests(), QStringList());
        QVERIFY(QFileInfo(triggerPath()).isSymLink());
        QVERIFY(!QFileInfo::exists(env.captureIni()) && !QFileInfo(env.captureIni()).isSymLink());
        QCOMPARE(readBytes(target), QByteArray("not a trigger"));
    }

    // Changes as fast as the suite can write them, each replacing the one
    // before if that was not taken yet, while the checks run every
    // millisecond and at every change the watch sees. The suite takes
    // lang_excel.ini away once we have reported what it holds: a change
    // taken but never reported would stay there for good.
    void quickSuccessionOfLanguageChanges()
    {
        IntfTiming timing = quietTiming();
        timing.watchFolders = true;
        timing.languageCheckInterval = std::chrono::milliseconds(1);
        registerExcelFollowingLanguage(timing);
        const QString changePath = env.lang("langChanged_excel.ini");
        const QString takenPath = env.lang("lang_excel.ini");
        // True when no lang_excel.ini is left.
        const auto suiteTakes = [&] {
            const QByteArray content = readBytes(takenPath);
            if (!QFileInfo::exists(takenPath))
                return true;
            if (!languageReports.all().contains(QString::fromUtf8(content)))
                return false;
            return QFile::remove(takenPath);
        };

        for (int i = 0; i < 1000; ++i) {
            suiteTakes();
            QVERIFY(putFile(changePath, "xx_" + QByteArray::number(i)));
        }
        // The last change may stand at neither name for a moment, taken to
        // the check's own name on its way to lang_excel.ini.
        QTRY_VERIFY(suiteTakes() && !QFileInfo::exists(changePath)
                    && languageReports.all().contains(QStringLiteral("xx_999")));
    }

    // Records are a few dozen bytes: a file far larger is no capture.ini we
    // could rewrite without reading it all, and is left as it is.
    void oversizedCaptureIniIsLeftAlone()
    {
        const qint64 size = 2 * 1024 * 1024;
        {
            QFile f(env.captureIni());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{0a},PPT;");
            QVERIFY(f.resize(size));
        }
        registerExcel();
        intf.reset();
        QFile f(env.captureIni());
        QCOMPARE(f.size(), size);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.read(9), QByteArray("{0a},PPT;"));
    }

    // Another instance holds capture.ini's lock for longer than we wait: we
    // write nothing until we have it, then register from the polling
    // thread; at close, still without it, our record stays and the log says so.
    void lockHeldByAnotherInstance()
    {
        QVERIFY(writeBytes(env.captureIni(), "{0a},PPT;"));
        const QByteArray lockName = QFile::encodeName(env.captureFolder() + QStringLiteral("/capture.ini.lock"));
        const int held = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);

        openInterface();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QCOMPARE(readBytes(env.captureIni()), QByteArray("{0a},PPT;"));
        checkNow();
        QCOMPARE(readBytes(env.captureIni()), QByteArray("{0a},PPT;"));

        ::flock(held, LOCK_UN);
        checkNow();
        const QByteArray registered = readBytes(env.captureIni());
        QVERIFY(registered.startsWith("{0a},PPT;"));
        QVERIFY2(kRecord.match(QString::fromUtf8(registered.mid(9))).hasMatch(), registered.constData());

        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        intf.reset();
        ::close(held);
        QCOMPARE(readBytes(env.captureIni()), registered);
        const QString logFolder = env.home() + QStringLiteral("/Documents/Kelno/Log/Tivra_Suite");
        const QStringList logs = QDir(logFolder).entryList({QStringLiteral("ExcelSupport-*.log")}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        const QByteArray log = readBytes(logFolder + QLatin1Char('/') + logs.first());
        QVERIFY2(log.contains("[2] tivraSuite/excelIntf: Registration::withdraw capture.ini stays "
                              "locked, this instance's record is left in it: "
                              + QFile::encodeName(env.captureIni())),
                 log.constData());
    }

    // The checks run on their own: at once when the folder changes, and at
    // the ticks whether or not the folders can be watched.
    void checksRunWithoutBeingAsked_data()
    {
        QTest::addColumn<bool>("watch");
        QTest::addColumn<Put>("file");
        QTest::newRow("watching, a trigger is served long before any tick") << true << Put::Trigger;
        QTest::newRow("watching, a change file is reported long before any tick") << true << Put::LanguageChange;
        QTest::newRow("without watching, the ticks find the trigger") << false << Put::Trigger;
        QTest::newRow("without watching, the ticks find the change file") << false << Put::LanguageChange;
    }
    void checksRunWithoutBeingAsked()
    {
        QFETCH(bool, watch);
        QFETCH(Put, file);
        IntfTiming timing = quietTiming();
        timing.watchFolders = watch;
        if (!watch) {
            timing.captureCheckInterval = std::chrono::milliseconds(40);
            timing.languageCheckInterval = std::chrono::milliseconds(20);
        }
        registerExcelFollowingLanguage(timing);
        if (file == Put::Trigger) {
            const QString trigger = triggerPath();
            QVERIFY(QFile::rename(env.captureIni(), trigger));
            QTRY_VERIFY(QFileInfo::exists(env.captureIni()));
            QVERIFY(!QFileInfo::exists(trigger));
            QCOMPARE(env.captureRequests(), QStringList{QStringLiteral("EXCEL")});
        } else {
            placeFile(env.lang("langChanged_excel.ini"), "it_IT");
            QTRY_COMPARE(languageReports.all(), QStringList{QStringLiteral("it_IT")});
            QTRY_VERIFY(QFileInfo::exists(env.lang("lang_excel.ini")));
        }
    }

    // A capture folder that is not there yet holds no lock to take: the
    // registration waits for it, and is made at a tick once it appears.
    void registrationWaitsForACaptureFolderThatAppearsLater()
    {
        const QString later = env.langFolder() + QStringLiteral("/Later");
        env.setControl("capture-folder", later.toUtf8());
        IntfTiming timing = quietTiming();
        timing.captureCheckInterval = std::chrono::milliseconds(30);
        openInterface(timing);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(!QFileInfo::exists(later));
        QVERIFY(QDir().mkpath(later));
        QTRY_VERIFY(kRecord.match(QString::fromUtf8(readBytes(later + QStringLiteral("/capture.ini")))).hasMatch());
        intf.reset();
        QCOMPARE(readBytes(later + QStringLiteral("/capture.ini")), QByteArray());
    }


    // The language files live in the folder above the capture folder. Where
    // that folder is not there yet at the set-up, the language set-up waits
    // for it as the registration waits for the capture folder: lang_ppt.ini
    // is made once it is there, and change files are taken from then on.
    void languageFilesWaitForTheirFolder_data()
    {
        QTest::addColumn<bool>("folderThere");
        QTest::newRow("neither folder there at the set-up") << false;
        QTest::newRow("the capture folder alone missing at the set-up") << true;
    }
    void languageFilesWaitForTheirFolder()
    {
        QFETCH(bool, folderThere);
        const QString late = env.base + QStringLiteral("/late");
        const QString langFolder = late + QStringLiteral("/Shared");
        const QString ownLanguage = langFolder + QStringLiteral("/lang_ppt.ini");
        env.setControl("capture-folder", (langFolder + QStringLiteral("/ScreenCapture")).toUtf8());
        env.setControl("language", "de_DE");
        if (folderThere)
            QVERIFY(QDir().mkpath(langFolder));
        openInterface();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QSignalSpy reported(intf.get(), &TivraExcelIntf::languageChanged);
        checkNow();
        QCOMPARE(QFileInfo::exists(ownLanguage), folderThere);
        if (!folderThere) {
            QVERIFY(!QFileInfo::exists(late));
            checkNow();
            QVERIFY(QDir().mkpath(langFolder + QStringLiteral("/ScreenCapture")));
            checkNow();
        }
        QCOMPARE(env.logLines(2, QStringLiteral("LanguageExchange::setUp the language files wait for their folder (")),
                 folderThere ? 0 : 2);
        QCOMPARE(readBytes(ownLanguage), QByteArray("de_DE"));

        placeFile(langFolder + QStringLiteral("/langChanged_excel.ini"), "fr_FR");
        checkNow();
        QCOMPARE(reported.count(), 1);
        QCOMPARE(reported.at(0).at(0).toString(), QStringLiteral("fr_FR"));
        QCOMPARE(readBytes(langFolder + QStringLiteral("/lang_excel.ini")), QByteArray("fr_FR"));
        intf.reset();
        QVERIFY(!QFileInfo::exists(ownLanguage));
    }

    // Closing while a check runs longer than the stop poll: the stop waits
    // for the check to finish and runs in the polling thread, so nothing of
    // that thread is torn down from here.
    void closingWhileASlowCheckRuns()
    {
        IntfTiming timing = quietTiming();
        timing.watchFolders = true;
        registerExcel(timing);
        env.setControl("capture-request-delay-ms", "300");
        QVERIFY(QFile::rename(env.captureIni(), triggerPath()));
        QTRY_COMPARE(env.captureRequests().size(), 1);
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        intf.reset();
        // The check ran to its end: the trigger is capture.ini again.
        QVERIFY(QFileInfo::exists(env.captureIni()));
        QVERIFY(!QFileInfo::exists(triggerPath()));
    }

    // Where the lock file cannot be used (here a folder stands at its name),
    // the lock on the capture folder still serves: the instance registers
    // and withdraws under it.
    void unusableLockFileStillRegisters()
    {
        QVERIFY(QDir().mkpath(env.captureFolder() + QStringLiteral("/capture.ini.lock")));
        QVERIFY(writeBytes(env.captureIni(), "{0a},PPT;"));
        registerExcel();
        const QByteArray registered = readBytes(env.captureIni());
        QVERIFY(registered.startsWith("{0a},PPT;"));
        QVERIFY(kRecord.match(QString::fromUtf8(registered.mid(9))).hasMatch());
        intf.reset();
        QCOMPARE(readBytes(env.captureIni()), QByteArray("{0a},PPT;"));
    }

    // capture.ini is out at another instance's trigger name when we open: a
    // capture.ini made now would keep that hand-over from coming back, so
    // the registration waits until it is back, and goes into it.
    void registrationWaitsForAHandOverToComeBack()
    {
        registerExcel();
        const QString first = recordedUuid(env);
        const QString othersTrigger = env.captureFolder() + QLatin1Char('/') + first + QStringLiteral("EXCEL.ini");
        QVERIFY(QFile::rename(env.captureIni(), othersTrigger));

        TivraExcelIntf second(QString(), quietTiming());
        second.init();
        second.setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(!QFileInfo::exists(env.captureIni()));
        QVERIFY(second.runChecksNow());
        QVERIFY(!QFileInfo::exists(env.captureIni()));

        checkNow(); // the first instance takes its hand-over back
        QVERIFY(second.runChecksNow());
        const QStringList records =
            QString::fromUtf8(readBytes(env.captureIni())).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        QCOMPARE(records.size(), 2);
        QVERIFY(records.at(0).startsWith(first));
    }


    // Closing while capture.ini is out at another instance's trigger name:
    // the withdrawal waits for it to come back rather than leave our record
    // to ride along in it for good.
    void withdrawalWaitsForAHandOverToComeBack()
    {
        registerExcel();
        const QString first = recordedUuid(env);
        IntfTiming timing = quietTiming();
        timing.registration.lockWait = std::chrono::milliseconds(5000);
        auto second = std::make_unique<TivraExcelIntf>(QString(), timing);
        second->init();
        second->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QCOMPARE(QString::fromUtf8(readBytes(env.captureIni())).count(QLatin1Char(';')), 2);

        const QString othersTrigger = env.captureFolder() + QLatin1Char('/') + first + QStringLiteral("EXCEL.ini");
        QVERIFY(QFile::rename(env.captureIni(), othersTrigger));
        // The first instance renames it back once the withdrawal waits for
        // it, as its check would.
        const QString waiting =
            QStringLiteral("Registration::waitForHandOverToComeBack capture.ini is out being handed over, the "
                           "withdrawal waits for it: ")
            + env.captureIni();
        std::thread handBack([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (env.logLines(4, waiting) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            QFile::rename(othersTrigger, env.captureIni());
        });
        second.reset();
        handBack.join();
        const QByteArray left = readBytes(env.captureIni());
        QVERIFY2(kRecord.match(QString::fromUtf8(left)).hasMatch() && left.startsWith(first.toUtf8()), left.constData());
    }

    // Another instance's trigger stands in capture.ini's place and is never
    // renamed back (its host was killed during the hand-over): once it has
    // stood longer than any live hand-over takes, it is renamed back with
    // every record in it, said at level 2, and we register.
    void abandonedHandOverIsTakenBack()
    {
        const QByteArray left("{0a},PPT;{0f0f0f0f-1111-2222-3333-444455556666},EXCEL;");
        const QString stranded =
            env.captureFolder() + QStringLiteral("/{0f0f0f0f-1111-2222-3333-444455556666}EXCEL.ini");
        QVERIFY(writeBytes(stranded, left));
        IntfTiming timing = quietTiming();
        timing.captureCheckInterval = std::chrono::milliseconds(30);
        timing.registration.triggerAbandon = std::chrono::milliseconds(300);
        openInterface(timing);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(!QFileInfo::exists(env.captureIni()));
        // Taken back, then registered into.
        QTRY_COMPARE(readBytes(env.captureIni()).size(), left.size() + 45);
        QVERIFY(!QFileInfo::exists(stranded));
        const QByteArray registered = readBytes(env.captureIni());
        QVERIFY2(registered.startsWith(left), registered.constData());
        QVERIFY2(kRecord.match(QString::fromUtf8(registered.mid(left.size()))).hasMatch(), registered.constData());
        QTRY_COMPARE(env.logLines(2, QStringLiteral("a hand-over never came back, capture.ini is taken back from: ")
                                      + stranded),
                     1);
        QCOMPARE(env.logLines(2, QStringLiteral("not registered in capture.ini yet, capture.ini is out being handed over")), 1);
        intf.reset();
        QCOMPARE(readBytes(env.captureIni()), left);
    }

    // The suite hands over to us after the polling thread stopped, as we
    // close: the hand-over comes back without a capture request, and our
    // record goes from it.
    void ownTriggerIsHandedBackAtClose()
    {
        QVERIFY(writeBytes(env.captureIni(), "{0a},PPT;"));
        registerExcel();
        const QString trigger = env.captureFolder() + QLatin1Char('/')
            + QString::fromUtf8(readBytes(env.captureIni()).mid(9)).section(QLatin1Char(','), 0, 0)
            + QStringLiteral("EXCEL.ini");
        QVERIFY(QFile::rename(env.captureIni(), trigger));
        intf.reset();
        QCOMPARE(readBytes(env.captureIni()), QByteArray("{0a},PPT;"));
        QVERIFY(!QFileInfo::exists(trigger));
        QCOMPARE(env.captureRequests(), QStringList());
    }

    // Our record would take capture.ini past what any reader of ours takes
    // in: then nobody could withdraw it. Refused, said once.
    void registrationNeverGrowsPastTheReadBound()
    {
        QByteArray full;
        while (full.size() + 45 <= shared_file::kReadLimit - 10)
            full += QStringLiteral("{%1-0000-4000-8000-000000000000},PPT;").arg(full.size(), 8, 16, QLatin1Char('0')).toLatin1();
        QVERIFY(writeBytes(env.captureIni(), full));
        IntfTiming timing = quietTiming();
        timing.captureCheckInterval = std::chrono::milliseconds(20);
        openInterface(timing);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        // Ticks come on their own too; these checks are sure to have run.
        for (int i = 0; i < 10; ++i)
            checkNow();
        QVERIFY(readBytes(env.captureIni()) == full);
        QCOMPARE(env.logLines(2, QStringLiteral("Registration::attemptRegistration not registered in capture.ini, the "
                                                "record would grow capture.ini past 1048576 bytes: ")
                                     + env.captureIni()),
                 1);
        intf.reset();
        QVERIFY(readBytes(env.captureIni()) == full);
    }

    // A capture folder that does not say where it is would put capture.ini
    // and the language files at the root or wherever the host's working
    // folder is: refused, said once, and nothing written.
    void captureFolderMustBeAbsolute_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::newRow("an empty folder") << QByteArray();
        QTest::newRow("a relative folder") << QByteArray("Shared/ScreenCapture");
        QTest::newRow("the root itself") << QByteArray("/");
    }
    void captureFolderMustBeAbsolute()
    {
        QFETCH(QByteArray, folder);
        env.setControl("capture-folder", folder);
        const QString working = dir->path() + QStringLiteral("/working");
        QVERIFY(QDir().mkpath(working + QStringLiteral("/Shared/ScreenCapture")));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(working));
        openInterface();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QVERIFY(!intf->runChecksNow());
        intf.reset();
        QDir::setCurrent(before);
        QDirIterator written(working, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        QVERIFY2(!written.hasNext(), qPrintable(written.hasNext() ? written.next() : QString()));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/capture.ini")) || folder != "/");
        QCOMPARE(env.logLines(2, QStringLiteral("TivraExcelIntf::setOfficeIniData the hand-over and the language files "
                                                "are refused, the capture folder is not an absolute path: \"")
                                     + QString::fromUtf8(folder) + QLatin1Char('"')),
                 1);
    }

    // Once registered, the capture folder we hold is the one we serve and
    // withdraw from, whatever is put at its path later.
    void captureFolderReplacedByALinkRedirectsNothing()
    {
        registerExcel();
        const QString uuid = recordedUuid(env);
        const QString moved = env.langFolder() + QStringLiteral("/Moved");
        QVERIFY(QFile::rename(env.captureFolder(), moved));
        const QString elsewhere = dir->path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        const QByteArray foreign = uuid.toUtf8() + ",EXCEL;{0a},PPT;";
        QVERIFY(writeBytes(elsewhere + QStringLiteral("/") + uuid + QStringLiteral("EXCEL.ini"), foreign));
        QVERIFY(QFile::link(elsewhere, env.captureFolder()));
        checkNow();
        QCOMPARE(env.captureRequests(), QStringList());
        QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("/") + uuid + QStringLiteral("EXCEL.ini")));
        intf.reset();
        QCOMPARE(readBytes(moved + QStringLiteral("/capture.ini")), QByteArray());
        QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden),
                 QStringList{uuid + QStringLiteral("EXCEL.ini")});
    }

    // The suite removes the capture folder and makes it again while we run:
    // the new one is watched, our record goes into it, and a hand-over there
    // is served, all with no tick.
    void captureFolderMadeAnewIsServedAgain()
    {
        IntfTiming timing = quietTiming();
        timing.watchFolders = true;
        registerExcel(timing);
        const QString uuid = recordedUuid(env);
        QVERIFY(QDir(env.captureFolder()).removeRecursively());
        QVERIFY(QDir().mkpath(env.captureFolder()));
        QVERIFY(writeBytes(env.captureIni(), "{0a},PPT;"));
        QTRY_COMPARE(readBytes(env.captureIni()), "{0a},PPT;" + uuid.toUtf8() + ",EXCEL;");
        QVERIFY(QFile::rename(env.captureIni(), env.captureFolder() + QLatin1Char('/') + uuid + QStringLiteral("EXCEL.ini")));
        QTRY_COMPARE(env.captureRequests(), QStringList{QStringLiteral("EXCEL")});
        QTRY_VERIFY(QFileInfo::exists(env.captureIni()));
        intf.reset();
        QCOMPARE(readBytes(env.captureIni()), QByteArray("{0a},PPT;"));
    }

    // A suite that hands over as soon as it sees our record: the hand-over
    // comes before the folder watch does, and is served by the check the
    // watch runs as it starts, not at a tick an hour later.
    void handOverRightAfterRegistrationIsServed()
    {
        env.setControl("handover-at-once", QByteArray());
        IntfTiming timing = quietTiming();
        timing.watchFolders = true;
        openInterface(timing);
        // The data manager answers its controls, so it watches the capture
        // folder too: a paste for no office shows it.
        sendPaste("none");
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QTRY_COMPARE(env.captureRequests(), QStringList{QStringLiteral("EXCEL")});
        QTRY_VERIFY(QFileInfo::exists(env.captureIni()));
        QCOMPARE(QDir(env.captureFolder()).entryList({QStringLiteral("{*}*.ini")}, QDir::Files), QStringList());
        intf.reset();
        QCOMPARE(readBytes(env.captureIni()), QByteArray());
    }

    // The suite creates the change file and writes the name into it a while
    // later: the empty file is not taken for the change, the name is.
    void changeFileWrittenAfterItWasCreated()
    {
        IntfTiming timing = quietTiming();
        timing.watchFolders = true;
        registerExcelFollowingLanguage(timing);
        QFile change(env.lang("langChanged_excel.ini"));
        QVERIFY(change.open(QIODevice::WriteOnly));
        // A check runs while the file is empty. Whether the watch's own
        // check comes before or after the write, the write is seen: the
        // watch follows the file before it checks.
        checkNow();
        QCOMPARE(languageReports.all(), QStringList());
        QVERIFY(QFileInfo::exists(env.lang("langChanged_excel.ini")));
        change.write("nl_NL");
        change.close();
        QTRY_COMPARE(languageReports.all(), QStringList{QStringLiteral("nl_NL")});
        QCOMPARE(readBytes(env.lang("lang_excel.ini")), QByteArray("nl_NL"));
    }

    // Two processes register many instances at once, then withdraw them
    // all at once; capture.ini must hold every record, then none.
    void concurrentInstancesKeepEveryRecord()
    {
        const int perProcess = 20;
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<QProcess>> helpers;
            for (int p = 0; p < 2; ++p) {
                helpers.push_back(std::make_unique<QProcess>());
                helpers.back()->start(selfPath(), {QStringLiteral("--register-many"),
                                                   QString::number(perProcess)});
            }
            for (auto &h : helpers) {
                QVERIFY(h->waitForStarted());
                while (!h->canReadLine())
                    QVERIFY2(h->waitForReadyRead(30000), "helper did not register");
                QCOMPARE(h->readLine().trimmed(), QByteArray("ready"));
            }
            const QStringList records = QString::fromUtf8(readBytes(env.captureIni()))
                                            .split(QLatin1Char(';'), Qt::SkipEmptyParts);
            QCOMPARE(records.size(), 2 * perProcess);
            QCOMPARE(QSet<QString>(records.begin(), records.end()).size(), 2 * perProcess);
            for (const QString &r : records)
                QVERIFY2(kRecord.match(r + QLatin1Char(';')).hasMatch(), qPrintable(r));

            for (auto &h : helpers)
                h->write("go\n");
            for (auto &h : helpers) {
                QVERIFY(h->waitForFinished(30000));
                QCOMPARE(h->exitCode(), 0);
            }
            QCOMPARE(readBytes(env.captureIni()), QByteArray());
        }
    }
};

namespace {

// Helper modes: the test executable run again, in the environment the
// test set up.
int registerAndWithdraw()
{
    auto intf = std::make_unique<TivraExcelIntf>(QString());
    intf->init();
    intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
    intf.reset();
    return 0;
}

int registerMany(int count)
{
    std::vector<std::unique_ptr<TivraExcelIntf>> objects;
    for (int i = 0; i < count; ++i) {
        objects.push_back(std::make_unique<TivraExcelIntf>(QString()));
        objects.back()->init();
        objects.back()->setCurDocStatus(QStringLiteral("EXCEL"), true);
    }
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    objects.clear();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--register-and-withdraw")
        return registerAndWithdraw();
    if (argc >= 3 && std::string(argv[1]) == "--register-many")
        return registerMany(std::atoi(argv[2]));
    TestIntf test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_intf.moc"
