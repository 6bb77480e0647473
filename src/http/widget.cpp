/*
 * Runs an update over HTTP inside a dialog: it compares the server's version file and manifest
 * with the local ones, then fetches the differing files one after another. The check steps block
 * in a local event loop in downloadToFile() and return a result code, whereas the download phase
 * is driven by the signals of currentReply. checkVersionFile() has to come before checkManifest(),
 * which needs serverFolder, and that before startDownload(), which takes filesToUpdate. For each
 * file, control goes from downloadNext() through startAttempt() to onDownloadFinished() and back,
 * with retryLater() repeating a failed transfer. A body grows in partFile and gets its final name
 * once its digest matches.
 */
#include "http/widget.h"

#include "base/folderlisting.h"
#include "base/logging.h"
#include "base/pathrules.h"
#include "base/urljoin.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/downloadguard.h"
#include "http/httpresponseparser.h"
#include "http/versionfile.h"
#include "release/releasecheck.h"
#include "ui/cancelquestion.h"
#include "ui/resources.h"
#include "ui_widget.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Bounds what Qt buffers per reply; readyRead hands it to the disk at that size.
constexpr qint64 ReplyBufferSize = 4 << 20;
// The download phase's display is put up at most this often (about 30 times a second).
constexpr qint64 DisplayRefreshMs = 33;

// Added to the whole name, so a.dll grows as a.dll.part in the same folder and the last step is a
// rename within it.
const QString PartSuffix = QStringLiteral(".part");

} // namespace

Widget::Widget(QWidget *parent)
    : QDialog(parent, Qt::WindowFlags()), ui(new Ui::Widget),
      appDirPath(QCoreApplication::applicationDirPath() + QLatin1Char('/'))
{
    ui->setupUi(this);
    initWindow();
}

Widget::~Widget()
{
    // Goes out on every destruction, so a listener that has already received a result from a
    // finished phase gets this one as well.
    emit sigUpdateResult(false);
    // The reply dies with networkManager after this body; it must not call back into a half-destroyed window.
    if (currentReply) {
        disconnect(currentReply, nullptr, this, nullptr);
        currentReply->abort();
        currentReply = nullptr;
    }
    dropRequestAhead();
    discardPartialFile();
    delete ui;
}

void Widget::initWindow()
{
    setWindowTitle(QStringLiteral("HTTP升级"));
    setWindowFlags(Qt::FramelessWindowHint);
    setFixedSize(640, 455);
    const QString padding(36, QLatin1Char(' '));
    ui->label_update->setStyleSheet(QStringLiteral("font: 700 16pt \"Microsoft YaHei UI\";") + padding +
                                    QStringLiteral("color: rgb(0, 0, 0);"));
    ui->label_updatefile->setStyleSheet(QStringLiteral("font: 700 14pt \"Microsoft YaHei UI\";") + padding +
                                        QStringLiteral("color: rgb(0, 0, 0);"));
    ui->progressBar_update->setStyleSheet(QStringLiteral("color: rgb(255, 255, 255);"));
    ui->progressBar_updatefile->setStyleSheet(QStringLiteral("color: rgb(255, 255, 255);"));

    for (QProgressBar *bar : {ui->progressBar_update, ui->progressBar_updatefile}) {
        // Per cent to begin with; beginDownloads() later gives progressBar_update the number of
        // files as its range.
        bar->setRange(0, 100);
        bar->setValue(0);
    }

    connect(ui->pushButton_cancel, &QPushButton::clicked, this, &Widget::onCancelUpdate);

    cancelPollTimer = new QTimer(this);
    connect(cancelPollTimer, &QTimer::timeout, this, &Widget::onCheckCancelRequest);
    displayTimer = new QTimer(this);
    displayTimer->setSingleShot(true);
    connect(displayTimer, &QTimer::timeout, this, &Widget::applyDownloadDisplay);

    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &Widget::onRetryTimeout);
}

void Widget::paintEvent(QPaintEvent *event)
{
    paintWindowBackground(this);
    QDialog::paintEvent(event);
}

void Widget::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
}

void Widget::closeEvent(QCloseEvent *event)
{
    // QDialog's own handler calls reject() on a visible dialog, so the clean-up can run twice; it
    // checks what exists before removing it.
    if (updating && !cancelRequested)
        cleanupTempFiles();
    QDialog::closeEvent(event);
}

void Widget::reject()
{
    // The Escape key leads here without a close event, so the clean-up cannot be left to
    // closeEvent() alone.
    if (updating && !cancelRequested)
        cleanupTempFiles();
    QDialog::reject();
}

void Widget::refreshStatusLabels()
{
    ui->label_update->setText(statusText);
    ui->label_updatefile->setText(detailText);
}

// Puts the display up at once or sets a timer for the rest of the interval. A call 10 ms after the
// last display starts the timer for 23 ms; calls during that wait leave the timer alone, and it
// then shows the newest texts and values together.
void Widget::refreshDownloadDisplay()
{
    if (sinceDisplay.isValid() && sinceDisplay.elapsed() < DisplayRefreshMs) {
        if (!displayTimer->isActive())
            displayTimer->start(static_cast<int>(DisplayRefreshMs - sinceDisplay.elapsed()));
        return;
    }
    applyDownloadDisplay();
}

