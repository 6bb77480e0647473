/*
 * Runs an update over one TCP connection: a version check first, then a blocking download of what
 * the check found, shown in a progress window. checkVersion leaves its result in versionInfo and
 * fileList, and startDownload works from both, so the check comes first. Downloaded data passes
 * from the client through a TcpTransport into a DownloadSession, whose signals move the window.
 * Events keep arriving during the download, so a cancel is held in cancelRequested and also handed
 * to the session while one is active.
 */
#include "tcp/tcpupdate.h"

#include "base/asyncwaiter.h"
#include "base/logging.h"
#include "base/workfolders.h"
#include "config/configstore.h"
#include "download/downloadsession.h"
#include "download/patchoffers.h"
#include "fileops/droppedfiles.h"
#include "release/releasecheck.h"
#include "tcp/droppedlistfetch.h"
#include "tcp/tcptransport.h"

#include <QCoreApplication>

#include <QDebug>
#include <QFile>
#include <QMetaObject>

#include <algorithm>

namespace {

// The window follows the download at most this often (about 30 times a second); retries, errors and the end
// are shown at once.
constexpr int DisplayRefreshMs = 33;

// The wording matters: classifyError finds 取消 in it and none of the words it tests earlier, so
// handleDownloadFailure reports a cancel and not an error. Adding 文件 here, for example, would turn
// it into a file system error.
QString cancelledText()
{
    return QStringLiteral("下载被用户取消");
}

void info(const QString &text)
{
    logInfo(text);
}

} // namespace

// Connecting comes last, when the window's signals are already wired. The release check and the
// identity are not known yet; their setters pass them to the client afterwards.
CTCPUpdate::CTCPUpdate() : retryDelaysMs(ConfigStore::instance().retryDelaysMs())
{
    progressWindow.setRefreshInterval(DisplayRefreshMs);
    connect(&progressWindow, &UpdateWidget::sigCancelConfirmed, this, &CTCPUpdate::requestCancel);
    // A window closed while the download runs leaves nothing to show it: the download ends as cancelled
    // instead of running on unseen through every attempt.
    connect(&progressWindow, &UpdateWidget::closed, this, [this] {
        // startDownload marks the phase as ended once the files are through, so closing the window
        // after that cancels nothing.
        if (!progressWindow.isPhaseEnded())
            requestCancel();
    });
    connectServer();
}

// The client is a child of this object, and the QObject base would delete it only after the
// members, progressWindow among them, are destroyed. Deleting it here reverses that order and also
// takes it off the list of children.
CTCPUpdate::~CTCPUpdate()
{
    // The client goes first: nothing it still reports may reach a window that is already gone.
    delete client;
    client = nullptr;
}

// Without a loaded configuration, a host and a port other than 0, client stays null. The other
// methods allow for that: checkVersion reports a failed check and downloadAllFiles returns false.
void CTCPUpdate::connectServer()
{
    const ConfigStore &config = ConfigStore::instance();
    const QString host = config.updateServer();
    const quint16 port16 = config.updatePortNumber();
    if (host.isEmpty() || !config.isLoaded())
        return;
    if (port16 == 0)
        return;
    serverHost = host;
    serverPort = port16;

    client = new QUpdateTcpClient(this);
    client->setIdleTimeout(idleTimeoutMs);
    // Only the version reply and file errors are taken from the client itself; progress and
    // completion come from the session, which also knows about retries.
    connect(client, &QUpdateTcpClient::versionChecked, this, &CTCPUpdate::onVersionChecked);
    connect(client, &QUpdateTcpClient::sigFileDownloadError, this, &CTCPUpdate::onFileDownloadError);
    client->connectToServer(serverHost, serverPort);
}

