// The verification of one update run against the publisher's signed release manifest: the manifest and its
// signature first, then every file as it arrives (size at once, SHA-256 hashed on a worker and judged at its end), then
// what was not downloaded. The first failure sticks: its text names the file or the reason, and it is logged once.
#pragma once

#include "base/backgrounddigest.h"
#include "base/workfolders.h"
#include "release/releasemanifest.h"
#include "release/signing.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

class ReleaseCheck
{
public:
    struct Expectation
    {
        int projectType = 0;
        QString installedVersion; // empty or no version number: any version is newer
        QString serverVersion;    // the version the server announced; empty: not compared
        QDateTime now;
        // The signed time of the installed manifest: with one, a manifest must be signed later (a recall
        // installs an older version signed anew); without one, its version must be newer.
        std::optional<QDateTime> installedSignedAt;
    };

    // The comma-separated base64 keys of [Update] PublicKey (empty: updates are not verified), the run's work
    // folders, and what the installation says of itself: its project type and [General] Version. Starts the
    // check afresh.
    void configure(const QString &publicKeySetting, const WorkFolders &folders = WorkFolders(), int projectType = 0,
                   const QString &configuredVersion = QString());
    bool isActive() const { return active; }

    // Where the manifest and its signature are downloaded to.
    QString manifestFile() const { return folders.temporary + release::ManifestPath; }
    QString signatureFile() const { return folders.temporary + release::SignaturePath; }

    // Verifies the downloaded manifest and signature files: a valid signature by one of the keys, the
    // installation's project type, signed later than the installed manifest (or, without one, a version newer
    // than the installed one), not expired.
    bool acceptManifest(const Expectation &expectation);
    // The same against the installation as configured, now; serverVersion is what the server announced.
    bool acceptDownloadedManifest(const QString &serverVersion);
    // Fails unless every offered path is listed (or is the manifest or its signature).
    bool checkOffered(const QStringList &paths);

    // One file of the download: announcedSize < 0 when the sender does not say. false stops the transfer.
    // A tentative file (made from a patch, which the whole file may still replace) is refused without failing
    // the check.
    bool beginFile(const QString &path, qint64 announcedSize, bool tentative = false);
    bool addData(const QString &path, const QByteArray &data);
    bool finishFile(const QString &path);

    // After the last file: the download holds nothing unlisted and nothing unverified, and every listed file
    // that was not downloaded is installed exactly as listed.
    bool checkRest();

    // Checks one downloaded file again against the downloaded manifest, whose signature and project type are
    // verified afresh (the update helper does this before it puts a new update.exe in place).
    bool recheckFile(const QString &path);

    // Tells that the check ran, so its caller can stop without retrying; failure() says why.
    bool hasFailed() const { return !failureText.isEmpty(); }
    QString failure() const { return failureText; }
    // Why the file in flight was refused: the check's failure, or the refusal of a tentative file.
    QString refusal() const { return hasFailed() ? failureText : transfer.refusal; }
    // True when signatureText (a signature file's text) signs text with one of the keys: for files published
    // beside the manifest.
    bool isSignedText(const QByteArray &text, const QByteArray &signatureText) const;
    // Records a failure found by the caller (a missing file), logged like the check's own.
    bool fail(const QString &reason);

    const ReleaseManifest &manifest() const { return accepted; }
    bool hasManifest() const { return manifestAccepted; }

    // The installed version to compare against: the highest version number among [General] Version, the
    // installed HTTP version file and the installed (earlier verified) manifest.
    static QString installedVersion(const WorkFolders &folders, const QString &configuredVersion);
    // The signed time of the installed (earlier verified) manifest of this project type, if there is one.
    static std::optional<QDateTime> installedSignedAt(const WorkFolders &folders, int projectType);
    // Where a listed file lies in the installation ("update.ini" of a TCP release goes into update/).
    static QString installedPathOf(const WorkFolders &folders, const QString &path);
    // "bin" + "core.dll" -> "bin/core.dll"; "" + "a.txt" -> "a.txt".
    static QString joinTcpPath(const QString &filePath, const QString &fileName);

private:
    bool readSignedManifest(int expectedType, ReleaseManifest &manifest);
    // A refusal of the file in flight: the check's failure, unless the file is tentative.
    bool refuseTransfer(const QString &reason);

    struct Transfer
    {
        QString path;
        const ReleaseFile *entry = nullptr;
        qint64 limit = 0;
        qint64 received = 0;
        bool tentative = false;
        QString refusal;
        // Hashed on a worker while the file arrives; finishFile waits for the verdict.
        BackgroundDigest hash{std::make_unique<Sha256>()};
    };

    bool active = false;
    WorkFolders folders;
    int projectType = 0;
    QString configuredVersion;
    QString keyError;
    QVector<QByteArray> keys;
    ReleaseManifest accepted;
    bool manifestAccepted = false;
    QString failureText;
    Transfer transfer;
    QSet<QString> verified;
};
