#include "fileops/fileoperationmanager.h"

#include "base/folderlisting.h"
#include "base/logging.h"
#include "base/pathrules.h"
#include "fileops/copywalk.h"
#include "fileops/durablefile.h"
#include "fileops/failurereason.h"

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
    if (entries.isEmpty() && QDir(backup).exists()) {
        const QFileInfoList listed = listFolder(backup, ListingOrder::ByNameIgnoreCase, LinkListing::Every);
        for (const QFileInfo &entry : listed)
            entries.append(entry.fileName());
    }

    const QString backupRoot = withTrailingSlash(backup);
    const QString targetRoot = withTrailingSlash(target);
    for (const QString &name : qAsConst(entries)) {
        const QString source = backupRoot + name;
        const QString destination = targetRoot + name;
        // A saved symbolic link is put back as a link, whether or not what it points at exists.
        if (fileops::entryKind(source) == fileops::EntryKind::Missing)
            continue;

        const QString parentFolder = QFileInfo(destination).absolutePath();
        QString reason;
        if (!QDir(parentFolder).exists() && !fileops::makeFolder(parentFolder, reason)) {
            lastError = fileops::withReason(QStringLiteral("无法创建目标文件目录: ") + parentFolder, reason);
            return false;
        }

        if (fileops::isWalkedFolder(source)) {
            if (!fileops::copyTree(source, destination, ListingOrder::ByNameIgnoreCase, fileops::CopyLogging::Quiet,
                                   &reason)) {
                lastError = fileops::withReason(
                    QStringLiteral("回退目录失败: ") + source + QStringLiteral(" -> ") + destination, reason);
                return false;
            }
        } else {
            QFile installed(destination);
            if (fileops::entryKind(destination) != fileops::EntryKind::Missing && !installed.remove()) {
                lastError =
                    fileops::withReason(QStringLiteral("删除目标文件失败: ") + destination, installed.errorString());
                return false;
            }
            if (!fileops::copyFileData(source, destination, -1, reason)) {
                lastError = fileops::withReason(
                    QStringLiteral("回退文件失败: ") + source + QStringLiteral(" -> ") + destination, reason);
                return false;
            }
        }
        logInfo(QStringLiteral("回退文件成功:") + source + QStringLiteral("->") + destination);
    }
    return true;
}
