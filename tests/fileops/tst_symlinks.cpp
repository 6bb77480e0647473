// Symbolic links of the installation through an apply (Linux): the backup saves a link as a link, the replace
// puts a downloaded file in the link's place without writing through it, and the rollback, the recovery of a
// cut-off apply and the rollback without a journal put the link back with its target text.
#include "config/configstore.h"
#include "fileops/applysession.h"
#include "fileops/backupreplace.h"
#include "fileops/fileoperationmanager.h"
#include "fileops/rollback.h"
#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

namespace {

// What every case installs beside its link: the file and the folder the links point at.
const FileTree Installed{{"links/libin.so.1", "libin 1"}, {"bin/core.dll", "core 1"}, {"bin/codec.dll", "codec 1"}};

// The installation without the test's own files and the work folders.
FileTree installation()
{
    FileTree tree = readTree(OwnAppFolder::path());
    tree.remove(QStringLiteral("system.cfg"));
    tree.remove(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    for (auto it = tree.begin(); it != tree.end();) {
        const bool work = it.key().startsWith(QLatin1String("tmp/")) || it.key().startsWith(QLatin1String("bak/")) ||
                          it.key().startsWith(QLatin1String("update/"));
        it = work ? tree.erase(it) : it + 1;
    }
    return tree;
}

} // namespace

class TestSymlinks : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void replacePutsTheFileInTheLinksPlace_data() { linkCases(); }
    void replacePutsTheFileInTheLinksPlace();
    void failedReplaceRollsTheLinkBack_data() { linkCases(); }
    void failedReplaceRollsTheLinkBack();
    void recoveryInStateReplacingPutsTheLinkBack_data() { linkCases(); }
    void recoveryInStateReplacingPutsTheLinkBack();
    void rollbackWithoutAJournalPutsTheLinkBack_data() { linkCases(); }
    void rollbackWithoutAJournalPutsTheLinkBack();

private:
    // link: where the installed link stands; target: its text, "<app>" for the application folder and
    // "<outside>" for a folder outside the installation.
    static void linkCases();
    // Installs the common files, the outside file and the case's link; the installation as a table.
    FileTree install();
    // The outside folder's file, which no step may touch.
    QByteArray outsideFile() const { return readFile(outside->path() + QStringLiteral("/shared.conf")); }
    // Backs up and starts replacing under a journal; the download holds a regular file where the link is.
    bool backUp(const QString &link, ApplyJournal &journal);

    std::unique_ptr<QTemporaryDir> outside;
};

void TestSymlinks::init()
{
    OwnAppFolder::clean();
    OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp/"}, {"Paths/Backup", "bak/"}});
    outside = std::make_unique<QTemporaryDir>();
    QVERIFY(outside->isValid());
    QVERIFY(writeFile(outside->path() + QStringLiteral("/shared.conf"), "shared 1"));
}

void TestSymlinks::linkCases()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target");
    QTest::newRow("relative, to a file inside") << "links/inside.so"
                                                << "libin.so.1";
    QTest::newRow("absolute, to a file inside") << "links/absolute.so"
                                                << "<app>links/libin.so.1";
    QTest::newRow("to a folder") << "links/plugins"
                                 << "../bin";
    QTest::newRow("dangling") << "links/gone.so"
                              << "missing.so.2";
    QTest::newRow("to a file outside the installation") << "links/outside.conf"
                                                        << "<outside>/shared.conf";
    QTest::newRow("at the top level") << "top.so"
                                      << "links/libin.so.1";
}

FileTree TestSymlinks::install()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    target.replace(QStringLiteral("<app>"), OwnAppFolder::path()).replace(QStringLiteral("<outside>"), outside->path());
    FileTree tree = Installed;
    tree.insert(link, symlinkTo(target));
    writeTree(OwnAppFolder::path(), tree);
    return installation();
}

bool TestSymlinks::backUp(const QString &link, ApplyJournal &journal)
{
    writeTree(at("tmp"), {{link, "new 2"}, {"bin/core.dll", "core 2"}});
    const WorkFolders folders = OwnAppFolder::workFolders();
    QString errorText;
    return fileops::beginApply(folders, QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), journal, errorText) &&
           fileops::backupFiles(folders) && fileops::completeBackup(journal);
}

