// update.exe against servers that hold or muddle the update check: answers that trickle in past the
// check's deadline, and stray packets around the version reply. Each run ends as a failed check (the host
// program starting in window mode, as for any failed check) whose report names only what failed in it.
#include "support/hostileserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

const QByteArray VersionFile = "[Version]\nVersion=2.0.0\nFolder=2.0.0\n";
// Below the TCP check's own one-second wait for the version reply, so that the deadline is what ends it.
constexpr int CheckTimeoutMs = 700;

QByteArray reportLine(const QString &errormsg, bool success)
{
    const QJsonObject report{{"errormsg", errormsg}, {"success", success}, {"update", false}};
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

} // namespace

class TestHostileCheck : public QObject
{
    Q_OBJECT

private slots:
    void tricklingCheckEndsAtDeadline_data();
    void tricklingCheckEndsAtDeadline();
    void reportNamesOnlyTheCheck_data();
    void reportNamesOnlyTheCheck();
};

void TestHostileCheck::tricklingCheckEndsAtDeadline_data()
{
    QTest::addColumn<Channel>("channel");
    QTest::addColumn<QString>("trickled"); // the HTTP path that trickles; TCP: the peer never answers
    QTest::addColumn<bool>("console");
    QTest::addColumn<QString>("errormsg"); // "<base>": the server's base URL
    QTest::addColumn<QString>("cause");

    const QString timedOut = QStringLiteral("检查超时（%1毫秒）：").arg(CheckTimeoutMs);
    const QString versionCause = timedOut + QStringLiteral("<base>update.ini");
    const QString manifestCause = timedOut + QStringLiteral("<base>2.0.0/md5.txt");
    QTest::newRow("http version file, console")
        << Channel::Http << "/update.ini" << true << "下载<base>update.ini失败" << versionCause;
    QTest::newRow("http version file, window") << Channel::Http << "/update.ini" << false << "" << versionCause;
    QTest::newRow("http manifest, console")
        << Channel::Http << "/2.0.0/md5.txt" << true << "下载md5.txt失败" << manifestCause;
    QTest::newRow("http manifest, window") << Channel::Http << "/2.0.0/md5.txt" << false << "" << manifestCause;
    QTest::newRow("tcp, console") << Channel::Tcp << "" << true << "TCP版本检查失败: 检查超时"
                                  << "TCP版本检查失败: 检查超时";
    QTest::newRow("tcp, window") << Channel::Tcp << "" << false << ""
                                 << "TCP版本检查失败: 检查超时";
}

void TestHostileCheck::tricklingCheckEndsAtDeadline()
{
    QFETCH(Channel, channel);
    QFETCH(QString, trickled);
    QFETCH(bool, console);
    QFETCH(QString, errormsg);
    QFETCH(QString, cause);

    Installation app;
    const FileSet installed = app.snapshot();
    HostileServer server(channel);
    if (channel == Channel::Http) {
        server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"}});
        // One byte every 100 ms of a body that would take minutes.
        const QByteArray body = trickled.endsWith(QLatin1String("update.ini")) ? VersionFile + QByteArray(4000, ';')
                                                                               : QByteArray(4000, '0');
        server.http().setResponse(trickled, body, ScriptedHttpServer::Kind::Trickle, 100);
    }
    server.configure(app);
    app.set(QStringLiteral("Update/CheckTimeout"), QString::number(CheckTimeoutMs));

    const ToolRun run = runServing(app, console ? QStringList{QStringLiteral("console")} : QStringList{}, {}, 20000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QString base = server.http().baseUrl();
    QCOMPARE(lastJsonLine(run.out), console ? reportLine(errormsg.replace("<base>", base), false) : QByteArray());
    QVERIFY2(hasErrorRecord(app.log(), cause.replace("<base>", base)), app.log().constData());
    QCOMPARE(server.fileRequests(), 0);
    QCOMPARE(app.differencesFrom(installed).join(QStringLiteral(", ")), QString());
    if (console)
        QCOMPARE(app.hostStarts(), 0);
    else
        QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

void TestHostileCheck::reportNamesOnlyTheCheck_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("logged"); // empty: no failure is logged

    // A file-data packet too short for its header, sent where no file was asked for.
    const QByteArray stray = serverPacket(CmdFileData, QByteArray(54, 'x'));
    QTest::newRow("stray packet, then silence")
        << stray << reportLine(QStringLiteral("TCP版本检查失败"), false) << QStringLiteral("TCP版本检查失败");
    QTest::newRow("stray packet, then an error packet")
        << stray + serverPacket(CmdError) << reportLine(QStringLiteral("TCP版本检查失败: 服务器返回错误"), false)
        << QStringLiteral("TCP版本检查失败: 服务器返回错误");
    QTest::newRow("stray packet, then no update")
        << stray + serverPacket(CmdVersionReply, makeVersionReply(false, QStringLiteral("1.0.0"), 1, {}))
        << reportLine(QString(), true) << QString();
}

void TestHostileCheck::reportNamesOnlyTheCheck()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, line);
    QFETCH(QString, logged);

    Installation app;
    const FileSet installed = app.snapshot();
    HostileServer server(Channel::Tcp);
    server.tcp().queueReply(reply);
    server.configure(app);

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), line);
    const QByteArray log = app.log();
    if (!logged.isEmpty())
        QVERIFY2(hasErrorRecord(log, logged), log.constData());
    else
        QVERIFY2(!log.contains("[error]"), log.constData());
    QCOMPARE(app.differencesFrom(installed).join(QStringLiteral(", ")), QString());
    QCOMPARE(app.hostStarts(), 0);
}

QTEST_GUILESS_MAIN(TestHostileCheck)
#include "tst_hostilecheck.moc"
