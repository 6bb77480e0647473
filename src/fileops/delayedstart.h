// Starting a program about one second after this process has handed it over, detached from it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The script's path: the system's temporary folder and "delay_start_<milliseconds>.bat".
QString delayedStartScriptPath(qint64 msecsSinceEpoch);

// The five lines of the batch script that starts program with arguments after one second and deletes
// itself (scriptPath); "%" is doubled so that cmd.exe hands every path and argument over unchanged.
QStringList delayedStartScriptLines(const QString &program, const QStringList &arguments, const QString &scriptPath);

// The script's file content: the lines in GBK, each ended by CR LF.
QByteArray delayedStartScriptText(const QString &program, const QStringList &arguments, const QString &scriptPath);

// Starts program (made absolute against the working folder) with arguments about one second from now,
// in a process that outlives this one; falls back to an immediate start. Success is not reported.
void startDelayed(const QString &program, const QStringList &arguments);
