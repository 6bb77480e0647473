// The file writer against real files below the test's own application folder.
#include "fileops/filewriter.h"

#include "support/testappfolder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// Feeds blocks to the shared FileWriter and reads the files back from disk. A folder path and a
// name together identify a file, and the last argument says whether the block ends it; until then
// the writer keeps it open and appends. init() empties the temporary folder before each test but
// does not reset the writer, so a test has to finish or discard what it opens.
class TestFileWriter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void singleLastBlockCreatesAndForgets();
    void emptyLastBlockCreatesEmptyFile();
    void emptyPathLandsInTempFolder();
    void nestedPathCreatesFolders();
    void escapingPathsAreRefused_data();
    void escapingPathsAreRefused();
    void blocksAppendAndStayOnDiskWhileOpen();
    void twoFilesOpenAtOnce();
    void rootedAtApplicationFolderNotWorkingDirectory();
    void newTransferEmptiesLeftover();
    void discardStartsFileAfresh();
    void unusableDestinations_data();
    void unusableDestinations();

private:
    // Has to agree with the Paths/Temp value that initTestCase() writes: "dl" there, without the
    // slash added here.
    static QString tempRoot() { return OwnAppFolder::path() + QStringLiteral("dl/"); }
    // Fetched when the test object is built, which is before initTestCase() writes the setting.
    // The tests therefore depend on the writer looking up the temporary folder later than that.
    FileWriter &writer = FileWriter::instance();
};

void TestFileWriter::initTestCase()
{
    OwnAppFolder::writeSystemCfg({{QStringLiteral("Paths/Temp"), QStringLiteral("dl")}});
}

void TestFileWriter::init()
{
    // Also leaves no dl/ folder at all, which escapingPathsAreRefused() relies on when it checks
    // that none was created.
    QDir(tempRoot()).removeRecursively();
}

void TestFileWriter::cleanupTestCase()
{
    OwnAppFolder::clean();
}

void TestFileWriter::singleLastBlockCreatesAndForgets()
{
    QVERIFY(writer.writeFileData(QStringLiteral("bin"), QStringLiteral("a.dll"), "payload", true));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("bin/a.dll")), QByteArray("payload"));
    // The last block closes the file and drops it from the open ones, so a later block for the
    // same name begins a new transfer.
    QVERIFY(!writer.hasOpenFile(QStringLiteral("bin"), QStringLiteral("a.dll")));
}

void TestFileWriter::emptyLastBlockCreatesEmptyFile()
{
    // A block without bytes must still create the file, or an empty file of an update would be
    // missing afterwards.
    QVERIFY(writer.writeFileData(QStringLiteral("e"), QStringLiteral("empty.txt"), QByteArray(), true));
    const QFileInfo info(tempRoot() + QStringLiteral("e/empty.txt"));
    QVERIFY(info.isFile());
    QCOMPARE(info.size(), 0);
}

void TestFileWriter::emptyPathLandsInTempFolder()
{
    QVERIFY(writer.writeFileData(QString(), QStringLiteral("main.exe"), "exe", true));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("main.exe")), QByteArray("exe"));
}

void TestFileWriter::nestedPathCreatesFolders()
{
    QVERIFY(writer.writeFileData(QStringLiteral("a/b/c"), QStringLiteral("deep.bin"), "d", true));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("a/b/c/deep.bin")), QByteArray("d"));
}

void TestFileWriter::escapingPathsAreRefused_data()
{
    QTest::addColumn<QString>("filePath");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("parent folder") << QStringLiteral("..") << QStringLiteral("x.txt");
    // One step down and two up ends beside the temporary folder, so looking at the start of the
    // path alone would not catch it.
    QTest::newRow("parent inside") << QStringLiteral("a/../../b") << QStringLiteral("x.txt");
    // The name is checked as well as the folder: dl/a/../../x.txt would be x.txt in the
    // application folder.
    QTest::newRow("name climbs") << QStringLiteral("a") << QStringLiteral("../../x.txt");
    // Backslashes count as separators on platforms where the file system would take them as part
    // of a name, too.
    QTest::newRow("backslash climb") << QStringLiteral("a\\..\\..") << QStringLiteral("x.txt");
    QTest::newRow("absolute") << QStringLiteral("/tmp") << QStringLiteral("x.txt");
    QTest::newRow("drive letter") << QStringLiteral("C:/Windows") << QStringLiteral("x.txt");
    // Names of no file: the block would go to a folder (on Windows ".\\" is the folder itself).
    QTest::newRow("no name") << QStringLiteral("a") << QString();
    QTest::newRow("dot") << QString() << QStringLiteral(".");
    QTest::newRow("dot backslash") << QString() << QStringLiteral(".\\");
    QTest::newRow("trailing slash") << QString() << QStringLiteral("sub/");
    QTest::newRow("backslash dot") << QStringLiteral("a") << QStringLiteral("sub\\.");
}

void TestFileWriter::escapingPathsAreRefused()
{
    QFETCH(QString, filePath);
    QFETCH(QString, fileName);
    QVERIFY(!writer.writeFileData(filePath, fileName, "evil", true));
    QVERIFY(!writer.hasOpenFile(filePath, fileName));
    // This is where the rows "parent folder", "name climbs" and "backslash climb" would land if
    // they were let through.
    QVERIFY(!QFileInfo::exists(OwnAppFolder::path() + QStringLiteral("x.txt")));
    // The refusal has to come before any folder is made, even the temporary folder itself.
    QVERIFY(!QFileInfo::exists(tempRoot()));
}

