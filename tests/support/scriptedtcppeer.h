// A TCP peer on 127.0.0.1 that answers each request packet with scripted bytes, for the faults a real server
// does not produce (broken packets, stalls, cut connections).
#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QTcpServer>
#include <QVector>

class QTcpSocket;

class ScriptedTcpPeer : public QObject
{
    Q_OBJECT

public:
    // What the peer does when a request (any command but a heartbeat) arrives.
    struct Reply
    {
        QByteArray bytes;
        bool byteByByte = false; // one byte per event-loop turn instead of one write
        bool closeAfter = false; // close the connection once the bytes are out
    };

    explicit ScriptedTcpPeer(QObject *parent = nullptr);
    ~ScriptedTcpPeer() override;

    bool listen();
    quint16 port() const { return server.serverPort(); }

    void queueReply(const QByteArray &bytes) { replies.enqueue({bytes, false, false}); }
    void queueReply(const Reply &reply) { replies.enqueue(reply); }
    // Bytes for the newest connection right away.
    void sendNow(const QByteArray &bytes);
    void closeConnections();
    // Closes every connection and the port: the server is gone.
    void goAway();

    // Headers of every request received so far, heartbeats included.
    QList<PacketHeader> requests() const { return received; }
    QList<QByteArray> requestPayloads() const { return payloads; }
    int connectionCount() const { return accepted; }

    bool answerHeartbeats = true;
    // A request for the list of dropped files (protocol.h) is answered with an error, as an update-server
    // without the list answers it; it takes no scripted reply and is not among requests().
    bool answerDroppedListsAsOlderServer = true;

signals:
    void requestReceived(quint32 command);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void play(QTcpSocket *socket, const Reply &reply);
    void trickle(QTcpSocket *socket, QByteArray rest, bool closeAfter);

    QTcpServer server;
    QList<QTcpSocket *> sockets;
    QQueue<Reply> replies;
    QList<PacketHeader> received;
    QList<QByteArray> payloads;
    QByteArray buffer;
    int accepted = 0;
};

// Packets as a server sends them (project type 1 in the header).
QByteArray serverPacket(quint32 command, const QByteArray &payload = QByteArray());
QByteArray fileDataPacket(const QString &filePath, const QString &fileName, quint32 fileSize, const QByteArray &block,
                          bool isLast);
