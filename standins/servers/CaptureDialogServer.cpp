// The stand-in capture dialog: answers each capture request as the controls
// in standin::controlDir() say, after putting a picture on the clipboard
// when the answer is "captured".
#include "LocalServer.h"
#include "StandinRoot.h"
#include "TestCard.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

namespace {

constexpr quint16 kCaptureService = 0x8009;
constexpr quint32 kProtocolVersion = 100;
constexpr quint16 kCaptureRequest = 0x1000;
constexpr int kCaptured = 1;
// Not a capture and not a cancel: the picture could not be made.
constexpr int kCaptureFailed = 2;
constexpr int kUnknownMessage = -1;
constexpr int kMaxDelayMs = 24 * 3600 * 1000;

int control(const QString &name, int fallback)
{
    QFile f(standin::controlDir() + QLatin1Char('/') + name);
    if (!f.open(QIODevice::ReadOnly))
        return fallback;
    bool ok = false;
    const int value = f.read(64).trimmed().toInt(&ok);
    if (!ok) {
        qWarning("PptDocCamCaptureDialogServer: control %s is not an integer; using %d", qUtf8Printable(name),
                 fallback);
        return fallback;
    }
    return value;
}

void logRequest(quint16 message, quint64 session)
{
    QDir().mkpath(standin::stateDir());
    QFile f(standin::stateDir() + QStringLiteral("/capture-requests.log"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(QStringLiteral("%1 message 0x%2 session %3\n")
                    .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))
                    .arg(message, 4, 16, QLatin1Char('0'))
                    .arg(session)
                    .toUtf8());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A dialog that takes a while to come up, as a cold start of the real
    // one does: nothing listens until it is up.
    QThread::msleep(ulong(qBound(0, control(QStringLiteral("capture-start-delay-ms"), 0), kMaxDelayMs)));
    Nexora::LocalServer server(QStringLiteral("PptDocCamCaptureDialogServer"));
    server.addService(kCaptureService, {kProtocolVersion},
                      [&server](const Nexora::LocalServer::Request &r, const Nexora::LocalServer::Reply &reply) {
                          logRequest(r.message, r.session);
                          if (r.message != kCaptureRequest) {
                              reply.send(kUnknownMessage);
                              return;
                          }
                          const int answer = control(QStringLiteral("capture-answer"), kCaptured);
                          const int delay = qBound(0, control(QStringLiteral("capture-delay-ms"), 0), kMaxDelayMs);
                          // The dialog stays open for the delay; other sessions go on meanwhile.
                          QTimer::singleShot(delay, &server, [reply, answer] {
                              if (answer == kCaptured
                                  && !standin::writeTestCard(standin::clipboardFile(),
                                                             standin::CardKind::DocumentCamera)) {
                                  qWarning("PptDocCamCaptureDialogServer: cannot write %s",
                                           qUtf8Printable(standin::clipboardFile()));
                                  reply.send(kCaptureFailed);
                                  return;
                              }
                              reply.send(answer);
                          });
                      });
    // A dialog that hangs up on every client the moment it connects, for
    // tests of a client's reconnect loop: the listener's connections are
    // taken from the server and dropped before any hello is read.
    return server.serve([&server] {
        if (!QFile::exists(standin::controlDir() + QStringLiteral("/capture-hang-up")))
            return;
        if (auto *listener = server.findChild<QLocalServer *>()) {
            QObject::disconnect(listener, nullptr, &server, nullptr);
            QObject::connect(listener, &QLocalServer::newConnection, listener, [listener] {
                while (QLocalSocket *s = listener->nextPendingConnection()) {
                    s->abort();
                    delete s;
                }
            });
        }
    });
}
