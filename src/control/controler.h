// The controller of one run: set-up, run mode, check, console report, completion and helper mode,
// and the file operations that apply a download to the installation.
#pragma once

#include "base/workfolders.h"
#include "control/runoutcome.h"
#include "fileops/applyjournal.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class Widget;
class UpdateWidget;
class CUpdateModel;
class CFileOperationManager;

enum RunMode {
    RunModeConsole = 0,
    RunModeWindow = 1,
    RunModeHelper = 2,
};

// Exit codes of a console run whose update did not go through; window mode keeps the event loop's.
enum ConsoleExitCode {
    ExitDownloadFailed = 2, // failed or cancelled, or the windows closed before it ended; nothing changed
    ExitNotApplied = 3,     // the apply failed and was rolled back (or could not start); the old version stands
    ExitRollbackFailed = 4, // the apply failed and so did its rollback: the installation needs a look
    ExitHostMissing = 5,    // the run went through, but [Update] HostExe names no file: nothing was started
    ExitRefused = 6,        // the signature check refused the manifest or a downloaded file; nothing changed
};

class CControler : public QObject
{
    Q_OBJECT

public:
    CControler();
    ~CControler() override;

    // Run sequence
    bool init();
    bool parseArguments(const QStringList &arguments);
    bool startUpdate();
    QJsonObject buildReport() const;
    void printReport(const QJsonObject &report) const;
    bool isWindowVisible() const;
    void runHelperMode();
    // The exit code of a console run once its event loop has ended (0, or one of ConsoleExitCode).
    int consoleExitCode() const;
    // How the run ended, with the process's exit code.
    RunOutcome runOutcome(int exitCode) const;
    // Writes runOutcome(exitCode) to update/last-run.json and returns exitCode.
    int recordOutcome(int exitCode) const;

    // File operations: each hands the work folders to the file operations of src/fileops.
    bool copyFile(const QString &source, const QString &destination);
    bool copyDirectory(const QString &source, const QString &destination);
    void backupDirectory(const QString &source, const QString &installed, const QString &backup);

    // Backup and replace
    void initWorkFolders();
    bool backupFiles();
    bool replaceFiles();
    bool backupSpecialFiles();
    bool replaceSpecialFiles();
    QStringList listTempEntries() const;

    // Rollback
    bool rollbackFiles();

    // Relaunch and self-update hand-over
    bool needsSelfUpdate() const;
    bool launchHostProgram();
    bool startUpdateHelper();

    // Clean-up
    void removeBackupFolder();
    void removeTempFolder();
    void removeLeftoverUpdateExe();

    // Read access for the run sequence and tests.
    RunMode currentRunMode() const { return runMode; }
    bool updateAvailable() const { return hasUpdate; }
    bool isSuccess() const { return success; }
    QString lastErrorText() const { return errorText; }
    QString applicationFolder() const { return appFolder; }
    QString temporaryFolder() const { return folders.temporary; }
    QString backupFolderPath() const { return folders.backup; }
    const WorkFolders &workFolders() const { return folders; }

private slots:
    void onUpdateResult(bool bSuccess);

private:
    // Logs why and ends the run with that console exit code; the outcome's reason is why unless one is given.
    void endFailedRun(int exitCode, const QString &why, const QString &reason = QString());
    void endRun(RunOutcome::Kind kind, const QString &reason = QString());
    bool refuseSetUp(const QString &why);

    Widget *httpWidget = nullptr;
    UpdateWidget *tcpWidget = nullptr;
    CUpdateModel *model = nullptr;
    CFileOperationManager *fileManager = nullptr;
    RunMode runMode = RunModeWindow;
    bool hasUpdate = false;
    bool success = true;
    QString errorText;
    QStringList arguments;
    QString appFolder;
    // Fixed by initWorkFolders; temporary and backup are the run's tempFolder and backupFolder.
    WorkFolders folders;
    // The journal of the apply this run is making or finishing; empty outside one.
    std::optional<ApplyJournal> journal;
    bool resultHandled = false;
    bool applied = false;
    int failureCode = 0;
    // Filled in as the run ends; the exit code and the time are added when it is written.
    RunOutcome outcome;
};
