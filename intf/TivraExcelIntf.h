// The Office interface object: the add-in's meeting point with the suite.
#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

#include "base/SharedFile.h"
#include "intf/LanguageExchange.h"
#include "intf/Registration.h"
#include "log/Log.h"

class QThread;
class TivraDataManager;
class FolderWatch;

// The interface object's clocks. Each defaults to the system's value; only
// tests set others.
struct IntfTiming
{
    // The polling thread's two timers: the capture check, the language check.
    // A registration that keeps failing is tried again at the capture
    // check's pace, less often each time: its first retry comes after this
    // interval, whatever `registration` says.
    std::chrono::milliseconds captureCheckInterval{1000};
    std::chrono::milliseconds languageCheckInterval{500};
    // How often the destructor asks the polling thread again to stop.
    std::chrono::milliseconds stopPoll{100};
    // The hand-over's own: the wait for capture.ini's lock, how long another
    // instance's trigger may stand before it is taken back, the retries' cap.
    capture_ini::Registration::Timing registration;
    // The folders are also watched for changes, so the checks run at once
    // rather than at the next tick; the ticks stay as the fallback.
    bool watchFolders = true;
};

class TivraExcelIntf : public QObject
{
    Q_OBJECT
public:
    // The bridge builds it with an empty string, the place of an argument
    // the object no longer takes; the signature stays as the bridge calls it.
    explicit TivraExcelIntf(QString, IntfTiming timing = IntfTiming());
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
    void checkOfficeCaptureIni(bool folderChanged = false);
    void checkLangIni();

private:
    void setOfficeIniData();
    QString currentOfficeId() const;
    // Steps of setOfficeIniData after the registration: the language files
    // (set up again by the language checks while their folder is not there
    // yet), the polling thread.
    void setUpLanguageFiles();
    void startCaptureCheckThread();
    // The capture check's asks of the suite, in the order the pastes allow.
    void askOwedCapturesIfAllowed();
    void askOwedCapture();

    // Steps of the destructor, in its order.
    void stopCaptureCheckThread();
    void removeLanguageFiles();
    void withdrawRegistration();
    void shutDownLogging();
    void deleteDataManager();

    const IntfTiming timing;

    bool initialized = false;
    FileLog fileLog;
    TivraDataManager *dataManager = nullptr;
    QList<QString> activeOfficeIds;
    QString curOfficeId;
    QString captureFirstValue;
    QString captureFolder;
    bool captureThirdValue = false;
    QString captureFourthValue;
    int captureFifthValue = 0;
    bool officeIniPending = true;
    QThread *captureCheckThread = nullptr;

    // curOfficeId and activeOfficeIds are read by the polling thread and by
    // whichever thread the data manager emits from.
    mutable QMutex stateMutex;

    // Our part in the hand-over through capture.ini, from the set-up on:
    // made in the host's thread, then used by the polling thread's checks,
    // and by the destructor once that thread has stopped.
    std::unique_ptr<capture_ini::Registration> registration;

    // The language files shared with the suite, from the set-up on: made
    // in the host's thread, then used by the polling thread's checks, and
    // by the destructor once that thread has stopped.
    std::unique_ptr<language_files::LanguageExchange> language;

    // Hand-overs served whose capture is still to be asked for, oldest
    // first; polling-thread state.
    QStringList owedCaptures;
    // The folder watch; created, used and deleted in the polling thread.
    FolderWatch *folderWatch = nullptr;
};
