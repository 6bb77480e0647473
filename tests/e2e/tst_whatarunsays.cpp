// What a run says, case by case, with the real programs: the exact line each case gives, its exit code, the
// outcome update/last-run.json records, and the tree the program worked on byte for byte (as it was, or with
// the new release), in three tables: set-up mistakes and how a run ends, the one outcome of every run, and the
// faults tried on the apply, on the helper's copies and on the publisher.
#include "support/hostileserver.h"
#include "support/installation.h"
#include "support/publishedrelease.h"
#include "support/unwritable.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Runs update.exe and update-publish as real processes and compares what each leaves behind with a
// table row. A row goes from its _data function through QFETCH into a new Installation, the row's
// fault or release is prepared there, the tree is snapshotted, the program runs, and verifyRun()
// checks the message, exit code and recorded outcome before the row's own tree checks.
// PublishedRelease and one key pair are shared by the whole class and set up once; the release
// state is reset after each row. The order matters: settings and releases go in before the
// snapshot, or the test's own preparation would count as a change.
const QString OutcomeFile = QStringLiteral("update/last-run.json");
// What setup.md shows for the key: it has to be replaced by the line update-keygen printed.
const QString ExamplePublicKey = QStringLiteral("<the line update-keygen printed>");

// Release 2.0.0: a changed file and a new one that sorts after every other.
FileSet version2Files()
{
    FileSet files = installedFiles();
    files.insert(QStringLiteral("bin/core.dll"), "core 2.0.0");
    files.insert(QStringLiteral("zz.dat"), "data 2.0.0");
    return files;
}

// Whether what a program said holds the line: a record of that level with this message, or with level empty
// a line of its own.
bool saysLine(const QByteArray &said, const QString &level, const QString &line)
{
    // The whole line has to match, so text before or after it, even a carriage return, makes the
    // row fail. Rows with an empty level use this for JSON results, for "[ERROR] ..." on standard
    // error and for update-publish, none of which are log records.
    if (level.isEmpty())
        return said.split('\n').contains(line.toUtf8());
    return hasRecord(said, level, line);
}

QJsonObject lastRun(const Installation &app)
{
    // Data that does not parse gives an empty object, whose "outcome" then reads as "". That is
    // how a row can expect that no outcome was recorded.
    return QJsonDocument::fromJson(app.read(OutcomeFile)).object();
}

} // namespace

class TestWhatARunSays : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void setUpMistakesAndResults_data();
    void setUpMistakesAndResults();
    void everyRunRecordsOneOutcome_data();
    void everyRunRecordsOneOutcome();
    void faultTrials_data();
    void faultTrials();

private:
    // The checks every row makes: the line, the exit code and the "outcome" member of update/last-run.json
    // ("" when the run writes none).
    void verifyRun(const Installation &app, const ToolRun &run, const QString &level, const QString &line, int exitCode,
                   const QString &outcome);

    // Created in initTestCase(), where a failure can be reported, and then used by every row; no
    // test function may replace or free it.
    std::unique_ptr<PublishedRelease> releases;
    // The key file signs releases, either through serve() or through update-publish sign. The
    // matching publicKey goes into [Update] PublicKey of the installation that has to check them.
    QString keyFile;
    QString publicKey;
};

// When a check fails here, Qt Test runs none of the test functions, so they can use releases,
// keyFile and publicKey without testing them again.
void TestWhatARunSays::initTestCase()
{
    releases = std::make_unique<PublishedRelease>();
    QVERIFY2(releases->isReady(), qPrintable(releases->errorText()));
    keyFile = releases->makeKey(QStringLiteral("release.key"), publicKey);
    QVERIFY(!keyFile.isEmpty());
}

// Qt Test calls this after every row, also after one that failed or was skipped, so no release is
// carried over into the next row.
void TestWhatARunSays::cleanup()
{
    // This calls PublishedRelease's own reset(). Written with a dot it would be the smart
    // pointer's, which destroys the object and leaves the next row with a null pointer.
    releases->reset();
}

