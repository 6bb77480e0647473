// The controller's file-operation members: each hands the run's work folders to src/fileops.
#include "control/controler.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "fileops/applysession.h"
#include "fileops/backupreplace.h"
#include "fileops/cleanup.h"
#include "fileops/copywalk.h"
#include "fileops/fileoperationmanager.h"
#include "fileops/installedversion.h"
#include "fileops/relaunch.h"
#include "fileops/rollback.h"
#include "http/widget.h"

#include <QDir>

bool CControler::copyFile(const QString &source, const QString &destination)
{
    return fileops::copyFile(source, destination, fileops::CopyLogging::EachStep);
}

bool CControler::copyDirectory(const QString &source, const QString &destination)
{
    return fileops::copyTree(source, destination, ListingOrder::ByName, fileops::CopyLogging::EachStep);
}

void CControler::backupDirectory(const QString &source, const QString &installed, const QString &backup)
{
    fileops::backupTree(source, installed, backup);
}

// Sets the folders that the backup, replace, rollback and cleanup members pass on, so it has to
// run before them. The paths are worked out from the settings and appFolder as they are at this
// moment.
void CControler::initWorkFolders()
{
    folders = WorkFolders::fromConfig(ConfigStore::instance(), appFolder);
    logDebug(QStringLiteral("临时目录:") + folders.temporary);
    logDebug(QStringLiteral("备份目录:") + folders.backup);
    // The widget may not exist; when it does, it gets the same folders, so that both work on the
    // same paths.
    if (httpWidget)
        httpWidget->setWorkFolders(folders);
}

bool CControler::backupFiles()
{
    return fileops::backupFiles(folders);
}

bool CControler::replaceFiles()
{
    return fileops::replaceFiles(folders);
}

bool CControler::backupSpecialFiles()
{
    return fileops::backupSpecialFiles(folders);
}

bool CControler::replaceSpecialFiles()
{
    return fileops::replaceSpecialFiles(folders);
}

QStringList CControler::listTempEntries() const
{
    return fileops::listTempEntries(folders);
}

// Undoes an update in one of two ways: without a journal the work folders and the file manager are
// used, with one the journal alone drives the undo. Both branches hand errorText down for the
// reason of a failure.
bool CControler::rollbackFiles()
{
    // init() makes the manager; a controller used without it still needs one here.
    if (!fileManager)
        fileManager = new CFileOperationManager(this);
    if (!journal) {
        // Read before the rollback, which removes the backup.
        const bool versionFileIsNew = fileops::versionFileIsNew(folders);
        // A failure returns before the version file is touched and, unlike the journal branch,
        // logs nothing here.
        if (!fileops::rollbackFiles(folders, *fileManager, errorText))
            return false;
        if (versionFileIsNew)
            fileops::removeVersionFile(folders);
        return true;
    }
    // Under a journal the rollback also removes what the update created, and fails while a saved file is
    // missing.
    const bool undone = fileops::rollbackApply(*journal, errorText);
    if (undone) {
        // Dropped only after a success. After a failure the journal stays, so another call goes
        // through it again instead of taking the plain branch above.
        journal.reset();
        logInfo(QStringLiteral("文件回退完成"));
    } else {
        logError(QStringLiteral("回退文件失败:") + errorText);
    }
    return undone;
}

bool CControler::needsSelfUpdate() const
{
    return fileops::needsSelfUpdate(folders);
}

// The two failures differ: a missing program sets failureCode and leaves success alone, while
// Failed clears success and takes its reason from errorText.
bool CControler::launchHostProgram()
{
    QString missing;
    switch (fileops::handOver(hostProgramStart, errorText, missing)) {
    case fileops::HandOver::Started:
        return true;
    case fileops::HandOver::Missing: {
        const QString why =
            QStringLiteral("The host program does not exist: %1 ([Update] HostExe); nothing was started")
                .arg(QDir::toNativeSeparators(missing));
        logError(why);
        // 0 counts as no failure yet, so a code set earlier is kept and not replaced by
        // ExitHostMissing.
        if (failureCode == 0)
            failureCode = ExitHostMissing;
        // The same rule holds for the reason: the first one stays.
        if (outcome.reason.isEmpty())
            outcome.reason = why;
        return false;
    }
    case fileops::HandOver::Failed:
        break;
    }
    success = false;
    if (outcome.reason.isEmpty())
        outcome.reason = errorText;
    return false;
}

// Unlike launchHostProgram, this clears success for a missing program too, and sets neither
// failureCode nor outcome.reason.
bool CControler::startUpdateHelper()
{
    QString missing;
    switch (fileops::handOver(updateHelperStart, errorText, missing)) {
    case fileops::HandOver::Started:
        return true;
    case fileops::HandOver::Missing:
        logError(QStringLiteral("The update helper does not exist: %1 ([Update] UpdateHelperExe); nothing was started")
                     .arg(QDir::toNativeSeparators(missing)));
        break;
    case fileops::HandOver::Failed:
        break;
    }
    success = false;
    return false;
}

void CControler::removeBackupFolder()
{
    fileops::removeBackupFolder(folders);
}

void CControler::removeTempFolder()
{
    fileops::removeTempFolder(folders);
}

// Needs only appFolder and the configured name, so it does not depend on initWorkFolders.
void CControler::removeLeftoverUpdateExe()
{
    fileops::removeLeftoverUpdateExe(appFolder, ConfigStore::instance().updateExe());
}
