// update.exe killed (SIGKILL, through the fault-injection seam of the test build) after each file operation
// of an apply, from the journal's first write to its last state change, on a release with changed files,
// new files in new folders, a subfolder the installation had lost, and with or without a new update.exe; and on
// one that drops files and turns a file into a folder and a folder into a file.
// The next start must leave the installation wholly old (or, once the journal said replaced, wholly new)
// with no work folders and no journal, and a normal run after it must install the update.
//
// The rows are many: ctest runs the table in shards (support/testshard.h).
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/testshard.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString JournalPath = QStringLiteral("update/apply-journal.json");

// The installation as a table, folders included, without logs, the host's start record and the fetched
// copies of the server's version file and manifest (the HTTP check writes those before any apply) and the
// outcome record of the last run, with the staged copy that a run killed while writing it leaves.
FileTree installationTree(const Installation &app)
{
    FileTree tree = readTree(app.path());
    for (auto it = tree.begin(); it != tree.end();) {
        const QString &path = it.key();
        const bool ignored =
            path.endsWith(QStringLiteral(".log")) || path == QStringLiteral("host-started.txt") ||
            path == QStringLiteral("update/updateTmp.ini") || path == QStringLiteral("update/md5Tmp.txt") ||
            path == QStringLiteral("update/last-run.json") || path == QStringLiteral("update/last-run.json.new") ||
            path == QStringLiteral("update/installation-id");
        it = ignored ? tree.erase(it) : it + 1;
    }
    return tree;
}

// The files that the installed release of the "shape" case holds besides the usual ones: 2.0.0 drops some,
// makes the file lib/tool a folder and the folder lib/kit a file.
FileSet shapeInstalled()
{
    return {{QStringLiteral("plugins/a/x.dat"), "x 1.0.0"},       {QStringLiteral("plugins/b/y.dat"), "y 1.0.0"},
            {QStringLiteral("plugins/b/keep.dat"), "keep 1.0.0"}, {QStringLiteral("lib/tool"), "tool 1.0.0"},
            {QStringLiteral("lib/kit/a.dat"), "a 1.0.0"},         {QStringLiteral("lib/kit/deep/b.dat"), "b 1.0.0"}};
}

struct KillRun
{
    bool killed = false;
    int exitCode = -1;
    QByteArray log;
};

// Runs update.exe console with the kill seam set ("N", or "helper:N" for the helper-role run it hands over
// to) and waits for its end.
KillRun runKilledAfter(const Installation &app, const QString &operation)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("UPDATE_TEST_KILL_AFTER_OP"), operation);
    process.setProcessEnvironment(environment);
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.setWorkingDirectory(app.path());
    process.start();
    KillRun run;
    if (!process.waitForStarted(10000))
        return run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.killed = killedBySeam(process);
    run.exitCode = process.exitCode();
    run.log = app.log();
    return run;
}

// "plain": changed and new files; "self": the same with a new update.exe; "shape": files dropped (one folder
// emptied by it, one keeping the user's file), a file that becomes a folder and a folder that becomes a file.
QStringList releaseNames()
{
    return {QStringLiteral("plain"), QStringLiteral("self"), QStringLiteral("shape")};
}

} // namespace

class TestCrashSafeApply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedApplyIsWhollyOldOrNew_data();
    void killedApplyIsWhollyOldOrNew();

private:
    // An installation at 1.0.0 that has lost bin/plugins/, pointed at the release folder name of the web root.
    std::unique_ptr<Installation> installation(const QString &release) const;
    // A normal run installs the update; for a self-update, until the helper-role run has finished.
    QString installsTheUpdate(const Installation &app, bool selfUpdate, const FileTree &expected) const;

    std::unique_ptr<QTemporaryDir> webRoot;
    std::unique_ptr<NginxFixture> nginx;
    QByteArray newExe;
    quint16 closedPort = 0;
    // Per release (releaseNames()): the installation before and after a whole update, and the operation
    // of the journal's last state change.
    QMap<QString, FileTree> before;
    QMap<QString, FileTree> after;
    QMap<QString, int> lastOperation;
    QMap<QString, int> replacedOperation;
    // The helper-role run of the self-update: the operation of its state done, and the two work-folder
    // removals after it.
    int helperDoneOperation = 0;
};

