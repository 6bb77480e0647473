// update.exe in installations with odd settings, end to end against update-server on 127.0.0.1: work
// folders that overlap, and a new update.exe without the helper that would put it in place.
#include "control/controler.h"
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/updateserverprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

const QByteArray SetupFailureLine = R"({"errormsg":"Controller initialization failed","success":false,"update":true})";

// The installed 1.0.0 and the latest release 2.0.0 for project type 1: the installed files with the changes.
std::unique_ptr<TcpReleases> makeRelease(const FileSet &changes)
{
    FileSet files = installedFiles();
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        files.insert(it.key(), it.value());
    return std::make_unique<TcpReleases>(QStringLiteral("2.0.0"), withVersionFiles(files, QStringLiteral("2.0.0")));
}

const FileSet Version2Changes{{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                              {QStringLiteral("plugins/extra.dll"), "extra 2.0.0"}};

} // namespace

class TestOddInstall : public QObject
{
    Q_OBJECT

private slots:
    void overlappingFoldersAreRefused_data();
    void overlappingFoldersAreRefused();
    void newUpdateExeWithoutHelperTouchesNothing_data();
    void newUpdateExeWithoutHelperTouchesNothing();

private:
    bool serve(Installation &app, const FileSet &changes);

    std::unique_ptr<TcpReleases> release;
    std::unique_ptr<UpdateServerProcess> server;
};

bool TestOddInstall::serve(Installation &app, const FileSet &changes)
{
    release = makeRelease(changes);
    server = std::make_unique<UpdateServerProcess>();
    if (!server->start({release->path()}))
        return false;
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server->port()));
    return true;
}

void TestOddInstall::overlappingFoldersAreRefused_data()
{
    QTest::addColumn<QString>("temp");
    QTest::addColumn<QString>("backup");
    QTest::addColumn<QString>("log");
    QTest::addColumn<bool>("refused");
    QTest::newRow("same folder") << "Work/"
                                 << "./Work"
                                 << "" << true;
    QTest::newRow("backup inside temp") << "Work/"
                                        << "Work/Bak/"
                                        << "" << true;
    QTest::newRow("temp inside backup") << "Bak/Tmp/"
                                        << "Bak/"
                                        << "" << true;
    QTest::newRow("log inside temp") << "UpdateTmp/"
                                     << "Backup/"
                                     << "UpdateTmp/logs/" << true;
    QTest::newRow("log in backup") << "UpdateTmp/"
                                   << "Backup/"
                                   << "Backup/" << true;
    QTest::newRow("names that only begin alike") << "Work/"
                                                 << "Work2/"
                                                 << "Work-logs/" << false;
}

void TestOddInstall::overlappingFoldersAreRefused()
{
    QFETCH(QString, temp);
    QFETCH(QString, backup);
    QFETCH(QString, log);
    QFETCH(bool, refused);
    Installation app;
    app.set(QStringLiteral("Paths/Temp"), temp);
    app.set(QStringLiteral("Paths/Backup"), backup);
    app.set(QStringLiteral("Paths/Log"), log);
    // A failing replacement (a folder where the release brings a file) shows what a rollback would do
    // with the folders as they are.
    QVERIFY(writeFile(app.file("zz.dat/keep.txt"), "keep"));
    const FileSet installed = app.snapshot();
    FileSet changes = Version2Changes;
    changes.insert(QStringLiteral("zz.dat"), "data 2.0.0");
    QVERIFY(serve(app, changes));

    if (refused) {
        const ToolRun run = app.run({"console"}, 10000);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(lastJsonLine(run.out), SetupFailureLine);
        QCOMPARE(app.differencesFrom(installed), QStringList());
        QVERIFY(app.read(log + QStringLiteral("update.log")).contains("[error]"));
        return;
    }

    QProcess process;
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.start();
    QVERIFY(process.waitForStarted());
    const QString logFile = log + QStringLiteral("update.log");
    QTRY_VERIFY_WITH_TIMEOUT(app.read(logFile).contains(QStringLiteral("文件回退完成").toUtf8()), 20000);
    process.kill();
    process.waitForFinished();
    // The rollback leaves the installation as it was, without the file the release added.
    QCOMPARE(app.differencesFrom(installed), QStringList());
}

void TestOddInstall::newUpdateExeWithoutHelperTouchesNothing_data()
{
    QTest::addColumn<QString>("helper");
    QTest::newRow("not configured") << "";
    QTest::newRow("not there") << "no-such-helper";
    // A folder where the helper program is expected.
    QTest::newRow("a folder") << "helper-folder";
}

void TestOddInstall::newUpdateExeWithoutHelperTouchesNothing()
{
    QFETCH(QString, helper);
    Installation app;
    QVERIFY(QDir().mkpath(app.file("helper-folder")));
    app.set(QStringLiteral("Update/UpdateHelperExe"), helper);
    const QByteArray oldExe = app.read("update.exe");
    const FileSet installed = app.snapshot();
    FileSet changes = Version2Changes;
    changes.insert(QStringLiteral("update.exe"), "update.exe 2.0.0");
    QVERIFY(serve(app, changes));

    // Off screen no one can close the window that shows the end of the download: the run ends by itself.
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, int(ExitNotApplied));
    QVERIFY(app.log().contains("The update helper program is missing: "));

    // The download stays for the next run to clear, as after any failure.
    QStringList differences = app.differencesFrom(installed);
    differences.erase(std::remove_if(differences.begin(), differences.end(),
                                     [](const QString &difference) {
                                         return difference.startsWith(QStringLiteral("extra UpdateTmp/"));
                                     }),
                      differences.end());
    QCOMPARE(differences, QStringList());
    QVERIFY(!QFileInfo::exists(app.file("Backup")));
    QCOMPARE(app.read("update.exe"), oldExe);
    QCOMPARE(app.hostStarts(), 0);
}

QTEST_GUILESS_MAIN(TestOddInstall)
#include "tst_oddinstall.moc"
