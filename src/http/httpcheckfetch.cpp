#include "http/httpcheckfetch.h"

#include "base/logging.h"
#include "base/urljoin.h"
#include "config/configstore.h"
#include "download/receivedfile.h"
#include "http/httptransport.h"
#include "http/keepaliveaccessmanager.h"
#include "http/proxypolicy.h"
#include "http/tlspolicy.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

bool HttpCheckFetch::fetch(const QString &url, const QString &localPath, qint64 maxBytes)
{
    failureText.clear();
    ReceivedFile::Expectation expected;
    expected.localPath = localPath;
    expected.maxFileSize = maxBytes;
    expected.maxBodyBytes = maxBytes;
    ReceivedFile file(expected, nullptr);

    KeepAliveAccessManager manager;
    QNetworkReply *reply = HttpTransport::get(manager, url, transferTimeoutMs);
    if (onPercent) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [this](qint64 received, qint64 total) {
            if (total > 0)
                onPercent(static_cast<int>(received * 100 / total));
        });
    }

    QEventLoop loop;
    bool begun = false;
    qint64 announced = -1;
    BodyVerdict verdict = BodyVerdict::Stored;
    // The body goes to the file as it arrives, so that memory stays bounded.
    const auto takeChunk = [&]() {
        if (verdict != BodyVerdict::Stored)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299) {
            reply->readAll();
            return;
        }
        if (!begun) {
            begun = true;
            announced = HttpTransport::announcedLength(reply);
            verdict = file.beginBody(BodyStart{0, announced, false, QByteArray()});
        }
        while (verdict == BodyVerdict::Stored && reply->bytesAvailable() > 0)
            verdict = file.appendBody(reply->read(reply->bytesAvailable()));
        if (verdict != BodyVerdict::Stored)
            reply->abort();
    };
    QTimer deadlineTimer;
    bool pastDeadline = false;
    if (!deadline.isForever()) {
        deadlineTimer.setSingleShot(true);
        QObject::connect(&deadlineTimer, &QTimer::timeout, &loop, [&]() {
            pastDeadline = true;
            reply->abort();
        });
        deadlineTimer.start(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
    }
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, takeChunk);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::errorOccurred, &loop, [&](QNetworkReply::NetworkError code) {
        if (code == QNetworkReply::TimeoutError)
            failureText = QStringLiteral("下载超时（") + QString::number(transferTimeoutMs / 1000) +
                          QStringLiteral("秒）：") + url;
        else if (code == QNetworkReply::OperationCanceledError)
            failureText = QStringLiteral("下载被取消：") + url;
        else
            failureText = QStringLiteral("下载错误：") + reply->errorString() + QStringLiteral("（file：") + localPath +
                          QStringLiteral("）");
        loop.quit();
    });
    if (!reply->isFinished())
        loop.exec();

    deadlineTimer.stop();
    const QString tlsFailure = TlsPolicy::failureOf(reply);
    const QString proxyFailure = ProxyPolicy::failureOf(reply);
    if (pastDeadline)
        failureText = QStringLiteral("检查超时（%1毫秒）：").arg(ConfigStore::instance().checkTimeoutMs()) + url;
    else if (!tlsFailure.isEmpty())
        failureText = tlsFailure;
    else if (!proxyFailure.isEmpty())
        failureText = proxyFailure;
    if (reply->error() == QNetworkReply::NoError)
        takeChunk();
    // Redirects are not followed, and an error page is no version file or manifest: only a 2xx body counts.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.toInt();
    const bool refusedStatus =
        reply->error() == QNetworkReply::NoError && statusAttribute.isValid() && (status < 200 || status > 299);
    const bool fetched = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    if (verdict == BodyVerdict::Stored && fetched && !refusedStatus) {
        // An empty body sends no readyRead.
        if (!begun)
            verdict = file.beginBody(BodyStart{0, HttpTransport::announcedLength(reply), false, QByteArray()});
        if (verdict == BodyVerdict::Stored)
            verdict = file.endBody();
        if (verdict == BodyVerdict::Stored) {
            logInfo(QStringLiteral("下载成功:") + localPath);
            return true;
        }
    }
    if (verdict == BodyVerdict::TooLarge)
        failureText = QStringLiteral("下载错误：文件超过%1字节（file：%2）")
                          .arg(announced >= 0 ? std::min(announced, maxBytes) : maxBytes)
                          .arg(localPath);
    else if (verdict != BodyVerdict::Stored)
        failureText = file.refusalText();
    else if (refusedStatus)
        failureText = HttpTransport::refusedStatusText(reply, localPath);
    // An address may carry a user and password, and Qt's own error texts repeat the address: neither is logged
    // or shown with them.
    failureText = withoutCredentials(failureText.isEmpty() ? QStringLiteral("下载失败:") + url : failureText);
    if (optional)
        logInfo(failureText);
    else
        logError(failureText);
    file.discard();
    QFile::remove(localPath);
    return false;
}
