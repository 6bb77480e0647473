// update-helper "update.exe" "update.exe": started by update.exe from the application folder when a
// download brought a new copy of the tool. Waits until the running update.exe has ended, puts the new
// one from the temporary folder in place and starts it with "updatehelper" plus "HelperSuccess", or
// plus "HelperFaile" when the new copy could not be put in place. The old executable is kept as
// "<name>.old" until the new one has started, and put back when it does not start.
#include "base/commandhelp.h"
#include "base/instanceguard.h"
#include "base/logging.h"
#include "base/pathrules.h"
#include "base/workfolders.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/applyjournal.h"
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

// The helper's records go to update-helper.log next to update.log, in the tool's record format.
void openLog(const QString &appFolder)
{
    startLogger({"update-helper", appFolder + ConfigStore::instance().logPath() + QStringLiteral("update-helper.log"),
                 1048576, 1, false, 0});
}

// Waits until no process holds the instance lock of the executable; the lock is then ours and keeps a
// new start of it away while its file is being replaced.
bool waitForInstanceEnd(InstanceLock &lock, const QString &executable)
{
    const QString key = instanceKeyFor(executable);
    if (tryLockInstance(lock, key))
        return true;
    logInfo(QStringLiteral("Waiting for the running ") + executable + QStringLiteral(" to end"));
    QDeadlineTimer deadline(InstanceWaitMs);
    while (!tryLockInstance(lock, key)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(InstancePollMs);
    }
    return true;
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

bool startInHelperRole(const QString &executable, const QString &appFolder, bool replaced)
{
    const QString result = QString::fromLatin1(replaced ? names::ArgHelperSuccess : names::ArgHelperFaile);
    QProcess process;
    process.setProgram(executable);
    process.setArguments({QString::fromLatin1(names::ArgUpdateHelper), result});
    process.setWorkingDirectory(appFolder);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        logError(QStringLiteral("Cannot start ") + executable + QStringLiteral(": ") + process.errorString());
        return false;
    }
    logInfo(QStringLiteral("Started ") + executable + QStringLiteral(" updatehelper ") + result);
    return true;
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
            "\"updatehelper HelperSuccess\" (or \"updatehelper HelperFaile\" when it could not). Its log is\n"
            "update-helper.log beside update.log.\n"))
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

    bool started = startInHelperRole(target, appFolder, replaced);
    if (replaced && !started) {
        // A new executable that cannot even start would leave the installation without a working tool:
        // the old one goes back and undoes the update.
        logError(QStringLiteral("The new executable does not start; putting the old one back"));
        replaced = false;
        if (renameOver(keptOldName(target), target))
            started = startInHelperRole(target, appFolder, false);
    } else if (replaced) {
        QFile::remove(keptOldName(target));
    }
    return replaced && started ? 0 : 1;
}
