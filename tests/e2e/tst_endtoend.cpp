// update.exe as a process in a temporary application folder, against our TCP update server and nginx on
// loopback: console reports and exit codes, whole updates over either channel, rollback, self-update
// through update-helper, and helper mode.
#include "support/installation.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

const QByteArray NoChannelLine =
    QStringLiteral(R"({"errormsg":"TCP升级服务连接失败","success":false,"update":false})").toUtf8();
const QByteArray NoUpdateLine = R"({"errormsg":"","success":true,"update":false})";
const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
const QByteArray SetupFailureLine = R"({"errormsg":"Controller initialization failed","success":false,"update":true})";

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void consoleNoChannel();
    void windowNoChannelStartsHost();
    void setupFailure_data();
    void setupFailure();
    void helperSuccessCleansUpAndStartsHost();
    void helperWithoutSuccessRollsBack_data();
    void helperWithoutSuccessRollsBack();
};

void TestEndToEnd::consoleNoChannel()
{
    Installation app;
    QVERIFY(writeFile(app.file("UpdateTmp/stale.dll"), "stale"));
    const ToolRun run = app.run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), NoChannelLine);
    // Old work folders are cleared before the check, the host program is not started.
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QCOMPARE(app.hostStarts(), 0);
}

void TestEndToEnd::windowNoChannelStartsHost()
{
    Installation app;
    const ToolRun run = app.run({});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(lastJsonLine(run.out).isEmpty());
    // An offline user still gets the application.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestEndToEnd::setupFailure_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("console") << QStringList{"console"} << SetupFailureLine;
    QTest::newRow("Console: no report") << QStringList{"Console"} << QByteArray();
    QTest::newRow("window: no report") << QStringList{} << QByteArray();
}

void TestEndToEnd::setupFailure()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, line);

    Installation app;
    // Settings that cannot be read: a folder stands where system.cfg is expected.
    QVERIFY(QFile::remove(app.file("system.cfg")));
    QVERIFY(QDir().mkpath(app.file("system.cfg")));
    const ToolRun run = app.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(lastJsonLine(run.out), line);
    if (!line.isEmpty()) {
        // It is the last line of the run, after the logger's records.
        QCOMPARE(run.out.trimmed().split('\n').last().trimmed(), line);
    }
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 1.0.0"));
}

void TestEndToEnd::helperSuccessCleansUpAndStartsHost()
{
    Installation app;
    QVERIFY(writeFile(app.file("UpdateTmp/update.exe"), "leftover"));
    QVERIFY(writeFile(app.file("Backup/bin/core.dll"), "core 0.9"));
    const ToolRun run = app.run({"updatehelper", "HelperSuccess"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(lastJsonLine(run.out).isEmpty());
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    const QStringList expected{"extra md5.txt", "extra update/update.ini"};
    QCOMPARE(app.differencesFrom(installedFiles()), expected);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestEndToEnd::helperWithoutSuccessRollsBack_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("HelperFaile") << QStringList{"updatehelper", "HelperFaile"};
    QTest::newRow("no result") << QStringList{"updatehelper"};
    QTest::newRow("console too") << QStringList{"console", "updatehelper", "helpersuccess"};
}

void TestEndToEnd::helperWithoutSuccessRollsBack()
{
    QFETCH(QStringList, arguments);

    Installation app;
    const FileSet installed = app.snapshot();
    // A self-update that replaced two files and then failed: the backup holds what was installed.
    QVERIFY(writeFile(app.file("Backup/bin/core.dll"), app.read("bin/core.dll")));
    QVERIFY(writeFile(app.file("Backup/md5.txt"), app.read("md5.txt")));
    QVERIFY(writeFile(app.file("bin/core.dll"), "core 2.0.0"));
    QVERIFY(writeFile(app.file("md5.txt"), "2\t/bin/core.dll\n"));
    QVERIFY(writeFile(app.file("UpdateTmp/bin/core.dll"), "core 2.0.0"));
    const ToolRun run = app.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(lastJsonLine(run.out).isEmpty());
    QCOMPARE(app.differencesFrom(installed), QStringList());
    // Wholly the old version again: the application is started.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
