#include "tcp/tcpupdate.h"

#include "base/asyncwaiter.h"
#include "base/logging.h"
#include "base/workfolders.h"
#include "config/configstore.h"
#include "fileops/downloadguard.h"
#include "fileops/filewriter.h"
#include "release/releasecheck.h"

#include <QCoreApplication>

#include <QDebug>
#include <QFile>
#include <QMetaObject>

#include <algorithm>

namespace {

// The window follows the download at most this often (about 30 times a second); retries, errors and the end
// are shown at once.
constexpr int DisplayRefreshMs = 33;

QString cancelledText()
{
    return QStringLiteral("下载被用户取消");
}

void info(const QString &text)
{
    logInfo(text);
}

} // namespace

CTCPUpdate::CTCPUpdate() : retryDelaysMs(ConfigStore::instance().retryDelaysMs())
{
    progressWindow.setRefreshInterval(DisplayRefreshMs);
    connect(&progressWindow, &UpdateWidget::sigCancelConfirmed, this, &CTCPUpdate::requestCancel);
    // A window closed while the download runs leaves nothing to show it: the download ends as cancelled
    // instead of running on unseen through every attempt.
    connect(&progressWindow, &UpdateWidget::closed, this, [this] {
        if (!progressWindow.isPhaseEnded())
            requestCancel();
    });
    connectServer();
}

CTCPUpdate::~CTCPUpdate()
{
    // The client goes first: nothing it still reports may reach a window that is already gone.
    delete client;
    client = nullptr;
}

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
    connect(client, &QUpdateTcpClient::versionChecked, this, &CTCPUpdate::onVersionChecked);
    connect(client, &QUpdateTcpClient::sigFileDownloadProgress, this, &CTCPUpdate::onFileDownloadProgress);
    connect(client, &QUpdateTcpClient::sigFileDownloadCompleted, this, &CTCPUpdate::onFileDownloadCompleted);
    connect(client, &QUpdateTcpClient::sigFileDownloadError, this, &CTCPUpdate::onFileDownloadError);
    client->connectToServer(serverHost, serverPort);
}

bool CTCPUpdate::checkVersion()
{
    lastCheckFailure.clear();
    versionReplied = false;
    bool cutByDeadline = false;
    if (client && client->isConnected()) {
        const ConfigStore &config = ConfigStore::instance();
        const VersionRequest request =
            makeVersionRequest(config.currentVersion(), config.projectType(), QStringLiteral("1"));
        const int waitMs = versionWaitMs();
        cutByDeadline = waitMs < VersionWaitMs;
        versionInfo = client->checkVersion(request, waitMs);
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
        const QString refused = fileops::refusedWorkEntry(folders, entries);
        if (!refused.isEmpty()) {
            lastCheckFailure = QStringLiteral("TCP版本检查失败: ") + refused;
            logError(lastCheckFailure);
            versionInfo = VersionInfo();
            fileList.clear();
        }
    }
    return versionInfo.hasUpdate;
}

int CTCPUpdate::versionWaitMs() const
{
    if (checkDeadline.isForever())
        return VersionWaitMs;
    return static_cast<int>(std::clamp<qint64>(checkDeadline.remainingTime(), 1, VersionWaitMs));
}

void CTCPUpdate::setReleaseCheck(ReleaseCheck *check)
{
    releaseCheck = check;
    if (client)
        client->setReleaseCheck(check);
}

bool CTCPUpdate::isChecking() const
{
    return releaseCheck && releaseCheck->isActive();
}

