// Putting the backup of this update back into the installation.
#include "control/controler.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "fileops/fileoperationmanager.h"
#include "base/pathrules.h"

bool CControler::rollbackFiles()
{
    // A backup value that reaches the application folder would copy the installation onto itself,
    // deleting every file before its copy: treat it as no backup at all.
    const QString backupValue = ConfigStore::instance().backupPath();
    if (reachesApplicationFolder(backupValue)) {
        logError(QStringLiteral("备份目录未配置").toStdString());
        return false;
    }

    // init() makes the manager; a controller used without it still needs one here.
    if (!fileManager)
        fileManager = new CFileOperationManager(this);

    if (!fileManager->rollbackDirectory(appFolder + backupValue, appFolder, QStringList())) {
        errorText = fileManager->lastErrorText();
        logError((QStringLiteral("回退文件失败:") + errorText).toStdString());
        return false;
    }

    removeTempFolder();
    removeBackupFolder();
    logInfo(QStringLiteral("文件回退完成").toStdString());
    return true;
}
