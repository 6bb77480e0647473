// The HTTP update window and its engine, against nginx serving update-publish trees and, for the faults
// nginx does not produce on demand, a scripted server.
#include "http/widget.h"
#include "manifest/manifest.h"

#include "support/consolelogcapture.h"
#include "support/filetree.h"
#include "support/md5hex.h"
#include "support/messageboxanswerer.h"
#include "support/nginxfixture.h"
#include "support/scriptedhttpserver.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"
#include "ui/resources.h"

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Fills a body of the given size that depends only on size and seed, so a test can compute the
// expected bytes again instead of keeping them. The first byte is the seed itself. Without the i
// >> 9 term the bytes would repeat every 256; with it the sequence shifts every 512 bytes and
// repeats only after 131072, so a block joined at the wrong offset, such as 150000, shows up in a
// comparison.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed) ^ (i >> 9));
    return bytes;
}

// Serves both as the version that is published and as the name of the folder it lands in, which is
// why the paths built in initTestCase contain it. The "same version" row installs it locally too.
const QString Version = QStringLiteral("2.1.0");

} // namespace

// Each test follows the order of a real run: write system.cfg, build a Widget, call
// checkVersionFile, then checkManifest, then startDownload, and read the outcome from
// sigUpdateResult, the labels, the bars and the files on disk. The published trees and nginx are
// set up once and shared; the application folder is emptied before each test. Tests that need a
// stall, a cut or odd range answers replace nginx with a ScriptedHttpServer of their own.
class TestWidget : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once before the tests, init before every test function and every
    // data row, and cleanupTestCase once at the end. No row therefore sees what an earlier one
    // left in the application folder.
    void initTestCase();
    void init();
    void cleanupTestCase();

    // The slots from here on run in this order. A slot ending in _data only fills the table for
    // the test of the same name, which then runs once per row.
    void showsTheFormWithItsTextsAndStyles();
    void paintsTheBackground();
    void cancelBeforeDownloadOpensNoBox();
    void versionStep_data();
    void versionStep();
    void manifestStep_data();
    void manifestStep();
    void refusesManifestPathsLeavingTheTempFolder_data();
    void refusesManifestPathsLeavingTheTempFolder();
    void downloadsEveryFileOfAPublishedTree();
    void stopsWhenTheSecondOfThreeFilesIsMissing();
    void failsOnAFileNotMatchingItsDigest();
    void failsOnABrokenTransfer_data();
    void failsOnABrokenTransfer();
    void retriesABrokenTransfer_data();
    void retriesABrokenTransfer();
    void cancelDuringThePauseEndsAtOnce();
    void confirmedCancelDuringTransferEndsAsFailure();
    void declinedCancelLetsTheDownloadGoOn();
    void escapeHidesWindowAndKeepsTransfer();
    void emptyTaskListSucceedsAndDestructorReportsFalse();

private:
    void publish(const QString &name, const QString &folder = QString());
    void useServer(const QString &baseUrl);
    // The path keeps the leading slash it has in the manifest, so "/a.dll" becomes temp/a.dll
    // below the application folder. The folder name matches the Paths/Temp value that useServer
    // writes.
    QString tempFile(const QString &path) const { return app + QStringLiteral("temp") + path; }
    // Kind applies only to the file named by stalledPath, and the others are sent whole. With the
    // empty default no file matches, so nothing is disturbed. Ranges applies to all the listed
    // files.
    void serveScripted(ScriptedHttpServer &server, const QMap<QString, QByteArray> &files,
                       const QString &stalledPath = QString(),
                       ScriptedHttpServer::Kind kind = ScriptedHttpServer::Kind::Stall,
                       ScriptedHttpServer::Ranges ranges = ScriptedHttpServer::Ranges::None);

    // Holds both the release folder and the web root, and removes them when the test object goes.
    QTemporaryDir work;
    QString release;
    QString root;
    // Declared after the temporary folder and so destroyed before it: the server goes first, then
    // the files it serves.
    std::unique_ptr<NginxFixture> nginx;
    // Ends in a slash, as names are appended to it directly.
    QString app;
    // A map, so the files come in key order: /a.dll, /bin/core.dll, /z.txt. Several tests rely on
    // this, for instance on core.dll being the second file to download.
    QMap<QString, QByteArray> releaseFiles;
};

