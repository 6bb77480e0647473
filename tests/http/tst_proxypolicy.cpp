// The spellings of [Update] Proxy, the masking of its password, the environment's proxy variables and
// no_proxy, and which requests the kept-connection reader still answers once a proxy is set.
#include "http/keepaliveaccessmanager.h"
#include "http/proxypolicy.h"
#include "support/proxyfixture.h"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTest>

namespace {

// "NAME=value" pairs into the environment.
void setVariables(const QStringList &assignments)
{
    for (const QString &assignment : assignments) {
        const int equals = assignment.indexOf(QLatin1Char('='));
        qputenv(assignment.left(equals).toLatin1().constData(), assignment.mid(equals + 1).toUtf8());
    }
}

} // namespace

class TestProxyPolicy : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { clearProxyVariables(); }
    void parse_data();
    void parse();
    void masked_data();
    void masked();
    void bypasses_data();
    void bypasses();
    void systemProxies_data();
    void systemProxies();
    void plainReaderOnlyGoesDirectly();
};

void TestProxyPolicy::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    const int system = int(ProxyPolicy::Mode::System);
    const int direct = int(ProxyPolicy::Mode::Direct);
    const int explicitly = int(ProxyPolicy::Mode::Explicit);
    const QString none;
    QTest::newRow("empty") << "" << true << system << none << 0 << none << none;
    QTest::newRow("blanks") << "  " << true << system << none << 0 << none << none;
    QTest::newRow("direct") << "direct" << true << direct << none << 0 << none << none;
    QTest::newRow("Direct") << "Direct" << true << direct << none << 0 << none << none;
    QTest::newRow("none") << "none" << true << direct << none << 0 << none << none;
    QTest::newRow("host and port") << "http://127.0.0.1:3128" << true << explicitly << "127.0.0.1" << 3128 << none
                                   << none;
    QTest::newRow("trailing slash") << "http://proxy.example:8080/" << true << explicitly << "proxy.example" << 8080
                                    << none << none;
    QTest::newRow("user and password") << "http://me:s%40cret@proxy.example:8080" << true << explicitly
                                       << "proxy.example" << 8080 << "me"
                                       << "s@cret";
    QTest::newRow("IPv6") << "http://[::1]:3128" << true << explicitly << "::1" << 3128 << none << none;
    QTest::newRow("no scheme") << "127.0.0.1:3128" << false << 0 << none << 0 << none << none;
    QTest::newRow("no port") << "http://127.0.0.1" << false << 0 << none << 0 << none << none;
    QTest::newRow("port 0") << "http://127.0.0.1:0" << false << 0 << none << 0 << none << none;
    QTest::newRow("no host") << "http://:3128" << false << 0 << none << 0 << none << none;
    QTest::newRow("https") << "https://127.0.0.1:3128" << false << 0 << none << 0 << none << none;
    QTest::newRow("socks5") << "socks5://127.0.0.1:1080" << false << 0 << none << 0 << none << none;
    QTest::newRow("a path") << "http://127.0.0.1:3128/x" << false << 0 << none << 0 << none << none;
    QTest::newRow("a query") << "http://127.0.0.1:3128?x" << false << 0 << none << 0 << none << none;
    QTest::newRow("a word") << "proxy" << false << 0 << none << 0 << none << none;
}

void TestProxyPolicy::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, usable);
    const std::optional<ProxyPolicy::Setting> setting = ProxyPolicy::parse(text);
    QCOMPARE(bool(setting), usable);
    if (!setting)
        return;
    QTEST(int(setting->mode), "mode");
    if (setting->mode != ProxyPolicy::Mode::Explicit)
        return;
    QCOMPARE(setting->proxy.type(), QNetworkProxy::HttpProxy);
    QTEST(setting->proxy.hostName(), "host");
    QTEST(int(setting->proxy.port()), "port");
    QTEST(setting->proxy.user(), "user");
    QTEST(setting->proxy.password(), "password");
    // The address a failure names carries neither.
    QCOMPARE(ProxyPolicy::addressOf(setting->proxy).contains(QLatin1Char('@')), false);
}

void TestProxyPolicy::masked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no credentials") << "http://127.0.0.1:3128"
                                    << "http://127.0.0.1:3128";
    QTest::newRow("user alone") << "http://me@127.0.0.1:3128"
                                << "http://me@127.0.0.1:3128";
    QTest::newRow("user and password") << "http://me:secret@127.0.0.1:3128"
                                       << "http://me:***@127.0.0.1:3128";
    QTest::newRow("@ in the password") << "http://me:se@cret@127.0.0.1:3128/"
                                       << "http://me:***@127.0.0.1:3128/";
    QTest::newRow("other scheme") << "socks5://me:secret@127.0.0.1:1080"
                                  << "socks5://me:***@127.0.0.1:1080";
    QTest::newRow("no scheme") << "me:secret@127.0.0.1:3128"
                               << "me:***@127.0.0.1:3128";
    QTest::newRow("no host") << "http://me:secret@:3128"
                             << "http://me:***@:3128";
    QTest::newRow("@ in the path only") << "http://127.0.0.1:3128/a@b"
                                        << "http://127.0.0.1:3128/a@b";
    QTest::newRow("a word") << "proxy"
                            << "proxy";
}

