// Removing the work folders once they have served, and the executable a self-update leaves behind.
#include "fileops/cleanup.h"

#include "base/logging.h"
#include "base/pathrules.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace fileops {

void removeBackupFolder(const WorkFolders &folders)
{
    removeWorkFolder(folders.backup, folders.backupValue);
}

void removeTempFolder(const WorkFolders &folders)
{
    removeWorkFolder(folders.temporary, folders.temporaryValue);
}

void removeLeftoverUpdateExe(const QString &applicationFolder, const QString &updateExe)
{
    // The helper parks the replaced executable here, whatever [Paths] Temp says. A name that leaves that
    // folder (an update may bring its own system.cfg) names no leftover of ours.
    const QString path = applicationFolder + QStringLiteral("UpdateTmp/") + updateExe;
    if (updateExe.isEmpty() || !isContainedRelativePath(updateExe) || !QFileInfo::exists(path))
        return;
    if (QFile::remove(path)) {
        qDebug() << "Successfully deleted temporary file:" << path;
        logInfo("Deleted temp file: " + path);
    } else {
        qWarning() << "Failed to delete file (permission denied or in use?):" << path;
        logError("Failed to delete file: " + path);
    }
}

} // namespace fileops
