// The HTTP answer reader over bytes a server chose: every step takes only what it was given and makes progress,
// body runs lie inside the bytes given, an answer framed by its length carries that many body bytes, and the
// outcome (status, body, failure, whether the connection is kept) does not depend on how the bytes were cut
// into reads. The Content-Range reader goes along on every value the answer carries.
#include "fuzzsupport.h"

#include "http/httpresponseparser.h"

namespace {

// What one run of the parser over the bytes ended with; fuzzHttpResponse makes two of these from
// the same bytes and compares them.
struct Outcome
{
    bool complete = false;
    bool failed = false;
    int status = 0;
    QByteArray body;
    bool kept = false;
    qint64 length = -1;
    qint64 taken = 0;
    QString failure;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// Once the bytes are used up, the size is 0 and the parser is told of the end of the stream, which
// must give Complete or Failed; that ends the loop.
Outcome readInPieces(const QByteArray &bytes, uint32_t seed, int largestPiece)
{
    Xorshift pieces(seed);
    HttpResponseParser parser;
    parser.startResponse();
    Outcome outcome;
    qint64 offset = 0;
    while (!outcome.complete && !outcome.failed) {
        const qint64 left = bytes.size() - offset;
        // The remainder plus one lies in 1 to largestPiece, so only the end of the bytes gives 0.
        // With largestPiece 7, a draw of 20 gives 7, or 3 when 3 bytes are left. largestPiece must
        // be at least 1, or the remainder divides by zero.
        const qint64 size = std::min<qint64>(left, 1 + pieces.next() % static_cast<uint32_t>(largestPiece));
        const char *data = bytes.constData() + offset;
        const HttpResponseParser::Step step = size > 0 ? parser.feed(data, size) : parser.endOfStream();
        FUZZ_CHECK(step.consumed >= 0 && step.consumed <= size, QString::number(step.consumed));
        // A step may take nothing if it reports an event; NeedMore with nothing taken could repeat
        // forever.
        FUZZ_CHECK(size == 0 || step.consumed > 0 || step.event != HttpResponseParser::Event::NeedMore,
                   QStringLiteral("no progress"));
        if (step.event == HttpResponseParser::Event::Body) {
            FUZZ_CHECK(step.body >= data && step.body + step.bodySize <= data + step.consumed,
                       QStringLiteral("body outside the bytes given"));
            outcome.body.append(step.body, static_cast<int>(step.bodySize));
        }
        // Bytes not consumed are offered again, in a piece of newly drawn size.
        offset += step.consumed;
        outcome.complete = step.event == HttpResponseParser::Event::Complete;
        outcome.failed = step.event == HttpResponseParser::Event::Failed;
        if (size == 0 && !outcome.complete)
            FUZZ_CHECK(outcome.failed, QStringLiteral("the end of the stream left the answer open"));
    }
    outcome.status = parser.statusCode();
    outcome.kept = parser.keepsConnection();
    outcome.length = parser.contentLength();
    outcome.taken = offset;
    outcome.failure = parser.failure();
    outcome.headers = parser.headers();
    if (outcome.failed)
        FUZZ_CHECK(!outcome.kept && !outcome.failure.isEmpty(), outcome.failure);
    return outcome;
}

// A Transfer-Encoding overrides the length, and 204 and 304 have no body whatever length they
// state.
bool framedByLength(const Outcome &outcome)
{
    for (const auto &header : outcome.headers) {
        if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            return false;
    }
    return outcome.length >= 0 && outcome.status != 204 && outcome.status != 304;
}

} // namespace

int fuzzHttpResponse(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const uint32_t seed = input.u32();
    const QByteArray bytes = input.rest();

    // The size of the bytes is only the upper limit here, so this run may be cut too; the maximum
    // keeps the limit at 1 for empty input.
    const Outcome whole = readInPieces(bytes, seed, std::max(1, static_cast<int>(bytes.size())));
    // The limit is 1 to 7: seed 20 gives 7, seed 14 gives 1, which feeds byte by byte.
    const Outcome cut = readInPieces(bytes, seed, 1 + static_cast<int>(seed % 7));
    FUZZ_CHECK(whole.complete == cut.complete && whole.failed == cut.failed, whole.failure + " / " + cut.failure);
    FUZZ_CHECK(whole.status == cut.status && whole.kept == cut.kept && whole.length == cut.length,
               QStringLiteral("status, connection or length"));
    FUZZ_CHECK(whole.body == cut.body, QStringLiteral("body"));
    FUZZ_CHECK(whole.failure == cut.failure, whole.failure + " / " + cut.failure);
    // A failed answer may have stopped before its stated length.
    if (whole.complete && framedByLength(whole))
        FUZZ_CHECK(whole.body.size() == whole.length, QString::number(whole.body.size()));

    for (const auto &header : whole.headers) {
        // Tried on each value whatever the header's name; -1 is the only negative result allowed.
        const qint64 first = rangeStartToTheEnd(header.second);
        FUZZ_CHECK(first >= -1, QString::number(first));
        if (first >= 0)
            FUZZ_CHECK(header.second.trimmed().startsWith("bytes "), QString::fromLatin1(header.second));
    }
    return 0;
}
