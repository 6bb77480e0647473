// The TCP download driver against real peers on 127.0.0.1: the update-server tool for whole updates, a scripted
// server for the faults (error packets, cut connections, stalls, a file that cannot be stored), and cancelling.
#include "tcp/tcpupdate.h"

#include "base/logging.h"
#include "support/logrecords.h"
#include "support/messageboxanswerer.h"
#include "support/scriptedtcppeer.h"
#include "support/testappfolder.h"
#include "support/updateserverprocess.h"
#include "ui/resources.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Three short pauses: four attempts per file.
const QList<int> FastRetryDelaysMs{5, 5, 5};

// The port is passed as text so that a test can write values that are no port at all, such as
// "port" or "-1". Project type 3 and version 1.0.0 recur elsewhere: the release tree of the
// whole-update test sits under "3/", and the version request is checked for both values.
Settings settingsFor(const QString &portText, const QString &host = QStringLiteral("127.0.0.1"))
{
    return {{QStringLiteral("Server/UpdateServer"), host},
            {QStringLiteral("Server/UpdatePort"), portText},
            {QStringLiteral("Paths/Temp"), QStringLiteral("temp/")},
            {QStringLiteral("Paths/Backup"), QStringLiteral("backup/")},
            {QStringLiteral("Paths/Log"), QStringLiteral("log/")},
            {QStringLiteral("General/Version"), QStringLiteral("1.0.0")},
            {QStringLiteral("Project/Type"), QStringLiteral("3")}};
}

// Has to run before the driver is created. The driver takes its client and its retry pauses from
// the configuration during construction, as the checks right after construction in portNumbers()
// and attemptsFollowTheConfiguredPauses() show.
void useServer(quint16 port)
{
    OwnAppFolder::writeSystemCfg(settingsFor(QString::number(port)));
}

// The pauses are replaced after construction and so override whatever the configuration gave. A
// file that fails every attempt then costs only 15 ms of waiting.
std::unique_ptr<CTCPUpdate> fastDriver()
{
    auto driver = std::make_unique<CTCPUpdate>();
    driver->setRetryDelays(FastRetryDelaysMs);
    return driver;
}

// The pattern repeats every 97 bytes, which does not divide the block size of 1000 used here. The
// second block therefore starts at seed + 30 (1000 % 97), and a block that is lost, repeated or
// stored at the wrong offset changes the result.
QByteArray content(char seed, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i % 97);
    return bytes;
}

// Offers 2.0.0 against the configured 1.0.0. The flag and the list are independent, so a test can
// announce an update with no files, or files with no update.
QByteArray versionReply(const QVector<FileItem> &files, bool hasUpdate = true)
{
    return serverPacket(CmdVersionReply, makeVersionReply(hasUpdate, QStringLiteral("2.0.0"), 3, files));
}

// Builds the full answer to one file request. With 2500 bytes and blocks of 1000 it makes packets
// at offsets 0, 1000 and 2000, the last one holding 500 bytes. The block size must be positive or
// the loop does not advance, and empty content yields no packet at all.
QByteArray wholeFile(const FileItem &file, const QByteArray &bytes, int blockSize)
{
    QByteArray packets;
    for (int at = 0; at < bytes.size(); at += blockSize) {
        // Uses >= so that a size which is an exact multiple ends on a full block: for 3000 bytes
        // the packet at 2000 is already the last, and no empty packet follows.
        const bool last = at + blockSize >= bytes.size();
        packets += fileDataPacket(file.filePath, file.fileName, static_cast<quint32>(bytes.size()),
                                  bytes.mid(at, blockSize), last);
    }
    return packets;
}

// Announces the full size but delivers only the start, with the last-block flag off, so the client
// has to go on waiting. What happens next is up to the test: silence, a cut connection or a
// cancel.
QByteArray firstBlock(const FileItem &file, const QByteArray &bytes, int blockSize)
{
    return fileDataPacket(file.filePath, file.fileName, static_cast<quint32>(bytes.size()), bytes.left(blockSize),
                          false);
}

