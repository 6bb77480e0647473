// The controller in process: run-mode choice, start-up clearing of the work folders, and what a
// failed download result leaves alone.
#include "control/controler.h"

#include "support/testappfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QTest>

class TestControler : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void parsesArguments_data();
    void parsesArguments();
    void clearsOldWorkFolders_data();
    void clearsOldWorkFolders();
    void failedDownloadTouchesNothing();

private:
    static QString closedPort();
};

void TestControler::cleanup()
{
    OwnAppFolder::clean();
}

QString TestControler::closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return QString::number(server.serverPort());
}

void TestControler::parsesArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("runMode");
    QTest::addColumn<bool>("result");

    QTest::newRow("none: window") << QStringList{"update.exe"} << int(RunModeWindow) << true;
    QTest::newRow("console") << QStringList{"update.exe", "console"} << int(RunModeConsole) << true;
    QTest::newRow("Console is not console") << QStringList{"update.exe", "Console"} << int(RunModeWindow) << true;
    QTest::newRow("--console is not console") << QStringList{"update.exe", "--console"} << int(RunModeWindow) << true;
    QTest::newRow("updatehelper") << QStringList{"update.exe", "updatehelper"} << int(RunModeHelper) << false;
    QTest::newRow("updatehelper wins over console")
        << QStringList{"update.exe", "console", "updatehelper", "HelperSuccess"} << int(RunModeHelper) << false;
    QTest::newRow("UpdateHelper is not helper mode")
        << QStringList{"update.exe", "UpdateHelper"} << int(RunModeWindow) << true;
    QTest::newRow("other arguments ignored")
        << QStringList{"update.exe", "HelperSuccess", "x"} << int(RunModeWindow) << true;
}

void TestControler::parsesArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, runMode);
    QFETCH(bool, result);

    CControler controler;
    QCOMPARE(controler.parseArguments(arguments), result);
    QCOMPARE(int(controler.currentRunMode()), runMode);
}

void TestControler::clearsOldWorkFolders_data()
{
    QTest::addColumn<QString>("temp");
    QTest::addColumn<QString>("backup");

    QTest::newRow("both configured") << "UpdateTmp/" << "Backup";
    QTest::newRow("Temp empty: the application folder stays") << "" << "Backup/";
    QTest::newRow("Backup empty: the application folder stays") << "UpdateTmp" << "";
}

void TestControler::clearsOldWorkFolders()
{
    QFETCH(QString, temp);
    QFETCH(QString, backup);

    OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp},
                                  {"Paths/Backup", backup},
                                  {"Server/UpdateServer", "127.0.0.1"},
                                  {"Server/UpdatePort", closedPort()},
                                  {"Update/HttpEnable", "false"}});
    const QString app = OwnAppFolder::path();
    QVERIFY(writeFile(app + "installed.dll", "installed"));
    if (!temp.isEmpty())
        QVERIFY(writeFile(app + temp + "/old/left.dll", "left over"));
    if (!backup.isEmpty())
        QVERIFY(writeFile(app + backup + "/left.dll", "left over"));

    CControler controler;
    QVERIFY(controler.init());
    controler.parseArguments({"update.exe", "console"});
    QVERIFY(!controler.startUpdate());

    QVERIFY(!controler.isSuccess());
    QCOMPARE(controler.errorMessage(), QStringLiteral("TCP升级服务连接失败"));
    QVERIFY(!controler.isWindowVisible());
    QCOMPARE(readFile(app + "installed.dll"), QByteArray("installed"));
    QVERIFY(QFileInfo::exists(app + "system.cfg"));
    if (!temp.isEmpty())
        QVERIFY(!QFileInfo::exists(app + temp));
    if (!backup.isEmpty())
        QVERIFY(!QFileInfo::exists(app + backup));
}

void TestControler::failedDownloadTouchesNothing()
{
    OwnAppFolder::writeSystemCfg({{"Paths/Temp", "UpdateTmp/"}, {"Paths/Backup", "Backup/"}});
    const QString app = OwnAppFolder::path();
    QVERIFY(writeFile(app + "lib/core.dll", "old"));
    QVERIFY(writeFile(app + "UpdateTmp/lib/core.dll", "new"));

    CControler controler;
    QVERIFY(controler.init());
    controler.parseArguments({"update.exe"});
    QVERIFY(QMetaObject::invokeMethod(&controler, "onUpdateResult", Q_ARG(bool, false)));

    QCOMPARE(readFile(app + "lib/core.dll"), QByteArray("old"));
    QCOMPARE(readFile(app + "UpdateTmp/lib/core.dll"), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(app + "Backup"));
}

QTEST_MAIN(TestControler)
#include "tst_controler.moc"
