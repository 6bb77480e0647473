// The access manager that answers plain http:// GETs over kept connections: against nginx it must answer as
// Qt's own manager does (status, error, headers, body), keep one connection for many requests and hold a full
// read buffer in the socket; against a scripted server, the faults nginx will not produce: a kept connection
// closed under a request, a stall, a request that would carry a line break. Over TLS: one kept connection, and
// a certificate error that no caller can talk it into accepting.
#include "http/keepaliveaccessmanager.h"
#include "support/nginxfixture.h"
#include "support/testcertificates.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7) % 251);
    return bytes;
}

// What a reply came to once finished.
struct Answer
{
    int error = 0;
    QVariant status;
    QByteArray body;
    QVariant length;
    QByteArray contentRange;
    QByteArray etag;
    QByteArray location;
};

Answer fetch(QNetworkAccessManager &manager, const QNetworkRequest &request)
{
    QNetworkReply *reply = manager.get(request);
    Answer answer;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&]() { answer.body += reply->readAll(); });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(10000))
        return answer;
    answer.body += reply->readAll();
    answer.error = reply->error();
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    answer.length = reply->header(QNetworkRequest::ContentLengthHeader);
    answer.contentRange = reply->rawHeader("Content-Range");
    answer.etag = reply->rawHeader("ETag");
    answer.location = reply->rawHeader("Location");
    reply->deleteLater();
    return answer;
}

// Answers every request of a connection with answerFor(its number over all connections, from 0); an empty
// answer closes the connection without one, and an answer that names no length closes it after.
class KeptConnectionServer : public QObject
{
public:
    explicit KeptConnectionServer(std::function<QByteArray(int)> answerFor) : answerFor(std::move(answerFor))
    {
        connect(&server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer]() { serve(socket, *buffer); });
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }

    int connections = 0;
    QList<QByteArray> requests;

private:
    void serve(QTcpSocket *socket, QByteArray &buffer)
    {
        buffer += socket->readAll();
        for (int end = buffer.indexOf("\r\n\r\n"); end >= 0; end = buffer.indexOf("\r\n\r\n")) {
            requests << buffer.left(end);
            buffer.remove(0, end + 4);
            const QByteArray answer = answerFor(requests.size() - 1);
            if (answer.isEmpty()) {
                socket->disconnectFromHost();
                return;
            }
            socket->write(answer);
            if (!answer.contains("Content-Length"))
                socket->disconnectFromHost();
        }
    }

    std::function<QByteArray(int)> answerFor;
    QTcpServer server;
};

QByteArray okAnswer(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

class TestKeepAliveAccessManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answersAsQtsOwnManager_data();
    void answersAsQtsOwnManager();
    void keepsOneConnectionForManyRequests();
    void aFullReadBufferWaitsInTheSocket();
    void aFullReadBufferWaitsInTheTlsSocket();
    void aKeptConnectionClosedUnderARequestIsOpenedAfresh();
    void anAnswerWithoutLengthEndsWithItsConnection();
    void aBrokenAnswerFailsAndIsNotKept();
    void aRequestThatWouldCarryALineBreakIsNotSent();
    void abortEndsTheReplyAtOnce();
    void aStalledTransferTimesOut();
    void whatStaysWithQt_data();
    void whatStaysWithQt();
    void keepsOneTlsConnectionForManyRequests();
    void aCertificateErrorIsNeverAccepted();
    void aHandshakeWithNoTlsServerFailsAsQtsOwn();
    void whatGoesOverKeptTls_data();
    void whatGoesOverKeptTls();

private:
    // Reads big.bin while the reply's buffer is full: the rest waits in the socket, then comes whole.
    void readsBigFileThroughAFullBuffer(const QNetworkRequest &request);
    // nginx serving web over TLS with a certificate of certificates' CA, started on first use.
    NginxFixture &tlsNginx();
    // A request for path of tlsNginx(), trusting the CA when trusted.
    QNetworkRequest tlsRequest(const QString &path, bool trusted);

    QTemporaryDir web;
    std::unique_ptr<NginxFixture> nginx;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<NginxFixture> tlsServer;
};

