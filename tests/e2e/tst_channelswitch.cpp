// update.exe updating one installation over both channels in turn, against nginx and update-server: the
// version file and manifest an HTTP check fetched must not be installed by a later TCP update, and each
// sequence ends with one consistent installation (the last release's files, its manifest, its version file).
#include "support/hostileserver.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/updateserverprocess.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
const QByteArray NoUpdateLine = R"({"errormsg":"","success":true,"update":false})";

// Every release changes all files the one before changed, so that whatever the server lists against the
// installed 1.0.0, the result is that release as a whole.
FileSet releaseFiles(const QString &version)
{
    FileSet files = installedFiles();
    for (const QString &path : {QStringLiteral("bin/core.dll"), QStringLiteral("plugins/new/extra.dll")})
        files.insert(path, QFileInfo(path).baseName().toUtf8() + ' ' + version.toUtf8());
    if (version == QLatin1String("3.0.0"))
        files.insert(QStringLiteral("readme.txt"), "readme 3.0.0");
    return files;
}

} // namespace

class TestChannelSwitch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oneConsistentInstallation_data();
    void oneConsistentInstallation();
    void staleCopyThatStaysIsNotInstalled();

private:
    // One update to the given release over the channel; the installation's settings point at that channel only.
    void updateOver(const QString &channel, Installation &app, const QString &version);
    // The HTTP side of a release, under a web root of its own for the test.
    bool publish(const QString &version);

    std::unique_ptr<QTemporaryDir> webRoot;
    std::unique_ptr<NginxFixture> nginx;
};

void TestChannelSwitch::initTestCase()
{
    webRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(webRoot->isValid());
    nginx = std::make_unique<NginxFixture>(webRoot->path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
}

bool TestChannelSwitch::publish(const QString &version)
{
    const QString output = webRoot->path() + QStringLiteral("/") + version;
    if (QFileInfo::exists(output))
        return true;
    const FileSet files = releaseFiles(version);
    FileSet changes;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        changes.insert(it.key(), it.value());
    return publishHttp(Release(changes), version, output);
}

void TestChannelSwitch::updateOver(const QString &channel, Installation &app, const QString &version)
{
    const int startsBefore = app.hostStarts();
    std::unique_ptr<TcpReleases> releases;
    UpdateServerProcess server;
    if (channel == QLatin1String("tcp")) {
        releases = std::make_unique<TcpReleases>(version, withVersionFiles(releaseFiles(version), version));
        QVERIFY(server.start({releases->path()}));
        app.set(QStringLiteral("Server/UpdatePort"), QString::number(server.port()));
        app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("false"));
    } else {
        QVERIFY(publish(version));
        app.set(QStringLiteral("Server/UpdatePort"), QString::number(closedLoopbackPort()));
        app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + version + QLatin1Char('/'));
        app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    }
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), startsBefore + 1, 10000);
}

void TestChannelSwitch::oneConsistentInstallation_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("staleCopies"); // copies of an earlier tool's HTTP check are there before the first run
    QTest::newRow("tcp after http") << "http"
                                    << "tcp" << false;
    QTest::newRow("http after tcp") << "tcp"
                                    << "http" << false;
    QTest::newRow("tcp after stale copies of a check") << ""
                                                       << "tcp" << true;
    QTest::newRow("http after stale copies of a check") << ""
                                                        << "http" << true;
}

void TestChannelSwitch::oneConsistentInstallation()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, staleCopies);

    Installation app;
    if (staleCopies) {
        QVERIFY(
            writeFile(app.file(QStringLiteral("update/updateTmp.ini")), "[Version]\nVersion=0.9.0\nFolder=0.9.0\n"));
        QVERIFY(writeFile(app.file(QStringLiteral("update/md5Tmp.txt")), manifestOf(releaseFiles("0.9.0"))));
    }
    if (!first.isEmpty())
        updateOver(first, app, QStringLiteral("2.0.0"));
    updateOver(second, app, QStringLiteral("3.0.0"));

    const FileSet release = releaseFiles(QStringLiteral("3.0.0"));
    FileSet expected = release;
    expected.insert(QStringLiteral("md5.txt"), manifestOf(release));
    const QString versionFile =
        second == QLatin1String("tcp") ? QStringLiteral("update.ini") : QStringLiteral("3.0.0/update.ini");
    const QByteArray version = second == QLatin1String("tcp")
                                   ? withVersionFiles(release, QStringLiteral("3.0.0")).value(versionFile)
                                   : readFile(webRoot->path() + QLatin1Char('/') + versionFile);
    expected.insert(QStringLiteral("update/update.ini"), version);
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
    if (second == QLatin1String("tcp")) {
        // The TCP update found no fetched copy to promote: its own version file and manifest stay installed.
        const QString notPromoted =
            QStringLiteral("] 临时md5.txt文件不存在:") + app.file(QStringLiteral("update/md5Tmp.txt"));
        QVERIFY2(app.log().contains(notPromoted.toUtf8()), app.log().constData());
    }

    // The next check over HTTP compares against the installed 3.0.0 and finds nothing to do.
    QVERIFY(publish(QStringLiteral("3.0.0")));
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(closedLoopbackPort()));
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("3.0.0/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    const ToolRun check = app.run({QStringLiteral("console")});
    QVERIFY(check.finished);
    QCOMPARE(lastJsonLine(check.out), NoUpdateLine);
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
}

// A fetched copy of an earlier run that cannot be deleted (immutable, for root too) is never installed by a
// TCP update: the update is not applied at all, and the installation stays as it was.
void TestChannelSwitch::staleCopyThatStaysIsNotInstalled()
{
    Installation app;
    const QString stale = app.file(QStringLiteral("update/md5Tmp.txt"));
    QVERIFY(writeFile(stale, manifestOf(releaseFiles(QStringLiteral("0.9.0")))));
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), stale}) != 0)
        QSKIP("cannot make a file immutable here");
    const FileSet installed = app.snapshot();
    const TcpReleases releases(QStringLiteral("3.0.0"),
                               withVersionFiles(releaseFiles(QStringLiteral("3.0.0")), QStringLiteral("3.0.0")));
    UpdateServerProcess server;
    QVERIFY(server.start({releases.path()}));
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server.port()));

    const QString refusal = QStringLiteral("无法删除旧的临时文件:") + stale;
    // The refusal comes once at the start and once before the apply; the window then stays open.
    const auto refusedTwice = [&app, &refusal]() { return app.log().count(refusal.toUtf8()) >= 2; };
    const ToolRun run = runServing(app, {QStringLiteral("console")}, refusedTwice, 20000);
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), stale});
    QVERIFY2(refusedTwice(), app.log().constData());
    QVERIFY(!run.finished);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    // With the system's reason: an immutable file is one that not even root may remove.
    QVERIFY2(hasErrorRecord(app.log(), refusal + QStringLiteral(" (Operation not permitted)")), app.log().constData());
    // The download waits in the temporary folder for the next start's clearing, as after any apply not done.
    const QStringList differences = app.differencesFrom(installed).filter(QRegularExpression("^(?!extra UpdateTmp/)"));
    QCOMPARE(differences.join(QStringLiteral(", ")), QString());
    QCOMPARE(app.hostStarts(), 0);
}

QTEST_GUILESS_MAIN(TestChannelSwitch)
#include "tst_channelswitch.moc"
