#pragma once

#include <QMultiHash>
#include <QObject>
#include <QString>

class QTcpSocket;

// Keeps the connections that a server left open after an answer, so that the next request to it needs no new
// connection. A kept connection that the server closes or writes to unasked is dropped.
class HttpConnectionPool : public QObject
{
    Q_OBJECT

public:
    explicit HttpConnectionPool(QObject *parent = nullptr);
    ~HttpConnectionPool() override;

    // A connection kept for host and port, handed over with no parent; nullptr when none is kept.
    QTcpSocket *take(const QString &host, quint16 port);
    // Keeps socket for the next request to host and port; takes ownership.
    void keep(const QString &host, quint16 port, QTcpSocket *socket);

private:
    static QString keyOf(const QString &host, quint16 port);
    void drop(QTcpSocket *socket);

    QMultiHash<QString, QTcpSocket *> idle;
};
