// The local service library against the stand-in servers, and against a
// test that plays a broken client or server on the same socket.
#include "KelnoService.h"
#include "Runtime.h"
#include "Wire.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Nexora::BaseProxy;
using Nexora::LocalConnector;
using Nexora::LocalConnectorEventListener;
namespace wire = Nexora::wire;

namespace {

const QString kCaptureServer = QStringLiteral("PptDocCamCaptureDialogServer");
const QString kAddinServer = QStringLiteral("TivraSuiteExcelAddinServer");
const QString kCaptureExe = QStringLiteral(
    "/Library/Application Support/Kelno/apps/PptDocCamCaptureDialog.app/Contents/MacOS/PptDocCamCaptureDialog");
const QString kAddinExe =
    QStringLiteral("/Library/Application Support/Kelno/apps/TivraExcelAddin.app/Contents/MacOS/TivraExcelAddin");
constexpr quint16 kCaptureService = 0x8009;
constexpr quint16 kCaptureRequest = 0x1000;

bool alive(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    // A server that ended but was not reaped yet is gone all the same.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

// A stand-in root of its own: the two server bundles, and the state folder.
class Root
{
public:
    explicit Root(const QString &sub = QString())
    {
        path = sub.isEmpty() ? dir.path() : dir.path() + QLatin1Char('/') + sub;
        qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(path));
        qputenv("KELNO_STANDIN_CONNECT_TIMEOUT_MS", "5000");
        bundle(QStringLiteral("PptDocCamCaptureDialog"), QStringLiteral(CAPTURE_SERVER));
        bundle(QStringLiteral("TivraExcelAddin"), QStringLiteral(ADDIN_SERVER));
    }

    ~Root()
    {
        const QStringList pidFiles = QDir(runDir()).entryList({QStringLiteral("*.pid")}, QDir::Files);
        for (const QString &f : pidFiles) {
            const pid_t pid = pidIn(runDir() + QLatin1Char('/') + f);
            if (pid > 0)
                ::kill(pid, SIGKILL);
        }
    }

    QString stateDir() const { return path + QStringLiteral("/standin"); }
    QString runDir() const { return stateDir() + QStringLiteral("/run"); }
    QString socketPath(const QString &server) const { return runDir() + QLatin1Char('/') + server; }
    pid_t serverPid(const QString &server) const { return pidIn(socketPath(server) + QStringLiteral(".pid")); }

    QString serverLog(const QString &server) const
    {
        QFile f(socketPath(server) + QStringLiteral(".log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    void setControl(const QString &name, const QByteArray &value) const
    {
        QDir().mkpath(stateDir() + QStringLiteral("/control"));
        QFile f(stateDir() + QStringLiteral("/control/") + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(value);
    }

    int captureRequests() const
    {
        QFile f(stateDir() + QStringLiteral("/capture-requests.log"));
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }

    bool clipboardHasPicture() const
    {
        QFile f(stateDir() + QStringLiteral("/clipboard.png"));
        return f.open(QIODevice::ReadOnly) && f.read(8) == QByteArray("\x89PNG\r\n\x1a\n");
    }

    QTemporaryDir dir;
    QString path;

private:
    void bundle(const QString &name, const QString &target)
    {
        const QString folder = path + QStringLiteral("/Library/Application Support/Kelno/apps/") + name
            + QStringLiteral(".app/Contents/MacOS");
        QDir().mkpath(folder);
        QFile::link(target, folder + QLatin1Char('/') + name);
    }

    static pid_t pidIn(const QString &file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toInt()) : 0;
    }
};

class Recorder : public LocalConnectorEventListener
{
public:
    explicit Recorder(QString tag = QString()) : name(std::move(tag)) {}

    void launchAndConnectTimeout(LocalConnector *c) override { record(QStringLiteral("timeout"), c); }
    void sessionHelloedAndReady(LocalConnector *c) override { record(QStringLiteral("ready"), c); }
    void sessionHelloFailed(LocalConnector *c, qint32 code) override
    {
        record(QStringLiteral("helloFailed:0x%1").arg(quint32(code), 4, 16, QLatin1Char('0')), c);
    }
    void sessionClosed(LocalConnector *c) override { record(QStringLiteral("closed"), c); }

    int count(const QString &event) const { return int(events.count(event)); }

    QString name;
    QStringList events;
    QStringList *shared = nullptr;
    std::function<void(const QString &, LocalConnector *)> onEvent;

private:
    void record(const QString &event, LocalConnector *c)
    {
        events << event;
        if (shared)
            *shared << name + QLatin1Char(':') + event;
        if (onEvent)
            onEvent(event, c);
    }
};

class TestProxy : public BaseProxy
{
public:
    TestProxy(quint16 service, QList<unsigned int> offered) : BaseProxy(service), versions(std::move(offered)) {}

    QList<unsigned int> getSupportedProtocolVersionList() override { return versions; }
    void helloedAndReady(unsigned int v) override { calls << QStringLiteral("ready:%1").arg(v); }
    void helloFailed(int code) override { calls << QStringLiteral("helloFailed:0x%1").arg(code, 4, 16, QLatin1Char('0')); }
    void closed() override { calls << QStringLiteral("closed"); }

    QList<unsigned int> versions;
    QStringList calls;
};

class TestDiagnoseProxy : public Nexora::BaseDiagnoseProxy
{
public:
    void dispatchServiceMessage(quint16 id, QByteArray payload) override
    {
        pushed << QStringLiteral("0x%1:").arg(id, 4, 16, QLatin1Char('0')) + QString::fromUtf8(payload);
        pushedOn = QThread::currentThread();
    }
    QStringList pushed;
    QThread *pushedOn = nullptr;
};

// Runs one request on a thread of its own; the test's thread, where the
// connector lives, keeps its event loop turning while waiting for it.
class Requester
{
public:
    Requester(BaseProxy &proxy, quint16 message, QByteArray payload = QByteArray())
    {
        thread = std::thread([this, &proxy, message, payload] {
            answer = proxy.sendAndWaitIntReply(message, payload);
            done = true;
        });
    }
    ~Requester() { thread.join(); }

    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> answer{-12345};
};

QByteArray frame(wire::Kind kind, const QByteArray &payload = QByteArray(), quint16 service = 0, quint32 tag = 0)
{
    wire::Frame f;
    f.kind = kind;
    f.service = service;
    f.tag = tag;
    f.payload = payload;
    return wire::encode(f);
}

QByteArray hello(quint16 service, quint32 version)
{
    wire::Offer o;
    o.service = service;
    o.versions = {version};
    return frame(wire::Kind::Hello, wire::encodeHello({o}));
}

} // namespace

// What stands where a server's program should be.
enum class Program { Missing, NotExecutable, DiesAtOnce };
Q_DECLARE_METATYPE(Program)

class tst_Service : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frames_data();
    void frames();
    void hellos_data();
    void hellos();
    void requestAnswered_data();
    void requestAnswered();
    void noSessionAnswersAtOnce();
    void serverStartedOnceAndReused();
    void helloRefused_data();
    void helloRefused();
    void serverKilledWhileWaiting();
    void restartFromClosedCallback();
    void brokenClientFramesCloseOnlyThatSession_data();
    void brokenClientFramesCloseOnlyThatSession();
    void brokenServerFramesCloseSession_data();
    void brokenServerFramesCloseSession();
    void launchTimesOut_data();
    void launchTimesOut();
    void removedRootIsNotMadeAgain();
    void unsafeRunFolderRefused_data();
    void unsafeRunFolderRefused();
    void serverRefusesClientOfAnotherUser();
    void connectorRefusesServerOfAnotherUser();
    void listenersInOrderAndSilentAfterShutdown();
    void pushedMessageReachesProxy();
    void diagnoseAnswersAndSaysFarewell();
    void serverEnds_data();
    void serverEnds();
    void aFailedWriteRaisesBrokenPipeOnTheProcess_data();
    void aFailedWriteRaisesBrokenPipeOnTheProcess();
};

void tst_Service::frames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("oneByteAtATime");
    QTest::addColumn<int>("status");

    const QByteArray request = frame(wire::Kind::Request, "abc", kCaptureService, 7);
    QByteArray badMagic = request;
    badMagic[0] = 'X';
    QByteArray otherVersion = request;
    otherVersion[2] = char(wire::kFormatVersion + 1);
    QByteArray unknownKind = request;
    unknownKind[3] = char(99);
    QByteArray oversized = request.left(wire::kHeaderSize);
    oversized[12] = char(0x7f);

    QTest::newRow("a whole frame is read") << request << false << int(wire::FrameReader::Ready);
    QTest::newRow("a frame fed one byte at a time is read") << request << true << int(wire::FrameReader::Ready);
    QTest::newRow("half a header waits for more") << request.left(7) << false << int(wire::FrameReader::NeedMore);
    QTest::newRow("a frame without its last byte waits for more")
        << request.chopped(1) << false << int(wire::FrameReader::NeedMore);
    QTest::newRow("a wrong magic is refused at its second byte")
        << badMagic.left(2) << false << int(wire::FrameReader::Broken);
    QTest::newRow("another format version is refused") << otherVersion << false << int(wire::FrameReader::Broken);
    QTest::newRow("an unknown kind is refused") << unknownKind << false << int(wire::FrameReader::Broken);
    QTest::newRow("a length above the bound is refused before the body comes")
        << oversized << false << int(wire::FrameReader::Broken);
}

void tst_Service::frames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, oneByteAtATime);
    QFETCH(int, status);

    wire::FrameReader reader;
    wire::Frame f;
    wire::FrameReader::Status got = wire::FrameReader::NeedMore;
    if (oneByteAtATime) {
        for (qsizetype i = 0; i < bytes.size() && got == wire::FrameReader::NeedMore; ++i) {
            reader.append(bytes.mid(i, 1));
            got = reader.next(&f);
            if (i + 1 < bytes.size())
                QCOMPARE(int(got), int(wire::FrameReader::NeedMore));
        }
    } else {
        reader.append(bytes);
        got = reader.next(&f);
    }
    QCOMPARE(int(got), status);
    if (got == wire::FrameReader::Ready) {
        QCOMPARE(int(f.kind), int(wire::Kind::Request));
        QCOMPARE(f.service, kCaptureService);
        QCOMPARE(f.tag, 7u);
        QCOMPARE(f.payload, QByteArray("abc"));
        QCOMPARE(int(reader.next(&f)), int(wire::FrameReader::NeedMore));
    }
    if (got == wire::FrameReader::Broken) {
        QVERIFY(!reader.error().isEmpty());
        reader.append(frame(wire::Kind::Request));
        QCOMPARE(int(reader.next(&f)), int(wire::FrameReader::Broken));
    }
}