void TestWidget::initTestCase()
{
    initResources();
    QVERIFY(work.isValid());
    release = work.path() + QStringLiteral("/release");
    root = work.path() + QStringLiteral("/www");
    QVERIFY(QDir().mkpath(root));
    // The sizes span a middling file, one over 2 MiB whose length is no round number, and one of
    // three bytes. The /bin path makes the download create a subfolder.
    releaseFiles = {{QStringLiteral("/a.dll"), pattern(100 * 1024, 1)},
                    {QStringLiteral("/bin/core.dll"), pattern(2 * 1024 * 1024 + 5, 2)},
                    {QStringLiteral("/z.txt"), QByteArray("zzz")}};
    for (auto it = releaseFiles.constBegin(); it != releaseFiles.constEnd(); ++it)
        QVERIFY(writeFile(release + it.key(), it.value()));

    publish(QStringLiteral("pub"));
    publish(QStringLiteral("missing"));
    // Removed only after publishing, so md5.txt still lists the file and the request for it is
    // answered with Not Found.
    QVERIFY(QFile::remove(root + QStringLiteral("/missing/") + Version + QStringLiteral("/bin/core.dll")));
    publish(QStringLiteral("tampered"));
    // Same length as the published file but another seed, so the size gives nothing away and only
    // the digest tells them apart.
    QVERIFY(writeFile(root + QStringLiteral("/tampered/") + Version + QStringLiteral("/bin/core.dll"),
                      pattern(2 * 1024 * 1024 + 5, 3)));
    // These two trees are written by hand. The first names no folder, so its version file is
    // fetched but cannot be used; the second names a folder that is never created, so the version
    // step passes and fetching md5.txt fails.
    QVERIFY(writeIni(root + QStringLiteral("/nofolder/update.ini"), {{QStringLiteral("Version/Version"), Version}}));
    QVERIFY(writeIni(root + QStringLiteral("/nomanifest/update.ini"),
                     {{QStringLiteral("Version/Version"), Version}, {QStringLiteral("Version/Folder"), "gone"}}));

    // It serves the root folder itself, so trees written later, such as the one the path tests
    // build for each row, are reachable without a restart.
    nginx = std::make_unique<NginxFixture>(root);
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
    app = OwnAppFolder::path();
}

void TestWidget::init()
{
    // Clean first, then write system.cfg, as the reverse order would delete the settings just
    // made. Tests that need another server call useServer again before they build their Widget.
    OwnAppFolder::clean();
    useServer(nginx->baseUrl() + QStringLiteral("pub/"));
}

void TestWidget::cleanupTestCase()
{
    OwnAppFolder::clean();
}

// Runs the real update-publish tool on the release folder, so the tests read the same version file
// and manifest layout that the tool produces. A run that does not finish or returns a non-zero
// code fails with the tool's error output.
void TestWidget::publish(const QString &name, const QString &folder)
{
    QStringList arguments{release, Version, root + QLatin1Char('/') + name};
    // Without the option the files go into a folder named after the version, which the other paths
    // in this test expect.
    if (!folder.isEmpty())
        arguments << QStringLiteral("--folder") << folder;
    const ToolRun run = runTool(binDir() + QStringLiteral("/update-publish"), arguments);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
}

// Writes the system.cfg the Widget works from. The address has to end in a slash, since the
// expected message in versionStep is made by appending "update.ini" to it.
void TestWidget::useServer(const QString &baseUrl)
{
    // Three quick pauses: a broken transfer is tried four times.
    OwnAppFolder::writeSystemCfg({{QStringLiteral("Update/URL"), baseUrl},
                                  {QStringLiteral("Paths/Temp"), "temp"},
                                  {QStringLiteral("Update/RetryDelays"), "0.01,0.01,0.01"}});
}

void TestWidget::serveScripted(ScriptedHttpServer &server, const QMap<QString, QByteArray> &files,
                               const QString &stalledPath, ScriptedHttpServer::Kind kind,
                               ScriptedHttpServer::Ranges ranges)
{
    QByteArray manifest;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        // One manifest line is the digest, a tab, the path with its leading slash and a line feed.
        // The digest is that of the whole body, also for a file whose transfer is broken off.
        manifest += md5Hex(it.value()).toLatin1() + '\t' + it.key().toUtf8() + '\n';
        const bool stalled = it.key() == stalledPath;
        // The disturbed file gets half its size as the point where sending breaks off: 300000
        // bytes give 150000. The tests on resuming compute the same half again.
        server.setResponse(QStringLiteral("/v") + it.key(), it.value(),
                           stalled ? kind : ScriptedHttpServer::Kind::Complete, stalled ? it.value().size() / 2 : 0,
                           ranges);
    }
    // Folder=v has to match the /v prefix used above. Version 9 differs from whatever the tests
    // install, so the version step asks for an update.
    server.setResponse(QStringLiteral("/update.ini"), "[Version]\nVersion=9\nFolder=v\n");
    server.setResponse(QStringLiteral("/v/md5.txt"), manifest);
    useServer(server.baseUrl());
}

