// update.exe while its server goes away in the middle of the download and comes back: over TCP the file is
// asked for again after the pauses, over HTTP the rest of a cut file is asked for with a Range request.
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/scriptedtcppeer.h"
#include "support/updateserverprocess.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";

// Growing pauses, short enough for a test and long enough for a server to come back after the second.
const QString TestRetryDelays = QStringLiteral("0.2,0.4,0.8,1.6,3.2");

QByteArray bigContent(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) ^ (i >> 11));
    return bytes;
}

// The files of a TCP release that differ from the installed ones, as the version reply lists them.
QVector<FileItem> changedItems(const FileSet &release)
{
    const FileSet installed = installedFiles();
    QVector<FileItem> items;
    for (auto it = release.constBegin(); it != release.constEnd(); ++it) {
        if (installed.value(it.key()) == it.value())
            continue;
        const int slash = it.key().lastIndexOf(QLatin1Char('/'));
        items.append({slash < 0 ? QString() : it.key().left(slash), it.key().mid(slash + 1)});
    }
    return items;
}

int retryWaits(const Installation &app)
{
    return app.log().count(QStringLiteral("下载失败，等待重试").toUtf8());
}

} // namespace

class TestOutage : public QObject
{
    Q_OBJECT

private slots:
    void tcpServerBackAfterTwoAttempts();
    void httpDownloadCutAndResumed();
};

// The server of the check goes away at the first file request; update-server takes its port two failed
// attempts later, and the update is installed whole.
void TestOutage::tcpServerBackAfterTwoAttempts()
{
    Installation app;
    app.set(QStringLiteral("Update/RetryDelays"), TestRetryDelays);
    FileSet release = installedFiles();
    release.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
    release.insert(QStringLiteral("plugins/new/extra.dll"), "extra 2.0.0");
    release = withVersionFiles(release, QStringLiteral("2.0.0"));
    const TcpReleases releases(QStringLiteral("2.0.0"), release);

    ScriptedTcpPeer checkServer;
    QVERIFY(checkServer.listen());
    const quint16 port = checkServer.port();
    checkServer.queueReply(
        serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0.0"), 1, changedItems(release))));
    connect(&checkServer, &ScriptedTcpPeer::requestReceived, &checkServer, [&checkServer](quint32 command) {
        if (command == CmdFileDownload)
            QTimer::singleShot(0, &checkServer, [&checkServer] { checkServer.goAway(); });
    });
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(port));

    QProcess process;
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.start();
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(retryWaits(app) >= 2, 20000);
    UpdateServerProcess server;
    QVERIFY(server.start({QStringLiteral("--port"), QString::number(port), releases.path()}));
    QVERIFY(process.waitForFinished(30000));

    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(lastJsonLine(process.readAllStandardOutput()), UpdateLine);
    FileSet expected = release;
    expected.remove(QStringLiteral("update.ini"));
    expected.insert(QStringLiteral("update/update.ini"), release.value(QStringLiteral("update.ini")));
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
    QVERIFY(app.log().contains(QStringLiteral(", 尝试次数: 2").toUtf8()));
    QVERIFY(!QFileInfo::exists(app.file("UpdateTmp")));
}

// nginx stops in the middle of a big file and starts again two failed attempts later; the next attempt asks
// for the rest only, and the file is whole.
void TestOutage::httpDownloadCutAndResumed()
{
    Installation app;
    app.set(QStringLiteral("Update/RetryDelays"), TestRetryDelays);
    QTemporaryDir webRoot;
    const QByteArray big = bigContent(2 * 1024 * 1024);
    const Release release({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("data/big.dat"), big}});
    QVERIFY(publishHttp(release, QStringLiteral("2.0.0"), webRoot.path() + QStringLiteral("/app")));
    const QByteArray serverVersionFile = readFile(webRoot.path() + QStringLiteral("/app/update.ini"));
    const QByteArray serverManifest = readFile(webRoot.path() + QStringLiteral("/app/2.0.0/md5.txt"));
    // Slow enough for the test to stop it in the middle of the big file.
    NginxFixture nginx(webRoot.path(), QStringLiteral("256k"));
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorText()));
    app.set(QStringLiteral("Update/URL"), nginx.baseUrl() + QStringLiteral("app/"));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));

    QProcess process;
    setCommand(process, app.exe(), {QStringLiteral("console")});
    process.start();
    QVERIFY(process.waitForStarted());
    const QString part = app.file("UpdateTmp/data/big.dat.part");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 20000);
    nginx.stop();
    QTRY_VERIFY_WITH_TIMEOUT(retryWaits(app) >= 2, 20000);
    const qint64 onDisk = QFileInfo(part).size();
    QVERIFY(onDisk > 0 && onDisk < big.size());
    QVERIFY2(nginx.startAgain(), qPrintable(nginx.errorText()));
    QVERIFY(process.waitForFinished(30000));

    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(lastJsonLine(process.readAllStandardOutput()), UpdateLine);
    FileSet expected = release.files();
    expected.insert(QStringLiteral("md5.txt"), serverManifest);
    expected.insert(QStringLiteral("update/update.ini"), serverVersionFile);
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
    // The server saw a request for the rest of the file and answered it with the rest.
    const QString served = nginx.servedLines().join(QLatin1Char('\n'));
    const QString resumed = QStringLiteral("big.dat HTTP/1.1 \"bytes=%1-\" 206").arg(onDisk);
    QVERIFY2(served.contains(resumed), qPrintable(served));
    QVERIFY(app.log().contains(QStringLiteral("断点续传: ").toUtf8()));
}

QTEST_GUILESS_MAIN(TestOutage)
#include "tst_outage.moc"
