#include "http/httptransport.h"

#include "base/logging.h"
#include "base/urljoin.h"
#include "http/httpresponseparser.h"
#include "http/proxypolicy.h"
#include "http/tlspolicy.h"

#include <QFileInfo>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace {

// Bounds what Qt buffers per reply; readyRead hands it to the sink at that size.
constexpr qint64 ReplyBufferSize = 4 << 20;

int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

HttpTransport::HttpTransport(const QVector<Source> &sources, QObject *parent)
    : DownloadTransport(parent), sources(sources)
{
}

HttpTransport::~HttpTransport()
{
    stop();
    dropReply(replyAhead);
}

QNetworkReply *HttpTransport::get(QNetworkAccessManager &manager, const QString &url, int transferTimeoutMs,
                                  qint64 rangeFrom, const QByteArray &ifRange)
{
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(transferTimeoutMs);
    if (rangeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeFrom) + '-');
        request.setRawHeader("If-Range", ifRange);
    }
    TlsPolicy::prepare(request);
    QNetworkReply *reply = manager.get(request);
    TlsPolicy::watch(reply);
    ProxyPolicy::watch(manager, reply);
    reply->setReadBufferSize(ReplyBufferSize);
    return reply;
}

QString HttpTransport::refusedStatusText(QNetworkReply *reply, const QString &localPath)
{
    const int status = statusOf(reply);
    const QByteArray location = reply->rawHeader("Location");
    if (status >= 300 && status <= 399 && !location.isEmpty())
        return QStringLiteral("下载错误：HTTP %1，不跟随重定向：%2（file：%3）")
            .arg(status)
            .arg(QString::fromLatin1(location), localPath);
    return QStringLiteral("下载错误：HTTP %1（file：%2）").arg(status).arg(localPath);
}

qint64 HttpTransport::announcedLength(QNetworkReply *reply)
{
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    return known && length >= 0 ? length : -1;
}

void HttpTransport::fetch(int fileIndex, BodySink *bodySink, qint64 from, const QByteArray &ifRange)
{
    stop();
    index = fileIndex;
    url = sources.at(index).url;
    sink = bodySink;
    resumeFrom = from;
    validator = ifRange;
    request();
}

void HttpTransport::fetchPatch(int fileIndex, const QString &patchPath, BodySink *bodySink)
{
    stop();
    index = fileIndex;
    url = joinUrl(patchBase, patchPath);
    sink = bodySink;
    resumeFrom = 0;
    validator.clear();
    request();
}

void HttpTransport::request()
{
    answerTaken = false;
    answer = Answer::Store;
    if (replyAhead && (replyAheadIndex != index || resumeFrom > 0 || url != sources.at(index).url))
        dropReply(replyAhead);
    // A reply asked for ahead has had no event loop to emit anything in: from the request ahead to here, this
    // is one call.
    reply =
        replyAhead ? std::exchange(replyAhead, nullptr) : get(manager, url, transferTimeoutMs, resumeFrom, validator);
    connect(reply, &QNetworkReply::readyRead, this, &HttpTransport::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &HttpTransport::onFinished);
}

void HttpTransport::stop()
{
    dropReply(reply);
}

void HttpTransport::dropReply(QNetworkReply *&which)
{
    if (!which)
        return;
    QNetworkReply *dropped = std::exchange(which, nullptr);
    disconnect(dropped, nullptr, this, nullptr);
    dropped->abort();
    dropped->deleteLater();
}

void HttpTransport::requestNextAhead()
{
    // The next file's request goes out once this body is whole, so that its answer travels while this one is
    // verified and saved.
    if (replyAhead || index + 1 >= sources.size() || sources.at(index + 1).patched)
        return;
    replyAheadIndex = index + 1;
    replyAhead = get(manager, sources.at(replyAheadIndex).url, transferTimeoutMs);
}

void HttpTransport::end(bool whole, bool passing, const QString &failure)
{
    dropReply(reply);
    // Qt's error texts repeat the address, with the user and password it may carry.
    emit attemptEnded(AttemptEnd{whole, passing, withoutCredentials(failure)});
}

