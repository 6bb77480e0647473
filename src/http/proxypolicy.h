// Which proxy every request of the HTTP channel goes through ([Update] Proxy, else the system's settings), and
// the failures a proxy causes, named by its address alone: its user and password are never written anywhere.
#pragma once

#include <QNetworkProxy>
#include <QString>

#include <optional>

class ConfigStore;
class QNetworkAccessManager;
class QNetworkProxyQuery;
class QNetworkReply;

class ProxyPolicy
{
public:
    enum class Mode {
        System,   // empty: the environment's http_proxy, https_proxy and no_proxy; the user's settings on Windows
        Direct,   // "direct" (or "none"): no proxy at all
        Explicit, // http://[user:password@]host:port for every request, https through it with CONNECT
    };
    struct Setting
    {
        Mode mode = Mode::System;
        QNetworkProxy proxy; // of Explicit
    };

    // The setting that a text of [Update] Proxy names; nothing when it names none.
    static std::optional<Setting> parse(const QString &text);
    // An http proxy URL ("http://user:password@host:port", the scheme may be left out as the environment does);
    // nothing when it is no URL, of another scheme, or without host or port.
    static std::optional<QNetworkProxy> parseProxyUrl(const QString &text);
    // text with the password of a URL in it replaced by "***".
    static QString masked(const QString &text);
    // "http://host:port" of proxy, without user and password.
    static QString addressOf(const QNetworkProxy &proxy);

    // Why [Update] Proxy cannot be used, its password masked; empty when it can.
    static QString setUpProblem(const ConfigStore &config);

    // The proxies of the system's settings for query: the environment's variables (lowercase before uppercase,
    // which Qt does not read), or the user's settings on Windows.
    static QList<QNetworkProxy> systemProxiesFor(const QNetworkProxyQuery &query);
    // Whether host is left out of the proxy by a no_proxy list ("127.0.0.1,.example.org,*").
    static bool bypasses(const QString &host, const QString &noProxy);

    // Gives manager the proxies of [Update] Proxy.
    static void apply(QNetworkAccessManager &manager);
    // Records on reply the proxy it goes through, for failureOf.
    static void watch(QNetworkAccessManager &manager, QNetworkReply *reply);
    // Why reply failed at its proxy, naming the proxy's address and the URL; empty when it did not.
    static QString failureOf(QNetworkReply *reply);
    // Whether another attempt may get past such a failure: a cut or a timeout may; a refusal, a wanted password or
    // an answer that is no HTTP does not.
    static bool isPassing(QNetworkReply *reply);
};