// Headers and payloads are parallel lists, matched by index. Version checks are skipped, as are
// download requests that do not parse, so a size check on the result counts well-formed file
// requests only.
QList<FileItem> fileRequests(const ScriptedTcpPeer &peer)
{
    QList<FileItem> requested;
    const QList<PacketHeader> headers = peer.requests();
    const QList<QByteArray> payloads = peer.requestPayloads();
    for (int i = 0; i < headers.size(); ++i) {
        FileItem item;
        if (headers.at(i).command == CmdFileDownload && parseFileRequest(payloads.at(i), item))
            requested << item;
    }
    return requested;
}

// Looked up by object name, so renaming the label in the window means changing the name here as
// well.
QLabel *statusLabel(CTCPUpdate &driver)
{
    return driver.progressDisplay()->findChild<QLabel *>(QStringLiteral("label_status"));
}

// One button with two roles: while the download runs it asks to cancel, and once the phase has
// ended it closes the window. cancel() exercises both.
QPushButton *windowButton(CTCPUpdate &driver)
{
    return driver.progressDisplay()->findChild<QPushButton *>(QStringLiteral("pushButton_cancel"));
}

// Every status line the window showed, in order. The window processes events after each change, so a timer that
// runs at every turn of the event loop sees each one.
class StatusRecorder : public QObject
{
public:
    // The label must outlive the recorder. The tests declare the driver first, so it is destroyed
    // last.
    explicit StatusRecorder(QLabel *label) : label(label)
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            // Equal neighbours are collapsed, because the timer fires far more often than the text
            // changes. The same text is recorded again if another one came between. The member
            // needs this-> since the constructor parameter of the same name hides it and is not
            // captured.
            if (lines.isEmpty() || lines.last() != this->label->text())
                lines << this->label->text();
        });
        timer.start(0);
    }
    QStringList lines;

private:
    QLabel *label;
    QTimer timer;
};

} // namespace

// The tests share one application folder with its configuration file and its temp folder. Each
// test that creates a driver therefore writes its own configuration first and relies on init() for
// an empty temp folder.
class TestTcpUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void wholeUpdateFromServer();
    void versionRequestAndEmptyList();
    void replyWithoutUpdateKeepsList();
    void fileFailsEveryAttempt_data();
    void fileFailsEveryAttempt();
    void reconnectsAfterLostConnection();
    void attemptsFollowTheConfiguredPauses();
    void cancelEndsThePause();
    void cancel_data();
    void cancel();
    void cancelKept();
    void portNumbers_data();
    void portNumbers();
    void classifyError_data();
    void classifyError();
};

// Leftovers of an earlier run are removed before anything is written. Port 1 only fills the
// setting until a test writes its own, and the configuration with the log path is in place before
// logging starts.
void TestTcpUpdate::initTestCase()
{
    initResources();
    OwnAppFolder::clean();
    OwnAppFolder::writeSystemCfg(settingsFor(QStringLiteral("1")));
    initLogging();
}

// Runs before each test and each data row. A file left by an earlier test could otherwise pass for
// a fresh download, and the folder that the "store" row puts in place of bin/a.dll would block
// later downloads of that file.
void TestTcpUpdate::init()
{
    QDir(OwnAppFolder::path() + QStringLiteral("temp")).removeRecursively();
}