void TestProxyPolicy::masked()
{
    QFETCH(QString, text);
    QTEST(ProxyPolicy::masked(text), "shown");
}

void TestProxyPolicy::bypasses_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<bool>("bypassed");
    QTest::newRow("empty list") << "127.0.0.1"
                                << "" << false;
    QTest::newRow("the address") << "127.0.0.1"
                                 << "127.0.0.1" << true;
    QTest::newRow("in a list with blanks") << "127.0.0.1"
                                           << "localhost, 127.0.0.1" << true;
    QTest::newRow("another address") << "127.0.0.2"
                                     << "127.0.0.1" << false;
    QTest::newRow("star") << "updates.example"
                          << "*" << true;
    QTest::newRow("domain suffix") << "updates.example.org"
                                   << "example.org" << true;
    QTest::newRow("leading dot") << "updates.example.org"
                                 << ".example.org" << true;
    QTest::newRow("leading star-dot") << "updates.example.org"
                                      << "*.example.org" << true;
    QTest::newRow("no partial label") << "badexample.org"
                                      << "example.org" << false;
    QTest::newRow("case") << "Updates.Example.org"
                          << "EXAMPLE.ORG" << true;
}

void TestProxyPolicy::bypasses()
{
    QFETCH(QString, host);
    QFETCH(QString, noProxy);
    QTEST(ProxyPolicy::bypasses(host, noProxy), "bypassed");
}

void TestProxyPolicy::systemProxies_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("proxy"); // host:port, empty for none

    const QString http = QStringLiteral("http://updates.example/app/update.ini");
    const QString https = QStringLiteral("https://updates.example/app/update.ini");
    QTest::newRow("none") << QStringList() << http << "";
    QTest::newRow("http_proxy") << QStringList{"http_proxy=http://10.0.0.1:3128"} << http << "10.0.0.1:3128";
    QTest::newRow("HTTP_PROXY") << QStringList{"HTTP_PROXY=http://10.0.0.2:3128"} << http << "10.0.0.2:3128";
    QTest::newRow("lowercase first") << QStringList{"http_proxy=http://10.0.0.1:3128", "HTTP_PROXY=http://10.0.0.2:1"}
                                     << http << "10.0.0.1:3128";
    QTest::newRow("no scheme") << QStringList{"http_proxy=10.0.0.1:3128"} << http << "10.0.0.1:3128";
    QTest::newRow("https_proxy for https")
        << QStringList{"http_proxy=http://10.0.0.1:1", "https_proxy=10.0.0.3:8080"} << https << "10.0.0.3:8080";
    QTest::newRow("HTTPS_PROXY for https") << QStringList{"HTTPS_PROXY=10.0.0.3:8080"} << https << "10.0.0.3:8080";
    QTest::newRow("https falls back to http_proxy")
        << QStringList{"http_proxy=10.0.0.1:3128"} << https << "10.0.0.1:3128";
    QTest::newRow("https_proxy not for http") << QStringList{"https_proxy=10.0.0.3:8080"} << http << "";
    QTest::newRow("no_proxy") << QStringList{"http_proxy=10.0.0.1:3128", "no_proxy=example"} << http << "";
    QTest::newRow("NO_PROXY") << QStringList{"http_proxy=10.0.0.1:3128", "NO_PROXY=updates.example"} << http << "";
    QTest::newRow("no_proxy elsewhere") << QStringList{"http_proxy=10.0.0.1:3128", "no_proxy=other.example"} << http
                                        << "10.0.0.1:3128";
    QTest::newRow("socks5 is no http proxy") << QStringList{"http_proxy=socks5://10.0.0.1:1080"} << http << "";
}

void TestProxyPolicy::systemProxies()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, url);
    QFETCH(QString, proxy);
    clearProxyVariables();
    setVariables(variables);
    const QList<QNetworkProxy> proxies = ProxyPolicy::systemProxiesFor(QNetworkProxyQuery(QUrl(url)));
    QCOMPARE(proxies.size(), 1);
    const QNetworkProxy &first = proxies.first();
    QCOMPARE(first.type() == QNetworkProxy::NoProxy ? QString()
                                                    : QStringLiteral("%1:%2").arg(first.hostName()).arg(first.port()),
             proxy);
}

void TestProxyPolicy::plainReaderOnlyGoesDirectly()
{
    // The test's own folder has no system.cfg: the system's settings, that is the environment.
    const QNetworkRequest request{QUrl(QStringLiteral("http://127.0.0.1:1/a"))};
    clearProxyVariables();
    QVERIFY(KeepAliveAccessManager().answersPlainly(request));
    setVariables({QStringLiteral("http_proxy=http://127.0.0.1:2")});
    QVERIFY(!KeepAliveAccessManager().answersPlainly(request));
    setVariables({QStringLiteral("no_proxy=127.0.0.1")});
    QVERIFY(KeepAliveAccessManager().answersPlainly(request));
}

QTEST_GUILESS_MAIN(TestProxyPolicy)
#include "tst_proxypolicy.moc"