// Returns whether there is an update to download. A false result with lastCheckFailure set is a
// failed or refused check; with it empty, the server answered that there is nothing new.
bool CTCPUpdate::checkVersion()
{
    lastCheckFailure.clear();
    // Set again by onVersionChecked when a reply arrives, which tells a server that says "no
    // update" from one that says nothing.
    versionReplied = false;
    bool cutByDeadline = false;
    if (client && client->isConnected()) {
        const ConfigStore &config = ConfigStore::instance();
        VersionRequest request = makeVersionRequest(config.currentVersion(), config.projectType(), QStringLiteral("1"));
        ::setInstallationIdentity(request, installationIdentity);
        const int waitMs = versionWaitMs();
        // Remembers that the caller's deadline, not the usual limit, set the wait, so that a
        // missing reply without an error text from the client can still be explained as a
        // time-out.
        cutByDeadline = waitMs < VersionWaitMs;
        versionInfo = client->checkVersion(request, waitMs);
        // onVersionChecked has filled fileList by now, during the client's wait. With an active
        // release check the offer counts only once its signed manifest is accepted; otherwise the
        // check's own reason is passed on.
        if (versionInfo.hasUpdate && !fileList.isEmpty() && isChecking() && !fetchReleaseManifest()) {
            lastCheckFailure = releaseCheck->failure();
            return false;
        }
    }
    // No answer is no "no update": the caller reports it as a failed check.
    if (!versionReplied) {
        QString reason = client ? client->lastErrorText() : QString();
        if (reason.isEmpty() && cutByDeadline)
            reason = QStringLiteral("检查超时");
        lastCheckFailure =
            reason.isEmpty() ? QStringLiteral("TCP版本检查失败") : QStringLiteral("TCP版本检查失败: ") + reason;
        logError(lastCheckFailure);
        return versionInfo.hasUpdate;
    }
    if (versionInfo.hasUpdate) {
        // Refused before anything is downloaded: such an entry would overwrite the backup, the download or the
        // check's own files when the update is applied.
        QStringList entries;
        for (const FileItem &item : qAsConst(fileList))
            entries.append(item.filePath.isEmpty() ? item.fileName : item.filePath + QLatin1Char('/') + item.fileName);
        const WorkFolders folders =
            WorkFolders::fromConfig(ConfigStore::instance(), QCoreApplication::applicationDirPath() + QLatin1Char('/'));
        // Entries are tested as paths relative to the release, so folder "bin" and name "a.dll"
        // are tested as "bin/a.dll".
        const QString refused = DownloadSession::refusedEntry(folders, entries);
        if (!refused.isEmpty()) {
            lastCheckFailure = QStringLiteral("TCP版本检查失败: ") + refused;
            logError(lastCheckFailure);
            // With hasUpdate back to false, startDownload turns the refused release down as well.
            versionInfo = VersionInfo();
            fileList.clear();
        }
    }
    // A signed release says itself what it holds.
    if (versionInfo.hasUpdate && !isChecking() && !fetchDroppedFiles()) {
        logError(lastCheckFailure);
        versionInfo = VersionInfo();
        fileList.clear();
    }
    return versionInfo.hasUpdate;
}

// Fetches the list of files the new version no longer contains. Returns false only for a list with
// a refused path; without a connection or a list it returns true and dropped stays empty, so the
// update goes on and deletes nothing.
bool CTCPUpdate::fetchDroppedFiles()
{
    dropped.clear();
    if (!ensureConnected())
        return true;
    const int limitMs = checkDeadline.isForever()
                            ? DroppedListWaitMs
                            : static_cast<int>(std::clamp<qint64>(checkDeadline.remainingTime(), 1, DroppedListWaitMs));
    const std::optional<QStringList> list =
        fetchDroppedList(*client, ConfigStore::instance().currentVersion(), limitMs);
    // No list at all differs from an empty one: an empty list is a valid answer and is stored
    // below with 0 entries.
    if (!list) {
        info(QStringLiteral("服务端未提供删除清单，不删除旧版本的文件"));
        return true;
    }
    const QString refused = fileops::refusedDroppedPath(*list);
    if (!refused.isEmpty()) {
        lastCheckFailure = QStringLiteral("TCP版本检查失败: ") + refused;
        return false;
    }
    dropped = *list;
    info(QStringLiteral("新版本不再包含的文件: %1 个").arg(dropped.size()));
    return true;
}

