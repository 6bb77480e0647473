// scripts/scale-out.sh: three update-server instances on one release folder behind nginx's stream module,
// and update.exe updating through it while one instance is stopped.
#include "protocol/protocol.h"
#include "support/installation.h"
#include "support/updateserverprocess.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

namespace {

constexpr int Patience = 15000;
const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";

quint16 probedFreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool refusesConnections(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return !socket.waitForConnected(1000) && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

// One client through the balancer: true when its heartbeat is answered.
bool heartbeatThrough(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(Patience))
        return false;
    socket.write(makePacket(CmdHeartbeat, makeHeartbeat(1), 1));
    QByteArray received;
    for (QDeadlineTimer deadline(Patience); received.size() < PacketHeaderSize && !deadline.hasExpired();) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    return received.size() >= PacketHeaderSize && readPacketHeader(received.constData()).command == CmdHeartbeatReply;
}

struct Instance
{
    qint64 pid = 0;
    quint16 port = 0;
};

} // namespace

class TestBalancer : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void updatesWithOneInstanceStopped();

private:
    bool startBalancer(const QString &releaseFolder);

    QProcess balancer;
    QTemporaryDir work;
    QString output;
    quint16 listenPort = 0;
    QVector<Instance> instances;
};

bool TestBalancer::startBalancer(const QString &releaseFolder)
{
    // Another process may take the probed port before nginx binds it; a fresh port settles that.
    for (int attempt = 0; attempt < 3; ++attempt) {
        listenPort = probedFreePort();
        output.clear();
        instances.clear();
        // In a session of its own, so that a failed test still ends nginx and every instance with it.
        balancer.start(QStringLiteral("setsid"),
                       {QStringLiteral(UPDATE_SOURCE_DIR "/scripts/scale-out.sh"), QStringLiteral("--listen"),
                        QStringLiteral("127.0.0.1:%1").arg(listenPort), QStringLiteral("--work"), work.path(),
                        QStringLiteral("--bin-dir"), binDir(), releaseFolder});
        static const QRegularExpression instanceLine(QStringLiteral("^instance \\d+ pid (\\d+) port (\\d+)$"),
                                                     QRegularExpression::MultilineOption);
        for (QDeadlineTimer deadline(Patience); !deadline.hasExpired() && balancer.state() != QProcess::NotRunning;) {
            balancer.waitForReadyRead(100);
            output += QString::fromUtf8(balancer.readAllStandardOutput());
            if (output.contains(QStringLiteral("balancing on "))) {
                for (auto match = instanceLine.globalMatch(output); match.hasNext();) {
                    const QRegularExpressionMatch line = match.next();
                    instances.append({line.captured(1).toLongLong(), static_cast<quint16>(line.captured(2).toUInt())});
                }
                return true;
            }
        }
        balancer.waitForFinished(Patience);
    }
    return false;
}

void TestBalancer::cleanup()
{
    // After a failure too: the script stops nginx and the instances when it is asked to end.
    if (balancer.state() == QProcess::NotRunning)
        return;
    const pid_t group = static_cast<pid_t>(balancer.processId());
    balancer.terminate();
    if (balancer.waitForFinished(Patience))
        return;
    ::kill(-group, SIGKILL);
    balancer.waitForFinished(Patience);
}

void TestBalancer::updatesWithOneInstanceStopped()
{
    QVERIFY(work.isValid());
    Installation app;
    const FileSet release = withVersionFiles(
        [] {
            FileSet files = installedFiles();
            files.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
            files.insert(QStringLiteral("plugins/new/extra.dll"), "extra 2.0.0");
            return files;
        }(),
        QStringLiteral("2.0.0"));
    const TcpReleases releases(QStringLiteral("2.0.0"), release);
    QVERIFY2(startBalancer(releases.path()), qPrintable(output + balancer.readAllStandardError()));
    QCOMPARE(instances.size(), 3);

    QCOMPARE(::kill(static_cast<pid_t>(instances.first().pid), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(refusesConnections(instances.first().port), Patience);
    // Among idle instances nginx takes each in turn: within a few connections it tries the stopped one, and
    // every client is answered all the same.
    const QString nginxLogPath = work.filePath(QStringLiteral("nginx-error.log"));
    const QString stoppedPort = QStringLiteral("127.0.0.1:%1").arg(instances.first().port);
    for (int i = 0; i < 12 && !QString::fromUtf8(readFile(nginxLogPath)).contains(stoppedPort); ++i)
        QCOMPARE(heartbeatThrough(listenPort), true);
    QVERIFY2(QString::fromUtf8(readFile(nginxLogPath)).contains(stoppedPort), readFile(nginxLogPath).constData());

    app.set(QStringLiteral("Server/UpdatePort"), QString::number(listenPort));
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    FileSet expected = release;
    expected.remove(QStringLiteral("update.ini"));
    expected.insert(QStringLiteral("update/update.ini"), release.value(QStringLiteral("update.ini")));
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());

    // Served by the instances that run.
    QString served;
    for (int i = 2; i <= 3; ++i)
        served += QString::fromUtf8(readFile(work.filePath(QStringLiteral("instance-%1.log").arg(i))));
    QVERIFY2(served.contains(QStringLiteral("version check type=1 version=\"1.0.0\"")), qPrintable(served));

    // Stopping the script stops nginx and the instances with it.
    balancer.terminate();
    QVERIFY(balancer.waitForFinished(Patience));
    QTRY_VERIFY_WITH_TIMEOUT(refusesConnections(listenPort), Patience);
    for (const Instance &instance : qAsConst(instances))
        QTRY_VERIFY_WITH_TIMEOUT(refusesConnections(instance.port), Patience);
}

QTEST_GUILESS_MAIN(TestBalancer)
#include "tst_balancer.moc"
