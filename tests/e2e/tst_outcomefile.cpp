// One outcome of every run of the real update.exe, over both channels: the JSON line of the check, the exit code,
// update/last-run.json and the installation byte for byte, for an update that installs, none, a check without a
// server, a download that fails, a release the signature check refuses (at the check and during the download), an
// apply rolled back, an earlier apply that could not be undone, a set-up that fails, and a self-update that only
// the helper-mode run ends.
#include "control/controler.h"
#include "fileops/applyjournal.h"
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/publishedrelease.h"
#include "support/updateserverprocess.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
const QByteArray NoUpdateLine = R"({"errormsg":"","success":true,"update":false})";
const QByteArray SetupFailureLine = R"({"errormsg":"Controller initialization failed","success":false,"update":true})";
const QString OutcomeFile = QStringLiteral("update/last-run.json");
const QString JournalFile = QStringLiteral("update/apply-journal.json");

// Release 2.0.0: a changed file and a new one that sorts after every other (the replacement has put the rest in
// place when it reaches it).
FileSet version2Files()
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
    files.insert(QStringLiteral("zz.dat"), "data 2.0.0");
    return files;
}

// The application folder as update.exe names it, in Qt's form or in native separators: a Windows program under
// Wine sees this machine's root as Z:.
QString folderAsSeen(const Installation &app, bool native = false)
{
    return pathAsClientSees(app.path(), native);
}

// The members of update/last-run.json but its time; an empty object when there is none.
QJsonObject outcomeOf(const Installation &app, QDateTime *time = nullptr)
{
    QJsonObject object = QJsonDocument::fromJson(app.read(OutcomeFile)).object();
    if (time)
        *time = QDateTime::fromString(object.take(QStringLiteral("time")).toString(), Qt::ISODate);
    else
        object.remove(QStringLiteral("time"));
    return object;
}

QJsonObject outcome(const QString &kind, const QString &from, const QString &to, const QString &reason, int exitCode,
                    const QString &channel)
{
    return {{QStringLiteral("outcome"), kind},
            {QStringLiteral("from"), from},
            {QStringLiteral("to"), to},
            {QStringLiteral("reason"), reason},
            {QStringLiteral("exitCode"), exitCode},
            {QStringLiteral("channel"), channel}};
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The JSON line of a check that failed.
QString failedCheckLine(const QString &errorText)
{
    return text({{QStringLiteral("errormsg"), errorText},
                 {QStringLiteral("success"), false},
                 {QStringLiteral("update"), false}});
}

} // namespace

class TestOutcomeFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void everyRunRecordsItsOutcome_data();
    void everyRunRecordsItsOutcome();
    void setUpOutsideAnInstallationLeavesNoRecord();
    void selfUpdateIsRecordedByTheHelperModeRun_data();
    void selfUpdateIsRecordedByTheHelperModeRun();

private:
    // Publishes files as version on the channel ("tcp", "http"), signed when sign is set, and points the
    // installation at it. Returns the version's folder on the server.
    QString serve(Installation &app, const QString &channel, const QString &version, const FileSet &files,
                  bool sign = false)
    {
        return releases->serve(app, channel, files, version, sign ? keyFile : QString());
    }
    bool startServer(Installation &app, const QString &channel) { return releases->startServer(app, channel); }

    std::unique_ptr<PublishedRelease> releases;
    QString keyFile;
    QString publicKey;
};

void TestOutcomeFile::initTestCase()
{
    releases = std::make_unique<PublishedRelease>();
    QVERIFY2(releases->isReady(), qPrintable(releases->errorText()));
    keyFile = releases->makeKey(QStringLiteral("release.key"), publicKey);
    QVERIFY(!keyFile.isEmpty());
}

void TestOutcomeFile::cleanup()
{
    releases->reset();
}

