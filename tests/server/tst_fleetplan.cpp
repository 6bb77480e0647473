// The server under the publisher's plan for a project type, from a real release folder: a recalled release goes to
// every installation on another version, a staged one to the installations inside its share (by the identity in
// their requests, files too), older clients without an identity stay on the latest; a change of the plan is seen.
#include "release/rollout.h"
#include "server/fleetplan.h"
#include "server/releasecatalogue.h"
#include "server/requestanswer.h"

#include "support/testappfolder.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The same number names the folder under the root and goes into the header of the requests; the
// two must agree for the server to find the release.
constexpr int Type = 2;

// The identity has to be set before the request is serialized, since the packet holds the
// serialized bytes. An empty identity stands for an older client that sends none.
QByteArray versionCheck(const QString &version, const QByteArray &identity)
{
    VersionRequest request = makeVersionRequest(version, Type, QStringLiteral("1"));
    setInstallationIdentity(request, identity);
    return makePacket(CmdVersionCheck, serializeVersionRequest(request), Type);
}

// The version reply's update flag and version, from a whole answer stream.
QString replyOf(const QByteArray &stream)
{
    // The stream must hold at least a whole header. The payload is cut to the length in that
    // header, so anything after the first packet is left out.
    const PacketHeader header = readPacketHeader(stream.constData());
    const VersionInfo info = parseVersionReply(stream.mid(PacketHeaderSize, static_cast<int>(header.length)));
    return (info.hasUpdate ? QStringLiteral("update ") : QStringLiteral("none ")) + info.version;
}

// An identity whose bucket for the version lies inside (or outside) the share.
QByteArray identityFor(const QString &version, int share, bool inside)
{
    // Fixed seeds make the identities the same in each run, and the two sides draw from different
    // sequences. The loop ends only when a draw fits, so the share must leave room on the side
    // asked for; with 10 percent about one draw in ten is inside.
    QRandomGenerator generator(inside ? 7 : 8);
    for (;;) {
        quint32 words[4];
        generator.fillRange(words);
        // Four words of four bytes give 16 bytes to copy from, so IdentitySize must not go beyond
        // that. The array makes its own copy and outlives words.
        const QByteArray identity(reinterpret_cast<const char *>(words), rollout::IdentitySize);
        if (rollout::isInShare(identity, version, share) == inside)
            return identity;
    }
}

} // namespace

// init() gives each test, and each row of a table, a new release folder without a plan. A test
// then writes the plan file, loads the catalogue and asks it through answerAll. The order matters:
// a catalogue shows the folder as it was when loaded, so a plan written later is not in its
// answers.
class TestFleetPlan : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void offers_data();
    void offers();
    void serverOffersTheStagedReleaseToItsShareOfAFleet();
    void stagedFilesGoToTheShareOnly();
    void recallGetsTheFilesThatDifferFromANewerVersion();
    void changeOfThePlanIsSeen();
    void brokenRolloutFileRefusesTheType_data();
    void brokenRolloutFileRefusesTheType();

private:
    // Hands back the problems, which the tests check, and drops the notes.
    std::shared_ptr<ReleaseCatalogue> load(QStringList &problems) const;
    QString root() const { return folder->path() + QLatin1Char('/'); }
    // The path is relative to the folder of the type, so a plan file lands beside latest.txt and
    // the version folders.
    bool write(const QString &relative, const QByteArray &content) const
    {
        return writeFile(root() + QString::number(Type) + QLatin1Char('/') + relative, content);
    }

    // Held by pointer so that init() can replace it: the assignment destroys the old
    // QTemporaryDir, which removes its files from the disk.
    std::unique_ptr<QTemporaryDir> folder;
};

void TestFleetPlan::init()
{
    folder = std::make_unique<QTemporaryDir>();
    // main.exe differs from version to version while same.dll does not, so a reply that lists
    // differences must leave same.dll out.
    for (const char *version : {"1.1", "1.2", "1.3"}) {
        QVERIFY(write(QString::fromLatin1(version) + QStringLiteral("/main.exe"), QByteArray("main ") + version));
        QVERIFY(write(QString::fromLatin1(version) + QStringLiteral("/same.dll"), "same"));
    }
    // The latest release is 1.2 although a folder 1.3 exists. So 1.3 can reach a client only
    // through a roll-out, and a client on 1.3 is ahead of the latest.
    QVERIFY(write(QStringLiteral("latest.txt"), "1.2\n"));
}

std::shared_ptr<ReleaseCatalogue> TestFleetPlan::load(QStringList &problems) const
{
    QStringList notes;
    return loadCatalogue(root(), problems, notes);
}

