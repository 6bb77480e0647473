// Byte layouts of the TCP protocol: builders, parsers, text fields and packet framing.
#include "protocol/protocol.h"

#include <QtTest>

namespace {

// Pins the wire format byte by byte: expected packets are put together from small helpers and hex
// literals, then compared with what the builders return or handed to the parsers as input. Qt Test
// runs a slot's _data twin first, and its column names and types must match what the slot fetches.
// The last test feeds builder output back to the parsers; an error shared by both sides would pass
// there, which is why the layouts are also spelled out by hand. Several slots bear the name of the
// function they test, so they call it with a leading :: to get past the member.
QByteArray zeros(int count)
{
    return QByteArray(count, '\0');
}

// Converts explicitly instead of copying the integer, so the expected bytes are the same on a host
// of either byte order: u32(2500) is c4 09 00 00.
QByteArray u32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}

// A text padded with zero bytes to width, spelled out by hand.
QByteArray padded(const QByteArray &text, int width)
{
    // Only ever adds bytes and never cuts, so callers must pass a text that fits the width. The
    // size counts bytes: two Chinese characters take six, and a width of 8 adds two zeros.
    return text + zeros(width - text.size());
}

// The fixed part of a version reply: 1 flag byte, 32 for the version, 4 for the type, 16 of filler
// and 4 for the count, 57 in all. The filler is not zero, so a parser that reads the count from a
// shifted offset gets a wrong number instead of a harmless 0. The count is independent of the
// entries a caller appends, which lets rows make the two disagree.
QByteArray versionReplyPayload(char hasUpdate, const QByteArray &version, qint32 type, quint32 count)
{
    return QByteArray(1, hasUpdate) + padded(version, 32) + u32(static_cast<quint32>(type)) + QByteArray(16, '\x55') +
           u32(count);
}

// One file entry of 180 bytes: 128 for the folder, 32 for the name and 20 that are neither. Those
// 20 are marked with 0x77 so that a test can tell whether the parser hands them on unchanged.
QByteArray entryBytes(const QByteArray &path, const QByteArray &name)
{
    return padded(path, 128) + padded(name, 32) + QByteArray(20, '\x77');
}

} // namespace

// No member carries state from one slot to the next, so each test can be run alone.
class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    // The limits are one byte below the field widths of 128 and 32, which leaves room for a
    // closing zero. The rows come in pairs on either side of each limit.
    void fileFieldsFit_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("fits");
        QTest::newRow("name of 31 bytes") << QString(31, QLatin1Char('n')) << true;
        QTest::newRow("name of 32 bytes") << QString(32, QLatin1Char('n')) << false;
        QTest::newRow("folder of 127 bytes") << QString(127, QLatin1Char('f')) + QStringLiteral("/a.dll") << true;
        QTest::newRow("folder of 128 bytes") << QString(128, QLatin1Char('f')) + QStringLiteral("/a.dll") << false;
        // Counted in UTF-8: eleven Chinese characters are 33 bytes.
        QTest::newRow("name of 11 Chinese characters") << QString(11, QChar(0x6587)) << false;
        // Ten characters are 30 bytes and stay within 31. Counted as QChars, eleven would have
        // passed as well.
        QTest::newRow("name of 10 Chinese characters") << QString(10, QChar(0x6587)) << true;
    }
    void fileFieldsFit()
    {
        QFETCH(QString, path);
        QFETCH(bool, fits);
        QCOMPARE(fitsFileFields(path), fits);
    }
    void writeTextField_data();
    void writeTextField();
    void readTextField_data();
    void readTextField();
    void versionRequestLayout_data();
    void versionRequestLayout();
    void fileRequestLayout();
    void heartbeatPacket();
    void packetHeaderLayout();
    void peekFrame_data();
    void peekFrame();
    void parseVersionReply_data();
    void parseVersionReply();
    void parseFileData_data();
    void parseFileData();
    void productTypeName_data();
    void productTypeName();
    void serverPacketsRoundTrip();
};

