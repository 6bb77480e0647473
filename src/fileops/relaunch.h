// The end of a run: which program the tool starts when it is done, the self-update decision, and the
// hand-over through the delayed start.
#pragma once

#include "base/workfolders.h"

#include <QString>
#include <QStringList>

struct ProgramStart
{
    QString program;
    QStringList arguments;
};

// [Update] HostExe in the application folder, without arguments.
ProgramStart hostProgramStart();

// [Update] UpdateHelperExe in the application folder, told to renew "update.exe" with "update.exe".
ProgramStart updateHelperStart();

// True when the download in the temporary folder brings a new "update.exe".
bool holdsNewUpdateExe(const WorkFolders &folders);

namespace fileops {

// holdsNewUpdateExe, with the decision written to the log.
bool needsSelfUpdate(const WorkFolders &folders);

enum class HandOver {
    Started,
    Missing, // the program names no file: the delayed start could never say so, so it is not tried
    Failed,  // the start threw; errorText says why
};

// Reads the settings again (the update may have brought a new system.cfg) and starts the program that
// choose names through the delayed start; missing names that program when it is not there.
HandOver handOver(ProgramStart (*choose)(), QString &errorText, QString &missing);

} // namespace fileops
