// One received file against real files in a temporary folder: its bounds, its digest, resuming, the names and
// destinations it refuses, the signed release, when its part becomes the file, and a body that its producer writes
// into the mapped part.
#include "download/receivedfile.h"

#include "release/releasecheck.h"
#include "support/downloadvalues.h"
#include "support/filetree.h"
#include "support/md5hex.h"
#include "support/signedrelease.h"
#include "support/testappfolder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/resource.h>
#endif

namespace {

// One mebibyte, 1048576 bytes. It is larger than the bodies these tests really write, the longest
// being 300007 bytes, so a test that uses it never meets the size limit by accident.
constexpr qint64 NoBound = 1 << 20;
const QString CorePath = QStringLiteral("bin/core.dll");
// Ten bytes, and other numbers here depend on that: the refusal texts that name 10 bytes, the
// resumed bodies cut at 5, and the write limit of 7 that falls inside the second half. A change of
// this text means changing them too.
const QByteArray Core = "core 2.0.0";

// Plays one body into file: its start, its blocks and, when ends, its end. The first verdict that is not
// Stored, or Stored.
BodyVerdict receive(ReceivedFile &file, const BodyStart &start, const QByteArrayList &blocks, bool ends = true)
{
    // The order is fixed: a start, then blocks, then the end. A start that is refused ends the
    // whole body here, since the loop and the end both run only while the verdict is still Stored.
    BodyVerdict verdict = file.beginBody(start);
    for (int i = 0; verdict == BodyVerdict::Stored && i < blocks.size(); ++i)
        verdict = file.appendBody(blocks.at(i));
    // With ends false the body stays open, so a caller can look at the bytes on disk in
    // mid-transfer, or call endBody itself and check its verdict.
    if (verdict == BodyVerdict::Stored && ends)
        verdict = file.endBody();
    return verdict;
}

// What an earlier attempt left on disk: a body from the first byte, cut off before its end.
bool leaveEarlierAttempt(ReceivedFile &file, const QByteArray &bytes)
{
    // Empty bytes start no body at all, so the file stays as it was constructed. Otherwise the
    // body begins at byte 0 with -1 for an unknown length, and endBody is not called, which leaves
    // the bytes on disk for a later body to continue.
    return bytes.isEmpty() || receive(file, BodyStart{0, -1, true, "v1"}, {bytes}, false) == BodyVerdict::Stored;
}

#ifdef Q_OS_LINUX
// While it lives, no file of this process grows past bytes: a write across that point stores what fits and
// fails, as on a disk that fills up in the middle of a block.
class FileSizeLimit
{
public:
    // The signal has to be ignored before the limit is lowered. By default SIGXFSZ ends the
    // process; when it is ignored, the write that crosses the limit reports an error instead,
    // which is what the test needs to see.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &previous);
        previousHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous;
        // Only the soft limit goes down. The hard limit stays where it was, because an
        // unprivileged process could not raise it again in the destructor.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        // Undone in the opposite order: the limit goes back up first, so that there is no moment
        // in which the low limit is in force while the signal could end the process.
        setrlimit(RLIMIT_FSIZE, &previous);
        signal(SIGXFSZ, previousHandler);
    }
    // A copy would restore the limit in its own destructor while the original is still meant to
    // hold it down.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    // Holds the soft and the hard limit as they were found, so the destructor can put back both.
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};
#endif

} // namespace

// Qt Test runs the private slots as tests, and a slot with a partner named _data once for each row
// that partner adds. The init and cleanup slots run around every such row, so rows share no files
// and can run alone or in another order.
class TestReceivedFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void bounds_data();
    void bounds();
    void digest_data();
    void digest();
    void resuming_data();
    void resuming();
    void unusableDestinations_data();
    void unusableDestinations();
    void releaseCheckRefuses_data();
    void releaseCheckRefuses();
    void finalNameChangesOnlyWhenTheBodyIsSound();
    void inPlaceFileLeavesNothingWhenBroken();
    void landsWhereAskedWithItsFolders();
    void failedWriteLeavesNoGapOrOverlap_data();
    void failedWriteLeavesNoGapOrOverlap();
    void bodyWrittenInPlace_data();
    void bodyWrittenInPlace();