void Widget::applyDownloadDisplay()
{
    // Everything held back is shown here, so a refresh still waiting has nothing left to do.
    displayTimer->stop();
    sinceDisplay.start();
    refreshStatusLabels();
    // currentIndex counts the finished files: while the second of three is loading, the bar stands
    // at 1.
    ui->progressBar_update->setValue(currentIndex);
    // A negative value means that no progress has come since the last display, and the bar keeps
    // what it shows.
    if (fileBarValue >= 0)
        ui->progressBar_updatefile->setValue(fileBarValue);
    fileBarValue = -1;
}

QString Widget::baseUrl() const
{
    return ConfigStore::instance().updateEntry(texts::Url);
}

WorkFolders Widget::folders() const
{
    // Without workFolders the configuration is asked on each call, so code that needs several
    // paths to agree takes one copy and works from that.
    return workFolders ? *workFolders : WorkFolders::fromConfig(ConfigStore::instance(), appDirPath);
}

void Widget::onCancelUpdate()
{
    if (!updating || cancelRequested)
        return;

    if (!askCancelQuestion(this))
        return;

    // The box ran a nested loop: the phase may have ended meanwhile, which leaves no reply to abort.
    updating = false;
    // Set before the abort, because the reply may emit its signals from within abort():
    // onDownloadError() reads this flag to leave out the retry and end the phase.
    cancelRequested = true;
    statusText = texts::StatusCancelling;
    ui->pushButton_cancel->setEnabled(false);
    if (currentReply)
        currentReply->abort();
    // onDownloadError() takes the reply out of currentReply when the abort reaches it; one that is
    // still here has to be let go by hand.
    if (currentReply) {
        currentReply->deleteLater();
        currentReply = nullptr;
    }
    // Between two attempts no reply is there to end the phase.
    if (retryTimer.isActive())
        onUpdateCompleted(false);
    downloadTasks.clear();
    cleanupTempFiles();
}

void Widget::onCheckCancelRequest()
{
    if (currentReply)
        return;
    cancelPollTimer->stop();
    onUpdateCompleted(false);
}

// Fetches url into localPath and returns only when the transfer is over; a local event loop keeps
// signals and the window going meanwhile. A failed transfer is logged and its file removed, so the
// caller finds no partial one.
bool Widget::downloadToFile(const QString &url, const QString &localPath, qint64 maxBytes, QProgressBar *progressBar)
{
    detailText.clear();

    const QString dir = QFileInfo(localPath).absolutePath();
    if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
        detailText = QStringLiteral("无法创建目录:") + dir;
        return false;
    }
    QFile file(localPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        detailText = QStringLiteral("无法打开文件:") + localPath;
        return false;
    }

    KeepAliveAccessManager manager;
    QNetworkReply *reply = startGet(manager, url);

    if (progressBar) {
        connect(reply, &QNetworkReply::downloadProgress, progressBar, [progressBar](qint64 received, qint64 total) {
            // The total is -1 when the server announces no length, and a total of 0 would divide
            // by zero.
            if (total > 0)
                progressBar->setValue(static_cast<int>(received * 100 / total));
        });
    }

    QEventLoop loop;
    bool writeFailed = false;
    bool tooLarge = false;
    qint64 received = 0;
    qint64 limit = maxBytes;
    // The body goes to the file as it arrives so that memory stays bounded.
    const auto takeChunk = [&]() {
        // Once the body has been refused, whatever still arrives is read only to be dropped, so
        // nothing more reaches the file.
        if (writeFailed || tooLarge) {
            reply->readAll();
            return;
        }
        // Nor may a check step's body outgrow its own Content-Length.
        limit = std::min(maxBytes, bodyLimit(reply));
        // With maxBytes at 1000 and a Content-Length of 300, the limit is 300. Without a length it
        // is the smaller of maxBytes and the configured maximum.
        const BodyResult stored = storeBody(reply, file, received, limit, nullptr);
        tooLarge = stored == BodyResult::TooLarge;
        writeFailed = stored == BodyResult::WriteFailed;
        if (tooLarge || writeFailed)
            reply->abort();
    };
    QTimer deadlineTimer;
    bool pastDeadline = false;
    if (!checkDeadline.isForever()) {
        deadlineTimer.setSingleShot(true);
        connect(&deadlineTimer, &QTimer::timeout, &loop, [&]() {
            pastDeadline = true;
            reply->abort();
        });
        // This step gets only what is left of checkDeadline. If that has already passed, the timer
        // is set to 0 and fires as soon as the loop runs.
        deadlineTimer.start(static_cast<int>(std::max<qint64>(checkDeadline.remainingTime(), 0)));
    }
    // The loop is the context object of these connections, so they end with it and none can reach
    // this function's local variables after the return.
    connect(reply, &QNetworkReply::readyRead, &loop, takeChunk);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::errorOccurred, &loop, [&](QNetworkReply::NetworkError code) {
        if (code == QNetworkReply::TimeoutError)
            detailText = QStringLiteral("下载超时（") + QString::number(transferTimeoutMs / 1000) +
                         QStringLiteral("秒）：") + url;
        else if (code == QNetworkReply::OperationCanceledError)
            detailText = QStringLiteral("下载被取消：") + url;
        else
            detailText = QStringLiteral("下载错误：") + reply->errorString() + QStringLiteral("（file：") + localPath +
                         QStringLiteral("）");
        loop.quit();
    });
    // A quit() that comes before exec() has no effect, so waiting for a reply that is already over
    // would not end.
    if (!reply->isFinished())
        loop.exec();

    deadlineTimer.stop();
    // The abort made errorOccurred write that the download was cancelled; this puts the real cause
    // in its place, as the texts for a failed write or an oversized body do further down.
    if (pastDeadline)
        detailText = QStringLiteral("检查超时（%1毫秒）：").arg(ConfigStore::instance().checkTimeoutMs()) + url;
    // The reply can finish with its last bytes still unread. They are stored here, which also
    // settles tooLarge and writeFailed before the result is judged.
    if (reply->error() == QNetworkReply::NoError)
        takeChunk();
    // Redirects are not followed, and an error page is no version file or manifest: only a 2xx body counts.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.toInt();
    const bool refusedStatus =
        reply->error() == QNetworkReply::NoError && statusAttribute.isValid() && (status < 200 || status > 299);
    // The deletion waits for an event loop, so error() can still be asked below.
    reply->deleteLater();
    if (writeFailed || tooLarge || refusedStatus || reply->error() != QNetworkReply::NoError || !file.flush()) {
        if (writeFailed)
            detailText = QStringLiteral("无法保存文件:") + localPath;
        else if (tooLarge)
            detailText = QStringLiteral("下载错误：文件超过%1字节（file：%2）").arg(limit).arg(localPath);
        else if (refusedStatus)
            detailText = QStringLiteral("下载错误：HTTP %1（file：%2）").arg(status).arg(localPath);
        logError(detailText.isEmpty() ? QStringLiteral("下载失败:") + url : detailText);
        // Closed first, because Windows does not delete a file that is open.
        file.close();
        if (QFile::exists(localPath))
            QFile::remove(localPath);
        return false;
    }
    file.close();
    logInfo(QStringLiteral("下载成功:") + localPath);
    return true;
}

