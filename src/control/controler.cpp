#include "control/controler.h"

#include "base/logging.h"
#include "base/pathrules.h"
#include "base/urljoin.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "download/consoleprogress.h"
#include "download/downloadsession.h"
#include "fileops/applysession.h"
#include "fileops/cleanup.h"
#include "fileops/fileoperationmanager.h"
#include "fileops/installedversion.h"
#include "fileops/relaunch.h"
#include "fileops/selfupdateproof.h"
#include "http/proxypolicy.h"
#include "http/tlspolicy.h"
#include "http/widget.h"
#include "model/updatemodel.h"
#include "release/releasecheck.h"
#include "tcp/updatewidget.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <QTextStream>

#include <cstdio>
#include <map>
#include <utility>

namespace {

// Mistakes that leave the run going, on defaults or on a guess, are named in the log at least.
void warnOfSetUpMistakes(const QString &settingsFile)
{
    for (const QString &warning : ConfigStore::unknownSettings(settingsFile))
        logWarn(warning);
    const QString url = withoutCredentials(ConfigStore::instance().updateEntry(texts::Url));
    if (!url.isEmpty() && !url.endsWith(QLatin1Char('/')))
        logWarn(
            QStringLiteral("[Update] URL \"%1\" does not end with \"/\"; the files are looked for below %1/").arg(url));
    const QString delays = ConfigStore::instance().value(names::GroupUpdate, names::KeyRetryDelays);
    if (!delays.trimmed().isEmpty() && !ConfigStore::parseRetryDelays(delays))
        logWarn(
            QStringLiteral("[Update] RetryDelays \"%1\" is no list of pauses in seconds (each 0 to 3600, at most 32); "
                           "the default pauses hold")
                .arg(delays));
    const QString http = ConfigStore::instance().value(names::GroupUpdate, names::KeyHttpEnable);
    static const QStringList booleans{QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("1"),
                                      QStringLiteral("0")};
    if (!booleans.contains(http.toLower()))
        logWarn(QStringLiteral("[Update] HttpEnable \"%1\" is neither true nor false; HTTP stays off").arg(http));
}

// Nothing could be downloaded, backed up or replaced in a folder that takes no new file (no write permission, a
// read-only mount): the application folder and the work folders that exist are tried before anything else.
// Empty when all of them can be written, else what cannot.
QString unwritablePartOf(const QString &appFolder)
{
    const ConfigStore &config = ConfigStore::instance();
    QStringList folders{appFolder};
    for (const QString &work : {config.tempDir(), withTrailingSlash(config.backupPath())}) {
        if (QFileInfo(appFolder + work).isDir())
            folders.append(appFolder + work);
    }
    for (const QString &folder : qAsConst(folders)) {
        QTemporaryFile probe(folder + QStringLiteral(".update-write-probe-XXXXXX"));
        if (!probe.open())
            return QStringLiteral("The installation cannot be written: %1 (%2); nothing was checked or changed")
                .arg(QDir::toNativeSeparators(folder), probe.errorString());
    }
    return QString();
}

// A type that the servers do not know would be asked for as type 1, another product's release. Empty when the
// type is usable, else why not.
QString projectTypeProblem()
{
    const QString text = ConfigStore::instance().value(names::GroupProject, names::KeyType).trimmed();
    bool number = false;
    const int type = text.toInt(&number, 10);
    if (text.isEmpty() || (number && type == ConfigStore::instance().projectType()))
        return QString();
    return QStringLiteral("[Project] Type \"%1\" is no project type (1 to 6); nothing is checked or changed").arg(text);
}

QString channelName(const CUpdateModel &model)
{
    return model.currentChannel() == UpdateChannelTcp ? QStringLiteral("tcp") : QStringLiteral("http");
}

} // namespace

CControler::CControler() : appFolder(QCoreApplication::applicationDirPath() + QLatin1Char('/')) {}

