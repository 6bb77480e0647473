// Which build of the installed programs (update.exe, the update helper, the host program) the end-to-end
// runs put into installations: this build's, or the Windows build's from UPDATE_CLIENT_BIN_DIR, run under the
// Wine of UPDATE_WINE. The servers and publishing tools stay this build's either way.
#pragma once

#include <QString>
#include <QStringList>

class QProcess;

bool runsWindowsClient();

// Folder of update.exe, the update helper and the host stand-in.
QString clientBinDir();

// The update helper's file name in that folder ("update-helper", or "update-helper.exe" on Windows).
QString helperProgram();

// The host stand-in's file name in that folder; installations hold it as "host.exe".
QString hostStandinProgram();

// How a Windows program under Wine names a path of this machine: "Z:\\tmp\\x" for "/tmp/x".
QString windowsPathOf(const QString &path);
// A path as update.exe names it in its texts: as it is, or, under Wine, in Windows form ("Z:/tmp/app",
// "Z:\\tmp\\app" when native).
QString pathAsClientSees(const QString &path, bool native = false);

// Whether program is a Windows program (a PE file), which runs under Wine here.
bool isWindowsProgram(const QString &program);

// The program and arguments that run program with arguments on this machine.
void commandLineFor(const QString &program, const QStringList &arguments, QString &executable,
                    QStringList &executableArguments);
// Sets process up to run program with arguments (under Wine for a Windows program).
void setCommand(QProcess &process, const QString &program, const QStringList &arguments);

// A line of the console report as UTF-8: a Windows program writes it in the ANSI code page (GBK here).
QByteArray reportLineAsUtf8(const QByteArray &line);

// Whether a run ended through the kill of the apply's fault seam: a SIGKILL on Linux, TerminateProcess with
// exit code 137 on Windows.
bool killedBySeam(const QProcess &process);

// Whether a process of this machine runs the executable with the argument among its arguments (read from /proc;
// a Windows program under Wine is shown by its Windows path).
bool isRunning(const QString &executable, const QByteArray &argument);
