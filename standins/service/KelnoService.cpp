#include "KelnoService.h"

#include "Runtime.h"
#include "StandinRoot.h"
#include "Wire.h"

#include <QBasicTimer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimerEvent>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace Nexora {

using wire::Frame;
using wire::Kind;

class ProxyBundle
{
public:
    QList<BaseProxy *> proxies;
};

namespace {

constexpr int kDefaultConnectTimeoutMs = 10000;
constexpr int kRetryIntervalMs = 100;

int connectTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KELNO_STANDIN_CONNECT_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : kDefaultConnectTimeoutMs;
}

// Darwin hands the SIGPIPE of a socket write to a peer that has gone to the
// whole process, to any thread that does not block it; Linux to the thread
// that wrote. The suite's library writes through Qt, which uses a plain
// write() and sets no SO_NOSIGPIPE, so every write of a session's that
// fails with EPIPE raises the signal on the process here as well, whatever
// thread wrote: the hello, a request flushed for a waiting caller, the
// farewell at the end, or what Qt writes later from the event loop. Qt
// reports such a failure while the bytes that failed are still in the
// socket's buffer and errno still tells why.
void raiseBrokenPipeOnWriteFailure(QLocalSocket *socket)
{
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket, [socket](QLocalSocket::LocalSocketError e) {
        if (e == QLocalSocket::PeerClosedError && errno == EPIPE && socket->bytesToWrite() > 0)
            ::kill(::getpid(), SIGPIPE);
    });
}

struct Pending
{
    quint16 service = 0;
    bool done = false;
    int answer = BaseProxy::kNoAnswer;
    QEventLoop *loop = nullptr;
};

} // namespace

// What threads waiting for an answer share with the connector's thread.
// The connector's thread alone touches the socket; other threads leave
// their frames in the outbox and sleep on the condition. Standard mutexes
// rather than Qt's: the thread sanitizer sees through their waits.
struct Channel
{
    std::mutex mutex;
    std::condition_variable answered;
    bool ready = false;
    QHash<quint16, quint32> accepted;
    quint32 nextRequest = 1;
    QHash<quint32, Pending *> pending;
    QByteArray outbox;
    bool flushPosted = false;
    // Lives in the connector's thread; null once the connector is gone.
    QObject *io = nullptr;
    QThread *thread = nullptr;

    // With the mutex held. The flush is asked for by name: a functor would
    // be built here and run there, handed over by Qt's event queue, whose
    // locking the thread sanitizer cannot see, so every request would look
    // like a race on the functor.
    void queue(const QByteArray &frame)
    {
        outbox.append(frame);
        if (!flushPosted && io) {
            flushPosted = true;
            QMetaObject::invokeMethod(io, "flush", Qt::QueuedConnection);
        }
    }

    // With the mutex held.
    void complete(Pending *p, int answer)
    {
        p->answer = answer;
        p->done = true;
        if (p->loop)
            p->loop->quit();
    }
};

class BaseProxyPrivate
{
public:
    explicit BaseProxyPrivate(quint16 id) : serviceId(id) {}

    const quint16 serviceId;
    std::mutex mutex;
    std::shared_ptr<Channel> channel;
    LocalConnectorPrivate *owner = nullptr;
    std::atomic<bool> shut{false};
};

// The connector's receiver in its own thread: sockets signal to it, and
// other threads ask it by name to flush what they queued.
class ConnectorIo : public QObject
{
    Q_OBJECT
public:
    ConnectorIo(LocalConnectorPrivate *connector, QObject *parent) : QObject(parent), d(connector) {}

public Q_SLOTS:
    void flush();

private:
    LocalConnectorPrivate *d;
};

class LocalConnectorPrivate
{
public:
    enum class State { Idle, Connecting, Hello, Ready };
    enum class Event { Timeout, Ready, HelloFailed, Closed };

    LocalConnectorPrivate(LocalConnector *connector, QString path, QString name, bool f)
        : q(connector), executablePath(std::move(path)), serviceName(std::move(name)), flag(f),
          channel(std::make_shared<Channel>())
    {
        io = new ConnectorIo(this, q);
        channel->io = io;
        channel->thread = q->thread();
    }