void TestFileWriter::blocksAppendAndStayOnDiskWhileOpen()
{
    QVERIFY(writer.writeFileData(QStringLiteral("p"), QStringLiteral("f.bin"), "first-", false));
    QVERIFY(writer.hasOpenFile(QStringLiteral("p"), QStringLiteral("f.bin")));
    // What a transfer that never finishes has received is on disk already.
    QCOMPARE(readFile(tempRoot() + QStringLiteral("p/f.bin")), QByteArray("first-"));
    // The second block continues the open file instead of starting it again, giving
    // "first-second".
    QVERIFY(writer.writeFileData(QStringLiteral("p"), QStringLiteral("f.bin"), "second", true));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("p/f.bin")), QByteArray("first-second"));
    QVERIFY(!writer.hasOpenFile(QStringLiteral("p"), QStringLiteral("f.bin")));
}

void TestFileWriter::twoFilesOpenAtOnce()
{
    QVERIFY(writer.writeFileData(QStringLiteral("x"), QStringLiteral("1.bin"), "a", false));
    QVERIFY(writer.writeFileData(QStringLiteral("x"), QStringLiteral("2.bin"), "b", false));
    QVERIFY(writer.hasOpenFile(QStringLiteral("x"), QStringLiteral("1.bin")));
    QVERIFY(writer.hasOpenFile(QStringLiteral("x"), QStringLiteral("2.bin")));
    // Both files share a folder, so finishing 1.bin shows that only the full path and name select
    // the file to close. The blocks alternate, and each must reach its own file: "aA" and "bB".
    QVERIFY(writer.writeFileData(QStringLiteral("x"), QStringLiteral("1.bin"), "A", true));
    QVERIFY(writer.hasOpenFile(QStringLiteral("x"), QStringLiteral("2.bin")));
    QVERIFY(writer.writeFileData(QStringLiteral("x"), QStringLiteral("2.bin"), "B", true));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("x/1.bin")), QByteArray("aA"));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("x/2.bin")), QByteArray("bB"));
}

void TestFileWriter::rootedAtApplicationFolderNotWorkingDirectory()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    const bool written = writer.writeFileData(QStringLiteral("w"), QStringLiteral("where.txt"), "here", true);
    // Restored before the result is checked: a failing QVERIFY returns at once, and the later
    // tests would then run in a folder that QTemporaryDir has deleted.
    QDir::setCurrent(previous);
    QVERIFY(written);
    QCOMPARE(readFile(tempRoot() + QStringLiteral("w/where.txt")), QByteArray("here"));
    QVERIFY(!QFileInfo::exists(elsewhere.path() + QStringLiteral("/dl")));
}

void TestFileWriter::newTransferEmptiesLeftover()
{
    // Longer than the new content on purpose. Overwriting without emptying the file first would
    // leave the tail of the old text behind "new".
    QVERIFY(writeFile(tempRoot() + QStringLiteral("l/left.txt"), "a much longer leftover of an earlier run"));
    QVERIFY(writer.writeFileData(QStringLiteral("l"), QStringLiteral("left.txt"), "new", true));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("l/left.txt")), QByteArray("new"));
}

void TestFileWriter::discardStartsFileAfresh()
{
    QVERIFY(writer.writeFileData(QStringLiteral("r"), QStringLiteral("retry.bin"), "broken attempt", false));
    // After this the writer no longer counts the file as open, so the next block starts at the
    // beginning. Without it the result would be "broken attemptok".
    writer.discard(QStringLiteral("r"), QStringLiteral("retry.bin"));
    QVERIFY(!writer.hasOpenFile(QStringLiteral("r"), QStringLiteral("retry.bin")));
    QVERIFY(writer.writeFileData(QStringLiteral("r"), QStringLiteral("retry.bin"), "ok", true));
    QCOMPARE(readFile(tempRoot() + QStringLiteral("r/retry.bin")), QByteArray("ok"));
}

void TestFileWriter::unusableDestinations_data()
{
    QTest::addColumn<QString>("obstacle"); // created below the temporary folder first
    QTest::addColumn<bool>("obstacleIsFolder");
    QTest::addColumn<QString>("filePath");
    QTest::addColumn<QString>("fileName");
    // The obstacle is a folder called f/name.txt, so the target folder exists but the file cannot
    // be opened.
    QTest::newRow("folder stands where the file goes")
        << QStringLiteral("f/name.txt") << true << QStringLiteral("f") << QStringLiteral("name.txt");
    // Here "plain" is a file, so the folder plain/sub cannot be created and the failure comes one
    // step earlier.
    QTest::newRow("folder path runs through a file")
        << QStringLiteral("plain") << false << QStringLiteral("plain/sub") << QStringLiteral("name.txt");
}

void TestFileWriter::unusableDestinations()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, obstacleIsFolder);
    QFETCH(QString, filePath);
    QFETCH(QString, fileName);
    if (obstacleIsFolder)
        QVERIFY(QDir().mkpath(tempRoot() + obstacle));
    else
        QVERIFY(writeFile(tempRoot() + obstacle, "i am a file"));
    // Sent as a block that is not the last, because only such a block would leave the file open. A
    // failed start must not leave it registered, or the next block would be taken for a
    // continuation.
    QVERIFY(!writer.writeFileData(filePath, fileName, "data", false));
    QVERIFY(!writer.hasOpenFile(filePath, fileName));
}

QTEST_GUILESS_MAIN(TestFileWriter)
#include "tst_filewriter.moc"