void TestKeepAliveAccessManager::initTestCase()
{
    QVERIFY(web.isValid());
    QVERIFY(QDir().mkpath(web.filePath(QStringLiteral("dir"))));
    for (int i = 0; i < 20; ++i) {
        QFile file(web.filePath(QStringLiteral("f%1.bin").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pattern(1000 + i * 997, i));
    }
    QFile big(web.filePath(QStringLiteral("big.bin")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(pattern(8 << 20, 3));
    big.close();
    nginx = std::make_unique<NginxFixture>(web.path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
}

void TestKeepAliveAccessManager::answersAsQtsOwnManager_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("range");
    QTest::newRow("a whole file") << "f3.bin" << QByteArray();
    QTest::newRow("a missing file") << "none.bin" << QByteArray();
    QTest::newRow("the rest of a file") << "f7.bin" << QByteArray("bytes=1000-");
    QTest::newRow("a range past the end") << "f1.bin" << QByteArray("bytes=999999-");
    QTest::newRow("a folder without its slash") << "dir" << QByteArray();
}

void TestKeepAliveAccessManager::answersAsQtsOwnManager()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, range);
    QNetworkRequest request(QUrl(nginx->baseUrl() + path));
    if (!range.isEmpty())
        request.setRawHeader("Range", range);

    KeepAliveAccessManager ours;
    QVERIFY(ours.answersPlainly(request));
    QNetworkAccessManager qts;
    const Answer expected = fetch(qts, request);
    QVERIFY(expected.status.isValid());
    const Answer answer = fetch(ours, request);
    QCOMPARE(answer.error, expected.error);
    QCOMPARE(answer.status, expected.status);
    QCOMPARE(answer.body, expected.body);
    QCOMPARE(answer.length, expected.length);
    QCOMPARE(answer.contentRange, expected.contentRange);
    QCOMPARE(answer.etag, expected.etag);
    QCOMPARE(answer.location, expected.location);
}

void TestKeepAliveAccessManager::keepsOneConnectionForManyRequests()
{
    const int before = nginx->connectionsServed();
    const int requestsBefore = nginx->servedLines().size();
    KeepAliveAccessManager manager;
    for (int i = 0; i < 20; ++i) {
        const Answer answer =
            fetch(manager, QNetworkRequest(QUrl(nginx->baseUrl() + QStringLiteral("f%1.bin").arg(i))));
        QCOMPARE(answer.status.toInt(), 200);
        QCOMPARE(answer.body, pattern(1000 + i * 997, i));
    }
    QTRY_COMPARE(nginx->servedLines().size(), requestsBefore + 20);
    QCOMPARE(nginx->connectionsServed(), before + 1);
}

void TestKeepAliveAccessManager::aFullReadBufferWaitsInTheSocket()
{
    readsBigFileThroughAFullBuffer(QNetworkRequest(QUrl(nginx->baseUrl() + QStringLiteral("big.bin"))));
}

void TestKeepAliveAccessManager::aFullReadBufferWaitsInTheTlsSocket()
{
    QVERIFY2(tlsNginx().isRunning(), qPrintable(tlsNginx().errorText()));
    readsBigFileThroughAFullBuffer(tlsRequest(QStringLiteral("big.bin"), true));
}

void TestKeepAliveAccessManager::readsBigFileThroughAFullBuffer(const QNetworkRequest &request)
{
    KeepAliveAccessManager manager;
    QNetworkReply *reply = manager.get(request);
    constexpr qint64 Limit = 64 * 1024;
    reply->setReadBufferSize(Limit);
    QSignalSpy readable(reply, &QNetworkReply::readyRead);
    QVERIFY(readable.wait(10000));
    // Nothing read: the reply holds at most its limit and the one read that reached it.
    QTRY_VERIFY(reply->bytesAvailable() >= Limit);
    QCoreApplication::processEvents();
    QVERIFY2(reply->bytesAvailable() < Limit + 256 * 1024, qPrintable(QString::number(reply->bytesAvailable())));

    QByteArray body;
    connect(reply, &QNetworkReply::readyRead, reply, [&]() { body += reply->readAll(); });
    body += reply->readAll();
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    body += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(body.size(), 8 << 20);
    QVERIFY(body == pattern(8 << 20, 3));
    reply->deleteLater();
}

void TestKeepAliveAccessManager::aKeptConnectionClosedUnderARequestIsOpenedAfresh()
{
    // The second request reaches the first connection just as the server lets it go.
    KeptConnectionServer server([](int request) { return request == 1 ? QByteArray() : okAnswer("answer"); });
    KeepAliveAccessManager manager;
    QCOMPARE(fetch(manager, QNetworkRequest(server.url(QStringLiteral("/a")))).body, QByteArray("answer"));
    const Answer second = fetch(manager, QNetworkRequest(server.url(QStringLiteral("/b"))));
    QCOMPARE(second.error, int(QNetworkReply::NoError));
    QCOMPARE(second.body, QByteArray("answer"));
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.requests.size(), 3);
}