void TestTcpUpdate::wholeUpdateFromServer()
{
    QTemporaryDir releases;
    QVERIFY(releases.isValid());
    const QString root = releases.path() + QLatin1Char('/');
    QVERIFY(writeFile(root + QStringLiteral("3/latest.txt"), "2.0.0\n"));
    // Paths of three depths and sizes on both sides of the block size: at 1000 bytes a block, 2500
    // bytes need three blocks, 4096 need five and 10 fit into one.
    const std::map<QString, QByteArray> release{{QStringLiteral("a.txt"), content('a', 2500)},
                                                {QStringLiteral("bin/b.dll"), content('b', 4096)},
                                                {QStringLiteral("data/deep/c.dat"), content('c', 10)}};
    for (const auto &[relative, bytes] : release)
        QVERIFY(writeFile(root + QStringLiteral("3/2.0.0/") + relative, bytes));
    UpdateServerProcess server;
    // The block size is fixed because the progress line "1000/2500 40%" checked below depends on
    // it.
    QVERIFY(server.start({QStringLiteral("--block-size"), QStringLiteral("1000"), root}));
    useServer(server.port());

    LogRecords log;
    auto driver = fastDriver();
    QSignalSpy result(driver.get(), &CTCPUpdate::sigUpdateResult);
    QVERIFY(driver->checkVersion());
    QCOMPARE(driver->files().size(), 3);
    // The call returns once the files are done, having processed events meanwhile. The result
    // signal still follows separately, so the spy has to wait for it.
    QVERIFY(driver->startDownload());
    // Delivered from the event loop, after the call.
    QCOMPARE(result.count(), 0);
    QVERIFY(result.wait(5000));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), true);

    for (const FileItem &item : driver->files()) {
        // A file in the root has an empty path. Joining it without this case would give "/a.txt",
        // which is not a key of the release map.
        const QString relative = item.filePath.isEmpty() ? item.fileName : item.filePath + '/' + item.fileName;
        QVERIFY2(release.count(relative), qPrintable(relative));
        QCOMPARE(readFile(driver->tcpClient()->destinationPath(item)), release.at(relative));
    }

    const QStringList info = log.messages(QStringLiteral("info"));
    const QStringList progress = info.filter(QStringLiteral("下载进度更新: "));
    // The percentage is cut, not rounded: 2 of 3 files is logged as 66, not 67. The exact list
    // also shows that progress is logged once per file.
    QCOMPARE(progress,
             (QStringList{QStringLiteral("下载进度更新: 1/3 (33%)"), QStringLiteral("下载进度更新: 2/3 (66%)"),
                          QStringLiteral("下载进度更新: 3/3 (100%)")}));
    QVERIFY(info.contains(QStringLiteral("开始迭代下载，总文件数: 3")));
    QVERIFY(info.contains(QStringLiteral("所有文件下载完成")));
    QVERIFY(info.contains(QStringLiteral("TCP文件下载进度:a.txt 2500/2500 100%")));
    QVERIFY(info.contains(QStringLiteral("TCP文件下载进度:a.txt 1000/2500 40%")));
    // Each failed attempt that leads to a retry logs a warning, so an empty list means that every
    // file arrived at the first attempt.
    QVERIFY(log.messages(QStringLiteral("warning")).isEmpty());

    UpdateWidget *window = driver->progressDisplay();
    QVERIFY(window->isVisible());
    QCOMPARE(statusLabel(*driver)->text(), QStringLiteral("所有文件下载完成！"));
    QCOMPARE(statusLabel(*driver)->styleSheet(), QStringLiteral("color: #2196F3;"));
    QCOMPARE(window->findChild<QProgressBar *>(QStringLiteral("progressBar_main"))->value(), 100);
    QVERIFY(window->isPhaseEnded());
}

// An announced update with an empty list: the check succeeds, but there is nothing to download.
// The request the server received is then parsed to see that the configured version and project
// type were sent.
void TestTcpUpdate::versionRequestAndEmptyList()
{
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({}));
    useServer(peer.port());

    auto driver = fastDriver();
    QSignalSpy result(driver.get(), &CTCPUpdate::sigUpdateResult);
    QVERIFY(driver->checkVersion());
    QVERIFY(!driver->startDownload());
    // Delivers anything already posted. Without it, a result signal queued by the refused start
    // would go unnoticed and the count of 0 would prove nothing.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(result.count(), 0);
    QVERIFY(!driver->progressDisplay()->isVisible());

    QCOMPARE(peer.requests().size(), 1);
    // QCOMPARE needs the same type on both sides, hence the cast of the command constant.
    QCOMPARE(peer.requests().at(0).command, quint32(CmdVersionCheck));
    VersionQuery query;
    QVERIFY(parseVersionRequest(peer.requestPayloads().at(0), query));
    QCOMPARE(query.version, QStringLiteral("1.0.0"));
    QCOMPARE(query.clientName, QStringLiteral("1"));
    QCOMPARE(query.projectType, 3);
}