void TestWidget::showsTheFormWithItsTextsAndStyles()
{
    Widget widget;
    QCOMPARE(widget.objectName(), QStringLiteral("Widget"));
    QCOMPARE(widget.windowTitle(), QStringLiteral("HTTP升级"));
    // The window type bits are masked out, leaving only the hints, and the frameless one must be
    // the sole hint set.
    QCOMPARE(widget.windowFlags() & ~Qt::WindowType_Mask, Qt::WindowFlags(Qt::FramelessWindowHint));
    // Equal minimum and maximum make the window a fixed size.
    QCOMPARE(widget.minimumSize(), QSize(640, 455));
    QCOMPARE(widget.maximumSize(), QSize(640, 455));

    // The layout is walked from the outside in. The grid's only checked cell holds
    // verticalLayout_2, which has the icon row, an expanding spacer and the inner column. Object
    // names are checked along the way, because the other tests find labels, bars and the button by
    // them.
    auto *grid = qobject_cast<QGridLayout *>(widget.layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));
    auto *outer = widget.findChild<QVBoxLayout *>(QStringLiteral("verticalLayout_2"));
    QVERIFY(outer);
    QCOMPARE(grid->itemAtPosition(0, 0)->layout(), outer);
    QCOMPARE(outer->count(), 3);
    auto *top = widget.findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(outer->itemAt(0)->layout(), top);
    QCOMPARE(top->count(), 3);
    QCOMPARE(top->itemAt(1)->widget(), widget.findChild<QLabel *>(QStringLiteral("label_icon")));
    QCOMPARE(top->stretch(1), 1);
    QCOMPARE(top->itemAt(0)->spacerItem()->sizeHint(), QSize(40, 20));
    QCOMPARE(top->itemAt(0)->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(outer->itemAt(1)->spacerItem()->sizeHint(), QSize(20, 128));
    QCOMPARE(outer->itemAt(1)->spacerItem()->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    auto *inner = widget.findChild<QVBoxLayout *>(QStringLiteral("verticalLayout"));
    QCOMPARE(outer->itemAt(2)->layout(), inner);
    const QStringList innerNames{QStringLiteral("label_update"), QStringLiteral("progressBar_update"),
                                 QStringLiteral("label_updatefile"), QStringLiteral("progressBar_updatefile")};
    // Four named widgets and, as the fifth item, the row with the cancel button.
    QCOMPARE(inner->count(), 5);
    for (int i = 0; i < innerNames.size(); ++i)
        QCOMPARE(inner->itemAt(i)->widget()->objectName(), innerNames.at(i));
    auto *buttons = widget.findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout"));
    QCOMPARE(inner->itemAt(4)->layout(), buttons);
    QCOMPARE(buttons->itemAt(0)->spacerItem()->sizeHint(), QSize(436, 26));
    QCOMPARE(buttons->itemAt(1)->widget()->objectName(), QStringLiteral("pushButton_cancel"));

    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_icon"))->text(), QString());
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_update"))->text(), QStringLiteral("正在下载"));
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_updatefile"))->text(),
             QStringLiteral("正在下载更新文件"));
    QCOMPARE(widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->text(), QStringLiteral("取消"));

    const QString update = widget.findChild<QLabel *>(QStringLiteral("label_update"))->styleSheet();
    const QString file = widget.findChild<QLabel *>(QStringLiteral("label_updatefile"))->styleSheet();
    // The lengths come first so that a change in the long run of blanks is reported as a number:
    // 36 characters of font, 36 blanks and 20 of colour make 92.
    QCOMPARE(update.size(), 92);
    QCOMPARE(file.size(), 92);
    QCOMPARE(update, QStringLiteral("font: 700 16pt \"Microsoft YaHei UI\";                                    "
                                    "color: rgb(0, 0, 0);"));
    QCOMPARE(file, QStringLiteral("font: 700 14pt \"Microsoft YaHei UI\";                                    "
                                  "color: rgb(0, 0, 0);"));
    // Both bars start as 0 to 100. Once a download runs, the upper one counts files instead and
    // its maximum becomes their number.
    for (const QString &name : {QStringLiteral("progressBar_update"), QStringLiteral("progressBar_updatefile")}) {
        auto *bar = widget.findChild<QProgressBar *>(name);
        QCOMPARE(bar->styleSheet(), QStringLiteral("color: rgb(255, 255, 255);"));
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
    }
}

void TestWidget::paintsTheBackground()
{
    Widget widget;
    // Grabbing renders the widget without showing it. The background is scaled to the size of the
    // shot rather than of the widget, so equal coordinates match even where the screen has more
    // than one pixel per unit.
    const QImage shot = widget.grab().toImage();
    const QImage background = QPixmap(QStringLiteral(":/res/bk.png")).toImage();
    QVERIFY(!background.isNull());
    const QImage expected = background.scaled(shot.size());
    // One pixel near the corner stands for the whole picture. QColor built from a pixel value
    // ignores alpha, so the formats of the two images do not matter.
    QCOMPARE(QColor(shot.pixel(3, 3)), QColor(expected.pixel(3, 3)));
}

void TestWidget::cancelBeforeDownloadOpensNoBox()
{
    Widget widget;
    // Set up before the click, as a modal box would keep click() from returning. Here it must stay
    // unused: with no download running, cancel has nothing to ask.
    MessageBoxAnswerer box(QStringLiteral("确认"));
    widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->click();
    QVERIFY(!box.answered());
}

void TestWidget::versionStep_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    // Whether the downloaded version file is still in the update folder after the step.
    QTest::addColumn<bool>("copyKept");

    QTest::newRow("same version") << "pub/" << Version << int(NoUpdate) << QStringLiteral("准备开始更新")
                                  << QStringLiteral("update文件版本相同，不需要更新") << false;
    // Versions are compared as text, not as numbers: "2.1" and "2.1.0" differ, so an update is
    // needed.
    QTest::newRow("version differs as text") << "pub/"
                                             << "2.1" << int(UpdateNeeded) << QStringLiteral("准备开始更新")
                                             << QStringLiteral("update文件版本不同，需要更新") << true;
    QTest::newRow("nothing installed") << "pub/" << QString() << int(UpdateNeeded) << QStringLiteral("准备开始更新")
                                       << QStringLiteral("本地update文件不存在，准备更新") << true;
    // The %1 stands for the full address of the version file, which versionStep fills in.
    QTest::newRow("version file missing") << "absent/" << QString() << int(DownloadFailed) << QStringLiteral("停止更新")
                                          << QStringLiteral("下载%1失败") << false;
    // The download itself worked and only reading the folder failed, so the copy is kept, unlike
    // in the row above.
    QTest::newRow("version file without folder")
        << "nofolder/" << QString() << int(VersionUnreadable) << QStringLiteral("更新失败")
        << QStringLiteral("服务端版本解析失败") << true;
}