void TestWhatARunSays::verifyRun(const Installation &app, const ToolRun &run, const QString &level, const QString &line,
                                 int exitCode, const QString &outcome)
{
    // A failed check in this function returns from verifyRun() only. The row is marked as failed,
    // but the caller still goes on to its tree checks.
    QVERIFY(run.finished);
    // The three sources are searched as one text, so a row does not fix where its message appears.
    // A row that cares about the place says so through the "[ERROR]" form of its line.
    const QByteArray said = run.out + run.err + app.log();
    QVERIFY2(saysLine(said, level, line), qPrintable(line + QStringLiteral("\n--- said:\n") + QString::fromUtf8(said)));
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(lastRun(app).value(QStringLiteral("outcome")).toString(), outcome);
}

void TestWhatARunSays::setUpMistakesAndResults_data()
{
    // key/value: a setting of system.cfg; fault: what the row does to the installation ("mount <folder>" and
    // "mode <folder>" take its write permission, "." the application folder). In line, %app is the application
    // folder; an error that cannot reach the log goes to standard error as "[ERROR] <message>".
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("line");
    // Text that must not turn up in standard output or the log; empty means no such check.
    // Standard error is not searched for it.
    QTest::addColumn<QString>("absent");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    // True when the tree must end up as release 2.0.0, false when it must be as it was before the
    // run. It is separate from the exit code: the HostExe row installs and still ends with 5.
    QTest::addColumn<bool>("installs");

    // The served release is the installed files again as version 1.0.0. Exit code 0 does not tell
    // this case from a failed check, which also ends with 0; only the recorded outcome does.
    QTest::newRow("HTTP finds no update") << ""
                                          << ""
                                          << "no update"
                                          << ""
                                          << R"({"errormsg":"","success":true,"update":false})"
                                          << "The download failed or was cancelled" << 0 << "no-update" << false;
    // 7 and 0 lie just outside the range 1 to 6. "3x" starts with a valid digit, so a parser that
    // stopped at the first other character would wrongly take it as 3.
    for (const char *type : {"7", "3x", "0"})
        QTest::newRow(qPrintable(QStringLiteral("[Project] Type=%1").arg(QLatin1String(type))))
            << "Project/Type" << type << ""
            << "error"
            << QStringLiteral("[Project] Type \"%1\" is no project type (1 to 6); nothing is checked or changed")
                   .arg(QLatin1String(type))
            << "" << 1 << "set-up-failed" << false;
    // %app is replaced by a path that already ends in a slash, which is why the file name follows
    // it directly here and in the rows below.
    QTest::newRow("HostExe names no file")
        << "Update/HostExe"
        << "missing.exe"
        << ""
        << "error"
        << "The host program does not exist: %appmissing.exe ([Update] HostExe); nothing was started"
        << "" << 5 << "installed" << true;
    // Nothing below the folder can be written, neither the log nor update/last-run.json, so the
    // message is expected on standard error and the outcome is empty.
    QTest::newRow("application folder on a read-only mount")
        << ""
        << ""
        << "mount ."
        << ""
        << "[ERROR] The installation cannot be written: %app (Read-only file system); nothing was checked or changed"
        << "" << 1 << "" << false;
    // The log cannot be written here either, but unlike on the read-only mount the outcome still
    // has to be recorded in the update folder.
    QTest::newRow("application folder without write permission")
        << ""
        << ""
        << "mode ."
        << ""
        << "[ERROR] The installation cannot be written: %app (Permission denied); nothing was checked or changed"
        << "" << 1 << "set-up-failed" << false;
    QTest::newRow("work folder without write permission")
        << ""
        << ""
        << "mode UpdateTmp"
        << "error"
        << "The installation cannot be written: %appUpdateTmp/ (Permission denied); nothing was checked or changed"
        << "" << 1 << "set-up-failed" << false;
    // The set-up passes because only bin is read-only. The failure comes while files are being
    // replaced, hence exit code 3 and a rollback instead of 1 and set-up-failed.
    QTest::newRow("failed file operation names the system's reason")
        << ""
        << ""
        << "mount bin"
        << "error"
        << "复制目录失败:%appUpdateTmp/bin->%appbin (Read-only file system)"
        << "" << 3 << "rolled-back" << false;
    // A permission error does not go away by waiting, so the retry message used for locked files
    // must be absent.
    QTest::newRow("only bin/ without write permission is no lock") << ""
                                                                   << ""
                                                                   << "mode bin"
                                                                   << "warning"
                                                                   << "Cause: Permission denied"
                                                                   << "trying again" << 3 << "rolled-back" << false;
    QTest::newRow("HttpEnable=ture") << "Update/HttpEnable"
                                     << "ture"
                                     << ""
                                     << "warning"
                                     << "[Update] HttpEnable \"ture\" is neither true nor false; HTTP stays off"
                                     << "" << 0 << "check-failed" << false;
    QTest::newRow("PublicKey as setup.md shows it")
        << "Update/PublicKey" << ExamplePublicKey << ""
        << "error"
        << QStringLiteral("发布签名验证失败: [Update] PublicKey 无法解析: \"%1\" is no base64 Ed25519 public key")
               .arg(ExamplePublicKey)
        << "" << 6 << "refused" << false;
}