void tst_Service::hellos_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("valid");

    wire::Offer a{0x8009, {100, 101}};
    wire::Offer b{wire::kDiagnoseService, {1}};
    const QByteArray two = wire::encodeHello({a, b});
    wire::Offer many{0x8009, {}};
    for (int i = 0; i <= wire::kMaxHelloVersions; ++i)
        many.versions << quint32(i);

    QTest::newRow("two services with their versions are read") << two << true;
    QTest::newRow("an empty offer is read") << wire::encodeHello({}) << true;
    QTest::newRow("a count that runs past the end is refused") << two.chopped(2) << false;
    QTest::newRow("trailing bytes are refused") << two + "x" << false;
    QTest::newRow("a service offered twice is refused") << wire::encodeHello({a, a}) << false;
    QTest::newRow("more versions than the bound are refused") << wire::encodeHello({many}) << false;
    QTest::newRow("a count of 65535 services is refused") << QByteArray("\xff\xff", 2) << false;
}

void tst_Service::hellos()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, valid);
    QList<wire::Offer> offers;
    QCOMPARE(wire::decodeHello(payload, &offers), valid);
    if (valid && !offers.isEmpty()) {
        QCOMPARE(offers.size(), 2);
        QCOMPARE(offers.at(0).versions, (QList<quint32>{100, 101}));
        QCOMPARE(offers.at(1).service, wire::kDiagnoseService);
    }
}