void TestWidget::versionStep()
{
    QFETCH(QString, tree);
    QFETCH(QString, installed);
    QFETCH(int, expected);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    QFETCH(bool, copyKept);

    const QString url = nginx->baseUrl() + tree;
    useServer(url);
    // An empty value writes no local version file at all, which is the case of nothing installed.
    if (!installed.isEmpty())
        QVERIFY(writeIni(app + QStringLiteral("update/update.ini"), {{QStringLiteral("Version/Version"), installed}}));

    Widget widget;
    QCOMPARE(widget.checkVersionFile(), expected);
    // Guarded because arg() on a text without a place marker prints a warning.
    if (detail.contains(QStringLiteral("%1")))
        detail = detail.arg(url + QStringLiteral("update.ini"));
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_update"))->text(), status);
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_updatefile"))->text(), detail);
    QCOMPARE(QFileInfo::exists(app + QStringLiteral("update/updateTmp.ini")), copyKept);
    // The path is listed in every row, also where the copy is not on disk. The list names what may
    // have to be removed, not what exists.
    QCOMPARE(widget.temporaryCopies(), QStringList{app + QStringLiteral("update/updateTmp.ini")});
}

void TestWidget::manifestStep_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("localManifest"); // "generate", "folder" (cannot be written) or lines
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("detail");

    // In key order, since it is compared with the keys of a map.
    const QStringList all{QStringLiteral("/a.dll"), QStringLiteral("/bin/core.dll"), QStringLiteral("/z.txt")};
    QTest::newRow("first run generates the local manifest")
        << "pub/"
        << "generate" << int(UpdateNeeded) << all << QStringLiteral("MD5比对");
    // A folder takes the name of the local md5.txt, so the file cannot be created. The step must
    // still go on and treat every server file as needed.
    QTest::newRow("local manifest cannot be written")
        << "pub/"
        << "folder" << int(UpdateNeeded) << all << QStringLiteral("MD5比对");
    // The local manifest holds the server's digest for /a.dll, so that file drops out and the
    // other two remain.
    QTest::newRow("one file already installed")
        << "pub/" << md5Hex(releaseFiles.value(QStringLiteral("/a.dll"))) + QStringLiteral("\t/a.dll\n")
        << int(UpdateNeeded) << QStringList{QStringLiteral("/bin/core.dll"), QStringLiteral("/z.txt")}
        << QStringLiteral("MD5比对");
    QString same;
    for (auto it = releaseFiles.constBegin(); it != releaseFiles.constEnd(); ++it)
        same += md5Hex(it.value()) + QLatin1Char('\t') + it.key() + QLatin1Char('\n');
    QTest::newRow("everything installed")
        << "pub/" << same << int(NoUpdate) << QStringList() << QStringLiteral("MD5比对");
    // The error text here names the manifest, whereas after a comparison the same text reads as
    // the comparison step.
    QTest::newRow("manifest missing") << "nomanifest/"
                                      << "generate" << int(DownloadFailed) << QStringList()
                                      << QStringLiteral("下载md5.txt失败");
}

void TestWidget::manifestStep()
{
    QFETCH(QString, tree);
    QFETCH(QString, localManifest);
    QFETCH(int, expected);
    QFETCH(QStringList, files);
    QFETCH(QString, detail);

    useServer(nginx->baseUrl() + tree);
    if (localManifest == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(app + QStringLiteral("md5.txt")));
    else if (localManifest != QLatin1String("generate"))
        QVERIFY(writeFile(app + QStringLiteral("md5.txt"), localManifest.toUtf8()));

    Widget widget;
    // The version step has to come first, as the version file names the folder in which the
    // manifest is found.
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), expected);
    QCOMPARE(widget.pendingFiles().keys(), files);
    QCOMPARE(widget.lastErrorText(), detail);
    // With no local manifest the step makes one from the application folder. The system.cfg
    // written by useServer is bound to be in that folder, so its entry proves that the folder was
    // really scanned.
    if (localManifest == QLatin1String("generate") && expected != DownloadFailed)
        QVERIFY(readManifest(app + QStringLiteral("md5.txt")).contains(QStringLiteral("/system.cfg")));
    // The pending digests must be the server's, read here from the downloaded copy, because the
    // files are checked against them after transfer.
    if (expected == UpdateNeeded) {
        const Manifest server = readManifest(app + QStringLiteral("update/md5Tmp.txt"));
        for (const QString &path : files)
            QCOMPARE(widget.pendingFiles().value(path), server.value(path));
    }
}

