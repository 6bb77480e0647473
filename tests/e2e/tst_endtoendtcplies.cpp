// update.exe against a TCP peer that announces a file and then sends less of it than it said: the run must
// fail and leave the installation as it was.
#include "control/controler.h"
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/scriptedtcppeer.h"

#include <QProcess>
#include <QTest>

class TestEndToEndTcpLies : public QObject
{
    Q_OBJECT

private slots:
    void shortFileLeavesInstallationAlone();
    void unansweredCheckIsReportedAsFailure();
};

void TestEndToEndTcpLies::shortFileLeavesInstallationAlone()
{
    Installation app;
    const FileSet installed = app.snapshot();
    const FileItem core{QStringLiteral("bin"), QStringLiteral("core.dll")};
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0.0"), 1, {core})));
    for (int attempt = 0; attempt < 4; ++attempt)
        peer.queueReply(fileDataPacket(core.filePath, core.fileName, 100, "core 2", true));
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(peer.port()));

    // Off screen the window that shows the failure closes by itself, and the exit code tells the caller. The peer
    // answers from this test's event loop, so the run is waited for with it.
    QProcess process;
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.start();
    QVERIFY(process.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(process.exitCode(), int(ExitDownloadFailed));
    QVERIFY(app.log().contains("下载错误处理完成"));
    QCOMPARE(lastJsonLine(process.readAllStandardOutput()),
             QByteArray(R"({"errormsg":"","success":true,"update":true})"));
    QCOMPARE(app.differencesFrom(installed).join(QStringLiteral(", ")), QString());
    QCOMPARE(app.hostStarts(), 0);
}

// A server that accepts and never answers the version request: the check failed, which is no "no update".
void TestEndToEndTcpLies::unansweredCheckIsReportedAsFailure()
{
    Installation app;
    const FileSet installed = app.snapshot();
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(peer.port()));

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out),
             QStringLiteral("{\"errormsg\":\"TCP版本检查失败\",\"success\":false,\"update\":false}").toUtf8());
    QVERIFY(app.log().contains(QStringLiteral("] TCP版本检查失败\r\n").toUtf8()));
    QCOMPARE(app.differencesFrom(installed).join(QStringLiteral(", ")), QString());
    QCOMPARE(app.hostStarts(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEndTcpLies)
#include "tst_endtoendtcplies.moc"
