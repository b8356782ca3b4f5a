#include "LocalServer.h"

#include "Portable.h"
#include "Runtime.h"
#include "StandinRoot.h"
#include "Wire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace Nexora {

using wire::Frame;
using wire::Kind;

struct Service
{
    quint16 id = 0;
    QList<quint32> versions;
    LocalServer::Handler handler;
};

class LocalServerPrivate
{
public:
    LocalServer *q = nullptr;
    QString serviceName;
    QLocalServer *listener = nullptr;
    runtime::PidLock pidLock;
    QList<Service> services;
    QHash<quint64, ServerSession *> sessions;
    // Sessions the server stopped reading (the stop-reading control): held
    // open, never read, until the server ends.
    QList<int> stalled;
    quint64 nextSession = 1;
    QElapsedTimer uptime;
    QTimer *watch = nullptr;

    const Service *service(quint16 id) const
    {
        for (const Service &s : services)
            if (s.id == id)
                return &s;
        return nullptr;
    }
    void accept();
    static Frame replyFrame(const LocalServer::Reply &r, int answer);
    static void sendReply(const LocalServer::Reply &reply, int answer);
};

// One client's session. Lives in the server's thread like everything here.
class ServerSession : public QObject
{
public:
    ServerSession(LocalServerPrivate *owner, QLocalSocket *s, quint64 sessionId)
        : server(owner), socket(s), id(sessionId)
    {
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QLocalSocket::disconnected, this, [this] { gone(); });
    }

    void send(const Frame &frame)
    {
        if (closing)
            return;
        socket->write(wire::encode(frame));
        socket->flush();
    }

    void close(const QString &why)
    {
        if (closing)
            return;
        qWarning("%s: closing session %llu: %s", qUtf8Printable(server->serviceName), id, qUtf8Printable(why));
        closing = true;
        socket->abort();
        gone();
    }

    void refuse(qint32 code, const QString &why)
    {
        qInfo("%s: refusing the hello of session %llu (0x%08x): %s", qUtf8Printable(server->serviceName), id,
              unsigned(code), qUtf8Printable(why));
        Frame f;
        f.kind = Kind::HelloRefused;
        f.tag = quint32(code);
        f.payload = why.toUtf8();
        send(f);
        closing = true;
        socket->disconnectFromServer();
    }

    void gone()
    {
        if (server->sessions.remove(id) == 0)
            return;
        if (!leaving && !closing)
            qInfo("%s: session %llu ended without a farewell", qUtf8Printable(server->serviceName), id);
        closing = true;
        deleteLater();
    }

    void onReadyRead();
    void handle(const Frame &frame);
    void hello(const Frame &frame);
    void holdWithoutReading();

    LocalServerPrivate *server;
    QLocalSocket *socket;
    const quint64 id;
    wire::FrameReader reader;
    bool ready = false;
    bool closing = false;
    bool leaving = false;
    QHash<quint16, quint32> accepted;
};

void ServerSession::onReadyRead()
{
    QPointer<ServerSession> guard(this);
    reader.append(socket->readAll());
    Frame frame;
    while (guard && !closing) {
        const wire::FrameReader::Status status = reader.next(&frame);
        if (status == wire::FrameReader::NeedMore)
            return;
        if (status == wire::FrameReader::Broken) {
            close(reader.error());
            return;
        }
        handle(frame);
    }
}

void ServerSession::handle(const Frame &frame)
{
    if (frame.kind == Kind::Hello) {
        if (ready) {
            close(QStringLiteral("a second hello"));
            return;
        }
        hello(frame);
        return;
    }
    if (frame.kind != Kind::Request) {
        close(QStringLiteral("frame of kind %1 from a client").arg(int(frame.kind)));
        return;
    }
    if (!ready) {
        close(QStringLiteral("a request before the hello"));
        return;
    }
    const Service *s = server->service(frame.service);
    if (!s || !accepted.contains(frame.service)) {
        close(QStringLiteral("a request for service 0x%1, not part of this session")
                  .arg(frame.service, 4, 16, QLatin1Char('0')));
        return;
    }
    LocalServer::Request request;
    request.service = frame.service;
    request.message = frame.message;
    request.payload = frame.payload;
    request.session = id;
    LocalServer::Reply reply;
    reply.session = this;
    reply.service = frame.service;
    reply.message = frame.message;
    reply.request = frame.tag;
    s->handler(request, reply);
}

