// The work folders of an installation as the configuration gives them.
#include "base/workfolders.h"

#include "config/configstore.h"
#include "support/testappfolder.h"

#include <QtTest>

// Writes a pair of folder settings to system.cfg, builds WorkFolders from the shared configuration
// store and checks both the resolved folders and the raw settings. The settings must be written
// first, because fromConfig takes what the store holds at that moment.
class TestWorkFolders : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void fromConfigAppendsOneSlash_data()
    {
        QTest::addColumn<QString>("temp");
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QString>("tempFolder");
        QTest::addColumn<QString>("backupFolder");
        QTest::newRow("without slash") << "tmp"
                                       << "bak" << at("tmp/") << at("bak/");
        QTest::newRow("with slash") << "tmp/"
                                    << "a/bak/" << at("tmp/") << at("a/bak/");
        // An empty setting resolves to the application folder itself, not to the root of the file
        // system.
        QTest::newRow("empty values") << ""
                                      << "" << at("") << at("");
    }

    void fromConfigAppendsOneSlash()
    {
        QFETCH(QString, temp);
        QFETCH(QString, backup);
        QFETCH(QString, tempFolder);
        QFETCH(QString, backupFolder);
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp}, {"Paths/Backup", backup}});

        const WorkFolders folders = WorkFolders::fromConfig(ConfigStore::instance(), OwnAppFolder::path());
        QCOMPARE(folders.application, OwnAppFolder::path());
        QCOMPARE(folders.temporary, tempFolder);
        QCOMPARE(folders.backup, backupFolder);
        // The raw values keep the configured spelling: "tmp" stays "tmp" although the folder ends
        // in "tmp/".
        QCOMPARE(folders.temporaryValue, temp);
        QCOMPARE(folders.backupValue, backup);
    }
};

QTEST_GUILESS_MAIN(TestWorkFolders)
#include "tst_workfolders.moc"
