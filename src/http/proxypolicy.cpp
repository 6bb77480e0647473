#include "http/proxypolicy.h"

#include "config/configstore.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QUrl>

namespace {

// Where watch() leaves the address of a reply's proxy, and whether it was given a user and password.
constexpr const char *AddressProperty = "proxyAddress";
constexpr const char *CredentialsProperty = "proxyCredentials";

// The manager's own factory is asked for every request, before Qt's global rules (which would send every
// loopback address past any proxy).
class ChannelProxyFactory : public QNetworkProxyFactory
{
public:
    explicit ChannelProxyFactory(const ProxyPolicy::Setting &setting) : setting(setting) {}

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        switch (setting.mode) {
        case ProxyPolicy::Mode::Direct:
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        case ProxyPolicy::Mode::Explicit:
            return {setting.proxy};
        case ProxyPolicy::Mode::System:
            break;
        }
        return ProxyPolicy::systemProxiesFor(query);
    }

private:
    ProxyPolicy::Setting setting;
};

#ifndef Q_OS_WIN
// Qt reads only the lowercase spelling; many set only the uppercase one.
QString environment(const char *lowercaseName)
{
    const QString lowercase = qEnvironmentVariable(lowercaseName).trimmed();
    if (!lowercase.isEmpty())
        return lowercase;
    return qEnvironmentVariable(QByteArray(lowercaseName).toUpper().constData()).trimmed();
}
#endif

enum class Cause { None, Refused, Forbidden, Closed, NotFound, TimedOut, WantsPassword, Garbled };

// Qt reports what went wrong with a CONNECT tunnel as UnknownNetworkError with the text of the proxy's socket
// alone; the tool loads no Qt translation, so these are the texts it reads.
Cause tunnelCauseOf(const QString &text)
{
    static const struct
    {
        const char *text;
        Cause cause;
    } causes[] = {
        {"Proxy connection refused", Cause::Refused},
        {"Proxy denied connection", Cause::Refused},
        {"Proxy connection closed prematurely", Cause::Closed},
        {"Proxy server not found", Cause::NotFound},
        {"Proxy host not found", Cause::NotFound},
        {"Proxy server connection timed out", Cause::TimedOut},
        {"Proxy requires authentication", Cause::WantsPassword},
        {"Proxy authentication failed", Cause::WantsPassword},
        {"Error communicating with HTTP proxy", Cause::Garbled},
        {"Did not receive HTTP response from proxy", Cause::Garbled},
    };
    for (const auto &known : causes) {
        if (text.startsWith(QLatin1String(known.text)))
            return known.cause;
    }
    return Cause::None;
}

// Why a reply through a proxy failed at the proxy.
Cause causeOf(QNetworkReply *reply)
{
    const bool tunnelled = reply->request().url().scheme() == QLatin1String("https");
    Cause cause = Cause::None;
    switch (reply->error()) {
    case QNetworkReply::ProxyConnectionRefusedError:
        cause = Cause::Refused;
        break;
    case QNetworkReply::ProxyConnectionClosedError:
        cause = Cause::Closed;
        break;
    case QNetworkReply::ProxyNotFoundError:
        cause = Cause::NotFound;
        break;
    case QNetworkReply::ProxyTimeoutError:
        cause = Cause::TimedOut;
        break;
    case QNetworkReply::ProxyAuthenticationRequiredError:
        cause = Cause::WantsPassword;
        break;
    case QNetworkReply::UnknownProxyError:
        cause = Cause::Garbled;
        break;
    // Plain http goes to the proxy alone: a connection that cannot be made is the proxy's.
    case QNetworkReply::ConnectionRefusedError:
        cause = tunnelled ? Cause::None : Cause::Refused;
        break;
    case QNetworkReply::HostNotFoundError:
        cause = tunnelled ? Cause::None : Cause::NotFound;
        break;
    case QNetworkReply::UnknownNetworkError:
        cause = tunnelled ? tunnelCauseOf(reply->errorString()) : Cause::None;
        break;
    default:
        break;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 407)
        cause = Cause::WantsPassword;
    // A proxy's own refusal of a plain http request reads as the server's: the line names both.
    if (status == 403)
        cause = Cause::Forbidden;
    // tinyproxy, for one, answers wrong credentials with 401 (and a tunnel's with a status Qt does not
    // expect), not with 407 again.
    const bool gaveCredentials = reply->property(CredentialsProperty).toBool();
    if (gaveCredentials && (cause == Cause::Garbled || reply->error() == QNetworkReply::AuthenticationRequiredError))
        cause = Cause::WantsPassword;
    return cause;
}

} // namespace

