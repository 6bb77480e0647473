// Tests of the configuration store: defaults, normalising accessors, lookups and reload.
#include "config/configstore.h"
#include "config/constants.h"
#include "support/testappfolder.h"

#include <QtTest>

// Puts a system.cfg, or something unusable in its place, into the application folder and checks
// what the shared ConfigStore then answers. Tests that go through writeSystemCfg find the store
// already up to date; those that write the file themselves, to control its exact bytes, must call
// rebuild() before they read. reload() is the weaker refresh, as it leaves the Update entries as
// they were. Because the store outlives each test, every test sets up its own file first.
class TestConfigStore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after every data row as well as after every plain test, so no row sees the
    // file of the one before.
    void cleanup() { OwnAppFolder::clean(); }

    // A file that does not exist counts as loaded and gives defaults. That sets it apart from one
    // that exists but cannot be read or parsed, where isLoaded() is false.
    void missingFileGivesDefaults()
    {
        OwnAppFolder::removeSystemCfg();
        const ConfigStore &store = ConfigStore::instance();
        QVERIFY(store.isLoaded());
        QVERIFY(store.isHttpEnabled());
        QCOMPARE(store.projectType(), 1);
        QCOMPARE(store.hostExe(), QString());
        QCOMPARE(store.tempPath(), QString());
        QCOMPARE(store.backupPath(), QString());
        QCOMPARE(store.logPath(), QString());
        QCOMPARE(store.updateServer(), QString());
        QCOMPARE(store.updateEntry(QStringLiteral("URL")), QString());
    }

    // Only "1" and "true" in any letter case switch HTTP on. A key that is present but empty
    // switches it off, whereas a missing key leaves it on.
    void httpEnable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("TRUE") << "TRUE" << true;
        QTest::newRow("tRuE") << "tRuE" << true;
        QTest::newRow("1") << "1" << true;
        QTest::newRow("yes") << "yes" << false;
        QTest::newRow("on") << "on" << false;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("empty") << "" << false;
    }

    void httpEnable()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        OwnAppFolder::writeSystemCfg({{"Update/HttpEnable", text}});
        QCOMPARE(ConfigStore::instance().isHttpEnabled(), enabled);
    }

    void httpEnableMissingKeyIsTrue()
    {
        // HostExe is there so that the Update section exists and only the HttpEnable key is
        // absent.
        OwnAppFolder::writeSystemCfg({{"Update/HostExe", "host"}});
        QVERIFY(ConfigStore::instance().isHttpEnabled());
    }

    // The accessor has to return one text with its commas, whichever way the line is spelt,
    // because callers split it themselves. QSettings hands back a string list for an unquoted
    // "k1=,k2=" but a plain string for the quoted form.
    void publicKeyListSurvivesQSettings_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("one key") << QByteArray("PublicKey=k1=") << QStringList{"k1="};
        QTest::newRow("two keys, unquoted") << QByteArray("PublicKey=k1=,k2=") << QStringList{"k1=", "k2="};
        QTest::newRow("two keys with a space") << QByteArray("PublicKey=k1=, k2=") << QStringList{"k1=", "k2="};
        QTest::newRow("quoted") << QByteArray("PublicKey=\"k1=,k2=\"") << QStringList{"k1=", "k2="};
        QTest::newRow("missing") << QByteArray("HostExe=host") << QStringList{};
    }

    void publicKeyListSurvivesQSettings()
    {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, keys);
        // Written by hand as an administrator would: QSettings itself would quote the commas.
        QVERIFY(writeFile(at(QStringLiteral("system.cfg")), "[Update]\n" + line + "\n"));
        // The file was written behind the store's back, so without this the store would still
        // answer from its earlier contents.
        ConfigStore::instance().rebuild();
        // Skipping empty parts makes a missing key an empty list; a plain split of "" would give
        // one empty key. The trimming below drops any space left after a comma.
        QStringList read = ConfigStore::instance().publicKey().split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (QString &key : read)
            key = key.trimmed();
        QCOMPARE(read, keys);
    }

    // A number out of range and a text that is no number both end at type 1: "6" is kept, while
    // "7", "0", "-2" and "abc" all give 1.
    void projectType_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::newRow("6") << "6" << 6;
        QTest::newRow("1") << "1" << 1;
        QTest::newRow("3") << "3" << 3;
        QTest::newRow("7") << "7" << 1;
        QTest::newRow("0") << "0" << 1;
        QTest::newRow("-2") << "-2" << 1;
        QTest::newRow("abc") << "abc" << 1;
        QTest::newRow("empty") << "" << 1;
    }

    void projectType()
    {
        QFETCH(QString, text);
        QFETCH(int, type);
        OwnAppFolder::writeSystemCfg({{"Project/Type", text}});
        QCOMPARE(ConfigStore::instance().projectType(), type);
    }

    // A limit that is missing, no number or not above zero falls back to its default rather than to no limit.
    void hostileServerLimits_data()
    {
        QTest::addColumn<QString>("checkTimeout");
        QTest::addColumn<QString>("maxFileSize");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<qint64>("maxBytes");
        // The expected defaults come from the store's own constants, so changing a default there
        // does not break these rows.
        const int ms = ConfigStore::DefaultCheckTimeoutMs;
        const qint64 bytes = ConfigStore::DefaultMaxFileSize;
        QTest::newRow("set") << "1500"
                             << "1048576" << 1500 << qint64(1048576);
        // 8589934592 is 2 to the power of 33. Cut to 32 bits it would become 0 and fall back to
        // the default, so this row fails if the size passes through an int.
        QTest::newRow("above 32 bits") << "30000"
                                       << "8589934592" << 30000 << qint64(8589934592LL);
        QTest::newRow("missing") << ""
                                 << "" << ms << bytes;
        QTest::newRow("zero") << "0"
                              << "0" << ms << bytes;
        QTest::newRow("negative") << "-5"
                                  << "-1" << ms << bytes;
        QTest::newRow("no number") << "soon"
                                   << "big" << ms << bytes;
    }

    void hostileServerLimits()
    {
        QFETCH(QString, checkTimeout);
        QFETCH(QString, maxFileSize);
        QFETCH(int, timeoutMs);
        QFETCH(qint64, maxBytes);
        Settings settings;
        // An empty column stands for a key that is left out of the file, not for a key with an
        // empty value.
        if (!checkTimeout.isEmpty())
            settings.emplace("Update/CheckTimeout", checkTimeout);
        if (!maxFileSize.isEmpty())
            settings.emplace("Update/MaxFileSize", maxFileSize);
        OwnAppFolder::writeSystemCfg(settings);
        QCOMPARE(ConfigStore::instance().checkTimeoutMs(), timeoutMs);
        QCOMPARE(ConfigStore::instance().maxFileSize(), maxBytes);
    }

    // Pauses are written in seconds, parted by commas, and read in milliseconds. The list is taken
    // whole or not at all: a single bad entry brings back the complete default.
    void retryDelays_data()
    {
        QTest::addColumn<QByteArray>("line"); // as written in [Update]
        QTest::addColumn<QList<int>>("delaysMs");
        const QList<int> fallback{1000, 2000, 4000, 8000};
        QTest::newRow("missing") << QByteArray() << fallback;
        QTest::newRow("empty") << QByteArray("RetryDelays=") << fallback;
        QTest::newRow("the default spelt out") << QByteArray("RetryDelays=1,2,4,8") << fallback;
        // 0.05 s becomes 50 ms, 0.1 s becomes 100 ms and 3 s becomes 3000 ms; spaces around an
        // entry do not matter.
        QTest::newRow("spaces and decimals") << QByteArray("RetryDelays=0.05, 0.1 ,3") << QList<int>{50, 100, 3000};
        // Zero is a valid pause, unlike in the server limits, where zero means the default.
        QTest::newRow("quoted") << QByteArray("RetryDelays=\"0,0.25\"") << QList<int>{0, 250};
        QTest::newRow("one pause") << QByteArray("RetryDelays=2") << QList<int>{2000};
        // The valid first entry is not kept: the result is the four default pauses, not a list
        // holding just 1000.
        QTest::newRow("negative") << QByteArray("RetryDelays=1,-2") << fallback;
        QTest::newRow("no number") << QByteArray("RetryDelays=1,two") << fallback;
        QTest::newRow("a gap") << QByteArray("RetryDelays=1,,2") << fallback;
        // 3601 seconds is one more than the 3600 of an hour.
        QTest::newRow("longer than an hour") << QByteArray("RetryDelays=3601") << fallback;
        // Qt's text-to-double conversion accepts "nan" as a success, and every ordered comparison
        // with it is false. A check must therefore be phrased so that NaN fails it, or test for it
        // explicitly.
        QTest::newRow("not a number") << QByteArray("RetryDelays=nan") << fallback;
        // 32 times "1," and a last "1" make 33 entries, each valid by itself, so it is the length
        // of the list that is refused.
        QTest::newRow("33 pauses") << "RetryDelays=" + QByteArray("1,").repeated(32) + "1" << fallback;
    }

    void retryDelays()
    {
        QFETCH(QByteArray, line);
        QFETCH(QList<int>, delaysMs);
        // HostExe keeps the section in the file even in the row whose line is empty.
        QVERIFY(writeFile(at("system.cfg"), "[Update]\nHostExe=host\n" + line + "\n"));
        ConfigStore::instance().rebuild();
        QCOMPARE(ConfigStore::instance().retryDelaysMs(), delaysMs);
    }

    void valueWithCommasKeepsItsText()
    {
        // QSettings reads an unquoted comma as a list; a folder named so must not turn into the empty value.
        QVERIFY(writeFile(at("system.cfg"), "[Paths]\nTemp=Update,Tmp/\n[Update]\nURL=http://a/x,y/\n"));
        ConfigStore::instance().rebuild();
        QCOMPARE(ConfigStore::instance().tempPath(), QStringLiteral("Update,Tmp/"));
        // The HTTP channel's address is read on its own, and the same way.
        QCOMPARE(ConfigStore::instance().updateEntry(QStringLiteral("URL")), QStringLiteral("http://a/x,y/"));
    }

    // tempDir() ends in exactly one slash while tempPath() returns the setting untouched. An empty
    // setting therefore gives "/" and not the application folder, so the result must not be used
    // as a path without checking for that case.
    void tempDir_data()
    {
        QTest::addColumn<QString>("temp");
        QTest::addColumn<QString>("dir");
        QTest::newRow("no slash") << "UpdateTmp"
                                  << "UpdateTmp/";
        QTest::newRow("slash") << "UpdateTmp/"
                               << "UpdateTmp/";
        QTest::newRow("empty") << ""
                               << "/";
    }

    void tempDir()
    {
        QFETCH(QString, temp);
        QFETCH(QString, dir);
        OwnAppFolder::writeSystemCfg({{"Paths/Temp", temp}});
        QCOMPARE(ConfigStore::instance().tempPath(), temp);
        QCOMPARE(ConfigStore::instance().tempDir(), dir);
    }

    // Each key gets a value of its own, so an accessor that reads a neighbouring key is caught.
    void everyAccessorReadsItsKey()
    {
        OwnAppFolder::writeSystemCfg({{"Update/URL", "http://127.0.0.1:8080/"},
                                      {"Update/HostExe", "host.exe"},
                                      {"Update/UpdateExe", "update.exe"},
                                      {"Update/UpdateHelperExe", "helper.exe"},
                                      {"Server/UpdateServer", "127.0.0.1"},
                                      {"Server/UpdatePort", "9000"},
                                      {"General/Version", "1.2.3"},
                                      {"Paths/Backup", "bak"},
                                      {"Paths/Temp", "tmp"},
                                      {"Paths/Log", "logs/"}});
        const ConfigStore &store = ConfigStore::instance();
        QCOMPARE(store.updateEntry(QStringLiteral("URL")), QStringLiteral("http://127.0.0.1:8080/"));
        QCOMPARE(store.hostExe(), QStringLiteral("host.exe"));
        QCOMPARE(store.updateExe(), QStringLiteral("update.exe"));
        QCOMPARE(store.updateHelperExe(), QStringLiteral("helper.exe"));
        QCOMPARE(store.updateServer(), QStringLiteral("127.0.0.1"));
        QCOMPARE(store.updatePort(), QStringLiteral("9000"));
        QCOMPARE(store.currentVersion(), QStringLiteral("1.2.3"));
        QCOMPARE(store.backupPath(), QStringLiteral("bak"));
        QCOMPARE(store.tempPath(), QStringLiteral("tmp"));
        QCOMPARE(store.logPath(), QStringLiteral("logs/"));
        // The general lookup by group and key has to agree with the named accessor, here
        // updatePort().
        QCOMPARE(store.value(names::GroupServer, names::KeyUpdatePort), QStringLiteral("9000"));
    }

    // QSettings treats a section written as [General] as the keys without a group, and writes a
    // group really called General as [%General]. Both spellings must lead to the same version. The
    // Paths section after it shows that the following group is still read under its own name.
    void generalSectionAsWrittenByHand_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("[General]") << QByteArray("[General]\nVersion=1.2.3\n[Paths]\nTemp=tmp\n");
        QTest::newRow("[%General]") << QByteArray("[%General]\nVersion=1.2.3\n[Paths]\nTemp=tmp\n");
    }

    void generalSectionAsWrittenByHand()
    {
        QFETCH(QByteArray, text);
        QVERIFY(writeFile(OwnAppFolder::path() + QStringLiteral("system.cfg"), text));
        ConfigStore::instance().rebuild();
        QCOMPARE(ConfigStore::instance().currentVersion(), QStringLiteral("1.2.3"));
        QCOMPARE(ConfigStore::instance().tempPath(), QStringLiteral("tmp"));
    }

    // The lookups cover an unknown group, an unknown key in a known group and an unknown Update
    // entry. Each gives an empty string, and the known version is still there afterwards.
    void unknownLookupsGiveEmptyAndInsertNothing()
    {
        OwnAppFolder::writeSystemCfg({{"General/Version", "1.0"}});
        const ConfigStore &store = ConfigStore::instance();
        QCOMPARE(store.value("NoSuchGroup", "Version"), QString());
        QCOMPARE(store.value("General", "NoSuchKey"), QString());
        QCOMPARE(store.updateEntry(QStringLiteral("NoSuchKey")), QString());
        // A second lookup still misses: nothing was added by the first.
        QCOMPARE(store.value("NoSuchGroup", "Version"), QString());
        QCOMPARE(store.currentVersion(), QStringLiteral("1.0"));
    }

    void reloadSeesChangedFilesButKeepsUpdateEntries()
    {
        OwnAppFolder::writeSystemCfg({{"General/Version", "1.0"}, {"Update/URL", "http://a/"}});
        // This replaces the file without telling the store, so the version below stays 1.0 until
        // reload() runs.
        writeIni(OwnAppFolder::path() + QStringLiteral("system.cfg"),
                 {{"General/Version", "2.0"}, {"Update/URL", "http://b/"}});
        ConfigStore &store = ConfigStore::instance();
        QCOMPARE(store.currentVersion(), QStringLiteral("1.0"));
        store.reload();
        QCOMPARE(store.currentVersion(), QStringLiteral("2.0"));
        QCOMPARE(store.updateEntry(QStringLiteral("URL")), QStringLiteral("http://a/"));
    }

    void nothingIsWrittenBack()
    {
        OwnAppFolder::writeSystemCfg({{"General/Version", "1.0"}});
        const QString path = OwnAppFolder::path() + QStringLiteral("system.cfg");
        // The bytes are compared rather than the parsed values, so a rewrite that only changed the
        // order, the quoting or the line ends would also show.
        const QByteArray before = readFile(path);
        ConfigStore::instance().reload();
        QCOMPARE(ConfigStore::instance().currentVersion(), QStringLiteral("1.0"));
        QCOMPARE(readFile(path), before);
        QVERIFY(!QFile::exists(OwnAppFolder::path() + QStringLiteral("update.ini")));
    }

    // The last line opens a section without closing it. The lines before it are well formed, but
    // none of them may be used: HostExe must read as empty, not as "host.exe".
    void malformedFileIsUnusableForEveryRead_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("unclosed section") << QByteArray("[Update]\nURL=http://a/\nHostExe=host.exe\n[\n");
        QTest::newRow("unclosed section, CR LF")
            << QByteArray("[Update]\r\nURL=http://a/\r\nHostExe=host.exe\r\n[\r\n");
    }

    void malformedFileIsUnusableForEveryRead()
    {
        // Qt parses an unchanged file only once: the reads after the first must not take it for a good one.
        QFETCH(QByteArray, text);
        QVERIFY(writeFile(OwnAppFolder::path() + QStringLiteral("system.cfg"), text));
        ConfigStore &store = ConfigStore::instance();
        store.rebuild();
        QVERIFY(!store.isLoaded());
        QCOMPARE(store.hostExe(), QString());
        QCOMPARE(store.updateEntry(QStringLiteral("URL")), QString());
        // The file is left unchanged on purpose from here on, so each further read could meet Qt's
        // cached parse, which no longer reports the error by itself.
        store.reload();
        QCOMPARE(store.hostExe(), QString());
        store.rebuild();
        QVERIFY(!store.isLoaded());
        QCOMPARE(store.hostExe(), QString());
        // A separate store on the same path must reach the same verdict, so the error cannot be
        // remembered only inside the shared instance.
        QCOMPARE(ConfigStore(OwnAppFolder::path() + QStringLiteral("system.cfg")).hostExe(), QString());
    }

    // What counts is an @ in a value once escapes are resolved. One in a comment does no harm,
    // while "\x40" is an @ to QSettings and is refused like the plain character.
    void plainValues_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("plain");
        QTest::newRow("version file") << QByteArray("[Version]\nFolder=1.3.0\nVersion=1.3.0\n") << true;
        QTest::newRow("comment with @") << QByteArray("; by @publisher\n[Version]\nVersion=1.3.0\n") << true;
        QTest::newRow("serialised variant")
            << QByteArray("[Version]\nVersion=@Variant(\\0\\0\\0\\x7f\\0ray())\n") << false;
        QTest::newRow("@ spelt as an escape") << QByteArray("[Version]\nVersion=\\x40Variant(\\0)\n") << false;
        // The refusal covers the short and harmless-looking typed form too, even though the text
        // inside is an ordinary version.
        QTest::newRow("byte array") << QByteArray("[Version]\nFolder=@ByteArray(1.3.0)\n") << false;
    }

    void plainValues()
    {
        // A server's version file and a release's update.ini are read only when QSettings will not deserialise
        // anything in them (a crafted "@Variant(" made it allocate without bound).
        QFETCH(QByteArray, text);
        QFETCH(bool, plain);
        const QString file = OwnAppFolder::path() + QStringLiteral("update.ini");
        QVERIFY(writeFile(file, text));
        // The check is static and takes a path, so a file can be judged before any QSettings
        // object opens it.
        QCOMPARE(ConfigStore::holdsOnlyPlainValues(file), plain);
        // The store reads the installation's update.ini at start: a crafted one is passed over, not parsed.
        ConfigStore::instance().rebuild();
    }

    void unreadableFileLeavesDefaultsAndNotLoaded()
    {
        // A folder where system.cfg should be cannot be opened as a file, even by root.
        OwnAppFolder::removeSystemCfg();
        // The folder makes the path exist, which separates this case from a missing file: the
        // values are the same defaults, but isLoaded() is false.
        QVERIFY(QDir().mkpath(OwnAppFolder::path() + QStringLiteral("system.cfg")));
        ConfigStore::instance().rebuild();
        QVERIFY(!ConfigStore::instance().isLoaded());
        QCOMPARE(ConfigStore::instance().hostExe(), QString());
        QCOMPARE(ConfigStore::instance().projectType(), 1);
    }
};

QTEST_GUILESS_MAIN(TestConfigStore)
#include "tst_configstore.moc"