// The second reply says "no update" yet carries another file. The list from the first check must
// survive it, while starting a download is refused because the latest answer counts.
void TestTcpUpdate::replyWithoutUpdateKeepsList()
{
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    const FileItem a{QStringLiteral("bin"), QStringLiteral("a.dll")};
    peer.queueReply(versionReply({a}));
    peer.queueReply(versionReply({{QString(), QStringLiteral("other.dll")}}, false));
    useServer(peer.port());

    auto driver = fastDriver();
    QVERIFY(driver->checkVersion());
    QVERIFY(!driver->checkVersion());
    QCOMPARE(driver->files().size(), 1);
    QCOMPARE(driver->files().at(0).fileName, a.fileName);
    QCOMPARE(driver->files().at(0).filePath, a.filePath);
    // The latest check said "no update": nothing to download.
    QVERIFY(!driver->startDownload());
}

void TestTcpUpdate::fileFailsEveryAttempt_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("connections");
    QTest::addColumn<QString>("display");
    QTest::addColumn<int>("errorClass");
    // The connection survives an error packet; every other fault ends it, and each retry connects again.
    QTest::newRow("error packet") << "error" << 1 << QStringLiteral("未知错误，重试失败: a.dll") << 4;
    // Four connections are the first one, which also carried the version check, and one for each
    // of the three retries. The last column is the error class number that the closing log line
    // must end with.
    QTest::newRow("connection cut mid-file") << "cut" << 4 << QStringLiteral("网络错误，重试失败: a.dll") << 0;
    QTest::newRow("server stalls") << "stall" << 4 << QStringLiteral("下载超时，重试失败: a.dll") << 2;
    QTest::newRow("block cannot be stored") << "store" << 4 << QStringLiteral("文件系统错误，重试失败: a.dll") << 1;
}

// Each row makes all four attempts at the first file fail, each in the same way, and then checks
// the traces in the window, the log, the requests and the connection count.
void TestTcpUpdate::fileFailsEveryAttempt()
{
    QFETCH(QString, fault);
    QFETCH(int, connections);
    QFETCH(QString, display);
    QFETCH(int, errorClass);

    const FileItem a{QStringLiteral("bin"), QStringLiteral("a.dll")};
    // Listed so that the test can show it is never requested: after the final failure of the first
    // file the whole download stops.
    const FileItem b{QString(), QStringLiteral("b.dll")};
    const QByteArray bytes = content('a', 3000);
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({a, b}));
    // One reply for the first attempt and one for each of the three retries. The count has to
    // match FastRetryDelaysMs.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (fault == QLatin1String("error"))
            peer.queueReply(serverPacket(CmdError));
        else if (fault == QLatin1String("cut"))
            peer.queueReply({firstBlock(a, bytes, 1000), false, true});
        else if (fault == QLatin1String("stall"))
            peer.queueReply(firstBlock(a, bytes, 1000));
        else
            peer.queueReply(wholeFile(a, bytes, 1000));
    }
    useServer(peer.port());
    // The path comes from the static function because no driver exists yet. The folder must be
    // made after init() has emptied temp and before the download starts.
    if (fault == QLatin1String("store")) {
        // A folder where the file has to go: no write can succeed, not even for root.
        QVERIFY(QDir().mkpath(QUpdateTcpClient::receivedFilePath(OwnAppFolder::path() + QStringLiteral("temp/"), a)));
    }

    LogRecords log;
    auto driver = fastDriver();
    // A stalled attempt lasts this long, so four of them take about 600 ms.
    driver->setIdleTimeout(150);
    QSignalSpy result(driver.get(), &CTCPUpdate::sigUpdateResult);
    QVERIFY(driver->checkVersion());
    // Has to exist before startDownload(), which runs the event loop itself and returns only after
    // the last status was shown.
    StatusRecorder statuses(statusLabel(*driver));
    QVERIFY(!driver->startDownload());
    QCOMPARE(result.count(), 0);
    QVERIFY(result.wait(5000));
    QCOMPARE(result.at(0).at(0).toBool(), false);

    const QStringList retries = statuses.lines.filter(QStringLiteral("次重试下载"));
    // Numbering starts with the first retry, so four attempts show only three lines, and the first
    // attempt shows none.
    QCOMPARE(retries, (QStringList{QStringLiteral("第1次重试下载: a.dll"), QStringLiteral("第2次重试下载: a.dll"),
                                   QStringLiteral("第3次重试下载: a.dll")}));
    QCOMPARE(
        log.messages(QStringLiteral("info")).filter(QStringLiteral("重试下载: ")),
        (QStringList{QStringLiteral("重试下载: a.dll, 尝试次数: 1"), QStringLiteral("重试下载: a.dll, 尝试次数: 2"),
                     QStringLiteral("重试下载: a.dll, 尝试次数: 3")}));
    // One warning for each failure that is followed by another attempt. The fourth failure is
    // logged as final, at error level.
    QCOMPARE(log.messages(QStringLiteral("warning")),
             (QStringList{QStringLiteral("下载失败，等待重试: a.dll"), QStringLiteral("下载失败，等待重试: a.dll"),
                          QStringLiteral("下载失败，等待重试: a.dll")}));
    const QStringList errors = log.messages(QStringLiteral("error"));
    QCOMPARE(errors.filter(QStringLiteral("下载最终失败")),
             QStringList{QStringLiteral("下载最终失败，已达到最大重试次数: a.dll")});
    QCOMPARE(errors.count(QStringLiteral("文件下载失败: a.dll")), 4);
    QCOMPARE(errors.last(), QStringLiteral("下载错误处理完成，文件: a.dll 错误类型: %1").arg(errorClass));

    QCOMPARE(statusLabel(*driver)->text(), display);
    QCOMPARE(statusLabel(*driver)->styleSheet(), QStringLiteral("color: #f44336;"));
    const QList<FileItem> requested = fileRequests(peer);
    QCOMPARE(requested.size(), 4);
    for (const FileItem &item : requested)
        QCOMPARE(item.fileName, a.fileName);
    QCOMPARE(peer.connectionCount(), connections);
    QVERIFY(driver->progressDisplay()->isPhaseEnded());
}