void TestWidget::refusesManifestPathsLeavingTheTempFolder_data()
{
    // Each path either leaves the temp folder once resolved or names a folder instead of a file.
    // "/sub/../../evil.txt" goes down one level and up two, ending beside temp. "//tmp/evil.txt"
    // is absolute once its first slash is taken off. Backslashes count as separators on every
    // platform, and a path without a leading slash is refused too.
    QTest::addColumn<QString>("path");
    QTest::newRow("parent segment") << "/../evil.txt";
    QTest::newRow("parent segment deeper") << "/sub/../../evil.txt";
    QTest::newRow("absolute after the slash") << "//tmp/evil.txt";
    QTest::newRow("drive letter") << "/C:/evil.txt";
    QTest::newRow("backslash parent") << "/sub\\..\\..\\evil.txt";
    QTest::newRow("no leading slash") << "evil.txt";
    QTest::newRow("the folder itself") << "/";
    QTest::newRow("the folder itself, spelt /.") << "/.";
    QTest::newRow("a folder below it, spelt /sub/.") << "/sub/.";
    QTest::newRow("a folder below it, spelt /sub\\.") << "/sub\\.";
}

void TestWidget::refusesManifestPathsLeavingTheTempFolder()
{
    QFETCH(QString, path);
    const QString tree = root + QStringLiteral("/bad");
    // The tree is rebuilt for each row, so no manifest from the previous path remains.
    QDir(tree).removeRecursively();
    QVERIFY(writeIni(tree + QStringLiteral("/update.ini"),
                     {{QStringLiteral("Version/Version"), Version}, {QStringLiteral("Version/Folder"), "v"}}));
    // The acceptable /ok.txt comes first to show that one bad path rejects the whole manifest:
    // afterwards not even that file is pending.
    QVERIFY(writeFile(
        tree + QStringLiteral("/v/md5.txt"),
        (md5Hex("ok") + QStringLiteral("\t/ok.txt\n") + md5Hex("evil") + QLatin1Char('\t') + path + QLatin1Char('\n'))
            .toUtf8()));
    useServer(nginx->baseUrl() + QStringLiteral("bad/"));
    // Taken once the tree is complete, so any difference at the end is something the Widget wrote
    // outside the application folder.
    const QStringList before = entriesBelow(work.path());

    Widget widget;
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(DownloadFailed));
    QCOMPARE(widget.currentStatusText(), QStringLiteral("更新失败"));
    QCOMPARE(widget.lastErrorText(), QStringLiteral("服务端文件路径非法:") + path);
    QVERIFY(widget.pendingFiles().isEmpty());

    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    // A refused manifest leaves the task list empty, and an empty list reports success at once,
    // without creating the temp folder. The caller therefore has to act on the result of
    // checkManifest, not on this signal.
    widget.startDownload();
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), true);
    QVERIFY(!QFileInfo::exists(app + QStringLiteral("temp")));
    QCOMPARE(entriesBelow(work.path()), before);
}

void TestWidget::downloadsEveryFileOfAPublishedTree()
{
    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    widget.show();
    widget.startDownload();
    QVERIFY(widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->isEnabled());
    // The transfers need the event loop, which wait() runs. A signal sent before wait() would not
    // end it, so startDownload must not finish on its own when files are pending.
    QVERIFY(result.wait(20000));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), true);

    // Builds the exact listing of the temp folder: paths without the leading slash plus the folder
    // "bin". An exact match also shows that no .part file is left behind.
    QStringList expected;
    for (auto it = releaseFiles.constBegin(); it != releaseFiles.constEnd(); ++it) {
        QCOMPARE(readFile(tempFile(it.key())), it.value());
        expected << it.key().mid(1);
    }
    expected << QStringLiteral("bin");
    expected.sort();
    QCOMPARE(entriesBelow(app + QStringLiteral("temp")), expected);
    // After success the two downloaded lists stay in the update folder; failure removes them.
    QVERIFY(QFileInfo::exists(app + QStringLiteral("update/updateTmp.ini")));
    QVERIFY(QFileInfo::exists(app + QStringLiteral("update/md5Tmp.txt")));

    auto *overall = widget.findChild<QProgressBar *>(QStringLiteral("progressBar_update"));
    // The upper bar counts files, three of three, while the lower one shows the percentage of the
    // current file.
    QCOMPARE(overall->maximum(), 3);
    QCOMPARE(overall->value(), 3);
    QCOMPARE(widget.findChild<QProgressBar *>(QStringLiteral("progressBar_updatefile"))->value(), 100);
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_update"))->text(), QStringLiteral("更新完成!"));
    QVERIFY(!widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->isEnabled());
    QVERIFY(!widget.isUpdating());
}

