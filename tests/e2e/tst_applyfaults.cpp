// Faults during the apply of a real update.exe run, each ending with the installation wholly old or wholly
// new: a disk that fills up during the backup and during the replace (RLIMIT_FSIZE through the test build's
// seam), a file locked for a while and one locked for good (chattr +i), a self-update whose system.cfg moves
// the work folders, a hand-over to a helper that never runs, the modes of replaced and new files on both
// channels, and symbolic links that a failed or cut-off replace put files in the place of.
#include "control/controler.h"
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/unwritable.h"
#include "support/updateserverprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// Relative to the installation and resolved with app.file. The tests take the journal's presence
// as an apply that is not settled, and its absence as one that never began, was finished or was
// undone.
const QString JournalPath = QStringLiteral("update/apply-journal.json");

// An immutable file can be neither written, renamed nor deleted, even by root, so it stands in for
// a file that another program holds. Setting the flag needs privileges and a file system that
// knows it; false tells the caller to skip.
bool setImmutable(const QString &path, bool immutable)
{
    const ToolRun run = runTool(QStringLiteral("/usr/bin/chattr"), {immutable ? "+i" : "-i", path});
    return run.finished && run.exitCode == 0;
}

// update.exe console started with extra environment; it keeps running while a window stays open.
std::unique_ptr<QProcess> startUpdate(const Installation &app, const QMap<QString, QString> &environment = {})
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it)
        variables.insert(it.key(), it.value());
    process->setProcessEnvironment(variables);
    setCommand(*process, app.exe(), {QStringLiteral("console")});
    process->setWorkingDirectory(app.path());
    process->start();
    return process;
}

// Makes a file immutable for the scope of a test, so that its temporary folder can go afterwards.
class ImmutableFile
{
public:
    // Declare it after the Installation, so that it is destroyed first and the flag is gone before
    // the folder is removed. Where chattr does not work, isLocked is false and the test skips
    // itself.
    explicit ImmutableFile(const QString &file) : path(file) { locked = setImmutable(path, true); }
    ~ImmutableFile() { release(); }
    bool isLocked() const { return locked; }
    // Can be called more than once: after a success it does nothing and returns true. If chattr
    // fails, the file still counts as locked and the destructor tries again.
    bool release()
    {
        if (locked)
            locked = !setImmutable(path, false);
        return !locked;
    }

private:
    QString path;
    bool locked = false;
};

// A small tmpfs mounted on a folder for the scope of a test, where the machine lets the test mount one.
class SmallDisk
{
public:
    // The folder is created first because mount needs an existing mount point. Whatever the folder
    // held before is hidden while the disk is mounted, so a test has to write its files there
    // afterwards.
    SmallDisk(const QString &folder, int mebibytes) : path(folder)
    {
        QDir().mkpath(path);
        const ToolRun run = runTool(QStringLiteral("/bin/mount"),
                                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                     QStringLiteral("size=%1m").arg(mebibytes), QStringLiteral("tmpfs"), path});
        mounted = run.finished && run.exitCode == 0;
    }
    ~SmallDisk()
    {
        // The lazy unmount detaches the disk even if a process still has a file open on it;
        // otherwise the mount could stay behind and block the removal of the temporary folder. The
        // files written to the disk go with it.
        if (mounted)
            runTool(QStringLiteral("/bin/umount"), {QStringLiteral("-l"), path});
    }
    bool isMounted() const { return mounted; }

private:
    QString path;
    bool mounted = false;
};

bool logHas(const Installation &app, const QString &text)
{
    return app.log().contains(text.toUtf8());
}

} // namespace

class TestApplyFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void fullDiskDuringTheDownloadTouchesNothing_data();
    void fullDiskDuringTheDownloadTouchesNothing();
    void applyThatCannotFitIsRefused();
    void fullDiskRollsBack_data();
    void fullDiskRollsBack();
    void fileLockedForAWhileIsReplaced();
    void fileLockedForGoodRollsBack();
    void folderWithoutWritePermissionIsNoLock();
    void selfUpdateMovingTheWorkFolders();
    void handOverToAHelperThatNeverRunsIsUndone();
    void recoveryWithABackupMissingKeepsWhatIsLeft();
    void modesOfReplacedAndNewFiles_data();
    void modesOfReplacedAndNewFiles();
    void symbolicLinksComeBackAsLinks_data();
    void symbolicLinksComeBackAsLinks();