void TestSymlinks::replacePutsTheFileInTheLinksPlace()
{
    QFETCH(QString, link);
    const FileTree before = install();
    ApplyJournal journal;
    QVERIFY(backUp(link, journal));
    // Saved as the link itself: its target text, none of the bytes it points at.
    QCOMPARE(readTree(at("bak")).value(link), before.value(link));

    QVERIFY(fileops::replaceFiles(OwnAppFolder::workFolders()));
    QVERIFY(!QFileInfo(at(link)).isSymLink());
    QCOMPARE(readFile(at(link)), QByteArray("new 2"));
    // What the link pointed at is as it was.
    QCOMPARE(readFile(at("links/libin.so.1")), QByteArray("libin 1"));
    QCOMPARE(readFile(at("bin/codec.dll")), QByteArray("codec 1"));
    QCOMPARE(outsideFile(), QByteArray("shared 1"));
    QVERIFY(!QFileInfo::exists(at("links/missing.so.2")));
}

void TestSymlinks::failedReplaceRollsTheLinkBack()
{
    QFETCH(QString, link);
    const FileTree before = install();
    // After the link's folder, a file the replace cannot put in place: a folder stands there.
    QVERIFY(writeFile(at("zz.dll/inside"), "kept"));
    QVERIFY(writeFile(at("tmp/zz.dll"), "zz 2"));
    ApplyJournal journal;
    QVERIFY(backUp(link, journal));
    ConsoleLogCapture log;
    QVERIFY(!fileops::replaceFiles(OwnAppFolder::workFolders()));
    QCOMPARE(readFile(at(link)), QByteArray("new 2"));

    QString errorText;
    QVERIFY2(fileops::rollbackApply(journal, errorText), qPrintable(errorText));
    FileTree expected = before;
    expected.insert(QStringLiteral("zz.dll/"), QByteArray());
    expected.insert(QStringLiteral("zz.dll/inside"), "kept");
    QCOMPARE(installation(), expected);
    QCOMPARE(outsideFile(), QByteArray("shared 1"));
}

void TestSymlinks::recoveryInStateReplacingPutsTheLinkBack()
{
    QFETCH(QString, link);
    const FileTree before = install();
    ApplyJournal journal;
    QVERIFY(backUp(link, journal));
    // Cut off with every new file in place, before the journal says so.
    QVERIFY(fileops::replaceFiles(OwnAppFolder::workFolders()));
    QCOMPARE(ApplyJournal::load(OwnAppFolder::path())->state, ApplyJournal::State::Replacing);

    ConsoleLogCapture log;
    QVERIFY(fileops::recoverInterruptedApply(OwnAppFolder::path(), false));
    QVERIFY2(log.errors().isEmpty(), qPrintable(log.errors().join('\n')));
    QCOMPARE(installation(), before);
    QCOMPARE(outsideFile(), QByteArray("shared 1"));
    QVERIFY(!QFileInfo::exists(ApplyJournal::pathIn(OwnAppFolder::path())));
}

void TestSymlinks::rollbackWithoutAJournalPutsTheLinkBack()
{
    QFETCH(QString, link);
    const FileTree before = install();
    writeTree(at("tmp"), {{link, "new 2"}});
    QVERIFY(fileops::backupFiles(OwnAppFolder::workFolders()));
    QVERIFY(fileops::replaceFiles(OwnAppFolder::workFolders()));
    QCOMPARE(readFile(at(link)), QByteArray("new 2"));

    CFileOperationManager manager;
    QString errorText;
    QVERIFY2(fileops::rollbackFiles(OwnAppFolder::workFolders(), manager, errorText), qPrintable(errorText));
    QCOMPARE(installation(), before);
    QCOMPARE(outsideFile(), QByteArray("shared 1"));
}

QTEST_GUILESS_MAIN(TestSymlinks)
#include "tst_symlinks.moc"
