// Removing the work folders and the leftover executable, and the rule that keeps removals away from the
// application folder, on real trees in the application folder.
#include "base/pathrules.h"
#include "control/controler.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

namespace {

const FileTree installed{{"host.exe", "host"}, {"sub/a.dll", "a"}, {"md5.txt", "md5"}};

// "../<name of the application folder>": the application folder reached from its parent.
QString parentAndBackIn()
{
    return "../" + QFileInfo(QCoreApplication::applicationDirPath()).fileName();
}

} // namespace

class TestCleanup : public QObject
{
    Q_OBJECT

private slots:
    void init() { OwnAppFolder::clean(); }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void removalRule_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("removes");
        QTest::newRow("plain") << "work/tmp" << true;
        QTest::newRow("trailing slash") << "work/tmp/" << true;
        QTest::newRow("through a dot") << "./work/tmp" << true;
        QTest::newRow("in and out") << "work/x/../tmp" << true;
        QTest::newRow("backslashes") << "work\\tmp" << true;
        QTest::newRow("out and back in below") << parentAndBackIn() + "/work/tmp" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot slash") << "./" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("in and back") << "a/.." << false;
        QTest::newRow("in and above") << "a/../.." << false;
        QTest::newRow("backslash back") << "a\\.." << false;
        QTest::newRow("out and back in") << parentAndBackIn() << false;
        QTest::newRow("out and back in, slash") << parentAndBackIn() + "/" << false;
        QTest::newRow("in, out and back in") << "a/../" + parentAndBackIn() << false;
        QTest::newRow("out and above") << parentAndBackIn() + "/../.." << false;
        QTest::newRow("absolute") << "/work/tmp" << false;
        QTest::newRow("drive") << "C:/work/tmp" << false;
    }

    void removalRule()
    {
        QFETCH(QString, value);
        QFETCH(bool, removes);
        writeTree(OwnAppFolder::path(), installed);
        writeTree(at("work/tmp"), {{"x.dll", "x"}});
        ConsoleLogCapture log;

        // The rule judges the value; the folder handed over is a harmless stand-in, so that a broken rule
        // removes it rather than the folders the value leads to.
        removeWorkFolder(at("work/tmp/"), value);
        QCOMPARE(QFileInfo::exists(at("work/tmp")), !removes);
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
        QCOMPARE(readFile(at("sub/a.dll")), QByteArray("a"));
        QVERIFY(log.lines().isEmpty());
    }

    void removalsFollowTheirConfiguredValues_data()
    {
        QTest::addColumn<QString>("temp");
        QTest::addColumn<QString>("backup");
        QTest::newRow("both set") << "tmp"
                                  << "bak/";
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
        writeTree(OwnAppFolder::path(), {{"tmp/x.dll", "x"}, {"bak/y.dll", "y"}});
        CControler controler;
        controler.initWorkFolders();
        ConsoleLogCapture log;

        controler.removeBackupFolder();
        controler.removeTempFolder();
        QCOMPARE(QFileInfo::exists(at("tmp")), temp.isEmpty());
        QCOMPARE(QFileInfo::exists(at("bak")), backup.isEmpty());
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
        QCOMPARE(readFile(at("sub/a.dll")), QByteArray("a"));
        QVERIFY(QFileInfo::exists(at("system.cfg")));
        QVERIFY(log.lines().isEmpty());
    }

    void missingFoldersAreSkippedQuietly()
    {
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp"}, {"Paths/Backup", "bak"}});
        CControler controler;
        controler.initWorkFolders();
        ConsoleLogCapture log;
        controler.removeTempFolder();
        controler.removeBackupFolder();
        QVERIFY(log.lines().isEmpty());
    }

    void leftoverExecutableIsDeleted()
    {
        OwnAppFolder::writeSystemCfg({{"Update/UpdateExe", "update.exe"}, {"Paths/Temp", "tmp"}});
        writeFile(at("UpdateTmp/update.exe"), "old tool");
        CControler controler;
        controler.initWorkFolders();
        ConsoleLogCapture log;
        const QString path = at("UpdateTmp/update.exe");
        QTest::ignoreMessage(QtDebugMsg, qPrintable("Successfully deleted temporary file: \"" + path + "\""));

        controler.removeLeftoverUpdateExe();
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(log.infos(), QStringList{"Deleted temp file: " + path});
    }

    void leftoverExecutableThatCannotBeDeletedIsReported()
    {
        OwnAppFolder::writeSystemCfg({{"Update/UpdateExe", "update.exe"}});
        // Something that cannot be deleted as a file, for root too: a non-empty folder of that name.
        writeFile(at("UpdateTmp/update.exe/inside"), "x");
        CControler controler;
        ConsoleLogCapture log;
        const QString path = at("UpdateTmp/update.exe");
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable("Failed to delete file (permission denied or in use?): \"" + path + "\""));

        controler.removeLeftoverUpdateExe();
        QCOMPARE(log.errors(), QStringList{"Failed to delete file: " + path});
        QVERIFY(log.infos().isEmpty());
    }

    void leftoverNameOutsideItsFolderDeletesNothing_data()
    {
        QTest::addColumn<QString>("updateExe");
        QTest::addColumn<QString>("victim");
        // An empty name is the folder itself, which is no leftover file either.
        QTest::newRow("empty") << ""
                               << "UpdateTmp/kept/inside";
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
        writeFile(at("UpdateTmp/kept/inside"), "x");
        CControler controler;
        ConsoleLogCapture log;

        controler.removeLeftoverUpdateExe();
        QVERIFY(QFileInfo::exists(at(victim)));
        QVERIFY(log.lines().isEmpty());
    }

    void tempFolderUpdateTmpTakesTheLeftoverAlong()
    {
        OwnAppFolder::writeSystemCfg({{"Update/UpdateExe", "update.exe"}, {"Paths/Temp", "UpdateTmp/"}});
        writeFile(at("UpdateTmp/update.exe"), "old tool");
        CControler controler;
        controler.initWorkFolders();
        ConsoleLogCapture log;

        controler.removeTempFolder();
        controler.removeLeftoverUpdateExe();
        QVERIFY(!QFileInfo::exists(at("UpdateTmp")));
        QVERIFY(log.lines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCleanup)
#include "tst_cleanup.moc"
