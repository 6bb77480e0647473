// What update.exe says about the set-up mistakes a new user makes: no system.cfg, misspelt keys and sections,
// an HTTP address without its trailing slash, and which channel the run takes and why.
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/unwritable.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The whole JSON line that ends a run whose set-up failed: update is true although success is
// false. unwritableInstallationStopsAtStart compares it exactly, saysWhatIsWrong only as a prefix.
const QByteArray SetupFailureLine = R"({"errormsg":"Controller initialization failed","success":false,"update":true})";
const QByteArray NoChannelLine =
    QStringLiteral(R"({"errormsg":"TCP升级服务连接失败","success":false,"update":false})").toUtf8();
// Also serves as a switch: saysWhatIsWrong waits for the host program only in rows that expect
// this line.
const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";

// The start of the known key list in the order update.exe prints it. A key added at the end leaves
// the rows valid; one inserted or moved within this part breaks them.
const QString UpdateKeys = QStringLiteral(
    "URL, ExeName, HostExe, UpdateExe, UpdateHelperExe, HttpEnable, CheckTimeout, MaxFileSize, PublicKey, "
    "RetryDelays");

// Whether the log holds a record of that level whose message begins with message (lists of known keys and
// sections may grow at their end).
bool logHolds(const QByteArray &log, const QString &level, const QString &message)
{
    // Level and message are looked up apart because a further bracketed field stands between them.
    // For "warning" the tag is "] [warning] [", which ends inside that field.
    const QByteArray tag = "] [" + level.toUtf8() + "] [";
    // The closing bracket and the space tie the message to the end of a bracketed field, so the
    // text in the middle of another message does not count.
    const QByteArray start = "] " + message.toUtf8();
    // Going line by line makes level and message come from the same record. A message with a line
    // break in it would never be found.
    for (const QByteArray &line : log.split('\n')) {
        const int at = line.indexOf(tag);
        // The search for the message starts behind the tag, so a match before the level is not
        // taken.
        if (at >= 0 && line.indexOf(start, at + tag.size()) >= 0)
            return true;
    }
    return false;
}

} // namespace

class TestSetupMistakes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void saysWhatIsWrong_data();
    void saysWhatIsWrong();
    void unwritableInstallationStopsAtStart_data();
    void unwritableInstallationStopsAtStart();

private:
    // Declared before nginx and so destroyed after it: the served folder outlives the server
    // object.
    QTemporaryDir webRoot;
    std::unique_ptr<NginxFixture> nginx;
};

