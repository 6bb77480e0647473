// The TCP client over real sockets on 127.0.0.1 against a scripted peer.
#include "tcp/tcpclient.h"

#include "base/asyncwaiter.h"
#include "support/scriptedtcppeer.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// The reply offers an update, so hasUpdate tells an arrived reply from the default result of a
// failed check.
QByteArray replyWithFiles(const QVector<FileItem> &files)
{
    return serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0"), 3, files));
}

VersionRequest someRequest()
{
    return makeVersionRequest(QStringLiteral("1.0"), 2, QStringLiteral("1"));
}

// Long enough never to end a test that works; a broken one fails instead of hanging.
constexpr int Patience = 10000;

#ifdef Q_OS_UNIX
// A listener on 127.0.0.1 that never accepts and whose queue holds one connection: once that is taken, the
// next connection attempt hangs instead of being refused.
class FullListener
{
public:
    // Sets up the listener and fills its queue. Port 0 afterwards means that some step failed,
    // which the test checks before it goes on.
    FullListener() : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The chain stops at the first failure, so getsockname asks only a socket that is bound
        // and listening. The bind to port 0 lets the system choose the port.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 0) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        listeningPort = ntohs(address.sin_port);
        // plug is a member so that it holds the queue's place for as long as the object lives; a
        // local socket would free it on return.
        plug.connectToHost(QHostAddress::LocalHost, listeningPort);
        if (!plug.waitForConnected(Patience))
            listeningPort = 0;
    }
    ~FullListener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    quint16 port() const { return listeningPort; }

private:
    int fd;
    quint16 listeningPort = 0;
    QTcpSocket plug;
};
#endif

} // namespace

// QtTest calls the private slots by name. A typical test queues the peer's replies first, then
// connects and makes a blocking client call, since nothing else in the test can run during that
// call. Signal spies are set up before the call whose signals they count.
class TestTcpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void waiterEndsOnSignalOrTimeout();
    void versionReplyByteByByte();
    void mergedPacketsAllDispatched();
    void nineteenBytesWaitForTheRest();
    void wrongMagicDropsBufferThenRecovers();
    void shortVersionReplyEndsCheckWithDefault();
    void requestsCarryProjectType();
    void threeBlockFileProgress();
    void sameNameContinuesTransfer();
    void otherFolderCompletionDoesNotEndWait();
    void secondConnectRefused();
    void refusedConnectionReportsError();
    void timedOutConnectMayBeRetried();
    void requestWhileNotConnected();
    void oversizedHeaderClosesConnection();
    void shortFileDataFailsDownload();
    void cutConnectionMidFile();
    // QtTest calls this slot to fill the table, then runs errorPacketEndsWaits once for each row,
    // with init and cleanup around each run.
    void errorPacketEndsWaits_data();
    void errorPacketEndsWaits();
    void stallEndsWithIdleTimeout();
    void totalLimitEndsDownload();
    void unstorableBlockEndsDownloadAtOnce();
    void retryAfterErrorStartsAfresh();
    void retryAfterStallStartsAfresh();
    void heartbeatSentAndAnswered();

private:
    // The folder "dl" has to match the Paths/Temp value that initTestCase writes.
    QString downloaded(const QString &relative) const
    {
        return OwnAppFolder::path() + QStringLiteral("dl/") + relative;
    }
    bool connectClient();

    // Members are destroyed in reverse order, so here too the client goes before the peer, as in
    // cleanup.
    std::unique_ptr<ScriptedTcpPeer> peer;
    std::unique_ptr<QUpdateTcpClient> client;
};

void TestTcpClient::initTestCase()
{
    // The configuration is written before init creates the first client. requestsCarryProjectType
    // expects the 2 in the request header.
    OwnAppFolder::writeSystemCfg(
        {{QStringLiteral("Paths/Temp"), QStringLiteral("dl")}, {QStringLiteral("Project/Type"), QStringLiteral("2")}});
}

void TestTcpClient::init()
{
    // Files left by an earlier test could otherwise satisfy a check of content or existence.
    QDir(OwnAppFolder::path() + QStringLiteral("dl")).removeRecursively();
    peer = std::make_unique<ScriptedTcpPeer>();
    QVERIFY(peer->listen());
    client = std::make_unique<QUpdateTcpClient>();
}

