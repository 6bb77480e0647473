#include "http/plainhttpreply.h"

#include "http/httpconnectionpool.h"

#include <QHash>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>

namespace {

// What one read takes from the socket; it holds a 64 KiB body with its headers.
constexpr int ReadBlockSize = 256 * 1024;
// What Qt's socket may hold unread, so that a slow reader slows the server rather than filling the memory.
constexpr qint64 SocketBufferSize = 1 << 20;

// The error Qt's own reply reports for an HTTP error status.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        if (status > 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

bool holdsLineBreakOrNul(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

} // namespace

PlainHttpReply::PlainHttpReply(const QNetworkRequest &request, int transferTimeoutMs, HttpConnectionPool *pool,
                               QObject *parent)
    : QNetworkReply(parent), pool(pool), transferTimeoutMs(transferTimeoutMs)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    host = request.url().host();
    overTls = request.url().scheme() == QLatin1String("https");
    port = static_cast<quint16>(request.url().port(overTls ? 443 : 80));
    transferTimer.setSingleShot(true);
    connect(&transferTimer, &QTimer::timeout, this,
            [this]() { fail(TimeoutError, QStringLiteral("Operation timed out")); });
    // A kept connection takes the request at once; its answer can only come through the event loop, so the
    // caller still connects to the signals first. Anything else starts from the event loop, as Qt's replies do.
    requestText = requestBytes(&refusal);
    if (pool && !requestText.isEmpty())
        socket = pool->take(host, port);
    if (socket)
        useKeptConnection();
    else
        QMetaObject::invokeMethod(this, &PlainHttpReply::start, Qt::QueuedConnection);
}

PlainHttpReply::~PlainHttpReply()
{
    releaseSocket(false);
}

void PlainHttpReply::abort()
{
    if (stage == Stage::Done)
        return;
    QNetworkReply::close();
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void PlainHttpReply::close()
{
    abort();
    QNetworkReply::close();
}

qint64 PlainHttpReply::bytesAvailable() const
{
    return body.size() - bodyRead + QNetworkReply::bytesAvailable();
}

void PlainHttpReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    bufferLimit = size;
}

bool PlainHttpReply::bufferFull() const
{
    return bufferLimit > 0 && body.size() - bodyRead >= bufferLimit;
}

qint64 PlainHttpReply::readData(char *data, qint64 maxSize)
{
    const bool wasFull = bufferFull();
    const qint64 count = std::min<qint64>(maxSize, body.size() - bodyRead);
    if (count <= 0)
        return stage == Stage::Done ? -1 : 0;
    std::memcpy(data, body.constData() + bodyRead, static_cast<size_t>(count));
    bodyRead += static_cast<int>(count);
    if (bodyRead == body.size()) {
        body.resize(0);
        bodyRead = 0;
    }
    // Reading stopped while the buffer was full; what waits in the socket comes in now.
    if (wasFull && !bufferFull() && stage == Stage::Waiting)
        QMetaObject::invokeMethod(this, &PlainHttpReply::onReadyRead, Qt::QueuedConnection);
    return count;
}

QByteArray PlainHttpReply::requestBytes(QString *refusal) const
{
    const QUrl target = request().url();
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    QByteArray hostField = target.host(QUrl::FullyEncoded).toLatin1();
    if (hostField.contains(':'))
        hostField = '[' + hostField + ']';
    if (target.port() != -1)
        hostField += ':' + QByteArray::number(target.port());

    QByteArray text = "GET " + path + " HTTP/1.1\r\nHost: " + hostField + "\r\n";
    bool agentGiven = false;
    for (const QByteArray &name : request().rawHeaderList()) {
        const QByteArray value = request().rawHeader(name);
        // A value taken from a server (an ETag sent back in If-Range) may not start a header of its own.
        if (name.isEmpty() || name.contains(':') || name.contains(' ') || holdsLineBreakOrNul(name) ||
            holdsLineBreakOrNul(value)) {
            *refusal = QStringLiteral("Invalid header in the request: ") + QString::fromLatin1(name.left(64));
            return QByteArray();
        }
        agentGiven = agentGiven || name.compare("User-Agent", Qt::CaseInsensitive) == 0;
        text += name + ": " + value + "\r\n";
    }
    // Qt's own default: servers see the same client on either path.
    if (!agentGiven)
        text += "User-Agent: Mozilla/5.0\r\n";
    // The body is verified byte for byte as it is stored: it must come as the server holds it.
    text += "Accept-Encoding: identity\r\n\r\n";
    return text;
}

