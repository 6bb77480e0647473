#pragma once

#include <QNetworkAccessManager>

class HttpConnectionPool;

// Qt's access manager, but a plain GET of an http:// URL that goes to the server directly is answered by a
// PlainHttpReply over a kept connection: Qt's own HTTP stack reads the headers of every answer a byte at a time
// on a thread of its own, which costs more than a small file's body. Everything else (https, proxies, a cache,
// redirects to follow, user names in the URL) stays with Qt.
class KeepAliveAccessManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit KeepAliveAccessManager(QObject *parent = nullptr);

    // Whether get(request) is answered over a kept connection.
    bool answersPlainly(const QNetworkRequest &request) const;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    bool goesDirectly(const QUrl &url) const;

    HttpConnectionPool *pool;
};