std::unique_ptr<Installation> TestCrashSafeApply::installation(const QString &release) const
{
    auto app = std::make_unique<Installation>();
    QDir(app->file(QStringLiteral("bin/plugins"))).removeRecursively();
    if (release == QStringLiteral("shape")) {
        const FileSet extra = shapeInstalled();
        writeTree(app->path(), extra);
        FileSet listed = installedFiles();
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            listed.insert(it.key(), it.value());
        writeFile(app->file(QStringLiteral("md5.txt")), manifestOf(listed));
        // No release listed it: it stays whatever happens.
        writeFile(app->file(QStringLiteral("plugins/b/mine.dat")), "the user's");
    }
    // The same system.cfg in every installation, so that whole trees compare.
    app->set(QStringLiteral("Server/UpdatePort"), QString::number(closedPort));
    app->set(QStringLiteral("Update/URL"), nginx->baseUrl() + release + QLatin1Char('/'));
    app->set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    return app;
}

QString TestCrashSafeApply::installsTheUpdate(const Installation &app, bool selfUpdate, const FileTree &expected) const
{
    const ToolRun run = app.run({QStringLiteral("console")});
    if (!run.finished || run.exitCode != 0)
        return QStringLiteral("the normal run did not end well (exit code %1): ").arg(run.exitCode) +
               QString::fromUtf8(run.out);
    if (selfUpdate && !QTest::qWaitFor([&] { return app.hostStarts() == 1; }, 60000))
        return QStringLiteral("the host program was not started after the self-update");
    if (QFileInfo::exists(app.file(JournalPath)))
        return QStringLiteral("the journal stayed");
    return differencesBetween(installationTree(app), expected).join(QStringLiteral(", "));
}