void TestTcpClient::cleanup()
{
    // The client goes first, so no live client sees its peer disappear.
    client.reset();
    peer.reset();
}

void TestTcpClient::cleanupTestCase()
{
    OwnAppFolder::clean();
}

bool TestTcpClient::connectClient()
{
    return client->connectToServer(QStringLiteral("127.0.0.1"), peer->port());
}

void TestTcpClient::waiterEndsOnSignalOrTimeout()
{
    AsyncWaiter waiter;
    // No signal comes, so the wait has to end by its 20 ms limit and return false.
    QVERIFY(!waiter.wait(20));
    emit waiter.signalReceived(); // before the wait: discarded
    // The signal must come from the event loop that the wait itself runs, because this function is
    // blocked until the wait returns.
    QTimer::singleShot(30, &waiter, [&waiter] { emit waiter.signalReceived(); });
    // A limit of 0 means no limit: the signal comes about 30 ms later and the wait must still
    // return true.
    QVERIFY(waiter.wait(0));
}

void TestTcpClient::versionReplyByteByByte()
{
    const QVector<FileItem> files{{QStringLiteral("a"), QStringLiteral("x.dll")}, {QString(), QStringLiteral("m.exe")}};
    peer->queueReply({replyWithFiles(files), true, false});
    QVERIFY(connectClient());
    // The check blocks until it has its answer, so a spy made after it would miss the signal.
    QSignalSpy checked(client.get(), &QUpdateTcpClient::versionChecked);
    const VersionInfo info = client->checkVersion(someRequest(), Patience);
    QVERIFY(info.hasUpdate);
    QCOMPARE(info.version, QStringLiteral("2.0"));
    QCOMPARE(info.productType, QStringLiteral("Pendric"));
    QCOMPARE(info.files.size(), 2);
    QCOMPARE(info.files.at(0).fileName(), QStringLiteral("x.dll"));
    // A file without a folder must come back with an empty path.
    QCOMPARE(info.files.at(1).filePath(), QString());
    // However many pieces the reply came in, it counts as one check.
    QCOMPARE(checked.count(), 1);
}

void TestTcpClient::mergedPacketsAllDispatched()
{
    // Three packets arrive joined: a heartbeat reply, a command the client does not know and the
    // version reply. The client must step over the unknown one and go on to the third, or the
    // check runs into its time limit.
    peer->queueReply(serverPacket(CmdHeartbeatReply) + serverPacket(0x4242, "ignored") + replyWithFiles({}));
    QVERIFY(connectClient());
    QSignalSpy heartbeats(client.get(), &QUpdateTcpClient::heartbeatReceived);
    QVERIFY(client->checkVersion(someRequest(), Patience).hasUpdate);
    QCOMPARE(heartbeats.count(), 1);
}

void TestTcpClient::nineteenBytesWaitForTheRest()
{
    QVERIFY(connectClient());
    // The client can be connected before the peer has accepted, and sendNow needs the accepted
    // connection.
    QTRY_COMPARE(peer->connectionCount(), 1);
    QSignalSpy heartbeats(client.get(), &QUpdateTcpClient::heartbeatReceived);
    const QByteArray packet = serverPacket(CmdHeartbeatReply);
    peer->sendNow(packet.left(19));
    // wait returns false when no signal came within 100 ms, so the incomplete packet must not be
    // dispatched.
    QVERIFY(!heartbeats.wait(100));
    // These bytes must complete the packet already begun. Had the client thrown the first 19 away,
    // no valid packet would come together.
    peer->sendNow(packet.mid(19));
    QVERIFY(heartbeats.wait(Patience));
    QCOMPARE(heartbeats.count(), 1);
}