void TestFleetPlan::offers_data()
{
    QTest::addColumn<QString>("plan"); // "recall", "rollout" or "" for none
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("identity"); // "in", "out" or "" for none
    QTest::addColumn<QString>("reply");

    QTest::newRow("no plan: older client") << ""
                                           << "1.1"
                                           << ""
                                           << "update 1.2";
    // Without a plan a newer client is left alone. The reply still names 1.2, so the flag and not
    // the version tells the client whether to update.
    QTest::newRow("no plan: newer client stays") << ""
                                                 << "1.3"
                                                 << "in"
                                                 << "none 1.2";
    // Under a recall any version other than 1.2 gets the update, so the usual question whether the
    // release is newer must not decide here.
    QTest::newRow("recall: newer client goes back") << "recall"
                                                    << "1.3"
                                                    << ""
                                                    << "update 1.2";
    QTest::newRow("recall: older client comes forward") << "recall"
                                                        << "1.1"
                                                        << "in"
                                                        << "update 1.2";
    QTest::newRow("recall: on the recalled-to version") << "recall"
                                                        << "1.2"
                                                        << ""
                                                        << "none 1.2";
    QTest::newRow("rollout: inside the share") << "rollout"
                                               << "1.2"
                                               << "in"
                                               << "update 1.3";
    QTest::newRow("rollout: older client inside the share") << "rollout"
                                                            << "1.1"
                                                            << "in"
                                                            << "update 1.3";
    // An installation that already has the staged release must be told 1.3. A reply of 1.2 would
    // mean the server no longer counts it as part of the share.
    QTest::newRow("rollout: inside, on the staged version") << "rollout"
                                                            << "1.3"
                                                            << "in"
                                                            << "none 1.3";
    QTest::newRow("rollout: outside the share") << "rollout"
                                                << "1.2"
                                                << "out"
                                                << "none 1.2";
    // Being outside the share does not hold back the ordinary update: 1.1 still moves to the
    // latest 1.2.
    QTest::newRow("rollout: older client outside the share") << "rollout"
                                                             << "1.1"
                                                             << "out"
                                                             << "update 1.2";
    // Without an identity the client cannot be placed in a share, so it is treated like one
    // outside.
    QTest::newRow("rollout: old client without identity") << "rollout"
                                                          << "1.2"
                                                          << ""
                                                          << "none 1.2";
}

void TestFleetPlan::offers()
{
    QFETCH(QString, plan);
    QFETCH(QString, client);
    QFETCH(QString, identity);
    QFETCH(QString, reply);
    // The plan has to be on disk before load() below. With an empty plan neither file is written
    // and the plain rules apply.
    if (plan == QLatin1String("recall"))
        QVERIFY(write(rollout::RecallFile, "1.2\n"));
    if (plan == QLatin1String("rollout"))
        QVERIFY(write(rollout::RolloutFile, "1.3 10\n"));
    QStringList problems;
    const auto catalogue = load(problems);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    // Version and share must be those of the roll-out line above, "1.3 10"; otherwise "in" and
    // "out" would be worked out for another share than the server uses. Rows without a roll-out
    // may carry an identity too, which then must not matter.
    const QByteArray id = identity.isEmpty() ? QByteArray() : identityFor("1.3", 10, identity == QLatin1String("in"));
    QCOMPARE(replyOf(answerAll(*catalogue, versionCheck(client, id), 4096)), reply);
}

void TestFleetPlan::serverOffersTheStagedReleaseToItsShareOfAFleet()
{
    QVERIFY(write(rollout::RolloutFile, "1.3 10\n"));
    QStringList problems;
    const auto catalogue = load(problems);
    QVERIFY(problems.isEmpty());
    // A thousand installations on 1.2 ask, twice: about a tenth is offered 1.3, the same ones at both rounds.
    QRandomGenerator generator(42);
    // The generator has a fixed seed, so the fleet and the number of updates are the same in each
    // run.
    QVector<QByteArray> fleet;
    for (int i = 0; i < 1000; ++i) {
        quint32 words[4];
        generator.fillRange(words);
        fleet.append(QByteArray(reinterpret_cast<const char *>(words), rollout::IdentitySize));
    }
    // Collects the positions in the fleet, not just their number, so that comparing two rounds
    // shows whether the same installations were chosen.
    const auto offered = [&] {
        QVector<int> updated;
        for (int i = 0; i < fleet.size(); ++i) {
            if (replyOf(answerAll(*catalogue, versionCheck(QStringLiteral("1.2"), fleet.at(i)), 4096)) ==
                QLatin1String("update 1.3"))
                updated.append(i);
        }
        return updated;
    };
    const QVector<int> first = offered();
    // Ten percent of 1000 is 100, with a standard deviation of about 9.5. The limits 50 and 150
    // are thus more than five deviations away, wide enough for another seed but not for a share
    // that is ignored or applied to everyone.
    QVERIFY2(first.size() >= 50 && first.size() <= 150, qPrintable(QString::number(first.size())));
    QCOMPARE(offered(), first);
}

