// The controller in process: run-mode choice, the work folders it fixes and hands on, start-up clearing of
// the work folders, and what a failed download result leaves alone.
#include "control/controler.h"

#include "support/consolelogcapture.h"
#include "support/messageboxanswerer.h"
#include "support/scriptedtcppeer.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"
#include "support/userrun.h"
#include "tcp/updatewidget.h"
#include "ui/resources.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

// Drives a real CControler in this process against settings written to the application folder,
// with closed ports or a scripted server on the loopback address in place of an update server. The
// tests follow the order of a run: parse the arguments, fix the work folders, clear them,
// download, handle the result. The controller takes its settings from the shared configuration, so
// each test writes them before it creates one. In the failure cases the installed files must come
// out unchanged.
class TestControler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void parsesArguments_data();
    void parsesArguments();
    void initWorkFoldersLogsAndHandsThemOn();
    void clearsOldWorkFolders_data();
    void clearsOldWorkFolders();
    void failedDownloadTouchesNothing();
    void tcpWindowsCloseAfterFailedDownload_data();
    void tcpWindowsCloseAfterFailedDownload();
};

void TestControler::initTestCase()
{
    initResources();
}

void TestControler::cleanup()
{
    OwnAppFolder::clean();
}

// Mode words match only in exact spelling and letter case; anything else is ignored and leaves
// window mode. "updatehelper" wins wherever it stands, even after "console", and is the only mode
// for which parseArguments returns false.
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

void TestControler::initWorkFoldersLogsAndHandsThemOn()
{
    OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp"}, {"Paths/Backup", "a/bak/"}});
    CControler controler;
    ConsoleLogCapture log;

    controler.initWorkFolders();
    QCOMPARE(controler.temporaryFolder(), at("tmp/"));
    QCOMPARE(controler.backupFolderPath(), at("a/bak/"));
    QCOMPARE(log.debugs(), (QStringList{"临时目录:" + at("tmp/"), "备份目录:" + at("a/bak/")}));
}

void TestControler::clearsOldWorkFolders_data()
{
    QTest::addColumn<QString>("temp");
    QTest::addColumn<QString>("backup");

    QTest::newRow("both configured") << "UpdateTmp/"
                                     << "Backup";
    QTest::newRow("Temp empty: the application folder stays") << ""
                                                              << "Backup/";
    QTest::newRow("Backup empty: the application folder stays") << "UpdateTmp"
                                                                << "";
}

// Starts an update that clears the work folders and then fails to connect, so nothing can refill
// them before the checks. An empty setting means the application folder itself, which clearing
// must leave alone.
void TestControler::clearsOldWorkFolders()
{
    QFETCH(QString, temp);
    QFETCH(QString, backup);

    // With HTTP switched off the update takes the TCP way, and nothing listens on the port, so it
    // fails at the connection.
    OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp},
                                  {"Paths/Backup", backup},
                                  {"Server/UpdateServer", "127.0.0.1"},
                                  {"Server/UpdatePort", QString::number(closedLoopbackPort())},
                                  {"Update/HttpEnable", "false"}});
    const QString app = OwnAppFolder::path();
    QVERIFY(writeFile(app + "installed.dll", "installed"));
    // Left-overs are planted only in a folder that is configured. For an empty setting the
    // installed files themselves are what must survive.
    if (!temp.isEmpty())
        QVERIFY(writeFile(app + temp + "/old/left.dll", "left over"));
    if (!backup.isEmpty())
        QVERIFY(writeFile(app + backup + "/left.dll", "left over"));

    CControler controler;
    QVERIFY(controler.init());
    controler.parseArguments({"update.exe", "console"});
    // The call order matters: init() comes first, then the arguments that choose console mode, and
    // only then the start.
    QVERIFY(!controler.startUpdate());

    QVERIFY(!controler.isSuccess());
    // This exact text shows that the run got as far as connecting and did not stop at an earlier
    // step.
    QCOMPARE(controler.lastErrorText(), QStringLiteral("TCP升级服务连接失败"));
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
    // The slot is looked up by name at run time, so renaming it fails here and not at compile
    // time. In the same thread the call is direct, and its effects are complete when it returns.
    QVERIFY(QMetaObject::invokeMethod(&controler, "onUpdateResult", Q_ARG(bool, false)));

    QCOMPARE(readFile(app + "lib/core.dll"), QByteArray("old"));
    // The downloaded file stays where it was, neither moved into the installation nor deleted, and
    // no backup is begun.
    QCOMPARE(readFile(app + "UpdateTmp/lib/core.dll"), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(app + "Backup"));
}