std::optional<ProxyPolicy::Setting> ProxyPolicy::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return Setting{Mode::System, QNetworkProxy()};
    if (trimmed.compare(QLatin1String("direct"), Qt::CaseInsensitive) == 0 ||
        trimmed.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return Setting{Mode::Direct, QNetworkProxy(QNetworkProxy::NoProxy)};
    if (!trimmed.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return std::nullopt;
    const std::optional<QNetworkProxy> proxy = parseProxyUrl(trimmed);
    if (!proxy)
        return std::nullopt;
    return Setting{Mode::Explicit, *proxy};
}

std::optional<QNetworkProxy> ProxyPolicy::parseProxyUrl(const QString &text)
{
    QString spelt = text.trimmed();
    if (!spelt.contains(QLatin1String("://")))
        spelt.prepend(QLatin1String("http://"));
    const QUrl url(spelt, QUrl::StrictMode);
    const QString path = url.path();
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty() || url.port() <= 0 ||
        !(path.isEmpty() || path == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), static_cast<quint16>(url.port()),
                         url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
}

QString ProxyPolicy::masked(const QString &text)
{
    // By the text alone, so that a value that is no URL is masked too: the password is what lies between the
    // user's ":" and the last "@" before the path.
    const int schemeEnd = text.indexOf(QLatin1String("://"));
    const int authorityStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int authorityEnd = text.indexOf(QLatin1Char('/'), authorityStart);
    if (authorityEnd < 0)
        authorityEnd = text.size();
    const int at = text.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (at < authorityStart)
        return text;
    const int colon = text.indexOf(QLatin1Char(':'), authorityStart);
    if (colon < 0 || colon > at)
        return text;
    return text.left(colon + 1) + QStringLiteral("***") + text.mid(at);
}

QString ProxyPolicy::addressOf(const QNetworkProxy &proxy)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(proxy.hostName());
    url.setPort(proxy.port());
    return url.toString();
}

QString ProxyPolicy::setUpProblem(const ConfigStore &config)
{
    const QString text = config.proxyText();
    if (parse(text))
        return QString();
    return QStringLiteral("[Update] Proxy \"%1\" is no proxy (http://[user:password@]host:port, direct, or empty for "
                          "the system's settings); nothing is checked or changed")
        .arg(masked(text));
}

QList<QNetworkProxy> ProxyPolicy::systemProxiesFor(const QNetworkProxyQuery &query)
{
#ifdef Q_OS_WIN
    return QNetworkProxyFactory::systemProxyForQuery(query);
#else
    const QNetworkProxy none(QNetworkProxy::NoProxy);
    if (bypasses(query.peerHostName(), environment("no_proxy")))
        return {none};
    // As Qt does: https falls back to http_proxy.
    QString text = query.protocolTag() == QLatin1String("https") ? environment("https_proxy") : QString();
    if (text.isEmpty())
        text = environment("http_proxy");
    // A proxy of another kind (socks5://) or no URL at all is no http proxy: the request goes directly.
    const std::optional<QNetworkProxy> proxy = text.isEmpty() ? std::nullopt : parseProxyUrl(text);
    return {proxy ? *proxy : none};
#endif
}

bool ProxyPolicy::bypasses(const QString &host, const QString &noProxy)
{
    const QString peer = host.toLower();
    for (QString entry : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*"))
            return true;
        if (entry.startsWith(QLatin1Char('*')))
            entry.remove(0, 1);
        if (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (!entry.isEmpty() && (peer == entry || peer.endsWith(QLatin1Char('.') + entry)))
            return true;
    }
    return false;
}

void ProxyPolicy::apply(QNetworkAccessManager &manager)
{
    // An unusable value has refused the set-up before any request; here it can only mean no proxy.
    const Setting setting = parse(ConfigStore::instance().proxyText()).value_or(Setting{Mode::Direct, QNetworkProxy()});
    manager.setProxyFactory(new ChannelProxyFactory(setting));
}

void ProxyPolicy::watch(QNetworkAccessManager &manager, QNetworkReply *reply)
{
    const QNetworkProxyQuery query(reply->request().url());
    const QList<QNetworkProxy> proxies =
        manager.proxyFactory() ? manager.proxyFactory()->queryProxy(query) : QList<QNetworkProxy>{manager.proxy()};
    if (proxies.isEmpty() || proxies.first().type() != QNetworkProxy::HttpProxy)
        return;
    reply->setProperty(AddressProperty, addressOf(proxies.first()));
    reply->setProperty(CredentialsProperty, !proxies.first().user().isEmpty());
}

QString ProxyPolicy::failureOf(QNetworkReply *reply)
{
    const QString address = reply->property(AddressProperty).toString();
    if (address.isEmpty())
        return QString();
    QString cause;
    switch (causeOf(reply)) {
    case Cause::None:
        return QString();
    case Cause::Refused:
        cause = QStringLiteral("代理服务器拒绝连接");
        break;
    case Cause::Forbidden:
        cause = QStringLiteral("代理服务器或服务器拒绝访问（HTTP 403）");
        break;
    case Cause::Closed:
        cause = QStringLiteral("代理服务器断开了连接");
        break;
    case Cause::NotFound:
        cause = QStringLiteral("找不到代理服务器");
        break;
    case Cause::TimedOut:
        cause = QStringLiteral("代理服务器超时");
        break;
    case Cause::WantsPassword:
        cause = QStringLiteral("代理服务器要求认证");
        break;
    case Cause::Garbled:
        cause = QStringLiteral("代理服务器应答有误");
        break;
    }
    return cause + QStringLiteral(": ") + address + QStringLiteral("（") + reply->request().url().toDisplayString() +
           QStringLiteral("）");
}

bool ProxyPolicy::isPassing(QNetworkReply *reply)
{
    const Cause cause = causeOf(reply);
    return cause == Cause::Closed || cause == Cause::TimedOut;
}