// The last byte of a field stays zero, so at most width - 1 bytes of text survive: 40 become 31 in
// a field of 32, while 31 pass whole. The cut goes by bytes, not characters: width 8 keeps seven,
// two whole characters and the lone lead byte e5.
void TestProtocol::writeTextField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray forty = QByteArray("0123456789012345678901234567890123456789");
    QTest::newRow("short") << QStringLiteral("1.0.0") << 32 << padded("1.0.0", 32);
    QTest::newRow("empty") << QString() << 8 << zeros(8);
    QTest::newRow("40 bytes cut to 31") << QString::fromLatin1(forty) << 32 << padded(forty.left(31), 32);
    QTest::newRow("exactly 31 bytes") << QString::fromLatin1(forty.left(31)) << 32 << padded(forty.left(31), 32);
    // Three bytes per character: the cut falls inside the third one.
    QTest::newRow("cut inside a character")
        << QStringLiteral("版本号") << 8 << QByteArray("\xe7\x89\x88\xe6\x9c\xac\xe5\x00", 8);
}

void TestProtocol::writeTextField()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QByteArray, expected);
    // Filled with 0xff beforehand so that a padding byte the writer fails to clear differs from
    // the expected zero.
    QByteArray field(width, '\xff');
    ::writeTextField(field.data(), width, text);
    QCOMPARE(field, expected);
}

// Reading stops at the first zero or at the width, whichever comes first.
void TestProtocol::readTextField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");

    // The length is given because the bare literal would end at its embedded zero and "def", which
    // the reader has to ignore, would be lost.
    QTest::newRow("zero ended") << QByteArray("abc\0def", 7) << 7 << QStringLiteral("abc");
    // XYZ plays the neighbouring field: without a zero in the first six bytes, only the width
    // keeps the reader out of it.
    QTest::newRow("no zero: stops at the width") << QByteArray("abcdefXYZ") << 6 << QStringLiteral("abcdef");
    QTest::newRow("utf-8") << padded("\xe7\x89\x88\xe6\x9c\xac", 8) << 8 << QStringLiteral("版本");
    QTest::newRow("all zero") << zeros(4) << 4 << QString();
}

void TestProtocol::readTextField()
{
    QFETCH(QByteArray, field);
    QFETCH(int, width);
    QFETCH(QString, expected);
    QCOMPARE(::readTextField(field.constData(), width), expected);
}

// The layout is 32 bytes of version, 32 of client name, 4 of type and 16 zero bytes, 84 in all.
void TestProtocol::versionRequestLayout_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("projectType");
    QTest::addColumn<QString>("clientName");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("driver's name") << QStringLiteral("1.2.3") << 3 << QStringLiteral("1")
                                   << padded("1.2.3", 32) + padded("1", 32) + u32(3) + zeros(16);
    QTest::newRow("empty name gives the default")
        << QStringLiteral("2.0") << 6 << QString() << padded("2.0", 32) + padded("Quorvel", 32) + u32(6) + zeros(16);
    // -1 travels as its two's complement, ff ff ff ff. The empty version shows that this field,
    // unlike the client name, has no default and stays all zero.
    QTest::newRow("negative type") << QString() << -1 << QStringLiteral("x")
                                   << zeros(32) + padded("x", 32) + QByteArray(4, '\xff') + zeros(16);
}

void TestProtocol::versionRequestLayout()
{
    QFETCH(QString, version);
    QFETCH(int, projectType);
    QFETCH(QString, clientName);
    QFETCH(QByteArray, expected);
    const QByteArray bytes = serializeVersionRequest(makeVersionRequest(version, projectType, clientName));
    // Checked ahead of the content so that a missing or extra field is reported as a plain number.
    QCOMPARE(bytes.size(), 84);
    // In hex each byte is two digits, so a difference can be traced to its field: digit 128,
    // counted from zero, is byte 64, where the type begins.
    QCOMPARE(bytes.toHex(), expected.toHex());
}