void tst_Service::requestAnswered_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<bool>("fromConnectorThread");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("picture");

    QTest::newRow("a capture answers 1 after putting a picture on the clipboard")
        << QByteArray("1") << false << 1 << true;
    QTest::newRow("without a control the capture succeeds") << QByteArray() << false << 1 << true;
    QTest::newRow("a cancel answers 0 and leaves the clipboard alone") << QByteArray("0\n") << false << 0 << false;
    QTest::newRow("an answer of 2 is passed on as it is") << QByteArray("2") << false << 2 << false;
    QTest::newRow("the connector's own thread gets its answer too") << QByteArray("1") << true << 1 << true;
}

void tst_Service::requestAnswered()
{
    QFETCH(QByteArray, control);
    QFETCH(bool, fromConnectorThread);
    QFETCH(int, answer);
    QFETCH(bool, picture);

    Root root;
    if (!control.isNull())
        root.setControl(QStringLiteral("capture-answer"), control);
    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});
    QCOMPARE(proxy.calls, QStringList{QStringLiteral("ready:100")});

    int got = -12345;
    if (fromConnectorThread) {
        got = proxy.sendAndWaitIntReply(kCaptureRequest, QByteArray());
    } else {
        Requester request(proxy, kCaptureRequest);
        QTRY_VERIFY(request.done);
        got = request.answer;
    }
    QCOMPARE(got, answer);
    QCOMPARE(root.clipboardHasPicture(), picture);
    QCOMPARE(root.captureRequests(), 1);
    connector.shutdown();
}

void tst_Service::noSessionAnswersAtOnce()
{
    Root root;
    TestProxy loose(kCaptureService, {100});
    QCOMPARE(loose.sendAndWaitIntReply(kCaptureRequest, QByteArray()), BaseProxy::kNoAnswer);

    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Requester request(proxy, kCaptureRequest);
    QTRY_VERIFY(request.done);
    QCOMPARE(int(request.answer), BaseProxy::kNoAnswer);
    QCOMPARE(root.captureRequests(), 0);
}

