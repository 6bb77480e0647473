#include "http/keepaliveaccessmanager.h"

#include "http/httpconnectionpool.h"
#include "http/plainhttpreply.h"
#include "http/proxypolicy.h"

#include <QNetworkProxy>

KeepAliveAccessManager::KeepAliveAccessManager(QObject *parent)
    : QNetworkAccessManager(parent), pool(new HttpConnectionPool(this)), tlsPool(new HttpConnectionPool(this))
{
    // Every manager of the channel is one of these: the check's fetches and the downloads share the proxies.
    ProxyPolicy::apply(*this);
}

bool KeepAliveAccessManager::goesDirectly(const QUrl &url) const
{
    if (proxyFactory()) {
        const QList<QNetworkProxy> proxies = proxyFactory()->queryProxy(QNetworkProxyQuery(url));
        return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
    }
    if (proxy().type() == QNetworkProxy::NoProxy)
        return true;
    if (proxy().type() != QNetworkProxy::DefaultProxy)
        return false;
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
}

bool KeepAliveAccessManager::keepsConnectionFor(const QNetworkRequest &request) const
{
    const QUrl url = request.url();
    const bool followsRedirects = request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid() ||
                                  redirectPolicy() != QNetworkRequest::ManualRedirectPolicy;
    return !url.host().isEmpty() && url.userInfo().isEmpty() && !followsRedirects && !cache() && goesDirectly(url);
}

bool KeepAliveAccessManager::answersPlainly(const QNetworkRequest &request) const
{
    return request.url().scheme() == QLatin1String("http") && keepsConnectionFor(request);
}

bool KeepAliveAccessManager::answersSecurely(const QNetworkRequest &request) const
{
    return request.url().scheme() == QLatin1String("https") && keepsConnectionFor(request);
}

QNetworkReply *KeepAliveAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                     QIODevice *outgoingData)
{
    HttpConnectionPool *connections = nullptr;
    if (op == GetOperation && !outgoingData)
        connections = answersPlainly(request) ? pool : answersSecurely(request) ? tlsPool : nullptr;
    if (!connections)
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    const int timeoutMs = request.transferTimeout() > 0 ? request.transferTimeout() : transferTimeout();
    return new PlainHttpReply(request, timeoutMs, connections, this);
}
