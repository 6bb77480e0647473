// Runs a whole update over the TCP channel: asks the server for the files of an update, has a download session
// fetch them through the TCP transport, shows its progress in its own window, and reports the end of the download
// once.
#pragma once

#include "download/downloadprogress.h"
#include "protocol/protocol.h"
#include "release/patchlist.h"
#include "tcp/tcpclient.h"
#include "tcp/updatewidget.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QVector>

class DownloadSession;
class ReleaseCheck;

class CTCPUpdate : public QObject
{
    Q_OBJECT

public:
    enum DownloadErrorClass {
        ErrorNetwork = 0,
        ErrorFileSystem = 1,
        ErrorTimeout = 2,
        ErrorCancelled = 3,
        ErrorUnknown = 4,
    };

    static constexpr int VersionWaitMs = 1000;
    // The wait for the patch list, which a server that has none refuses at once.
    static constexpr int PatchListWaitMs = 2000;
    // The list of dropped files is a few lines; a server that has not sent it by then has none to give.
    static constexpr int DroppedListWaitMs = 5000;

    CTCPUpdate();
    ~CTCPUpdate() override;

    bool checkVersion();
    // The whole check must end by then: the wait for the version reply is cut to what is left of it.
    void setCheckDeadline(const QDeadlineTimer &deadline) { checkDeadline = deadline; }
    // Blocks for the whole download (events keep being processed); sigUpdateResult follows from the event loop.
    bool startDownload();

    static DownloadErrorClass classifyError(const QString &text);

    // Ends the download as cancelled: the running attempt stops at once, no further file or attempt starts.
    void requestCancel();

    UpdateWidget *progressDisplay() { return &progressWindow; }
    QUpdateTcpClient *tcpClient() const { return client; }
    const QList<FileItem> &files() const { return fileList; }
    QString offeredVersion() const { return versionInfo.version; }
    // The files of the installed version that the offered release no longer holds, as update-server listed them
    // (unsigned releases only); empty when it listed none or could not.
    const QStringList &droppedFiles() const { return dropped; }
    // The offered release drops files (as the update model learnt it): a download of no file is an update then.
    void setReleaseDropsFiles(bool bDrops) { releaseDropsFiles = bDrops; }
    // Why the last check could not tell whether an update exists (no connection, no reply in time); empty when
    // the server answered.
    QString lastErrorText() const { return lastCheckFailure; }

    // The check of a signed release (not owned); when it is active the manifest and its signature are the first
    // files requested, and no failure it finds is retried.
    void setReleaseCheck(ReleaseCheck *check);
    // The installation's identity for staged roll-outs, sent with the version check and every file request.
    void setInstallationIdentity(const QByteArray &identity);

    // The pauses before the second, third, ... attempt of a file ([Update] RetryDelays unless set here); one
    // attempt more than there are pauses.
    const QList<int> &retryDelays() const { return retryDelaysMs; }
    void setRetryDelays(const QList<int> &delaysMs) { retryDelaysMs = delaysMs; }
    // An attempt that receives no byte for this long ends as a time-out.
    int idleTimeout() const { return idleTimeoutMs; }
    void setIdleTimeout(int ms) { idleTimeoutMs = ms; }

signals:
    void sigUpdateResult(bool bSuccess);
    // The download session has started; its signals tell its progress.
    void sigDownloadStarted(DownloadSession *session);

private:
    void connectServer();
    int versionWaitMs() const;
    bool ensureConnected();
    // The release's patch list, or none: never a reason to fail the download.
    QVector<PatchEntry> fetchPatchList();
    bool downloadAllFiles();
    void handleDownloadFailure(const DownloadOutcome &outcome);
    void onFileProgress(const DownloadProgress &progress);
    void updateOverallProgress();
    bool isChecking() const;
    bool fetchReleaseManifest();
    bool fetchDroppedFiles();

    void onVersionChecked(const VersionInfo &info);
    void onFileDownloadError(const QString &filePath, const QString &fileName, const QString &error);

    QUpdateTcpClient *client = nullptr;
    UpdateWidget progressWindow;
    VersionInfo versionInfo;
    QList<FileItem> fileList;
    QStringList dropped;
    bool releaseDropsFiles = false;
    int currentFileIndex = -1;
    bool cancelRequested = false;
    // The download in progress, so that a cancel can end it.
    DownloadSession *activeSession = nullptr;

    QString serverHost;
    quint16 serverPort = 0;
    QList<int> retryDelaysMs;
    bool versionReplied = false;
    QString lastCheckFailure;
    int idleTimeoutMs = QUpdateTcpClient::DefaultIdleTimeoutMs;
    QDeadlineTimer checkDeadline{QDeadlineTimer::Forever};
    ReleaseCheck *releaseCheck = nullptr;
    QByteArray installationIdentity;
};
