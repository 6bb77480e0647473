// The real update-server binary together with the TCP client on 127.0.0.1.
#include "tcp/tcpclient.h"

#include "support/releaselinks.h"
#include "support/testappfolder.h"
#include "support/updateserverprocess.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

// In milliseconds. The waits end as soon as their condition holds, so the generous limit costs
// time only when something fails.
constexpr int Patience = 10000;

// The same seed gives the same bytes on every run, so a failure can be repeated. Different seeds
// give different content at equal size, which the two versions of a.dll rely on.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    // Values run from 0 to 255, so null bytes occur in the middle of files and a transfer that
    // treats content as text would be caught.
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

// Writes each entry as folder, bar, name: "plugins|a.dll", or "|empty.txt" for a file at the top.
// The bar shows where the server split the path, which a slash would hide. The order of the reply
// is kept, because some tests check it.
QStringList listed(const VersionInfo &info)
{
    QStringList names;
    for (const FileEntry &entry : info.files)
        names.append(entry.filePath() + QLatin1Char('|') + entry.fileName());
    return names;
}

} // namespace

// Most tests start a server process on a release tree, connect the client and compare the answers
// and downloaded files with what was written to disk. Raw sockets take the client's place where
// packets must be malformed, sent in bulk or read in parallel. The tree in releases is written
// once and then only read; a test that needs other releases makes a folder of its own.
// startServer() must come before connectClient(), which asks it for the port, and connectClient()
// before check().
class TestUpdateServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void wholeReleaseByteForByte();
    void keptOwnVersionGetsOnlyChangedFiles();
    void updateOnlyForOlderClients_data();
    void updateOnlyForOlderClients();
    void newReleasePickedUpWithoutRestart();
    void signedManifestAlwaysListedFirst();
    void badFileRequestsGetErrorPacket_data();
    void badFileRequestsGetErrorPacket();
    void heartbeatAnswered();
    void brokenClientDroppedOthersServed_data();
    void brokenClientDroppedOthersServed();
    void manyClientsAtOnce();
    void pipelinedRequestsAnsweredInOrder();
    void links_data();
    void links();
    void leavesOutFifos();
    void startFailures_data();
    void startFailures();
    void busyPort();
    void helpDescribesLayout();

private:
    void publish(const QString &relative, const QByteArray &content);
    bool startServer(const QStringList &extra = {});
    bool connectClient(int projectType = 2);
    VersionInfo check(const QString &version);

    // Declared before the server, so it is destroyed after it: the folder outlives the process
    // that reads from it.
    QTemporaryDir releases;
    std::unique_ptr<UpdateServerProcess> server;
    // Declared after the server and therefore destroyed first, the same order that init() and
    // cleanupTestCase() use.
    std::unique_ptr<QUpdateTcpClient> client;
    QMap<QString, QByteArray> release20; // relative path -> content of release 2.0 of type 2
};

// QVERIFY leaves only the function it stands in: a failed write is recorded as a test failure, but
// the caller carries on with its next line.
void TestUpdateServer::publish(const QString &relative, const QByteArray &content)
{
    QVERIFY(writeFile(releases.path() + QLatin1Char('/') + relative, content));
}

