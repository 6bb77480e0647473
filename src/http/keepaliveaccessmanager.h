#pragma once

#include <QNetworkAccessManager>

class HttpConnectionPool;

// Qt's access manager, but a plain GET of an http:// or https:// URL that goes to the server directly is answered
// by a PlainHttpReply over a kept connection (over TLS configured as the request says): Qt's own HTTP stack reads
// the headers of every answer a byte at a time on a thread of its own, which costs more than a small file's body.
// Everything else (proxies, a cache, redirects to follow, user names in the URL) stays with Qt.
class KeepAliveAccessManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit KeepAliveAccessManager(QObject *parent = nullptr);

    // Whether get(request) is answered over a kept connection without TLS.
    bool answersPlainly(const QNetworkRequest &request) const;
    // Whether get(request) is answered over a kept TLS connection.
    bool answersSecurely(const QNetworkRequest &request) const;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    bool goesDirectly(const QUrl &url) const;
    bool keepsConnectionFor(const QNetworkRequest &request) const;

    HttpConnectionPool *pool;
    // TLS connections apart: a kept one is never handed to a plain request to the same port, nor the other way.
    HttpConnectionPool *tlsPool;
};
