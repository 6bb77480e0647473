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