    void start();
    void tick();
    void tryConnect();
    void maybeLaunch();
    void onReadyRead();
    void scheduleProcessing();
    void processInbox();
    void handleFrame(const Frame &frame);
    bool completeReply(const Frame &frame);
    void handleHelloAnswer(const Frame &frame);
    void protocolError(const QString &why);
    void refuse(qint32 code);
    void endSession(bool raiseClosed, bool orderly);
    void flush();
    void raise(Event event, qint32 code = 0);
    void logOnce(const QString &what);

    // Calls each listener registered now that is still registered when its
    // turn comes; stops when the connector is shut down or deleted meanwhile.
    template<typename Call>
    void notify(Call call)
    {
        const QList<LocalConnectorEventListener *> snapshot = listeners;
        QPointer<LocalConnector> guard(q);
        for (LocalConnectorEventListener *l : snapshot) {
            if (!guard)
                return;
            if (shutDown)
                return;
            if (listeners.contains(l))
                call(l);
        }
    }
    BaseProxy *proxyFor(quint16 service) const;
    static void sayFarewell(BaseProxy *diagnose);

    LocalConnector *q;
    const QString executablePath;
    const QString serviceName;
    // The suite's callers pass false; nothing here depends on it.
    const bool flag;
    QList<BaseProxy *> proxies;
    QList<LocalConnectorEventListener *> listeners;
    std::shared_ptr<Channel> channel;
    QObject *io = nullptr;

    State state = State::Idle;
    bool shutDown = false;
    bool destroying = false;
    bool launched = false;
    // The server could not be started at all: nothing will listen, so the
    // attempt ends at the next tick rather than at the deadline.
    bool launchFailed = false;
    bool problemLogged = false;
    QBasicTimer retry;
    QDeadlineTimer deadline;
    int timeoutMs = kDefaultConnectTimeoutMs;

    QLocalSocket *socket = nullptr;
    wire::FrameReader reader;
    QList<Frame> inbox;
    QString brokenReason;
    bool peerGone = false;
    bool processPosted = false;
    ProxyBundle bundle;
};

void LocalConnectorPrivate::logOnce(const QString &what)
{
    if (problemLogged)
        return;
    problemLogged = true;
    qWarning("Nexora::LocalConnector %s: %s", qUtf8Printable(serviceName), qUtf8Printable(what));
}

void LocalConnectorPrivate::start()
{
    if (state != State::Idle)
        return;
    shutDown = false;
    launched = false;
    launchFailed = false;
    problemLogged = false;
    timeoutMs = connectTimeoutMs();
    deadline = QDeadlineTimer(timeoutMs);
    {
        std::unique_lock<std::mutex> lock(channel->mutex);
        channel->thread = q->thread();
    }
    state = State::Connecting;
    retry.start(kRetryIntervalMs, q);
    tryConnect();
}

// The time-out is raised only from here, never from inside
// startLaunchAndConnect(): listeners start the next attempt from their
// callback.
void LocalConnectorPrivate::tick()
{
    if (state == State::Connecting)
        tryConnect();
    if (state == State::Connecting && launchFailed) {
        qWarning("Nexora::LocalConnector %s: no session, the server could not be started",
                 qUtf8Printable(serviceName));
        endSession(false, false);
        raise(Event::Timeout);
        return;
    }
    if ((state == State::Connecting || state == State::Hello) && deadline.hasExpired()) {
        qWarning("Nexora::LocalConnector %s: no session within %d ms", qUtf8Printable(serviceName), timeoutMs);
        endSession(false, false);
        raise(Event::Timeout);
    }
}

