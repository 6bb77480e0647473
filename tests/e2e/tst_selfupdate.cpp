// Self-update end to end: a release that holds a new update.exe goes through update-helper, which puts
// it in place once update.exe has ended and starts it in helper mode; a failed hand-over rolls back.
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/nginxfixture.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestSelfUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void newUpdateExeGoesThroughHelper();
    void failedHandOverRollsBack();

private:
    // Publishes version 2.0.0 with a changed core.dll and a new update.exe (ours with a marker appended,
    // so that it still runs) and points the installation at it.
    bool serveSelfUpdate(Installation &app);

    std::unique_ptr<QTemporaryDir> webRoot;
    std::unique_ptr<NginxFixture> nginx;
    QByteArray newExe;
};

void TestSelfUpdate::initTestCase()
{
    webRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(webRoot->isValid());
    nginx = std::make_unique<NginxFixture>(webRoot->path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
    newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
}

void TestSelfUpdate::cleanup()
{
    QDir(webRoot->path()).removeRecursively();
    QDir().mkpath(webRoot->path());
}

bool TestSelfUpdate::serveSelfUpdate(Installation &app)
{
    const Release release({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("update.exe"), newExe}});
    if (!publishHttp(release, QStringLiteral("2.0.0"), webRoot->path() + QStringLiteral("/app")))
        return false;
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    return true;
}

void TestSelfUpdate::newUpdateExeGoesThroughHelper()
{
    Installation app;
    QVERIFY(serveSelfUpdate(app));
    const ToolRun run = app.run({});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    // update-helper, then update.exe in helper mode, then the host program.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
    QCOMPARE(app.read("update.exe"), newExe);
    QVERIFY(QFileInfo(app.exe()).isExecutable());
    QVERIFY(!QFileInfo::exists(app.exe() + QStringLiteral(".new")));
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    QVERIFY(app.read("update-helper.log").contains("updatehelper HelperSuccess"));
}

void TestSelfUpdate::failedHandOverRollsBack()
{
    Installation app;
    const QByteArray oldExe = app.read("update.exe");
    const FileSet installed = app.snapshot();
    // A folder where update-helper stages the new executable: it cannot put it in place.
    QVERIFY(writeFile(app.file("update.exe.new/keep.txt"), "keep"));
    QVERIFY(serveSelfUpdate(app));
    const ToolRun run = app.run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    QTRY_VERIFY_WITH_TIMEOUT(app.read("update-helper.log").contains("updatehelper HelperFaile"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(app.log().contains(QStringLiteral("文件回退完成").toUtf8()), 20000);
    QCOMPARE(app.read("update.exe"), oldExe);
    FileSet expected = installed;
    expected.insert(QStringLiteral("update.exe.new/keep.txt"), "keep");
    QStringList differences = app.differencesFrom(expected);
    differences.removeAll(QStringLiteral("extra update/updateTmp.ini"));
    differences.removeAll(QStringLiteral("extra update/md5Tmp.txt"));
    QCOMPARE(differences.join(QStringLiteral(", ")), QString());
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    // Wholly the old version again: the application is started.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
}

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
