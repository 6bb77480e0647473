// What a channel must do for a download session: fetch one listed file's bytes into the session's sink, one
// attempt at a time, and say how the attempt ended. Everything a received byte must obey is the session's.
#pragma once

#include "download/bodysink.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

struct AttemptEnd
{
    // The body reached endBody and the sink took it; otherwise the attempt failed.
    bool whole = false;
    // The network or a busy server failed: another attempt may go better. A server that lacks the file, or
    // refuses it, would answer the same again.
    bool passing = false;
    QString failure; // why it failed, as the channel says it
};

class DownloadTransport : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // One attempt at the index-th file of the list the transport was built with: its body goes to sink. resumeFrom
    // > 0 asks for the bytes from there on, if the file is still the one that validator names; a transport that
    // cannot resume sends the whole file, and the sink then starts afresh. Ends with attemptEnded, never within
    // this call.
    virtual void fetch(int index, BodySink *sink, qint64 resumeFrom, const QByteArray &validator) = 0;
    // One attempt at a patch of the index-th file, which lies at patchPath in the version's folder; its body goes
    // to sink, whole (no resume). Ends with attemptEnded like fetch; a transport without patches fails it.
    virtual void fetchPatch(int index, const QString &patchPath, BodySink *sink)
    {
        Q_UNUSED(index)
        Q_UNUSED(patchPath)
        Q_UNUSED(sink)
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit attemptEnded(AttemptEnd{false, false, QStringLiteral("no patches")});
            },
            Qt::QueuedConnection);
    }
    // Ends the attempt in flight at once, without attemptEnded.
    virtual void stop() = 0;

signals:
    void attemptEnded(const AttemptEnd &end);
};
