// The bridge as the macro code's meta-object calls see it, and its
// teardown when the event thread never ran.
#include <QCoreApplication>
#include <QMetaMethod>
#include <QTest>

#include "addin/MacExcelBridge.h"

class tst_bridge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void metaObjectHasTheTwoSlotsAndNoSignal();
    void castsByName();
    void videoInsertRequestReplacesTheRecordAsOne();
    void captureBeforeTheConnectorExistsAnswersUnknown();
    void destroysABridgeWhoseThreadNeverRan();
};

void tst_bridge::metaObjectHasTheTwoSlotsAndNoSignal()
{
    MacExcelBridge b;
    const QMetaObject *mo = b.metaObject();
    QCOMPARE(mo->className(), "MacExcelBridge");
    QCOMPARE(mo->methodCount() - mo->methodOffset(), 2);
    const QMetaMethod first = mo->method(mo->methodOffset());
    const QMetaMethod second = mo->method(mo->methodOffset() + 1);
    QCOMPARE(first.methodSignature(), QByteArray("imageInsertRequest()"));
    QCOMPARE(first.methodType(), QMetaMethod::Slot);
    QCOMPARE(first.access(), QMetaMethod::Public);
    QCOMPARE(second.methodSignature(), QByteArray("videoInsertRequest(QString,int,int)"));
    QCOMPARE(second.parameterNames(),
             (QList<QByteArray>{"fullVideoPath", "width", "hetght"}));
}

void tst_bridge::castsByName()
{
    MacExcelBridge b;
    QCOMPARE(b.qt_metacast("MacExcelBridge"), static_cast<void *>(&b));
    QCOMPARE(b.qt_metacast("LocalConnectorEventListener"),
             static_cast<void *>(static_cast<Nexora::LocalConnectorEventListener *>(&b)));
}

void tst_bridge::videoInsertRequestReplacesTheRecordAsOne()
{
    MacExcelBridge b;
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
    QCOMPARE(b.execDocCamCapture(), -2);
}

void tst_bridge::destroysABridgeWhoseThreadNeverRan()
{
    auto *b = new MacExcelBridge;
    QVERIFY(QCoreApplication::instance());
    delete b;
    QVERIFY(!QCoreApplication::instance());
    // A fresh one can be built afterwards, as a second open does.
    MacExcelBridge again;
    QVERIFY(QCoreApplication::instance());
}

QTEST_APPLESS_MAIN(tst_bridge)
#include "tst_bridge.moc"
