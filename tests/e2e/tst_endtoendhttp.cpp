// update.exe over the HTTP channel against nginx serving an update-publish tree: no update, a whole
// update, and a replacement that fails and is rolled back.
#include "control/controler.h"
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/nginxfixture.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray NoUpdateLine = R"({"errormsg":"","success":true,"update":false})";
const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";

// Release 2.0.0: a changed file, a new file two folders down, an unchanged file.
FileSet version2Changes()
{
    return {{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("plugins/new/extra.dll"), "extra 2.0.0"}};
}

} // namespace

class TestEndToEndHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void noUpdate_data();
    void noUpdate();
    void wholeUpdate_data();
    void wholeUpdate();
    void failedReplaceRollsBack_data();
    void failedReplaceRollsBack();

private:
    // Publishes a release under a fresh web root and points the installation at it, TCP port closed.
    bool serve(Installation &app, const Release &release, const QString &version);

    std::unique_ptr<QTemporaryDir> webRoot;
    std::unique_ptr<NginxFixture> nginx;
};

void TestEndToEndHttp::initTestCase()
{
    webRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(webRoot->isValid());
    nginx = std::make_unique<NginxFixture>(webRoot->path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
}

void TestEndToEndHttp::cleanup()
{
    // The next test publishes afresh.
    QDir(webRoot->path()).removeRecursively();
    QDir().mkpath(webRoot->path());
}

bool TestEndToEndHttp::serve(Installation &app, const Release &release, const QString &version)
{
    const QString output = webRoot->path() + QStringLiteral("/app");
    if (!publishHttp(release, version, output))
        return false;
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    return true;
}

void TestEndToEndHttp::noUpdate_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("hostStarts");

    QTest::newRow("console: report, no host start") << QStringList{"console"} << NoUpdateLine << 0;
    QTest::newRow("window: host started") << QStringList{} << QByteArray() << 1;
}

void TestEndToEndHttp::noUpdate()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, line);
    QFETCH(int, hostStarts);

    Installation app;
    const FileSet installed = app.snapshot();
    const Release release({});
    QVERIFY(serve(app, release, QStringLiteral("1.0.0")));
    const ToolRun run = app.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), line);
    QCOMPARE(app.differencesFrom(installed), QStringList());
    // Nothing went wrong, and the log says nothing else (the window's report at its end is no download).
    QVERIFY2(!app.log().contains("] [error] "), app.log().constData());
    if (hostStarts)
        QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), hostStarts, 10000);
    else
        QCOMPARE(app.hostStarts(), 0);
}

void TestEndToEndHttp::wholeUpdate_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("console") << QStringList{"console"} << UpdateLine;
    QTest::newRow("window") << QStringList{} << QByteArray();
}

void TestEndToEndHttp::wholeUpdate()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, line);

    Installation app;
    const Release release(version2Changes());
    QVERIFY(serve(app, release, QStringLiteral("2.0.0")));
    const QByteArray serverVersionFile = readFile(webRoot->path() + QStringLiteral("/app/update.ini"));
    const QByteArray serverManifest = readFile(webRoot->path() + QStringLiteral("/app/2.0.0/md5.txt"));

    const ToolRun run = app.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), line);

    // The release is installed, the version file and manifest promoted, the work folders and fetched copies gone.
    FileSet expected = release.files();
    expected.insert(QStringLiteral("md5.txt"), serverManifest);
    expected.insert(QStringLiteral("update/update.ini"), serverVersionFile);
    QCOMPARE(app.differencesFrom(expected).join(", "), QString());
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestEndToEndHttp::failedReplaceRollsBack_data()
{
    QTest::addColumn<bool>("console");
    QTest::newRow("console: ends by itself") << true;
    QTest::newRow("window: waits for the user") << false;
}

void TestEndToEndHttp::failedReplaceRollsBack()
{
    QFETCH(bool, console);
    Installation app;
    // A folder stands where the release brings a file; it sorts after every other entry, so the
    // replacement has already put bin/ and readme.txt in place when it fails.
    QVERIFY(writeFile(app.file("zz.dat/keep.txt"), "keep"));
    const FileSet installed = app.snapshot();
    FileSet changes = version2Changes();
    changes.insert(QStringLiteral("readme.txt"), "readme 2.0.0");
    changes.insert(QStringLiteral("zz.dat"), "data 2.0.0");
    const Release release(changes);
    QVERIFY(serve(app, release, QStringLiteral("2.0.0")));

    QProcess process;
    setCommand(process, app.exe(), console ? QStringList{QStringLiteral("console")} : QStringList());
    process.start();
    QVERIFY(process.waitForStarted());
    if (console) {
        // Off screen no one can close the window that shows the outcome: the run ends once it is logged.
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), int(ExitNotApplied));
        QCOMPARE(lastJsonLine(process.readAllStandardOutput()), UpdateLine);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(app.log().contains(QStringLiteral("文件回退完成").toUtf8()), 20000);
        // The window stays open after a rollback: the process is still running.
        QCOMPARE(process.state(), QProcess::Running);
    }

    // Every installed file is back byte for byte, and the files and folders the release added are gone.
    QStringList differences = app.differencesFrom(installed);
    differences.removeAll(QStringLiteral("extra update/updateTmp.ini"));
    differences.removeAll(QStringLiteral("extra update/md5Tmp.txt"));
    QCOMPARE(differences, QStringList());
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));

    if (!console) {
        // Helper mode cannot start while this instance runs.
        const ToolRun helper = app.run({"updatehelper", "HelperSuccess"});
        QVERIFY(helper.finished);
        QCOMPARE(helper.exitCode, 1);
        QCOMPARE(process.state(), QProcess::Running);
        process.kill();
        process.waitForFinished();
    }
    QCOMPARE(app.hostStarts(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEndHttp)
#include "tst_endtoendhttp.moc"
