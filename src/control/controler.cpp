#include "control/controler.h"

#include "base/logging.h"
#include "base/pathrules.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/applysession.h"
#include "fileops/fileoperationmanager.h"
#include "fileops/relaunch.h"
#include "http/widget.h"
#include "model/updatemodel.h"
#include "tcp/updatewidget.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTextStream>

#include <cstdio>

namespace {

// The version the download brings, where the fetched version file tells it.
QString offeredVersion(const WorkFolders &folders)
{
    const QString fetched = folders.application + texts::UpdateFolder + texts::UpdateTmpIni;
    if (!QFileInfo::exists(fetched))
        return QString();
    return QSettings(fetched, QSettings::IniFormat).value(texts::VersionVersionKey).toString();
}

} // namespace

CControler::CControler() : appFolder(QCoreApplication::applicationDirPath() + QLatin1Char('/')) {}

CControler::~CControler()
{
    // Deleting the HTTP window makes it report false once more; onUpdateResult ignores that.
    delete httpWidget;
    httpWidget = nullptr;
    delete tcpWidget;
    tcpWidget = nullptr;
    delete fileManager;
    fileManager = nullptr;
    delete model;
    model = nullptr;
}

bool CControler::init()
{
    httpWidget = new Widget(nullptr);
    tcpWidget = new UpdateWidget(nullptr);
    model = new CUpdateModel(this);
    model->setWidgets(httpWidget, tcpWidget);
    connect(model, &CUpdateModel::sigUpdateResult, this, &CControler::onUpdateResult);
    fileManager = new CFileOperationManager(this);

    // Without its settings the tool would run on defaults: no server, an empty host program name,
    // work folders in the application folder. Refuse to touch the installation then.
    if (!ConfigStore::instance().isLoaded()) {
        logError("Cannot read the settings file: " + (appFolder + QString::fromLatin1(names::SystemCfg)));
        return false;
    }
    // Work folders that share a folder defeat each other: a backup inside the download is copied into
    // the installation, a download inside the backup is rolled back into it, and a log inside either is
    // deleted with it at every start.
    const ConfigStore &config = ConfigStore::instance();
    const QString temp = config.tempPath();
    const QString backup = config.backupPath();
    if (liesWithin(temp, backup) || liesWithin(backup, temp)) {
        logError("The temporary folder and the backup folder overlap: [Paths] Temp=" + temp + ", Backup=" + backup);
        return false;
    }
    if (liesWithin(config.logPath(), temp) || liesWithin(config.logPath(), backup)) {
        logError("The log folder lies inside a work folder: [Paths] Log=" + config.logPath());
        return false;
    }
    if (!fileManager->isReady()) {
        logError(QStringLiteral("文件操作管理器初始化失败"));
        return false;
    }
    initWorkFolders();
    return true;
}

bool CControler::parseArguments(const QStringList &argumentList)
{
    arguments = argumentList;
    if (arguments.contains(QString::fromLatin1(names::ArgUpdateHelper))) {
        runMode = RunModeHelper;
        return false;
    }
    runMode = arguments.contains(QString::fromLatin1(names::ArgConsole)) ? RunModeConsole : RunModeWindow;
    return true;
}

bool CControler::startUpdate()
{
    if (runMode == RunModeHelper)
        return false;

    removeBackupFolder();
    removeTempFolder();

    const int rc = model->checkVersion();
    hasUpdate = rc == 1;

    if (rc == -1) {
        success = false;
        errorText = model->lastErrorText();
        // An offline user still gets the application in window mode, as when there is no update.
        if (runMode == RunModeConsole)
            printReport(buildReport());
        else
            launchHostProgram();
        return false;
    }

    errorText = model->lastErrorText();
    success = errorText.isEmpty();
    if (rc == 0) {
        if (runMode == RunModeConsole)
            printReport(buildReport());
        else
            launchHostProgram();
        return false;
    }

    if (runMode == RunModeConsole)
        printReport(buildReport());
    model->showWindow();
    return model->startDownload();
}

QJsonObject CControler::buildReport() const
{
    QJsonObject report;
    report.insert(QStringLiteral("success"), success);
    report.insert(QStringLiteral("update"), hasUpdate);
    report.insert(QStringLiteral("errormsg"), errorText);
    return report;
}

void CControler::printReport(const QJsonObject &report) const
{
    QTextStream out(stdout, QIODevice::ReadWrite);
    out << QJsonDocument(report).toJson(QJsonDocument::Compact) << Qt::endl;
}

bool CControler::isWindowVisible() const
{
    if (!httpWidget || !tcpWidget)
        return false;
    return httpWidget->isVisible() || tcpWidget->isVisible();
}

void CControler::onUpdateResult(bool bSuccess)
{
    // A failed or cancelled download leaves the channel's window showing its final status.
    if (!bSuccess)
        return;
    // Without the helper a new update.exe can never be put in place: the update would stay half done,
    // with neither the host program nor a helper-mode run to finish it. Touch nothing then.
    if (holdsNewUpdateExe(folders) && !QFileInfo(updateHelperStart().program).isFile()) {
        success = false;
        errorText = QStringLiteral("The update helper program is missing: ") + updateHelperStart().program;
        logError(errorText);
        return;
    }
    // Under a journal, so that a run cut off anywhere in here is finished or undone by the next start.
    journal.emplace();
    if (!fileops::beginApply(folders, ConfigStore::instance().currentVersion(), offeredVersion(folders), *journal,
                             errorText)) {
        success = false;
        journal.reset();
        return;
    }
    if (!backupFiles() || !fileops::completeBackup(*journal)) {
        // Nothing is replaced yet: the journal goes, the rest waits for the next start's clearing.
        ApplyJournal::remove(appFolder);
        journal.reset();
        success = false;
        return;
    }
    if (!replaceFiles()) {
        rollbackFiles();
        return;
    }
    const bool selfUpdate = needsSelfUpdate();
    if (!fileops::finishReplace(*journal, selfUpdate ? ApplyJournal::State::Helper : ApplyJournal::State::Replaced)) {
        rollbackFiles();
        return;
    }
    if (!selfUpdate) {
        // The backup folder, the temporary folder, then the journal.
        fileops::finishCleanUp(*journal);
        journal.reset();
        launchHostProgram();
        QCoreApplication::quit();
        return;
    }
    // The helper replaces update.exe and starts us again in helper mode, which needs both work folders.
    startUpdateHelper();
    QCoreApplication::quit();
}

void CControler::runHelperMode()
{
    if (runMode != RunModeHelper)
        return;
    // The hand-over's own folders: the update may have brought a system.cfg with other [Paths].
    journal = ApplyJournal::load(appFolder);
    if (journal && journal->state == ApplyJournal::State::Helper)
        folders = journal->folders;
    else
        journal.reset();
    if (arguments.contains(QString::fromLatin1(names::ArgHelperSuccess))) {
        if (journal && journal->moveTo(ApplyJournal::State::Done)) {
            removeLeftoverUpdateExe();
            fileops::finishCleanUp(*journal);
        } else {
            removeBackupFolder();
            removeTempFolder();
            removeLeftoverUpdateExe();
        }
        journal.reset();
        launchHostProgram();
        return;
    }
    rollbackFiles();
}