bool CTCPUpdate::fetchReleaseManifest()
{
    // Asked for whether the server lists them or not; a file it does not have leaves nothing behind, and the
    // check then names what is missing.
    for (const QString &path : {release::ManifestPath, release::SignaturePath}) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const FileItem item{path.left(slash), path.mid(slash + 1)};
        info(QStringLiteral("下载发布清单文件: %1").arg(path));
        ensureConnected();
        // Part of the check: bounded by what is left of its deadline.
        const int limitMs =
            checkDeadline.isForever() ? -1 : static_cast<int>(std::max<qint64>(checkDeadline.remainingTime(), 1));
        if (!client->downloadFile(item, limitMs))
            QFile::remove(FileWriter::instance().destinationPath(item.filePath, item.fileName));
    }
    if (!releaseCheck->acceptDownloadedManifest(versionInfo.version))
        return false;
    QStringList offered;
    for (const FileItem &item : qAsConst(fileList))
        offered.append(ReleaseCheck::joinTcpPath(item.filePath, item.fileName));
    if (!releaseCheck->checkOffered(offered))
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

void CTCPUpdate::onVersionChecked(const VersionInfo &info)
{
    versionReplied = true;
    if (!info.hasUpdate)
        return;
    fileList.clear();
    for (const FileEntry &entry : info.files)
        fileList.append({entry.filePath(), entry.fileName()});
}

bool CTCPUpdate::startDownload()
{
    if (!versionInfo.hasUpdate || fileList.isEmpty())
        return false;
    // Cleared before the window can take a click, so that a cancel given right away is not lost.
    cancelRequested = false;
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

bool CTCPUpdate::downloadAllFiles()
{
    const int count = fileList.size();
    currentFileIndex = 0;
    progressWindow.showProgress(QStringLiteral("准备下载文件，共 %1 个文件").arg(count), 0);
    info(QStringLiteral("开始迭代下载，总文件数: %1").arg(count));

    // The cancel is looked at once more after the last file: one confirmed while it arrived was accepted
    // before the end was reported, and holds.
    for (;;) {
        if (cancelRequested) {
            progressWindow.showStatus(QStringLiteral("下载已取消"));
            progressWindow.refreshNow();
            info(cancelledText());
            return false;
        }
        if (currentFileIndex >= count)
            break;
        if (!downloadWithRetry()) {
            handleDownloadFailure();
            return false;
        }
        ++currentFileIndex;
        updateOverallProgress();
    }

    if (isChecking() && !releaseCheck->checkRest()) {
        progressWindow.showError(releaseCheck->failure());
        return false;
    }
    progressWindow.showSuccess();
    progressWindow.showStatus(QStringLiteral("所有文件下载完成！"));
    progressWindow.refreshNow();
    info(QStringLiteral("所有文件下载完成"));
    return true;
}

bool CTCPUpdate::downloadWithRetry()
{
    const QString name = fileList.at(currentFileIndex).fileName;
    const int retries = retryDelaysMs.size();
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (cancelRequested)
            return false;
        if (attempt > 0) {
            progressWindow.showStatus(QStringLiteral("第%1次重试下载: %2").arg(QString::number(attempt), name));
            progressWindow.refreshNow();
            info(QStringLiteral("重试下载: %1, 尝试次数: %2").arg(name, QString::number(attempt)));
        }
        if (downloadCurrentFile())
            return true;
        // The disk keeps its reserve: another attempt would only be refused again.
        if (FileWriter::instance().isOutOfSpace())
            return false;
        // A cancelled download is not retried, and the user does not wait for a pause before seeing it end.
        // Nor is a file the signed release refuses: another attempt brings the same refusal.
        if (cancelRequested || (isChecking() && releaseCheck->hasFailed()))
            return false;
        if (attempt < retries) {
            logWarn(QStringLiteral("下载失败，等待重试: %1").arg(name));
            if (!pauseBeforeRetry(retryDelaysMs.at(attempt)))
                return false;
        }
    }
    logError(QStringLiteral("下载最终失败，已达到最大重试次数: %1").arg(name));
    return false;
}

bool CTCPUpdate::pauseBeforeRetry(int ms)
{
    // The pauses grow to seconds: the window keeps painting and its cancel ends the pause at once.
    info(QStringLiteral("等待%1毫秒后重试").arg(ms));
    if (ms > 0) {
        AsyncWaiter waiter;
        retryPauseWaiter = &waiter;
        waiter.wait(ms);
        retryPauseWaiter = nullptr;
    }
    return !cancelRequested;
}

