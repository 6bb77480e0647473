// What only Windows does to an update, with the Windows build of update.exe under Wine (scripts/test-windows.sh):
// a second update.exe at once, an installed file another program holds without sharing deletes, a DLL of
// the application folder that a shared-Qt updater would have loaded itself, and a self-update in a folder
// whose name is Chinese with spaces (the GBK delayed-start script). Skipped in Linux runs.
#include "support/clientprograms.h"
#include "support/hostileserver.h"
#include "support/installation.h"
#include "support/scriptedhttpserver.h"

#include <QProcess>
#include <QTest>

#include <memory>

namespace {

// Keeps a file open from another Windows program, without sharing writes or deletes, until released.
class HeldFile
{
public:
    explicit HeldFile(const QString &path)
    {
        setCommand(holder, clientBinDir() + QStringLiteral("/file-holder.exe"), {windowsPathOf(path)});
        holder.start();
        held = holder.waitForStarted() && holder.waitForReadyRead(20000) && holder.readLine().trimmed() == "held";
    }
    ~HeldFile() { release(); }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    bool isHeld() const { return held; }
    void release()
    {
        if (holder.state() == QProcess::NotRunning)
            return;
        holder.closeWriteChannel();
        if (!holder.waitForFinished(10000))
            holder.kill();
        holder.waitForFinished();
    }

private:
    QProcess holder;
    bool held = false;
};

} // namespace

class TestWindowsClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void secondUpdateExeAtOnceEndsWithOne();
    void heldFileIsWaitedForThenReplaced();
    void fileHeldForGoodRollsBack();
    void applicationDllIsReplaced();
    void selfUpdateInAChineseFolderWithSpaces();
};

void TestWindowsClient::init()
{
    if (!runsWindowsClient())
        QSKIP("Runs with the Windows programs only (scripts/test-windows.sh)");
}

void TestWindowsClient::secondUpdateExeAtOnceEndsWithOne()
{
    Installation app;
    // The first run waits in its check: its version file stalls after three bytes.
    ScriptedHttpServer server;
    server.setResponse(QStringLiteral("/update.ini"), "[Version]\nVersion=2.0.0\n", ScriptedHttpServer::Kind::Stall, 3);
    app.set(QStringLiteral("Update/URL"), server.baseUrl());
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    QProcess first;
    setCommand(first, app.exe(), {QStringLiteral("console")});
    first.start();
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server.requestedPaths().contains(QStringLiteral("/update.ini")), 20000);

    const ToolRun second = app.run({QStringLiteral("console")});
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.out.contains("Another update.exe is already running for this installation"),
             second.out.constData());
    QCOMPARE(lastJsonLine(second.out), QByteArray());
    // Standard output carries the records as on Linux: no text mode that makes CR LF into CR CR LF.
    QVERIFY(second.out.endsWith("exit code 1)\r\n"));
    QVERIFY(!second.out.contains("\r\r\n"));

    server.release();
    QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, 30000);
    QCOMPARE(app.hostStarts(), 0);
}

void TestWindowsClient::heldFileIsWaitedForThenReplaced()
{
    Installation app;
    HostileServer server(Channel::Http);
    server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("readme.txt"), "readme 2.0.0"}});
    server.configure(app);
    auto held = std::make_unique<HeldFile>(app.file(QStringLiteral("readme.txt")));
    QVERIFY(held->isHeld());

    // Let go once the replace has waited for it once.
    const ToolRun run = runServing(app, {QStringLiteral("console")}, [&] {
        if (held && app.log().contains("trying again in"))
            held.reset();
        return false;
    });
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(app.log().contains("The file is locked"));
    QCOMPARE(app.read(QStringLiteral("readme.txt")), QByteArray("readme 2.0.0"));
    QCOMPARE(app.read(QStringLiteral("bin/core.dll")), QByteArray("core 2.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestWindowsClient::fileHeldForGoodRollsBack()
{
    Installation app;
    app.set(QStringLiteral("Apply/ReplaceTries"), QStringLiteral("3"));
    app.set(QStringLiteral("Apply/ReplaceRetryMs"), QStringLiteral("10"));
    HostileServer server(Channel::Http);
    server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"},
                  {QStringLiteral("bin/added/new.dll"), "new 2.0.0"},
                  {QStringLiteral("readme.txt"), "readme 2.0.0"}});
    server.configure(app);
    const FileSet installed = app.snapshot();
    const HeldFile held(app.file(QStringLiteral("readme.txt")));
    QVERIFY(held.isHeld());

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(app.log().count("trying again in"), 2);
    QVERIFY(app.log().contains(QStringLiteral("文件回退完成").toUtf8()));
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QVERIFY(!QFileInfo::exists(app.file(QStringLiteral("bin/added"))));
    QVERIFY(!QFileInfo::exists(app.file(QStringLiteral("update/apply-journal.json"))));
}

void TestWindowsClient::applicationDllIsReplaced()
{
    // A shared-Qt update.exe maps the Qt5Core.dll of its own folder, which Windows then refuses to replace;
    // a single-file one loads nothing from there.
    Installation app;
    QVERIFY(writeFile(app.file(QStringLiteral("Qt5Core.dll")), readFile(clientBinDir() + "/host-standin.exe")));
    HostileServer server(Channel::Http);
    server.serve({{QStringLiteral("Qt5Core.dll"), "Qt5Core 2.0.0"}});
    server.configure(app);

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(app.read(QStringLiteral("Qt5Core.dll")), QByteArray("Qt5Core 2.0.0"));
    QVERIFY(!app.log().contains("trying again in"));
}

void TestWindowsClient::selfUpdateInAChineseFolderWithSpaces()
{
    Installation app(QStringLiteral("我的 应用 程序"));
    const QByteArray newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
    HostileServer server(Channel::Http);
    server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("update.exe"), newExe}});
    server.configure(app);

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // cmd.exe read the GBK script, started update-helper.exe from the Chinese path, and it the new update.exe.
    QTRY_VERIFY2_WITH_TIMEOUT(app.read(QStringLiteral("update-helper.log")).contains("updatehelper HelperSuccess"),
                              app.log().constData(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
    QCOMPARE(app.read(QStringLiteral("update.exe")), newExe);
    QCOMPARE(app.read(QStringLiteral("bin/core.dll")), QByteArray("core 2.0.0"));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(app.file(QStringLiteral("update/apply-journal.json"))), 20000);
    QVERIFY(!QFileInfo::exists(app.file(QStringLiteral("update.exe.old"))));
}

QTEST_GUILESS_MAIN(TestWindowsClient)
#include "tst_windowsclient.moc"
