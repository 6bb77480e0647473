// The end of a run: the self-update decision and the hand-over to the host program or the update helper.
#include "fileops/relaunch.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "control/controler.h"
#include "fileops/delayedstart.h"
#include "base/pathrules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <exception>

namespace {

QString inApplicationFolder(const QString &name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

// Settings are read again first: the update may have brought a new system.cfg.
bool handOver(ProgramStart (*choose)(), bool &success, QString &errorText)
{
    try {
        ConfigStore::instance().reload();
        const ProgramStart start = choose();
        startDelayed(start.program, start.arguments);
        return true;
    } catch (const std::exception &ex) {
        success = false;
        errorText = QStringLiteral("Failed to launch main program: %1").arg(QString::fromLocal8Bit(ex.what()));
        return false;
    }
}

} // namespace

bool holdsNewUpdateExe(const QString &tempFolder)
{
    // A temporary folder that is the application folder holds the running tool, not a new copy of it.
    return !reachesApplicationFolder(ConfigStore::instance().tempPath()) &&
           QFileInfo(tempFolder + texts::UpdateExe).isFile();
}

ProgramStart hostProgramStart()
{
    return {inApplicationFolder(ConfigStore::instance().hostExe()), {}};
}

ProgramStart updateHelperStart()
{
    return {inApplicationFolder(ConfigStore::instance().updateHelperExe()), {texts::UpdateExe, texts::UpdateExe}};
}

bool CControler::needsSelfUpdate() const
{
    if (!QDir(tempFolder).exists()) {
        logError((QStringLiteral("临时目录不存在:") + tempFolder).toStdString());
        return false;
    }
    const QString newExe = tempFolder + texts::UpdateExe;
    if (holdsNewUpdateExe(tempFolder)) {
        logInfo((QStringLiteral("发现需要自我更新的update.exe文件:") + newExe).toStdString());
        return true;
    }
    logInfo(QStringLiteral("临时目录下没有update.exe文件，无需自我更新").toStdString());
    return false;
}

bool CControler::launchHostProgram()
{
    return handOver(hostProgramStart, success, errorText);
}

bool CControler::startUpdateHelper()
{
    return handOver(updateHelperStart, success, errorText);
}
