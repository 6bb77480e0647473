// update.exe over the HTTP channel through a real tinyproxy on 127.0.0.1: the proxy of [Update] Proxy and of the
// environment, no_proxy, https with CONNECT, a proxy that refuses or wants a password (which is never written
// anywhere), a file cut mid-body through the proxy and resumed, and values of [Update] Proxy that cannot be used.
#include "support/clientprograms.h"
#include "support/hostileserver.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/proxyfixture.h"
#include "support/testcertificates.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
const QByteArray SetupFailureLine = R"({"errormsg":"Controller initialization failed","success":false,"update":true})";
const QString User = QStringLiteral("updater");
const QString Password = QStringLiteral("Pw-7f3a91c2");
const QString WrongPassword = QStringLiteral("Pw-wrong-55e1");

enum class Route {
    Setting,     // [Update] Proxy
    Environment, // http_proxy and https_proxy of update.exe's environment
    Direct,      // [Update] Proxy=direct, with the proxy in the environment
};
enum class Peer {
    Open,
    WithPassword,
    RefusingLoopback,
    Closed, // no proxy at all: a closed port
};

// Sets the proxy variables of this process, which update.exe inherits, for one run; none of the test machine's
// own stay.
class ProxyEnvironment
{
public:
    explicit ProxyEnvironment(const QString &proxy = QString(), const QString &noProxy = QString())
    {
        clearProxyVariables();
        if (!proxy.isEmpty()) {
            qputenv("http_proxy", proxy.toUtf8());
            qputenv("https_proxy", proxy.toUtf8());
        }
        if (!noProxy.isEmpty())
            qputenv("no_proxy", noProxy.toUtf8());
    }
    ~ProxyEnvironment() { clearProxyVariables(); }
    ProxyEnvironment(const ProxyEnvironment &) = delete;
    ProxyEnvironment &operator=(const ProxyEnvironment &) = delete;
};

// The files of the installation once release is installed from webRoot's app/ (with the extra files the test
// put there).
FileSet installedFrom(const Release &release, const QTemporaryDir &webRoot, const FileSet &extra)
{
    FileSet expected = release.files();
    expected.insert(QStringLiteral("md5.txt"), readFile(webRoot.filePath(QStringLiteral("app/2.0.0/md5.txt"))));
    expected.insert(QStringLiteral("update/update.ini"), readFile(webRoot.filePath(QStringLiteral("app/update.ini"))));
    for (auto it = extra.begin(); it != extra.end(); ++it)
        expected.insert(it.key(), it.value());
    return expected;
}

// Where a password may have been written by a run: its log, its standard output and its outcome file.
void verifyNoPasswordIn(const Installation &app, const ToolRun &run)
{
    for (const QString &password : {Password, WrongPassword}) {
        const QByteArray bytes = password.toUtf8();
        QVERIFY2(!app.log().contains(bytes), "update.log holds the proxy's password");
        QVERIFY2(!run.out.contains(bytes) && !run.err.contains(bytes), "the output holds the proxy's password");
        QVERIFY2(!app.read(QStringLiteral("update/last-run.json")).contains(bytes),
                 "update/last-run.json holds the proxy's password");
    }
}

const QString ConnectionsKey =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections");
const QString SettingsValue = QStringLiteral("DefaultConnectionSettings");

// The user's proxy of Windows (Internet Options) in the Wine prefix for one run: the registry value that
// WinHTTP reads, with host:port as the proxy for every protocol and nothing bypassed.
class WineProxySettings
{
public:
    explicit WineProxySettings(const QString &hostPort)
    {
        const auto dword = [](quint32 value) {
            QByteArray bytes(4, '\0');
            for (int i = 0; i < 4; ++i)
                bytes[i] = static_cast<char>(value >> (8 * i));
            return bytes;
        };
        // Magic, version, flags (direct and a proxy), the proxy, an empty bypass list and no script address.
        const QByteArray proxy = hostPort.toLatin1();
        const QByteArray blob = dword(0x46) + dword(0) + dword(3) + dword(static_cast<quint32>(proxy.size())) + proxy +
                                dword(0) + dword(0) + QByteArray(32, '\0');
        set = reg({QStringLiteral("add"), ConnectionsKey, QStringLiteral("/v"), SettingsValue, QStringLiteral("/t"),
                   QStringLiteral("REG_BINARY"), QStringLiteral("/d"), QString::fromLatin1(blob.toHex()),
                   QStringLiteral("/f")});
    }
    ~WineProxySettings()
    {
        reg({QStringLiteral("delete"), ConnectionsKey, QStringLiteral("/v"), SettingsValue, QStringLiteral("/f")});
    }
    WineProxySettings(const WineProxySettings &) = delete;
    WineProxySettings &operator=(const WineProxySettings &) = delete;