void TestWidget::stopsWhenTheSecondOfThreeFilesIsMissing()
{
    useServer(nginx->baseUrl() + QStringLiteral("missing/"));
    QVERIFY(writeIni(app + QStringLiteral("update/update.ini"), {{QStringLiteral("Version/Version"), "1.0"}}));
    QVERIFY(writeFile(app + QStringLiteral("update/old/leftover.bin"), "x"));
    QVERIFY(writeFile(app + QStringLiteral("update/stray.txt"), "x"));

    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    widget.startDownload();
    QVERIFY(result.wait(20000));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), false);

    QCOMPARE(readFile(tempFile(QStringLiteral("/a.dll"))), releaseFiles.value(QStringLiteral("/a.dll")));
    // Nothing of the missing file was made, not even its folder.
    QCOMPARE(entriesBelow(app + QStringLiteral("temp")), QStringList{QStringLiteral("a.dll")});
    auto *overall = widget.findChild<QProgressBar *>(QStringLiteral("progressBar_update"));
    QCOMPARE(overall->value(), 1);
    QCOMPARE(overall->maximum(), 3);
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_update"))->text(), QStringLiteral("更新失败"));
    const QString detail = widget.findChild<QLabel *>(QStringLiteral("label_updatefile"))->text();
    QVERIFY2(detail.startsWith(QStringLiteral("下载文件 \"core.dll\" 时出错: ")), qPrintable(detail));
    QVERIFY2(detail.contains(QStringLiteral("Not Found")), qPrintable(detail));
    QCOMPARE(entriesBelow(app + QStringLiteral("update")), QStringList{QStringLiteral("update.ini")});
    QVERIFY(!widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->isEnabled());
}

void TestWidget::failsOnAFileNotMatchingItsDigest()
{
    useServer(nginx->baseUrl() + QStringLiteral("tampered/"));
    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    widget.startDownload();
    QVERIFY(result.wait(20000));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), false);

    // A wrong digest has its own message with the full local path, unlike a transfer error. The
    // rejected file is deleted from temp, and the bar stays at the one file that passed.
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_updatefile"))->text(),
             QStringLiteral("文件校验失败:") + tempFile(QStringLiteral("/bin/core.dll")));
    QCOMPARE(entriesBelow(app + QStringLiteral("temp")), (QStringList{QStringLiteral("a.dll"), QStringLiteral("bin")}));
    QCOMPARE(widget.findChild<QProgressBar *>(QStringLiteral("progressBar_update"))->value(), 1);
}

void TestWidget::failsOnABrokenTransfer_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("stall past the transfer time-out") << int(ScriptedHttpServer::Kind::Stall);
    QTest::newRow("body cut short") << int(ScriptedHttpServer::Kind::Cut);
}

void TestWidget::failsOnABrokenTransfer()
{
    QFETCH(int, kind);
    ScriptedHttpServer server;
    QVERIFY(server.isListening());
    // /first.bin sorts before /slow.bin, so one file completes before the other breaks off after
    // 150000 of its 300000 bytes.
    serveScripted(server,
                  {{QStringLiteral("/first.bin"), pattern(5000, 4)}, {QStringLiteral("/slow.bin"), pattern(300000, 5)}},
                  QStringLiteral("/slow.bin"), static_cast<ScriptedHttpServer::Kind>(kind));

    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    // Short only for the transfers that the stall is meant to outlast.
    widget.setTransferTimeoutMs(300);
    widget.startDownload();
    // Four attempts that each stall for 300 ms take about 1.2 s plus the short pauses, well within
    // this limit.
    QVERIFY(result.wait(20000));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), false);

    const QString detail = widget.lastErrorText();
    QVERIFY2(detail.startsWith(QStringLiteral("下载文件 \"slow.bin\" 时出错: ")), qPrintable(detail));
    // After the last attempt the partial file is gone as well, although it is kept between
    // attempts for resuming.
    QCOMPARE(entriesBelow(app + QStringLiteral("temp")), QStringList{QStringLiteral("first.bin")});
}

void TestWidget::retriesABrokenTransfer_data()
{
    QTest::addColumn<int>("ranges");
    QTest::addColumn<bool>("resumes");          // the retry asks for the bytes after those on disk
    QTest::addColumn<bool>("afreshAfterRange"); // and the answer to that makes it ask for the whole file again
    QTest::addColumn<QString>("logLine");       // %1 the file, %2 the bytes on disk
    using Ranges = ScriptedHttpServer::Ranges;
    QTest::newRow("server continues") << int(Ranges::Honoured) << true << false
                                      << QStringLiteral("断点续传: %1, 从第%2字节继续");
    // The whole body arrives in answer to the range request, so it is written from the start and
    // no third request is needed.
    QTest::newRow("server sends the whole body again")
        << int(Ranges::Ignored) << true << false << QStringLiteral("服务器未续传，重新下载: %1");
    // An answer that starts elsewhere cannot be joined to the bytes on disk. It is dropped and the
    // file is requested again without a range.
    QTest::newRow("server sends another part")
        << int(Ranges::Misplaced) << true << true << QStringLiteral("服务器未按请求续传，重新下载: %1");
    QTest::newRow("server cannot serve the range")
        << int(Ranges::Unsatisfiable) << true << true << QStringLiteral("服务器未续传，重新下载: %1");
    // Without an offer of ranges the retry asks for the whole file straight away and logs no line
    // about resuming.
    QTest::newRow("server offers no ranges") << int(Ranges::None) << false << false << QString();
}