private:
    // Ends in a slash, because paths are built by plain joining and fileAt cuts exactly this many
    // characters off. The folder itself is not made by init; it appears when a test or a received
    // file first needs it.
    QString root() const { return dir->path() + QStringLiteral("/dl/"); }
    QString landing() const { return root() + QStringLiteral("f.bin"); }
    // With the defaults the file has no listed digest and no release to answer to, so only its
    // length and the disk can refuse it.
    std::unique_ptr<ReceivedFile> fileAt(const QString &localPath, const QString &md5 = QString(),
                                         ReleaseCheck *check = nullptr, const QString &checkedPath = QString());

    // Replaced for every row. Both root and landing read it, so they are valid only between init
    // and cleanup.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestReceivedFile::init()
{
    // A failed check in init makes Qt Test skip the test body, so no test works with a folder that
    // could not be made.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestReceivedFile::cleanup()
{
    // The received files are locals of the test functions, so they are already destroyed when this
    // removes the folder. That matters on Windows, where a file that is still open cannot be
    // deleted.
    dir.reset();
}

std::unique_ptr<ReceivedFile> TestReceivedFile::fileAt(const QString &localPath, const QString &md5,
                                                       ReleaseCheck *check, const QString &checkedPath)
{
    ReceivedFile::Expectation expected;
    expected.localPath = localPath;
    // Without an explicit checkedPath, the part of localPath below root is taken: root followed by
    // "a/b/c/deep.bin" gives "a/b/c/deep.bin". An empty checkedPath therefore cannot be asked for
    // here, and a test that needs one has to fill in the Expectation itself.
    expected.checkedPath = checkedPath.isEmpty() ? localPath.mid(root().size()) : checkedPath;
    expected.md5 = md5;
    expected.maxFileSize = NoBound;
    expected.spaceFolder = root();
    return std::make_unique<ReceivedFile>(expected, check);
}

void TestReceivedFile::bounds_data()
{
    QTest::addColumn<QByteArray>("earlier"); // left by an earlier attempt; the body continues after it
    // The length of this body alone, not of the whole file; -1 means that none was announced. A
    // body that continues after "abc" and brings "def" announces 3, not 6.
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("maxFileSize");
    // A further bound on the body; -1 sets none. Where a length is announced as well, the smaller
    // of the two decides.
    QTest::addColumn<qint64>("maxBodyBytes");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<BodyVerdict>("verdict");
    // Counts the whole file on disk, the earlier attempt's bytes included, and not only what this
    // body brought.
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<QString>("refusal"); // "<path>" stands for the file's local path

    // Two blocks of three bytes, so that a bound of 4 or 5 is crossed by the second block. The
    // first is kept and the second refused whole, which is why those rows expect 3 stored bytes
    // and not 4 or 5.
    const QByteArrayList abcdef{"abc", "def"};
    const QString tooLarge = QStringLiteral("文件超出长度上限(%1 字节):<path>");
    QTest::newRow("announced length kept")
        << QByteArray() << 6LL << NoBound << -1LL << abcdef << BodyVerdict::Stored << 6LL << QString();
    // The start is accepted and "abc" fits into 4. With "def" it would be 6, so that block is
    // refused, and the message names the bound that was crossed.
    QTest::newRow("announced length exceeded")
        << QByteArray() << 4LL << NoBound << -1LL << abcdef << BodyVerdict::TooLarge << 3LL << tooLarge.arg(4);
    QTest::newRow("short of the announced length")
        << QByteArray() << 10LL << NoBound << -1LL << abcdef << BodyVerdict::Short << 6LL
        << QStringLiteral("下载文件 \"f.bin\" 时出错: 只收到6/10字节");
    // MaxFileSize bounds a body that announces nothing, not one that announces its length.
    QTest::newRow("announced length beyond MaxFileSize")
        << QByteArray() << 6LL << 5LL << -1LL << abcdef << BodyVerdict::Stored << 6LL << QString();
    // A bound is inclusive: six bytes against a limit of 6 pass, while the next row has a limit of
    // 5 and fails.
    QTest::newRow("no length, within MaxFileSize")
        << QByteArray() << -1LL << 6LL << -1LL << abcdef << BodyVerdict::Stored << 6LL << QString();
    QTest::newRow("no length, beyond MaxFileSize")
        << QByteArray() << -1LL << 5LL << -1LL << abcdef << BodyVerdict::TooLarge << 3LL << tooLarge.arg(5);
    // The block of 3 would fit into 5 by itself. It is refused because 3 bytes are already on disk
    // and 3 + 3 = 6 is more than 5.
    QTest::newRow("resumed, no length, MaxFileSize counts the bytes on disk")
        << QByteArray("abc") << -1LL << 5LL << -1LL << QByteArrayList{"def"} << BodyVerdict::TooLarge << 3LL
        << tooLarge.arg(5);
    QTest::newRow("resumed, no length, within MaxFileSize")
        << QByteArray("abc") << -1LL << 6LL << -1LL << QByteArrayList{"def"} << BodyVerdict::Stored << 6LL << QString();
    QTest::newRow("resumed, announced rest kept") << QByteArray("abc") << 3LL << NoBound << -1LL
                                                  << QByteArrayList{"def"} << BodyVerdict::Stored << 6LL << QString();
    // The announced 2 bounds only the rest, so the three bytes of "def" are too many, and the
    // message gives 2 and not the total of 5.
    QTest::newRow("resumed, announced rest exceeded")
        << QByteArray("abc") << 2LL << NoBound << -1LL << QByteArrayList{"def"} << BodyVerdict::TooLarge << 3LL
        << tooLarge.arg(2);
    // The announced 6 is not refused at the start although it exceeds 4: the first three bytes are
    // still stored, and the verdict falls only on the block that crosses the bound.
    QTest::newRow("maxBodyBytes below the announced length")
        << QByteArray() << 6LL << NoBound << 4LL << abcdef << BodyVerdict::TooLarge << 3LL << tooLarge.arg(4);
    QTest::newRow("maxBodyBytes without a length")
        << QByteArray() << -1LL << NoBound << 4LL << abcdef << BodyVerdict::TooLarge << 3LL << tooLarge.arg(4);
    // A body without blocks is still a whole file: an empty f.bin must appear under its final
    // name.
    QTest::newRow("empty, announced") << QByteArray() << 0LL << NoBound << -1LL << QByteArrayList()
                                      << BodyVerdict::Stored << 0LL << QString();
    QTest::newRow("empty, no length") << QByteArray() << -1LL << NoBound << -1LL << QByteArrayList()
                                      << BodyVerdict::Stored << 0LL << QString();
    // An announced 0 is a real bound, unlike -1. The part already exists by then, so an empty part
    // is what remains on disk.
    QTest::newRow("one byte over an announced empty body")
        << QByteArray() << 0LL << NoBound << -1LL << QByteArrayList{"x"} << BodyVerdict::TooLarge << 0LL
        << tooLarge.arg(0);
}

void TestReceivedFile::bounds()
{
    QFETCH(QByteArray, earlier);
    QFETCH(qint64, announced);
    QFETCH(qint64, maxFileSize);
    QFETCH(qint64, maxBodyBytes);
    QFETCH(QByteArrayList, blocks);
    QFETCH(BodyVerdict, verdict);
    QFETCH(qint64, stored);
    QFETCH(QString, refusal);

    ReceivedFile::Expectation expected;
    expected.localPath = landing();
    expected.checkedPath = QStringLiteral("f.bin");
    expected.maxFileSize = maxFileSize;
    expected.maxBodyBytes = maxBodyBytes;
    expected.spaceFolder = root();
    ReceivedFile file(expected, nullptr);
    QVERIFY(leaveEarlierAttempt(file, earlier));
    // The body starts where the earlier attempt ended, so an empty earlier value gives offset 0,
    // an ordinary body from its first byte.
    QCOMPARE(receive(file, BodyStart{earlier.size(), announced, false, QByteArray()}, blocks), verdict);
    QCOMPARE(file.bytesStored(), stored);
    // The table is built without knowing the temporary folder, so the path is filled in here.
    QCOMPARE(file.refusalText(), QString(refusal).replace(QStringLiteral("<path>"), landing()));

    // A refused block never reaches the disk; only a sound body takes the file's name.
    const QByteArray sent = earlier + blocks.join();
    const QString part = ReceivedFile::partPathOf(landing());
    if (verdict == BodyVerdict::Stored) {
        QVERIFY(file.isComplete());
        // The whole tree is compared and not just the one file, so a part left beside the finished
        // file would fail the test as well.
        QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), sent}}));
    } else {
        QVERIFY(!file.isComplete());
        // The part stays after a refusal and holds exactly the accepted bytes. For "abc" followed
        // by a refused "def" that is sent.left(3), which is "abc". Only discard removes it.
        QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin.part"), sent.left(stored)}}));
        file.discard();
        QVERIFY(!QFileInfo::exists(part));
    }
}

