/*
 * Starts the server as a child process and polls its standard output for the line that names its
 * port. The text read so far collects in one string, which waitForExit() extends once the process
 * has ended. port() is 0 until start() has found the line.
 */
#include "support/updateserverprocess.h"

#include "support/testappfolder.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

UpdateServerProcess::~UpdateServerProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool UpdateServerProcess::start(const QStringList &arguments, int timeoutMs)
{
    QStringList all = arguments;
    if (!all.contains(QStringLiteral("--port")))
        all << QStringLiteral("--port") << QStringLiteral("0");
    process.start(binDir() + QStringLiteral("/update-server"), all);
    if (!process.waitForStarted(timeoutMs))
        return false;
    static const QRegularExpression listening(QStringLiteral("^listening on [^\\s]+:(\\d+)$"),
                                              QRegularExpression::MultilineOption);
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Short waits let the loop notice an exit or the deadline soon, even when the server
        // prints nothing.
        process.waitForReadyRead(50);
        out += QString::fromUtf8(process.readAllStandardOutput());
        // The search covers all the text so far, since the line may arrive in pieces.
        const QRegularExpressionMatch match = listening.match(out);
        if (match.hasMatch()) {
            listeningPort = static_cast<quint16>(match.captured(1).toUInt());
            return true;
        }
        if (process.state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

int UpdateServerProcess::waitForExit(int timeoutMs)
{
    // waitForFinished() also returns false for a process that has already ended; the state tells
    // that case from a timeout.
    if (!process.waitForFinished(timeoutMs) && process.state() != QProcess::NotRunning)
        return -1;
    out += QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString UpdateServerProcess::errorOutput()
{
    err += QString::fromUtf8(process.readAllStandardError());
    return err;
}
