// update-helper "update.exe" "update.exe": started by update.exe from the application folder when a
// download brought a new copy of the tool. Waits until the running update.exe has ended, puts the new
// one from the temporary folder in place and starts it with "updatehelper" plus "HelperSuccess", or
// plus "HelperFaile" when the new copy could not be put in place. The old executable is kept as
// "<name>.old" until the new one has started, and put back when it does not start.
#include "base/instanceguard.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "base/pathrules.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSharedMemory>
#include <QThread>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

namespace {

constexpr int InstanceWaitMs = 30000;
constexpr int InstancePollMs = 100;

std::shared_ptr<spdlog::logger> helperLog;

// The helper's records go to update-helper.log next to update.log, in the tool's record format.
void openLog(const QString &appFolder)
{
    const std::string path =
        (appFolder + ConfigStore::instance().logPath() + QStringLiteral("update-helper.log")).toStdString();
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 1048576, 1, false);
        helperLog = std::make_shared<spdlog::logger>("update-helper", sink);
        helperLog->set_level(spdlog::level::debug);
        helperLog->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%t] %v", spdlog::pattern_time_type::local, std::string("\r\n")));
        helperLog->flush_on(spdlog::level::debug);
    } catch (const spdlog::spdlog_ex &ex) {
        std::cerr << "Log initialization failed: " << ex.what() << std::endl;
    }
}

void logLine(spdlog::level::level_enum level, const QString &message)
{
    if (helperLog)
        helperLog->log(level, spdlog::string_view_t(message.toStdString()));
    else
        std::cerr << message.toStdString() << std::endl;
}

void info(const QString &message)
{
    logLine(spdlog::level::info, message);
}
void error(const QString &message)
{
    logLine(spdlog::level::err, message);
}

// Waits until no process holds the instance lock of the executable; the lock is then ours and keeps a
// new start of it away while its file is being replaced.
bool waitForInstanceEnd(QSharedMemory &lock, const QString &executable)
{
    const QString key = instanceKeyFor(executable);
    if (tryLockInstance(lock, key))
        return true;
    info(QStringLiteral("Waiting for the running ") + executable + QStringLiteral(" to end"));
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
        error(QStringLiteral("Cannot rename ") + from + QStringLiteral(" -> ") + to + QStringLiteral(": ") +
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
            error(QStringLiteral("Cannot remove the leftover file: ") + leftover);
            return false;
        }
    }
    if (!QFile::copy(target, kept)) {
        error(QStringLiteral("Cannot keep a copy of the old executable: ") + target + QStringLiteral(" -> ") + kept);
        QFile::remove(kept);
        return false;
    }
    if (!QFile::copy(source, staged)) {
        error(QStringLiteral("Cannot copy the new executable: ") + source + QStringLiteral(" -> ") + staged);
        QFile::remove(staged);
        return false;
    }
    const QFile::Permissions permissions = QFile::permissions(source) | QFile::permissions(target) | QFile::ExeOwner |
                                           QFile::ReadOwner | QFile::WriteOwner;
    QFile::setPermissions(staged, permissions);

    if (!renameOver(staged, target)) {
        error(QStringLiteral("Cannot put the new executable in place: ") + target);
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
        error(QStringLiteral("Cannot start ") + executable + QStringLiteral(": ") + process.errorString());
        return false;
    }
    info(QStringLiteral("Started ") + executable + QStringLiteral(" updatehelper ") + result);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString appFolder = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    openLog(appFolder);

    const QStringList arguments = QCoreApplication::arguments();
    // Each argument names a file directly inside its folder.
    const auto isPlainName = [](const QString &name) {
        return !name.isEmpty() && isContainedRelativePath(name) && !name.contains(QLatin1Char('/'));
    };
    if (arguments.size() < 3 || !isPlainName(arguments.at(1)) || !isPlainName(arguments.at(2))) {
        error(QStringLiteral("Usage: update-helper <new executable name> <executable name>, e.g. "
                             "update-helper update.exe update.exe"));
        return 2;
    }
    const QString tempFolder = appFolder + withTrailingSlash(ConfigStore::instance().tempPath());
    const QString source = tempFolder + arguments.at(1);
    const QString target = appFolder + arguments.at(2);
    info(QStringLiteral("Self-update of ") + target + QStringLiteral(" from ") + source);

    QSharedMemory lock;
    bool replaced = false;
    // update.exe keys its lock by its canonical path (the one the system reports for a running program).
    const QString canonicalTarget = QFileInfo(target).canonicalFilePath();
    if (!waitForInstanceEnd(lock, canonicalTarget.isEmpty() ? target : canonicalTarget)) {
        error(QStringLiteral("Gave up waiting for the running ") + target + QStringLiteral(" to end"));
    } else if (ConfigStore::instance().tempPath().isEmpty()) {
        error(QStringLiteral("[Paths] Temp is empty: the new executable would be the installed one"));
    } else if (!QFileInfo(source).isFile()) {
        error(QStringLiteral("The new executable is missing: ") + source);
    } else {
        replaced = replaceExecutable(source, target);
        if (replaced)
            info(QStringLiteral("Put the new executable in place: ") + source + QStringLiteral(" -> ") + target);
    }
    // The started update.exe takes the same lock.
    lock.detach();

    bool started = startInHelperRole(target, appFolder, replaced);
    if (replaced && !started) {
        // A new executable that cannot even start would leave the installation without a working tool:
        // the old one goes back and undoes the update.
        error(QStringLiteral("The new executable does not start; putting the old one back"));
        replaced = false;
        if (renameOver(keptOldName(target), target))
            started = startInHelperRole(target, appFolder, false);
    } else if (replaced) {
        QFile::remove(keptOldName(target));
    }
    return replaced && started ? 0 : 1;
}