// Fetches the server's version file under a temporary name and compares its version with the
// installed one. Only equality counts, not which is higher: 1.2 installed against 1.1 on the
// server still gives UpdateNeeded.
int Widget::checkVersionFile()
{
    statusText = texts::StatusPreparing;
    const QString tmp = appDirPath + texts::UpdateFolder + texts::UpdateTmpIni;
    const QString url = joinUrl(baseUrl(), texts::UpdateIni);
    // Noted before the download, so that cleanupTempFiles() knows the path however this step ends.
    tempFiles.append(tmp);

    if (!downloadToFile(url, tmp, MaxVersionFileBytes)) {
        statusText = texts::StatusStopped;
        detailText = QStringLiteral("下载%1失败").arg(url);
        refreshStatusLabels();
        return DownloadFailed;
    }
    detailText = QStringLiteral("下载%1成功").arg(url);
    refreshStatusLabels();

    if (!parseServerVersion(tmp)) {
        refreshStatusLabels();
        return VersionUnreadable;
    }

    const QString local = appDirPath + texts::UpdateFolder + texts::UpdateIni;
    if (QFileInfo(local).isFile()) {
        // A local file that cannot be read gives an empty version. That never equals the server's,
        // which parseServerVersion() has found to be filled, so an update follows.
        const QString installed = readVersionFile(local).version;
        if (installed == serverVersion) {
            detailText = QStringLiteral("update文件版本相同，不需要更新");
            if (QFile::exists(tmp))
                QFile::remove(tmp);
            refreshStatusLabels();
            return NoUpdate;
        }
        detailText = QStringLiteral("update文件版本不同，需要更新");
        refreshStatusLabels();
        return UpdateNeeded;
    }
    detailText = QStringLiteral("本地update文件不存在，准备更新");
    refreshStatusLabels();
    return UpdateNeeded;
}

bool Widget::parseServerVersion(const QString &tmp)
{
    const VersionFile server = readVersionFile(tmp);
    // Both members are overwritten even when the file turns out unusable. Only a usable folder
    // gets the slash, v2 becoming v2/.
    serverFolder = server.folder;
    serverVersion = server.version;
    if (isUsableVersionFile(server)) {
        serverFolder += QLatin1Char('/');
        return true;
    }
    statusText = texts::StatusFailed;
    detailText = QStringLiteral("服务端版本解析失败");
    logError(detailText);
    return false;
}

// Turns the difference between the server's manifest and the local one into filesToUpdate. The
// server's entries are vetted as a whole before any of them is taken over, so a single bad path
// fails the step and leaves filesToUpdate empty.
int Widget::checkManifest()
{
    statusText = texts::StatusPreparing;
    const QString tmp = appDirPath + texts::UpdateFolder + texts::Md5TmpTxt;
    const QString url = joinUrl(joinUrl(baseUrl(), serverFolder), texts::Md5Txt);
    tempFiles.append(tmp);

    if (!downloadToFile(url, tmp, MaxManifestBytes, ui->progressBar_updatefile)) {
        statusText = texts::StatusFailed;
        detailText = QStringLiteral("下载%1失败").arg(texts::Md5Txt);
        refreshStatusLabels();
        return DownloadFailed;
    }
    detailText = QStringLiteral("MD5比对");
    refreshStatusLabels();

    const QString localManifest = appDirPath + texts::Md5Txt;
    // Has to happen before the local manifest is read below, so that an installation without one
    // is compared by the files it has.
    if (!QFileInfo(localManifest).isFile())
        generateManifest(appDirPath);

    const Manifest local = readManifest(localManifest);
    const Manifest server = readManifest(tmp);
    filesToUpdate.clear();

    // Every server path is later joined to the temporary folder: one that leaves it spoils the manifest.
    for (auto it = server.constBegin(); it != server.constEnd(); ++it) {
        if (!isSafeManifestPath(it.key())) {
            statusText = texts::StatusFailed;
            detailText = QStringLiteral("服务端文件路径非法:") + it.key();
            logError(detailText);
            refreshStatusLabels();
            return DownloadFailed;
        }
    }

    // An entry in a work folder or named like the check's own files would overwrite them when applied.
    QStringList entries;
    // Manifest keys begin with a slash, which the work-entry check does not get: /bin/a.dll is
    // passed as bin/a.dll.
    for (auto it = server.constBegin(); it != server.constEnd(); ++it)
        entries.append(it.key().mid(1));
    const QString refused = fileops::refusedWorkEntry(folders(), entries);
    if (!refused.isEmpty()) {
        statusText = texts::StatusFailed;
        detailText = refused;
        logError(detailText);
        refreshStatusLabels();
        return DownloadFailed;
    }

    filesToUpdate = compareManifests(local, server);
    if (filesToUpdate.isEmpty())
        return NoUpdate;
    // Without an active release check the comparison is enough; with one, the release manifest
    // must first accept the files that are about to be fetched.
    return isChecking() ? fetchReleaseManifest() : UpdateNeeded;
}