void TestTcpClient::wrongMagicDropsBufferThenRecovers()
{
    QByteArray garbage = replyWithFiles({});
    // Only the first byte is changed, so the rest is still a valid reply that offers an update.
    garbage[0] = 0x11;
    peer->queueReply(garbage);
    peer->queueReply(replyWithFiles({}));
    QVERIFY(connectClient());
    QSignalSpy checked(client.get(), &QUpdateTcpClient::versionChecked);
    // A dropped reply leaves the check to end by its time limit, so the limit is short here.
    QVERIFY(!client->checkVersion(someRequest(), 300).hasUpdate);
    QCOMPARE(checked.count(), 0);
    // This runs on the same connection and works only if no garbage is left in front of the new
    // reply.
    QVERIFY(client->checkVersion(someRequest(), Patience).hasUpdate);
    QCOMPARE(checked.count(), 1);
}

void TestTcpClient::shortVersionReplyEndsCheckWithDefault()
{
    QByteArray payload = makeVersionReply(true, QStringLiteral("9.9"), 1, {});
    // The payload is cut before it is packed, so the packet itself is built around the shorter
    // payload and the fault lies inside it.
    payload.chop(1);
    peer->queueReply(serverPacket(CmdVersionReply, payload));
    QVERIFY(connectClient());
    QSignalSpy checked(client.get(), &QUpdateTcpClient::versionChecked);
    QElapsedTimer clock;
    clock.start();
    const VersionInfo info = client->checkVersion(someRequest(), Patience);
    // Ending before the limit shows that the bad reply ended the check, not the timeout.
    QVERIFY(clock.elapsed() < Patience);
    QVERIFY(!info.hasUpdate);
    QVERIFY(info.version.isEmpty());
    QCOMPARE(checked.count(), 1);
    // The signal must carry the default result too, not the 9.9 from the damaged reply.
    QVERIFY(!checked.at(0).at(0).value<VersionInfo>().hasUpdate);
}

void TestTcpClient::requestsCarryProjectType()
{
    peer->queueReply(replyWithFiles({}));
    QVERIFY(connectClient());
    client->checkVersion(makeVersionRequest(QStringLiteral("1.5"), 2, QStringLiteral("1")), Patience);
    QCOMPARE(peer->requests().size(), 1);
    QCOMPARE(peer->requests().at(0).command, quint32(CmdVersionCheck));
    QCOMPARE(peer->requests().at(0).projectType, 2u);
    QCOMPARE(peer->requests().at(0).reserved, 0u);
    // The expected bytes come from the client's own serializer, so this shows that they arrive
    // unchanged but does not check their layout.
    QCOMPARE(peer->requestPayloads().at(0), serializeVersionRequest(makeVersionRequest("1.5", 2, "1")));
}

void TestTcpClient::threeBlockFileProgress()
{
    // 1000 + 1000 + 500 bytes make the announced 2500, and a different letter in each block
    // exposes a lost or swapped one.
    const QByteArray content = QByteArray(1000, 'a') + QByteArray(1000, 'b') + QByteArray(500, 'c');
    peer->queueReply(fileDataPacket("bin", "f.dll", 2500, content.mid(0, 1000), false) +
                     fileDataPacket("bin", "f.dll", 2500, content.mid(1000, 1000), false) +
                     fileDataPacket("bin", "f.dll", 2500, content.mid(2000), true));
    QVERIFY(connectClient());
    QSignalSpy progress(client.get(), &QUpdateTcpClient::sigFileDownloadProgress);
    QSignalSpy completed(client.get(), &QUpdateTcpClient::sigFileDownloadCompleted);
    QVERIFY(client->downloadFile({QStringLiteral("bin"), QStringLiteral("f.dll")}, Patience));
    QList<uint32_t> counts;
    for (const QList<QVariant> &signal : qAsConst(progress)) {
        counts.append(signal.at(2).value<uint32_t>());
        QCOMPARE(signal.at(3).value<uint32_t>(), 2500u);
    }
    // Three blocks give four signals: one with 0 at the start, then the running total after each
    // block.
    QCOMPARE(counts, (QList<uint32_t>{0, 1000, 2000, 2500}));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(readFile(downloaded("bin/f.dll")), content);
    QCOMPARE(peer->requestPayloads().at(0), makeFileRequest({QStringLiteral("bin"), QStringLiteral("f.dll")}));
}

