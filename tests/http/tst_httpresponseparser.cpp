// The HTTP/1.x answer reader: framing by length, by chunks and by the end of the connection, interim answers,
// whether the connection may carry another request, and every answer whose framing cannot be trusted. Each
// answer is read once whole and once a byte at a time; both must agree.
#include "http/httpresponseparser.h"

#include <QtTest>

namespace {

// Drives HttpResponseParser the way a connection would and gathers what it reports into one
// record. readAnswer() calls startResponse(), feeds the bytes in pieces, collects the events and
// reports the end of the stream if the answer is still open. The table tests run each answer
// twice, as one piece and byte by byte, and expect the same outcome, so no result may depend on
// where the network splits the data. The last two tests use the parser directly, to look at the
// headers and at a connection that closed without an answer.
struct Outcome
{
    bool headers = false;
    bool complete = false;
    bool failed = false;
    int status = 0;
    // Joined from all Body events, since one body may arrive in many parts.
    QByteArray body;
    bool kept = false;
    // -1 means that the answer named no length, as with a chunked body or one that runs until the
    // connection ends.
    qint64 length = -1;
    qint64 leftOver = 0; // bytes after the answer
    QString failure;
};

// piece is the largest number of bytes offered at once; peerCloses tells whether the connection
// ends after the last byte. Reading stops at Complete or Failed, and the parser's final state is
// copied after that.
Outcome readAnswer(const QByteArray &bytes, int piece, bool peerCloses)
{
    HttpResponseParser parser;
    parser.startResponse();
    Outcome outcome;
    const auto take = [&](const HttpResponseParser::Step &step) {
        switch (step.event) {
        case HttpResponseParser::Event::Headers:
            outcome.headers = true;
            break;
        case HttpResponseParser::Event::Body:
            // A step carries a pointer and a size, so the bytes are copied here, before the next
            // feed() call.
            outcome.body.append(step.body, static_cast<int>(step.bodySize));
            break;
        case HttpResponseParser::Event::Complete:
            outcome.complete = true;
            break;
        case HttpResponseParser::Event::Failed:
            outcome.failed = true;
            break;
        case HttpResponseParser::Event::NeedMore:
            break;
        }
    };
    qint64 offset = 0;
    while (!outcome.complete && !outcome.failed && offset < bytes.size()) {
        // The last piece is shorter when the size does not divide evenly.
        const qint64 size = std::min<qint64>(piece, bytes.size() - offset);
        qint64 used = 0;
        HttpResponseParser::Step step;
        // One piece can hold several events, and each feed() returns one. For the 43 bytes of the
        // first table row, the first call takes the 38 bytes of the head and gives Headers; Body
        // with hello and then Complete follow. The loop goes on after any event but NeedMore even
        // when all bytes are used, because Complete can come without taking a byte.
        do {
            step = parser.feed(bytes.constData() + offset + used, size - used);
            used += step.consumed;
            take(step);
        } while (!outcome.complete && !outcome.failed &&
                 (step.event != HttpResponseParser::Event::NeedMore || used < size));
        // Moves on by what was taken, not by the size offered: bytes behind a complete answer stay
        // uncounted and show up in leftOver.
        offset += used;
    }
    // Only an answer that is still open is told of the close. That completes a body without a
    // stated length and fails one that was cut short.
    if (!outcome.complete && !outcome.failed && peerCloses)
        take(parser.endOfStream());
    outcome.status = parser.statusCode();
    outcome.kept = parser.keepsConnection();
    outcome.length = parser.contentLength();
    outcome.leftOver = bytes.size() - offset;
    outcome.failure = parser.failure();
    return outcome;
}

// Feeds bytes up to the first event that is not NeedMore, which it returns; consumed counts every byte taken.
HttpResponseParser::Step feedToEvent(HttpResponseParser &parser, const QByteArray &bytes)
{
    qint64 used = 0;
    HttpResponseParser::Step step;
    // NeedMore may have taken bytes, so the next call starts behind them. If the bytes run out
    // first, the step returned is itself NeedMore.
    do {
        step = parser.feed(bytes.constData() + used, bytes.size() - used);
        used += step.consumed;
    } while (step.event == HttpResponseParser::Event::NeedMore && used < bytes.size());
    step.consumed = used;
    return step;
}

} // namespace

