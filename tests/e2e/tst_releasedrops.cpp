// What a release drops and what changes shape, over both channels with the real servers: a file the new
// release no longer holds goes with the folder it leaves empty, a file no release listed stays, a rollback
// puts the dropped files back, and a file and a folder change places.
#include "support/clientprograms.h"
#include "support/hostileserver.h"
#include "support/installation.h"
#include "support/publishedrelease.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Version 1.0.0 as a release lists it: the installed files, plugins of which 2.0.0 drops some, and a file and a
// folder that change places in 2.0.0.
FileSet installedRelease()
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("plugins/a/x.dat"), "x 1.0.0");
    files.insert(QStringLiteral("plugins/b/y.dat"), "y 1.0.0");
    files.insert(QStringLiteral("plugins/b/keep.dat"), "keep 1.0.0");
    files.insert(QStringLiteral("lib/tool"), "tool 1.0.0");
    files.insert(QStringLiteral("lib/kit/a.dat"), "a 1.0.0");
    files.insert(QStringLiteral("lib/kit/deep/b.dat"), "b 1.0.0");
    return files;
}

// What the user put into the installation, which no release ever listed.
FileSet usersFiles()
{
    return {{QStringLiteral("plugins/b/mine.dat"), "mine"}, {QStringLiteral("notes/user.txt"), "user"}};
}

// 2.0.0: a new core.dll (large, so that a limit on file sizes can stop its copy and nothing else), without
// plugins/a/x.dat and plugins/b/y.dat, lib/tool a folder and lib/kit a file.
FileSet newRelease()
{
    FileSet files = installedRelease();
    for (const char *path : {"plugins/a/x.dat", "plugins/b/y.dat", "lib/tool", "lib/kit/a.dat", "lib/kit/deep/b.dat"})
        files.remove(QString::fromLatin1(path));
    files.insert(QStringLiteral("bin/core.dll"), QByteArray(2 << 20, 'c'));
    files.insert(QStringLiteral("lib/tool/main.dat"), "main 2.0.0");
    files.insert(QStringLiteral("lib/kit"), "kit 2.0.0");
    return files;
}

// The installation as a table, folders included, without the tool's own files, logs and the host's record.
FileTree programTree(const Installation &app)
{
    FileTree tree = readTree(app.path());
    for (auto it = tree.begin(); it != tree.end();) {
        const QString &path = it.key();
        const bool ignored = path.endsWith(QStringLiteral(".log")) || path == QStringLiteral("host-started.txt") ||
                             path == QStringLiteral("md5.txt") || path == QStringLiteral("system.cfg") ||
                             path == QStringLiteral("host.exe") || path.startsWith(QStringLiteral("update"));
        it = ignored ? tree.erase(it) : it + 1;
    }
    return tree;
}

// The files of a set with every folder that holds them, as readTree gives them.
FileTree treeOf(const FileSet &files)
{
    FileTree tree = files;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        for (QString folder = it.key().section(QLatin1Char('/'), 0, -2); !folder.isEmpty();
             folder = folder.section(QLatin1Char('/'), 0, -2))
            tree.insert(folder + QLatin1Char('/'), QByteArray());
    }
    return tree;
}

FileSet merged(FileSet files, const FileSet &more)
{
    for (auto it = more.constBegin(); it != more.constEnd(); ++it)
        files.insert(it.key(), it.value());
    return files;
}

ToolRun runWithSeam(const Installation &app, const QString &name, const QString &value)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(name, value);
    process.setProcessEnvironment(environment);
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.setWorkingDirectory(app.path());
    process.start();
    ToolRun run;
    run.finished = process.waitForStarted(10000) && process.waitForFinished(30000);
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    return run;
}

} // namespace

