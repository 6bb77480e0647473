// update.exe over HTTPS from nginx, alone or through tinyproxy with CONNECT, when the check has passed and the
// file's transfer is cut: a cut once is retried and resumed with Range, and the update installs byte for byte;
// a cut at every attempt fails the update cleanly with a record that names the cause, and installs nothing.
// nginx passes the file on from a scripted server behind it, which cuts it.
#include "support/clientprograms.h"
#include "support/hostileserver.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/proxyfixture.h"
#include "support/testcertificates.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
constexpr int CutAt = 100000;

QByteArray patterned(int size)
{
    QByteArray body(size, '\0');
    for (int i = 0; i < size; ++i)
        body[i] = static_cast<char>(i * 7 % 251);
    return body;
}

} // namespace

class TestCutMidFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cutAfterTheCheck_data();
    void cutAfterTheCheck();

private:
    std::unique_ptr<TestCertificates> certificates;
};

void TestCutMidFile::initTestCase()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/tinyproxy")))
        QSKIP("tinyproxy is not installed (scripts/install-deps.sh installs it)");
    certificates = std::make_unique<TestCertificates>();
    QVERIFY2(certificates->isValid(), qPrintable(certificates->errorText()));
}

void TestCutMidFile::cutAfterTheCheck_data()
{
    QTest::addColumn<bool>("throughProxy");
    QTest::addColumn<bool>("everyTime");
    QTest::newRow("https, cut once: resumed") << false << false;
    QTest::newRow("https through the proxy, cut once: resumed") << true << false;
    QTest::newRow("https, cut at every attempt: failed") << false << true;
    QTest::newRow("https through the proxy, cut at every attempt: failed") << true << true;
}

void TestCutMidFile::cutAfterTheCheck()
{
    QFETCH(bool, throughProxy);
    QFETCH(bool, everyTime);

    Installation app;
    HostileServer server(Channel::Http);
    const QByteArray body = patterned(256 * 1024);
    server.serve({{QStringLiteral("big.bin"), body}});
    const QString path = HostileServer::httpFile(QStringLiteral("big.bin"));
    // Each cut answer ends CutAt bytes after where it began: two attempts never make the whole file.
    server.http().setResponse(path, body, everyTime ? ScriptedHttpServer::Kind::Cut : ScriptedHttpServer::Kind::CutOnce,
                              CutAt, ScriptedHttpServer::Ranges::Honoured);
    server.configure(app);

    // nginx hands on what the scripted server sends as it comes, and ends its own answer where that one ends.
    QTemporaryDir emptyRoot;
    QVERIFY(emptyRoot.isValid());
    const TestCertificates::Pair served = certificates->server();
    const QString passOn =
        QStringLiteral("        location /up/ { proxy_pass %1; proxy_buffering off; }\n").arg(server.http().baseUrl());
    const NginxFixture nginx(emptyRoot.path(), NginxFixture::TlsListener{served.certificate, served.key, passOn});
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorText()));
    const QString baseUrl = nginx.tlsBaseUrl() + QStringLiteral("up/");
    app.set(QStringLiteral("Update/URL"), baseUrl);
    QVERIFY(QFile::copy(certificates->caFile(), app.file(QStringLiteral("private-ca.pem"))));
    app.set(QStringLiteral("Update/CaFile"), QStringLiteral("private-ca.pem"));
    app.set(QStringLiteral("Update/RetryDelays"), QStringLiteral("0"));
    const quint16 tlsPort = static_cast<quint16>(QUrl(nginx.tlsBaseUrl()).port());
    std::optional<ProxyFixture> proxy;
    if (throughProxy) {
        ProxyFixture::Options options;
        options.connectPorts = {tlsPort};
        proxy.emplace(options);
        QVERIFY2(proxy->isRunning(), qPrintable(proxy->errorText()));
        app.set(QStringLiteral("Update/Proxy"), proxy->address());
    }
    clearProxyVariables();
    const FileSet installed = app.snapshot();

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    // The check's report says an update is there either way; exit code 2 says its download failed.
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QCOMPARE(run.exitCode, everyTime ? 2 : 0);
    // The check passed either way: the file itself was asked for twice, the second time for its rest.
    QCOMPARE(server.http().requestedPaths().count(path), 2);
    const QList<QByteArray> ranges = server.http().requestHeaders("Range");
    QVERIFY2(ranges.contains(QByteArray("bytes=") + QByteArray::number(CutAt) + '-'), ranges.join(", ").constData());
    if (proxy) {
        const QString tunnel = QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1").arg(tlsPort);
        QVERIFY2(proxy->requestLines().contains(tunnel), qPrintable(proxy->requestLines().join(QLatin1Char('\n'))));
    }
    const QString partPath = app.file(QStringLiteral("UpdateTmp//big.bin"));
    QVERIFY2(hasRecord(app.log(), QStringLiteral("info"),
                       QStringLiteral("断点续传: %1, 从第%2字节继续").arg(pathAsClientSees(partPath)).arg(CutAt)),
             app.log().constData());
    if (!everyTime) {
        QCOMPARE(app.read(QStringLiteral("big.bin")), body);
        // The host program starts a second later, in the installation's folder.
        QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
        return;
    }
    QVERIFY2(hasErrorRecord(app.log(), QStringLiteral("下载文件 \"big.bin\" 时出错: Connection closed")),
             app.log().constData());
    QVERIFY2(hasErrorRecord(app.log(), QStringLiteral("下载最终失败，已达到最大重试次数: big.bin")),
             app.log().constData());
    QCOMPARE(app.differencesFrom(installed), QStringList());
}

QTEST_GUILESS_MAIN(TestCutMidFile)
#include "tst_cutmidfile.moc"