void LocalConnectorPrivate::tryConnect()
{
    QString error;
    const QString path = runtime::socketPath(serviceName);
    if (!runtime::checkServiceName(serviceName, &error) || !runtime::ensurePrivateDir(runtime::runDir(), &error)
        || !runtime::checkSocketPath(path, &error)) {
        logOnce(error);
        return;
    }
    int err = 0;
    const int fd = runtime::connectSocket(path, &err);
    if (fd < 0) {
        if (err == ENOENT || err == ECONNREFUSED)
            maybeLaunch();
        else if (err != EAGAIN)
            logOnce(QStringLiteral("cannot connect to %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))));
        return;
    }
    if (!runtime::peerIsSameUser(fd, &error)) {
        ::close(fd);
        qWarning("Nexora::LocalConnector %s: refusing the server: %s", qUtf8Printable(serviceName),
                 qUtf8Printable(error));
        refuse(wire::kReasonForeignPeer);
        return;
    }

    socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete socket;
        socket = nullptr;
        return;
    }
    raiseBrokenPipeOnWriteFailure(socket);
    QObject::connect(socket, &QLocalSocket::readyRead, io, [this] { onReadyRead(); });
    QObject::connect(socket, &QLocalSocket::disconnected, io, [this] {
        peerGone = true;
        scheduleProcessing();
    });
    reader = wire::FrameReader();
    inbox.clear();
    brokenReason.clear();
    peerGone = false;
    state = State::Hello;

    QList<wire::Offer> offers;
    bundle.proxies.clear();
    const QList<BaseProxy *> current = proxies;
    for (BaseProxy *p : current) {
        if (p->d->shut)
            continue;
        wire::Offer offer;
        offer.service = p->serviceId();
        const QList<unsigned int> versions = p->getSupportedProtocolVersionList();
        for (unsigned int v : versions)
            offer.versions.append(v);
        offers.append(offer);
        bundle.proxies.append(p);
    }
    Frame hello;
    hello.kind = Kind::Hello;
    hello.payload = wire::encodeHello(offers);
    socket->write(wire::encode(hello));
    socket->flush();
}

void LocalConnectorPrivate::maybeLaunch()
{
    if (launched)
        return;
    // A server that holds its pid file is alive and about to listen.
    if (runtime::lockHolder(runtime::pidFilePath(serviceName)) != 0)
        return;
    launched = true;
    const QString program = standin::mapPath(executablePath);
    QProcess process;
    process.setProgram(program);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(runtime::serverLogPath(serviceName), QIODevice::Append);
    process.setStandardErrorFile(runtime::serverLogPath(serviceName), QIODevice::Append);
    if (!process.startDetached()) {
        launchFailed = true;
        logOnce(QStringLiteral("cannot start %1").arg(program));
    }
}

void LocalConnectorPrivate::onReadyRead()
{
    reader.append(socket->readAll());
    Frame frame;
    for (;;) {
        const wire::FrameReader::Status status = reader.next(&frame);
        if (status == wire::FrameReader::NeedMore)
            break;
        if (status == wire::FrameReader::Broken) {
            brokenReason = reader.error();
            break;
        }
        // A reply runs no user code, so it may wake its waiter at once,
        // unless earlier frames still wait their turn.
        if (inbox.isEmpty() && state == State::Ready && frame.kind == Kind::Reply && completeReply(frame))
            continue;
        inbox.append(frame);
    }
    if (!inbox.isEmpty() || !brokenReason.isEmpty() || peerGone)
        scheduleProcessing();
}

bool LocalConnectorPrivate::completeReply(const Frame &frame)
{
    qint32 answer = 0;
    if (!wire::decodeInt(frame.payload, &answer))
        return false;
    std::unique_lock<std::mutex> lock(channel->mutex);
    Pending *p = channel->pending.value(frame.tag);
    if (!p || p->service != frame.service)
        return false;
    channel->pending.remove(frame.tag);
    channel->complete(p, answer);
    channel->answered.notify_all();
    return true;
}

// Frames are handled from the event loop, not inside the socket's signal:
// a proxy or listener may wait for an answer from its callback, and the
// socket does not signal again while its own signal is being handled.
void LocalConnectorPrivate::scheduleProcessing()
{
    if (processPosted)
        return;
    processPosted = true;
    QMetaObject::invokeMethod(io, [this] { processInbox(); }, Qt::QueuedConnection);
}

void LocalConnectorPrivate::processInbox()
{
    processPosted = false;
    QPointer<LocalConnector> guard(q);
    QLocalSocket *current = socket;
    while (current && socket == current && !inbox.isEmpty()) {
        const Frame frame = inbox.takeFirst();
        handleFrame(frame);
        if (!guard)
            return;
    }
    if (!current || socket != current)
        return;
    if (!brokenReason.isEmpty())
        protocolError(brokenReason);
    else if (peerGone)
        endSession(true, false);
}

BaseProxy *LocalConnectorPrivate::proxyFor(quint16 service) const
{
    for (BaseProxy *p : bundle.proxies)
        if (p->serviceId() == service)
            return p;
    return nullptr;
}

void LocalConnectorPrivate::handleFrame(const Frame &frame)
{
    if (state == State::Hello) {
        handleHelloAnswer(frame);
        return;
    }
    if (frame.kind == Kind::Reply) {
        if (!completeReply(frame))
            protocolError(QStringLiteral("reply to no request of this session (id %1), or without an integer")
                              .arg(frame.tag));
        return;
    }
    if (frame.kind == Kind::Push) {
        BaseProxy *p = proxyFor(frame.service);
        if (!p) {
            protocolError(QStringLiteral("message for service 0x%1, not part of this session")
                              .arg(frame.service, 4, 16, QLatin1Char('0')));
            return;
        }
        p->dispatchServiceMessage(frame.message, frame.payload);
        return;
    }
    protocolError(QStringLiteral("frame of kind %1 out of order").arg(int(frame.kind)));
}

void LocalConnectorPrivate::handleHelloAnswer(const Frame &frame)
{
    if (frame.kind == Kind::HelloRefused) {
        const qint32 code = qint32(frame.tag);
        qWarning("Nexora::LocalConnector %s: hello refused, reason 0x%08x: %s", qUtf8Printable(serviceName),
                 unsigned(code), qUtf8Printable(QString::fromUtf8(frame.payload.left(200))));
        refuse(code);
        return;
    }
    QList<wire::Accepted> accepted;
    if (frame.kind != Kind::HelloAccepted || !wire::decodeAccepted(frame.payload, &accepted)) {
        protocolError(QStringLiteral("no valid answer to the hello"));
        return;
    }
    // Every service offered must be accepted once, at a version offered.
    QHash<quint16, quint32> versions;
    for (const wire::Accepted &a : std::as_const(accepted)) {
        BaseProxy *p = proxyFor(a.service);
        if (!p || versions.contains(a.service) || !p->getSupportedProtocolVersionList().contains(a.version)) {
            protocolError(QStringLiteral("the server accepted what was not offered"));
            return;
        }
        versions.insert(a.service, a.version);
    }
    if (versions.size() != bundle.proxies.size()) {
        protocolError(QStringLiteral("the server left an offered service out"));
        return;
    }
    {
        std::unique_lock<std::mutex> lock(channel->mutex);
        channel->ready = true;
        channel->accepted = versions;
    }
    state = State::Ready;
    retry.stop();
    QPointer<LocalConnector> guard(q);
    const QList<BaseProxy *> ready = bundle.proxies;
    for (BaseProxy *p : ready) {
        if (!guard || state != State::Ready || !bundle.proxies.contains(p))
            return;
        p->sessionStarted(&bundle);
        if (!guard || state != State::Ready || !bundle.proxies.contains(p))
            return;
        p->helloedAndReady(versions.value(p->serviceId()));
    }
    if (guard && state == State::Ready)
        raise(Event::Ready);
}

void LocalConnectorPrivate::protocolError(const QString &why)
{
    qWarning("Nexora::LocalConnector %s: closing the session: %s", qUtf8Printable(serviceName),
             qUtf8Printable(why));
    endSession(true, false);
}

void LocalConnectorPrivate::refuse(qint32 code)
{
    // Refused before the hello went out, the proxies that would have been
    // offered hear of it.
    QList<BaseProxy *> offered = bundle.proxies;
    if (state != State::Hello) {
        offered.clear();
        for (BaseProxy *p : std::as_const(proxies))
            if (!p->d->shut)
                offered.append(p);
    }
    endSession(false, false);
    QPointer<LocalConnector> guard(q);
    for (BaseProxy *p : offered) {
        if (!guard)
            return;
        if (proxies.contains(p))
            p->helloFailed(code);
    }
    if (guard)
        raise(Event::HelloFailed, code);
}

void LocalConnectorPrivate::endSession(bool raiseClosed, bool orderly)
{
    const State was = state;
    QByteArray unsent;
    {
        std::unique_lock<std::mutex> lock(channel->mutex);
        channel->ready = false;
        channel->accepted.clear();
        unsent = channel->outbox;
        channel->outbox.clear();
        const QList<Pending *> waiting = channel->pending.values();
        channel->pending.clear();
        for (Pending *p : waiting)
            channel->complete(p, BaseProxy::kNoAnswer);
        channel->answered.notify_all();
    }
    if (socket) {
        QLocalSocket *s = socket;
        socket = nullptr;
        s->disconnect(io);
        // What the proxies said last (a diagnose proxy's farewell) still
        // goes out on an orderly end.
        if (orderly && !unsent.isEmpty()) {
            s->write(unsent);
            s->flush();
        }
        s->abort();
        // Never inside one of the socket's own signals (they only queue
        // work), so it can go now rather than with an event loop that may
        // already have ended.
        delete s;
    }
    inbox.clear();
    brokenReason.clear();
    peerGone = false;
    retry.stop();
    state = State::Idle;

    const QList<BaseProxy *> inSession = bundle.proxies;
    bundle.proxies.clear();
    QPointer<LocalConnector> guard(q);
    if (was == State::Ready && !destroying) {
        for (BaseProxy *p : inSession) {
            if (!guard)
                return;
            if (!proxies.contains(p))
                continue;
            p->sessionShutdown(&bundle);
            if (guard && proxies.contains(p))
                p->closed();
        }
    }
    if (guard && raiseClosed && (was == State::Hello || was == State::Ready))
        raise(Event::Closed);
}

void ConnectorIo::flush()
{
    d->flush();
}

void LocalConnectorPrivate::flush()
{
    QByteArray bytes;
    {
        std::unique_lock<std::mutex> lock(channel->mutex);
        bytes.swap(channel->outbox);
        channel->flushPosted = false;
    }
    if (socket && !bytes.isEmpty()) {
        socket->write(bytes);
        socket->flush();
    }
}

void LocalConnectorPrivate::raise(Event event, qint32 code)
{
    if (shutDown)
        return;
    switch (event) {
    case Event::Timeout:
        q->launchAndConnectTimeout();
        break;
    case Event::Ready:
        q->sessionHelloedAndReady();
        break;
    case Event::HelloFailed:
        q->sessionHelloFailed(code);
        break;
    case Event::Closed:
        q->sessionClosed();
        break;
    }
}

// A diagnose proxy that is shut down answers nothing more and tells the
// server the client is leaving on purpose, so that the end of the session
// that follows is not taken for a crash.
void LocalConnectorPrivate::sayFarewell(BaseProxy *diagnose)
{
    BaseProxyPrivate *pd = diagnose->d;
    if (pd->shut.exchange(true))
        return;
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> lock(pd->mutex);
        channel = pd->channel;
    }
    if (!channel)
        return;
    std::unique_lock<std::mutex> lock(channel->mutex);
    if (!channel->ready || !channel->accepted.contains(pd->serviceId))
        return;
    Frame leaving;
    leaving.kind = Kind::Request;
    leaving.service = pd->serviceId;
    leaving.message = wire::kDiagnoseLeaving;
    channel->queue(wire::encode(leaving));
}