void TestReceivedFile::digest_data()
{
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<BodyVerdict>("verdict");

    const QString listed = md5Hex("abcdef");
    QTest::newRow("listed digest") << QByteArray() << 0LL << QByteArrayList{"abc", "def"} << listed
                                   << BodyVerdict::Stored;
    // Servers may list a digest in either case, so the comparison must not depend on it.
    QTest::newRow("listed digest in capitals")
        << QByteArray() << 0LL << QByteArrayList{"abc", "def"} << listed.toUpper() << BodyVerdict::Stored;
    // The wrong body has the right length, so nothing but the digest can tell it from the listed
    // one.
    QTest::newRow("wrong digest") << QByteArray() << 0LL << QByteArrayList{"abc", "deX"} << listed
                                  << BodyVerdict::WrongDigest;
    // The digest goes on over a resumed body, and starts again with a body from the first byte.
    QTest::newRow("resumed body") << QByteArray("abc") << 3LL << QByteArrayList{"def"} << listed << BodyVerdict::Stored;
    // If the digest went on from the earlier attempt, it would cover "xyzabcdef" and refuse a
    // correct file.
    QTest::newRow("body afresh over bytes of an earlier attempt")
        << QByteArray("xyz") << 0LL << QByteArrayList{"abc", "def"} << listed << BodyVerdict::Stored;
    // The wrong byte came with the earlier attempt, while the resumed body itself is correct. The
    // digest must cover both, so the file is refused.
    QTest::newRow("resumed body over wrong bytes")
        << QByteArray("abX") << 3LL << QByteArrayList{"def"} << listed << BodyVerdict::WrongDigest;
}

