// Putting the backup of this update back into the installation.
#include "fileops/rollback.h"

#include "base/logging.h"
#include "base/pathrules.h"
#include "fileops/cleanup.h"
#include "fileops/fileoperationmanager.h"

namespace fileops {

bool rollbackFiles(const WorkFolders &folders, CFileOperationManager &manager, QString &errorText)
{
    // A backup value that reaches the application folder would copy the installation onto itself,
    // deleting every file before its copy: treat it as no backup at all.
    if (reachesApplicationFolder(folders.backupValue)) {
        logError(QStringLiteral("备份目录未配置"));
        return false;
    }

    if (!manager.rollbackDirectory(folders.application + folders.backupValue, folders.application, QStringList())) {
        errorText = manager.lastErrorText();
        logError(QStringLiteral("回退文件失败:") + errorText);
        return false;
    }

    removeTempFolder(folders);
    removeBackupFolder(folders);
    logInfo(QStringLiteral("文件回退完成"));
    return true;
}

} // namespace fileops