LocalConnectorEventListener::~LocalConnectorEventListener() = default;

BaseProxy::BaseProxy(quint16 serviceId) : d(new BaseProxyPrivate(serviceId)) {}

BaseProxy::~BaseProxy()
{
    if (d->owner) {
        d->owner->proxies.removeAll(this);
        d->owner->bundle.proxies.removeAll(this);
    }
    delete d;
}

quint16 BaseProxy::serviceId() const
{
    return d->serviceId;
}

int BaseProxy::sendAndWaitIntReply(quint16 messageId, QByteArray payload)
{
    if (d->shut)
        return kNoAnswer;
    if (payload.size() > qsizetype(wire::kMaxPayload)) {
        qWarning("Nexora::BaseProxy: a payload of %lld bytes is above the bound", qlonglong(payload.size()));
        return kNoAnswer;
    }
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        channel = d->channel;
    }
    if (!channel)
        return kNoAnswer;

    Pending pending;
    pending.service = d->serviceId;
    std::unique_lock<std::mutex> lock(channel->mutex);
    if (!channel->ready || !channel->io || !channel->accepted.contains(d->serviceId))
        return kNoAnswer;
    const quint32 id = channel->nextRequest++;
    if (channel->nextRequest == 0)
        channel->nextRequest = 1;
    Frame request;
    request.kind = Kind::Request;
    request.service = d->serviceId;
    request.message = messageId;
    request.tag = id;
    request.payload = payload;
    channel->pending.insert(id, &pending);
    channel->queue(wire::encode(request));

    if (QThread::currentThread() != channel->thread) {
        channel->answered.wait(lock, [&pending] { return pending.done; });
        return pending.answer;
    }
    // On the connector's own thread the answer can only come through its
    // event loop, so run that loop here until it does.
    QEventLoop loop;
    pending.loop = &loop;
    lock.unlock();
    while (!pending.done)
        loop.exec();
    return pending.answer;
}

