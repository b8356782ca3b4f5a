// The suite's local service-connection library (libKelnoService).
// Connectors, proxies and all callbacks belong to the connector's thread;
// only BaseProxy::sendAndWaitIntReply may be called from another thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "SuiteExport.h"

namespace Nexora {

class LocalConnector;
class LocalConnectorPrivate;
class BaseProxyPrivate;

// Opaque to users of the library.
class KELNO_SUITE_API ProxyBundle;

class KELNO_SUITE_API LocalConnectorEventListener
{
public:
    virtual ~LocalConnectorEventListener();
    virtual void launchAndConnectTimeout(LocalConnector *connector) = 0;
    virtual void sessionHelloedAndReady(LocalConnector *connector) = 0;
    virtual void sessionHelloFailed(LocalConnector *connector, qint32 reasonCode) = 0;
    virtual void sessionClosed(LocalConnector *connector) = 0;
};

class KELNO_SUITE_API BaseProxy : public QObject
{
    Q_OBJECT
public:
    explicit BaseProxy(quint16 serviceId);
    ~BaseProxy() override;

    quint16 serviceId() const;

    // Blocks the calling thread until the server answers. Without a
    // session, or when the session ends while waiting, it answers
    // kNoAnswer at once.
    int sendAndWaitIntReply(quint16 messageId, QByteArray payload);
    static constexpr int kNoAnswer = -1;

    virtual QList<unsigned int> getSupportedProtocolVersionList();
    virtual void sessionStarted(ProxyBundle *bundle);
    virtual void helloedAndReady(unsigned int protocolVersion);
    virtual void helloFailed(int reasonCode);
    virtual void closed();
    virtual void sessionShutdown(ProxyBundle *bundle);
    virtual void dispatchServiceMessage(quint16 messageId, QByteArray payload);

private:
    friend class LocalConnector;
    friend class LocalConnectorPrivate;
    BaseProxyPrivate *d;
};

class KELNO_SUITE_API BaseDiagnoseProxy : public BaseProxy
{
    Q_OBJECT
public:
    BaseDiagnoseProxy();
    ~BaseDiagnoseProxy() override;
    QList<unsigned int> getSupportedProtocolVersionList() override;
    void shutdown();
};

class KELNO_SUITE_API LocalConnector : public QObject
{
    Q_OBJECT
public:
    LocalConnector(QString serverExecutablePath, QString serverServiceName, bool flag);
    ~LocalConnector() override;

    QString serverName() const;
    void addProxy(BaseProxy *proxy);
    void registerEventListener(LocalConnectorEventListener *listener);
    void unregisterEventListener(LocalConnectorEventListener *listener);
    void startLaunchAndConnect();
    void shutdown();

protected:
    void timerEvent(QTimerEvent *event) override;

protected Q_SLOTS:
    // Each reaches the registered listeners, in registration order.
    virtual void launchAndConnectTimeout();
    virtual void sessionHelloedAndReady();
    virtual void sessionHelloFailed(int reasonCode);
    virtual void sessionClosed();

private:
    friend class LocalConnectorPrivate;
    LocalConnectorPrivate *d;
};

} // namespace Nexora