void TestTcpClient::sameNameContinuesTransfer()
{
    // The path is not compared: a block of the same name goes on with the transfer under its first path.
    peer->queueReply(fileDataPacket("a", "x.dll", 6, "abc", false) + fileDataPacket("b", "x.dll", 6, "def", true));
    QVERIFY(connectClient());
    QSignalSpy progress(client.get(), &QUpdateTcpClient::sigFileDownloadProgress);
    QVERIFY(client->downloadFile({QStringLiteral("a"), QStringLiteral("x.dll")}, Patience));
    // The signals stand for 0, 3 and 6 bytes: one start and two blocks.
    QCOMPARE(progress.count(), 3);
    QCOMPARE(progress.at(2).at(2).value<uint32_t>(), 6u);
    QCOMPARE(readFile(downloaded("a/x.dll")), QByteArray("abcdef"));
    QVERIFY(!QFileInfo::exists(downloaded("b/x.dll")));
}

void TestTcpClient::otherFolderCompletionDoesNotEndWait()
{
    // The requested file comes last. The first has its name but another folder, so a wait that
    // compared names alone would end too early.
    peer->queueReply(fileDataPacket("b", "x.dll", 1, "B", true) + fileDataPacket("other", "y.dll", 1, "Y", true) +
                     fileDataPacket("a", "x.dll", 1, "A", true));
    QVERIFY(connectClient());
    QSignalSpy completed(client.get(), &QUpdateTcpClient::sigFileDownloadCompleted);
    QVERIFY(client->downloadFile({QStringLiteral("a"), QStringLiteral("x.dll")}, Patience));
    // Files nobody asked for are reported as completed as well, hence three signals.
    QCOMPARE(completed.count(), 3);
    QCOMPARE(readFile(downloaded("a/x.dll")), QByteArray("A"));
}

void TestTcpClient::secondConnectRefused()
{
    QVERIFY(connectClient());
    QVERIFY(!connectClient());
    QCOMPARE(client->lastErrorText(), QStringLiteral("已经连接或正在连接中"));
    // The refused second attempt must leave the first connection working.
    QVERIFY(client->isConnected());
    QTRY_COMPARE(peer->connectionCount(), 1);
}

void TestTcpClient::refusedConnectionReportsError()
{
    QSignalSpy errors(client.get(), &QUpdateTcpClient::errorOccurred);
    // Nothing listens on this port, so the attempt is refused.
    QVERIFY(!client->connectToServer(QStringLiteral("127.0.0.1"), closedLoopbackPort(), 1000));
    QCOMPARE(client->state(), QUpdateTcpClient::StateError);
    QVERIFY(errors.count() >= 1);
    QVERIFY(!client->lastErrorText().isEmpty());
    // A client in error may connect again.
    QVERIFY(connectClient());
}

void TestTcpClient::timedOutConnectMayBeRetried()
{
#ifdef Q_OS_UNIX
    FullListener full;
    QVERIFY(full.port() != 0);
    QVERIFY(!client->connectToServer(QStringLiteral("127.0.0.1"), full.port(), 100));
    // A client left in the connecting state would turn down the next attempt, as
    // secondConnectRefused shows.
    QVERIFY(client->state() != QUpdateTcpClient::StateConnecting);
    QVERIFY(connectClient());
    QVERIFY(client->isConnected());
#else
    QSKIP("needs a listener with a full accept queue");
#endif
}

void TestTcpClient::requestWhileNotConnected()
{
    QSignalSpy errors(client.get(), &QUpdateTcpClient::errorOccurred);
    QVERIFY(!client->checkVersion(someRequest(), 100).hasUpdate);
    QVERIFY(!client->downloadFile({QString(), QStringLiteral("x")}, 100));
    // Each of the two calls reports its own error, and neither waits for a reply.
    QCOMPARE(errors.count(), 2);
    QCOMPARE(client->lastErrorText(), QStringLiteral("未连接到服务器"));
}

void TestTcpClient::oversizedHeaderClosesConnection()
{
    // The announced length is one past the limit, the smallest value that has to be refused.
    peer->queueReply(makePacketHeader(CmdFileData, MaxPacketLength + 1, 1) + QByteArray(4096, 'x'));
    QVERIFY(connectClient());
    QSignalSpy errors(client.get(), &QUpdateTcpClient::errorOccurred);
    QVERIFY(!client->downloadFile({QStringLiteral("a"), QStringLiteral("big")}, Patience));
    // Closing the connection must not add a second error to the first.
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.at(0).at(0).toString().contains(QStringLiteral("连接")));
    QVERIFY(!client->isConnected());
    QTRY_COMPARE(peer->requests().size(), 1);
}

