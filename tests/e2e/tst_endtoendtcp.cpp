// update.exe over the TCP channel against update-server: reports, a whole update, TCP preferred over a
// working HTTP server, and a reply that announces an update without listing any file.
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/updateserverprocess.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray NoUpdateLine = R"({"errormsg":"","success":true,"update":false})";
const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";

FileSet version2Files()
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
    files.insert(QStringLiteral("plugins/new/extra.dll"), "extra 2.0.0");
    return files;
}

// Runs update.exe in app against update-server serving releases; a server that does not start leaves the run
// unfinished.
ToolRun runAgainst(Installation &app, const TcpReleases &releases, const QStringList &arguments)
{
    UpdateServerProcess server;
    if (!server.start({releases.path()}))
        return ToolRun();
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server.port()));
    return app.run(arguments);
}

} // namespace

class TestEndToEndTcp : public QObject
{
    Q_OBJECT

private slots:
    void noUpdate_data();
    void noUpdate();
    void wholeUpdate_data();
    void wholeUpdate();
    void preferredOverHttp();
};

void TestEndToEndTcp::noUpdate_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("console");
    QTest::addColumn<QString>("latest");
    // The latest version is the installed one; or it differs but holds the same files, so the
    // server announces an update and lists nothing.
    QTest::newRow("same version, console") << QStringList{"console"} << true << "1.0.0";
    QTest::newRow("same version, window") << QStringList{} << false << "1.0.0";
    QTest::newRow("update without files, console") << QStringList{"console"} << true << "1.0.1";
    QTest::newRow("update without files, window") << QStringList{} << false << "1.0.1";
}

void TestEndToEndTcp::noUpdate()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, console);
    QFETCH(QString, latest);

    Installation app;
    const FileSet installed = app.snapshot();
    const TcpReleases releases(latest, installedFiles());
    const ToolRun run = runAgainst(app, releases, arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), console ? NoUpdateLine : QByteArray());
    QCOMPARE(app.differencesFrom(installed).join(QStringLiteral(", ")), QString());
    if (console)
        QCOMPARE(app.hostStarts(), 0);
    else
        QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestEndToEndTcp::wholeUpdate_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("console");
    QTest::newRow("console") << QStringList{"console"} << true;
    QTest::newRow("window") << QStringList{} << false;
}

void TestEndToEndTcp::wholeUpdate()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, console);

    Installation app;
    const FileSet release = withVersionFiles(version2Files(), QStringLiteral("2.0.0"));
    const TcpReleases releases(QStringLiteral("2.0.0"), release);
    const ToolRun run = runAgainst(app, releases, arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), console ? UpdateLine : QByteArray());

    // The release's version file lands in update/, its manifest beside the program.
    FileSet expected = release;
    expected.remove(QStringLiteral("update.ini"));
    expected.insert(QStringLiteral("update/update.ini"), release.value(QStringLiteral("update.ini")));
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestEndToEndTcp::preferredOverHttp()
{
    Installation app;
    const TcpReleases releases(QStringLiteral("2.0.0"), version2Files());
    UpdateServerProcess server;
    QVERIFY(server.start({releases.path()}));
    // A working HTTP server offers another release; TCP answers, so HTTP is not asked.
    QTemporaryDir webRoot;
    const Release httpRelease({{QStringLiteral("bin/core.dll"), "core 3.0.0"}});
    QVERIFY(publishHttp(httpRelease, QStringLiteral("3.0.0"), webRoot.path() + QStringLiteral("/app")));
    NginxFixture nginx(webRoot.path());
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorText()));
    app.set(QStringLiteral("Update/URL"), nginx.baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server.port()));

    const ToolRun run = app.run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    QVERIFY(!QFileInfo::exists(app.file("update/updateTmp.ini")));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

QTEST_GUILESS_MAIN(TestEndToEndTcp)
#include "tst_endtoendtcp.moc"
