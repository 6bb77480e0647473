// Folders that the tool may not write, in ways that hold for root as well (CI runs as root): a read-only bind
// mount, or a mode without write permission with the run started by setpriv without the capabilities that let
// root past a mode.
#pragma once

#include "support/toolrun.h"

#include <QString>
#include <QStringList>

// Mounts a folder read-only over itself for the scope of a test, where the machine lets the test mount.
class ReadOnlyMount
{
public:
    explicit ReadOnlyMount(const QString &folder);
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount &) = delete;
    ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;
    bool isMounted() const { return mounted; }

private:
    QString path;
    bool mounted = false;
};

// Takes the write permission of a folder (mode 0555) for the scope of a test; the owner's comes back after.
class ReadOnlyMode
{
public:
    explicit ReadOnlyMode(const QString &folder);
    ~ReadOnlyMode();
    ReadOnlyMode(const ReadOnlyMode &) = delete;
    ReadOnlyMode &operator=(const ReadOnlyMode &) = delete;
    bool isSet() const { return set; }

private:
    QString path;
    bool set = false;
};

// Runs program (runTool) through setpriv without the capabilities that let root past a file's mode.
ToolRun runWithoutModeOverride(const QString &program, const QStringList &arguments, int timeoutMs = 30000);
// Whether a run through setpriv did not get to start the program (no setpriv, or it may not drop capabilities).
bool setprivFailed(const ToolRun &run);
