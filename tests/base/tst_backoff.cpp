// The back-off of what is retried, on a clock the test plays.
#include <QTest>

#include <chrono>

#include "base/Backoff.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class tst_backoff : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void waitsGrowToTheCap_data();
    void waitsGrowToTheCap();
    void anAttemptIsHeldBackUntilItsWaitIsOver();
};

// "f" a failure, "s" a success: the wait each leaves.
void tst_backoff::waitsGrowToTheCap_data()
{
    QTest::addColumn<QString>("outcomes");
    QTest::addColumn<QList<int>>("waits");
    // With a 100 ms start, doubling and a 1000 ms cap, the fifth failure's 1600 ms is cut to 1000
    // ms and stays there.
    QTest::newRow("each failure doubles the wait up to the cap")
        << QStringLiteral("fffffff") << QList<int>{100, 200, 400, 800, 1000, 1000, 1000};
    QTest::newRow("a success ends the wait and the next failure starts small")
        << QStringLiteral("fffsf") << QList<int>{100, 200, 400, 0, 100};
    QTest::newRow("successes alone never wait") << QStringLiteral("ss") << QList<int>{0, 0};
}

void tst_backoff::waitsGrowToTheCap()
{
    QFETCH(QString, outcomes);
    QFETCH(QList<int>, waits);
    // The rows' expected waits rest on this policy: 100 ms first, times 2, at most 1000 ms.
    Backoff backoff(Backoff::Policy{100ms, 2, 1000ms});
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        // Each outcome is reported before the delay is read, so waits.at(i) is the delay left
        // after outcome i.
        backoff.informOfRequest(outcomes.at(i) == QLatin1Char('s'));
        QCOMPARE(backoff.currentDelay().count(), qint64(waits.at(i)));
    }
}

void tst_backoff::anAttemptIsHeldBackUntilItsWaitIsOver()
{
    auto now = std::chrono::steady_clock::now();
    // The clock lambda reads now by reference, so moving now moves the backoff's time without
    // sleeping.
    Backoff backoff(Backoff::Policy{100ms, 2, 1000ms}, [&] { return now; });
    QVERIFY(!backoff.shouldRejectRequest());
    backoff.informOfRequest(false);
    QVERIFY(backoff.shouldRejectRequest());
    QCOMPARE(backoff.timeUntilRelease(), milliseconds(100));
    now += 60ms;
    QCOMPARE(backoff.timeUntilRelease(), milliseconds(40));
    now += 40ms;
    QVERIFY(!backoff.shouldRejectRequest());
    QCOMPARE(backoff.timeUntilRelease(), milliseconds(0));
    // The next wait counts from the failure that began it.
    backoff.informOfRequest(false);
    QCOMPARE(backoff.lastFailure(), now);
    // The second failure's wait is 200 ms, so 199 ms later it still rejects.
    now += 199ms;
    QVERIFY(backoff.shouldRejectRequest());
    // A success clears the failure count and releases at once, however much of the wait is left.
    backoff.informOfRequest(true);
    QVERIFY(!backoff.shouldRejectRequest());
    QCOMPARE(backoff.failureCount(), 0);
}

// No application object is made, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(tst_backoff)
#include "tst_backoff.moc"
