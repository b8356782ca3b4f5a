// The Office interface object: the add-in's meeting point with the suite.
#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

#include "LogSystem.h"
#include "mac/TivraExport.h"

class AutoSerialFileLogger;
class QThread;
class TivraDataManager;

class TivraExcelIntf : public QObject
{
    Q_OBJECT
public:
    explicit TivraExcelIntf(QString unused);
    ~TivraExcelIntf() override;

    // For the event thread, which publishes it to the bridge.
    TivraDataManager *dataManagerInstance() const { return dataManager; }

Q_SIGNALS:
    void languageChanged(QString lang);
    void imageInsertRequested();

public Q_SLOTS:
    void init();
    void writeLog(QString strLog);
    bool isAutoSwitch2KelnoTapAndSet2False();
    QString getCurLanguage();
    void setCurDocStatus(QString excelID, bool isActive);

protected Q_SLOTS:
    void _langchanged(QString lang);
    void checkAndEmitPasteImg(QString id);

private Q_SLOTS:
    void checkOfficeCaptureIni();
    void checkLangIni();

private:
    void setOfficeIniData();
    // Step of setOfficeIniData: the language folder and lang_ppt.ini.
    void setUpLanguageFiles();

    // Steps of the destructor, in its order.
    void stopCaptureCheckThread();
    void removeLanguageFiles();
    void withdrawRegistration();
    void shutDownLogging();
    void deleteDataManager();

    bool initialized = false;
    LogSystem *logSystem = nullptr;
    AutoSerialFileLogger *fileLogger = nullptr;
    TivraDataManager *dataManager = nullptr;
    QList<QString> activeOfficeIds;
    QString langIniFolder;
    QString curLang;
    QString instanceUuid;
    QString curOfficeId;
    QString captureFirstValue;
    QString captureFolder;
    bool captureThirdValue = false;
    QString captureFourthValue;
    int captureFifthValue = 0;
    QString captureIniPath;
    bool officeIniPending = true;
    QThread *captureCheckThread = nullptr;

    // curOfficeId and activeOfficeIds are read by the polling thread and by
    // whichever thread the data manager emits from.
    mutable QMutex stateMutex;

    // Polling-thread state: the trigger file (device and inode) already
    // served whose rename back to capture.ini has not succeeded yet.
    bool triggerRenamePending = false;
    quint64 pendingTriggerDevice = 0;
    quint64 pendingTriggerInode = 0;
    // Set by the polling thread as its last act of ours: what the destructor
    // waits for besides the thread's own state, since only this orders the
    // thread's last touch of our members before the destructor's (Qt's own
    // bookkeeping of a finished thread is invisible to the thread sanitizer).
    std::atomic<bool> captureCheckDone{false};
};

// Launcher helpers of the suite application launcher. The macro code finds
// them by their bare names, so they have C linkage although they speak Qt
// types; clang (the Mac compiler) warns about that by default.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" TIVRA_EXPORT QString _binPathForServer(QString name);
extern "C" TIVRA_EXPORT void launchProgram(QString path, QStringList args);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