// The announced size is the same in both attempts, but the first 1000 bytes differ. If the retry
// kept or continued the partial file, the comparison at the end would fail.
void TestTcpUpdate::reconnectsAfterLostConnection()
{
    const FileItem a{QStringLiteral("bin"), QStringLiteral("a.dll")};
    const QByteArray bytes = content('x', 2500);
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({a}));
    // The first attempt loses the connection after one block (with other bytes than the real file has).
    peer.queueReply({firstBlock(a, content('!', 2500), 1000), false, true});
    peer.queueReply(wholeFile(a, bytes, 1000));
    useServer(peer.port());

    LogRecords log;
    auto driver = fastDriver();
    QSignalSpy result(driver.get(), &CTCPUpdate::sigUpdateResult);
    QVERIFY(driver->checkVersion());
    QVERIFY(driver->startDownload());
    QVERIFY(result.wait(5000));
    QCOMPARE(result.at(0).at(0).toBool(), true);
    // The first connection serves the version check and the broken attempt, the second one the
    // retry.
    QCOMPARE(peer.connectionCount(), 2);
    QCOMPARE(fileRequests(peer).size(), 2);
    QCOMPARE(readFile(driver->tcpClient()->destinationPath(a)), bytes);
    const QStringList info = log.messages(QStringLiteral("info"));
    QVERIFY(info.contains(QStringLiteral("重试下载: a.dll, 尝试次数: 1")));
    QVERIFY(info.contains(QStringLiteral("重新连接服务器: 127.0.0.1:%1").arg(peer.port())));
    QCOMPARE(statusLabel(*driver)->text(), QStringLiteral("所有文件下载完成！"));
}