CControler::~CControler()
{
    // Deleting the HTTP window makes it report false once more, after a check that found nothing too: the run
    // is over, so that is no failed download.
    resultHandled = true;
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
    // Before this run changes anything: an update rewrites [General] Version.
    outcome.fromVersion = ConfigStore::instance().currentVersion();

    // Without its settings the tool would run on defaults: no server, an empty host program name,
    // work folders in the application folder. Refuse to touch the installation then.
    const QString settingsFile = appFolder + QString::fromLatin1(names::SystemCfg);
    if (!QFileInfo(settingsFile).isFile())
        return refuseSetUp(QStringLiteral("Settings file not found: ") + QDir::toNativeSeparators(settingsFile));
    if (!ConfigStore::instance().isLoaded())
        return refuseSetUp("Cannot read the settings file: " + settingsFile);
    warnOfSetUpMistakes(settingsFile);
    const QString typeProblem = projectTypeProblem();
    if (!typeProblem.isEmpty())
        return refuseSetUp(typeProblem);
    const QString tlsProblem = TlsPolicy::setUpProblem(ConfigStore::instance());
    if (!tlsProblem.isEmpty())
        return refuseSetUp(tlsProblem);
    const QString proxyProblem = ProxyPolicy::setUpProblem(ConfigStore::instance());
    if (!proxyProblem.isEmpty())
        return refuseSetUp(proxyProblem);
    const ConfigStore &config = ConfigStore::instance();
    // A work folder outside the installation is never cleared (we did not create it and may not delete it),
    // so what an earlier update left there would be applied again by the next one.
    for (const auto &[key, value] : {std::pair{"Temp", config.tempPath()}, std::pair{"Backup", config.backupPath()}}) {
        if (!staysInApplicationFolder(value))
            return refuseSetUp(QStringLiteral("The work folder lies outside the application folder: [Paths] %1=%2")
                                   .arg(QLatin1String(key), value));
    }
    // Work folders that share a folder defeat each other: a backup inside the download is copied into
    // the installation, a download inside the backup is rolled back into it, and a log inside either is
    // deleted with it at every start.
    const QString temp = config.tempPath();
    const QString backup = config.backupPath();
    if (liesWithin(temp, backup) || liesWithin(backup, temp))
        return refuseSetUp("The temporary folder and the backup folder overlap: [Paths] Temp=" + temp +
                           ", Backup=" + backup);
    if (liesWithin(config.logPath(), temp) || liesWithin(config.logPath(), backup))
        return refuseSetUp("The log folder lies inside a work folder: [Paths] Log=" + config.logPath());
    if (!fileManager->isReady())
        return refuseSetUp(QStringLiteral("文件操作管理器初始化失败"));
    const QString unwritable = unwritablePartOf(appFolder);
    if (!unwritable.isEmpty())
        return refuseSetUp(unwritable);
    initWorkFolders();
    return true;
}