// The condition for using releaseCheck, which may be null or set but inactive.
// fetchReleaseManifest() and failVerification() do not ask again and rely on an active check when
// they are called.
bool Widget::isChecking() const
{
    return releaseCheck && releaseCheck->isActive();
}

int Widget::fetchReleaseManifest()
{
    // A file the server does not have leaves nothing behind; the check then names what is missing.
    const QString base = joinUrl(baseUrl(), serverFolder);
    if (!downloadToFile(joinUrl(base, release::ManifestPath), releaseCheck->manifestFile(), release::MaxManifestBytes))
        logError(QStringLiteral("下载发布清单失败: ") + detailText);
    if (!downloadToFile(joinUrl(base, release::SignaturePath), releaseCheck->signatureFile(),
                        release::MaxSignatureBytes))
        logError(QStringLiteral("下载签名文件失败: ") + detailText);
    QStringList offered;
    for (auto it = filesToUpdate.constBegin(); it != filesToUpdate.constEnd(); ++it)
        offered.append(it.key().mid(1));
    // The order matters: the offered files are held against the manifest only after it has been
    // accepted for serverVersion.
    if (releaseCheck->acceptDownloadedManifest(serverVersion) && releaseCheck->checkOffered(offered))
        return UpdateNeeded;
    statusText = texts::StatusFailed;
    detailText = releaseCheck->failure();
    refreshStatusLabels();
    return DownloadFailed;
}

QString Widget::checkedPath(const DownloadTask &task) const
{
    // The task's local path is the temporary folder followed by the manifest path, which begins with "/".
    const WorkFolders work = folders();
    // With application C:/app/ and temporaryValue tmp, the task path C:/app/tmp/bin/a.dll loses
    // ten characters and the slash, leaving bin/a.dll. The folders must therefore be the same as
    // when beginDownloads() built the path.
    return task.localPath.mid((work.application + work.temporaryValue).size() + 1);
}

void Widget::failVerification()
{
    detailText = releaseCheck->failure();
    onUpdateCompleted(false);
}

void Widget::startDownload()
{
    ui->pushButton_cancel->setEnabled(true);
    beginDownloads(filesToUpdate);
}

void Widget::beginDownloads(const QMap<QString, QString> &files)
{
    updating = true;
    statusText = texts::StatusUpdating;
    detailText.clear();
    downloadTasks.clear();
    currentIndex = 0;
    totalCount = files.size();

    const QString base = joinUrl(baseUrl(), serverFolder);
    // Spelt as configured: the paths below it appear in the log and the detail line.
    const WorkFolders work = folders();
    const QString localBase = work.application + work.temporaryValue;
    // Each key brings its own leading slash, so it is appended to localBase as it stands.
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        downloadTasks.append(DownloadTask{joinUrl(base, it.key()), localBase + it.key(), it.value()});

    ui->progressBar_update->setValue(0);
    ui->progressBar_update->setRange(0, totalCount);
    ui->label_update->setText(texts::StatusUpdating + tr("准备更新 %1 个文件").arg(totalCount));

    if (!downloadTasks.isEmpty()) {
        downloadNext();
        return;
    }
    // An empty list counts as a success. It is reported right here, since no reply, part file or
    // retry is there for onUpdateCompleted() to end.
    updating = false;
    cancelRequested = false;
    cancelPollTimer->stop();
    ui->label_update->setText(tr("更新完成!"));
    ui->progressBar_updatefile->setValue(100);
    emit sigUpdateResult(true);
    ui->pushButton_cancel->setEnabled(false);
}