void TestKeepAliveAccessManager::anAnswerWithoutLengthEndsWithItsConnection()
{
    KeptConnectionServer server([](int) { return QByteArray("HTTP/1.1 200 OK\r\n\r\nall of it"); });
    KeepAliveAccessManager manager;
    for (int i = 0; i < 2; ++i) {
        const Answer answer = fetch(manager, QNetworkRequest(server.url(QStringLiteral("/x"))));
        QCOMPARE(answer.error, int(QNetworkReply::NoError));
        QCOMPARE(answer.body, QByteArray("all of it"));
    }
    QCOMPARE(server.connections, 2);
}

void TestKeepAliveAccessManager::aBrokenAnswerFailsAndIsNotKept()
{
    KeptConnectionServer server([](int request) {
        return request == 0 ? QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd")
                            : okAnswer("fine");
    });
    KeepAliveAccessManager manager;
    const Answer broken = fetch(manager, QNetworkRequest(server.url(QStringLiteral("/x"))));
    QCOMPARE(broken.error, int(QNetworkReply::ProtocolFailure));
    QCOMPARE(fetch(manager, QNetworkRequest(server.url(QStringLiteral("/y")))).body, QByteArray("fine"));
    QCOMPARE(server.connections, 2);
}

void TestKeepAliveAccessManager::aRequestThatWouldCarryALineBreakIsNotSent()
{
    KeptConnectionServer server([](int) { return okAnswer("x"); });
    KeepAliveAccessManager manager;
    QNetworkRequest request(server.url(QStringLiteral("/x")));
    request.setRawHeader("Range", "bytes=1-");
    request.setRawHeader("If-Range", "\"tag\"\r\nX-Injected: 1");
    const Answer answer = fetch(manager, request);
    QCOMPARE(answer.error, int(QNetworkReply::ProtocolInvalidOperationError));
    QCOMPARE(server.connections, 0);
}

void TestKeepAliveAccessManager::abortEndsTheReplyAtOnce()
{
    // Headers and a part of the body, then nothing.
    KeptConnectionServer server([](int) { return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"); });
    KeepAliveAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(server.url(QStringLiteral("/x"))));
    QSignalSpy readable(reply, &QNetworkReply::readyRead);
    QSignalSpy errors(reply, &QNetworkReply::errorOccurred);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(readable.wait(10000));
    reply->abort();
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<QNetworkReply::NetworkError>(), QNetworkReply::OperationCanceledError);
    QCOMPARE(finished.count(), 1);
    QVERIFY(reply->isFinished());
    reply->abort();
    QCOMPARE(finished.count(), 1);
    reply->deleteLater();
}

