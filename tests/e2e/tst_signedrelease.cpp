// Signed releases end to end: the real update.exe against update-server (TCP) and nginx (HTTP) serving
// releases signed by update-publish. A signed release installs; every attack is refused with its reason logged
// and the installation untouched; a rotated key installs; without a key the run warns once.
#include "control/controler.h"
#include "manifest/manifest.h"
#include "release/releasemanifest.h"
#include "release/signing.h"
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/md5hex.h"
#include "support/publishedrelease.h"
#include "support/testshard.h"
#include "support/updateserverprocess.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
const QString Prefix = QStringLiteral("发布签名验证失败: ");

// Release 2.0.0: a changed file, a new file, the rest as installed.
FileSet version2Files()
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
    files.insert(QStringLiteral("plugins/new/extra.dll"), "extra 2.0.0");
    return files;
}

// The installation with the tool's work folders and work files left out: what an update may change.
FileSet installationOf(const Installation &app)
{
    FileSet files = app.snapshot();
    for (auto it = files.begin(); it != files.end();) {
        const QString &path = it.key();
        if (path.startsWith(QStringLiteral("UpdateTmp/")) || path == QLatin1String("update/updateTmp.ini") ||
            path == QLatin1String("update/md5Tmp.txt"))
            it = files.erase(it);
        else
            ++it;
    }
    return files;
}

// Brings md5.txt of an HTTP version folder in line with its files, as an attacker who controls the server would.
void rewriteMd5(const QString &versionFolder, const QStringList &added = {})
{
    Manifest md5 = readManifest(versionFolder + QStringLiteral("/md5.txt"));
    for (const QString &path : added)
        md5.insert(QLatin1Char('/') + path, QString());
    for (auto it = md5.begin(); it != md5.end(); ++it)
        it.value() = md5Hex(readFile(versionFolder + it.key()));
    writeManifest(versionFolder + QStringLiteral("/md5.txt"), md5);
}

} // namespace

class TestSignedRelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void signedUpdateInstalls_data();
    void signedUpdateInstalls();
    void rotatedKeyInstalls_data();
    void rotatedKeyInstalls();
    void unverifiedRunWarnsOnce();
    void attacksAreRefused_data();
    void attacksAreRefused();
    void signedSelfUpdateGoesThroughHelper_data();
    void signedSelfUpdateGoesThroughHelper();
    void helperChecksTheNewUpdateExeAgain_data();
    void helperChecksTheNewUpdateExeAgain();

private:
    // Publishes files as a release of the channel, signed with keyFile for the project type (no key file:
    // unsigned), and points the installation at it (HTTP) or not yet (TCP: startServer). Returns the version's
    // folder on the server.
    QString serve(Installation &app, const QString &channel, const FileSet &files, const QString &version,
                  const QString &keyFile, int projectType = 1)
    {
        return releases->serve(app, channel, files, version, keyFile, projectType);
    }
    bool startServer(Installation &app, const QString &channel) { return releases->startServer(app, channel); }

    std::unique_ptr<PublishedRelease> releases;
    QString keyFile;
    QString otherKeyFile;
    QString publicKey;
    QString otherPublicKey;
};

void TestSignedRelease::initTestCase()
{
    releases = std::make_unique<PublishedRelease>();
    QVERIFY2(releases->isReady(), qPrintable(releases->errorText()));
    keyFile = releases->makeKey(QStringLiteral("release.key"), publicKey);
    otherKeyFile = releases->makeKey(QStringLiteral("other.key"), otherPublicKey);
    QVERIFY(!keyFile.isEmpty() && !otherKeyFile.isEmpty());
}

void TestSignedRelease::init()
{
    // ctest runs the cases in shards side by side.
    if (!inThisShard())
        QSKIP("another shard runs this case");
}

void TestSignedRelease::cleanup()
{
    releases->reset();
}

void TestSignedRelease::signedUpdateInstalls_data()
{
    QTest::addColumn<QString>("channel");
    QTest::newRow("tcp") << "tcp";
    QTest::newRow("http") << "http";
}

