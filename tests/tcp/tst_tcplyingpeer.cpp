// The TCP client against a peer that lies about the files it streams: sizes that do not match the data, a
// transfer interrupted by another file, traffic that never carries the requested file, colliding file keys.
#include "tcp/tcpclient.h"

#include "support/scriptedtcppeer.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Long enough never to end a test that works; a broken one fails instead of hanging.
constexpr int Patience = 10000;

} // namespace

class TestTcpLyingPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void dataThatBelieSizeFails_data();
    void dataThatBelieSizeFails();
    void trafficForNoneOfTheFileEndsWithIdleTimeout();
    void collidingKeysStayApart();

private:
    QString downloaded(const QString &relative) const
    {
        return OwnAppFolder::path() + QStringLiteral("dl/") + relative;
    }

    std::unique_ptr<ScriptedTcpPeer> peer;
    std::unique_ptr<QUpdateTcpClient> client;
};

void TestTcpLyingPeer::initTestCase()
{
    OwnAppFolder::writeSystemCfg({{QStringLiteral("Paths/Temp"), QStringLiteral("dl")}});
}

void TestTcpLyingPeer::init()
{
    QDir(OwnAppFolder::path() + QStringLiteral("dl")).removeRecursively();
    peer = std::make_unique<ScriptedTcpPeer>();
    QVERIFY(peer->listen());
    client = std::make_unique<QUpdateTcpClient>();
    QVERIFY(client->connectToServer(QStringLiteral("127.0.0.1"), peer->port()));
}

void TestTcpLyingPeer::cleanup()
{
    client.reset();
    peer.reset();
}

void TestTcpLyingPeer::cleanupTestCase()
{
    OwnAppFolder::clean();
}

void TestTcpLyingPeer::dataThatBelieSizeFails_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("last block short of the size") << fileDataPacket("a", "x.dll", 10, "abc", true);
    QTest::newRow("last block beyond the size") << fileDataPacket("a", "x.dll", 3, "abcdef", true);
    // An endless stream is cut off as soon as it outgrows what was announced.
    QByteArray endless;
    for (int i = 0; i < 4; ++i)
        endless += fileDataPacket("a", "x.dll", 8, "abcd", false);
    QTest::newRow("blocks beyond the size, never a last one") << endless;
    // Another file cuts in: the requested one starts again from its next block, its head is lost.
    QTest::newRow("another file cuts in") << fileDataPacket("a", "x.dll", 6, "abc", false) +
                                                 fileDataPacket("a", "y.dll", 1, "y", true) +
                                                 fileDataPacket("a", "x.dll", 6, "def", true);
    QTest::newRow("size changes in the middle")
        << fileDataPacket("a", "x.dll", 3, "abc", false) + fileDataPacket("a", "x.dll", 6, "def", true);
}

void TestTcpLyingPeer::dataThatBelieSizeFails()
{
    QFETCH(QByteArray, stream);
    peer->queueReply(stream);
    QSignalSpy fileErrors(client.get(), &QUpdateTcpClient::sigFileDownloadError);
    QElapsedTimer clock;
    clock.start();
    const FileItem item{QStringLiteral("a"), QStringLiteral("x.dll")};
    QVERIFY(!client->downloadFile(item, Patience));
    QVERIFY(clock.elapsed() < Patience);
    QVERIFY(!fileErrors.isEmpty());
    QCOMPARE(fileErrors.first().at(1).toString(), QStringLiteral("x.dll"));
    QVERIFY2(client->lastErrorText().contains(QStringLiteral("a/x.dll")), qPrintable(client->lastErrorText()));
    QVERIFY(!QFileInfo::exists(client->destinationPath(item) + QStringLiteral(".part")));
}

void TestTcpLyingPeer::trafficForNoneOfTheFileEndsWithIdleTimeout()
{
    // The peer keeps the line busy with heartbeat replies and blocks of a file nobody asked for, but never
    // sends a byte of the requested one.
    client->setIdleTimeout(300);
    QTimer flood;
    int tick = 0;
    connect(&flood, &QTimer::timeout, this, [&] {
        ++tick;
        peer->sendNow(serverPacket(CmdHeartbeatReply) + serverPacket(0x4242) +
                      fileDataPacket("other", "z.bin", 0xFFFFFFFFu, QByteArray(16, 'z'), false));
    });
    flood.start(20);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client->downloadFile({QStringLiteral("a"), QStringLiteral("wanted.dll")}, Patience));
    QVERIFY2(clock.elapsed() < Patience / 2, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(tick > 0);
    QCOMPARE(client->lastErrorText(), QStringLiteral("文件下载超时"));
}

void TestTcpLyingPeer::collidingKeysStayApart()
{
    // "a_b" + "c" and "a" + "b_c" name the same writer key; each file still gets its own content.
    peer->queueReply(fileDataPacket("a_b", "c", 2, "AB", true));
    peer->queueReply(fileDataPacket("a", "b_c", 2, "CD", true));
    QVERIFY(client->downloadFile({QStringLiteral("a_b"), QStringLiteral("c")}, Patience));
    QVERIFY(client->downloadFile({QStringLiteral("a"), QStringLiteral("b_c")}, Patience));
    QCOMPARE(readFile(downloaded("a_b/c")), QByteArray("AB"));
    QCOMPARE(readFile(downloaded("a/b_c")), QByteArray("CD"));
}

QTEST_GUILESS_MAIN(TestTcpLyingPeer)
#include "tst_tcplyingpeer.moc"