void ServerSession::hello(const Frame &frame)
{
    QList<wire::Offer> offers;
    if (!wire::decodeHello(frame.payload, &offers)) {
        close(QStringLiteral("a malformed hello"));
        return;
    }
    if (offers.isEmpty()) {
        refuse(wire::kReasonNoService, QStringLiteral("no service offered"));
        return;
    }
    QList<wire::Accepted> answer;
    for (const wire::Offer &o : std::as_const(offers)) {
        const Service *s = server->service(o.service);
        if (!s) {
            refuse(wire::kReasonUnknownService,
                   QStringLiteral("service 0x%1 is not served here").arg(o.service, 4, 16, QLatin1Char('0')));
            return;
        }
        quint32 best = 0;
        bool found = false;
        for (quint32 v : o.versions) {
            if (s->versions.contains(v) && (!found || v > best)) {
                best = v;
                found = true;
            }
        }
        if (!found) {
            refuse(wire::kReasonNoCommonVersion,
                   QStringLiteral("no common protocol version for service 0x%1")
                       .arg(o.service, 4, 16, QLatin1Char('0')));
            return;
        }
        answer.append({o.service, best});
    }
    for (const wire::Accepted &a : std::as_const(answer))
        accepted.insert(a.service, a.version);
    ready = true;
    // The reading side is shut before the answer goes out, so the client's
    // first write after it already fails.
    const bool stall = QFileInfo::exists(standin::controlDir() + QStringLiteral("/stop-reading"));
    if (stall && ::shutdown(int(socket->socketDescriptor()), SHUT_RD) != 0) {
        close(QStringLiteral("cannot stop reading it"));
        return;
    }
    Frame f;
    f.kind = Kind::HelloAccepted;
    f.payload = wire::encodeAccepted(answer);
    send(f);
    if (stall)
        holdWithoutReading();
}

// A server that hangs with the session open (the stop-reading control): it
// takes nothing more from the client, yet does not close, so the client's
// reads see nothing amiss while its writes fail with a broken pipe. The
// session's own socket would see the end of its input and close; a
// duplicate of it stays open instead.
void ServerSession::holdWithoutReading()
{
    const int held = ::dup(int(socket->socketDescriptor()));
    if (held < 0 || !portable::setCloseOnExec(held)) {
        if (held >= 0)
            ::close(held);
        close(QStringLiteral("cannot hold it"));
        return;
    }
    server->stalled.append(held);
    qInfo("%s: no longer reading session %llu (stop-reading)", qUtf8Printable(server->serviceName), id);
    closing = true;
    socket->abort();
    if (server->sessions.remove(id) != 0)
        deleteLater();
}

void LocalServer::Reply::send(int answer) const
{
    if (!session || request == 0 || session->closing)
        return;
    Frame f;
    f.kind = Kind::Reply;
    f.service = service;
    f.message = message;
    f.tag = request;
    f.payload = wire::encodeInt(answer);
    session->send(f);
}

LocalServer::LocalServer(const QString &serviceName, QObject *parent)
    : QObject(parent), d(std::make_unique<LocalServerPrivate>())
{
    d->q = this;
    d->serviceName = serviceName;
    d->uptime.start();
    addService(wire::kDiagnoseService, {wire::kDiagnoseVersion}, [this](const Request &r, const Reply &reply) {
        switch (r.message) {
        case wire::kDiagnosePing:
            reply.send(int(::getpid()));
            break;
        case wire::kDiagnoseUptime:
            reply.send(int(d->uptime.elapsed() / 1000));
            break;
        case wire::kDiagnoseLeaving:
            if (ServerSession *s = d->sessions.value(r.session))
                s->leaving = true;
            break;
        case wire::kDiagnosePushBack:
            reply.send(0);
            push(r.session, wire::kDiagnoseService, wire::kDiagnosePushed, r.payload);
            break;
        default:
            reply.send(-1);
            break;
        }
    });
}

LocalServer::~LocalServer()
{
    if (d->listener)
        d->listener->close();
    const QList<ServerSession *> open = d->sessions.values();
    d->sessions.clear();
    qDeleteAll(open);
    for (int fd : std::as_const(d->stalled))
        ::close(fd);
    d->pidLock.release();
}

void LocalServer::addService(quint16 id, const QList<quint32> &versions, const Handler &handler)
{
    for (Service &s : d->services) {
        if (s.id == id) {
            s.versions = versions;
            s.handler = handler;
            return;
        }
    }
    d->services.append({id, versions, handler});
}

void LocalServer::addService(quint16 id, const QList<quint32> &versions, const IntHandler &handler)
{
    addService(id, versions, Handler([handler](const Request &r, const Reply &reply) { reply.send(handler(r)); }));
}