void TestSignedRelease::signedUpdateInstalls()
{
    QFETCH(QString, channel);
    Installation app;
    app.set(QStringLiteral("Update/PublicKey"), publicKey);
    const QString folder = serve(app, channel, version2Files(), QStringLiteral("2.0.0"), keyFile);
    QVERIFY(!folder.isEmpty());
    QVERIFY(startServer(app, channel));
    const QByteArray signedManifest = readFile(folder + QStringLiteral("/update/release.txt"));

    const ToolRun run = app.run({"console"});
    QVERIFY2(run.finished, app.log().right(4000).constData());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    for (const QString &path : {QStringLiteral("bin/core.dll"), QStringLiteral("plugins/new/extra.dll")})
        QCOMPARE(app.read(path), version2Files().value(path));
    // The verified manifest stays with the installation as the record of what is installed.
    QCOMPARE(app.read("update/release.txt"), signedManifest);
    QVERIFY(app.log().contains(QStringLiteral("发布清单签名验证通过: 版本 2.0.0").toUtf8()));
    QVERIFY(!app.log().contains(QStringLiteral("不做签名验证").toUtf8()));
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestSignedRelease::rotatedKeyInstalls_data()
{
    signedUpdateInstalls_data();
}

void TestSignedRelease::rotatedKeyInstalls()
{
    QFETCH(QString, channel);
    Installation app;
    // The old key first, the new one second; the release is signed with the new one.
    app.set(QStringLiteral("Update/PublicKey"), publicKey + QStringLiteral(",") + otherPublicKey);
    QVERIFY(!serve(app, channel, version2Files(), QStringLiteral("2.0.0"), otherKeyFile).isEmpty());
    QVERIFY(startServer(app, channel));
    const ToolRun run = app.run({"console"});
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestSignedRelease::unverifiedRunWarnsOnce()
{
    Installation app;
    QVERIFY(!serve(app, QStringLiteral("tcp"), version2Files(), QStringLiteral("2.0.0"), QString()).isEmpty());
    QVERIFY(startServer(app, QStringLiteral("tcp")));
    const ToolRun run = app.run({"console"});
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    QCOMPARE(app.log().count(QStringLiteral("未设置[Update] PublicKey: 更新不做签名验证").toUtf8()), 1);
}

void TestSignedRelease::attacksAreRefused_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("reason");
    // false: the check refuses (the run ends with the reason in its JSON line); true: the download does (the
    // window shows the reason). Either way the run ends with the exit code of a refusal.
    QTest::addColumn<bool>("whileDownloading");

    const QString badSignature = QStringLiteral("update/release.txt 的签名与已配置的公钥都不符");
    for (const QString &channel : {QStringLiteral("tcp"), QStringLiteral("http")}) {
        const auto row = [&channel](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(channel + QStringLiteral(": ") + QLatin1String(name)));
        };
        row("changed file") << channel << "changed file"
                            << "文件内容与发布清单不符: bin/core.dll" << true;
        row("changed manifest") << channel << "changed manifest" << badSignature << false;
        row("other key's signature") << channel << "other key" << badSignature << false;
        row("missing signature") << channel << "missing signature"
                                 << "缺少签名文件 update/release.txt.sig" << false;
        row("unsigned release") << channel << "unsigned"
                                << "缺少发布清单 update/release.txt" << false;
        row("older signed release replayed") << channel << "older"
                                             << "发布清单的版本 0.9.0 不比已安装的版本 1.0.0 新" << false;
        row("expired manifest") << channel << "expired"
                                << "发布清单已于 2020-01-01T00:00:00Z 过期" << false;
        row("extra unlisted file") << channel << "extra file"
                                   << "文件未列在发布清单中: bin/evil.dll" << false;
        row("file longer than listed")
            << channel
            << "longer file"
            // Both servers announce the length, and the announcement is refused before any byte is stored.
            << "文件大小与发布清单不符: bin/core.dll (清单 10 字节, 服务器声明 13 字节)" << true;
        row("manifest for another project type") << channel << "other type"
                                                 << "发布清单的项目类型 2 与本安装的项目类型 1 不符" << false;
        row("new update.exe that does not match") << channel << "update.exe"
                                                  << "文件内容与发布清单不符: update.exe" << true;
        row("changed file held back") << channel << "held back"
                                      << "已安装的文件与发布清单不符，且未随更新下载: bin/core.dll" << true;
    }
}

