// update-helper as a process in a temporary application folder: it waits for the running update.exe of
// that folder to end, puts the new executable in place and starts update.exe in helper mode; when it
// cannot, the old executable stays and is told "HelperFaile".
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/scriptedtcppeer.h"

#include <QFileInfo>
#include <QProcess>
#include <QTest>

class TestUpdateHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void waitsForRunningInstance();
    void missingNewExecutableReportsFailure();
    void newExecutableThatDoesNotStartIsUndone();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void copiesOfACutOffHelperGoAtTheNextStart();

private:
    QByteArray newExe;
};

void TestUpdateHelper::initTestCase()
{
    // Our update.exe with a marker appended: it still runs, and it is told apart from the old one.
    newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
}

void TestUpdateHelper::waitsForRunningInstance()
{
    Installation app;
    // An update.exe that stays busy: the server lists a file and never sends it.
    ScriptedTcpPeer server;
    QVERIFY(server.listen());
    const FileItem file{QStringLiteral("bin"), QStringLiteral("core.dll")};
    server.queueReply(serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0.0"), 1, {file})));
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server.port()));
    QProcess running;
    setCommand(running, app.exe(), {});
    running.start();
    QVERIFY(running.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(app.log().contains(QStringLiteral("开始下载文件").toUtf8()), 10000);

    QVERIFY(writeFile(app.file("UpdateTmp/update.exe"), newExe));
    QProcess helper;
    setCommand(helper, app.file(helperProgram()), {"update.exe", "update.exe"});
    helper.start();
    QVERIFY(helper.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(app.read("update-helper.log").contains("Waiting for the running"), 10000);
    QCOMPARE(helper.state(), QProcess::Running);
    QVERIFY(app.read("update.exe") != newExe);

    running.kill();
    QVERIFY(running.waitForFinished());
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(helper.exitCode(), 0);
    QCOMPARE(app.read("update.exe"), newExe);
    QVERIFY(QFileInfo(app.exe()).isExecutable());
    QVERIFY(!QFileInfo::exists(app.file("update.exe.old")));
    QVERIFY(app.read("update-helper.log").contains("updatehelper HelperSuccess"));
    // The new update.exe in helper mode cleans up and starts the host program.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
}

void TestUpdateHelper::newExecutableThatDoesNotStartIsUndone()
{
    Installation app;
    const QByteArray oldExe = app.read("update.exe");
    // Not a program at all: the system refuses to run it.
    QVERIFY(writeFile(app.file("UpdateTmp/update.exe"), "this is no program\n"));
    const ToolRun run = runTool(app.file(helperProgram()), {"update.exe", "update.exe"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(app.read("update.exe"), oldExe);
    QVERIFY(QFileInfo(app.exe()).isExecutable());
    QVERIFY(!QFileInfo::exists(app.file("update.exe.old")));
    QVERIFY(!QFileInfo::exists(app.file("update.exe.new")));
    const QByteArray log = app.read("update-helper.log");
    QVERIFY(log.contains("The new executable does not start; putting the old one back"));
    QVERIFY(log.contains("updatehelper HelperFaile"));
    // The old update.exe rolls back in helper mode: the work folders go, the old host program is started.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(app.file("UpdateTmp")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestUpdateHelper::missingNewExecutableReportsFailure()
{
    Installation app;
    const QByteArray oldExe = app.read("update.exe");
    const ToolRun run = runTool(app.file(helperProgram()), {"update.exe", "update.exe"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(app.read("update.exe"), oldExe);
    const QByteArray log = app.read("update-helper.log");
    QVERIFY(log.contains("The new executable is missing"));
    QVERIFY(log.contains("updatehelper HelperFaile"));
    // The old update.exe rolled back (from an empty backup) and started the host program.
    QTRY_VERIFY_WITH_TIMEOUT(app.log().contains(QStringLiteral("文件回退完成").toUtf8()), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestUpdateHelper::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("source outside the temporary folder") << QStringList{"../update.exe", "update.exe"};
    QTest::newRow("target in a subfolder") << QStringList{"update.exe", "bin/update.exe"};
    QTest::newRow("empty target") << QStringList{"update.exe", ""};
    QTest::newRow("one name only") << QStringList{"update.exe"};
}

void TestUpdateHelper::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    Installation app;
    const QByteArray oldExe = app.read("update.exe");
    QVERIFY(writeFile(app.file("UpdateTmp/update.exe"), newExe));
    const ToolRun run = runTool(app.file(helperProgram()), arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(app.read("update.exe"), oldExe);
    QVERIFY(!QFileInfo::exists(app.file("update.log")));
}

// update-helper killed while it put the new executable in place leaves its staged copy and the kept old one
// (the journal's backup is what an undo puts back); the next start of update.exe removes both.
void TestUpdateHelper::copiesOfACutOffHelperGoAtTheNextStart()
{
    Installation app;
    QVERIFY(leaveCutOffHelperCopies(app, newExe));
    const ToolRun run = app.run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!QFileInfo::exists(app.file("update.exe.new")));
    QVERIFY(!QFileInfo::exists(app.file("update.exe.old")));
    QVERIFY(app.log().contains("Removed what a cut-off self-update left: "));
}

QTEST_GUILESS_MAIN(TestUpdateHelper)
#include "tst_updatehelper.moc"