QList<unsigned int> BaseProxy::getSupportedProtocolVersionList()
{
    return {};
}

void BaseProxy::sessionStarted(ProxyBundle *) {}
void BaseProxy::helloedAndReady(unsigned int) {}
void BaseProxy::helloFailed(int) {}
void BaseProxy::closed() {}
void BaseProxy::sessionShutdown(ProxyBundle *) {}
void BaseProxy::dispatchServiceMessage(quint16, QByteArray) {}

BaseDiagnoseProxy::BaseDiagnoseProxy() : BaseProxy(wire::kDiagnoseService) {}

BaseDiagnoseProxy::~BaseDiagnoseProxy() = default;

QList<unsigned int> BaseDiagnoseProxy::getSupportedProtocolVersionList()
{
    return {wire::kDiagnoseVersion};
}

void BaseDiagnoseProxy::shutdown()
{
    LocalConnectorPrivate::sayFarewell(this);
}

LocalConnector::LocalConnector(QString serverExecutablePath, QString serverServiceName, bool flag)
    : d(new LocalConnectorPrivate(this, std::move(serverExecutablePath), std::move(serverServiceName), flag))
{
}

LocalConnector::~LocalConnector()
{
    d->shutDown = true;
    d->destroying = true;
    d->endSession(false, true);
    {
        std::lock_guard<std::mutex> lock(d->channel->mutex);
        d->channel->io = nullptr;
    }
    delete d->io;
    for (BaseProxy *p : std::as_const(d->proxies)) {
        std::lock_guard<std::mutex> lock(p->d->mutex);
        p->d->channel.reset();
        p->d->owner = nullptr;
    }
    delete d;
}