void TestWhatARunSays::setUpMistakesAndResults()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, fault);
    QFETCH(QString, level);
    QFETCH(QString, line);
    QFETCH(QString, absent);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(bool, installs);

    Installation app;
    const bool noUpdate = fault == QLatin1String("no update");
    const FileSet release = noUpdate ? installedFiles() : version2Files();
    QVERIFY(
        !releases
             ->serve(app, QStringLiteral("http"), release, noUpdate ? QStringLiteral("1.0.0") : QStringLiteral("2.0.0"))
             .isEmpty());
    // Set after serve(), so the row's value is the one that stands, even for a key that serve()
    // may write itself.
    if (!key.isEmpty())
        app.set(key, value);
    // Everything after the first space: "mode UpdateTmp" gives "UpdateTmp" and an empty fault
    // gives "". The "no update" row gives "update", for which the mkpath() below only makes sure
    // that the folder exists.
    const QString folder = fault.section(QLatin1Char(' '), 1);
    // For "." the trailing slash of the application path is cut off; other names are resolved
    // inside the application folder.
    const QString unwritable = folder == QLatin1String(".") ? app.path().chopped(1) : app.file(folder);
    // A mount or a mode needs a folder that exists, and UpdateTmp may not be there yet. mkpath()
    // also succeeds when the folder is already present.
    if (!folder.isEmpty())
        QVERIFY(QDir().mkpath(unwritable));
    const FileSet before = app.snapshot();
    line.replace(QStringLiteral("%app"), app.path());

    // Both are declared outside the branches so that the fault lasts through the run. On an early
    // return they are destroyed before app, because locals go in reverse order.
    std::unique_ptr<ReadOnlyMount> mount;
    std::unique_ptr<ReadOnlyMode> mode;
    if (fault.startsWith(QLatin1String("mount "))) {
        mount = std::make_unique<ReadOnlyMount>(unwritable);
        if (!mount->isMounted())
            QSKIP("this machine does not let the test mount");
    } else if (fault.startsWith(QLatin1String("mode "))) {
        mode = std::make_unique<ReadOnlyMode>(unwritable);
        QVERIFY(mode->isSet());
    }
    // Root ignores permission bits, so a "mode" row would show nothing if the program kept that
    // privilege. A read-only mount refuses root as well, so those rows need only the plain run.
    const ToolRun run =
        mode ? runWithoutModeOverride(app.exe(), {QStringLiteral("console")}) : app.run({QStringLiteral("console")});
    // Checked before anything else about the run: if setpriv itself failed, the exit code and
    // output are not those of update.exe.
    if (mode && setprivFailed(run))
        QSKIP(qPrintable(QStringLiteral("setpriv cannot drop capabilities here: ") + QString::fromUtf8(run.err)));
    // The fault is lifted before the checks, so that reading the log, the record and the tree does
    // not depend on it.
    mount.reset();
    mode.reset();

    verifyRun(app, run, level, line, exitCode, outcome);
    if (!absent.isEmpty())
        QVERIFY2(!(run.out + app.log()).contains(absent.toUtf8()), run.out.constData());
    if (installs) {
        QCOMPARE(app.programFiles(), release);
        QCOMPARE(app.settingsVersion(), QStringLiteral("2.0.0"));
    } else {
        QCOMPARE(differencesOutsideWork(app, before), QStringList());
    }
}

