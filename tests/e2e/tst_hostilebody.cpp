// update.exe against servers whose file bodies would fill the disk: a chunked body longer than its
// Content-Length, a body without a length that never ends, and downloads on both channels that would leave
// the temporary folder's disk without its free-space reserve. Each download fails, naming the cause in the
// log, leaves no partial file and no change to the installation; the window stays open as after any failed
// download, so the test ends the run.
#include "support/hostileserver.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QTest>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
constexpr qint64 MiB = 1024 * 1024;

// A tmpfs of the given size at path; false when this machine does not let the test mount one.
bool mountTmpfs(const QString &path, qint64 bytes)
{
    QDir().mkpath(path);
    return QProcess::execute(QStringLiteral("mount"),
                             {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                              QStringLiteral("size=%1").arg(bytes), QStringLiteral("tmpfs"), path}) == 0;
}

void unmount(const QString &path)
{
    QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), path});
}

} // namespace

class TestHostileBody : public QObject
{
    Q_OBJECT

private slots:
    void oversizedBodyFailsTheFile_data();
    void oversizedBodyFailsTheFile();
    void downloadKeepsFreeSpaceReserve_data();
    void downloadKeepsFreeSpaceReserve();

private:
    // Runs the update until the failed download has been dealt with (lastLine is logged), then afterRun, then
    // checks what every fault leaves: an error record that reads cause (or begins with it, unless whole).
    void runToFailure(const Installation &app, const FileSet &installed, const QString &cause, bool whole,
                      const QString &lastLine, const std::function<void()> &afterRun = std::function<void()>());
};

void TestHostileBody::runToFailure(const Installation &app, const FileSet &installed, const QString &cause, bool whole,
                                   const QString &lastLine, const std::function<void()> &afterRun)
{
    const auto failed = [&app, &lastLine]() { return app.log().contains(lastLine.toUtf8()); };
    const ToolRun run = runServing(app, {QStringLiteral("console")}, failed, 30000);
    const QByteArray log = app.log();
    if (afterRun)
        afterRun();
    QVERIFY2(failed(), log.constData());
    QVERIFY2(!run.finished, "the run ended by itself after a failed download");
    QCOMPARE(lastJsonLine(run.out), UpdateLine);
    QVERIFY2(hasErrorRecord(log, cause, whole), log.constData());
    QCOMPARE(app.differencesFrom(installed).join(QStringLiteral(", ")), QString());
    QCOMPARE(app.hostStarts(), 0);
}

void TestHostileBody::oversizedBodyFailsTheFile_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("announced");
    QTest::addColumn<QString>("maxFileSize"); // [Update] MaxFileSize, empty: not set
    QTest::addColumn<qint64>("limit");
    QTest::newRow("chunked body longer than its Content-Length")
        << static_cast<int>(ScriptedHttpServer::Kind::Overlong) << 1000 << "" << qint64(1000);
    QTest::newRow("endless body without a length")
        << static_cast<int>(ScriptedHttpServer::Kind::Endless) << 0 << "1048576" << qint64(1048576);
}

void TestHostileBody::oversizedBodyFailsTheFile()
{
    QFETCH(int, kind);
    QFETCH(int, announced);
    QFETCH(QString, maxFileSize);
    QFETCH(qint64, limit);

    Installation app;
    const FileSet installed = app.snapshot();
    HostileServer server(Channel::Http);
    const QByteArray body(64 * 1024, 'b');
    server.serve({{QStringLiteral("big.bin"), body}});
    server.http().setResponse(HostileServer::httpFile(QStringLiteral("big.bin")), body,
                              static_cast<ScriptedHttpServer::Kind>(kind), announced);
    server.configure(app);
    if (!maxFileSize.isEmpty())
        app.set(QStringLiteral("Update/MaxFileSize"), maxFileSize);

    const QString cause =
        QStringLiteral("文件超出长度上限(%1 字节):").arg(limit) + app.file(QStringLiteral("UpdateTmp//big.bin"));
    runToFailure(app, installed, cause, true, QStringLiteral("取消/失败后清理临时文件完成"));
    QCOMPARE(QDir(app.file(QStringLiteral("UpdateTmp"))).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
}

void TestHostileBody::downloadKeepsFreeSpaceReserve_data()
{
    QTest::addColumn<Channel>("channel");
    QTest::newRow("tcp") << Channel::Tcp;
    QTest::newRow("http") << Channel::Http;
}

void TestHostileBody::downloadKeepsFreeSpaceReserve()
{
    QFETCH(Channel, channel);

    Installation app;
    // The temporary folder on a disk of its own, 4 MiB above the least reserve of 256 MiB.
    const QString disk = app.file(QStringLiteral("disk"));
    if (!mountTmpfs(disk, 260 * MiB))
        QSKIP("cannot mount a tmpfs here");
    app.set(QStringLiteral("Paths/Temp"), QStringLiteral("disk/UpdateTmp/"));
    const FileSet installed = app.snapshot();
    HostileServer server(channel);
    const QByteArray block(MiB, 'z');
    if (channel == Channel::Http) {
        server.serve({{QStringLiteral("big.bin"), block}});
        server.http().setResponse(HostileServer::httpFile(QStringLiteral("big.bin")), block,
                                  ScriptedHttpServer::Kind::Endless);
    } else {
        const FileItem big{QString(), QStringLiteral("big.bin")};
        server.tcp().queueReply(serverPacket(CmdVersionReply, makeVersionReply(true, "2.0.0", 1, {big})));
        QByteArray blocks;
        for (int i = 0; i < 8; ++i)
            blocks += fileDataPacket(big.filePath, big.fileName, 8 * MiB, block, i == 7);
        server.tcp().queueReply(blocks);
    }
    server.configure(app);

    const QString lastLine =
        channel == Channel::Tcp ? QStringLiteral("下载错误处理完成") : QStringLiteral("取消/失败后清理临时文件完成");
    qint64 left = 0;
    runToFailure(app, installed, QStringLiteral("磁盘空间不足，下载已停止"), false, lastLine, [&]() {
        left = QStorageInfo(disk).bytesAvailable();
        unmount(disk);
    });
    QVERIFY2(left >= 256 * MiB, qPrintable(QString::number(left)));
}

QTEST_GUILESS_MAIN(TestHostileBody)
#include "tst_hostilebody.moc"