void tst_Service::serverStartedOnceAndReused()
{
    Root root;
    root.setControl(QStringLiteral("capture-answer"), "0");
    TestProxy proxyA(kCaptureService, {100});
    TestProxy proxyB(kCaptureService, {100});
    LocalConnector a(kCaptureExe, kCaptureServer, false);
    LocalConnector b(kCaptureExe, kCaptureServer, false);
    a.addProxy(&proxyA);
    b.addProxy(&proxyB);
    Recorder eventsA, eventsB;
    a.registerEventListener(&eventsA);
    b.registerEventListener(&eventsB);

    // Both find nothing listening and race to launch.
    a.startLaunchAndConnect();
    b.startLaunchAndConnect();
    a.startLaunchAndConnect();
    QTRY_COMPARE(eventsA.events, QStringList{QStringLiteral("ready")});
    QTRY_COMPARE(eventsB.events, QStringList{QStringLiteral("ready")});
    const pid_t pid = root.serverPid(kCaptureServer);
    QVERIFY(alive(pid));
    QCOMPARE(int(root.serverLog(kCaptureServer).count(QStringLiteral("serving at"))), 1);

    a.shutdown();
    a.startLaunchAndConnect();
    QTRY_COMPARE(eventsA.count(QStringLiteral("ready")), 2);
    QCOMPARE(root.serverPid(kCaptureServer), pid);
    QCOMPARE(int(root.serverLog(kCaptureServer).count(QStringLiteral("serving at"))), 1);

    Requester ra(proxyA, kCaptureRequest);
    Requester rb(proxyB, kCaptureRequest);
    QTRY_VERIFY(ra.done && rb.done);
    QCOMPARE(int(ra.answer), 0);
    QCOMPARE(int(rb.answer), 0);
    QCOMPARE(eventsB.events, QStringList{QStringLiteral("ready")});
}

void tst_Service::helloRefused_data()
{
    QTest::addColumn<quint16>("service");
    QTest::addColumn<unsigned int>("version");
    QTest::addColumn<QString>("reason");

    QTest::newRow("a service the server does not carry is refused")
        << quint16(0x9999) << 100u << QStringLiteral("helloFailed:0x0102");
    QTest::newRow("a protocol version the server does not speak is refused")
        << kCaptureService << 7u << QStringLiteral("helloFailed:0x0103");
}

void tst_Service::helloRefused()
{
    QFETCH(quint16, service);
    QFETCH(unsigned int, version);
    QFETCH(QString, reason);

    Root root;
    TestProxy proxy(service, {version});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{reason});
    QCOMPARE(proxy.calls, QStringList{reason});
    QCOMPARE(proxy.sendAndWaitIntReply(kCaptureRequest, QByteArray()), BaseProxy::kNoAnswer);

    // The refusal ends the attempt: a new one may begin and meets the same answer.
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, (QStringList{reason, reason}));
}

void tst_Service::serverKilledWhileWaiting()
{
    Root root;
    root.setControl(QStringLiteral("capture-delay-ms"), "600000");
    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});

    Requester request(proxy, kCaptureRequest);
    QTRY_COMPARE(root.captureRequests(), 1);
    QVERIFY(!request.done);
    QCOMPARE(::kill(root.serverPid(kCaptureServer), SIGKILL), 0);
    QTRY_VERIFY(request.done);
    QCOMPARE(int(request.answer), BaseProxy::kNoAnswer);
    QTRY_COMPARE(events.events, (QStringList{QStringLiteral("ready"), QStringLiteral("closed")}));
    QCOMPARE(proxy.calls, (QStringList{QStringLiteral("ready:100"), QStringLiteral("closed")}));
}

void tst_Service::restartFromClosedCallback()
{
    Root root;
    root.setControl(QStringLiteral("capture-answer"), "0");
    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    events.onEvent = [](const QString &event, LocalConnector *c) {
        if (event == QLatin1String("closed"))
            c->startLaunchAndConnect();
    };
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.count(QStringLiteral("ready")), 1);
    const pid_t first = root.serverPid(kCaptureServer);

    QCOMPARE(::kill(first, SIGTERM), 0);
    QTRY_COMPARE(events.events,
                 (QStringList{QStringLiteral("ready"), QStringLiteral("closed"), QStringLiteral("ready")}));
    const pid_t second = root.serverPid(kCaptureServer);
    QVERIFY(second != first);
    QVERIFY(alive(second));
    Requester request(proxy, kCaptureRequest);
    QTRY_VERIFY(request.done);
    QCOMPARE(int(request.answer), 0);
}

void tst_Service::brokenClientFramesCloseOnlyThatSession_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("weHangUp");

    QByteArray oversized = frame(wire::Kind::Hello).left(wire::kHeaderSize);
    oversized[12] = char(0x10);
    QByteArray cutHello = wire::encodeHello({wire::Offer{kCaptureService, {100}}});
    cutHello[1] = char(5);

    QTest::newRow("garbage instead of a frame") << QByteArray("GET / HTTP/1.0\r\n\r\n") << false;
    QTest::newRow("a frame above the size bound") << oversized << false;
    QTest::newRow("a hello that claims more services than it holds")
        << frame(wire::Kind::Hello, cutHello) << false;
    QTest::newRow("a request before the hello") << frame(wire::Kind::Request, {}, kCaptureService, 1) << false;
    QTest::newRow("a reply sent by a client") << frame(wire::Kind::Reply, wire::encodeInt(1)) << false;
    QTest::newRow("a second hello") << hello(kCaptureService, 100) + hello(kCaptureService, 100) << false;
    QTest::newRow("half a header and then the end of the connection")
        << hello(kCaptureService, 100).left(9) << true;
}

