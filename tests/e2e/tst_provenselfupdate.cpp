// A self-update proves itself: update-helper waits for the new update.exe to show that it runs. One that
// ends at once, hangs or is no program at all is undone wholly (the old update.exe back, the host program
// started, the reason in update/last-run.json), and the next run updates again; a good one, and one that
// predates the proof, still go through.
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/testshard.h"

#include "config/constants.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString OutcomeFile = QStringLiteral("update/last-run.json");

QJsonObject lastRun(const Installation &app)
{
    return QJsonDocument::fromJson(app.read(OutcomeFile)).object();
}

// The same program as an update.exe of a release before the proof: its marker is gone, and it knows no
// "HelperProof" (its own copy of the word is another).
QByteArray withoutProofMarker(QByteArray program)
{
    for (const QByteArray &word : {QByteArray(names::StartProofMarker), QByteArray(names::ArgHelperProof)})
        program.replace(word, QByteArray(word.size(), 'x'));
    return program;
}

} // namespace

class TestProvenSelfUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void brokenNewUpdateExeIsUndone_data();
    void brokenNewUpdateExeIsUndone();
    void workingNewUpdateExeGoesThrough_data();
    void workingNewUpdateExeGoesThrough();

private:
    // Publishes version with a changed core.dll and updateExe as update.exe below name/ and points the
    // installation at it.
    bool serve(Installation &app, const QString &name, const QString &version, const QByteArray &updateExe);
    // Waits until the self-update has ended as kind: its helper-role run has written the outcome, and neither
    // update-helper nor a helper-role update.exe runs any more.
    bool selfUpdateEnded(const Installation &app, const QString &kind);

    std::unique_ptr<QTemporaryDir> webRoot;
    std::unique_ptr<NginxFixture> nginx;
    QByteArray goodExe;
    QByteArray brokenExe;
};

void TestProvenSelfUpdate::initTestCase()
{
    webRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(webRoot->isValid());
    nginx = std::make_unique<NginxFixture>(webRoot->path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
    // Our update.exe with a marker appended: it still runs, and it is told apart from the old one.
    goodExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 3.0.0\n";
    brokenExe = readFile(clientBinDir() + (runsWindowsClient() ? QStringLiteral("/broken-update.exe")
                                                               : QStringLiteral("/broken-update")));
    QVERIFY(goodExe.contains(names::StartProofMarker));
    QVERIFY(brokenExe.contains(names::StartProofMarker));
}

void TestProvenSelfUpdate::cleanup()
{
    QDir(webRoot->path()).removeRecursively();
    QDir().mkpath(webRoot->path());
}

bool TestProvenSelfUpdate::serve(Installation &app, const QString &name, const QString &version,
                                 const QByteArray &updateExe)
{
    const Release release(
        {{QStringLiteral("bin/core.dll"), "core " + version.toUtf8()}, {QStringLiteral("update.exe"), updateExe}});
    if (!publishHttp(release, version, webRoot->path() + QLatin1Char('/') + name))
        return false;
    app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + name + QLatin1Char('/'));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    return true;
}

bool TestProvenSelfUpdate::selfUpdateEnded(const Installation &app, const QString &kind)
{
    return QTest::qWaitFor(
        [&] {
            return lastRun(app).value(QStringLiteral("outcome")).toString() == kind &&
                   !isRunning(app.exe(), "updatehelper") && !isRunning(app.file(helperProgram()), "update.exe");
        },
        60000);
}

void TestProvenSelfUpdate::brokenNewUpdateExeIsUndone_data()
{
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<QString>("proofSeconds"); // [Update] SelfUpdateProofSeconds; empty: the default
    QTest::addColumn<QString>("reason");       // how the outcome's reason begins
    QTest::newRow("ends at once") << brokenExe << QString()
                                  << "The new update.exe ended with exit code 3, before it proved that it runs; "
                                     "the update was rolled back";
    // Taken for an update.exe of a release before the proof, which has to finish the self-update instead.
    QTest::newRow("ends at once with 0, no marker")
        << withoutProofMarker(brokenExe) + "\nexit 0\n"
        << QString()
        << "The new update.exe ended with exit code 0 without finishing the self-update; the update was rolled back";
    QTest::newRow("hangs") << brokenExe + "\nhang\n"
                           << QStringLiteral("1.5")
                           << "The new update.exe gave no sign of life within 1.5 s and was ended; the update was "
                              "rolled back";
    QTest::newRow("hangs, no marker") << withoutProofMarker(brokenExe) + "\nhang\n"
                                      << QStringLiteral("1.5")
                                      << "The new update.exe gave no sign of life within 1.5 s and was ended; the "
                                         "update was rolled back";
    QTest::newRow("no program at all") << QByteArray("this is no program\n") << QString()
                                       << "The new update.exe could not be started: ";
}