void TestUpdateServer::initTestCase()
{
    QVERIFY(releases.isValid());
    // The sizes sit around block borders: main.exe has 307217 bytes and ends in a short block,
    // b.dat is exactly one block of 4096, and empty.txt has no content at all but must still
    // arrive as a file.
    release20 = {
        {QStringLiteral("main.exe"), randomBytes(300 * 1024 + 17, 1)},
        {QStringLiteral("update.ini"), "[General]\nVersion=2.0\n"},
        {QStringLiteral("plugins/a.dll"), randomBytes(5000, 2)},
        {QStringLiteral("plugins/deep/b.dat"), randomBytes(4096, 3)},
        {QStringLiteral("empty.txt"), QByteArray()},
    };
    for (auto it = release20.cbegin(); it != release20.cend(); ++it)
        publish(QStringLiteral("2/2.0/") + it.key(), it.value());
    // The line break must not become part of the version, since the tests expect to be told plain
    // "2.0".
    publish(QStringLiteral("2/latest.txt"), "2.0\n");
    // 1.0 is kept: main.exe and b.dat unchanged, a.dll changed, empty.txt and update.ini new or changed.
    publish(QStringLiteral("2/1.0/main.exe"), release20.value(QStringLiteral("main.exe")));
    // As long as the a.dll of 2.0 but with other bytes, so a comparison by size alone would
    // wrongly leave it out of the update.
    publish(QStringLiteral("2/1.0/plugins/a.dll"), randomBytes(5000, 99));
    publish(QStringLiteral("2/1.0/plugins/deep/b.dat"), release20.value(QStringLiteral("plugins/deep/b.dat")));
    publish(QStringLiteral("2/1.0/update.ini"), "[General]\nVersion=1.0\n");
    // A second project type in the same tree. The file counts expected for type 2 would be off if
    // its files got mixed in.
    publish(QStringLiteral("5/latest.txt"), "7.1");
    publish(QStringLiteral("5/7.1/other.bin"), "type five");
    // Two levels above release 2/2.0, so "../.." plus this name leads to a file that exists; a
    // refusal can then not be explained by a missing file.
    publish(QStringLiteral("secret.txt"), "outside every release");

    // Downloads land in dl below the application folder. Written here as well as in
    // connectClient(), because heartbeatAnswered() makes its client without that helper.
    OwnAppFolder::writeSystemCfg(
        {{QStringLiteral("Paths/Temp"), QStringLiteral("dl")}, {QStringLiteral("Project/Type"), QStringLiteral("2")}});
}

// Runs before every test and every row. Removing dl matters beyond tidiness:
// badFileRequestsGetErrorPacket() checks that a refused download does not even create it.
void TestUpdateServer::init()
{
    QDir(OwnAppFolder::path() + QStringLiteral("dl")).removeRecursively();
    // The client goes first, so it does not live to see its connection break.
    client.reset();
    server.reset();
}

void TestUpdateServer::cleanupTestCase()
{
    // init() does not run after the last test, so client and server are ended here, before the
    // folder that the client writes to is cleaned.
    client.reset();
    server.reset();
    OwnAppFolder::clean();
}

// Replaces the current server by a fresh process on the shared tree. The result is false when the
// process ends instead of serving.
bool TestUpdateServer::startServer(const QStringList &extra)
{
    server = std::make_unique<UpdateServerProcess>();
    // Options first, the folder last as the positional argument; the copy is needed because extra
    // is constant.
    return server->start(QStringList(extra) << releases.path());
}

bool TestUpdateServer::connectClient(int projectType)
{
    // Written before the client is made, so the project type is in place whenever the client reads
    // it.
    OwnAppFolder::writeSystemCfg({{QStringLiteral("Paths/Temp"), QStringLiteral("dl")},
                                  {QStringLiteral("Project/Type"), QString::number(projectType)}});
    client = std::make_unique<QUpdateTcpClient>();
    // Each server process has its own port, so it is asked for and not assumed.
    return client->connectToServer(QStringLiteral("127.0.0.1"), server->port());
}

// Fixed to project type 2, whatever type connectClient() was given.
VersionInfo TestUpdateServer::check(const QString &version)
{
    return client->checkVersion(makeVersionRequest(version, 2, QStringLiteral("1")), Patience);
}

