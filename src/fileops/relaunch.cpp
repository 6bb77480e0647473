// The end of a run: the self-update decision and the hand-over to the host program or the update helper.
#include "fileops/relaunch.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/delayedstart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <exception>

namespace {

QString inApplicationFolder(const QString &name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

} // namespace

bool holdsNewUpdateExe(const WorkFolders &folders)
{
    // A temporary folder that is the application folder holds the running tool, not a new copy of it.
    return !folders.downloadIsInstallation() && QFileInfo(folders.temporary + texts::UpdateExe).isFile();
}

ProgramStart hostProgramStart()
{
    return {inApplicationFolder(ConfigStore::instance().hostExe()), {}};
}

ProgramStart updateHelperStart()
{
    return {inApplicationFolder(ConfigStore::instance().updateHelperExe()), {texts::UpdateExe, texts::UpdateExe}};
}

namespace fileops {

bool needsSelfUpdate(const WorkFolders &folders)
{
    if (!QDir(folders.temporary).exists()) {
        logError(QStringLiteral("临时目录不存在:") + folders.temporary);
        return false;
    }
    const QString newExe = folders.temporary + texts::UpdateExe;
    if (holdsNewUpdateExe(folders)) {
        logInfo(QStringLiteral("发现需要自我更新的update.exe文件:") + newExe);
        return true;
    }
    logInfo(QStringLiteral("临时目录下没有update.exe文件，无需自我更新"));
    return false;
}

HandOver handOver(ProgramStart (*choose)(), QString &errorText, QString &missing)
{
    try {
        ConfigStore::instance().reload();
        const ProgramStart start = choose();
        if (!QFileInfo(start.program).isFile()) {
            missing = start.program;
            return HandOver::Missing;
        }
        startDelayed(start.program, start.arguments);
        return HandOver::Started;
    } catch (const std::exception &ex) {
        errorText = QStringLiteral("Failed to launch main program: %1").arg(QString::fromLocal8Bit(ex.what()));
        return HandOver::Failed;
    }
}

} // namespace fileops
