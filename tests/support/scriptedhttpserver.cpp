#include "support/scriptedhttpserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

ScriptedHttpServer::ScriptedHttpServer(QObject *parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &ScriptedHttpServer::onNewConnection);
    server.listen(QHostAddress::LocalHost, 0);
}

QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort());
}

void ScriptedHttpServer::setResponse(const QString &path, const QByteArray &body, Kind kind, int heldBytes)
{
    responses.insert(path, Response{body, kind, heldBytes});
}

void ScriptedHttpServer::release()
{
    const QList<Held> waiting = held;
    held.clear();
    for (const Held &entry : waiting) {
        if (!entry.socket)
            continue;
        entry.socket->write(entry.rest);
        entry.socket->disconnectFromHost();
    }
}

void ScriptedHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket]() { pending.remove(socket); });
    }
}

void ScriptedHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = pending[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    buffer.clear();
    const QString path = requestLine.size() >= 2 ? QUrl::fromPercentEncoding(requestLine.at(1)) : QString();
    requests.append(path);

    const auto it = responses.constFind(path);
    if (it == responses.constEnd()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
        socket->disconnectFromHost();
        emit answered(path);
        return;
    }
    const Response &response = it.value();
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (response.kind == Kind::Endless || response.kind == Kind::Overlong) {
        const QByteArray chunk = QByteArray::number(response.body.size(), 16) + "\r\n" + response.body + "\r\n";
        if (response.kind == Kind::Overlong) {
            socket->write(head + "Content-Length: " + QByteArray::number(response.heldBytes) +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + "0\r\n\r\n");
            socket->disconnectFromHost();
        } else {
            socket->write(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk);
            // Every time the socket has sent what it holds, it gets more, until the client gives up.
            connect(socket, &QTcpSocket::bytesWritten, socket, [socket, chunk]() {
                if (socket->bytesToWrite() == 0)
                    socket->write(chunk);
            });
        }
        emit answered(path);
        return;
    }
    socket->write(head + "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n");
    switch (response.kind) {
    case Kind::Complete:
        socket->write(response.body);
        socket->disconnectFromHost();
        break;
    case Kind::Stall:
        socket->write(response.body.left(response.heldBytes));
        held.append(Held{socket, response.body.mid(response.heldBytes)});
        break;
    case Kind::Cut:
        socket->write(response.body.left(response.heldBytes));
        socket->disconnectFromHost();
        break;
    case Kind::Trickle:
        trickle(socket, response.body, response.heldBytes);
        break;
    case Kind::Endless:
    case Kind::Overlong:
        break;
    }
    socket->flush();
    emit answered(path);
}

void ScriptedHttpServer::trickle(QTcpSocket *socket, const QByteArray &rest, int intervalMs)
{
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    socket->write(rest.left(1));
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(intervalMs, this, [this, guard, rest, intervalMs]() {
        if (guard && guard->state() == QAbstractSocket::ConnectedState)
            trickle(guard, rest.mid(1), intervalMs);
    });
}
