// The roll-out's choice of installations: how many of a simulated fleet a share reaches, that the same ones
// stay in as the share grows and at every round, that each release picks its own, and the texts it reads.
#include "release/installationidentity.h"
#include "release/rollout.h"

#include "support/testappfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <QSet>

namespace {

// A fleet of installations with identities as their first runs draw them (a fixed seed: the same fleet at every
// run of the test).
QVector<QByteArray> fleet(int size)
{
    QRandomGenerator generator(20270101);
    QVector<QByteArray> identities;
    for (int i = 0; i < size; ++i) {
        // Four words of 32 bits are 16 bytes. IdentitySize must not exceed that, or the copy below
        // would read past the array.
        quint32 words[4];
        generator.fillRange(words);
        identities.append(QByteArray(reinterpret_cast<const char *>(words), rollout::IdentitySize));
    }
    return identities;
}

// Returns positions in the fleet, not identities, so the choices for different shares and versions
// can be compared as sets.
QSet<int> insideShare(const QVector<QByteArray> &identities, const QString &version, int share)
{
    QSet<int> inside;
    for (int i = 0; i < identities.size(); ++i) {
        if (rollout::isInShare(identities.at(i), version, share))
            inside.insert(i);
    }
    return inside;
}

} // namespace

class TestRollout : public QObject
{
    Q_OBJECT

private slots:
    void shareReachesItsPartOfTheFleet_data();
    void shareReachesItsPartOfTheFleet();
    void growingShareKeepsTheFirstOnes();
    void eachReleasePicksItsOwnFirstShare();
    void installationWithoutIdentityWaitsForTheWhole();
    void rolloutLines_data();
    void rolloutLines();
    void identityIsMadeOnceAndKept();
    void damagedIdentityIsReplaced();
    void identityThatCannotBeStoredIsNone();
};

// The limits leave room for chance: of 1000 installations, 10 % should reach about 100, with a
// standard deviation between 9 and 10, and 50 to 150 are allowed. A share of 100 has no such room
// and must take in all 1000.
void TestRollout::shareReachesItsPartOfTheFleet_data()
{
    QTest::addColumn<int>("share");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");
    QTest::newRow("10 %") << 10 << 50 << 150;
    QTest::newRow("50 %") << 50 << 450 << 550;
    QTest::newRow("1 %") << 1 << 1 << 30;
    QTest::newRow("all") << 100 << 1000 << 1000;
}

void TestRollout::shareReachesItsPartOfTheFleet()
{
    QFETCH(int, share);
    QFETCH(int, least);
    QFETCH(int, most);
    const QVector<QByteArray> identities = fleet(1000);
    const QSet<int> first = insideShare(identities, QStringLiteral("1.3"), share);
    QVERIFY2(first.size() >= least && first.size() <= most, qPrintable(QString::number(first.size())));
    // A second round of checks asks the same installations again: the same ones are in.
    QCOMPARE(insideShare(identities, QStringLiteral("1.3"), share), first);
}

void TestRollout::growingShareKeepsTheFirstOnes()
{
    const QVector<QByteArray> identities = fleet(1000);
    const QSet<int> tenth = insideShare(identities, QStringLiteral("1.3"), 10);
    const QSet<int> half = insideShare(identities, QStringLiteral("1.3"), 50);
    // contains() with a set asks for a subset: an installation that is in at 10 % may not drop out
    // at 50 %. The size check then rules out a share that does not grow at all.
    QVERIFY(half.contains(tenth));
    QVERIFY(half.size() > tenth.size());
}

void TestRollout::eachReleasePicksItsOwnFirstShare()
{
    const QVector<QByteArray> identities = fleet(1000);
    // A copy is intersected below, because QSet::intersect() changes the set it is called on. With
    // about 100 installations in each tenth, chance gives an overlap near 10, while the limit is
    // near 50.
    const QSet<int> first = insideShare(identities, QStringLiteral("1.3"), 10);
    const QSet<int> next = insideShare(identities, QStringLiteral("1.4"), 10);
    // Independent choices of a tenth each share about a hundredth of the fleet, not the whole tenth.
    QVERIFY2(QSet<int>(first).intersect(next).size() < first.size() / 2,
             qPrintable(QString::number(QSet<int>(first).intersect(next).size())));
}