void TestTcpUpdate::attemptsFollowTheConfiguredPauses()
{
    const FileItem a{QStringLiteral("bin"), QStringLiteral("a.dll")};
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({a}));
    for (int attempt = 0; attempt < 4; ++attempt)
        peer.queueReply(serverPacket(CmdError));
    Settings settings = settingsFor(QString::number(peer.port()));
    // The setting is in seconds with fractions, so 0.01 and 0.02 become pauses of 10 and 20 ms.
    settings[QStringLiteral("Update/RetryDelays")] = QStringLiteral("0.01,0.02");
    OwnAppFolder::writeSystemCfg(settings);

    LogRecords log;
    // Created directly, because fastDriver() would overwrite the configured pauses that are tested
    // here.
    CTCPUpdate driver;
    QCOMPARE(driver.retryDelays(), (QList<int>{10, 20}));
    QVERIFY(driver.checkVersion());
    QVERIFY(!driver.startDownload());
    // Two pauses, three attempts, in the order given.
    QCOMPARE(fileRequests(peer).size(), 3);
    QCOMPARE(log.messages(QStringLiteral("info")).filter(QStringLiteral("后重试")),
             (QStringList{QStringLiteral("等待10毫秒后重试"), QStringLiteral("等待20毫秒后重试")}));
    QCOMPARE(log.messages(QStringLiteral("warning")).size(), 2);
}

// The first attempt fails and the driver enters its pause. A good reply waits for a second
// attempt, so a cancel that merely shortened the pause would end in a successful download and fail
// the test.
void TestTcpUpdate::cancelEndsThePause()
{
    const FileItem a{QStringLiteral("bin"), QStringLiteral("a.dll")};
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({a}));
    peer.queueReply(serverPacket(CmdError));
    peer.queueReply(wholeFile(a, content('a', 3000), 1000));
    useServer(peer.port());

    LogRecords log;
    auto driver = fastDriver();
    // Far longer than the test may take: only a cancel that ends the pause lets it finish.
    driver->setRetryDelays({600000});
    QVERIFY(driver->checkVersion());
    MessageBoxAnswerer box(QStringLiteral("确认"));
    QPushButton *button = windowButton(*driver);
    QTimer watcher;
    // The log line is the sign that the pause has begun. Polling for it works because the driver
    // keeps processing events during the pause.
    connect(&watcher, &QTimer::timeout, button, [&] {
        if (log.messages(QStringLiteral("info")).contains(QStringLiteral("等待600000毫秒后重试"))) {
            // Stopped before the click, so that events handled during the click cannot trigger a
            // second one.
            watcher.stop();
            QTest::mouseClick(button, Qt::LeftButton);
        }
    });
    watcher.start(10);

    QVERIFY(!driver->startDownload());
    QVERIFY(box.answered());
    // The only request is the failed attempt, so no retry was sent after the cancel.
    QCOMPARE(fileRequests(peer).size(), 1);
    QVERIFY(log.messages(QStringLiteral("info")).filter(QStringLiteral("重试下载")).isEmpty());
    QCOMPARE(statusLabel(*driver)->text(), QStringLiteral("下载已取消"));
}

void TestTcpUpdate::cancel_data()
{
    QTest::addColumn<bool>("duringFile");
    QTest::newRow("while a file is being received") << true;
    QTest::newRow("between two files") << false;
}

