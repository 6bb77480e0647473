#include "tcp/tcptransport.h"

#include "base/logging.h"
#include "tcp/tcpclient.h"

#include <QMetaObject>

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
    // The download blocks in a nested loop; it runs from the event loop, so that the caller returns first.
    const quint64 mine = ++generation;
    QMetaObject::invokeMethod(
        this,
        [this, mine, index, sink] {
            if (mine == generation)
                run(index, sink);
        },
        Qt::QueuedConnection);
}

void TcpTransport::run(int index, BodySink *sink)
{
    const quint64 mine = generation;
    const FileItem item = files.at(index);
    logInfo(QStringLiteral("开始下载文件: %1 路径: %2").arg(item.fileName, item.filePath));
    ensureConnected(client, host, port);
    client->setIdleTimeout(idleTimeoutMs);
    client->setBodySink(sink);
    const bool ok = client->downloadFile(item, -1);
    client->setBodySink(nullptr);
    if (mine != generation)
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
    client->abandonDownload();
}
