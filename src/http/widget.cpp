#include "http/widget.h"

#include "base/folderlisting.h"
#include "base/logging.h"
#include "base/urljoin.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "download/downloadsession.h"
#include "download/patchoffers.h"
#include "fileops/droppedfiles.h"
#include "fileops/installedversion.h"
#include "http/httpcheckfetch.h"
#include "http/httptransport.h"
#include "http/versionfile.h"
#include "manifest/manifest.h"
#include "release/installationidentity.h"
#include "release/releasecheck.h"
#include "release/rollout.h"
#include "ui/cancelquestion.h"
#include "ui/resources.h"
#include "ui_widget.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>

namespace {

// The download phase's display is put up at most this often (about 30 times a second).
constexpr qint64 DisplayRefreshMs = 33;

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
    emit sigUpdateResult(false);
    // The session reports into this window: it goes before the window is half destroyed, without a word.
    if (session)
        disconnect(session.get(), nullptr, this, nullptr);
    session.reset();
    transport.reset();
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
        bar->setRange(0, 100);
        bar->setValue(0);
    }

    connect(ui->pushButton_cancel, &QPushButton::clicked, this, &Widget::onCancelUpdate);

    displayTimer = new QTimer(this);
    displayTimer->setSingleShot(true);
    connect(displayTimer, &QTimer::timeout, this, &Widget::applyDownloadDisplay);
}

void Widget::paintEvent(QPaintEvent *event)
{
    paintWindowBackground(this);
    QDialog::paintEvent(event);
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

    // The box ran a nested loop: the phase may have ended meanwhile.
    if (!updating || !session)
        return;
    cancelRequested = true;
    statusText = texts::StatusCancelling;
    ui->pushButton_cancel->setEnabled(false);
    session->cancel();
    cleanupTempFiles();
}

bool Widget::fetchCheckFile(const QString &url, const QString &localPath, qint64 maxBytes, bool showPercent)
{
    detailText.clear();
    HttpCheckFetch fetch;
    fetch.transferTimeoutMs = transferTimeoutMs;
    fetch.deadline = checkDeadline;
    if (showPercent)
        fetch.onPercent = [this](int percent) { ui->progressBar_updatefile->setValue(percent); };
    if (fetch.fetch(url, localPath, maxBytes))
        return true;
    detailText = fetch.failure();
    return false;
}