// The first two pairs are table tests for answers that must be read and answers that must be
// refused; the other two follow the parser step by step.
class TestHttpResponseParser : public QObject
{
    Q_OBJECT

private slots:
    void wholeAnswers_data();
    void wholeAnswers();
    void untrustedAnswers_data();
    void untrustedAnswers();
    void headersAreKeptAsSent();
    void anAnswerThatNeverCameIsToldApart();
};

// Each row gives the bytes, whether the connection then closes, and the expected outcome. kept
// says whether another request may use the connection, and leftOver counts the bytes that belong
// to what follows.
void TestHttpResponseParser::wholeAnswers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("peerCloses");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("leftOver");

    QTest::newRow("length, 1.1") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << false << 200
                                 << QByteArray("hello") << true << qint64(5) << qint64(0);
    QTest::newRow("bare line feeds") << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\nhi") << false << 200
                                     << QByteArray("hi") << true << qint64(2) << qint64(0);
    QTest::newRow("no reason phrase") << QByteArray("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n") << false << 200
                                      << QByteArray() << true << qint64(0) << qint64(0);
    // The value Close is matched whatever its case, and it overrides the habit of HTTP/1.1 to keep
    // the connection.
    QTest::newRow("close asked") << QByteArray("HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 1\r\n\r\nx")
                                 << false << 200 << QByteArray("x") << false << qint64(1) << qint64(0);
    // HTTP/1.0 closes after each answer unless keep-alive is stated, as the next row does.
    QTest::newRow("1.0 without keep-alive") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx") << false
                                            << 200 << QByteArray("x") << false << qint64(1) << qint64(0);
    QTest::newRow("1.0 with keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx") << false << 200
        << QByteArray("x") << true << qint64(1) << qint64(0);
    // A repeated length is accepted when both values agree; 5, 6 in the other table is refused.
    QTest::newRow("the same length twice") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc") << false
                                           << 200 << QByteArray("abc") << true << qint64(3) << qint64(0);
    // Sizes are hexadecimal: 4, 5 and E make 4 + 5 + 14 = 23 body bytes. The third chunk contains
    // line ends of its own, so only the size may mark its end. The extension after the semicolon,
    // the blank after E and the trailer line are read but do not reach the body.
    QTest::newRow("chunks with extensions and trailers")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "4;name=value\r\nWiki\r\n5\r\npedia\r\nE \r\n in\r\n\r\nchunks.\r\n0\r\nExpires: never\r\n\r\n")
        << false << 200 << QByteArray("Wikipedia in\r\n\r\nchunks.") << true << qint64(-1) << qint64(0);
    // The chunks frame the body; the length stays for whoever holds the body to it.
    QTest::newRow("chunks with a length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
                                          << false << 200 << QByteArray("abc") << false << qint64(2) << qint64(0);
    // The one row that needs the close: with neither a length nor chunks, only the end of the
    // stream completes the body, so the connection cannot be kept.
    QTest::newRow("body until the connection ends") << QByteArray("HTTP/1.1 200 OK\r\n\r\nuntil the end") << true << 200
                                                    << QByteArray("until the end") << false << qint64(-1) << qint64(0);
    // The 100 and 103 answers are passed over, header lines included, and the status reported is
    // that of the 200 behind them.
    QTest::newRow("interim answers first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << false << 200 << QByteArray("ok") << true << qint64(2) << qint64(0);
    // A 204 has no body and ends with its blank line, so the 8 bytes of HTTP/1.1 behind it are
    // left for the next answer.
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1") << false << 204 << QByteArray()
                                << true << qint64(-1) << qint64(8);
    // The length of a 304 describes a body that is not sent. It is reported as 99, but waiting for
    // those bytes would hang the connection.
    QTest::newRow("not modified with a length") << QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n")
                                                << false << 304 << QByteArray() << true << qint64(99) << qint64(0);
    QTest::newRow("an error page") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone") << false
                                   << 404 << QByteArray("gone") << true << qint64(4) << qint64(0);
    // The body is the single byte x; the 17 bytes of the next status line, its line end included,
    // must not be taken.
    QTest::newRow("the next answer stays unread")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200 OK\r\n") << false << 200
        << QByteArray("x") << true << qint64(1) << qint64(17);
}

void TestHttpResponseParser::wholeAnswers()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, peerCloses);
    // The full size offers everything in one call; 1 puts a break at every possible place, also
    // between a carriage return and its line feed.
    for (int piece : {static_cast<int>(bytes.size()), 1}) {
        const Outcome outcome = readAnswer(bytes, piece, peerCloses);
        QVERIFY2(!outcome.failed, qPrintable(outcome.failure));
        QVERIFY(outcome.headers);
        QVERIFY(outcome.complete);
        // QTEST compares with the column of the given name in the current row.
        QTEST(outcome.status, "status");
        QTEST(outcome.body, "body");
        QTEST(outcome.kept, "kept");
        QTEST(outcome.length, "length");
        QTEST(outcome.leftOver, "leftOver");
    }
}