// An identity of the wrong length, here 8 bytes, counts as none. Without one an installation is
// still left out at 99 % and gets the release at 100.
void TestRollout::installationWithoutIdentityWaitsForTheWhole()
{
    QVERIFY(!rollout::isInShare(QByteArray(), QStringLiteral("1.3"), 99));
    QVERIFY(rollout::isInShare(QByteArray(), QStringLiteral("1.3"), 100));
    QVERIFY(!rollout::isInShare(QByteArray(8, 'x'), QStringLiteral("1.3"), 99));
}

// Where read is false, version and share are fillers and are not compared. A share of 100 is
// refused here, while 99 is read.
void TestRollout::rolloutLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("share");
    QTest::newRow("written") << rollout::rolloutLine({QStringLiteral("1.3"), 10}) << true << "1.3" << 10;
    QTest::newRow("with CR LF") << QByteArray("2.0.1 99\r\n") << true << "2.0.1" << 99;
    QTest::newRow("whole share") << QByteArray("1.3 100\n") << false << "" << 0;
    QTest::newRow("no share") << QByteArray("1.3\n") << false << "" << 0;
    QTest::newRow("fraction") << QByteArray("1.3 2.5\n") << false << "" << 0;
    QTest::newRow("negative") << QByteArray("1.3 -5\n") << false << "" << 0;
    QTest::newRow("folder name") << QByteArray("../x 10\n") << false << "" << 0;
    QTest::newRow("no version number") << QByteArray("beta 10\n") << false << "" << 0;
    QTest::newRow("empty") << QByteArray() << false << "" << 0;
}

void TestRollout::rolloutLines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, read);
    QFETCH(QString, version);
    QFETCH(int, share);
    rollout::StagedRelease staged;
    QCOMPARE(rollout::parseRolloutLine(line, staged), read);
    if (read) {
        QCOMPARE(staged.version, version);
        QCOMPARE(staged.share, share);
    }
}

void TestRollout::identityIsMadeOnceAndKept()
{
    QTemporaryDir app;
    const QString folder = app.path() + QLatin1Char('/');
    QVERIFY(rollout::storedIdentity(folder).isEmpty());
    const QByteArray made = rollout::installationIdentity(folder);
    QCOMPARE(made.size(), rollout::IdentitySize);
    // Stored as lower-case hex with a line feed, so the file has twice as many digits as the
    // identity has bytes.
    QCOMPARE(readFile(folder + rollout::IdentityFile), made.toHex() + '\n');
    // The second call has to return the stored identity: a fresh draw could move the installation
    // in or out of a share.
    QCOMPARE(rollout::installationIdentity(folder), made);
    QTemporaryDir other;
    QVERIFY(rollout::installationIdentity(other.path() + QLatin1Char('/')) != made);
}

// The text is neither hex nor of the right length. The new identity has to be stored as well as
// returned, or the next run would draw yet another.
void TestRollout::damagedIdentityIsReplaced()
{
    QTemporaryDir app;
    const QString folder = app.path() + QLatin1Char('/');
    QVERIFY(writeFile(folder + rollout::IdentityFile, "not hex at all, and too short\n"));
    const QByteArray made = rollout::installationIdentity(folder);
    QCOMPARE(made.size(), rollout::IdentitySize);
    QCOMPARE(rollout::storedIdentity(folder), made);
}

void TestRollout::identityThatCannotBeStoredIsNone()
{
    // A folder where the file belongs stops root as well.
    QTemporaryDir app;
    const QString folder = app.path() + QLatin1Char('/');
    QVERIFY(QDir().mkpath(folder + rollout::IdentityFile));
    // An identity that cannot be kept would differ at the next run, so none is returned. Such an
    // installation then waits for the whole share, as
    // installationWithoutIdentityWaitsForTheWhole() shows.
    QVERIFY(rollout::installationIdentity(folder).isEmpty());
    // The folder in the way is left alone rather than removed to make room.
    QVERIFY(QFileInfo(folder + rollout::IdentityFile).isDir());
}

QTEST_GUILESS_MAIN(TestRollout)
#include "tst_rollout.moc"
