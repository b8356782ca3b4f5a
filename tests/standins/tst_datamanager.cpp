// The stand-in data manager as the add-in's threads meet it: created in one
// thread, called from others, emitting only from its own, and writing to its
// own server from the threads that call it.
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <QScopeGuard>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "TivraDataManager.h"

// What the data manager announces, each on a signal of its own.
enum class Announcement { Capture, LanguageChange };
Q_DECLARE_METATYPE(Announcement)

class tst_datamanager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void signalsAndSlotsStandInTheirOrder();
    void becomesReadyAndSaysSo();
    void signalsComeFromItsOwnThread_data();
    void signalsComeFromItsOwnThread();
    void eachEventControlIsOneEmission_data();
    void eachEventControlIsOneEmission();
    void aServerGoneRaisesBrokenPipeOnTheProcess_data();
    void aServerGoneRaisesBrokenPipeOnTheProcess();

private:
    void setControl(const QString &name, const QByteArray &value);
    QTemporaryDir dir;
};

void tst_datamanager::init()
{
    QVERIFY(dir.isValid());
    qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(dir.path()));
    QDir().mkpath(dir.path() + QStringLiteral("/standin/control"));
}

void tst_datamanager::setControl(const QString &name, const QByteArray &value)
{
    // Renamed into place, so the poll never reads half a file.
    const QString path = dir.path() + QStringLiteral("/standin/control/") + name;
    QFile f(path + QStringLiteral(".part"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(value);
    f.close();
    QVERIFY(QFile::rename(f.fileName(), path));
}

void tst_datamanager::signalsAndSlotsStandInTheirOrder()
{
    const QMetaObject &mo = TivraDataManager::staticMetaObject;
    const QList<QByteArray> expected = {
        "serverReady()", "receiveString(QString)", "detectTivraClosed(QString)",
        "wbLevelChanged(QString,int)", "whenCaptureLaunch()", "whenRecordLaunch()",
        "languageSettingChanged(QString)", "teacherPenModeChanged(bool)", "ttsCurLangChanged(QLocale)",
        "votingStatusChanged(bool)", "pasteImg2ActiveOffice(QString)", "visionResolutionEnableChanged(bool)",
        "visionResolutionChanged(bool)", "visionResolutionLevelChanged(int)",
        "visionMediaSaveFolderChanged(TivraDataManager::MEDIA_TYPE,QString)", "visionFlickerHzChanged(int)",
        "visionWDCBitrateChanged(uint)", "visionTextModeNoiseReductionChanged(bool)",
        "visionConnectSourceChanged(int)", "visionPasscodeChanged(QString,QString)",
        "visionCurTabCamMacChanged(QString)", "visionWifiChannelIPChanged(uint,uint)",
        "favotiteDocCamsChanged(QStringList)", "mainVisionChanged(TivraDataManager::VISION_TYPE,QString)",
        "receiveServerReady()", "receiveWBLevelChanged(QString,int)"};
    QCOMPARE(mo.methodCount() - mo.methodOffset(), int(expected.size()));
    for (int i = 0; i < int(expected.size()); ++i) {
        const QMetaMethod m = mo.method(mo.methodOffset() + i);
        QCOMPARE(m.methodSignature(), expected.at(i));
        QCOMPARE(m.methodType(), i < 24 ? QMetaMethod::Signal : QMetaMethod::Slot);
    }
}

void tst_datamanager::becomesReadyAndSaysSo()
{
    TivraDataManager dm(QStringLiteral("/Library/Application Support/Kelno/apps/"));
    QSignalSpy ready(&dm, &TivraDataManager::serverReady);
    QVERIFY(ready.wait(5000));
    QVERIFY(dm.isReady());
}

void tst_datamanager::signalsComeFromItsOwnThread_data()
{
    QTest::addColumn<Announcement>("what");
    QTest::addColumn<QString>("announced");
    QTest::newRow("a capture asked for from another thread is announced from its own")
        << Announcement::Capture << QStringLiteral("EXCEL");
    QTest::newRow("a language change of the suite is announced from its own")
        << Announcement::LanguageChange << QStringLiteral("de_DE");
}

void tst_datamanager::signalsComeFromItsOwnThread()
{
    QFETCH(Announcement, what);
    QFETCH(QString, announced);
    // The data manager is made, served and deleted by its own thread; the
    // promise hands it over in a way the thread sanitizer sees too.
    std::promise<TivraDataManager *> made;
    QThread *owner = QThread::create([&made] {
        TivraDataManager manager(QStringLiteral("/Library/Application Support/Kelno/apps/"));
        made.set_value(&manager);
        QEventLoop loop;
        loop.exec();
    });
    const auto stop = [](QThread *t) {
        t->quit();
        t->wait();
        delete t;
    };
    std::unique_ptr<QThread, decltype(stop)> running(owner, stop);
    owner->start();
    TivraDataManager *dm = made.get_future().get();
    QCOMPARE(dm->thread(), owner);

    std::atomic<QThread *> emitter{nullptr};
    std::atomic<int> emissions{0};
    QString value;
    const auto record = [&](const QString &v) {
        value = v;
        emitter = QThread::currentThread();
        ++emissions;
    };
    switch (what) {
    case Announcement::Capture:
        connect(dm, &TivraDataManager::pasteImg2ActiveOffice, dm, record, Qt::DirectConnection);
        dm->CaptureImgToOffice(announced);
        break;
    case Announcement::LanguageChange:
        connect(dm, &TivraDataManager::languageSettingChanged, dm, record, Qt::DirectConnection);
        setControl(QStringLiteral("language-event"), announced.toUtf8());
        break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(emissions.load(), 1, 5000);
    QCOMPARE(emitter.load(), owner);
    QCOMPARE(value, announced);
}

// Events written before the object exists, one after another, or straight
// to their name, each give exactly one emission with their content, and are
// taken away.
void tst_datamanager::eachEventControlIsOneEmission_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("renamed");
    QTest::newRow("an event written before the data manager was made is taken at its first look")
        << QStringList{QStringLiteral("de_DE")} << QStringList() << true;
    QTest::newRow("events written one after another are each taken")
        << QStringList() << QStringList{QStringLiteral("de_DE"), QStringLiteral("fr_FR"), QStringLiteral("it_IT")}
        << true;
    QTest::newRow("an event written before and others after are all taken")
        << QStringList{QStringLiteral("de_DE")} << QStringList{QStringLiteral("fr_FR")} << true;
    QTest::newRow("an event written straight to its name is taken whole")
        << QStringList() << QStringList{QStringLiteral("de_DE")} << false;
}

void tst_datamanager::eachEventControlIsOneEmission()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(bool, renamed);
    const QString event = dir.path() + QStringLiteral("/standin/control/language-event");
    QFile::remove(event);
    for (const QString &lang : before)
        setControl(QStringLiteral("language-event"), lang.toUtf8());
    TivraDataManager dm(QStringLiteral("/Library/Application Support/Kelno/apps/"));
    QStringList emitted;
    connect(&dm, &TivraDataManager::languageSettingChanged, &dm,
            [&emitted](const QString &lang) { emitted << lang; });
    QStringList expected = before;
    for (const QString &lang : after) {
        QTRY_VERIFY(!QFile::exists(event));
        if (renamed) {
            setControl(QStringLiteral("language-event"), lang.toUtf8());
        } else {
            QFile f(event);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(lang.toUtf8());
        }
        expected << lang;
        QTRY_COMPARE(emitted, expected);
    }
    QTRY_COMPARE(emitted, expected);
    QTRY_VERIFY(!QFile::exists(event));
    // Nothing more comes of them: a last event is taken after whatever they
    // would still bring, so once it is emitted, nothing came between.
    setControl(QStringLiteral("language-event"), QByteArrayLiteral("nl_NL"));
    expected << QStringLiteral("nl_NL");
    QTRY_COMPARE(emitted, expected);
}

namespace {
std::atomic<int> brokenPipes{0};

void countBrokenPipe(int)
{
    brokenPipes.fetch_add(1);
}

bool ended(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}
} // namespace

// Each of the two calls writes to the data manager's server on the thread
// that calls it. Once the server has died the write fails with EPIPE, and
// SIGPIPE is raised on the whole process, as Darwin raises it: it reaches a
// thread that does not block it, not only the one that wrote. Later calls
// start a server again and reach it.
void tst_datamanager::aServerGoneRaisesBrokenPipeOnTheProcess_data()
{
    QTest::addColumn<bool>("capture");
    QTest::addColumn<QString>("line");
    QTest::newRow("setCurActiveOffice, the host thread's call") << false << QStringLiteral("1\tEXCEL,1");
    QTest::newRow("CaptureImgToOffice, the polling thread's call") << true << QStringLiteral("2\tEXCEL");
}

void tst_datamanager::aServerGoneRaisesBrokenPipeOnTheProcess()
{
    QFETCH(bool, capture);
    QFETCH(QString, line);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root.path()));
    const QString bundle =
        root.path() + QStringLiteral("/Library/Application Support/Kelno/apps/TivraDataServer.app/Contents/MacOS");
    QVERIFY(QDir().mkpath(bundle));
    QVERIFY(QFile::link(QStringLiteral(DATA_SERVER), bundle + QStringLiteral("/TivraDataServer")));
    const QString pidFile = root.path() + QStringLiteral("/standin/run/TivraSuiteDataServer.pid");
    const auto serverPid = [&pidFile] {
        QFile f(pidFile);
        return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toInt()) : pid_t(0);
    };
    const auto serverLines = [&root, &line] {
        QFile f(root.path() + QStringLiteral("/standin/data-server.log"));
        return f.open(QIODevice::ReadOnly) ? int(QString::fromUtf8(f.readAll()).count(line + QLatin1Char('\n'))) : 0;
    };
    auto stopServer = qScopeGuard([&serverPid] {
        if (serverPid() > 0)
            ::kill(serverPid(), SIGKILL);
    });

    TivraDataManager dm(QStringLiteral("/Library/Application Support/Kelno/apps/"));
    const auto call = [&dm, capture] {
        if (capture)
            dm.CaptureImgToOffice(QStringLiteral("EXCEL"));
        else
            dm.setCurActiveOffice(QStringLiteral("EXCEL"), true);
    };
    // The server is started with the data manager; calls made before it
    // listens are lost.
    QTRY_VERIFY((call(), serverLines() > 0));
    const pid_t first = serverPid();
    QCOMPARE(::kill(first, SIGKILL), 0);
    QTRY_VERIFY(ended(first));

    struct sigaction counting = {};
    counting.sa_handler = countBrokenPipe;
    sigemptyset(&counting.sa_mask);
    struct sigaction before = {};
    QCOMPARE(::sigaction(SIGPIPE, &counting, &before), 0);
    auto restore = qScopeGuard([&before] { ::sigaction(SIGPIPE, &before, nullptr); });
    brokenPipes = 0;
    std::thread caller([&call] {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
        call();
    });
    caller.join();
    QTRY_COMPARE(brokenPipes.load(), 1);

    const int reached = serverLines();
    QTRY_VERIFY((call(), serverPid() != 0 && serverPid() != first && serverLines() > reached));
}

QTEST_GUILESS_MAIN(tst_datamanager)
#include "tst_datamanager.moc"
