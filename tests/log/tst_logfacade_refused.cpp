// A log system that refuses the module silences the facade for the rest of
// the process, without a second try. Its own process, since registration
// happens once in one.
#include <QTest>

#include "LogSystem.h"
#include "LogSystemControl.h"
#include "RecordingLogger.h"
#include "intf/TivraExcelIntf.h"
#include "log/Log.h"

class TestLogFacadeRefused : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusedRegistrationSilencesForGood();
};

void TestLogFacadeRefused::refusedRegistrationSilencesForGood()
{
    RecordingLogger recorder;
    LogSystem *sys = LogSystem::getSysLogSystem();
    sys->setLogger(&recorder);
    sys->setLogLevel(LogSystem::LogLevel(7));
    sys->startLog();

    standin::logcontrol::setRefuseRegistrations(true);
    _Log::log(LogSystem::LogLevel(2), QStringLiteral("refused"));
    // Would now be accepted, but is not asked again.
    standin::logcontrol::setRefuseRegistrations(false);
    _Log::log(LogSystem::LogLevel(2), QStringLiteral("still silent %d"), 2);
    TivraExcelIntf intf{QString()};
    intf.writeLog(QStringLiteral("from the macro code"));
    sys->setLogger(nullptr);

    QCOMPARE(standin::logcontrol::registrationCalls(QStringLiteral("tivraSuite/excelIntf")), 1);
    QCOMPARE(recorder.takeLines(), QStringList());
}

QTEST_APPLESS_MAIN(TestLogFacadeRefused)
#include "tst_logfacade_refused.moc"
