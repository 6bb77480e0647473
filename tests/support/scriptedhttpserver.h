// An HTTP server on 127.0.0.1 that answers each path as scripted, for the faults a real server does not
// produce on demand: a body that stalls, is cut short, trickles, never ends or outgrows its length, odd
// answers to a range request.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

class ScriptedHttpServer : public QObject
{
    Q_OBJECT

public:
    enum class Kind {
        Complete, // 200 with the whole body
        Stall,    // 200 announcing the whole body, sends heldBytes of it, then waits for release()
        Cut,      // 200 announcing the whole body, sends heldBytes of it, then closes the connection
        Trickle,  // 200 announcing the whole body, sends one byte of it every heldBytes milliseconds
        Endless,  // 200 with a chunked body of the body repeated for ever (no length)
        Overlong, // 200 announcing heldBytes as Content-Length, then the whole body chunked
        CutOnce,  // the first answer as Cut, every later one whole
    };
    // How the path answers "Range: bytes=N-".
    enum class Ranges {
        None,          // offers no ranges; a range request gets the whole body
        Honoured,      // "Accept-Ranges: bytes" with an ETag; 206 from byte N while If-Range names that ETag
        Ignored,       // offers ranges, answers a range request with the whole body
        Misplaced,     // offers ranges, answers a range request with 206 from byte 0
        Unsatisfiable, // offers ranges, answers a range request with 416
    };

    explicit ScriptedHttpServer(QObject *parent = nullptr);

    bool isListening() const { return server.isListening(); }
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;

    // Scripts the answer for a request path ("/2.0/md5.txt"); unknown paths get 404.
    void setResponse(const QString &path, const QByteArray &body, Kind kind = Kind::Complete, int heldBytes = 0,
                     Ranges ranges = Ranges::None);
    // Sends the rest of every stalled body.
    void release();

    QStringList requestedPaths() const { return requests; }
    // The value of a header ("Range") in each request, in the order of requestedPaths; empty where it was not sent.
    QList<QByteArray> requestHeaders(const QByteArray &name) const;
    // The ETag a path with ranges sends.
    static QByteArray etagOf(const QString &path);

signals:
    // The answer for path went out as far as its script lets it (whole, or up to the stall or cut).
    void answered(const QString &path);

private:
    struct Response
    {
        QByteArray body;
        Kind kind = Kind::Complete;
        int heldBytes = 0;
        Ranges ranges = Ranges::None;
        int answers = 0;
    };
    struct Held
    {
        QPointer<QTcpSocket> socket;
        QByteArray rest;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void trickle(QTcpSocket *socket, const QByteArray &rest, int intervalMs);

    QMap<QString, Response> responses;
    QMap<QTcpSocket *, QByteArray> pending;
    QList<Held> held;
    QStringList requests;
    QList<QMap<QByteArray, QByteArray>> headers; // lower-case names
    // Last, so that it and its sockets go first while the maps above still exist.
    QTcpServer server;
};
