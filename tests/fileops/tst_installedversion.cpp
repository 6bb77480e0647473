// The installed version: the one-key edit of an INI text, the file written through a rename, and what an
// applied update and its rollback leave in system.cfg and update/update.ini.
#include "config/configstore.h"
#include "control/controler.h"
#include "fileops/installedversion.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Exercises the recording of a version at three levels: the edit of INI text in memory, the same
// edit on a real file, and the full record and rollback through CControler. init() cleans the
// shared application folder and writes a system.cfg with version 1.0.0 before each run.
// ConfigStore holds values it has read, so a test that changes system.cfg calls rebuild() before
// asking it. The edits are given two spellings of one section because QSettings writes a group
// named General as [%General] and keeps [General] for keys without a group.
const QStringList GeneralSpellings{QStringLiteral("%General"), QStringLiteral("General")};

// Builds a new QSettings on each call; a missing file or key gives an empty string, which fails
// the comparison with a version.
QString versionFileVersion()
{
    return QSettings(at("update/update.ini"), QSettings::IniFormat).value("Version/Version").toString();
}

} // namespace

class TestInstalledVersion : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and, for a test with data, before each row, so
    // rows do not build on one another.
    void init()
    {
        OwnAppFolder::clean();
        OwnAppFolder::writeSystemCfg({{"General/Version", "1.0.0"}, {"Paths/Temp", "tmp/"}, {"Paths/Backup", "bak/"}});
    }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void editsOneValueOnly_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // Version is not in the first section here, so the edit has to find the section header
        // before it looks for the key.
        QTest::newRow("hand-written section") << QByteArray("[Update]\nHostExe=app.exe\n[General]\nVersion=1.0.0\n"
                                                            "[Paths]\nTemp=UpdateTmp/\n")
                                              << QByteArray("[Update]\nHostExe=app.exe\n[General]\nVersion=1.1.0\n"
                                                            "[Paths]\nTemp=UpdateTmp/\n");
        QTest::newRow("QSettings' own spelling")
            << QByteArray("[%General]\nVersion=1.0.0\n") << QByteArray("[%General]\nVersion=1.1.0\n");
        // Only the five characters of 1.0.0 change; the indent, the blanks round the equals sign
        // and the comment with its gap stay as typed.
        QTest::newRow("spaces and a comment stay")
            << QByteArray("[General]\n  Version = 1.0.0    ; installed version\nLastCheckTime=x\n")
            << QByteArray("[General]\n  Version = 1.1.0    ; installed version\nLastCheckTime=x\n");
        // The semicolon inside the quotes belongs to the value. The quoted text is replaced with
        // its quotes, while the real comment after it stays; cutting at the first semicolon would
        // leave the rest of the old value behind.
        QTest::newRow("quoted value") << QByteArray("[General]\nVersion=\"1.0 ; old\" ; note\n")
                                      << QByteArray("[General]\nVersion=1.1.0 ; note\n");
        // The carriage return belongs to the line end, not to the value, and must outlive the
        // replacement.
        QTest::newRow("Windows line ends") << QByteArray("[General]\r\nVersion=1.0.0\r\n[Paths]\r\nLog=logs/\r\n")
                                           << QByteArray("[General]\r\nVersion=1.1.0\r\n[Paths]\r\nLog=logs/\r\n");
        // Neither an equal key under [Project] nor the longer key VersionX may match.
        QTest::newRow("same key in another section untouched")
            << QByteArray("[Project]\nVersion=9\n[General]\nVersion=1.0.0\nVersionX=2\n")
            << QByteArray("[Project]\nVersion=9\n[General]\nVersion=1.1.0\nVersionX=2\n");
        // The new key goes after the section's last filled line, before the blank line that sets
        // off the next section.
        QTest::newRow("key added to its section")
            << QByteArray("[General]\nLastCheckTime=x\n\n[Paths]\nLog=logs/\n")
            << QByteArray("[General]\nLastCheckTime=x\nVersion=1.1.0\n\n[Paths]\nLog=logs/\n");
        // The unfinished last line is ended first, or the header would run on from logs/. Added
        // lines take the file's own CRLF, and a new section is spelled General although %General
        // comes first in the list.
        QTest::newRow("section added, last line without end")
            << QByteArray("[Paths]\r\nLog=logs/")
            << QByteArray("[Paths]\r\nLog=logs/\r\n[General]\r\nVersion=1.1.0\r\n");
        // With no line end to copy, a plain line feed is used.
        QTest::newRow("empty file") << QByteArray() << QByteArray("[General]\nVersion=1.1.0\n");
        // The mark stands right before the first header, which must still be recognised. The bytes
        // of Name are not valid UTF-8, so a detour through decoded text would alter them.
        QTest::newRow("byte order mark and other bytes stay")
            << QByteArray("\xEF\xBB\xBF[General]\nVersion=1.0.0\n[Project]\nName=\xB2\xE2\xCA\xD4\n")
            << QByteArray("\xEF\xBB\xBF[General]\nVersion=1.1.0\n[Project]\nName=\xB2\xE2\xCA\xD4\n");
    }

    void editsOneValueOnly()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QCOMPARE(fileops::withIniValue(before, GeneralSpellings, "Version", "1.1.0"), after);
    }

    void editedTextReadsBackThroughTheStore_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("hand-written") << QByteArray("[General]\nVersion=1.0.0 ; comment\n[Paths]\nTemp=tmp/\n");
        QTest::newRow("QSettings' own") << QByteArray("[%General]\nVersion=1.0.0\n[Paths]\nTemp=tmp/\n");
        QTest::newRow("no version yet") << QByteArray("[Paths]\nTemp=tmp/\n");
    }

    // Joins the text edit to its reader: both header spellings and a newly added section must give
    // ConfigStore the version, and Paths/Temp must still be found.
    void editedTextReadsBackThroughTheStore()
    {
        QFETCH(QByteArray, before);
        QVERIFY(writeFile(at("system.cfg"), fileops::withIniValue(before, GeneralSpellings, "Version", "2.0.1")));
        ConfigStore::instance().rebuild();
        QCOMPARE(ConfigStore::instance().currentVersion(), QString("2.0.1"));
        QCOMPARE(ConfigStore::instance().tempPath(), QString("tmp/"));
    }

    // A plain value is one that can stand in an INI line without quotes or escapes and be read
    // back unchanged.
    void plainValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("plain");
        QTest::newRow("version") << "1.10.0-rc1+b7" << true;
        QTest::newRow("inner space") << "1.0 beta" << true;
        QTest::newRow("comment sign") << "1.0;x" << false;
        // QSettings takes a bare comma as a list separator, so 1,0 would come back as two items.
        QTest::newRow("list comma") << "1,0" << false;
        QTest::newRow("quote") << "1\"0" << false;
        QTest::newRow("leading space") << " 1.0" << false;
        // Written as it is, this value would open a section [x] in the file.
        QTest::newRow("line break") << "1.0\n[x]" << false;
        QTest::newRow("not ASCII") << QString::fromUtf8("版本1") << false;
    }

    void plainValues()
    {
        QFETCH(QString, value);
        QFETCH(bool, plain);
        QCOMPARE(fileops::isPlainIniValue(value), plain);
    }

    // A rename puts a new file in the old one's place, so the old permissions survive only if they
    // are carried over.
    void writtenFileKeepsItsMode()
    {
        QVERIFY(writeFile(at("system.cfg"), "[General]\nVersion=1.0.0\n"));
        // Owner read and write plus group read make 0400 + 0200 + 0040 = 0640, the mode checked
        // below.
        QVERIFY(QFile::setPermissions(at("system.cfg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        QString error;
        QVERIFY(fileops::setIniValue(at("system.cfg"), GeneralSpellings, "Version", "1.1.0", error));
        QCOMPARE(readFile(at("system.cfg")), QByteArray("[General]\nVersion=1.1.0\n"));
#ifndef Q_OS_WIN // Windows files carry no permission bits
        struct stat info;
        QCOMPARE(stat(QFile::encodeName(at("system.cfg")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0640u);
#endif
        // No helper file named after system.cfg may be left beside it.
        QVERIFY(QDir(OwnAppFolder::path()).entryList({"system.cfg.*"}, QDir::Files | QDir::Hidden).isEmpty());
    }

    void unwritableFileFailsAndStaysAsItWas()
    {
        // A folder where the version file should be: no rename can replace it, for root too.
        QVERIFY(QDir().mkpath(at("update/update.ini/inside")));
        // Raw bytes, taken before the controller is made, so the last comparison also covers
        // spacing and order.
        const QByteArray settings = readFile(at("system.cfg"));
        CControler controler;
        controler.initWorkFolders();
        QString error;
        QVERIFY(!fileops::recordInstalledVersion(controler.workFolders(), "1.1.0", error));
        QVERIFY2(error.contains(at("update/update.ini")), qPrintable(error));
        QVERIFY(QFileInfo(at("update/update.ini/inside")).isDir());
        // The controller rolls back: the saved system.cfg goes back.
        QVERIFY(controler.rollbackFiles());
        QCOMPARE(readFile(at("system.cfg")), settings);
    }

    // The semicolon makes 1.0;rm no plain value, so recording fails with an error that quotes it,
    // and system.cfg keeps 1.0.0.
    void versionThatCannotBeWrittenIsRefused()
    {
        CControler controler;
        controler.initWorkFolders();
        QString error;
        QVERIFY(!fileops::recordInstalledVersion(controler.workFolders(), "1.0;rm", error));
        QVERIFY(error.contains("1.0;rm"));
        ConfigStore::instance().rebuild();
        QCOMPARE(ConfigStore::instance().currentVersion(), QString("1.0.0"));
    }

    void applyThenRollbackPutsBothBack_data()
    {
        QTest::addColumn<bool>("hadVersionFile");
        QTest::newRow("version file before") << true;
        QTest::newRow("no version file before") << false;
    }

    void applyThenRollbackPutsBothBack()
    {
        QFETCH(bool, hadVersionFile);
        if (hadVersionFile)
            QVERIFY(writeFile(at("update/update.ini"), "[Version]\nVersion=1.0.0\nFolder=1.0.0\n"));
        // Taken before the controller sets up its work folders, so anything the apply leaves
        // behind shows up as a difference.
        const FileTree before = readTree(OwnAppFolder::path());
        CControler controler;
        controler.initWorkFolders();
        // What the backup step saves before the replacement.
        QVERIFY(controler.backupSpecialFiles());

        QString error;
        QVERIFY2(fileops::recordInstalledVersion(controler.workFolders(), "1.1.0", error), qPrintable(error));
        ConfigStore::instance().rebuild();
        QCOMPARE(ConfigStore::instance().currentVersion(), QString("1.1.0"));
        QCOMPARE(versionFileVersion(), QString("1.1.0"));
        // Recording changes the Version key alone; Folder keeps its old value.
        if (hadVersionFile)
            QCOMPARE(QSettings(at("update/update.ini"), QSettings::IniFormat).value("Version/Folder").toString(),
                     QString("1.0.0"));

        QVERIFY(controler.rollbackFiles());
        FileTree after = readTree(OwnAppFolder::path());
        after.remove(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        FileTree expected = before;
        expected.remove(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        // Drops only the entry of the folder itself, which may remain after a rollback that began
        // without it. Files inside have their own entries, so a leftover update/update.ini still
        // fails the comparison.
        expected.remove("update/");
        after.remove("update/");
        QCOMPARE(after, expected);
    }
};

QTEST_GUILESS_MAIN(TestInstalledVersion)
#include "tst_installedversion.moc"