// Starts the file at currentIndex, or ends the phase when that index has reached totalCount. It is
// entered once per file; repeated attempts at the same file go through startAttempt() and leave
// the state set up here in place.
void Widget::downloadNext()
{
    if (cancelRequested) {
        onUpdateCompleted(false);
        return;
    }
    if (currentIndex >= totalCount) {
        // The check's last word comes after the final file and before success is reported, so a
        // refusal here still fails the whole phase.
        if (isChecking() && !releaseCheck->checkRest()) {
            failVerification();
            return;
        }
        onUpdateCompleted(true);
        return;
    }

    const DownloadTask &task = downloadTasks.at(currentIndex);
    statusText =
        tr("%1 %2/%3").arg(texts::StatusUpdating, QString::number(currentIndex + 1), QString::number(totalCount));
    detailText = QFileInfo(task.localPath).fileName();
    refreshDownloadDisplay();

    QDir().mkpath(QFileInfo(task.localPath).absolutePath());
    // The final name is not touched until finishPartialFile(), so an unverified body never stands
    // under it.
    partFile.setFileName(task.localPath + PartSuffix);
    partDigest.reset();
    partFailure = BodyResult::Stored;
    partSpace.setFolder(folders().temporary);
    // The disk is looked at before the request, so that the body's first blocks meet no system call.
    partSpace.allows(0);
    // A part left by an earlier run is emptied: resuming works only between attempts at one file
    // within a phase, where the digest has seen the same bytes.
    if (!partFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failSaving(task.localPath);
        return;
    }
    // The check must know the file before its first block, because storeBody() hands it each block
    // under this same path.
    if (isChecking() && !releaseCheck->beginFile(checkedPath(downloadTasks.at(currentIndex)), -1)) {
        failVerification();
        return;
    }
    // The retry count starts anew, so failures of the file before do not use up this one's
    // attempts.
    attempts = Attempts();
    startAttempt();
}

void Widget::startAttempt()
{
    const DownloadTask &task = downloadTasks.at(currentIndex);
    // These belong to a single request and start over. resumeFrom and validator are kept, because
    // they decide what this attempt asks for.
    attempts.answerTaken = false;
    attempts.answer = Answer::Store;
    attempts.received = 0;
    // A reply ahead was asked for as a whole file, so it fits neither another index nor an attempt
    // that resumes a part.
    if (replyAhead && (replyAheadIndex != currentIndex || attempts.resumeFrom > 0))
        dropRequestAhead();
    // A reply asked for ahead has had no event loop to emit anything in: from the request ahead to here, this
    // is one call.
    currentReply = replyAhead ? std::exchange(replyAhead, nullptr)
                              : startGet(networkManager, task.url, attempts.resumeFrom, attempts.validator);
    connect(currentReply, &QNetworkReply::downloadProgress, this, &Widget::onDownloadProgress);
    connect(currentReply, &QNetworkReply::readyRead, this, &Widget::onDownloadReadyRead);
    connect(currentReply, &QNetworkReply::finished, this, &Widget::onDownloadFinished);
    connect(currentReply, &QNetworkReply::errorOccurred, this, &Widget::onDownloadError);
}

// Asks for the following file early, so that its answer is on the way while the current one is
// verified and renamed. One such reply is held at most, and the last file has no successor: with
// three files and currentIndex 2, nothing is sent.
void Widget::requestNextAhead()
{
    if (replyAhead || currentIndex + 1 >= totalCount)
        return;
    replyAheadIndex = currentIndex + 1;
    replyAhead = startGet(networkManager, downloadTasks.at(replyAheadIndex).url);
}

void Widget::dropRequestAhead()
{
    if (!replyAhead)
        return;
    QNetworkReply *reply = std::exchange(replyAhead, nullptr);
    // No slot of this window is connected to a reply ahead, so aborting it cannot disturb the
    // phase.
    reply->abort();
    reply->deleteLater();
}

// Judges the status and headers once per attempt and repeats the verdict for later blocks. Store
// lets the body into the file and Skip keeps it out; after Restarted the reply is finished with
// and currentReply is already another, so the caller must return at once.
Widget::Answer Widget::takeAnswer(QNetworkReply *reply)
{
    if (attempts.answerTaken)
        return attempts.answer;
    attempts.answerTaken = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString &localPath = downloadTasks.at(currentIndex).localPath;
    // Qt reports an error status only once its page has arrived; the page is no part of the file.
    if (status < 200 || status > 299) {
        attempts.answer = Answer::Skip;
        return attempts.answer;
    }
    if (attempts.resumeFrom > 0) {
        // With 5000 bytes on disk, only a 206 whose range starts at 5000 may be appended. The
        // validator and the range offer of the earlier answer stay in force.
        if (status == 206 && rangeStartToTheEnd(reply->rawHeader("Content-Range")) == attempts.resumeFrom) {
            logInfo(QStringLiteral("断点续传: %1, 从第%2字节继续").arg(localPath).arg(attempts.resumeFrom));
            return attempts.answer;
        }
        if (status == 206) {
            // Another part than the one asked for: ask for the whole file.
            logInfo(QStringLiteral("服务器未按请求续传，重新下载: ") + localPath);
            // The request started here is judged on its own; this answer is done with.
            restartAfresh(reply);
            return Answer::Restarted;
        }
        // The whole body again (the file changed, or the server ignores ranges): it replaces the part.
        logInfo(QStringLiteral("服务器未续传，重新下载: ") + localPath);
        // Nothing of this body has been read yet, so only the old part is lost. From here on the
        // answer is treated as a first one, with its own validator.
        startPartAfresh();
    }
    // These decide how a later retry goes: without offered ranges, or with an empty validator,
    // retryLater() fetches the whole file again.
    attempts.rangesOffered = reply->rawHeader("Accept-Ranges").trimmed().toLower() == "bytes";
    // If-Range needs a strong validator; a weak ETag cannot tell whether a part still fits.
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    attempts.validator = !etag.isEmpty() && !etag.startsWith("W/") ? etag : reply->rawHeader("Last-Modified");
    return attempts.answer;
}

// Sets the release check, the offset, the digest and the file back together. If one of them kept
// the old bytes, the file and its digests would no longer describe the same content.
void Widget::startPartAfresh()
{
    // The check follows the part file: it starts the file afresh too.
    if (isChecking())
        releaseCheck->beginFile(checkedPath(downloadTasks.at(currentIndex)), -1);
    attempts.resumeFrom = 0;
    partDigest.reset();
    partFile.resize(0);
    partFile.seek(0);
}