void PlainHttpReply::start()
{
    if (stage != Stage::Starting)
        return;
    if (requestText.isEmpty()) {
        fail(ProtocolInvalidOperationError, refusal);
        return;
    }
    openConnection();
}

void PlainHttpReply::useKeptConnection()
{
    connectionReused = true;
    socket->setParent(this);
    if (overTls)
        tlsSession = static_cast<QSslSocket *>(socket)->sslConfiguration();
    watchSocket();
    sendRequest();
}

void PlainHttpReply::watchSocket()
{
    // QSslSocket says readyRead for every 4 KiB it decrypts: the reply reads once it has decrypted what came.
    if (overTls)
        connect(socket, &QTcpSocket::readyRead, this, &PlainHttpReply::readSoon);
    else
        connect(socket, &QTcpSocket::readyRead, this, &PlainHttpReply::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &PlainHttpReply::onConnectionEnded);
    connect(socket, &QTcpSocket::errorOccurred, this, &PlainHttpReply::onSocketError);
}

void PlainHttpReply::openConnection()
{
    socket = overTls ? newTlsSocket() : new QTcpSocket(this);
    // The manager hands over only requests that go to the server directly.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(SocketBufferSize);
    connect(socket, &QTcpSocket::connected, this, [this]() {
        // Requests go out in one write each; none waits for the answer to the one before.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!overTls)
            sendRequest();
    });
    watchSocket();
    stage = Stage::Connecting;
    if (transferTimeoutMs > 0)
        transferTimer.start(transferTimeoutMs);
    if (overTls)
        // The name asked for is the name the certificate must hold.
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(host, port);
    else
        socket->connectToHost(host, port);
}

QTcpSocket *PlainHttpReply::newTlsSocket()
{
    auto *tls = new QSslSocket(this);
    QSslConfiguration configuration = request().sslConfiguration();
    // Whatever the request carries, the server is verified; nothing here ignores a certificate error.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls->setSslConfiguration(configuration);
    connect(tls, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [this](const QList<QSslError> &errors) { emit sslErrors(errors); });
    connect(tls, &QSslSocket::encrypted, this, &PlainHttpReply::onEncrypted);
    return tls;
}

void PlainHttpReply::onEncrypted()
{
    if (stage != Stage::Connecting)
        return;
    tlsSession = static_cast<QSslSocket *>(socket)->sslConfiguration();
    // Those who hold the server to a pin do so here, and may abort.
    emit encrypted();
    if (stage != Stage::Connecting)
        return;
    sendRequest();
}

void PlainHttpReply::sslConfigurationImplementation(QSslConfiguration &configuration) const
{
    configuration = tlsSession;
}

void PlainHttpReply::readSoon()
{
    if (readPending)
        return;
    readPending = true;
    QMetaObject::invokeMethod(
        this,
        [this]() {
            readPending = false;
            onReadyRead();
        },
        Qt::QueuedConnection);
}

void PlainHttpReply::sendRequest()
{
    socket->write(requestText);
    // Out now rather than on the event loop's next round.
    socket->flush();
    parser.startResponse();
    peerClosed = false;
    stage = Stage::Waiting;
    if (transferTimeoutMs > 0)
        transferTimer.start(transferTimeoutMs);
}

void PlainHttpReply::onReadyRead()
{
    if (stage != Stage::Waiting || !socket)
        return;
    if (incoming.size() != ReadBlockSize)
        incoming.resize(ReadBlockSize);
    while (!bufferFull()) {
        const qint64 count = socket->read(incoming.data(), incoming.size());
        if (count <= 0)
            break;
        if (transferTimeoutMs > 0)
            transferTimer.start(transferTimeoutMs);
        const qint64 bodyBefore = received;
        qint64 offset = 0;
        HttpResponseParser::Step step;
        do {
            step = parser.feed(incoming.constData() + offset, count - offset);
            offset += step.consumed;
            if (step.event == HttpResponseParser::Event::Headers) {
                takeHeaders();
                emit metaDataChanged();
                if (stage != Stage::Waiting)
                    return;
            } else if (step.event == HttpResponseParser::Event::Body) {
                body.append(step.body, static_cast<int>(step.bodySize));
                received += step.bodySize;
            }
        } while (step.event != HttpResponseParser::Event::Complete && step.event != HttpResponseParser::Event::Failed &&
                 (step.event != HttpResponseParser::Event::NeedMore || offset < count));
        if (received > bodyBefore) {
            emit readyRead();
            if (stage != Stage::Waiting)
                return;
            emit downloadProgress(received, parser.contentLength());
            if (stage != Stage::Waiting)
                return;
        }
        if (step.event == HttpResponseParser::Event::Failed) {
            fail(ProtocolFailure, QStringLiteral("Invalid HTTP answer: ") + parser.failure());
            return;
        }
        if (step.event == HttpResponseParser::Event::Complete) {
            // Bytes after the answer belong to no request of ours: the connection is not used again.
            finishAnswer(offset == count && socket->bytesAvailable() == 0);
            return;
        }
    }
    if (peerClosed && !bufferFull() && socket->bytesAvailable() == 0)
        takeEndOfConnection();
}