// The first answer is cut in the middle; the next attempt asks for the rest where the server offers it, and
// the file is whole in every case.
void TestWidget::retriesABrokenTransfer()
{
    QFETCH(int, ranges);
    QFETCH(bool, resumes);
    QFETCH(bool, afreshAfterRange);
    QFETCH(QString, logLine);
    const QByteArray body = pattern(300000, 9);
    const QString path = QStringLiteral("/v/big.bin");
    ScriptedHttpServer server;
    // Only the first answer is cut, at byte 150000, so a later one can complete the file.
    serveScripted(server, {{QStringLiteral("/big.bin"), body}}, QStringLiteral("/big.bin"),
                  ScriptedHttpServer::Kind::CutOnce, static_cast<ScriptedHttpServer::Ranges>(ranges));

    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    // Capture starts after the two checks, leaving only lines logged by the download.
    ConsoleLogCapture log;
    widget.startDownload();
    QVERIFY(result.wait(20000));
    QCOMPARE(result.at(0).at(0).toBool(), true);
    QCOMPARE(readFile(tempFile(QStringLiteral("/big.bin"))), body);

    // Qt itself may send a request once more when the connection breaks: only the order of the kinds counts.
    QByteArrayList sentRanges;
    QByteArrayList sentIfRanges;
    const QList<QByteArray> allRanges = server.requestHeaders("Range");
    const QList<QByteArray> allIfRanges = server.requestHeaders("If-Range");
    // The lists run in parallel, one entry per request and empty where the header was absent, so
    // one index picks out the path and both headers of the same request.
    for (int i = 0; i < server.requestedPaths().size(); ++i) {
        if (server.requestedPaths().at(i) == path) {
            sentRanges << allRanges.at(i);
            sentIfRanges << allIfRanges.at(i);
        }
    }
    // What the cut left on disk is all that the server sent before it.
    const QByteArray onDisk = QByteArray::number(body.size() / 2);
    const QString sent = QString::fromLatin1(sentRanges.join(" | "));
    QVERIFY2(sentRanges.first().isEmpty(), qPrintable(sent));
    // An open-ended range from the first byte not yet on disk, here "bytes=150000-".
    const int ranged = sentRanges.indexOf("bytes=" + onDisk + '-');
    QCOMPARE(sentRanges.count("bytes=" + onDisk + '-'), resumes ? 1 : 0);
    // Counts all requests that carry a range, so one with any other offset would fail here.
    QCOMPARE(sentRanges.size() - sentRanges.count(QByteArray()), resumes ? 1 : 0);
    if (resumes) {
        // If-Range carries the ETag of the first answer: a server continues only if the file is
        // still the same, and otherwise sends it whole.
        QCOMPARE(sentIfRanges.at(ranged), ScriptedHttpServer::etagOf(path));
        // A request after the ranged one means the file was asked for afresh. Sent ranges of "",
        // "bytes=150000-", "" give index 1 below 2, so true; without the third request 1 is not
        // below 1, so false.
        QVERIFY2((ranged < sentRanges.size() - 1) == afreshAfterRange, qPrintable(sent));
    }

    QCOMPARE(log.warnings().filter(QStringLiteral("等待重试")),
             QStringList{QStringLiteral("下载失败，等待重试: big.bin")});
    QCOMPARE(log.infos().filter(QStringLiteral("尝试次数")),
             QStringList{QStringLiteral("重试下载: big.bin, 尝试次数: 1")});
    if (!logLine.isEmpty()) {
        // Plain replacement is used because some of the lines have no %2, which arg() would warn
        // about.
        const QString line = logLine.replace(QStringLiteral("%1"), tempFile(QStringLiteral("/big.bin")))
                                 .replace(QStringLiteral("%2"), QString::fromLatin1(onDisk));
        QVERIFY2(log.infos().contains(line), qPrintable(log.lines().join(QLatin1Char('\n'))));
    }
    // A break that a retry makes good counts as a warning, never as an error.
    QVERIFY(log.errors().isEmpty());
}

// A cancel confirmed between two attempts ends the phase at once; no further attempt is made.
void TestWidget::cancelDuringThePauseEndsAtOnce()
{
    ScriptedHttpServer server;
    serveScripted(server, {{QStringLiteral("/big.bin"), pattern(300000, 10)}}, QStringLiteral("/big.bin"),
                  ScriptedHttpServer::Kind::Cut);
    Widget widget;
    // Far longer than the test may take: only a cancel that ends the pause lets it finish.
    widget.setRetryDelays({600000});
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    widget.show();
    ConsoleLogCapture log;
    widget.startDownload();
    // The log line marks the start of the pause, so the click falls between two attempts and not
    // into a transfer.
    QTRY_VERIFY_WITH_TIMEOUT(log.infos().contains(QStringLiteral("等待600000毫秒后重试")), 10000);

    MessageBoxAnswerer box(QStringLiteral("确认"));
    widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->click();
    QVERIFY(box.answered());
    // The result is there as soon as click() returns; no event loop has to run for it.
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), false);
    QVERIFY(!widget.isUpdating());
    QCOMPARE(server.requestedPaths().count(QStringLiteral("/v/big.bin")), 1);
    QVERIFY(entriesBelow(app + QStringLiteral("temp")).isEmpty());
}