// Gives the time to wait for the version reply, the smaller of VersionWaitMs and what is left of
// the deadline, but at least 1 ms even when the deadline has passed.
int CTCPUpdate::versionWaitMs() const
{
    // Tested first because an endless deadline reports -1 ms remaining, which the clamp below
    // would turn into a wait of 1 ms.
    if (checkDeadline.isForever())
        return VersionWaitMs;
    return static_cast<int>(std::clamp<qint64>(checkDeadline.remainingTime(), 1, VersionWaitMs));
}

// Kept here as well as in the client: downloadAllFiles gives it to the session, while the client
// applies it to files it stores without a sink, such as the manifest.
void CTCPUpdate::setReleaseCheck(ReleaseCheck *check)
{
    releaseCheck = check;
    if (client)
        client->setReleaseCheck(check);
}

// Needed in two places: checkVersion puts it into the version request, and the client sends it
// with every file request.
void CTCPUpdate::setInstallationIdentity(const QByteArray &identity)
{
    installationIdentity = identity;
    if (client)
        client->setInstallationIdentity(identity);
}

// A check that is set but not active counts as none, and the release is then handled as unsigned.
bool CTCPUpdate::isChecking() const
{
    return releaseCheck && releaseCheck->isActive();
}

// Downloads the signed manifest and its signature through fetchOne and lets the release check
// compare them with the version and the files the server offered. Must run inside checkVersion,
// after the reply has filled fileList.
bool CTCPUpdate::fetchReleaseManifest()
{
    QStringList offered;
    for (const FileItem &item : qAsConst(fileList))
        offered.append(ReleaseCheck::joinTcpPath(item.filePath, item.fileName));
    // The check bounds both files as they arrive.
    const auto fetchOne = [this](const QString &releasePath, const QString &localPath, qint64) {
        // The file request carries folder and name apart: "docs/readme.txt" becomes "docs" and
        // "readme.txt".
        const int slash = releasePath.lastIndexOf(QLatin1Char('/'));
        const FileItem item{releasePath.left(slash), releasePath.mid(slash + 1)};
        info(QStringLiteral("下载发布清单文件: %1").arg(releasePath));
        ensureConnected();
        // Part of the check: bounded by what is left of its deadline.
        const int limitMs =
            checkDeadline.isForever() ? -1 : static_cast<int>(std::max<qint64>(checkDeadline.remainingTime(), 1));
        // The limit is -1 only for an endless deadline. An expired one leaves 0 ms, which
        // downloadFile would read as no limit, so it is raised to 1. After a failure the local
        // file is removed, so that no partial or older copy is taken for the one just asked for.
        if (!client->downloadFile(item, limitMs))
            QFile::remove(localPath);
    };
    if (!DownloadSession::acceptSignedRelease(*releaseCheck, versionInfo.version, offered, fetchOne))
        return false;
    // Both are in the download already.
    fileList.erase(std::remove_if(fileList.begin(), fileList.end(),
                                  [](const FileItem &item) {
                                      const QString path = ReleaseCheck::joinTcpPath(item.filePath, item.fileName);
                                      return path == release::ManifestPath || path == release::SignaturePath;
                                  }),
                   fileList.end());
    return true;
}

// Runs while checkVersion waits for the client. Any reply counts as an answer, but only one with
// an update replaces the file list.
void CTCPUpdate::onVersionChecked(const VersionInfo &info)
{
    versionReplied = true;
    if (!info.hasUpdate)
        return;
    fileList.clear();
    for (const FileEntry &entry : info.files)
        fileList.append({entry.filePath(), entry.fileName()});
}