// Downloads the complete release over one connection and compares every file with its source,
// including the subfolders and the empty file.
void TestUpdateServer::wholeReleaseByteForByte()
{
    QVERIFY(startServer({QStringLiteral("--block-size"), QStringLiteral("4096")}));
    QVERIFY(connectClient());
    // The server keeps no folder for 0.9 and so has nothing to compare with: it lists the whole
    // release.
    const VersionInfo info = check(QStringLiteral("0.9"));
    QVERIFY(info.hasUpdate);
    QCOMPARE(info.version, QStringLiteral("2.0"));
    QCOMPARE(info.productType, QStringLiteral("Halvine"));
    QCOMPARE(info.files.size(), release20.size());

    // Has to be attached before the first download, or the start signal of a file could be missed.
    QSignalSpy progress(client.get(), &QUpdateTcpClient::sigFileDownloadProgress);
    for (const FileEntry &entry : info.files)
        QVERIFY2(client->downloadFile(entry.item(), Patience), qPrintable(client->lastErrorText()));
    for (auto it = release20.cbegin(); it != release20.cend(); ++it)
        QCOMPARE(readFile(OwnAppFolder::path() + QStringLiteral("dl/") + it.key()), it.value());
    // main.exe came in 4096-byte blocks: 76 blocks after its start signal.
    int mainSignals = 0;
    // Argument 1 is the file name; the spy has recorded the other files too, so they are filtered
    // out here.
    for (const QList<QVariant> &signal : qAsConst(progress))
        mainSignals += signal.at(1).toString() == QLatin1String("main.exe") ? 1 : 0;
    // Division rounded up: 307217 + 4095 = 311312, which divided by 4096 gives 76, and the start
    // signal makes 77.
    QCOMPARE(mainSignals, 1 + (300 * 1024 + 17 + 4095) / 4096);

    const QString log = server->errorOutput();
    QVERIFY2(log.contains(QStringLiteral("version check type=2 version=\"0.9\"")), qPrintable(log));
    // One log line per file, so no file was asked for or sent twice.
    QCOMPARE(log.count(QStringLiteral(" file type=2 ")), release20.size());
}

void TestUpdateServer::keptOwnVersionGetsOnlyChangedFiles()
{
    QVERIFY(startServer());
    QVERIFY(connectClient());
    const VersionInfo info = check(QStringLiteral("1.0"));
    QVERIFY(info.hasUpdate);
    // Left out are main.exe and b.dat, which are the same in both versions. The list runs in order
    // of the full path, which puts plugins/a.dll between the two files of the top folder.
    QCOMPARE(listed(info), (QStringList{QStringLiteral("|empty.txt"), QStringLiteral("plugins|a.dll"),
                                        QStringLiteral("|update.ini")}));
}

void TestUpdateServer::updateOnlyForOlderClients_data()
{
    QTest::addColumn<QString>("clientVersion");
    QTest::addColumn<bool>("hasUpdate");
    QTest::newRow("equal") << QStringLiteral("2.0") << false;
    // A missing part counts as 0, so 2.0 and 2.0.0 are the same version.
    QTest::newRow("equal with a zero more") << QStringLiteral("2.0.0") << false;
    QTest::newRow("newer") << QStringLiteral("2.1") << false;
    // As text "10.0" sorts before "2.0", because "1" comes before "2"; compared by number, 10 is
    // above 2 and the client is newer.
    QTest::newRow("newer by number, older by text") << QStringLiteral("10.0") << false;
    QTest::newRow("older") << QStringLiteral("1.9.9") << true;
    QTest::newRow("older by number, newer by text") << QStringLiteral("1.10") << true;
    // A version that cannot be read counts as older, so such a client is offered the release
    // instead of being left where it is.
    QTest::newRow("not a version number") << QStringLiteral("beta") << true;
    QTest::newRow("empty") << QString() << true;
}

void TestUpdateServer::updateOnlyForOlderClients()
{
    QFETCH(QString, clientVersion);
    QFETCH(bool, hasUpdate);
    QVERIFY(startServer());
    QVERIFY(connectClient());
    const VersionInfo info = check(clientVersion);
    QCOMPARE(info.hasUpdate, hasUpdate);
    // The reply names the server's release even when there is nothing to update.
    QCOMPARE(info.version, QStringLiteral("2.0"));
    // The list is empty exactly when there is no update: neither a bare announcement nor files
    // without one may occur.
    QCOMPARE(info.files.isEmpty(), !hasUpdate);
}

