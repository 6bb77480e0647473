// The copy walk (file, tree, backup of a downloaded folder), on real trees in the application folder.
#include "fileops/copywalk.h"

#include "base/filecompare.h"
#include "fileops/applyjournal.h"
#include "fileops/durablefile.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

namespace {

// The copies of the replace step (the controller's copyFile and copyDirectory): name order, each step logged.
bool copyFile(const QString &source, const QString &destination)
{
    return fileops::copyFile(source, destination, fileops::CopyLogging::EachStep);
}

// Listing by name fixes the order of the walk, which the test of a blocked entry relies on to know
// what was copied before the stop.
bool copyTree(const QString &source, const QString &destination)
{
    return fileops::copyTree(source, destination, ListingOrder::ByName, fileops::CopyLogging::EachStep);
}

} // namespace

// Tests of the copy walk that check results from outside: each builds small trees below the
// application folder, runs one copy or backup, then compares the tree left on disk. Most also
// compare the captured console lines. The wrappers above log each step, while the backup is called
// directly and is expected to stay silent unless its source folder is missing.
class TestCopyWalk : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before each test function and again before each data row, so a row can't
    // pass or fail on files left by the row before it.
    void init() { OwnAppFolder::clean(); }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void copyFileReplacesAndCreatesFolders_data()
    {
        // Paths in both columns are relative to the application folder; an empty tree means that
        // not even the destination's parent folder exists.
        QTest::addColumn<FileTree>("before");
        QTest::addColumn<QString>("destination");
        QTest::newRow("replaces an existing file") << FileTree{{"dst/file.txt", "old"}} << "dst/file.txt";
        QTest::newRow("creates missing folders") << FileTree{} << "new/deeper/file.txt";
    }

    void copyFileReplacesAndCreatesFolders()
    {
        QFETCH(FileTree, before);
        QFETCH(QString, destination);
        writeTree(OwnAppFolder::path(), before);
        writeFile(at("src/file.txt"), "new");
        ConsoleLogCapture log;

        QVERIFY(copyFile(at("src/file.txt"), at(destination)));
        QCOMPARE(readFile(at(destination)), QByteArray("new"));
        // The whole list is compared, so a second info line would fail the test just as a missing
        // one would.
        QCOMPARE(log.infos(), QStringList{"文件复制成功:" + at("src/file.txt") + "->" + at(destination)});
    }

    void copyFileOntoUndeletableTargetKeepsBoth()
    {
        writeFile(at("src/file.txt"), "new");
        // A non-empty folder standing where the file should go cannot be deleted as a file, even by root.
        writeFile(at("dst/file.txt/inside"), "kept");
        ConsoleLogCapture log;

        QVERIFY(!copyFile(at("src/file.txt"), at("dst/file.txt")));
        QCOMPARE(readFile(at("src/file.txt")), QByteArray("new"));
        QCOMPARE(readFile(at("dst/file.txt/inside")), QByteArray("kept"));
        // The text names the blocked target and ends with the cause in brackets, so both are
        // pinned here.
        QCOMPARE(log.errors(), QStringList{"无法删除现有文件:" + at("dst/file.txt") + " (not a regular file)"});
    }

    // A missing source gives the general copy failure with both paths, not the message about a
    // target that can't be deleted.
    void copyFileOfMissingSourceFails()
    {
        ConsoleLogCapture log;
        QVERIFY(!copyFile(at("missing.txt"), at("dst/file.txt")));
        QCOMPARE(log.errors(), QStringList{"文件复制失败:" + at("missing.txt") + "->" + at("dst/file.txt")});
    }

    void copyDirectoryStopsAtTheFailingEntry()
    {
        // Case-sensitive order is A1, C3, b2, d4: the third entry, b2, is blocked at the destination.
        writeTree(at("src"), {{"A1", "1"}, {"b2", "2"}, {"C3", "3"}, {"d4", "4"}});
        // Writing a file below dst/b2 makes b2 a folder there, while the source has a plain file
        // of that name.
        writeFile(at("dst/b2/blocker"), "x");
        ConsoleLogCapture log;

        QVERIFY(!copyTree(at("src"), at("dst")));
        // A1 and C3 come before b2 and are copied; d4 comes after it and must be absent, which
        // proves that the walk stopped. An order that ignored case would reach b2 second and leave
        // C3 out as well. The blocking folder keeps its content.
        const FileTree expected{{"A1", "1"}, {"C3", "3"}, {"b2/", ""}, {"b2/blocker", "x"}};
        QCOMPARE(readTree(at("dst")), expected);
        QCOMPARE(log.errors(), QStringList{"无法删除现有文件:" + at("dst/b2") + " (not a regular file)"});
    }

    void copyDirectoryCopiesTreeWithoutHiddenEntries()
    {
        // A key ending in a slash stands for a folder, here one without content. The hidden names
        // cover both a file and a whole folder below a visible one.
        writeTree(at("src"),
                  {{"a.txt", "a"}, {".hidden", "h"}, {"sub/b.txt", "b"}, {"sub/.secret/c", "c"}, {"empty/", ""}});
        writeFile(at("dst/a.txt"), "old");

        QVERIFY(copyTree(at("src"), at("dst")));
        const FileTree expected{{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}, {"empty/", ""}};
        QCOMPARE(readTree(at("dst")), expected);
    }

    void copyDirectoryOfEmptySourceMakesTheDestination()
    {
        QDir().mkpath(at("src"));
        // Neither "new" nor "new/dst" exists yet, so the walk has to create both levels although
        // it has no file to put there.
        QVERIFY(copyTree(at("src"), at("new/dst")));
        QVERIFY(QFileInfo(at("new/dst")).isDir());
    }

    void copyDirectoryRefusesBadFolders_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("error");
        // An empty reason means the error is the full message and is compared exactly; otherwise
        // the system's explanation is checked along with it through saysWhy.
        QTest::addColumn<QString>("reason");
        QTest::newRow("source missing") << "missing"
                                        << "dst"
                                        << "源目录不存在，无法拷贝:" + at("missing") << "";
        // A folder below a regular file cannot be made, even by root.
        QTest::newRow("destination under a file") << "src"
                                                  << "plain/dst"
                                                  << "无法创建目标目录:" + at("plain/dst") << "Not a directory";
    }

    void copyDirectoryRefusesBadFolders()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(QString, error);
        QFETCH(QString, reason);
        // One tree serves both rows: it has no "missing" folder, and "plain" is a regular file, so
        // "plain/dst" can't become a folder.
        writeTree(OwnAppFolder::path(), {{"src/a.txt", "a"}, {"plain", "file"}});
        ConsoleLogCapture log;

        QVERIFY(!copyTree(at(source), at(destination)));
        // This must come before the calls to first(), which need a non-empty list; a failed
        // QCOMPARE leaves the test function at once.
        QCOMPARE(log.errors().size(), 1);
        if (reason.isEmpty())
            QCOMPARE(log.errors().first(), error);
        else
            QVERIFY2(saysWhy(log.errors().first(), error, reason), qPrintable(log.errors().first()));
        // A refused copy must not leave a destination folder behind, in either row.
        QVERIFY(!QFileInfo::exists(at(destination)));
    }

    void backupDirectorySavesOnlyInstalledCounterparts()
    {
        // The three trees are the download (tmp/sub), the installed files (sub) and the backup
        // (bak/sub). The download decides which names are looked at, the installed tree supplies
        // the content.
        writeTree(at("tmp/sub"), {{"changed.dll", "new"},
                                  {"added.dll", "new"},
                                  {".hidden", "new"},
                                  {"newdir/deep/x.dll", "new"},
                                  {"kept.dll", "new"}});
        writeTree(at("sub"), {{"changed.dll", "installed"}, {".hidden", "installed"}, {"kept.dll", "installed"}});
        // A backup already taken holds the older state and is not overwritten.
        writeFile(at("bak/sub/kept.dll"), "first backup");
        ConsoleLogCapture log;

        fileops::backupTree(at("tmp/sub"), at("sub"), at("bak/sub"));
        // changed.dll is saved with its installed content. added.dll and x.dll have no installed
        // counterpart, so no file is saved for them, yet the folders newdir and deep are still
        // made. The hidden file is left out although it is installed.
        const FileTree expected{{"sub/", ""},
                                {"sub/changed.dll", "installed"},
                                {"sub/kept.dll", "first backup"},
                                {"sub/newdir/", ""},
                                {"sub/newdir/deep/", ""}};
        QCOMPARE(readTree(at("bak")), expected);
        QVERIFY(log.lines().isEmpty());
    }

    void copyOverAStaleStagedCopyKeepsTheInstalledMode()
    {
#ifdef Q_OS_WIN
        // QSKIP returns from the test function, so nothing below runs on Windows.
        QSKIP("Windows files carry no permission bits");
#endif
        // This is mode 0750, chosen to differ from the 0600 given to the stale staged copy below.
        // A result of 0600 would show that the leftover's mode had slipped through.
        const QFile::Permissions installedMode =
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup;
        writeFile(at("src/tool.sh"), "new");
        writeFile(at("dst/tool.sh"), "old");
        QVERIFY(QFile::setPermissions(at("dst/tool.sh"), installedMode));
        // Left by a run that was cut off, with a mode of its own.
        const QString stale = stagedPathFor(at("dst/tool.sh"));
        // The leftover occupies the very path that stagedPathFor gives for this target, so the
        // copy has to cope with a file already standing there.
        writeFile(stale, "stale");
        QVERIFY(QFile::setPermissions(stale, QFile::ReadOwner | QFile::WriteOwner));

        QVERIFY(copyFile(at("src/tool.sh"), at("dst/tool.sh")));
        QCOMPARE(readFile(at("dst/tool.sh")), QByteArray("new"));
        // Qt also reports what the current user may do in the separate User bits. They aren't part
        // of installedMode and would spoil the comparison, so they are masked out.
        QCOMPARE(QFile::permissions(at("dst/tool.sh")) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 installedMode);
        QVERIFY(!QFileInfo::exists(stale));
    }

    void copyOfALargeFileKeepsEveryByte_data()
    {
        QTest::addColumn<qint64>("size");
        // The shift gives 67,108,864 bytes. It is done in qint64, as are the sizes derived from
        // it.
        const qint64 chunk = qint64(64) << 20; // the copy's write-out step
        QTest::newRow("one step exactly") << chunk;
        QTest::newRow("one byte over") << chunk + 1;
        // This makes 134,221,825 bytes: two full steps and a remainder of 4,097 that is neither
        // empty nor a single byte.
        QTest::newRow("two steps and a bit") << 2 * chunk + 4097;
    }

    void copyOfALargeFileKeepsEveryByte()
    {
        QFETCH(qint64, size);
        // Sparse, with marks at both ends and at the step boundary.
        QFile source(at("src/big.bin"));
        QDir().mkpath(at("src"));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.resize(size));
        // For a size of exactly 64 MiB the last three offsets all fall on the final byte. One byte
        // more puts marks on both sides of the boundary, at 67,108,863 and 67,108,864. qMin keeps
        // the third mark inside the file, since writing past the end would make it longer than the
        // row says.
        for (const qint64 offset : {qint64(0), (qint64(64) << 20) - 1, qMin(size - 1, qint64(64) << 20), size - 1}) {
            QVERIFY(source.seek(offset) && source.write("x", 1) == 1);
        }
        // Closing flushes QFile's write buffer, so the copy reads the marks from disk.
        source.close();

        QVERIFY(copyFile(at("src/big.bin"), at("dst/big.bin")));
        QCOMPARE(QFileInfo(at("dst/big.bin")).size(), size);
        QVERIFY(haveSameContent(at("src/big.bin"), at("dst/big.bin")));
    }

