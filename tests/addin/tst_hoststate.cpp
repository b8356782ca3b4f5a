// SIGPIPE as the library settles it at open, in a process of its own: Qt
// ignores the signal once per process, at the first write through one of its
// sockets, and the library makes that write happen at open.
#include <QLocalSocket>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "addin/HostState.h"

namespace {
std::atomic<int> hostHandlerRuns{0};
void hostHandler(int)
{
    hostHandlerRuns.fetch_add(1);
}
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

bool brokenPipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// The host's own write to a reader that is gone.
void hostWritesToADeadPeer()
{
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    ::close(fds[0]);
    QCOMPARE(::write(fds[1], "x", 1), ssize_t(-1));
    ::close(fds[1]);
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

// SIGPIPE's disposition as the host leaves it and as the test finds it:
// the host's own handler or action, or one that is not the host's.
enum class Disposition { Default, Ignored, Handler, Action, AnotherHandler, AnotherAction };
Q_DECLARE_METATYPE(Disposition)

char *toString(Disposition d)
{
    static const char *const names[] = {"default", "ignored", "the host's handler", "the host's action",
                                        "another handler", "another action"};
    return qstrdup(names[int(d)]);
}

namespace {
void leave(Disposition d)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    switch (d) {
    case Disposition::Default:
        sa.sa_handler = SIG_DFL;
        break;
    case Disposition::Ignored:
        sa.sa_handler = SIG_IGN;
        break;
    case Disposition::Handler:
        sa.sa_handler = hostHandler;
        break;
    case Disposition::Action:
        sa.sa_sigaction = hostAction;
        sa.sa_flags = SA_SIGINFO;
        break;
    case Disposition::AnotherHandler:
    case Disposition::AnotherAction:
        QFAIL("a host leaves its own handler or action");
    }
    QCOMPARE(::sigaction(SIGPIPE, &sa, nullptr), 0);
}

Disposition currentDisposition()
{
    const struct sigaction now = disposition();
    if (now.sa_flags & SA_SIGINFO)
        return now.sa_sigaction == hostAction ? Disposition::Action : Disposition::AnotherAction;
    if (now.sa_handler == SIG_DFL)
        return Disposition::Default;
    if (now.sa_handler == SIG_IGN)
        return Disposition::Ignored;
    return now.sa_handler == hostHandler ? Disposition::Handler : Disposition::AnotherHandler;
}
} // namespace

class tst_hoststate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // First: nothing of Qt has written to a socket in this process before.
    void aHandlerOfTheHostsOwnAndItsPendingSignalOutliveQtsFirstWrite();
    void settlesWhatTheHostLeft_data();
    void settlesWhatTheHostLeft();
};

// Qt's one change comes at open, and the host's handler is put back after
// it: a later write through Qt's sockets (a session's, the suite's) leaves
// the handler alone. The host blocks SIGPIPE around a write of its own, as
// hosts do, and opens before it unblocks: the signal its write raised is
// still there for its handler, though Qt's change ignored SIGPIPE for a
// moment, which discards a pending one.
void tst_hoststate::aHandlerOfTheHostsOwnAndItsPendingSignalOutliveQtsFirstWrite()
{
    sigset_t pipeOnly, before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    setDisposition(hostHandler);
    hostWritesToADeadPeer();
    QVERIFY(brokenPipePending());

    HostState::settleBrokenPipe();
    QCOMPARE(reinterpret_cast<void *>(disposition().sa_handler), reinterpret_cast<void *>(hostHandler));
    const bool stillPending = brokenPipePending();
    hostHandlerRuns = 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    QVERIFY(stillPending);
    QCOMPARE(hostHandlerRuns.load(), 1);

    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    qtWritesToADeadPeer();
    QCOMPARE(reinterpret_cast<void *>(disposition().sa_handler), reinterpret_cast<void *>(hostHandler));

    setDisposition(SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Qt has made its change by now; each later open settles what the host left.
void tst_hoststate::settlesWhatTheHostLeft_data()
{
    QTest::addColumn<Disposition>("left");
    QTest::addColumn<Disposition>("settled");
    QTest::newRow("the default, set back by the host since an earlier open: ignored, as Qt would set it")
        << Disposition::Default << Disposition::Ignored;
    QTest::newRow("ignored stays ignored") << Disposition::Ignored << Disposition::Ignored;
    QTest::newRow("a handler stays") << Disposition::Handler << Disposition::Handler;
    QTest::newRow("an action with its signal information stays") << Disposition::Action << Disposition::Action;
}

void tst_hoststate::settlesWhatTheHostLeft()
{
    QFETCH(Disposition, left);
    QFETCH(Disposition, settled);
    leave(left);
    if (QTest::currentTestFailed())
        return;

    HostState::settleBrokenPipe();
    const Disposition seen = currentDisposition();
    setDisposition(SIG_IGN);
    QCOMPARE(seen, settled);
}

QTEST_GUILESS_MAIN(tst_hoststate)
#include "tst_hoststate.moc"
