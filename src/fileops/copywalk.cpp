// The recursive copies of the file operations: plain copy, copy of a tree, and the backup of one downloaded folder.
#include "fileops/copywalk.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "fileops/applyjournal.h"
#include "fileops/durablefile.h"
#include "fileops/failurereason.h"
#include "fileops/faultinjection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace fileops {

namespace {

// putInPlace for a destination whose kind (and, for a file, mode) is known already.
bool putInPlaceOver(const QString &content, const QString &destination, EntryKind installed, int installedMode,
                    QString &error, bool bLink)
{
    const QString staged = stagedPathFor(destination);
    // A file that is replaced keeps its mode; one that is new gets the mode its content asks for.
    const int mode = installed == EntryKind::File ? installedMode : modeForNewFile(content);
    return retryWhileLocked(destination, error, [&] {
        const bool staged_ = bLink ? linkOrCopy(content, staged, error) : copyFileData(content, staged, mode, error);
        applyStepDone();
        RenameResult renamed = lastCopyWasLocked() ? RenameResult::Locked : RenameResult::Failed;
        if (staged_) {
            renamed = installed == EntryKind::File ? replaceFile(staged, destination, error)
                                                   : renameOver(staged, destination, error);
            applyStepDone();
        }
        if (renamed != RenameResult::Done)
            QFile::remove(staged);
        return renamed;
    });
}

// Hands a failure's reason to a caller that asked for it; false.
bool failed(QString *reason, const QString &error)
{
    if (reason)
        *reason = error;
    return false;
}

// copyFile; folderExists when the caller has made the destination's folder.
bool copyFileInto(const QString &source, const QString &destination, CopyLogging logging, bool folderExists,
                  QString *reason)
{
    const bool logged = logging == CopyLogging::EachStep;
    if (!folderExists)
        QDir().mkpath(QFileInfo(destination).absolutePath());

    // A folder standing where the file goes is not replaced by one. A symbolic link is: the rename puts the
    // file in the link's place, and what the link points at is left alone.
    int installedMode = -1;
    const EntryKind installed = entryKind(destination, &installedMode);
    if (installed == EntryKind::Other) {
        if (logged)
            logError(withReason(QStringLiteral("无法删除现有文件:") + destination, notARegularFile()));
        return failed(reason, notARegularFile());
    }

    const QString pair = source + QStringLiteral("->") + destination;
    QString error;
    if (!putInPlaceOver(source, destination, installed, installedMode, error, false)) {
        if (logged) {
            logError(QStringLiteral("文件复制失败:") + pair);
            logWarn(QStringLiteral("Cause: ") + error);
        }
        return failed(reason, error);
    }
    if (logged)
        logInfo(QStringLiteral("文件复制成功:") + pair);
    return true;
}

// backupFile; folderExists when the caller has made the backup's folder.
bool backupFileInto(const QString &installed, const QString &backup, bool folderExists)
{
    // A backup that is already there is the older, installed state: keep it. A link to nothing is there too.
    if (entryKind(backup) != EntryKind::Missing)
        return true;
    if (!folderExists)
        QDir().mkpath(QFileInfo(backup).absolutePath());
    QString error;
    const bool copied = copyFileData(installed, backup, -1, error);
    applyStepDone();
    if (!copied) {
        QFile::remove(backup);
        logError(withReason(QStringLiteral("Cannot back up ") + installed + QStringLiteral("->") + backup, error));
    }
    return copied;
}

} // namespace

bool retryWhileLocked(const QString &path, QString &error, const std::function<RenameResult()> &step)
{
    const ConfigStore &config = ConfigStore::instance();
    const int tries = config.replaceTries();
    int waitMs = config.replaceRetryMs();
    for (int attempt = 1;; ++attempt) {
        const RenameResult result = step();
        if (result == RenameResult::Done)
            return true;
        if (result != RenameResult::Locked || attempt >= tries)
            return false;
        logWarn(QStringLiteral("The file is locked (%1), trying again in %2 ms: ").arg(error).arg(waitMs) + path);
        QThread::msleep(static_cast<unsigned long>(waitMs));
        waitMs *= 2;
    }
}

// Looks up what stands at destination and leaves the rest to the retry loop. A folder there is not
// refused up front, as copyFileInto does, but left to the rename.
bool putInPlace(const QString &content, const QString &destination, QString &error, bool bLink)
{
    int installedMode = -1;
    const EntryKind installed = entryKind(destination, &installedMode);
    return putInPlaceOver(content, destination, installed, installedMode, error, bLink);
}

bool copyFile(const QString &source, const QString &destination, CopyLogging logging, QString *reason)
{
    return copyFileInto(source, destination, logging, false, reason);
}

bool copyTree(const QString &source, const QString &destination, ListingOrder order, CopyLogging logging,
              QString *reason)
{
    const bool logged = logging == CopyLogging::EachStep;
    if (!QDir(source).exists()) {
        if (logged)
            logError(QStringLiteral("源目录不存在，无法拷贝:") + source);
        return failed(reason, QStringLiteral("no such folder"));
    }
    QString error;
    if (!QDir(destination).exists() && !makeFolder(destination, error)) {
        if (logged)
            logError(withReason(QStringLiteral("无法创建目标目录:") + destination, error));
        return failed(reason, error);
    }

    // A link to nothing too: the rollback's copy-back of a saved folder puts it back.
    const QFileInfoList entries = listFolder(source, order, LinkListing::Every);
    for (const QFileInfo &entry : entries) {
        const QString from = source + QLatin1Char('/') + entry.fileName();
        const QString to = destination + QLatin1Char('/') + entry.fileName();
        const bool copied = isWalkedFolder(from) ? copyTree(from, to, order, logging, reason)
                                                 : copyFileInto(from, to, logging, true, reason);
        if (!copied)
            return false;
    }
    return true;
}

bool backupFile(const QString &installed, const QString &backup)
{
    return backupFileInto(installed, backup, false);
}

bool backupTree(const QString &source, const QString &installed, const QString &backup)
{
    if (!QDir(source).exists()) {
        logError(QStringLiteral("源目录不存在，无法备份:") + source);
        return true;
    }
    // A file where the download brings a folder: nothing is installed below it, and the file itself is saved
    // at backup, the place a folder would take.
    if (isFileOrLink(installed) && !QFileInfo(installed).isDir())
        return true;
    QDir().mkpath(backup);

    const QFileInfoList entries = listFolder(source, ListingOrder::ByName);
    for (const QFileInfo &entry : entries) {
        const QString installedChild = installed + QLatin1Char('/') + entry.fileName();
        const QString backupChild = backup + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!backupTree(source + QLatin1Char('/') + entry.fileName(), installedChild, backupChild))
                return false;
        } else if (isFileOrLink(installedChild) && !backupFileInto(installedChild, backupChild, true)) {
            return false;
        }
    }
    return true;
}

} // namespace fileops
