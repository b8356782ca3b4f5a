// A home folder of the test's own, in which the add-in keeps its log
// folder, and the suite's log system recording every line: what the tests of
// the log facade and of the interface object's log stand on.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "LogSystem.h"
#include "RecordingLogger.h"
#include "log/Log.h"

namespace log_test {

inline const QString kModule = QStringLiteral("tivraSuite/excelIntf");

// Backdates the file, so housekeeping takes it for an old one.
inline void ageFile(const QString &path, int days)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
}

class Home
{
public:
    // For initTestCase(): the process's home and stand-in root in here.
    bool setUp()
    {
        if (!home.isValid())
            return false;
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
        qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(home.path() + QStringLiteral("/root")));
        qunsetenv("XDG_DOCUMENTS_DIR");
        qunsetenv("KELNO_STANDIN_LOG_LEVEL");
        return true;
    }

    // For init(): every level recorded, nothing recorded yet.
    void startRecording()
    {
        LogSystem *sys = LogSystem::getSysLogSystem();
        sys->setLogger(&recorder);
        sys->setLogLevel(logLevel(7));
        sys->startLog();
        recorder.takeLines();
    }

    // For cleanup(): no recording, no log folder.
    void stopRecording()
    {
        LogSystem::getSysLogSystem()->setLogger(nullptr);
        QDir(home.path() + QStringLiteral("/Documents")).removeRecursively();
    }

    QString logFolder() const { return home.path() + QStringLiteral("/Documents/Kelno/Log/Tivra_Suite/"); }

    RecordingLogger recorder;

private:
    QTemporaryDir home;
};

} // namespace log_test
