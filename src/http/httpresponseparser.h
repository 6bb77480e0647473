#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// What an answer's head may hold before the parser gives up on it.
struct HttpResponseLimits
{
    int maxLineBytes = 16 * 1024;
    int maxHeaderBytes = 64 * 1024;
    int maxHeaderCount = 128;
};

// Reads the answers to GET requests from the bytes of one HTTP/1.x connection as they arrive, without copying the
// body. Anything that makes the framing of the body doubtful (two lengths, a broken chunk, a header that no server
// should send) fails the answer: the connection then cannot be trusted for another one either.
class HttpResponseParser
{
public:
    enum class Event {
        NeedMore, // every byte given was taken; the answer goes on in the next ones
        Headers,  // the status line and the headers of the final answer are read
        Body,     // a run of body bytes (Step::body, Step::bodySize)
        Complete, // the answer is whole; bytes after it belong to no answer asked for
        Failed,   // failure() says why
    };
    struct Step
    {
        Event event = Event::NeedMore;
        qint64 consumed = 0;
        const char *body = nullptr;
        qint64 bodySize = 0;
    };
    using Limits = HttpResponseLimits;

    explicit HttpResponseParser(Limits limits = Limits());

    // Awaits the answer to the next request sent on the connection.
    void startResponse();
    // Takes what it can of data, up to the next event.
    Step feed(const char *data, qint64 size);
    // The peer closed the connection: ends a body that runs until then, fails an answer cut short.
    Step endOfStream();

    int statusCode() const { return status; }
    const QByteArray &reasonPhrase() const { return reason; }
    // In the order received, names as sent.
    const QList<QPair<QByteArray, QByteArray>> &headers() const { return headerList; }
    // -1 when the body's length is not announced.
    qint64 contentLength() const { return announcedLength; }
    // After Complete: whether the server keeps the connection open for another request.
    bool keepsConnection() const { return keepAlive; }
    const QString &failure() const { return failureText; }
    // Whether any byte of this answer has come yet (a kept connection that the server closed before it gets none).
    bool answerStarted() const { return started; }

private:
    enum class State {
        StatusLine,
        HeaderLines,
        FixedBody,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        BodyToClose,
        Done,
        Broken
    };

    Step takeLine(const char *data, qint64 size);
    bool lineDone(QByteArray line);
    bool readStatusLine(const QByteArray &line);
    bool readHeaderLine(const QByteArray &line);
    bool headersDone();
    bool readChunkSize(const QByteArray &line);
    Step fail(const QString &why, qint64 consumed = 0);
    Step complete(qint64 consumed);

    Limits limits;
    State state = State::Done;
    QByteArray pendingLine;
    int headerBytes = 0;
    int status = 0;
    bool http11 = false;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headerList;
    qint64 announcedLength = -1;
    qint64 bodyLeft = 0;
    bool keepAlive = false;
    bool started = false;
    QString failureText;
};

// The first byte of a "Content-Range: bytes first-last/total" value that runs to the end of the body; -1 for any
// other value.
qint64 rangeStartToTheEnd(const QByteArray &contentRange);