void Widget::restartAfresh(QNetworkReply *reply)
{
    if (reply == currentReply)
        currentReply = nullptr;
    // Must precede the abort: its error would otherwise reach onDownloadError(), which ends the
    // whole phase when currentReply is null.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
    startPartAfresh();
    // The earlier offer is forgotten, and the answer to the new request decides again whether a
    // later attempt may resume.
    attempts.rangesOffered = false;
    startAttempt();
}

QList<int> Widget::retryDelays() const
{
    return retryDelaysMs ? *retryDelaysMs : ConfigStore::instance().retryDelaysMs();
}

// Returns true when it has taken over, with a new request sent or the timer running, and the
// caller must then do nothing more; false leaves ending the phase to the caller. currentReply has
// to be cleared beforehand, since startAttempt() may set it, and detailText filled, since it is
// logged here.
bool Widget::retryLater(QNetworkReply *reply)
{
    const QString &localPath = downloadTasks.at(currentIndex).localPath;
    const QString name = QFileInfo(localPath).fileName();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The server cannot serve the range asked for. The file is fetched whole at once, without
    // counting a failure; resumeFrom is 0 afterwards, so this branch cannot repeat itself
    // endlessly.
    if (attempts.resumeFrom > 0 && status == 416) {
        logInfo(QStringLiteral("服务器未续传，重新下载: ") + localPath);
        startPartAfresh();
        attempts.rangesOffered = false;
        startAttempt();
        return true;
    }
    // Another attempt may mend what the network or a busy server did, not a file the server does not have.
    const int code = reply->error();
    // Qt numbers network and proxy errors below the content errors: a refused connection passes, a
    // 404 does not. A body cut short arrives with NoError, which is 0 and passes too. 408 and 429
    // are named by status because Qt has no error code of their own for them.
    const bool passing = code < QNetworkReply::ContentAccessDenied ||
                         (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError) ||
                         status == 408 || status == 429;
    if (!passing)
        return false;
    const QList<int> delays = retryDelays();
    // The list's length is the number of retries. Delays of 1000 and 3000 give a wait of 1000
    // after the first failure and 3000 after the second; the third ends the file, and an empty
    // list allows no retry at all.
    if (attempts.failed >= delays.size()) {
        if (!delays.isEmpty())
            logError(QStringLiteral("下载最终失败，已达到最大重试次数: ") + name);
        return false;
    }
    const int delay = delays.at(attempts.failed++);
    logWarn(detailText);
    logWarn(QStringLiteral("下载失败，等待重试: ") + name);
    logInfo(QStringLiteral("等待%1毫秒后重试").arg(delay));
    // The next attempt asks only for the rest when the server offered ranges for the bytes on disk.
    const qint64 onDisk = partFile.flush() ? partFile.size() : 0;
    // The file's size covers all attempts so far: 5000 bytes from the first and 2000 from the
    // second resume at 7000. The digest is not reset in this case, as it goes on over the joined
    // bytes.
    if (attempts.rangesOffered && !attempts.validator.isEmpty() && onDisk > 0)
        attempts.resumeFrom = onDisk;
    else
        startPartAfresh();
    retryTimer.start(delay);
    return true;
}

void Widget::onRetryTimeout()
{
    if (!updating || cancelRequested)
        return;
    const QString name = QFileInfo(downloadTasks.at(currentIndex).localPath).fileName();
    // The count was raised when the wait began, so the first retry is shown as number 1.
    detailText = QStringLiteral("第%1次重试下载: %2").arg(QString::number(attempts.failed), name);
    refreshStatusLabels();
    logInfo(QStringLiteral("重试下载: %1, 尝试次数: %2").arg(name, QString::number(attempts.failed)));
    startAttempt();
}

void Widget::onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    if (bytesTotal <= 0)
        return;
    // Multiplied before dividing, in 64 bits: 512 of 2048 bytes give 25, whereas dividing first
    // would give 0.
    const int percent = static_cast<int>(bytesReceived * 100 / bytesTotal);
    if (!updating) {
        ui->progressBar_updatefile->setValue(percent);
        return;
    }
    fileBarValue = percent;
    refreshDownloadDisplay();
}

QNetworkReply *Widget::startGet(QNetworkAccessManager &manager, const QString &url, qint64 rangeFrom,
                                const QByteArray &ifRange) const
{
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(transferTimeoutMs);
    // An offset of 0 asks for the whole file, while 5000 sends bytes=5000-, everything from there
    // to the end. If-Range makes the server send the whole file when the validator no longer fits,
    // so the rest of a changed file is not joined to an old part.
    if (rangeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeFrom) + '-');
        request.setRawHeader("If-Range", ifRange);
    }
    QNetworkReply *reply = manager.get(request);
    // A reply with a full buffer stops taking in data until it is read, so each readyRead has to
    // be answered with a read, even for a body that is not wanted.
    reply->setReadBufferSize(ReplyBufferSize);
    return reply;
}

