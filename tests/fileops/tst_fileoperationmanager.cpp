// The file-operation manager: its copy of a tree and the rollback's copy-back of named entries, on real trees
// in the application folder.
#include "fileops/fileoperationmanager.h"

#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

// Tests of the manager's two ways to put files back: copyDirectory for a whole tree, and
// rollbackDirectory for a list of names. The copy is expected to log nothing, while the rollback
// logs each restored file; failures show in the return value and, for the rollback, in
// lastErrorText.
class TestFileOperationManager : public QObject
{
    Q_OBJECT

private slots:
    void init() { OwnAppFolder::clean(); }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void copyReplacesSameNames()
    {
        writeTree(at("bak"), {{"a.txt", "backup"}, {"sub/b.txt", "backup"}, {".hidden", "backup"}});
        writeTree(at("app"), {{"a.txt", "installed"}, {"sub/b.txt", "installed"}, {"sub/other", "installed"}});
        CFileOperationManager manager;
        ConsoleLogCapture log;

        QVERIFY(manager.isReady());
        QVERIFY(manager.copyDirectory(at("bak"), at("app")));
        // The copy merges into the target: names in both trees take the backup's content,
        // sub/other survives because the backup doesn't have it, and the hidden file isn't brought
        // over.
        const FileTree expected{{"a.txt", "backup"}, {"sub/", ""}, {"sub/b.txt", "backup"}, {"sub/other", "installed"}};
        QCOMPARE(readTree(at("app")), expected);
        QVERIFY(log.lines().isEmpty());
        QVERIFY(manager.lastErrorText().isEmpty());
    }

    void copyFailsQuietly_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::newRow("source missing") << "missing"
                                        << "app";
        QTest::newRow("destination under a file") << "bak"
                                                  << "plain/app";
        QTest::newRow("target file undeletable") << "bak"
                                                 << "blocked";
    }

    void copyFailsQuietly()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        // One tree holds all three obstacles: no "missing" folder, a regular file where a parent
        // folder is needed, and a non-empty folder at blocked/a.txt where a file should go.
        writeTree(OwnAppFolder::path(), {{"bak/a.txt", "a"}, {"plain", "file"}, {"blocked/a.txt/inside", "x"}});
        CFileOperationManager manager;
        ConsoleLogCapture log;

        QVERIFY(!manager.copyDirectory(at(source), at(destination)));
        QVERIFY(log.lines().isEmpty());
    }

    void rollbackRestoresNamedEntriesAndSkipsVanishedOnes()
    {
        writeTree(at("bak"), {{"a.dll", "a"}, {"sub/b.dll", "b"}});
        CFileOperationManager manager;
        ConsoleLogCapture log;

        // gone.dll isn't in the backup, yet the call must still succeed and restore the two names
        // after it. The closing slash on the backup path must not show up doubled in the logged
        // paths.
        QVERIFY(manager.rollbackDirectory(at("bak/"), at("app"), {"gone.dll", "sub/b.dll", "a.dll"}));
        const FileTree expected{{"a.dll", "a"}, {"sub/", ""}, {"sub/b.dll", "b"}};
        QCOMPARE(readTree(at("app")), expected);
        // The lines follow the order of the list passed in, not the alphabet, so sub/b.dll comes
        // before a.dll. The skipped name gets no line.
        const QStringList infos{"回退文件成功:" + at("bak/sub/b.dll") + "->" + at("app/sub/b.dll"),
                                "回退文件成功:" + at("bak/a.dll") + "->" + at("app/a.dll")};
        QCOMPARE(log.infos(), infos);
    }

    void rollbackReportsFolderThatCannotBeMade()
    {
        // app/sub is a regular file, so the folder needed for sub/b.dll can't be made.
        writeTree(OwnAppFolder::path(), {{"bak/sub/b.dll", "b"}, {"app/sub", "a file"}});
        CFileOperationManager manager;

        QVERIFY(!manager.rollbackDirectory(at("bak"), at("app"), {"sub/b.dll"}));
        // The message must name the folder that failed, not the file to be restored, and give the
        // system's reason.
        QVERIFY2(saysWhy(manager.lastErrorText(), "无法创建目标文件目录: " + at("app/sub"), "File exists"),
                 qPrintable(manager.lastErrorText()));
    }
};

QTEST_GUILESS_MAIN(TestFileOperationManager)
#include "tst_fileoperationmanager.moc"