// Blocks until the download has ended and returns its result, which sigUpdateResult repeats later
// from the event loop. When there is nothing to download it returns false at once and sends no
// signal.
bool CTCPUpdate::startDownload()
{
    // An empty list is a release that only drops files: the session ends at once.
    if (!versionInfo.hasUpdate || (fileList.isEmpty() && !releaseDropsFiles))
        return false;
    // Cleared before the window can take a click, so that a cancel given right away is not lost.
    cancelRequested = false;
    // Has to come before the window is shown: the handler for a closed window cancels only while
    // the phase is not ended.
    progressWindow.setPhaseEnded(false);
    showAndActivate(&progressWindow);
    progressWindow.resetProgress();
    progressWindow.showStatus(QStringLiteral("开始TCP更新..."));

    const bool result = downloadAllFiles();
    progressWindow.setPhaseEnded(true);

    // The controller's completion sequence expects the result inside the running event loop, after this call.
    QMetaObject::invokeMethod(
        this, [this, result] { emit sigUpdateResult(result); }, Qt::QueuedConnection);
    return result;
}

// Sets up transport and session for this one run, waits for the session to finish and turns its
// outcome into window texts and a result. True means that all files were downloaded.
bool CTCPUpdate::downloadAllFiles()
{
    const int count = fileList.size();
    progressWindow.showProgress(QStringLiteral("准备下载文件，共 %1 个文件").arg(count), 0);
    info(QStringLiteral("开始迭代下载，总文件数: %1").arg(count));
    if (!client)
        return false;

    TcpTransport transport(client, fileList, serverHost, serverPort);
    transport.setIdleTimeout(idleTimeoutMs);
    DownloadSession session(&transport);
    session.setRetryDelays(retryDelaysMs);
    session.setReleaseCheck(releaseCheck);
    const WorkFolders folders =
        WorkFolders::fromConfig(ConfigStore::instance(), QCoreApplication::applicationDirPath() + QLatin1Char('/'));
    session.setTemporaryFolder(folders.temporary);
    // The protocol lists no digest: an unsigned file is checked by its length only, as it arrives.
    session.setUncheckedInPlace(!folders.downloadIsInstallation());
    // The items keep the order of fileList, because the session names files by index and both the
    // transport and the handlers below look that index up in the list.
    QVector<DownloadItem> items;
    for (const FileItem &item : qAsConst(fileList))
        items.append({client->destinationPath(item), ReleaseCheck::joinTcpPath(item.filePath, item.fileName), {}, {}});
    QStringList paths;
    for (const DownloadItem &item : qAsConst(items))
        paths.append(item.path);
    // Fetching the patch list costs another request, so it is made only when a patch may help for
    // these paths. This happens before the session starts, while the client is still free.
    if (patchoffers::mayHelp(paths, folders))
        patchoffers::offer(items, fetchPatchList(), folders);

    // True from an attempt's first progress until its file is done or a retry is scheduled. A
    // cancel during a retry pause is therefore told as a plain cancel, not as the end of a file.
    bool attemptInFlight = false;
    connect(&session, &DownloadSession::fileStarted, this, [this, count](int index) {
        if (index > 0)
            updateOverallProgress();
        currentFileIndex = index;
        progressWindow.showProgress(
            QStringLiteral("正在下载: %1 (%2/%3)")
                .arg(fileList.at(index).fileName, QString::number(index + 1), QString::number(count)),
            0);
    });
    connect(&session, &DownloadSession::progressed, this, [this, &attemptInFlight](const DownloadProgress &progress) {
        attemptInFlight = true;
        onFileProgress(progress);
    });
    connect(&session, &DownloadSession::retryScheduled, this, [&attemptInFlight] { attemptInFlight = false; });
    connect(&session, &DownloadSession::retryStarted, this, [this](int index, int attempt) {
        progressWindow.showStatus(
            QStringLiteral("第%1次重试下载: %2").arg(QString::number(attempt), fileList.at(index).fileName));
        // Status texts are otherwise held back by the refresh interval; this one is to be seen at
        // once.
        progressWindow.refreshNow();
    });
    connect(&session, &DownloadSession::fileDone, this, [this, &attemptInFlight](int index) {
        attemptInFlight = false;
        const QString name = fileList.at(index).fileName;
        progressWindow.showStatus(QStringLiteral("文件下载完成: %1").arg(name));
        info(QStringLiteral("TCP文件下载完成:%1").arg(name));
        // Counts finished files, so the overall progress shown when the next file starts includes
        // this one.
        currentFileIndex = index + 1;
    });

    DownloadOutcome outcome;
    // Stands as the result when a cancel came before the session could start, since the block
    // below is then skipped.
    outcome.status = DownloadOutcome::Cancelled;
    // A cancel confirmed before the first file holds; one confirmed later ends the session at once.
    if (!cancelRequested) {
        AsyncWaiter waiter;
        connect(&session, &DownloadSession::finished, &waiter, &AsyncWaiter::signalReceived);
        activeSession = &session;
        emit sigDownloadStarted(&session);
        session.start(items);
        // start may already have ended the session, as it does for an empty list, and then there
        // is nothing left to wait for.
        if (session.isRunning())
            waiter.wait(0);
        // The session is a local of this method; requestCancel must not reach it once it is gone.
        activeSession = nullptr;
        outcome = session.outcome();
    }

    switch (outcome.status) {
    case DownloadOutcome::Downloaded:
        currentFileIndex = count;
        updateOverallProgress();
        progressWindow.showSuccess();
        progressWindow.showStatus(QStringLiteral("所有文件下载完成！"));
        progressWindow.refreshNow();
        info(QStringLiteral("所有文件下载完成"));
        return true;
    case DownloadOutcome::Cancelled:
        // A cancel that stopped a file on its way is told as that file's end.
        if (attemptInFlight) {
            outcome.failure = cancelledText();
            handleDownloadFailure(outcome);
            return false;
        }
        progressWindow.showStatus(QStringLiteral("下载已取消"));
        progressWindow.refreshNow();
        info(cancelledText());
        return false;
    case DownloadOutcome::Refused:
        progressWindow.showError(outcome.failure);
        return false;
    case DownloadOutcome::Failed:
        handleDownloadFailure(outcome);
        return false;
    }
    return false;
}