private:
    // Publishes the installed files with changes as 2.0.0 over HTTP and points app at it.
    bool serveHttp(Installation &app, const FileSet &changes);
    // The same over TCP through update-server when tcp is set.
    bool serve(Installation &app, bool tcp, const FileSet &changes);
    void takeHttpOffline(bool offline);
    // Installs symbolic links of every kind (one to a file outside the installation, in outside), with
    // blocker a folder where the replace stages its copy of the file zz/blocker.dll; serves a release with regular
    // files in the links' places.
    bool installLinks(Installation &app, bool tcp, const QString &outside, bool blocker);

    // The order matters for destruction, which runs from the bottom up: each server goes before
    // the folder it serves.
    std::unique_ptr<QTemporaryDir> webRoot;
    std::unique_ptr<NginxFixture> nginx;
    std::unique_ptr<TcpReleases> tcpReleases;
    std::unique_ptr<UpdateServerProcess> tcpServer;
    QByteArray newExe;
};

void TestApplyFaults::initTestCase()
{
    webRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(webRoot->isValid());
    nginx = std::make_unique<NginxFixture>(webRoot->path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
    newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
}

void TestApplyFaults::cleanup()
{
    // The server is stopped before its releases are deleted. The web root is emptied and made
    // again under the same path because nginx goes on serving that path for the next test.
    tcpServer.reset();
    tcpReleases.reset();
    QDir(webRoot->path()).removeRecursively();
    QDir().mkpath(webRoot->path());
}

// If publishing fails, the settings stay as they were. The release lies in the app folder below
// the web root, which is the folder that takeHttpOffline renames.
bool TestApplyFaults::serveHttp(Installation &app, const FileSet &changes)
{
    const Release release(changes);
    if (!publishHttp(release, QStringLiteral("2.0.0"), webRoot->path() + QStringLiteral("/app")))
        return false;
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    return true;
}

bool TestApplyFaults::serve(Installation &app, bool tcp, const FileSet &changes)
{
    if (!tcp)
        return serveHttp(app, changes);
    // The TCP release starts from all installed files and lays the changes over them, where insert
    // replaces a file of the same name. A change to bin/core.dll thus leaves the other files in
    // the release with their installed content.
    FileSet files = installedFiles();
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        files.insert(it.key(), it.value());
    tcpReleases =
        std::make_unique<TcpReleases>(QStringLiteral("2.0.0"), withVersionFiles(files, QStringLiteral("2.0.0")));
    tcpServer = std::make_unique<UpdateServerProcess>();
    if (!tcpServer->start({tcpReleases->path()}))
        return false;
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(tcpServer->port()));
    return true;
}

void TestApplyFaults::takeHttpOffline(bool offline)
{
    // Renaming the folder makes nginx answer that nothing is there, without stopping it. Calls
    // must come in pairs, first true and then false, since the way back needs the folder with the
    // -off suffix.
    const QString online = webRoot->path() + QStringLiteral("/app");
    QVERIFY(offline ? QDir().rename(online, online + QStringLiteral("-off"))
                    : QDir().rename(online + QStringLiteral("-off"), online));
}

void TestApplyFaults::fullDiskDuringTheDownloadTouchesNothing_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QString>("failure");
    QTest::newRow("TCP") << true << "文件下载失败: big.dat";
    QTest::newRow("HTTP") << false << "无法保存文件:";
}

