#include "support/scriptedhttpserver.h"

#include <QHostAddress>
#include <QTcpSocket>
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
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(response.body.size()) + "\r\n\r\n");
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
    }
    socket->flush();
    emit answered(path);
}