// Asks the server for the patches it offers and returns those that can be requested over this
// protocol. The lists are read into memory through a BytesSink and never stored as files.
QVector<PatchEntry> CTCPUpdate::fetchPatchList()
{
    // An older server answers a request for a file it does not list with an error at once.
    const auto fetch = [this](const QString &releasePath, qint64 maxBytes, QByteArray &content) {
        const int slash = releasePath.lastIndexOf(QLatin1Char('/'));
        BytesSink sink(maxBytes);
        if (!ensureConnected())
            return false;
        client->setBodySink(&sink);
        const bool fetched =
            client->downloadFile(FileItem{releasePath.left(slash), releasePath.mid(slash + 1)}, PatchListWaitMs);
        // The sink lives only for this call and the client does not own it, so it is detached
        // before it goes out of scope.
        client->setBodySink(nullptr);
        content = sink.content();
        // Both are required: the transfer must have succeeded and the sink must hold the whole
        // content.
        return fetched && sink.isComplete();
    };
    QVector<PatchEntry> entries = patchoffers::fetchList(fetch, releaseCheck);
    // A patch whose path the file request cannot carry is not asked for.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const PatchEntry &entry) { return !fitsFileFields(entry.patchPath()); }),
                  entries.end());
    return entries;
}

// Needs a client. Returns at once when the connection is up; otherwise it tries again with a limit
// of TcpTransport::ReconnectTimeoutMs, 1000 ms.
bool CTCPUpdate::ensureConnected()
{
    return TcpTransport::ensureConnected(client, serverHost, serverPort);
}

// The flag covers a cancel given before a session exists, for instance while the patch list is
// fetched; downloadAllFiles reads it just before starting. A session already active is cancelled
// directly.
void CTCPUpdate::requestCancel()
{
    cancelRequested = true;
    if (activeSession)
        activeSession->cancel();
}

