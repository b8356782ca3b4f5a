// The library's dynamic symbol table holds exactly the names the host's
// macro code may use, and the library carries its version.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

class tst_exports : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exportsExactlyTheOutwardNames();
    void carriesItsSoname();
};

static QSet<QString> expectedNames()
{
    // The typed names are those a Mac build of the same declarations has.
    return {
        "excelAddInOpen", "excelAddInClose", "captureDocCam", "changeVideoPathBack",
        "getVersionNumber", "writeLog", "notifyExcelIsActive", "launchApplication",
        "_binPathForServer", "launchProgram",
        "_Z20pastePictureCallbackv", "_Z17NSStringToQStringP8NSString", "_Z14nsChangeCursori",
        "_Z11getRootPath7QString", "_Z15getVideoTmpPath7QString",
        "bridge", "__tivraCaptureName", "__tivraCaptureWidgetName", "__tivraSettingName",
        "__tivraUpdaterName", "__tivraDeviceSettingName", "__tivraExcelAddinName",
        "__tivraClassManagementName", "__tivraRecordName", "__tsbServerName", "__trServerName",
        "__tcServerName", "excelAddinName", "excelDocCamCaptureDialogName",
    };
}

void tst_exports::exportsExactlyTheOutwardNames()
{
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                    QStringLiteral(TIVRA_LIBRARY)});
    QVERIFY(nm.waitForFinished());
    QCOMPARE(nm.exitCode(), 0);
    QSet<QString> exported;
    const QStringList lines = QString::fromUtf8(nm.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() < 3)
            continue;
        // Absolute symbols are the linker's own section markers.
        if (f.at(1) == QLatin1String("A"))
            continue;
        exported.insert(f.at(2).section(QLatin1Char('@'), 0, 0));
    }
    const QSet<QString> expected = expectedNames();
    QCOMPARE(QStringList((exported - expected).values()), QStringList());
    QCOMPARE(QStringList((expected - exported).values()), QStringList());

    // The data are data and the functions functions.
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() < 3)
            continue;
        const QString name = f.at(2).section(QLatin1Char('@'), 0, 0);
        const bool isData = name == QLatin1String("bridge") || name.endsWith(QLatin1String("Name"));
        if (expected.contains(name))
            QVERIFY2(isData ? (f.at(1) == "D" || f.at(1) == "B") : f.at(1) == "T", qPrintable(line));
    }
}

void tst_exports::carriesItsSoname()
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(TIVRA_LIBRARY)});
    QVERIFY(readelf.waitForFinished());
    QVERIFY(QString::fromUtf8(readelf.readAllStandardOutput()).contains(QStringLiteral("[libTivraExcelIntf.so.1]")));
    QVERIFY(QFileInfo(QStringLiteral(TIVRA_LIBRARY)).fileName().endsWith(QStringLiteral(".so.1.0.0")));
}

QTEST_APPLESS_MAIN(tst_exports)
#include "tst_exports.moc"
