// The end of a run: whether a self-update is due, and the program and arguments of the two hand-overs as the
// delayed start's script runs them.
#include "fileops/relaunch.h"

#include "fileops/delayedstart.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

namespace {

// Takes a copy because replace() changes the string in place.
QString backslashed(QString path)
{
    return path.replace('/', '\\');
}

} // namespace

// Checks two separate things. needsSelfUpdate() is judged on real trees by its result and its
// exact log lines; the two hand-over starts are passed through delayedStartScriptLines(), so
// program and arguments are checked in the quoted form the script holds.
class TestRelaunch : public QObject
{
    Q_OBJECT

private slots:
    void init() { OwnAppFolder::clean(); }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void selfUpdateNeedsTheToolAtTheTop_data()
    {
        QTest::addColumn<FileTree>("temp");
        QTest::addColumn<bool>("needed");
        QTest::addColumn<QStringList>("lines");
        const QString none = "[INFO] 临时目录下没有update.exe文件，无需自我更新";
        QTest::newRow("tool at the top") << FileTree{{"tmp/update.exe", "new"}} << true
                                         << QStringList{"[INFO] 发现需要自我更新的update.exe文件:" +
                                                        at("tmp/update.exe")};
        QTest::newRow("tool only in a subfolder")
            << FileTree{{"tmp/sub/update.exe", "new"}} << false << QStringList{none};
        // The slash at the end makes this a folder, and a folder called update.exe does not count
        // as the tool.
        QTest::newRow("folder of that name") << FileTree{{"tmp/update.exe/", ""}} << false << QStringList{none};
        // Nothing creates tmp/ in this row, so it is logged as an error, yet the answer is still a
        // plain no.
        QTest::newRow("no temporary folder")
            << FileTree{} << false << QStringList{"[ERROR] 临时目录不存在:" + at("tmp/")};
    }

    void selfUpdateNeedsTheToolAtTheTop()
    {
        QFETCH(FileTree, temp);
        QFETCH(bool, needed);
        QFETCH(QStringList, lines);
        // UpdateExe names another program on purpose: the tool is looked for as update.exe
        // whatever this setting says.
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp"}, {"Update/UpdateExe", "other.exe"}});
        writeTree(OwnAppFolder::path(), temp);
        // Read after system.cfg is written, so that the folders follow this row's settings.
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        QCOMPARE(fileops::needsSelfUpdate(folders), needed);
        QCOMPARE(log.lines(), lines);
    }

    void noSelfUpdateWhenTempIsTheApplicationFolder_data()
    {
        QTest::addColumn<QString>("temp");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        // Climbs out of the application folder and back in, so it can be recognised only once the
        // path is resolved, not by comparing the text with "" or ".".
        QTest::newRow("parent and back in") << "../" + QFileInfo(QCoreApplication::applicationDirPath()).fileName();
    }

    void noSelfUpdateWhenTempIsTheApplicationFolder()
    {
        QFETCH(QString, temp);
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp}});
        // The file does exist at the top of the temporary folder here, but it is the installed
        // tool itself. Going by existence alone would take it for a new version of itself.
        writeTree(OwnAppFolder::path(), {{"update.exe", "the running tool"}});
        const WorkFolders folders = OwnAppFolder::workFolders();
        ConsoleLogCapture log;

        QVERIFY(!fileops::needsSelfUpdate(folders));
        QCOMPARE(log.lines(), QStringList{"[INFO] 临时目录下没有update.exe文件，无需自我更新"});
    }

    void scriptStartsTheHandOverProgram_data()
    {
        QTest::addColumn<bool>("helper");
        QTest::addColumn<QString>("startLine");
        const QString folder = backslashed(QCoreApplication::applicationDirPath());
        QTest::newRow("host") << false << "\"" + folder + "\\Host.exe\"";
        // The helper is started with two arguments, both update.exe, each in its own quotes; the
        // host line above has none, so nothing follows the program.
        QTest::newRow("helper") << true << "\"" + folder + "\\Helper.exe\" \"update.exe\" \"update.exe\"";
    }

    void scriptStartsTheHandOverProgram()
    {
        QFETCH(bool, helper);
        QFETCH(QString, startLine);
        OwnAppFolder::writeSystemCfg({{"Update/HostExe", "Host.exe"}, {"Update/UpdateHelperExe", "Helper.exe"}});
        const ProgramStart start = helper ? updateHelperStart() : hostProgramStart();
        // Only the fourth line depends on the row; the others are the fixed frame of the script.
        const QStringList expected{"@echo off", "echo Starting in 1 second...", "timeout /t 1 /nobreak >nul", startLine,
                                   "del \"C:\\Temp\\delay_start_5.bat\""};
        QCOMPARE(delayedStartScriptLines(start.program, start.arguments, "C:/Temp/delay_start_5.bat"), expected);
    }
};

QTEST_GUILESS_MAIN(TestRelaunch)
#include "tst_relaunch.moc"