void TestTcpClient::shortFileDataFailsDownload()
{
    // The 100 zero bytes name no file, so the client has to report the error under the path and
    // name it asked for.
    peer->queueReply(serverPacket(CmdFileData, QByteArray(100, '\0')));
    QVERIFY(connectClient());
    QSignalSpy fileErrors(client.get(), &QUpdateTcpClient::sigFileDownloadError);
    QVERIFY(!client->downloadFile({QStringLiteral("a"), QStringLiteral("s.bin")}, Patience));
    QVERIFY(fileErrors.count() >= 1);
    QCOMPARE(fileErrors.at(0).at(0).toString(), QStringLiteral("a"));
    QCOMPARE(fileErrors.at(0).at(1).toString(), QStringLiteral("s.bin"));
    QCOMPARE(client->lastErrorText(), fileErrors.at(0).at(2).toString());
}

void TestTcpClient::cutConnectionMidFile()
{
    // Only 5 of the 10 announced bytes arrive before the connection is cut.
    peer->queueReply({fileDataPacket("c", "cut.bin", 10, "12345", false), false, true});
    QVERIFY(connectClient());
    QSignalSpy errors(client.get(), &QUpdateTcpClient::errorOccurred);
    QVERIFY(!client->downloadFile({QStringLiteral("c"), QStringLiteral("cut.bin")}, Patience));
    QVERIFY(errors.count() >= 1);
    QVERIFY(!client->isConnected());
}

void TestTcpClient::errorPacketEndsWaits_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("version check") << false;
    QTest::newRow("file download") << true;
}

void TestTcpClient::errorPacketEndsWaits()
{
    QFETCH(bool, download);
    peer->queueReply(serverPacket(CmdError));
    QVERIFY(connectClient());
    QElapsedTimer clock;
    clock.start();
    if (download)
        QVERIFY(!client->downloadFile({QStringLiteral("e"), QStringLiteral("e.bin")}, Patience));
    else
        QVERIFY(!client->checkVersion(someRequest(), Patience).hasUpdate);
    QVERIFY(clock.elapsed() < Patience);
    QCOMPARE(client->lastErrorText(), QStringLiteral("服务器返回错误"));
    // An error packet ends the wait but keeps the connection, which retryAfterErrorStartsAfresh
    // needs for its second download.
    QVERIFY(client->isConnected());
}

void TestTcpClient::stallEndsWithIdleTimeout()
{
    peer->queueReply(fileDataPacket("s", "stall.bin", 100, "first", false));
    QVERIFY(connectClient());
    // The idle limit is far below Patience, so it is what ends the download after the single block
    // of 5 bytes.
    client->setIdleTimeout(200);
    QSignalSpy fileErrors(client.get(), &QUpdateTcpClient::sigFileDownloadError);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client->downloadFile({QStringLiteral("s"), QStringLiteral("stall.bin")}, Patience));
    QVERIFY(clock.elapsed() < Patience);
    QCOMPARE(client->lastErrorText(), QStringLiteral("文件下载超时"));
    QCOMPARE(fileErrors.count(), 1);
    // The text in the file's signal differs from the one in lastErrorText.
    QCOMPARE(fileErrors.at(0).at(2).toString(), QStringLiteral("下载超时"));
    // Late blocks of the abandoned transfer must not reach a retry: the connection is gone with it.
    QVERIFY(!client->isConnected());
}

void TestTcpClient::totalLimitEndsDownload()
{
    // No reply is queued, so the download has nothing but its total limit of 150 ms to end it.
    QVERIFY(connectClient());
    QSignalSpy fileErrors(client.get(), &QUpdateTcpClient::sigFileDownloadError);
    QVERIFY(!client->downloadFile({QStringLiteral("t"), QStringLiteral("t.bin")}, 150));
    QCOMPARE(client->lastErrorText(), QStringLiteral("文件下载超时"));
    QCOMPARE(fileErrors.count(), 1);
}