void TestUpdateServer::newReleasePickedUpWithoutRestart()
{
    // This test changes releases while they are served, so it must not use the shared tree.
    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.0/a.txt")), "one"));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/latest.txt")), "1.0\n"));
    server = std::make_unique<UpdateServerProcess>();
    // The short interval makes the server look at the folder again soon enough for the test.
    QVERIFY(server->start({QStringLiteral("--reload-interval"), QStringLiteral("0.05"), folder.path()}));
    QVERIFY(connectClient());
    // The client starts out up to date, so an update seen later can come only from the reload.
    QVERIFY(!check(QStringLiteral("1.0")).hasUpdate);

    // Published as the layout says: the folder first, then latest.txt.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.1/a.txt")), "one"));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.1/b.txt")), "two"));
    // This file is the switch. Were it to name 1.1 before the folder is complete, a reload in
    // between could take up half a release.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/latest.txt")), "1.1\n"));
    // The check is sent anew on each try until the server has reloaded, over the connection that
    // was open before the new release existed.
    QTRY_COMPARE_WITH_TIMEOUT(check(QStringLiteral("1.0")).version, QStringLiteral("1.1"), Patience);
    const VersionInfo info = check(QStringLiteral("1.0"));
    QVERIFY(info.hasUpdate);
    // a.txt has the same bytes in 1.0 and 1.1, so b.txt alone is new.
    QCOMPARE(listed(info), QStringList{QStringLiteral("|b.txt")});
    QVERIFY(client->downloadFile({QString(), QStringLiteral("b.txt")}, Patience));
    QCOMPARE(readFile(OwnAppFolder::path() + QStringLiteral("dl/b.txt")), QByteArray("two"));

    // A release that cannot be served leaves the last good one in place, and the log says why.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/latest.txt")), "9.9\n"));
    // There is no folder 9.9. The log line is awaited first because the check after it would
    // otherwise pass simply by coming before the reload.
    QTRY_VERIFY_WITH_TIMEOUT(server->errorOutput().contains(QStringLiteral("still serving release 1.1")), Patience);
    QCOMPARE(check(QStringLiteral("1.0")).version, QStringLiteral("1.1"));
}

void TestUpdateServer::signedManifestAlwaysListedFirst()
{
    QTemporaryDir folder;
    for (const QString &version : {QStringLiteral("1.0"), QStringLiteral("1.1")}) {
        QVERIFY(writeFile(folder.filePath(QStringLiteral("2/%1/a.txt").arg(version)), "same"));
        // The same bytes in both versions: only the manifest rule lists them.
        QVERIFY(writeFile(folder.filePath(QStringLiteral("2/%1/update/release.txt").arg(version)), "manifest"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("2/%1/update/release.txt.sig").arg(version)), "sig"));
    }
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.1/z.txt")), "new"));
    // No line break at the end this time: latest.txt is accepted with or without one.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/latest.txt")), "1.1"));
    server = std::make_unique<UpdateServerProcess>();
    QVERIFY(server->start({folder.path()}));
    QVERIFY(connectClient());
    const QStringList manifest = {QStringLiteral("update|release.txt"), QStringLiteral("update|release.txt.sig")};
    // a.txt is unchanged and missing, while the manifest and its signature are listed although
    // they are unchanged too.
    QCOMPARE(listed(check(QStringLiteral("1.0"))), QStringList(manifest) << QStringLiteral("|z.txt"));
    // No folder is kept for 0.1, so everything is listed. By path alone a.txt would come before
    // update/release.txt; the manifest pair still leads.
    QCOMPARE(listed(check(QStringLiteral("0.1"))), QStringList(manifest)
                                                       << QStringLiteral("|a.txt") << QStringLiteral("|z.txt"));
}

void TestUpdateServer::badFileRequestsGetErrorPacket_data()
{
    QTest::addColumn<QString>("filePath");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("unknown file") << QStringLiteral("plugins") << QStringLiteral("missing.dll");
    // The path exists but is a folder, so a mere check for existence would not do.
    QTest::newRow("folder instead of file") << QString() << QStringLiteral("plugins");
    // Starting at 2/2.0 this reaches the releases folder, where secret.txt really lies.
    QTest::newRow("climbs out of the release") << QStringLiteral("../..") << QStringLiteral("secret.txt");
    // The same target with the climb moved into the other field: checking the folder part alone is
    // not enough.
    QTest::newRow("name climbs") << QString() << QStringLiteral("../../secret.txt");
    QTest::newRow("absolute path") << QStringLiteral("/etc") << QStringLiteral("hostname");
    // This file exists in the older version that is kept for comparison, but only files of the
    // current release may be fetched.
    QTest::newRow("other version's folder") << QStringLiteral("../1.0") << QStringLiteral("update.ini");
}

