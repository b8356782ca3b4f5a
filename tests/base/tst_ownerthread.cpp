// Work handed to the thread that owns objects: it runs there, the caller
// waits for it without spinning, and a thread whose loop ended first leaves
// the work to the caller.
#include <QCoreApplication>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>

#include "base/OwnerThread.h"

using namespace std::chrono_literals;

class tst_ownerthread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void runsOnTheThreadAndWaitsForIt_data();
    void runsOnTheThreadAndWaitsForIt();
    void aThreadNotRunningLeavesTheWorkToTheCaller();
    void aLoopThatEndsFirstLeavesTheWorkToTheCaller();
    void waitsForTheEndAskingAgainAtEachPoll();
};

void tst_ownerthread::runsOnTheThreadAndWaitsForIt_data()
{
    QTest::addColumn<bool>("processEvents");
    QTest::newRow("sleeping") << false;
    QTest::newRow("handling the caller's own events meanwhile") << true;
}

void tst_ownerthread::runsOnTheThreadAndWaitsForIt()
{
    QFETCH(bool, processEvents);
    QThread owner;
    owner.start();
    QThread *ranOn = nullptr;
    int value = 0;
    bool callerEventHandled = false;
    // A call queued to the caller's own thread: handled while it waits only
    // when it handles its events.
    QMetaObject::invokeMethod(qApp, [&] { callerEventHandled = true; }, Qt::QueuedConnection);
    owner_thread::Waiting waiting;
    waiting.processEvents = processEvents;
    // A poll far longer than the work takes: it must end the wait by itself.
    waiting.poll = 10s;
    QVERIFY(owner_thread::runOn(
        &owner,
        [&] {
            QThread::msleep(50);
            ranOn = QThread::currentThread();
            value = 42;
        },
        waiting));
    QCOMPARE(ranOn, &owner);
    QCOMPARE(value, 42);
    QCOMPARE(callerEventHandled, processEvents);
    owner.quit();
    owner_thread::waitFinished(&owner, owner_thread::Waiting());
    QVERIFY(owner.isFinished());
}

void tst_ownerthread::aThreadNotRunningLeavesTheWorkToTheCaller()
{
    QThread never;
    bool ran = false;
    QVERIFY(!owner_thread::runOn(&never, [&] { ran = true; }, owner_thread::Waiting()));
    QVERIFY(!ran);
    // Waiting for a thread that never ran ends at once.
    owner_thread::waitFinished(&never, owner_thread::Waiting());
}

namespace {
// A thread whose loop has ended while it still has something to finish.
class LingeringThread : public QThread
{
public:
    QSemaphore loopEnded;
    QSemaphore mayFinish;

protected:
    void run() override
    {
        exec();
        loopEnded.release();
        mayFinish.acquire();
    }
};
} // namespace

// The work is queued after the owning thread's loop ended, and the thread
// finishes without another: the work never runs there, and the caller
// learns so.
void tst_ownerthread::aLoopThatEndsFirstLeavesTheWorkToTheCaller()
{
    LingeringThread owner;
    owner.start();
    owner.quit();
    owner.loopEnded.acquire();
    std::atomic<bool> ran{false};
    owner_thread::Waiting waiting;
    waiting.onPoll = [&] {
        if (owner.mayFinish.available() == 0)
            owner.mayFinish.release();
    };
    QVERIFY(!owner_thread::runOn(&owner, [&] { ran = true; }, waiting));
    QVERIFY(!ran.load());
    QVERIFY(owner.wait());
}

void tst_ownerthread::waitsForTheEndAskingAgainAtEachPoll()
{
    QThread owner;
    owner.start();
    int polls = 0;
    owner_thread::Waiting waiting;
    waiting.poll = 1ms;
    waiting.onPoll = [&] {
        if (++polls == 3)
            owner.quit();
    };
    owner_thread::waitFinished(&owner, waiting);
    QVERIFY(owner.isFinished());
    // Asked at every poll until it quit; the thread may take a few more
    // polls of a millisecond to end after that, on a busy machine.
    QVERIFY2(polls >= 3, qPrintable(QString::number(polls)));
}

QTEST_GUILESS_MAIN(tst_ownerthread)
#include "tst_ownerthread.moc"