class TestReleaseDrops : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void droppedFilesGoUsersFilesStay_data();
    void droppedFilesGoUsersFilesStay();
    void rollbackPutsDroppedFilesBack_data();
    void rollbackPutsDroppedFilesBack();
    void folderWithUsersFileStaysAFolder_data();
    void folderWithUsersFileStaysAFolder();
    void hostileDroppedListRemovesNothingOfOurs_data();
    void hostileDroppedListRemovesNothingOfOurs();

private:
    // An installation of 1.0.0 with the user's files, and 2.0.0 published for it on the channel, signed when
    // asked; update-server started for TCP.
    std::unique_ptr<Installation> installation(const QString &channel, bool bSigned, const FileSet &release,
                                               const FileSet &installed = installedRelease());

    std::unique_ptr<PublishedRelease> releases;
    QString keyFile;
    QString publicKey;
};

void TestReleaseDrops::initTestCase()
{
    releases = std::make_unique<PublishedRelease>();
    QVERIFY2(releases->isReady(), qPrintable(releases->errorText()));
    keyFile = releases->makeKey(QStringLiteral("release.key"), publicKey);
    QVERIFY(!keyFile.isEmpty());
}

void TestReleaseDrops::cleanup()
{
    releases->reset();
}

std::unique_ptr<Installation> TestReleaseDrops::installation(const QString &channel, bool bSigned,
                                                             const FileSet &release, const FileSet &installed)
{
    auto app = std::make_unique<Installation>();
    writeTree(app->path(), merged(installed, usersFiles()));
    writeFile(app->file(QStringLiteral("md5.txt")), manifestOf(installed));
    if (bSigned) {
        app->set(QStringLiteral("Update/PublicKey"), publicKey);
        // The installed release's own signed manifest, the record of what it holds.
        QTemporaryDir old;
        writeTree(old.path(), installed);
        const ToolRun sign = runTool(binDir() + QStringLiteral("/update-publish"),
                                     {QStringLiteral("sign"), old.path(), QStringLiteral("1.0.0"), keyFile,
                                      QStringLiteral("--type"), QStringLiteral("1")});
        if (sign.exitCode != 0)
            return nullptr;
        // Signed before the new release, as an installed one always is: a release signed no later is refused.
        QByteArray manifest = readFile(old.path() + "/update/release.txt");
        manifest.replace(
            QRegularExpression(QStringLiteral("signed [^\n]*")).match(QString::fromUtf8(manifest)).captured(0).toUtf8(),
            "signed 2026-01-01T00:00:00Z");
        writeFile(app->file(QStringLiteral("update/release.txt")), manifest);
    }
    if (releases->serve(*app, channel, release, QStringLiteral("2.0.0"), bSigned ? keyFile : QString()).isEmpty())
        return nullptr;
    // update-server keeps 1.0.0 beside the latest release: as it was installed.
    if (channel == QLatin1String("tcp"))
        writeTree(releases->tcpReleases()->path() + QStringLiteral("/1/1.0.0"), installed);
    if (!releases->startServer(*app, channel))
        return nullptr;
    return app;
}

void TestReleaseDrops::droppedFilesGoUsersFilesStay_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("bSigned");
    // The release changes nothing else: there is nothing to download, and it still installs.
    QTest::addColumn<bool>("dropsOnly");
    for (const QString &channel : {QStringLiteral("tcp"), QStringLiteral("http")}) {
        for (const bool dropsOnly : {false, true}) {
            const QString name = channel + QLatin1String(dropsOnly ? ", drops only" : "");
            QTest::newRow(qPrintable(name)) << channel << false << dropsOnly;
            QTest::newRow(qPrintable(name + QStringLiteral(", signed"))) << channel << true << dropsOnly;
        }
    }
}

