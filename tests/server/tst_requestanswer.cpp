// The server's answers as a pure function of the request bytes and a catalogue loaded from a real release
// folder: what a client receives for each request, byte for byte.
#include "server/releasecatalogue.h"
#include "server/requestanswer.h"

#include "support/testappfolder.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

struct Packet
{
    quint32 command = 0;
    QByteArray payload;
};

// Cuts a stream into its packets and stops at the first frame that is not complete, which includes
// the end of the stream. Leftover bytes are dropped without a word, so callers compare the number
// of packets.
QVector<Packet> packetsOf(const QByteArray &stream)
{
    QVector<Packet> packets;
    PacketHeader header;
    // peekFrame fills header in the condition; the body and then the step to the next packet use
    // that same header, so the offset moves by the packet just read.
    for (int offset = 0; peekFrame(stream.constData() + offset, stream.size() - offset, MaxPacketLength, header) ==
                         FrameStatus::Complete;
         offset += PacketHeaderSize + static_cast<int>(header.length))
        packets.append({header.command, stream.mid(offset + PacketHeaderSize, static_cast<int>(header.length))});
    return packets;
}

QByteArray fileRequest(const QString &path, const QString &name, quint32 projectType = 2)
{
    return makePacket(CmdFileDownload, makeFileRequest({path, name}), projectType);
}

// The type goes in twice, in the payload and in the packet header, and both come from the one
// argument.
QByteArray versionCheck(const QString &version, int projectType = 2)
{
    return makePacket(CmdVersionCheck, serializeVersionRequest(makeVersionRequest(version, projectType, "1")),
                      static_cast<quint32>(projectType));
}

} // namespace

// The folder and the catalogue are made once in initTestCase() and shared by the tests, which only
// read them. A test that changed a file would disturb those after it, since the expected answers
// are written for exactly this content.
class TestRequestAnswer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void newerVersion_data();
    void newerVersion();
    void answers_data();
    void answers();
    void fileInBlocks_data();
    void fileInBlocks();
    void framing_data();
    void framing();
    void droppedList_data();
    void droppedList();

private:
    QTemporaryDir folder;
    std::shared_ptr<ReleaseCatalogue> catalogue;
};

void TestRequestAnswer::initTestCase()
{
    // 2.0 is the latest and 1.0 a kept older version. main.exe is the same in both, while
    // lib/a.dll differs in content but not in size, so comparing sizes would miss it.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/latest.txt")), "2.0\n"));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/2.0/main.exe")), QByteArray(10000, 'm')));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/2.0/lib/a.dll")), "a 2.0"));
    // Absent from 1.0, so a client there must be sent it, and without content, which makes it the
    // edge case for sending in blocks.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/2.0/empty.txt")), QByteArray()));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.0/main.exe")), QByteArray(10000, 'm')));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.0/lib/a.dll")), "a 1.0"));
    // Lies beside the version folders: a real file on the disk that no request may reach.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/outside.txt")), "not in the release"));
    // Files that the latest release dropped: one of the kept 1.0, two of a 3.0 that was taken back.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/1.0/lib/old.dll")), "old 1.0"));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/3.0/main.exe")), "m 3.0"));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/3.0/extra.dat")), "extra 3.0"));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("2/3.0/plugins/p.dll")), "p 3.0"));
    QStringList problems;
    QStringList notes;
    catalogue = loadCatalogue(folder.path() + QLatin1Char('/'), problems, notes);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    // The tests below use the catalogue without asking again. A failure here makes QtTest skip
    // them.
    QVERIFY(catalogue->release(2));
}

void TestRequestAnswer::newerVersion_data()
{
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("newer");
    QTest::newRow("same text") << "2.0"
                               << "2.0" << false;
    // A missing part counts as zero, so 2.0 and 2.0.0 are the same version and no update is
    // offered.
    QTest::newRow("trailing zero") << "2.0"
                                   << "2.0.0" << false;
    QTest::newRow("older client") << "2.0"
                                  << "1.9" << true;
    // Compared as text, "1.10" would come before "1.9"; part by part, 10 is greater than 9. The
    // next row is the reverse case, where "2.0" would come after "10.0" as text.
    QTest::newRow("numbers, not text") << "1.10"
                                       << "1.9" << true;
    QTest::newRow("newer client") << "2.0"
                                  << "10.0" << false;
    // A version that cannot be read as numbers has no order, so any text other than the latest
    // leads to an update. This brings such clients back to a regular release.
    QTest::newRow("client not a number") << "2.0"
                                         << "nightly" << true;
    QTest::newRow("client with a suffix") << "2.0"
                                          << "2.0-rc1" << true;
    // Neither side is a number here, so being different is enough.
    QTest::newRow("latest not a number, other text") << "spring"
                                                     << "winter" << true;
}

void TestRequestAnswer::newerVersion()
{
    QFETCH(QString, latest);
    QFETCH(QString, client);
    QFETCH(bool, newer);
    QCOMPARE(isNewerVersion(latest, client), newer);
}