QString LocalConnector::serverName() const
{
    return d->serviceName;
}

void LocalConnector::addProxy(BaseProxy *proxy)
{
    if (!proxy || d->proxies.contains(proxy))
        return;
    if (proxy->d->owner && proxy->d->owner != d) {
        qWarning("Nexora::LocalConnector %s: the proxy already belongs to another connector",
                 qUtf8Printable(d->serviceName));
        return;
    }
    d->proxies.append(proxy);
    std::lock_guard<std::mutex> lock(proxy->d->mutex);
    proxy->d->owner = d;
    proxy->d->channel = d->channel;
}

void LocalConnector::registerEventListener(LocalConnectorEventListener *listener)
{
    if (listener && !d->listeners.contains(listener))
        d->listeners.append(listener);
}

void LocalConnector::unregisterEventListener(LocalConnectorEventListener *listener)
{
    d->listeners.removeAll(listener);
}

void LocalConnector::startLaunchAndConnect()
{
    d->start();
}

void LocalConnector::shutdown()
{
    d->shutDown = true;
    d->endSession(false, true);
}

void LocalConnector::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == d->retry.timerId())
        d->tick();
    else
        QObject::timerEvent(event);
}

void LocalConnector::launchAndConnectTimeout()
{
    d->notify([this](LocalConnectorEventListener *l) { l->launchAndConnectTimeout(this); });
}

void LocalConnector::sessionHelloedAndReady()
{
    d->notify([this](LocalConnectorEventListener *l) { l->sessionHelloedAndReady(this); });
}

void LocalConnector::sessionHelloFailed(int reasonCode)
{
    d->notify([this, reasonCode](LocalConnectorEventListener *l) { l->sessionHelloFailed(this, reasonCode); });
}

void LocalConnector::sessionClosed()
{
    d->notify([this](LocalConnectorEventListener *l) { l->sessionClosed(this); });
}

} // namespace Nexora

#include "KelnoService.moc"
