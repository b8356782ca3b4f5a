#include "addin/Connectors.h"

namespace {
constexpr unsigned int kProtocolVersion = 100;
}

PDocCamCaptureProxy::PDocCamCaptureProxy()
    : Nexora::BaseProxy(kServiceId)
{
}

QList<unsigned int> PDocCamCaptureProxy::getSupportedProtocolVersionList()
{
    return {kProtocolVersion};
}

// The capture service sends nothing unasked that this add-in handles.
void PDocCamCaptureProxy::dispatchServiceMessage(quint16, QByteArray)
{
}

PDocCamCaptureConnector::PDocCamCaptureConnector(QString serverPath)
    : Nexora::LocalConnector(serverPath, QStringLiteral("PptDocCamCaptureDialogServer"), false)
{
    addProxy(&proxy);
}

PDocCamCaptureConnector::~PDocCamCaptureConnector() = default;

TivraExcelAddinProxy::TivraExcelAddinProxy()
    : Nexora::BaseProxy(kServiceId)
{
}

QList<unsigned int> TivraExcelAddinProxy::getSupportedProtocolVersionList()
{
    return {kProtocolVersion};
}

void TivraExcelAddinProxy::dispatchServiceMessage(quint16, QByteArray)
{
}

TivraExcelAddinConnector::TivraExcelAddinConnector(QString serverPath)
    : Nexora::LocalConnector(serverPath, QStringLiteral("TivraSuiteExcelAddinServer"), false)
{
    addProxy(&proxy);
    addProxy(&diagnoseProxy);
}

TivraExcelAddinConnector::~TivraExcelAddinConnector() = default;