void TestRequestAnswer::answers_data()
{
    // listed matters for version replies alone; the other rows leave it empty and answers()
    // returns before reading it.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<quint32>("command"); // of the one packet answered, 0 for none
    QTest::addColumn<QStringList>("listed");
    // Folder and name are joined with "|", which shows where the path was split: "lib|a.dll" is
    // not the same as a name "lib/a.dll". The order counts too, and goes by the whole path.
    const QStringList all = {QStringLiteral("|empty.txt"), QStringLiteral("lib|a.dll"), QStringLiteral("|main.exe")};
    QTest::newRow("heartbeat") << makePacket(CmdHeartbeat, makeHeartbeat(7), 2) << quint32(CmdHeartbeatReply)
                               << QStringList();
    QTest::newRow("unknown version: all") << versionCheck("0.5") << quint32(CmdVersionReply) << all;
    // main.exe is identical in 1.0 and is left out. lib/old.dll, which 2.0 no longer has, is not
    // mentioned either; that is the business of the dropped list.
    QTest::newRow("kept version: what differs")
        << versionCheck("1.0") << quint32(CmdVersionReply)
        << QStringList{QStringLiteral("|empty.txt"), QStringLiteral("lib|a.dll")};
    QTest::newRow("latest: nothing") << versionCheck("2.0") << quint32(CmdVersionReply) << QStringList();
    QTest::newRow("no release of the type") << versionCheck("1.0", 3) << quint32(CmdError) << QStringList();
    // The frame is whole and only its payload is too short, so the client gets an error instead of
    // silence.
    QTest::newRow("short version check") << makePacket(CmdVersionCheck, QByteArray(10, 'x'), 2) << quint32(CmdError)
                                         << QStringList();
    QTest::newRow("unlisted file") << fileRequest(QString(), QStringLiteral("outside.txt")) << quint32(CmdError)
                                   << QStringList();
    QTest::newRow("climbing path") << fileRequest(QStringLiteral(".."), QStringLiteral("outside.txt"))
                                   << quint32(CmdError) << QStringList();
    // Seen from the folder 2.0 this path leads to a file that exists and belongs to a kept
    // version. It is refused all the same, because only files listed for the release are served.
    QTest::newRow("kept version's file") << fileRequest(QStringLiteral("../1.0/lib"), QStringLiteral("a.dll"))
                                         << quint32(CmdError) << QStringList();
    // The joined path would be right, but the folder has to come in the path field and not in the
    // name.
    QTest::newRow("name holding the folder")
        << fileRequest(QString(), QStringLiteral("lib/a.dll")) << quint32(CmdError) << QStringList();
    QTest::newRow("file of another type")
        << fileRequest(QString(), QStringLiteral("main.exe"), 5) << quint32(CmdError) << QStringList();
    // The frame is in order but the command is not known, and the server sends nothing, not even
    // an error packet.
    QTest::newRow("unknown command") << makePacket(77, QByteArray("?"), 2) << quint32(0) << QStringList();
    QTest::newRow("half a request") << versionCheck("0.5").left(50) << quint32(0) << QStringList();
}

void TestRequestAnswer::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(quint32, command);
    QFETCH(QStringList, listed);
    const QVector<Packet> packets = packetsOf(answerAll(*catalogue, request, 4096));
    QCOMPARE(packets.size(), command == 0 ? 0 : 1);
    if (command == 0)
        return;
    QCOMPARE(packets.first().command, command);
    if (command == CmdHeartbeatReply)
        QCOMPARE(packets.first().payload, makeHeartbeat(7));
    if (command != CmdVersionReply)
        return;
    const VersionInfo info = parseVersionReply(packets.first().payload);
    QCOMPARE(info.version, QStringLiteral("2.0"));
    // Relies on versionCheck giving the same bytes for the same arguments: the row that asks with
    // 2.0 is recognised by its request and is the one that expects no update.
    QCOMPARE(info.hasUpdate, request != versionCheck("2.0"));
    QStringList names;
    for (const FileEntry &entry : info.files)
        names << entry.filePath() + QLatin1Char('|') + entry.fileName();
    QCOMPARE(names, listed);
}

void TestRequestAnswer::fileInBlocks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<QList<quint32>>("blocks");
    // 10000 is exactly four times 2500. The fourth full block must carry the last mark itself,
    // with no empty block after it.
    QTest::newRow("even blocks") << "main.exe" << 2500 << QList<quint32>{2500, 2500, 2500, 2500};
    // 4096 + 4096 + 1808 = 10000.
    QTest::newRow("short last block") << "main.exe" << 4096 << QList<quint32>{4096, 4096, 1808};
    QTest::newRow("one block") << "main.exe" << 65536 << QList<quint32>{10000};
    // Even without content one packet must go out, since the last mark is what tells the client
    // that the file is complete.
    QTest::newRow("empty file: one empty last block") << "empty.txt" << 4096 << QList<quint32>{0};
}

