// update.exe against a server whose update lists a file in a work folder or one of the check's own files:
// the check fails naming the entry before anything is downloaded, and the installation stays as it was.
#include "support/hostileserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class TestHostileListing : public QObject
{
    Q_OBJECT

private slots:
    void workEntryIsRefusedBeforeDownload_data();
    void workEntryIsRefusedBeforeDownload();
};

void TestHostileListing::workEntryIsRefusedBeforeDownload_data()
{
    QTest::addColumn<Channel>("channel");
    QTest::addColumn<QString>("entry");

    const QStringList entries{QStringLiteral("Backup/readme.txt"),
                              QStringLiteral("UpdateTmp/bin/core.dll"),
                              QStringLiteral("logs/update.log"),
                              QStringLiteral("update/updateTmp.ini"),
                              QStringLiteral("update/md5Tmp.txt"),
                              QStringLiteral("BACKUP/readme.txt"),
                              QStringLiteral("updatetmp/x.dll"),
                              QStringLiteral("Logs/old.log"),
                              QStringLiteral("Update/UpdateTmp.INI"),
                              QStringLiteral("./Backup/readme.txt"),
                              QStringLiteral("./update/MD5TMP.txt"),
                              QStringLiteral("bin/./../UpdateTmp/x.dll"),
                              QStringLiteral("../Backup/readme.txt"),
                              QStringLiteral("Backup\\readme.txt"),
                              QStringLiteral("UpdateTmp")};
    for (const QString &entry : entries) {
        QTest::newRow(qPrintable(QStringLiteral("tcp ") + entry)) << Channel::Tcp << entry;
        QTest::newRow(qPrintable(QStringLiteral("http ") + entry)) << Channel::Http << entry;
    }
}

void TestHostileListing::workEntryIsRefusedBeforeDownload()
{
    QFETCH(Channel, channel);
    QFETCH(QString, entry);

    Installation app;
    app.set(QStringLiteral("Paths/Log"), QStringLiteral("logs/"));
    writeFile(app.file(QStringLiteral("Backup/readme.txt")), "readme of an earlier backup");
    HostileServer server(channel);
    server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {entry, "from the server"}});
    server.configure(app);
    // What the run may not touch: the installation and the backup folder's content of an earlier run,
    // which the start-up clearing removes.
    FileSet expected = app.snapshot();
    expected.remove(QStringLiteral("Backup/readme.txt"));

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // A ".." segment is refused on its own, whatever it leads to; the manifest names its paths with a leading "/".
    const bool climbs = entry.contains(QLatin1String(".."));
    const QString named = climbs && channel == Channel::Http ? QStringLiteral("/") + entry : entry;
    const QString refusal =
        (climbs ? QStringLiteral("服务端文件路径非法:") : QStringLiteral("服务端文件路径指向工作目录:")) + named;
    const QString message = channel == Channel::Tcp ? QStringLiteral("TCP版本检查失败: ") + refusal : refusal;
    const QJsonObject report{{"errormsg", message}, {"success", false}, {"update", false}};
    QCOMPARE(lastJsonLine(run.out), QJsonDocument(report).toJson(QJsonDocument::Compact));
    const QByteArray log = app.read(QStringLiteral("logs/update.log"));
    QVERIFY2(hasErrorRecord(log, message), log.constData());
    QCOMPARE(server.fileRequests(), 0);
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
    QCOMPARE(app.hostStarts(), 0);
}

QTEST_GUILESS_MAIN(TestHostileListing)
#include "tst_hostilelisting.moc"
