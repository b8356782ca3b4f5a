#include "intf/TivraExcelIntf.h"

#include <QThread>

#include "TivraDataManager.h"
#include "base/OwnerThread.h"
#include "intf/Registration.h"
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
    if (!fileLog.start(&refusal))
        _Log::log(log_level::failure, QStringLiteral("TivraExcelIntf::init file log refused: %s"),
                  refusal.toUtf8().constData());

    dataManager = new TivraDataManager(QLatin1String(suite_apps::kAppsFolder));
    connect(dataManager, &TivraDataManager::languageSettingChanged, this, &TivraExcelIntf::_langchanged,
            Qt::DirectConnection);
    connect(dataManager, &TivraDataManager::pasteImg2ActiveOffice, this, &TivraExcelIntf::checkAndEmitPasteImg,
            Qt::DirectConnection);
}

void TivraExcelIntf::writeLog(QString strLog)
{
    _Log::text(log_level::notice, QStringLiteral("from Excel ") + strLog);
}

void TivraExcelIntf::shutDownLogging()
{
    fileLog.stop();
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
