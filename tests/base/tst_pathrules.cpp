// The rule that keeps work-folder removals away from the application folder, on real trees in it.
#include "base/pathrules.h"

#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QtTest>

namespace {

const FileTree installed{{"host.exe", "host"}, {"sub/a.dll", "a"}, {"md5.txt", "md5"}};

// "../<name of the application folder>": the application folder reached from its parent.
QString parentAndBackIn()
{
    return "../" + QFileInfo(QCoreApplication::applicationDirPath()).fileName();
}

} // namespace

class TestPathRules : public QObject
{
    Q_OBJECT

private slots:
    void init() { OwnAppFolder::clean(); }
    void cleanupTestCase() { OwnAppFolder::clean(); }

    void portablePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("portable");
        QTest::newRow("plain") << "bin/plugins/codec.dll" << true;
        QTest::newRow("spaces inside and CJK") << "文档/read me.txt" << true;
        QTest::newRow("leading dot") << "conf/.settings" << true;
        QTest::newRow("device name inside a longer one") << "console/connect.txt" << true;
        QTest::newRow("leading space") << " a.txt" << false;
        QTest::newRow("trailing space") << "b.txt " << false;
        QTest::newRow("folder with a trailing space") << "docs /a.txt" << false;
        QTest::newRow("trailing dot") << "readme." << false;
        QTest::newRow("device name") << "CON" << false;
        QTest::newRow("device name with an extension") << "bin/nul.dll" << false;
        QTest::newRow("numbered device in lower case") << "com1.txt" << false;
        QTest::newRow("colon") << "a:b.txt" << false;
        QTest::newRow("pipe") << "a|b.txt" << false;
        QTest::newRow("star") << "*.txt" << false;
        QTest::newRow("control character") << QStringLiteral("a\x01b.txt") << false;
    }
    void portablePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, portable);
        QCOMPARE(isPortablePath(path), portable);
    }

    void caseClashes()
    {
        QCOMPARE(caseClashIn({"bin/a.dll", "bin/b.dll", "readme.txt"}), QString());
        QCOMPARE(caseClashIn({"bin/a.dll", "BIN/A.dll", "readme.txt"}), QStringLiteral("bin/a.dll and BIN/A.dll"));
        QCOMPARE(caseClashIn({"Ärger.txt", "ärger.txt"}), QStringLiteral("Ärger.txt and ärger.txt"));
        // Windows folds one letter at a time, as toCaseFolded does: "ß" is no "SS" there.
        QCOMPARE(caseClashIn({"Straße.txt", "STRASSE.txt"}), QString());
    }

    void removalRule_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("removes");
        QTest::newRow("plain") << "work/tmp" << true;
        QTest::newRow("trailing slash") << "work/tmp/" << true;
        QTest::newRow("through a dot") << "./work/tmp" << true;
        QTest::newRow("in and out") << "work/x/../tmp" << true;
        QTest::newRow("backslashes") << "work\\tmp" << true;
        QTest::newRow("out and back in below") << parentAndBackIn() + "/work/tmp" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot slash") << "./" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("in and back") << "a/.." << false;
        QTest::newRow("in and above") << "a/../.." << false;
        QTest::newRow("backslash back") << "a\\.." << false;
        QTest::newRow("out and back in") << parentAndBackIn() << false;
        QTest::newRow("out and back in, slash") << parentAndBackIn() + "/" << false;
        QTest::newRow("in, out and back in") << "a/../" + parentAndBackIn() << false;
        QTest::newRow("out and above") << parentAndBackIn() + "/../.." << false;
        QTest::newRow("absolute") << "/work/tmp" << false;
        QTest::newRow("drive") << "C:/work/tmp" << false;
    }

    void removalRule()
    {
        QFETCH(QString, value);
        QFETCH(bool, removes);
        writeTree(OwnAppFolder::path(), installed);
        writeTree(at("work/tmp"), {{"x.dll", "x"}});
        ConsoleLogCapture log;

        // The rule judges the value; the folder handed over is a harmless stand-in, so that a broken rule
        // removes it rather than the folders the value leads to.
        removeWorkFolder(at("work/tmp/"), value);
        QCOMPARE(QFileInfo::exists(at("work/tmp")), !removes);
        QCOMPARE(readFile(at("host.exe")), QByteArray("host"));
        QCOMPARE(readFile(at("sub/a.dll")), QByteArray("a"));
        QVERIFY(log.lines().isEmpty());
    }

    // Work folders the tool may clear and apply from: the application folder itself or one inside it.
    void staysInApplicationFolder_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("stays");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("inside") << "UpdateTmp/" << true;
        QTest::newRow("in and back") << "a/.." << true;
        QTest::newRow("out and back in") << parentAndBackIn() + "/tmp" << true;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("beside") << "../other/" << false;
        QTest::newRow("beside, backslashes") << "..\\other" << false;
        QTest::newRow("in, out and beside") << "a/../../other" << false;
        QTest::newRow("absolute") << "/srv/tmp" << false;
        QTest::newRow("drive") << "D:/tmp" << false;
    }

    void staysInApplicationFolder()
    {
        QFETCH(QString, value);
        QFETCH(bool, stays);
        QCOMPARE(::staysInApplicationFolder(value), stays);
    }
};

QTEST_GUILESS_MAIN(TestPathRules)
#include "tst_pathrules.moc"