void tst_Service::brokenClientFramesCloseOnlyThatSession()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, weHangUp);

    Root root;
    root.setControl(QStringLiteral("capture-answer"), "0");
    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});
    const pid_t pid = root.serverPid(kCaptureServer);

    QLocalSocket rogue;
    rogue.connectToServer(root.socketPath(kCaptureServer));
    QVERIFY(rogue.waitForConnected(5000));
    rogue.write(bytes);
    QVERIFY(rogue.waitForBytesWritten(5000));
    if (weHangUp)
        rogue.disconnectFromServer();
    else
        QTRY_COMPARE(rogue.state(), QLocalSocket::UnconnectedState);
    if (!weHangUp)
        QVERIFY(root.serverLog(kCaptureServer).contains(QStringLiteral("closing session")));

    Requester request(proxy, kCaptureRequest);
    QTRY_VERIFY(request.done);
    QCOMPARE(int(request.answer), 0);
    QVERIFY(alive(pid));
    QCOMPARE(events.events, QStringList{QStringLiteral("ready")});
}

void tst_Service::brokenServerFramesCloseSession_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("expected");

    wire::Accepted ok{kCaptureService, 100};
    wire::Accepted stranger{0x9999, 100};
    wire::Accepted otherVersion{kCaptureService, 7};
    const QByteArray accepted = frame(wire::Kind::HelloAccepted, wire::encodeAccepted({ok}));
    const QStringList closed{QStringLiteral("closed")};
    const QStringList readyThenClosed{QStringLiteral("ready"), QStringLiteral("closed")};

    QTest::newRow("garbage instead of an answer to the hello") << QByteArray(64, '\xee') << closed;
    QTest::newRow("a request sent by the server") << frame(wire::Kind::Request) << closed;
    QTest::newRow("an acceptance of a service never offered")
        << frame(wire::Kind::HelloAccepted, wire::encodeAccepted({stranger})) << closed;
    QTest::newRow("an acceptance at a version never offered")
        << frame(wire::Kind::HelloAccepted, wire::encodeAccepted({otherVersion})) << closed;
    QTest::newRow("an acceptance that leaves the offered service out")
        << frame(wire::Kind::HelloAccepted, wire::encodeAccepted({})) << closed;
    QTest::newRow("a reply to a request never made")
        << accepted + frame(wire::Kind::Reply, wire::encodeInt(1), kCaptureService, 77) << readyThenClosed;
    QTest::newRow("a message for a service not in the session")
        << accepted + frame(wire::Kind::Push, "x", 0x9999) << readyThenClosed;
    QTest::newRow("a frame above the size bound after the hello")
        << accepted + QByteArray::fromHex("4b4e01050000000000000000ffffffff") << readyThenClosed;
}

void tst_Service::brokenServerFramesCloseSession()
{
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, expected);

    Root root;
    QString error;
    QVERIFY2(Nexora::runtime::ensurePrivateDir(root.runDir(), &error), qPrintable(error));
    QLocalServer fake;
    QVERIFY(fake.listen(root.socketPath(kCaptureServer)));
    QByteArray heard;
    bool answered = false;
    QLocalSocket *client = nullptr;
    connect(&fake, &QLocalServer::newConnection, this, [&] {
        client = fake.nextPendingConnection();
        connect(client, &QLocalSocket::readyRead, this, [&] {
            heard += client->readAll();
            if (heard.size() >= wire::kHeaderSize && !answered) {
                answered = true;
                client->write(answer);
            }
        });
    });

    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, expected);
    QCOMPARE(heard.left(wire::kHeaderSize), hello(kCaptureService, 100).left(wire::kHeaderSize));
    QCOMPARE(proxy.sendAndWaitIntReply(kCaptureRequest, QByteArray()), BaseProxy::kNoAnswer);
    QVERIFY(!QFile::exists(root.socketPath(kCaptureServer) + QStringLiteral(".log")));
    QCOMPARE(root.serverPid(kCaptureServer), pid_t(0));
}

void tst_Service::launchTimesOut_data()
{
    QTest::addColumn<Program>("server");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("startsPerAttempt");

    // With a deadline of 30 s, the events arriving within QTRY's few
    // seconds show that the attempt did not wait for it.
    QTest::newRow("a missing server ends the attempt without waiting for the deadline")
        << Program::Missing << 30000 << 0;
    QTest::newRow("a server that is not executable ends the attempt without waiting for the deadline")
        << Program::NotExecutable << 30000 << 0;
    QTest::newRow("a server that starts and dies at once is waited for until the deadline")
        << Program::DiesAtOnce << 300 << 1;
}