void TestTcpClient::unstorableBlockEndsDownloadAtOnce()
{
    // A folder stands where the file should go; the server would go on sending, but never the last block.
    QVERIFY(QDir().mkpath(downloaded("u/blocked.bin")));
    // The block is not marked as the last and holds 5 of 10 bytes, so only the failed write can
    // end the download before a time limit.
    peer->queueReply(fileDataPacket("u", "blocked.bin", 10, "12345", false));
    QVERIFY(connectClient());
    QSignalSpy fileErrors(client.get(), &QUpdateTcpClient::sigFileDownloadError);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client->downloadFile({QStringLiteral("u"), QStringLiteral("blocked.bin")}, Patience));
    QVERIFY(clock.elapsed() < Patience);
    QCOMPARE(client->lastErrorText(), QStringLiteral("Failed to save file data: u/blocked.bin"));
    QCOMPARE(fileErrors.count(), 1);
}

void TestTcpClient::retryAfterErrorStartsAfresh()
{
    // The old content, 12 bytes, is longer than the new 3, so any of it that survived would show
    // in the finished file.
    peer->queueReply(fileDataPacket("r", "r.bin", 20, "OLD-OLD-OLD-", false) + serverPacket(CmdError));
    peer->queueReply(fileDataPacket("r", "r.bin", 3, "new", true));
    QVERIFY(connectClient());
    const FileItem item{QStringLiteral("r"), QStringLiteral("r.bin")};
    QVERIFY(!client->downloadFile(item, Patience));
    // Created after the failed download, the spy records the retry alone.
    QSignalSpy progress(client.get(), &QUpdateTcpClient::sigFileDownloadProgress);
    QVERIFY(client->downloadFile(item, Patience));
    QCOMPARE(readFile(downloaded("r/r.bin")), QByteArray("new"));
    // The count starts again at 0 and not at the 12 bytes of the failed attempt.
    QCOMPARE(progress.first().at(2).value<uint32_t>(), 0u);
    QCOMPARE(progress.last().at(2).value<uint32_t>(), 3u);
    QVERIFY(!QFileInfo::exists(client->destinationPath(item) + QStringLiteral(".part")));
}

void TestTcpClient::retryAfterStallStartsAfresh()
{
    peer->queueReply(fileDataPacket("r", "s.bin", 20, "OLD-OLD-OLD-", false));
    peer->queueReply(fileDataPacket("r", "s.bin", 3, "new", true));
    QVERIFY(connectClient());
    client->setIdleTimeout(200);
    const FileItem item{QStringLiteral("r"), QStringLiteral("s.bin")};
    QVERIFY(!client->downloadFile(item, Patience));
    // The stall closed the connection, so the retry needs a new one; the count of 2 at the end
    // confirms it.
    QVERIFY(connectClient());
    QVERIFY(client->downloadFile(item, Patience));
    QCOMPARE(readFile(downloaded("r/s.bin")), QByteArray("new"));
    QTRY_COMPARE(peer->connectionCount(), 2);
}

void TestTcpClient::heartbeatSentAndAnswered()
{
    // The interval is set before connecting, and no request is made, so the first packet the peer
    // sees is a heartbeat.
    client->setHeartbeatInterval(30);
    QVERIFY(connectClient());
    QSignalSpy heartbeats(client.get(), &QUpdateTcpClient::heartbeatReceived);
    QVERIFY(heartbeats.wait(Patience));
    const PacketHeader header = peer->requests().at(0);
    QCOMPARE(header.command, quint32(CmdHeartbeat));
    QCOMPARE(header.length, 8u);
    // The 8 bytes of payload are the sending time in milliseconds since the epoch, little-endian.
    const qint64 sentAt = qFromLittleEndian<qint64>(peer->requestPayloads().at(0).constData());
    // A minute of tolerance allows for a slow machine, while a time in seconds or in the wrong
    // byte order would be far outside it.
    QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - sentAt) < 60000);
}

// The sockets and timers need an event loop but no windows, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestTcpClient)
#include "tst_tcpclient.moc"
