/*
 * Turns the bytes of a connection into events, one step per call, through a state machine that
 * goes from the status line over the headers to a body framed by length, by chunks or by the
 * close. Lines are gathered in a buffer across calls and handed to the reader for the current
 * state, which picks the next state; body bytes are passed on as pointers into the caller's data.
 * The caller calls startResponse before each answer, then feeds again from behind the consumed
 * bytes after each event. A failure is final until the next startResponse.
 */
#include "http/httpresponseparser.h"

#include <algorithm>
#include <cstring>

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trimmedBlanks(const QByteArray &text)
{
    int first = 0;
    int end = text.size();
    while (first < end && isBlank(text.at(first)))
        ++first;
    while (end > first && isBlank(text.at(end - 1)))
        --end;
    return text.mid(first, end - first);
}

// The comma-separated elements of a header value, trimmed, empty ones dropped.
QList<QByteArray> listElements(const QByteArray &value)
{
    QList<QByteArray> elements;
    for (const QByteArray &part : value.split(',')) {
        const QByteArray element = trimmedBlanks(part);
        if (!element.isEmpty())
            elements.append(element);
    }
    return elements;
}

// A decimal length of at most 18 digits (no sign, no blanks); -1 otherwise.
qint64 decimalLength(const QByteArray &text)
{
    // Eighteen digits reach at most 999999999999999999, which fits a qint64, so the loop below
    // cannot overflow.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

HttpResponseParser::HttpResponseParser(Limits limits) : limits(limits) {}

// Clears everything the last answer left behind, the failure included. A new parser starts in
// Done, where any byte fails, so this is needed before the first answer too.
void HttpResponseParser::startResponse()
{
    state = State::StatusLine;
    pendingLine.clear();
    headerBytes = 0;
    status = 0;
    http11 = false;
    reason.clear();
    headerList.clear();
    announcedLength = -1;
    bodyLeft = 0;
    keepAlive = false;
    started = false;
    failureText.clear();
}

// The line readers call this for its effect on the state and the text and drop the returned step;
// takeLine then reports the failure with the bytes it really took.
HttpResponseParser::Step HttpResponseParser::fail(const QString &why, qint64 consumed)
{
    state = State::Broken;
    keepAlive = false;
    failureText = why;
    return {Event::Failed, consumed};
}

HttpResponseParser::Step HttpResponseParser::complete(qint64 consumed)
{
    state = State::Done;
    return {Event::Complete, consumed};
}

// A call yields one event and may leave bytes untouched: with 10 body bytes left and 15 given, it
// returns Body with 10 consumed. The next call returns Complete with 0 consumed, so feed has to be
// called once more after the last body bytes, even with size 0.
HttpResponseParser::Step HttpResponseParser::feed(const char *data, qint64 size)
{
    if (size > 0)
        started = true;
    switch (state) {
    case State::StatusLine:
    case State::HeaderLines:
    case State::ChunkSize:
    case State::ChunkEnd:
    case State::Trailers:
        return takeLine(data, size);
    case State::FixedBody:
    case State::ChunkData: {
        // An empty fixed body gets here straight after the headers. For a chunk, the line break
        // that follows its data is still to come and is read as an empty line.
        if (bodyLeft == 0) {
            if (state == State::FixedBody)
                return complete(0);
            state = State::ChunkEnd;
            return takeLine(data, size);
        }
        if (size == 0)
            return {Event::NeedMore, 0};
        const qint64 taken = std::min(size, bodyLeft);
        bodyLeft -= taken;
        return {Event::Body, taken, data, taken};
    }
    case State::BodyToClose:
        if (size == 0)
            return {Event::NeedMore, 0};
        return {Event::Body, size, data, size};
    case State::Done:
        if (size == 0)
            return {Event::Complete, 0};
        return fail(QStringLiteral("data after the answer"));
    case State::Broken:
        break;
    }
    return {Event::Failed, 0};
}

// Only a body without announced framing may end this way. A fixed body whose last bytes were
// handed out still counts as unfinished until feed has reported Complete.
HttpResponseParser::Step HttpResponseParser::endOfStream()
{
    if (state == State::BodyToClose)
        return complete(0);
    if (state == State::Done)
        return {Event::Complete, 0};
    if (state == State::Broken)
        return {Event::Failed, 0};
    return fail(started ? QStringLiteral("the connection closed before the answer was whole")
                        : QStringLiteral("the connection closed before an answer"));
}

// Takes bytes up to and including the next newline, or all of them when there is none, and acts
// only on a whole line. Both limits are checked before the bytes are buffered, so a peer that
// never sends a newline cannot grow the buffer past them.
HttpResponseParser::Step HttpResponseParser::takeLine(const char *data, qint64 size)
{
    const bool inHeader = state == State::StatusLine || state == State::HeaderLines || state == State::Trailers;
    const void *newline = size > 0 ? std::memchr(data, '\n', static_cast<size_t>(size)) : nullptr;
    const qint64 lineBytes = newline ? static_cast<const char *>(newline) - data + 1 : size;
    if (pendingLine.size() + lineBytes > limits.maxLineBytes)
        return fail(QStringLiteral("a line longer than %1 bytes").arg(limits.maxLineBytes), lineBytes);
    if (inHeader) {
        // Each piece is counted as it arrives, so a line split over several calls is counted once.
        // Chunk size lines are left out, as a long body may have any number of them.
        headerBytes += static_cast<int>(lineBytes);
        if (headerBytes > limits.maxHeaderBytes)
            return fail(QStringLiteral("headers longer than %1 bytes").arg(limits.maxHeaderBytes), lineBytes);
    }
    pendingLine.append(data, static_cast<int>(lineBytes));
    if (!newline)
        return {Event::NeedMore, size};

    // The swap leaves the buffer empty for the next line. The newline is cut off, and one carriage
    // return before it if present, so both line endings are accepted.
    QByteArray line;
    line.swap(pendingLine);
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    const State before = state;
    if (!lineDone(line))
        return {Event::Failed, lineBytes};
    // Leaving the header lines for a body state means the final head is read. Going back to the
    // status line means an interim answer was skipped, which the caller sees only as NeedMore.
    if (before == State::HeaderLines && state != State::HeaderLines && state != State::StatusLine)
        return {Event::Headers, lineBytes};
    if (state == State::Done)
        return complete(lineBytes);
    return {Event::NeedMore, lineBytes};
}

bool HttpResponseParser::lineDone(QByteArray line)
{
    switch (state) {
    case State::StatusLine:
        // Blank lines before an answer are left over from the one before; they carry nothing.
        if (line.isEmpty())
            return true;
        return readStatusLine(line);
    case State::HeaderLines:
        if (line.isEmpty())
            return headersDone();
        return readHeaderLine(line);
    case State::ChunkSize:
        return readChunkSize(line);
    case State::ChunkEnd:
        if (!line.isEmpty()) {
            fail(QStringLiteral("a chunk longer than its size"));
            return false;
        }
        state = State::ChunkSize;
        return true;
    case State::Trailers:
        // Trailer lines are dropped unread, though their bytes count towards the header limit; the
        // empty line ends the answer.
        if (line.isEmpty())
            state = State::Done;
        return true;
    default:
        return false;
    }
}

bool HttpResponseParser::readStatusLine(const QByteArray &line)
{
    // "HTTP/1.1 200 OK"; the reason may be missing, and with it the blank before it.
    const bool shaped = line.size() >= 12 && line.startsWith("HTTP/1.") && (line.at(7) == '0' || line.at(7) == '1') &&
                        line.at(8) == ' ' && line.at(9) >= '1' && line.at(9) <= '5' && line.at(10) >= '0' &&
                        line.at(10) <= '9' && line.at(11) >= '0' && line.at(11) <= '9' &&
                        (line.size() == 12 || line.at(12) == ' ');
    if (!shaped) {
        fail(QStringLiteral("no HTTP/1 status line"));
        return false;
    }
    // In "HTTP/1.1 200 OK" the minor version is at 7, the code at 9 to 11 and the reason starts at
    // 13. A line of just 12 bytes gives an empty reason.
    http11 = line.at(7) == '1';
    status = line.mid(9, 3).toInt();
    reason = line.mid(13);
    if (reason.contains('\r') || reason.contains('\0')) {
        fail(QStringLiteral("a control character in the status line"));
        return false;
    }
    state = State::HeaderLines;
    return true;
}

bool HttpResponseParser::readHeaderLine(const QByteArray &line)
{
    // The line has at least one byte here, because lineDone sends an empty one to headersDone.
    if (isBlank(line.at(0))) {
        fail(QStringLiteral("a folded header line"));
        return false;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0) {
        fail(QStringLiteral("a header line without a name"));
        return false;
    }
    const QByteArray name = line.left(colon);
    for (char c : name) {
        // This also refuses a blank before the colon, as in "Content-Length : 5".
        if (!isTokenChar(c)) {
            fail(QStringLiteral("a header name with a character no name has"));
            return false;
        }
    }
    const QByteArray value = trimmedBlanks(line.mid(colon + 1));
    if (value.contains('\r') || value.contains('\0')) {
        fail(QStringLiteral("a control character in a header value"));
        return false;
    }
    if (headerList.size() >= limits.maxHeaderCount) {
        fail(QStringLiteral("more than %1 headers").arg(limits.maxHeaderCount));
        return false;
    }
    headerList.append({name, value});
    return true;
}

// Decides from the collected headers how the body is framed and whether the connection can serve
// another request. The choice falls in this order: no body by status, chunks, announced length,
// then everything up to the close.
bool HttpResponseParser::headersDone()
{
    if (status >= 100 && status <= 199) {
        // An interim answer: the final one follows on the same connection.
        if (status == 101) {
            fail(QStringLiteral("a protocol switch that was not asked for"));
            return false;
        }
        // The byte count of the headers is not reset, so interim answers and the final one share a
        // single limit.
        headerList.clear();
        reason.clear();
        state = State::StatusLine;
        return true;
    }

    bool closeAsked = false;
    bool keepAliveAsked = false;
    bool chunked = false;
    bool otherCoding = false;
    qint64 length = -1;
    bool lengthSeen = false;
    for (const auto &header : qAsConst(headerList)) {
        const QByteArray name = header.first.toLower();
        if (name == "connection") {
            for (const QByteArray &token : listElements(header.second.toLower())) {
                closeAsked = closeAsked || token == "close";
                keepAliveAsked = keepAliveAsked || token == "keep-alive";
            }
        } else if (name == "transfer-encoding") {
            for (const QByteArray &coding : listElements(header.second.toLower())) {
                // Only a final "chunked" frames the body; anything after it leaves the end unknown.
                otherCoding = otherCoding || chunked || coding != "chunked";
                chunked = coding == "chunked";
            }
        } else if (name == "content-length") {
            const QList<QByteArray> values = listElements(header.second);
            if (values.isEmpty()) {
                fail(QStringLiteral("an empty Content-Length"));
                return false;
            }
            for (const QByteArray &text : values) {
                const qint64 value = decimalLength(text);
                // Repeated lengths pass if they agree, in one header or in several: "5, 5" gives
                // 5, while "5, 6" fails.
                if (value < 0 || (lengthSeen && value != length)) {
                    fail(QStringLiteral("a Content-Length that is no single length"));
                    return false;
                }
                length = value;
                lengthSeen = true;
            }
        }
    }
    if (otherCoding) {
        // We ask for no coding: a body in one is of no use, and its end is unknown.
        fail(QStringLiteral("a transfer coding that was not asked for"));
        return false;
    }
    // A chunked body with a Content-Length is framed by its chunks; the length stays announced for whoever
    // holds the body to it, and the connection, whose framing the two disagree on, is not used again.
    keepAlive = (http11 ? !closeAsked : keepAliveAsked && !closeAsked) && !(chunked && lengthSeen);
    announcedLength = length;
    // These two statuses have no body whatever their headers say. An announced length is kept for
    // the caller, but with nothing left to read the next feed completes the answer.
    if (status == 204 || status == 304) {
        announcedLength = lengthSeen ? length : -1;
        bodyLeft = 0;
        state = State::FixedBody;
    } else if (chunked) {
        state = State::ChunkSize;
    } else if (lengthSeen) {
        bodyLeft = length;
        state = State::FixedBody;
    } else {
        // The close is what ends such a body, so the connection cannot be used again.
        keepAlive = false;
        state = State::BodyToClose;
    }
    return true;
}

// Reads the hexadecimal size and ignores an extension after the semicolon: "1a;x=y" gives 1 * 16 +
// 10 = 26. Fifteen digits are 60 bits, which fit a qint64. Size 0 is the last chunk and leads to
// the trailers.
bool HttpResponseParser::readChunkSize(const QByteArray &line)
{
    int end = line.indexOf(';');
    const QByteArray digits = trimmedBlanks(end < 0 ? line : line.left(end));
    if (digits.isEmpty() || digits.size() > 15) {
        fail(QStringLiteral("a chunk size that is no number"));
        return false;
    }
    qint64 size = 0;
    for (char c : digits) {
        const int digit = hexDigit(c);
        if (digit < 0) {
            fail(QStringLiteral("a chunk size that is no number"));
            return false;
        }
        size = size * 16 + digit;
    }
    if (size == 0) {
        state = State::Trailers;
        return true;
    }
    bodyLeft = size;
    state = State::ChunkData;
    return true;
}

qint64 rangeStartToTheEnd(const QByteArray &contentRange)
{
    const QByteArray value = contentRange.trimmed();
    if (!value.startsWith("bytes "))
        return -1;
    const QList<QByteArray> spanAndTotal = value.mid(6).split('/');
    const QList<QByteArray> span = spanAndTotal.value(0).split('-');
    if (spanAndTotal.size() != 2 || span.size() != 2)
        return -1;
    bool firstOk = false;
    bool lastOk = false;
    const qint64 first = span.at(0).toLongLong(&firstOk);
    const qint64 last = span.at(1).toLongLong(&lastOk);
    if (!firstOk || !lastOk || first < 0 || last < first)
        return -1;
    bool totalOk = false;
    const qint64 total = spanAndTotal.at(1).toLongLong(&totalOk);
    // total - 1, not last + 1: a last byte at the top of the range must not overflow.
    if (spanAndTotal.at(1) != "*" && (!totalOk || total <= 0 || last != total - 1))
        return -1;
    return first;
}