// Each row pairs an answer with the exact text failure() must give, so an answer refused for
// another reason fails the test as well.
void TestHttpResponseParser::untrustedAnswers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("failure");

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    // With two different lengths nobody can tell whether the body is hello or hello!, nor where
    // the next answer would begin.
    QTest::newRow("two lengths") << ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"
                                 << "a Content-Length that is no single length";
    QTest::newRow("two lengths in one") << ok + "Content-Length: 5, 6\r\n\r\nhello!"
                                        << "a Content-Length that is no single length";
    // A sign is refused although number conversions commonly accept one.
    QTest::newRow("a signed length") << ok + "Content-Length: +5\r\n\r\nhello"
                                     << "a Content-Length that is no single length";
    QTest::newRow("a length beyond any file") << ok + "Content-Length: 9999999999999999999\r\n\r\n"
                                              << "a Content-Length that is no single length";
    QTest::newRow("an empty length") << ok + "Content-Length: \r\n\r\n"
                                     << "an empty Content-Length";
    QTest::newRow("a coding not asked for") << ok + "Transfer-Encoding: gzip\r\n\r\nxx"
                                            << "a transfer coding that was not asked for";
    // Having chunked in the list is not enough; a further coding behind it is refused too.
    QTest::newRow("chunked, then another coding") << ok + "Transfer-Encoding: chunked, gzip\r\n\r\n"
                                                  << "a transfer coding that was not asked for";
    QTest::newRow("a folded header") << ok + "X-A: 1\r\n  continued\r\nContent-Length: 0\r\n\r\n"
                                     << "a folded header line";
    // The blank before the colon would become part of the name, and names may not contain one.
    QTest::newRow("a blank in a name") << ok + "Content-Length : 1\r\n\r\nx"
                                       << "a header name with a character no name has";
    QTest::newRow("a line without a name") << ok + ": value\r\n\r\n"
                                           << "a header line without a name";
    // A carriage return without its line feed ends no line, so it counts as a control character
    // inside the value.
    QTest::newRow("a carriage return in a value") << ok + "ETag: \"a\rb\"\r\n\r\n"
                                                  << "a control character in a header value";
    QTest::newRow("no status line") << QByteArray("ICY 200 OK\r\n\r\n") << "no HTTP/1 status line";
    QTest::newRow("another protocol") << QByteArray("HTTP/2.0 200 OK\r\n\r\n") << "no HTTP/1 status line";
    QTest::newRow("a status of two digits") << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << "no HTTP/1 status line";
    // 101 is also below 200, but it is not passed over like 100 and 103: what follows it would no
    // longer be HTTP.
    QTest::newRow("a protocol switch") << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n")
                                       << "a protocol switch that was not asked for";
    QTest::newRow("a chunk size that is no number") << ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"
                                                    << "a chunk size that is no number";
    // These are valid hexadecimal digits, yet a size this large gets the same failure text as zz.
    QTest::newRow("a chunk size beyond any file") << ok + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n"
                                                  << "a chunk size that is no number";
    // After the two bytes ab a line end is due, but c stands there.
    QTest::newRow("a chunk longer than its size") << ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"
                                                  << "a chunk longer than its size";
    // The line never ends, so the limit has to act while it is still being collected; waiting for
    // the line feed would let memory grow with the input.
    QTest::newRow("an endless line") << ok + "X-Long: " + QByteArray(20000, 'a') << "a line longer than 16384 bytes";
    QByteArray manyHeaders = ok;
    // 200 short lines pass the limit of 128 headers while staying far below the limits on length.
    for (int i = 0; i < 200; ++i)
        manyHeaders += "X-" + QByteArray::number(i) + ": 1\r\n";
    QTest::newRow("too many headers") << manyHeaders + "\r\n"
                                      << "more than 128 headers";
    QByteArray bigHeaders = ok;
    // Each line has 5 + 8000 + 2 = 8007 bytes, below the limit for a line, and ten lines are few
    // enough. Only the sum is too large: with the status line, eight make 64073 bytes and the
    // ninth passes 65536. No blank line follows, so the failure cannot wait for the end of the
    // headers.
    for (int i = 0; i < 10; ++i)
        bigHeaders += "X-" + QByteArray::number(i) + ": " + QByteArray(8000, 'b') + "\r\n";
    QTest::newRow("headers beyond their limit") << bigHeaders << "headers longer than 65536 bytes";
    // Only 3 of the 10 promised bytes arrive. Nothing is wrong until the stream ends, so the
    // failure comes from endOfStream().
    QTest::newRow("a body cut short") << ok + "Content-Length: 10\r\n\r\nabc"
                                      << "the connection closed before the answer was whole";
    QTest::newRow("chunks cut short") << ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab"
                                      << "the connection closed before the answer was whole";
    QTest::newRow("headers cut short") << ok + "Content-Len"
                                       << "the connection closed before the answer was whole";
}

