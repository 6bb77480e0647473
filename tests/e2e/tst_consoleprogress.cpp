// A console run whose file takes seconds to arrive says so on standard output about once a second, over either
// channel, while its JSON line stays the check's.
#include "support/hostileserver.h"
#include "support/installation.h"
#include "support/toolrun.h"

#include "protocol/protocol.h"

#include <QDateTime>
#include <QTest>
#include <QTimer>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";

} // namespace

class TestConsoleProgress : public QObject
{
    Q_OBJECT

private slots:
    void slowFileShowsProgressOncePerSecond_data();
    void slowFileShowsProgressOncePerSecond();
};

void TestConsoleProgress::slowFileShowsProgressOncePerSecond_data()
{
    QTest::addColumn<Channel>("channel");
    QTest::newRow("tcp") << Channel::Tcp;
    QTest::newRow("http") << Channel::Http;
}

void TestConsoleProgress::slowFileShowsProgressOncePerSecond()
{
    QFETCH(Channel, channel);
    Installation app;
    HostileServer server(channel);
    // About three seconds on the way, whatever the machine: the server sets the pace.
    const QByteArray body(60, 'p');
    const FileItem big{QString(), QStringLiteral("big.bin")};
    QTimer pace;
    int sent = 0;
    if (channel == Channel::Http) {
        server.serve({{QStringLiteral("big.bin"), body}});
        server.http().setResponse(HostileServer::httpFile(QStringLiteral("big.bin")), body,
                                  ScriptedHttpServer::Kind::Trickle, 50);
    } else {
        server.tcp().queueReply(serverPacket(CmdVersionReply, makeVersionReply(true, "2.0.0", 1, {big})));
        // One block of six bytes every 300 ms, once the file has been asked for.
        connect(&pace, &QTimer::timeout, this, [&] {
            if (server.tcp().requests().size() < 2 || sent >= body.size())
                return;
            server.tcp().sendNow(
                fileDataPacket(big.filePath, big.fileName, body.size(), body.mid(sent, 6), sent + 6 >= body.size()));
            sent += 6;
        });
        pace.start(300);
    }
    server.configure(app);

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QCOMPARE(app.read(QStringLiteral("big.bin")), body);
    const QList<QDateTime> times = progressTimes(run.out, QStringLiteral("big.bin"));
    QVERIFY2(times.size() >= 2, run.out.constData());
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(times.at(i - 1).msecsTo(times.at(i)) >= 990, run.out.constData());
}

QTEST_GUILESS_MAIN(TestConsoleProgress)
#include "tst_consoleprogress.moc"
