// One download of an update's files into the temporary folder, whichever channel brings them: the list, the
// rules every received file obeys (through ReceivedFile), the attempts and their pauses, the progress and the
// outcome. A transport only fetches bytes; the windows and the console only show what this reports.
#pragma once

#include "base/workfolders.h"
#include "download/bodysink.h"
#include "download/downloadprogress.h"
#include "download/patchedfile.h"
#include "download/receivedfile.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>

class DownloadTransport;
class ReleaseCheck;
struct AttemptEnd;

struct DownloadItem
{
    QString localPath; // where it lands, below the temporary folder
    QString path;      // as the release lists it: "/"-separated, relative ("bin/core.dll")
    QString md5;       // the listed digest, lowercase hex; empty when the channel lists none
    // Patches that may make it from the installed file, tried before the whole file.
    QVector<PatchOffer> patches;
};

class DownloadSession : public QObject, private BodySink
{
    Q_OBJECT

public:
    // transport (not owned) fetches the files in the order of the list given to start.
    explicit DownloadSession(DownloadTransport *transport, QObject *parent = nullptr);
    ~DownloadSession() override;

    // The folder the files land in, whose disk keeps the free-space reserve; by default the configured one.
    void setTemporaryFolder(const QString &folder) { temporaryFolder = folder; }
    // The check of a signed release (not owned); when active, every file goes through it and the end checks
    // what was not downloaded.
    void setReleaseCheck(ReleaseCheck *check) { releaseCheck = check; }
    // The pauses before the second, third, ... attempt of a file ([Update] RetryDelays unless set here).
    void setRetryDelays(const QList<int> &delaysMs) { retryDelaysMs = delaysMs; }
    const QList<int> &retryDelays() const { return retryDelaysMs; }
    // Whether a file that nothing checks at its end (no digest listed, no signed release) may be written under
    // its own name at once: not when the temporary folder is the installation itself. Off by default.
    void setUncheckedInPlace(bool allowed) { uncheckedInPlace = allowed; }

    void start(const QVector<DownloadItem> &items);
    // Ends the download as cancelled at once; nothing more is fetched.
    void cancel();

    bool isRunning() const { return running; }
    const DownloadProgress &progress() const { return current; }
    const DownloadOutcome &outcome() const { return result; }
    const QVector<DownloadItem> &items() const { return files; }
    // Where the index-th file lands.
    QString localPathOf(int index) const;

    // Empty when the listed entries (paths below the application folder) may all be downloaded; otherwise why
    // not, naming the first entry that leaves the folder or reaches a work folder or the check's own files.
    static QString refusedEntry(const WorkFolders &folders, const QStringList &entries);
    // The signed release's step of the check: fetchOne brings the manifest and then its signature (by their
    // paths in the release) to where the check reads them, whether or not the server listed them; then both
    // are verified against the announced version, and every offered path must be listed. false: check.failure()
    // says why.
    using FetchOne = std::function<void(const QString &releasePath, const QString &localPath, qint64 maxBytes)>;
    static bool acceptSignedRelease(ReleaseCheck &check, const QString &announcedVersion, const QStringList &offered,
                                    const FetchOne &fetchOne);

signals:
    void fileStarted(int index);
    void progressed(const DownloadProgress &progress);
    // The index-th file failed an attempt; the next one starts after delayMs.
    void retryScheduled(int index, int attempt, int delayMs);
    void retryStarted(int index, int attempt);
    void fileDone(int index);
    // Emitted once per start, after which the session is idle.
    void finished(const DownloadOutcome &outcome);

private:
    BodyVerdict beginBody(const BodyStart &start) override;
    BodyVerdict appendBody(const QByteArray &bytes) override;
    BodyVerdict endBody() override;
    QString refusalText() const override;

    void startFile(int index);
    ReceivedFile::Expectation expectationOf(int index) const;
    bool startPatch(int index);
    void fallBackToWholeFile(const QString &why);
    BodySink &sinkInUse();
    void fetchCurrent();
    void onAttemptEnded(const AttemptEnd &end);
    void onRetryTimeout();
    void finish(DownloadOutcome::Status status, const QString &failure = QString());
    bool isChecking() const;

    DownloadTransport *transport;
    QString temporaryFolder;
    ReleaseCheck *releaseCheck = nullptr;
    QList<int> retryDelaysMs;
    bool uncheckedInPlace = false;
    QVector<DownloadItem> files;
    std::unique_ptr<ReceivedFile> file;   // the file in flight
    std::unique_ptr<PatchedFile> patched; // while the file in flight is made from a patch
    ReceivedFile::Shared shared;
    DownloadProgress current;
    DownloadOutcome result;
    bool running = false;
    QTimer retryTimer;

    // The attempts of the file in flight.
    int failedAttempts = 0;
    bool fileReported = false; // fileDone was emitted for the file in flight
    bool resumable = false;
    QByteArray validator;
    qint64 resumeFrom = 0;
};