void TestReleaseDrops::droppedFilesGoUsersFilesStay()
{
    QFETCH(QString, channel);
    QFETCH(bool, bSigned);
    QFETCH(bool, dropsOnly);
    FileSet release = newRelease();
    if (dropsOnly) {
        release = installedRelease();
        release.remove(QStringLiteral("plugins/a/x.dat"));
        release.remove(QStringLiteral("plugins/b/y.dat"));
    }
    const std::unique_ptr<Installation> app = installation(channel, bSigned, release);
    QVERIFY(app);

    const ToolRun run = app->run({QStringLiteral("console")});
    QVERIFY2(run.finished && run.exitCode == 0, app->log().right(3000).constData());
    // plugins/a held only the dropped file: it went with it. plugins/b keeps the user's file and the kept one;
    // the file and the folder changed places.
    QCOMPARE(differencesBetween(programTree(*app), treeOf(merged(release, usersFiles()))).join(", "), QString());
    QCOMPARE(app->versionFileVersion(), QStringLiteral("2.0.0"));
    QVERIFY(app->log().contains(QStringLiteral("删除新版本不再包含的文件:").toUtf8()));
    QVERIFY(!QFileInfo::exists(app->file(QStringLiteral("Backup"))));
    QVERIFY(!QFileInfo::exists(app->file(QStringLiteral("update/apply-journal.json"))));
}

void TestReleaseDrops::rollbackPutsDroppedFilesBack_data()
{
    QTest::addColumn<QString>("channel");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    QTest::newRow("http") << QStringLiteral("http");
}

void TestReleaseDrops::rollbackPutsDroppedFilesBack()
{
    QFETCH(QString, channel);
    if (runsWindowsClient())
        QSKIP("the limit on file sizes of the test build is Linux's");
    // A first run of the same update tells the operation after which the journal is replacing.
    const std::unique_ptr<Installation> probe = installation(channel, false, newRelease());
    QVERIFY(probe);
    QCOMPARE(probe->run({QStringLiteral("console")}).exitCode, 0);
    const int replacing = operationOfJournalState(probe->log(), QStringLiteral("replacing"));
    QVERIFY(replacing > 0);
    cleanup();

    const std::unique_ptr<Installation> app = installation(channel, false, newRelease());
    QVERIFY(app);
    const FileTree before = programTree(*app);
    // From there no file may grow beyond 1 MiB: the removals go through, the copy of the new core.dll fails.
    const ToolRun run = runWithSeam(*app, QStringLiteral("UPDATE_TEST_FILE_LIMIT_AFTER_OP"),
                                    QStringLiteral("%1:%2").arg(replacing).arg(1 << 20));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QVERIFY(app->log().contains(QStringLiteral("删除新版本不再包含的文件:").toUtf8()));
    QCOMPARE(differencesBetween(programTree(*app), before).join(", "), QString());
    QVERIFY(!QFileInfo::exists(app->file(QStringLiteral("update/apply-journal.json"))));
}

void TestReleaseDrops::folderWithUsersFileStaysAFolder_data()
{
    rollbackPutsDroppedFilesBack_data();
}

void TestReleaseDrops::folderWithUsersFileStaysAFolder()
{
    QFETCH(QString, channel);
    // The user's file in the folder that 2.0.0 makes a file: the update cannot go in without losing it, and the
    // user's file is never removed.
    const std::unique_ptr<Installation> app = installation(channel, false, newRelease());
    QVERIFY(app);
    writeFile(app->file(QStringLiteral("lib/kit/mine.txt")), "the user's");
    const FileTree before = programTree(*app);

    const ToolRun run = app->run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    // The folder stays; the copy of the file fails on it and the update is rolled back wholly.
    QVERIFY(app->log().contains(
        (QStringLiteral("无法删除现有文件:") + pathAsClientSees(app->file(QStringLiteral("lib/kit")))).toUtf8()));
    QVERIFY(app->log().contains(QStringLiteral("文件回退完成").toUtf8()));
    QCOMPARE(differencesBetween(programTree(*app), before).join(", "), QString());
}