int Widget::checkVersionFile()
{
    statusText = texts::StatusPreparing;
    const QString tmp = appDirPath + texts::UpdateFolder + texts::UpdateTmpIni;
    const QString url = joinUrl(baseUrl(), texts::UpdateIni);
    tempFiles.append(tmp);

    if (!fetchCheckFile(url, tmp, MaxVersionFileBytes)) {
        statusText = texts::StatusStopped;
        detailText = QStringLiteral("下载%1失败").arg(withoutCredentials(url));
        refreshStatusLabels();
        return DownloadFailed;
    }
    detailText = QStringLiteral("下载%1成功").arg(withoutCredentials(url));
    refreshStatusLabels();

    if (!parseServerVersion(tmp)) {
        refreshStatusLabels();
        return VersionUnreadable;
    }

    const QString local = appDirPath + texts::UpdateFolder + texts::UpdateIni;
    if (QFileInfo(local).isFile()) {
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
    VersionFile server = readVersionFile(tmp);
    if (isUsableVersionFile(server))
        takeStagedRelease(tmp, server);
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

void Widget::takeStagedRelease(const QString &tmp, VersionFile &server)
{
    const StagedVersion staged = readStagedVersion(tmp);
    if (staged.share == 0)
        return;
    const bool inside = rollout::isInShare(installationIdentity, staged.release.version, staged.share);
    logInfo(QStringLiteral("分批发布: 版本 %1 提供给 %2% 的安装, 本安装%3")
                .arg(staged.release.version)
                .arg(staged.share)
                .arg(inside ? QStringLiteral("在其中") : QStringLiteral("不在其中")));
    if (!inside)
        return;
    const QStringList group{QString::fromLatin1(names::GroupVersion)};
    QString error;
    if (!fileops::setIniValue(tmp, group, QString::fromLatin1(names::KeyVersion), staged.release.version, error) ||
        !fileops::setIniValue(tmp, group, QStringLiteral("Folder"), staged.release.folder, error)) {
        logError(error + QStringLiteral("; 仍使用版本 ") + server.version);
        return;
    }
    server = staged.release;
}

int Widget::checkManifest()
{
    statusText = texts::StatusPreparing;
    const QString tmp = appDirPath + texts::UpdateFolder + texts::Md5TmpTxt;
    const QString url = joinUrl(joinUrl(baseUrl(), serverFolder), texts::Md5Txt);
    tempFiles.append(tmp);

    if (!fetchCheckFile(url, tmp, MaxManifestBytes, true)) {
        statusText = texts::StatusFailed;
        detailText = QStringLiteral("下载%1失败").arg(texts::Md5Txt);
        refreshStatusLabels();
        return DownloadFailed;
    }
    detailText = QStringLiteral("MD5比对");
    refreshStatusLabels();

    const QString localManifest = appDirPath + texts::Md5Txt;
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
    for (auto it = server.constBegin(); it != server.constEnd(); ++it)
        entries.append(it.key().mid(1));
    const QString refused = DownloadSession::refusedEntry(folders(), entries);
    if (!refused.isEmpty()) {
        statusText = texts::StatusFailed;
        detailText = refused;
        logError(detailText);
        refreshStatusLabels();
        return DownloadFailed;
    }

    filesToUpdate = compareManifests(local, server);
    // Only a manifest that a release installed says what the release held; one generated from the folder
    // just now lists the user's files as well.
    droppedPaths = fileops::isReleaseListing(folders(), local)
                       ? fileops::droppedFiles(fileops::listedPaths(local), fileops::listedPaths(server))
                       : QStringList();
    // A release that only drops files is an update too: nothing to fetch, but files to remove.
    if (filesToUpdate.isEmpty() && droppedPaths.isEmpty())
        return NoUpdate;
    const int verdict = isChecking() ? fetchReleaseManifest() : UpdateNeeded;
    patchEntries.clear();
    QStringList changed;
    for (auto it = filesToUpdate.constBegin(); it != filesToUpdate.constEnd(); ++it)
        changed.append(it.key().mid(1));
    if (verdict == UpdateNeeded && patchoffers::mayHelp(changed, folders()))
        fetchPatchList();
    return verdict;
}

void Widget::fetchPatchList()
{
    const QString base = joinUrl(baseUrl(), serverFolder);
    const QString tmp = appDirPath + texts::UpdateFolder + QStringLiteral("patchesTmp.txt");
    const auto fetch = [&](const QString &releasePath, qint64 maxBytes, QByteArray &content) {
        HttpCheckFetch fetch;
        fetch.transferTimeoutMs = transferTimeoutMs;
        fetch.deadline = checkDeadline;
        fetch.optional = true;
        const bool fetched = fetch.fetch(joinUrl(base, releasePath), tmp, maxBytes);
        QFile file(tmp);
        content = fetched && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        file.close();
        QFile::remove(tmp);
        return fetched;
    };
    patchEntries = patchoffers::fetchList(fetch, releaseCheck);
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
    const QString base = joinUrl(baseUrl(), serverFolder);
    QStringList offered;
    for (auto it = filesToUpdate.constBegin(); it != filesToUpdate.constEnd(); ++it)
        offered.append(it.key().mid(1));
    const auto fetchOne = [&](const QString &releasePath, const QString &localPath, qint64 maxBytes) {
        if (!fetchCheckFile(joinUrl(base, releasePath), localPath, maxBytes))
            logError((releasePath == release::ManifestPath ? QStringLiteral("下载发布清单失败: ")
                                                           : QStringLiteral("下载签名文件失败: ")) +
                     detailText);
    };
    if (DownloadSession::acceptSignedRelease(*releaseCheck, serverVersion, offered, fetchOne))
        return UpdateNeeded;
    statusText = texts::StatusFailed;
    detailText = releaseCheck->failure();
    refreshStatusLabels();
    return DownloadFailed;
}

void Widget::startDownload()
{
    ui->pushButton_cancel->setEnabled(true);
    updating = true;
    cancelRequested = false;
    statusText = texts::StatusUpdating;
    detailText.clear();
    currentIndex = 0;
    totalCount = filesToUpdate.size();

    const QString base = joinUrl(baseUrl(), serverFolder);
    // Spelt as configured: the paths below it appear in the log and the detail line.
    const WorkFolders work = folders();
    const QString localBase = work.application + work.temporaryValue;
    QVector<HttpTransport::Source> sources;
    QVector<DownloadItem> items;
    for (auto it = filesToUpdate.constBegin(); it != filesToUpdate.constEnd(); ++it)
        items.append({localBase + it.key(), it.key().mid(1), it.value(), {}});
    patchoffers::offer(items, patchEntries, work);
    for (const DownloadItem &item : qAsConst(items))
        sources.append({joinUrl(base, QLatin1Char('/') + item.path), item.localPath, !item.patches.isEmpty()});

    ui->progressBar_update->setValue(0);
    ui->progressBar_update->setRange(0, totalCount);
    ui->label_update->setText(texts::StatusUpdating + tr("准备更新 %1 个文件").arg(totalCount));

    if (session)
        disconnect(session.get(), nullptr, this, nullptr);
    session.reset();
    transport = std::make_unique<HttpTransport>(sources);
    transport->setTransferTimeoutMs(transferTimeoutMs);
    transport->setPatchBase(base);
    session = std::make_unique<DownloadSession>(transport.get());
    session->setTemporaryFolder(work.temporary);
    session->setRetryDelays(retryDelays());
    session->setReleaseCheck(releaseCheck);
    connect(session.get(), &DownloadSession::fileStarted, this, &Widget::onFileStarted);
    connect(session.get(), &DownloadSession::progressed, this,
            [this](const DownloadProgress &progress) { onDownloadProgress(progress.fileBytes, progress.fileSize); });
    connect(session.get(), &DownloadSession::retryStarted, this, &Widget::onRetryStarted);
    connect(session.get(), &DownloadSession::fileDone, this, &Widget::onFileDone);
    connect(session.get(), &DownloadSession::finished, this, &Widget::onSessionFinished);
    emit sigDownloadStarted(session.get());
    session->start(items);
}

void Widget::onFileStarted(int index)
{
    currentIndex = index;
    statusText =
        tr("%1 %2/%3").arg(texts::StatusUpdating, QString::number(currentIndex + 1), QString::number(totalCount));
    detailText = QFileInfo(session->localPathOf(index)).fileName();
    refreshDownloadDisplay();
}

void Widget::onRetryStarted(int index, int attempt)
{
    const QString name = QFileInfo(session->localPathOf(index)).fileName();
    detailText = QStringLiteral("第%1次重试下载: %2").arg(QString::number(attempt), name);
    refreshStatusLabels();
}

void Widget::onFileDone(int index)
{
    logInfo(QStringLiteral("文件下载成功并验证通过:") + session->localPathOf(index));
    currentIndex = index + 1;
}

void Widget::onSessionFinished(const DownloadOutcome &outcome)
{
    if (!outcome.failure.isEmpty())
        detailText = outcome.failure;
    onUpdateCompleted(outcome.status == DownloadOutcome::Downloaded);
}

QList<int> Widget::retryDelays() const
{
    return retryDelaysMs ? *retryDelaysMs : ConfigStore::instance().retryDelaysMs();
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

void Widget::onUpdateCompleted(bool success)
{
    updating = false;
    cancelRequested = false;
    // A session still running (the window ends the phase itself) stops without another word.
    if (session && session->isRunning()) {
        disconnect(session.get(), nullptr, this, nullptr);
        session->cancel();
    }
    // What the paced display still holds back goes up now; the end's own texts follow.
    applyDownloadDisplay();

    if (success) {
        ui->label_update->setText(tr("更新完成!"));
        ui->progressBar_updatefile->setValue(100);
    } else {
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
    // The installation's own records stay: what it holds (the version file and the verified manifest, against
    // which the next signed release is judged), its roll-out identity, the outcome of the last run, the journal.
    static const QStringList records{texts::UpdateIni,
                                     QFileInfo(release::ManifestPath).fileName(),
                                     QFileInfo(release::SignaturePath).fileName(),
                                     QFileInfo(rollout::IdentityFile).fileName(),
                                     texts::LastRunJson,
                                     texts::ApplyJournalJson};
    const QFileInfoList entries = listFolder(updateDir, ListingOrder::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (records.contains(entry.fileName()))
            continue;
        if (entry.isDir())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    logInfo(QStringLiteral("取消/失败后清理临时文件完成"));
}
