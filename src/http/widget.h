// The HTTP update window: the version step and the manifest step of the check, then the download of the differing
// files, which a download session over the HTTP transport carries out while the window shows its progress.
#pragma once

#include "base/workfolders.h"
#include "download/downloadprogress.h"
#include "http/versionfile.h"
#include "release/patchlist.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>
#include <optional>

class DownloadSession;
class HttpTransport;
class ReleaseCheck;

namespace Ui {
class Widget;
}

// Result of the two check steps.
enum CheckResult {
    NoUpdate = 0,
    UpdateNeeded = 1,
    DownloadFailed = 2,
    VersionUnreadable = 3,
};

class Widget : public QDialog
{
    Q_OBJECT

public:
    static constexpr int DefaultTransferTimeoutMs = 120000;
    // The check steps hold no window that could stop them: a server's version file or manifest larger than
    // these is refused instead of filling the disk.
    static constexpr qint64 MaxVersionFileBytes = 1 << 20;
    static constexpr qint64 MaxManifestBytes = 64 << 20;

    explicit Widget(QWidget *parent = nullptr);
    ~Widget() override;

    int checkVersionFile();
    int checkManifest();
    void startDownload();

    void setTransferTimeoutMs(int timeoutMs) { transferTimeoutMs = timeoutMs; }
    // The pauses before the second, third, ... attempt of a file ([Update] RetryDelays unless set here).
    void setRetryDelays(const QList<int> &delaysMs) { retryDelaysMs = delaysMs; }
    // The check steps' requests are aborted once this has expired, however the server trickles its answer.
    void setCheckDeadline(const QDeadlineTimer &deadline) { checkDeadline = deadline; }
    // The controller hands over the run's work folders; until then they follow the configuration.
    void setWorkFolders(const WorkFolders &folders) { workFolders = folders; }

    // The check of a signed release (not owned); when it is active the manifest and its signature are fetched
    // after md5.txt and before any file, and every file goes through it as it arrives.
    void setReleaseCheck(ReleaseCheck *check) { releaseCheck = check; }
    // The installation's identity, which decides whether a release the server stages is offered to it.
    void setInstallationIdentity(const QByteArray &identity) { installationIdentity = identity; }

    const QMap<QString, QString> &pendingFiles() const { return filesToUpdate; }
    // The files the installed md5.txt lists and the server's no longer does, once the manifest step has run.
    const QStringList &droppedFiles() const { return droppedPaths; }
    QString currentStatusText() const { return statusText; }
    // The detail line: after a failure it says why.
    QString lastErrorText() const { return detailText; }
    // The version of the server's version file, once the check has read it.
    QString offeredVersion() const { return serverVersion; }
    bool isUpdating() const { return updating; }
    QStringList temporaryCopies() const { return tempFiles; }
    // The download in progress, for the views beside this window (the console line); null before it starts.
    DownloadSession *downloadSession() const { return session.get(); }

signals:
    void sigUpdateResult(bool bSuccess);
    // A download session has started; its signals tell its progress.
    void sigDownloadStarted(DownloadSession *session);

public slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onUpdateCompleted(bool success);

private slots:
    void onCancelUpdate();

public slots:
    void reject() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void initWindow();
    void refreshStatusLabels();
    // During the download phase the lines and bars follow the files at most about 30 times a second: a change
    // in between is put up by a timer once the interval is over, and the end of the phase shows at once.
    void refreshDownloadDisplay();
    void applyDownloadDisplay();
    bool fetchCheckFile(const QString &url, const QString &localPath, qint64 maxBytes, bool showPercent = false);
    bool parseServerVersion(const QString &tmp);
    // Takes the staged release of the server's version file when this installation is inside its share: the
    // fetched copy then names it in [Version], as the installed one will.
    void takeStagedRelease(const QString &tmp, VersionFile &server);
    void cleanupTempFiles();
    bool isChecking() const;
    int fetchReleaseManifest();
    // The release's patch list, or none: never a reason to fail the check.
    void fetchPatchList();
    void onFileStarted(int index);
    void onRetryStarted(int index, int attempt);
    void onFileDone(int index);
    void onSessionFinished(const DownloadOutcome &outcome);
    QList<int> retryDelays() const;
    QString baseUrl() const;
    WorkFolders folders() const;

    Ui::Widget *ui;
    QTimer *displayTimer = nullptr;
    QElapsedTimer sinceDisplay;
    int fileBarValue = -1; // the per-file bar's value not yet put up, or -1

    QString appDirPath;
    QString serverFolder;
    QString serverVersion;
    QStringList tempFiles;
    int currentIndex = 0;
    int totalCount = 0;
    bool updating = false;
    bool cancelRequested = false;
    QString statusText;
    QString detailText;
    QMap<QString, QString> filesToUpdate;
    QStringList droppedPaths;
    QVector<PatchEntry> patchEntries;

    std::unique_ptr<HttpTransport> transport;
    std::unique_ptr<DownloadSession> session;

    int transferTimeoutMs = DefaultTransferTimeoutMs;
    std::optional<QList<int>> retryDelaysMs;
    QDeadlineTimer checkDeadline{QDeadlineTimer::Forever};
    std::optional<WorkFolders> workFolders;
    ReleaseCheck *releaseCheck = nullptr;
    QByteArray installationIdentity;
};