// A file request is 176 bytes: folder, name and 16 zero bytes, with no length or count of its own.
void TestProtocol::fileRequestLayout()
{
    const QByteArray bytes = makeFileRequest({QStringLiteral("plugins/a"), QStringLiteral("x.dll")});
    QCOMPARE(bytes.toHex(), (padded("plugins/a", 128) + padded("x.dll", 32) + zeros(16)).toHex());
}

// The header is five little-endian 32-bit fields: magic, payload length (8), command, project type
// and a zero. The payload is a 64-bit value, lowest byte first; its eight bytes all differ, so a
// wrong byte order cannot go unnoticed.
void TestProtocol::heartbeatPacket()
{
    const QByteArray packet = makePacket(CmdHeartbeat, makeHeartbeat(0x0102030405060708LL), 2);
    const QByteArray expected = QByteArray::fromHex("78563412"
                                                    "08000000"
                                                    "01000000"
                                                    "02000000"
                                                    "00000000"
                                                    "0807060504030201");
    QCOMPARE(packet.toHex(), expected.toHex());
}

// The builder takes command, length and type, but on the wire the length comes before the command;
// a different value in each field exposes a swap.
void TestProtocol::packetHeaderLayout()
{
    QCOMPARE(makePacketHeader(0xFFFF, 0x01020304, 5).toHex(), QByteArray("78563412"
                                                                         "04030201"
                                                                         "ffff0000"
                                                                         "05000000"
                                                                         "00000000"));
    const PacketHeader header = readPacketHeader(QByteArray::fromHex("7856341204030201ffff000005000000aabbccdd"));
    QCOMPARE(header.magic, PacketMagic);
    QCOMPARE(header.length, 0x01020304u);
    QCOMPARE(header.command, 0xFFFFu);
    QCOMPARE(header.projectType, 5u);
    // The builder writes zero here, yet the reader passes on whatever arrived: aa bb cc dd reads
    // as 0xddccbbaa.
    QCOMPARE(header.reserved, 0xddccbbaau);
}

void TestProtocol::peekFrame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");

    const QByteArray packet = makePacket(CmdVersionReply, QByteArray(10, 'v'), 1);
    // One byte short of the 20-byte header, so even a correct magic gives no verdict yet.
    QTest::newRow("19 bytes") << packet.left(19) << int(FrameStatus::Incomplete);
    QTest::newRow("header without all of its payload") << packet.left(29) << int(FrameStatus::Incomplete);
    QTest::newRow("whole packet") << packet << int(FrameStatus::Complete);
    // A stream may already hold the start of the next packet; the three extra bytes must not
    // disturb the first one.
    QTest::newRow("packet and more") << packet + packet.left(3) << int(FrameStatus::Complete);
    QTest::newRow("wrong magic") << QByteArray::fromHex("12345678") + packet.mid(4) << int(FrameStatus::BadMagic);
    // Only a header is given: the length has to be refused from it alone, before any payload
    // arrives. The next row shows that the limit itself is allowed, so there the same bare header
    // is merely incomplete.
    QTest::newRow("length above the limit")
        << makePacketHeader(CmdFileData, MaxPacketLength + 1, 1) << int(FrameStatus::TooLong);
    QTest::newRow("length at the limit") << makePacketHeader(CmdFileData, MaxPacketLength, 1)
                                         << int(FrameStatus::Incomplete);
}

void TestProtocol::peekFrame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    PacketHeader header;
    QCOMPARE(int(::peekFrame(bytes.constData(), bytes.size(), MaxPacketLength, header)), status);
}

