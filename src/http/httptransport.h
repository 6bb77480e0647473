// The HTTP channel's transport: GET of one listed file with Range and If-Range for the rest of a broken one,
// the next file's request sent ahead while this one is checked, and what an answer's status means.
#pragma once

#include "download/downloadtransport.h"
#include "http/keepaliveaccessmanager.h"

#include <QNetworkReply>
#include <QString>
#include <QVector>

class HttpTransport : public DownloadTransport
{
    Q_OBJECT

public:
    struct Source
    {
        QString url;
        QString localPath;    // as the log names the file
        bool patched = false; // its first attempt may be a patch: no request for the whole file goes ahead
    };

    static constexpr int DefaultTransferTimeoutMs = 120000;

    explicit HttpTransport(const QVector<Source> &sources, QObject *parent = nullptr);
    ~HttpTransport() override;

    void setTransferTimeoutMs(int timeoutMs) { transferTimeoutMs = timeoutMs; }
    // The version folder's URL, which the patch paths are relative to.
    void setPatchBase(const QString &url) { patchBase = url; }

    void fetch(int index, BodySink *sink, qint64 resumeFrom, const QByteArray &validator) override;
    void fetchPatch(int index, const QString &patchPath, BodySink *sink) override;
    void stop() override;

    // One GET of url; rangeFrom > 0 asks for the body from that byte on, if it is still the body ifRange names.
    static QNetworkReply *get(QNetworkAccessManager &manager, const QString &url, int transferTimeoutMs,
                              qint64 rangeFrom = 0, const QByteArray &ifRange = QByteArray());
    // Why an answer whose status is no 2xx is refused: the status, and where a redirect (never followed) pointed.
    static QString refusedStatusText(QNetworkReply *reply, const QString &localPath);
    // A body may not outgrow its Content-Length; -1 when it announces none.
    static qint64 announcedLength(QNetworkReply *reply);

private:
    enum class Answer {
        Store,     // a body of this file: into the sink
        Skip,      // an error page: the reply's error follows
        Restarted, // a partial body that does not continue the file: it was asked for afresh
        Refused,   // the sink refused the body's start
    };
    void request();
    Answer takeAnswer();
    bool drain();
    void onReadyRead();
    void onFinished();
    void restartAfresh();
    void dropReply(QNetworkReply *&which);
    void end(bool whole, bool passing, const QString &failure);
    void requestNextAhead();

    QVector<Source> sources;
    QString patchBase;
    KeepAliveAccessManager manager;
    int transferTimeoutMs = DefaultTransferTimeoutMs;
    QNetworkReply *reply = nullptr;
    QNetworkReply *replyAhead = nullptr;
    int replyAheadIndex = -1;

    // The attempt in flight.
    int index = -1;
    QString url;
    BodySink *sink = nullptr;
    qint64 resumeFrom = 0;
    QByteArray validator;
    bool answerTaken = false;
    Answer answer = Answer::Store;
};