void TestProvenSelfUpdate::brokenNewUpdateExeIsUndone()
{
    QFETCH(QByteArray, program);
    QFETCH(QString, proofSeconds);
    QFETCH(QString, reason);
    // ctest runs the cases in shards side by side.
    if (!inThisShard())
        QSKIP("another shard runs this case");

    Installation app;
    const QByteArray oldExe = app.read("update.exe");
    const QByteArray helper = app.read(helperProgram());
    app.set(QStringLiteral("Update/SelfUpdateProofSeconds"), proofSeconds);
    QVERIFY(serve(app, QStringLiteral("broken"), QStringLiteral("2.0.0"), program));
    const FileSet installed = app.snapshot();
    const QByteArray settings = app.read("system.cfg");
    const ToolRun run = app.run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    QVERIFY2(selfUpdateEnded(app, QStringLiteral("rolled-back")), app.read("update-helper.log").constData());
    const QString recorded = lastRun(app).value(QStringLiteral("reason")).toString();
    QVERIFY2(recorded.startsWith(reason), qPrintable(recorded));
    QCOMPARE(lastRun(app).value(QStringLiteral("to")).toString(), QStringLiteral("2.0.0"));
    QVERIFY(app.read("update-helper.log").contains("The new executable does not start; putting the old one back"));
    QVERIFY(app.log().contains(reason.section(QLatin1Char(';'), 0, 0).toUtf8()));
    // Wholly old, byte for byte, with nothing of the self-update left.
    QCOMPARE(app.read("update.exe"), oldExe);
    QVERIFY(QFileInfo(app.exe()).isExecutable());
    QCOMPARE(app.read(helperProgram()), helper);
    QCOMPARE(app.read("system.cfg"), settings);
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    for (const char *gone : {"UpdateTmp", "Backup", "update/apply-journal.json", "update/self-update-proof.txt",
                             "update.exe.old", "update.exe.new"})
        QVERIFY2(!QFileInfo::exists(app.file(QLatin1String(gone))), gone);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);

    // The next run updates to a good release.
    app.set(QStringLiteral("Update/SelfUpdateProofSeconds"), QString());
    QVERIFY(serve(app, QStringLiteral("good"), QStringLiteral("3.0.0"), goodExe));
    const ToolRun next = app.run({"console"});
    QVERIFY(next.finished);
    QCOMPARE(next.exitCode, 0);
    QVERIFY2(selfUpdateEnded(app, QStringLiteral("installed")), app.read("update-helper.log").constData());
    QCOMPARE(app.read("update.exe"), goodExe);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 3.0.0"));
    QCOMPARE(app.settingsVersion(), QStringLiteral("3.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 2, 20000);
}

void TestProvenSelfUpdate::workingNewUpdateExeGoesThrough_data()
{
    QTest::addColumn<bool>("knowsProof");
    QTest::addColumn<QByteArray>("helperRecord");
    QTest::newRow("knows the proof") << true << QByteArray("The new executable proved that it runs");
    // A recall to a release whose update.exe predates the proof.
    QTest::newRow("predates the proof") << false << QByteArray("The new executable finished the self-update");
}

void TestProvenSelfUpdate::workingNewUpdateExeGoesThrough()
{
    QFETCH(bool, knowsProof);
    QFETCH(QByteArray, helperRecord);
    if (!inThisShard())
        QSKIP("another shard runs this case");

    Installation app;
    const QByteArray newExe = knowsProof ? goodExe : withoutProofMarker(goodExe);
    QVERIFY(serve(app, QStringLiteral("good"), QStringLiteral("3.0.0"), newExe));
    const ToolRun run = app.run({"console"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    QVERIFY2(selfUpdateEnded(app, QStringLiteral("installed")), app.read("update-helper.log").constData());
    const QByteArray helperLog = app.read("update-helper.log");
    QVERIFY2(helperLog.contains(helperRecord), helperLog.constData());
    QVERIFY(helperLog.contains("The new executable ended with exit code 0"));
    QCOMPARE(app.read("update.exe"), newExe);
    QCOMPARE(app.read("bin/core.dll"), QByteArray("core 3.0.0"));
    for (const char *gone : {"UpdateTmp", "Backup", "update/apply-journal.json", "update/self-update-proof.txt",
                             "update.exe.old", "update.exe.new"})
        QVERIFY2(!QFileInfo::exists(app.file(QLatin1String(gone))), gone);
    QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 20000);
}

QTEST_GUILESS_MAIN(TestProvenSelfUpdate)
#include "tst_provenselfupdate.moc"