void tst_Service::launchTimesOut()
{
    QFETCH(Program, server);
    QFETCH(int, timeoutMs);
    QFETCH(int, startsPerAttempt);

    Root root;
    qputenv("KELNO_STANDIN_CONNECT_TIMEOUT_MS", QByteArray::number(timeoutMs));
    const QString exe = QStringLiteral("/Library/Application Support/Kelno/apps/Probe.app/Contents/MacOS/Probe");
    const QString starts = root.path + QStringLiteral("/probe-starts");
    if (server != Program::Missing) {
        QVERIFY(QDir().mkpath(root.path + QStringLiteral("/Library/Application Support/Kelno/apps/Probe.app/Contents/MacOS")));
        QFile script(root.path + exe);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho started >> \"$KELNO_STANDIN_ROOT/probe-starts\"\nexit 3\n");
        script.close();
        QVERIFY(::chmod(QFile::encodeName(script.fileName()).constData(),
                        server == Program::DiesAtOnce ? 0755 : 0644)
                == 0);
    }

    TestProxy proxy(0x7777, {1});
    LocalConnector connector(exe, QStringLiteral("ProbeServer"), false);
    connector.addProxy(&proxy);
    Recorder events;
    int restarts = 0;
    events.onEvent = [&restarts](const QString &event, LocalConnector *c) {
        if (event == QLatin1String("timeout") && restarts++ == 0)
            c->startLaunchAndConnect();
    };
    connector.registerEventListener(&events);
    QElapsedTimer clock;
    clock.start();
    connector.startLaunchAndConnect();
    connector.startLaunchAndConnect();
    // Never from inside the call: a listener that starts again from its
    // callback would otherwise re-enter it.
    QCOMPARE(events.events, QStringList());
    QTRY_COMPARE(events.events, (QStringList{QStringLiteral("timeout"), QStringLiteral("timeout")}));
    if (startsPerAttempt > 0)
        QVERIFY(clock.elapsed() >= 2 * timeoutMs);
    QCOMPARE(proxy.calls, QStringList());

    const auto startsSoFar = [&starts] {
        QFile f(starts);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    };
    QTRY_COMPARE(startsSoFar(), 2 * startsPerAttempt);
}

void tst_Service::removedRootIsNotMadeAgain()
{
    Root root(QStringLiteral("root"));
    QVERIFY(QDir(root.path).removeRecursively());
    qputenv("KELNO_STANDIN_CONNECT_TIMEOUT_MS", "300");
    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("timeout")});
    QVERIFY(!QFileInfo::exists(root.path));
}

void tst_Service::unsafeRunFolderRefused_data()
{
    QTest::addColumn<QString>("subRoot");
    QTest::addColumn<int>("runMode");

    QTest::newRow("a run folder open to others is not used") << QString() << 0755;
    QTest::newRow("a run folder open to the group is not used") << QString() << 0770;
    QTest::newRow("a socket path too long for a local socket address is not used")
        << QString(120, QLatin1Char('x')) << 0700;
}

void tst_Service::unsafeRunFolderRefused()
{
    QFETCH(QString, subRoot);
    QFETCH(int, runMode);

    Root root(subRoot);
    qputenv("KELNO_STANDIN_CONNECT_TIMEOUT_MS", "300");
    QVERIFY(QDir().mkpath(root.runDir()));
    QCOMPARE(::chmod(QFile::encodeName(root.runDir()).constData(), mode_t(runMode)), 0);

    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("timeout")});
    QCOMPARE(root.serverPid(kCaptureServer), pid_t(0));
    QVERIFY(!QFile::exists(root.socketPath(kCaptureServer) + QStringLiteral(".log")));

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral(CAPTURE_SERVER), QStringList());
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 1);
    QVERIFY(server.readAll().contains("cannot serve"));
}

void tst_Service::serverRefusesClientOfAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    Root root;
    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});

    // The private folder alone keeps other users out; open the way to reach
    // the check the server makes behind it.
    for (const QString &folder : {root.path, root.stateDir(), root.runDir()})
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0711), 0);
    QCOMPARE(::chmod(QFile::encodeName(root.socketPath(kCaptureServer)).constData(), 0777), 0);

    QProcess stranger;
    stranger.start(QStringLiteral(PEER_HELPER),
                   {QStringLiteral("connect"), root.socketPath(kCaptureServer),
                    QString::fromLatin1(hello(kCaptureService, 100).toHex())});
    QVERIFY(stranger.waitForFinished(10000));
    ::chmod(QFile::encodeName(root.runDir()).constData(), 0700);
    QCOMPARE(stranger.exitStatus(), QProcess::NormalExit);
    QCOMPARE(stranger.exitCode(), 0);
    QTRY_VERIFY(root.serverLog(kCaptureServer).contains(QStringLiteral("refusing a client: peer runs as user 65534")));
    QCOMPARE(events.events, QStringList{QStringLiteral("ready")});
}

