// The Office interface object: the add-in's meeting point with the suite.
#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <chrono>

#include "LogSystem.h"
#include "intf/SharedFile.h"

class AutoSerialFileLogger;
class QThread;
class TivraDataManager;
class FolderWatch;

// The interface object's clocks. Each defaults to the system's value; only
// tests set others.
struct IntfTiming
{
    // The polling thread's two timers: the capture check, the language check.
    std::chrono::milliseconds captureCheckInterval{1000};
    std::chrono::milliseconds languageCheckInterval{500};
    // How often the destructor asks the polling thread again to stop.
    std::chrono::milliseconds stopPoll{100};
    // How long a rewrite of capture.ini waits for its lock.
    std::chrono::milliseconds lockWait{2000};
    // The folders are also watched for changes, so the checks run at once
    // rather than at the next tick; the ticks stay as the fallback.
    bool watchFolders = true;
};

class TivraExcelIntf : public QObject
{
    Q_OBJECT
public:
    explicit TivraExcelIntf(QString unused, IntfTiming timing = IntfTiming());
    ~TivraExcelIntf() override;

    // For the event thread, which publishes it to the bridge.
    TivraDataManager *dataManagerInstance() const { return dataManager; }

    // Runs the capture check and the language check once, in the polling
    // thread, and returns when they have run; false when there is no
    // polling thread. For tests, which need not wait for a tick.
    bool runChecksNow();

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
    // Steps of setOfficeIniData: the record in capture.ini, the language
    // folder and lang_ppt.ini, the polling thread.
    bool registerInstance(std::chrono::milliseconds lockWait);
    void setUpLanguageFiles();
    void startCaptureCheckThread();

    // Steps of the destructor, in its order.
    void stopCaptureCheckThread();
    void removeLanguageFiles();
    void withdrawRegistration();
    void shutDownLogging();
    void deleteDataManager();

    const IntfTiming timing;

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

    // Whether our record stands in capture.ini. The set-up tries first; when
    // capture.ini's lock could not be had, the polling thread tries again
    // at its capture checks until it succeeds. The destructor reads it
    // after the polling thread has stopped.
    bool registered = false;
    bool registrationPending = false;

    // Polling-thread state. The trigger file already served whose rename
    // back to capture.ini has not succeeded yet.
    bool triggerRenamePending = false;
    shared_file::FileId pendingTrigger;
    // The folder watch; created, used and deleted in the polling thread.
    FolderWatch *folderWatch = nullptr;
};