void TestSignedRelease::attacksAreRefused()
{
    QFETCH(QString, channel);
    QFETCH(QString, attack);
    QFETCH(QString, reason);
    QFETCH(bool, whileDownloading);
    const bool http = channel == QLatin1String("http");

    Installation app;
    app.set(QStringLiteral("Update/PublicKey"), publicKey);
    // update-server offers only what is newer than the version a client names: a client that names an old
    // one (its system.cfg set back) is offered the old release, and the installed version file still says
    // 1.0.0.
    if (attack == QLatin1String("older") && !http)
        app.set(QStringLiteral("General/Version"), QStringLiteral("0.5.0"));
    const FileSet installed = installationOf(app);

    FileSet files = version2Files();
    if (attack == QLatin1String("update.exe"))
        files.insert(QStringLiteral("update.exe"), "new update.exe 2.0.0");
    const QString version = attack == QLatin1String("older") ? QStringLiteral("0.9.0") : QStringLiteral("2.0.0");
    const QString key = attack == QLatin1String("other key")  ? otherKeyFile
                        : attack == QLatin1String("unsigned") ? QString()
                                                              : keyFile;
    const int type = attack == QLatin1String("other type") ? 2 : 1;
    const QString folder = serve(app, channel, files, version, key, type);
    QVERIFY(!folder.isEmpty());

    // What the attacker does to the release on the server after it was signed.
    const auto at = [&folder](const char *path) { return folder + QLatin1Char('/') + QLatin1String(path); };
    if (attack == QLatin1String("changed file")) {
        writeFile(at("bin/core.dll"), "evil 2.0.0");
    } else if (attack == QLatin1String("changed manifest")) {
        writeFile(at("update/release.txt"),
                  readFile(at("update/release.txt")).replace("version 2.0.0", "version 2.0.1"));
    } else if (attack == QLatin1String("missing signature")) {
        QFile::remove(at("update/release.txt.sig"));
    } else if (attack == QLatin1String("expired")) {
        QString error;
        signing::KeyPair keys;
        QVERIFY(signing::readSecretKeyFile(keyFile, keys, error));
        QVERIFY2(release::signFolder(folder, version, 1, keys.secretKey,
                                     QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC), error),
                 qPrintable(error));
    } else if (attack == QLatin1String("extra file")) {
        writeFile(at("bin/evil.dll"), "evil");
    } else if (attack == QLatin1String("longer file")) {
        writeFile(at("bin/core.dll"), "core 2.0.0!!!");
    } else if (attack == QLatin1String("update.exe")) {
        writeFile(at("update.exe"), "evil update.exe 2.00");
    } else if (attack == QLatin1String("held back")) {
        // The server says the changed file is as installed, so it is not downloaded.
        if (http)
            writeFile(
                at("md5.txt"),
                readFile(at("md5.txt")).replace(md5Hex("core 2.0.0").toLatin1(), md5Hex("core 1.0.0").toLatin1()));
        else
            writeFile(releases->tcpReleases()->path() + QStringLiteral("/1/1.0.0/bin/core.dll"), "core 2.0.0");
    }
    if (http && attack != QLatin1String("held back"))
        rewriteMd5(folder, attack == QLatin1String("extra file") ? QStringList{"bin/evil.dll"} : QStringList());

    QVERIFY(startServer(app, channel));

    QProcess process;
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.start();
    QVERIFY(process.waitForStarted());
    const QByteArray logged = (Prefix + reason).toUtf8();
    QTRY_VERIFY2_WITH_TIMEOUT(app.log().contains(logged), qPrintable(QString::fromUtf8(app.log().right(3000))), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 20000);
    QCOMPARE(process.exitCode(), int(ExitRefused));
    // The JSON line stays the check's: it found the update that the download then refused.
    const QByteArray line = lastJsonLine(process.readAllStandardOutput());
    if (whileDownloading)
        QCOMPARE(line, UpdateLine);
    else
        QVERIFY2(line.contains(R"("success":false)") && line.contains(logged), line.constData());
    process.waitForFinished();
    QCOMPARE(app.log().count(logged), 1);
    QCOMPARE(installationOf(app), installed);
    QVERIFY(!app.log().contains(QStringLiteral("开始执行文件备份操作").toUtf8()));
    QCOMPARE(app.hostStarts(), 0);
}