void TestControler::tcpWindowsCloseAfterFailedDownload_data()
{
    QTest::addColumn<QString>("mode");
    // How the download fails, and how the user closes the window that shows it.
    QTest::addColumn<bool>("cancelled");
    // The three rows cover both kinds of failure, both ways of closing and both run modes, but not
    // every combination of them.
    QTest::addColumn<bool>("escape");

    QTest::newRow("window, every attempt fails, button") << "" << false << false;
    QTest::newRow("window, cancelled, Escape") << "" << true << true;
    QTest::newRow("console, cancelled, button") << "console" << true << false;
}

// The driver's window shows the failure over the controller's window; once the user closes it, neither
// stays behind and the run ends (exit code 0, in console mode 2), the installation untouched.
void TestControler::tcpWindowsCloseAfterFailedDownload()
{
    QFETCH(QString, mode);
    QFETCH(bool, cancelled);
    QFETCH(bool, escape);

    ScriptedTcpPeer server;
    QVERIFY(server.listen());
    const FileItem file{QStringLiteral("bin"), QStringLiteral("core.dll")};
    // The first reply offers version 2.0.0 with a single file. The installed version below is
    // 1.0.0, so the run goes on to request that file.
    server.queueReply(serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0.0"), 1, {file})));
    if (!cancelled) {
        // Each attempt is refused; a cancelled download stalls instead until the user cancels.
        for (int attempt = 0; attempt < 4; ++attempt)
            server.queueReply(serverPacket(CmdError, QByteArray("no such file")));
    }
    OwnAppFolder::writeSystemCfg({{"Paths/Temp", "UpdateTmp/"},
                                  {"Paths/Backup", "Backup/"},
                                  {"Server/UpdateServer", "127.0.0.1"},
                                  {"Server/UpdatePort", QString::number(server.port())},
                                  {"General/Version", "1.0.0"},
                                  {"Update/HttpEnable", "false"},
                                  // Four quick attempts, one for each error reply above.
                                  {"Update/RetryDelays", "0.01,0.01,0.01"}});
    const QString app = OwnAppFolder::path();
    QVERIFY(writeFile(app + "bin/core.dll", "core 1.0.0"));

    // Plays the user: cancels while the download runs, then closes the window that shows the outcome.
    std::unique_ptr<MessageBoxAnswerer> answerer;
    // Called again and again while the run is going: false means there is nothing to close yet,
    // true that the window with the outcome has been closed. It must not block waiting for a
    // state, as the windows change only between calls.
    const auto user = [&]() -> bool {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            auto *tcpWindow = qobject_cast<UpdateWidget *>(window);
            if (!tcpWindow || !tcpWindow->isVisible())
                continue;
            // The controller's own window keeps its first status line; the driver's shows the download.
            const auto *status = tcpWindow->findChild<QLabel *>(QStringLiteral("label_status"));
            if (status->text() == QStringLiteral("准备就绪"))
                continue;
            auto *button = tcpWindow->findChild<QPushButton *>(QStringLiteral("pushButton_cancel"));
            if (!tcpWindow->isPhaseEnded()) {
                // The second request is the one for the file, so by then the download is under way
                // and stalled. The answerer is created before the click because a modal
                // confirmation would hold mouseClick until it is answered, and its existence keeps
                // later calls from cancelling twice.
                if (cancelled && !answerer && server.requests().size() >= 2) {
                    answerer = std::make_unique<MessageBoxAnswerer>(QStringLiteral("确认"));
                    QTest::mouseClick(button, Qt::LeftButton);
                }
                return false;
            }
            // Once the phase has ended, the same button that cancelled the download closes the
            // window.
            if (escape)
                QTest::keyClick(tcpWindow, Qt::Key_Escape);
            else
                QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
        return false;
    };

    QStringList arguments{QStringLiteral("update.exe")};
    if (!mode.isEmpty())
        arguments << mode;
    // The helper also fails the run when the user never closed a window or one stayed visible.
    const int exitCode = runSequenceAsUser(arguments, user, mode.isEmpty() ? UserActs::Always : UserActs::MaybeNot);
    QCOMPARE(exitCode, mode.isEmpty() ? 0 : int(ExitDownloadFailed));
    // The server offered this very file, so its old content shows that nothing was installed, and
    // the missing backup folder that replacing never began.
    QCOMPARE(readFile(app + "bin/core.dll"), QByteArray("core 1.0.0"));
    QVERIFY(!QFileInfo::exists(app + "Backup"));
}

QTEST_MAIN(TestControler)
#include "tst_controler.moc"
