// The add-in's two sessions with suite servers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "KelnoService.h"

class MacExcelBridge;

class PDocCamCaptureProxy : public Nexora::BaseProxy
{
public:
    static constexpr quint16 kServiceId = 0x8009;
    static constexpr quint16 kCaptureRequest = 0x1000;

    explicit PDocCamCaptureProxy(MacExcelBridge &bridge);
    QList<unsigned int> getSupportedProtocolVersionList() override;
    void dispatchServiceMessage(quint16 messageId, QByteArray payload) override;

private:
    [[maybe_unused]] MacExcelBridge &owner;
};

class PDocCamCaptureConnector : public Nexora::LocalConnector
{
public:
    PDocCamCaptureConnector(MacExcelBridge &bridge, QString serverPath);
    ~PDocCamCaptureConnector() override;

    PDocCamCaptureProxy proxy;
};

class TivraExcelAddinProxy : public Nexora::BaseProxy
{
public:
    static constexpr quint16 kServiceId = 0x8012;

    explicit TivraExcelAddinProxy(MacExcelBridge &bridge);
    QList<unsigned int> getSupportedProtocolVersionList() override;
    void dispatchServiceMessage(quint16 messageId, QByteArray payload) override;

private:
    [[maybe_unused]] MacExcelBridge &owner;
};

class TivraExcelAddinConnector : public Nexora::LocalConnector
{
public:
    TivraExcelAddinConnector(MacExcelBridge &bridge, QString serverPath);
    ~TivraExcelAddinConnector() override;

    TivraExcelAddinProxy proxy;
    Nexora::BaseDiagnoseProxy diagnoseProxy;
};