void TestUpdateServer::badFileRequestsGetErrorPacket()
{
    QFETCH(QString, filePath);
    QFETCH(QString, fileName);
    QVERIFY(startServer());
    QVERIFY(connectClient());
    QVERIFY(!client->downloadFile({filePath, fileName}, Patience));
    // The text says that the server returned an error. It tells the error packet apart from a
    // timeout or a lost connection, which would make downloadFile() fail as well.
    QCOMPARE(client->lastErrorText(), QStringLiteral("服务器返回错误"));
    // Holds because init() removed the folder: a refused request leaves no trace on the client's
    // disk.
    QVERIFY(!QDir(OwnAppFolder::path() + QStringLiteral("dl")).exists());
    // The connection stays usable.
    QVERIFY(client->downloadFile({QStringLiteral("plugins"), QStringLiteral("a.dll")}, Patience));
}

void TestUpdateServer::heartbeatAnswered()
{
    QVERIFY(startServer());
    client = std::make_unique<QUpdateTcpClient>();
    // Set before connecting and kept short, so that the first exchange comes long before Patience
    // runs out.
    client->setHeartbeatInterval(30);
    QVERIFY(client->connectToServer(QStringLiteral("127.0.0.1"), server->port()));
    QSignalSpy heartbeats(client.get(), &QUpdateTcpClient::heartbeatReceived);
    QVERIFY(heartbeats.wait(Patience));
}

void TestUpdateServer::brokenClientDroppedOthersServed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray wrongMagic = makePacket(CmdVersionCheck, QByteArray(84, '\0'), 2);
    // Only this header byte changes. The length still matches the 84 bytes that follow, so the
    // packet is complete and the server is not just waiting for more.
    wrongMagic[3] = 0x00;
    QTest::newRow("wrong magic") << wrongMagic;
    // A header alone, announcing 10 MiB that do not follow. The server has to act on the announced
    // length; if it waited for the body, the connection would stay open and the test would time
    // out.
    QTest::newRow("oversized header") << makePacketHeader(CmdFileDownload, 10u * 1024u * 1024u, 2);
}

void TestUpdateServer::brokenClientDroppedOthersServed()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(startServer());
    // The well-behaved client is connected before the broken one, so the test shows that an
    // existing connection survives the other's removal.
    QVERIFY(connectClient());

    QTcpSocket broken;
    broken.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    QVERIFY(broken.waitForConnected(Patience));
    // Attached before the bytes go out, so the disconnect cannot slip by unnoticed.
    QSignalSpy gone(&broken, &QTcpSocket::disconnected);
    broken.write(bytes);
    QVERIFY(gone.wait(Patience));

    QVERIFY(check(QStringLiteral("0.9")).hasUpdate);
    QVERIFY(client->downloadFile({QStringLiteral("plugins"), QStringLiteral("a.dll")}, Patience));
    QVERIFY(server->errorOutput().contains(QStringLiteral("disconnecting")));
}

void TestUpdateServer::manyClientsAtOnce()
{
    QVERIFY(startServer({QStringLiteral("--block-size"), QStringLiteral("1000")}));
    const QByteArray request = makePacket(CmdFileDownload, makeFileRequest({QString(), QStringLiteral("main.exe")}), 2);
    // Bytes on the wire for one complete reply: (307217 + 999) / 1000 = 308 blocks, each of which
    // adds a packet header and a file data header to its share of the content.
    const qint64 streamSize = [] {
        const qint64 size = 300 * 1024 + 17;
        const qint64 blocks = (size + 999) / 1000;
        return size + blocks * (PacketHeaderSize + FileDataHeaderSize);
    }();

    // All requests are out before any stream has been read: the server has to interleave them.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 6; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), server->port());
        QVERIFY(socket->waitForConnected(Patience));
        sockets.push_back(std::move(socket));
    }
    // One buffer per connection: the six replies overlap in time, but each socket carries a stream
    // of its own.
    std::vector<QByteArray> received(sockets.size());
    for (auto &socket : sockets)
        socket->write(request);
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 bool all = true;
                                 for (std::size_t i = 0; i < sockets.size(); ++i) {
                                     received[i] += sockets[i]->readAll();
                                     // Combined only after reading, so every round takes data from
                                     // all sockets even when an earlier one is still short.
                                     all = all && received[i].size() >= streamSize;
                                 }
                                 return all;
                             }()),
                             Patience);
    for (const QByteArray &stream : received) {
        // The wait accepts surplus bytes; this check does not.
        QCOMPARE(stream.size(), streamSize);
        QByteArray content;
        // Goes from packet to packet: the header gives the length of its body, and the next header
        // starts right behind it. With 1000 bytes of content per block this makes 308 rounds.
        for (int offset = 0; offset < stream.size();) {
            const PacketHeader header = readPacketHeader(stream.constData() + offset);
            // The blocks are joined as they arrived, without sorting, so the comparison below also
            // proves that they came in order.
            content += parseFileData(stream.mid(offset + PacketHeaderSize, static_cast<int>(header.length))).data;
            offset += PacketHeaderSize + static_cast<int>(header.length);
        }
        QCOMPARE(content, release20.value(QStringLiteral("main.exe")));
    }
}