// The number of files is the smaller of the announced count and the entries that are wholly
// present.
void TestProtocol::parseVersionReply_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("hasUpdate");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("productType");
    QTest::addColumn<QStringList>("files"); // "path|name"

    const QByteArray two = entryBytes("a", "x.dll") + entryBytes("", "main.exe");
    // One byte below the fixed part: flag and version have fully arrived, but nothing of them is
    // used.
    QTest::newRow("56 bytes: default") << versionReplyPayload(1, "2.0", 1, 0).left(56) << false << QString()
                                       << QString() << QStringList();
    QTest::newRow("57 bytes, count 5: no files") << versionReplyPayload(1, "2.0", 2, 5) << true << QStringLiteral("2.0")
                                                 << QStringLiteral("Halvine") << QStringList();
    // The flag need not be exactly 1 to mean an update.
    QTest::newRow("byte 0 is 0x02") << versionReplyPayload(2, "3.1", 3, 0) << true << QStringLiteral("3.1")
                                    << QStringLiteral("Pendric") << QStringList();
    QTest::newRow("no update") << versionReplyPayload(0, "3.1", 4, 0) << false << QStringLiteral("3.1")
                               << QStringLiteral("Ulmaro") << QStringList();
    QTest::newRow("two entries") << versionReplyPayload(1, "4.0", 5, 2) + two << true << QStringLiteral("4.0")
                                 << QStringLiteral("Corbette")
                                 << QStringList{QStringLiteral("a|x.dll"), QStringLiteral("|main.exe")};
    // Four entries are announced, but behind the two whole ones only 100 of 180 bytes follow, so
    // the third is dropped and the first two stay.
    QTest::newRow("count beyond the payload keeps complete entries")
        << versionReplyPayload(1, "4.0", 6, 4) + two + entryBytes("b", "y.dll").left(100) << true
        << QStringLiteral("4.0") << QStringLiteral("Mivessa")
        << QStringList{QStringLiteral("a|x.dll"), QStringLiteral("|main.exe")};
    QTest::newRow("count below the payload")
        << versionReplyPayload(1, "4.0", 1, 1) + two << true << QStringLiteral("4.0") << QStringLiteral("Vornix")
        << QStringList{QStringLiteral("a|x.dll")};
}

void TestProtocol::parseVersionReply()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, hasUpdate);
    QFETCH(QString, version);
    QFETCH(QString, productType);
    QFETCH(QStringList, files);

    const VersionInfo info = ::parseVersionReply(payload);
    QCOMPARE(info.hasUpdate, hasUpdate);
    QCOMPARE(info.version, version);
    QCOMPARE(info.productType, productType);
    QStringList names;
    for (const FileEntry &entry : info.files) {
        QCOMPARE(entry.raw.size(), 180);
        // The entry keeps its bytes as received, including the 20 that are neither folder nor
        // name.
        QCOMPARE(entry.raw.right(20), QByteArray(20, '\x77'));
        // Joined into one text, so a single comparison covers order, number and the split between
        // folder and name.
        names.append(entry.filePath() + QLatin1Char('|') + entry.fileName());
    }
    QCOMPARE(names, files);
}

void TestProtocol::parseFileData_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("filePath");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<quint32>("fileSize");
    QTest::addColumn<quint32>("blockSize");
    QTest::addColumn<bool>("isLast");
    QTest::addColumn<quint32>("tail");
    QTest::addColumn<QByteArray>("block");

    // With the flag byte and the 4-byte tail that the rows add, the fixed part is 128 + 32 + 4 + 4
    // + 1 + 4 = 173 bytes.
    const QByteArray head = padded("bin", 128) + padded("a.dll", 32) + u32(2500) + u32(1000);
    QTest::newRow("block") << head + QByteArray(1, 0) + u32(0x0a0b0c0d) + QByteArray(1000, 'z') << QStringLiteral("bin")
                           << QStringLiteral("a.dll") << 2500u << 1000u << false << 0x0a0b0c0du
                           << QByteArray(1000, 'z');
    // The block is empty although the header says 1000: blockSize is reported as sent, not
    // measured. A flag of 7 counts as last.
    QTest::newRow("exactly 173 bytes, last") << head + QByteArray(1, 7) + zeros(4) << QStringLiteral("bin")
                                             << QStringLiteral("a.dll") << 2500u << 1000u << true << 0u << QByteArray();
    QTest::newRow("172 bytes: nothing decoded")
        << (head + zeros(5)).left(172) << QString() << QString() << 0u << 0u << false << 0u << QByteArray();
}

