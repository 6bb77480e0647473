// update.exe in an installation whose [Paths] Temp or Backup leads out of the application folder: such a
// folder is never cleared, so what an earlier update left there would be applied again. The run refuses
// to start as a set-up failure, and leaves both the installation and the outside folder as they are.
#include "support/hostileserver.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray SetupFailureLine = R"({"errormsg":"Controller initialization failed","success":false,"update":true})";

} // namespace

class TestWorkFoldersOutside : public QObject
{
    Q_OBJECT

private slots:
    void outsideFolderIsRefusedAtStart_data();
    void outsideFolderIsRefusedAtStart();
    void folderInsideIsAccepted();
};

void TestWorkFoldersOutside::outsideFolderIsRefusedAtStart_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // "<outside>" stands for the outside folder's own name
    QTest::newRow("temp beside") << "Temp"
                                 << "../<outside>/";
    QTest::newRow("backup beside") << "Backup"
                                   << "../<outside>";
    QTest::newRow("temp beside, backslashes") << "Temp"
                                              << "..\\<outside>\\";
    QTest::newRow("temp absolute") << "Temp"
                                   << "<absolute>/";
    QTest::newRow("backup absolute") << "Backup"
                                     << "<absolute>";
    QTest::newRow("temp above") << "Temp"
                                << "..";
    QTest::newRow("backup climbing out and back beside") << "Backup"
                                                         << "sub/../../<outside>/";
}

void TestWorkFoldersOutside::outsideFolderIsRefusedAtStart()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    Installation app;
    // What an earlier update left in the outside folder, and the user's own edit of that file.
    QTemporaryDir outside;
    QVERIFY(writeFile(outside.path() + QStringLiteral("/settings.ini"), "settings of update 1"));
    QVERIFY(writeFile(app.file(QStringLiteral("settings.ini")), "edited by the user"));
    value.replace(QStringLiteral("<outside>"), QFileInfo(outside.path()).fileName());
    value.replace(QStringLiteral("<absolute>"), outside.path());
    app.set(QStringLiteral("Paths/") + key, value);
    HostileServer server(Channel::Tcp);
    server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"}});
    server.configure(app);
    const FileSet installed = app.snapshot();

    const ToolRun run = runServing(app, {QStringLiteral("console")}, {}, 10000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(lastJsonLine(run.out), SetupFailureLine);
    const QString cause = QStringLiteral("The work folder lies outside the application folder: [Paths] %1=%2");
    QVERIFY2(hasErrorRecord(app.log(), cause.arg(key, value)), app.log().constData());
    QCOMPARE(server.tcp().connectionCount(), 0);
    QCOMPARE(app.differencesFrom(installed).join(QStringLiteral(", ")), QString());
    QCOMPARE(readFile(outside.path() + QStringLiteral("/settings.ini")), QByteArray("settings of update 1"));
    QCOMPARE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"settings.ini"});
    QCOMPARE(app.hostStarts(), 0);
}

// The control: a folder that leads out and back into the application folder is one of its own.
void TestWorkFoldersOutside::folderInsideIsAccepted()
{
    Installation app;
    const QString own = QFileInfo(app.path().chopped(1)).fileName();
    app.set(QStringLiteral("Paths/Temp"), QStringLiteral("../") + own + QStringLiteral("/Work/Tmp/"));
    HostileServer server(Channel::Tcp);
    server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"}});
    server.configure(app);
    FileSet expected = app.snapshot();
    expected.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastJsonLine(run.out), QByteArray(R"({"errormsg":"","success":true,"update":true})"));
    QCOMPARE(app.versionFileVersion(), QStringLiteral("2.0.0"));
    expected.insert(QStringLiteral("update/update.ini"), app.snapshot().value(QStringLiteral("update/update.ini")));
    QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
    QVERIFY(!QFileInfo::exists(app.file(QStringLiteral("Work/Tmp"))));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
}

QTEST_GUILESS_MAIN(TestWorkFoldersOutside)
#include "tst_workfoldersoutside.moc"