    bool isSet() const { return set; }

private:
    static bool reg(const QStringList &arguments)
    {
        QProcess process;
        process.setProgram(qEnvironmentVariable("UPDATE_WINE"));
        process.setArguments(QStringList{QStringLiteral("reg")} + arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start();
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    bool set = false;
};

} // namespace

Q_DECLARE_METATYPE(Route)
Q_DECLARE_METATYPE(Peer)

class TestProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void update_data();
    void update();
    void cutMidFileIsResumedThroughTheProxy();
    void windowsUsersProxyIsTaken();
    void unusableProxyRefusesSetUp_data();
    void unusableProxyRefusesSetUp();

private:
    std::unique_ptr<TestCertificates> certificates;
};

void TestProxy::initTestCase()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/tinyproxy")))
        QSKIP("tinyproxy is not installed (scripts/install-deps.sh installs it)");
    certificates = std::make_unique<TestCertificates>();
    QVERIFY2(certificates->isValid(), qPrintable(certificates->errorText()));
}

void TestProxy::update_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<QString>("password"); // in the proxy URL with User when not empty
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<bool>("tls");
    // The error record, %1 the proxy's address and %2 the version file's URL; empty when the update is installed.
    QTest::addColumn<QString>("failure");

    const QString refused = QStringLiteral("代理服务器拒绝连接: %1（%2）");
    const QString wantsPassword = QStringLiteral("代理服务器要求认证: %1（%2）");
    const QString none;
    QTest::newRow("http through [Update] Proxy: installed")
        << Route::Setting << Peer::Open << none << none << false << none;
    QTest::newRow("http through http_proxy: installed")
        << Route::Environment << Peer::Open << none << none << false << none;
    QTest::newRow("https through [Update] Proxy with CONNECT: installed")
        << Route::Setting << Peer::Open << none << none << true << none;
    QTest::newRow("https through https_proxy with CONNECT: installed")
        << Route::Environment << Peer::Open << none << none << true << none;
    QTest::newRow("no_proxy past a dead http_proxy: installed directly")
        << Route::Environment << Peer::Closed << none << QStringLiteral("localhost,127.0.0.1") << false << none;
    QTest::newRow("[Update] Proxy=direct past a dead http_proxy: installed directly")
        << Route::Direct << Peer::Closed << none << none << false << none;
    QTest::newRow("proxy not running: refused") << Route::Setting << Peer::Closed << none << none << false << refused;
    QTest::newRow("proxy not running, https: refused")
        << Route::Setting << Peer::Closed << none << none << true << refused;
    // Its own error page, which the channel cannot tell from the server's.
    QTest::newRow("proxy denying loopback, http: refused")
        << Route::Setting << Peer::RefusingLoopback << none << none << false
        << QStringLiteral("代理服务器或服务器拒绝访问（HTTP 403）: %1（%2）");
    QTest::newRow("proxy denying loopback, https: refused")
        << Route::Setting << Peer::RefusingLoopback << none << none << true << refused;
    QTest::newRow("password, right one: installed")
        << Route::Setting << Peer::WithPassword << Password << none << false << none;
    QTest::newRow("password, right one, https: installed")
        << Route::Setting << Peer::WithPassword << Password << none << true << none;
    QTest::newRow("password in http_proxy: installed")
        << Route::Environment << Peer::WithPassword << Password << none << false << none;
    QTest::newRow("password, none given: refused")
        << Route::Setting << Peer::WithPassword << none << none << false << wantsPassword;
    QTest::newRow("password, none given, https: refused")
        << Route::Setting << Peer::WithPassword << none << none << true << wantsPassword;
    QTest::newRow("password, wrong one: refused")
        << Route::Setting << Peer::WithPassword << WrongPassword << none << false << wantsPassword;
    QTest::newRow("password, wrong one, https: refused")
        << Route::Setting << Peer::WithPassword << WrongPassword << none << true << wantsPassword;
}

