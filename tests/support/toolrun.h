// End-to-end helpers: running update.exe and the tools as processes (Windows programs under Wine), and a host
// program that records its starts.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

struct ToolRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (killing it after timeoutMs) with the tests' environment.
ToolRun runTool(const QString &program, const QStringList &arguments, int timeoutMs = 30000);

// The last line of a run's standard output that holds a JSON object (the logger's records share it).
QByteArray lastJsonLine(const QByteArray &out);

// When the progress records of a file ("[2027-01-01 04:25:14.337] [info] [..] 下载进度: <file> ...") were logged,
// in the order of a run's standard output.
QList<QDateTime> progressTimes(const QByteArray &out, const QString &file);

// Copies a program of build/bin into a folder, keeping it executable.
bool copyTool(const QString &name, const QString &folder);
// Copies one of the installed programs (clientprograms.h) into a folder, as asName when given.
bool copyClientProgram(const QString &name, const QString &folder, const QString &asName = QString());

// Puts the host stand-in into folder as "name": a program that appends a line to "host-started.txt" beside
// itself each time it starts.
bool writeHostProgram(const QString &folder, const QString &name = QStringLiteral("host.exe"));
QString hostStartedFile(const QString &folder);

// A port on 127.0.0.1 that refuses connections for the rest of the test.
quint16 closedLoopbackPort();
