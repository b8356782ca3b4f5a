// The bridge as the macro code's meta-object calls see it, and its
// teardown when the event thread never ran.
#include <QCoreApplication>
#include <QMetaObject>
#include <QTest>

#include "addin/MacExcelBridge.h"

// Each slot builds its own bridge, and QTEST_APPLESS_MAIN makes no application object, so the
// QCoreApplication::instance checks see only the one a bridge makes and deletes.
class tst_bridge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void macroCodeCallsTheSlotsByName();
    void castsByName();
    void videoInsertRequestReplacesTheRecordAsOne();
    void captureBeforeTheConnectorExistsAnswersUnknown();
    void destroysABridgeWhoseThreadNeverRan();
    void restartsBackOff_data();
    void restartsBackOff();
};

// The macro code reaches the bridge through its meta-object, each slot by
// its name with the arguments it passes.
void tst_bridge::macroCodeCallsTheSlotsByName()
{
    MacExcelBridge b;
    QCOMPARE(b.metaObject()->className(), "MacExcelBridge");
    QVERIFY(QMetaObject::invokeMethod(&b, "imageInsertRequest"));
    QVERIFY(QMetaObject::invokeMethod(&b, "videoInsertRequest", Q_ARG(QString, QStringLiteral("/v/c.mov")),
                                      Q_ARG(int, 320), Q_ARG(int, 240)));
    QCOMPARE(b.videoRecord().fullVideoPath, QStringLiteral("/v/c.mov"));
}

void tst_bridge::castsByName()
{
    MacExcelBridge b;
    // For its own class name qt_metacast answers the object's address; for the listener base it
    // must answer the base subobject's address, which the static_cast works out.
    QCOMPARE(b.qt_metacast("MacExcelBridge"), static_cast<void *>(&b));
    QCOMPARE(b.qt_metacast("LocalConnectorEventListener"),
             static_cast<void *>(static_cast<Nexora::LocalConnectorEventListener *>(&b)));
}

void tst_bridge::videoInsertRequestReplacesTheRecordAsOne()
{
    MacExcelBridge b;
    // A fresh record's full path is empty but not null, while its changed path is null; QCOMPARE
    // against "" cannot tell empty from null, hence the isNull checks.
    QCOMPARE(b.videoRecord().fullVideoPath, QStringLiteral(""));
    QVERIFY(!b.videoRecord().fullVideoPath.isNull());
    QVERIFY(b.videoRecord().changedVideoPath.isNull());

    QVERIFY(QMetaObject::invokeMethod(&b, "videoInsertRequest", Q_ARG(QString, QStringLiteral("/v/a.mov")),
                                      Q_ARG(int, 640), Q_ARG(int, 480)));
    MacExcelBridge::VideoRecord v = b.videoRecord();
    QCOMPARE(v.fullVideoPath, QStringLiteral("/v/a.mov"));
    QVERIFY(v.changedVideoPath.isNull());
    QCOMPARE(v.width, 640);
    QCOMPARE(v.height, 480);

    // A space and a percent sign must pass through unaltered, and every field comes from the
    // second call, none left from the first.
    QVERIFY(QMetaObject::invokeMethod(&b, "videoInsertRequest", Q_ARG(QString, QStringLiteral("/v/b 100%.mov")),
                                      Q_ARG(int, 1920), Q_ARG(int, 1080)));
    v = b.videoRecord();
    QCOMPARE(v.fullVideoPath, QStringLiteral("/v/b 100%.mov"));
    QCOMPARE(v.width, 1920);
    QCOMPARE(v.height, 1080);
}

void tst_bridge::captureBeforeTheConnectorExistsAnswersUnknown()
{
    MacExcelBridge b;
    // open() is never called here, so no connector exists and the capture answers -2 at once.
    QCOMPARE(b.execDocCamCapture(), -2);
}

void tst_bridge::destroysABridgeWhoseThreadNeverRan()
{
    // Built on the heap so that its deletion can be checked while the test goes on.
    auto *b = new MacExcelBridge;
    QVERIFY(QCoreApplication::instance());
    delete b;
    QVERIFY(!QCoreApplication::instance());
    // A fresh one can be built afterwards, as a second open does.
    MacExcelBridge again;
    QVERIFY(QCoreApplication::instance());
}

void tst_bridge::restartsBackOff_data()
{
    QTest::addColumn<int>("previous");
    QTest::addColumn<int>("stood");
    QTest::addColumn<int>("next");
    // With the system's values: 25 ms at first, doubling, 2 s at most.
    QTest::newRow("the first restart") << 0 << 0 << 25;
    QTest::newRow("a second failure in a row doubles") << 25 << 0 << 50;
    // 1600 doubled is 3200, clipped to the 2000 ms cap.
    QTest::newRow("doubling stops at the cap") << 1600 << 0 << 2000;
    QTest::newRow("at the cap it stays") << 2000 << 0 << 2000;
    // The rows put the reset between 1999 ms and 2000 ms of standing: at 2000 the delay drops to
    // 25, at 1999 the 2000 stays (doubled, then capped).
    QTest::newRow("a session that stood a while starts small again") << 2000 << 2000 << 25;
    QTest::newRow("long after its last failure, too") << 400 << 60000 << 25;
    QTest::newRow("a session dropped right after its hello counts as a failure") << 2000 << 1999 << 2000;
    QTest::newRow("so does one that stood a little") << 400 << 500 << 800;
}

void tst_bridge::restartsBackOff()
{
    QFETCH(int, previous);
    QFETCH(int, stood);
    QFETCH(int, next);
    using std::chrono::milliseconds;
    // A default BridgeTiming supplies the system's values; count() turns the result into plain
    // milliseconds for the compare.
    QCOMPARE(MacExcelBridge::nextRestartDelay(milliseconds(previous), milliseconds(stood), BridgeTiming()).count(),
             next);
}

QTEST_APPLESS_MAIN(tst_bridge)
#include "tst_bridge.moc"
