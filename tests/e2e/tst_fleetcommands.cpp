// update-publish's fleet commands, the real binary, on both layouts: every publication is signed later than all
// before it (the publication counter), even several in one second or with a manifest signed ahead of the clock;
// what recall and rollout write; and what they refuse, leaving the folder as it was.
#include "release/releasemanifest.h"
#include "support/filetree.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Waits for the real update-publish to end and hands back its exit code and error text, so the
// tests judge the tool only by those and by what it leaves on disk.
ToolRun publish(const QStringList &arguments)
{
    return runTool(binDir() + QStringLiteral("/update-publish"), arguments);
}

// Reads the time back from the manifest on disk rather than from the tool's output. The parse
// result is not looked at here, so callers compare the time with an exact expected value.
QDateTime signedTimeOf(const QString &versionFolder)
{
    ReleaseManifest manifest;
    QString error;
    release::parseManifest(readFile(versionFolder + QStringLiteral("/update/release.txt")), manifest, error);
    return manifest.signedAt;
}

} // namespace

// Each test builds its own published folders in a fresh work folder through publishWeb and
// publishTcp, then runs a fleet command on them and reads the result from the files. The helpers
// depend on init() having set the work folder and the key.
class TestFleetCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void everyPublicationIsSignedLater_data();
    void everyPublicationIsSignedLater();
    void signedRecallRefusesChangedFiles();
    void stagedWebPublicationKeepsTheReleaseBefore();
    void refusals_data();
    void refusals();

private:
    // Dereferences the work folder, so it may be called only once init() has created it.
    QString path(const QString &relative) const { return work->path() + QLatin1Char('/') + relative; }
    // A release folder with one file of the given content.
    QString release(const QByteArray &content)
    {
        // The content's hex form names the folder: "1.1" gives release-312e31. Different contents
        // therefore never share a folder, and the same content reuses its own.
        const QString folder = path(QStringLiteral("release-") + QString::fromLatin1(content.toHex()));
        writeFile(folder + QStringLiteral("/app.exe"), content);
        return folder;
    }
    // Publishes version into the web folder "web".
    bool publishWeb(const QString &version, const QStringList &options = {})
    {
        // The options go after the three positional arguments. With none given, the publication is
        // unsigned and offered to everyone at once.
        return publish(QStringList{release(version.toUtf8()), version, path(QStringLiteral("web"))} + options)
                   .exitCode == 0;
    }
    // Puts version into the TCP folder "tcp/1", signed, and names it in latest.txt.
    bool publishTcp(const QString &version)
    {
        // Here the files are put straight into the version folder and signed in place. The &&
        // chain names the version in latest.txt only after signing succeeded, so a failed signing
        // is never announced.
        const QString folder = path(QStringLiteral("tcp/1/")) + version;
        writeFile(folder + QStringLiteral("/app.exe"), version.toUtf8());
        return publish(
                   {QStringLiteral("sign"), folder, version, keyFile, QStringLiteral("--type"), QStringLiteral("1")})
                       .exitCode == 0 &&
               writeFile(path(QStringLiteral("tcp/1/latest.txt")), version.toUtf8() + '\n');
    }
    // Uses the same type as publishTcp, so one expectation about signed times fits both channels.
    QStringList signing() const { return {QStringLiteral("--sign"), keyFile, QStringLiteral("--type"), "1"}; }

    std::unique_ptr<QTemporaryDir> work;
    QString keyFile;
};

// Qt Test runs this before every test function and every data row, so no row sees another's
// releases, key or signed times. If the key cannot be made, the row's test body does not run.
void TestFleetCommands::init()
{
    // Must come before path() is used. Replacing the pointer also deletes the previous row's
    // folder.
    work = std::make_unique<QTemporaryDir>();
    keyFile = path(QStringLiteral("release.key"));
    QCOMPARE(runTool(binDir() + QStringLiteral("/update-keygen"), {keyFile}).exitCode, 0);
}

void TestFleetCommands::everyPublicationIsSignedLater_data()
{
    QTest::addColumn<QString>("channel");
    QTest::newRow("http") << "http";
    QTest::newRow("tcp") << "tcp";
}