LocalServer::StartResult LocalServer::start()
{
    QString error;
    const QString path = socketPath();
    if (!runtime::checkServiceName(d->serviceName, &error) || !runtime::ensurePrivateDir(runtime::runDir(), &error)
        || !runtime::checkSocketPath(path, &error)) {
        qWarning("%s: cannot serve: %s", qUtf8Printable(d->serviceName), qUtf8Printable(error));
        return StartResult::Failed;
    }
    switch (d->pidLock.acquire(pidFilePath(), &error)) {
    case runtime::PidLock::HeldByOther:
        qInfo("%s: already served by process %d; this one stands back", qUtf8Printable(d->serviceName),
              int(runtime::lockHolder(pidFilePath())));
        return StartResult::AlreadyRunning;
    case runtime::PidLock::Failed:
        qWarning("%s: cannot serve: %s", qUtf8Printable(d->serviceName), qUtf8Printable(error));
        return StartResult::Failed;
    case runtime::PidLock::Acquired:
        break;
    }
    // Holding the pid file, we are the only server of this name: a socket
    // file left there belongs to one that died.
    QLocalServer::removeServer(path);
    d->listener = new QLocalServer(this);
    d->listener->setSocketOptions(QLocalServer::UserAccessOption);
    if (!d->listener->listen(path)) {
        qWarning("%s: cannot listen at %s: %s", qUtf8Printable(d->serviceName), qUtf8Printable(path),
                 qUtf8Printable(d->listener->errorString()));
        d->pidLock.release();
        return StartResult::Failed;
    }
    connect(d->listener, &QLocalServer::newConnection, this, [this] { d->accept(); });
    qInfo("%s: serving at %s, process %d", qUtf8Printable(d->serviceName), qUtf8Printable(path), int(::getpid()));
    return StartResult::Serving;
}

void LocalServerPrivate::accept()
{
    while (listener->hasPendingConnections()) {
        QLocalSocket *socket = listener->nextPendingConnection();
        QString error;
        if (!runtime::peerIsSameUser(int(socket->socketDescriptor()), &error)) {
            qWarning("%s: refusing a client: %s", qUtf8Printable(serviceName), qUtf8Printable(error));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const quint64 id = nextSession++;
        sessions.insert(id, new ServerSession(this, socket, id));
    }
}

void LocalServer::push(quint16 service, quint16 message, const QByteArray &payload)
{
    const QList<quint64> ids = d->sessions.keys();
    for (quint64 id : ids)
        push(id, service, message, payload);
}

void LocalServer::push(quint64 session, quint16 service, quint16 message, const QByteArray &payload)
{
    ServerSession *s = d->sessions.value(session);
    if (!s || !s->ready || !s->accepted.contains(service) || payload.size() > qsizetype(wire::kMaxPayload))
        return;
    Frame f;
    f.kind = Kind::Push;
    f.service = service;
    f.message = message;
    f.payload = payload;
    s->send(f);
}

int LocalServer::sessionCount() const
{
    return int(d->sessions.size());
}

QString LocalServer::socketPath() const
{
    return runtime::socketPath(d->serviceName);
}

QString LocalServer::pidFilePath() const
{
    return runtime::pidFilePath(d->serviceName);
}

int LocalServer::serve(const std::function<void()> &serving)
{
    switch (start()) {
    case StartResult::AlreadyRunning:
        return 0;
    case StartResult::Failed:
        return 1;
    case StartResult::Serving:
        break;
    }
    if (serving)
        serving();
    quitWhenGone();
    quitOnTerminationSignals();
    return QCoreApplication::exec();
}

void LocalServer::quitWhenGone()
{
    if (d->watch)
        return;
    d->watch = new QTimer(this);
    connect(d->watch, &QTimer::timeout, this, [this] {
        const QString root = standin::root();
        QString missing;
        if (!root.isEmpty() && !QFileInfo(root).isDir())
            missing = root;
        else if (!QFileInfo(runtime::runDir()).isDir())
            missing = runtime::runDir();
        else if (!QFileInfo::exists(socketPath()))
            missing = socketPath();
        if (missing.isEmpty())
            return;
        qInfo("%s: %s is gone; quitting", qUtf8Printable(d->serviceName), qUtf8Printable(missing));
        d->watch->stop();
        QCoreApplication::quit();
    });
    d->watch->start(1000);
}

namespace {
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}
} // namespace

void LocalServer::quitOnTerminationSignals()
{
    if (signalPipe[0] >= 0 || !portable::closeOnExecSocketPair(signalPipe))
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &c, 1);
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace Nexora
