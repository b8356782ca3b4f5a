#include "intf/TivraExcelIntf.h"

#include <QDir>
#include <QThread>

#include "TivraDataManager.h"
#include "intf/OwnerThread.h"
#include "intf/SuiteApps.h"
#include "log/Log.h"

TivraExcelIntf::TivraExcelIntf(QString, IntfTiming t)
    : QObject(nullptr), timing(t)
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

    QString refusal;
    const QString folder = logFolderPath(&refusal);
    if (folder.isEmpty()) {
        _Log::log(logLevel(2), QStringLiteral("TivraExcelIntf::init file log refused: %s"),
                  refusal.toUtf8().constData());
    } else {
        cleanLogFiles();
        if (!logSystem) {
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
    }

    dataManager = new TivraDataManager(QLatin1String(suite_apps::kAppsFolder));
    connect(dataManager, &TivraDataManager::languageSettingChanged, this, &TivraExcelIntf::_langchanged,
            Qt::DirectConnection);
    connect(dataManager, &TivraDataManager::pasteImg2ActiveOffice, this, &TivraExcelIntf::checkAndEmitPasteImg,
            Qt::DirectConnection);
}

void TivraExcelIntf::writeLog(QString strLog)
{
    _Log::text(logLevel(4), QStringLiteral("from Excel ") + strLog);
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
    // It belongs to the add-in's event thread, whose loop still runs while
    // the host thread destroys us: it is deleted there. Should that thread
    // be over, nothing uses it any more and the deletion falls to us.
    QThread *owner = dm->thread();
    if (owner && owner != QThread::currentThread()
        && owner_thread::runOn(owner, [dm] { delete dm; }, owner_thread::Waiting()))
        return;
    delete dm;
}