Widget::BodyResult Widget::storeBody(QNetworkReply *reply, QFile &file, qint64 &received, qint64 maxBytes,
                                     BackgroundDigest *digest, fileops::DiskSpaceGuard *space, ReleaseCheck *check,
                                     const QString &path)
{
    // Each chunk is written here and hashed on the digest's worker, which shares it without a copy. It is
    // read at the size that is there: a larger request would keep its whole allocation while it waits.
    for (;;) {
        const QByteArray chunk = reply->read(std::min(reply->bytesAvailable(), ReplyBufferSize));
        // Empty means that nothing is waiting at the moment, not that the body is complete; the
        // next call goes on from received.
        if (chunk.isEmpty())
            return BodyResult::Stored;
        received += chunk.size();
        // The chunk that crosses the limit is not written at all: with a limit of 100 and 90
        // received, a chunk of 20 makes 110, and the file stays at 90.
        if (received > maxBytes)
            return BodyResult::TooLarge;
        // Checked before it is stored: a stream longer than the signed size ends at its first surplus byte.
        if (check && !check->addData(path, chunk))
            return BodyResult::Refused;
        if (space && !space->allows(chunk.size()))
            return BodyResult::NoSpace;
        if (file.write(chunk) != chunk.size())
            return BodyResult::WriteFailed;
        // Comes after the write, so the digest covers only bytes that the file has accepted.
        if (digest)
            digest->addData(chunk);
    }
}

bool Widget::drainReply(QNetworkReply *reply)
{
    // This request's body may not outgrow its Content-Length (a resumed one announces what is left); a file that
    // announces none may not outgrow [Update] MaxFileSize, counting what an earlier attempt left on disk.
    bool announced = false;
    bodyLimit(reply, &announced);
    partLimitShown = announced ? bodyLimit(reply) : ConfigStore::instance().maxFileSize();
    // With a maximum of 1000 and 400 bytes already on disk, a body without a length may bring 600
    // more. partLimitShown keeps the full 1000, because failBody() names it as the limit of the
    // file.
    const qint64 limit = announced ? partLimitShown : partLimitShown - attempts.resumeFrom;
    ReleaseCheck *check = isChecking() ? releaseCheck : nullptr;
    const QString path = check ? checkedPath(downloadTasks.at(currentIndex)) : QString();
    partFailure = storeBody(reply, partFile, attempts.received, limit, &partDigest, &partSpace, check, path);
    return partFailure == BodyResult::Stored;
}

qint64 Widget::bodyLimit(QNetworkReply *reply, bool *announced)
{
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    // A header that is missing or not a number leaves known false, and a negative length counts as
    // none; the configured maximum then applies.
    known = known && length >= 0;
    if (announced)
        *announced = known;
    return known ? length : ConfigStore::instance().maxFileSize();
}

void Widget::failBody(const DownloadTask &task)
{
    switch (partFailure) {
    case BodyResult::TooLarge:
        detailText = QStringLiteral("文件超出长度上限(%1 字节):").arg(partLimitShown) + task.localPath;
        break;
    case BodyResult::NoSpace:
        detailText = partSpace.refusalText(task.localPath);
        break;
    case BodyResult::Refused:
        // Both this and failSaving() end the phase themselves, so these cases return; a break
        // would report the result twice.
        failVerification();
        return;
    case BodyResult::Stored:
    case BodyResult::WriteFailed:
        failSaving(task.localPath);
        return;
    }
    logError(detailText);
    onUpdateCompleted(false);
}

void Widget::onDownloadReadyRead()
{
    QNetworkReply *reply = qobject_cast<QNetworkReply *>(sender());
    // Signals of a reply that has been replaced are ignored, and one with an error is left to
    // onDownloadError().
    if (!reply || reply != currentReply || reply->error() != QNetworkReply::NoError)
        return;
    const Answer answer = takeAnswer(reply);
    // The unwanted page is still read, to empty the buffer; otherwise the reply would stall and
    // its finished signal would not come.
    if (answer == Answer::Skip)
        reply->readAll();
    if (answer != Answer::Store)
        return;
    if (drainReply(reply))
        return;
    // The body could not be stored (the disk, its length, the free-space reserve): end this transfer quietly
    // and report why.
    currentReply = nullptr;
    // Otherwise the abort would run onDownloadError(), which clears the text and ends the phase
    // before failBody() has named the cause.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
    failBody(downloadTasks.at(currentIndex));
}

void Widget::discardPartialFile()
{
    if (partFile.isOpen())
        partFile.close();
    // An empty name means that there is no part to remove: before the first download, and after
    // finishPartialFile() has handed the file over.
    if (!partFile.fileName().isEmpty() && QFile::exists(partFile.fileName()))
        QFile::remove(partFile.fileName());
}

bool Widget::finishPartialFile(const DownloadTask &task)
{
    if (!partFile.flush())
        return false;
    partFile.close();
    // close() returns nothing, so a failure while the last data was written out shows only in
    // error().
    if (partFile.error() != QFileDevice::NoError)
        return false;
    // QFile::rename() does not overwrite, so a file already standing under the final name has to
    // go first.
    if (QFileInfo::exists(task.localPath) && !QFile::remove(task.localPath))
        return false;
    if (!partFile.rename(task.localPath))
        return false;
    // rename() makes partFile name the saved file; forget it so no clean-up can take it away.
    partFile.setFileName(QString());
    return true;
}

void Widget::failSaving(const QString &localPath)
{
    detailText = QStringLiteral("无法保存文件:") + localPath;
    logError(detailText);
    onUpdateCompleted(false);
}

