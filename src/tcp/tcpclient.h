// The tool's end of the TCP update protocol: one connection, heartbeats, framing and dispatch of received packets,
// file blocks handed to the file writer, and the two blocking calls (version check, file download).
#pragma once

#include "base/workfolders.h"
#include "download/receivedfile.h"
#include "protocol/protocol.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class AsyncWaiter;
class ReleaseCheck;

class QTcpSocket;
class QTimer;

class QUpdateTcpClient : public QObject
{
    Q_OBJECT

public:
    enum ConnectionState {
        StateDisconnected = 0,
        StateConnecting = 1,
        StateConnected = 2,
        StateError = 3,
    };

    static constexpr int DefaultIdleTimeoutMs = 120000;
    static constexpr int DefaultHeartbeatIntervalMs = 30000;

    explicit QUpdateTcpClient(QObject *parent = nullptr);
    ~QUpdateTcpClient() override;

    bool connectToServer(const QString &host, quint16 port);
    bool connectToServer(const QString &host, quint16 port, quint16 timeoutMs);
    bool isConnected() const;

    VersionInfo checkVersion(const VersionRequest &request, int timeoutMs);
    // timeoutMs limits the whole transfer (0 or negative: no limit); independently, an attempt during which
    // no block of the requested file arrives for idleTimeout() ms ends as a time-out.
    bool downloadFile(const FileItem &file, int timeoutMs);

    bool sendPacket(quint32 command, const QByteArray &payload);
    bool processPacket();
    // The receive path behind the socket: the bytes are appended as if just read, and every packet they complete
    // is dispatched. onReadyRead hands the socket's bytes to the same steps.
    void receiveBytes(const QByteArray &bytes);

    QString lastErrorText() const { return lastError; }
    ConnectionState state() const { return connectionState; }

    int idleTimeout() const { return idleTimeoutMs; }
    void setIdleTimeout(int ms) { idleTimeoutMs = ms; }
    // Ends a waiting downloadFile with false (the user cancelled): its partial file and the connection that
    // may still carry the rest are dropped, as for any download given up. Does nothing when none waits.
    void abandonDownload();
    // Where the blocks of the file that downloadFile waits for go (not owned). Without one, each file is stored
    // below the temporary folder on its own, through the check of a signed release when one is set and active;
    // a block the sink refuses ends the transfer, and a refusal by the check the connection too.
    void setBodySink(BodySink *bodySink) { attachedSink = bodySink; }
    void setReleaseCheck(ReleaseCheck *check) { releaseCheck = check; }
    // The installation's identity (release/installationidentity.h), sent with every file request.
    void setInstallationIdentity(const QByteArray &identity) { installationIdentity = identity; }
    // The run's work folders for files stored without a sink; until set they follow the configuration.
    void setWorkFolders(const WorkFolders &folders) { workFolders = folders; }
    // Where a file lands when it is stored without a sink: the temporary folder, filePath, fileName.
    QString destinationPath(const FileItem &file) const;
    static QString receivedFilePath(const QString &temporaryFolder, const FileItem &file);
    int heartbeatIntervalMs() const { return heartbeatInterval; }
    void setHeartbeatInterval(int ms);

signals:
    void connected();
    void disconnected();
    void errorOccurred(QString error);
    void versionChecked(VersionInfo info);
    void sigFileDownloadProgress(QString filePath, QString fileName, uint32_t downloaded, uint32_t total);
    void sigFileDownloadCompleted(QString filePath, QString fileName);
    void sigFileDownloadError(QString filePath, QString fileName, QString error);
    void heartbeatReceived();

private slots:
    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onReadyRead();
    void onHeartbeatTimeout();

private:
    void reportError(const QString &text);
    AsyncWaiter *pendingWaiter = nullptr; // the wait of the downloadFile in progress
    bool abandonRequested = false;
    void handleFileData(const QByteArray &payload);
    bool takeVerdict(BodyVerdict verdict, int blockBytes);
    ReceivedFile::Expectation expectationOf(const FileItem &file) const;
    WorkFolders temporaryFolders() const;
    void refuseTransfer(const QString &why);
    void resetTransfer();
    void dropReceived();
    void dispatchReceived();

    QTcpSocket *socket;
    QTimer *heartbeatTimer;
    // Runs only while downloadFile waits; every stored block of the awaited file restarts it, other traffic
    // (heartbeat replies, blocks of other files) does not keep the wait alive.
    QTimer *idleTimer;
    ConnectionState connectionState = StateDisconnected;
    QString lastError;
    // Packets are consumed by advancing readOffset; the consumed head is cut off once per read, not per packet.
    QByteArray receiveBuffer;
    int readOffset = 0;
    bool heartbeatActive = false;
    int heartbeatInterval = DefaultHeartbeatIntervalMs;
    int idleTimeoutMs = DefaultIdleTimeoutMs;
    QString currentFilePath;
    QString currentFileName;
    uint32_t currentFileSize = 0;
    uint32_t receivedBytes = 0;
    // The data bytes of that file received so far, held against its announced size.
    quint64 dataBytes = 0;
    // The file that a running downloadFile waits for, so that an undecodable file-data packet can be blamed on it.
    bool downloadPending = false;
    FileItem pendingFile;
    ReleaseCheck *releaseCheck = nullptr;
    QByteArray installationIdentity;
    BodySink *attachedSink = nullptr;
    BodySink *sink = nullptr; // the sink of the download in progress
    bool storing = false;     // the transfer in progress is the awaited file's, and goes to sink
    bool sinkRefused = false; // the sink refused a body of the download in progress
    std::optional<WorkFolders> workFolders;
};