void TestRequestAnswer::fileInBlocks()
{
    QFETCH(QString, name);
    QFETCH(int, blockSize);
    QFETCH(QList<quint32>, blocks);
    // Two requests in one go: both answered, in order.
    const QByteArray stream =
        answerAll(*catalogue, fileRequest(QString(), name) + makePacket(CmdHeartbeat, makeHeartbeat(1), 2), blockSize);
    const QVector<Packet> packets = packetsOf(stream);
    // One packet more than the blocks, for the reply to the heartbeat that follows the file
    // request.
    QCOMPARE(packets.size(), blocks.size() + 1);
    QByteArray content;
    for (int i = 0; i < blocks.size(); ++i) {
        QCOMPARE(packets.at(i).command, quint32(CmdFileData));
        const FileDataPacket block = parseFileData(packets.at(i).payload);
        QCOMPARE(block.fileName, name);
        QCOMPARE(block.filePath, QString());
        QCOMPARE(block.blockSize, blocks.at(i));
        // The mark must be on the final block and on no other; set too early, it would make the
        // client stop with part of the file.
        QCOMPARE(block.isLast, i == blocks.size() - 1);
        content += block.data;
    }
    QCOMPARE(content, readFile(folder.filePath(QStringLiteral("2/2.0/")) + name));
    QCOMPARE(packets.last().command, quint32(CmdHeartbeatReply));
}

void TestRequestAnswer::droppedList_data()
{
    QTest::addColumn<QString>("clientVersion");
    // Null and empty differ here: droppedList() asks isNull(), so a row that expects an error must
    // use QByteArray() and not "".
    QTest::addColumn<QByteArray>("list"); // null: the server answers with an error, as one without the list
    // The list names what the client's version has and the latest has not, one path to a line with
    // a line feed after the last. Changed files such as lib/a.dll are not in it.
    QTest::newRow("kept older version") << "1.0" << QByteArray("lib/old.dll\n");
    QTest::newRow("kept newer version") << "3.0" << QByteArray("extra.dat\nplugins/p.dll\n");
    QTest::newRow("version not kept") << "0.5" << QByteArray();
    QTest::newRow("the latest itself") << "2.0" << QByteArray();
    // From the folder of the type this leads back to 2/2.0, which exists. The version is therefore
    // not to be used as a path; it must be one of the kept names.
    QTest::newRow("climbing version") << "../2/2.0" << QByteArray();
}

void TestRequestAnswer::droppedList()
{
    QFETCH(QString, clientVersion);
    QFETCH(QByteArray, list);
    // The list is asked for like a file: the special folder as the path and the client's version
    // as the name.
    const QVector<Packet> packets =
        packetsOf(answerAll(*catalogue, fileRequest(DroppedListFolder, clientVersion), 4096));
    QCOMPARE(packets.size(), 1);
    QCOMPARE(packets.first().command, quint32(list.isNull() ? CmdError : CmdFileData));
    if (list.isNull())
        return;
    // One whole block, named as asked, so that the client takes it for the file it waits for.
    const FileDataPacket block = parseFileData(packets.first().payload);
    QCOMPARE(block.filePath, DroppedListFolder);
    QCOMPARE(block.fileName, clientVersion);
    QVERIFY(block.isLast);
    QCOMPARE(block.fileSize, quint32(list.size()));
    QCOMPARE(block.data, list);
    // trimmed() takes off the last line feed before the others become "|", so
    // "extra.dat\nplugins/p.dll\n" turns into "extra.dat|plugins/p.dll". A parser that returned an
    // empty last entry would give one "|" too many.
    QCOMPARE(parseDroppedList(block.data).join(QLatin1Char('|')), QString::fromUtf8(list).trimmed().replace('\n', '|'));
}

void TestRequestAnswer::framing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The status travels as an int, which QtTest can store and print without the enum being
    // registered as a metatype.
    QTest::addColumn<int>("status");
    QByteArray wrongMagic = makePacket(CmdHeartbeat, makeHeartbeat(1), 2);
    // The packet is otherwise whole, so the magic alone causes the refusal. Waiting for more bytes
    // could not mend it.
    wrongMagic[0] = 0;
    QTest::newRow("whole") << makePacket(CmdHeartbeat, makeHeartbeat(1), 2) << int(FramedRequest::Whole);
    // The header announces 8 bytes and none have come yet, so the answer is to wait. The next row
    // has not even the whole header.
    QTest::newRow("header only") << makePacketHeader(CmdHeartbeat, 8, 2) << int(FramedRequest::NeedMore);
    QTest::newRow("part of a header") << makePacketHeader(CmdHeartbeat, 8, 2).left(19) << int(FramedRequest::NeedMore);
    QTest::newRow("wrong magic") << wrongMagic << int(FramedRequest::Broken);
    // One byte over the limit is refused from the header alone, before any payload arrives, so the
    // server does not collect bytes for a request it would not accept.
    QTest::newRow("announces more than a request")
        << makePacketHeader(CmdVersionCheck, MaxRequestLength + 1, 2) << int(FramedRequest::Broken);
}

void TestRequestAnswer::framing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QCOMPARE(int(frameRequest(bytes.constData(), bytes.size()).status), status);
}

QTEST_GUILESS_MAIN(TestRequestAnswer)
#include "tst_requestanswer.moc"