void TestFleetPlan::stagedFilesGoToTheShareOnly()
{
    QVERIFY(write(rollout::RolloutFile, "1.3 10\n"));
    QStringList problems;
    const auto catalogue = load(problems);
    QVERIFY(problems.isEmpty());
    // Asks for the same path and name each time, without a version, so the identity alone decides
    // from which release folder the file comes.
    const auto fileOf = [&](const QByteArray &identity) {
        const QByteArray request =
            makePacket(CmdFileDownload, makeFileRequest({QString(), QStringLiteral("main.exe")}, identity), Type);
        // The files have 8 bytes and fit in one block of 4096, so the answer is a single packet
        // and cutting off one header leaves its whole payload.
        return parseFileData(answerAll(*catalogue, request, 4096).mid(PacketHeaderSize)).data;
    };
    QCOMPARE(fileOf(identityFor("1.3", 10, true)), QByteArray("main 1.3"));
    QCOMPARE(fileOf(identityFor("1.3", 10, false)), QByteArray("main 1.2"));
    QCOMPARE(fileOf(QByteArray()), QByteArray("main 1.2"));
}

void TestFleetPlan::recallGetsTheFilesThatDifferFromANewerVersion()
{
    QVERIFY(write(rollout::RecallFile, "1.2\n"));
    QStringList problems;
    const auto catalogue = load(problems);
    // The client is on 1.3 and goes back to 1.2. The files are compared with the newer version it
    // has, so main.exe is listed and the identical same.dll is not.
    const QByteArray stream = answerAll(*catalogue, versionCheck(QStringLiteral("1.3"), QByteArray()), 4096);
    const VersionInfo info = parseVersionReply(stream.mid(PacketHeaderSize));
    QCOMPARE(info.files.size(), 1);
    QCOMPARE(info.files.at(0).fileName(), QStringLiteral("main.exe"));
}

void TestFleetPlan::changeOfThePlanIsSeen()
{
    QStringList problems;
    const auto catalogue = load(problems);
    // Nothing was written since the load, so no type may be reported; otherwise the later
    // comparisons would prove nothing.
    QVERIFY(changedTypes(*catalogue).isEmpty());
    QVERIFY(write(rollout::RolloutFile, "1.3 10\n"));
    QCOMPARE(changedTypes(*catalogue), QVector<int>{Type});
    // Loaded again so that the next change is measured against the plan with 10 percent. Against
    // the first catalogue, which had no plan, the check would pass even if a changed share went
    // unnoticed.
    const auto staged = load(problems);
    QVERIFY(write(rollout::RolloutFile, "1.3 50\n"));
    QCOMPARE(changedTypes(*staged), QVector<int>{Type});
    const auto grown = load(problems);
    QCOMPARE(grown->release(Type)->stagedShare, 50);
    // Taking the plan away counts as a change as well, or the server would go on offering the
    // staged release.
    QVERIFY(QFile::remove(root() + QStringLiteral("2/") + rollout::RolloutFile));
    QCOMPARE(changedTypes(*grown), QVector<int>{Type});
}

void TestFleetPlan::brokenRolloutFileRefusesTheType_data()
{
    // The problem column holds a piece of the expected message, not the whole of it.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("problem");
    QTest::newRow("no share") << QByteArray("1.3\n") << "is not \"<version> <share 1 to 99>\"";
    // 1.1 has a folder, so it is refused for its order alone: a roll-out must be newer than the
    // latest release 1.2.
    QTest::newRow("not newer") << QByteArray("1.1 10\n") << "which is not newer than the latest release 1.2";
    // 1.4 passes the order check but has no folder with files to offer.
    QTest::newRow("no such folder") << QByteArray("1.4 10\n") << "the roll-out of";
}

void TestFleetPlan::brokenRolloutFileRefusesTheType()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, problem);
    QVERIFY(write(rollout::RolloutFile, line));
    QStringList problems;
    const auto catalogue = load(problems);
    // A broken plan takes the whole type out of service, although latest.txt and the folder 1.2
    // are sound: the server does not fall back to the latest as if there were no plan. The one
    // cause must give exactly one message.
    QVERIFY(!catalogue->release(Type));
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.at(0).contains(problem), qPrintable(problems.at(0)));
}

QTEST_GUILESS_MAIN(TestFleetPlan)
#include "tst_fleetplan.moc"
