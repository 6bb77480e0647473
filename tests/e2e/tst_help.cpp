// --help and --version of update.exe and every tool program: the usage (or the version) on standard output,
// exit code 0, and nothing touched: the program's folder holds nothing new afterwards.
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

class TestHelp : public QObject
{
    Q_OBJECT

private slots:
    void answersWithoutTouchingAnything_data();
    void answersWithoutTouchingAnything();
};

void TestHelp::answersWithoutTouchingAnything_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("output"); // how standard output begins
    for (const char *program : {"update.exe", "update-helper", "delayed-start", "window-grabs"}) {
        const QString name = QString::fromLatin1(program);
        QTest::newRow(qPrintable(name + " --help")) << name << "--help"
                                                    << "Usage: " + name;
        QTest::newRow(qPrintable(name + " -h")) << name << "-h"
                                                << "Usage: " + name;
        QTest::newRow(qPrintable(name + " --version")) << name << "--version" << name + " 1.0\n";
    }
    // Their option parsers print the program's path after "Usage: ".
    QTest::newRow("update-server --help") << "update-server"
                                          << "--help"
                                          << "Usage: ";
    QTest::newRow("update-publish --help") << "update-publish"
                                           << "--help"
                                           << "Usage: ";
}

void TestHelp::answersWithoutTouchingAnything()
{
    QFETCH(QString, program);
    QFETCH(QString, argument);
    QFETCH(QString, output);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(copyTool(program, folder.path()));
    // update.exe reads system.cfg from its folder: a complete one, so that a run would have something to do.
    QVERIFY(writeIni(folder.path() + QStringLiteral("/system.cfg"),
                     {{"Update/HostExe", "host.exe"}, {"Update/HttpEnable", "false"}, {"Paths/Temp", "UpdateTmp/"}}));
    const QStringList before = QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const ToolRun run = runTool(folder.path() + QLatin1Char('/') + program, {argument});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith(output.toUtf8()), run.out.constData());
    QVERIFY2(run.out.contains(program.toUtf8()), run.out.constData());
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

QTEST_GUILESS_MAIN(TestHelp)
#include "tst_help.moc"
