#include "KelnoService.h"
// placeholder
namespace Nexora {
LocalConnectorEventListener::~LocalConnectorEventListener() = default;
BaseProxy::BaseProxy(quint16) : d(nullptr) {}
BaseProxy::~BaseProxy() = default;
quint16 BaseProxy::serviceId() const { return 0; }
int BaseProxy::sendAndWaitIntReply(quint16, QByteArray) { return kNoAnswer; }
QList<unsigned int> BaseProxy::getSupportedProtocolVersionList() { return {}; }
void BaseProxy::sessionStarted(ProxyBundle *) {}
void BaseProxy::helloedAndReady(unsigned int) {}
void BaseProxy::helloFailed(int) {}
void BaseProxy::closed() {}
void BaseProxy::sessionShutdown(ProxyBundle *) {}
void BaseProxy::dispatchServiceMessage(quint16, QByteArray) {}
BaseDiagnoseProxy::BaseDiagnoseProxy() : BaseProxy(1) {}
BaseDiagnoseProxy::~BaseDiagnoseProxy() = default;
QList<unsigned int> BaseDiagnoseProxy::getSupportedProtocolVersionList() { return {1}; }
void BaseDiagnoseProxy::shutdown() {}
LocalConnector::LocalConnector(QString, QString, bool) : d(nullptr) {}
LocalConnector::~LocalConnector() = default;
QString LocalConnector::serverName() const { return QString(); }
void LocalConnector::addProxy(BaseProxy *) {}
void LocalConnector::registerEventListener(LocalConnectorEventListener *) {}
void LocalConnector::unregisterEventListener(LocalConnectorEventListener *) {}
void LocalConnector::startLaunchAndConnect() {}
void LocalConnector::shutdown() {}
void LocalConnector::timerEvent(QTimerEvent *) {}
void LocalConnector::launchAndConnectTimeout() {}
void LocalConnector::sessionHelloedAndReady() {}
void LocalConnector::sessionHelloFailed(int) {}
void LocalConnector::sessionClosed() {}
} // namespace Nexora
