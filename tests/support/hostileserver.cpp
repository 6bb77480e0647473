/*
 * Offers a client version 2.0.0 with whatever paths and contents a test lists, over TCP packets or
 * HTTP files, to see how it treats them. A test calls serve to load the replies, configure to
 * direct an installation at them and runServing to run the client. Afterwards fileRequests tells
 * how many files were asked for, and hasRecord searches the log.
 */
#include "support/hostileserver.h"

#include "support/clientprograms.h"
#include "support/md5hex.h"

#include <QProcess>
#include <QTest>

HostileServer::HostileServer(Channel channel) : channel(channel)
{
    tcpPeer.listen();
}

void HostileServer::serve(const Listing &entries)
{
    if (channel == Channel::Tcp) {
        QVector<FileItem> items;
        for (const auto &entry : entries) {
            // "bin/a.dll" becomes folder "bin" and name "a.dll". Without a slash the index is -1,
            // so the folder is empty and mid(0) keeps the whole name.
            const int slash = entry.first.lastIndexOf(QLatin1Char('/'));
            items.append({slash < 0 ? QString() : entry.first.left(slash), entry.first.mid(slash + 1)});
        }
        // The version reply is queued ahead of the file replies, which follow in listing order, so
        // a client is expected to ask in that order.
        tcpPeer.queueReply(serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0.0"), 1, items)));
        for (int i = 0; i < items.size(); ++i) {
            const QByteArray &content = entries.at(i).second;
            tcpPeer.queueReply(fileDataPacket(items.at(i).filePath, items.at(i).fileName,
                                              static_cast<quint32>(content.size()), content, true));
        }
        return;
    }
    QByteArray manifest;
    for (const auto &entry : entries) {
        // Each manifest line is the MD5, a tab and the path with a leading slash. The digest is
        // computed from the served content, so the two agree.
        manifest += md5Hex(entry.second).toLatin1() + '\t' + '/' + entry.first.toUtf8() + '\n';
        httpServer.setResponse(httpFile(entry.first), entry.second);
    }
    httpServer.setResponse(QStringLiteral("/update.ini"), "[Version]\nVersion=2.0.0\nFolder=2.0.0\n");
    httpServer.setResponse(httpFolder() + QStringLiteral("md5.txt"), manifest);
}

void HostileServer::configure(Installation &app) const
{
    if (channel == Channel::Tcp) {
        app.set(QStringLiteral("Server/UpdatePort"), QString::number(tcpPeer.port()));
        return;
    }
    // Nothing listens on this port, so an attempt over TCP cannot get a reply and the update has
    // to come over HTTP.
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(closedLoopbackPort()));
    app.set(QStringLiteral("Update/URL"), httpServer.baseUrl());
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
}

int HostileServer::fileRequests() const
{
    if (channel == Channel::Tcp) {
        int count = 0;
        for (const PacketHeader &header : tcpPeer.requests())
            count += header.command == CmdFileDownload ? 1 : 0;
        return count;
    }
    int count = 0;
    // Whatever is neither update.ini nor the manifest counts as a file, including paths that were
    // not listed.
    for (const QString &path : httpServer.requestedPaths())
        count += path != QLatin1String("/update.ini") && path != httpFolder() + QStringLiteral("md5.txt") ? 1 : 0;
    return count;
}

ToolRun runServing(const Installation &app, const QStringList &arguments, const std::function<bool()> &stopWhen,
                   int timeoutMs)
{
    ToolRun run;
    QProcess process;
    setCommand(process, app.exe(), arguments);
    process.setWorkingDirectory(app.path());
    process.start();
    if (!process.waitForStarted(10000))
        return run;
    bool stopped = false;
    (void)QTest::qWaitFor(
        [&]() {
            // qWaitFor keeps the event loop turning, so Qt servers in this thread can answer the
            // client; a blocking waitForFinished would starve them. stopWhen may be empty and is
            // asked just while the client runs.
            stopped = process.state() != QProcess::NotRunning && stopWhen && stopWhen();
            return stopped || process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    // Settled before the kill below, since a killed process is also no longer running and would
    // pass as finished.
    run.finished = !stopped && process.state() == QProcess::NotRunning;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    // -1 stands for a run that was stopped, timed out or crashed; a crash still has finished set.
    run.exitCode = run.finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

bool hasRecord(const QByteArray &log, const QString &level, const QString &message, bool whole)
{
    const QByteArray text = message.toUtf8();
    const QByteArray tag = "[" + level.toUtf8() + "] [";
    for (const QByteArray &line : log.split('\n')) {
        const QByteArray record = line.trimmed();
        const int at = record.indexOf(tag);
        // In "[error] [x] full" the tag starts at 0 and is 9 long, "] " is found at 10 and the
        // message starts at 12. Without a closing "] " the sum is -1 + 2 = 1, which the test for
        // more than 1 rejects along with the -1 for a missing tag.
        const int start = at < 0 ? -1 : record.indexOf("] ", at + tag.size()) + 2;
        if (start > 1 && (whole ? record.mid(start) == text : record.mid(start).startsWith(text)))
            return true;
    }
    return false;
}

bool hasErrorRecord(const QByteArray &log, const QString &message, bool whole)
{
    return hasRecord(log, QStringLiteral("error"), message, whole);
}