void TestApplyFaults::fullDiskDuringTheDownloadTouchesNothing()
{
    QFETCH(bool, tcp);
    QFETCH(QString, failure);
    Installation app;
    const FileSet changes{{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                          {QStringLiteral("data/big.dat"), QByteArray(256 * 1024, 'n')}};
    QVERIFY(serve(app, tcp, changes));
    const FileSet installed = app.snapshot();

    // No file of the run may grow beyond 64 KiB (SIGXFSZ ignored, inherited): the big download fails.
    std::signal(SIGXFSZ, SIG_IGN);
    QProcess process;
    process.setProgram(QStringLiteral("/usr/bin/prlimit"));
    process.setArguments({QStringLiteral("--fsize=65536"), app.exe(), QStringLiteral("console")});
    process.setWorkingDirectory(app.path());
    process.start();
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(logHas(app, failure), 20000);
    process.kill();
    process.waitForFinished();
    std::signal(SIGXFSZ, SIG_DFL);

    QVERIFY(!logHas(app, QStringLiteral("开始执行文件备份操作")));
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
}

void TestApplyFaults::applyThatCannotFitIsRefused()
{
    Installation app;
    SmallDisk disk(app.file("data"), 300);
    if (!disk.isMounted())
        QSKIP("cannot mount a tmpfs here");
    QVERIFY(writeFile(app.file("data/big.dat"), QByteArray(2 * 1024 * 1024, 'o')));
    QVERIFY(serveHttp(app, {{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                            {QStringLiteral("data/big.dat"), QByteArray(2 * 1024 * 1024, 'n')}}));
    // The data disk keeps the download's reserve and one MiB more: too little for the new copy of big.dat.
    const qint64 reserve = 256 * 1024 * 1024;
    const qint64 filler = QStorageInfo(app.file("data")).bytesAvailable() - reserve - 1024 * 1024;
    QVERIFY(filler > 0);
    QVERIFY(writeFile(app.file("data/filler.bin"), QByteArray(filler, 'f')));
    const FileSet installed = app.snapshot();

    const auto process = startUpdate(app);
    QVERIFY(process->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(logHas(app, QStringLiteral("Not enough free space to apply the update")), 20000);
    process->kill();
    process->waitForFinished();
    QVERIFY(logHas(app, QStringLiteral(" available on ") + app.file("data")));
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
}

void TestApplyFaults::fullDiskRollsBack_data()
{
    QTest::addColumn<int>("installedSize");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<QString>("failure");
    // From the journal's first write on, no file may grow beyond 64 KiB: the download is in already.
    QTest::newRow("during the backup") << 256 * 1024 << 10 << "Cannot back up data/big.dat->Backup/data/big.dat";
    // Only one side of the swap is too large in each row. An old file of 256 KiB cannot be copied
    // to the backup, while an old file of 10 bytes can and the new one of 256 KiB then fails on
    // its way into the installation.
    QTest::newRow("during the replace") << 10 << 256 * 1024 << "文件复制失败:UpdateTmp/data/big.dat->data/big.dat";
}

void TestApplyFaults::fullDiskRollsBack()
{
    QFETCH(int, installedSize);
    QFETCH(int, newSize);
    QFETCH(QString, failure);
    Installation app;
    QVERIFY(writeFile(app.file("data/big.dat"), QByteArray(installedSize, 'o')));
    QVERIFY(serveHttp(app, {{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                            {QStringLiteral("bin/added.dll"), "added 2.0.0"},
                            {QStringLiteral("data/big.dat"), QByteArray(newSize, 'n')}}));
    const FileSet installed = app.snapshot();

    const auto process = startUpdate(app, {{QStringLiteral("UPDATE_TEST_FILE_LIMIT_AFTER_OP"), "1:65536"}});
    QVERIFY(process->waitForStarted());
    // The failing file is named with its full paths.
    failure.replace(QStringLiteral("UpdateTmp/"), app.file("UpdateTmp/"))
        .replace(QStringLiteral("Backup/"), app.file("Backup/"))
        .replace(QStringLiteral(":data/"), QStringLiteral(":") + app.file("data/"))
        .replace(QStringLiteral(" data/"), QStringLiteral(" ") + app.file("data/"))
        .replace(QStringLiteral(">data/"), QStringLiteral(">") + app.file("data/"));
    QTRY_VERIFY_WITH_TIMEOUT(logHas(app, failure), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(app.file(JournalPath)), 20000);
    process->kill();
    process->waitForFinished();

    // A failed backup leaves the download and the partial backup to the next start's clearing.
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QVERIFY(!QFileInfo::exists(app.file("bin/added.dll")));
}

void TestApplyFaults::fileLockedForAWhileIsReplaced()
{
    Installation app;
    QVERIFY(serveHttp(
        app, {{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("readme.txt"), "readme 2.0.0"}}));
    // Locked after the release is published and before the update starts, so the replace meets the
    // lock at its first try.
    ImmutableFile lock(app.file("readme.txt"));
    if (!lock.isLocked())
        QSKIP("chattr +i does not work on this file system");

    const auto process = startUpdate(app);
    QVERIFY(process->waitForStarted());
    // A program holds the file for a while: released after the first wait.
    QTRY_VERIFY_WITH_TIMEOUT(logHas(app, QStringLiteral("trying again in 625 ms: ") + app.file("readme.txt")), 20000);
    // Released while the program waits for its next try, which then succeeds. The run ends by
    // itself this time, so the test can wait for the exit and check its code.
    QVERIFY(lock.release());
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitCode(), 0);
    QCOMPARE(app.read("readme.txt"), QByteArray("readme 2.0.0"));
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
}

void TestApplyFaults::fileLockedForGoodRollsBack()
{
    Installation app;
    app.set(QStringLiteral("Apply/ReplaceTries"), QStringLiteral("3"));
    app.set(QStringLiteral("Apply/ReplaceRetryMs"), QStringLiteral("10"));
    QVERIFY(serveHttp(app, {{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                            {QStringLiteral("bin/added/new.dll"), "new 2.0.0"},
                            {QStringLiteral("readme.txt"), "readme 2.0.0"}}));
    const FileSet installed = app.snapshot();
    ImmutableFile lock(app.file("readme.txt"));
    if (!lock.isLocked())
        QSKIP("chattr +i does not work on this file system");

    const auto process = startUpdate(app);
    QVERIFY(process->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(logHas(app, QStringLiteral("文件回退完成")), 20000);
    process->kill();
    process->waitForFinished();
    QVERIFY(logHas(app, QStringLiteral("替换文件失败:") + app.file("UpdateTmp/readme.txt") + QStringLiteral("->") +
                            app.file("readme.txt")));
    QCOMPARE(app.log().count("trying again in"), 2);
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QVERIFY(!QFileInfo::exists(app.file("bin/added")));
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
}

// A folder that the user may not write is no program holding a file: not waited for, rolled back at once.
void TestApplyFaults::folderWithoutWritePermissionIsNoLock()
{
    Installation app;
    QVERIFY(serveHttp(app, {{QStringLiteral("bin/core.dll"), "core 2.0.0"}}));
    const FileSet installed = app.snapshot();
    const ReadOnlyMode readOnly(app.file("bin"));
    QVERIFY(readOnly.isSet());

    // Root without the capabilities that let it past a folder's mode, as any user.
    const ToolRun run = runWithoutModeOverride(app.exe(), {QStringLiteral("console")});
    if (setprivFailed(run))
        QSKIP(qPrintable(QStringLiteral("setpriv cannot drop capabilities here: ") + QString::fromUtf8(run.err)));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, int(ExitNotApplied));
    QVERIFY2(logHas(app, QStringLiteral("Cause: Permission denied")), app.log().constData());
    QCOMPARE(app.log().count("trying again in"), 0);
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
}

void TestApplyFaults::selfUpdateMovingTheWorkFolders()
{
    Installation app;
    // Set before system.cfg is read, so that the release's copy carries the same server settings.
    // serveHttp writes the same values again later, which changes nothing.
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    // The release's system.cfg moves both work folders; the hand-over still finds the download.
    QByteArray movedCfg = app.read("system.cfg");
    movedCfg.replace("UpdateTmp/", "NewTmp/").replace("Backup/", "NewBak/");
    // A replace that finds nothing leaves the text as it is. Without this check the test would
    // pass without moving any folder.
    QVERIFY(movedCfg.contains("NewTmp/") && movedCfg.contains("NewBak/"));
    QVERIFY(serveHttp(app, {{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                            {QStringLiteral("system.cfg"), movedCfg},
                            {QStringLiteral("update.exe"), newExe}}));
    // Read back from the web root, so the comparison below starts from the bytes that were really
    // served.
    movedCfg = readFile(webRoot->path() + QStringLiteral("/app/2.0.0/system.cfg"));
    QVERIFY(!movedCfg.isEmpty());
    // The update records the version it installed.
    movedCfg.replace("Version=1.0.0", "Version=2.0.0");

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    // update.exe ends when it hands over, before its helper is done. The start of the host program
    // comes at the end of the hand-over, so the files are compared only after it.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
    QCOMPARE(app.read("update.exe"), newExe);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    // The release's settings, with the version it installed.
    QCOMPARE(app.read("system.cfg"), movedCfg.replace("Version=1.0.0", "Version=2.0.0"));
    // The run began with the old folder names and ended under settings with the new ones, so a
    // cleanup that followed only one of them would leave a folder behind.
    for (const char *folder : {"UpdateTmp", "Backup", "NewTmp", "NewBak"})
        QVERIFY2(!QFileInfo::exists(app.file(folder)), folder);
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
    QVERIFY(app.read("update-helper.log").contains("updatehelper HelperSuccess"));
}

void TestApplyFaults::handOverToAHelperThatNeverRunsIsUndone()
{
    Installation app;
    const QByteArray oldExe = app.read("update.exe");
    // A helper that dies at once: update.exe is never renewed and never started in its helper role.
    QVERIFY(writeFile(app.file("dead-helper.sh"), "#!/bin/sh\nexit 0\n"));
    QVERIFY(QFile::setPermissions(app.file("dead-helper.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    app.set(QStringLiteral("Update/UpdateHelperExe"), QStringLiteral("dead-helper.sh"));
    QVERIFY(serveHttp(app, {{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                            {QStringLiteral("fresh/new.dll"), "new 2.0.0"},
                            {QStringLiteral("update.exe"), newExe}}));
    const FileSet installed = app.snapshot();

    const ToolRun handOver = app.run({QStringLiteral("console")});
    QVERIFY(handOver.finished);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    QVERIFY(QFileInfo::exists(app.file(JournalPath)));

    takeHttpOffline(true);
    const ToolRun next = app.run({QStringLiteral("console")});
    takeHttpOffline(false);
    QVERIFY(next.finished);
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QCOMPARE(app.read("update.exe"), oldExe);
    QVERIFY(!QFileInfo::exists(app.file("fresh")));
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    QCOMPARE(app.hostStarts(), 0);
}

void TestApplyFaults::recoveryWithABackupMissingKeepsWhatIsLeft()
{
    const FileSet changes{{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                          {QStringLiteral("readme.txt"), "readme 2.0.0"},
                          {QStringLiteral("fresh/new.dll"), "new 2.0.0"}};
    // The operation after which the journal says replacing, from one whole run.
    int replacing = 0;
    {
        Installation reference;
        QVERIFY(serveHttp(reference, changes));
        QVERIFY(reference.run({QStringLiteral("console")}).finished);
        const QRegularExpression line(QStringLiteral("Apply journal replacing after file operation (\\d+)"));
        replacing = line.match(QString::fromUtf8(reference.log())).captured(1).toInt();
        QVERIFY(replacing > 0);
    }
    Installation app;
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    const FileSet installed = app.snapshot();
    // Cut off after the first file is in place, then a saved file goes missing.
    const auto killed =
        startUpdate(app, {{QStringLiteral("UPDATE_TEST_KILL_AFTER_OP"), QString::number(replacing + 2)}});
    QVERIFY(killed->waitForFinished(30000));
    QVERIFY(killedBySeam(*killed));
    const QString saved = app.file("Backup/readme.txt");
    const QByteArray savedContent = readFile(saved);
    QVERIFY(QFile::remove(saved));

    takeHttpOffline(true);
    const ToolRun stuck = app.run({QStringLiteral("console")});
    QVERIFY(stuck.finished);
    QCOMPARE(stuck.exitCode, 4);
    QVERIFY(logHas(app, QStringLiteral("backups missing: readme.txt")));
    QVERIFY(logHas(app, QStringLiteral("An earlier update could not be undone")));
    // Nothing of the way back is cleared: the journal, the other saved files.
    QVERIFY(QFileInfo::exists(app.file(JournalPath)));
    QVERIFY(QFileInfo::exists(app.file("Backup/bin/core.dll")));

    // With the saved file back, the next start undoes the update wholly.
    QVERIFY(writeFile(saved, savedContent));
    const ToolRun recovered = app.run({QStringLiteral("console")});
    takeHttpOffline(false);
    QVERIFY(recovered.finished);
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    QVERIFY(!QFileInfo::exists(app.file("fresh")));
}

void TestApplyFaults::modesOfReplacedAndNewFiles_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("TCP") << true;
    QTest::newRow("HTTP") << false;
}

void TestApplyFaults::modesOfReplacedAndNewFiles()
{
    QFETCH(bool, tcp);
    Installation app;
    QVERIFY(QFile::setPermissions(app.file("bin/core.dll"), QFile::ReadOwner | QFile::WriteOwner));
    const QByteArray newHost = readFile(app.file("host.exe")) + "# 2.0.0\n";
    const FileSet changes{{QStringLiteral("host.exe"), newHost},
                          {QStringLiteral("bin/core.dll"), "core 2.0.0"},
                          {QStringLiteral("tools/run.sh"), "#!/bin/sh\necho run\n"},
                          {QStringLiteral("tools/helper"), QByteArray("\x7f"
                                                                      "ELF") +
                                                               QByteArray(60, '\0')},
                          {QStringLiteral("tools/notes.txt"), "#notes\n"}};
    QVERIFY(serve(app, tcp, changes));
    const QFile::Permissions hostMode = QFile::permissions(app.file("host.exe"));

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(app.read("host.exe"), newHost);
    // The changed host program keeps its mode and so still starts.
    QCOMPARE(QFile::permissions(app.file("host.exe")), hostMode);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
    QCOMPARE(QFile::permissions(app.file("bin/core.dll")),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(QFileInfo(app.file("tools/run.sh")).isExecutable());
    QVERIFY(QFileInfo(app.file("tools/helper")).isExecutable());
    QVERIFY(!QFileInfo(app.file("tools/notes.txt")).isExecutable());
}

bool TestApplyFaults::installLinks(Installation &app, bool tcp, const QString &outside, bool blocker)
{
    // A folder where the replace stages its copy of zz/blocker.dll, which holds for root.
    if (blocker && !writeFile(app.file(QStringLiteral("zz/blocker.dll.update-new/inside")), "kept"))
        return false;
    writeTree(app.path(), linksOfEveryKind(app, outside));
    return writeFile(outside + QStringLiteral("/shared.conf"), "shared 1.0.0") &&
           serve(app, tcp, filesInPlaceOfLinks());
}

void TestApplyFaults::symbolicLinksComeBackAsLinks_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("cutOff");
    // The replace fails at zz/blocker.dll, after every link's place has taken its file; or the run is cut off
    // with every file in place, just before the journal says replaced, and the next start recovers.
    QTest::newRow("HTTP, a folder where a file is staged") << false << false;
    QTest::newRow("TCP, a folder where a file is staged") << true << false;
    QTest::newRow("HTTP, cut off in state replacing") << false << true;
    QTest::newRow("TCP, cut off in state replacing") << true << true;
}

void TestApplyFaults::symbolicLinksComeBackAsLinks()
{
    QFETCH(bool, tcp);
    QFETCH(bool, cutOff);
    // The operation after which the journal says replaced, from one whole run without the blocker.
    int replaced = 0;
    if (cutOff) {
        QTemporaryDir outside;
        Installation reference;
        QVERIFY(installLinks(reference, tcp, outside.path(), false));
        QVERIFY(reference.run({QStringLiteral("console")}).finished);
        const QRegularExpression line(QStringLiteral("Apply journal replaced after file operation (\\d+)"));
        replaced = line.match(QString::fromUtf8(reference.log())).captured(1).toInt();
        QVERIFY2(replaced > 0, reference.log().constData());
        // The release again, for the installation under test.
        cleanup();
    }
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    Installation app;
    QVERIFY(installLinks(app, tcp, outside.path(), !cutOff));
    const FileSet installed = app.snapshot();
    QCOMPARE(installed.value(QStringLiteral("links/inside.so")), symlinkTo(QStringLiteral("libin.so.1")));

    if (cutOff) {
        const auto killed =
            startUpdate(app, {{QStringLiteral("UPDATE_TEST_KILL_AFTER_OP"), QString::number(replaced - 1)}});
        QVERIFY(killed->waitForFinished(30000));
        QVERIFY(killedBySeam(*killed));
        QCOMPARE(app.read("links/inside.so"), QByteArray("inside 2.0.0"));
        // The next start finds no server: it can only recover.
        if (tcp)
            tcpServer.reset();
        else
            takeHttpOffline(true);
        const ToolRun recovery = app.run({QStringLiteral("console")});
        if (!tcp)
            takeHttpOffline(false);
        QVERIFY(recovery.finished);
        QVERIFY2(logHas(app, QStringLiteral("was cut off in state replacing: rolled back")), app.log().constData());
    } else {
        const ToolRun run = app.run({QStringLiteral("console")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, int(ExitNotApplied));
        QVERIFY(logHas(app, QStringLiteral("文件复制成功:") + app.file("UpdateTmp/links/plugins") +
                                QStringLiteral("->") + app.file("links/plugins")));
        QVERIFY(logHas(app, QStringLiteral("文件回退完成")));
    }
    // Link for link and byte for byte: what the links point at was never written through.
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QCOMPARE(readFile(outside.path() + QStringLiteral("/shared.conf")), QByteArray("shared 1.0.0"));
    QVERIFY(!QFileInfo::exists(app.file(JournalPath)));
}

// A QCoreApplication is enough here: the windows belong to the update.exe processes, not to the
// test.
QTEST_GUILESS_MAIN(TestApplyFaults)
#include "tst_applyfaults.moc"
