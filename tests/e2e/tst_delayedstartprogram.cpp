// The delayed start for real, on Linux: delayed-start and the two hand-overs start their program about one
// second later, after the starting process has ended.
#include "control/controler.h"
#include "support/filetree.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QtTest>

namespace {

// A program that writes its arguments, one a line, and where its standard output goes to
// "started.txt" beside itself; the file appears whole.
void writeRecorder(const QString &path)
{
    writeFile(path, "#!/bin/sh\n"
                    "fd1=$(readlink /proc/$$/fd/1)\n"
                    "out=\"$(dirname \"$0\")/started.txt\"\n"
                    "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'stdout=%s\\n' \"$fd1\"; } > "
                    "\"$out.part\" && mv \"$out.part\" \"$out\"\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

QStringList scriptsInTempFolder()
{
    return QDir(QDir::tempPath()).entryList({"delay_start_*.bat"}, QDir::Files);
}

} // namespace

class TestDelayedStartProgram : public QObject
{
    Q_OBJECT

private slots:
    void init() { OwnAppFolder::clean(); }
    void cleanupTestCase() { OwnAppFolder::clean(); }

#ifdef Q_OS_LINUX
    void startHappensAfterTheStarterHasEnded()
    {
        // Spaces, "%", "$" and quotes in the program path and the arguments reach the program unchanged.
        const QString program = at("程序 %PATH% $HOME/recorder 'x'.sh");
        writeRecorder(program);
        const QStringList arguments{"first arg", "参数 %PATH% $HOME", "\"quoted\" 'single'", ""};
        const QStringList scriptsBefore = scriptsInTempFolder();
        QElapsedTimer sinceStart;
        sinceStart.start();

        const ToolRun starter = runTool(binDir() + "/delayed-start", QStringList{program} + arguments);
        QVERIFY2(starter.finished, starter.err.constData());
        QCOMPARE(starter.exitCode, 0); // a crash counts as -1
        QVERIFY(!QFileInfo::exists(at("程序 %PATH% $HOME/started.txt")));

        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(at("程序 %PATH% $HOME/started.txt")), 20000);
        QVERIFY(sinceStart.elapsed() >= 1000);
        const QByteArray expected = "first arg\n参数 %PATH% $HOME\n\"quoted\" 'single'\n\nstdout=/dev/null\n";
        QCOMPARE(readFile(at("程序 %PATH% $HOME/started.txt")), expected);
        QCOMPARE(scriptsInTempFolder(), scriptsBefore);
    }

    void handOversStartTheirProgram_data()
    {
        QTest::addColumn<bool>("helper");
        QTest::addColumn<QByteArray>("recorded");
        QTest::newRow("host") << false << QByteArray("stdout=/dev/null\n");
        QTest::newRow("helper") << true << QByteArray("update.exe\nupdate.exe\nstdout=/dev/null\n");
    }

    void handOversStartTheirProgram()
    {
        QFETCH(bool, helper);
        QFETCH(QByteArray, recorded);
        OwnAppFolder::writeSystemCfg({{"Update/HostExe", "old host"}, {"Update/UpdateHelperExe", "old helper"}});
        CControler controler;
        // The settings are read again before the start: an update may have renamed the programs.
        writeIni(at("system.cfg"),
                 {{"Update/HostExe", "bin/主程序 %PATH%.sh"}, {"Update/UpdateHelperExe", "bin/助手.sh"}});
        writeRecorder(at(helper ? "bin/助手.sh" : "bin/主程序 %PATH%.sh"));

        QVERIFY(helper ? controler.startUpdateHelper() : controler.launchHostProgram());
        QVERIFY(controler.isSuccess());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(at("bin/started.txt")), 20000);
        QCOMPARE(readFile(at("bin/started.txt")), recorded);
    }
#endif
};

QTEST_GUILESS_MAIN(TestDelayedStartProgram)
#include "tst_delayedstartprogram.moc"
