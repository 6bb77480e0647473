#include "download/downloadsession.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "download/downloadtransport.h"
#include "download/receivedfile.h"
#include "fileops/downloadguard.h"
#include "release/releasecheck.h"

#include <QCoreApplication>
#include <QFileInfo>

DownloadSession::DownloadSession(DownloadTransport *transport, QObject *parent)
    : QObject(parent), transport(transport), retryDelaysMs(ConfigStore::instance().retryDelaysMs())
{
    temporaryFolder =
        WorkFolders::fromConfig(ConfigStore::instance(), QCoreApplication::applicationDirPath() + QLatin1Char('/'))
            .temporary;
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &DownloadSession::onRetryTimeout);
    connect(transport, &DownloadTransport::attemptEnded, this, &DownloadSession::onAttemptEnded);
}

DownloadSession::~DownloadSession() = default;

QString DownloadSession::refusedEntry(const WorkFolders &folders, const QStringList &entries)
{
    // Such an entry would overwrite the backup, the download or the check's own files when the update is applied.
    return fileops::refusedWorkEntry(folders, entries);
}

bool DownloadSession::acceptSignedRelease(ReleaseCheck &check, const QString &announcedVersion,
                                          const QStringList &offered, const FetchOne &fetchOne)
{
    // A file the server does not have leaves nothing behind; the check then names what is missing.
    fetchOne(release::ManifestPath, check.manifestFile(), release::MaxManifestBytes);
    fetchOne(release::SignaturePath, check.signatureFile(), release::MaxSignatureBytes);
    return check.acceptDownloadedManifest(announcedVersion) && check.checkOffered(offered);
}

QString DownloadSession::localPathOf(int index) const
{
    return files.at(index).localPath;
}

bool DownloadSession::isChecking() const
{
    return releaseCheck && releaseCheck->isActive();
}

void DownloadSession::start(const QVector<DownloadItem> &items)
{
    files = items;
    result = DownloadOutcome();
    current = DownloadProgress();
    current.fileCount = files.size();
    running = true;
    startFile(0);
}

void DownloadSession::startFile(int index)
{
    file.reset();
    current.fileIndex = index;
    current.fileBytes = 0;
    current.fileSize = -1;
    current.attempt = 0;
    if (index >= files.size()) {
        current.fileName.clear();
        if (isChecking() && !releaseCheck->checkRest())
            finish(DownloadOutcome::Refused, releaseCheck->failure());
        else
            finish(DownloadOutcome::Downloaded);
        return;
    }
    const DownloadItem &item = files.at(index);
    current.fileName = QFileInfo(item.path).fileName();
    failedAttempts = 0;
    fileReported = false;
    resumable = false;
    validator.clear();
    resumeFrom = 0;
    const bool patching = startPatch(index);
    if (!patching)
        file = std::make_unique<ReceivedFile>(expectationOf(index), releaseCheck, &shared);
    emit fileStarted(index);
    // A view may have cancelled meanwhile.
    if (!running)
        return;
    if (patching)
        transport->fetchPatch(index, patched->chosen().patchPath, this);
    else
        fetchCurrent();
}

ReceivedFile::Expectation DownloadSession::expectationOf(int index) const
{
    const DownloadItem &item = files.at(index);
    ReceivedFile::Expectation expected;
    expected.localPath = localPathOf(index);
    expected.checkedPath = item.path;
    expected.md5 = item.md5;
    expected.maxFileSize = ConfigStore::instance().maxFileSize();
    expected.spaceFolder = temporaryFolder;
    expected.inPlace = uncheckedInPlace && item.md5.isEmpty() && !isChecking();
    return expected;
}

bool DownloadSession::startPatch(int index)
{
    patched.reset();
    const DownloadItem &item = files.at(index);
    if (item.patches.isEmpty())
        return false;
    auto candidate = std::make_unique<PatchedFile>(item.patches);
    const auto baseCheck =
        item.md5.isEmpty() && !isChecking() ? PatchedFile::BaseCheck::ByBaseDigest : PatchedFile::BaseCheck::ByResult;
    QString why;
    if (!candidate->prepare(baseCheck, why)) {
        logInfo(QStringLiteral("不使用补丁，下载整个文件: %1 (%2)").arg(item.path, why));
        return false;
    }
    // The result is checked and stored as the whole file would be; a refusal leaves the signed release check
    // ready for the whole file. Where the channel lists no digest and nothing is signed, the patch's and the base's
    // digests vouch for it before the file counts, and a refused one is removed like a broken download.
    ReceivedFile::Expectation expected = expectationOf(index);
    expected.tentative = true;
    file = std::make_unique<ReceivedFile>(expected, releaseCheck, &shared);
    candidate->setTarget(file.get());
    patched = std::move(candidate);
    return true;
}

void DownloadSession::fallBackToWholeFile(const QString &why)
{
    const int index = current.fileIndex;
    logWarn(QStringLiteral("补丁失败，改为下载整个文件: %1 (%2)").arg(files.at(index).path, why));
    file->discard();
    patched.reset();
    file = std::make_unique<ReceivedFile>(expectationOf(index), releaseCheck, &shared);
    current.fileBytes = 0;
    current.fileSize = -1;
    fetchCurrent();
}

