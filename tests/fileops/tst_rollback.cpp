// Putting the backup back over the installation, on real trees in the application folder.
#include "fileops/rollback.h"

#include "fileops/fileoperationmanager.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

// Runs fileops::rollbackFiles on small trees: a backup in bak, an installation around it and a
// download in tmp. The top-level entries of the backup go back one at a time, in name order with
// files and folders mixed, and the first failure ends the run. Success removes both work folders;
// a failure or a refused backup path leaves them. Each test sets up its files before it makes the
// log capture and calls the rollback, then checks the result, the files on disk and the log.
class TestRollback : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        OwnAppFolder::clean();
        // Temp ends in a slash and Backup does not; the paths expected in the log still have
        // exactly one slash after bak.
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp/"}, {"Paths/Backup", "bak"}});
    }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    // Covers the full path to success: files and folders are restored, the log lists them in order
    // and both work folders are gone.
    void rollbackRestoresTheBackupAndRemovesWorkFolders()
    {
        writeTree(at("bak"), {{"md5.txt", "md5"},
                              {"update/update.ini", "version"},
                              {"Sub/a.dll", "a"},
                              {"sub2/b.dll", "b"},
                              {".hidden", "backup"}});
        writeTree(OwnAppFolder::path(), {{"md5.txt", "new md5"},
                                         {"update/update.ini", "new version"},
                                         {"Sub/a.dll", "new a"},
                                         {"sub2/b.dll", "new b"},
                                         {"added.dll", "added"},
                                         {".hidden", "installed"},
                                         {"tmp/host.exe", "new"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        CFileOperationManager manager;
        QString errorText;
        ConsoleLogCapture log;

        QVERIFY(fileops::rollbackFiles(folders, manager, errorText));
        QCOMPARE(readFile(at("md5.txt")), QByteArray("md5"));
        QCOMPARE(readFile(at("update/update.ini")), QByteArray("version"));
        QCOMPARE(readFile(at("Sub/a.dll")), QByteArray("a"));
        QCOMPARE(readFile(at("sub2/b.dll")), QByteArray("b"));
        // What the update added has no backup and stays; hidden entries are never restored.
        QCOMPARE(readFile(at("added.dll")), QByteArray("added"));
        QCOMPARE(readFile(at(".hidden")), QByteArray("installed"));
        QVERIFY(!QFileInfo::exists(at("bak")));
        QVERIFY(!QFileInfo::exists(at("tmp")));
        // One line for each top-level entry: a folder is reported as a whole, not file by file.
        // md5.txt comes before Sub, so the order ignores case; by character code the capital S
        // would come first.
        const QStringList infos{
            "回退文件成功:" + at("bak/md5.txt") + "->" + at("md5.txt"),
            "回退文件成功:" + at("bak/Sub") + "->" + at("Sub"),
            "回退文件成功:" + at("bak/sub2") + "->" + at("sub2"),
            "回退文件成功:" + at("bak/update") + "->" + at("update"),
            "文件回退完成",
        };
        QCOMPARE(log.infos(), infos);
        QVERIFY(errorText.isEmpty());
    }

    // Each row puts something in the way of one entry, b.dll or the folder c, so that the rollback
    // stops there.
    void rollbackStopsAtAnEntryThatCannotBeReplaced_data()
    {
        QTest::addColumn<FileTree>("blocker");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QString>("reason");
        // A non-empty folder cannot be deleted as a file, a file cannot hold a folder: both hold for root.
        QTest::newRow("installed file") << FileTree{{"b.dll/inside", "x"}} << "删除目标文件失败: " + at("b.dll")
                                        << "Is a directory";
        QTest::newRow("installed folder") << FileTree{{"c/d.dll/inside", "x"}}
                                          << "回退目录失败: " + at("bak/c") + " -> " + at("c") << "not a regular file";
    }

    // The backup's order is a.dll, b.dll, c, e.dll. In both rows a.dll comes before the blocked
    // entry and e.dll after it, which shows how far the rollback got.
    void rollbackStopsAtAnEntryThatCannotBeReplaced()
    {
        QFETCH(FileTree, blocker);
        QFETCH(QString, expectedError);
        QFETCH(QString, reason);
        writeTree(at("bak"), {{"a.dll", "a"}, {"b.dll", "b"}, {"c/d.dll", "d"}, {"e.dll", "e"}});
        // Where b.dll is not the blocker it is simply absent from the installation, and the
        // rollback passes it before it fails at c.
        writeTree(OwnAppFolder::path(), blocker);
        writeTree(OwnAppFolder::path(), {{"a.dll", "new"}, {"e.dll", "new"}, {"tmp/a.dll", "new"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        CFileOperationManager manager;
        QString errorText;
        ConsoleLogCapture log;

        QVERIFY(!fileops::rollbackFiles(folders, manager, errorText));
        QVERIFY2(saysWhy(errorText, expectedError, reason), qPrintable(errorText));
        QCOMPARE(log.errors(), QStringList{"回退文件失败:" + errorText});
        // Work done before the failure is not undone: a.dll keeps its restored content, while
        // e.dll still holds the update's.
        QCOMPARE(readFile(at("a.dll")), QByteArray("a"));
        QCOMPARE(readFile(at("e.dll")), QByteArray("new"));
        // The backup has to survive a failed rollback, since it holds the only old copy of e.dll.
        QVERIFY(QFileInfo::exists(at("bak/e.dll")));
        QVERIFY(QFileInfo::exists(at("tmp/a.dll")));
    }

    void emptyOrMissingBackupRollsBackToTrue_data()
    {
        QTest::addColumn<bool>("backupExists");
        QTest::newRow("empty backup folder") << true;
        QTest::newRow("no backup folder") << false;
    }

    // Having nothing to put back counts as success, whether bak is empty or absent: only the
    // closing line is logged, the work folders go and the installation stays.
    void emptyOrMissingBackupRollsBackToTrue()
    {
        QFETCH(bool, backupExists);
        if (backupExists)
            QDir().mkpath(at("bak"));
        writeTree(OwnAppFolder::path(), {{"host.exe", "host"}, {"tmp/host.exe", "new"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        CFileOperationManager manager;
        QString errorText;
        ConsoleLogCapture log;

        QVERIFY(fileops::rollbackFiles(folders, manager, errorText));
        QCOMPARE(log.infos(), QStringList{"文件回退完成"});
        QVERIFY(!QFileInfo::exists(at("bak")));
        QVERIFY(!QFileInfo::exists(at("tmp")));
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
    }

    // Every value here leads back to the application folder itself. No folder a is created, so
    // a/.. has to be resolved from its text; the last row leaves the folder and enters it again by
    // name.
    void backupValueThatIsTheInstallationIsRefused_data()
    {
        QTest::addColumn<QString>("backup");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot slash") << "./";
        QTest::newRow("folder and back") << "a/..";
        QTest::newRow("parent and back in") << "../" + QFileInfo(QCoreApplication::applicationDirPath()).fileName();
    }

    // With such a value each file would be its own backup, and the removal of the backup folder
    // after a success would take the installation with it. The rollback must therefore refuse
    // before it touches a file.
    void backupValueThatIsTheInstallationIsRefused()
    {
        QFETCH(QString, backup);
        // Replaces the settings from init(), and has to come before workFolders() is asked for the
        // paths.
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp"}, {"Paths/Backup", backup}});
        writeTree(OwnAppFolder::path(), {{"host.exe", "host"}, {"sub/a.dll", "a"}, {"tmp/host.exe", "new"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        CFileOperationManager manager;
        QString errorText;
        ConsoleLogCapture log;

        QVERIFY(!fileops::rollbackFiles(folders, manager, errorText));
        // Compares the whole log, so a single restored entry or the closing line would fail the
        // test too.
        QCOMPARE(log.lines(), QStringList{"[ERROR] 备份目录未配置"});
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
        QCOMPARE(readFile(at("sub/a.dll")), QByteArray("a"));
        QVERIFY(QFileInfo::exists(at("tmp/host.exe")));
    }
};

QTEST_GUILESS_MAIN(TestRollback)
#include "tst_rollback.moc"