void TestFleetCommands::everyPublicationIsSignedLater()
{
    QFETCH(QString, channel);
    const bool http = channel == QLatin1String("http");
    // Both layouts keep the version folders directly below this parent, so the checks further down
    // can share their paths.
    const QString parent = http ? path(QStringLiteral("web")) : path(QStringLiteral("tcp/1"));
    QVERIFY(http ? publishWeb(QStringLiteral("1.1"), signing()) : publishTcp(QStringLiteral("1.1")));
    // A manifest signed an hour ahead of this machine's clock (another publisher's machine, say).
    const QString ahead = parent + QStringLiteral("/1.1");
    ReleaseManifest manifest;
    QString error;
    // Only the manifest text is rewritten, without signing 1.1 again. The recall below goes to
    // 1.2, so it does not rest on this altered manifest.
    QVERIFY(release::parseManifest(readFile(ahead + QStringLiteral("/update/release.txt")), manifest, error));
    manifest.signedAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    // Drops seconds and milliseconds so that the exact comparisons below hold. At 10:20:45.678 the
    // time becomes 11:20:00, still more than 59 minutes ahead of the clock.
    manifest.signedAt.setTime(QTime(manifest.signedAt.time().hour(), manifest.signedAt.time().minute(), 0));
    QVERIFY(writeFile(ahead + QStringLiteral("/update/release.txt"), release::writeManifest(manifest)));

    // Publications within the same second, and behind the manifest signed ahead: each later than all before it.
    const QDateTime first = manifest.signedAt;
    QVERIFY(http ? publishWeb(QStringLiteral("1.2"), signing()) : publishTcp(QStringLiteral("1.2")));
    // The clock is behind, so the new time has to come from the newest manifest plus one second:
    // after 11:20:00, version 1.2 gets 11:20:01 and 1.3 gets 11:20:02. Taking the clock's time
    // would put 1.2 about an hour too early.
    QCOMPARE(signedTimeOf(parent + QStringLiteral("/1.2")), first.addSecs(1));
    QVERIFY(http ? publishWeb(QStringLiteral("1.3"), signing()) : publishTcp(QStringLiteral("1.3")));
    QCOMPARE(signedTimeOf(parent + QStringLiteral("/1.3")), first.addSecs(2));
    // A recall counts as a publication too and gets the next second, 11:20:03. It goes to 1.2
    // because 1.3 is the release on offer by then.
    QCOMPARE(publish(QStringList{QStringLiteral("recall"), parent, QStringLiteral("1.2")} + signing()).exitCode, 0);
    // The web folder signs a copy; the TCP folder signs the version's folder again.
    QCOMPARE(signedTimeOf(parent + (http ? QStringLiteral("/1.2-recall1") : QStringLiteral("/1.2"))), first.addSecs(3));
}

void TestFleetCommands::signedRecallRefusesChangedFiles()
{
    QVERIFY(publishWeb(QStringLiteral("1.1"), signing()));
    QVERIFY(publishWeb(QStringLiteral("1.2"), signing()));
    // Version 1.1 is a valid recall target until this write, so the changed content alone has to
    // cause the refusal.
    QVERIFY(writeFile(path(QStringLiteral("web/1.1/app.exe")), "changed on the server"));
    const ToolRun run = publish(QStringList{QStringLiteral("recall"), path(QStringLiteral("web")), "1.1"} + signing());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("are no longer those signed for version 1.1"), run.err.constData());
    // The refusal must come before anything is written: the web folder still offers 1.2, and no
    // recall copy of 1.1 is left behind.
    QCOMPARE(QSettings(path(QStringLiteral("web/update.ini")), QSettings::IniFormat)
                 .value(QStringLiteral("Version/Folder"))
                 .toString(),
             QStringLiteral("1.2"));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("web/1.1-recall1"))));
}

void TestFleetCommands::stagedWebPublicationKeepsTheReleaseBefore()
{
    // A full release has to come first, since a staged publication into an empty web folder is
    // refused, as the last row of refusals_data() shows.
    QVERIFY(publishWeb(QStringLiteral("1.1")));
    QVERIFY(publishWeb(QStringLiteral("1.2"), {QStringLiteral("--share"), QStringLiteral("10")}));
    {
        // The block closes this reader before the next command rewrites update.ini, and later
        // checks open the file anew.
        const QSettings versionFile(path(QStringLiteral("web/update.ini")), QSettings::IniFormat);
        // While the share is below 100, the Version section keeps naming 1.1 and 1.2 appears only
        // under Rollout.
        QCOMPARE(versionFile.value(QStringLiteral("Version/Version")).toString(), QStringLiteral("1.1"));
        QCOMPARE(versionFile.value(QStringLiteral("Version/Folder")).toString(), QStringLiteral("1.1"));
        QCOMPARE(versionFile.value(QStringLiteral("Rollout/Version")).toString(), QStringLiteral("1.2"));
        QCOMPARE(versionFile.value(QStringLiteral("Rollout/Share")).toString(), QStringLiteral("10"));
    }
    QCOMPARE(publish({QStringLiteral("rollout"), path(QStringLiteral("web")), QStringLiteral("1.2"),
                      QStringLiteral("--share"), QStringLiteral("50")})
                 .exitCode,
             0);
    QCOMPARE(QSettings(path(QStringLiteral("web/update.ini")), QSettings::IniFormat)
                 .value(QStringLiteral("Rollout/Share"))
                 .toString(),
             QStringLiteral("50"));
    // A share of 100 ends the roll-out: 1.2 moves into the Version section and the Rollout entry
    // goes away.
    QCOMPARE(publish({QStringLiteral("rollout"), path(QStringLiteral("web")), QStringLiteral("1.2"),
                      QStringLiteral("--share"), QStringLiteral("100")})
                 .exitCode,
             0);
    const QSettings whole(path(QStringLiteral("web/update.ini")), QSettings::IniFormat);
    QCOMPARE(whole.value(QStringLiteral("Version/Version")).toString(), QStringLiteral("1.2"));
    QVERIFY(!whole.contains(QStringLiteral("Rollout/Version")));
}