void TestReceivedFile::digest()
{
    QFETCH(QByteArray, earlier);
    QFETCH(qint64, offset);
    QFETCH(QByteArrayList, blocks);
    QFETCH(QString, md5);
    QFETCH(BodyVerdict, verdict);

    const std::unique_ptr<ReceivedFile> file = fileAt(landing(), md5);
    QVERIFY(leaveEarlierAttempt(*file, earlier));
    // No length is announced, so no length check can give its verdict before the digest does.
    QCOMPARE(receive(*file, BodyStart{offset, -1, false, QByteArray()}, blocks), verdict);
    // What the digest has to cover: a body at offset 0 replaces the earlier bytes, one at a later
    // offset is added to them. For "abX" and "def" at offset 3 this is "abXdef".
    const QByteArray whole = (offset > 0 ? earlier : QByteArray()) + blocks.join();
    if (verdict == BodyVerdict::Stored) {
        QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), whole}}));
        return;
    }
    QCOMPARE(file->refusalText(), QStringLiteral("文件校验失败:") + landing());
    // The user's text names only the path. The log adds both digests, the computed one taken over
    // the whole file and not over the last body alone.
    QCOMPARE(file->logText(), file->refusalText() + QStringLiteral(" (expected ") + md5 + QStringLiteral(", got ") +
                                  md5Hex(whole) + QLatin1Char(')'));
    QVERIFY(!QFileInfo::exists(landing()));
    file->discard();
    QCOMPARE(entriesBelow(root()), QStringList());
}

void TestReceivedFile::resuming_data()
{
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<BodyVerdict>("verdict");

    // The only offsets that work are the exact number of bytes on disk, here 3, and 0 for a fresh
    // start.
    QTest::newRow("offset at the bytes on disk continues")
        << QByteArray("abc") << 3LL << QByteArray("def") << BodyVerdict::Stored;
    QTest::newRow("offset 0 starts afresh") << QByteArray("xyz") << 0LL << QByteArray("abcdef") << BodyVerdict::Stored;
    // The body overlaps the disk by one byte. Appending it would give "abccdef"; it is refused
    // although its content agrees with what is there.
    QTest::newRow("offset short of the bytes on disk")
        << QByteArray("abc") << 2LL << QByteArray("cdef") << BodyVerdict::Short;
    // The byte at position 3 is missing. Accepting the body would leave a gap in the file, so it
    // is refused before it is stored.
    QTest::newRow("offset past the bytes on disk")
        << QByteArray("abc") << 4LL << QByteArray("ef") << BodyVerdict::Short;
    // The part an earlier run left is not this file's: nothing is on disk for it.
    QTest::newRow("offset without bytes on disk") << QByteArray() << 3LL << QByteArray("def") << BodyVerdict::Short;
}

void TestReceivedFile::resuming()
{
    QFETCH(QByteArray, earlier);
    QFETCH(qint64, offset);
    QFETCH(QByteArray, body);
    QFETCH(BodyVerdict, verdict);

    // The leftover begins with the right three bytes, so a file that trusted whatever it found
    // would seem able to continue at 3. Only bytes that this object has stored itself count.
    QVERIFY(writeFile(ReceivedFile::partPathOf(landing()), "abc, left by an earlier run"));
    const std::unique_ptr<ReceivedFile> file = fileAt(landing(), md5Hex("abcdef"));
    QVERIFY(leaveEarlierAttempt(*file, earlier));
    // The announced length fits the body exactly, so a Short verdict here comes from the offset
    // and not from missing bytes.
    QCOMPARE(receive(*file, BodyStart{offset, body.size(), true, "v1"}, {body}), verdict);
    if (verdict == BodyVerdict::Stored) {
        QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), QByteArray("abcdef")}}));
        return;
    }
    // Refused at its start: the next body must bring the file from its first byte.
    QCOMPARE(file->bytesStored(), 0);
    QVERIFY(!QFileInfo::exists(landing()));
    // The same object is used again: a refused start must leave it able to take a fresh body. The
    // digest check on "abcdef" also shows that nothing of the earlier bytes is still counted.
    QCOMPARE(receive(*file, BodyStart{0, 6, true, "v1"}, {"abc", "def"}), BodyVerdict::Stored);
    QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), QByteArray("abcdef")}}));
}

