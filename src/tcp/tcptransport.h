// The TCP channel's transport: one file request per attempt on the driver's connection, opened again when an
// earlier attempt lost or ended it; the file-data packets go from the client straight into the session's sink.
#pragma once

#include "download/downloadtransport.h"
#include "protocol/protocol.h"

#include <QList>
#include <QString>

class QUpdateTcpClient;

class TcpTransport : public DownloadTransport
{
    Q_OBJECT

public:
    static constexpr quint16 ReconnectTimeoutMs = 1000;

    // client (not owned) talks to host:port; files are the entries of the version reply, in the session's order.
    TcpTransport(QUpdateTcpClient *client, const QList<FileItem> &files, const QString &host, quint16 port,
                 QObject *parent = nullptr);

    void setIdleTimeout(int ms) { idleTimeoutMs = ms; }

    void fetch(int index, BodySink *sink, qint64 resumeFrom, const QByteArray &validator) override;
    // The patch is a file of the release like any other, asked for by its path.
    void fetchPatch(int index, const QString &patchPath, BodySink *sink) override;
    void stop() override;

    // Connects again when the connection is gone; true when it is up.
    static bool ensureConnected(QUpdateTcpClient *client, const QString &host, quint16 port);

private:
    struct Attempt
    {
        quint64 generation = 0;
        FileItem item;
        BodySink *sink = nullptr;
    };
    void ask(const FileItem &item, BodySink *sink);
    void runAttempts();
    void run(const Attempt &attempt);

    QUpdateTcpClient *client;
    QList<FileItem> files;
    QString host;
    quint16 port;
    int idleTimeoutMs;
    // Counts fetches and stops, so that an attempt that was stopped before it ran, or while it ran, says nothing.
    quint64 generation = 0;
    Attempt next;         // asked for, not yet begun
    bool running = false; // runAttempts is on the stack
};