void TestProxy::update()
{
    QFETCH(Route, route);
    QFETCH(Peer, peer);
    QFETCH(QString, password);
    QFETCH(QString, noProxy);
    QFETCH(bool, tls);
    QFETCH(QString, failure);
    if (route == Route::Environment && runsWindowsClient())
        QSKIP("Windows takes the user's proxy settings, not the environment's variables");

    QTemporaryDir webRoot;
    QVERIFY(webRoot.isValid());
    // Two files: the second download goes over the connection the first one left open.
    const Release release({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("bin/extra.dll"), "extra"}});
    QVERIFY(publishHttp(release, QStringLiteral("2.0.0"), webRoot.filePath(QStringLiteral("app"))));
    const TestCertificates::Pair served = certificates->server();
    const NginxFixture nginx =
        tls ? NginxFixture(webRoot.path(), NginxFixture::TlsListener{served.certificate, served.key, QString()})
            : NginxFixture(webRoot.path());
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorText()));
    const QUrl tlsUrl(nginx.tlsBaseUrl());

    std::optional<ProxyFixture> proxy;
    QString address = QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort());
    if (peer != Peer::Closed) {
        ProxyFixture::Options options;
        if (peer == Peer::WithPassword) {
            options.user = User;
            options.password = Password;
        }
        options.refusesLoopback = peer == Peer::RefusingLoopback;
        if (tls)
            options.connectPorts = {static_cast<quint16>(tlsUrl.port())};
        proxy.emplace(options);
        QVERIFY2(proxy->isRunning(), qPrintable(proxy->errorText()));
        address = proxy->address();
    }
    QUrl proxyUrl(address);
    if (!password.isEmpty()) {
        proxyUrl.setUserName(User);
        proxyUrl.setPassword(password);
    }

    Installation app;
    const QString baseUrl = (tls ? nginx.tlsBaseUrl() : nginx.baseUrl()) + QStringLiteral("app/");
    app.set(QStringLiteral("Update/URL"), baseUrl);
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    FileSet extra;
    if (tls) {
        QVERIFY(QFile::copy(certificates->caFile(), app.file(QStringLiteral("private-ca.pem"))));
        app.set(QStringLiteral("Update/CaFile"), QStringLiteral("private-ca.pem"));
        extra.insert(QStringLiteral("private-ca.pem"), readFile(certificates->caFile()));
    }
    if (route != Route::Environment)
        app.set(QStringLiteral("Update/Proxy"),
                route == Route::Direct ? QStringLiteral("direct") : proxyUrl.toString());
    const FileSet installed = app.snapshot();

    const ProxyEnvironment environment(route == Route::Setting ? QString() : proxyUrl.toString(), noProxy);
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    verifyNoPasswordIn(app, run);
    if (failure.isEmpty()) {
        QCOMPARE(lastJsonLine(run.out), UpdateLine);
        QCOMPARE(app.differencesFrom(installedFrom(release, webRoot, extra)).join(QStringLiteral(", ")), QString());
        if (!proxy)
            return;
        // Through the proxy, not past it.
        const QString expectedRequest = tls ? QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1").arg(tlsUrl.port())
                                            : QStringLiteral("GET %1update.ini HTTP/1.1").arg(baseUrl);
        QVERIFY2(proxy->requestLines().contains(expectedRequest),
                 qPrintable(proxy->requestLines().join(QLatin1Char('\n'))));
        return;
    }
    const QJsonObject expected{
        {"errormsg", QStringLiteral("下载%1update.ini失败").arg(baseUrl)}, {"success", false}, {"update", false}};
    QCOMPARE(lastJsonLine(run.out), QJsonDocument(expected).toJson(QJsonDocument::Compact));
    const QString line = failure.arg(address, baseUrl + QStringLiteral("update.ini"));
    QVERIFY2(hasErrorRecord(app.log(), line), app.log().constData());
    QCOMPARE(app.differencesFrom(installed), QStringList());
    // Neither a refusal nor a wrong password is tried again and again: without a password, with it, and (for a
    // 401, which Qt takes for the server's) once more without one of the server's.
    if (proxy)
        QVERIFY2(proxy->requestLines().size() <= 3, qPrintable(proxy->requestLines().join(QLatin1Char('\n'))));
}