void tst_Service::connectorRefusesServerOfAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    Root root;
    QString error;
    QVERIFY2(Nexora::runtime::ensurePrivateDir(root.runDir(), &error), qPrintable(error));
    QProcess stranger;
    stranger.start(QStringLiteral(PEER_HELPER), {QStringLiteral("listen"), root.socketPath(kCaptureServer)});
    auto stop = qScopeGuard([&stranger] {
        stranger.kill();
        stranger.waitForFinished(5000);
    });
    QVERIFY(stranger.waitForReadyRead(10000));
    QCOMPARE(stranger.readAll(), QByteArray("listening\n"));

    TestProxy proxy(kCaptureService, {100});
    LocalConnector connector(kCaptureExe, kCaptureServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("helloFailed:0x0201")});
    QCOMPARE(proxy.calls, QStringList{QStringLiteral("helloFailed:0x0201")});
}

void tst_Service::listenersInOrderAndSilentAfterShutdown()
{
    Root root;
    TestProxy proxy(kCaptureService, {100});
    auto connector = std::make_unique<LocalConnector>(kCaptureExe, kCaptureServer, false);
    connector->addProxy(&proxy);
    QStringList order;
    Recorder first(QStringLiteral("first")), second(QStringLiteral("second"));
    first.shared = &order;
    second.shared = &order;
    first.onEvent = [&first](const QString &event, LocalConnector *c) {
        if (event == QLatin1String("ready"))
            c->unregisterEventListener(&first);
    };
    connector->registerEventListener(&first);
    connector->registerEventListener(&second);
    connector->registerEventListener(&first);
    connector->startLaunchAndConnect();
    QTRY_COMPARE(order, (QStringList{QStringLiteral("first:ready"), QStringLiteral("second:ready")}));

    // A second client of the same server shows when the server's end has
    // been seen; the connector shut down must stay silent about it.
    TestProxy witnessProxy(kCaptureService, {100});
    LocalConnector witness(kCaptureExe, kCaptureServer, false);
    witness.addProxy(&witnessProxy);
    Recorder witnessEvents;
    witness.registerEventListener(&witnessEvents);
    witness.startLaunchAndConnect();
    QTRY_COMPARE(witnessEvents.events, QStringList{QStringLiteral("ready")});

    connector->shutdown();
    QCOMPARE(proxy.calls, (QStringList{QStringLiteral("ready:100"), QStringLiteral("closed")}));
    QCOMPARE(::kill(root.serverPid(kCaptureServer), SIGKILL), 0);
    QTRY_COMPARE(witnessEvents.events, (QStringList{QStringLiteral("ready"), QStringLiteral("closed")}));
    QCOMPARE(order, (QStringList{QStringLiteral("first:ready"), QStringLiteral("second:ready")}));
    connector.reset();
    QCOMPARE(proxy.sendAndWaitIntReply(kCaptureRequest, QByteArray()), BaseProxy::kNoAnswer);
}

void tst_Service::pushedMessageReachesProxy()
{
    Root root;
    TestProxy proxy(0x8012, {100});
    TestDiagnoseProxy diagnose;
    LocalConnector connector(kAddinExe, kAddinServer, false);
    connector.addProxy(&proxy);
    connector.addProxy(&diagnose);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});

    Requester request(diagnose, wire::kDiagnosePushBack, "hello back");
    QTRY_VERIFY(request.done);
    QCOMPARE(int(request.answer), 0);
    QTRY_COMPARE(diagnose.pushed, QStringList{QStringLiteral("0x0104:hello back")});
    QCOMPARE(diagnose.pushedOn, QThread::currentThread());
}

void tst_Service::diagnoseAnswersAndSaysFarewell()
{
    Root root;
    TestProxy proxy(0x8012, {100});
    Nexora::BaseDiagnoseProxy diagnose;
    LocalConnector connector(kAddinExe, kAddinServer, false);
    connector.addProxy(&proxy);
    connector.addProxy(&diagnose);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});

    Requester ping(diagnose, wire::kDiagnosePing);
    QTRY_VERIFY(ping.done);
    QCOMPARE(pid_t(ping.answer), root.serverPid(kAddinServer));
    Requester uptime(diagnose, wire::kDiagnoseUptime);
    QTRY_VERIFY(uptime.done);
    QVERIFY(uptime.answer >= 0 && uptime.answer < 60);
    Requester addin(proxy, 0x0001);
    QTRY_VERIFY(addin.done);
    QCOMPARE(int(addin.answer), 0);

    // The way the add-in closes: the diagnose proxy first, then the session.
    diagnose.shutdown();
    QCOMPARE(diagnose.sendAndWaitIntReply(wire::kDiagnosePing, QByteArray()), BaseProxy::kNoAnswer);
    connector.shutdown();

    // A second session, ended without a farewell, is logged as such; the
    // first, which ended before it, was not.
    TestProxy otherProxy(0x8012, {100});
    LocalConnector other(kAddinExe, kAddinServer, false);
    other.addProxy(&otherProxy);
    Recorder otherEvents;
    other.registerEventListener(&otherEvents);
    other.startLaunchAndConnect();
    QTRY_COMPARE(otherEvents.events, QStringList{QStringLiteral("ready")});
    other.shutdown();
    QTRY_VERIFY(root.serverLog(kAddinServer).contains(QStringLiteral("session 2 ended without a farewell")));
    QVERIFY(!root.serverLog(kAddinServer).contains(QStringLiteral("session 1 ended without a farewell")));
}