void TestFleetCommands::refusals_data()
{
    QTest::addColumn<QString>("setUp"); // "web": 1.1 and 1.2 published; "staged": 1.2 staged at 50; "tcp": 1.1, 1.2
    QTest::addColumn<QStringList>("arguments"); // {} is replaced by the folder of the set-up
    // Text that must occur in the tool's error output, so a case cannot pass by being refused for
    // another reason.
    QTest::addColumn<QString>("message");
    const QString web = QStringLiteral("web");
    const QString tcp = QStringLiteral("tcp");
    const QString staged = QStringLiteral("staged");
    QTest::newRow("recall to a version not published")
        << web << QStringList{"recall", "{}", "0.9"} << "holds no published release";
    QTest::newRow("recall to the release offered")
        << web << QStringList{"recall", "{}", "1.2"} << "nothing to take back";
    QTest::newRow("tcp: recall to a version not there")
        << tcp << QStringList{"recall", "{}", "0.9"} << "is no version folder";
    // The test turns "elsewhere" into a path in the work folder that no set-up creates.
    QTest::newRow("recall of a folder that is neither")
        << web << QStringList{"recall", "elsewhere", "1.1"} << "is neither a web folder";
    QTest::newRow("rollout without a share")
        << staged << QStringList{"rollout", "{}", "1.3"} << "rollout needs --share";
    // The staged set-up already stands at 50, so 10 would take the release back from clients.
    QTest::newRow("share that shrinks") << staged << QStringList{"rollout", "{}", "1.3", "--share", "10"}
                                        << "only grows";
    QTest::newRow("share no percent") << staged << QStringList{"rollout", "{}", "1.3", "--share", "5.5"}
                                      << "whole percent";
    QTest::newRow("rollout of another version")
        << staged << QStringList{"rollout", "{}", "1.4", "--share", "60"} << "no roll-out of version 1.4";
    QTest::newRow("second staged publication")
        << staged << QStringList{"{release}", "1.4", "{}", "--share", "5"} << "a roll-out of version 1.3 runs";
    QTest::newRow("staged older version")
        << web << QStringList{"{release}", "1.0", "{}", "--share", "5"} << "is not newer";
    QTest::newRow("tcp: rollout of an older version")
        << tcp << QStringList{"rollout", "{}", "1.1", "--share", "5"} << "is not newer than the latest release 1.2";
    // The empty set-up matches no branch in refusals(), so {} stands for a web folder that does
    // not exist yet.
    QTest::newRow("staged first publication") << "" << QStringList{"{release}", "1.0", "{}", "--share", "5"}
                                              << "a roll-out needs a web folder with a release before it";
}

void TestFleetCommands::refusals()
{
    QFETCH(QString, setUp);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QString folder = path(QStringLiteral("web"));
    // The staged set-up builds on the web one: 1.2 is the full release and 1.3 is then staged at
    // 50, which is why the staged rows work with 1.3 and 1.4.
    if (setUp == QLatin1String("web") || setUp == QLatin1String("staged")) {
        QVERIFY(publishWeb(QStringLiteral("1.1")));
        QVERIFY(publishWeb(QStringLiteral("1.2")));
    }
    if (setUp == QLatin1String("staged"))
        QVERIFY(publishWeb(QStringLiteral("1.3"), {QStringLiteral("--share"), QStringLiteral("50")}));
    if (setUp == QLatin1String("tcp")) {
        folder = path(QStringLiteral("tcp/1"));
        QVERIFY(publishTcp(QStringLiteral("1.1")));
        QVERIFY(publishTcp(QStringLiteral("1.2")));
    }
    // Taken by reference so the placeholders are replaced in place. Only a whole argument matches,
    // never a part of one.
    for (QString &argument : arguments) {
        if (argument == QLatin1String("{}"))
            argument = folder;
        if (argument == QLatin1String("{release}"))
            argument = release("refused");
        if (argument == QLatin1String("elsewhere"))
            argument = path(argument);
    }
    // Taken after the set-up and after any release folder was made, so a difference can come only
    // from the refused command. It covers the whole work folder, not just the published one.
    const FileTree before = readTree(work->path());
    const ToolRun run = publish(arguments);
    // Checked first, so that a run that never ended cannot pass for a refusal.
    QVERIFY(run.finished);
    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    // The release folder the case made is no change of the published ones.
    FileTree after = readTree(work->path());
    // The loop header does not advance the iterator because erase() already returns the next
    // entry; entries that stay step on with it + 1.
    for (auto it = after.begin(); it != after.end();)
        it = it.key().startsWith(QLatin1String("release-")) && !before.contains(it.key()) ? after.erase(it) : it + 1;
    QCOMPARE(after, before);
}

// Runs without a GUI application object, so these tests need no display.
QTEST_GUILESS_MAIN(TestFleetCommands)
#include "tst_fleetcommands.moc"