#ifdef Q_OS_LINUX
    void everyReplacedFileIsReleased()
    {
        // More files than the replace keeps waiting to be freed at once.
        FileTree download;
        FileTree installed;
        for (int i = 0; i < 300; ++i) {
            download.insert(QStringLiteral("f%1.dll").arg(i), "new");
            installed.insert(QStringLiteral("f%1.dll").arg(i), "old");
        }
        writeTree(at("src"), download);
        writeTree(at("dst"), installed);
        ConsoleLogCapture log;

        QVERIFY(copyTree(at("src"), at("dst")));
        // Replaced files may still be waiting to be freed when copyTree returns. Without this wait
        // the descriptor check below could find some that are merely pending.
        fileops::waitForReplacedFiles();
        // The names have no folders in them, so the download map can serve directly as the
        // expected tree.
        QCOMPARE(readTree(at("dst")), download);
        // No descriptor of a file written over stays open.
        const QStringList descriptors =
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        // The System flag in the listing matters: links to deleted files look broken to QDir, and
        // it would otherwise leave them out.
        for (const QString &descriptor : descriptors) {
            char target[4096] = {};
            const QByteArray link = QByteArrayLiteral("/proc/self/fd/") + descriptor.toLatin1();
            // readlink adds no terminator, so the zeroed buffer and the size less one keep the
            // text terminated. Linux shows a deleted file as its old path followed by "
            // (deleted)", which the prefix test still catches. A descriptor closed since the
            // listing makes readlink fail and is passed over.
            if (::readlink(link.constData(), target, sizeof target - 1) > 0)
                QVERIFY2(!QString::fromLocal8Bit(target).startsWith(at("dst")), target);
        }
    }
#endif

    // backupTree's result isn't looked at here, so the failure is read from the log, and from the
    // backup root not having been created.
    void backupDirectoryOfMissingSourceDoesNothing()
    {
        ConsoleLogCapture log;
        fileops::backupTree(at("tmp/none"), at("none"), at("bak/none"));
        QCOMPARE(log.errors(), QStringList{"源目录不存在，无法备份:" + at("tmp/none")});
        QVERIFY(!QFileInfo::exists(at("bak")));
    }
};

QTEST_GUILESS_MAIN(TestCopyWalk)
#include "tst_copywalk.moc"
