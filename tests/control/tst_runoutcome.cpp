// The outcome record of a run: its members, an address's user name and password kept out of its reason, and a
// write that fails or may not make the folder changing nothing else.
#include "control/runoutcome.h"
#include "support/consolelogcapture.h"
#include "support/testappfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString recordedKind(const QString &applicationFolder)
{
    return QJsonDocument::fromJson(readFile(RunOutcome::pathIn(applicationFolder)))
        .object()
        .value(QStringLiteral("outcome"))
        .toString();
}

} // namespace

class TestRunOutcome : public QObject
{
    Q_OBJECT

private slots:
    void membersOfTheFile();
    void reasonKeepsNoCredentials_data();
    void reasonKeepsNoCredentials();
    void failedWriteLeavesWhatIsThere();
    void setUpFailureMakesNoFolder();
    void unknownEndRemovesTheEarlierRecord();
};

void TestRunOutcome::membersOfTheFile()
{
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::RollbackFailed;
    outcome.fromVersion = QStringLiteral("1.0.0");
    outcome.toVersion = QStringLiteral("2.0.0");
    outcome.reason = QStringLiteral("回退文件失败");
    outcome.channel = QStringLiteral("http");
    outcome.exitCode = 4;
    outcome.time = QDateTime(QDate(2026, 12, 18), QTime(21, 19, 19, 500), Qt::UTC);
    QCOMPARE(QJsonDocument::fromJson(outcome.toJson()).toJson(QJsonDocument::Compact),
             QStringLiteral(R"({"channel":"http","exitCode":4,"from":"1.0.0","outcome":"rollback-failed",)"
                            R"("reason":"回退文件失败","time":"2026-12-18T21:19:19Z","to":"2.0.0"})")
                 .toUtf8());
}

void TestRunOutcome::reasonKeepsNoCredentials_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("recorded");
    QTest::newRow("user and password") << "下载http://user:s3cret@127.0.0.1:8080/app/update.ini失败"
                                       << "下载http://127.0.0.1:8080/app/update.ini失败";
    QTest::newRow("user only") << "检查超时（10000毫秒）：https://token@example.invalid/x"
                               << "检查超时（10000毫秒）：https://example.invalid/x";
    QTest::newRow("two addresses") << "http://a:b@h/1 and http://c:d@h/2"
                                   << "http://h/1 and http://h/2";
    QTest::newRow("an @ in the path stays") << "http://h/a@b"
                                            << "http://h/a@b";
    QTest::newRow("a mail address stays") << "ask admin@example.invalid"
                                          << "ask admin@example.invalid";
}

void TestRunOutcome::reasonKeepsNoCredentials()
{
    QFETCH(QString, reason);
    QFETCH(QString, recorded);
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::CheckFailed;
    outcome.reason = reason;
    QCOMPARE(QJsonDocument::fromJson(outcome.toJson()).object().value(QStringLiteral("reason")).toString(), recorded);
}

void TestRunOutcome::failedWriteLeavesWhatIsThere()
{
    QTemporaryDir app;
    const QString folder = app.path() + QLatin1Char('/');
    // A folder where the file goes holds for root too.
    QVERIFY(QDir().mkpath(RunOutcome::pathIn(folder) + QStringLiteral("/inside")));
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::Installed;
    ConsoleLogCapture log;
    QVERIFY(!writeRunOutcome(folder, outcome));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().constFirst().startsWith(QStringLiteral("Cannot write the outcome of this run: ")),
             qPrintable(log.warnings().constFirst()));
    QVERIFY(log.errors().isEmpty());
    QVERIFY(QFileInfo(RunOutcome::pathIn(folder) + QStringLiteral("/inside")).isDir());
    QVERIFY(!QFileInfo::exists(RunOutcome::pathIn(folder) + QStringLiteral(".new")));
}

void TestRunOutcome::setUpFailureMakesNoFolder()
{
    QTemporaryDir app;
    const QString folder = app.path() + QLatin1Char('/');
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::SetUpFailed;
    QVERIFY(!writeRunOutcome(folder, outcome, false));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("update")));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("update")));
    QVERIFY(writeRunOutcome(folder, outcome, false));
    QCOMPARE(recordedKind(folder), QStringLiteral("set-up-failed"));
}

void TestRunOutcome::unknownEndRemovesTheEarlierRecord()
{
    QTemporaryDir app;
    const QString folder = app.path() + QLatin1Char('/');
    QVERIFY(QDir().mkpath(folder + QStringLiteral("update")));
    QVERIFY(writeFile(RunOutcome::pathIn(folder), R"({"outcome":"no-update"})"));
    QCOMPARE(recordedKind(folder), QStringLiteral("no-update"));
    QVERIFY(writeRunOutcome(folder, RunOutcome()));
    QVERIFY(!QFileInfo::exists(RunOutcome::pathIn(folder)));
}

QTEST_GUILESS_MAIN(TestRunOutcome)
#include "tst_runoutcome.moc"
