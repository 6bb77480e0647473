#include "support/scriptedtcppeer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

ScriptedTcpPeer::ScriptedTcpPeer(QObject *parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &ScriptedTcpPeer::onNewConnection);
}

ScriptedTcpPeer::~ScriptedTcpPeer()
{
    // The sockets are children of the server member; they must not call back into a half-destroyed peer.
    const QList<QTcpSocket *> open = sockets;
    sockets.clear();
    for (QTcpSocket *socket : open) {
        // Deleting a connected socket can emit disconnected, and that handler would call
        // deleteLater() on an object already being destroyed.
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
}

bool ScriptedTcpPeer::listen()
{
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    return server.listen(QHostAddress::LocalHost, 0);
}

void ScriptedTcpPeer::onNewConnection()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        ++accepted;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        sockets.append(socket);
        // Half a frame left by an earlier connection must not end up in front of the new one's
        // first frame.
        buffer.clear();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            sockets.removeAll(socket);
            // The socket is still emitting its signal here, so it may only be deleted later.
            socket->deleteLater();
        });
    }
}

void ScriptedTcpPeer::onReadyRead(QTcpSocket *socket)
{
    buffer.append(socket->readAll());
    for (;;) {
        PacketHeader header;
        if (peekFrame(buffer.constData(), buffer.size(), MaxPacketLength, header) != FrameStatus::Complete)
            return;
        const int total = PacketHeaderSize + static_cast<int>(header.length);
        const QByteArray payload = buffer.mid(PacketHeaderSize, static_cast<int>(header.length));
        buffer.remove(0, total);
        FileItem asked;
        if (answerDroppedListsAsOlderServer && header.command == CmdFileDownload && parseFileRequest(payload, asked) &&
            asked.filePath == DroppedListFolder) {
            socket->write(serverPacket(CmdError));
            continue;
        }
        received.append(header);
        payloads.append(payload);
        emit requestReceived(header.command);
        if (header.command == CmdHeartbeat) {
            if (answerHeartbeats)
                socket->write(serverPacket(CmdHeartbeatReply));
            continue;
        }
        if (!replies.isEmpty())
            play(socket, replies.dequeue());
    }
}

void ScriptedTcpPeer::play(QTcpSocket *socket, const Reply &reply)
{
    if (reply.byteByByte) {
        trickle(socket, reply.bytes, reply.closeAfter);
        return;
    }
    socket->write(reply.bytes);
    socket->flush();
    if (reply.closeAfter)
        socket->disconnectFromHost();
}

void ScriptedTcpPeer::trickle(QTcpSocket *socket, QByteArray rest, bool closeAfter)
{
    // The socket may be deleted between two turns; the guard is then null and the chain ends.
    QPointer<QTcpSocket> guard(socket);
    if (rest.isEmpty()) {
        if (closeAfter)
            socket->disconnectFromHost();
        return;
    }
    socket->write(rest.left(1));
    socket->flush();
    // "ab" takes three calls: one for each byte and a last one with nothing left, which does the
    // closing.
    QTimer::singleShot(1, this, [this, guard, rest, closeAfter] {
        if (guard)
            trickle(guard, rest.mid(1), closeAfter);
    });
}

void ScriptedTcpPeer::sendNow(const QByteArray &bytes)
{
    if (sockets.isEmpty())
        return;
    sockets.last()->write(bytes);
    sockets.last()->flush();
}

void ScriptedTcpPeer::closeConnections()
{
    // A copy, because disconnecting can run the handler that removes the socket from the list
    // during the loop.
    const QList<QTcpSocket *> open = sockets;
    for (QTcpSocket *socket : open)
        socket->disconnectFromHost();
}

void ScriptedTcpPeer::goAway()
{
    // The port closes first, so a client that reconnects as soon as it is cut off finds nobody.
    server.close();
    closeConnections();
}

QByteArray serverPacket(quint32 command, const QByteArray &payload)
{
    return makePacket(command, payload, 1);
}

QByteArray fileDataPacket(const QString &filePath, const QString &fileName, quint32 fileSize, const QByteArray &block,
                          bool isLast)
{
    return serverPacket(CmdFileData, makeFileData({filePath, fileName}, fileSize, block, isLast));
}
