// Applying a download: saving the installed files that the download replaces, copying the downloaded tree
// over the installation, and the version file and manifest of both steps.
#include "fileops/backupreplace.h"

#include "base/filecompare.h"
#include "base/folderlisting.h"
#include "base/logging.h"
#include "config/constants.h"
#include "fileops/copywalk.h"
#include "fileops/durablefile.h"
#include "fileops/failurereason.h"
#include "fileops/faultinjection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Saves one special file without replacing a backup that exists already.
bool backupSpecialFile(const QString &source, const QString &target, const QString &savedText,
                       const QString &failedText)
{
    if (!QFileInfo::exists(source))
        return true;
    QDir().mkpath(QFileInfo(target).absolutePath());
    QString error;
    bool saved = false;
    if (QFileInfo::exists(target)) {
        // A separate backup that holds the same content is as good as a fresh copy: the backup walk itself
        // saves "update/update.ini" when the download has one. The file itself (a backup folder that is the
        // application folder) is no backup.
        const bool itself = QFileInfo(source).canonicalFilePath() == QFileInfo(target).canonicalFilePath();
        saved = !itself && haveSameContent(source, target);
        error = itself ? QStringLiteral("the backup would be the file itself")
                       : QStringLiteral("another backup is there already");
    } else {
        saved = fileops::copyFileData(source, target, -1, error);
        fileops::applyStepDone();
    }
    if (!saved) {
        logError(fileops::withReason(failedText + source, error));
        return false;
    }
    logInfo(savedText + source + QStringLiteral("->") + target);
    return true;
}

} // namespace

namespace fileops {

bool backupFiles(const WorkFolders &folders)
{
    logInfo(QStringLiteral("开始执行文件备份操作"));
    QDir().mkpath(folders.backup);
    listTempEntries(folders);

    if (!folders.downloadIsInstallation()) {
        const QFileInfoList entries = listFolder(folders.temporary, ListingOrder::ByNameIgnoreCase);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (name == texts::UpdateExe || name == texts::UpdateIni || name == texts::Md5Txt)
                continue;
            const QString installed = folders.application + name;
            const QString backup = folders.backup + name;
            // A backup copy that fails (a full disk, an unreadable file) ends the update before anything
            // is replaced.
            const bool saved = entry.isDir() ? backupTree(entry.absoluteFilePath(), installed, backup)
                                             : !isFileOrLink(installed) || backupFile(installed, backup);
            if (!saved)
                return false;
        }
    }

    if (!backupSpecialFiles(folders)) {
        logError(QStringLiteral("备份特殊文件失败"));
        return false;
    }
    logInfo(QStringLiteral("文件备份操作完成"));
    return true;
}

// The version file comes first, and if it cannot be saved the manifest is not tried.
bool backupSpecialFiles(const WorkFolders &folders)
{
    if (!backupSpecialFile(folders.application + texts::UpdateFolder + texts::UpdateIni,
                           folders.backup + texts::UpdateFolder + texts::UpdateIni,
                           QStringLiteral("备份update.ini成功:"), QStringLiteral("备份update.ini失败:")))
        return false;
    return backupSpecialFile(folders.application + texts::Md5Txt, folders.backup + texts::Md5Txt,
                             QStringLiteral("备份md5.txt成功:"), QStringLiteral("备份md5.txt失败:"));
}

bool replaceFiles(const WorkFolders &folders)
{
    logInfo(QStringLiteral("开始执行文件替换操作"));

    if (!folders.downloadIsInstallation()) {
        const QFileInfoList entries = listFolder(folders.temporary, ListingOrder::ByNameIgnoreCase);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (name == texts::UpdateExe)
                continue;
            const QString source = entry.absoluteFilePath();
            const QString destination = name == texts::UpdateIni
                                            ? folders.application + texts::UpdateFolder + texts::UpdateIni
                                            : folders.application + name;
            const QString pair = source + QStringLiteral("->") + destination;
            QString reason;
            if (entry.isDir()) {
                if (!copyTree(source, destination, ListingOrder::ByName, CopyLogging::EachStep, &reason)) {
                    logError(withReason(QStringLiteral("复制目录失败:") + pair, reason));
                    return false;
                }
            } else if (entry.isFile()) {
                if (!copyFile(source, destination, CopyLogging::EachStep, &reason)) {
                    logError(withReason(QStringLiteral("替换文件失败:") + pair, reason));
                    return false;
                }
            }
        }
    }

    if (!replaceSpecialFiles(folders)) {
        logError(QStringLiteral("替换特殊文件失败"));
        return false;
    }
    logInfo(QStringLiteral("文件替换操作完成"));
    return true;
}

bool replaceSpecialFiles(const WorkFolders &folders)
{
    struct Promotion
    {
        QString source;
        QString destination;
        QString missingText;
        QString failedText;
        QString doneText;
    };
    const Promotion promotions[] = {
        {folders.application + texts::UpdateFolder + texts::UpdateTmpIni,
         folders.application + texts::UpdateFolder + texts::UpdateIni, QStringLiteral("临时update.ini文件不存在:"),
         QStringLiteral("替换update.ini失败:"), QStringLiteral("替换update.ini成功:")},
        {folders.application + texts::UpdateFolder + texts::Md5TmpTxt, folders.application + texts::Md5Txt,
         QStringLiteral("临时md5.txt文件不存在:"), QStringLiteral("替换md5.txt失败:"),
         QStringLiteral("替换md5.txt成功:")},
    };
    for (const Promotion &promotion : promotions) {
        if (!QFileInfo::exists(promotion.source)) {
            logWarn(promotion.missingText + promotion.source);
            continue;
        }
        const QString pair = promotion.source + QStringLiteral("->") + promotion.destination;
        QString reason;
        if (!copyFile(promotion.source, promotion.destination, CopyLogging::EachStep, &reason)) {
            logError(withReason(promotion.failedText + pair, reason));
            return false;
        }
        logInfo(promotion.doneText + pair);
    }
    return true;
}

// An empty list can mean a missing folder or one that holds nothing but update.exe; only the first
// logs an error.
QStringList listTempEntries(const WorkFolders &folders)
{
    if (!QDir(folders.temporary).exists()) {
        logError(QStringLiteral("临时目录不存在:") + folders.temporary);
        return QStringList();
    }
    QStringList names;
    const QFileInfoList entries = listFolder(folders.temporary, ListingOrder::ByNameIgnoreCase);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() != texts::UpdateExe)
            names.append(entry.fileName());
    }
    return names;
}

} // namespace fileops