void TestCrashSafeApply::initTestCase()
{
    webRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(webRoot->isValid());
    nginx = std::make_unique<NginxFixture>(webRoot->path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
    newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
    closedPort = closedLoopbackPort();

    FileSet changes{{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                    {QStringLiteral("bin/plugins/codec.dll"), "codec 2.0.0"},
                    {QStringLiteral("bin/new.dll"), "new 2.0.0"},
                    {QStringLiteral("data/fresh/more.dat"), "more 2.0.0"},
                    {QStringLiteral("readme.txt"), "readme 2.0.0"}};
    const Release plain(changes);
    QVERIFY(publishHttp(plain, QStringLiteral("2.0.0"), webRoot->path() + QStringLiteral("/plain")));
    FileSet shapeChanges{{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                         {QStringLiteral("plugins/b/keep.dat"), "keep 1.0.0"},
                         {QStringLiteral("lib/tool/main.dat"), "main 2.0.0"},
                         {QStringLiteral("lib/kit"), "kit 2.0.0"}};
    const Release shape(shapeChanges);
    QVERIFY(publishHttp(shape, QStringLiteral("2.0.0"), webRoot->path() + QStringLiteral("/shape")));
    changes.insert(QStringLiteral("update.exe"), newExe);
    const Release self(changes);
    QVERIFY(publishHttp(self, QStringLiteral("2.0.0"), webRoot->path() + QStringLiteral("/self")));

    // One whole update of each release: the trees to expect, and how many operations the apply makes.
    for (const QString &release : releaseNames()) {
        const bool selfUpdate = release == QStringLiteral("self");
        const std::unique_ptr<Installation> app = installation(release);
        before.insert(release, installationTree(*app));
        const ToolRun run = app->run({QStringLiteral("console")});
        QVERIFY(run.finished);
        if (selfUpdate)
            QTRY_COMPARE_WITH_TIMEOUT(app->hostStarts(), 1, 60000);
        after.insert(release, installationTree(*app));
        QCOMPARE(after.value(release).value(QStringLiteral("bin/core.dll")), QByteArray("core 2.0.0"));
        if (release == QStringLiteral("shape")) {
            QCOMPARE(after.value(release).value(QStringLiteral("lib/kit")), QByteArray("kit 2.0.0"));
            QVERIFY(!after.value(release).contains(QStringLiteral("plugins/a/")));
            QCOMPARE(after.value(release).value(QStringLiteral("plugins/b/mine.dat")), QByteArray("the user's"));
        }
        QCOMPARE(after.value(release).value(QStringLiteral("update.exe")) == newExe, selfUpdate);
        lastOperation.insert(release, operationOfJournalState(app->log(), selfUpdate ? QStringLiteral("helper")
                                                                                     : QStringLiteral("replaced")));
        replacedOperation.insert(release, selfUpdate ? lastOperation.value(release) + 1 : lastOperation.value(release));
        QVERIFY2(lastOperation.value(release) > 10, app->log().constData());
        if (selfUpdate)
            helperDoneOperation = operationOfJournalState(app->log(), QStringLiteral("done"));
    }
    QVERIFY(helperDoneOperation > 0);
}

void TestCrashSafeApply::killedApplyIsWhollyOldOrNew_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("helperRole");
    for (const QString &release : releaseNames()) {
        for (int operation = 1; operation <= lastOperation.value(release); ++operation) {
            if (inThisShard())
                QTest::newRow(qPrintable(QStringLiteral("%1, killed after operation %2").arg(release).arg(operation)))
                    << release << operation << false;
        }
    }
    for (int operation = 1; operation <= helperDoneOperation + 2; ++operation) {
        if (inThisShard())
            QTest::newRow(qPrintable(QStringLiteral("self, helper-role run killed after operation %1").arg(operation)))
                << QStringLiteral("self") << operation << true;
    }
}

void TestCrashSafeApply::killedApplyIsWhollyOldOrNew()
{
    QFETCH(QString, release);
    QFETCH(int, operation);
    QFETCH(bool, helperRole);
    const bool selfUpdate = release == QStringLiteral("self");
    const std::unique_ptr<Installation> app = installation(release);
    QCOMPARE(installationTree(*app), before.value(release));

    if (helperRole) {
        // The run that hands over ends well; the helper-role run it leads to is killed.
        const KillRun handOver = runKilledAfter(*app, QStringLiteral("helper:%1").arg(operation));
        QVERIFY(!handOver.killed);
        QCOMPARE(handOver.exitCode, 0);
        // Killed records may not reach the log: wait for the helper to have started the helper-role run,
        // then for that run to be gone.
        const bool ended = QTest::qWaitFor(
            [&] {
                return app->read(QStringLiteral("update-helper.log")).contains("updatehelper HelperSuccess") &&
                       !isRunning(app->exe(), "updatehelper");
            },
            60000);
        QVERIFY2(ended, app->read(QStringLiteral("update-helper.log")).toPercentEncoding(" []:/.-_").constData());
        // Killed before it removed the journal.
        QVERIFY(QFileInfo::exists(app->file(JournalPath)));
        QCOMPARE(app->hostStarts(), 0);
    } else {
        const KillRun killed = runKilledAfter(*app, QString::number(operation));
        QVERIFY2(killed.killed, killed.log.constData());
    }

    // The next start finds the server gone: it can only recover.
    const QString online = webRoot->path() + QLatin1Char('/') + release;
    QVERIFY(QDir().rename(online, online + QStringLiteral("-off")));
    const ToolRun recovery = app->run({QStringLiteral("console")});
    QVERIFY(QDir().rename(online + QStringLiteral("-off"), online));
    QVERIFY(recovery.finished);
    const QByteArray recoveryLog = app->log().mid(app->log().lastIndexOf("Update started"));
    QVERIFY2(recovery.exitCode == 0, (QByteArray("exit code ") + QByteArray::number(recovery.exitCode) + ": " +
                                      recoveryLog.toPercentEncoding(" []:/.-_"))
                                         .constData());
    const bool wasReplaced = helperRole || operation >= replacedOperation.value(release);
    const FileTree &expected = wasReplaced ? after.value(release) : before.value(release);
    QCOMPARE(differencesBetween(installationTree(*app), expected).join(QStringLiteral(", ")), QString());
    QVERIFY(!QFileInfo::exists(app->file(JournalPath)));
    QVERIFY(!QFileInfo::exists(app->file(QStringLiteral("UpdateTmp"))));
    QVERIFY(!QFileInfo::exists(app->file(QStringLiteral("Backup"))));
    const QRegularExpression recovered(
        QStringLiteral("\\[warning\\] \\[\\d+\\] An update from 1.0.0 to 2.0.0 was cut off"));
    QVERIFY(recovered.match(QString::fromUtf8(app->log())).hasMatch());

    if (wasReplaced)
        return;
    QCOMPARE(installsTheUpdate(*app, selfUpdate, after.value(release)), QString());
}

QTEST_GUILESS_MAIN(TestCrashSafeApply)
#include "tst_crashsafeapply.moc"
