// The HTTP update window and the HTTP download engine behind it: version step, manifest step and the
// one-file-at-a-time download into the temporary folder.
#pragma once

#include "base/backgrounddigest.h"
#include "base/evphash.h"
#include "base/workfolders.h"
#include "fileops/downloadguard.h"
#include "http/keepaliveaccessmanager.h"
#include "manifest/manifest.h"
#include "ui/cancelquestion.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <optional>

class QProgressBar;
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

struct DownloadTask
{
    QString url;
    QString localPath;
    QString md5;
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

    const QMap<QString, QString> &pendingFiles() const { return filesToUpdate; }
    QString currentStatusText() const { return statusText; }
    // The detail line: after a failure it says why.
    QString lastErrorText() const { return detailText; }
    // The version of the server's version file, once the check has read it.
    QString offeredVersion() const { return serverVersion; }
    bool isUpdating() const { return updating; }
    QStringList temporaryCopies() const { return tempFiles; }

signals:
    void sigUpdateResult(bool bSuccess);

public slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onDownloadFinished();
    void onDownloadError(QNetworkReply::NetworkError error);
    void onUpdateCompleted(bool success);

private slots:
    void onCancelUpdate();
    void onCheckCancelRequest();
    void onDownloadReadyRead();

public slots:
    void reject() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void initWindow();
    void refreshStatusLabels();
    // During the download phase the lines and bars follow the files at most about 30 times a second: a change
    // in between is put up by a timer once the interval is over, and the end of the phase shows at once.
    void refreshDownloadDisplay();
    void applyDownloadDisplay();
    bool downloadToFile(const QString &url, const QString &localPath, qint64 maxBytes,
                        QProgressBar *progressBar = nullptr);
    bool parseServerVersion(const QString &tmp);
    void beginDownloads(const QMap<QString, QString> &files);
    void downloadNext();
    void cleanupTempFiles();
    // The one way a body reaches a file: every GET starts here and its body goes through storeBody, for the
    // check steps (in a local loop, straight into the file) and the downloads (into the ".part" file, hashed).
    enum class BodyResult {
        Stored,
        WriteFailed,
        TooLarge,
        NoSpace,
        Refused,
    };
    // rangeFrom > 0 asks for the body from that byte on, if it is still the body that ifRange names.
    QNetworkReply *startGet(QNetworkAccessManager &manager, const QString &url, qint64 rangeFrom = 0,
                            const QByteArray &ifRange = QByteArray()) const;
    static BodyResult storeBody(QNetworkReply *reply, QFile &file, qint64 &received, qint64 maxBytes,
                                BackgroundDigest *digest, fileops::DiskSpaceGuard *space = nullptr,
                                ReleaseCheck *check = nullptr, const QString &path = QString());
    bool drainReply(QNetworkReply *reply);
    // A body may not outgrow its Content-Length, nor [Update] MaxFileSize when it announces none.
    static qint64 bodyLimit(QNetworkReply *reply, bool *announced = nullptr);
    // Ends the update for the file in flight whose body could not be stored, naming why.
    void failBody(const DownloadTask &task);
    void discardPartialFile();
    bool finishPartialFile(const DownloadTask &task);
    void failSaving(const QString &localPath);
    bool isChecking() const;
    int fetchReleaseManifest();
    void failVerification();
    // A task's path as the signed manifest lists it.
    QString checkedPath(const DownloadTask &task) const;
    // The attempts of the file in flight: a failed one that another may mend is tried again after a pause,
    // from the bytes already on disk when the server offered ranges for them.
    enum class Answer {
        Store,     // a body of this file: into the part file
        Skip,      // an error page: the reply's error follows
        Restarted, // a partial body that does not continue the part file: the file was asked for afresh
    };
    void startAttempt();
    // The next file's request goes out once the body in flight is whole, so that its answer travels while this
    // one is verified and saved; startAttempt takes it up for that file.
    void requestNextAhead();
    void dropRequestAhead();
    Answer takeAnswer(QNetworkReply *reply);
    bool retryLater(QNetworkReply *reply);
    void onRetryTimeout();
    void startPartAfresh();
    void restartAfresh(QNetworkReply *reply);
    QList<int> retryDelays() const;
    QString baseUrl() const;
    WorkFolders folders() const;

    Ui::Widget *ui;
    QTimer *cancelPollTimer = nullptr;
    QTimer *displayTimer = nullptr;
    QElapsedTimer sinceDisplay;
    int fileBarValue = -1; // the per-file bar's value not yet put up, or -1

    QString appDirPath;
    QString serverFolder;
    QString serverVersion;
    QStringList tempFiles;
    KeepAliveAccessManager networkManager;
    QNetworkReply *currentReply = nullptr;
    QNetworkReply *replyAhead = nullptr;
    int replyAheadIndex = -1;
    QVector<DownloadTask> downloadTasks;
    int currentIndex = 0;
    int totalCount = 0;
    bool updating = false;
    bool cancelRequested = false;
    QString statusText;
    QString detailText;
    QMap<QString, QString> filesToUpdate;

    // The body of the file in flight goes to partFile as it arrives and is hashed on the way.
    QFile partFile;
    BackgroundDigest partDigest{std::make_unique<Md5>()};
    qint64 partLimitShown = 0; // the limit a body outgrew, as the failure names it
    BodyResult partFailure = BodyResult::Stored;
    fileops::DiskSpaceGuard partSpace;

    struct Attempts
    {
        int failed = 0;
        bool rangesOffered = false; // "Accept-Ranges: bytes" came with the body on disk
        QByteArray validator;       // its ETag (or Last-Modified), sent as If-Range
        qint64 resumeFrom = 0;      // the first byte asked for by the request in flight
        qint64 received = 0;        // body bytes of the request in flight stored so far
        bool answerTaken = false;   // the status of the request in flight has been judged
        Answer answer = Answer::Store;
    };
    Attempts attempts;
    QTimer retryTimer;

    int transferTimeoutMs = DefaultTransferTimeoutMs;
    std::optional<QList<int>> retryDelaysMs;
    QDeadlineTimer checkDeadline{QDeadlineTimer::Forever};
    std::optional<WorkFolders> workFolders;
    ReleaseCheck *releaseCheck = nullptr;
};