void TestSignedRelease::signedSelfUpdateGoesThroughHelper_data()
{
    signedUpdateInstalls_data();
}

void TestSignedRelease::signedSelfUpdateGoesThroughHelper()
{
    QFETCH(QString, channel);
    Installation app;
    app.set(QStringLiteral("Update/PublicKey"), publicKey);
    // Our update.exe with a marker appended: it still runs, and it is told apart from the old one.
    const QByteArray newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
    FileSet files = version2Files();
    files.insert(QStringLiteral("update.exe"), newExe);
    QVERIFY(!serve(app, channel, files, QStringLiteral("2.0.0"), keyFile).isEmpty());
    QVERIFY(startServer(app, channel));

    const ToolRun run = app.run({});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // update-helper checked it again, put it in place, and the new one finished in helper mode.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
    QCOMPARE(app.read("update.exe"), newExe);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 2.0.0"));
    QVERIFY(app.read("update-helper.log").contains("updatehelper HelperSuccess"));
}

void TestSignedRelease::helperChecksTheNewUpdateExeAgain_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("changed after the check") << "changed"
                                             << "文件内容与发布清单不符: update.exe";
    QTest::newRow("manifest gone") << "no manifest"
                                   << "缺少发布清单 update/release.txt";
    QTest::newRow("manifest re-signed by another key") << "other key"
                                                       << "update/release.txt 的签名与已配置的公钥都不符";
}

void TestSignedRelease::helperChecksTheNewUpdateExeAgain()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    Installation app;
    app.set(QStringLiteral("Update/PublicKey"), publicKey);
    const QByteArray oldExe = app.read("update.exe");
    // The download as update.exe left it for the helper: the new executable and the signed manifest.
    const QByteArray newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
    QVERIFY(writeFile(app.file("UpdateTmp/update.exe"), newExe));
    signing::KeyPair keys;
    QString error;
    QVERIFY(signing::readSecretKeyFile(change == QLatin1String("other key") ? otherKeyFile : keyFile, keys, error));
    QVERIFY2(
        release::signFolder(app.file("UpdateTmp"), QStringLiteral("2.0.0"), 1, keys.secretKey, std::nullopt, error),
        qPrintable(error));
    if (change == QLatin1String("changed"))
        QVERIFY(
            writeFile(app.file("UpdateTmp/update.exe"), QByteArray(newExe).replace("release 2.0.0", "release 6.6.6")));
    if (change == QLatin1String("no manifest"))
        QVERIFY(QFile::remove(app.file("UpdateTmp/update/release.txt")));

    const ToolRun run = runTool(app.file(helperProgram()), {"update.exe", "update.exe"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(app.read("update.exe"), oldExe);
    const QByteArray log = app.read("update-helper.log");
    QVERIFY2(log.contains((Prefix + reason).toUtf8()), log.constData());
    QVERIFY(log.contains("The new executable does not match the signed release manifest"));
    QVERIFY(log.contains("updatehelper HelperFaile"));
    QTRY_VERIFY_WITH_TIMEOUT(app.log().contains(QStringLiteral("文件回退完成").toUtf8()), 10000);
    // Wholly the old version again: the application is started.
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

QTEST_GUILESS_MAIN(TestSignedRelease)
#include "tst_signedrelease.moc"