bool CControler::refuseSetUp(const QString &why)
{
    logError(why);
    endRun(RunOutcome::Kind::SetUpFailed, why);
    return false;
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

    // A journal that the recovery could not close holds the only way back: its backup must not be cleared
    // away, nor its journal written over by a new apply.
    if (QFileInfo::exists(ApplyJournal::pathIn(appFolder))) {
        success = false;
        errorText = QStringLiteral("An earlier update could not be undone; the installation needs a look: ") +
                    ApplyJournal::pathIn(appFolder);
        failureCode = ExitRollbackFailed;
        logError(errorText);
        if (const std::optional<ApplyJournal> stuck = ApplyJournal::load(appFolder)) {
            outcome.fromVersion = stuck->fromVersion;
            outcome.toVersion = stuck->toVersion;
        }
        endRun(RunOutcome::Kind::RollbackFailed, errorText);
        if (runMode == RunModeConsole)
            printReport(buildReport());
        return false;
    }

    removeBackupFolder();
    removeTempFolder();
    fileops::removeFetchedCopies(folders);

    const int rc = model->checkVersion();
    hasUpdate = rc == 1;
    // A check that found nothing to download, or failed, leaves no fetched copy for a later run.
    if (!hasUpdate)
        fileops::removeFetchedCopies(folders);

    if (rc == -1) {
        success = false;
        errorText = model->lastErrorText();
        endRun(RunOutcome::Kind::CheckFailed, errorText);
        // An offline user still gets the application in window mode, as when there is no update.
        if (runMode == RunModeConsole)
            printReport(buildReport());
        else
            launchHostProgram();
        return false;
    }

    errorText = model->lastErrorText();
    success = errorText.isEmpty();
    outcome.channel = channelName(*model);
    outcome.toVersion = model->offeredVersion();
    if (rc == 0) {
        if (model->releaseCheck().hasFailed()) {
            // The JSON line says what the check found; the exit code tells a refusal from a check that failed.
            failureCode = ExitRefused;
            endRun(RunOutcome::Kind::Refused, errorText);
        } else if (!success) {
            endRun(RunOutcome::Kind::CheckFailed, errorText);
        } else {
            outcome.toVersion.clear();
            endRun(RunOutcome::Kind::NoUpdate);
        }
        if (runMode == RunModeConsole)
            printReport(buildReport());
        else
            launchHostProgram();
        return false;
    }

    if (runMode == RunModeConsole) {
        printReport(buildReport());
        // Standard output shows the download too, at most once a second; the JSON line above stays the check's.
        auto *console = new ConsoleProgress(this);
        connect(model, &CUpdateModel::sigDownloadStarted, console, &ConsoleProgress::follow);
    }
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
    // Each channel reports once; the HTTP window reports false once more when it is destroyed.
    if (resultHandled)
        return;
    resultHandled = true;
    // A failed or cancelled download leaves the channel's window showing its final status.
    if (!bSuccess) {
        if (model && model->releaseCheck().hasFailed())
            endFailedRun(ExitRefused, QStringLiteral("The signature check refused the download; nothing was changed"),
                         model->downloadFailureText());
        else
            endFailedRun(ExitDownloadFailed,
                         QStringLiteral("The download failed or was cancelled; nothing was changed"),
                         model ? model->downloadFailureText() : QString());
        return;
    }
    // Without the helper a new update.exe can never be put in place: the update would stay half done,
    // with neither the host program nor a helper-mode run to finish it. Touch nothing then.
    if (holdsNewUpdateExe(folders) && !QFileInfo(updateHelperStart().program).isFile()) {
        success = false;
        errorText = QStringLiteral("The update helper program is missing: ") + updateHelperStart().program;
        endFailedRun(ExitNotApplied, errorText);
        return;
    }
    // Only an HTTP check fetches the version file and manifest that the replace step promotes; any other
    // copy there is an earlier run's and must not be installed with this update.
    if ((!model || model->currentChannel() != UpdateChannelHttp) && !fileops::removeFetchedCopies(folders)) {
        success = false;
        errorText = QStringLiteral("无法删除旧的临时文件");
        endFailedRun(ExitNotApplied, errorText);
        return;
    }
    const QString offeredVersion = model ? model->offeredVersion() : QString();
    // Under a journal, so that a run cut off anywhere in here is finished or undone by the next start.
    journal.emplace();
    const QStringList dropped = model ? model->droppedFiles() : QStringList();
    if (!fileops::beginApply(folders, ConfigStore::instance().currentVersion(), offeredVersion, *journal, errorText,
                             dropped)) {
        success = false;
        journal.reset();
        const QString why = QStringLiteral("The update could not be started; nothing was changed");
        endFailedRun(ExitNotApplied, why, errorText.isEmpty() ? why : why + QStringLiteral(": ") + errorText);
        return;
    }
    // A release that only drops files downloaded nothing.
    if (!folders.downloadIsInstallation())
        QDir().mkpath(folders.temporary);
    if (!backupFiles() || !fileops::completeBackup(*journal)) {
        // Nothing is replaced yet: the journal goes, the rest waits for the next start's clearing.
        ApplyJournal::remove(appFolder);
        journal.reset();
        success = false;
        endFailedRun(ExitNotApplied, QStringLiteral("The backup failed; nothing was changed"));
        return;
    }
    // The installation and the version that both channels check next must not part: files of the new release
    // under the old version would be fetched again at every run, and over HTTP the other channel's older files
    // put back.
    const bool replaced = fileops::removeDroppedEntries(*journal) && replaceFiles() &&
                          fileops::recordInstalledVersion(folders, offeredVersion, errorText);
    // The new files are made durable before the self-update decision is logged.
    if (!replaced || !fileops::finishReplace(*journal, holdsNewUpdateExe(folders) ? ApplyJournal::State::Helper
                                                                                  : ApplyJournal::State::Replaced)) {
        if (rollbackFiles())
            endFailedRun(ExitNotApplied, QStringLiteral("The update could not be applied and was rolled back"));
        else
            endFailedRun(ExitRollbackFailed,
                         QStringLiteral("The update could not be applied and the rollback failed: ") + errorText);
        return;
    }
    const bool selfUpdate = needsSelfUpdate();
    applied = true;
    if (!selfUpdate) {
        endRun(RunOutcome::Kind::Installed);
        // The backup folder, the temporary folder, then the journal.
        fileops::finishCleanUp(*journal);
        journal.reset();
        fileops::removeFetchedCopies(folders);
        launchHostProgram();
        QCoreApplication::quit();
        return;
    }
    // The helper replaces update.exe and starts us again in helper mode, which needs both work folders. How the
    // update ends is known only there: that run records the outcome.
    startUpdateHelper();
    QCoreApplication::quit();
}