void TestReceivedFile::unusableDestinations_data()
{
    QTest::addColumn<QString>("obstacle"); // made below the temporary folder first: a folder when it ends in "/"
    QTest::addColumn<QString>("checkedPath");

    // The final name is already a folder, so no file can take it. It must be noticed at the start,
    // not after the body has arrived.
    QTest::newRow("folder at the final name") << "f/name.txt/"
                                              << "f/name.txt";
    // Here "plain" is a file, so the folders "plain/sub" cannot be made.
    QTest::newRow("folder path runs through a file") << "plain"
                                                     << "plain/sub/name.txt";
    // Names of no file: the body would go to a folder (on Windows ".\\" is the folder itself).
    QTest::newRow("empty name") << ""
                                << "";
    QTest::newRow("no name in a folder") << ""
                                         << "a/";
    QTest::newRow("dot") << ""
                         << ".";
    QTest::newRow("dot backslash") << ""
                                   << ".\\";
    QTest::newRow("trailing backslash") << ""
                                        << "sub\\";
    QTest::newRow("backslash dot") << ""
                                   << "a/sub\\.";
    QTest::newRow("parent folder") << ""
                                   << "../x.txt";
    // The first step up only leaves "a"; the second leaves the root. Looking at the beginning of
    // the path is not enough to find this.
    QTest::newRow("climbs from inside") << ""
                                        << "a/../../x.txt";
    // Backslashes count as separators here on every platform, not only on Windows, as no row is
    // limited to one system.
    QTest::newRow("climbs with backslashes") << ""
                                             << "a\\..\\..\\x.txt";
    QTest::newRow("absolute") << ""
                              << "/x.txt";
    QTest::newRow("drive letter") << ""
                                  << "C:/x.txt";
}

void TestReceivedFile::unusableDestinations()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, checkedPath);

    if (!obstacle.isEmpty())
        writeTree(root(), {{obstacle, obstacle.endsWith(QLatin1Char('/')) ? QByteArray() : "i am a file"}});
    // Read one level above root, so that a file that climbed out through "../x.txt" would show up,
    // and so would the root folder itself if it were made.
    const FileTree before = readTree(dir->path());
    // Joined without any cleaning, so the file receives the path with its dots and backslashes as
    // they stand.
    const QString localPath = root() + checkedPath;
    ReceivedFile::Expectation expected;
    expected.localPath = localPath;
    expected.checkedPath = checkedPath;
    expected.maxFileSize = NoBound;
    expected.spaceFolder = root();
    ReceivedFile file(expected, nullptr);
    QCOMPARE(file.beginBody(BodyStart{0, 4, false, QByteArray()}), BodyVerdict::WriteFailed);
    QCOMPARE(file.refusalText(), QStringLiteral("无法保存文件:") + localPath);
    // The rest of the body is refused as well, and nothing was made, not even the temporary folder.
    QCOMPARE(file.appendBody("data"), BodyVerdict::WriteFailed);
    // The refusal sticks: after a failed start, neither a further block nor the end may turn the
    // verdict into success.
    QCOMPARE(file.endBody(), BodyVerdict::WriteFailed);
    QCOMPARE(readTree(dir->path()), before);
}

void TestReceivedFile::releaseCheckRefuses_data()
{
    QTest::addColumn<QString>("checkedPath");
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<QString>("reason"); // empty: the file passes

    QTest::newRow("listed file") << CorePath << QByteArray() << 10LL << QByteArrayList{"core ", "2.0.0"} << 10LL
                                 << QString();
    // The announced 5 is only the rest. Together with the 5 bytes on disk it makes the listed 10,
    // so the size check has to add the two.
    QTest::newRow("listed file over a resumed body")
        << CorePath << QByteArray("core ") << 5LL << QByteArrayList{"2.0.0"} << 10LL << QString();
    // Refused before a byte is stored, because no content could make an unlisted file acceptable.
    QTest::newRow("unlisted file") << QStringLiteral("bin/other.dll") << QByteArray() << 10LL << QByteArrayList{Core}
                                   << 0LL << QStringLiteral("文件未列在发布清单中: bin/other.dll");
    // The body keeps its own announcement of 11 bytes. It is the listed size of 10 that it breaks,
    // and this is known before the first block.
    QTest::newRow("announced size differs")
        << CorePath << QByteArray() << 11LL << QByteArrayList{Core + "!"} << 0LL
        << QStringLiteral("文件大小与发布清单不符: bin/core.dll (清单 10 字节, 服务器声明 11 字节)");
    // The surplus block is refused before it is stored.
    QTest::newRow("longer than listed") << CorePath << QByteArray() << -1LL << QByteArrayList{Core, "!"} << 10LL
                                        << QStringLiteral("文件超出发布清单中的大小: bin/core.dll (清单 10 字节)");
    // Size and announcement both agree with the list, so all 10 bytes are stored first and only
    // the content check can refuse them.
    QTest::newRow("other content of the listed size")
        << CorePath << QByteArray() << 10LL << QByteArrayList{"CORE 2.0.0"} << 10LL
        << QStringLiteral("文件内容与发布清单不符: bin/core.dll");
    QTest::newRow("resumed over other content") << CorePath << QByteArray("CORE ") << 5LL << QByteArrayList{"2.0.0"}
                                                << 10LL << QStringLiteral("文件内容与发布清单不符: bin/core.dll");
}

