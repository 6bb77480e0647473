// The real update-server under the loads that used to stall it: silent and non-reading clients, more clients
// than it may take, fewer file descriptors than clients, and a version check beside a large download.
#include "tcp/tcpclient.h"

#include "support/testappfolder.h"
#include "support/updateserverprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int Patience = 10000;
// The wait of update.exe for a version reply.
constexpr int VersionReplyLimitMs = 1000;
// Sparse: takes no disk space, and streams for long enough to overlap a version check.
constexpr qint64 BigFileSize = 2000LL * 1024 * 1024;

QByteArray heartbeat()
{
    return makePacket(CmdHeartbeat, makeHeartbeat(1), 2);
}

std::unique_ptr<QTcpSocket> connectRaw(quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket->waitForConnected(Patience))
        return nullptr;
    return socket;
}

// The command of the first whole packet the socket has received, or 0.
quint32 firstCommand(QTcpSocket &socket, QByteArray &received)
{
    received += socket.readAll();
    PacketHeader header;
    if (peekFrame(received.constData(), received.size(), MaxPacketLength, header) != FrameStatus::Complete)
        return 0;
    return header.command;
}

// What a fresh connection gets for a heartbeat: its reply, the error packet, or 0 when nothing came.
quint32 heartbeatAnswer(quint16 port)
{
    std::unique_ptr<QTcpSocket> socket = connectRaw(port);
    if (!socket)
        return 0;
    socket->write(heartbeat());
    QByteArray received;
    quint32 command = 0;
    for (QDeadlineTimer deadline(Patience); command == 0 && !deadline.hasExpired();) {
        socket->waitForReadyRead(100);
        command = firstCommand(*socket, received);
    }
    return command;
}

} // namespace

class TestUpdateServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void idleClientsClosed_data();
    void idleClientsClosed();
    void busyClientKeptPastTheIdleTime();
    void overTheConnectionLimitGetsTheErrorPacket();
    void descriptorShortagePausesAccepting();
    void versionCheckBesideALargeDownload();

private:
    bool startServer(const QStringList &extra);

    QTemporaryDir releases;
    std::unique_ptr<UpdateServerProcess> server;
};

void TestUpdateServerLimits::initTestCase()
{
    QVERIFY(releases.isValid());
    QVERIFY(writeFile(releases.filePath(QStringLiteral("2/latest.txt")), "2.0"));
    QVERIFY(writeFile(releases.filePath(QStringLiteral("2/2.0/small.txt")), "small"));
    QFile big(releases.filePath(QStringLiteral("2/2.0/big.bin")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(BigFileSize));
    big.close();
    OwnAppFolder::writeSystemCfg(
        {{QStringLiteral("Paths/Temp"), QStringLiteral("dl")}, {QStringLiteral("Project/Type"), QStringLiteral("2")}});
}

void TestUpdateServerLimits::cleanupTestCase()
{
    server.reset();
    OwnAppFolder::clean();
}

bool TestUpdateServerLimits::startServer(const QStringList &extra)
{
    server = std::make_unique<UpdateServerProcess>();
    return server->start(QStringList(extra) << releases.path());
}

void TestUpdateServerLimits::idleClientsClosed_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("reads");
    QTest::newRow("silent from the start") << QByteArray() << true;
    // A header that announces 60,000 bytes, then silence.
    QTest::newRow("silent inside a request")
        << makePacketHeader(CmdVersionCheck, 60000, 2) + QByteArray(100, 'x') << true;
    // Asks for a large file and never reads it: the server's writes stop moving.
    QTest::newRow("never reads a file") << makePacket(CmdFileDownload,
                                                      makeFileRequest({QString(), QStringLiteral("big.bin")}), 2)
                                        << false;
}

void TestUpdateServerLimits::idleClientsClosed()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, reads);
    QVERIFY(startServer({QStringLiteral("--idle-timeout"), QStringLiteral("0.3")}));
    std::unique_ptr<QTcpSocket> idle = connectRaw(server->port());
    QVERIFY(idle);
    // A full read buffer stops this socket from reading: the server's sending stalls.
    if (!reads)
        idle->setReadBufferSize(64 * 1024);
    QSignalSpy gone(idle.get(), &QTcpSocket::disconnected);
    idle->write(sent);
    QTRY_VERIFY_WITH_TIMEOUT(server->errorOutput().contains(QStringLiteral(" s, disconnecting")), Patience);
    QVERIFY2(server->errorOutput().contains(QStringLiteral("idle for ")), qPrintable(server->errorOutput()));
    if (reads)
        QVERIFY(gone.count() > 0 || gone.wait(Patience));
}

