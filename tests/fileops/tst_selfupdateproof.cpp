// The start proof of a self-update: written only when update-helper asks for it in a helper-role run that has
// read its settings, naming this process; and the marker that tells an update.exe that knows the proof.
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/selfupdateproof.h"
#include "support/testappfolder.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTest>

// Checks both sides of the start proof: proveStart() writes it into a folder, and
// holdsStartProof() accepts it for one process id only. It also checks knowsStartProof(), which
// searches a program file for the marker, and the setting that gives the proof's time limit in
// milliseconds. init() writes a readable system.cfg before each run, because no proof is written
// without one.
class TestSelfUpdateProof : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        OwnAppFolder::clean();
        OwnAppFolder::writeSystemCfg({{"Update/HostExe", "host.exe"}});
    }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    // The proof needs the helper role and the exact word HelperProof together; the last row shows
    // that case counts.
    void provesOnlyWhenAsked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("proves");
        QTest::newRow("asked by update-helper") << QStringList{"updatehelper", "HelperSuccess", "HelperProof"} << true;
        QTest::newRow("an older helper") << QStringList{"updatehelper", "HelperSuccess"} << false;
        QTest::newRow("not the helper role") << QStringList{"console", "HelperProof"} << false;
        QTest::newRow("other spelling") << QStringList{"updatehelper", "HelperSuccess", "helperproof"} << false;
    }

    // One flag answers three questions that must agree: what proveStart() returns, whether the
    // file exists, and whether it holds for this process.
    void provesOnlyWhenAsked()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, proves);
        const QString folder = OwnAppFolder::path();
        QCOMPARE(fileops::proveStart(folder, arguments), proves);
        QCOMPARE(QFileInfo::exists(fileops::startProofPathIn(folder)), proves);
        QCOMPARE(fileops::holdsStartProof(folder, QCoreApplication::applicationPid()), proves);
        // Another process's proof is none.
        QVERIFY(!fileops::holdsStartProof(folder, QCoreApplication::applicationPid() + 1));
    }

    // A program that cannot read its settings has not really started.
    void noProofWithoutSettings()
    {
        // Takes away the file init() wrote; the arguments are the ones that do give a proof in the
        // test above, so the settings alone decide.
        OwnAppFolder::removeSystemCfg();
        const QString folder = OwnAppFolder::path();
        QVERIFY(!fileops::proveStart(folder, {"updatehelper", "HelperSuccess", "HelperProof"}));
        QVERIFY(!QFileInfo::exists(fileops::startProofPathIn(folder)));
    }

    void knowsTheProofByItsMarker_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("knows");
        QTest::newRow("marker inside") << QByteArray("MZ\0\1 ") + names::StartProofMarker + " \0tail" << true;
        QTest::newRow("no marker") << QByteArray("MZ\0\1 update.exe start proof 0 \0") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void knowsTheProofByItsMarker()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, knows);
        QVERIFY(writeFile(at("program.exe"), content));
        QCOMPARE(fileops::knowsStartProof(at("program.exe")), knows);
        // A file that does not exist counts as not knowing the proof.
        QVERIFY(!fileops::knowsStartProof(at("missing.exe")));
    }

    // The setting is in seconds and the result in milliseconds, so 1.5 gives 1500. Text that is no
    // usable number falls back to the default.
    void proofBoundIsASetting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("ms");
        QTest::newRow("unset") << QString() << ConfigStore::DefaultSelfUpdateProofSeconds * 1000;
        QTest::newRow("seconds") << "5" << 5000;
        QTest::newRow("decimals") << "1.5" << 1500;
        QTest::newRow("zero") << "0" << ConfigStore::DefaultSelfUpdateProofSeconds * 1000;
        QTest::newRow("negative") << "-2" << ConfigStore::DefaultSelfUpdateProofSeconds * 1000;
        // A value past the limit is not cut down to 3600 seconds; the default replaces it.
        QTest::newRow("beyond an hour") << "3601" << ConfigStore::DefaultSelfUpdateProofSeconds * 1000;
        QTest::newRow("no number") << "soon" << ConfigStore::DefaultSelfUpdateProofSeconds * 1000;
    }

    void proofBoundIsASetting()
    {
        QFETCH(QString, text);
        QFETCH(int, ms);
        // This file holds nothing but the one key, so the check below shows that ConfigStore knows
        // its name.
        OwnAppFolder::writeSystemCfg({{"Update/SelfUpdateProofSeconds", text}});
        QCOMPARE(ConfigStore::instance().selfUpdateProofMs(), ms);
        QVERIFY(ConfigStore::unknownSettings(at("system.cfg")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdateProof)
#include "tst_selfupdateproof.moc"