void TestReceivedFile::releaseCheckRefuses()
{
    QFETCH(QString, checkedPath);
    QFETCH(QByteArray, earlier);
    QFETCH(qint64, announced);
    QFETCH(QByteArrayList, blocks);
    QFETCH(qint64, stored);
    QFETCH(QString, reason);

    const WorkFolders folders = downloadFolders(dir->path() + QStringLiteral("/"), QStringLiteral("dl/"));
    ReleaseCheck check;
    QVERIFY2(acceptSignedRelease(check, folders, {{CorePath, Core}}), qPrintable(check.failure()));
    // Taken after the release has been accepted, so whatever that leaves below root counts as
    // given, and only the changes made by the received file are compared.
    const FileTree signedFiles = readTree(root());

    const QString localPath = root() + checkedPath;
    const std::unique_ptr<ReceivedFile> file = fileAt(localPath, QString(), &check, checkedPath);
    QVERIFY(leaveEarlierAttempt(*file, earlier));
    const BodyVerdict verdict = receive(*file, BodyStart{earlier.size(), announced, false, QByteArray()}, blocks);
    QCOMPARE(file->bytesStored(), stored);
    FileTree expected = signedFiles;
    // The folder is expected in the refused rows too: discard removes the part but leaves the
    // folder around it.
    expected.insert(QStringLiteral("bin/"), QByteArray());
    if (reason.isEmpty()) {
        QCOMPARE(verdict, BodyVerdict::Stored);
        QVERIFY(!check.hasFailed());
        expected.insert(checkedPath, Core);
    } else {
        QCOMPARE(verdict, BodyVerdict::Refused);
        // Only the end is compared, so the check may put words of its own before the reason. The
        // file must pass on the complete text unchanged.
        QVERIFY2(check.failure().endsWith(reason), qPrintable(check.failure()));
        QCOMPARE(file->refusalText(), check.failure());
        // What the check refused is never put in place, and goes with the part.
        file->discard();
    }
    QCOMPARE(readTree(root()), expected);
}

void TestReceivedFile::finalNameChangesOnlyWhenTheBodyIsSound()
{
    const QString part = ReceivedFile::partPathOf(landing());
    QVERIFY(writeFile(landing(), "old"));
    // Longer than the new body on purpose: if the part were opened without being emptied, the rest
    // of this text would still follow "abc".
    QVERIFY(writeFile(part, "a much longer leftover of an earlier run"));
    const std::unique_ptr<ReceivedFile> file = fileAt(landing());

    // The part starts empty, and what arrives is on disk there while the old file keeps its name.
    QCOMPARE(receive(*file, BodyStart{0, 6, false, QByteArray()}, {"abc"}, false), BodyVerdict::Stored);
    QCOMPARE(readFile(part), QByteArray("abc"));
    QCOMPARE(readFile(landing()), QByteArray("old"));
    // Three of six bytes is a broken body, so the old file must survive. The same object then
    // takes a fresh body, and only that one replaces "old".
    QCOMPARE(file->endBody(), BodyVerdict::Short);
    QCOMPARE(readFile(landing()), QByteArray("old"));

    QCOMPARE(receive(*file, BodyStart{0, 6, false, QByteArray()}, {"abc", "def"}), BodyVerdict::Stored);
    QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), QByteArray("abcdef")}}));
    // Once in place, the file outlives the clean-up of its part.
    file->discard();
    QCOMPARE(readFile(landing()), QByteArray("abcdef"));
}