void TestKeepAliveAccessManager::aStalledTransferTimesOut()
{
    KeptConnectionServer server([](int) { return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"); });
    KeepAliveAccessManager manager;
    QNetworkRequest request(server.url(QStringLiteral("/x")));
    request.setTransferTimeout(200);
    const Answer answer = fetch(manager, request);
    QCOMPARE(answer.error, int(QNetworkReply::TimeoutError));
    QCOMPARE(answer.body, QByteArray("part"));
}

void TestKeepAliveAccessManager::whatStaysWithQt_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("proxy"); // QNetworkProxy::ProxyType of the manager
    QTest::addColumn<bool>("followsRedirects");
    QTest::addColumn<bool>("plainly");
    const int byDefault = QNetworkProxy::DefaultProxy;
    QTest::newRow("http") << "http://127.0.0.1:1/a" << byDefault << false << true;
    QTest::newRow("http, no proxy set") << "http://127.0.0.1:1/a" << int(QNetworkProxy::NoProxy) << false << true;
    QTest::newRow("https") << "https://127.0.0.1:1/a" << byDefault << false << false;
    QTest::newRow("through a proxy") << "http://127.0.0.1:1/a" << int(QNetworkProxy::HttpProxy) << false << false;
    QTest::newRow("a user in the URL") << "http://user:secret@127.0.0.1:1/a" << byDefault << false << false;
    QTest::newRow("redirects followed") << "http://127.0.0.1:1/a" << byDefault << true << false;
}

void TestKeepAliveAccessManager::whatStaysWithQt()
{
    QFETCH(QString, url);
    QFETCH(int, proxy);
    QFETCH(bool, followsRedirects);
    KeepAliveAccessManager manager;
    if (proxy != QNetworkProxy::DefaultProxy)
        manager.setProxy(QNetworkProxy(static_cast<QNetworkProxy::ProxyType>(proxy), QStringLiteral("127.0.0.1"), 1));
    QNetworkRequest request{QUrl(url)};
    if (followsRedirects)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QTEST(manager.answersPlainly(request), "plainly");
}

NginxFixture &TestKeepAliveAccessManager::tlsNginx()
{
    if (!tlsServer) {
        certificates = std::make_unique<TestCertificates>();
        const TestCertificates::Pair served = certificates->server();
        tlsServer = std::make_unique<NginxFixture>(
            web.path(), NginxFixture::TlsListener{served.certificate, served.key, QString()});
    }
    return *tlsServer;
}

QNetworkRequest TestKeepAliveAccessManager::tlsRequest(const QString &path, bool trusted)
{
    QNetworkRequest request(QUrl(tlsNginx().tlsBaseUrl() + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (trusted)
        tls.setCaCertificates(QSslCertificate::fromPath(certificates->caFile()));
    request.setSslConfiguration(tls);
    return request;
}

void TestKeepAliveAccessManager::keepsOneTlsConnectionForManyRequests()
{
    QVERIFY2(tlsNginx().isRunning(), qPrintable(tlsNginx().errorText()));
    const int before = tlsNginx().connectionsServed();
    const QSslCertificate serverCertificate = QSslCertificate::fromPath(certificates->server().certificate).value(0);
    KeepAliveAccessManager manager;
    int handshakes = 0;
    for (int i = 0; i < 20; ++i) {
        const QNetworkRequest request = tlsRequest(QStringLiteral("f%1.bin").arg(i), true);
        QVERIFY(manager.answersSecurely(request));
        QNetworkReply *reply = manager.get(request);
        connect(reply, &QNetworkReply::encrypted, this, [&handshakes]() { ++handshakes; });
        // The server's certificate is the reply's on a kept connection too: a pin is held to it.
        QSslCertificate peerAtHeaders;
        connect(reply, &QNetworkReply::metaDataChanged, this,
                [&peerAtHeaders, reply]() { peerAtHeaders = reply->sslConfiguration().peerCertificate(); });
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(peerAtHeaders, serverCertificate);
        QCOMPARE(reply->readAll(), pattern(1000 + i * 997, i));
        reply->deleteLater();
    }
    QCOMPARE(handshakes, 1);
    QTRY_COMPARE(tlsNginx().connectionsServed(), before + 1);
}

void TestKeepAliveAccessManager::aCertificateErrorIsNeverAccepted()
{
    QVERIFY2(tlsNginx().isRunning(), qPrintable(tlsNginx().errorText()));
    const int served = tlsNginx().servedLines().size();
    KeepAliveAccessManager manager;
    // The test CA is in no system store.
    QNetworkReply *reply = manager.get(tlsRequest(QStringLiteral("f1.bin"), false));
    QSignalSpy errors(reply, &QNetworkReply::sslErrors);
    connect(reply, &QNetworkReply::sslErrors, reply, [reply]() { reply->ignoreSslErrors(); });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(reply->readAll(), QByteArray());
    QCOMPARE(tlsNginx().servedLines().size(), served);
    reply->deleteLater();
}

void TestKeepAliveAccessManager::aHandshakeWithNoTlsServerFailsAsQtsOwn()
{
    // https to the plain listener: the error and its text are those Qt's own manager gives.
    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/f1.bin").arg(nginx->port())));
    KeepAliveAccessManager ours;
    QVERIFY(ours.answersSecurely(request));
    QNetworkAccessManager qts;
    QNetworkReply *expected = qts.get(request);
    QSignalSpy expectedEnd(expected, &QNetworkReply::finished);
    QVERIFY(expectedEnd.wait(10000));
    QNetworkReply *reply = ours.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(reply->error(), expected->error());
    QCOMPARE(reply->errorString(), expected->errorString());
    expected->deleteLater();
    reply->deleteLater();
}

void TestKeepAliveAccessManager::whatGoesOverKeptTls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("proxy"); // QNetworkProxy::ProxyType of the manager
    QTest::addColumn<bool>("securely");
    const int byDefault = QNetworkProxy::DefaultProxy;
    QTest::newRow("https") << "https://127.0.0.1:1/a" << byDefault << true;
    QTest::newRow("https through a proxy") << "https://127.0.0.1:1/a" << int(QNetworkProxy::HttpProxy) << false;
    QTest::newRow("http") << "http://127.0.0.1:1/a" << byDefault << false;
}

void TestKeepAliveAccessManager::whatGoesOverKeptTls()
{
    QFETCH(QString, url);
    QFETCH(int, proxy);
    KeepAliveAccessManager manager;
    if (proxy != QNetworkProxy::DefaultProxy)
        manager.setProxy(QNetworkProxy(static_cast<QNetworkProxy::ProxyType>(proxy), QStringLiteral("127.0.0.1"), 1));
    QTEST(manager.answersSecurely(QNetworkRequest{QUrl(url)}), "securely");
}

QTEST_GUILESS_MAIN(TestKeepAliveAccessManager)
#include "tst_keepaliveaccessmanager.moc"