void TestProtocol::parseFileData()
{
    QFETCH(QByteArray, payload);
    const FileDataPacket packet = ::parseFileData(payload);
    // QTEST fetches the named column by the type of the value, so the columns are quint32 and the
    // rows write 2500u, not 2500.
    QTEST(packet.filePath, "filePath");
    QTEST(packet.fileName, "fileName");
    QTEST(packet.fileSize, "fileSize");
    QTEST(packet.blockSize, "blockSize");
    QTEST(packet.isLast, "isLast");
    QTEST(packet.tail, "tail");
    QTEST(packet.data, "block");
}

// Codes 1 to 6 have names; 0, 7 and -1 lie just outside and must give a text too instead of
// failing.
void TestProtocol::productTypeName_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("1") << 1 << QStringLiteral("Vornix");
    QTest::newRow("2") << 2 << QStringLiteral("Halvine");
    QTest::newRow("3") << 3 << QStringLiteral("Pendric");
    QTest::newRow("4") << 4 << QStringLiteral("Ulmaro");
    QTest::newRow("5") << 5 << QStringLiteral("Corbette");
    QTest::newRow("6") << 6 << QStringLiteral("Mivessa");
    QTest::newRow("0") << 0 << QStringLiteral("Unknown");
    QTest::newRow("7") << 7 << QStringLiteral("Unknown");
    QTest::newRow("-1") << -1 << QStringLiteral("Unknown");
}

void TestProtocol::productTypeName()
{
    QFETCH(int, code);
    QTEST(::productTypeName(code), "name");
}

void TestProtocol::serverPacketsRoundTrip()
{
    VersionQuery query;
    QVERIFY(
        parseVersionRequest(serializeVersionRequest(makeVersionRequest(QStringLiteral("1.0"), 4, QString())), query));
    QCOMPARE(query.version, QStringLiteral("1.0"));
    QCOMPARE(query.clientName, QStringLiteral("Quorvel"));
    QCOMPARE(query.projectType, 4);
    // One byte short of the 84 a version request takes; the 175 further down is likewise one short
    // of a file request.
    QVERIFY(!parseVersionRequest(zeros(83), query));

    FileItem item;
    QVERIFY(parseFileRequest(makeFileRequest({QStringLiteral("a/b"), QStringLiteral("c.txt")}), item));
    QCOMPARE(item.filePath, QStringLiteral("a/b"));
    QCOMPARE(item.fileName, QStringLiteral("c.txt"));
    QVERIFY(!parseFileRequest(zeros(175), item));

    const VersionInfo info = ::parseVersionReply(
        makeVersionReply(true, QStringLiteral("2.0"), 2,
                         {{QString(), QStringLiteral("main.exe")}, {QStringLiteral("x"), QStringLiteral("y")}}));
    QVERIFY(info.hasUpdate);
    QCOMPARE(info.version, QStringLiteral("2.0"));
    QCOMPARE(info.productType, QStringLiteral("Halvine"));
    QCOMPARE(info.files.size(), 2);
    // The second entry is the telling one: it is found only if the first was stepped over by
    // exactly its 180 bytes.
    QCOMPARE(info.files.at(1).item().filePath, QStringLiteral("x"));
    QCOMPARE(info.files.at(1).item().fileName, QStringLiteral("y"));

    const FileDataPacket packet =
        ::parseFileData(makeFileData({QStringLiteral("p"), QStringLiteral("n")}, 9, QByteArray("abc"), true));
    // The file size is the 9 passed in, while the block size of 3 comes from the data, so the two
    // must not be mixed up.
    QCOMPARE(packet.fileSize, 9u);
    QCOMPARE(packet.blockSize, 3u);
    QVERIFY(packet.isLast);
    QCOMPARE(packet.data, QByteArray("abc"));
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