HttpTransport::Answer HttpTransport::takeAnswer()
{
    if (answerTaken)
        return answer;
    answerTaken = true;
    const int status = statusOf(reply);
    const QString &localPath = sources.at(index).localPath;
    // Qt reports an error status only once its page has arrived; the page is no part of the file.
    if (status < 200 || status > 299) {
        answer = Answer::Skip;
        return answer;
    }
    qint64 offset = 0;
    if (resumeFrom > 0) {
        if (status == 206 && rangeStartToTheEnd(reply->rawHeader("Content-Range")) == resumeFrom) {
            logInfo(QStringLiteral("断点续传: %1, 从第%2字节继续").arg(localPath).arg(resumeFrom));
            offset = resumeFrom;
        } else if (status == 206) {
            logInfo(QStringLiteral("服务器未按请求续传，重新下载: ") + localPath);
            restartAfresh();
            return Answer::Restarted;
        } else {
            // The whole body again (the file changed, or the server ignores ranges): it replaces the part.
            logInfo(QStringLiteral("服务器未续传，重新下载: ") + localPath);
        }
    }
    BodyStart start;
    start.offset = offset;
    start.length = announcedLength(reply);
    start.resumable = reply->rawHeader("Accept-Ranges").trimmed().toLower() == "bytes";
    // If-Range needs a strong validator; a weak ETag cannot tell whether a part still fits.
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    start.validator = !etag.isEmpty() && !etag.startsWith("W/") ? etag : reply->rawHeader("Last-Modified");
    answer = sink->beginBody(start) == BodyVerdict::Stored ? Answer::Store : Answer::Refused;
    return answer;
}

void HttpTransport::restartAfresh()
{
    dropReply(reply);
    resumeFrom = 0;
    validator.clear();
    request();
}

bool HttpTransport::drain()
{
    // Each chunk is read at the size that is there: a larger request would keep its whole allocation while
    // it waits.
    for (;;) {
        const QByteArray chunk = reply->read(std::min(reply->bytesAvailable(), ReplyBufferSize));
        if (chunk.isEmpty())
            return true;
        if (sink->appendBody(chunk) != BodyVerdict::Stored)
            return false;
    }
}

void HttpTransport::onReadyRead()
{
    if (sender() != reply || reply->error() != QNetworkReply::NoError)
        return;
    const Answer taken = takeAnswer();
    if (taken == Answer::Skip)
        reply->readAll();
    if (taken == Answer::Refused) {
        end(false, false, QString());
        return;
    }
    if (taken != Answer::Store)
        return;
    // The body could not be stored: end this transfer quietly; the sink says why.
    if (!drain())
        end(false, false, QString());
}

void HttpTransport::onFinished()
{
    if (sender() != reply)
        return;
    const int status = statusOf(reply);
    if (reply->error() != QNetworkReply::NoError) {
        if (resumeFrom > 0 && status == 416) {
            logInfo(QStringLiteral("服务器未续传，重新下载: ") + sources.at(index).localPath);
            restartAfresh();
            return;
        }
        // A certificate is refused the same way at every attempt: no other attempt.
        const QString tlsFailure = TlsPolicy::failureOf(reply);
        if (!tlsFailure.isEmpty()) {
            end(false, false, tlsFailure);
            return;
        }
        // A proxy that refuses or wants a password does so at every attempt; one that cut the transfer may not.
        const QString proxyFailure = ProxyPolicy::failureOf(reply);
        if (!proxyFailure.isEmpty()) {
            end(false, ProxyPolicy::isPassing(reply), proxyFailure);
            return;
        }
        // Another attempt may mend what the network or a busy server did, not a file the server does not have.
        const int code = reply->error();
        const bool passing =
            code < QNetworkReply::ContentAccessDenied ||
            (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError) ||
            status == 408 || status == 429;
        QString name = QFileInfo(reply->request().url().path(QUrl::FullyDecoded)).fileName();
        if (name.isEmpty())
            name = QStringLiteral("unknown_file");
        end(false, passing,
            QStringLiteral("下载文件 \"") + name + QStringLiteral("\" 时出错: ") + reply->errorString());
        return;
    }
    const Answer taken = takeAnswer();
    if (taken == Answer::Restarted)
        return;
    if (taken == Answer::Refused || (taken == Answer::Store && !drain())) {
        end(false, false, QString());
        return;
    }
    if (taken == Answer::Skip) {
        // A page without an error status (a redirect, which is not followed) is no part of the file.
        end(false, false, refusedStatusText(reply, sources.at(index).localPath));
        return;
    }
    requestNextAhead();
    end(sink->endBody() == BodyVerdict::Stored, false, QString());
}