void TestUpdateServer::pipelinedRequestsAnsweredInOrder()
{
    // More requests at once than the server takes in before answering: it reads on as it answers.
    QVERIFY(startServer());
    constexpr int heartbeats = 12000;
    QByteArray requests;
    for (int i = 0; i < heartbeats; ++i)
        requests += makePacket(CmdHeartbeat, makeHeartbeat(i), 2);
    // Goes last in the stream, so its reply may come only after those to all 12000 heartbeats.
    requests += makePacket(CmdVersionCheck, serializeVersionRequest(makeVersionRequest("0.9", 2, "1")), 2);
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    QVERIFY(socket.waitForConnected(Patience));
    socket.write(requests);

    QList<quint32> commands;
    QByteArray stream;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 stream += socket.readAll();
                                 PacketHeader header;
                                 // Takes out as many complete replies as there are; a packet cut
                                 // off at the end stays in stream until the next round brings the
                                 // rest.
                                 while (peekFrame(stream.constData(), stream.size(), MaxPacketLength, header) ==
                                        FrameStatus::Complete) {
                                     commands << header.command;
                                     stream.remove(0, PacketHeaderSize + static_cast<int>(header.length));
                                 }
                                 // True from 12001 replies on, one for each heartbeat and one for
                                 // the version check.
                                 return commands.size() > heartbeats;
                             }()),
                             Patience);
    QCOMPARE(commands.size(), heartbeats + 1);
    // Together with the total and the last command, this fixes the whole sequence: 12000 heartbeat
    // replies, then the version reply.
    QCOMPARE(commands.count(quint32(CmdHeartbeatReply)), heartbeats);
    QCOMPARE(commands.last(), quint32(CmdVersionReply));
}

void TestUpdateServer::links_data()
{
    addReleaseLinkRows();
}

// Expects the outcome that the publisher's test of the same name expects from the same rows, seen
// from the client's side: a refusal, extra files in the list, or a note in the log.
void TestUpdateServer::links()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, refused);
    QFETCH(QStringList, extra);
    QTemporaryDir folder;
    QVERIFY(writeReleaseWithLink(folder.filePath(QStringLiteral("2/1.0")), link, target));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/latest.txt")), "1.0"));
    server = std::make_unique<UpdateServerProcess>();
    if (refused) {
        // This is the only release in the folder. Once it is refused nothing is left to serve, so
        // the server ends with 1 instead of running on.
        QVERIFY(!server->start({folder.path()}));
        QCOMPARE(server->waitForExit(), 1);
        QVERIFY2(server->errorOutput().contains(QStringLiteral("refused: link ") +
                                                folder.filePath(QStringLiteral("2/1.0/")) + link),
                 qPrintable(server->errorOutput()));
        return;
    }
    QVERIFY(server->start({folder.path()}));
    QVERIFY(connectClient());
    QStringList served = releaseLinkBaseFiles();
    served += extra;
    QStringList expected;
    for (const QString &relative : qAsConst(served)) {
        const int slash = relative.lastIndexOf(QLatin1Char('/'));
        // Builds the form that listed() gives. For "plugins/a.dll" the slash is at 7, which gives
        // "plugins|a.dll"; without a slash the index is -1, the folder stays empty and mid(0) is
        // the whole name.
        expected << (slash < 0 ? QString() : relative.left(slash)) + QLatin1Char('|') + relative.mid(slash + 1);
    }
    QStringList got = listed(check(QStringLiteral("0.1")));
    // Order is not the subject here, so both lists are sorted before they are compared.
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
    for (const QString &relative : extra) {
        // Being listed is not enough: the content behind the link has to be delivered too.
        QVERIFY(client->downloadFile({QString(), relative}, Patience));
        QCOMPARE(readFile(OwnAppFolder::path() + QStringLiteral("dl/") + relative), releaseLinkContent(relative));
    }
    // The log mentions a skipped link exactly when the row brings no extra files.
    QCOMPARE(server->errorOutput().contains(QStringLiteral("not followed")), extra.isEmpty());
}

