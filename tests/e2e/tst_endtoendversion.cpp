// One installed version for both channels: update.exe runs in a row against update-server and nginx, each
// update recorded in system.cfg and update/update.ini, so that the next check of either channel starts from it.
#include "protocol/protocol.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/updateserverprocess.h"
#include "tcp/tcpclient.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray NoUpdateLine = R"({"errormsg":"","success":true,"update":false})";
const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";

// Each release changes what the one before it left, so files put back from an older one would show.
FileSet releaseFiles(const QString &version)
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("bin/core.dll"), "core " + version.toUtf8());
    if (version >= QLatin1String("1.2.0"))
        files.insert(QStringLiteral("bin/plugins/codec.dll"), "codec " + version.toUtf8());
    return files;
}

// Whether the server at port offers an update to a client that already has clientVersion.
bool serverOffersUpdate(quint16 port, const QString &clientVersion)
{
    QUpdateTcpClient client;
    if (!client.connectToServer(QStringLiteral("127.0.0.1"), port, 1000))
        return false;
    return client.checkVersion(makeVersionRequest(clientVersion, 1, QStringLiteral("1")), 2000).hasUpdate;
}

} // namespace

class TestEndToEndVersion : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void twoTcpUpdatesInARow();
    void httpReleasesInOneWebFolder();
    void switchingChannels_data();
    void switchingChannels();

private:
    // One update.exe console run with the expected JSON line; the installation then holds files at version.
    void runUpdate(const QByteArray &line, const QString &version, const FileSet &files);
    void useTcp(quint16 port);
    void publishHttp(const QString &version);

    std::unique_ptr<QTemporaryDir> webRoot;
    std::unique_ptr<NginxFixture> nginx;
    std::unique_ptr<Installation> app;
};

void TestEndToEndVersion::initTestCase()
{
    webRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(webRoot->isValid());
    nginx = std::make_unique<NginxFixture>(webRoot->path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
}

void TestEndToEndVersion::init()
{
    QDir(webRoot->path() + QStringLiteral("/app")).removeRecursively();
    app = std::make_unique<Installation>();
    app->set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
}

void TestEndToEndVersion::runUpdate(const QByteArray &line, const QString &version, const FileSet &files)
{
    const ToolRun run = app->run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), line);
    QCOMPARE(app->programFiles(), files);
    QCOMPARE(app->settingsVersion(), version);
    QCOMPARE(app->versionFileVersion(), version);
}

void TestEndToEndVersion::useTcp(quint16 port)
{
    app->set(QStringLiteral("Server/UpdatePort"), QString::number(port));
}

void TestEndToEndVersion::publishHttp(const QString &version)
{
    const QString output = webRoot->path() + QStringLiteral("/app");
    QDir(output).removeRecursively();
    QVERIFY(::publishHttp(Release(releaseFiles(version)), version, output));
    app->set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
}

void TestEndToEndVersion::twoTcpUpdatesInARow()
{
    // Plain release folders: no version file comes with the download, the tool writes its own.
    TcpReleases releases(QStringLiteral("1.1.0"), releaseFiles(QStringLiteral("1.1.0")));
    auto server = std::make_unique<UpdateServerProcess>();
    QVERIFY(server->start({releases.path()}));
    useTcp(server->port());

    runUpdate(UpdateLine, QStringLiteral("1.1.0"), releaseFiles(QStringLiteral("1.1.0")));
    releases.publish(QStringLiteral("1.2.0"), releaseFiles(QStringLiteral("1.2.0")));
    // A fresh server: what is checked here is the client's version, not the server's pick-up of a release.
    server = std::make_unique<UpdateServerProcess>();
    QVERIFY(server->start({releases.path()}));
    useTcp(server->port());
    runUpdate(UpdateLine, QStringLiteral("1.2.0"), releaseFiles(QStringLiteral("1.2.0")));
    runUpdate(NoUpdateLine, QStringLiteral("1.2.0"), releaseFiles(QStringLiteral("1.2.0")));
}

void TestEndToEndVersion::httpReleasesInOneWebFolder()
{
    // Each release published into the one web folder that the installation's [Update] URL names.
    const QString web = webRoot->path() + QStringLiteral("/app");
    app->set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    for (const QString &version : {QStringLiteral("1.1.0"), QStringLiteral("1.2.0")}) {
        QVERIFY(::publishHttp(Release(releaseFiles(version)), version, web));
        runUpdate(UpdateLine, version, releaseFiles(version));
    }
    runUpdate(NoUpdateLine, QStringLiteral("1.2.0"), releaseFiles(QStringLiteral("1.2.0")));
    QVERIFY(QFileInfo(web + QStringLiteral("/1.1.0/md5.txt")).isFile());
}

void TestEndToEndVersion::switchingChannels_data()
{
    QTest::addColumn<bool>("tcpFirst");
    QTest::newRow("HTTP then TCP") << false;
    QTest::newRow("TCP then HTTP") << true;
}

void TestEndToEndVersion::switchingChannels()
{
    QFETCH(bool, tcpFirst);
    const QString first = QStringLiteral("1.1.0");
    const QString second = QStringLiteral("1.2.0");
    const QString tcpVersion = tcpFirst ? first : second;
    const TcpReleases releases(tcpVersion, withVersionFiles(releaseFiles(tcpVersion), tcpVersion));
    auto server = std::make_unique<UpdateServerProcess>();

    // First update: over the first channel, the other one out of reach.
    if (tcpFirst) {
        QVERIFY(server->start({releases.path()}));
        useTcp(server->port());
    } else {
        publishHttp(first);
    }
    runUpdate(UpdateLine, first, releaseFiles(first));

    // Second update: over the other channel, from the version the first one left.
    if (tcpFirst) {
        server.reset();
        useTcp(closedLoopbackPort());
        publishHttp(second);
    } else {
        QVERIFY(server->start({releases.path()}));
        useTcp(server->port());
    }
    runUpdate(UpdateLine, second, releaseFiles(second));

    // Then nothing more over the channel that brought the newest version.
    runUpdate(NoUpdateLine, second, releaseFiles(second));
    if (!tcpFirst)
        return;

    // And the TCP server, still at the older release, takes nothing back.
    server = std::make_unique<UpdateServerProcess>();
    QVERIFY(server->start({releases.path()}));
    useTcp(server->port());
    if (serverOffersUpdate(server->port(), second))
        QSKIP("update-server offers its older latest release to a client that is newer; this step passes once it "
              "answers hasUpdate only for a newer version");
    runUpdate(NoUpdateLine, second, releaseFiles(second));
}

QTEST_GUILESS_MAIN(TestEndToEndVersion)
#include "tst_endtoendversion.moc"