void CControler::endRun(RunOutcome::Kind kind, const QString &reason)
{
    outcome.kind = kind;
    outcome.reason = reason;
}

void CControler::endFailedRun(int exitCode, const QString &why, const QString &reason)
{
    failureCode = exitCode;
    logError(why);
    static const std::map<int, RunOutcome::Kind> kinds{{ExitDownloadFailed, RunOutcome::Kind::DownloadFailed},
                                                       {ExitNotApplied, RunOutcome::Kind::RolledBack},
                                                       {ExitRollbackFailed, RunOutcome::Kind::RollbackFailed},
                                                       {ExitRefused, RunOutcome::Kind::Refused}};
    endRun(kinds.at(exitCode), reason.isEmpty() ? why : reason);
    // No one can close a window drawn off screen: a console run there ends by itself once its failure is
    // logged, and its caller reads the outcome from the exit code. Later, from the event loop, so that the
    // window that reported the result has finished with it.
    if (runMode == RunModeConsole && QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QMetaObject::invokeMethod(
            this,
            [] {
                QApplication::closeAllWindows();
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    }
}

int CControler::consoleExitCode() const
{
    if (failureCode != 0)
        return failureCode;
    // The windows were closed before the download had ended: nothing was applied.
    if (hasUpdate && !applied)
        return model && model->releaseCheck().hasFailed() ? ExitRefused : ExitDownloadFailed;
    return 0;
}

RunOutcome CControler::runOutcome(int exitCode) const
{
    RunOutcome ending = outcome;
    // The windows were closed before the download had ended (or before its result arrived).
    if (ending.kind == RunOutcome::Kind::Unknown && hasUpdate && !applied) {
        const bool refused = model && model->releaseCheck().hasFailed();
        ending.kind = refused ? RunOutcome::Kind::Refused : RunOutcome::Kind::DownloadFailed;
        ending.reason = model ? model->downloadFailureText() : QString();
        if (ending.reason.isEmpty())
            ending.reason =
                QStringLiteral("The windows were closed before the download had ended; nothing was changed");
    }
    ending.exitCode = exitCode;
    ending.time = QDateTime::currentDateTimeUtc();
    return ending;
}

int CControler::recordOutcome(int exitCode) const
{
    // A set-up that failed may have found no installation at all: its update/ folder is not made for it.
    writeRunOutcome(appFolder, runOutcome(exitCode), outcome.kind != RunOutcome::Kind::SetUpFailed);
    return exitCode;
}

void CControler::runHelperMode()
{
    if (runMode != RunModeHelper)
        return;
    // The hand-over's own folders: the update may have brought a system.cfg with other [Paths].
    journal = ApplyJournal::load(appFolder);
    if (journal && journal->state == ApplyJournal::State::Helper) {
        folders = journal->folders;
        // system.cfg holds the new version already.
        outcome.fromVersion = journal->fromVersion;
        outcome.toVersion = journal->toVersion;
    } else {
        journal.reset();
    }
    if (arguments.contains(QString::fromLatin1(names::ArgHelperSuccess))) {
        endRun(RunOutcome::Kind::Installed);
        if (journal && journal->moveTo(ApplyJournal::State::Done)) {
            removeLeftoverUpdateExe();
            fileops::finishCleanUp(*journal);
        } else {
            removeBackupFolder();
            removeTempFolder();
            removeLeftoverUpdateExe();
        }
        journal.reset();
        fileops::removeFetchedCopies(folders);
        fileops::withdrawStartProof(appFolder);
        launchHostProgram();
        return;
    }
    // update-helper names why it gave up (the new update.exe did not prove that it runs, ...).
    const int reasonAt = arguments.indexOf(QString::fromLatin1(names::ArgHelperReason));
    QString why = reasonAt >= 0 ? arguments.value(reasonAt + 1).trimmed() : QString();
    if (why.isEmpty())
        why = QStringLiteral("The update helper could not put the new update.exe in place");
    logError(why);
    if (rollbackFiles()) {
        endRun(RunOutcome::Kind::RolledBack, why + QStringLiteral("; the update was rolled back"));
        // Wholly the old version again, which worked: the user gets the application back.
        launchHostProgram();
    } else {
        endRun(RunOutcome::Kind::RollbackFailed, why + QStringLiteral(", and the rollback failed: ") + errorText);
    }
}
