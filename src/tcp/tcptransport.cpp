#include "tcp/tcptransport.h"

#include "base/logging.h"
#include "tcp/tcpclient.h"

#include <QMetaObject>

#include <utility>

TcpTransport::TcpTransport(QUpdateTcpClient *client, const QList<FileItem> &files, const QString &host, quint16 port,
                           QObject *parent)
    : DownloadTransport(parent), client(client), files(files), host(host), port(port),
      idleTimeoutMs(client->idleTimeout())
{
}

bool TcpTransport::ensureConnected(QUpdateTcpClient *client, const QString &host, quint16 port)
{
    if (client->isConnected())
        return true;
    // An earlier attempt may have lost the connection, or ended it to drop a broken transfer.
    logInfo(QStringLiteral("重新连接服务器: %1:%2").arg(host, QString::number(port)));
    return client->connectToServer(host, port, ReconnectTimeoutMs);
}

void TcpTransport::fetch(int index, BodySink *sink, qint64, const QByteArray &)
{
    // The protocol has no ranges: every attempt brings the whole file, which the sink then starts afresh.
    ask(files.at(index), sink);
}

void TcpTransport::fetchPatch(int, const QString &patchPath, BodySink *sink)
{
    const int slash = patchPath.lastIndexOf(QLatin1Char('/'));
    ask(FileItem{patchPath.left(slash), patchPath.mid(slash + 1)}, sink);
}

void TcpTransport::ask(const FileItem &item, BodySink *sink)
{
    // The download blocks in a nested loop, so it never runs inside this call: asked for while an attempt
    // reports its end, it follows in the same loop of attempts; otherwise from the event loop.
    next = Attempt{++generation, item, sink};
    if (running)
        return;
    QMetaObject::invokeMethod(this, &TcpTransport::runAttempts, Qt::QueuedConnection);
}

void TcpTransport::runAttempts()
{
    if (running)
        return;
    running = true;
    while (next.generation == generation && next.sink) {
        const Attempt attempt = std::exchange(next, Attempt());
        run(attempt);
    }
    running = false;
}

void TcpTransport::run(const Attempt &attempt)
{
    const FileItem &item = attempt.item;
    logInfo(QStringLiteral("开始下载文件: %1 路径: %2").arg(item.fileName, item.filePath));
    ensureConnected(client, host, port);
    client->setIdleTimeout(idleTimeoutMs);
    client->setBodySink(attempt.sink);
    const bool ok = client->downloadFile(item, -1);
    client->setBodySink(nullptr);
    if (attempt.generation != generation)
        return;
    if (ok)
        logInfo(QStringLiteral("文件下载成功: %1").arg(item.fileName));
    else
        logError(QStringLiteral("文件下载失败: %1").arg(item.fileName));
    // What failed on the connection may go better on the next one.
    emit attemptEnded(AttemptEnd{ok, true, client->lastErrorText()});
}

void TcpTransport::stop()
{
    ++generation;
    next = Attempt();
    client->abandonDownload();
}
