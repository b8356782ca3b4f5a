#include "addin/Connectors.h"

#include <QDataStream>

namespace {
constexpr unsigned int kProtocolVersion = 100;
}

PDocCamCaptureProxy::PDocCamCaptureProxy(MacExcelBridge &bridge)
    : Nexora::BaseProxy(kServiceId), owner(bridge)
{
}

QList<unsigned int> PDocCamCaptureProxy::getSupportedProtocolVersionList()
{
    return {kProtocolVersion};
}

void PDocCamCaptureProxy::dispatchServiceMessage(quint16, QByteArray payload)
{
    // The capture service sends nothing unasked that this add-in handles.
    QDataStream in(payload);
    Q_UNUSED(in);
}

PDocCamCaptureConnector::PDocCamCaptureConnector(MacExcelBridge &bridge, QString serverPath)
    : Nexora::LocalConnector(serverPath, QStringLiteral("PptDocCamCaptureDialogServer"), false),
      proxy(bridge)
{
    addProxy(&proxy);
}

PDocCamCaptureConnector::~PDocCamCaptureConnector() = default;

TivraExcelAddinProxy::TivraExcelAddinProxy(MacExcelBridge &bridge)
    : Nexora::BaseProxy(kServiceId), owner(bridge)
{
}

QList<unsigned int> TivraExcelAddinProxy::getSupportedProtocolVersionList()
{
    return {kProtocolVersion};
}

void TivraExcelAddinProxy::dispatchServiceMessage(quint16, QByteArray)
{
}

TivraExcelAddinConnector::TivraExcelAddinConnector(MacExcelBridge &bridge, QString serverPath)
    : Nexora::LocalConnector(serverPath, QStringLiteral("TivraSuiteExcelAddinServer"), false),
      proxy(bridge)
{
    addProxy(&proxy);
    addProxy(&diagnoseProxy);
}

TivraExcelAddinConnector::~TivraExcelAddinConnector() = default;