// The peer always closes here, which the rows that are cut short need in order to fail. After a
// failure the connection must not be kept, since the start of the next answer is unknown.
void TestHttpResponseParser::untrustedAnswers()
{
    QFETCH(QByteArray, bytes);
    for (int piece : {static_cast<int>(bytes.size()), 1}) {
        const Outcome outcome = readAnswer(bytes, piece, true);
        QVERIFY(outcome.failed);
        QVERIFY(!outcome.complete);
        QVERIFY(!outcome.kept);
        QTEST(outcome.failure, "failure");
    }
}

void TestHttpResponseParser::headersAreKeptAsSent()
{
    HttpResponseParser parser;
    parser.startResponse();
    // ETag has extra blanks on both sides of its value and Accept-Ranges has none after the colon;
    // both values come out trimmed, with the quotes of the ETag kept.
    const QByteArray head = "HTTP/1.1 206 Partial Content\r\nETag:   \"x\"  \r\nAccept-Ranges:bytes\r\n"
                            "Content-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\n";
    const HttpResponseParser::Step step = feedToEvent(parser, head);
    QCOMPARE(step.event, HttpResponseParser::Event::Headers);
    // Headers is reported once the blank line has been taken and no later, so the next byte fed is
    // the first of the body.
    QCOMPARE(step.consumed, qint64(head.size()));
    QCOMPARE(parser.reasonPhrase(), QByteArray("Partial Content"));
    const QList<QPair<QByteArray, QByteArray>> expected{
        {"ETag", "\"x\""}, {"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 5-9/10"}, {"Content-Length", "5"}};
    // The list keeps the order and the case in which the names were sent.
    QCOMPARE(parser.headers(), expected);
}

// A close before the first byte fails with its own text, different from that of an answer cut
// short, and answerStarted() tells the two apart as well.
void TestHttpResponseParser::anAnswerThatNeverCameIsToldApart()
{
    HttpResponseParser parser;
    parser.startResponse();
    QVERIFY(!parser.answerStarted());
    // endOfStream() has to run before failure() is read, since it sets the text.
    QCOMPARE(parser.endOfStream().event, HttpResponseParser::Event::Failed);
    QCOMPARE(parser.failure(), QStringLiteral("the connection closed before an answer"));

    // The next request on another connection starts afresh.
    parser.startResponse();
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    QCOMPARE(feedToEvent(parser, answer).event, HttpResponseParser::Event::Headers);
    QVERIFY(parser.answerStarted());
    // The length is 0, so the answer completes without another byte; a null pointer with size 0 is
    // enough to fetch the event.
    QCOMPARE(parser.feed(nullptr, 0).event, HttpResponseParser::Event::Complete);
}

QTEST_GUILESS_MAIN(TestHttpResponseParser)
#include "tst_httpresponseparser.moc"