// A FIFO in a release holds nothing to serve (a read of it would wait for a writer for ever): it is left out
// with a line that names it, and the rest is served.
void TestUpdateServer::leavesOutFifos()
{
    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.0/app.exe")), "program"));
    const QString fifo = folder.filePath(QStringLiteral("2/1.0/plugins/pipe"));
    // mkfifo() does not create missing folders, so plugins has to be made first.
    QVERIFY(QDir().mkpath(QFileInfo(fifo).absolutePath()));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/latest.txt")), "1.0"));
    server = std::make_unique<UpdateServerProcess>();
    QVERIFY(server->start({folder.path()}));
    QVERIFY(connectClient());
    // The plugins folder holds nothing but the FIFO and so leaves no entry in the list.
    QCOMPARE(listed(check(QStringLiteral("0.1"))), QStringList{QStringLiteral("|app.exe")});
    const QString note = QDir::toNativeSeparators(fifo) + QStringLiteral(" is a FIFO, socket or device, not a file");
    QVERIFY2(server->errorOutput().contains(note), qPrintable(server->errorOutput()));
    // A single note in the log: app.exe is not reported along with the FIFO.
    QCOMPARE(server->errorOutput().count(QStringLiteral("not served")), 1);
}

void TestUpdateServer::startFailures_data()
{
    QTest::addColumn<QString>("folder"); // relative to the releases folder, or absolute
    QTest::addColumn<QString>("message");
    QTest::newRow("missing folder") << QStringLiteral("nothing-here") << QStringLiteral("does not exist");
    QTest::newRow("a file") << QStringLiteral("secret.txt") << QStringLiteral("is not a folder");
    // The folder exists and holds files, but no project type with a latest.txt.
    QTest::newRow("no release in it") << QStringLiteral("2/2.0/plugins") << QStringLiteral("holds no usable release");
}

void TestUpdateServer::startFailures()
{
    QFETCH(QString, folder);
    QFETCH(QString, message);
    // A local process, so the shared server member stays empty and the attempt ends with this
    // function.
    UpdateServerProcess failing;
    QVERIFY(!failing.start({releases.path() + QLatin1Char('/') + folder}));
    QCOMPARE(failing.waitForExit(), 1);
    QVERIFY2(failing.errorOutput().contains(message), qPrintable(failing.errorOutput()));
}

void TestUpdateServer::busyPort()
{
    QVERIFY(startServer());
    UpdateServerProcess second;
    // Known only once the first server is running, so the order of the two starts is fixed.
    const QString port = QString::number(server->port());
    // Same folder, which the first server accepted, so the port is the only thing left to fail on.
    QVERIFY(!second.start({QStringLiteral("--port"), port, releases.path()}));
    QCOMPARE(second.waitForExit(), 1);
    QVERIFY2(second.errorOutput().contains(QStringLiteral("cannot listen on 127.0.0.1:") + port),
             qPrintable(second.errorOutput()));
}

void TestUpdateServer::helpDescribesLayout()
{
    UpdateServerProcess help;
    // The result is ignored: with this option the process prints its text and exits, so it does
    // not get as far as serving. The exit code is what counts.
    help.start({QStringLiteral("--help")});
    QCOMPARE(help.waitForExit(), 0);
    QVERIFY(help.standardOutput().contains(QStringLiteral("<type>/latest.txt")));
}

// The QCoreApplication that this main() creates also provides the event loop that the sockets,
// signal spies and timed waits depend on.
QTEST_GUILESS_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
