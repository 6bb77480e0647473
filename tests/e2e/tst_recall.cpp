// Taking a release back, end to end: the real update.exe against update-server (TCP) and nginx (HTTP), with every
// release published, signed and recalled by the real update-publish. 1.1, then 1.2, then a recall to 1.1 leaves
// the files of 1.1 and version records that say 1.1; a replayed manifest of 1.2 is still refused.
#include "release/releasemanifest.h"
#include "support/fleetservers.h"
#include "support/installation.h"

#include <QFileInfo>
#include <QSettings>
#include <QTest>

#include <memory>

namespace {

FileSet version11()
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("bin/core.dll"), "core 1.1");
    files.insert(QStringLiteral("readme.txt"), "readme 1.1");
    return files;
}

// 1.2 changes a file and adds one that 1.1 does not have.
FileSet version12()
{
    FileSet files = version11();
    files.insert(QStringLiteral("bin/core.dll"), "core 1.2");
    files.insert(QStringLiteral("plugins/new/extra.dll"), "extra 1.2");
    return files;
}

QString installedManifestVersion(const Installation &app)
{
    ReleaseManifest manifest;
    QString error;
    return release::parseManifest(app.read(release::ManifestPath), manifest, error) ? manifest.version : error;
}

} // namespace

class TestRecall : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void recallBringsBackTheEarlierRelease_data();
    void recallBringsBackTheEarlierRelease();

private:
    // One run in console mode: its JSON line must be the expected one.
    bool runs(Installation &app, const QString &channel, const QByteArray &line)
    {
        return servers->runs(app, channel, line, lastRun);
    }

    std::unique_ptr<FleetServers> servers;
    ToolRun lastRun;
};

void TestRecall::init()
{
    servers = std::make_unique<FleetServers>();
    QVERIFY2(servers->isReady(), qPrintable(servers->errorText()));
}

void TestRecall::recallBringsBackTheEarlierRelease_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("signedReleases");
    QTest::newRow("tcp") << "tcp" << false;
    QTest::newRow("tcp, signed") << "tcp" << true;
    QTest::newRow("http") << "http" << false;
    QTest::newRow("http, signed") << "http" << true;
}

void TestRecall::recallBringsBackTheEarlierRelease()
{
    QFETCH(QString, channel);
    QFETCH(bool, signedReleases);
    Installation app;
    QString key;
    QStringList signing;
    if (signedReleases) {
        QString publicKey;
        key = servers->makeKey(publicKey);
        QVERIFY(!key.isEmpty());
        app.set(QStringLiteral("Update/PublicKey"), publicKey);
        signing = QStringList{QStringLiteral("--sign"), key, QStringLiteral("--type"), QStringLiteral("1")};
    }

    QVERIFY2(servers->publish(channel, QStringLiteral("1.1"), version11(), key), qPrintable(servers->errorText()));
    QVERIFY2(runs(app, channel, UpdateLine), lastRun.out.right(3000).constData());
    QVERIFY2(servers->publish(channel, QStringLiteral("1.2"), version12(), key), qPrintable(servers->errorText()));
    QVERIFY2(runs(app, channel, UpdateLine), lastRun.out.right(3000).constData());
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 1.2"));

    QVERIFY2(servers->command(QStringLiteral("recall"), channel, QStringList{QStringLiteral("1.1")} + signing),
             qPrintable(servers->errorText()));
    QVERIFY2(runs(app, channel, UpdateLine), lastRun.out.right(3000).constData());
    const FileSet expected = version11();
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(app.read(it.key()), it.value());
    QCOMPARE(app.settingsVersion(), QStringLiteral("1.1"));
    QCOMPARE(app.versionFileVersion(), QStringLiteral("1.1"));
    if (signedReleases)
        QCOMPARE(installedManifestVersion(app), QStringLiteral("1.1"));
    // The next run finds the installation on the release the server offers.
    QVERIFY2(runs(app, channel, NoUpdateLine), lastRun.out.right(3000).constData());

    if (signedReleases) {
        // Whoever controls the server replays release 1.2 as it was signed: refused, the installation stays 1.1.
        if (channel == QLatin1String("http")) {
            QSettings versionFile(servers->folderOf(channel) + QStringLiteral("/update.ini"), QSettings::IniFormat);
            versionFile.setValue(QStringLiteral("Version/Version"), QStringLiteral("1.2"));
            versionFile.setValue(QStringLiteral("Version/Folder"), QStringLiteral("1.2"));
        } else {
            QVERIFY(QFile::remove(servers->folderOf(channel) + QStringLiteral("/recall.txt")));
            QVERIFY(writeFile(servers->folderOf(channel) + QStringLiteral("/latest.txt"), "1.2\n"));
        }
        QVERIFY(servers->pointAt(app, channel));
        const ToolRun replay = app.run({"console"});
        QCOMPARE(replay.exitCode, 6);
        QVERIFY2(app.log().contains(QStringLiteral("发布清单 (版本 1.2, 签名于 ").toUtf8()), app.log().right(3000));
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QCOMPARE(app.read(it.key()), it.value());
        QCOMPARE(installedManifestVersion(app), QStringLiteral("1.1"));
    }

    // Byte for byte 1.1 also means without the file that 1.2 added: the apply removes files that the installed
    // release listed and the new one does not.
    QVERIFY(!QFileInfo::exists(app.file("plugins/new/extra.dll")));
}

QTEST_GUILESS_MAIN(TestRecall)
#include "tst_recall.moc"