// Runs once. The release and the server are shared by all rows, so a test must not change what
// lies in webRoot.
void TestSetupMistakes::initTestCase()
{
    QVERIFY(webRoot.isValid());
    // One changed file is enough to give the HTTP rows an update to find and install.
    const Release release({{QStringLiteral("bin/core.dll"), "core 2.0.0"}});
    QVERIFY(publishHttp(release, QStringLiteral("2.0.0"), webRoot.path() + QStringLiteral("/app")));
    nginx = std::make_unique<NginxFixture>(webRoot.path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
}

// Each row streams its values in the order of the columns: key, value, http, exit code, JSON line,
// log level, message.
void TestSetupMistakes::saysWhatIsWrong_data()
{
    // key empty: no system.cfg at all. With http the installation asks nginx, else HTTP is off. In message,
    // %cfg is the path of system.cfg, %port the closed TCP port, %url the web folder's address without "/".
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("http");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("message");

    QTest::newRow("no system.cfg") << ""
                                   << "" << false << 1 << SetupFailureLine << "error"
                                   << "Settings file not found: %cfg";
    // Finding no channel still ends with exit code 0; only the JSON line tells that nothing was
    // checked. The rows with exit code 1 are those where the set-up itself fails.
    QTest::newRow("HostExee") << "Update/HostExee"
                              << "host.exe" << false << 0 << NoChannelLine << "warning"
                              << "Unknown key HostExee in [Update] of system.cfg; known keys: " + UpdateKeys;
    QTest::newRow("Url") << "Update/Url"
                         << "http://127.0.0.1/" << false << 0 << NoChannelLine << "warning"
                         << "Unknown key Url in [Update] of system.cfg; known keys: " + UpdateKeys;
    QTest::newRow("UpdatPort") << "Server/UpdatPort"
                               << "8888" << false << 0 << NoChannelLine << "warning"
                               << "Unknown key UpdatPort in [Server] of system.cfg; known keys: UpdateServer, "
                                  "UpdatePort";
    QTest::newRow("section misspelt")
        << "Sever/UpdateServer"
        << "127.0.0.1" << false << 0 << NoChannelLine << "warning"
        << "Unknown section [Sever] in system.cfg; known sections: Update, Server, General, Paths, Project, Apply";
    // The warning does not stop the run: with the slash added the release is found and installed,
    // hence UpdateLine.
    QTest::newRow("URL without trailing slash")
        << "Update/URL"
        << "%url" << true << 0 << UpdateLine << "warning"
        << "[Update] URL \"%url\" does not end with \"/\"; the files are looked for below %url/";
    QTest::newRow("TCP not reachable, HTTP disabled") << "Update/HttpEnable"
                                                      << "false" << false << 0 << NoChannelLine << "info"
                                                      << "TCP server 127.0.0.1:%port not reachable, HTTP disabled";
    QTest::newRow("TCP not reachable, using HTTP") << "Update/HttpEnable"
                                                   << "true" << true << 0 << UpdateLine << "info"
                                                   << "TCP server 127.0.0.1:%port not reachable, using HTTP";
    // An empty server gives another message than a server that does not answer, as in the row
    // before.
    QTest::newRow("no TCP server, using HTTP") << "Server/UpdateServer"
                                               << "" << true << 0 << UpdateLine << "info"
                                               << "No TCP server configured, using HTTP";
    QTest::newRow("port no number") << "Server/UpdatePort"
                                    << "88x" << false << 0 << NoChannelLine << "info"
                                    << "[Server] UpdatePort \"88x\" names no port, HTTP disabled";
    QTest::newRow("RetryDelays no list of seconds")
        << "Update/RetryDelays"
        << "1,two" << false << 0 << NoChannelLine << "warning"
        << "[Update] RetryDelays \"1,two\" is no list of pauses in seconds (each 0 to 3600, at most 32); the default "
           "pauses hold";
    QTest::newRow("HttpEnable misspelt") << "Update/HttpEnable"
                                         << "ture" << false << 0 << NoChannelLine << "warning"
                                         << "[Update] HttpEnable \"ture\" is neither true nor false; HTTP stays off";
    // Asked for as type 1, the check would fetch another product's release.
    for (const char *type : {"7", "0", "3x"})
        QTest::newRow(qPrintable(QStringLiteral("Type %1").arg(QLatin1String(type))))
            << "Project/Type" << type << false << 1 << SetupFailureLine << "error"
            << QStringLiteral("[Project] Type \"%1\" is no project type (1 to 6); nothing is checked or changed")
                   .arg(QLatin1String(type));
    // Only the opening of the JSON line is given, so the error text in it is left open. The row's
    // empty value replaces the URL that http set first.
    QTest::newRow("HTTP without URL") << "Update/URL"
                                      << "" << true << 0 << QByteArray(R"({"errormsg":)") << "warning"
                                      << "[Update] URL is empty: there is no HTTP server to ask";
}

void TestSetupMistakes::saysWhatIsWrong()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, http);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, line);
    QFETCH(QString, level);
    QFETCH(QString, message);

    Installation app;
    const QString webFolder = nginx->baseUrl() + QStringLiteral("app");
    // Set before the row's own key, so that a row can override either value, such as the URL
    // without its slash.
    if (http) {
        app.set(QStringLiteral("Update/URL"), webFolder + QLatin1Char('/'));
        app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    }
    // Read before the row's change: one row overwrites the port with "88x" and another removes
    // system.cfg, after which the port could no longer be looked up.
    const QString closedPort =
        QSettings(app.file("system.cfg"), QSettings::IniFormat).value("Server/UpdatePort").toString();
    if (key.isEmpty())
        QVERIFY(QFile::remove(app.file("system.cfg")));
    else
        app.set(key, QString(value).replace(QStringLiteral("%url"), webFolder));
    // Value and message get the same webFolder, so the address expected in the log is exactly the
    // one written to system.cfg.
    message.replace(QStringLiteral("%cfg"), QDir::toNativeSeparators(app.file("system.cfg")))
        .replace(QStringLiteral("%port"), closedPort)
        .replace(QStringLiteral("%url"), webFolder);

    const ToolRun run = app.run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // A prefix comparison serves both the rows with a full line and the one that gives only its
    // beginning.
    QVERIFY2(lastJsonLine(run.out).startsWith(line), run.out.constData());
    QVERIFY2(logHolds(app.log(), level, message), app.log().constData());
    // Info records and above reach standard output too.
    QVERIFY(run.out.contains(message.toUtf8()));
    // One slash between every folder and what lies below it, whatever the address ends with.
    for (const QString &request : nginx->requestLines())
        QVERIFY2(!request.contains(QStringLiteral("//")), qPrintable(request));
    // The host program may start only after update.exe has ended, so its count is polled for up to
    // ten seconds.
    if (line == UpdateLine)
        QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestSetupMistakes::unwritableInstallationStopsAtStart_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("read-only mount") << "mount";
    QTest::newRow("no write permission") << "mode";
}

// An installation that cannot be written must stop the run before it asks the server or changes a
// file, although the settings offer it an update.
void TestSetupMistakes::unwritableInstallationStopsAtStart()
{
    QFETCH(QString, how);
    Installation app;
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    // Taken after the settings are written, so that they belong to the expected state.
    const FileSet installed = app.snapshot();
    // The path without its trailing slash; the expected message below puts the slash back.
    const QString folder = app.path().chopped(1);
    // Both hold for root: a read-only mount refuses it too, and setpriv takes away what lets it past a mode.
    std::unique_ptr<ReadOnlyMount> mount;
    // Only one of the two guards is set in a row, and which one also decides how update.exe is
    // run. Declared after app, both are destroyed before it.
    std::unique_ptr<ReadOnlyMode> mode;
    if (how == QLatin1String("mount")) {
        mount = std::make_unique<ReadOnlyMount>(folder);
        // Mounting depends on the machine, so a refusal skips the row, while a mode that cannot be
        // set fails it.
        if (!mount->isMounted())
            QSKIP("this machine does not let the test mount");
    } else {
        mode = std::make_unique<ReadOnlyMode>(folder);
        QVERIFY(mode->isSet());
    }

    // The server is shared with the earlier rows, so only the difference in the number of requests
    // says something about this run.
    const int requestsBefore = nginx->requestLines().size();
    const ToolRun run =
        mode ? runWithoutModeOverride(app.exe(), {QStringLiteral("console")}) : app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(lastJsonLine(run.out), SetupFailureLine);
    const QByteArray said = run.out + run.err;
    // The message names the folder with its slash and opens a bracket; what follows the bracket is
    // left open. Either output stream may carry it.
    QVERIFY2(said.contains("The installation cannot be written: " + folder.toUtf8() + "/ ("), said.constData());
    QCOMPARE(nginx->requestLines().size(), requestsBefore);
    QCOMPARE(app.differencesFrom(installed), QStringList());
}

QTEST_GUILESS_MAIN(TestSetupMistakes)
#include "tst_setupmistakes.moc"