void TestProxy::cutMidFileIsResumedThroughTheProxy()
{
    Installation app;
    HostileServer server(Channel::Http);
    QByteArray body(256 * 1024, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 % 251);
    server.serve({{QStringLiteral("big.bin"), body}});
    const QString path = HostileServer::httpFile(QStringLiteral("big.bin"));
    constexpr int CutAt = 100000;
    server.http().setResponse(path, body, ScriptedHttpServer::Kind::CutOnce, CutAt,
                              ScriptedHttpServer::Ranges::Honoured);
    server.configure(app);
    const ProxyFixture proxy;
    QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorText()));
    app.set(QStringLiteral("Update/Proxy"), proxy.address());
    app.set(QStringLiteral("Update/RetryDelays"), QStringLiteral("0"));

    const ProxyEnvironment environment;
    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QCOMPARE(app.read(QStringLiteral("big.bin")), body);
    QVERIFY2(hasRecord(app.log(), QStringLiteral("info"),
                       QStringLiteral("断点续传: %1, 从第%2字节继续")
                           .arg(pathAsClientSees(app.file(QStringLiteral("UpdateTmp//big.bin"))))
                           .arg(CutAt)),
             app.log().constData());
    // Both requests of the file went through the proxy, the second one for the rest.
    const QString fileUrl = server.http().baseUrl() + path.mid(1);
    QCOMPARE(proxy.requestLines().count(QStringLiteral("GET %1 HTTP/1.1").arg(fileUrl)), 2);
    const QList<QByteArray> ranges = server.http().requestHeaders("Range");
    QVERIFY2(ranges.contains(QByteArray("bytes=") + QByteArray::number(CutAt) + '-'), ranges.join(", ").constData());
}

void TestProxy::windowsUsersProxyIsTaken()
{
    if (!runsWindowsClient())
        QSKIP("the user's proxy settings of Windows: with the Windows client under Wine");
    QTemporaryDir webRoot;
    QVERIFY(webRoot.isValid());
    const Release release({{QStringLiteral("bin/core.dll"), "core 2.0.0"}});
    QVERIFY(publishHttp(release, QStringLiteral("2.0.0"), webRoot.filePath(QStringLiteral("app"))));
    const NginxFixture nginx(webRoot.path());
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorText()));
    const ProxyFixture proxy;
    QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorText()));

    Installation app;
    // Windows sends no loopback address through the system's proxy; a name goes through it.
    const QString baseUrl = QStringLiteral("http://localhost:%1/app/").arg(nginx.port());
    app.set(QStringLiteral("Update/URL"), baseUrl);
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    const WineProxySettings settings(QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
    QVERIFY(settings.isSet());

    const ProxyEnvironment environment;
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QCOMPARE(app.differencesFrom(installedFrom(release, webRoot, FileSet())).join(QStringLiteral(", ")), QString());
    const QString expectedRequest = QStringLiteral("GET %1update.ini HTTP/1.1").arg(baseUrl);
    QVERIFY2(proxy.requestLines().contains(expectedRequest), qPrintable(proxy.requestLines().join(QLatin1Char('\n'))));
    // The host program starts a second later, in the installation's folder.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
}

void TestProxy::unusableProxyRefusesSetUp_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown"); // as the refusal names it

    QTest::newRow("no URL") << "proxy.example"
                            << "proxy.example";
    QTest::newRow("no port") << "http://127.0.0.1"
                             << "http://127.0.0.1";
    QTest::newRow("no host, with a password")
        << QStringLiteral("http://%1:%2@:3128").arg(User, Password) << QStringLiteral("http://%1:***@:3128").arg(User);
    QTest::newRow("socks5, with a password") << QStringLiteral("socks5://%1:%2@127.0.0.1:1080").arg(User, Password)
                                             << QStringLiteral("socks5://%1:***@127.0.0.1:1080").arg(User);
    QTest::newRow("https proxy") << "https://127.0.0.1:3128"
                                 << "https://127.0.0.1:3128";
    QTest::newRow("a path") << "http://127.0.0.1:3128/proxy"
                            << "http://127.0.0.1:3128/proxy";
}

void TestProxy::unusableProxyRefusesSetUp()
{
    QFETCH(QString, value);
    QFETCH(QString, shown);

    Installation app;
    // No server: nothing may be asked for.
    app.set(QStringLiteral("Update/URL"), QStringLiteral("http://127.0.0.1:%1/app/").arg(closedLoopbackPort()));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    app.set(QStringLiteral("Update/Proxy"), value);
    const FileSet installed = app.snapshot();

    const ProxyEnvironment environment;
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(lastJsonLine(run.out), SetupFailureLine);
    const QString line =
        QStringLiteral("[Update] Proxy \"%1\" is no proxy (http://[user:password@]host:port, direct, or "
                       "empty for the system's settings); nothing is checked or changed")
            .arg(shown);
    QVERIFY2(hasErrorRecord(app.log(), line), app.log().constData());
    QCOMPARE(app.differencesFrom(installed), QStringList());
    verifyNoPasswordIn(app, run);
}

QTEST_GUILESS_MAIN(TestProxy)
#include "tst_proxy.moc"