void TestUpdateServerLimits::busyClientKeptPastTheIdleTime()
{
    QVERIFY(startServer({QStringLiteral("--idle-timeout"), QStringLiteral("0.3")}));
    QUpdateTcpClient client;
    client.setHeartbeatInterval(50);
    QVERIFY(client.connectToServer(QStringLiteral("127.0.0.1"), server->port()));
    QSignalSpy heartbeats(&client, &QUpdateTcpClient::heartbeatReceived);
    // 20 heartbeats 50 ms apart: three times the idle time, the client all the while connected.
    QTRY_VERIFY_WITH_TIMEOUT(heartbeats.count() >= 20, Patience);
    QVERIFY(client.isConnected());
    QVERIFY(!server->errorOutput().contains(QStringLiteral("idle for")));
}

void TestUpdateServerLimits::overTheConnectionLimitGetsTheErrorPacket()
{
    QVERIFY(startServer({QStringLiteral("--max-connections"), QStringLiteral("2")}));
    std::vector<std::unique_ptr<QTcpSocket>> admitted;
    for (int i = 0; i < 2; ++i) {
        admitted.push_back(connectRaw(server->port()));
        QVERIFY(admitted.back());
        admitted.back()->write(heartbeat());
        QByteArray received;
        QTRY_COMPARE_WITH_TIMEOUT(firstCommand(*admitted.back(), received), quint32(CmdHeartbeatReply), Patience);
    }

    std::unique_ptr<QTcpSocket> third = connectRaw(server->port());
    QVERIFY(third);
    QSignalSpy gone(third.get(), &QTcpSocket::disconnected);
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT(firstCommand(*third, received), quint32(CmdError), Patience);
    QVERIFY(gone.count() > 0 || gone.wait(Patience));
    third.reset();
    QVERIFY(server->errorOutput().contains(QStringLiteral("connection limit of 2 reached")));

    // A place that comes free is taken by the next client, once the server has seen the first one go.
    admitted.front()->abort();
    quint32 answer = 0;
    for (QDeadlineTimer deadline(Patience); answer != CmdHeartbeatReply && !deadline.hasExpired();)
        answer = heartbeatAnswer(server->port());
    QCOMPARE(answer, quint32(CmdHeartbeatReply));
}

void TestUpdateServerLimits::descriptorShortagePausesAccepting()
{
    constexpr int clients = 60;
    QVERIFY(startServer(
        {QStringLiteral("--max-open-files"), QStringLiteral("32"), QStringLiteral("--threads"), QStringLiteral("1")}));
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(connectRaw(server->port()));
        QVERIFY(sockets.back());
        sockets.back()->write(
            makePacket(CmdVersionCheck, serializeVersionRequest(makeVersionRequest("1.0", 2, "1")), 2));
    }
    QTRY_VERIFY_WITH_TIMEOUT(server->errorOutput().contains(QStringLiteral("out of file descriptors")), Patience);
    QVERIFY2(server->errorOutput().contains(QStringLiteral("accepting paused")), qPrintable(server->errorOutput()));

    // Every client is answered in the end: each one that has its reply goes, and makes room for the next.
    std::vector<QByteArray> received(sockets.size());
    int answered = 0;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 for (size_t i = 0; i < sockets.size(); ++i) {
                                     if (!sockets[i])
                                         continue;
                                     const quint32 command = firstCommand(*sockets[i], received[i]);
                                     if (command == CmdVersionReply) {
                                         ++answered;
                                         sockets[i].reset();
                                     }
                                 }
                                 return answered == clients;
                             }()),
                             Patience);
    QVERIFY(server->errorOutput().contains(QStringLiteral("accepting resumed")));
    QVERIFY2(!server->errorOutput().contains(QStringLiteral("no release")), qPrintable(server->errorOutput()));
}

void TestUpdateServerLimits::versionCheckBesideALargeDownload()
{
    // One worker thread: the download and the check share it.
    QVERIFY(startServer({QStringLiteral("--threads"), QStringLiteral("1")}));
    std::unique_ptr<QTcpSocket> downloader = connectRaw(server->port());
    QVERIFY(downloader);
    qint64 downloaded = 0;
    connect(downloader.get(), &QTcpSocket::readyRead, this,
            [&] { downloaded += downloader->read(downloader->bytesAvailable()).size(); });
    downloader->write(makePacket(CmdFileDownload, makeFileRequest({QString(), QStringLiteral("big.bin")}), 2));
    QTRY_VERIFY_WITH_TIMEOUT(downloaded > 16 * 1024 * 1024, Patience);

    QUpdateTcpClient client;
    QVERIFY(client.connectToServer(QStringLiteral("127.0.0.1"), server->port()));
    QElapsedTimer timer;
    timer.start();
    const VersionInfo info = client.checkVersion(makeVersionRequest("1.0", 2, "1"), VersionReplyLimitMs);
    QVERIFY2(info.hasUpdate, qPrintable(client.lastErrorText()));
    QCOMPARE(info.version, QStringLiteral("2.0"));
    QVERIFY(timer.elapsed() < VersionReplyLimitMs);
    // The download was still going while the check was answered.
    QVERIFY(downloaded < BigFileSize);
    downloader->abort();
}

QTEST_GUILESS_MAIN(TestUpdateServerLimits)
#include "tst_updateserverlimits.moc"