void TestOutcomeFile::everyRunRecordsItsOutcome_data()
{
    QTest::addColumn<QString>("channel"); // "tcp", "http", or "" for a run that reaches no server
    QTest::addColumn<QString>("situation");
    // "%app" stands for the application folder as update.exe names it, "%native" in native separators.
    QTest::addColumn<QString>("jsonLine");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("reason");
    // Whether the new release is installed; otherwise the installation is as it was, byte for byte.
    QTest::addColumn<bool>("installs");

    const QString update = QString::fromUtf8(UpdateLine);
    const QString refusedFile = QStringLiteral("发布签名验证失败: 文件内容与发布清单不符: bin/core.dll");
    const QString unsignedRelease = QStringLiteral("发布签名验证失败: 缺少发布清单 update/release.txt");
    const QString rolledBack = QStringLiteral("The update could not be applied and was rolled back");
    for (const QString &channel : {QStringLiteral("tcp"), QStringLiteral("http")}) {
        const auto row = [&channel](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(channel + QStringLiteral(": ") + QLatin1String(name)));
        };
        row("installed") << channel << "installed" << update << 0 << "Installed version is now 2.0.0"
                         << "installed"
                         << "2.0.0"
                         << "" << true;
        const bool tcp = channel == QLatin1String("tcp");
        // The channel the run took is all that a run without an update logs of its end.
        row("no update") << channel << "no update" << QString::fromUtf8(NoUpdateLine) << 0
                         << (tcp ? "Using TCP server 127.0.0.1:" : "not reachable, using HTTP") << "no-update"
                         << ""
                         << "" << false;
        row("download fails") << channel << "download fails" << update << int(ExitDownloadFailed)
                              << "The download failed or was cancelled; nothing was changed"
                              << "download-failed"
                              << "2.0.0"
                              << (tcp ? "Failed to save file data: bin/core.dll"
                                      : "无法保存文件:%appUpdateTmp//bin/core.dll")
                              << false;
        row("manifest refused at the check") << channel << "unsigned" << failedCheckLine(unsignedRelease)
                                             << int(ExitRefused) << unsignedRelease << "refused"
                                             << "2.0.0" << unsignedRelease << false;
        row("tampered file refused during the download")
            << channel << "tampered" << update << int(ExitRefused)
            << "The signature check refused the download; nothing was changed"
            << "refused"
            << "2.0.0" << refusedFile << false;
        row("apply rolled back") << channel << "apply fails" << update << int(ExitNotApplied) << rolledBack
                                 << "rolled-back"
                                 << "2.0.0" << rolledBack << false;
    }
    const QString noChannel = QStringLiteral("TCP升级服务连接失败");
    QTest::newRow("no server") << ""
                               << "no server" << failedCheckLine(noChannel) << 0 << ", HTTP disabled"
                               << "check-failed"
                               << "" << noChannel << false;
    const QString stuck =
        QStringLiteral("An earlier update could not be undone; the installation needs a look: %app") + JournalFile;
    QTest::newRow("earlier apply not undone")
        << ""
        << "stuck journal" << failedCheckLine(stuck) << int(ExitRollbackFailed) << stuck << "rollback-failed"
        << "2.0.0" << stuck << false;
    const QString noSettings = QStringLiteral("Settings file not found: %native") + QStringLiteral("system.cfg");
    QTest::newRow("set-up fails") << ""
                                  << "no settings" << QString::fromUtf8(SetupFailureLine) << 1 << noSettings
                                  << "set-up-failed"
                                  << "" << noSettings << false;
}

void TestOutcomeFile::everyRunRecordsItsOutcome()
{
    QFETCH(QString, channel);
    QFETCH(QString, situation);
    QFETCH(QString, jsonLine);
    QFETCH(int, exitCode);
    QFETCH(QString, logLine);
    QFETCH(QString, kind);
    QFETCH(QString, to);
    QFETCH(QString, reason);
    QFETCH(bool, installs);

    Installation app;
    const bool signedRelease = situation == QLatin1String("unsigned") || situation == QLatin1String("tampered");
    if (signedRelease)
        app.set(QStringLiteral("Update/PublicKey"), publicKey);
    const QString version = situation == QLatin1String("no update") ? QStringLiteral("1.0.0") : QStringLiteral("2.0.0");
    const FileSet release = version == QLatin1String("1.0.0") ? installedFiles() : version2Files();
    if (!channel.isEmpty()) {
        const QString folder = serve(app, channel, version, release, situation == QLatin1String("tampered"));
        QVERIFY(!folder.isEmpty());
        if (situation == QLatin1String("tampered"))
            QVERIFY(writeFile(folder + QStringLiteral("/bin/core.dll"), "evil 2.0.0"));
        QVERIFY(startServer(app, channel));
    }
    // Each fault holds for root: a file or a folder where the other is needed.
    if (situation == QLatin1String("download fails"))
        QVERIFY(writeFile(app.file("UpdateTmp"), "a file where the download goes"));
    if (situation == QLatin1String("apply fails"))
        QVERIFY(writeFile(app.file("zz.dat/keep.txt"), "keep"));
    if (situation == QLatin1String("no settings"))
        QVERIFY(QFile::remove(app.file("system.cfg")));
    if (situation == QLatin1String("stuck journal")) {
        // An apply cut off while replacing whose saved copy of readme.txt is gone: no start can undo it.
        ApplyJournal journal;
        journal.state = ApplyJournal::State::Replacing;
        journal.folders.application = app.path();
        journal.folders.temporary = app.file("UpdateTmp/");
        journal.folders.backup = app.file("Backup/");
        journal.folders.temporaryValue = QStringLiteral("UpdateTmp/");
        journal.folders.backupValue = QStringLiteral("Backup/");
        journal.fromVersion = QStringLiteral("1.0.0");
        journal.toVersion = QStringLiteral("2.0.0");
        journal.replaced = QStringList{QStringLiteral("readme.txt")};
        QVERIFY(journal.save());
    }
    const FileSet before = app.snapshot();
    jsonLine.replace(QStringLiteral("%app"), folderAsSeen(app));
    for (QString *said : {&logLine, &reason}) {
        said->replace(QStringLiteral("%app"), folderAsSeen(app))
            .replace(QStringLiteral("%native"), folderAsSeen(app, true));
    }

    const QDateTime started = QDateTime::currentDateTimeUtc().addMSecs(-999);
    const ToolRun run = app.run({QStringLiteral("console")});
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    QVERIFY(run.finished);
    QCOMPARE(QString::fromUtf8(lastJsonLine(run.out)), jsonLine);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode)));
    QVERIFY2(app.log().contains(logLine.toUtf8()), app.log().right(3000).constData());
    QDateTime time;
    // Without its settings the run knows no installed version.
    const QString from = situation == QLatin1String("no settings") ? QString() : QStringLiteral("1.0.0");
    QCOMPARE(text(outcomeOf(app, &time)), text(outcome(kind, from, to, reason, exitCode, channel)));
    QVERIFY2(time >= started && time <= ended, qPrintable(time.toString(Qt::ISODate)));
    if (installs) {
        QCOMPARE(app.programFiles(), release);
        QCOMPARE(app.settingsVersion(), QStringLiteral("2.0.0"));
        QTRY_COMPARE_WITH_TIMEOUT(app.hostStarts(), 1, 10000);
    } else {
        QCOMPARE(differencesOutsideWork(app, before), QStringList());
        QCOMPARE(app.hostStarts(), 0);
    }
}

