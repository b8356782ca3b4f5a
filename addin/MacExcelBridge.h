// The object the exported entry points drive, from open to close.
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

#include "KelnoService.h"
#include "mac/TivraExport.h"

class EventThread;
class PDocCamCaptureConnector;
class QCoreApplication;
class TivraDataManager;
class TivraExcelAddinConnector;
class TivraExcelIntf;

// moc names the listener base as written here, and the host's macro code
// casts to it by that name.
using Nexora::LocalConnectorEventListener;

class MacExcelBridge : public QObject, public LocalConnectorEventListener
{
    Q_OBJECT
public:
    MacExcelBridge();
    ~MacExcelBridge() override;
    MacExcelBridge(const MacExcelBridge &) = delete;
    MacExcelBridge &operator=(const MacExcelBridge &) = delete;

    // 0 captured, -1 cancelled, -2 any other answer. Blocks the caller.
    int execDocCamCapture();

    // The video record, read as one.
    struct VideoRecord
    {
        QString fullVideoPath;
        QString changedVideoPath;
        int width = 0;
        int height = 0;
    };
    VideoRecord videoRecord() const;

public Q_SLOTS:
    void imageInsertRequest();
    void videoInsertRequest(QString fullVideoPath, int width, int hetght);

public:
    void sessionHelloedAndReady(Nexora::LocalConnector *connector) override;
    void sessionHelloFailed(Nexora::LocalConnector *connector, qint32 reasonCode) override;
    void sessionClosed(Nexora::LocalConnector *connector) override;
    void launchAndConnectTimeout(Nexora::LocalConnector *connector) override;

    TivraExcelIntf *intf = nullptr;
    QCoreApplication *app = nullptr;
    EventThread *eventThread = nullptr;
    // Published by the event thread, polled by the host thread.
    std::atomic<TivraDataManager *> dataManager{nullptr};
    std::atomic<PDocCamCaptureConnector *> captureConnector{nullptr};
    std::atomic<TivraExcelAddinConnector *> addinConnector{nullptr};
    // Lives in the event thread: what the host thread hands over to be done
    // there runs through it.
    QObject *eventContext = nullptr;

private:
    void tearDownConnectors();

    mutable QMutex videoMutex;
    VideoRecord video;
};

extern "C" TIVRA_EXPORT MacExcelBridge *bridge;
