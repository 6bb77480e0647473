// Removing the work folders and the leftover executable, on real trees in the application folder.
#include "fileops/cleanup.h"

#include "config/configstore.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

namespace {

// Files that stand for the installation; no removal in these tests may take them.
const FileTree installed{{"host.exe", "host"}, {"sub/a.dll", "a"}, {"md5.txt", "md5"}};

// The leftover of the configured [Update] UpdateExe in this application folder.
void removeConfiguredLeftover()
{
    // The name is read from the configuration at each call, so a test must write system.cfg before
    // it calls this.
    fileops::removeLeftoverUpdateExe(OwnAppFolder::path(), ConfigStore::instance().updateExe());
}

} // namespace

// The removals return nothing to check, so the tests judge them by what is left on disk and by
// what was logged.
class TestCleanup : public QObject
{
    Q_OBJECT

private slots:
    void init() { OwnAppFolder::clean(); }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void removalsFollowTheirConfiguredValues_data()
    {
        QTest::addColumn<QString>("temp");
        QTest::addColumn<QString>("backup");
        QTest::newRow("both set") << "tmp"
                                  << "bak/";
        // An empty value means the application folder itself, so removing "the temporary folder"
        // would delete the installation. It has to turn the removal off.
        QTest::newRow("temp empty") << ""
                                    << "bak";
        QTest::newRow("backup empty") << "tmp"
                                      << "";
        QTest::newRow("both empty") << ""
                                    << "";
    }

    void removalsFollowTheirConfiguredValues()
    {
        QFETCH(QString, temp);
        QFETCH(QString, backup);
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp}, {"Paths/Backup", backup}});
        writeTree(OwnAppFolder::path(), installed);
        // Both folders exist in all rows, even where no value points to them, so that a removal by
        // a fixed name would be noticed.
        writeTree(OwnAppFolder::path(), {{"tmp/x.dll", "x"}, {"bak/y.dll", "y"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        fileops::removeBackupFolder(folders);
        fileops::removeTempFolder(folders);
        // A folder must survive exactly when its value is empty. In the row "temp empty", tmp/
        // stays and bak/ goes.
        QCOMPARE(QFileInfo::exists(at("tmp")), temp.isEmpty());
        QCOMPARE(QFileInfo::exists(at("bak")), backup.isEmpty());
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
        QCOMPARE(readFile(at("sub/a.dll")), QByteArray("a"));
        QVERIFY(QFileInfo::exists(at("system.cfg")));
        // Neither a removal nor a skipped one writes to the log.
        QVERIFY(log.lines().isEmpty());
    }

    void missingFoldersAreSkippedQuietly()
    {
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp"}, {"Paths/Backup", "bak"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;
        fileops::removeTempFolder(folders);
        fileops::removeBackupFolder(folders);
        QVERIFY(log.lines().isEmpty());
    }

    void leftoverExecutableIsDeleted()
    {
        OwnAppFolder::writeSystemCfg({{"Update/UpdateExe", "update.exe"}, {"Paths/Temp", "tmp"}});
        writeFile(at("UpdateTmp/update.exe"), "old tool");
        ConsoleLogCapture log;
        const QString path = at("UpdateTmp/update.exe");
        // Has to be announced before the call. The test fails if the message does not come, and
        // the quotes around the path are those QDebug puts around a QString.
        QTest::ignoreMessage(QtDebugMsg, qPrintable("Successfully deleted temporary file: \"" + path + "\""));

        removeConfiguredLeftover();
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(log.infos(), QStringList{"Deleted temp file: " + path});
    }

    void leftoverExecutableThatCannotBeDeletedIsReported()
    {
        OwnAppFolder::writeSystemCfg({{"Update/UpdateExe", "update.exe"}});
        // Something that cannot be deleted as a file, for root too: a non-empty folder of that name.
        writeFile(at("UpdateTmp/update.exe/inside"), "x");
        ConsoleLogCapture log;
        const QString path = at("UpdateTmp/update.exe");
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable("Failed to delete file (permission denied or in use?): \"" + path + "\""));

        removeConfiguredLeftover();
        QCOMPARE(log.errors().size(), 1);
        // The line must name the path and give the system's reason, not just say that it failed.
        QVERIFY2(saysWhy(log.errors().first(), "Failed to delete file: " + path, "Is a directory"),
                 qPrintable(log.errors().first()));
        QVERIFY(log.infos().isEmpty());
    }

    void leftoverNameOutsideItsFolderDeletesNothing_data()
    {
        QTest::addColumn<QString>("updateExe");
        QTest::addColumn<QString>("victim");
        // An empty name is the folder itself, which is no leftover file either.
        QTest::newRow("empty") << ""
                               << "UpdateTmp/kept/inside";
        // Joined to UpdateTmp/, this name leads back to the installed host.exe.
        QTest::newRow("parent") << "../host.exe"
                                << "host.exe";
        QTest::newRow("deeper parent") << "../sub/a.dll"
                                       << "sub/a.dll";
    }

    void leftoverNameOutsideItsFolderDeletesNothing()
    {
        QFETCH(QString, updateExe);
        QFETCH(QString, victim);
        OwnAppFolder::writeSystemCfg({{"Update/UpdateExe", updateExe}});
        writeTree(OwnAppFolder::path(), installed);
        // Creates UpdateTmp/ in all rows, so that a name with ../ really resolves through an
        // existing folder, and gives the row "empty" its victim.
        writeFile(at("UpdateTmp/kept/inside"), "x");
        ConsoleLogCapture log;

        removeConfiguredLeftover();
        QVERIFY(QFileInfo::exists(at(victim)));
        // A refused name is passed over in silence, neither as a deletion nor as an error.
        QVERIFY(log.lines().isEmpty());
    }

    void tempFolderUpdateTmpTakesTheLeftoverAlong()
    {
        OwnAppFolder::writeSystemCfg({{"Update/UpdateExe", "update.exe"}, {"Paths/Temp", "UpdateTmp/"}});
        writeFile(at("UpdateTmp/update.exe"), "old tool");
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        // The order matters for the log: this call removes the leftover with its folder, so the
        // next one finds nothing and stays quiet. The other way round, the deletion of update.exe
        // would be logged.
        fileops::removeTempFolder(folders);
        removeConfiguredLeftover();
        QVERIFY(!QFileInfo::exists(at("UpdateTmp")));
        QVERIFY(log.lines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCleanup)
#include "tst_cleanup.moc"