void TestWhatARunSays::everyRunRecordsOneOutcome_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("situation"); // "unsigned", "tampered", "slow"
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("installs");

    for (const QString &channel : {QStringLiteral("tcp"), QStringLiteral("http")}) {
        // Returns the row by reference so that the caller can go on streaming its columns. It
        // captures the loop's channel by reference and must not outlive this pass.
        const auto row = [&channel](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(channel + QStringLiteral(": ") + QLatin1String(name)));
        };
        // The installation has a public key but the release was served without a key file, so the
        // check already stops at the missing manifest.
        row("signature check refuses at the check")
            << channel << "unsigned"
            << "error" << QStringLiteral("发布签名验证失败: 缺少发布清单 update/release.txt") << 6 << "refused"
            << false;
        // The manifest is validly signed, so the check passes and the changed file is only noticed
        // once it has been downloaded.
        row("signature check refuses during the download")
            << channel << "tampered"
            << "error"
            << "The signature check refused the download; nothing was changed" << 6 << "refused" << false;
    }
    // The JSON line is the check's, printed before the progress.
    QTest::newRow("http: progress about once a second")
        << "http"
        << "slow"
        << ""
        << R"({"errormsg":"","success":true,"update":true})" << 0 << "installed" << true;
}

void TestWhatARunSays::everyRunRecordsOneOutcome()
{
    QFETCH(QString, channel);
    QFETCH(QString, situation);
    QFETCH(QString, level);
    QFETCH(QString, line);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(bool, installs);

    Installation app;
    FileSet release = version2Files();
    HostileServer slowServer(Channel::Http);
    // About three seconds on the way, whatever the machine: the server sets the pace.
    const QByteArray slowBody(60, 'p');
    if (situation == QLatin1String("slow")) {
        // The whole release in its manifest, as update-publish writes it: what a manifest leaves out goes.
        Listing listing{{QStringLiteral("big.bin"), slowBody}};
        const FileSet installed = installedFiles();
        for (auto it = installed.constBegin(); it != installed.constEnd(); ++it)
            listing.append({it.key(), it.value()});
        slowServer.serve(listing);
        // Set after serve(), so that big.bin trickles instead of getting its ordinary answer. 60
        // bytes at 50 ms each take 3000 ms, enough for at least two progress lines a second apart.
        slowServer.http().setResponse(HostileServer::httpFile(QStringLiteral("big.bin")), slowBody,
                                      ScriptedHttpServer::Kind::Trickle, 50);
        slowServer.configure(app);
        // This release differs from version2Files(): core.dll stays as installed and big.bin is
        // the only addition, matching the listing served above.
        release = installedFiles();
        release.insert(QStringLiteral("big.bin"), slowBody);
    } else {
        // Needed for both refusals: with this key set, a release without a signed manifest is no
        // longer accepted.
        app.set(QStringLiteral("Update/PublicKey"), publicKey);
        const bool tampered = situation == QLatin1String("tampered");
        const QString folder =
            releases->serve(app, channel, release, QStringLiteral("2.0.0"), tampered ? keyFile : QString());
        QVERIFY(!folder.isEmpty());
        // Written after serve() has signed the release, so the manifest still describes the old
        // content. "evil 2.0.0" and "core 2.0.0" are both 10 bytes long, so comparing sizes alone
        // would not notice the change.
        if (tampered)
            QVERIFY(writeFile(folder + QStringLiteral("/bin/core.dll"), "evil 2.0.0"));
        QVERIFY(releases->startServer(app, channel));
    }
    const FileSet before = app.snapshot();

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    verifyRun(app, run, level, line, exitCode, outcome);
    // Every member, whatever the outcome.
    const QJsonObject record = lastRun(app);
    // QJsonObject returns its keys sorted, so this list has to stay in alphabetical order. It is
    // compared as a whole: a member added to the record fails every row until it is listed here.
    QCOMPARE(record.keys(), (QStringList{"channel", "exitCode", "from", "outcome", "reason", "time", "to"}));
    QCOMPARE(record.value(QStringLiteral("exitCode")).toInt(), exitCode);
    QCOMPARE(record.value(QStringLiteral("channel")).toString(), channel);
    QCOMPARE(record.value(QStringLiteral("from")).toString(), QStringLiteral("1.0.0"));
    QCOMPARE(record.value(QStringLiteral("to")).toString(), QStringLiteral("2.0.0"));
    QVERIFY(QDateTime::fromString(record.value(QStringLiteral("time")).toString(), Qt::ISODate).isValid());
    if (situation == QLatin1String("slow")) {
        const QList<QDateTime> times = progressTimes(run.out, QStringLiteral("big.bin"));
        // With fewer than two times the loop below would compare nothing and the row would pass
        // without testing the pace.
        QVERIFY2(times.size() >= 2, run.out.constData());
        // Only the lower limit is checked, with 10 ms of slack below a full second. A slow machine
        // may stretch the gaps without failing the row.
        for (int i = 1; i < times.size(); ++i)
            QVERIFY2(times.at(i - 1).msecsTo(times.at(i)) >= 990, run.out.constData());
    }
    if (installs)
        QCOMPARE(app.programFiles(), release);
    else
        QCOMPARE(differencesOutsideWork(app, before), QStringList());
}

