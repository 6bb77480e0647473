// Removing the work folders once they have served, and the executable a self-update leaves behind.
#include "control/controler.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "base/pathrules.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

void CControler::removeBackupFolder()
{
    removeWorkFolder(backupFolder, ConfigStore::instance().backupPath());
}

void CControler::removeTempFolder()
{
    removeWorkFolder(tempFolder, ConfigStore::instance().tempPath());
}

void CControler::removeLeftoverUpdateExe()
{
    // The helper parks the replaced executable here, whatever [Paths] Temp says. A name that leaves that
    // folder (an update may bring its own system.cfg) names no leftover of ours.
    const QString name = ConfigStore::instance().updateExe();
    const QString path = appFolder + QStringLiteral("UpdateTmp/") + name;
    if (name.isEmpty() || !isContainedRelativePath(name) || !QFileInfo::exists(path))
        return;
    if (QFile::remove(path)) {
        qDebug() << "Successfully deleted temporary file:" << path;
        logInfo("Deleted temp file: " + path.toStdString());
    } else {
        qWarning() << "Failed to delete file (permission denied or in use?):" << path;
        logError("Failed to delete file: " + path.toStdString());
    }
}
