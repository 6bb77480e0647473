// Staged roll-outs end to end: the real update.exe against update-server (TCP) and nginx (HTTP), releases staged,
// grown and recalled by the real update-publish. An installation inside the share gets the staged release, one
// outside it and one without an identity (as an older client) stay on the release before, round after round,
// until the roll-out ends; a recall stops a roll-out at once.
#include "release/installationidentity.h"
#include "support/fleetservers.h"
#include "support/installation.h"

#include <QDir>
#include <QTest>

#include <memory>

namespace {

constexpr int Share = 10;

FileSet version(const QByteArray &number)
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("bin/core.dll"), "core " + number);
    return files;
}

} // namespace

class TestStagedRollout : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void stagedReleaseReachesItsShareOnly_data();
    void stagedReleaseReachesItsShareOnly();
    void recallStopsARollout_data();
    void recallStopsARollout();

private:
    // Publishes 1.1 to all and brings the installations to it, as signed releases when the row wants them.
    void startOn11(const QString &channel, bool signedReleases, const QList<Installation *> &apps);
    // One run in console mode; true when its JSON line is the expected one and the installation then holds core.
    bool runs(Installation &app, const QString &channel, const QByteArray &line, const QByteArray &core)
    {
        return servers->runs(app, channel, line, lastRun) && app.read("bin/core.dll") == core &&
               app.settingsVersion() == QString::fromLatin1(core.mid(5));
    }

    std::unique_ptr<FleetServers> servers;
    QString key;
    QStringList signing;
    ToolRun lastRun;
};

void TestStagedRollout::init()
{
    servers = std::make_unique<FleetServers>();
    QVERIFY2(servers->isReady(), qPrintable(servers->errorText()));
}

void TestStagedRollout::startOn11(const QString &channel, bool signedReleases, const QList<Installation *> &apps)
{
    key.clear();
    signing.clear();
    QString publicKey;
    if (signedReleases) {
        key = servers->makeKey(publicKey);
        QVERIFY(!key.isEmpty());
        signing = QStringList{QStringLiteral("--sign"), key, QStringLiteral("--type"), QStringLiteral("1")};
    }
    QVERIFY2(servers->publish(channel, QStringLiteral("1.1"), version("1.1"), key), qPrintable(servers->errorText()));
    for (Installation *app : apps) {
        if (signedReleases)
            app->set(QStringLiteral("Update/PublicKey"), publicKey);
        QVERIFY2(runs(*app, channel, UpdateLine, "core 1.1"), lastRun.out.right(3000).constData());
    }
}

void TestStagedRollout::stagedReleaseReachesItsShareOnly_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("signedReleases");
    QTest::newRow("tcp") << "tcp" << false;
    QTest::newRow("http, signed") << "http" << true;
}

void TestStagedRollout::stagedReleaseReachesItsShareOnly()
{
    QFETCH(QString, channel);
    QFETCH(bool, signedReleases);
    Installation inside;
    Installation outside;
    Installation withoutIdentity;
    QVERIFY(giveIdentity(inside, QStringLiteral("1.2"), Share, true));
    QVERIFY(giveIdentity(outside, QStringLiteral("1.2"), Share, false));
    // A folder where the identity belongs: the run goes on without one, as an older client does.
    QVERIFY(QDir().mkpath(withoutIdentity.file(rollout::IdentityFile)));
    startOn11(channel, signedReleases, {&inside, &outside, &withoutIdentity});
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(servers->publish(channel, QStringLiteral("1.2"), version("1.2"), key, Share),
             qPrintable(servers->errorText()));
    for (int round = 1; round <= 2; ++round) {
        QVERIFY2(runs(inside, channel, round == 1 ? UpdateLine : NoUpdateLine, "core 1.2"),
                 lastRun.out.right(3000).constData());
        QVERIFY2(runs(outside, channel, NoUpdateLine, "core 1.1"), lastRun.out.right(3000).constData());
        QVERIFY2(runs(withoutIdentity, channel, NoUpdateLine, "core 1.1"), lastRun.out.right(3000).constData());
    }

    QVERIFY2(servers->command(QStringLiteral("rollout"), channel, {QStringLiteral("1.2"), "--share", "100"}),
             qPrintable(servers->errorText()));
    QVERIFY2(runs(outside, channel, UpdateLine, "core 1.2"), lastRun.out.right(3000).constData());
    QVERIFY2(runs(withoutIdentity, channel, UpdateLine, "core 1.2"), lastRun.out.right(3000).constData());
    QVERIFY2(runs(inside, channel, NoUpdateLine, "core 1.2"), lastRun.out.right(3000).constData());
}

void TestStagedRollout::recallStopsARollout_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("signedReleases");
    QTest::newRow("tcp, signed") << "tcp" << true;
    QTest::newRow("http") << "http" << false;
}

void TestStagedRollout::recallStopsARollout()
{
    QFETCH(QString, channel);
    QFETCH(bool, signedReleases);
    Installation inside;
    Installation outside;
    QVERIFY(giveIdentity(inside, QStringLiteral("1.2"), Share, true));
    QVERIFY(giveIdentity(outside, QStringLiteral("1.2"), Share, false));
    startOn11(channel, signedReleases, {&inside, &outside});
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(servers->publish(channel, QStringLiteral("1.2"), version("1.2"), key, Share),
             qPrintable(servers->errorText()));
    QVERIFY2(runs(inside, channel, UpdateLine, "core 1.2"), lastRun.out.right(3000).constData());

    QVERIFY2(servers->command(QStringLiteral("recall"), channel, QStringList{QStringLiteral("1.1")} + signing),
             qPrintable(servers->errorText()));
    QVERIFY2(runs(inside, channel, UpdateLine, "core 1.1"), lastRun.out.right(3000).constData());
    QVERIFY2(runs(outside, channel, NoUpdateLine, "core 1.1"), lastRun.out.right(3000).constData());
    // The roll-out is over: the installation that had the staged release stays on the recalled-to one.
    QVERIFY2(runs(inside, channel, NoUpdateLine, "core 1.1"), lastRun.out.right(3000).constData());
}

QTEST_GUILESS_MAIN(TestStagedRollout)
#include "tst_stagedrollout.moc"