void TestWhatARunSays::faultTrials_data()
{
    // trial: "links over <channel>" (update.exe), "helper copies" (update.exe after a cut-off update-helper),
    // "publish <name>" / "sign <name>" (update-publish over a release holding that name), "signed <name>"
    // (update.exe installing a signed release holding it). In line, %app is the application folder.
    QTest::addColumn<QString>("trial");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("installs");

    for (const char *channel : {"http", "tcp"})
        QTest::newRow(qPrintable(QStringLiteral("%1: links come back after a rollback").arg(QLatin1String(channel))))
            << QStringLiteral("links %1").arg(QLatin1String(channel)) << "info"
            << "文件回退完成" << 3 << "rolled-back" << false;
    // No release is served in this trial, so the check fails. The leftover copies must be removed
    // all the same.
    QTest::newRow("copies of a cut-off update-helper go")
        << "helper copies"
        << "warning"
        << "Removed what a cut-off self-update left: %appupdate.exe.new" << 0 << "check-failed" << false;
    // In line, %rel is the release folder.
    const QString unpublishable = QStringLiteral(
        "its name holds a tab, a line break, \"#\", \"?\" or \"%\", or a path the installations refuse, or a name "
        "Windows cannot hold (a leading or trailing space, a trailing dot, one of <>:\"|*, a device name such as CON)");
    // The path goes into both the trial and the expected line, so the message must repeat the name
    // unchanged. arg() fills %1 and %2 in one pass and leaves %rel for the test function, which
    // knows the folder.
    const auto refusedName = [&unpublishable](const char *name, const QString &path) {
        QTest::newRow(qPrintable(QStringLiteral("update-publish refuses ") + QLatin1String(name)))
            << QStringLiteral("publish ") + path << ""
            << QStringLiteral("update-publish: cannot publish %rel/%1: %2").arg(path, unpublishable) << 1 << ""
            << false;
    };
    // The trial reads "publish", a space, then " a.txt". Splitting at the first space only keeps
    // the name's own leading space, and in the next row the trailing one.
    refusedName("a leading space", QStringLiteral(" a.txt"));
    refusedName("a trailing space", QStringLiteral("b.txt "));
    refusedName("a trailing dot", QStringLiteral("docs/readme."));
    refusedName("a reserved Windows name", QStringLiteral("docs/CON.txt"));
    // The literal is split because \x takes every hex digit that follows: "\x01b" would be the
    // single character 0x1b instead of 0x01 followed by "b".
    refusedName("a control character", QStringLiteral("a\x01"
                                                      "b.txt"));
    // The installed files already hold readme.txt, so adding README.txt makes the pair.
    QTest::newRow("update-publish refuses names differing only in case")
        << "publish README.txt"
        << ""
        << "update-publish: cannot publish /README.txt and /readme.txt: the names differ only in letter case, one file "
           "on Windows"
        << 1 << "" << false;
    // Two spaces in a row show that the name comes through signing, download and install
    // unchanged; code that split or squeezed white space would lose one.
    QTest::newRow("signed manifest keeps a name's spaces")
        << "signed docs/two  spaces.txt"
        << "info"
        << "Installed version is now 2.0.0" << 0 << "installed" << true;
    // The name is 32 bytes, one more than the 31 allowed, while the folder "plugins" is far below
    // 127. Only the name's limit is tested here.
    const QString longName = QStringLiteral("plugins/") + QString(32, QLatin1Char('n'));
    const QString tooLong = longName + QStringLiteral(" is too long for the TCP protocol (its folder may take 127 "
                                                      "bytes and its name 31 bytes of UTF-8): update-server would "
                                                      "refuse ");
    // The HTTP layout can carry such a path, so this is a warning with exit code 0. For
    // update-publish rows, installs says whether the release must have been written.
    QTest::newRow("HTTP layout warns of a path too long for TCP")
        << "publish " + longName << ""
        << "update-publish: " + tooLong + "this release" << 0 << "" << true;
    QTest::newRow("TCP layout refuses a path too long for TCP")
        << "sign " + longName << ""
        << "update-publish: " + tooLong + "the release" << 1 << "" << false;
}

