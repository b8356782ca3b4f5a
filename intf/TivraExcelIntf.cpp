#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <future>
#include <memory>
#include <cstdlib>
#include <vector>

#include "KelnoMacSystem.h"
#include "TivraDataManager.h"
#include "intf/SuiteApps.h"
#include "intf/UpdaterScript.h"
#include "log/Log.h"

TivraExcelIntf::TivraExcelIntf(QString)
    : QObject(nullptr)
{
}

TivraExcelIntf::~TivraExcelIntf()
{
    stopCaptureCheckThread();
    removeLanguageFiles();
    withdrawRegistration();
    shutDownLogging();
    deleteDataManager();
}

void TivraExcelIntf::init()
{
    if (initialized)
        return;
    initialized = true;

    cleanLogFiles();

    if (!logSystem) {
        const QString folder = logFolderPath();
        if (!QDir(folder).exists())
            QDir().mkpath(folder);
        const QString fileNameTemplate =
            folder + QStringLiteral("ExcelSupport-") + QStringLiteral("YYMMDD-999.log");
        logSystem = LogSystem::getSysLogSystem();
        fileLogger = new AutoSerialFileLogger(fileNameTemplate);
        logSystem->setLogger(fileLogger);
        logSystem->setLogLevel(logLevel(4));
        logSystem->startLog();
    }

    dataManager = new TivraDataManager(QLatin1String(suite_apps::kAppsFolder));
    connect(dataManager, SIGNAL(languageSettingChanged(QString)), this, SLOT(_langchanged(QString)),
            Qt::DirectConnection);
    connect(dataManager, SIGNAL(pasteImg2ActiveOffice(QString)), this,
            SLOT(checkAndEmitPasteImg(QString)), Qt::DirectConnection);
}

void TivraExcelIntf::writeLog(QString strLog)
{
    _Log::log(logLevel(4), QStringLiteral("from Excel %s"), strLog.toUtf8().constData());
}

void TivraExcelIntf::shutDownLogging()
{
    if (!logSystem)
        return;
    logSystem->stopLog();
    logSystem->setLogger(nullptr);
    delete fileLogger;
    fileLogger = nullptr;
    logSystem = nullptr;
}

void TivraExcelIntf::deleteDataManager()
{
    TivraDataManager *dm = dataManager;
    if (!dm)
        return;
    dataManager = nullptr;

    // The data manager belongs to the add-in's event thread, whose loop
    // still runs while the host thread destroys us: it is deleted there,
    // and we wait for it. A helper object carries the call, since queueing
    // a call on the very object that the call deletes leaves Qt touching a
    // dead receiver. The wait is on a promise rather than a blocking queued
    // call, so that the hand-over is visible to the thread sanitizer too.
    QThread *owner = dm->thread();
    if (owner && owner != QThread::currentThread() && owner->isRunning()) {
        auto deleted = std::make_shared<std::atomic<bool>>(false);
        auto promise = std::make_shared<std::promise<void>>();
        std::future<void> finished = promise->get_future();
        QObject *carrier = new QObject;
        carrier->moveToThread(owner);
        const bool posted = QMetaObject::invokeMethod(
            carrier,
            [dm, carrier, deleted, promise] {
                delete dm;
                carrier->deleteLater();
                *deleted = true;
                promise->set_value();
            },
            Qt::QueuedConnection);
        if (posted) {
            // Only the bridge ends that loop, after this returns; should it
            // ever end first, the call stays queued for good and the thread
            // is over, so the deletion falls to us.
            promise.reset();
            while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                if (owner->isFinished())
                    break;
            }
            if (!deleted->load())
                delete dm;
            return;
        }
        delete carrier;
    }
    delete dm;
}

// ---------------------------------------------------------------------------
// Launcher helpers

QString shellWord(const QString &word)
{
    static const QString safe = QStringLiteral(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-");
    bool plain = !word.isEmpty();
    for (const QChar c : word) {
        if (!safe.contains(c)) {
            plain = false;
            break;
        }
    }
    if (plain)
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QByteArray updaterScriptCommand(const QString &scriptPath, const QString &argumentsTail)
{
    QString folder = QString::fromLatin1(suite_apps::kSuiteAppsFolder);
    folder.replace(QStringLiteral(" "), QStringLiteral("\\ "), Qt::CaseSensitive);
    const QString updater = QString::fromLatin1(__tivraUpdaterName);
    // The temporary folder is outside input: quoted, it can only name the
    // file that is written and made executable.
    const QString script = shellWord(scriptPath);
    const QString command = QStringLiteral("echo '") + folder + updater
        + QLatin1String(suite_apps::kBundleExecutableInfix) + updater + argumentsTail + QStringLiteral("' > ")
        + script + QStringLiteral("; chmod 777 ") + script;
    // The shell takes the bytes the file system uses for names.
    return QFile::encodeName(command);
}

QString writeUpdaterScript(const QString &scriptName, const QString &argumentsTail)
{
    const QString script =
        QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QLatin1Char('/') + scriptName;
    const QByteArray command = updaterScriptCommand(script, argumentsTail);
    const int ignored = std::system(command.constData());
    (void)ignored;
    return script;
}

QString _binPathForServer(QString name)
{
    if (name == QLatin1String(__tivraDeviceSettingName))
        return suite_apps::bundleExecutable(suite_apps::kSuiteAppsFolder, name);
    if (name == QLatin1String(__tivraUpdaterName))
        return writeUpdaterScript(QStringLiteral("updaterLauncherPptInStealth.sh"),
                                  QStringLiteral(" PPT inStealth"));
    return suite_apps::bundleExecutable(suite_apps::kAppsFolder, name);
}

void launchProgram(QString path, QStringList)
{
    std::vector<unsigned short> buffer(size_t(path.size()) + 1);
    std::copy(path.utf16(), path.utf16() + path.size(), buffer.begin());
    buffer.back() = 0;
    const int result = osalLunchProgram(buffer.data());
    if (result < 0) {
        _Log::log(logLevel(2), QStringLiteral("Launch program failed. Path: %s"), path.toUtf8().constData());
        _Log::log(logLevel(2), QStringLiteral("At %s, %s, line %d"), "TivraExcelIntf.cpp",
                  "void launchProgram(QString, QStringList)", __LINE__);
    }
}