void TestOutcomeFile::setUpOutsideAnInstallationLeavesNoRecord()
{
    // update.exe copied into a folder of its own: no settings and no update/ folder of an installation.
    Installation app;
    QVERIFY(QFile::remove(app.file("system.cfg")));
    QVERIFY(QDir(app.file("update")).removeRecursively());
    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY(!QFileInfo::exists(app.file("update")));
}

void TestOutcomeFile::selfUpdateIsRecordedByTheHelperModeRun_data()
{
    QTest::addColumn<QString>("helper"); // "update-helper", or the helper's answer given by the test
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("update-helper puts it in place") << "update-helper"
                                                    << "installed"
                                                    << "";
    QTest::newRow("helper reports success") << "HelperSuccess"
                                            << "installed"
                                            << "";
    QTest::newRow("helper reports failure")
        << "HelperFaile"
        << "rolled-back"
        << "The update helper could not put the new update.exe in place; the update was rolled back";
}

void TestOutcomeFile::selfUpdateIsRecordedByTheHelperModeRun()
{
    QFETCH(QString, helper);
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    Installation app;
    const FileSet before = app.snapshot();
    // An earlier run's record, which the hand-over must not leave standing as its own.
    QVERIFY(writeFile(app.file(OutcomeFile), R"({"outcome":"no-update"})"));
    // A helper that only records its start: the test gives the helper-mode run's answer itself.
    if (helper != QLatin1String("update-helper"))
        app.set(QStringLiteral("Update/UpdateHelperExe"), QStringLiteral("host.exe"));
    // Our update.exe with a marker appended: it still runs, and it is told apart from the old one.
    const QByteArray newExe = readFile(clientBinDir() + QStringLiteral("/update.exe")) + "\nrelease 2.0.0\n";
    FileSet release = version2Files();
    release.insert(QStringLiteral("update.exe"), newExe);
    QVERIFY(!serve(app, QStringLiteral("tcp"), QStringLiteral("2.0.0"), release).isEmpty());
    QVERIFY(startServer(app, QStringLiteral("tcp")));

    const ToolRun handOver = app.run({QStringLiteral("console")});
    QVERIFY(handOver.finished);
    QCOMPARE(handOver.exitCode, 0);
    QCOMPARE(lastJsonLine(handOver.out), UpdateLine);
    if (helper == QLatin1String("update-helper")) {
        QTRY_COMPARE_WITH_TIMEOUT(outcomeOf(app).value(QStringLiteral("outcome")).toString(), kind, 20000);
    } else {
        // The hand-over knows no outcome yet.
        QVERIFY(!QFileInfo::exists(app.file(OutcomeFile)));
        const ToolRun helperMode = app.run({QStringLiteral("updatehelper"), helper});
        QVERIFY(helperMode.finished);
        QCOMPARE(helperMode.exitCode, 0);
    }
    QCOMPARE(text(outcomeOf(app)),
             text(outcome(kind, QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), reason, 0, QString())));
    if (kind == QLatin1String("installed")) {
        // update.exe is the tool's own file, compared on its own: only update-helper puts the new one in place.
        release.remove(QStringLiteral("update.exe"));
        QCOMPARE(app.programFiles(), release);
        if (helper == QLatin1String("update-helper"))
            QCOMPARE(app.read("update.exe"), newExe);
    } else {
        QCOMPARE(differencesOutsideWork(app, before), QStringList());
    }
}

QTEST_GUILESS_MAIN(TestOutcomeFile)
#include "tst_outcomefile.moc"
