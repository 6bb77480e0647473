/*
 * Turns a session's frequent progress signals into occasional log lines. follow starts both timers
 * and then connects the session; onProgressed drops signals that come too early and logs what
 * lineFor builds from the others.
 */
#include "download/consoleprogress.h"

#include "base/logging.h"
#include "download/downloadprogress.h"
#include "download/downloadsession.h"

ConsoleProgress::ConsoleProgress(QObject *parent) : QObject(parent) {}

void ConsoleProgress::follow(DownloadSession *session)
{
    sinceStart.start();
    sinceLine.start();
    // The session is the context: its signals stop reaching here when it is gone.
    connect(session, &DownloadSession::progressed, this, &ConsoleProgress::onProgressed);
}

void ConsoleProgress::onProgressed(const DownloadProgress &progress)
{
    // follow starts this timer too, so the first line waits a full interval and a shorter download
    // prints none.
    if (sinceLine.elapsed() < intervalMs)
        return;
    sinceLine.start();
    logInfo(lineFor(progress, sinceStart.elapsed()));
}

QString ConsoleProgress::lineFor(const DownloadProgress &progress, qint64 elapsedMs)
{
    const qint64 total = progress.doneBytes + progress.fileBytes;
    // 3000000 bytes in 1500 ms give 2000000 per second.
    const qint64 perSecond = elapsedMs > 0 ? total * 1000 / elapsedMs : 0;
    const QString size = progress.fileSize >= 0 ? formatSize(progress.fileSize) : QStringLiteral("?");
    // Left out for an unknown size (-1) and for 0, which would divide by zero.
    const QString percent =
        progress.fileSize > 0 ? QStringLiteral(" (%1%)").arg(progress.fileBytes * 100 / progress.fileSize) : QString();
    return QStringLiteral("下载进度: %1 %2/%3%4, %5/%6 个文件, %7/s")
        .arg(progress.fileName, formatSize(progress.fileBytes), size, percent)
        .arg(progress.fileIndex + 1)
        .arg(progress.fileCount)
        .arg(formatSize(perSecond));
}
