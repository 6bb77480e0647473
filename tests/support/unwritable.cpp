/*
 * Takes write access to a folder away while an object lives, and runs programs without root's
 * power to ignore file modes. Both classes note whether their change took effect, and their
 * destructors undo it only then. For root, ReadOnlyMode holds only together with
 * runWithoutModeOverride.
 */
#include "support/unwritable.h"

#include <QDir>
#include <QFile>

ReadOnlyMount::ReadOnlyMount(const QString &folder) : path(QDir::cleanPath(folder))
{
    // Binding the folder over itself makes it a mount of its own, so the read-only remount does
    // not touch the file system around it.
    const ToolRun bind = runTool(QStringLiteral("mount"), {QStringLiteral("--bind"), path, path});
    if (!bind.finished || bind.exitCode != 0)
        return;
    mounted = true;
    runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), path});
}

ReadOnlyMount::~ReadOnlyMount()
{
    if (mounted)
        runTool(QStringLiteral("umount"), {path});
}

ReadOnlyMode::ReadOnlyMode(const QString &folder) : path(folder)
{
    set = QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::ExeOther);
}

ReadOnlyMode::~ReadOnlyMode()
{
    if (set)
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

ToolRun runWithoutModeOverride(const QString &program, const QStringList &arguments, int timeoutMs)
{
    return runTool(
        QStringLiteral("setpriv"),
        QStringList{QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"), program} +
            arguments,
        timeoutMs);
}

bool setprivFailed(const ToolRun &run)
{
    return run.exitCode == 127 || run.err.contains("setpriv:");
}
