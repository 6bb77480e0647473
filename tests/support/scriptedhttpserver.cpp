/*
 * Collects each connection's bytes until the request header is complete, records path and header
 * fields, and answers from the script stored for that path. Scripts go in through setResponse()
 * before the request comes. A stalled answer parks its socket and the unsent rest until release(),
 * and a trickled one goes on by timer. Apart from these, Endless and Overlong have their own
 * chunked path, while the other kinds share one head that range handling may turn into a 206.
 */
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

void ScriptedHttpServer::setResponse(const QString &path, const QByteArray &body, Kind kind, int heldBytes,
                                     Ranges ranges)
{
    // Replaces an earlier script for the path and sets its answer count to 0, so CutOnce cuts
    // again.
    responses.insert(path, Response{body, kind, heldBytes, ranges, 0});
}

QList<QByteArray> ScriptedHttpServer::requestHeaders(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &request : headers)
        values << request.value(name.toLower());
    return values;
}

QByteArray ScriptedHttpServer::etagOf(const QString &path)
{
    // Built from the path alone, so the tag stays the same when the path is given another body.
    return '"' + QByteArray::number(qHash(path), 16) + '"';
}

void ScriptedHttpServer::release()
{
    // The list is copied and emptied first, so that no entry is sent twice. Sockets whose client
    // has gone meanwhile are null and are skipped.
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
        // Entries are keyed by address; a later socket at the same address must not inherit old
        // bytes.
        connect(socket, &QObject::destroyed, this, [this, socket]() { pending.remove(socket); });
    }
}

void ScriptedHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = pending[socket];
    buffer += socket->readAll();
    // A request may arrive in pieces; nothing is answered until the blank line that ends the
    // header is there.
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.clear();
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // "GET /a%20b HTTP/1.1" gives "/a b", so scripts are stored under decoded paths. A malformed
    // request line gives an empty path.
    const QString path = requestLine.size() >= 2 ? QUrl::fromPercentEncoding(requestLine.at(1)) : QString();
    QMap<QByteArray, QByteArray> fields;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            fields.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    requests.append(path);
    headers.append(fields);

    const auto it = responses.find(path);
    if (it == responses.end()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
        socket->disconnectFromHost();
        emit answered(path);
        return;
    }
    Response &response = it.value();
    const bool firstAnswer = response.answers++ == 0;
    if (response.kind == Kind::Endless || response.kind == Kind::Overlong) {
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
        // A chunk is its size in hex, then the data: 10 bytes are preceded by "a". Size 0 would
        // end the body, so Endless needs a non-empty one.
        const QByteArray chunk = QByteArray::number(response.body.size(), 16) + "\r\n" + response.body + "\r\n";
        if (response.kind == Kind::Overlong) {
            socket->write(head + "Content-Length: " + QByteArray::number(response.heldBytes) +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + "0\r\n\r\n");
            socket->disconnectFromHost();
        } else {
            socket->write(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk);
            // Every time the socket has sent what it holds, it gets more, until the client gives up.
            connect(socket, &QTcpSocket::bytesWritten, socket, [socket, chunk]() {
                // Refilling only an empty buffer keeps memory bounded however slowly the client
                // reads.
                if (socket->bytesToWrite() == 0)
                    socket->write(chunk);
            });
        }
        emit answered(path);
        return;
    }
    QByteArray body = response.body;
    QByteArray head = "HTTP/1.1 200 OK\r\n";
    if (response.ranges != Ranges::None)
        head += "Accept-Ranges: bytes\r\nETag: " + etagOf(path) + "\r\n";
    const QByteArray range = fields.value("range");
    if (range.startsWith("bytes=") && range.endsWith('-') && response.ranges != Ranges::None &&
        response.ranges != Ranges::Ignored) {
        // "bytes=10-" has 9 characters, so the 2 after "bytes=" are taken. A range with an end,
        // such as "bytes=0-4", does not get here and is answered with the whole body.
        const qint64 from = range.mid(6, range.size() - 7).toLongLong();
        // Without If-Range the range is honoured; with a different tag the answer stays a 200 with
        // the whole body.
        const bool sameBody = !fields.contains("if-range") || fields.value("if-range") == etagOf(path);
        if (response.ranges == Ranges::Unsatisfiable) {
            socket->write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            emit answered(path);
            return;
        }
        if (sameBody) {
            const qint64 start = response.ranges == Ranges::Misplaced ? 0 : from;
            // From byte 40 of 100 this announces "bytes 40-99/100". The sizes must be read before
            // the body is shortened to the remaining 60, which Content-Length then reports.
            head = "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nETag: " + etagOf(path) +
                   "\r\nContent-Range: bytes " + QByteArray::number(start) + '-' + QByteArray::number(body.size() - 1) +
                   '/' + QByteArray::number(body.size()) + "\r\n";
            body = body.mid(static_cast<int>(start));
        }
    }
    socket->write(head + "Content-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n");
    // From here on heldBytes counts within the body as shortened by a range, not from the start of
    // the full one.
    const Kind kind = response.kind == Kind::CutOnce ? (firstAnswer ? Kind::Cut : Kind::Complete) : response.kind;
    switch (kind) {
    case Kind::Complete:
    case Kind::CutOnce:
        socket->write(body);
        socket->disconnectFromHost();
        break;
    case Kind::Stall:
        socket->write(body.left(response.heldBytes));
        held.append(Held{socket, body.mid(response.heldBytes)});
        break;
    case Kind::Cut:
        socket->write(body.left(response.heldBytes));
        socket->disconnectFromHost();
        break;
    case Kind::Trickle:
        trickle(socket, body, response.heldBytes);
        break;
    // Both were answered above and are listed just to complete the switch.
    case Kind::Endless:
    case Kind::Overlong:
        break;
    }
    socket->flush();
    emit answered(path);
}

// Sends one byte per call and passes the rest on by timer: 3 bytes at 100 ms leave at 0, 100 and
// 200 ms, and the connection closes at 300.
void ScriptedHttpServer::trickle(QTcpSocket *socket, const QByteArray &rest, int intervalMs)
{
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    socket->write(rest.left(1));
    // The socket deletes itself after a disconnect, which may happen before the timer fires.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(intervalMs, this, [this, guard, rest, intervalMs]() {
        if (guard && guard->state() == QAbstractSocket::ConnectedState)
            trickle(guard, rest.mid(1), intervalMs);
    });
}