void TestTcpUpdate::cancel()
{
    QFETCH(bool, duringFile);
    const FileItem a{QStringLiteral("bin"), QStringLiteral("a.dll")};
    const FileItem b{QString(), QStringLiteral("b.dll")};
    const QByteArray bytes = content('a', 3000);
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({a, b}));
    // During a file the server sends one block and then nothing, as long as the default idle time allows.
    peer.queueReply(duringFile ? firstBlock(a, bytes, 1000) : wholeFile(a, bytes, 1000));
    // Queued although it must stay unused: if the driver went on to the second file, it would get
    // a proper answer and the request count would show it.
    peer.queueReply(wholeFile(b, bytes, 1000));
    useServer(peer.port());

    LogRecords log;
    auto driver = fastDriver();
    // Short enough that a cancel which fails to end the wait shows up as a time-out, not as a hang.
    driver->setIdleTimeout(3000);
    QVERIFY(driver->checkVersion());
    QSignalSpy result(driver.get(), &CTCPUpdate::sigUpdateResult);
    MessageBoxAnswerer box(QStringLiteral("确认"));
    QPushButton *button = windowButton(*driver);
    bool clicked = false;
    // The progress signal may come once per block, and the flag limits the test to one click. It
    // is set before the click is scheduled, so a further signal in between adds none.
    const auto clickOnce = [&] {
        if (clicked)
            return;
        clicked = true;
        // Deferred to the event loop so that the button is not clicked from inside the client's
        // own signal, while the client is still handling the block or the finished file.
        QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
    };
    // The signal picks the moment: progress comes with the file unfinished, completion after the
    // first file is done and before the second is requested.
    if (duringFile)
        connect(driver->tcpClient(), &QUpdateTcpClient::sigFileDownloadProgress, button, clickOnce);
    else
        connect(driver->tcpClient(), &QUpdateTcpClient::sigFileDownloadCompleted, button, clickOnce);
    StatusRecorder statuses(statusLabel(*driver));

    QVERIFY(!driver->startDownload());
    QVERIFY(box.answered());
    QVERIFY(result.wait(5000));
    QCOMPARE(result.at(0).at(0).toBool(), false);

    QCOMPARE(statusLabel(*driver)->text(), QStringLiteral("下载已取消"));
    QCOMPARE(statusLabel(*driver)->styleSheet(), QStringLiteral("color: #2196F3;"));
    const QList<FileItem> requested = fileRequests(peer);
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.at(0).fileName, a.fileName);
    // A cancel is no download error: no retry, no pause, no error line in the window.
    QVERIFY(log.messages(QStringLiteral("warning")).isEmpty());
    QVERIFY(log.messages(QStringLiteral("info")).filter(QStringLiteral("重试下载")).isEmpty());
    QVERIFY(statuses.lines.filter(QStringLiteral("文件下载失败")).isEmpty());
    // The two moments take different paths. A cancel during a file goes through the error handling
    // and is logged there as class 3, while one between files is logged as plain information and
    // leaves the finished file in place.
    if (duringFile) {
        QCOMPARE(log.messages(QStringLiteral("error")).last(),
                 QStringLiteral("下载错误处理完成，文件: a.dll 错误类型: 3"));
    } else {
        QVERIFY(log.messages(QStringLiteral("info")).contains(QStringLiteral("下载被用户取消")));
        QCOMPARE(readFile(driver->tcpClient()->destinationPath(a)), bytes);
    }
    // The download phase is over: the button now closes the window.
    QVERIFY(driver->progressDisplay()->isPhaseEnded());
    QVERIFY(button->isEnabled());
    QSignalSpy closed(driver->progressDisplay(), &UpdateWidget::closed);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QVERIFY(!driver->progressDisplay()->isVisible());
}

// The cancel question is answered with "取消", which declines the cancel. The download must then
// carry on and deliver the complete file.
void TestTcpUpdate::cancelKept()
{
    const FileItem a{QStringLiteral("bin"), QStringLiteral("a.dll")};
    const QByteArray bytes = content('a', 3000);
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({a}));
    peer.queueReply(wholeFile(a, bytes, 1000));
    useServer(peer.port());

    auto driver = fastDriver();
    QVERIFY(driver->checkVersion());
    MessageBoxAnswerer box(QStringLiteral("取消"));
    QPushButton *button = windowButton(*driver);
    bool clicked = false;
    connect(driver->tcpClient(), &QUpdateTcpClient::sigFileDownloadProgress, button, [&] {
        // The file comes in three blocks, and without the flag each progress signal could raise
        // the question again.
        if (!clicked) {
            clicked = true;
            QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
        }
    });
    QVERIFY(driver->startDownload());
    QVERIFY(box.answered());
    QCOMPARE(readFile(driver->tcpClient()->destinationPath(a)), bytes);
}