void tst_Service::serverEnds_data()
{
    QTest::addColumn<bool>("removeRoot");
    QTest::newRow("a server ends when its stand-in root is removed") << true;
    QTest::newRow("a server ends cleanly on SIGTERM") << false;
}

void tst_Service::serverEnds()
{
    QFETCH(bool, removeRoot);

    Root root(QStringLiteral("root"));
    TestProxy proxy(0x8012, {100});
    LocalConnector connector(kAddinExe, kAddinServer, false);
    connector.addProxy(&proxy);
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});
    const pid_t pid = root.serverPid(kAddinServer);
    QVERIFY(alive(pid));

    if (removeRoot)
        QVERIFY(QDir(root.path).removeRecursively());
    else
        QCOMPARE(::kill(pid, SIGTERM), 0);
    QTRY_VERIFY(!alive(pid));
    QTRY_COMPARE(events.events, (QStringList{QStringLiteral("ready"), QStringLiteral("closed")}));
    QVERIFY(!QFile::exists(root.socketPath(kAddinServer)));
    QVERIFY(!QFile::exists(root.socketPath(kAddinServer) + QStringLiteral(".pid")));
}

namespace {
std::atomic<int> brokenPipes{0};

void countBrokenPipe(int)
{
    brokenPipes.fetch_add(1);
}
} // namespace

// A write of the session's that fails with EPIPE raises SIGPIPE on the whole
// process, as Darwin does, whatever thread wrote: the connector's thread
// (this one) blocks the signal, and another thread takes it. The servers
// stop reading after the hello without closing, so the client's next write
// is the one that finds the broken pipe.
void tst_Service::aFailedWriteRaisesBrokenPipeOnTheProcess_data()
{
    QTest::addColumn<bool>("farewell");
    QTest::newRow("a request flushed for a caller waiting on another thread") << false;
    QTest::newRow("the farewell written as the session is shut down") << true;
}

void tst_Service::aFailedWriteRaisesBrokenPipeOnTheProcess()
{
    QFETCH(bool, farewell);
    Root root;
    root.setControl(QStringLiteral("stop-reading"), QByteArray());
    TestProxy capture(kCaptureService, {100});
    TestProxy addin(0x8012, {100});
    Nexora::BaseDiagnoseProxy diagnose;
    LocalConnector connector(farewell ? kAddinExe : kCaptureExe, farewell ? kAddinServer : kCaptureServer, false);
    if (farewell) {
        connector.addProxy(&addin);
        connector.addProxy(&diagnose);
    } else {
        connector.addProxy(&capture);
    }
    Recorder events;
    connector.registerEventListener(&events);
    connector.startLaunchAndConnect();
    QTRY_COMPARE(events.events, QStringList{QStringLiteral("ready")});

    struct sigaction counting = {};
    counting.sa_handler = countBrokenPipe;
    sigemptyset(&counting.sa_mask);
    struct sigaction before = {};
    QCOMPARE(::sigaction(SIGPIPE, &counting, &before), 0);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    QCOMPARE(pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr), 0);
    // Ignoring it first drops what is still pending on this thread: the
    // signal Linux also sends the thread that wrote.
    auto restore = qScopeGuard([&before, &pipeOnly] {
        struct sigaction ignored = {};
        ignored.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignored, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
        ::sigaction(SIGPIPE, &before, nullptr);
    });
    // A thread that takes the signal: any but this one.
    std::atomic<bool> stop{false};
    std::thread bystander([&stop] {
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto joinBystander = qScopeGuard([&stop, &bystander] {
        stop = true;
        bystander.join();
    });
    brokenPipes = 0;

    if (farewell) {
        diagnose.shutdown();
        connector.shutdown();
    } else {
        Requester request(capture, kCaptureRequest);
        QTRY_VERIFY(request.done);
        QCOMPARE(int(request.answer), BaseProxy::kNoAnswer);
        QTRY_COMPARE(events.events, (QStringList{QStringLiteral("ready"), QStringLiteral("closed")}));
    }
    QTRY_COMPARE(brokenPipes.load(), 1);
    QVERIFY(root.serverLog(farewell ? kAddinServer : kCaptureServer)
                .contains(QStringLiteral("no longer reading session 1 (stop-reading)")));
}

QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
