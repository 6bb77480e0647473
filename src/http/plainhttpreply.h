#pragma once

#include "http/httpresponseparser.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

class HttpConnectionPool;
class QTcpSocket;

// The answer to a GET of an http:// or https:// URL over a connection that the pool keeps between requests. It
// reads the headers and the body in blocks on the thread that asked. Seen from outside it behaves as Qt's own
// reply: the same signals in the same order, the status and headers as attributes, an error status reported once
// its page has arrived, abort() ending it at once; over TLS also sslErrors(), encrypted() on a new connection and
// the connection's configuration (its peer certificate) in sslConfiguration().
class PlainHttpReply : public QNetworkReply
{
    Q_OBJECT

public:
    // transferTimeoutMs: how long the transfer may go without a byte before it fails (0: for ever).
    PlainHttpReply(const QNetworkRequest &request, int transferTimeoutMs, HttpConnectionPool *pool,
                   QObject *parent = nullptr);
    ~PlainHttpReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    void sslConfigurationImplementation(QSslConfiguration &configuration) const override;

private:
    enum class Stage { Starting, Connecting, Waiting, Done };

    void start();
    void openConnection();
    QTcpSocket *newTlsSocket();
    void onEncrypted();
    void readSoon();
    void useKeptConnection();
    void watchSocket();
    void sendRequest();
    void onReadyRead();
    void onConnectionEnded();
    void takeEndOfConnection();
    void onSocketError(QAbstractSocket::SocketError socketError);
    void takeHeaders();
    void finishAnswer(bool connectionClean);
    void fail(NetworkError code, const QString &text);
    void releaseSocket(bool keepForNext);
    // The request as sent; empty, with refusal saying why, when it cannot be sent as asked.
    QByteArray requestBytes(QString *refusal) const;
    bool bufferFull() const;

    QPointer<HttpConnectionPool> pool;
    QString host;
    quint16 port = 80;
    bool overTls = false;
    QTcpSocket *socket = nullptr;
    // The TLS connection's configuration as it was negotiated: it outlives the connection's hand-back.
    QSslConfiguration tlsSession;
    bool readPending = false;
    int transferTimeoutMs = 0;
    bool connectionReused = false;
    bool peerClosed = false;
    bool triedAfresh = false;
    Stage stage = Stage::Starting;
    QByteArray requestText;
    QString refusal;
    HttpResponseParser parser;
    QByteArray incoming;
    QByteArray body;
    int bodyRead = 0;
    qint64 received = 0;
    qint64 bufferLimit = 0;
    QTimer transferTimer;
};
