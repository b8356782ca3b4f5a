// The add-in's two sessions with suite servers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "KelnoService.h"

class PDocCamCaptureProxy : public Nexora::BaseProxy
{
public:
    static constexpr quint16 kServiceId = 0x8009;
    static constexpr quint16 kCaptureRequest = 0x1000;

    PDocCamCaptureProxy();
    QList<unsigned int> getSupportedProtocolVersionList() override;
    void dispatchServiceMessage(quint16 messageId, QByteArray payload) override;
};

class PDocCamCaptureConnector : public Nexora::LocalConnector
{
public:
    explicit PDocCamCaptureConnector(QString serverPath);
    ~PDocCamCaptureConnector() override;

    PDocCamCaptureProxy proxy;
};

class TivraExcelAddinProxy : public Nexora::BaseProxy
{
public:
    static constexpr quint16 kServiceId = 0x8012;

    TivraExcelAddinProxy();
    QList<unsigned int> getSupportedProtocolVersionList() override;
    void dispatchServiceMessage(quint16 messageId, QByteArray payload) override;
};

class TivraExcelAddinConnector : public Nexora::LocalConnector
{
public:
    explicit TivraExcelAddinConnector(QString serverPath);
    ~TivraExcelAddinConnector() override;

    TivraExcelAddinProxy proxy;
    Nexora::BaseDiagnoseProxy diagnoseProxy;
};
