/*
 * Restores a backup over an installation entry by entry: a folder is merged into the target
 * through copyDirectory, which hands the work to fileops::copyTree, while a single file is deleted
 * and copied afresh. rollbackDirectory stops at the first failure and leaves the entries restored
 * before it in place. The cause stays in lastError, which a later success does not clear, so read
 * it only after a false result.
 */
#include "fileops/fileoperationmanager.h"

#include "base/folderlisting.h"
#include "base/logging.h"
#include "base/pathrules.h"
#include "fileops/copywalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

CFileOperationManager::CFileOperationManager(QObject *parent) : QObject(parent) {}

bool CFileOperationManager::isReady() const
{
    return true;
}

bool CFileOperationManager::copyDirectory(const QString &source, const QString &destination)
{
    return fileops::copyTree(source, destination, ListingOrder::ByNameIgnoreCase, fileops::CopyLogging::Quiet);
}

bool CFileOperationManager::rollbackDirectory(const QString &backup, const QString &target, QStringList entries)
{
    // With no names given and no backup folder, the loop below has nothing to do and the result is
    // true.
    if (entries.isEmpty() && QDir(backup).exists()) {
        const QFileInfoList listed = listFolder(backup, ListingOrder::ByNameIgnoreCase);
        for (const QFileInfo &entry : listed)
            entries.append(entry.fileName());
    }

    const QString backupRoot = withTrailingSlash(backup);
    const QString targetRoot = withTrailingSlash(target);
    for (const QString &name : qAsConst(entries)) {
        const QString source = backupRoot + name;
        const QString destination = targetRoot + name;
        const QFileInfo sourceInfo(source);
        // A name the backup lacks is no failure: whatever target holds under it stays untouched.
        if (!sourceInfo.exists())
            continue;

        const QString parentFolder = QFileInfo(destination).absolutePath();
        if (!QDir(parentFolder).exists() && !QDir().mkpath(parentFolder)) {
            lastError = QStringLiteral("无法创建目标文件目录: ") + parentFolder;
            return false;
        }

        if (sourceInfo.isDir()) {
            if (!copyDirectory(source, destination)) {
                lastError = QStringLiteral("回退目录失败: ") + source + QStringLiteral(" -> ") + destination;
                return false;
            }
        } else {
            // QFile::copy refuses to overwrite an existing file, so the old one has to go first.
            if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
                lastError = QStringLiteral("删除目标文件失败: ") + destination;
                return false;
            }
            if (!QFile::copy(source, destination)) {
                lastError = QStringLiteral("回退文件失败: ") + source + QStringLiteral(" -> ") + destination;
                return false;
            }
        }
        logInfo(QStringLiteral("回退文件成功:") + source + QStringLiteral("->") + destination);
    }
    return true;
}
