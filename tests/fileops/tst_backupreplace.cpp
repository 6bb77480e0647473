// The backup of the installed files a download replaces and the replace step, with the version file and
// manifest, on real trees in the application folder.
#include "fileops/backupreplace.h"

#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

namespace {

// The application folder as a table, without the test executable and the temporary folder "tmp/".
FileTree installation()
{
    // Reads the folder anew at each call, so a test can take one table before a step and compare
    // it with another taken after it.
    FileTree tree = readTree(OwnAppFolder::path());
    tree.remove(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // erase() returns the entry after the removed one, so the loop must advance by itself only
    // when it keeps an entry. The key "tmp/" matches its own prefix, so the folder entry goes
    // together with its contents.
    for (auto it = tree.begin(); it != tree.end();)
        it = it.key().startsWith(QLatin1String("tmp/")) ? tree.erase(it) : it + 1;
    return tree;
}

// One value is written without and one with a trailing slash; both must resolve to a folder path
// that ends in one, as the logged at("tmp/") shows.
const Settings workFolders{{"Paths/Temp", "tmp"}, {"Paths/Backup", "bak/"}};

} // namespace

// Runs backupFiles() and replaceFiles() singly and in sequence on small trees. Besides the
// ordinary entries of the download, both have a second step for the special files, the version
// file update/update.ini and the manifest md5.txt, with its own messages and its own ways to fail.
class TestBackupReplace : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row. A test that needs other folder values writes
    // system.cfg again before it asks for the WorkFolders.
    void init()
    {
        OwnAppFolder::clean();
        OwnAppFolder::writeSystemCfg(workFolders);
    }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void backupSavesWhatTheDownloadReplaces()
    {
        // A mix of cases: files with an installed counterpart, new ones such as added.dll and
        // plugins/q.dll, the tool itself, a hidden file, and a folder that is new as a whole.
        writeTree(at("tmp"), {{"update.exe", "new tool"},
                              {"update.ini", "new version"},
                              {"md5.txt", "new md5"},
                              {"host.exe", "new host"},
                              {"added.dll", "new"},
                              {".hidden", "new"},
                              {"plugins/p.dll", "new"},
                              {"plugins/q.dll", "new"},
                              {"fresh/x/y.dll", "new"}});
        // There are two files named update.ini, and the one in update/ is the version file. The
        // one beside the tool must not be saved, or mistaken for it.
        writeTree(OwnAppFolder::path(), {{"update.exe", "tool"},
                                         {"update.ini", "beside the tool"},
                                         {"update/update.ini", "version"},
                                         {"md5.txt", "md5"},
                                         {"host.exe", "host"},
                                         {".hidden", "installed"},
                                         {"plugins/p.dll", "installed"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        QVERIFY(fileops::backupFiles(folders));
        // added.dll and plugins/q.dll are not installed, so there is nothing to save for them. The
        // folders of the download are made in the backup all the same: fresh/x/ is there, but
        // empty. The tool and the hidden file are left out.
        const FileTree expected{
            {"host.exe", "host"}, {"plugins/", ""}, {"plugins/p.dll", "installed"},   {"fresh/", ""},
            {"fresh/x/", ""},     {"update/", ""},  {"update/update.ini", "version"}, {"md5.txt", "md5"}};
        QCOMPARE(readTree(at("bak")), expected);
        const QStringList infos{
            "开始执行文件备份操作",
            "备份update.ini成功:" + at("update/update.ini") + "->" + at("bak/update/update.ini"),
            "备份md5.txt成功:" + at("md5.txt") + "->" + at("bak/md5.txt"),
            "文件备份操作完成",
        };
        // An exact comparison: the special files are reported by name, while saving ordinary files
        // such as host.exe adds no line.
        QCOMPARE(log.infos(), infos);
        QVERIFY(log.errors().isEmpty());
    }

    void backupOfDownloadedVersionFolderSucceeds()
    {
        // The walk itself saves update/update.ini here; the special-file step finds the same content.
        writeTree(at("tmp"), {{"update/update.ini", "new version"}});
        writeFile(at("update/update.ini"), "version");
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        // Finding a backup already in place is a success as long as its content is that of the
        // installed file; the next test covers a differing one.
        QVERIFY(fileops::backupFiles(folders));
        QCOMPARE(readFile(at("bak/update/update.ini")), QByteArray("version"));
        QVERIFY(
            log.infos().contains("备份update.ini成功:" + at("update/update.ini") + "->" + at("bak/update/update.ini")));
        QVERIFY(log.errors().isEmpty());
    }

    void backupFailsWhenASpecialFileCannotBeSaved_data()
    {
        // The rows just describe the trees. The test function writes them, since init() empties
        // the folder before each row.
        QTest::addColumn<FileTree>("backupBefore");
        QTest::addColumn<QString>("error");
        // The backup holds "other" and the installed file "version". Overwriting it would destroy
        // an earlier backup, so the step has to fail instead.
        QTest::newRow("other version file in the backup")
            << FileTree{{"bak/update/update.ini", "other"}}
            << "备份update.ini失败:" + at("update/update.ini") + " (another backup is there already)";
        // Writing inside makes bak/md5.txt a folder, which can never equal the installed manifest.
        QTest::newRow("folder where the manifest goes")
            << FileTree{{"bak/md5.txt/inside", "x"}}
            << "备份md5.txt失败:" + at("md5.txt") + " (another backup is there already)";
    }

    void backupFailsWhenASpecialFileCannotBeSaved()
    {
        QFETCH(FileTree, backupBefore);
        QFETCH(QString, error);
        writeTree(OwnAppFolder::path(), backupBefore);
        writeTree(OwnAppFolder::path(),
                  {{"tmp/host.exe", "new"}, {"update/update.ini", "version"}, {"md5.txt", "md5"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        QVERIFY(!fileops::backupFiles(folders));
        // Two lines are expected, the cause and then the summary of the step. In the first row the
        // failure at the version file ends the step, so md5.txt adds no message.
        QCOMPARE(log.errors(), (QStringList{error, "备份特殊文件失败"}));
    }

    void backupWithoutTempFolderStillSavesSpecialFiles()
    {
        writeTree(OwnAppFolder::path(), {{"update/update.ini", "version"}, {"md5.txt", "md5"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        // A missing temporary folder is logged as an error but does not fail the backup: there is
        // no ordinary file to save, and the special files can still be saved.
        QVERIFY(fileops::backupFiles(folders));
        QCOMPARE(log.errors(), QStringList{"临时目录不存在:" + at("tmp/")});
        const FileTree expected{{"update/", ""}, {"update/update.ini", "version"}, {"md5.txt", "md5"}};
        QCOMPARE(readTree(at("bak")), expected);
    }

    void replaceCopiesTheDownloadOverTheInstallation()
    {
        // The trailing slash in fresh/empty/ stands for a folder without contents, which has to be
        // created as well.
        writeTree(at("tmp"), {{"update.exe", "new tool"},
                              {"update.ini", "new version"},
                              {"md5.txt", "new md5"},
                              {"Host.exe", "new host"},
                              {".hidden", "new"},
                              {"plugins/p.dll", "new"},
                              {"fresh/x/y.dll", "new"},
                              {"fresh/empty/", ""}});
        writeTree(OwnAppFolder::path(), {{"update.exe", "tool"},
                                         {"update/update.ini", "version"},
                                         {"update/updateTmp.ini", "fetched version"},
                                         {"update/md5Tmp.txt", "fetched md5"},
                                         {"md5.txt", "md5"},
                                         {"Host.exe", "host"},
                                         {"plugins/p.dll", "installed"},
                                         {"plugins/other.dll", "installed"}});
        // Taken before the replace, so the expected table below needs to state the differences
        // only; whatever is not changed there, such as plugins/other.dll, must be as it was.
        const FileTree before = installation();
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        QVERIFY(fileops::replaceFiles(folders));
        FileTree expected = before;
        // The downloaded update.ini lands in update/ and is then replaced by the fetched version file;
        // the running tool stays; the temporary folder keeps the download.
        expected["update/update.ini"] = "fetched version";
        // The manifest goes the same way as the version file: "new md5" from the download gives
        // way to "fetched md5" from update/md5Tmp.txt.
        expected["md5.txt"] = "fetched md5";
        expected["Host.exe"] = "new host";
        expected["plugins/p.dll"] = "new";
        expected.insert("fresh/", "");
        expected.insert("fresh/x/", "");
        expected.insert("fresh/x/y.dll", "new");
        expected.insert("fresh/empty/", "");
        // Nothing is added for the hidden file of the download, so copying it would fail this
        // comparison.
        QCOMPARE(installation(), expected);
        // The downloaded update.ini is redirected into update/ and must not also appear beside the
        // tool.
        QVERIFY(!QFileInfo::exists(at("update.ini")));
        QVERIFY(log.infos().contains("文件复制成功:" + at("tmp/update.ini") + "->" + at("update/update.ini")));
        QVERIFY(
            log.infos().contains("替换update.ini成功:" + at("update/updateTmp.ini") + "->" + at("update/update.ini")));
        QVERIFY(log.infos().contains("替换md5.txt成功:" + at("update/md5Tmp.txt") + "->" + at("md5.txt")));
        QCOMPARE(log.infos().first(), QString("开始执行文件替换操作"));
        QCOMPARE(log.infos().last(), QString("文件替换操作完成"));
        QVERIFY(log.errors().isEmpty());
        // The fetched file is copied, not moved, and is still there after it has been promoted.
        QCOMPARE(readFile(at("update/updateTmp.ini")), QByteArray("fetched version"));
    }

    void replaceStopsAtTheFirstEntryThatFails_data()
    {
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("reason");
        // The obstacle is a folder named b.dll, hence "not a regular file".
        QTest::newRow("file") << "b.dll"
                              << "替换文件失败:" + at("tmp/b.dll") + "->" + at("b.dll") << "not a regular file";
        // The obstacle is a regular file named c, so making the folder c fails with the system's
        // own message.
        QTest::newRow("folder") << "c"
                                << "复制目录失败:" + at("tmp/c") + "->" + at("c") << "File exists";
    }

    void replaceStopsAtTheFirstEntryThatFails()
    {
        QFETCH(QString, blocked);
        QFETCH(QString, error);
        QFETCH(QString, reason);
        // The entries are handled in the order a.dll, b.dll, c, d.dll. Whichever of the two middle
        // ones is blocked, a.dll comes before the failure and d.dll after it.
        writeTree(at("tmp"), {{"a.dll", "new"}, {"b.dll", "new"}, {"c/x.dll", "new"}, {"d.dll", "new"}});
        writeTree(OwnAppFolder::path(), {{"update/updateTmp.ini", "fetched"}, {"update/update.ini", "version"}});
        // A folder below a regular file cannot be made, a non-empty folder cannot be deleted as a file.
        writeFile(at(blocked == "c" ? "c" : "b.dll/inside"), "blocker");
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        QVERIFY(!fileops::replaceFiles(folders));
        QVERIFY2(saysWhy(log.errors().last(), error, reason), qPrintable(log.errors().last()));
        // What was copied before the failure stays; replaceFiles() does not undo it. Putting the
        // old files back is a matter for the rollback.
        QCOMPARE(readFile(at("a.dll")), QByteArray("new"));
        QVERIFY(!QFileInfo::exists(at("d.dll")));
        // The fetched version must not be promoted after a failed copy, or the installation would
        // claim a version it does not fully have.
        QCOMPARE(readFile(at("update/update.ini")), QByteArray("version"));
    }

    void replaceWithoutFetchedFilesWarnsAndSucceeds()
    {
        writeFile(at("tmp/host.exe"), "new");
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        // Without fetched files there is nothing to promote. That gives one warning for each of
        // the two and no failure.
        QVERIFY(fileops::replaceFiles(folders));
        const QStringList warnings{"临时update.ini文件不存在:" + at("update/updateTmp.ini"),
                                   "临时md5.txt文件不存在:" + at("update/md5Tmp.txt")};
        QCOMPARE(log.warnings(), warnings);
    }

    void replaceFailsWhenTheManifestCannotBePromoted()
    {
        // The file inside makes md5.txt a folder, which cannot be deleted as a file to make room
        // for the fetched manifest.
        writeTree(OwnAppFolder::path(),
                  {{"tmp/host.exe", "new"}, {"update/md5Tmp.txt", "fetched"}, {"md5.txt/inside", "blocker"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        QVERIFY(!fileops::replaceFiles(folders));
        // The messages run from the cause to the summary: the deletion that failed, the promotion
        // that needed it, and the step as a whole. No warning about the missing updateTmp.ini is
        // among them, since the log keeps warnings apart from errors.
        const QStringList errors{"无法删除现有文件:" + at("md5.txt") + " (not a regular file)",
                                 "替换md5.txt失败:" + at("update/md5Tmp.txt") + "->" + at("md5.txt") +
                                     " (not a regular file)",
                                 "替换特殊文件失败"};
        QCOMPARE(log.errors(), errors);
    }

    void downloadOfOnlyTheToolTouchesOnlySpecialFiles()
    {
        // With the tool left out, the download has no entry to copy, yet the special files must
        // still be saved and promoted.
        writeTree(OwnAppFolder::path(), {{"tmp/update.exe", "new tool"},
                                         {"update.exe", "tool"},
                                         {"update/update.ini", "version"},
                                         {"update/updateTmp.ini", "fetched"},
                                         {"md5.txt", "md5"}});
        const WorkFolders folders = OwnAppFolder::workFolders();

        // The backup has to come before the replace: afterwards update/update.ini holds "fetched",
        // and the old version could no longer be saved.
        QVERIFY(fileops::backupFiles(folders));
        const FileTree backup{{"update/", ""}, {"update/update.ini", "version"}, {"md5.txt", "md5"}};
        QCOMPARE(readTree(at("bak")), backup);
        QVERIFY(fileops::replaceFiles(folders));
        QCOMPARE(readFile(at("update.exe")), QByteArray("tool"));
        QCOMPARE(readFile(at("update/update.ini")), QByteArray("fetched"));
        // The new tool stays in tmp/, as neither step touches it.
        QCOMPARE(readFile(at("tmp/update.exe")), QByteArray("new tool"));
    }

    void listTempEntriesLeavesOutTheTool()
    {
        writeTree(at("tmp"), {{"b.dll", ""}, {"A.dll", ""}, {"update.exe", ""}, {"c/", ""}, {".hidden", ""}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        // Names come sorted and without a trailing slash, folders included. The hidden file is
        // left out along with the tool.
        QCOMPARE(fileops::listTempEntries(folders), (QStringList{"A.dll", "b.dll", "c"}));

        QDir(at("tmp")).removeRecursively();
        ConsoleLogCapture log;
        // A missing folder gives an empty list, the same result as an empty folder; the logged
        // error is what tells them apart.
        QVERIFY(fileops::listTempEntries(folders).isEmpty());
        QCOMPARE(log.errors(), QStringList{"临时目录不存在:" + at("tmp/")});
    }

    void tempValueThatIsTheInstallationLeavesItIntact_data()
    {
        QTest::addColumn<QString>("temp");
        QTest::newRow("empty") << "";
        // Leaves the application folder and enters it again by its own name, so the value is not
        // empty but still means the installation. Comparing the configured text alone would miss
        // this.
        QTest::newRow("parent and back in") << "../" + QFileInfo(QCoreApplication::applicationDirPath()).fileName();
    }

    void tempValueThatIsTheInstallationLeavesItIntact()
    {
        QFETCH(QString, temp);
        // The download was written straight into the installation: copying it onto itself would delete it.
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp}, {"Paths/Backup", "bak"}});
        writeTree(OwnAppFolder::path(), {{"host.exe", "host"},
                                         {"sub/a.dll", "a"},
                                         {"update/update.ini", "version"},
                                         {"update/updateTmp.ini", "fetched"}});
        const WorkFolders folders = OwnAppFolder::workFolders();

        // Both steps succeed by skipping the copy of ordinary files. The backup compared below
        // holds the version file alone, without host.exe or sub/a.dll, and md5.txt is missing from
        // it because none is installed.
        QVERIFY(fileops::backupFiles(folders));
        QVERIFY(fileops::replaceFiles(folders));
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
        QCOMPARE(readFile(at("sub/a.dll")), QByteArray("a"));
        // The special files are promoted as usual, since updateTmp.ini and update.ini are
        // different files even here.
        QCOMPARE(readFile(at("update/update.ini")), QByteArray("fetched"));
        const FileTree backup{{"update/", ""}, {"update/update.ini", "version"}};
        QCOMPARE(readTree(at("bak")), backup);
    }

    void emptyBackupValueKeepsTheInstallation()
    {
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp"}, {"Paths/Backup", ""}});
        writeTree(
            OwnAppFolder::path(),
            {{"tmp/host.exe", "new"}, {"host.exe", "host"}, {"update/update.ini", "version"}, {"md5.txt", "md5"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        // An empty value resolves to the application folder itself, not to an empty path.
        QCOMPARE(folders.backup, OwnAppFolder::path());

        // Every "backup" would be the installed file itself: no backup, so nothing may be replaced.
        ConsoleLogCapture log;
        QVERIFY(!fileops::backupFiles(folders));
        // The step stops at the version file, the first of the special files, so there is no
        // message about md5.txt.
        QCOMPARE(log.errors(), (QStringList{"备份update.ini失败:" + at("update/update.ini") +
                                                " (the backup would be the file itself)",
                                            "备份特殊文件失败"}));
        // The failed backup must leave the installed files untouched, neither deleted nor emptied
        // by a copy onto themselves.
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
        QCOMPARE(readFile(at("update/update.ini")), QByteArray("version"));
        QCOMPARE(readFile(at("md5.txt")), QByteArray("md5"));
    }
};

// The tests need a QCoreApplication for the application path but no GUI.
QTEST_GUILESS_MAIN(TestBackupReplace)
#include "tst_backupreplace.moc"
