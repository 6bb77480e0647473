// Runs a program to its end and keeps what it printed; for end-to-end tests of update.exe and the tools.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

struct ProcessResult
{
    bool finished = false; // false: it did not end within the limit and was killed
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;

    // The lines of standard output that are JSON objects (the console report).
    QList<QByteArray> jsonLines() const;
};

ProcessResult runProcess(const QString &program, const QStringList &arguments, const QString &workingFolder,
                         int limitMs = 60000);
