// Which program the tool starts when it is done, and with which arguments.
#pragma once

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

// True when the download in tempFolder (the controller's, ending in "/") brings a new "update.exe".
bool holdsNewUpdateExe(const QString &tempFolder);
