// The suite's shared-state object (libTivraDataManager).
//
// Its threads, as the add-in relies on them:
//
// Made      on the add-in's event thread, by TivraExcelIntf::init(); it
//           lives in that thread.
// Signals   emitted on that thread. The interface object's connections
//           are direct and its slots lock what they share, so a signal
//           emitted on a caller's thread (CaptureImgToOffice's, the
//           polling thread) would be taken the same.
// Called    host thread: isReady() while open waits, setCurActiveOffice,
//           getScreenCaptureData, getCurrentLang (setCurDocStatus);
//           polling thread: CaptureImgToOffice, and getCurrentLang for
//           a language set-up that waited for its folder. Each is taken
//           to be safe from a thread other than its own.
// Deleted   by the interface object's destructor on the host thread,
//           handed over to the event thread (owner_thread::runOn) while
//           that loop runs; on the host thread once the loop is over.
#pragma once

#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>

#include "SuiteExport.h"

class TivraDataManagerPrivate;

class KELNO_SUITE_API TivraDataManager : public QObject
{
    Q_OBJECT
public:
    enum MEDIA_TYPE { MEDIA_IMAGE = 0, MEDIA_VIDEO = 1 };
    enum VISION_TYPE { VISION_NONE = 0, VISION_DOCCAM = 1, VISION_WIRELESS = 2 };

    explicit TivraDataManager(QString appsFolder);
    ~TivraDataManager() override;

    bool isReady();
    void setCurActiveOffice(QString id, bool isActive);
    void getScreenCaptureData(QString &first, QString &captureFolder, bool &third,
                              QString &fourth, int &fifth);
    void getCurrentLang(QString &lang);
    void CaptureImgToOffice(QString id);
    bool getIsSwitch2KelnoRibbonTapAndSet2False();

Q_SIGNALS:
    void serverReady();
    void receiveString(QString str);
    void detectTivraClosed(QString tivraRegName);
    void wbLevelChanged(QString doccamName, int level);
    void whenCaptureLaunch();
    void whenRecordLaunch();
    void languageSettingChanged(QString lang);
    void teacherPenModeChanged(bool isCustomMode);
    void ttsCurLangChanged(QLocale locale);
    void votingStatusChanged(bool isVote);
    void pasteImg2ActiveOffice(QString id);
    void visionResolutionEnableChanged(bool enable);
    void visionResolutionChanged(bool high);
    void visionResolutionLevelChanged(int level);
    void visionMediaSaveFolderChanged(TivraDataManager::MEDIA_TYPE type, QString path);
    void visionFlickerHzChanged(int value);
    void visionWDCBitrateChanged(uint value);
    void visionTextModeNoiseReductionChanged(bool value);
    void visionConnectSourceChanged(int sourceType);
    void visionPasscodeChanged(QString mac, QString passcode);
    void visionCurTabCamMacChanged(QString mac);
    void visionWifiChannelIPChanged(quint32 channel, quint32 ip);
    void favotiteDocCamsChanged(QList<QString> docCams);
    void mainVisionChanged(TivraDataManager::VISION_TYPE type, QString id);

protected Q_SLOTS:
    void receiveServerReady();
    void receiveWBLevelChanged(QString doccamName, int level);

private:
    friend class TivraDataManagerPrivate;
    TivraDataManagerPrivate *d;
};
