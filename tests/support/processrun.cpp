/*
 * Runs one program synchronously and collects its exit code and both output streams, which
 * jsonLines() can then search for report lines.
 */
#include "support/processrun.h"

#include <QProcess>

QList<QByteArray> ProcessResult::jsonLines() const
{
    QList<QByteArray> lines;
    for (const QByteArray &line : standardOutput.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('{'))
            lines.append(trimmed);
    }
    return lines;
}

ProcessResult runProcess(const QString &program, const QStringList &arguments, const QString &workingFolder,
                         int limitMs)
{
    ProcessResult result;
    QProcess process;
    process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    // A program that cannot be started leaves the defaults: not finished, exit code -1, no output.
    if (!process.waitForStarted(limitMs))
        return result;
    // The limit counts anew here, apart from the wait for the start. After a kill, output printed
    // until then is still collected.
    result.finished = process.waitForFinished(limitMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}
