/*
 * Holds idle sockets under a key made of the lower-cased host and the port. While a socket is
 * kept, the pool is its parent and listens for data or a disconnect, either of which removes it;
 * handing it out ends both ties.
 */
#include "http/httpconnectionpool.h"

#include <QTcpSocket>

namespace {

// More than a few idle connections to one server are of no use to one request after another.
constexpr int MaxIdlePerServer = 4;

} // namespace

HttpConnectionPool::HttpConnectionPool(QObject *parent) : QObject(parent) {}

HttpConnectionPool::~HttpConnectionPool()
{
    // Aborting a connected socket emits disconnected, which would run drop and change the hash
    // under this loop. The sockets themselves are deleted as children of the pool.
    for (QTcpSocket *socket : qAsConst(idle)) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
    }
}

QString HttpConnectionPool::keyOf(const QString &host, quint16 port)
{
    return host.toLower() + QLatin1Char(' ') + QString::number(port);
}

QTcpSocket *HttpConnectionPool::take(const QString &host, quint16 port)
{
    const QString key = keyOf(host, port);
    // Takes the most recently kept socket first and discards unusable ones until one fits or the
    // key has none left. Unread bytes rule a socket out, since they would be read as the start of
    // the next answer.
    while (QTcpSocket *socket = idle.take(key)) {
        disconnect(socket, nullptr, this, nullptr);
        socket->setParent(nullptr);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
            return socket;
        socket->abort();
        socket->deleteLater();
    }
    return nullptr;
}

void HttpConnectionPool::keep(const QString &host, quint16 port, QTcpSocket *socket)
{
    const QString key = keyOf(host, port);
    if (idle.count(key) >= MaxIdlePerServer) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    idle.insert(key, socket);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { drop(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { drop(socket); });
}

void HttpConnectionPool::drop(QTcpSocket *socket)
{
    for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it.value() == socket) {
            idle.erase(it);
            break;
        }
    }
    // Disconnected before the abort, so that its signal does not lead back here; deleted later,
    // because this runs inside one of the socket's own signals.
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}