void PlainHttpReply::takeHeaders()
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, parser.statusCode());
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, parser.reasonPhrase());
    // A header sent more than once is one value, its parts joined as Qt joins them.
    QList<QByteArray> names;
    QHash<QByteArray, QByteArray> values;
    for (const auto &header : parser.headers()) {
        const QByteArray key = header.first.toLower();
        auto found = values.find(key);
        if (found == values.end()) {
            names.append(header.first);
            values.insert(key, header.second);
        } else {
            found.value() += (key == "set-cookie" ? "\n" : ", ") + header.second;
        }
    }
    for (const QByteArray &name : qAsConst(names))
        setRawHeader(name, values.value(name.toLower()));
    if (parser.contentLength() >= 0)
        setHeader(QNetworkRequest::ContentLengthHeader, parser.contentLength());
}

void PlainHttpReply::finishAnswer(bool connectionClean)
{
    stage = Stage::Done;
    transferTimer.stop();
    releaseSocket(connectionClean && parser.keepsConnection());
    const NetworkError code = errorOfStatus(parser.statusCode());
    if (code != NoError) {
        setError(code, QStringLiteral("Error transferring %1 - server replied: %2")
                           .arg(url().toString(), QString::fromLatin1(parser.reasonPhrase())));
        emit errorOccurred(code);
    }
    setFinished(true);
    emit readChannelFinished();
    emit finished();
}

void PlainHttpReply::fail(NetworkError code, const QString &text)
{
    if (stage == Stage::Done)
        return;
    stage = Stage::Done;
    transferTimer.stop();
    releaseSocket(false);
    setError(code, text);
    emit errorOccurred(code);
    setFinished(true);
    emit finished();
}

void PlainHttpReply::onConnectionEnded()
{
    if (stage == Stage::Done)
        return;
    peerClosed = true;
    if (stage == Stage::Waiting) {
        // What the server sent before it closed is read first.
        onReadyRead();
        return;
    }
    fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
}

void PlainHttpReply::takeEndOfConnection()
{
    // A kept connection may have been closed by the server before it saw the request: one fresh try.
    if (connectionReused && !triedAfresh && !parser.answerStarted()) {
        triedAfresh = true;
        releaseSocket(false);
        connectionReused = false;
        openConnection();
        return;
    }
    if (parser.endOfStream().event == HttpResponseParser::Event::Complete) {
        finishAnswer(false);
        return;
    }
    fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
}

void PlainHttpReply::onSocketError(QAbstractSocket::SocketError socketError)
{
    if (stage == Stage::Done)
        return;
    switch (socketError) {
    case QAbstractSocket::RemoteHostClosedError:
        onConnectionEnded();
        return;
    case QAbstractSocket::ConnectionRefusedError:
        fail(ConnectionRefusedError, QStringLiteral("Connection refused"));
        return;
    case QAbstractSocket::HostNotFoundError:
        fail(HostNotFoundError, QStringLiteral("Host %1 not found").arg(host));
        return;
    case QAbstractSocket::SocketTimeoutError:
        fail(TimeoutError, QStringLiteral("Socket operation timed out"));
        return;
    case QAbstractSocket::SslHandshakeFailedError:
        // Qt's own words; a certificate error has come through sslErrors() before.
        fail(SslHandshakeFailedError, QStringLiteral("SSL handshake failed"));
        return;
    default:
        if (stage == Stage::Waiting && connectionReused && !triedAfresh && !parser.answerStarted()) {
            takeEndOfConnection();
            return;
        }
        fail(UnknownNetworkError, socket ? socket->errorString() : QStringLiteral("Network error"));
        return;
    }
}

void PlainHttpReply::releaseSocket(bool keepForNext)
{
    if (!socket)
        return;
    QTcpSocket *done = socket;
    socket = nullptr;
    disconnect(done, nullptr, this, nullptr);
    if (keepForNext && pool) {
        done->setParent(nullptr);
        pool->keep(host, port, done);
        return;
    }
    done->abort();
    done->setParent(nullptr);
    done->deleteLater();
}
