// The delayed start: whether a self-update is due, the batch script's text, and the program and arguments of
// the two hand-overs.
#include "control/controler.h"
#include "fileops/delayedstart.h"
#include "fileops/relaunch.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

namespace {

QString backslashed(QString path)
{
    return path.replace('/', '\\');
}

} // namespace

class TestDelayedStart : public QObject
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
        QTest::newRow("folder of that name") << FileTree{{"tmp/update.exe/", ""}} << false << QStringList{none};
        QTest::newRow("no temporary folder")
            << FileTree{} << false << QStringList{"[ERROR] 临时目录不存在:" + at("tmp/")};
    }

    void selfUpdateNeedsTheToolAtTheTop()
    {
        QFETCH(FileTree, temp);
        QFETCH(bool, needed);
        QFETCH(QStringList, lines);
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp"}, {"Update/UpdateExe", "other.exe"}});
        writeTree(OwnAppFolder::path(), temp);
        CControler controler;
        controler.initWorkFolders();
        ConsoleLogCapture log;

        QCOMPARE(controler.needsSelfUpdate(), needed);
        QCOMPARE(log.lines(), lines);
    }

    void noSelfUpdateWhenTempIsTheApplicationFolder_data()
    {
        QTest::addColumn<QString>("temp");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("parent and back in") << "../" + QFileInfo(QCoreApplication::applicationDirPath()).fileName();
    }

    void noSelfUpdateWhenTempIsTheApplicationFolder()
    {
        QFETCH(QString, temp);
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp}});
        writeTree(OwnAppFolder::path(), {{"update.exe", "the running tool"}});
        CControler controler;
        controler.initWorkFolders();
        ConsoleLogCapture log;

        QVERIFY(!controler.needsSelfUpdate());
        QCOMPARE(log.lines(), QStringList{"[INFO] 临时目录下没有update.exe文件，无需自我更新"});
    }

    void scriptIsNamedAfterTheTime()
    {
        QCOMPARE(delayedStartScriptPath(1700000000123), QDir::tempPath() + "/delay_start_1700000000123.bat");
        QCOMPARE(delayedStartScriptPath(7), QDir::tempPath() + "/delay_start_7.bat");
    }

    void scriptStartsTheHandOverProgram_data()
    {
        QTest::addColumn<bool>("helper");
        QTest::addColumn<QString>("startLine");
        const QString folder = backslashed(QCoreApplication::applicationDirPath());
        QTest::newRow("host") << false << "\"" + folder + "\\Host.exe\"";
        QTest::newRow("helper") << true << "\"" + folder + "\\Helper.exe\" \"update.exe\" \"update.exe\"";
    }

    void scriptStartsTheHandOverProgram()
    {
        QFETCH(bool, helper);
        QFETCH(QString, startLine);
        OwnAppFolder::writeSystemCfg({{"Update/HostExe", "Host.exe"}, {"Update/UpdateHelperExe", "Helper.exe"}});
        const ProgramStart start = helper ? updateHelperStart() : hostProgramStart();
        const QStringList expected{"@echo off", "echo Starting in 1 second...", "timeout /t 1 /nobreak >nul", startLine,
                                   "del \"C:\\Temp\\delay_start_5.bat\""};
        QCOMPARE(delayedStartScriptLines(start.program, start.arguments, "C:/Temp/delay_start_5.bat"), expected);
    }

    void scriptTextIsGbkWithCrLf()
    {
        const QByteArray text = delayedStartScriptText("C:/Program Files/应用/主程序.exe", {"a b"}, "C:/T/d.bat");
        const QByteArray gbkPath = QByteArray::fromHex("d3a6d3c32fd6f7b3ccd0f22e657865").replace('/', '\\');
        const QByteArray expected = "@echo off\r\n"
                                    "echo Starting in 1 second...\r\n"
                                    "timeout /t 1 /nobreak >nul\r\n"
                                    "\"C:\\Program Files\\" +
                                    gbkPath +
                                    "\" \"a b\"\r\n"
                                    "del \"C:\\T\\d.bat\"\r\n";
        QCOMPARE(text, expected);
    }

    void scriptDoublesEveryPercent()
    {
        // cmd.exe expands %NAME% in a script; "%%" is a plain "%".
        const QStringList lines =
            delayedStartScriptLines("C:/a%PATH%b/x%.exe", {"50%", "%1"}, "C:/Users/%USER%/delay_start_1.bat");
        QCOMPARE(lines.at(3), QString("\"C:\\a%%PATH%%b\\x%%.exe\" \"50%%\" \"%%1\""));
        QCOMPARE(lines.at(4), QString("del \"C:\\Users\\%%USER%%\\delay_start_1.bat\""));
    }
};

QTEST_GUILESS_MAIN(TestDelayedStart)
#include "tst_delayedstart.moc"
