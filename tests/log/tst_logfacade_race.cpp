// The host thread and the event thread make the first log call of the
// process at the same moment: the module is registered once, and both
// messages arrive. Its own process, since registration happens once in one.
#include <QTest>

#include <atomic>
#include <thread>

#include "LogSystem.h"
#include "LogSystemControl.h"
#include "RecordingLogger.h"
#include "log/Log.h"

class TestLogFacadeRace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void simultaneousFirstCallsRegisterOnce();
};

void TestLogFacadeRace::simultaneousFirstCallsRegisterOnce()
{
    RecordingLogger recorder;
    LogSystem *sys = LogSystem::getSysLogSystem();
    sys->setLogger(&recorder);
    sys->setLogLevel(LogSystem::LogLevel(7));
    sys->startLog();
    // A slow answer keeps the window of the race wide open.
    standin::logcontrol::setRegistrationDelayMs(200);

    std::atomic<int> waiting{2};
    auto firstCall = [&waiting](const char *who) {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        _Log::log(LogSystem::LogLevel(4), QStringLiteral("first call from %s"), who);
    };
    std::thread host(firstCall, "host");
    std::thread event(firstCall, "event");
    host.join();
    event.join();
    sys->setLogger(nullptr);

    QCOMPARE(standin::logcontrol::registrationCalls(QStringLiteral("tivraSuite/excelIntf")), 1);
    QStringList messages;
    const QList<RecordingLogger::Entry> entries = recorder.takeEntries();
    for (const RecordingLogger::Entry &e : entries)
        messages << e.message;
    messages.sort();
    QCOMPARE(messages, (QStringList{QStringLiteral("first call from event"), QStringLiteral("first call from host")}));
}

QTEST_APPLESS_MAIN(TestLogFacadeRace)
#include "tst_logfacade_race.moc"
