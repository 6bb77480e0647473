// The apply under its journal on real trees in the application folder: what the plan says the apply replaces
// and creates, and a rollback that undoes exactly that, or says it cannot.
#include "config/configstore.h"
#include "fileops/applysession.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Holds a file as Windows holds a running program: nobody else may open it for writing. Nothing on Linux.
class HeldAsRunning
{
public:
    // Keeps the file open until the object leaves its scope, so the object must outlive the call
    // under test.
    explicit HeldAsRunning(const QString &path)
    {
#ifdef Q_OS_WIN
        // The share mode leaves out FILE_SHARE_WRITE, so a later open for writing fails with a
        // sharing violation, while reading, renaming and deleting stay possible.
        handle = CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
#else
        Q_UNUSED(path)
#endif
    }
    ~HeldAsRunning()
    {
#ifdef Q_OS_WIN
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null, so a file that could
        // not be opened leaves nothing to close here.
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
#endif
    }
    // A copy would close the same handle a second time.
    HeldAsRunning(const HeldAsRunning &) = delete;
    HeldAsRunning &operator=(const HeldAsRunning &) = delete;

private:
#ifdef Q_OS_WIN
    HANDLE handle = INVALID_HANDLE_VALUE;
#endif
};

// Works from the configuration, so a test gets tmp/ and bak/ from it because init() has written
// system.cfg first.
WorkFolders workFolders()
{
    return WorkFolders::fromConfig(ConfigStore::instance(), OwnAppFolder::path());
}

// Fills a journal in memory; nothing reaches the disk until the test calls save(). The lists of
// removals stay at their defaults, and a test that needs them sets them afterwards.
ApplyJournal journalIn(ApplyJournal::State state, const QStringList &replaced, const QStringList &created)
{
    ApplyJournal journal;
    journal.state = state;
    journal.folders = workFolders();
    journal.fromVersion = QStringLiteral("1.0.0");
    journal.toVersion = QStringLiteral("2.0.0");
    journal.replaced = replaced;
    journal.created = created;
    return journal;
}

} // namespace

