// End-to-end start of update.exe: its log file, the fall-back output and the single-instance guard.
#include "base/instanceguard.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// An HTTP "server" that accepts connections and never answers: an update.exe checking against it stays
// inside its run, past the guard, until it is killed.
class SilentServer
{
public:
    SilentServer() { server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()); }
    QTcpServer server;
};

Settings stallingSettings(const SilentServer &silent)
{
    return {{"Update/URL", silent.url()}, {"Update/HttpEnable", "true"}, {"Paths/Log", "logs/"}};
}

const Settings offlineSettings = {{"Update/HttpEnable", "false"}, {"Paths/Log", "logs/"}};

// Starts update.exe and returns once it has reached the check (the silent server saw its connection).
bool startHeldInstance(QProcess &process, const TempAppFolder &folder, SilentServer &silent)
{
    QSignalSpy connections(&silent.server, &QTcpServer::newConnection);
    process.setWorkingDirectory(folder.path());
    process.start(folder.exe(), {QStringLiteral("console")});
    if (!process.waitForStarted())
        return false;
    // Stop waiting early when the process ends instead of reaching the check.
    return QTest::qWaitFor([&] { return !connections.isEmpty() || process.state() != QProcess::Running; }, 30000) &&
           !connections.isEmpty();
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void logFileHoldsStartAndCommandLine()
    {
        TempAppFolder folder;
        folder.writeSystemCfg(offlineSettings);
        const ToolRun run = runTool(folder.exe(), {QStringLiteral("console"), QStringLiteral("参数 2")});
        QVERIFY(run.finished);
        const QByteArray log = readFile(folder.file(QStringLiteral("logs/update.log")));
        QVERIFY2(log.contains("] [info] ["), log.constData());
        QVERIFY(log.contains("Update started\r\n"));
        QVERIFY(log.contains("] [debug] [") && log.contains("Command Line Arguments:"));
        QVERIFY(log.contains("argv[0] =" + folder.exe().toUtf8()));
        QVERIFY(log.contains("argv[1] =console"));
        QVERIFY(log.contains(QStringLiteral("argv[2] =参数 2").toUtf8()));
        // Debug records reach the file only; info records reach standard output too.
        QVERIFY(run.out.contains("Update started"));
        QVERIFY(!run.out.contains("argv["));
    }

    void unwritableLogFolderFallsBackToConsole()
    {
        TempAppFolder folder;
        // A regular file stands where the log folder should be: no one, root included, can create it.
        QVERIFY(writeFile(folder.file(QStringLiteral("blocker")), "not a folder"));
        folder.writeSystemCfg({{"Update/HttpEnable", "false"}, {"Paths/Log", "blocker/"}});
        const ToolRun run = runTool(folder.exe(), {QStringLiteral("console")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("Log initialization failed: "), run.err.constData());
        QVERIFY(run.out.contains("[INFO] Update started\n"));
    }

    void secondInstanceEndsWithOne_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("console") << QStringList{QStringLiteral("console")};
        QTest::newRow("window") << QStringList{};
        QTest::newRow("helper") << QStringList{QStringLiteral("updatehelper"), QStringLiteral("HelperSuccess")};
    }

    // The test holds the instance lock of the folder's update.exe, as a running update.exe would.
    void secondInstanceEndsWithOne()
    {
        QFETCH(QStringList, arguments);
        TempAppFolder folder;
        folder.writeSystemCfg(offlineSettings);
        InstanceLock held;
        QVERIFY(tryLockInstance(held, instanceKeyFor(QFileInfo(folder.exe()).canonicalFilePath())));

        const ToolRun second = runTool(folder.exe(), arguments);
        QVERIFY(second.finished);
        QCOMPARE(second.exitCode, 1);
        QVERIFY(lastJsonLine(second.out).isEmpty());
        // It says why, on standard output and in its log, besides its own start-up lines.
        const QByteArray what = "Another update.exe is already running for this installation (" +
                                QFileInfo(folder.exe()).canonicalFilePath().toUtf8() +
                                "); this one ends without doing anything (exit code 1)";
        QVERIFY2(second.out.contains(what), second.out.constData());
        const QByteArray log = readFile(folder.file(QStringLiteral("logs/update.log")));
        QList<QByteArray> errors;
        for (const QByteArray &line : log.split('\n'))
            if (line.contains("] [error] ["))
                errors << line.trimmed();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().endsWith("] " + what), errors.first().constData());
        QCOMPARE(log.count("Update started"), 1);

        // Once the lock is free again the same start runs.
        held.release();
        const ToolRun next = runTool(folder.exe(), {QStringLiteral("console")});
        QVERIFY(next.finished);
        QCOMPARE(next.exitCode, 0);
        QVERIFY(!next.out.contains("Another update.exe"));
    }

    // Without a usable temporary folder there is no lock to take: the run ends, saying so.
    void lockThatCannotBeTakenEndsWithOne()
    {
        TempAppFolder folder;
        folder.writeSystemCfg(offlineSettings);
        QVERIFY(writeFile(folder.file(QStringLiteral("not-a-folder")), "a file"));
        const QByteArray previous = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(folder.file(QStringLiteral("not-a-folder"))));
        const ToolRun run = runTool(folder.exe(), {QStringLiteral("console")});
        qputenv("TMPDIR", previous);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(lastJsonLine(run.out).isEmpty());
        QVERIFY2(run.out.contains("Cannot open the instance lock file "), run.out.constData());
        QVERIFY(run.out.contains("Cannot take the single-instance lock of "));
        QVERIFY(!run.out.contains("Another update.exe"));
    }

    // A real first run holds the lock while it checks.
    void runningInstanceKeepsTheSecondOut()
    {
        TempAppFolder folder;
        SilentServer silent;
        folder.writeSystemCfg(stallingSettings(silent));
        QProcess first;
        QVERIFY(startHeldInstance(first, folder, silent));

        const ToolRun second = runTool(folder.exe(), {QStringLiteral("console")});
        first.kill();
        first.waitForFinished();
        QVERIFY(second.finished);
        QCOMPARE(second.exitCode, 1);
        QVERIFY(second.out.contains("Another update.exe is already running for this installation"));
        QCOMPARE(readFile(folder.file(QStringLiteral("logs/update.log"))).count("Update started"), 2);
    }

    void copiesInTwoFoldersBothRun()
    {
        TempAppFolder held, other;
        SilentServer silent;
        held.writeSystemCfg(stallingSettings(silent));
        other.writeSystemCfg(offlineSettings);
        QProcess first;
        QVERIFY(startHeldInstance(first, held, silent));

        const ToolRun second = runTool(other.exe(), {QStringLiteral("console")});
        first.kill();
        first.waitForFinished();
        QVERIFY(second.finished);
        QCOMPARE(second.exitCode, 0);
    }

    void killedInstanceLeavesNoStaleLock()
    {
        TempAppFolder folder;
        SilentServer silent;
        folder.writeSystemCfg(stallingSettings(silent));
        QProcess first;
        QVERIFY(startHeldInstance(first, folder, silent));
        first.kill(); // SIGKILL: nothing of it runs any more
        QVERIFY(first.waitForFinished());

        folder.writeSystemCfg(offlineSettings);
        const ToolRun next = runTool(folder.exe(), {QStringLiteral("console")});
        QVERIFY(next.finished);
        QCOMPARE(next.exitCode, 0);
    }

    // The lock file in the system's temporary folder goes with the run that ends; a killed run leaves it, and
    // the next run takes it over.
    void instanceLeavesNoLockFile()
    {
        QTemporaryDir systemTemp;
        QVERIFY(systemTemp.isValid());
        const QByteArray previous = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(systemTemp.path()));
        const auto lockFiles = [&systemTemp] {
            return QDir(systemTemp.path()).entryList({QStringLiteral("update-instance-*.lock")}, QDir::Files);
        };
        TempAppFolder folder;
        SilentServer silent;
        folder.writeSystemCfg(stallingSettings(silent));
        QProcess first;
        QVERIFY(startHeldInstance(first, folder, silent));
        QCOMPARE(lockFiles().size(), 1);
        first.kill();
        QVERIFY(first.waitForFinished());
        QCOMPARE(lockFiles().size(), 1);

        folder.writeSystemCfg(offlineSettings);
        const ToolRun next = runTool(folder.exe(), {QStringLiteral("console")});
        qputenv("TMPDIR", previous);
        QVERIFY(next.finished);
        QCOMPARE(next.exitCode, 0);
        QCOMPARE(lockFiles(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
