// SIGPIPE as the library settles it at open, in a process of its own: Qt
// ignores the signal once per process, at the first write through one of its
// sockets, and the library makes that write happen at open.
#include <QLocalSocket>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "addin/HostState.h"

namespace {
void hostHandler(int) {}
void hostAction(int, siginfo_t *, void *) {}

struct sigaction disposition()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    ::sigaction(SIGPIPE, nullptr, &sa);
    return sa;
}

void setDisposition(void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

// A write through a Qt socket, to a peer that is gone.
void qtWritesToADeadPeer()
{
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    QLocalSocket socket;
    QVERIFY(socket.setSocketDescriptor(pair[0], QLocalSocket::ConnectedState, QIODevice::WriteOnly));
    socket.write("x", 1);
    QVERIFY(!socket.flush());
}
} // namespace

class tst_hoststate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // First: nothing of Qt has written to a socket in this process before.
    void aHandlerOfTheHostsOwnOutlivesQtsFirstWrite();
    void settlesWhatTheHostLeft_data();
    void settlesWhatTheHostLeft();
};

// Qt's one change comes at open, and the host's handler is put back after
// it: a later write through Qt's sockets (a session's, the suite's) leaves
// the handler alone. Blocking SIGPIPE here keeps the handler from running
// for this thread's own write; what the test looks at is the disposition.
void tst_hoststate::aHandlerOfTheHostsOwnOutlivesQtsFirstWrite()
{
    sigset_t pipeOnly, before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    setDisposition(hostHandler);

    HostState::settleBrokenPipe();
    QCOMPARE(reinterpret_cast<void *>(disposition().sa_handler), reinterpret_cast<void *>(hostHandler));
    qtWritesToADeadPeer();
    QCOMPARE(reinterpret_cast<void *>(disposition().sa_handler), reinterpret_cast<void *>(hostHandler));

    setDisposition(SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Qt has made its change by now; each later open settles what the host left.
void tst_hoststate::settlesWhatTheHostLeft_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("settled");
    QTest::newRow("the default, set back by the host since an earlier open: ignored, as Qt would set it")
        << QStringLiteral("default") << QStringLiteral("ignored");
    QTest::newRow("ignored stays ignored") << QStringLiteral("ignored") << QStringLiteral("ignored");
    QTest::newRow("a handler stays") << QStringLiteral("handler") << QStringLiteral("handler");
    QTest::newRow("an action with its signal information stays") << QStringLiteral("action")
                                                                   << QStringLiteral("action");
}

void tst_hoststate::settlesWhatTheHostLeft()
{
    QFETCH(QString, left);
    QFETCH(QString, settled);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (left == QLatin1String("action")) {
        sa.sa_sigaction = hostAction;
        sa.sa_flags = SA_SIGINFO;
    } else {
        sa.sa_handler = left == QLatin1String("default") ? SIG_DFL
            : left == QLatin1String("ignored")           ? SIG_IGN
                                                         : hostHandler;
    }
    QCOMPARE(::sigaction(SIGPIPE, &sa, nullptr), 0);

    HostState::settleBrokenPipe();
    const struct sigaction now = disposition();
    QString seen;
    if (now.sa_flags & SA_SIGINFO)
        seen = now.sa_sigaction == hostAction ? QStringLiteral("action") : QStringLiteral("another action");
    else if (now.sa_handler == SIG_DFL)
        seen = QStringLiteral("default");
    else if (now.sa_handler == SIG_IGN)
        seen = QStringLiteral("ignored");
    else
        seen = now.sa_handler == hostHandler ? QStringLiteral("handler") : QStringLiteral("another handler");
    setDisposition(SIG_IGN);
    QCOMPARE(seen, settled);
}

QTEST_GUILESS_MAIN(tst_hoststate)
#include "tst_hoststate.moc"
