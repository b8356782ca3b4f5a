// The server end of the suite's local sessions, for the stand-in servers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace Nexora {

class LocalServerPrivate;
class ServerSession;

class LocalServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        quint16 service = 0;
        quint16 message = 0;
        QByteArray payload;
        quint64 session = 0;
    };

    // Answers one request, now or later; a reply whose session has ended,
    // or that nobody waits for, goes nowhere.
    class Reply
    {
    public:
        void send(int answer) const;

    private:
        friend class ServerSession;
        QPointer<ServerSession> session;
        quint16 service = 0;
        quint16 message = 0;
        quint32 request = 0;
    };

    using Handler = std::function<void(const Request &, const Reply &)>;
    using IntHandler = std::function<int(const Request &)>;

    enum class StartResult { Serving, AlreadyRunning, Failed };

    // Every server also carries the diagnose service.
    explicit LocalServer(const QString &serviceName, QObject *parent = nullptr);
    ~LocalServer() override;

    void addService(quint16 id, const QList<quint32> &versions, const Handler &handler);
    void addService(quint16 id, const QList<quint32> &versions, const IntHandler &handler);

    // Takes the pid file, then listens. A live server of the same name
    // makes this one stand back (AlreadyRunning).
    StartResult start();

    // An unsolicited message to every ready session that carries the service.
    void push(quint16 service, quint16 message, const QByteArray &payload);
    void push(quint64 session, quint16 service, quint16 message, const QByteArray &payload);

    int sessionCount() const;
    QString socketPath() const;
    QString pidFilePath() const;

    // Quits the application once the socket, its folder or the stand-in
    // root is gone, checked every second: whoever removed them wants no
    // server left behind.
    void quitWhenGone();

    // SIGTERM and SIGINT quit the application's event loop.
    static void quitOnTerminationSignals();

    // A server program's life once its services are added: starts, runs
    // `serving` (if given) once it serves, then the application's loop
    // until it is gone or told to quit. The program's exit status: 0 when a
    // server of the name already runs, 1 when this one could not start.
    int serve(const std::function<void()> &serving = {});

private:
    friend class ServerSession;
    std::unique_ptr<LocalServerPrivate> d;
};

} // namespace Nexora
