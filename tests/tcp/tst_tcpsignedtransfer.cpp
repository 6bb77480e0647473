// The TCP client with the check of a signed release against a peer that sends what a real server does not:
// more than the listed size, a file nobody asked for. Each is cut off at its first refused block, the
// connection with it, and nothing of it stays on disk.
#include "tcp/tcpclient.h"

#include "release/releasecheck.h"
#include "support/scriptedtcppeer.h"
#include "support/signedrelease.h"
#include "support/testappfolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace {

// Upper bound in milliseconds for one download. The refusal test demands an end within half of it,
// so a transfer that merely runs into its time limit fails there.
constexpr int Patience = 10000;
// Ten bytes long. The stream rows spell that 10 out, and one row relies on a forgery of equal
// length, so a change to this text has to be carried into them.
const QByteArray Core = "core 2.0.0";

} // namespace

// init() builds a full set for each test: a new key pair, a signed manifest with one file, the
// check that has accepted it, and a client connected to a scripted peer. A test then only queues
// the peer's reply and starts the download.
class TestTcpSignedTransfer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void refusedBlockEndsTheTransferAtOnce_data();
    void refusedBlockEndsTheTransferAtOnce();
    void listedFileArrives();

private:
    QString downloaded(const QString &relative) const { return folders.temporary + relative; }

    // Filled once in initTestCase() and shared by the tests. The manifest, the check and
    // downloaded() all take their paths from here.
    WorkFolders folders;
    // Declared before the client, which holds a plain pointer to it: members are destroyed in
    // reverse order, so the check outlives its user.
    std::unique_ptr<ReleaseCheck> check;
    std::unique_ptr<ScriptedTcpPeer> peer;
    std::unique_ptr<QUpdateTcpClient> client;
};

void TestTcpSignedTransfer::initTestCase()
{
    // "dl" has to name the same folder as folders.temporary below; the tests look there for what
    // the client stored.
    OwnAppFolder::writeSystemCfg({{QStringLiteral("Paths/Temp"), QStringLiteral("dl")}});
    folders.application = OwnAppFolder::path();
    folders.temporary = folders.application + QStringLiteral("dl/");
    folders.temporaryValue = QStringLiteral("dl");
}

void TestTcpSignedTransfer::init()
{
    QDir(folders.temporary).removeRecursively();
    // A manifest listing bin/core.dll, signed and taken as a run takes it.
    check = std::make_unique<ReleaseCheck>();
    QVERIFY2(acceptSignedRelease(*check, folders, {{QStringLiteral("bin/core.dll"), Core}}),
             qPrintable(check->failure()));

    peer = std::make_unique<ScriptedTcpPeer>();
    QVERIFY(peer->listen());
    client = std::make_unique<QUpdateTcpClient>();
    client->setReleaseCheck(check.get());
    QVERIFY(client->connectToServer(QStringLiteral("127.0.0.1"), peer->port()));
}

void TestTcpSignedTransfer::cleanup()
{
    // The client goes first, while the peer and the check it uses still exist.
    client.reset();
    peer.reset();
    check.reset();
}

void TestTcpSignedTransfer::cleanupTestCase()
{
    OwnAppFolder::clean();
}

void TestTcpSignedTransfer::refusedBlockEndsTheTransferAtOnce_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("reason");

    // The listed size announced, then more than it: the surplus block is refused before it is stored, and the
    // last block after it is never taken.
    QTest::newRow("longer than listed") << fileDataPacket("bin", "core.dll", 10, Core, false) +
                                               fileDataPacket("bin", "core.dll", 10, "more", false) +
                                               fileDataPacket("bin", "core.dll", 10, "!", true)
                                        << "bin/core.dll"
                                        << "文件超出发布清单中的大小: bin/core.dll (清单 10 字节)";
    // The announced size alone is enough for the refusal: the first block holds the ten genuine
    // bytes, but 11 is announced against 10 listed.
    QTest::newRow("announced larger than listed")
        << fileDataPacket("bin", "core.dll", 11, Core, false) + fileDataPacket("bin", "core.dll", 11, "!", true)
        << "bin/core.dll"
        << "文件大小与发布清单不符: bin/core.dll (清单 10 字节, 服务器声明 11 字节)";
    // The foreign block comes first and is complete in itself. The genuine core.dll queued behind
    // it must not be stored either.
    QTest::newRow("a file nobody asked for cuts in")
        << fileDataPacket("bin", "evil.dll", 4, "evil", true) + fileDataPacket("bin", "core.dll", 10, Core, true)
        << "bin/evil.dll"
        << "文件未列在发布清单中: bin/evil.dll";
    // "core 6.6.6" also has ten bytes, so the size agrees with the manifest and only the hash
    // tells the difference.
    QTest::newRow("content other than listed")
        << fileDataPacket("bin", "core.dll", 10, "core 6.6.6", true) << "bin/core.dll"
        << "文件内容与发布清单不符: bin/core.dll";
}

void TestTcpSignedTransfer::refusedBlockEndsTheTransferAtOnce()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, refused);
    QFETCH(QString, reason);
    // As long as the download's own limit, so an idle time-out cannot end the transfer early and
    // pass for a refusal.
    client->setIdleTimeout(Patience);
    peer->queueReply(stream);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client->downloadFile({QStringLiteral("bin"), QStringLiteral("core.dll")}, Patience));
    QVERIFY2(clock.elapsed() < Patience / 2, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(client->lastErrorText(), QStringLiteral("发布签名验证失败: ") + reason);
    // Client and check have to report the same text, prefix included.
    QCOMPARE(check->failure(), client->lastErrorText());
    // The connection went with the refused stream.
    QVERIFY(!client->isConnected());
    // In the row with the foreign file this path differs from the requested one; in the others
    // both checks look at bin/core.dll.
    QVERIFY(!QFileInfo::exists(downloaded(refused)));
    QVERIFY(!QFileInfo::exists(downloaded(QStringLiteral("bin/core.dll"))));
}

void TestTcpSignedTransfer::listedFileArrives()
{
    // Four bytes, then six. Both packets announce the full ten, and only the second is marked as
    // the last.
    peer->queueReply(fileDataPacket("bin", "core.dll", 10, Core.left(4), false) +
                     fileDataPacket("bin", "core.dll", 10, Core.mid(4), true));
    QVERIFY(client->downloadFile({QStringLiteral("bin"), QStringLiteral("core.dll")}, Patience));
    QCOMPARE(readFile(downloaded(QStringLiteral("bin/core.dll"))), Core);
    QVERIFY(!check->hasFailed());
    QVERIFY2(check->checkRest(), qPrintable(check->failure()));
}

// No widgets are involved, so an application object without a GUI is enough for the event loop the
// sockets need.
QTEST_GUILESS_MAIN(TestTcpSignedTransfer)
#include "tst_tcpsignedtransfer.moc"