// The port is taken modulo 65536. For a peer on port 50000, a setting of 115536 still reaches it,
// and so does any higher multiple added on top.
void TestTcpUpdate::portNumbers_data()
{
    QTest::addColumn<bool>("peerPort"); // UpdatePort is the peer's port plus "added"; else "fixed"
    QTest::addColumn<qint64>("added");
    QTest::addColumn<QString>("fixed");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("connects");
    const QString loopback = QStringLiteral("127.0.0.1");
    QTest::newRow("the port") << true << qint64(0) << QString() << loopback << true;
    QTest::newRow("above 16 bits") << true << qint64(65536) << QString() << loopback << true;
    QTest::newRow("far above 16 bits") << true << qint64(196608) << QString() << loopback << true;
    // The low 16 bits are zero, which leaves no usable port, so this row must behave like the
    // plain "0" below.
    QTest::newRow("low 16 bits zero") << false << qint64(0) << QStringLiteral("65536") << loopback << false;
    QTest::newRow("zero") << false << qint64(0) << QStringLiteral("0") << loopback << false;
    QTest::newRow("not a number") << false << qint64(0) << QStringLiteral("port") << loopback << false;
    QTest::newRow("negative") << false << qint64(0) << QStringLiteral("-1") << loopback << false;
    QTest::newRow("no server") << true << qint64(0) << QString() << QStringLiteral("") << false;
}

void TestTcpUpdate::portNumbers()
{
    QFETCH(bool, peerPort);
    QFETCH(qint64, added);
    QFETCH(QString, fixed);
    QFETCH(QString, host);
    QFETCH(bool, connects);
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.queueReply(versionReply({{QString(), QStringLiteral("a.dll")}}));
    // Added in 64 bits and written as decimal text, so the configuration really holds the number
    // above 16 bits and the driver has to reduce it.
    const QString text = peerPort ? QString::number(qint64(peer.port()) + added) : fixed;
    OwnAppFolder::writeSystemCfg(settingsFor(text, host));

    auto driver = fastDriver();
    // With unusable settings the driver has no client at all. checkVersion() must still return
    // false in that state, and the peer must see no connection.
    QCOMPARE(driver->tcpClient() != nullptr, connects);
    QCOMPARE(driver->checkVersion(), connects);
    QCOMPARE(peer.connectionCount(), connects ? 1 : 0);
}

// The rows fix letter case and precedence as well as the words. "SOCKET TIMEOUT" and "Operation
// Cancelled" match regardless of case, and "网络连接超时", which names both network and time-out, counts
// as a time-out. A text that says only that something failed stays unknown.
void TestTcpUpdate::classifyError_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("errorClass");
    QTest::newRow("refused") << "Connection refused" << int(CTCPUpdate::ErrorNetwork);
    QTest::newRow("remote closed") << "The remote host closed the connection" << int(CTCPUpdate::ErrorNetwork);
    QTest::newRow("network") << "Network unreachable" << int(CTCPUpdate::ErrorNetwork);
    QTest::newRow("not connected") << "未连接到服务器" << int(CTCPUpdate::ErrorNetwork);
    QTest::newRow("TIMEOUT") << "SOCKET TIMEOUT" << int(CTCPUpdate::ErrorTimeout);
    QTest::newRow("network and timeout") << "网络连接超时" << int(CTCPUpdate::ErrorTimeout);
    QTest::newRow("client time-out") << "文件下载超时" << int(CTCPUpdate::ErrorTimeout);
    QTest::newRow("storage") << "Failed to save file data: bin/a.dll" << int(CTCPUpdate::ErrorFileSystem);
    QTest::newRow("disk") << "磁盘已满" << int(CTCPUpdate::ErrorFileSystem);
    QTest::newRow("cancel") << "下载被用户取消" << int(CTCPUpdate::ErrorCancelled);
    QTest::newRow("Cancelled") << "Operation Cancelled" << int(CTCPUpdate::ErrorCancelled);
    QTest::newRow("plain failure") << "下载失败" << int(CTCPUpdate::ErrorUnknown);
    QTest::newRow("error packet") << "服务器返回错误" << int(CTCPUpdate::ErrorUnknown);
    QTest::newRow("empty") << "" << int(CTCPUpdate::ErrorUnknown);
}

// The function is static, so no driver, configuration or server is needed.
void TestTcpUpdate::classifyError()
{
    QFETCH(QString, text);
    QFETCH(int, errorClass);
    QCOMPARE(int(CTCPUpdate::classifyError(text)), errorClass);
}

// Creates a full QApplication, which the progress window, the message boxes and the simulated
// clicks require.
QTEST_MAIN(TestTcpUpdate)
#include "tst_tcpupdate.moc"
