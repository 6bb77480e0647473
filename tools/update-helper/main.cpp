// update-helper "update.exe" "update.exe": started by update.exe from the application folder when a
// download brought a new copy of the tool. Waits until the running update.exe has ended, puts the new
// one from the temporary folder in place and starts it with "updatehelper" plus "HelperSuccess", or
// plus "HelperFaile" when the new copy could not be put in place. The old executable is kept as
// "<name>.old" until the new one has proved that it runs ([Update] SelfUpdateProofSeconds), and put back
// when it does not: the old one then undoes the update with "HelperFaile" and the reason.
#include "base/commandhelp.h"
#include "base/instanceguard.h"
#include "base/logging.h"
#include "base/pathrules.h"
#include "base/workfolders.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/applyjournal.h"
#include "fileops/selfupdateproof.h"
#include "fileops/selfupdatetrial.h"
#include "release/releasecheck.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <filesystem>
#include <optional>
#include <system_error>

namespace {

constexpr int InstanceWaitMs = 30000;
constexpr int InstancePollMs = 100;
// How long a file that an ended program held may stay locked (Windows releases it shortly after the end).
constexpr int PutBackWaitMs = 10000;

// The helper's records go to update-helper.log next to update.log, in the tool's record format.
void openLog(const QString &appFolder)
{
    startLogger({"update-helper", appFolder + ConfigStore::instance().logPath() + QStringLiteral("update-helper.log"),
                 1048576, 1, false, 0});
}

// Tries attempt until it succeeds or ms have passed.
template <typename Attempt> bool keepTrying(int ms, Attempt attempt)
{
    QDeadlineTimer deadline(ms);
    while (!attempt()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(InstancePollMs);
    }
    return true;
}

// Waits until no process holds the instance lock of the executable; the lock is then ours and keeps a
// new start of it away while its file is being replaced.
bool waitForInstanceEnd(InstanceLock &lock, const QString &executable)
{
    const QString key = instanceKeyFor(executable);
    if (tryLockInstance(lock, key))
        return true;
    logInfo(QStringLiteral("Waiting for the running ") + executable + QStringLiteral(" to end"));
    return keepTrying(InstanceWaitMs, [&] { return tryLockInstance(lock, key); });
}

bool renameOver(const QString &from, const QString &to)
{
    std::error_code failure;
    std::filesystem::rename(std::filesystem::u8path(from.toStdString()), std::filesystem::u8path(to.toStdString()),
                            failure);
    if (failure)
        logError(QStringLiteral("Cannot rename ") + from + QStringLiteral(" -> ") + to + QStringLiteral(": ") +
                 QString::fromStdString(failure.message()));
    return !failure;
}

QString keptOldName(const QString &target)
{
    return target + QStringLiteral(".old");
}

// Copies the new executable beside the old one and renames it over the old one, so that the old one
// stays whole until the new one is complete; a copy of the old one stays as "<name>.old".
bool replaceExecutable(const QString &source, const QString &target)
{
    const QString staged = target + QStringLiteral(".new");
    const QString kept = keptOldName(target);
    for (const QString &leftover : {staged, kept}) {
        if (QFileInfo::exists(leftover) && !QFile::remove(leftover)) {
            logError(QStringLiteral("Cannot remove the leftover file: ") + leftover);
            return false;
        }
    }
    if (!QFile::copy(target, kept)) {
        logError(QStringLiteral("Cannot keep a copy of the old executable: ") + target + QStringLiteral(" -> ") + kept);
        QFile::remove(kept);
        return false;
    }
    if (!QFile::copy(source, staged)) {
        logError(QStringLiteral("Cannot copy the new executable: ") + source + QStringLiteral(" -> ") + staged);
        QFile::remove(staged);
        return false;
    }
    const QFile::Permissions permissions = QFile::permissions(source) | QFile::permissions(target) | QFile::ExeOwner |
                                           QFile::ReadOwner | QFile::WriteOwner;
    QFile::setPermissions(staged, permissions);

    if (!renameOver(staged, target)) {
        logError(QStringLiteral("Cannot put the new executable in place: ") + target);
        QFile::remove(staged);
        QFile::remove(kept);
        return false;
    }
    return true;
}

// The old executable undoes the update; reason says why, for its log and update/last-run.json.
bool startToUndo(const QString &executable, const QString &appFolder, const QString &reason)
{
    const QString result = QString::fromLatin1(names::ArgHelperFaile);
    QStringList arguments{QString::fromLatin1(names::ArgUpdateHelper), result};
    if (!reason.isEmpty())
        arguments << QString::fromLatin1(names::ArgHelperReason) << reason;
    QProcess process;
    setUpHelperRoleRun(process, executable, arguments, appFolder);
    if (!process.startDetached()) {
        logError(QStringLiteral("Cannot start ") + executable + QStringLiteral(": ") + process.errorString());
        return false;
    }
    logInfo(QStringLiteral("Started ") + executable + QStringLiteral(" updatehelper ") + result);
    return true;
}

// Puts the kept old executable back over a new one that has just ended; a file the system still holds for
// the ended program is tried again for a while. Without the kept copy (an ending new one may have removed it),
// the journal's backup is copied back.
bool putOldBack(const QString &target, const QString &backup)
{
    const QString kept = keptOldName(target);
    if (!QFileInfo(kept).isFile()) {
        const QString staged = target + QStringLiteral(".new");
        QFile::remove(staged);
        if (!QFile::copy(backup, staged)) {
            logError(QStringLiteral("Cannot copy the old executable back: ") + backup + QStringLiteral(" -> ") +
                     staged);
            return false;
        }
        QFile::setPermissions(staged,
                              QFile::permissions(backup) | QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
        return renameOver(staged, target);
    }
    return keepTrying(PutBackWaitMs, [&] { return renameOver(kept, target); });
}

// Starts the new executable in the helper role and waits until it has proved that it runs (or, one that
// predates the proof, finished or kept running). Empty when it passed, else why not.
QString tryNewExecutable(const QString &target, const QString &appFolder)
{
    const QString proof = fileops::startProofPathIn(appFolder);
    QFile::remove(proof);
    const bool expectsProof = fileops::knowsStartProof(target);
    const QString result = QString::fromLatin1(names::ArgHelperSuccess);
    SelfUpdateTrial trial(
        target, {QString::fromLatin1(names::ArgUpdateHelper), result, QString::fromLatin1(names::ArgHelperProof)},
        appFolder, expectsProof, ConfigStore::instance().selfUpdateProofMs());
    if (trial.start())
        logInfo(QStringLiteral("Started ") + target + QStringLiteral(" updatehelper ") + result);
    const SelfUpdateTrial::Verdict verdict = trial.verdict();
    // Read: nothing of the self-update is left behind it.
    QFile::remove(proof);
    QString failure;
    switch (verdict) {
    case SelfUpdateTrial::Verdict::Proven:
        logInfo(QStringLiteral("The new executable proved that it runs"));
        break;
    case SelfUpdateTrial::Verdict::Finished:
        logInfo(QStringLiteral("The new executable finished the self-update"));
        break;
    case SelfUpdateTrial::Verdict::Running:
        logWarn(QStringLiteral("The new executable predates the start proof; it still runs past the hand-over, "
                               "taken as working"));
        break;
    case SelfUpdateTrial::Verdict::Failed:
        failure = QStringLiteral("The new update.exe ") + trial.failure();
        logError(failure);
        break;
    }
    if (failure.isEmpty()) {
        QFile::remove(keptOldName(target));
        // It runs on as the helper-role run: we end with it.
        const int exitCode = trial.waitForItsEnd();
        logInfo(QStringLiteral("The new executable ended with exit code %1").arg(exitCode));
    }
    return failure;
}

// With [Update] PublicKey set, update.exe handed the new executable over only after it matched the signed
// manifest; it is checked again here, since the temporary folder lay open in between.
bool isSignedAsDownloaded(const WorkFolders &folders, const QString &name)
{
    const ConfigStore &config = ConfigStore::instance();
    ReleaseCheck check;
    check.configure(config.publicKey(), folders, config.projectType(), config.currentVersion());
    return !check.isActive() || check.recheckFile(name);
}

} // namespace

int main(int argc, char *argv[])
{
    if (answeredHelpOrVersion(
            argc, argv, "update-helper",
            "Usage: update-helper <new executable name> <executable name>   (update.exe runs: update-helper "
            "update.exe update.exe)\n"
            "Finishes a self-update. Copy update-helper beside update.exe and name it in [Update] UpdateHelperExe;\n"
            "update.exe starts it when a download brings a new update.exe. It waits until the running update.exe\n"
            "has ended, puts the new one from the temporary folder ([Paths] Temp) in place and starts it with\n"
            "\"updatehelper HelperSuccess\" (or \"updatehelper HelperFaile\" when it could not). The new one has\n"
            "[Update] SelfUpdateProofSeconds (default 30) to show that it runs; otherwise it is ended, the old one\n"
            "is put back and undoes the update. Its log is update-helper.log beside update.log.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    const QString appFolder = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    openLog(appFolder);

    const QStringList arguments = QCoreApplication::arguments();
    // Each argument names a file directly inside its folder.
    const auto isPlainName = [](const QString &name) {
        return !name.isEmpty() && isContainedRelativePath(name) && !name.contains(QLatin1Char('/'));
    };
    if (arguments.size() < 3 || !isPlainName(arguments.at(1)) || !isPlainName(arguments.at(2))) {
        logError(QStringLiteral("Usage: update-helper <new executable name> <executable name>, e.g. "
                                "update-helper update.exe update.exe"));
        return 2;
    }
    WorkFolders folders = WorkFolders::fromConfig(ConfigStore::instance(), appFolder);
    // The update may have brought a system.cfg with other [Paths]: the hand-over's journal names the
    // folders the download really is in.
    const std::optional<ApplyJournal> journal = ApplyJournal::load(appFolder);
    if (journal && journal->state == ApplyJournal::State::Helper)
        folders = journal->folders;
    const QString source = folders.temporary + arguments.at(1);
    const QString target = appFolder + arguments.at(2);
    logInfo(QStringLiteral("Self-update of ") + target + QStringLiteral(" from ") + source);

    InstanceLock lock;
    bool replaced = false;
    // update.exe keys its lock by its canonical path (the one the system reports for a running program).
    const QString canonicalTarget = QFileInfo(target).canonicalFilePath();
    if (!waitForInstanceEnd(lock, canonicalTarget.isEmpty() ? target : canonicalTarget)) {
        logError(QStringLiteral("Gave up waiting for the running ") + target + QStringLiteral(" to end"));
    } else if (folders.temporaryValue.isEmpty()) {
        logError(QStringLiteral("[Paths] Temp is empty: the new executable would be the installed one"));
    } else if (!QFileInfo(source).isFile()) {
        logError(QStringLiteral("The new executable is missing: ") + source);
    } else if (!isSignedAsDownloaded(folders, arguments.at(1))) {
        logError(QStringLiteral("The new executable does not match the signed release manifest: ") + source);
    } else {
        replaced = replaceExecutable(source, target);
        if (replaced)
            logInfo(QStringLiteral("Put the new executable in place: ") + source + QStringLiteral(" -> ") + target);
    }
    // The started update.exe takes the same lock.
    lock.release();

    if (!replaced) {
        startToUndo(target, appFolder, QString());
        return 1;
    }
    const QString failure = tryNewExecutable(target, appFolder);
    if (failure.isEmpty())
        return 0;
    // A new executable that does not run would leave the installation without a working tool: the old one
    // goes back and undoes the update.
    logError(QStringLiteral("The new executable does not start; putting the old one back"));
    if (putOldBack(target, folders.backup + arguments.at(2))) {
        startToUndo(target, appFolder, failure);
    } else {
        // The kept copy runs where it lies; its undo puts the old executable back from the backup.
        logError(QStringLiteral("Cannot put the old executable back; starting the kept copy to undo the update"));
        startToUndo(keptOldName(target), appFolder, failure);
    }
    return 1;
}