void TestWidget::confirmedCancelDuringTransferEndsAsFailure()
{
    ScriptedHttpServer server;
    serveScripted(server, {{QStringLiteral("/big.bin"), pattern(400000, 6)}}, QStringLiteral("/big.bin"));
    QVERIFY(writeIni(app + QStringLiteral("update/update.ini"), {{QStringLiteral("Version/Version"), "1.0"}}));

    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    widget.show();
    widget.startDownload();
    // The first half of the body is on disk already: the transfer is in flight.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(tempFile(QStringLiteral("/big.bin.part"))).size() > 0, 10000);

    MessageBoxAnswerer box(QStringLiteral("确认"));
    widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->click();

    QVERIFY(box.answered());
    QCOMPARE(box.shown(), cancelQuestionShown());

    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), false);
    QCOMPARE(widget.findChild<QLabel *>(QStringLiteral("label_update"))->text(), QStringLiteral("更新失败"));
    QVERIFY(!widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->isEnabled());
    // The installed version file survives the cancel, while the two downloaded lists are removed.
    QCOMPARE(entriesBelow(app + QStringLiteral("update")), QStringList{QStringLiteral("update.ini")});
    QVERIFY(entriesBelow(app + QStringLiteral("temp")).isEmpty());
    QVERIFY(!widget.isUpdating());
}

void TestWidget::declinedCancelLetsTheDownloadGoOn()
{
    ScriptedHttpServer server;
    serveScripted(server, {{QStringLiteral("/big.bin"), pattern(400000, 7)}}, QStringLiteral("/big.bin"));
    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    widget.startDownload();
    QTRY_VERIFY_WITH_TIMEOUT(server.requestedPaths().contains(QStringLiteral("/v/big.bin")), 10000);

    // The box is answered with its cancel button, which means not to cancel the update. The
    // transfer, the button and the absence of a result must all be unchanged.
    MessageBoxAnswerer box(QStringLiteral("取消"));
    widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->click();
    QVERIFY(box.answered());
    QVERIFY(widget.isUpdating());
    QVERIFY(widget.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->isEnabled());
    QCOMPARE(result.count(), 0);

    // Lets the server send the half it held back, so the same transfer finishes.
    server.release();
    QVERIFY(result.wait(10000));
    QCOMPARE(result.at(0).at(0).toBool(), true);
    QCOMPARE(readFile(tempFile(QStringLiteral("/big.bin"))), pattern(400000, 7));
}

void TestWidget::escapeHidesWindowAndKeepsTransfer()
{
    ScriptedHttpServer server;
    serveScripted(server, {{QStringLiteral("/big.bin"), pattern(400000, 8)}}, QStringLiteral("/big.bin"));

    Widget widget;
    QSignalSpy result(&widget, &Widget::sigUpdateResult);
    QCOMPARE(widget.checkVersionFile(), int(UpdateNeeded));
    QCOMPARE(widget.checkManifest(), int(UpdateNeeded));
    widget.show();
    // The key press needs a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    widget.startDownload();
    QTRY_VERIFY_WITH_TIMEOUT(server.requestedPaths().contains(QStringLiteral("/v/big.bin")), 10000);

    QTest::keyClick(&widget, Qt::Key_Escape);
    QVERIFY(!widget.isVisible());
    // Escape hides the window and removes the two downloaded lists but leaves the transfer
    // running. The download must therefore not depend on those files once it has started.
    QVERIFY(!QFileInfo::exists(app + QStringLiteral("update/updateTmp.ini")));
    QVERIFY(!QFileInfo::exists(app + QStringLiteral("update/md5Tmp.txt")));
    QVERIFY(widget.isUpdating());
    QCOMPARE(result.count(), 0);

    server.release();
    // The result is still reported although the window is hidden.
    QVERIFY(result.wait(10000));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), true);
    QCOMPARE(readFile(tempFile(QStringLiteral("/big.bin"))), pattern(400000, 8));
}

void TestWidget::emptyTaskListSucceedsAndDestructorReportsFalse()
{
    // Held by pointer so that it can be destroyed while the spy still listens. In the other tests
    // the spy is declared after the Widget and goes first, so they never see what the destructor
    // sends.
    auto widget = std::make_unique<Widget>();
    QSignalSpy result(widget.get(), &Widget::sigUpdateResult);
    // Neither check has run, so there is nothing to download: success is reported within the call
    // itself.
    widget->startDownload();
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), true);
    QCOMPARE(widget->findChild<QLabel *>(QStringLiteral("label_update"))->text(), QStringLiteral("更新完成!"));
    QCOMPARE(widget->findChild<QProgressBar *>(QStringLiteral("progressBar_updatefile"))->value(), 100);
    QVERIFY(!widget->findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->isEnabled());

    // The destructor reports false even after a finished run, so a listener gets a second result
    // and must not take the last one as the outcome.
    widget.reset();
    QCOMPARE(result.count(), 2);
    QCOMPARE(result.at(1).at(0).toBool(), false);
}

// Creates the application object the widgets need and runs the slots. The moc output is included
// below because a class with Q_OBJECT is defined in this source file instead of a header.
QTEST_MAIN(TestWidget)
#include "tst_widget.moc"