// Each test lays out the application folder, tmp/ and bak/ as they would stand at one moment of an
// apply, calls one step of the plan, journal or rollback, and compares what is on disk afterwards.
// Tests that start in the middle write the journal themselves instead of running the steps before
// it.
class TestApplySession : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test, so no tree or journal of an earlier test is found by the next one.
    void init()
    {
        OwnAppFolder::clean();
        // This puts system.cfg into the application folder, which is why it turns up in the
        // planned and expected file lists below.
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp/"}, {"Paths/Backup", "bak/"}});
    }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void planNamesWhatIsReplacedAndCreated()
    {
        // a.dll and sub/b.dll have an installed counterpart and count as replaced; new/deep/c.dll
        // has none and is created along with its two folders. update.ini at the top of the
        // download stands for update/update.ini. The hidden file must appear in neither list.
        writeTree(at("tmp"), {{"a.dll", "new"},
                              {"sub/b.dll", "new"},
                              {"new/deep/c.dll", "new"},
                              {"update.ini", "new version"},
                              {"update.exe", "new tool"},
                              {".hidden", "new"}});
        writeTree(OwnAppFolder::path(), {{"a.dll", "old"},
                                         {"sub/b.dll", "old"},
                                         {"update.exe", "tool"},
                                         {"update/update.ini", "version"},
                                         {"update/updateTmp.ini", "fetched"}});

        const fileops::ApplyPlan plan = fileops::planApply(workFolders());
        // The version records and the tool are saved too; md5.txt does not exist yet and is created.
        QCOMPARE(plan.replaced, (QStringList{"a.dll", "sub/b.dll", "update/update.ini", "system.cfg", "update.exe"}));
        // Folders are marked by the trailing slash and come before what they hold: new/, then
        // new/deep/, then the file. QCOMPARE checks the order as well as the names.
        QCOMPARE(plan.created, (QStringList{"new/", "new/deep/", "new/deep/c.dll", "md5.txt"}));
    }

    void planRemovesDroppedFilesAndChangesShapes()
    {
        // Two names change their kind: lib/tool is an installed file and becomes a folder, lib/kit
        // is an installed folder and becomes a file. The old shape has to go before the new one
        // fits.
        writeTree(at("tmp"), {{"lib/tool/main.dat", "new"}, {"lib/kit", "new"}});
        writeTree(OwnAppFolder::path(), {{"lib/tool", "old"},
                                         {"lib/kit/a.dat", "old"},
                                         {"plugins/a/x.dat", "old"},
                                         {"plugins/b/y.dat", "old"},
                                         {"plugins/b/mine.dat", "the user's"},
                                         {"update.exe", "tool"}});
        // Seven candidates, of which the first four may be removed and the last three must be
        // filtered out.
        const QStringList dropped{"lib/tool",   "lib/kit/a.dat", "plugins/a/x.dat", "plugins/b/y.dat",
                                  "update.exe", "../outside",    "gone.dll"};

        const fileops::ApplyPlan plan = fileops::planApply(workFolders(), dropped);
        // The tool itself, a path outside and a file that is not there are no removals.
        QCOMPARE(plan.removed, (QStringList{"lib/tool", "lib/kit/a.dat", "plugins/a/x.dat", "plugins/b/y.dat"}));
        // A rollback restores what is listed as replaced, so a removed file missing from that list
        // would be lost for good.
        for (const QString &removed : plan.removed)
            QVERIFY(plan.replaced.contains(removed));
        // plugins/b/ keeps the user's file; lib/kit/ goes, and the file takes its place.
        QCOMPARE(plan.removedFolders, (QStringList{"lib/kit/", "plugins/a/"}));
        // lib/kit comes last, after the version file and the manifest, unlike lib/tool/, which is
        // listed in its place in the walk. update/ is listed too, since nothing has made that
        // folder here.
        QCOMPARE(plan.created,
                 (QStringList{"lib/tool/", "lib/tool/main.dat", "update/", "update/update.ini", "md5.txt", "lib/kit"}));
    }

    void newFilesAndFoldersAreMadeDurable()
    {
        // The update wrote a.dll, created new/ with a file, and only saved the running update.exe, which the
        // update helper replaces later.
        writeTree(OwnAppFolder::path(), {{"a.dll", "new"}, {"new/c.dll", "new"}, {"update.exe", "running tool"}});
        ApplyJournal journal =
            journalIn(ApplyJournal::State::Replacing, {"a.dll", "update.exe"}, {"new/", "new/c.dll"});
        QVERIFY(journal.save());
        // Lives to the end of the test, so on Windows finishReplace() runs while update.exe cannot
        // be opened for writing. A step that insisted on writing to each replaced file would fail
        // here.
        const HeldAsRunning running(at("update.exe"));

        // The target state is passed in, and the caller's journal object must carry it afterwards.
        QVERIFY(fileops::finishReplace(journal, ApplyJournal::State::Helper));
        QCOMPARE(journal.state, ApplyJournal::State::Helper);
    }

    void rollbackPutsBackAndRemovesWhatTheUpdateCreated()
    {
        writeTree(at("bak"), {{"a.dll", "old"}, {"system.cfg", "old settings"}});
        // A replace cut off in the middle: a.dll and the created files are in place, while e.dll
        // got no further than its half-written e.dll.update-new. The rollback has to clear that
        // leftover although the journal names just e.dll.
        writeTree(OwnAppFolder::path(), {{"a.dll", "new"},
                                         {"new/deep/c.dll", "new"},
                                         {"kept/mine.txt", "the user's"},
                                         {"kept/d.dll", "new"},
                                         {"e.dll.update-new", "half written"},
                                         {"tmp/a.dll", "new"}});
        // Read before the rollback, to show at the end that the settings in place differed from
        // the backup. Were both equal, the check of system.cfg would prove nothing.
        const QByteArray settings = readFile(at("system.cfg"));
        // kept/ is listed as created, yet it also holds mine.txt, which the journal does not know.
        // Only kept/d.dll may go from it.
        ApplyJournal journal = journalIn(ApplyJournal::State::Replacing, {"a.dll", "system.cfg"},
                                         {"new/", "new/deep/", "new/deep/c.dll", "kept/", "kept/d.dll", "e.dll"});
        QVERIFY(journal.save());
        ConsoleLogCapture log;

        QString errorText;
        QStringList restored;
        QVERIFY(fileops::rollbackApply(journal, errorText, &restored));
        QCOMPARE(restored, (QStringList{"a.dll", "system.cfg"}));
        QCOMPARE(readFile(at("a.dll")), QByteArray("old"));
        QCOMPARE(readFile(at("system.cfg")), QByteArray("old settings"));
        // A folder the update created goes once empty; one holding something else stays with it.
        const FileTree expected{{"a.dll", "old"},
                                {"system.cfg", "old settings"},
                                {"kept/", ""},
                                {"kept/mine.txt", "the user's"},
                                {"update/", ""}};
        FileTree actual = readTree(OwnAppFolder::path());
        // The test program runs from this same folder and is no part of the tree under test.
        actual.remove(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        // Comparing the whole tree also shows that tmp/, bak/, the journal and the half-written
        // file are gone after a successful rollback.
        QCOMPARE(actual, expected);
        QVERIFY(settings != "old settings");
    }

    void rollbackWithABackupMissingKeepsEverything()
    {
        // The journal below names a.dll and b.dll as replaced, but only a.dll has a backup.
        writeTree(at("bak"), {{"a.dll", "old"}});
        writeTree(OwnAppFolder::path(), {{"a.dll", "new"}, {"b.dll", "new"}, {"tmp/a.dll", "new"}});
        ApplyJournal journal = journalIn(ApplyJournal::State::Replacing, {"a.dll", "b.dll"}, {});
        QVERIFY(journal.save());
        ConsoleLogCapture log;

        QString errorText;
        // One missing backup makes the whole rollback fail, even though a.dll is restored; the
        // message must name the file that could not be.
        QVERIFY(!fileops::rollbackApply(journal, errorText));
        QVERIFY2(errorText.contains("backups missing: b.dll"), qPrintable(errorText));
        QCOMPARE(log.errors(), QStringList{errorText});
        // What can be put back is; the journal and both work folders stay for another try.
        QCOMPARE(readFile(at("a.dll")), QByteArray("old"));
        QVERIFY(ApplyJournal::load(OwnAppFolder::path()).has_value());
        QVERIFY(QFileInfo::exists(at("bak/a.dll")));
        QVERIFY(QFileInfo::exists(at("tmp/a.dll")));
    }

    void rollbackBeforeReplacingTouchesNoInstalledFile()
    {
        // Cut off while backing up: the backup may be partial, the installation is as it was.
        writeTree(OwnAppFolder::path(), {{"a.dll", "installed"}, {"b.dll", "installed"}, {"bak/a.dll", "partial"}});
        // The lists already say what is going to be replaced and created, but in this state none
        // of it has happened, so they must not be acted on.
        ApplyJournal journal = journalIn(ApplyJournal::State::BackingUp, {"a.dll", "b.dll"}, {"c.dll"});
        QVERIFY(journal.save());

        QString errorText;
        QVERIFY(fileops::rollbackApply(journal, errorText));
        // The backup holds "partial", so a rollback that copied it back would show up here.
        QCOMPARE(readFile(at("a.dll")), QByteArray("installed"));
        QVERIFY(!QFileInfo::exists(at("bak")));
        QVERIFY(!ApplyJournal::load(OwnAppFolder::path()).has_value());
    }

    void journalReadsBackAsWritten()
    {
        // old/x.dat is listed as replaced and as removed, as a plan lists a dropped file.
        ApplyJournal journal = journalIn(ApplyJournal::State::Helper, {"a.dll", "old/x.dat"}, {"new/", "new/b.dll"});
        journal.removed = QStringList{"old/x.dat"};
        journal.removedFolders = QStringList{"old/"};
        QVERIFY(journal.save());
        const std::optional<ApplyJournal> read = ApplyJournal::load(OwnAppFolder::path());
        QVERIFY(read.has_value());
        QCOMPARE(int(read->state), int(ApplyJournal::State::Helper));
        // The journal keeps both the resolved folder and the value as configured: at("tmp/") is a
        // full path, while backupValue is still the plain "bak/".
        QCOMPARE(read->folders.temporary, at("tmp/"));
        QCOMPARE(read->folders.backupValue, QString("bak/"));
        QCOMPARE(read->replaced, journal.replaced);
        QCOMPARE(read->created, journal.created);
        QCOMPARE(read->removed, journal.removed);
        QCOMPARE(read->removedFolders, journal.removedFolders);
        QCOMPARE(read->toVersion, QString("2.0.0"));
        // save() writes to a name ending in .new first; after a successful save that name must not
        // be left behind.
        QVERIFY(!QFileInfo::exists(ApplyJournal::pathIn(OwnAppFolder::path()) + ".new"));
    }

    void journalOfAnOlderToolStillRecovers()
    {
        // Written by an update.exe that knew nothing of removals, cut off while replacing a.dll.
        writeTree(OwnAppFolder::path(), {{"a.dll", "new"}, {"bak/a.dll", "old"}, {"tmp/a.dll", "new"}});
        // The keys for removed files and folders are absent, and load() must read that as empty
        // lists instead of rejecting the journal.
        QJsonObject old{{"state", "replacing"},
                        {"application", OwnAppFolder::path()},
                        {"temporary", at("tmp/")},
                        {"backup", at("bak/")},
                        {"temporaryValue", "tmp/"},
                        {"backupValue", "bak/"},
                        {"from", "1.0.0"},
                        {"to", "2.0.0"},
                        {"replaced", QJsonArray{"a.dll"}},
                        {"created", QJsonArray()}};
        QVERIFY(writeFile(ApplyJournal::pathIn(OwnAppFolder::path()), QJsonDocument(old).toJson()));
        const std::optional<ApplyJournal> read = ApplyJournal::load(OwnAppFolder::path());
        QVERIFY(read.has_value());
        QVERIFY(read->removed.isEmpty() && read->removedFolders.isEmpty());

        // Takes the folder alone and finds the journal there by itself, unlike rollbackApply(),
        // which is handed one.
        QVERIFY(fileops::recoverInterruptedApply(OwnAppFolder::path(), false));
        QCOMPARE(readFile(at("a.dll")), QByteArray("old"));
        QVERIFY(!QFileInfo::exists(ApplyJournal::pathIn(OwnAppFolder::path())));
        QVERIFY(!QFileInfo::exists(at("bak")));
    }

    void journalOfAMovedInstallationFollowsIt()
    {
        ApplyJournal journal = journalIn(ApplyJournal::State::Replacing, {"a.dll"}, {});
        // A journal written while the installation was at /nowhere/app/, found where it is now.
        const QString elsewhere = QStringLiteral("/nowhere/app/");
        const QString own = OwnAppFolder::path();
        // Only the two work folders are moved here. The application folder stays as it is, because
        // the saved journal is read back from pathIn(own) and patched in the text below.
        journal.folders.temporary = elsewhere + "tmp/";
        journal.folders.backup = elsewhere + "bak/";
        QVERIFY(journal.save());
        QByteArray text = readFile(ApplyJournal::pathIn(own));
        // The pattern relies on the single space Qt puts after the colon in indented JSON. Without
        // a match the text would stay unchanged and the journal would not look moved.
        text.replace(("\"application\": \"" + own).toUtf8(), ("\"application\": \"" + elsewhere).toUtf8());
        writeFile(ApplyJournal::pathIn(own), text);

        const std::optional<ApplyJournal> read = ApplyJournal::load(own);
        QVERIFY(read.has_value());
        QCOMPARE(read->folders.application, own);
        // The part below the old application folder is kept and put under the new one:
        // /nowhere/app/tmp/ becomes tmp/ in the present folder.
        QCOMPARE(read->folders.temporary, own + "tmp/");
        QCOMPARE(read->folders.backup, own + "bak/");
    }

    void unwritableJournalSaysWhy()
    {
        // A folder where the journal is written first.
        QVERIFY(QDir().mkpath(ApplyJournal::pathIn(OwnAppFolder::path()) + ".new"));
        const ApplyJournal journal = journalIn(ApplyJournal::State::BackingUp, {"a.dll"}, {});
        ConsoleLogCapture log;
        QVERIFY(!journal.save());
        QCOMPARE(log.errors().size(), 1);
        QVERIFY2(log.errors().first().startsWith(
                     "Cannot write the apply journal: " + ApplyJournal::pathIn(OwnAppFolder::path()) + " ("),
                 qPrintable(log.errors().first()));
        // Empty parentheses at the end would mean that the system's reason got lost.
        QVERIFY(!log.errors().first().endsWith("()"));
    }

    void unreadableJournalIsNoJournal()
    {
        // Text that breaks off inside a string, as after an interrupted write, is no valid JSON.
        writeFile(ApplyJournal::pathIn(OwnAppFolder::path()), "{\"state\": \"half");
        ConsoleLogCapture log;
        QVERIFY(!ApplyJournal::load(OwnAppFolder::path()).has_value());
        // Counted before the recovery below, which reads the journal again and may log once more.
        QCOMPARE(log.errors().size(), 1);
        QVERIFY(!fileops::recoverInterruptedApply(OwnAppFolder::path(), false));
        // The broken file stays in place; recovery neither acts on it nor deletes it.
        QVERIFY(QFileInfo::exists(ApplyJournal::pathIn(OwnAppFolder::path())));
    }
};

// Creates a QCoreApplication without a GUI, which the tests need for applicationFilePath(). The
// moc file is included after the class because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestApplySession)
#include "tst_applysession.moc"