// Shows finished files out of all. Integer division rounds down, so 1 of 3 gives 33%; an empty
// list, a release that only drops files, gives 100%.
void CTCPUpdate::updateOverallProgress()
{
    const int count = fileList.size();
    const int percent = count > 0 ? currentFileIndex * 100 / count : 100;
    progressWindow.showProgress(QStringLiteral("总体进度: %1/%2 (%3%)").arg(currentFileIndex).arg(count).arg(percent),
                                percent);
    info(QStringLiteral("下载进度更新: %1/%2 (%3%)").arg(currentFileIndex).arg(count).arg(percent));
}

// Sorts an error by words in its text, English in any case or Chinese. The first match wins, so
// the order matters: "connection timeout" is a time-out, although it also names the connection.
CTCPUpdate::DownloadErrorClass CTCPUpdate::classifyError(const QString &text)
{
    const auto holds = [&text](const char *latin, const char *chinese) {
        return text.contains(QLatin1String(latin), Qt::CaseInsensitive) || text.contains(QString::fromUtf8(chinese));
    };
    if (holds("timeout", "超时"))
        return ErrorTimeout;
    if (holds("network", "网络") || holds("connection", "连接"))
        return ErrorNetwork;
    if (holds("file", "文件") || holds("disk", "磁盘"))
        return ErrorFileSystem;
    if (holds("cancel", "取消"))
        return ErrorCancelled;
    return ErrorUnknown;
}

// Tells the user how the file that ended the download failed, by the class of its error text. A
// cancel appears as a status, the other classes as errors.
void CTCPUpdate::handleDownloadFailure(const DownloadOutcome &outcome)
{
    // An outcome that belongs to no file has no name to show and is passed over; the test also
    // keeps fileList.at within its range.
    if (outcome.fileIndex < 0 || outcome.fileIndex >= fileList.size())
        return;
    const QString name = fileList.at(outcome.fileIndex).fileName;
    const DownloadErrorClass errorClass = classifyError(outcome.failure);
    switch (errorClass) {
    case ErrorNetwork:
        progressWindow.showError(QStringLiteral("网络错误，重试失败: %1").arg(name));
        break;
    case ErrorFileSystem:
        progressWindow.showError(QStringLiteral("文件系统错误，重试失败: %1").arg(name));
        break;
    case ErrorTimeout:
        progressWindow.showError(QStringLiteral("下载超时，重试失败: %1").arg(name));
        break;
    case ErrorCancelled:
        progressWindow.showStatus(QStringLiteral("下载已取消"));
        progressWindow.refreshNow();
        break;
    case ErrorUnknown:
        progressWindow.showError(QStringLiteral("未知错误，重试失败: %1").arg(name));
        break;
    }
    logError(QStringLiteral("下载错误处理完成，文件: %1 错误类型: %2")
                 .arg(name, QString::number(static_cast<int>(errorClass))));
}

// Shows one file's progress in bytes and percent. A negative size is treated as 0, and a total of
// 0 shows 0% instead of dividing by it; 1536 of 4096 bytes is 37.5 and shows as 37%.
void CTCPUpdate::onFileProgress(const DownloadProgress &progress)
{
    const qint64 total = std::max<qint64>(progress.fileSize, 0);
    const int percent =
        total == 0 ? 0 : static_cast<int>(static_cast<double>(progress.fileBytes) / static_cast<double>(total) * 100.0);
    progressWindow.showFileProgress(progress.fileName, progress.fileBytes, total);
    progressWindow.showProgress(QStringLiteral("下载文件: %1 (%2/%3)")
                                    .arg(progress.fileName, formatSize(progress.fileBytes), formatSize(total)),
                                percent);
    info(QStringLiteral("TCP文件下载进度:%1 %2/%3 %4%")
             .arg(progress.fileName, QString::number(progress.fileBytes), QString::number(total),
                  QString::number(percent)));
}

// Comes straight from the client, not through the session, so a failed attempt can show its error
// here before the session decides on a retry.
void CTCPUpdate::onFileDownloadError(const QString &, const QString &fileName, const QString &error)
{
    progressWindow.showError(QStringLiteral("文件下载失败: %1 - %2").arg(fileName, error));
    qWarning().noquote() << "TCP文件下载错误:" << fileName << "-" << error;
}