BodySink &DownloadSession::sinkInUse()
{
    if (patched)
        return *patched;
    return *file;
}

void DownloadSession::fetchCurrent()
{
    transport->fetch(current.fileIndex, this, resumeFrom, validator);
}

BodyVerdict DownloadSession::beginBody(const BodyStart &start)
{
    // A patch is fetched whole: its bytes say nothing of how to resume the file.
    resumable = !patched && start.resumable && !start.validator.isEmpty();
    validator = patched ? QByteArray() : start.validator;
    const BodyVerdict verdict = sinkInUse().beginBody(start);
    current.fileBytes = file->bytesStored();
    if (patched)
        current.fileSize = patched->chosen().entry.targetSize;
    else
        current.fileSize = start.length >= 0 ? start.offset + start.length : -1;
    emit progressed(current);
    return verdict;
}

BodyVerdict DownloadSession::appendBody(const QByteArray &bytes)
{
    const BodyVerdict verdict = sinkInUse().appendBody(bytes);
    current.fileBytes = file->bytesStored();
    emit progressed(current);
    return verdict;
}

BodyVerdict DownloadSession::endBody()
{
    const BodyVerdict verdict = sinkInUse().endBody();
    // Told at once: the transport may be held up in a nested loop (a question box) before it reports the end.
    if (file->isComplete() && !fileReported) {
        fileReported = true;
        emit fileDone(current.fileIndex);
    }
    return verdict;
}

QString DownloadSession::refusalText() const
{
    if (patched)
        return patched->refusalText();
    return file ? file->refusalText() : QString();
}

void DownloadSession::onAttemptEnded(const AttemptEnd &end)
{
    if (!running || !file)
        return;
    if (end.whole && file->isComplete()) {
        if (patched)
            logInfo(QStringLiteral("已由补丁生成文件: %1 (补丁 %2 字节, 文件 %3 字节)")
                        .arg(files.at(current.fileIndex).path)
                        .arg(patched->chosen().entry.patchSize)
                        .arg(file->bytesStored()));
        patched.reset();
        const int index = current.fileIndex;
        current.doneBytes += file->bytesStored();
        if (!fileReported) {
            fileReported = true;
            emit fileDone(index);
        }
        if (running)
            startFile(index + 1);
        return;
    }
    // Whatever failed in a patch, the whole file may still be sound.
    if (patched) {
        const QString why = patched->refusalText();
        fallBackToWholeFile(why.isEmpty() ? end.failure : why);
        return;
    }
    // A refusal by the signed release check, wherever the transport met it, ends the download.
    if (isChecking() && releaseCheck->hasFailed()) {
        finish(DownloadOutcome::Refused, releaseCheck->failure());
        return;
    }
    // The file's own rules speak first: a body they refused is no network failure.
    const BodyVerdict verdict = file->verdict();
    const bool refusedByFile = verdict != BodyVerdict::Stored;
    const QString failure = refusedByFile ? file->refusalText() : end.failure;
    if (verdict == BodyVerdict::Refused) {
        finish(DownloadOutcome::Refused, failure);
        return;
    }
    const bool passing = refusedByFile ? mayTryAgain(verdict) : end.passing;
    if (!passing) {
        logError(refusedByFile ? file->logText() : failure);
        finish(DownloadOutcome::Failed, failure);
        return;
    }
    if (failedAttempts >= retryDelaysMs.size()) {
        logError(failure);
        if (!retryDelaysMs.isEmpty())
            logError(QStringLiteral("下载最终失败，已达到最大重试次数: ") + current.fileName);
        finish(DownloadOutcome::Failed, failure);
        return;
    }
    const int delay = retryDelaysMs.at(failedAttempts++);
    logInfo(failure);
    logWarn(QStringLiteral("下载失败，等待重试: ") + current.fileName);
    logInfo(QStringLiteral("等待%1毫秒后重试").arg(delay));
    // The next attempt asks only for the rest when the sender offered ranges for the bytes on disk.
    if (resumable && file->bytesStored() > 0) {
        resumeFrom = file->bytesStored();
    } else {
        file->startAfresh();
        resumeFrom = 0;
        validator.clear();
    }
    emit retryScheduled(current.fileIndex, failedAttempts, delay);
    if (running)
        retryTimer.start(delay);
}

void DownloadSession::onRetryTimeout()
{
    if (!running)
        return;
    current.attempt = failedAttempts;
    logInfo(QStringLiteral("重试下载: %1, 尝试次数: %2").arg(current.fileName, QString::number(failedAttempts)));
    emit retryStarted(current.fileIndex, failedAttempts);
    if (running)
        fetchCurrent();
}

void DownloadSession::cancel()
{
    if (!running)
        return;
    finish(DownloadOutcome::Cancelled);
}

void DownloadSession::finish(DownloadOutcome::Status status, const QString &failure)
{
    running = false;
    retryTimer.stop();
    transport->stop();
    result.status = status;
    result.failure = failure;
    result.fileIndex = status == DownloadOutcome::Downloaded ? -1 : current.fileIndex;
    // No unfinished part may stay behind in the temporary folder.
    if (file)
        file->discard();
    patched.reset();
    emit finished(result);
}
