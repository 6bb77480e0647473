// Removing the work folders once they have served, and the executable a self-update leaves behind.
#include "fileops/cleanup.h"

#include "base/logging.h"
#include "base/pathrules.h"
#include "config/constants.h"
#include "fileops/failurereason.h"

#include <QDebug>
#include <QDir>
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

bool removeFetchedCopies(const WorkFolders &folders)
{
    bool removed = true;
    for (const QString &name : {texts::UpdateTmpIni, texts::Md5TmpTxt}) {
        const QString path = folders.application + texts::UpdateFolder + name;
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        // A folder says no more than that something in it stayed.
        QFile file(path);
        const bool folder = info.isDir() && !info.isSymLink();
        const bool gone = folder ? QDir(path).removeRecursively() : file.remove();
        if (!gone) {
            logError(withReason(QStringLiteral("无法删除旧的临时文件:") + path,
                                folder ? QStringLiteral("something in the folder stayed") : file.errorString()));
            removed = false;
        }
    }
    return removed;
}

void removeSelfUpdateCopies(const QString &applicationFolder)
{
    for (const char *suffix : {".new", ".old"}) {
        const QString path = applicationFolder + texts::UpdateExe + QLatin1String(suffix);
        if (!QFileInfo::exists(path))
            continue;
        QFile file(path);
        if (file.remove())
            logWarn(QStringLiteral("Removed what a cut-off self-update left: ") + path);
        else
            logError(withReason(QStringLiteral("Cannot remove what a cut-off self-update left: ") + path,
                                file.errorString()));
    }
}

void removeLeftoverUpdateExe(const QString &applicationFolder, const QString &updateExe)
{
    // The helper parks the replaced executable here, whatever [Paths] Temp says. A name that leaves that
    // folder (an update may bring its own system.cfg) names no leftover of ours.
    const QString path = applicationFolder + QStringLiteral("UpdateTmp/") + updateExe;
    if (updateExe.isEmpty() || !isContainedRelativePath(updateExe) || !QFileInfo::exists(path))
        return;
    QFile file(path);
    if (file.remove()) {
        qDebug() << "Successfully deleted temporary file:" << path;
        logInfo("Deleted temp file: " + path);
    } else {
        qWarning() << "Failed to delete file (permission denied or in use?):" << path;
        logError(withReason("Failed to delete file: " + path, file.errorString()));
    }
}

} // namespace fileops