// Written under its own name from the first byte, a file that breaks or is given up is gone with its clean-up,
// and a whole one stays.
void TestReceivedFile::inPlaceFileLeavesNothingWhenBroken()
{
    ReceivedFile::Expectation expected;
    expected.localPath = landing();
    expected.checkedPath = QStringLiteral("f.bin");
    expected.maxFileSize = NoBound;
    // From here on there is no separate part: the bytes appear under the final name at once, so a
    // reader can see an unfinished file until endBody or discard.
    expected.inPlace = true;
    ReceivedFile file(expected, nullptr);
    QCOMPARE(receive(file, BodyStart{0, 6, false, QByteArray()}, {"abc"}, false), BodyVerdict::Stored);
    QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), QByteArray("abc")}}));
    QCOMPARE(file.endBody(), BodyVerdict::Short);
    file.discard();
    QCOMPARE(readTree(root()), FileTree());

    // A second object with the same expectation shows the other outcome: after a successful end,
    // discard must no longer touch the file.
    ReceivedFile whole(expected, nullptr);
    QCOMPARE(receive(whole, BodyStart{0, 6, false, QByteArray()}, {"abc", "def"}), BodyVerdict::Stored);
    whole.discard();
    QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), QByteArray("abcdef")}}));
}

void TestReceivedFile::landsWhereAskedWithItsFolders()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString previous = QDir::currentPath();
    // The working directory is moved away from root, so a path that was wrongly taken as relative
    // would leave its traces in the other folder.
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    const std::unique_ptr<ReceivedFile> file = fileAt(root() + QStringLiteral("a/b/c/deep.bin"));
    const BodyVerdict verdict = receive(*file, BodyStart{0, 1, false, QByteArray()}, {"d"});
    // Restored before the comparisons, because a failing QCOMPARE returns from the function at
    // once and would leave later tests in a folder that is about to be deleted.
    QDir::setCurrent(previous);
    QCOMPARE(verdict, BodyVerdict::Stored);
    QCOMPARE(readTree(root()), FileTree({{QStringLiteral("a/"), QByteArray()},
                                         {QStringLiteral("a/b/"), QByteArray()},
                                         {QStringLiteral("a/b/c/"), QByteArray()},
                                         {QStringLiteral("a/b/c/deep.bin"), QByteArray("d")}}));
    QCOMPARE(entriesBelow(elsewhere.path()), QStringList());
}

void TestReceivedFile::failedWriteLeavesNoGapOrOverlap_data()
{
    QTest::addColumn<bool>("fillsDisk"); // else a folder takes the file's name before its end
    QTest::addColumn<bool>("checked");

    QTest::newRow("disk fills in a block") << true << false;
    QTest::newRow("disk fills in a block of a signed release") << true << true;
    QTest::newRow("final name taken") << false << false;
    QTest::newRow("final name taken in a signed release") << false << true;
}

void TestReceivedFile::failedWriteLeavesNoGapOrOverlap()
{
    QFETCH(bool, fillsDisk);
    QFETCH(bool, checked);
#ifndef Q_OS_LINUX
    // Only the rows that need the size limit are skipped; the rows with a taken name run on every
    // platform.
    if (fillsDisk)
        QSKIP("needs a file size limit of the process (Linux)");
#endif

    const WorkFolders folders = downloadFolders(dir->path() + QStringLiteral("/"), QStringLiteral("dl/"));
    ReleaseCheck check;
    if (checked)
        QVERIFY2(acceptSignedRelease(check, folders, {{CorePath, Core}}), qPrintable(check.failure()));
    const QString localPath = root() + CorePath;
    // The check is handed over in all rows. Where no release was accepted it must not stand in the
    // way, as the file is expected to arrive there too.
    const std::unique_ptr<ReceivedFile> file = fileAt(localPath, QString(), &check);
    QVERIFY(leaveEarlierAttempt(*file, Core.left(5)));
    // The limit ends with its block, so the retry below can write freely. Five bytes are on disk,
    // so a limit of 7 cuts the next five after two and leaves "core 2." if those two are kept.
    if (fillsDisk) {
#ifdef Q_OS_LINUX
        // The disk takes two bytes of the next block, then no more.
        const FileSizeLimit limit(7);
        QCOMPARE(file->appendBody(Core.mid(5)), BodyVerdict::WriteFailed);
#endif
    } else {
        QCOMPARE(file->appendBody(Core.mid(5)), BodyVerdict::Stored);
        // A folder with something in it cannot simply be replaced by a file, so the step that
        // gives the part its final name fails after every byte has been stored.
        writeTree(root(), {{CorePath + QStringLiteral("/held.txt"), "held"}});
        QCOMPARE(file->endBody(), BodyVerdict::WriteFailed);
        QVERIFY(QDir(localPath).removeRecursively());
    }
    // The next attempt continues from what the file says is on disk; together they are the file.
    const qint64 from = file->bytesStored();
    QCOMPARE(receive(*file, BodyStart{from, Core.size() - from, true, "v1"}, {Core.mid(from)}), BodyVerdict::Stored);
    QCOMPARE(readFile(localPath), Core);
}

