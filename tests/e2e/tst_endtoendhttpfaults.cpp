// update.exe against an HTTP server that misbehaves during the check: error statuses with bodies, a
// redirect, a version file that is no INI file or never ends, a manifest cut short. Each run ends, reports
// the failure in its JSON line and its log, and leaves the installation as it was.
#include "support/clientprograms.h"
#include "support/installation.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// The Folder value decides where the manifest is fetched, which is why the test registers its
// manifest response under /app/2.0.0/. The text is 37 bytes long, a length that one row below
// relies on.
const QByteArray VersionFile = "[Version]\nVersion=2.0.0\nFolder=2.0.0\n";

// Answers each path with raw response bytes; an "endless" path sends a 200 whose body never ends.
class RawHttpServer : public QObject
{
public:
    RawHttpServer()
    {
        // Port 0 lets the system pick a free port, so baseUrl() is meaningful only after listen()
        // has run here. The slots run on the event loop of the thread that made the server, and
        // nothing is answered while that loop is blocked.
        connect(&server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/app/").arg(server.serverPort()); }
    void setRaw(const QByteArray &path, const QByteArray &response) { responses.insert(path, response); }
    void setEndless(const QByteArray &path) { endless.append(path); }

private:
    // A request may arrive in several pieces, so the bytes are gathered per socket until the blank
    // line that ends the headers. The path is the second word of the request line: "GET
    // /app/update.ini HTTP/1.1" gives "/app/update.ini".
    void answer(QTcpSocket *socket)
    {
        QByteArray &buffer = pending[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QByteArray path = buffer.split(' ').value(1);
        // buffer refers to the entry removed here, so the path has to be taken first and buffer
        // must not be used afterwards.
        pending.remove(socket);
        if (endless.contains(path)) {
            // With neither a Content-Length nor chunked framing, only closing the connection would
            // end this body. It opens with a valid version file, so the content gives no early
            // reason to reject it.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + VersionFile);
            // Every time the socket has sent what it holds, it gets more.
            const QByteArray chunk(64 * 1024, ';');
            // Refilling only when the socket's buffer is empty keeps about one 64 KiB chunk in
            // memory, however long the client reads. The chunk is captured by value because this
            // function returns long before the last write.
            connect(socket, &QTcpSocket::bytesWritten, socket, [socket, chunk]() {
                if (socket->bytesToWrite() == 0)
                    socket->write(chunk);
            });
            socket->write(chunk);
            return;
        }
        socket->write(responses.value(path, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
        // The close waits until the written bytes are sent, so the client gets the complete
        // scripted response before the connection ends.
        socket->disconnectFromHost();
    }

    QMap<QByteArray, QByteArray> responses;
    QList<QByteArray> endless;
    QMap<QTcpSocket *, QByteArray> pending;
    // Declared last and so destroyed first: the sockets are its children and go while the maps
    // used by answer() still exist.
    QTcpServer server;
};

// The Content-Length always matches the body, so rows that need a wrong length write their bytes
// by hand. Each line in headers must bring its own "\r\n", because the Connection line follows
// directly.
QByteArray response(const QByteArray &statusLine, const QByteArray &body, const QByteArray &headers = {})
{
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + headers +
           "Connection: close\r\n\r\n" + body;
}

} // namespace

class TestEndToEndHttpFaults : public QObject
{
    Q_OBJECT

private slots:
    void checkFailureIsReported_data();
    void checkFailureIsReported();
};

void TestEndToEndHttpFaults::checkFailureIsReported_data()
{
    QTest::addColumn<QByteArray>("versionResponse");
    QTest::addColumn<bool>("versionEndless");
    QTest::addColumn<QByteArray>("manifestResponse");
    QTest::addColumn<QString>("errorMessage");
    QTest::addColumn<QByteArray>("logText");
    QTest::addColumn<QString>("userInfo"); // "user:password@" in [Update] URL, which no text may repeat

    const QByteArray ok = response("200 OK", VersionFile);
    // The %1 stays open here, since the server and its port exist only once the row runs.
    const QString versionFailed = QStringLiteral("下载%1update.ini失败");
    const QString manifestFailed = QStringLiteral("下载md5.txt失败");
    QTest::newRow("version file 403 with a body")
        << response("403 Forbidden", "<html>Forbidden</html>") << false << QByteArray() << versionFailed
        << QByteArray("Forbidden") << QString();
    // The body is a valid version file, so a client that overlooked the status would carry on to
    // the manifest and miss the expected error.
    QTest::newRow("version file redirected")
        << response("302 Found", VersionFile, "Location: /elsewhere/update.ini\r\n") << false << QByteArray()
        << versionFailed << QByteArray("HTTP 302") << QString();
    QTest::newRow("version file not INI")
        << response("200 OK", "<html><body>portal</body></html>") << false << QByteArray()
        << QStringLiteral("服务端版本解析失败") << QStringLiteral("服务端版本解析失败").toUtf8() << QString();
    // Chunked framing overrides Content-Length, so all 37 bytes (chunk size 25 in hex) arrive
    // although 10 were announced.
    QTest::newRow("version file longer than its length")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
               QByteArray::number(VersionFile.size(), 16) + "\r\n" + VersionFile + "\r\n0\r\n\r\n")
        << false << QByteArray() << versionFailed << QByteArray("文件超过10字节") << QString();
    QTest::newRow("version file never ends")
        << QByteArray() << true << QByteArray() << versionFailed << QByteArray("1048576") << QString();
    QTest::newRow("manifest 500 with a body")
        << ok << false << response("500 Internal Server Error", "<html>oops</html>") << manifestFailed
        << QByteArray("Internal Server Error") << QString();
    QTest::newRow("manifest redirected") << ok << false
                                         << response("301 Moved Permanently", "moved", "Location: /x/md5.txt\r\n")
                                         << manifestFailed << QByteArray("HTTP 301") << QString();
    // The connection closes after 16 of the 500 announced bytes.
    QTest::newRow("manifest cut short")
        << ok << false
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n0123456789abcdef")
        << manifestFailed << QByteArray("（file：") << QString();
    // Qt's own error texts repeat the address, with its user and password.
    QTest::newRow("version file 403, the address with a password")
        << response("403 Forbidden", "<html>Forbidden</html>") << false << QByteArray() << versionFailed
        << QByteArray("Forbidden") << QStringLiteral("updater:s3cret@");
    QTest::newRow("manifest 500, the address with a password")
        << ok << false << response("500 Internal Server Error", "<html>oops</html>") << manifestFailed
        << QByteArray("Internal Server Error") << QStringLiteral("updater:s3cret@");
}

void TestEndToEndHttpFaults::checkFailureIsReported()
{
    QFETCH(QByteArray, versionResponse);
    QFETCH(bool, versionEndless);
    QFETCH(QByteArray, manifestResponse);
    QFETCH(QString, errorMessage);
    QFETCH(QByteArray, logText);
    QFETCH(QString, userInfo);

    RawHttpServer server;
    if (versionEndless)
        server.setEndless("/app/update.ini");
    else
        server.setRaw("/app/update.ini", versionResponse);
    // In the rows where the version file fails, this response is empty: a request for the manifest
    // would see the connection close without a status line, not a 404.
    server.setRaw("/app/2.0.0/md5.txt", manifestResponse);

    Installation app;
    // The user info goes between the scheme and the host; an empty one leaves the address
    // unchanged.
    app.set(QStringLiteral("Update/URL"),
            QString(server.baseUrl()).replace(QStringLiteral("http://"), QStringLiteral("http://") + userInfo));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    // Taken after the settings are written, so that they belong to the baseline and don't count as
    // differences.
    const FileSet installed = app.snapshot();

    // The server lives on this thread's event loop, so the tool runs beside it rather than blocking it.
    QProcess process;
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.setWorkingDirectory(app.path());
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start();
    QVERIFY(process.waitForStarted());
    // This wait also bounds the endless row: a client that kept on reading would fail here after
    // 20 seconds.
    QVERIFY(finished.wait(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // A failed check still exits with 0; the failure shows in the JSON line.
    QCOMPARE(process.exitCode(), 0);

    // baseUrl() carries no user info, so the rows with a password expect the address to be
    // reported without it.
    const QString message =
        errorMessage.contains(QLatin1String("%1")) ? errorMessage.arg(server.baseUrl()) : errorMessage;
    // QJsonObject keeps its keys sorted, so the compact text has a fixed order and can be compared
    // byte for byte.
    const QJsonObject expected{{"errormsg", message}, {"success", false}, {"update", false}};
    const QByteArray out = process.readAllStandardOutput();
    QCOMPARE(lastJsonLine(out), QJsonDocument(expected).toJson(QJsonDocument::Compact));
    const QByteArray log = app.log();
    QVERIFY2(log.contains("[error]") && log.contains(logText), log.constData());
    if (!userInfo.isEmpty()) {
        // From "user:password@", section() leaves "password@" and chopped(1) drops the "@". Only
        // the password is searched for, not the user name.
        const QByteArray secret = userInfo.section(QLatin1Char(':'), 1).chopped(1).toUtf8();
        for (const QByteArray &text : {out, log, app.read(QStringLiteral("update/last-run.json"))})
            QVERIFY2(!text.contains(secret), text.constData());
    }

    // Nothing of the failed check stays beside the installed version file.
    QVERIFY(!QFileInfo::exists(app.file("update/md5Tmp.txt")));
    QStringList differences = app.differencesFrom(installed);
    // A fetched version file may remain under its temporary name; any other difference fails the
    // row.
    differences.removeAll(QStringLiteral("extra update/updateTmp.ini"));
    QCOMPARE(differences, QStringList());
}

QTEST_GUILESS_MAIN(TestEndToEndHttpFaults)
#include "tst_endtoendhttpfaults.moc"