void TestWhatARunSays::faultTrials()
{
    QFETCH(QString, trial);
    QFETCH(QString, level);
    QFETCH(QString, line);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(bool, installs);

    Installation app;
    line.replace(QStringLiteral("%app"), app.path());
    // The first word selects the branch below. The rest is a channel for "links", a file name for
    // "publish", "sign" and "signed", and is not used for "helper".
    const QString how = trial.section(QLatin1Char(' '), 0, 0);
    const QString name = trial.section(QLatin1Char(' '), 1);
    FileSet release = installedFiles();
    QTemporaryDir outside;
    if (how == QLatin1String("links")) {
        // The replace fails at zz/blocker.dll, a folder here, after every link's place has taken its file.
        QVERIFY(writeFile(app.file(QStringLiteral("zz/blocker.dll/inside")), "kept"));
        writeTree(app.path(), linksOfEveryKind(app, outside.path()));
        // This file lies outside the installation and stands for what a link can point at. Its
        // content is compared at the end to show that neither the replace nor the rollback wrote
        // through a link.
        QVERIFY(writeFile(outside.filePath(QStringLiteral("shared.conf")), "shared 1.0.0"));
        // The release has ordinary files at the places where the installation has links, so a
        // rollback has to bring back links, not copies of their content.
        const FileSet changes = filesInPlaceOfLinks();
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            release.insert(it.key(), it.value());
        QVERIFY(!releases->serve(app, name, release, QStringLiteral("2.0.0")).isEmpty());
        QVERIFY(releases->startServer(app, name));
    }
    if (how == QLatin1String("signed")) {
        release.insert(name, "spaced 2.0.0");
        app.set(QStringLiteral("Update/PublicKey"), publicKey);
        QVERIFY(!releases->serve(app, QStringLiteral("http"), release, QStringLiteral("2.0.0"), keyFile).isEmpty());
    }
    const FileSet before = app.snapshot();
    // Planted after the snapshot on purpose: the tree matches it again only when the copies are
    // gone. Taken later, the snapshot would hold them and their removal would count as a
    // difference.
    if (how == QLatin1String("helper"))
        QVERIFY(leaveCutOffHelperCopies(app, app.read(QStringLiteral("update.exe")) + "\nrelease 2.0.0\n"));

    if (how == QLatin1String("publish") || how == QLatin1String("sign")) {
        // The publisher's tree: the installed files with the row's name beside them, and where it publishes.
        QTemporaryDir work;
        const QString folder = work.filePath(QStringLiteral("rel"));
        line.replace(QStringLiteral("%rel"), folder);
        release.insert(name, "content");
        writeTree(folder, release);
        // Covers the whole work folder, not just the release. A refused run must therefore leave
        // the release as it was and must not create an output folder.
        const FileTree published = readTree(work.path());
        const QString output = work.filePath(QStringLiteral("out"));
        // The plain form writes a version folder below output; sign gets the key file and no
        // output folder.
        const QStringList arguments = how == QLatin1String("publish")
                                          ? QStringList{folder, QStringLiteral("2.0.0"), output}
                                          : QStringList{QStringLiteral("sign"),   folder,
                                                        QStringLiteral("2.0.0"),  keyFile,
                                                        QStringLiteral("--type"), QStringLiteral("1")};
        const ToolRun run = runTool(binDir() + QStringLiteral("/update-publish"), arguments);
        // update.exe does not run in this branch, so app has no recorded outcome, which is why
        // these rows expect "".
        verifyRun(app, run, level, line, exitCode, outcome);
        if (installs) {
            FileTree written = readTree(output + QStringLiteral("/2.0.0"));
            // Checks and strips at once: remove() reports whether md5.txt was there, and the
            // comparison below needs it gone because the release does not contain it.
            QVERIFY(written.remove(QStringLiteral("md5.txt")));
            // keys() returns a list of its own, so entries can be removed during the loop. Folder
            // entries end in a slash and are dropped because release lists files only.
            for (const QString &entry : written.keys()) {
                if (entry.endsWith(QLatin1Char('/')))
                    written.remove(entry);
            }
            QCOMPARE(written, release);
        } else {
            QCOMPARE(differencesBetween(readTree(work.path()), published), QStringList());
        }
        return;
    }

    const ToolRun run = app.run({QStringLiteral("console")});
    verifyRun(app, run, level, line, exitCode, outcome);
    if (installs) {
        QCOMPARE(app.programFiles(), release);
    } else {
        // Link for link and byte for byte: what the links point at was never written through.
        QCOMPARE(differencesOutsideWork(app, before), QStringList());
        // Looked at by name in addition to the tree comparison, for the links rows as well as for
        // the planted helper copies.
        for (const char *copy : {"update.exe.new", "update.exe.old"})
            QVERIFY2(!QFileInfo::exists(app.file(QLatin1String(copy))), copy);
    }
    if (how == QLatin1String("links"))
        QCOMPARE(readFile(outside.filePath(QStringLiteral("shared.conf"))), QByteArray("shared 1.0.0"));
}

QTEST_GUILESS_MAIN(TestWhatARunSays)
#include "tst_whatarunsays.moc"