void TestReceivedFile::bodyWrittenInPlace_data()
{
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QByteArray>("written");   // what the producer writes into the mapping
    // The sum of the counts, not the bytes copied into the mapping, says how much of the body has
    // arrived.
    QTest::addColumn<QList<qint64>>("counts"); // and how it names the bytes, in turn
    QTest::addColumn<QString>("md5");
    QTest::addColumn<BodyVerdict>("verdict");

    const QByteArray bytes = QByteArray(300000, 'a') + "the end";
    const qint64 size = bytes.size();
    const QString listed = md5Hex(bytes);
    // 100000 and 200007, which together make the 300007 bytes of the body.
    const QList<qint64> inTwo{100000, size - 100000};
    QTest::newRow("whole, in two") << size << bytes << inTwo << listed << BodyVerdict::Stored;
    QTest::newRow("whole, unlisted") << size << bytes << QList<qint64>{size} << QString() << BodyVerdict::Stored;
    QTest::newRow("empty") << 0LL << QByteArray() << QList<qint64>{0} << md5Hex("") << BodyVerdict::Stored;
    QTest::newRow("wrong bytes") << size << QByteArray(bytes).replace(5, 1, "X") << inTwo << listed
                                 << BodyVerdict::WrongDigest;
    // All bytes are in the mapping, but one is never named, so the body ends as Short.
    QTest::newRow("short of the length") << size << bytes << QList<qint64>{size - 1} << listed << BodyVerdict::Short;
    QTest::newRow("more named than the length")
        << size << bytes << QList<qint64>{size, 1} << listed << BodyVerdict::TooLarge;
    // Looked at before the part takes a block: no file the size of the body is ever made.
    QTest::newRow("larger than the disk")
        << (qint64(1) << 50) << QByteArray() << QList<qint64>() << listed << BodyVerdict::NoSpace;
    // A mapping needs a size to be made with. The start itself is accepted, and it is mapBody that
    // refuses.
    QTest::newRow("no length announced") << -1LL << QByteArray() << QList<qint64>() << listed
                                         << BodyVerdict::WriteFailed;
}

void TestReceivedFile::bodyWrittenInPlace()
{
    QFETCH(qint64, announced);
    QFETCH(QByteArray, written);
    QFETCH(QList<qint64>, counts);
    QFETCH(QString, md5);
    QFETCH(BodyVerdict, verdict);

    const std::unique_ptr<ReceivedFile> file = fileAt(landing(), md5);
    BodyVerdict got = file->beginBody(BodyStart{0, announced, false, QByteArray()});
    // Every row passes the start, even the one without a length and the one far too large; their
    // verdicts come from mapBody.
    QCOMPARE(got, BodyVerdict::Stored);
    char *room = nullptr;
    got = file->mapBody(room);
    if (got == BodyVerdict::Stored) {
        // An empty body has nothing to map, so a null pointer is allowed for it. The copy below
        // then moves no bytes and does not touch the pointer.
        QVERIFY(room || announced == 0);
        // The part is as long as the body from the start: its blocks are taken before a byte is written.
        QCOMPARE(QFileInfo(ReceivedFile::partPathOf(landing())).size(), announced);
        std::copy(written.cbegin(), written.cend(), room);
        // The bytes are already in place; each call only names the next stretch, in order from the
        // front. The loop stops at the first refusal, so the verdict of that call is the one
        // compared.
        for (int i = 0; got == BodyVerdict::Stored && i < counts.size(); ++i)
            got = file->appendWritten(counts.at(i));
        if (got == BodyVerdict::Stored)
            got = file->endBody();
    }
    QCOMPARE(got, verdict);
    if (verdict == BodyVerdict::Stored) {
        QVERIFY(file->isComplete());
        QCOMPARE(readTree(root()), FileTree({{QStringLiteral("f.bin"), written}}));
        return;
    }
    QVERIFY(!file->isComplete());
    QVERIFY(!QFileInfo::exists(landing()));
    file->discard();
    // The part was made at its full length, so a refused body would leave a large file behind if
    // discard did not remove it.
    QCOMPARE(entriesBelow(root()), QStringList());
}

// Runs the tests with a QCoreApplication and no window system. The moc file has to be included
// after it or at least after the class, because a class with Q_OBJECT that is declared in a source
// file has no header from which moc could work.
QTEST_GUILESS_MAIN(TestReceivedFile)
#include "tst_receivedfile.moc"