void TestReleaseDrops::hostileDroppedListRemovesNothingOfOurs_data()
{
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QString>("refusal");
    // The tool's own files, its work folders and log, the host program and the helper: named, never removed.
    QTest::newRow("the tool's own files") << QStringList{QStringLiteral("update.exe"),
                                                         QStringLiteral("UPDATE.EXE"),
                                                         QStringLiteral("system.cfg"),
                                                         QStringLiteral("md5.txt"),
                                                         QStringLiteral("update/update.ini"),
                                                         QStringLiteral("host.exe"),
                                                         helperProgram(),
                                                         QStringLiteral("logs/update.log"),
                                                         QStringLiteral("Backup/old.dat"),
                                                         QStringLiteral("UpdateTmp/bin/core.dll")}
                                          << QString();
    // linked/ is a symbolic link to a folder outside the installation (a Linux one: Wine shows it as a folder).
    if (!runsWindowsClient())
        QTest::newRow("behind a link") << QStringList{QStringLiteral("linked/victim.txt")} << QString();
    // A path that leaves the application folder spoils the whole list: the check fails, nothing is touched.
    for (const char *path :
         {"../outside.txt", "/etc/passwd", "bin/../../outside.txt", "bin\\..\\..\\x", "a//b", "./readme.txt"})
        QTest::newRow(path) << QStringList{QString::fromLatin1(path)}
                            << QStringLiteral("TCP版本检查失败: 服务端文件路径非法:") + QString::fromLatin1(path);
}

void TestReleaseDrops::hostileDroppedListRemovesNothingOfOurs()
{
    QFETCH(QStringList, dropped);
    QFETCH(QString, refusal);
    Installation app;
    app.set(QStringLiteral("Paths/Log"), QStringLiteral("logs/"));
    writeFile(app.file(QStringLiteral("Backup/old.dat")), "an earlier backup");
    QTemporaryDir outside;
    QVERIFY(writeFile(outside.filePath(QStringLiteral("victim.txt")), "outside"));
    if (dropped.contains(QStringLiteral("linked/victim.txt")))
        writeTree(app.path(), {{QStringLiteral("linked"), symlinkTo(outside.path())}});
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.answerDroppedListsAsOlderServer = false;
    const QByteArray list = makeDroppedList(dropped);
    peer.queueReply(
        serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0.0"), 1,
                                                       {{QStringLiteral("bin"), QStringLiteral("core.dll")}})));
    peer.queueReply(fileDataPacket(DroppedListFolder, QStringLiteral("1.0.0"), list.size(), list, true));
    peer.queueReply(fileDataPacket(QStringLiteral("bin"), QStringLiteral("core.dll"), 10, "core 2.0.0", true));
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(peer.port()));
    FileSet before = app.snapshot();
    before.remove(QStringLiteral("Backup/old.dat"));

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    const QByteArray log = app.read(QStringLiteral("logs/update.log"));
    if (!refusal.isEmpty()) {
        QVERIFY2(hasErrorRecord(log, refusal), log.constData());
        QCOMPARE(app.differencesFrom(before).join(", "), QString());
        return;
    }
    QCOMPARE(run.exitCode, 0);
    FileSet after = before;
    after.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
    // The installed version, now 2.0.0.
    after.insert(QStringLiteral("update/update.ini"), app.read(QStringLiteral("update/update.ini")));
    QVERIFY(after.value(QStringLiteral("update/update.ini")).contains("2.0.0"));
    QCOMPARE(app.differencesFrom(after).join(", "), QString());
    QCOMPARE(readFile(outside.filePath(QStringLiteral("victim.txt"))), QByteArray("outside"));
    for (const QString &own : {QStringLiteral("update.exe"), QStringLiteral("system.cfg"), QStringLiteral("md5.txt"),
                               QStringLiteral("update/update.ini"), QStringLiteral("host.exe"), helperProgram()})
        QVERIFY2(QFileInfo(app.file(own)).isFile(), qPrintable(own));
}

QTEST_GUILESS_MAIN(TestReleaseDrops)
#include "tst_releasedrops.moc"
