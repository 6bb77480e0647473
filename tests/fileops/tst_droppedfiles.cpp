// The files a release drops, and which of them an apply may remove: never the tool's own, whatever a listing
// says, and never a path that leaves the application folder.
#include "fileops/droppedfiles.h"

#include "support/testappfolder.h"

#include <QtTest>

class TestDroppedFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void droppedAreWhatTheNewReleaseNoLongerHolds();
    void mayRemove_data();
    void mayRemove();
    void generatedManifestIsNoReleaseListing();
};

void TestDroppedFiles::initTestCase()
{
    OwnAppFolder::clean();
    OwnAppFolder::writeSystemCfg({{"Paths/Temp", "tmp/"},
                                  {"Paths/Backup", "bak/"},
                                  {"Paths/Log", "logs/"},
                                  {"Update/HostExe", "bin/app.exe"},
                                  {"Update/UpdateHelperExe", "update-helper.exe"}});
}

void TestDroppedFiles::droppedAreWhatTheNewReleaseNoLongerHolds()
{
    const QStringList installed{"b.dll", "a/x.dat", "a/y.dat", "kept.txt", "a/x.dat"};
    const QStringList next{"kept.txt", "a/y.dat", "new.dll"};
    QCOMPARE(fileops::droppedFiles(installed, next), (QStringList{"a/x.dat", "b.dll"}));
#ifdef Q_OS_WIN
    // One file on Windows, whatever the case of its name.
    QCOMPARE(fileops::droppedFiles({"Readme.TXT"}, {"readme.txt"}), QStringList());
#else
    QCOMPARE(fileops::droppedFiles({"Readme.TXT"}, {"readme.txt"}), QStringList{"Readme.TXT"});
#endif
}

void TestDroppedFiles::mayRemove_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("removable");
    QTest::newRow("a plugin") << "plugins/a/x.dat" << true;
    QTest::newRow("a file at the top") << "readme.txt" << true;
    QTest::newRow("a name that begins like ours") << "updater.dll" << true;
    for (const char *own :
         {"update.exe", "UPDATE.EXE", "system.cfg", "md5.txt", "update/update.ini", "update/release.txt",
          "Update/apply-journal.json", "bin/app.exe", "BIN/App.exe", "update-helper.exe", "tmp/bin/core.dll",
          "bak/readme.txt", "logs/update.log", "Logs/update.1.log", "./update.exe", "a/../system.cfg"})
        QTest::newRow(own) << QString::fromLatin1(own) << false;
    for (const char *outside : {"../outside.txt", "/etc/passwd", "C:/Windows/win.ini", "C:x", "a\\..\\..\\x", "a//b",
                                "", "a/", "bin/../../x"})
        QTest::newRow(outside) << QString::fromLatin1(outside) << false;
}

void TestDroppedFiles::mayRemove()
{
    QFETCH(QString, path);
    QFETCH(bool, removable);
    QCOMPARE(fileops::mayRemoveDroppedFile(OwnAppFolder::workFolders(), path), removable);
    // Unsafe paths spoil a whole list from a server; the tool's own files only stay.
    if (path.startsWith(QLatin1String("..")) || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        QVERIFY(!fileops::refusedDroppedPath({"fine.dat", path}).isEmpty());
}

void TestDroppedFiles::generatedManifestIsNoReleaseListing()
{
    const WorkFolders folders = OwnAppFolder::workFolders();
    const Manifest promoted{{"/bin/core.dll", "00"}, {"/plugins/a/x.dat", "11"}};
    QVERIFY(fileops::isReleaseListing(folders, promoted));
    // Generated from the folder after the check fetched the server's copies: it lists them, and the user's files.
    Manifest generated = promoted;
    generated.insert("/update/md5Tmp.txt", "22");
    generated.insert("/notes/user.txt", "33");
    QVERIFY(!fileops::isReleaseListing(folders, generated));
    QVERIFY(!fileops::isReleaseListing(folders, Manifest()));
    QCOMPARE(fileops::listedPaths(promoted), (QStringList{"bin/core.dll", "plugins/a/x.dat"}));
}

QTEST_GUILESS_MAIN(TestDroppedFiles)
#include "tst_droppedfiles.moc"