// Completes one file: it stores the remaining bytes, compares the length, checks the digests and
// renames the part before moving on. Each failure on the way either hands over to retryLater() or
// ends the phase, and returns.
void Widget::onDownloadFinished()
{
    if (cancelRequested) {
        if (currentReply) {
            currentReply->deleteLater();
            currentReply = nullptr;
        }
        onUpdateCompleted(false);
        return;
    }
    // After an error onDownloadError() has already cleared currentReply or started another
    // request, so the finished signal that follows stops here and nothing is handled twice.
    if (!currentReply || sender() != currentReply)
        return;

    QNetworkReply *reply = currentReply;
    // A body that is empty or very short may finish without a readyRead, in which case the headers
    // are judged only now.
    if (reply->error() == QNetworkReply::NoError && takeAnswer(reply) == Answer::Restarted)
        return;
    currentReply = nullptr;
    reply->deleteLater();
    const DownloadTask task = downloadTasks.at(currentIndex);

    if (reply->error() != QNetworkReply::NoError) {
        detailText = QStringLiteral("文件下载失败:") + reply->errorString();
        if (retryLater(reply))
            return;
        logError(detailText);
        onUpdateCompleted(false);
        return;
    }
    // A page without an error status (a redirect) stays out of the file, which then fails its digest.
    if (attempts.answer == Answer::Store && !drainReply(reply)) {
        failBody(task);
        return;
    }
    // Qt at times ends a body that the server cut off as if it were whole; its length says otherwise.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    // attempts.received counts this request alone, which matches the Content-Length of a resumed
    // answer: that covers just the rest. A body announced with 1000 bytes that ended at 800 is
    // tried again.
    if (attempts.answer == Answer::Store && announced.isValid() && attempts.received < announced.toLongLong()) {
        detailText = QStringLiteral("下载文件 \"%1\" 时出错: 只收到%2/%3字节")
                         .arg(QFileInfo(task.localPath).fileName())
                         .arg(attempts.received)
                         .arg(announced.toLongLong());
        if (retryLater(reply))
            return;
        logError(detailText);
        onUpdateCompleted(false);
        return;
    }
    // Placed after the last point at which this file could be retried. From here the phase either
    // moves on to the file asked for or ends, and ending drops the early reply.
    requestNextAhead();
    // The signed digest first: it is the one that counts.
    if (isChecking() && !releaseCheck->finishFile(checkedPath(task))) {
        failVerification();
        return;
    }
    const QString digest = QString::fromLatin1(partDigest.result().toHex());
    // Unlike a transfer cut short, a wrong digest ends the phase without another attempt. The hex
    // digits may be in either case.
    if (digest.compare(task.md5, Qt::CaseInsensitive) != 0) {
        detailText = QStringLiteral("文件校验失败:") + task.localPath;
        logError(detailText + QStringLiteral(" (expected ") + task.md5 + QStringLiteral(", got ") + digest +
                 QLatin1Char(')'));
        onUpdateCompleted(false);
        return;
    }
    if (!finishPartialFile(task)) {
        failSaving(task.localPath);
        return;
    }
    logInfo(QStringLiteral("文件下载成功并验证通过:") + task.localPath);
    // Raised only once the file stands under its final name, so the index always equals the number
    // of files in place.
    ++currentIndex;
    downloadNext();
}

void Widget::onDownloadError(QNetworkReply::NetworkError)
{
    detailText.clear();
    if (currentReply) {
        QString name = QFileInfo(currentReply->request().url().path(QUrl::FullyDecoded)).fileName();
        if (name.isEmpty())
            name = QStringLiteral("unknown_file");
        detailText = QStringLiteral("下载文件 \"") + name + QStringLiteral("\" 时出错: ") + currentReply->errorString();
        QNetworkReply *reply = currentReply;
        // Cleared before retryLater(), which may put a new reply here at once. A cancelled
        // transfer skips the retry and falls through to the end of the phase.
        currentReply = nullptr;
        reply->deleteLater();
        if (!cancelRequested && retryLater(reply))
            return;
        logError(detailText);
    }
    onUpdateCompleted(false);
}

void Widget::onUpdateCompleted(bool success)
{
    dropRequestAhead();
    updating = false;
    cancelRequested = false;
    cancelPollTimer->stop();
    retryTimer.stop();
    // Whatever ended the phase, no partial body may stay behind in the temporary folder.
    discardPartialFile();
    // What the paced display still holds back goes up now; the end's own texts follow.
    applyDownloadDisplay();

    if (success) {
        ui->label_update->setText(tr("更新完成!"));
        // applyDownloadDisplay() has stopped the display timer, so no percentage held back earlier
        // can replace this value.
        ui->progressBar_updatefile->setValue(100);
    } else {
        // Only a failure empties the update folder; after a success the fetched files stay where
        // they are.
        cleanupTempFiles();
        statusText = texts::StatusFailed;
        if (detailText.isEmpty())
            detailText = QStringLiteral("未知错误");
        refreshStatusLabels();
    }
    emit sigUpdateResult(success);
    ui->pushButton_cancel->setEnabled(false);
}

void Widget::cleanupTempFiles()
{
    for (const QString &path : qAsConst(tempFiles)) {
        if (QFile::exists(path))
            QFile::remove(path);
    }
    const QString updateDir = appDirPath + texts::UpdateFolder;
    if (!QDir(updateDir).exists())
        return;
    const QFileInfoList entries = listFolder(updateDir, ListingOrder::Unsorted);
    for (const QFileInfo &entry : entries) {
        // The local version file is spared, because checkVersionFile() compares with it; without
        // it, the next check would report an update even for an equal version.
        if (entry.fileName() == texts::UpdateIni)
            continue;
        if (entry.isDir())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    logInfo(QStringLiteral("取消/失败后清理临时文件完成"));
}
