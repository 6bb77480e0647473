// The exit code of a console run of update.exe against update-server, off screen, where the windows close by
// themselves once the outcome is logged: 0 after an update, 2 after a failed download, 3 after an apply that
// failed (rolled back, or never started).
#include "control/controler.h"
#include "support/installation.h"
#include "support/updateserverprocess.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {

// The log's warnings and errors, to say why a run ended as it did.
QString problemsIn(const QByteArray &log)
{
    QStringList problems;
    for (const QByteArray &line : log.split('\n')) {
        if (line.contains("] [error] [") || line.contains("] [warning] ["))
            problems.append(QString::fromUtf8(line.mid(line.indexOf("] [") + 2)).trimmed());
    }
    return problems.join(QLatin1Char('|'));
}

// While it lives, the processes this test starts see no display and no platform named.
class NoDisplay
{
public:
    explicit NoDisplay(bool active)
    {
        if (!active)
            return;
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
            if (qEnvironmentVariableIsSet(name)) {
                saved.append({name, qgetenv(name)});
                qunsetenv(name);
            }
        }
    }
    ~NoDisplay()
    {
        for (const auto &[name, value] : saved)
            qputenv(name, value);
    }

private:
    QList<QPair<const char *, QByteArray>> saved;
};

} // namespace

class TestExitCodes : public QObject
{
    Q_OBJECT

private slots:
    void consoleRunEndsWithItsOutcome_data();
    void consoleRunEndsWithItsOutcome();
};

void TestExitCodes::consoleRunEndsWithItsOutcome_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("logLine");
    // Whether QT_QPA_PLATFORM names the off-screen platform, or update.exe picks it for lack of a display.
    QTest::addColumn<bool>("named");
    QTest::newRow("updated") << "" << 0 << "Installed version is now 2.0.0" << true;
    const QString downloadFailed = QStringLiteral("The download failed or was cancelled; nothing was changed");
    QTest::newRow("download fails") << "download" << int(ExitDownloadFailed) << downloadFailed << true;
    QTest::newRow("download fails, no display") << "download" << int(ExitDownloadFailed) << downloadFailed << false;
    QTest::newRow("backup fails") << "backup" << int(ExitNotApplied) << "The backup failed; nothing was changed"
                                  << true;
    QTest::newRow("replacement fails, rolled back")
        << "replace" << int(ExitNotApplied) << "The update could not be applied and was rolled back" << true;
    QTest::newRow("host program missing")
        << "host" << int(ExitHostMissing) << "The host program does not exist: " << true;
}

void TestExitCodes::consoleRunEndsWithItsOutcome()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, logLine);
    QFETCH(bool, named);

    Installation app;
    FileSet latest = installedFiles();
    latest.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
    // Sorts after every other entry: the replacement has put the rest in place when it reaches it.
    latest.insert(QStringLiteral("zz.dat"), "data 2.0.0");
    const TcpReleases releases(QStringLiteral("2.0.0"), latest);
    UpdateServerProcess server;
    QVERIFY(server.start({releases.path()}));
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server.port()));

    // Each fault holds for root: a file or a folder where the other is needed.
    if (fault == QLatin1String("download"))
        QVERIFY(writeFile(app.file("UpdateTmp"), "a file where the download goes"));
    if (fault == QLatin1String("backup")) {
        QVERIFY(QFile::remove(app.file("update/update.ini")));
        QVERIFY(QDir().mkpath(app.file("update/update.ini")));
    }
    // A folder where the replacement stages its copy of zz.dat.
    if (fault == QLatin1String("replace"))
        QVERIFY(writeFile(app.file("zz.dat.update-new/keep.txt"), "keep"));
    if (fault == QLatin1String("host"))
        QVERIFY(QFile::remove(app.file("host.exe")));

    NoDisplay noDisplay(!named);
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QString::number(run.exitCode) + QLatin1Char(' ') + problemsIn(app.log())));
    // The JSON line stays the check's.
    QCOMPARE(lastJsonLine(run.out), QByteArray(R"({"errormsg":"","success":true,"update":true})"));
    QVERIFY2(app.log().contains(logLine.toUtf8()), app.log().constData());
    if (fault.isEmpty() || fault == QLatin1String("host")) {
        // The update is in place; a host program that is there is started.
        QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
        if (fault.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
        return;
    }
    // The old version stands, and so do its files.
    QCOMPARE(app.settingsVersion(), QStringLiteral("1.0.0"));
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 1.0.0"));
    QCOMPARE(app.hostStarts(), 0);
}

QTEST_GUILESS_MAIN(TestExitCodes)
#include "tst_exitcodes.moc"