bool CTCPUpdate::ensureConnected()
{
    if (client->isConnected())
        return true;
    // An earlier attempt may have lost the connection, or ended it to drop a broken transfer.
    info(QStringLiteral("重新连接服务器: %1:%2").arg(serverHost, QString::number(serverPort)));
    return client->connectToServer(serverHost, serverPort, ReconnectTimeoutMs);
}

bool CTCPUpdate::downloadCurrentFile()
{
    const int count = fileList.size();
    if (currentFileIndex >= count || !client)
        return false;
    const FileItem item = fileList.at(currentFileIndex);
    progressWindow.showProgress(QStringLiteral("正在下载: %1 (%2/%3)")
                                    .arg(item.fileName, QString::number(currentFileIndex + 1), QString::number(count)),
                                0);
    info(QStringLiteral("开始下载文件: %1 路径: %2").arg(item.fileName, item.filePath));

    ensureConnected();
    client->setIdleTimeout(idleTimeoutMs);
    const bool ok = client->downloadFile(item, -1);

    if (ok) {
        info(QStringLiteral("文件下载成功: %1").arg(item.fileName));
        return true;
    }
    logError(QStringLiteral("文件下载失败: %1").arg(item.fileName));
    return false;
}

void CTCPUpdate::requestCancel()
{
    cancelRequested = true;
    if (client)
        client->abandonDownload();
    if (retryPauseWaiter)
        emit retryPauseWaiter->signalReceived();
}

void CTCPUpdate::updateOverallProgress()
{
    const int count = fileList.size();
    const int percent = currentFileIndex * 100 / count;
    progressWindow.showProgress(QStringLiteral("总体进度: %1/%2 (%3%)").arg(currentFileIndex).arg(count).arg(percent),
                                percent);
    info(QStringLiteral("下载进度更新: %1/%2 (%3%)").arg(currentFileIndex).arg(count).arg(percent));
}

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

void CTCPUpdate::handleDownloadFailure()
{
    if (currentFileIndex >= fileList.size())
        return;
    const QString name = fileList.at(currentFileIndex).fileName;
    if (isChecking() && releaseCheck->hasFailed()) {
        progressWindow.showError(releaseCheck->failure());
        return;
    }
    // The attempts end with a bare false; what went wrong is the client's latest error, unless the user cancelled.
    const QString failure = cancelRequested ? cancelledText() : (client ? client->lastErrorText() : QString());
    const DownloadErrorClass errorClass = classifyError(failure);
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

void CTCPUpdate::onFileDownloadProgress(const QString &, const QString &fileName, uint32_t downloaded, uint32_t total)
{
    const int percent =
        total == 0 ? 0 : static_cast<int>(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
    progressWindow.showFileProgress(fileName, downloaded, total);
    progressWindow.showProgress(
        QStringLiteral("下载文件: %1 (%2/%3)").arg(fileName, formatSize(downloaded), formatSize(total)), percent);
    info(QStringLiteral("TCP文件下载进度:%1 %2/%3 %4%")
             .arg(fileName, QString::number(downloaded), QString::number(total), QString::number(percent)));
}

void CTCPUpdate::onFileDownloadCompleted(const QString &, const QString &fileName)
{
    progressWindow.showStatus(QStringLiteral("文件下载完成: %1").arg(fileName));
    info(QStringLiteral("TCP文件下载完成:%1").arg(fileName));
}

void CTCPUpdate::onFileDownloadError(const QString &, const QString &fileName, const QString &error)
{
    progressWindow.showError(QStringLiteral("文件下载失败: %1 - %2").arg(fileName, error));
    qWarning().noquote() << "TCP文件下载错误:" << fileName << "-" << error;
}
